// Main menu, pointing menu, sequence dialog, small prompts and the launchers.
#include "vorn/qtune/menus.h"

#include <cstdio>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn/qtune/path_helper.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/report_db.h"
#include "vorn/qtune/start_check.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/process.h"

namespace vorn::qtune {

namespace {

// Runs the main menu, the pointing menu, the step sequence and the small prompts around them, and
// starts Qsight and Qtilt. The main menu's buttons set gUserPositions, gVerticalMount and
// gTac2ForSquareness before a run, because the procedures open from inside StartPointing. That
// either goes straight to the interim test or opens the pointing menu, whose choice decides. The
// constructors wire controls to lambdas by control id.
constexpr unsigned kStrRacStartFailed = 61308;
constexpr unsigned kStrRunRac = 61307;
constexpr unsigned kStrRacCaption = 61335;
constexpr unsigned kStrAskRac = 61309, kStrAskRacCaption = 61310;
constexpr unsigned kStrAskTac = 61311, kStrAskTacCaption = 61312;
constexpr unsigned kStrTiltStartFailed = 61330;

// A COLORREF holds blue in the high byte and red in the low one: 0x00FFFF is yellow and 0x800000
// is dark blue.
constexpr win::COLORREF kOptionBack = 0x00FFFF, kOptionChosen = 0x80FF80;
constexpr win::COLORREF kLabelBack = 0xC0C0C0, kLabelChosen = 0xCFFDFE, kBlack = 0x000000, kNavyText = 0x800000;
constexpr win::COLORREF kStepAhead = 0xA7A7A7, kStepReached = 0xCBEFF5;

constexpr win::UINT_PTR kRunEnableTimer = 5;
// Both messages lie above WM_USER (0x400), the range for a window class's own messages, so they
// need to be unique only within their dialog.
constexpr win::UINT kServoOffStep = 0x476;
constexpr win::UINT kFocusRun = 0x477;

bool askStop(win::HWND owner) {
  return vorn::ui::MessageBoxRes(owner, kStrAskStop, kStrAskStopCaption, win::MB_YESNO | win::MB_ICONQUESTION) ==
         win::IDYES;
}

void enable(win::HWND dlg, int id, bool on) { win::EnableWindow(win::GetDlgItem(dlg, id), on ? TRUE : FALSE); }

}  // namespace

bool LaunchBesideProgram(const char* name) {
  const std::string path = CPathHelper().GetPathBesideProgram(name);
  return vorn::ui::SpawnProgram(path, {gTrackerAddress}, false) == 0;
}

// A date that cannot be parsed counts as 1000000 minutes, about 694 days, so a missing TAC2 is
// treated as an old one. A TAC2 of 5400 seconds ago gives 90.0.
double Tac2AgeMinutes(const std::string& lastTac2, std::time_t now) {
  std::time_t t = 0;
  if (!ParseLocalDateTime(lastTac2, &t)) return 1000000.0;
  return static_cast<double>(now - t) / 60.0;
}

// ---------------------------------------------------------------------------------------------
// Main menu

CMainMenuDlg::CMainMenuDlg(CTrackerLink& link) : CDialog(IDD), link_(link) {
  auto click = [this](int id, std::function<void()> fn) {
    OnEvent(id, win::DISPID_CLICK, [fn = std::move(fn)](const win::AxEvent&) { fn(); });
  };
  click(1051, [this] {
    gUserPositions = 0;
    gVerticalMount = 1;
    gTac2ForSquareness = 0;
    StartPointing();
  });
  // The globals change only after the servo prompt is confirmed; Cancel leaves the earlier mount
  // and position settings as they were.
  click(1052, [this] {
    CServoOffDlg servo(link_, this);
    if (servo.DoModal() == win::IDCANCEL) return;
    gUserPositions = 0;
    gTac2ForSquareness = 0;
    gVerticalMount = 0;
    StartPointing();
  });
  click(1053, [this] {
    gUserPositions = 1;
    gVerticalMount = 1;
    gTac2ForSquareness = 0;
    StartPointing();
  });
  click(1030, [this] { Tac2AgeCheck(); });
  click(1072, [this] {
    gTac2ForSquareness = 0;
    if (!AskForUser(this)) return;
    RunR0Dialog(this);
  });
  click(1073, [this] {
    // After a successful start the pause holds up this dialog for one second.
    if (LaunchBesideProgram("Qtilt")) win::Sleep(1000);
    else vorn::ui::MessageBoxRes(m_hWnd, kStrTiltStartFailed, 0, win::MB_OK);
  });
  click(1044, [this] { Exit(); });
  click(1029, [this] {
    const std::string help = CPathHelper().GetPathBesideProgram("VORNQTUNE.HLP");
    win::WinHelp(m_hWnd, help.c_str(), win::HELP_CONTENTS, 0);
  });
  Hover(1051, 61298);
  Hover(1052, 61353);
  Hover(1053, 61471);
  Hover(1030, 61299);
  Hover(1072, 61301);
  Hover(1073, 61331);
  // Id 0 makes Hover blank the hint line instead of loading a text.
  Hover(1036, 0);
  Hover(1044, 61300);
  // Moves over the bare dialog clear the hint, so a text disappears once the pointer leaves its
  // button.
  OnMessage(win::WM_MOUSEMOVE, [this](win::WPARAM, win::LPARAM) -> win::LRESULT {
    SetDlgItemText(1047, " ");
    return 0;
  });
  OnCommand(32773, [this] { OpenResultFile(); });
}

win::BOOL CMainMenuDlg::OnInitDialog() { return CDialog::OnInitDialog(); }

void CMainMenuDlg::Hover(int id, unsigned stringId) {
  OnEvent(id, win::DISPID_MOUSEMOVE, [this, stringId](const win::AxEvent&) {
    if (stringId) vorn::ui::SetDlgItemTextRes(m_hWnd, 1047, stringId);
    else SetDlgItemText(1047, " ");
  });
}

void CMainMenuDlg::Exit() {
  if (askStop(m_hWnd)) EndDialog(win::IDOK);
}

// An option below 5 skips the pointing menu and is itself the choice for the interim test. From 5
// upwards the user picks in the menu, which calls AskForUser in its own Run, so it is not called
// here on that path.
void CMainMenuDlg::StartPointing() {
  const int option = CalInt(calkey::kMenuOption);
  if (option < 5) {
    if (!AskForUser(this)) return;
    RunInterimTestDialog(this, option);
    return;
  }
  CPointingMenuDlg menu(this);
  menu.DoModal();
  // Its result 2 is also Cancel: the choice Run ended it with decides.
  if (menu.runChoice() != 0) RunInterimTestDialog(this, menu.runChoice());
}

// Takes one of three ways. A limit below 1 switches the age test off and shows the prompt; a TAC2
// within the limit opens the squareness menu; an older one offers a new test first. With a limit
// of 480, an age of 479.5 minutes passes and 480.5 does not.
void CMainMenuDlg::Tac2AgeCheck() {
  gTac2ForSquareness = 0;
  const int maxMinutes = CalInt(calkey::kMaxTimeSinceTac2);
  const std::string last = CalText(calkey::kLastTAC2);
  if (maxMinutes < 1) {
    // The prompt gets StartPointing as a callback, so it can start a run without knowing the main
    // menu.
    CSquarenessPromptDlg prompt([this] { StartPointing(); }, this);
    prompt.DoModal();
    return;
  }
  const double age = Tac2AgeMinutes(last, win::time());
  if (maxMinutes >= age) {
    RunSquarenessMenuDialog(this);
    return;
  }
  COldTac2Dlg old(this);
  if (old.DoModal() != win::IDOK) return;
  // The flag has to be set while the test runs and is cleared on both ways out, so that a later
  // run does not inherit it.
  gTac2ForSquareness = 1;
  gVerticalMount = 1;
  if (!AskForUser(this)) {
    gTac2ForSquareness = 0;
    return;
  }
  RunInterimTestDialog(this, 2);
  gTac2ForSquareness = 0;
}

void CMainMenuDlg::OpenResultFile() {
  // The file dialog reads this buffer as its initial file name, so it has to start out empty.
  char path[kMaxPath] = "";
  win::OPENFILENAME ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_hWnd;
  // The filter is a list of label and pattern pairs, each ended by a zero, with an extra zero
  // closing the list.
  ofn.lpstrFilter = "*.dat\0*.dat\0\0";
  ofn.lpstrFile = path;
  ofn.nMaxFile = kMaxPath;
  ofn.lpstrDefExt = "dat";
  if (!win::GetOpenFileName(&ofn)) return;
  // The file is opened once just to see that it can be read. If that or the viewer fails, the
  // message appears and the program is told to quit with code 1.
  bool ok = false;
  if (std::FILE* f = std::fopen(path, "rb")) {
    std::fclose(f);
    ok = vorn::ui::OpenDocument(path) == 0;
  }
  if (!ok) {
    win::MessageBox(m_hWnd, "Error: open the file", nullptr, win::MB_OK);
    win::PostQuitMessage(1);
  }
}

// ---------------------------------------------------------------------------------------------
// Pointing menu

namespace {
// The first two tables run in parallel: choice 3 is option 1026 with label 1041. The fifth label,
// 1053, shows the run type picked, such as RAC.
constexpr int kOptions[5] = {1025, 1024, 1026, 1035, 1036};
constexpr int kLabels[5] = {1037, 1040, 1041, 1042, 1053};
constexpr int kRunTypes[3] = {1048, 1049, 1050};
}  // namespace

CPointingMenuDlg::CPointingMenuDlg(win::CWnd* parent) : CDialog(IDD, parent) {
  auto click = [this](int id, std::function<void()> fn) {
    OnEvent(id, win::DISPID_CLICK, [fn = std::move(fn)](const win::AxEvent&) { fn(); });
  };
  // The lambda captures c by value, so each option and its label keep their own number after the
  // loop.
  for (int c = 1; c <= 4; ++c) {
    auto pick = [this, c] {
      Select(c);
      action_ = c;
    };
    click(kOptions[c - 1], pick);
    click(kLabels[c - 1], pick);
  }
  // Select has just disabled the run type buttons, so they are enabled after it. Action 8 has no
  // case in Run: until a type turns it into 5, 6 or 7, Run only asks for the user.
  auto five = [this] {
    Select(5);
    action_ = 8;
    for (int id : kRunTypes) enable(m_hWnd, id, true);
  };
  click(1036, five);
  click(1053, five);
  click(1048, [this] { PickRunType(5, "IT"); });
  // A refusal falls back to choice 1, and Select then disables the run type buttons again.
  click(1049, [this] {
    if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskRac, kStrAskRacCaption, win::MB_YESNO) == win::IDYES) {
      PickRunType(6, "RAC");
    } else {
      Select(1);
      action_ = 1;
    }
  });
  click(1050, [this] {
    if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskTac, kStrAskTacCaption, win::MB_YESNO) == win::IDYES) {
      PickRunType(7, "TAC");
    } else {
      Select(1);
      action_ = 1;
    }
  });
  click(1044, [this] { Exit(); });
  click(1029, [this] { Run(); });
  OnMessage(kFocusRun, [this](win::WPARAM, win::LPARAM) -> win::LRESULT {
    GotoDlgCtrl(1029);
    return 0;
  });
  // A timer repeats until it is killed, so it is stopped at its first tick before Run is enabled
  // again.
  OnTimer([this](win::UINT_PTR id) {
    if (id != kRunEnableTimer) return;
    KillTimer(kRunEnableTimer);
    enable(m_hWnd, 1029, true);
  });
}

