// "External Temperature Configuration": connecting, the revision check, the jacks and their
// sensor styles, Restore and Write.
#include <string>

#include "dialogs.h"
#include "vorn/assert.h"
#include "win/msgbox.h"

namespace vorn::qtherm {

using namespace win;
using vorn::ui::MessageBoxRes;

namespace {

// The 16 values in record order: jack n owns record 2n (air) and 2n + 1 (material).
const char** valueNames() {
  // Keeps an editable copy of the sensor styles in m_config and moves it to and from the tracker
  // through modal transfer dialogs. OnInitDialog posts WM_CONNECT, whose handler connects, checks
  // the revision and reads the configuration; a failed connection or revision check posts the
  // message again, so the next attempt starts from the message loop. Jack clicks change the
  // selection, the style buttons change m_config for the selected jacks, and the enabled state of
  // the Write button doubles as the mark of unsaved changes that OnOK asks about.
  static std::string storage[CTempInputDlg::kRecords];
  static const char* names[CTempInputDlg::kRecords];
  // Built once. The pointers are taken only from the finished static strings, which are not
  // changed again, so they stay valid between calls. For n = 0 the records are 0 (AIR_TEMP_1) and
  // 1 (MAT_TEMP_1).
  if (!names[0]) {
    for (int n = 0; n < kJacks; ++n) {
      storage[2 * n] = "AIR_TEMP_" + std::to_string(n + 1) + ".COMP_TYPE";
      storage[2 * n + 1] = "MAT_TEMP_" + std::to_string(n + 1) + ".COMP_TYPE";
    }
    for (int i = 0; i < CTempInputDlg::kRecords; ++i) names[i] = storage[i].c_str();
  }
  return names;
}

constexpr int32_t kOriginalStyle = 0, kNewStyle = 1;

}  // namespace

CTempInputDlg::CTempInputDlg(const std::string& commandLine) : CDialog(ids::kMainDialog) {
  m_connectDlg.m_ip = DefaultTrackerAddress();
  // Overwrites the default only when the text holds a valid address; the result later decides
  // whether to connect at once.
  m_commandLineAddress = m_connectDlg.ParseCommandLine(commandLine);
  OnMessage(WM_CONNECT, [this](WPARAM w, LPARAM) -> LRESULT {
    OnConnectMessage(w != 0);
    return 0;
  });
  for (int j = 0; j < kJacks; ++j) OnCommand(ids::kJack[j], [this, j] { OnJack(j); });
  for (int id : {ids::kAirOriginal, ids::kAirNew, ids::kMaterialOriginal, ids::kMaterialNew})
    OnCommand(id, [this, id] { OnStyle(id); });
  OnCommand(ids::kRestore, [this] { Restore(); });
  OnCommand(ids::kWrite, [this] { Write(); });
  OnCommand(ids::kAboutCommand, [this] {
    CDialog about(ids::kAboutDialog, this);
    about.DoModal();
  });
}

BOOL CTempInputDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_icon = LoadIcon(nullptr, ids::kIcon);
  for (int j = 0; j < kJacks; ++j) ShowJack(j);
  // Posted, not called, so that the connect dialog opens after this dialog's own initialization
  // has returned.
  PostMessage(WM_CONNECT, m_commandLineAddress ? 1 : 0);
  return TRUE;
}

void CTempInputDlg::OnConnectMessage(bool autoConnect) {
  UpdateWindow();  // the panel shows behind the connect dialog
  m_connectDlg.m_autoConnect = autoConnect;
  if (m_connectDlg.DoModal() != IDOK) {
    EndDialog(IDCANCEL);
    return;
  }
  if (m_connectDlg.m_result != TRACKER_OK) {
    MessageBoxRes(m_hWnd, text::kConnectFailed, text::kCaptionConnectFailed, MB_OK | MB_ICONSTOP);
    // 0 waits for the user; 1 would retry the same address at once and could repeat the failure
    // without end.
    PostMessage(WM_CONNECT, 0);
    return;
  }
  TRACKER_DATA_REC revision{};
  const char* names[] = {"FIRMWARE_REV.INT_OUTPUT"};
  CTransferDlg read(m_tracker, m_unclaimed, names, 1, &revision, false);
  if (read.DoModal() != IDOK) {
    EndDialog(IDCANCEL);
    return;
  }
  if (read.m_result != TRACKER_OK) {
    MessageBoxRes(m_hWnd, text::kVersionUnreadable, text::kCaptionCommError, MB_OK);
    Disconnect();
    PostMessage(WM_CONNECT, 0);
    return;
  }
  const int major = revision.b[0], minor = revision.b[1];
  // 2.5 is refused; 2.6 and 3.0 pass, as a higher major number passes whatever the minor.
  if (major < 2 || (major == 2 && minor < 6)) {
    MessageBoxRes(m_hWnd, text::kOldRevision, text::kCaptionOldRevision, MB_OK);
    Disconnect();
    PostMessage(WM_CONNECT, 0);
    return;
  }
  // After a reconnect that follows a failed write, m_config still holds the user's changes, and
  // reading again would overwrite them.
  if (!m_configRead) Restore();
}

