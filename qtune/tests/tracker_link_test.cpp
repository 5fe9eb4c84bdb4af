// CTrackerLink against the simulated controller on loopback, on the virtual clock.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/sim_rig.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"

namespace {

using namespace vorn::qtune;
using qtunetest::Reply;
using qtunetest::SimRig;

// Drives a CTrackerLink through whole sessions against a simulated controller and checks both
// ends: the codes the link returns, and the commands and parameters the controller ends up with.
// Each test gets a fresh rig and link; replies and parameters are planted on the rig before Login
// when the login itself has to meet them. Elapsed times are taken from vorn::clock, so the waits
// asserted here are virtual ones. Status words and records arrive through messages, which is why
// several tests pump until a condition holds before they go on.
class TrackerLinkTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, so the session is closed while the rig
  // still exists.
  void TearDown() override {
    link.Logout();
    link.CloseSession();
  }
  // Declared before the link, so it is built first and destroyed last: the link never outlives the
  // controller it talks to.
  SimRig rig;
  CTrackerLink link;
};

TEST_F(TrackerLinkTest, TwoRefusedLoginsThenSuccessAfterAboutOneSecond) {
  Reply refuse = Reply::close();
  // The planted reply serves two USER commands and the third gets the normal answer, which makes
  // the three USER lines counted below.
  refuse.uses = 2;
  rig.tcu.setReply("USER", refuse);
  // Two half-second pauses on the virtual clock; a longer grace keeps a slow host's late reply
  // from moving the clock on to a reply time-out.
  vorn::clock::setGraceMs(250);
  const uint64_t t0 = vorn::clock::nowMs();
  EXPECT_EQ(link.Login("127.0.0.1"), 0);
  const uint64_t took = vorn::clock::nowMs() - t0;
  // Two pauses of 500 ms make the 1000; a third pause would reach 1500 and fail the upper bound.
  EXPECT_GE(took, 1000u);
  EXPECT_LT(took, 1500u);
  EXPECT_TRUE(link.loggedIn());
  EXPECT_FALSE(link.loggingIn());
  EXPECT_EQ(rig.seen("USER"), 3);

  // Logged in already: 0 at once, nothing sent.
  const size_t lines = rig.tcu.log().size();
  const uint64_t t1 = vorn::clock::nowMs();
  EXPECT_EQ(link.Login("127.0.0.1"), 0);
  EXPECT_EQ(rig.tcu.log().size(), lines);
  EXPECT_EQ(vorn::clock::nowMs(), t1);
}

TEST_F(TrackerLinkTest, ThreeRefusalsReturnTheLastCode) {
  // No use count is set here, so all three attempts meet the reset. 10054 is the WinSock code for
  // a connection reset by the peer.
  rig.tcu.setReply("USER", Reply::reset());
  EXPECT_EQ(link.Login("127.0.0.1"), 10054);
  EXPECT_FALSE(link.loggedIn());
  EXPECT_FALSE(link.loggingIn());
  EXPECT_EQ(rig.seen("USER"), 3);
}

TEST_F(TrackerLinkTest, SupervisorAccountComesFromCalIni) {
  rig.dir.write("cal.ini", "[Gen]\nSupervisorUser=SERVICE\n");
  // The resets hold the login at its USER line, the only part this test looks at.
  rig.tcu.setReply("USER", Reply::reset());
  EXPECT_NE(link.Login("127.0.0.1"), 0);
  EXPECT_EQ(rig.seen("USER SERVICE"), 3);
  // No attempt may fall back to the other account name once cal.ini gives one.
  EXPECT_EQ(rig.seen("USER SUPERVIS"), 0);
}

// Logging out and in again without closing reuses the session: no model slot leaks.
TEST_F(TrackerLinkTest, RepeatedLoginsReuseOneSession) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  const int session = link.session();
  for (int i = 0; i < 8; ++i) {
    link.Logout();
    link.Login("127.0.0.1");
    EXPECT_TRUE(link.loggedIn()) << i;
    EXPECT_EQ(link.session(), session) << i;
  }
  // One login before the loop and eight inside it: 1 + 8 = 9, so no login needed a second attempt.
  EXPECT_EQ(rig.seen("USER"), 9);
  link.Logout();
  link.CloseSession();
  // CloseSession, unlike Logout, gives the session up and the number drops to 0. The next login
  // must get a nonzero one, which is not compared with the old.
  EXPECT_EQ(link.session(), 0);
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  EXPECT_NE(link.session(), 0);
}

