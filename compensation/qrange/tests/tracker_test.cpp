// AdmTracker against the simulated controller's distance-meter bench.
#include <chrono>
#include <cmath>
#include <thread>

#include "qrange_rig.h"
#include "vorn/qrange/adm_tracker.h"

namespace qrangetest {
namespace {

using vorn::qrange::AdmTracker;
using vorn::qrange::ParmDouble;
using vorn::qrange::ParmList;

// Folds the two ways a command can fail into one result. A non-zero immediate code means the call
// was refused, so there is nothing to wait for and the code is returned as it is. Otherwise the
// command runs to its end and the tracker's last error is the result.
int waitFor(AdmTracker& t, int immediate) {
  if (immediate != 0) return immediate;
  t.WaitTillComplete();
  return t.GetLastError();
}

TEST(AdmTrackerTest, VersionDecidesPerTargetParameters) {
  // The three cases pin the limit at 2.5. Version 3.0 must pass although its minor number 0 is
  // below 5, so the pair has to be compared as a whole and not the minor number alone.
  for (const auto& [major, minor, capable] : {std::tuple{2, 5, true}, {2, 4, false}, {3, 0, true}}) {
    vorn::simtcu::AdmBenchOptions o;
    o.versionMajor = major;
    o.versionMinor = minor;
    Rig rig(o);
    AdmTracker t;
    ASSERT_EQ(t.Login("127.0.0.1"), 0);
    EXPECT_EQ(t.perTargetCapable(), capable) << major << "." << minor;
    EXPECT_EQ(t.IsAdmPresent(), 1);
    EXPECT_EQ(t.Logout(), 0);
    EXPECT_FALSE(t.loggedIn());
  }
}

TEST(AdmTrackerTest, PrepareBeamSendsOnlyWhatIsNeeded) {
  Rig rig;
  AdmTracker t;
  ASSERT_EQ(t.Login("127.0.0.1"), 0);
  // Login may send commands of its own, so the log is emptied to leave only what PrepareBeam
  // sends.
  rig.tcu.clearLog();
  // 15 is 1 + 2 + 4 + 8 and asks for laser, tracking, servo and shutter. Only the shutter command
  // may appear, because a state that already holds is not sent again.
  EXPECT_EQ(t.PrepareBeam(15), 0);
  EXPECT_EQ(rig.tcu.log(), std::vector<std::string>{"shutter OPEN"});
  rig.tcu.clearLog();
  EXPECT_EQ(t.PrepareBeam(8 | 32), 0);  // laser off, servo off, no tracking, shutter, mirror
  EXPECT_EQ(rig.tcu.log(), (std::vector<std::string>{"laser OFF", "servo OFF", "servo NOTRACK", "shutter OPEN",
                                                     "target MIRROR"}));
  t.Logout();
}

TEST(AdmTrackerTest, HomeIsReadOnceAndTargetTypeFallsBackTo5) {
  Rig rig;
  AdmTracker t;
  ASSERT_EQ(t.Login("127.0.0.1"), 0);
  rig.tcu.clearLog();
  EXPECT_EQ(waitFor(t, t.MoveToHome()), 0);
  // The number of reads is taken from the first homing instead of being fixed. The second homing
  // must leave it unchanged while the moveto count still rises to 2.
  const int reads = rig.seen("RETR");
  EXPECT_GE(reads, 1);
  EXPECT_EQ(waitFor(t, t.MoveToHome()), 0);
  EXPECT_EQ(rig.seen("RETR"), reads);
  EXPECT_EQ(rig.seen("moveto"), 2);
  EXPECT_EQ(waitFor(t, t.SelectTarget(3)), 0);
  EXPECT_EQ(t.ReadTargetType(), 3);
  EXPECT_EQ(t.SelectTarget(7), -1);
  // Type 3 was read successfully just before, so a result of 5 shows that a refused read gives the
  // fallback and not the earlier value.
  rig.tcu.setReply("RETR", Reply::refuse());
  EXPECT_EQ(t.ReadTargetType(), 5);
  rig.tcu.clearReplies();
  t.Logout();
}

TEST(AdmTrackerTest, OffsetsAndCompensationFlagsByTargetType) {
  Rig rig;
  rig.tcu.setParam(378, Param::ofDouble(1.0));
  AdmTracker t;
  ASSERT_EQ(t.Login("127.0.0.1"), 0);
  EXPECT_TRUE(t.IsTargetCompensated(0));   // 149 holds the nominal scale
  EXPECT_FALSE(t.IsTargetCompensated(1));  // the mirror has no flag
  EXPECT_TRUE(t.IsTargetCompensated(2));
  EXPECT_FALSE(t.IsTargetCompensated(3));
  EXPECT_FALSE(t.IsTargetCompensated(5));
  EXPECT_EQ(t.AddToOffset(2, 12.5), 0);
  EXPECT_DOUBLE_EQ(rig.param(370), 12.5);
  // The old value is kept because the check is that the offset is added to the parameter, not
  // written over it.
  const double zm = rig.param(165);
  EXPECT_EQ(t.AddToOffset(6, -3.0), 0);
  EXPECT_DOUBLE_EQ(rig.param(165), zm - 3.0);
  t.Logout();
}

TEST(AdmTrackerTest, BenchReadingsFollowTheModel) {
  Rig rig;
  AdmTracker t;
  ASSERT_EQ(t.Login("127.0.0.1"), 0);
  for (double d : {1.5, 5.0, 5.4321, 11.0}) {
    rig.bench->setDistance(d);
    t.SetSampleCount(1);
    t.SetMeasureTime(2000);
    EXPECT_EQ(waitFor(t, t.StartMeasure(3.0)), 0);
    PARM_VALUE rec[4];
    EXPECT_EQ(t.GetRecord(rec), 0);
    EXPECT_EQ(ParmDouble(rec[0]), d);
    std::vector<PARM_VALUE> list = ParmList({139, 138});
    ASSERT_EQ(t.ReadParmsWait(list.data()), 0);
    const double fine = ParmDouble(list[0]);
    EXPECT_NEAR(fine, rig.bench->fine(d), 6e-11);  // ten decimals
    EXPECT_GE(fine, 0.0);
    EXPECT_LT(fine, 2 * M_PI);
    // The unwrapped phase obeys the fine model, the coarse reading the coarse one.
    const auto& tr = rig.bench->options().truth;
    const double x = rig.bench->truePhase(d), k = rig.bench->micronsPerRadian();
    EXPECT_NEAR(d * 1e6 - x * k, tr.A1 * x - tr.A2 + tr.A3 * std::sin(x - tr.A4) + tr.A5 * std::sin(2 * x - tr.A6),
                1e-6);
    EXPECT_NEAR(tr.B1 * ParmDouble(list[1]) - tr.B2, d, 1e-10);
  }
  t.Logout();
}

TEST(AdmTrackerTest, ContinuousMeasurementStreamsSignalsUntilAborted) {
  Rig rig;
  AdmTracker t;
  ASSERT_EQ(t.Login("127.0.0.1"), 0);
  // These four signals follow the three leading values of a record, at indexes 3 to 6. That makes
  // 7 values, and index 7 holds the closing entry with id 0, hence the array of 8 below.
  const PARMIDENT signals[4] = {7, 8, 9, 10};
  t.SetMeasureTime(50);
  t.SetSampleCount(-1);
  t.SetDisplayArgs(4, signals);
  rig.bench->setDistance(5.25);
  ASSERT_EQ(t.StartMeasure(0.2), 0);
  int records = 0;
  // The controller answers in real time: pump (and let virtual time pass) until five records
  // came, for at most 10 s of real time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (records < 5 && std::chrono::steady_clock::now() < until) {
    rig.drv.advance(50);
    while (qlinkPumpMessages() != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    PARM_VALUE rec[8];
    // Takes every record that has arrived, since one pass of pumping can bring several. An id of 0
    // in the first entry means no record.
    while (t.GetRecordWithSignals(rec, 7) == 0 && rec[0].id != 0) {
      ++records;
      EXPECT_EQ(ParmDouble(rec[0]), 5.25);
      for (int s = 3; s < 7; ++s) EXPECT_DOUBLE_EQ(ParmDouble(rec[s]), 250.0);
      EXPECT_EQ(rec[7].id, 0u);
    }
  }
  EXPECT_GE(records, 5);
  EXPECT_FALSE(t.GetStatus());  // still measuring
  t.Abort();
  EXPECT_TRUE(t.GetStatus());
  t.Logout();
}

}  // namespace
}  // namespace qrangetest
