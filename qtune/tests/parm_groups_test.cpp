// TCU parameter groups against the simulated controller: units, the model correction, the wait.
#include <cmath>

#include <gtest/gtest.h>

#include "support/sim_rig.h"
#include "vorn/qtune/parm_groups.h"
#include "vorn/qtune/tracker_link.h"
#include "vorn/ui/driver.h"
#include "win/afx.h"

namespace {

using namespace vorn::qtune;
using qtunetest::Reply;
using qtunetest::SimRig;

constexpr double kRadToArcSec = 206264.80624709636;

class ParmGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(link.Login("127.0.0.1"), 0); }
  void TearDown() override {
    link.Logout();
    link.CloseSession();
  }
  SimRig rig;
  CTrackerLink link;
};

TEST_F(ParmGroupsTest, GroupSizesAndIds) {
  const int sizes[kParmGroupCount] = {4, 2, 0, 0, 0, 5, 4, 4, 2, 1, 3, 3, 1};
  for (int g = 0; g < kParmGroupCount; ++g) EXPECT_EQ(ParmGroupSize(g), sizes[g]) << g;
  EXPECT_EQ(ParmGroupSize(-1), 0);
  EXPECT_EQ(ParmGroupSize(13), 0);
  std::vector<PARMIDENT> ids;
  EXPECT_EQ(ParmGroupIds(11, ids), 3);
  EXPECT_EQ(ids, (std::vector<PARMIDENT>{122, 123, 124}));
  EXPECT_EQ(ParmGroupIds(13, ids), 0);
  EXPECT_TRUE(ids.empty());
  double pos[3] = {1, 2, 3};
  EXPECT_EQ(ReadParmGroup(link.session(), 13, pos), 1);
  EXPECT_EQ(pos[0], 1.0);
  PARM_VALUE list[2] = {};
  EXPECT_EQ(ReadParmGroupList(link.session(), -1, list), 1);
  EXPECT_EQ(WriteParmGroupList(link.session(), 99, list), 1);
}

// The home group holds the raw front observation of the home nest in arc seconds and µm; read,
// it is the nest's nominal position in metres and radians, corrected through slot 0's model
// (the head's own parameters).
TEST_F(ParmGroupsTest, HomeGroupReadsMetresAndRadiansCorrected) {
  double pos[3] = {};
  ASSERT_EQ(ReadParmGroup(link.session(), kGroupHome, pos), 0);
  EXPECT_NEAR(pos[0], vorn::simtcu::kHomeDistance, 1e-9);
  EXPECT_NEAR(pos[1], vorn::simtcu::kHomeAzimuth, 1e-9);
  EXPECT_NEAR(pos[2], vorn::simtcu::kHomeElevation, 1e-9);
  // The raw values differ from the corrected ones by the model.
  EXPECT_GT(std::fabs(rig.param(88) * kArcSecond - pos[1]) + std::fabs(rig.param(89) * kArcSecond - pos[2]), 1e-6);
  double both[2][3];
  EXPECT_EQ(link.ReadHomePositions(both), 0);
  EXPECT_NEAR(both[1][0], vorn::simtcu::kHomeDistance, 1e-9);
}

TEST_F(ParmGroupsTest, WeatherGroupConvertsUnits) {
  PARM_VALUE list[6] = {};
  ASSERT_EQ(ReadParmGroupList(link.session(), 5, list), 0);
  EXPECT_DOUBLE_EQ(ParmDouble(list[0]), 45.0);            // fraction to percent
  EXPECT_DOUBLE_EQ(ParmDouble(list[1]), 20.0);            // ambient as stored
  EXPECT_DOUBLE_EQ(ParmDouble(list[3]), 760.0 / 750.06);  // mmHg to bar
  EXPECT_DOUBLE_EQ(ParmDouble(list[4]), 0.6329914e-6);    // µm to m
  PARM_VALUE sources[5] = {};
  ASSERT_EQ(ReadParmGroupList(link.session(), 6, sources), 0);
  EXPECT_DOUBLE_EQ(ParmDouble(sources[2]), 750.0 / 750.06);
  PARM_VALUE quad[2] = {};
  ASSERT_EQ(ReadParmGroupList(link.session(), 12, quad), 0);
  EXPECT_EQ(quad[0].id, 110u);
  EXPECT_EQ(quad[1].id, 0u);
}

