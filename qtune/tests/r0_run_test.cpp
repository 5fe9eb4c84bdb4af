// The R0 and axis-offset procedure run whole against the simulated tracker in the R0 room: the
// head carries a known axis-offset error, the controller a known R0 error in its stored home
// distances, the operator carries the target through the room's plan and the clicks come from the
// driver on the virtual clock. The result is checked against the room's truth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/r0_rig.h"

namespace {

using namespace qtunetest;

// The straight road with target kind 0: the tracker on the line between the points, the inside
// front and back sets, the outside set, the results saved and reported, no repeat.
TEST(R0Run, KindZeroRecoversAxisOffsetAndR0) {
  R0Rig rig({12e-6, 30e-6});
  EXPECT_NEAR(rig.angle, M_PI - kHomeZenith, 1e-3);
  rig.straightRoad(10);
  CR0Dlg dlg;
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.drv.pendingSteps(), 0u);
  EXPECT_EQ(rig.results, 1);
  EXPECT_EQ(rig.scene->planStop(), 9);
  EXPECT_EQ(dlg.kind(), 0);
  // The controller holds the new pair, the configuration file the new AXOF and ELTX.
  const auto want = rig.truePair();
  EXPECT_NEAR(rig.storedHome(90), want[0], 1e-6);
  EXPECT_NEAR(rig.storedHome(124), want[1], 1e-6);
  const std::string cfg = vorn::testing::TempDir::read(rig.cfgPath);
  EXPECT_NEAR(configValue(cfg, AimConfigKey(18)), rig.truth[18], 1e-6) << cfg;
  EXPECT_NEAR(configValue(cfg, AimConfigKey(4)), rig.reference[4] - rig.injected.axof, 1e-6) << cfg;
  // "R0Raw.dat" parses back to the reading table.
  double back[3][5][3] = {};
  ASSERT_TRUE(ReadR0Raw(rig.dir.file(kR0RawFile).c_str(), back));
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < 3; ++s)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[t][s][k], gR0Readings[t][s][k], 5e-8) << t << s << k;
  // The report: "R0_Comp.dat" carries the [R0_Comp] row's 24 values.
  qtunetest::DbReader db(rig.dbPath);
  const auto rows = db.rows(
      "SELECT Pt1InsideFsD, Pt1InsideFsA, Pt1InsideFsE, Pt1InsideBsD, Pt1InsideBsA, Pt1InsideBsE, Pt1OutsideD, "
      "Pt1OutsideA, Pt1OutsideE, Pt2InsideFsD, Pt2InsideFsA, Pt2InsideFsE, Pt2InsideBsD, Pt2InsideBsA, "
      "Pt2InsideBsE, Pt2OutsideD, Pt2OutsideA, Pt2OutsideE, DevInsideFsBefore, DevInsideBsBefore, "
      "DevOutsideBefore, DevInsideFsAfter, DevInsideBsAfter, DevOutsideAfter FROM R0_Comp");
  ASSERT_EQ(rows.size(), 1u);
  std::istringstream line(vorn::testing::TempDir::read(rig.dir.file("R0_Comp.dat")));
  int number = 0;
  line >> number;
  for (size_t i = 0; i < 24; ++i) {
    double v = 0;
    ASSERT_TRUE(line >> v) << i;
    EXPECT_NEAR(v, std::stod(rows[0][i]), std::fabs(v) * 1e-6 + 1e-12) << i;
  }
  EXPECT_NEAR(std::stod(rows[0][0]), gR0Readings[0][kSlotInsideFront][0], 1e-9);
}

// Target kind 1 (SMR_1_2): the small target's pair is fitted and saved; the axis offset and the
// reference ELTX stay, whatever the head's axis offset is.
TEST(R0Run, KindOneKeepsAxisOffsetAndRecoversR0) {
  R0Rig rig({12e-6, -25e-6});
  // The large target's pair is off by more: a run on the wrong pair would not find the small one's.
  rig.storedPair = {rig.storedPair[0] + 50e-6, rig.storedPair[1] + 50e-6};
  rig.tcu.setParam(90, qtunetest::Param::ofDouble(rig.storedPair[0] * 1e6));
  rig.tcu.setParam(124, qtunetest::Param::ofDouble(rig.storedPair[1] * 1e6));
  rig.straightRoad(20);
  CR0Dlg dlg;
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.drv.pendingSteps(), 0u);
  EXPECT_EQ(dlg.kind(), 1);
  const auto log = rig.tcu.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "target SMR_1_2"), log.end());
  EXPECT_NEAR(rig.storedHome(399), rig.home[0], 1e-6);
  EXPECT_NEAR(rig.storedHome(402), rig.home[0] + 2 * std::sin(rig.angle) * rig.reference[18], 1e-6);
  EXPECT_DOUBLE_EQ(rig.storedHome(90), rig.storedPair[0]);  // the other target's pair stays
  EXPECT_DOUBLE_EQ(rig.storedHome(124), rig.storedPair[1]);
  const std::string cfg = vorn::testing::TempDir::read(rig.cfgPath);
  EXPECT_NEAR(configValue(cfg, AimConfigKey(18)), rig.reference[18], 1e-9) << cfg;
  EXPECT_NEAR(configValue(cfg, AimConfigKey(4)), rig.reference[4], 1e-9) << cfg;
}

}  // namespace
