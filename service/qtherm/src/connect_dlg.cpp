// "Connect To Tracker": the address fields, Connect as the factory account, the blinking picture.
#include "dialogs.h"

namespace vorn::qtherm {

using namespace win;

namespace {
// Takes an address, starts a connection and ends when the tracker's completion arrives. While it
// waits, the dialog is the tracker's callback object; giveBack() restores the former one on
// completion and on Escape alike. IDOK means only that the attempt has ended, so the caller must
// read m_result.
constexpr UINT_PTR kBlinkTimer = 1;
constexpr UINT kBlinkMs = 500;
}  // namespace

CConnectDlg::CConnectDlg(CTracker& tracker, Unclaimed& unclaimed)
    : CDialog(ids::kConnectDialog), m_tracker(tracker), m_unclaimed(unclaimed) {
  OnCommand(ids::kConnect, [this] { OnConnect(); });
  OnTimer([this](UINT_PTR id) {
    if (id != kBlinkTimer) return;
    HWND picture = GetDlgItem(ids::kPicture);
    win::ShowWindow(picture, IsWindowVisible(picture) ? SW_HIDE : SW_SHOW);
  });
}

bool CConnectDlg::ParseCommandLine(const std::string& commandLine) {
  const auto ip = ParseDottedAddress(commandLine);
  if (ip) m_ip = *ip;
  return ip.has_value();
}

void CConnectDlg::DoDataExchange(CDataExchange* dx) {
  for (int i = 0; i < 4; ++i) {
    DDX_Text(dx, ids::kFirstField + i, m_ip[i]);
    // The range check must follow its own field's exchange, as a failure puts the focus on the
    // control exchanged last.
    DDV_MinMaxInt(dx, m_ip[i], 0, 255);
  }
}

BOOL CConnectDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_result = TRACKER_NOT_CONNECTED;
  // Must follow the base call, which fills the fields from m_ip that OnConnect reads back.
  if (m_autoConnect) OnConnect();
  return TRUE;
}

void CConnectDlg::OnConnect() {
  // Enter reaches this through OnOK even while the Connect button is disabled, hence the
  // m_connecting test.
  if (m_connecting || !UpdateData(TRUE)) return;
  const std::string host = FormatAddress(m_ip);
  const std::string password = FactoryPassword();
  const long immediate = m_tracker.Connect(TRACKER_TYPE_USER, host.c_str(), "factory", password.c_str());
  if (immediate != TRACKER_PENDING) {
    // Refused at once: no completion follows, so the refusal is the attempt's result.
    m_result = immediate;
    EndDialog(IDOK);
    return;
  }
  m_replaced = m_tracker.ChangeAsync(this);
  m_changed = true;
  m_connecting = true;
  win::EnableWindow(GetDlgItem(ids::kConnect), FALSE);
  for (int i = 0; i < 4; ++i) win::EnableWindow(GetDlgItem(ids::kFirstField + i), FALSE);
  win::ShowWindow(GetDlgItem(ids::kPicture), SW_SHOW);
  SetTimer(kBlinkTimer, kBlinkMs);
}

void CConnectDlg::giveBack() {
  if (!m_changed) return;
  m_tracker.ChangeAsync(m_replaced);
  m_changed = false;
}

void CConnectDlg::OnCommandComplete(long code) {
  // With one Disconnect outstanding, the first completion only lowers the count to 0; the second
  // is this attempt's.
  if (m_unclaimed.take() || !m_connecting) return;
  KillTimer(kBlinkTimer);
  giveBack();
  m_connecting = false;
  m_result = code;
  EndDialog(IDOK);
}

void CConnectDlg::OnCancel() {
  KillTimer(kBlinkTimer);
  if (m_connecting) m_unclaimed.add();  // its completion comes to nobody
  m_connecting = false;
  giveBack();
  EndDialog(IDCANCEL);
}

}  // namespace vorn::qtherm
