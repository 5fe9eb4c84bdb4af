// Aim calibration procedures: fixed fitting steps with progress, reports and input archives.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "internal.h"

namespace {

using namespace qaim;

// Serves both as the fit's iteration limit and as the total shown in the progress text, so the two
// stay in step.
constexpr int kMaxIter = 10;
constexpr double kTol = 1e-6;

// Chooses the start values: the caller's parameters, zeros throughout, or the caller's values for
// fixed parameters with zeros for the freed ones.
enum class Start { Caller, Zero, CallerFreedZero };

// Describes one fitting step as data, so that runStep handles all four definitions alike. The
// indexes in freed count from 0, whereas reports number parameters from 1: index 23 is printed as
// 24.
struct StepDef {
  const char* report;
  const char* progress;
  // An initializer_list does not own its elements. These lists last because they are written
  // inside the braces of namespace-scope objects; assigning a new list to this member later would
  // leave it dangling.
  std::initializer_list<int> freed;
  Start start;
  bool returnsAll;  // otherwise only the freed parameters are returned
};

const StepDef kAimStep{"aimcomp.out", "Step 1 of 3  Iteration %d of %d\n",
                       {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 14, 19, 20, 21, 22, 23, 41, 42},
                       Start::Caller, true};
const StepDef kTicStep{"ticcomp.out", "Step 1 of 3  Iteration %d of %d\n", {0, 1, 2, 3, 23},
                       Start::Caller, true};
// Starts with all parameters at zero, so it must return just its ten freed ones. Copying
// everything back would wipe the caller's other parameters with zeros.
const StepDef kMapStep{"qmapcomp.out", "Step 2 of 3  Iteration %d of %d\n",
                       {10, 11, 12, 15, 16, 17, 47, 48, 49, 50}, Start::Zero, false};
// Parameters 10-12, 15-17 and 47-50 are fixed here and keep the values a preceding map step put
// into prm.
const StepDef kOnAxisStep{"oabscomp.out", "Step 3 of 3  Iteration %d of %d\n",
                          {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 14, 19, 20, 21, 22, 23, 43, 44, 45, 46},
                          Start::CallerFreedZero, true};

calBacksightStru gNoBacksight{};
calTestPathStru gNoPath{};
calOffAxisStru gNoOffAxis{};

// At iteration 0 there is no earlier evaluation to compare with, so the previous and change
// columns are left out.
void termCritWrite(FILE* f, const termCritStru& tc) {
  std::fputs("TERMINATION CRITERIA\n", f);
  std::fputs("\n", f);
  if (tc.iteration != 0) {
    std::fputs("  Deviations:      SPEC          PREV          CURRENT        CHANGE\n", f);
    std::fputs("\n", f);
    for (int j = 0; j < tc.nDev; ++j)
      std::fprintf(f, "          %16.6lf %16.6lf %16.6lf %16.6lf\n", tc.tol[j], tc.prev[j], tc.cur[j],
                   tc.cur[j] - tc.prev[j]);
  } else {
    std::fputs("  Deviations:    SPEC          CURRENT\n", f);
    std::fputs("\n", f);
    for (int j = 0; j < tc.nDev; ++j) std::fprintf(f, "          %16.6lf %16.6lf\n", tc.tol[j], tc.cur[j]);
  }
  std::fputs("\n", f);
  std::fprintf(f, "  Iteration: %d of %d\n", tc.iteration, tc.maxIter);
  std::fputs("\n", f);
  // Indexed directly by the status code, so the order must follow the FIT_ constants from
  // FIT_CONTINUE to FIT_CONVERGED. The range check below keeps another code from reading past the
  // table.
  static const char* const kStatus[5] = {
      "  CONTINUING with another iteration\n", "  STOPPING--Max iterations reached\n",
      "  STOPPING--Deviations getting worse\n", "  STOPPING--Change in deviations very small\n",
      "  CONVERGED--All deviations within tolerance\n"};
  if (tc.status >= FIT_CONTINUE && tc.status <= FIT_CONVERGED)
    std::fputs(kStatus[tc.status], f);
  else
    std::printf("Convergence status code out of range in termCritWrite()");
  std::fputs("\n", f);
}

void fitReport(FILE* f, const fitStru& fit) {
  std::fputs("\n\n\n", f);
  std::fprintf(f, "  Best Fit ITERATION: %2d\n\n", fit.term.iteration);
  std::fputs("  Best Fit Model PARAMETERS (#, tag, value, freedom)\n\n", f);
  for (int i = 0; i < fit.nPrm; ++i) {
    std::fprintf(f, "  %5d %-28s %16.6lf", i + 1, fit.prmTag[i] ? fit.prmTag[i] : "", fit.prm[i]);
    std::fputs(fit.prmState[i] == 1 ? "    FREE   " : "    FIXED  ", f);
    std::fputs("\n", f);
  }
  std::fputs("\n", f);
  std::fputs("  Best Fit Model DEVIATIONS (#, tag, value, usage, weight)\n\n", f);
  for (int j = 0; j < fit.nDev; ++j) {
    std::fprintf(f, "  %5d %-20s %16.6lf", j + 1, fit.devTag[j] ? fit.devTag[j] : "", fit.dev[j]);
    std::fputs(fit.devUse[j] == 1 ? "    USE    " : "    SKIP   ", f);
    if (fit.weight) std::fprintf(f, "%7.4lf", fit.weight[j]);
    std::fputs("\n", f);
  }
  std::fputs("\n", f);
  std::fputs("  Best Fit Model ", f);
  termCritWrite(f, fit.term);
}

// Runs one step from start values to report. Returns -1 if cancelled, 1 if the fit ended by
// diverging and 0 for any other ending, including the iteration limit. A cancel leaves prm
// untouched; a diverging fit still writes its parameters back.
int runStep(const StepDef& def, calProgressFn cb, calBacksightStru* b, calTestPathStru* t,
            calOffAxisStru* o, double* prm) {
  FILE* report = openTempFile(def.report, "w");

  // calFitInitialize copies states and start values from these globals, so they are prepared
  // first. Clearing all states removes whatever the previous step had freed.
  for (int& s : qamParameterState) s = 0;
  if (def.start == Start::Zero)
    for (double& v : qamPrmInitValue) v = 0.0;
  else
    std::memcpy(qamPrmInitValue, prm, sizeof qamPrmInitValue);
  for (int i : def.freed) {
    qamParameterState[i] = 1;
    if (def.start == Start::CallerFreedZero) qamPrmInitValue[i] = 0.0;
  }

  fitStru fit{};
  calFitInitialize(kMaxIter, kTol, b ? b : &gNoBacksight, t ? t : &gNoPath, o ? o : &gNoOffAxis, &fit);

  char text[80];
  int i = 1;
  // Captures i by reference, so each call reports the current iteration. A callback result of
  // exactly 1 cancels; a null callback lets the step run through.
  auto cancelled = [&] {
    std::snprintf(text, sizeof text, def.progress, i, kMaxIter);
    return cb && cb(text) == 1;
  };
  if (cancelled()) {
    calFitFree(&fit);
    if (report) std::fclose(report);
    return -1;
  }
  int status;
  // Progress is announced before each iteration: a fit that ends on its third calFitImprove has
  // shown 1, 2 and 3. Cancelling is possible between iterations, not within one.
  for (;;) {
    status = calFitImprove(&fit);
    if (status != FIT_CONTINUE) break;
    ++i;
    if (cancelled()) {
      calFitFree(&fit);
      if (report) std::fclose(report);
      return -1;
    }
  }

  if (def.returnsAll)
    std::memcpy(prm, fit.prm, sizeof(double) * QAM_NPRM);
  else
    for (int k : def.freed) prm[k] = fit.prm[k];

  // The report reads tags and weights owned by the fit, so it precedes calFitFree. If the report
  // file could not be opened, the results are still returned.
  if (report) {
    fitReport(report, fit);
    std::fputs("\n\n", report);
    std::fclose(report);
  }
  calFitFree(&fit);
  return status == FIT_DIVERGING ? 1 : 0;
}

// Older archives move up by one; the sixth oldest is lost.
void rotateArchives() {
  std::string dir = tempFolder();
  if (dir.empty()) return;
  std::remove((dir + "aimcomp.in5").c_str());
  // Works from the oldest down, 4 to 5 first and 0 to 1 last, so each name is vacated before it is
  // needed. Counting upwards would carry archive 0 over all the others. A missing file makes its
  // rename fail, which is ignored.
  for (int k = 4; k >= 0; --k) {
    std::string from = dir + "aimcomp.in" + std::to_string(k);
    std::string to = dir + "aimcomp.in" + std::to_string(k + 1);
    std::rename(from.c_str(), to.c_str());
  }
}

void archive(bool append, int model, const double* prm, calBacksightStru* b, calTestPathStru* t,
             calOffAxisStru* o) {
  // writeCalIn closes the file. Failure to open or write it is ignored, so archiving cannot stop a
  // calibration.
  FILE* f = openTempFile("aimcomp.in0", append ? "a" : "w");
  if (f) writeCalIn(f, model, prm, b ? b : &gNoBacksight, t ? t : &gNoPath, o ? o : &gNoOffAxis);
}

}  // namespace