// The whole login road on a reused session: the second command connection announces its data
// port again, so parameter transfers after a re-login work.
TEST_F(TrackerLinkTest, ReloginReadsTheControllerAgain) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  ASSERT_EQ(link.Logout(), 0);
  EXPECT_EQ(link.Login("127.0.0.1"), 0);
  double t = 0;
  EXPECT_EQ(link.ReadAmbientTemperature(&t), 0);
}

// Login switches the ADM auto-adjust off and selects the SMR_3_2 target; logout restores both.
TEST_F(TrackerLinkTest, AdmAutoAdjustAndTargetEndAsTheyBegan) {
  rig.tcu.setParam(68, qtunetest::Param::ofInt(2));  // SMR_1_2
  // Both start values differ from the 0 that login writes, so a logout that restored nothing would
  // be noticed.
  rig.tcu.setParam(225, qtunetest::Param::ofInt(1));
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  EXPECT_EQ(rig.paramInt(225), 0);
  EXPECT_EQ(rig.paramInt(68), 0);
  EXPECT_GE(rig.seen("laser ON"), 1);
  EXPECT_GE(rig.seen("servo TRACK"), 1);
  EXPECT_EQ(link.Logout(), 0);
  EXPECT_EQ(rig.paramInt(225), 1);
  EXPECT_EQ(rig.paramInt(68), 2);
  EXPECT_FALSE(link.loggedIn());
}

TEST_F(TrackerLinkTest, WriteKinematicStoresTheMarkerAndLeavesZeroInQtunesCopy) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  double aim[kAimCount] = {};
  // Each entry gets its own value, 1e-6 for aim[0], 2e-6 for aim[1] and so on, so a parameter
  // written from the wrong index shows up.
  for (int i = 0; i < kAimCount; ++i) aim[i] = 1e-6 * (i + 1);
  // Neither the marker nor zero, so both replacements can be seen: 5.428 on the controller and 0
  // in this array.
  aim[10] = 3.25;
  // Drops the transfers made by the login, which would otherwise be counted among the STOR lines
  // below.
  rig.tcu.clearLog();
  const int saves = rig.inst->saves();
  EXPECT_EQ(link.WriteKinematicToController(aim), 0);
  EXPECT_DOUBLE_EQ(rig.param(369), 5.428);
  EXPECT_EQ(aim[10], 0.0);
  for (const AimIdent& r : kAimIdentTable) {
    // aim[10] is 0 by now while the controller holds the marker, so that row cannot match. The
    // three ids are left out of the comparison as well.
    if (r.aim == 10 || r.id == 111 || r.id == 69 || r.id == 112) continue;
    EXPECT_DOUBLE_EQ(rig.param(r.id), aim[r.aim]) << r.id;
  }
  // Two chunks (20 and 17 parameters), then one save.
  int stores = 0;
  for (const std::string& l : rig.tcu.log())
    if (l == "STOR \\data\\params.dat") ++stores;
  EXPECT_EQ(stores, 2);
  const std::vector<int> writes = rig.inst->parameterWrites();
  ASSERT_GE(writes.size(), 2u);
  // Only the tail is compared, because the list may already hold writes made before this call.
  EXPECT_EQ(std::vector<int>(writes.end() - 2, writes.end()), (std::vector<int>{20, 17}));
  EXPECT_EQ(rig.inst->saves(), saves + 1);
}

// The login reads the controller's 37 kinematic parameters into model slot 0; the others stay.
TEST_F(TrackerLinkTest, ReadKinematicMergesIntoSlotZero) {
  rig.tcu.setParam(292, qtunetest::Param::ofDouble(7.5e-6));
  rig.tcu.setParam(324, qtunetest::Param::ofDouble(-2.5e-6));
  rig.tcu.setParam(111, qtunetest::Param::ofDouble(9.0));  // in the table, not in the list
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  ASSERT_EQ(link.IsUsingTcuModel(), 1);
  double aim[kAimCount];
  ASSERT_TRUE(GetReferenceAimPrms(aim));
  EXPECT_DOUBLE_EQ(aim[0], 7.5e-6);
  EXPECT_DOUBLE_EQ(aim[40], -2.5e-6);
  EXPECT_DOUBLE_EQ(aim[18], 3.0e-5);
  EXPECT_EQ(aim[10], 0.0);
  EXPECT_EQ(aim[11], 0.0);
  double into[kAimCount];
  // Changed after the login, so the value can only come from the new read, which has to fill the
  // caller's array and refresh slot 0 alike.
  rig.tcu.setParam(293, qtunetest::Param::ofDouble(1.25e-6));
  EXPECT_EQ(link.ReadKinematicInto(into), 0);
  EXPECT_DOUBLE_EQ(into[1], 1.25e-6);
  ASSERT_TRUE(GetReferenceAimPrms(aim));
  EXPECT_DOUBLE_EQ(aim[1], 1.25e-6);
}

