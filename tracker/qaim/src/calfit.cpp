// Aim calibration fit: backsight pairs, axis-mounted test path and off-axis quadcell readings.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace {

using namespace qaim;

// Labels sit in one block as fixed slots of this size, so label j starts at byte 64 * j. snprintf
// cuts a longer text to 63 characters and keeps the terminating zero.
constexpr int kLabelLen = 64;

// The five pointers that calFitInitialize pushes onto the argument list and readContext takes
// back. The backsight, path and off-axis structures stay the caller's and must outlive the fit,
// because evaluate reads them again on each call. The measured and labels blocks belong to the fit
// and are released by calFitFree.
struct Context {
  calBacksightStru* b;
  calTestPathStru* t;
  calOffAxisStru* o;
  double* measured;  // front/back difference per backsight target (2 each)
  char* labels;      // nDev labels of kLabelLen bytes
};

// A null structure and a negative count both become 0, so the loops skip that data set. Sizing and
// evaluation share these helpers and therefore agree on the number of deviations.
int count(const calBacksightStru* b) { return b && b->n > 0 ? b->n : 0; }
int count(const calTestPathStru* t) { return t && t->n > 0 ? t->n : 0; }
int count(const calOffAxisStru* o) { return o && o->n > 0 ? o->n : 0; }

// Compares two sightings of one target from opposite faces. The azimuths should differ by half a
// turn and the elevations should cancel, so both outputs are zero for an ideal instrument. With
// azimuths 0.5 and 0.5 + pi + 0.001 and elevations 0.2 and -0.2, the result is 0.001 and 0.
// Element 0 of each sighting, the distance, is ignored.
void frontBack(const double* first, const double* second, double out[2]) {
  out[0] = second[1] - first[1] - M_PI;
  out[1] = first[2] + second[2];
  angleNormalize(&out[0]);
  angleNormalize(&out[1]);
}

bool readContext(fitStru* fit, Context& c) {
  // Each evaluation reads the same list again, so reading has to restart at the first entry. The
  // order and sizes below must match the pushes in calFitInitialize.
  argListReset(&fit->args);
  return argListRead(&fit->args, sizeof c.b, &c.b) == 0 &&
         argListRead(&fit->args, sizeof c.t, &c.t) == 0 &&
         argListRead(&fit->args, sizeof c.o, &c.o) == 0 &&
         argListRead(&fit->args, sizeof c.measured, &c.measured) == 0 &&
         argListRead(&fit->args, sizeof c.labels, &c.labels) == 0;
}

