// The TAC raw file and compensation computations, against closed forms and data made with the
// aim model's forward solution from known parameters.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "Qconf32.h"
#include "qaim/targets.h"
#include "simtcu/instrument.h"
#include "support/rac_writer.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/tac_compute.h"
#include "support/slot0.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace vorn::qtune;
using Aim = std::array<double, kAimCount>;

constexpr double kDeg = M_PI / 180.0;

using qtunetest::Slot0;

Aim referenceModel() {
  Aim p{};
  p[0] = 2.0e-5, p[4] = -1.5e-5, p[18] = 3.0e-5, p[19] = 4.0e-5, p[20] = 1.0e-5, p[22] = -2.0e-5;
  return p;
}

// The stored backsight record of a raw back-sight reading, as the TAC dialog keeps it.
std::array<double, 3> storedBack(std::array<double, 3> b) {
  SphereToCart(b.data());
  CartToSphere(b.data());
  b[1] += b[1] > 0 ? -M_PI : M_PI;
  b[2] = -b[2];
  return b;
}

struct Nominal {
  double d, az, zen;  // metres, degrees
  bool mirror;
};

// Part 0 on an upright tracker: five Hor, the mirror at the last, three Low, the mirror at the
// last, three High.
std::vector<Nominal> uprightPart0() {
  return {{6, -130, 90, false}, {6, -45, 90, false},   {6, 45, 90, false},    {6, 130, 90, false},
          {6, 0, 90, false},    {6, 0, 90, true},      {2, 90, 135, false},   {2, -90, 135, false},
          {2, 20, 135, false},  {2, 20, 135, true},    {0.65, 90, 45, false}, {0.65, -90, 45, false},
          {0.65, 0, 45, false}};
}

// Writes the groups a tracker with the true parameters measures at the nominal positions.
void writeTacRaw(const Aim& truth, const std::vector<Nominal>& positions, const char* path = kTacRawFile) {
  vorn::simtcu::InstrumentOptions o;
  o.truePrm = truth;
  vorn::simtcu::Instrument head(o);
  for (const Nominal& n : positions) {
    double p[3];
    vorn::qaim_targets::cartesian(n.d, n.az * kDeg, n.zen * kDeg, p);
    const auto f = head.rawObservation(p, n.mirror ? 2 : 0, 0, false);
    const auto b = storedBack(head.rawObservation(p, n.mirror ? 2 : 0, 0, true));
    const double front[3] = {f[0], FoldAngle(f[1]), FoldAngle(f[2])};
    ASSERT_TRUE(WriteTacRawGroup(path, n.mirror, front, b.data(), 0.0));
  }
}

std::string readFile(const std::string& path) { return vorn::testing::TempDir::read(path); }