TEST_F(TrackerLinkTest, ChunkedReadsOfExactMultiplesOfTwenty) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  // 20 and 40 end exactly on a chunk border, where no chunk is left partly filled; 37 leaves a
  // last chunk of 17, and 1 is the shortest list.
  for (int n : {20, 40, 37, 1}) {
    std::vector<PARMIDENT> ids;
    // With 37 kinematic parameters, the list of 40 wraps round and asks for the first three ids
    // twice.
    for (int i = 0; i < n; ++i) ids.push_back(kKinematicList[static_cast<size_t>(i % kKinematicCount)]);
    // A 0 ends the id list; the value array gets n + 1 entries to leave room for an end mark of
    // its own.
    ids.push_back(0);
    std::vector<PARM_VALUE> list(static_cast<size_t>(n) + 1, MakeParm(0));
    EXPECT_EQ(link.ReadParmsByIds(list.data(), ids.data()), 0) << n;
    EXPECT_EQ(CountParmList(list.data()), n);
  }
}

TEST_F(TrackerLinkTest, GetMeasurementWithoutDataAndWithARecord) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  PARM_VALUE list[4];
  // The nonzero id shows that the call itself writes the end mark when no measurement is waiting.
  list[0] = MakeParm(99);
  EXPECT_EQ(link.GetMeasurement(list), 1);
  EXPECT_EQ(list[0].id, 0u);

  ASSERT_EQ(link.HomeFront(), 0);
  ASSERT_EQ(link.MeasureOnce(), 0);
  ASSERT_EQ(link.WaitComplete(), 0);
  ASSERT_EQ(link.GetMeasurement(list), 0);
  // A record is the ids 5, 3 and 4 followed by the closing 0, so it fills all four entries. The
  // distance comes first.
  EXPECT_EQ(list[0].id, 5u);
  EXPECT_EQ(list[1].id, 3u);
  EXPECT_EQ(list[2].id, 4u);
  EXPECT_EQ(list[3].id, 0u);
  EXPECT_NEAR(ParmDouble(list[0]), vorn::simtcu::kHomeDistance, 1e-3);
}

TEST_F(TrackerLinkTest, WaitForStatusGivesUpAfterFourSeconds) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  // Prepared: servo on, no target yet (the status word comes through the message port).
  ASSERT_TRUE(qtunetest::pumpUntil([&] { return link.GetStatusBit(kStatusOnTarget) == 0; }));
  const uint64_t t0 = vorn::clock::nowMs();
  EXPECT_EQ(link.WaitForStatus(kStatusOnTarget), 1);
  const uint64_t took = vorn::clock::nowMs() - t0;
  // The wait may end up to a second short of the four, but only 100 ms past them.
  EXPECT_GE(took, 3000u);
  EXPECT_LE(took, 4100u);
  ASSERT_EQ(link.HomeFront(), 0);
  const uint64_t t1 = vorn::clock::nowMs();
  EXPECT_EQ(link.WaitForStatus(kStatusOnTarget), 0);
  // A wait that finds its bit must return well before the limit, otherwise it could not be told
  // from one that ran out.
  EXPECT_LT(vorn::clock::nowMs() - t1, 1000u);
}

TEST_F(TrackerLinkTest, HomeUntilSetIsBounded) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  // Homing now goes without a target, so the call can end only by its own limit, at least 60 s of
  // virtual time.
  rig.inst->setHomeWithoutTarget(true);
  const uint64_t t0 = vorn::clock::nowMs();
  EXPECT_EQ(link.HomeUntilSet(), 1);
  EXPECT_GE(vorn::clock::nowMs() - t0, 60000u);
  rig.inst->setHomeWithoutTarget(false);
  // The same call succeeds once a target can be found again: giving up leaves the session usable.
  EXPECT_EQ(link.HomeUntilSet(), 0);
}

