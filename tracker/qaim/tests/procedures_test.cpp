// Aim calibration procedures: recovery of known parameters, reports and input archives.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qaim/targets.h"
#include "Qaim32.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace vorn::qaim_targets;
using vorn::testing::TempDir;

// Counts progress callbacks. SetUp clears it, and a test that makes several runs must clear it
// again before it relies on the count.
int gCalls = 0;
int keepGoing(const char*) {
  ++gCalls;
  return 0;
}
// A nonzero return asks the procedure to stop, and a zero return lets it go on.
int cancelAtOnce(const char*) {
  ++gCalls;
  return 1;
}
std::string gLastText;
// Cancels on exactly the second call, so gCalls must be 0 when the run starts. The text is stored
// first, which leaves the message of the cancelled iteration in gLastText.
int cancelOnSecond(const char* text) {
  gLastText = text;
  return ++gCalls == 2 ? 1 : 0;
}

// Backsight deviations are kept apart from quadcell readings because the tests hold the two to
// different limits.
struct DevMax {
  double backsight = 0, readings = 0;
};

// Largest deviations of the data from the predictions with parameters prm (all fixed).
DevMax predictionError(const double* prm, calBacksightStru* b, calTestPathStru* t, calOffAxisStru* o,
                       int extraSteps = 0) {
  // The fit takes pointers to all three data sets, so a null argument is replaced by a zeroed
  // record with a count of 0.
  static calBacksightStru noB{};
  static calTestPathStru noT{};
  static calOffAxisStru noO{};
  // The fit gets its parameters through this global and not as an argument. The call therefore
  // changes shared state, and a later setModelGlobals is needed to restore the start values.
  std::memcpy(qamPrmInitValue, prm, sizeof qamPrmInitValue);
  fitStru fit{};
  calFitInitialize(10, 1e-6, b ? b : &noB, t ? t : &noT, o ? o : &noO, &fit);
  // With no extra steps the deviations belong to prm itself. Each extra step lets the fit move the
  // parameters whose state is free, so the caller must set qamParameterState beforehand.
  for (int k = 0; k < extraSteps; ++k) calFitImprove(&fit);
  DevMax m;
  // Backsight deviations come first in fit.dev, two for each pair: 30 pairs fill entries 0 to 59,
  // and everything from 60 on is a reading.
  int nb = b ? 2 * b->n : 0;
  for (int j = 0; j < fit.nDev; ++j) {
    double& slot = j < nb ? m.backsight : m.readings;
    slot = std::max(slot, std::fabs(fit.dev[j]));
  }
  calFitFree(&fit);
  return m;
}

class Procedures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables are global and several tests overwrite states or start values, so each test
    // begins with a fresh 7300 set.
    setModelGlobals(7300, nullptr);
    gCalls = 0;
  }
  TempDir dir;
  std::string report(const char* name) { return TempDir::read(dir.file(name)); }
};