win::BOOL CPointingMenuDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  Select(1);
  action_ = 1;
  // The focus goes to Run once the dialog layer has placed its own.
  PostMessage(kFocusRun);
  return FALSE;
}

// Puts all rows back to their plain look and then marks the one chosen. The choice has to be 1 to
// 5, as choice - 1 is the table index. Only choice_ is set here; callers set action_ themselves
// afterwards. The text colour of the fifth label is never changed, so it needs no reset.
void CPointingMenuDlg::Select(int choice) {
  for (int i = 0; i < 5; ++i) {
    Item(kOptions[i]).SetBackColor(kOptionBack);
    if (i < 4) Item(kLabels[i]).SetForeColor(kBlack);
    Item(kLabels[i]).SetBackColor(kLabelBack);
  }
  Item(1053).SetCaption(" ");
  for (int id : kRunTypes) enable(m_hWnd, id, false);
  choice_ = choice;
  if (choice == 5) {
    Item(1053).SetBackColor(kLabelChosen);
    return;
  }
  Item(kOptions[choice - 1]).SetBackColor(kOptionChosen);
  Item(kLabels[choice - 1]).SetForeColor(kNavyText);
  Item(kLabels[choice - 1]).SetBackColor(kLabelChosen);
}

void CPointingMenuDlg::Exit() {
  if (askStop(m_hWnd)) EndDialog(win::IDCANCEL);
}