// ReportError: the box by string id, the advice appended; reportErrors off shows nothing.
TEST_F(TrackerLinkTest, ReportErrorShowsTheStringOfTheLastError) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  // A positive box names the expected string, and -1 expects a box without fixing which string it
  // shows.
  struct Case {
    const char* what;
    std::function<void()> cause;
    int box;  // string id, 0: none
  };
  const Case cases[] = {
      {"no error", [&] { link.ServoTrack(); }, 0},
      {"unknown target name, no target", [&] { link.SetTarget("BOGUS"); }, kStrErrOther},
      {"unknown target name on target",
       [&] {
         // Homing first puts the link on target, so the same bad name as in the case before must
         // now give the string that goes with a status.
         link.HomeFront();
         link.SetTarget("BOGUS");
       },
       kStrErrWithStatus},
      {"aborted measurement",
       [&] {
         link.SetMeasureArg1(-1);
         link.MeasureTimed(0.2);
         link.Abort();
       },
       kStrErrAborted},
      {"refused command",
       [&] {
         rig.tcu.setReply("servo", Reply::refuse());
         link.Servo("ON");
         link.WaitComplete();
         // The planted refusal has to go, or later servo commands would meet it too.
         rig.tcu.clearReplies();
       },
       -1},
  };
  for (const Case& c : cases) {
    const size_t before = rig.drv.boxes().size();
    c.cause();
    // Lets the link's status word catch up with the simulator's before the report is made, since
    // the expected string differs with the status.
    qtunetest::pumpUntil([&] { return link.GetStatusBit(0xFFFF) == rig.tcu.status(); }, 2000);
    // Fetched before the report, whose return value must be 1 exactly when this code is nonzero.
    const int last = link.GetLastError();
    EXPECT_EQ(link.ReportError(), last != 0 ? 1 : 0) << c.what;
    const auto& boxes = rig.drv.boxes();
    if (c.box == 0) {
      EXPECT_EQ(boxes.size(), before) << c.what;
      continue;
    }
    // Must stop the test on failure, because boxes.back() below needs a box of this case.
    ASSERT_EQ(boxes.size(), before + 1) << c.what << " (last error " << last << ")";
    if (c.box > 0) {
      EXPECT_EQ(boxes.back().request.textId, static_cast<unsigned>(c.box)) << c.what << " " << last;
    }
    EXPECT_NE(boxes.back().request.text.find(vorn::ui::LoadStr(kStrTrackerAdvice)), std::string::npos);
    EXPECT_NE(boxes.back().request.text.find("\n\n"), std::string::npos);
  }
  link.setReportErrors(false);
  const size_t before = rig.drv.boxes().size();
  link.SetTarget("BOGUS");
  // With boxes switched off the return value still tells that there was an error.
  EXPECT_EQ(link.ReportError(), 1);
  EXPECT_EQ(rig.drv.boxes().size(), before);
}

TEST_F(TrackerLinkTest, ShowStatusProblemTakesTheFirstBitInItsOrder) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  link.Abort();
  link.WaitComplete();
  struct Case {
    uint16_t status;
    unsigned box;  // 0: none
  };
  // Where two bits are set, the order decides: 0x0012 goes to 0x10 before 0x02, 0x0003 to 0x02
  // before 0x01, 0x0005 to 0x01 before 0x04, and 0x000C to 0x08 before 0x04. The pair 0x20 and
  // 0x08 has a string of its own.
  const Case cases[] = {
      {0x0000, 0},           {0x0020, kStrStatusBit20}, {0x0028, kStrStatusBit20And08}, {0x0012, kStrStatusBit10},
      {0x0003, kStrStatusBit02}, {0x0005, kStrStatusBit01}, {0x000C, kStrStatusBit08},      {0x0004, kStrStatusBit04},
  };
  for (const Case& c : cases) {
    rig.tcu.setStatus(c.status);
    rig.tcu.sendMessage("status");
    // The status word reaches the session through the message port.
    qtunetest::pumpUntil([&] { return link.GetStatusBit(0x3F) == c.status; });
    // The pump's result is not looked at, so this stops the test before an old status word is
    // judged as the new one.
    ASSERT_EQ(link.GetStatusBit(0x3F), c.status);
    const size_t before = rig.drv.boxes().size();
    EXPECT_EQ(link.ShowStatusProblem(nullptr), c.box ? 1 : 0) << std::hex << c.status;
    if (c.box == 0) {
      EXPECT_EQ(rig.drv.boxes().size(), before);
    } else {
      ASSERT_EQ(rig.drv.boxes().size(), before + 1);
      EXPECT_EQ(rig.drv.boxes().back().request.textId, c.box) << std::hex << c.status;
    }
  }
}