// Written, the home group goes out in arc seconds and µm without a model step; the caller's
// list then holds metres and radians again, corrected.
TEST_F(ParmGroupsTest, HomeGroupWriteSendsControllerUnitsAndConvertsBack) {
  const double az = 0.1, el = 1.4, dist = 0.25;
  PARM_VALUE list[4] = {MakeParm(0), MakeParm(0), MakeParm(0), PARM_VALUE{}};
  SetParmDouble(list[0], az);
  SetParmDouble(list[1], el);
  SetParmDouble(list[2], dist);
  ASSERT_EQ(WriteParmGroupList(link.session(), kGroupHome, list), 0);
  EXPECT_NEAR(rig.param(88), az * kRadToArcSec, 1e-6);
  EXPECT_NEAR(rig.param(89), el * kRadToArcSec, 1e-6);
  EXPECT_NEAR(rig.param(90), dist * 1e6, 1e-6);
  double a = az, e = el, d = dist;
  makePrecise(0, &a, &e, &d, 0, 1);
  EXPECT_NEAR(ParmDouble(list[0]), a, 1e-12);
  EXPECT_NEAR(ParmDouble(list[1]), e, 1e-12);
  EXPECT_NEAR(ParmDouble(list[2]), d, 1e-12);
  EXPECT_GT(std::fabs(a - az) + std::fabs(e - el), 1e-7);  // the model did change them
  // A position record {distance, azimuth, elevation} through WriteParmGroup.
  const double pos[3] = {0.3, 0.2, 1.3};
  ASSERT_EQ(WriteParmGroup(link.session(), kGroupHomeBacksight, pos), 0);
  EXPECT_NEAR(rig.param(122), 0.2 * kRadToArcSec, 1e-6);
  EXPECT_NEAR(rig.param(124), 0.3e6, 1e-6);
}

TEST_F(ParmGroupsTest, FailedTransferRunsNoConverter) {
  rig.tcu.setReply("RETR", Reply::refuse());
  PARM_VALUE list[4] = {};
  SetParmDouble(list[0], 7.0);
  EXPECT_NE(ReadParmGroupList(link.session(), kGroupHome, list), 0);
  rig.tcu.clearReplies();
  double pos[3] = {9, 9, 9};
  rig.tcu.setReply("RETR", Reply::refuse());
  EXPECT_NE(ReadParmGroup(link.session(), kGroupHome, pos), 0);
  EXPECT_EQ(pos[0], 9.0);
  rig.tcu.clearReplies();
}

// A quit while the controller is busy ends the wait with 1; the program still ends with its code.
TEST_F(ParmGroupsTest, QuitDuringWaitForTrackerEndsTheProgramWithItsCode) {
  class QuitApp : public win::CWinApp {
   public:
    QuitApp(SimRig& r, CTrackerLink& l) : rig(r), link(l) {}
    win::BOOL InitInstance() override {
      rig.tcu.setReply("RETR", Reply::hold());
      win::PostQuitMessage(7);
      PARM_VALUE list[4] = {};
      result = ReadParmGroupList(link.session(), kGroupHome, list);
      busyAfter = qlinkGetStatus(link.session(), nullptr);
      rig.tcu.clearReplies();
      rig.tcu.releaseHeld();
      return TRUE;  // the program's own loop runs and meets the kept quit
    }
    SimRig& rig;
    CTrackerLink& link;
    int result = -1;
    int busyAfter = -1;
  } app(rig, link);
  char name[] = "Qtune";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(vorn::ui::RunApp(app, 1, argv), 7);
  EXPECT_EQ(app.result, 1);
  EXPECT_EQ(app.busyAfter, 1);
  link.WaitComplete();
}

}  // namespace