// Computes model minus measurement for the current parameters. The order is fixed: 2 deviations
// per backsight, 8 per path point, 2 per off-axis reading, and calFitInitialize assigns tags and
// weights in the same order. With 2 backsights, 1 path point and 3 off-axis readings, they occupy
// indexes 0-3, 4-11 and 12-17.
int evaluate(fitStru* fit) {
  Context c{};
  if (!readContext(fit, c)) return 0;
  double* prm = fit->prm;
  double* dev = fit->dev;
  int j = 0;

  for (int k = 0; k < count(c.b); ++k) {
    // Each backsight holds six doubles: distance, azimuth and elevation of the first sighting,
    // then the same three for the second.
    const double* o1 = c.b->obs + 6 * k;
    const double* o2 = o1 + 3;
    bool retro = c.b->kind[k] == 1;
    qamTargetStru tgt{};
    tgt.kind = retro ? 0 : 2;
    tgt.mode = 0;
    tgt.quadcell = c.b->face[k] == 1 ? 0 : 1;
    point p{o1[0], o1[1], o1[2]};
    pointSphereToCart(&p);
    setTargetPoint(tgt, p);
    // qamMachFromTarget overwrites its observation, so it works on copies. Both solutions aim at
    // the same point, taken from the first sighting, and each starts from its own measured angles
    // so that it stays on its own face.
    double s1[3] = {o1[0], o1[1], o1[2]}, s2[3] = {o2[0], o2[1], o2[2]};
    qamMachFromTarget(&tgt, prm, s1);
    qamMachFromTarget(&tgt, prm, s2);
    double fb[2];
    frontBack(s1, s2, fb);
    // For a retro the angular difference is multiplied by the distance, giving a length: 0.0001
    // rad at 10 m counts as 0.001 m. Other targets stay in radians, which is why their tags and
    // weights differ.
    double scale = retro ? o1[0] : 1.0;
    dev[j++] = (fb[0] - c.measured[2 * k]) * scale;
    dev[j++] = (fb[1] - c.measured[2 * k + 1]) * scale;
  }

  for (int k = 0; k < count(c.t); ++k) {
    const double* ang = c.t->angles + 2 * k;
    const double* rd = c.t->readings + 8 * k;
    for (int quad = 0; quad < 2; ++quad) {
      // Steps from 0 straight to 2, giving two target kinds per quadcell. The readings are grouped
      // by quadcell, then kind, then u and v: quadcell 1 with kind 2 gives idx 4 + 2 = 6, so it
      // uses readings 6 and 7.
      for (int kind = 0; kind <= 2; kind += 2) {
        qamTargetStru tgt{};
        tgt.kind = kind;
        tgt.mode = 1;
        tgt.quadcell = quad;
        point p{0.0508, ang[0], ang[1]};
        pointSphereToCart(&p);
        setTargetPoint(tgt, p);
        double uv[2] = {0, 0};
        qamOpenLoopSolution(&tgt, prm, ang, uv);
        int idx = quad * 4 + (kind == 2 ? 2 : 0);
        dev[j++] = uv[0] - rd[idx];
        dev[j++] = uv[1] - rd[idx + 1];
      }
    }
  }

  for (int k = 0; k < count(c.o); ++k) {
    // The offsets below are applied to a copy. Changing the caller's target would add them again
    // at each evaluation.
    qamTargetStru tgt = c.o->targets[k];
    point p = targetPoint(tgt);
    pointCartToSphere(&p);
    bool retro = tgt.kind == 0;
    // In spherical form y and z are the two angles, so the target direction shifts while its
    // distance stays. Kind 0 takes its own pair of offsets, parameters 47 and 48; other kinds take
    // 49 and 50.
    p.y += retro ? prm[47] : prm[49];
    p.z += retro ? prm[48] : prm[50];
    pointSphereToCart(&p);
    setTargetPoint(tgt, p);
    double uv[2] = {0, 0};
    qamOpenLoopSolution(&tgt, prm, c.o->angles + 2 * k, uv);
    dev[j++] = uv[0] - c.o->readings[2 * k];
    dev[j++] = uv[1] - c.o->readings[2 * k + 1];
  }
  return 0;
}

// Stores a pointer into the labels block, not a copy, so the block must last as long as the tags
// are read. fit->weight must already be set.
void setDeviation(fitStru* fit, char* labels, int j, const char* fmt, int number, double weight) {
  char* l = labels + static_cast<size_t>(j) * kLabelLen;
  std::snprintf(l, kLabelLen, fmt, number);
  fit->devTag[j] = l;
  fit->weight[j] = weight;
}

}  // namespace

