// The step-machine frame of Qtune's procedure dialogs.
#include "vorn/qtune/procedure_dialog.h"

#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

// Gives the procedure dialogs a common frame in which steps run as window messages. OnInitDialog
// posts kStepStart, and handlers registered with OnStep pass control on through PostStep or
// SendStep. A poll timer repeats a check until it returns true and then runs a follow-up, while a
// guard timer limits the wait. The tracker link is held by reference and must outlive the dialog.
CProcedureDialog::CProcedureDialog(win::UINT templateId, int instructionId, int bannerId, CTrackerLink& link,
                                   win::CWnd* parent, int progressId)
    : CDialog(templateId, parent),
      link_(link),
      instructionId_(instructionId),
      bannerId_(bannerId),
      progressId_(progressId) {
  OnTimer([this](win::UINT_PTR id) { OnTimerTick(id); });
}

win::BOOL CProcedureDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Lengths are in metres, so 0.0025 shows as 2.5 with this factor. Other settings keep the
  // members' initial values.
  if (gQtuneSettings.metricUnit == 1) {
    unitFactor_ = 1000.0;
    unitLabel_ = "(mm)";
  }
  PostStep(kStepStart);
  return TRUE;
}

void CProcedureDialog::OnStep(win::UINT msg, std::function<void(win::WPARAM)> handler) {
  OnMessage(msg, [handler = std::move(handler)](win::WPARAM stage, win::LPARAM) -> win::LRESULT {
    handler(stage);
    return 0;
  });
}

// A posted step runs later from the message loop; a sent one has finished when SendStep returns.
void CProcedureDialog::PostStep(win::UINT msg, win::WPARAM stage) { PostMessage(msg, stage); }
void CProcedureDialog::SendStep(win::UINT msg, win::WPARAM stage) { SendMessage(msg, stage); }

// There is one poll at a time: a new one replaces the check and follow-up of the last.
void CProcedureDialog::StartPolling(win::UINT periodMs, std::function<bool()> poll, std::function<void()> followUp) {
  poll_ = std::move(poll);
  followUp_ = std::move(followUp);
  SetTimer(kPollTimer, periodMs);
}

void CProcedureDialog::StopPolling() {
  KillTimer(kPollTimer);
  poll_ = nullptr;
  followUp_ = nullptr;
}

// Setting a timer that is already running starts its time afresh, so each call grants the full
// period again.
void CProcedureDialog::ArmGuard(win::UINT ms) {
  guardExpired_ = false;
  SetTimer(kGuardTimer, ms);
}

void CProcedureDialog::DisarmGuard() { KillTimer(kGuardTimer); }

void CProcedureDialog::OnTimerTick(win::UINT_PTR id) {
  if (id == kPollTimer) {
    if (poll_ && poll_()) {
      KillTimer(kPollTimer);
      // The follow-up is moved out and the members are cleared before it runs, because it may call
      // StartPolling itself. Clearing them afterwards would wipe the new poll.
      auto followUp = std::move(followUp_);
      poll_ = nullptr;
      followUp_ = nullptr;
      if (followUp) followUp();
    }
  } else if (id == kGuardTimer) {
    // Both timers stop before the box opens, since its message loop would otherwise go on
    // delivering ticks.
    KillTimer(kPollTimer);
    KillTimer(kGuardTimer);
    guardExpired_ = true;
    win::MessageBeep(win::MB_ICONWARNING);
    if (guardBox_)
      vorn::ui::MessageBoxRes(m_hWnd, kStrTargetNotFound, kStrWarningCaption, win::MB_OK | win::MB_ICONWARNING);
    link_.PrepareTracker(31);
    OnGuardExpired();
  }
}

// The timers and callbacks go first, so no check or follow-up can run while the tracker is being
// aborted and waited for.
void CProcedureDialog::StopAll() {
  KillTimer(kPollTimer);
  KillTimer(kGuardTimer);
  poll_ = nullptr;
  followUp_ = nullptr;
  link_.Abort();
  link_.WaitComplete();
  link_.PrepareTracker(31);
}

