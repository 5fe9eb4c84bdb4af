// The start-up and closing tracker checks and the user entry.
#include "vorn/qtune/start_check.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/reports.h"
#include "vorn/qtune/tracker_link.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

// Checks the tracker at start-up, stores the aim parameters at closing and asks for the user. Both
// check dialogs post themselves a message while opening, so the tracker work begins once the
// window is up, and they end from a timer so the last banner stays readable. The start-up check
// leaves the controller version and ambient temperature in program-wide globals. The closing check
// ends only a session it opened itself.
constexpr win::UINT kCheckStep = 0x476;
constexpr win::UINT_PTR kEndTimer = 3;

constexpr unsigned kStrNoDatabase = 61409;
constexpr unsigned kStrLoginFailed = 61410;
constexpr unsigned kStrNoVersion = 61411;
constexpr unsigned kStrNoAmbient = 61412;
constexpr unsigned kStrUsingModel = 61413;
constexpr unsigned kStrWritingModel = 61414;
constexpr unsigned kStrModelNotWritten = 61415;
constexpr unsigned kStrModelWritten = 61416;
constexpr unsigned kStrNotCapable = 61417;
constexpr unsigned kStrNothingStored = 61418;
constexpr unsigned kStrNotStored = 61419;
constexpr unsigned kStrFileOnly = 61420;
constexpr unsigned kStrControllerOnly = 61421;
constexpr unsigned kStrBothStored = 61422;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up check

CStartCheckDlg::CStartCheckDlg(CTrackerLink& link, win::CWnd* parent) : CDialog(IDD, parent), link_(link) {
  OnMessage(kCheckStep, [this](win::WPARAM, win::LPARAM) -> win::LRESULT {
    Check();
    return 0;
  });
  // The timer is stopped before the dialog ends, so it cannot fire a second time. Other timer ids
  // are ignored.
  OnTimer([this](win::UINT_PTR id) {
    if (id != kEndTimer) return;
    KillTimer(kEndTimer);
    EndDialog(result_);
  });
}

win::BOOL CStartCheckDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  ShowWindow(win::SW_SHOW);
  // Posted rather than called, so OnInitDialog returns before Check starts its tracker calls.
  PostMessage(kCheckStep);
  return TRUE;
}

// Each banner replaces the last one on screen, while banners_ keeps the ids in the order shown.
void CStartCheckDlg::Banner(unsigned id) {
  banners_.push_back(id);
  vorn::ui::SetDlgItemTextRes(m_hWnd, kBannerId, id);
}

// Holds the result until the timer ends the dialog: half a second after a pass, two seconds after
// a failure.
void CStartCheckDlg::Finish(bool passed) {
  result_ = passed ? win::IDOK : win::IDCANCEL;
  SetTimer(kEndTimer, passed ? 500 : 2000);
}

void CStartCheckDlg::Check() {
  {
    // The database is opened only to prove that it can be, and closed again before the login. A
    // failure ends the dialog without contacting the tracker.
    CCompReport report(link_, m_hWnd);
    report.OpenDatabase();
    if (!report.IsDatabaseOpen()) {
      vorn::ui::MessageBoxRes(m_hWnd, kStrNoDatabase, 0, win::MB_OK);
      EndDialog(win::IDCANCEL);
      return;
    }
    report.CloseDatabase();
  }
  if (const int rc = link_.Login(gTrackerAddress.c_str()); rc != 0) {
    link_.CloseSession();
    // The program's text, then what failed and which settings to change.
    std::string text;
    vorn::ui::FormatRes(text, kStrLoginFailed, "%s", gTrackerAddress.c_str());
    text += "\n\n" + qlink::errorText(rc) + " (code " + std::to_string(rc) +
            ").\nCheck the address (the argument, else win.ini [VornKestrova] IP) and the account "
            "(cal.ini [Gen] SupervisorUser, SupervisorPassword, beside the program).";
    vorn::ui::MessageBoxIds(m_hWnd, text, "Qtune", win::MB_OK | win::MB_ICONSTOP, kStrLoginFailed, 0);
    EndDialog(win::IDCANCEL);
    return;
  }
  char version[11] = "";
  if (link_.GetTcuVersion(version) == 0) {
    // The buffer holds ten characters and a terminator. The last byte is forced to zero in case
    // all of it was filled.
    version[10] = '\0';
    gTcuVersion = version;
  } else {
    // A missing version or ambient temperature is reported but does not fail the check, and the
    // global keeps its earlier value.
    vorn::ui::MessageBoxRes(m_hWnd, kStrNoVersion, 0, win::MB_OK);
  }
  double ambient = 0;
  if (link_.ReadAmbientTemperature(&ambient) == 0) gAmbientTemperature = ambient;
  else vorn::ui::MessageBoxRes(m_hWnd, kStrNoAmbient, 0, win::MB_OK);

  bool passed = true;
  // A model already in use passes, and so does a controller that is not capable of one. In this
  // chain only a failed write fails the check.
  if (link_.IsUsingTcuModel()) {
    Banner(kStrUsingModel);
  } else if (link_.IsTcuModelCapable()) {
    Banner(kStrWritingModel);
    double aim[kAimCount] = {};
    GetReferenceAimPrms(aim);
    if (link_.WriteKinematicToController(aim) != 0) {
      Banner(kStrModelNotWritten);
      passed = false;
    } else {
      Banner(kStrModelWritten);
    }
  } else {
    Banner(kStrNotCapable);
  }
  if (link_.Logout() + link_.CloseSession() != 0) passed = false;
  Finish(passed);
}

