// The aim calibration fit: labels, weights and layout of the deviations, and the input archive.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qaim/targets.h"
#include "Qaim32.h"
#include "vorn_testing/temp_dir.h"

namespace {

using vorn::testing::TempDir;

// Fits three backsights, one test path point and two off-axis readings together, then checks that
// the deviations come out in that order. Labels and weights are looked up by position, so a change
// in the layout shows up in both.
TEST(CalFit, LabelsWeightsAndLayout) {
  setModelGlobals(7300, nullptr);
  // In a backsight kind 1 is the SMR and 0 the SMM, whereas a qamTargetStru uses 0 for the SMR and
  // 2 for the SMM. The two codings must not be mixed.
  int kind[3] = {1, 1, 0}, face[3] = {1, 0, 1};
  double obs[18];
  // Six values for each backsight, two triples of three, hence 18 for three targets.
  for (int i = 0; i < 18; ++i) obs[i] = 1.0 + 0.1 * i;
  calBacksightStru b{3, kind, face, obs};
  double pathAngles[2] = {0.1, 1.2}, pathReadings[8] = {};
  calTestPathStru t{1, pathAngles, pathReadings};
  qamTargetStru targets[2] = {};
  targets[0].kind = 2;
  targets[0].quadcell = 1;
  targets[1].kind = 0;
  targets[1].quadcell = 0;
  const double p0[3] = {1, 2, 3};
  std::memcpy(&targets[0].target, p0, sizeof p0);
  std::memcpy(&targets[1].target, p0, sizeof p0);
  double oAngles[4] = {0.3, 1.1, 0.3, 1.1}, oReadings[4] = {};
  calOffAxisStru o{2, targets, oAngles, oReadings};

  fitStru fit{};
  calFitInitialize(10, 1e-6, &b, &t, &o, &fit);
  // Two deviations per backsight, eight per path point and two per off-axis reading: 6 + 8 + 4 =
  // 18.
  ASSERT_EQ(fit.nDev, 2 * 3 + 8 + 2 * 2);
  EXPECT_EQ(fit.nPrm, 67);
  // The number of ones in the 7300 state column of the parameter table.
  EXPECT_EQ(fit.nFree, 32);
  EXPECT_STREQ(fit.prmTag[18], "Axis offset");
  // Each backsight gives an E and then an N deviation, and targets are numbered from 1. Index 3 is
  // thus the N of target 2.
  EXPECT_STREQ(fit.devTag[0], "  1) SMR BSE E (M)");
  EXPECT_STREQ(fit.devTag[3], "  2) SMR BSE N (M)");
  // The third backsight has kind 0, so its deviations are labelled in radians instead of metres.
  EXPECT_STREQ(fit.devTag[4], "  3) SMM BSE E (RAD)");
  EXPECT_STREQ(fit.devTag[5], "  3) SMM BSE N (RAD)");
  EXPECT_STREQ(fit.devTag[6], "  1) AMT SMR USQC U");
  EXPECT_STREQ(fit.devTag[13], "  1) AMT SMM DSQC V");
  EXPECT_STREQ(fit.devTag[14], "  1) MAP SMM DSQC U");
  EXPECT_STREQ(fit.devTag[17], "  2) MAP SMR USQC V");
  // Same order as the labels: four for the SMR backsights, two for the SMM, eight for the path
  // point, four off-axis. The comparison is exact, so the fit must store these very constants.
  const double weights[] = {0.1, 0.1, 0.1, 0.1, 1.0, 1.0, 0.02, 0.02, 0.02, 0.02, 0.01, 0.01, 0.027, 0.027, 0.01, 0.01, 0.01, 0.01};
  for (int j = 0; j < fit.nDev; ++j) EXPECT_EQ(fit.weight[j], weights[j]) << j;
  calFitFree(&fit);

  // Zeroed structures have a count of 0 and null arrays. The fit must accept them, for one group
  // or for all of them, and simply leave out their deviations.
  calBacksightStru none{};
  calTestPathStru noPath{};
  calOffAxisStru noOff{};
  fitStru only{};
  calFitInitialize(10, 1e-6, &b, &noPath, &noOff, &only);
  EXPECT_EQ(only.nDev, 6);
  calFitFree(&only);
  fitStru empty{};
  calFitInitialize(10, 1e-6, &none, &noPath, &noOff, &empty);
  EXPECT_EQ(empty.nDev, 0);
  calFitFree(&empty);
}

// calFitInitialize returns 1 when the start already meets the tolerance and 0 when iterations are
// needed. The same observations are used for both cases; only the starting vector differs.
TEST(CalFit, FinishedAtOnceWhenDataMatchTheStart) {
  setModelGlobals(7300, nullptr);
  double truth[QAM_NPRM] = {};
  vorn::qaim_targets::perturb(vorn::qaim_targets::kAimFree, 3, truth);
  auto b = vorn::qaim_targets::makeBacksight(6, truth, 4);
  calTestPathStru noPath{};
  calOffAxisStru noOff{};
  // Has to follow setModelGlobals, which would set the start back to zero.
  std::memcpy(qamPrmInitValue, truth, sizeof truth);
  fitStru fit{};
  EXPECT_EQ(calFitInitialize(10, 1e-6, b.get(), &noPath, &noOff, &fit), 1);
  calFitFree(&fit);
  setModelGlobals(7300, nullptr);  // zero start: 1e-5 errors are outside the tolerance
  fitStru off{};
  EXPECT_EQ(calFitInitialize(10, 1e-6, b.get(), &noPath, &noOff, &off), 0);
  calFitFree(&off);
}

// Compares the archive text piece by piece, as column widths and blank lines are part of the
// format.
TEST(CalInWrite, FormatAppendAndOpenFailure) {
  TempDir dir;
  setModelGlobals(7300, nullptr);
  int kind[2] = {1, 0}, face[2] = {1, 0};
  double obs[12] = {2.5, 0.1, 1.2, 2.5, -3.0, -1.2, 3.0, 0.2, 1.3, 3.0, -2.9, -1.3};
  calBacksightStru b{2, kind, face, obs};
  double pa[2] = {0.5, 1.0}, pr[8] = {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08};
  calTestPathStru t{1, pa, pr};
  qamTargetStru tg{};
  tg.kind = 2;
  tg.quadcell = 1;
  const double p[3] = {1.5, -0.5, 2.0};
  std::memcpy(&tg.target, p, sizeof p);
  double oa[2] = {0.25, 1.5}, orr[2] = {0.001, -0.002};
  calOffAxisStru o{1, &tg, oa, orr};
  double prm[QAM_NPRM] = {};
  // Printed with six decimals this becomes 0.000015, which shows that the value column is not
  // rounded to zero.
  prm[0] = 1.5e-5;

  std::string path = dir.file("aimcomp.in0");
  EXPECT_EQ(CalInWrite(path.c_str(), 0, 7300, prm, &b, &t, &o), 0);
  std::string text = TempDir::read(path);
  ASSERT_EQ(text.rfind("Model: 7300     ", 0), 0u);
  size_t status = text.find(" \nEnter parameter status: \n");
  ASSERT_NE(status, std::string::npos);
  std::string body = text.substr(status + std::strlen(" \nEnter parameter status: \n"));
  // Labels are padded to 40 characters: 15 + 25 here, 11 + 29 for "Axis offset" below.
  std::string first = std::string("Azimuth beam TX") + std::string(25, ' ') + ":    FREE   " + "    0.000015\n";
  EXPECT_EQ(body.substr(0, first.size()), first);
  EXPECT_NE(body.find(std::string("Axis offset") + std::string(29, ' ') + ":    FIXED  " + "    0.000000\n"), std::string::npos);
  // Kind 1 prints R and 0 prints M; face 1 prints U and 0 prints D. Both triples of a target share
  // one line.
  EXPECT_NE(text.find("\n\nNumber of backsight targets:   2\n\n"
                      " R    2.50000000     0.10000000     1.20000000 U     2.50000000    -3.00000000    -1.20000000\n"
                      " M    3.00000000     0.20000000     1.30000000 D     3.00000000    -2.90000000    -1.30000000\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n\nTest path (azimuth-elevation),  Retro up  Mirror up  Retro down  Mirror down \n"
                      "     0.5000000000     1.0000000000      0.01000000     0.02000000     0.03000000     0.04000000"
                      "     0.05000000     0.06000000     0.07000000     0.08000000\n"),
            std::string::npos);
  // Here M comes from target kind 2 and D from quadcell 1.
  EXPECT_NE(text.find("\n\nNumber of offaxis target readings:  1 \n\n"
                      " M    1.5000000000    -0.5000000000     2.0000000000  D     0.2500000      1.5000000      0.0010000     -0.0020000 \n"
                      "\n\n\n"),
            std::string::npos);
  // The last run of three newlines starts three characters before the end, so the archive closes
  // with blank lines that separate it from an appended one.
  EXPECT_EQ(text.size() - text.rfind("\n\n\n"), 3u);

  // With the second argument 1 the file is extended: the first copy stays, and the second begins
  // with its own header right at the old end.
  EXPECT_EQ(CalInWrite(path.c_str(), 1, 7300, prm, &b, &t, &o), 0);
  std::string twice = TempDir::read(path);
  EXPECT_EQ(twice.size(), 2 * text.size());
  EXPECT_EQ(twice.substr(text.size(), 16), "Model: 7300     ");

  // The folder "missing" is not there, so the file can't be opened and the result is -1.
  EXPECT_EQ(CalInWrite(dir.file("missing/aimcomp.in0").c_str(), 0, 7300, prm, &b, &t, &o), -1);
}

}  // namespace