// A control id of 0 means the dialog has no such control, and the call does nothing; banner and
// progress bar work the same way.
void CProcedureDialog::ShowInstruction(unsigned id) {
  if (instructionId_) vorn::ui::SetDlgItemTextRes(m_hWnd, instructionId_, id);
}

void CProcedureDialog::ShowInstructionText(const std::string& text) {
  if (instructionId_) SetDlgItemText(instructionId_, text);
}

void CProcedureDialog::ShowBanner(win::COLORREF back, win::COLORREF fore, unsigned id) {
  if (!bannerId_) return;
  win::CAxControl b = Item(bannerId_);
  b.SetBackColor(back);
  b.SetForeColor(fore);
  b.SetCaptionRes(id);
}

void CProcedureDialog::ShowMessage(unsigned id) {
  if (link_.reportErrors()) vorn::ui::MessageBoxRes(m_hWnd, id, 0, win::MB_OK);
}

void CProcedureDialog::SetProgressRange(int count) {
  if (progressId_) win::SendDlgItemMessage(m_hWnd, progressId_, win::PBM_SETRANGE32, 0, count);
}

void CProcedureDialog::SetProgress(int position) {
  if (progressId_) win::SendDlgItemMessage(m_hWnd, progressId_, win::PBM_SETPOS, static_cast<win::WPARAM>(position), 0);
}

void CProcedureDialog::OnClick(int id, std::function<void()> action) {
  OnEvent(id, win::DISPID_CLICK, [action = std::move(action)](const win::AxEvent&) { action(); });
}

void CProcedureDialog::OnHover(int id, std::function<void()> action) {
  OnEvent(id, win::DISPID_MOUSEMOVE, [action = std::move(action)](const win::AxEvent&) { action(); });
}

void CProcedureDialog::OnChange(int id, std::function<void()> action) {
  OnEvent(id, win::DISPID_CHANGE, [action = std::move(action)](const win::AxEvent&) { action(); });
}

void CProcedureDialog::IgnoreGridEvents(int gridId) {
  OnEvent(gridId, 5, [](const win::AxEvent&) {});
  OnEvent(gridId, 6, [](const win::AxEvent&) {});
}

// Returns the result of Login, where 0 is success. The text and banner are set first, so they
// stand during the login.
int CProcedureDialog::LoginStep(unsigned waitBannerId) {
  ShowInstructionText(vorn::ui::LoadStr(kStrLoggingIn) + " " + gTrackerAddress);
  ShowBanner(kGrey, kNavy, waitBannerId);
  return link_.Login(gTrackerAddress.c_str());
}

// Stops all work before logging out. An id of 0 leaves that text alone. The instruction is cleared
// after the logout, but the banner stays.
void CProcedureDialog::EndStep(unsigned instructionId, unsigned bannerId) {
  StopAll();
  if (instructionId) ShowInstruction(instructionId);
  if (bannerId) ShowBanner(kGrey, kNavy, bannerId);
  link_.Logout();
  link_.WaitComplete();
  ShowInstructionText("");
  SetProgress(0);
}

void CProcedureDialog::AskStop() {
  if (ending_) return;
  // A login under way cannot be stopped: the request is dropped after a pause.
  if (link_.loggingIn()) {
    win::Sleep(1000);
    return;
  }
  if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO | win::MB_ICONQUESTION) !=
      win::IDYES)
    return;
  // Set before the closing sequence, so that a further stop request during it returns at once.
  ending_ = true;
  // The closing sequence reports nothing; the boxes come back once the dialog has ended.
  const bool report = link_.reportErrors();
  link_.setReportErrors(false);
  link_.Abort();
  link_.WaitComplete();
  // Sent rather than posted, so the handler for the end step has returned before EndDialog is
  // called.
  SendStep(kStepEnd);
  EndDialog(win::IDCANCEL);
  link_.setReportErrors(report);
}

}  // namespace vorn::qtune