TEST(TacCompute, FoldAngleAndTolerances) {
  EXPECT_DOUBLE_EQ(FoldAngle(4.0), 4.0 - 2 * M_PI);
  EXPECT_DOUBLE_EQ(FoldAngle(-1.0), -1.0);
  ResetProgramState();  // no cal.ini: the default terms
  EXPECT_NEAR(TransverseTolerance(0.0), 4.0 * std::sqrt(18.0 * 18.0 + 3.0 * 3.0) * 1e-6, 1e-12);
  EXPECT_NEAR(TransverseTolerance(0.0) * 1e6, 73.0, 0.05);
  EXPECT_NEAR(TransverseTolerance(5.0), 4.0 * std::hypot(18.0 + 20.0, 3.0 + 5.0) * 1e-6, 1e-12);
  EXPECT_DOUBLE_EQ(R0Tolerance(18.0), 0.0001 + 0.0000254);
  const double a[3] = {1, 2, 3}, b[3] = {4, 6, 3};
  EXPECT_DOUBLE_EQ(PointDistance(a, b), 5.0);
  const double r[3] = {2.0, 0.3, 0.4}, n[3] = {9.0, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(AngularError(r, n), 1.0);
}

TEST(TacCompute, FormatRealPrecisions) {
  const struct {
    int precision;
    const char* text;
  } cases[] = {{0, "       3"},          {1, "     3.1"},         {2, "    3.14"},          {3, "   3.142"},
               {4, "    3.1416"},        {5, "   3.14159"},       {6, "       3.141593"},  {7, "      3.1415927"},
               {8, "     3.14159265"},   {9, "    3.141592654"},  {10, "   3.1415926536"}, {11, "  3.14159265359"},
               {12, "3.141592653590"},   {-1, "3.141592653590"}};
  for (const auto& c : cases) EXPECT_EQ(FormatReal(M_PI, c.precision), c.text) << c.precision;
  EXPECT_EQ(FormatInt(-42), "-42");
}

TEST(TacCompute, ConfigKeysFromTheModelLabels) {
  setModelGlobals(7300, nullptr);
  EXPECT_EQ(std::string(qamParameterTag[0]).substr(0, 15), "Azimuth beam TX");
  EXPECT_EQ(AimConfigKey(0), "azimuth_beam_tx");
  EXPECT_EQ(AimConfigKey(24), "diff_azimuth_beam_tx");
}

TEST(TacCompute, MachineReadingsAndTargetPointsAreInverse) {
  setModelGlobals(7300, nullptr);
  const Aim prm = referenceModel();
  double p[3] = {4.0, 0.7, 1.9};
  const double target[3] = {p[0], p[1], p[2]};
  MachFromTarget(p, prm.data());
  EXPECT_GT(std::fabs(p[1] - target[1]) + std::fabs(p[2] - target[2]), 1e-7);  // the model moves it
  TargetFromMach(p, prm.data());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], target[i], 1e-9) << i;
}

TEST(TacCompute, RawFileGroupsRoundTripAndReachTheFit) {
  Slot0 slot(referenceModel());
  const auto all = uprightPart0();
  writeTacRaw(referenceModel(), std::vector<Nominal>(all.begin(), all.begin() + 5));
  TacGroups g;
  ASSERT_TRUE(ReadTacRaw(kTacRawFile, g));
  EXPECT_EQ(g.count(), 5);
  for (int f : g.face) EXPECT_EQ(f, 1);
  // The fit's report lists two deviations per group.
  Aim start = referenceModel();
  ASSERT_EQ(RunTacCalibration(kTacRawFile, start.data(), 0), 0);
  const std::string report = readFile(slot.dir.file("aimcomp.out"));
  size_t n = 0;
  for (size_t at = report.find("SMR BSE E"); at != std::string::npos; at = report.find("SMR BSE E", at + 1)) ++n;
  EXPECT_EQ(n, 5u) << report.substr(0, 400);
  // A truncated last group is not counted; a missing file fails.
  std::ofstream(kTacRawFile, std::ios::app) << "R      6.00000000     0.10000000\n";
  ASSERT_TRUE(ReadTacRaw(kTacRawFile, g));
  EXPECT_EQ(g.count(), 5);
  std::remove(kTacRawFile);
  EXPECT_FALSE(ReadTacRaw(kTacRawFile, g));
  EXPECT_EQ(RunTacCalibration(kTacRawFile, start.data(), 0), -1);
}

TEST(TacCompute, RawFileOfManyGroupsIsReadWhole) {
  Slot0 slot(referenceModel());
  std::vector<Nominal> many;
  for (int k = 0; k < 60; ++k) many.push_back({3.0 + 0.05 * k, -170.0 + 5.5 * k, 70.0 + (k % 5) * 10.0, k % 7 == 6});
  writeTacRaw(referenceModel(), many);
  TacGroups g;
  ASSERT_TRUE(ReadTacRaw(kTacRawFile, g));
  EXPECT_EQ(g.count(), 60);
  EXPECT_EQ(g.kind[6], 0);
  Aim start = referenceModel();
  EXPECT_EQ(RunTacCalibration(kTacRawFile, start.data(), 0), 0);
}

