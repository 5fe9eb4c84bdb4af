// The main dialog: login and logout, the working model between controller, list and model file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Qlink32.h"
#include "dialogs.h"
#include "texts.h"
#include "vorn/qkine/app.h"
#include "win/paths.h"
#include "win/profile.h"
#include "win/resources.h"

namespace vorn::qkine {

using namespace win;

namespace {
// Moves the kinematic model between controller, list and file. Handlers that need the controller
// check the login first, and those that could lose values ask first. Controller commands go
// through Wait, which keeps m_waiting set while messages are pumped so that no second command or
// quit gets in. m_changed marks edits not yet written, and m_writtenNotSaved marks values sent but
// not yet kept by the controller; quitting and logout ask about them. The usual order is login,
// read, edit, write, save, logout.
constexpr int kBatch = 30;       // parameters per list
constexpr int kTabStops[2] = {100, 200};
constexpr int kVersionChars = 20;
constexpr uint32_t kTypeDouble = 2;
constexpr const char* kUser = "supervis";
constexpr const char* kPassword = "";  // the supervisor account has no password

double valueOf(const PARM_VALUE& p) {
  double v;
  std::memcpy(&v, p.value, sizeof v);
  return v;
}
}  // namespace

void ShowQlinkFailure(HWND owner, int code, const char* name, UINT icon) {
  char t[16];
  std::snprintf(t, sizeof t, "%04x", static_cast<unsigned>(code));
  // The code as the program always showed it, then what it means.
  std::string text = std::string(t) + "\n\n" + qlink::errorText(code) + " (code " + std::to_string(code) + ")";
  if (code == QLINK_ERR_NO_CONFIG) text += "\nqlink.ini: " + vorn::windowsFilePath("qlink.ini");
  std::string caption;
  vorn::ui::FormatRes(caption, text::kFailed, "%s", name);
  vorn::ui::MessageBoxIds(owner, text, caption, MB_OK | icon, 0, text::kFailed);
}

CKineDlg::CKineDlg() : CDialog(ids::kMainDialog) {
  m_path = DefaultModelPath();
  OnCommand(ids::kLogin, [this] { OnLogin(); });
  OnCommand(ids::kLogout, [this] { Logout(); });
  OnCommand(ids::kReadTcu, [this] { OnReadTcu(); });
  OnCommand(ids::kReadFile, [this] { OnReadFile(); });
  OnCommand(ids::kWriteTcu, [this] { OnWriteTcu(); });
  OnCommand(ids::kWriteFile, [this] { OnWriteFile(); });
  OnCommand(ids::kClearModel, [this] { OnClearModel(); });
  OnCommand(ids::kSaveTcu, [this] { OnSaveTcu(); });
  OnCommand(ids::kTestTracker, [this] { OnTestTracker(); });
  OnNotify(ids::kList, LBN_DBLCLK, [this] { OnListDblClk(); });
  OnCommand(ids::kAboutCommand, [this] {
    CDialog about(ids::kAboutDialog, this);
    about.DoModal();
  });
}

// Serves both directions: UpdateData(TRUE) reads the fields and returns false when an address part
// is outside 0 to 255. File commands use it too, so a bad address also stops them.
void CKineDlg::DoDataExchange(CDataExchange* dx) {
  for (int i = 0; i < 4; ++i) {
    DDX_Text(dx, ids::kAddress + i, m_address[static_cast<size_t>(i)]);
    DDV_MinMaxInt(dx, m_address[static_cast<size_t>(i)], 0, 255);
  }
  DDX_Text(dx, ids::kPath, m_path);
}

BOOL CKineDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  win::ShowWindow(GetDlgItem(ids::kTestTracker), FactorySetting() != 0 ? SW_SHOW : SW_HIDE);
  SendDlgItemMessage(m_hWnd, ids::kList, LB_SETTABSTOPS, 2, reinterpret_cast<LPARAM>(kTabStops));
  vorn::ui::SetDlgItemTextRes(m_hWnd, ids::kLoginText, text::kNotLoggedIn);
  RefreshList();
  UpdateButtons();
  return TRUE;
}

// File buttons need only an idle dialog; controller buttons need a login as well. Call it after
// each change of m_waiting or m_loggedIn.
void CKineDlg::UpdateButtons() {
  const bool idle = !m_waiting;
  auto enable = [&](int id, bool on) { win::EnableWindow(GetDlgItem(id), on ? TRUE : FALSE); };
  for (int id : {ids::kReadFile, ids::kWriteFile, ids::kClearModel, ids::kQuit}) enable(id, idle);
  enable(ids::kLogin, idle && !m_loggedIn);
  for (int id : {ids::kLogout, ids::kReadTcu, ids::kWriteTcu, ids::kTestTracker, ids::kSaveTcu})
    enable(id, idle && m_loggedIn);
}