// Builds the fit from the global start values and states, which the caller must set beforehand,
// then evaluates it once. Returns 1 if that first check already ends the fit, and 0 if iterations
// are to follow or fit is null.
extern "C" int calFitInitialize(int maxIter, double tol, calBacksightStru* b, calTestPathStru* t,
                                calOffAxisStru* o, fitStru* fit) {
  if (!fit) return 0;
  const int nB = count(b), nT = count(t), nO = count(o);
  const int nDev = 2 * nB + 8 * nT + 2 * nO;
  fitInitialize(QAM_NPRM, nDev, maxIter, tol, evaluate, nullptr, fit);

  std::memcpy(fit->prm, qamPrmInitValue, sizeof qamPrmInitValue);
  fit->nFree = 0;
  for (int i = 0; i < QAM_NPRM; ++i) {
    // Any nonzero global state becomes 1, so summing the flags gives the number of free
    // parameters.
    fit->prmState[i] = qamParameterState[i] == 0 ? 0 : 1;
    fit->nFree += fit->prmState[i];
    fit->prmTag[i] = qamParameterTag[i];
  }

  // Owned by the fit until calFitFree (calloc'ed so that a zero count still gives a block).
  auto* measured = static_cast<double*>(std::calloc(2 * static_cast<size_t>(nB) + 1, sizeof(double)));
  auto* labels = static_cast<char*>(std::calloc(static_cast<size_t>(nDev) + 1, kLabelLen));
  auto* weight = static_cast<double*>(std::calloc(static_cast<size_t>(nDev) + 1, sizeof(double)));
  if (!measured || !labels || !weight) {
    std::fprintf(stderr, "calFitInitialize: out of memory\n");
    std::abort();
  }
  fit->weight = weight;

  // The measured differences do not depend on the parameters, so they are computed once here and
  // subtracted in each evaluation.
  for (int k = 0; k < nB; ++k) frontBack(b->obs + 6 * k, b->obs + 6 * k + 3, measured + 2 * k);

  int j = 0;
  for (int k = 0; k < nB; ++k) {
    if (b->kind[k] == 1) {
      setDeviation(fit, labels, j++, "%3d) SMR BSE E (M)", k + 1, 0.1);
      setDeviation(fit, labels, j++, "%3d) SMR BSE N (M)", k + 1, 0.1);
    } else {
      setDeviation(fit, labels, j++, "%3d) SMM BSE E (RAD)", k + 1, 1.0);
      setDeviation(fit, labels, j++, "%3d) SMM BSE N (RAD)", k + 1, 1.0);
    }
  }
  static const char* const kPathTags[8] = {
      "%3d) AMT SMR USQC U", "%3d) AMT SMR USQC V", "%3d) AMT SMM USQC U", "%3d) AMT SMM USQC V",
      "%3d) AMT SMR DSQC U", "%3d) AMT SMR DSQC V", "%3d) AMT SMM DSQC U", "%3d) AMT SMM DSQC V"};
  static const double kPathWeights[8] = {0.02, 0.02, 0.02, 0.02, 0.01, 0.01, 0.027, 0.027};
  for (int k = 0; k < nT; ++k)
    for (int i = 0; i < 8; ++i) setDeviation(fit, labels, j++, kPathTags[i], k + 1, kPathWeights[i]);
  for (int k = 0; k < nO; ++k) {
    const qamTargetStru& tg = o->targets[k];
    bool up = tg.quadcell == 0, retro = tg.kind == 0;
    const char* u = up ? (retro ? "%3d) MAP SMR USQC U" : "%3d) MAP SMM USQC U")
                       : (retro ? "%3d) MAP SMR DSQC U" : "%3d) MAP SMM DSQC U");
    const char* v = up ? (retro ? "%3d) MAP SMR USQC V" : "%3d) MAP SMM USQC V")
                       : (retro ? "%3d) MAP SMR DSQC V" : "%3d) MAP SMM DSQC V");
    setDeviation(fit, labels, j++, u, k + 1, 0.01);
    setDeviation(fit, labels, j++, v, k + 1, 0.01);
  }

  // Must come before fitEvaluate: without a complete list, evaluate returns with the deviations
  // unfilled.
  argListPushPtr(&fit->args, sizeof b, &b);
  argListPushPtr(&fit->args, sizeof t, &t);
  argListPushPtr(&fit->args, sizeof o, &o);
  argListPushPtr(&fit->args, sizeof measured, &measured);
  argListPushPtr(&fit->args, sizeof labels, &labels);

  fitEvaluate(fit);
  return fitTerminate(fit) != FIT_CONTINUE ? 1 : 0;
}