// The evaluation of a part 0 run finds the injected errors; "bksErr.dat" then shows residuals
// below 1 micrometre.
TEST(TacCompute, TacComputeRecoversInjectedErrors) {
  Slot0 slot(referenceModel());
  Aim truth = referenceModel();
  const std::vector<std::pair<int, double>> injected = {{0, 3.0e-5}, {4, -2.0e-5}, {19, 1.5e-5}, {22, 2.5e-5}};
  for (auto [i, e] : injected) truth[static_cast<size_t>(i)] += e;
  writeTacRaw(truth, uprightPart0());
  Aim result{};
  ASSERT_EQ(TacCompute(result.data(), 0, 0), 0);
  for (auto [i, e] : injected) EXPECT_NEAR(result[static_cast<size_t>(i)], truth[static_cast<size_t>(i)], 1e-6) << i;
  ASSERT_TRUE(WriteBacksightErrors(kBksErrFile, kTacRawFile, result.data(), 1));
  std::istringstream in(readFile(slot.dir.file(kBksErrFile)));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u + 11u);
  EXPECT_EQ(lines[1], "TAC measurement");
  EXPECT_EQ(lines[2], "Back sight errors after compensation");
  EXPECT_EQ(lines[4], "num  type  dist(m) AZ(deg) El(deg) dT(arcsec) dP(arcsec)  Total(mm)");
  EXPECT_EQ(lines[5], std::string(70, '-'));
  for (size_t k = 6; k < lines.size(); ++k) {
    int num;
    char kind;
    double d, az, el, dT, dP, total;
    ASSERT_EQ(std::sscanf(lines[k].c_str(), "%d %c%lf %lf %lf %lf %lf %lf", &num, &kind, &d, &az, &el, &dT, &dP, &total), 8)
        << lines[k];
    EXPECT_EQ(kind, 'R');
    EXPECT_LT(std::fabs(total), 0.001) << lines[k];  // mm
  }
  // Before the evaluation the same table shows the injected errors.
  ASSERT_TRUE(WriteBacksightErrors("before.dat", kTacRawFile, referenceModel().data(), 1));
  EXPECT_NE(readFile(slot.dir.file("before.dat")), readFile(slot.dir.file(kBksErrFile)));
}

TEST(TacCompute, PartOneUsesTheTicFit) {
  Slot0 slot(referenceModel());
  Aim truth = referenceModel();
  truth[0] += 2.0e-5;
  truth[23] += 1.0e-5;
  truth[4] += 3.0e-5;  // not freed by the TIC fit
  const auto all = uprightPart0();
  writeTacRaw(truth, {all[0], all[1], all[2], all[3], all[6], all[7]});
  Aim result{};
  ASSERT_EQ(TacCompute(result.data(), 0, 1), 0);
  EXPECT_NEAR(result[4], referenceModel()[4], 1e-12);  // fixed in the TIC fit
  EXPECT_GT(std::fabs(result[0] - referenceModel()[0]), 1e-6);
}

TEST(TacCompute, AFailedEvaluationReportsFailureAndKeepsTheParameters) {
  Slot0 slot(referenceModel());
  Aim result{};
  result[51] = 0.1, result[52] = 0.2, result[53] = 20.0;
  const Aim before = result;
  EXPECT_EQ(TacCompute(result.data(), 0, 0), -1);  // no raw file
  EXPECT_EQ(result, before);
  // After a routine aim compensation whose raw file is missing, too.
  writeTacRaw(referenceModel(), uprightPart0());
  EXPECT_EQ(TacCompute(result.data(), 1, 0), -1);
  EXPECT_EQ(result, before);
}

