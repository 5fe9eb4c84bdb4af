// A small procedure dialog on the step-machine frame, run modally under the headless driver
// against the simulated controller.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/sim_rig.h"
#include "vorn/qtune/procedure_dialog.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"

namespace {

using namespace vorn::qtune;
using qtunetest::SimRig;

constexpr int kInstruction = 1001, kBanner = 1002, kMeasure = 1003, kGrid = 1004, kProgress = 1005;

// The start step logs in and then picks the path by mode: Stream goes to kStepNext, the other two
// modes to kStepHome. Both paths finish in kStepEnd. The counters and ticks are public because the
// tests read them after DoModal has returned.
class CTestProcedure : public CProcedureDialog {
 public:
  enum class Mode { Stream, FindRetro, CloseDuringLogin };

  explicit CTestProcedure(Mode mode) : CProcedureDialog(900, kInstruction, kBanner, gTrackerLink, nullptr, kProgress), mode_(mode) {
    IgnoreGridEvents(kGrid);
    OnClick(kMeasure, [this] { ++clicks; });
    OnStep(kStepStart, [this](win::WPARAM) {
      // The close is posted, so it is still waiting in the queue when LoginStep begins.
      if (mode_ == Mode::CloseDuringLogin) PostMessage(win::WM_CLOSE);
      loginTick = win::GetTickCount();
      if (LoginStep(61254) != 0) {
        ShowMessage(61253);
        SendStep(kStepEnd);
        EndDialog(win::IDCANCEL);
        return;
      }
      loginDoneTick = win::GetTickCount();
      PostStep(mode_ == Mode::Stream ? kStepNext : kStepHome);
    });
    // Guiding: a timed stream faster than the 100 ms poll; each tick drains every record.
    OnStep(kStepNext, [this](win::WPARAM) {
      ShowInstruction(61213);
      ShowBanner(kLight, kNavy, 61214);
      ASSERT_EQ(link_.HomeFront(), 0);
      SetProgressRange(40);
      link_.SetMeasureCount(10);
      link_.SetMeasureArg1(-1);
      // One record each 0.02 s against a poll each 100 ms gives about five records per tick, so
      // taking a single one per tick would let the queue grow.
      ASSERT_EQ(link_.MeasureTimed(0.02), 0);
      StartPolling(
          100,
          [this] {
            int taken = 0;
            PARM_VALUE list[4];
            // The loop ends on an id of 0 in the first entry, not on the status, so a record with
            // a nonzero status is counted as bad and the drain goes on. It relies on
            // GetMeasurement leaving that 0 once the queue is empty.
            for (;;) {
              const int status = link_.GetMeasurement(list);
              if (list[0].id == 0) break;
              ++taken;
              if (status != 0) ++bad;
            }
            perTick.push_back(taken);
            leftAfterTick.push_back(link_.DataCount());
            total += taken;
            SetProgress(std::min(total, 40));
            // The limit of 100 ticks, about 10 s, ends the poll even if the stream stalls. The
            // dialog then still closes with IDOK, and the test's check on total reports the
            // shortage.
            return total >= 40 || perTick.size() >= 100;
          },
          [this] { PostStep(kStepEnd, 1); });
    });
    // Face change: find-retro under the 60 s guard until the target locks.
    OnStep(kStepHome, [this](win::WPARAM) {
      ShowInstruction(61210);
      if (link_.HomeFront() != 0) return PostStep(kStepEnd, 0);
      if (mode_ == Mode::CloseDuringLogin) return PostStep(kStepEnd, 1);
      link_.Backsight();
      link_.WaitComplete();
      ArmGuard();
      while (!guardExpired()) {
        link_.FindRetro();
        link_.WaitComplete();
        if (link_.WaitForStatus(kStatusOnTarget) == 0) break;
      }
      // The flag is read again after disarming, so DisarmGuard has to leave it set. A lock that
      // comes just as the guard expires therefore counts as expired.
      DisarmGuard();
      if (guardExpired()) {
        guardTick = win::GetTickCount();
        SendStep(kStepEnd, 0);
        EndDialog(win::IDCANCEL);
        return;
      }
      PostStep(kStepEnd, 1);
    });
    // A zero argument does not close the dialog here. The guard branch passes 0 and calls
    // EndDialog itself, because its result has to be IDCANCEL.
    OnStep(kStepEnd, [this](win::WPARAM done) {
      EndStep(61257, 61283);
      if (done) EndDialog(win::IDOK);
    });
  }