TEST_F(TrackerLinkTest, ControllerReadsConvertToQtuneUnits) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  ASSERT_EQ(link.HomeFront(), 0);
  double first[3], second[3];
  ASSERT_EQ(link.ReadObservationPair(first, second), 0);
  // Both triples begin with the distance, but the first is held only to 1e-3 and the second to
  // 1e-9.
  EXPECT_NEAR(first[0], vorn::simtcu::kHomeDistance, 1e-3);
  EXPECT_NEAR(second[0], vorn::simtcu::kHomeDistance, 1e-9);
  EXPECT_NEAR(second[2], vorn::simtcu::kHomeElevation, 1e-9);
  double t = 0;
  EXPECT_EQ(link.ReadAmbientTemperature(&t), 0);
  EXPECT_DOUBLE_EQ(t, 20.0);
  double home[2] = {};
  EXPECT_EQ(link.ReadHomeDistances(0, home), 0);
  EXPECT_DOUBLE_EQ(home[0], rig.param(90));
  double small[2] = {};
  EXPECT_EQ(link.ReadHomeDistances(1, small), 0);
  EXPECT_DOUBLE_EQ(small[1], rig.param(402));
  // Selector 0 covers parameters 90 and 124, in that order; with selector 1 the second value came
  // from 402.
  const double newHome[2] = {200100.0, 200200.0};
  EXPECT_EQ(link.WriteHomeDistances(0, newHome), 0);
  EXPECT_DOUBLE_EQ(rig.param(90), 200100.0);
  EXPECT_DOUBLE_EQ(rig.param(124), 200200.0);
  double level[12];
  EXPECT_EQ(link.ReadLevelParameters(level), 0);
  EXPECT_DOUBLE_EQ(level[0], 0.11);
  EXPECT_DOUBLE_EQ(level[5], 1.0);
  int32_t v404 = 0;
  EXPECT_EQ(link.ReadParm404(&v404), 0);
  EXPECT_EQ(v404, 1);
  // The expected text takes 7 of the 10 bytes, its closing NUL included.
  char version[10] = "";
  EXPECT_EQ(link.GetTcuVersion(version), 0);
  EXPECT_STREQ(version, "2.7.0A");
}

// The background measurement runs on this thread: its records arrive while the thread pumps.
TEST_F(TrackerLinkTest, StartTimedInBackgroundRunsOnTheUiThread) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  ASSERT_EQ(link.HomeFront(), 0);
  EXPECT_TRUE(link.StartTimedInBackground());
  EXPECT_FALSE(link.StartTimedInBackground());  // one runs already
  qtunetest::pumpUntil([&] {
    win::Sleep(20);  // the stream follows the (virtual) clock
    return link.DataCount() >= 3;
  });
  EXPECT_GE(link.DataCount(), 3);
  link.Abort();
  // The end has to be waited for, as a new start is turned down while a measurement is still
  // running.
  link.WaitComplete();
  EXPECT_TRUE(link.StartTimedInBackground());  // the first one has ended
  link.Abort();
  link.WaitComplete();
}

// A guiding stream that the controller ends by itself leaves the session idle with its records.
TEST_F(TrackerLinkTest, StreamEndingByItselfLeavesTheSessionIdle) {
  ASSERT_EQ(link.Login("127.0.0.1"), 0);
  ASSERT_EQ(link.HomeFront(), 0);
  // The stream stops after 3 records although the count below is set to 10, so the idle state
  // cannot come from a full count.
  rig.inst->setStreamEndsAfter(3);
  link.SetMeasureCount(10);
  link.SetMeasureArg1(-1);
  ASSERT_EQ(link.MeasureTimed(0.2), 0);
  // Checked before anything is pumped, so the later change to 1 belongs to the end of the stream.
  EXPECT_EQ(link.IsIdle(), 0);
  EXPECT_TRUE(qtunetest::pumpUntil([&] {
    win::Sleep(50);
    return link.IsIdle() == 1;
  }));
  EXPECT_EQ(link.GetLastError(), 0);
  EXPECT_EQ(link.DataCount(), 3);
  PARM_VALUE list[4];
  // The records outlive the stream: three calls fetch them, and the fourth finds none and returns
  // 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(link.GetMeasurement(list), 0);
  EXPECT_EQ(link.GetMeasurement(list), 1);
}

}  // namespace