TEST_F(Procedures, AimCalibrationRecoversBacksightParameters) {
  double truth[QAM_NPRM] = {};
  perturb(kAimFree, 1, truth);
  Backsight b = makeBacksight(30, truth, 2);
  double prm[QAM_NPRM] = {};
  EXPECT_EQ(calcAimCalPrms(7300, keepGoing, b.get(), prm), 0);
  for (int i : kAimFree) EXPECT_NEAR(prm[i], truth[i], 1e-8) << qamParameterTag[i];
  // Entries that were not freed must come back exactly as they went in, so this compares with 0.0
  // and allows no tolerance.
  for (int i = 0; i < 63; ++i) {
    if (std::find(kAimFree.begin(), kAimFree.end(), i) == kAimFree.end()) {
      EXPECT_EQ(prm[i], 0.0) << i;
    }
  }
  // The prediction builds each target from its raw first-face observation, which bounds
  // the agreement even at the true parameters; the fit does as well as the truth.
  DevMax atFit = predictionError(prm, b.get(), nullptr, nullptr);
  DevMax atTruth = predictionError(truth, b.get(), nullptr, nullptr);
  EXPECT_LT(atFit.backsight, 1e-8);
  EXPECT_LT(atFit.backsight, atTruth.backsight + 1e-9);
  EXPECT_GE(gCalls, 1);
  std::string out = report("aimcomp.out");
  // Searching backwards from position 0 can match only at position 0, so this checks that the
  // report starts with the text.
  EXPECT_EQ(out.rfind("\n\n\n  Best Fit ITERATION:  1\n\n  Best Fit Model PARAMETERS (#, tag, value, freedom)\n\n", 0), 0u);
  // The report numbers parameters from 1, so index 0 is printed as 1.
  EXPECT_NE(out.find("      1 Azimuth beam TX "), std::string::npos);
  EXPECT_NE(out.find("    FREE   \n"), std::string::npos);
  EXPECT_NE(out.find("      1   1) SMR BSE E (M) "), std::string::npos);
  EXPECT_NE(out.find("    USE     0.1000\n"), std::string::npos);
  EXPECT_NE(out.find("  Best Fit Model TERMINATION CRITERIA\n\n  Deviations:      SPEC          PREV          CURRENT        CHANGE\n"),
            std::string::npos);
  EXPECT_NE(out.find("  Iteration: 1 of 10\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST_F(Procedures, TicCalibrationFreesItsFive) {
  double truth[QAM_NPRM] = {};
  perturb({0, 1, 2, 3, 23}, 11, truth);
  Backsight b = makeBacksight(24, truth, 12);
  double prm[QAM_NPRM] = {};
  prm[30] = 0.5;  // not freed: comes back as it was
  EXPECT_EQ(calcTicCalPrms(7300, keepGoing, b.get(), prm), 0);
  for (int i : {0, 1, 2, 3, 23}) EXPECT_NEAR(prm[i], truth[i], 1e-8) << i;
  EXPECT_EQ(prm[30], 0.5);
  EXPECT_FALSE(report("ticcomp.out").empty());
}

TEST_F(Procedures, QuadcellMapRecoversItsTenFromOffAxisReadings) {
  double truth[QAM_NPRM] = {};
  perturb(kMapFree, 5, truth);
  OffAxis o = makeOffAxis(12, truth, 6);
  calBacksightStru noB{};
  calTestPathStru noT{};
  double prm[QAM_NPRM];
  for (double& v : prm) v = 3e-3;  // step 2 starts from zero and returns only its ten
  EXPECT_EQ(calcOnAxisPrms(7300, keepGoing, &noB, &noT, o.get(), prm), 0);
  // The scaled parameters enter multiplied by 1000: 1e-10 here is 1e-7 of the quadcell's
  // distance, turn or scale.
  for (int i : kMapFree) EXPECT_NEAR(prm[i], truth[i], scaledParameter(i) ? 1e-10 : 1e-8) << qamParameterTag[i];
  // Entry 6 is not one of the ten, so it keeps the caller's 3e-3 although the fit itself ran with
  // zero there.
  EXPECT_EQ(prm[6], 3e-3);
  EXPECT_FALSE(report("qmapcomp.out").empty());
  // The data are consistent with the model: continuing the fit predicts them to 1e-10.
  double step2[QAM_NPRM] = {};
  // prm still holds 3e-3 outside the ten, so the fitted values are copied into a zero vector to
  // match the conditions the step ran under.
  for (int i : kMapFree) step2[i] = prm[i];
  setModelGlobals(7300, nullptr);
  // This must follow setModelGlobals, which reloads the states for 7300. Freeing just the ten
  // keeps the two extra fit steps from moving anything else.
  for (int& s : qamParameterState) s = 0;
  for (int i : kMapFree) qamParameterState[i] = 1;
  EXPECT_LT(predictionError(step2, nullptr, nullptr, o.get(), 2).readings, 1e-10);
}

TEST_F(Procedures, OnAxisRecoversFromBacksightAndTestPath) {
  double truth[QAM_NPRM] = {};
  perturb(kMapFree, 5, truth);  // known from step 2, kept
  perturb(kOnAxisFree, 7, truth);
  Backsight b = makeBacksight(30, truth, 8);
  TestPath t = makeTestPath(12, truth, 9);
  calOffAxisStru noO{};
  double prm[QAM_NPRM] = {};
  for (int i : kMapFree) prm[i] = truth[i];
  for (int i : kOnAxisFree) prm[i] = 1e-3;  // freed ones start from 0 whatever they hold
  EXPECT_EQ(calcOnAxisPrms(7300, keepGoing, b.get(), t.get(), &noO, prm), 0);
  for (int i : kOnAxisFree) EXPECT_NEAR(prm[i], truth[i], 1e-8) << qamParameterTag[i];
  // The map entries are inputs to this step and are compared exactly, since a fixed parameter must
  // pass through unchanged.
  for (int i : kMapFree) EXPECT_EQ(prm[i], truth[i]);
  // Only step 3 ran.
  EXPECT_FALSE(std::filesystem::exists(dir.file("qmapcomp.out")));
  EXPECT_FALSE(report("oabscomp.out").empty());
  DevMax atFit = predictionError(prm, b.get(), t.get(), nullptr);
  EXPECT_LT(atFit.backsight, 1e-8);
  EXPECT_LT(atFit.readings, 1e-6);
  for (int& s : qamParameterState) s = 0;
  for (int i : kOnAxisFree) qamParameterState[i] = 1;
  // With a null backsight set, all deviations count as readings. Two further steps on the test
  // path alone must bring them from the 1e-6 allowed above to below 1e-10.
  EXPECT_LT(predictionError(prm, nullptr, t.get(), nullptr, 2).readings, 1e-10);
}

TEST_F(Procedures, CancelLeavesParametersUntouched) {
  double truth[QAM_NPRM] = {};
  perturb(kAimFree, 1, truth);
  Backsight b = makeBacksight(10, truth, 2);
  TestPath t = makeTestPath(4, truth, 3);
  OffAxis o = makeOffAxis(4, truth, 4);
  double prm[QAM_NPRM], orig[QAM_NPRM];
  // Each entry gets its own value, so the byte comparison shows a changed, cleared or swapped
  // entry.
  for (int i = 0; i < QAM_NPRM; ++i) prm[i] = orig[i] = 1e-6 * i;

  EXPECT_EQ(calcAimCalPrms(7300, cancelAtOnce, b.get(), prm), -1);
  // One call means the procedure stopped at the first request. The report has been created by then
  // but nothing is written to it, hence the empty file below.
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(std::memcmp(prm, orig, sizeof prm), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("aimcomp.out")));
  EXPECT_EQ(report("aimcomp.out"), "");

  gCalls = 0;
  EXPECT_EQ(calcTicCalPrms(7300, cancelAtOnce, b.get(), prm), -1);
  EXPECT_EQ(calcOnAxisPrms(7300, cancelAtOnce, b.get(), t.get(), o.get(), prm), -1);
  EXPECT_EQ(calcRoutineAimCompPrms(7300, cancelAtOnce, b.get(), t.get(), o.get(), prm), -1);
  EXPECT_EQ(calcFullAimCompPrms(7300, cancelAtOnce, b.get(), b.get(), t.get(), o.get(), prm), -1);
  // The four runs above share prm, so one comparison covers them all.
  EXPECT_EQ(std::memcmp(prm, orig, sizeof prm), 0);

  // Cancelled at the second iteration of the quadcell map: the procedure ends there.
  gCalls = 0;
  double mapTruth[QAM_NPRM] = {};
  perturb(kMapFree, 5, mapTruth);
  OffAxis map = makeOffAxis(8, mapTruth, 6);
  calBacksightStru noB{};
  calTestPathStru noT{};
  // The first iteration is allowed to finish, yet prm must still match orig: results reach the
  // caller only when the whole procedure succeeds.
  EXPECT_EQ(calcOnAxisPrms(7300, cancelOnSecond, &noB, &noT, map.get(), prm), -1);
  EXPECT_EQ(gLastText, "Step 2 of 3  Iteration 2 of 10\n");
  EXPECT_EQ(std::memcmp(prm, orig, sizeof prm), 0);
}

// Off-axis readings as the quadcell-map step models them (every other parameter zero), the
// rest from the full truth.
struct FullData {
  double truth[QAM_NPRM] = {};
  Backsight b1, b3;
  TestPath t;
  OffAxis o;
  explicit FullData(unsigned seed) {
    double map[QAM_NPRM] = {};
    perturb(kMapFree, seed, map);
    // The map is copied before the on-axis errors are added, so map keeps those at zero while
    // truth holds both sets. The off-axis data below are built from map.
    std::memcpy(truth, map, sizeof truth);
    perturb(kOnAxisFree, seed + 1, truth);
    b1 = makeBacksight(20, truth, seed + 2);
    b3 = makeBacksight(20, truth, seed + 3);
    t = makeTestPath(8, truth, seed + 4);
    o = makeOffAxis(8, map, seed + 5);
  }
};

TEST_F(Procedures, FullCompensationKeepsStepOneAndTheDifferencesAndRotatesArchives) {
  FullData d(40);
  double* truth = d.truth;
  calBacksightStru* b1 = d.b1.get();
  for (int k = 0; k <= 5; ++k) dir.write("aimcomp.in" + std::to_string(k), "old " + std::to_string(k) + "\n");
  for (int k = 0; k <= 5; ++k) dir.write("aimcomp.in" + std::to_string(k), "old " + std::to_string(k) + "\n");

  double prm[QAM_NPRM] = {};
  EXPECT_EQ(calcFullAimCompPrms(7300, keepGoing, b1, d.b3.get(), d.t.get(), d.o.get(), prm), 0);
  // Step 1 values, and the full compensation's offsets from them in the difference entries.
  double step1[QAM_NPRM] = {};
  // Runs the steps separately to get reference values. The same inputs must give the same bits, so
  // the checks on prm below can be exact.
  calcAimCalPrms(7300, nullptr, b1, step1);
  double full[QAM_NPRM];
  std::memcpy(full, step1, sizeof full);
  calcOnAxisPrms(7300, nullptr, d.b3.get(), d.t.get(), d.o.get(), full);
  for (int i : kOnAxisFree) EXPECT_NEAR(full[i], truth[i], 1e-8) << i;
  for (int i : kAimFree) EXPECT_EQ(prm[i], step1[i]) << i;
  // Entries 24-29 hold the differences for 0-5, entries 36-40 those for 19-23, and entry 31 that
  // for 7. For example, prm[36] is full[19] - step1[19].
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(prm[24 + i], full[i] - step1[i]) << i;
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(prm[36 + i], full[19 + i] - step1[19 + i]) << i;
  EXPECT_EQ(prm[31], full[7] - step1[7]);

  // Archives moved up by one, the oldest lost; the new one holds step 1 and step 3 inputs.
  for (int k = 1; k <= 5; ++k) EXPECT_EQ(report(("aimcomp.in" + std::to_string(k)).c_str()), "old " + std::to_string(k - 1) + "\n");
  std::string in0 = report("aimcomp.in0");
  EXPECT_NE(in0.find("Number of backsight targets:   20"), std::string::npos);
  // Step 1 has no off-axis data and writes a count of 0. The later block has 8 targets with 5 aim
  // offsets each, which makes 40.
  EXPECT_NE(in0.find("Number of offaxis target readings:  0 "), std::string::npos);
  EXPECT_NE(in0.find("Number of offaxis target readings:  40 "), std::string::npos);
  EXPECT_EQ(in0.find("Model: 7300"), 0u);
  // Starting the search at 1 skips the header at position 0, so a hit proves a second input block.
  EXPECT_NE(in0.find("Model: 7300", 1), std::string::npos);
  for (const char* f : {"aimcomp.out", "qmapcomp.out", "oabscomp.out"}) EXPECT_FALSE(report(f).empty()) << f;

  // Nothing is written to the current folder.
  EXPECT_FALSE(std::filesystem::exists("aimcomp.in0"));
}

TEST_F(Procedures, RoutineCompensationRebuildsFromStoredDifferences) {
  FullData d(50);
  double prm[QAM_NPRM] = {};
  // Stores differences of 1e-6 for entry 0 up to 6e-6 for entry 5.
  for (int i = 24; i <= 29; ++i) prm[i] = 1e-6 * (i - 23);
  dir.write("aimcomp.in0", "earlier\n");
  EXPECT_EQ(calcRoutineAimCompPrms(7300, keepGoing, d.b3.get(), d.t.get(), d.o.get(), prm), 0);
  // A stored difference is the full value minus the step 1 value, so subtracting it from the new
  // full result gives the step 1 value back. Entry 0 should be its truth less 1e-6.
  for (int i = 0; i <= 5; ++i) EXPECT_NEAR(prm[i], d.truth[i] - 1e-6 * (i + 1), 1e-8) << i;
  // The difference for entry 20 sits in entry 37, which is zero here, so the result is the true
  // value itself.
  EXPECT_NEAR(prm[20], d.truth[20], 1e-8);
  std::string in0 = report("aimcomp.in0");
  // Unlike the full compensation, the routine one does not rotate the archives: the old text stays
  // at the front of the same file.
  EXPECT_EQ(in0.find("earlier\nModel: 7300"), 0u);  // appended in the temporary folder
}

}  // namespace