TEST(TacCompute, RigidTransformOfAKnownMotionLeavesNoResidual) {
  point nominal[6] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {-2, 0.5, 0.3}, {0.4, -1.5, 2}};
  // Measured = nominal seen from a frame rotated 0.3 rad about z and 0.1 about x, moved by t.
  point measured[6];
  const double c = std::cos(0.3), s = std::sin(0.3), cx = std::cos(0.1), sx = std::sin(0.1);
  for (int i = 0; i < 6; ++i) {
    const point& p = nominal[i];
    const double x = c * p.x - s * p.y, y = s * p.x + c * p.y, z = p.z;
    measured[i] = point{x + 0.5, cx * y - sx * z - 1.25, sx * y + cx * z + 2.0};
  }
  point residuals[6];
  const int status = FitRigidTransform(nominal, measured, 6, residuals);
  EXPECT_TRUE(status == 1 || status == 3 || status == 4) << status;
  for (int i = 0; i < 6; ++i) {
    EXPECT_LT(std::fabs(residuals[i].x) + std::fabs(residuals[i].y) + std::fabs(residuals[i].z), 1e-9) << i;
    EXPECT_NEAR(measured[i].x, nominal[i].x, 1e-9);
  }
}

// Squareness data: five floor nests seen from two stations, front and back sight, raw readings
// of a tracker whose only error is ELRX, as cartesian points.
TEST(TacCompute, FitSquarenessRecoversElrx) {
  setModelGlobals(7300, nullptr);
  Aim truth{};
  truth[6] = 3.0e-5;
  vorn::simtcu::InstrumentOptions o;
  o.truePrm = truth;
  vorn::simtcu::Instrument head(o);
  SquarenessData data;
  data.n = 5;
  const double nests[5][2] = {{3.0, -1.5}, {1.0, 2.5}, {-2.0, 1.0}, {-1.5, -2.5}, {4.0, 2.0}};
  auto reading = [&](double x, double y, double z, bool back) {
    const double p[3] = {x, y, z};
    auto r = head.rawObservation(p, 0, 0, back);
    point q{r[0], r[1], r[2]};
    pointSphereToCart(&q);
    return q;
  };
  for (int i = 0; i < 5; ++i) {
    // Station A at the origin, 1.5 m above the floor; station B 2 m along x and turned 90 degrees.
    const double x = nests[i][0], y = nests[i][1];
    data.aFront[i] = reading(x, y, -1.5, false);
    data.aBack[i] = reading(x, y, -1.5, true);
    const double bx = y, by = -(x - 2.0);
    data.bFront[i] = reading(bx, by, -1.2, false);
    data.bBack[i] = reading(bx, by, -1.2, true);
  }
  double base[kWorkCount] = {};
  base[6] = 1e-7;
  const int iterations = FitSquareness(data, base, 6);
  EXPECT_GE(iterations, 1);
  EXPECT_NEAR(base[6], truth[6], 2e-7);
}