int CKineDlg::Wait(int immediate, const char* name) {
  // A refused command never started, so there is nothing to wait for.
  if (immediate != 0) {
    ShowQlinkFailure(m_hWnd, immediate, name, MB_ICONSTOP);
    return immediate;
  }
  // Set before messages are pumped: the wait still delivers clicks and close requests, which the
  // disabled buttons and OnCancel then turn away.
  m_waiting = true;
  UpdateButtons();
  qlinkWaitTillComplete(m_session, nullptr);
  const int rc = qlinkGetLastError(m_session);
  m_waiting = false;
  UpdateButtons();
  if (rc != 0) ShowQlinkFailure(m_hWnd, rc, name, MB_ICONSTOP);
  return rc;
}

// Rebuilds the 39 lines in table order, because OnListDblClk takes the list index as the row
// number. Resetting the list drops the selection, so it is kept and set again.
void CKineDlg::RefreshList() {
  const int sel = static_cast<int>(SendDlgItemMessage(m_hWnd, ids::kList, LB_GETCURSEL, 0, 0));
  SendDlgItemMessage(m_hWnd, ids::kList, LB_RESETCONTENT, 0, 0);
  for (int i = 0; i < kRows; ++i) {
    const std::string line = ListLine(m_model, i);
    SendDlgItemMessage(m_hWnd, ids::kList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  }
  if (sel >= 0) SendDlgItemMessage(m_hWnd, ids::kList, LB_SETCURSEL, static_cast<WPARAM>(sel), 0);
}

bool CKineDlg::AskContinueReading() {
  if (m_model.Cleared()) return true;
  return vorn::ui::MessageBoxRes(m_hWnd, text::kNotCleared, text::kCaptionNotCleared, MB_YESNO | MB_ICONWARNING) ==
         IDYES;
}

void CKineDlg::OnLogin() {
  if (m_loggedIn || !UpdateData(TRUE)) return;
  // Has to precede the login: a missing configuration is one of the errors, and ShowQlinkFailure
  // explains it with this file's path.
  WritePrivateProfileString("TRACKER", SerialKey().c_str(), m_path.c_str(), "qlink.ini");
  qlinkvbInit();
  m_session = qlinkCreateSession();
  if (m_session == 0) {
    vorn::ui::MessageBoxRes(m_hWnd, text::kLoginHelp, text::kCaptionLogin, MB_OK | MB_ICONSTOP);
    return;
  }
  char address[32];
  std::snprintf(address, sizeof address, "%d.%d.%d.%d", m_address[0], m_address[1], m_address[2], m_address[3]);
  // Covers the login call itself; Wait sets the flag again only once that call has returned.
  m_waiting = true;
  UpdateButtons();
  const int immediate = qlinkLogin(m_session, address, kUser, kPassword);
  m_waiting = false;
  UpdateButtons();
  if (Wait(immediate, "Login") != 0) {
    vorn::ui::MessageBoxRes(m_hWnd, text::kLoginHelp, text::kCaptionLogin, MB_OK | MB_ICONSTOP);
    // The failed session is not used again: close it so that it holds nothing.
    qlinkCloseSession(m_session);
    m_session = 0;
    return;
  }
  m_loggedIn = true;
  vorn::ui::SetDlgItemTextRes(m_hWnd, ids::kLoginText, text::kLoggedIn);
  UpdateButtons();
  char version[kVersionChars + 1] = {};
  if (Wait(qlinkGetTCUVersion(m_session, version, kVersionChars), "Get Version") != 0) return;
  int major = 0, minor = 0;
  std::sscanf(version, "%d.%d", &major, &minor);
  // Parts are compared as numbers: 2.6 warns, 2.7 and 2.10 do not. An unreadable version stays 0.0
  // and warns. The login stands either way.
  if (major < 2 || (major == 2 && minor < 7))
    vorn::ui::MessageBoxRes(m_hWnd, text::kOldVersion, text::kCaptionVersion, MB_OK | MB_ICONWARNING);
}

// The question comes before anything is sent, so refusing leaves the session as it was. A failed
// logout command is shown, but the session is still closed and forgotten.
bool CKineDlg::Logout() {
  if (!m_loggedIn) return true;
  if (m_writtenNotSaved &&
      vorn::ui::MessageBoxRes(m_hWnd, text::kNotSaved, text::kCaptionNotSaved, MB_YESNO | MB_ICONWARNING) != IDYES)
    return false;
  Wait(qlinkLogout(m_session), "Logout");
  qlinkCloseSession(m_session);
  m_session = 0;
  m_loggedIn = false;
  m_writtenNotSaved = false;
  vorn::ui::SetDlgItemTextRes(m_hWnd, ids::kLoginText, text::kNotLoggedIn);
  UpdateButtons();
  return true;
}

void CKineDlg::OnReadTcu() {
  if (!m_loggedIn || !AskContinueReading()) return;
  // The 39 rows go as one list of 30 and one of 9. A failed list does not stop the next.
  for (int first = 0; first < kRows; first += kBatch) {
    const int n = std::min(kBatch, kRows - first);
    // The call gets no count; one zeroed entry stays behind the last row.
    std::vector<PARM_VALUE> list(static_cast<size_t>(n) + 1, PARM_VALUE{});
    for (int i = 0; i < n; ++i) {
      list[static_cast<size_t>(i)].id = kParamTable[static_cast<size_t>(first + i)].id;
      list[static_cast<size_t>(i)].type = kTypeDouble;
    }
    if (Wait(qlinkReadParmsData(m_session, list.data()), "Read TCU") != 0) continue;  // rows stay as they were
    for (int i = 0; i < n; ++i) {
      m_model.value[static_cast<size_t>(first + i)] = valueOf(list[static_cast<size_t>(i)]);
      m_model.loaded[static_cast<size_t>(first + i)] = true;
    }
  }
  RefreshList();
}

void CKineDlg::OnReadFile() {
  if (!UpdateData(TRUE) || !AskContinueReading()) return;
  // Rows the file does not set keep their earlier values, so reading over a model that is not
  // cleared merges the two.
  if (!ReadModelFile(m_path, m_model)) {
    vorn::ui::MessageBoxIds(m_hWnd, vorn::ui::LoadStr(text::kCouldNotOpen), m_path, MB_OK | MB_ICONSTOP, text::kCouldNotOpen, 0);
    return;
  }
  RefreshList();
}

void CKineDlg::OnWriteTcu() {
  if (!m_loggedIn) return;
  // Only loaded rows are sent, packed without gaps: 35 loaded rows make lists of 30 and 5, and
  // none loaded sends nothing.
  std::vector<int> rows;
  for (int i = 0; i < kRows; ++i)
    if (m_model.loaded[static_cast<size_t>(i)]) rows.push_back(i);
  for (size_t first = 0; first < rows.size(); first += kBatch) {
    const size_t n = std::min<size_t>(kBatch, rows.size() - first);
    std::vector<PARM_VALUE> list(n + 1, PARM_VALUE{});
    for (size_t i = 0; i < n; ++i) {
      const size_t row = static_cast<size_t>(rows[first + i]);
      list[i].id = kParamTable[row].id;
      list[i].type = kTypeDouble;
      std::memcpy(list[i].value, &m_model.value[row], sizeof(double));
    }
    if (Wait(qlinkWriteParmsData(m_session, list.data()), "Write TCU") == 0) m_changed = false;
    // Set whatever the outcome, so Logout asks until a save succeeds.
    m_writtenNotSaved = true;
  }
}

void CKineDlg::OnSaveTcu() {
  if (!m_loggedIn) return;
  if (Wait(qlinkSaveCFG(m_session), "Save Configuration") == 0) m_writtenNotSaved = false;
}

void CKineDlg::OnWriteFile() {
  if (!UpdateData(TRUE)) return;
  std::error_code ec;
  // With an error code the check does not throw; a path that cannot be examined counts as absent,
  // and the write itself reports trouble.
  if (std::filesystem::exists(m_path, ec) &&
      vorn::ui::MessageBoxRes(m_hWnd, text::kOverwrite, text::kCaptionExists, MB_YESNO | MB_ICONWARNING) != IDYES)
    return;
  if (!WriteModelFile(m_path, m_model)) {
    vorn::ui::MessageBoxRes(m_hWnd, text::kWriteFailed, text::kCaptionWriteFailed, MB_OK | MB_ICONSTOP);
    return;
  }
  m_changed = false;
}

void CKineDlg::OnClearModel() {
  if (m_changed && vorn::ui::MessageBoxRes(m_hWnd, text::kContinueClear, text::kCaptionNotWritten,
                                           MB_YESNO | MB_ICONWARNING) != IDYES)
    return;
  m_model.Clear();
  RefreshList();
  m_changed = false;
}

void CKineDlg::OnListDblClk() {
  const int row = static_cast<int>(SendDlgItemMessage(m_hWnd, ids::kList, LB_GETCURSEL, 0, 0));
  if (row < 0 || row >= kRows) return;
  // The lock is asked once; success holds until this dialog ends, even across a logout.
  if (!m_unlocked) {
    CPasswordDlg lock(MasterCode());
    m_unlocked = lock.DoModal() == IDOK;
    if (!m_unlocked) return;
  }
  const size_t k = static_cast<size_t>(row);
  CModifyDlg modify(kParamTable[k].label, m_model.value[k]);
  if (modify.DoModal() != IDOK) return;
  // A row not loaded opens with 0 and counts as loaded after OK, so it is sent and written from
  // then on.
  m_model.value[k] = modify.m_value;
  m_model.loaded[k] = true;
  m_changed = true;
  RefreshList();
}

void CKineDlg::OnTestTracker() {
  if (!m_loggedIn) return;
  CTestTrackerDlg test(m_session);
  test.DoModal();
}

// The question about unwritten changes comes first, then Logout with its own; a no to either keeps
// the dialog open.
void CKineDlg::OnCancel() {
  if (m_waiting) return;
  if (m_changed && vorn::ui::MessageBoxRes(m_hWnd, text::kQuitAnyway, text::kCaptionNotWritten,
                                           MB_YESNO | MB_ICONWARNING) != IDYES)
    return;
  if (m_loggedIn && !Logout()) return;
  EndDialog(IDCANCEL);
}

}  // namespace vorn::qkine