// ---------------------------------------------------------------------------------------------
// Closing check

CEndCheckDlg::CEndCheckDlg(CTrackerLink& link, const double aim[kAimCount], win::CWnd* parent)
    : CDialog(IDD, parent), link_(link) {
  std::copy(aim, aim + kAimCount, aim_);
  OnMessage(kCheckStep, [this](win::WPARAM, win::LPARAM) -> win::LRESULT {
    Store();
    return 0;
  });
  OnTimer([this](win::UINT_PTR id) {
    if (id != kEndTimer) return;
    KillTimer(kEndTimer);
    Finish();
  });
}

win::BOOL CEndCheckDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  ShowWindow(win::SW_SHOW);
  PostMessage(kCheckStep);
  return TRUE;
}

void CEndCheckDlg::Store() {
  if (!link_.loggedIn()) {
    // Set before the login is tried, so Finish closes the session even if the login fails. The
    // login's outcome is read through loggedIn() below.
    loggedInHere_ = true;
    link_.Login(gTrackerAddress.c_str());
  }
  SetReferenceAimPrms(aim_);
  double aim[kAimCount];
  std::copy(aim_, aim_ + kAimCount, aim);
  controller_ = link_.loggedIn() && link_.IsTcuModelCapable() && link_.WriteKinematicToController(aim) == 0;
  // The scratch copy is refilled, so nothing the controller write may have left in it reaches the
  // file.
  std::copy(aim_, aim_ + kAimCount, aim);
  file_ = SaveKinematicModelToFile(aim) != 2;
  // With controller_ false and file_ true, for example, the banner is kStrFileOnly.
  banner_ = controller_ ? (file_ ? kStrBothStored : kStrControllerOnly) : (file_ ? kStrFileOnly : kStrNothingStored);
  vorn::ui::SetDlgItemTextRes(m_hWnd, kBannerId, banner_);
  SetTimer(kEndTimer, 5000);
}

void CEndCheckDlg::Finish() {
  // The dialog ends with IDOK even when neither store worked, so this message is the only sign of
  // failure beside the banner.
  if (!controller_ && !file_) vorn::ui::MessageBoxRes(m_hWnd, kStrNotStored, 0, win::MB_OK);
  if (loggedInHere_) {
    link_.Logout();
    link_.CloseSession();
  }
  EndDialog(win::IDOK);
}

// ---------------------------------------------------------------------------------------------
// User entry

CUserDlg::CUserDlg(win::CWnd* parent) : CDialog(IDD, parent) {}

win::BOOL CUserDlg::OnInitDialog() {
  // The fields are loaded before the base call, which puts them into the controls through
  // DoDataExchange.
  gQtuneSettings.tNum = CalInt(calkey::kTNum);
  gQtuneSettings.user = CalText(calkey::kUser);
  tNum_ = gQtuneSettings.tNum;
  user_ = gQtuneSettings.user;
  comment_.clear();
  return CDialog::OnInitDialog();
}

void CUserDlg::DoDataExchange(win::CDataExchange* dx) {
  win::DDX_Text(dx, 1064, tNum_);
  win::DDV_MinMaxInt(dx, tNum_, 0, 9999);
  win::DDX_Text(dx, 1063, user_);
  win::DDX_Text(dx, 1065, comment_);
}

void CUserDlg::OnOK() {
  // A rejected entry keeps the dialog open with nothing stored. On success the comment goes only
  // to gComment, while the number and user also go to cal.ini.
  if (!UpdateData(TRUE)) return;
  gQtuneSettings.tNum = tNum_;
  gQtuneSettings.user = user_;
  gComment = comment_;
  CalWrite("Gen", "TNum", std::to_string(tNum_));
  CalWrite("Gen", "User", user_);
  EndDialog(win::IDOK);
}

bool AskForUser(win::CWnd* parent) {
  // With the prompt turned off this reports success and leaves the settings as they are. A
  // cancelled dialog gives false.
  if (!gQtuneSettings.promptUser) return true;
  CUserDlg dlg(parent);
  return dlg.DoModal() == win::IDOK;
}

}  // namespace vorn::qtune