void CPointingMenuDlg::PickRunType(int action, const char* label) {
  action_ = action;
  Item(1053).SetCaption(label);
}

// Acts on action_, not choice_. Actions 1 to 4 close the menu and leave the test to StartPointing,
// while 5 to 7 run with the menu still open. If AskForUser fails, the menu closes with no run.
void CPointingMenuDlg::Run() {
  if (!AskForUser(this)) {
    EndDialog(win::IDCANCEL);
    return;
  }
  switch (action_) {
    case 1:
    case 2:
    case 3:
    case 4:
      runChoice_ = action_;
      EndDialog(action_);
      break;
    case 5:
      RunInterimTestDialog(this, choice_);
      break;
    case 6:
      // Run stays disabled until the timer fires 8 seconds later, so a second click cannot start
      // Qsight again meanwhile. The timer keeps the menu responsive during that time.
      enable(m_hWnd, 1029, false);
      if (LaunchBesideProgram("Qsight")) {
        SetTimer(kRunEnableTimer, 8000);
      } else {
        vorn::ui::MessageBoxRes(m_hWnd, kStrRacStartFailed, 0, win::MB_OK);
        win::PostQuitMessage(1);
      }
      break;
    case 7:
      RunTacDialog(this, choice_, 0, 0);
      break;
    default:
      break;  // a run type is still to be picked
  }
}