  Mode mode_;
  std::vector<int> perTick, leftAfterTick;
  int total = 0, bad = 0, clicks = 0;
  win::DWORD loginTick = 0, loginDoneTick = 0, guardTick = 0;
};

// The link is a global shared by the tests, so each must leave it logged out. The destructor's
// body runs before rig is destroyed, so the simulated controller still exists for the logout.
class ProcedureDialogTest : public ::testing::Test {
 protected:
  ~ProcedureDialogTest() override {
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
  }
  SimRig rig;
};

TEST_F(ProcedureDialogTest, RecordsFasterThanThePollAreAllTakenInOneTick) {
  double progressSeen = 0;
  CTestProcedure dlg(CTestProcedure::Mode::Stream);
  // The grid event is fired once the stream's banner is up, on the control given to
  // IgnoreGridEvents. The click that follows still has to reach its handler, exactly once.
  rig.drv.onWhen(900, [&](vorn::ui::DialogView& d) { return d.stringId(kBanner) == 61214; },
                 [](vorn::ui::DialogView& d) { d.fire(kGrid, 5); });
  rig.drv.on(900, [](vorn::ui::DialogView& d) { d.click(kMeasure); });
  rig.drv.onWhen(900, [&](vorn::ui::DialogView& d) { return d.value(kProgress) >= 20; },
                 [&](vorn::ui::DialogView& d) { progressSeen = d.value(kProgress); });
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_GE(progressSeen, 20.0);
  EXPECT_EQ(dlg.clicks, 1);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_GE(dlg.total, 40);
  EXPECT_EQ(dlg.bad, 0);
  ASSERT_FALSE(dlg.perTick.empty());
  EXPECT_GE(*std::max_element(dlg.perTick.begin(), dlg.perTick.end()), 3);  // 0.02 s records, 0.1 s ticks
  for (int left : dlg.leftAfterTick) EXPECT_EQ(left, 0);
  EXPECT_GE(rig.inst->streamedRecords(), dlg.total);
  EXPECT_GE(rig.seen("abor"), 1);  // the end step stopped the stream
  EXPECT_FALSE(gTrackerLink.loggedIn());
}

TEST_F(ProcedureDialogTest, FindRetroThatNeverLocksEndsWithTheGuardBox) {
  rig.inst->setFindNeverLocks(true);
  CTestProcedure dlg(CTestProcedure::Mode::FindRetro);
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  ASSERT_NE(dlg.guardTick, 0u);
  // loginDoneTick is read before the guard is armed, so the difference cannot come out shorter
  // than the guard itself.
  EXPECT_GE(dlg.guardTick - dlg.loginDoneTick, static_cast<win::DWORD>(kGuardMs));
  const auto& boxes = rig.drv.boxes();
  ASSERT_EQ(boxes.size(), 1u) << rig.drv.report();
  EXPECT_EQ(boxes[0].request.textId, static_cast<unsigned>(kStrTargetNotFound));
  EXPECT_EQ(boxes[0].request.captionId, static_cast<unsigned>(kStrWarningCaption));
  EXPECT_EQ(rig.drv.beeps().size(), 1u);
  // After the last find-retro the tracker was prepared again.
  const auto log = rig.tcu.log();
  // The search runs backwards, and base() of the reverse iterator points at the command behind the
  // one found, so the copy below begins just after the last find-retro. The order of the commands
  // within it is not checked.
  auto lastFind = std::find_if(log.rbegin(), log.rend(), [](const std::string& l) { return l.rfind("fr ", 0) == 0; });
  ASSERT_NE(lastFind, log.rend());
  const std::vector<std::string> after(lastFind.base(), log.end());
  for (const char* cmd : {"laser ON", "servo ON", "servo TRACK", "shutter OPEN", "target SMR"})
    EXPECT_NE(std::find(after.begin(), after.end(), std::string(cmd)), after.end()) << cmd;
  EXPECT_FALSE(gTrackerLink.loggedIn());
}

TEST_F(ProcedureDialogTest, CloseDuringLoginIsIgnored) {
  // The controller drops the first login, so the login runs while the close arrives.
  qtunetest::Reply drop = qtunetest::Reply::reset();
  drop.uses = 1;
  rig.tcu.setReply("USER", drop);
  CTestProcedure dlg(CTestProcedure::Mode::CloseDuringLogin);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.boxTextIds().empty()) << rig.drv.report();  // 61273 was never asked
  // A second or more between the ticks shows that the login went through its retry, so there was
  // time for the close to arrive.
  EXPECT_GE(dlg.loginDoneTick - dlg.loginTick, 1000u);
  EXPECT_TRUE(gTrackerLink.reportErrors());
}

TEST_F(ProcedureDialogTest, ConfirmedCloseEndsAndLogsOut) {
  rig.drv.answerBox(kStrAskStop, win::IDYES);
  CTestProcedure dlg(CTestProcedure::Mode::Stream);
  rig.drv.onWhen(900, [&](vorn::ui::DialogView& d) { return d.stringId(kBanner) == 61214; },
                 [](vorn::ui::DialogView& d) { d.close(); });
  // Answering yes ends the run as cancelled, and the logout shows both in the link's state and as
  // a QUIT on the controller.
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_EQ(rig.drv.boxTextIds(), std::vector<unsigned>{kStrAskStop});
  EXPECT_FALSE(gTrackerLink.loggedIn());
  EXPECT_GE(rig.seen("QUIT"), 1);
  EXPECT_TRUE(gTrackerLink.reportErrors());  // on again once the dialog has ended
}

}  // namespace