void CTempInputDlg::ShowJack(int jack) {
  // The layer shows one picture per button: the "up" picture of the jack's set. The other two
  // are loaded to keep the set whole.
  const bool on = m_selection.selected[jack];
  const HBITMAP up = LoadBitmap(nullptr, on ? "JACKU_SELECTED" : "JACKU");
  VORN_ASSERT(up && LoadBitmap(nullptr, on ? "JACKD_SELECTED" : "JACKD") &&
              LoadBitmap(nullptr, on ? "JACKF_SELECTED" : "JACKF"));
  SendDlgItemMessage(m_hWnd, ids::kJack[jack], BM_SETIMAGE, 0, reinterpret_cast<LPARAM>(up));
  win::UpdateWindow(GetDlgItem(ids::kJack[jack]));
}

void CTempInputDlg::OnJack(int jack) {
  const JackSelection before = m_selection;
  m_selection.click(jack, GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_CONTROL) < 0);
  for (int j = 0; j < kJacks; ++j)
    if (before.selected[j] != m_selection.selected[j]) ShowJack(j);
  UpdateRadioButtons();
}

void CTempInputDlg::UpdateRadioButtons() {
  // Cleared first because the loop below only adds checks: selected jacks of different styles
  // leave both buttons of a pair checked.
  for (int id : {ids::kAirOriginal, ids::kAirNew, ids::kMaterialOriginal, ids::kMaterialNew})
    CheckDlgButton(id, BST_UNCHECKED);
  for (int j = 0; j < kJacks; ++j) {
    if (!m_selection.selected[j]) continue;
    CheckDlgButton(m_config[2 * j].l[0] == kNewStyle ? ids::kAirNew : ids::kAirOriginal, BST_CHECKED);
    CheckDlgButton(m_config[2 * j + 1].l[0] == kNewStyle ? ids::kMaterialNew : ids::kMaterialOriginal, BST_CHECKED);
  }
  const BOOL any = m_selection.any();
  for (int id : {ids::kAirOriginal, ids::kAirNew, ids::kMaterialOriginal, ids::kMaterialNew})
    win::EnableWindow(GetDlgItem(id), any);
}

void CTempInputDlg::OnStyle(int control) {
  const bool air = control == ids::kAirOriginal || control == ids::kAirNew;
  const int32_t style = control == ids::kAirNew || control == ids::kMaterialNew ? kNewStyle : kOriginalStyle;
  // Index 3, the fourth jack, has its air style in record 6 and its material style in record 7.
  for (int j = 0; j < kJacks; ++j)
    if (m_selection.selected[j]) m_config[2 * j + (air ? 0 : 1)].l[0] = style;
  if (m_selection.any()) EnableWriteRestore(true);
}

void CTempInputDlg::EnableWriteRestore(bool on) {
  win::EnableWindow(GetDlgItem(ids::kWrite), on);
  win::EnableWindow(GetDlgItem(ids::kRestore), on);
}

void CTempInputDlg::Disconnect() {
  // Only an accepted request has a completion to come; counting a refused one would make the next
  // dialog swallow its own result.
  if (m_tracker.Disconnect() == TRACKER_PENDING) m_unclaimed.add();
}

void CTempInputDlg::OfferReconnect() {
  Disconnect();
  if (MessageBoxRes(m_hWnd, text::kReconnect, text::kCaptionCommError, MB_YESNO | MB_ICONSTOP) == IDYES)
    PostMessage(WM_CONNECT, 1);
  else
    EndDialog(IDCANCEL);
}

void CTempInputDlg::Restore() {
  // Cleared before the read, so that a read given up or failed is tried again at the next
  // connection.
  m_configRead = false;
  CTransferDlg read(m_tracker, m_unclaimed, valueNames(), kRecords, m_config, false);
  if (read.DoModal() != IDOK) return;
  if (read.m_result == TRACKER_OK) {
    UpdateRadioButtons();
    EnableWriteRestore(false);
    m_configRead = true;
  } else if (read.m_result == TRACKER_RESET) {
    OfferReconnect();
  } else {
    MessageBoxRes(m_hWnd, text::kReadFailed, text::kCaptionCommError, MB_OK);
  }
}

bool CTempInputDlg::Write() {
  CTransferDlg write(m_tracker, m_unclaimed, valueNames(), kRecords, m_config, true);
  if (write.DoModal() != IDOK) return false;
  if (write.m_result == TRACKER_OK) {
    // The tracker now holds what m_config holds, so nothing is left to write or restore.
    EnableWriteRestore(false);
    return true;
  }
  if (write.m_result == TRACKER_RESET) OfferReconnect();
  else MessageBoxRes(m_hWnd, text::kWriteFailed, text::kCaptionCommError, MB_OK);
  return false;
}

void CTempInputDlg::OnOK() {
  if (IsWindowEnabled(GetDlgItem(ids::kWrite))) {
    const int answer = MessageBoxRes(m_hWnd, text::kNotSaved, text::kCaptionNotSaved, MB_YESNOCANCEL | MB_ICONQUESTION);
    // IDNO passes both tests and closes the dialog without writing.
    if (answer == IDCANCEL) return;
    // A failed write keeps the dialog (and the changes) open; its box has said why.
    if (answer == IDYES && !Write()) return;
  }
  EndDialog(IDOK);
}

}  // namespace vorn::qtherm