// The same two targets read from two stations between them and, in back sight, from a third
// beyond them: every pair measures one distance once the axis offset and R0 are right.
TEST(TacCompute, FitR0RecoversAxisOffsetAndR0) {
  setModelGlobals(7300, nullptr);
  const double axof = 2.0e-5, r0 = 3.0e-5, angle = 0.4;
  Aim truth{};
  truth[18] = axof;
  const double p1[3] = {2.0, 0.0, 0.0}, p2[3] = {-3.0, 0.1, 0.2};
  R0Data data;
  auto put = [&](int slot, const double target[3], const double station[3], bool outside) {
    point rel{target[0] - station[0], target[1] - station[1], target[2] - station[2]};
    const double c[3] = {rel.x, rel.y, rel.z};
    pointCartToSphere(&rel);
    double obs[3] = {rel.x, rel.y, rel.z};
    if (outside) {
      const double in[2] = {rel.y, rel.z};
      double out[2];
      sightFrontToBack(in, out);
      obs[1] = out[0], obs[2] = out[1];
    }
    qamTargetStru t = vorn::qaim_targets::makeTarget(0, 0, 0, c);
    Aim work = truth;
    qamMachFromTarget(&t, work.data(), obs);
    obs[0] -= outside ? std::sin(angle) * 2.0 * axof + r0 : r0;
    point q{obs[0], obs[1], obs[2]};
    pointSphereToCart(&q);
    data.slot[slot] = q;
  };
  const double inside1[3] = {0, 0, 0}, inside2[3] = {0.3, -0.2, 0.1}, outside[3] = {6.0, 3.0, 0.3};
  put(0, p1, inside1, false);
  put(1, p2, inside1, false);
  put(12, p1, inside2, false);
  put(13, p2, inside2, false);
  put(18, p1, outside, true);
  put(19, p2, outside, true);
  double base[kWorkCount] = {};
  double before[3], after[3];
  const int iterations = FitR0(data, base, 0, angle, before, after);
  EXPECT_GE(iterations, 1);
  EXPECT_NEAR(base[18], axof, 1e-7);
  EXPECT_NEAR(base[68], r0, 1e-7);
  EXPECT_GT(std::fabs(before[0]) + std::fabs(before[1]) + std::fabs(before[2]), 1e-6);
  for (double d : after) EXPECT_LT(std::fabs(d), 1e-7);
}