extern "C" int calcAimCalPrms(int model, calProgressFn cb, calBacksightStru* b, double* prm) {
  if (!prm) return 0;
  setModelGlobals(model, nullptr);
  return runStep(kAimStep, cb, b, nullptr, nullptr, prm);
}

extern "C" int calcTicCalPrms(int model, calProgressFn cb, calBacksightStru* b, double* prm) {
  if (!prm) return 0;
  setModelGlobals(model, nullptr);
  return runStep(kTicStep, cb, b, nullptr, nullptr, prm);
}

// The off-axis readings feed the map step alone, and the backsights and path feed the on-axis
// step. If the second step is cancelled, prm already holds the new map parameters.
extern "C" int calcOnAxisPrms(int model, calProgressFn cb, calBacksightStru* b, calTestPathStru* t,
                              calOffAxisStru* o, double* prm) {
  if (!prm) return 0;
  setModelGlobals(model, nullptr);
  // The quadcell map's own result is not used, except that a cancel there ends the procedure.
  if (o && o->n >= 1 && runStep(kMapStep, cb, nullptr, nullptr, o, prm) < 0) return -1;
  return runStep(kOnAxisStep, cb, b, t, nullptr, prm);
}

// Fits b1 into prm, then fits b3 with the path and off-axis data from that result, and stores the
// difference between the two in prm. The archive is rotated once and receives both input sets. A
// cancel in the second part leaves prm with the first fit's result.
extern "C" int calcFullAimCompPrms(int model, calProgressFn cb, calBacksightStru* b1,
                                   calBacksightStru* b3, calTestPathStru* t, calOffAxisStru* o,
                                   double* prm) {
  if (!prm) return 0;
  setModelGlobals(model, nullptr);
  rotateArchives();
  archive(false, model, prm, b1, nullptr, nullptr);
  int rc = calcAimCalPrms(model, cb, b1, prm);
  if (rc < 0) return rc;
  // The second fit works on a copy because the difference needs both results: full holds the
  // second, prm the first.
  double full[QAM_NPRM];
  std::memcpy(full, prm, sizeof full);
  archive(true, model, prm, b3, t, o);
  rc = calcOnAxisPrms(model, cb, b3, t, o, full);
  if (rc >= 0) KMCalcFullAimCompDiff(full, prm);
  return rc;
}

// Appends to the current archive without rotating it. The fit runs on a copy, so prm still holds
// the stored differences when KMCalcRoutineAimComp subtracts them, and a cancel leaves prm as it
// was.
extern "C" int calcRoutineAimCompPrms(int model, calProgressFn cb, calBacksightStru* b,
                                      calTestPathStru* t, calOffAxisStru* o, double* prm) {
  if (!prm) return 0;
  setModelGlobals(model, nullptr);
  double routine[QAM_NPRM];
  std::memcpy(routine, prm, sizeof routine);
  archive(true, model, prm, b, t, o);
  int rc = calcOnAxisPrms(model, cb, b, t, o, routine);
  if (rc >= 0) KMCalcRoutineAimComp(routine, prm);
  return rc;
}