// Runs one iteration and returns its termination status; the caller repeats while that is
// FIT_CONTINUE. The parameters are evaluated again after the update so that the check sees the
// deviations of the new point.
extern "C" int calFitImprove(fitStru* fit) {
  if (!fit) return 0;
  fitJacobean(fit);
  fitUpdatePrm(fit);
  fitEvaluate(fit);
  return fitTerminate(fit);
}

extern "C" void calFitFree(fitStru* fit) {
  if (!fit) return;
  // The block addresses are held in the argument list, so they are fetched before fitFree. Once
  // the labels are gone the deviation tags dangle, so a report has to be written first.
  Context c{};
  if (readContext(fit, c)) {
    std::free(c.measured);
    std::free(c.labels);
  }
  std::free(fit->weight);
  fit->weight = nullptr;
  fitFree(fit);
}

namespace qaim {

// Writes the archive to an open file; returns the result of closing it.
int writeCalIn(FILE* f, int model, const double* prm, calBacksightStru* b, calTestPathStru* t,
               calOffAxisStru* o) {
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  char when[64];
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &tmv);
  std::fprintf(f, "Model: %d     %s \nEnter parameter status: \n", model, when);
  for (int i = 0; i < QAM_NPRM; ++i) {
    std::fprintf(f, "%-40s", qamParameterTag[i]);
    // States come from the globals as they stand at the time of writing, while values come from
    // prm, or are written as zeros when prm is null.
    std::fputs(qamParameterState[i] == 1 ? ":    FREE   " : ":    FIXED  ", f);
    std::fprintf(f, "%12.6f\n", prm ? prm[i] : 0.0);
  }
  int nB = count(b), nT = count(t), nO = count(o);
  std::fprintf(f, "\n\nNumber of backsight targets:   %d\n\n", nB);
  for (int k = 0; k < nB; ++k) {
    const double* v = b->obs + 6 * k;
    std::fputs(b->kind[k] == 1 ? " R" : " M", f);
    std::fprintf(f, "%14.8f %14.8f %14.8f", v[0], v[1], v[2]);
    std::fputs(b->face[k] == 1 ? " U" : " D", f);
    std::fprintf(f, " %14.8f %14.8f %14.8f\n", v[3], v[4], v[5]);
  }
  std::fputs("\n\nTest path (azimuth-elevation),  Retro up  Mirror up  Retro down  Mirror down \n", f);
  for (int k = 0; k < nT; ++k) {
    const double* a = t->angles + 2 * k;
    const double* r = t->readings + 8 * k;
    std::fprintf(f, " %16.10f %16.10f  %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f\n", a[0],
                 a[1], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  }
  std::fprintf(f, "\n\nNumber of offaxis target readings:  %d \n\n", nO);
  for (int k = 0; k < nO; ++k) {
    const qamTargetStru& tg = o->targets[k];
    point p = targetPoint(tg);
    std::fputs(tg.kind != 0 ? " M" : " R", f);
    std::fprintf(f, "%16.10f %16.10f %16.10f ", p.x, p.y, p.z);
    std::fputs(tg.quadcell != 0 ? " D" : " U", f);
    const double* a = o->angles + 2 * k;
    const double* r = o->readings + 2 * k;
    std::fprintf(f, "%14.7f %14.7f %14.7f %14.7f \n", a[0], a[1], r[0], r[1]);
  }
  std::fputs("\n\n\n", f);
  // The error flag has to be read before fclose ends the stream. An earlier failed write then
  // yields EOF even when closing succeeds.
  bool failed = std::ferror(f) != 0;
  int rc = std::fclose(f);
  return failed ? EOF : rc;
}

}  // namespace qaim

// Returns -1 for a null path or a file that cannot be opened. Otherwise writeCalIn closes the file
// and its result is passed on.
extern "C" int CalInWrite(const char* path, int append, int model, const double* prm,
                          calBacksightStru* b, calTestPathStru* t, calOffAxisStru* o) {
  if (!path) return -1;
  FILE* f = std::fopen(path, append ? "a" : "w");
  if (!f) return -1;
  return qaim::writeCalIn(f, model, prm, b, t, o);
}