TEST(TacCompute, FrameFromThreePoints) {
  // Points 0 (y > 0) and 1 on the line x = 1 at z 0; the frame's x runs from point 0 to point 1.
  double pts[3][3], origin[3];
  const double cart[3][3] = {{1, 2, 0}, {1, -3, 0}, {2, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    point q{cart[i][0], cart[i][1], cart[i][2]};
    pointCartToSphere(&q);
    pts[i][0] = q.x, pts[i][1] = q.y, pts[i][2] = q.z;
  }
  FitFrameFromThree(pts, origin);
  EXPECT_NEAR(pts[0][0], 0, 1e-12);
  EXPECT_NEAR(pts[1][0], 5, 1e-12);
  EXPECT_NEAR(pts[1][1], 0, 1e-12);
  // X along the line, Y = up x X level across it, Z up: the origin lies 1 m beside the line on
  // the side away from point 2, level with it; point 2 lies 1 m across and 1 m up.
  EXPECT_NEAR(origin[0], 2, 1e-12);
  EXPECT_NEAR(origin[1], -1, 1e-12);
  EXPECT_NEAR(origin[2], 0, 1e-12);
  EXPECT_NEAR(pts[2][0], 2, 1e-12);
  EXPECT_NEAR(pts[2][1], 1, 1e-12);
  EXPECT_NEAR(pts[2][2], 1, 1e-12);
}

TEST(TacCompute, RacEvaluateRecoversTheOnAxisParameters) {
  using namespace vorn::qaim_targets;
  Slot0 slot(referenceModel());
  setModelGlobals(7300, nullptr);
  double map[kAimCount] = {};
  perturb(kMapFree, 11, map);
  double truth[kAimCount];
  std::memcpy(truth, map, sizeof truth);
  perturb(kOnAxisFree, 12, truth);
  Backsight b = makeBacksight(30, truth, 13);
  TestPath t = makeTestPath(9, truth, 14);
  calOffAxisStru noO{};
  ASSERT_TRUE(qtunetest::writeRacRaw(kRacRawFile, *b.get(), *t.get(), noO));
  double aim[kAimCount] = {};
  for (int i : kMapFree) aim[i] = map[i];
  ASSERT_EQ(RacEvaluate(aim), 0);
  for (int i : kOnAxisFree) EXPECT_NEAR(aim[i], truth[i], 1e-8) << i;
  // Off-axis readings in the last block go through the quadcell map step first.
  OffAxis off = makeOffAxis(4, map, 15);
  ASSERT_TRUE(qtunetest::writeRacRaw(kRacRawFile, *b.get(), *t.get(), *off.get()));
  double aim2[kAimCount] = {};
  ASSERT_EQ(RacEvaluate(aim2), 0);
  for (int i : kOnAxisFree) EXPECT_TRUE(std::isfinite(aim2[i])) << i;
}

TEST(TacCompute, ShortOrMalformedRacFilesFail) {
  using namespace vorn::qaim_targets;
  Slot0 slot(referenceModel());
  double truth[kAimCount] = {};
  Backsight b = makeBacksight(6, truth, 3);
  TestPath t = makeTestPath(9, truth, 4);
  OffAxis off = makeOffAxis(2, truth, 5);
  double aim[kAimCount] = {};
  aim[7] = 1.25;
  const double keep = aim[7];
  EXPECT_EQ(RacEvaluate(aim), -1);  // no file
  ASSERT_TRUE(qtunetest::writeRacRaw(kRacRawFile, *b.get(), *t.get(), *off.get(), 1));  // last line missing
  EXPECT_EQ(RacEvaluate(aim), -1);
  ASSERT_TRUE(qtunetest::writeRacRaw(kRacRawFile, *b.get(), *t.get(), *off.get(), 12));  // into the quadcell block
  EXPECT_EQ(RacEvaluate(aim), -1);
  // A first count larger than the file.
  std::ofstream(kRacRawFile) << "RAC backsight pairs, count: 999999999\nheader\nR 1 2 3 U 1 2 3\n";
  EXPECT_EQ(RacEvaluate(aim), -1);
  std::ofstream(kRacRawFile) << "RAC backsight pairs, count: -3\nheader\n";
  EXPECT_EQ(RacEvaluate(aim), -1);
  EXPECT_EQ(aim[7], keep);
}

// The file as Qsight writes it: a blank line and a heading before the test path, two blank
// lines before the off-axis count, padded fields with the letters in front.
TEST(TacCompute, RacFileInQsightsLayoutReadsWhole) {
  std::string text = "Number of backsight targets:   2\n\n";
  text += " R    2.50000000     0.10000000     1.50000000 U     2.50000100     3.24159265     4.78318531\n";
  text += " M    3.00000000    -0.20000000     1.40000000 D     3.00000200     2.94159265     4.88318531\n";
  text += "\n\nTest path (azimuth-elevation),  Retro up  Mirror up  Retro down  Mirror down \n";
  for (int k = 0; k < 9; ++k) {
    char line[256];
    std::snprintf(line, sizeof line, " %16.10f %16.10f  %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f\n",
                  0.1 * k, 1.5, 1e-5 * k, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, -8.0 * k);
    text += line;
  }
  text += "\n\nNumber of offaxis target readings:  1 \n\n";
  text += " M    1.2500000000    -0.5000000000     0.2500000000  D     0.1000000      1.5000000      0.0001000     -0.0002000 \n";
  text += "\n\n\n";
  vorn::testing::TempDir dir;
  const std::string path = dir.file("RacRaw.dat");
  std::ofstream(path) << text;
  RacRaw r;
  ASSERT_TRUE(ReadRacRaw(path.c_str(), r));
  EXPECT_EQ(r.kind, (std::vector<int>{1, 0}));
  EXPECT_EQ(r.face, (std::vector<int>{1, 0}));
  ASSERT_EQ(r.obs.size(), 12u);
  EXPECT_EQ(r.obs[6], 3.0);
  EXPECT_EQ(r.obs[11], 4.88318531);
  ASSERT_EQ(r.angles.size(), 18u);
  ASSERT_EQ(r.readings.size(), 72u);
  EXPECT_EQ(r.angles[16], 0.8);
  EXPECT_EQ(r.readings[71], -64.0);
  EXPECT_EQ(r.targetKind, (std::vector<int>{2}));
  EXPECT_EQ(r.quadcell, (std::vector<int>{1}));
  EXPECT_EQ(r.xyz, (std::vector<double>{1.25, -0.5, 0.25}));
  EXPECT_EQ(r.offReadings, (std::vector<double>{0.0001, -0.0002}));
  // Eight path lines only: the off-axis count line is not a path line.
  const size_t at = text.find(" 0.8000000000");
  const size_t from = text.rfind('\n', at) + 1, to = text.find('\n', at) + 1;
  std::ofstream(path) << text.substr(0, from) + text.substr(to);
  EXPECT_FALSE(ReadRacRaw(path.c_str(), r));
}

TEST(TacCompute, AdoptRacTakesFourParametersIntoTheReference) {
  Aim reference = referenceModel();
  reference[34] = 1e-6, reference[35] = 2e-6, reference[24] = 5e-6, reference[2] = 1e-6;
  Slot0 slot(reference);
  Aim params{};
  for (int i = 0; i < kAimCount; ++i) params[static_cast<size_t>(i)] = 0.5;  // only four are taken
  params[4] = 1e-5, params[6] = 2e-5, params[18] = 3e-5, params[19] = 4e-5;
  // No "RacRaw.dat": the routine differences of the reference stay as they are.
  EXPECT_EQ(AdoptRac(params.data()), 0);
  for (int i = 0; i < kAimCount; ++i) {
    double want = reference[static_cast<size_t>(i)];
    if (i == 4) want = 1e-5;
    if (i == 6) want = 2e-5;
    if (i == 18) want = 3e-5;
    if (i == 19) want = 4e-5;
    if (i == 34 || i == 35) want = 0.0;
    EXPECT_NEAR(params[static_cast<size_t>(i)], want, 1e-15) << i;
  }
}

TEST(TacCompute, SaveKinematicModelRewritesTheKeysWithABackup) {
  Slot0 slot(referenceModel());
  EXPECT_EQ(GetConfigFileName(), slot.cfgPath);
  const std::string original = readFile(slot.cfgPath);
  Aim aim = referenceModel();
  for (int i = 0; i < kAimCount; ++i) aim[static_cast<size_t>(i)] += 1e-6 * (i + 1);
  EXPECT_EQ(SaveKinematicModel(aim.data()), 1);
  std::string backup = slot.cfgPath;
  backup.back() = '0';
  EXPECT_EQ(readFile(backup), original);
  ASSERT_EQ(tkr_read_config_file(1, slot.cfgPath.c_str()), 0);
  double back[kAimCount];
  std::memcpy(back, aimPrmReference[1], sizeof back);
  for (int i = 0; i < kAimCount; ++i) EXPECT_NEAR(back[i], aim[static_cast<size_t>(i)], 1e-9) << AimConfigKey(i);
  // No configuration file: not saved.
  std::filesystem::remove(slot.cfgPath);
  EXPECT_EQ(SaveKinematicModel(aim.data()), 2);
}

TEST(TacCompute, WriteLevelConfigReplacesTheLevelLines) {
  vorn::testing::TempDir dir;
  const std::string in = dir.write("in.cfg", "model = 7300\nlevel_scale = 1\nazimuth_beam_tx = 0.1\nlevel_resolution=2\n");
  const double level[4] = {-0.05, 0.5, 20.0, 1.0};
  ASSERT_EQ(WriteLevelConfig(level, dir.file("out.cfg").c_str(), in.c_str()), 0);
  EXPECT_EQ(readFile(dir.file("out.cfg")),
            "model = 7300\nazimuth_beam_tx = 0.1\nlevel_resolution = 1.000000\nlevel_scale = -0.050000\n"
            "level_scale_coeffc = 0.500000\nlevel_scale_tempc = 20.000000\n");
  EXPECT_EQ(WriteLevelConfig(level, dir.file("out2.cfg").c_str(), dir.file("missing.cfg").c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out2.cfg")));
}

}  // namespace