// ---------------------------------------------------------------------------------------------
// Sequence dialog

namespace {
constexpr int kStepLabels[3] = {1061, 1062, 1063};
constexpr int kStepLine = 1064;
// The step codes are those of the pointing menu's run types: 5, 6 and 7 for IT, RAC and TAC.
const char* stepName(int step) { return step == 5 ? " IT" : step == 6 ? " RAC" : " TAC"; }
}  // namespace

CSequenceDlg::CSequenceDlg(win::CWnd* parent) : CDialog(IDD, parent) {
  auto click = [this](int id, std::function<void()> fn) {
    OnEvent(id, win::DISPID_CLICK, [fn = std::move(fn)](const win::AxEvent&) { fn(); });
  };
  click(1049, [this] { SetSequence(true); });
  click(1050, [this] { SetSequence(false); });
  click(1027, [this] { RunStep(); });
  click(1044, [this] { Exit(); });
}

win::BOOL CSequenceDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetSequence(true);
  return TRUE;
}

void CSequenceDlg::Exit() {
  if (askStop(m_hWnd)) EndDialog(win::IDCANCEL);
}

// Choosing a sequence starts again at the first step. index_ counts from 1, so the current step is
// steps_[index_ - 1].
void CSequenceDlg::SetSequence(bool withRac) {
  steps_ = withRac ? std::vector<int>{5, 6, 7} : std::vector<int>{5, 7};
  rac_ = withRac;
  index_ = 1;
  ShowSteps();
}

// Colours the steps up to and including the current one as reached. With steps 5 and 7 and index_
// 2, the first two labels are reached, while the third is blank and stays in the colour for steps
// ahead.
void CSequenceDlg::ShowSteps() {
  for (size_t i = 0; i < 3; ++i) {
    win::CAxControl label = Item(kStepLabels[i]);
    label.SetCaption(i < steps_.size() ? stepName(steps_[i]) : "");
    label.SetBackColor(static_cast<int>(i) + 1 <= index_ && i < steps_.size() ? kStepReached : kStepAhead);
  }
  if (index_ >= 1 && index_ <= static_cast<int>(steps_.size()))
    Item(kStepLine).SetCaption(stepName(steps_[static_cast<size_t>(index_ - 1)]));
}

// Runs the current step to its end and then moves on by one. The button is disabled meanwhile, so
// a step cannot be started twice. Passing the last step ends the dialog with IDOK; a cancelled TAC
// ends it with IDCANCEL.
void CSequenceDlg::RunStep() {
  if (index_ < 1 || index_ > static_cast<int>(steps_.size())) return;
  enable(m_hWnd, 1027, false);
  for (int id : kStepLabels) Item(id).SetBackColor(kStepAhead);
  const int step = steps_[static_cast<size_t>(index_ - 1)];
  if (step == 5) {
    RunInterimTestDialog(this, itChoice_);
    // The result of the interim test is not looked at; only the TAC step can stop the sequence.
    stop_ = false;
  } else if (step == 6) {
    if (!LaunchBesideProgram("Qsight")) {
      vorn::ui::MessageBoxRes(m_hWnd, kStrRacStartFailed, 0, win::MB_OK);
      win::PostQuitMessage(1);
      EndDialog(win::IDCANCEL);
      return;
    }
    // The dialog is blocked for 8 seconds after the start of Qsight. The box then holds the
    // sequence until the user confirms it, and only then does the interim test after RAC open.
    win::Sleep(8000);
    if (vorn::ui::MessageBoxRes(m_hWnd, kStrRunRac, kStrRacCaption, win::MB_OK | win::MB_ICONWARNING) == win::IDOK)
      RunItAfterRacDialog(this);
  } else {
    // The third argument tells the TAC dialog whether this sequence had a RAC step before it.
    stop_ = RunTacDialog(this, 4, rac_ ? 1 : 0, 0) == win::IDCANCEL;
  }
  enable(m_hWnd, 1027, true);
  if (stop_) {
    EndDialog(win::IDCANCEL);
    return;
  }
  ++index_;
  if (index_ > static_cast<int>(steps_.size())) {
    EndDialog(win::IDOK);
    return;
  }
  ShowSteps();
}

// ---------------------------------------------------------------------------------------------
// Small prompts

CServoOffDlg::CServoOffDlg(CTrackerLink& link, win::CWnd* parent) : CDialog(IDD, parent), link_(link) {
  // Runs from a posted message, so the login starts after OnInitDialog has returned. The servos
  // are switched off only if the login gave 0.
  OnMessage(kServoOffStep, [this](win::WPARAM, win::LPARAM) -> win::LRESULT {
    if (link_.Login(gTrackerAddress.c_str()) == 0) link_.ServoOff();
    return 0;
  });
}

win::BOOL CServoOffDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  PostMessage(kServoOffStep);
  return TRUE;
}

// OK and Cancel both come through here, so the session is closed either way. The logout goes
// first, while the session is still open.
void CServoOffDlg::End(int result) {
  link_.Logout();
  link_.CloseSession();
  EndDialog(result);
}

void CServoOffDlg::OnOK() { End(win::IDOK); }
void CServoOffDlg::OnCancel() { End(win::IDCANCEL); }

CSquarenessPromptDlg::CSquarenessPromptDlg(std::function<void()> startPointing, win::CWnd* parent)
    : CDialog(IDD, parent), startPointing_(std::move(startPointing)) {
  auto click = [this](int id, std::function<void()> fn) {
    OnEvent(id, win::DISPID_CLICK, [fn = std::move(fn)](const win::AxEvent&) { fn(); });
  };
  click(1044, [this] { EndDialog(win::IDOK); });
  // EndDialog only marks the prompt as finished; its modal loop ends after this handler returns.
  // The pointing run therefore takes place inside the handler, with the flag already set.
  click(1070, [this] {
    gTac2ForSquareness = 1;
    EndDialog(win::IDOK);
    if (startPointing_) startPointing_();
  });
  click(1030, [this] {
    if (!AskForUser(this)) {
      EndDialog(win::IDCANCEL);
      return;
    }
    EndDialog(win::IDOK);
    // The parent becomes the owner of the next dialog, since this one is already ending.
    RunSquarenessMenuDialog(GetParent());
  });
}

COldTac2Dlg::COldTac2Dlg(win::CWnd* parent) : CDialog(IDD, parent) {
  OnCommand(win::IDCANCEL, [this] { EndDialog(win::IDCANCEL); });
  // Button 1065 ends with IDOK, the one result on which Tac2AgeCheck goes on to the new test.
  OnCommand(1065, [this] { EndDialog(win::IDOK); });
}

// The result is the id of the button clicked. Button 1023 asks first, and a No leaves the dialog
// open.
CTwoChoiceDlg::CTwoChoiceDlg(win::CWnd* parent) : CDialog(IDD, parent) {
  OnEvent(1036, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(1036); });
  OnEvent(1023, win::DISPID_CLICK, [this](const win::AxEvent&) {
    if (askStop(m_hWnd)) EndDialog(1023);
  });
}

}  // namespace vorn::qtune
