// The service lock (Password Entry) and the Modify Item dialog.
#include "dialogs.h"
#include "texts.h"
#include "vorn/qkine/service_lock.h"
#include "win/resources.h"

namespace vorn::qkine {

using namespace win;

namespace {
// Guards and edits single values. CPasswordDlg draws its answer once when built, shows the
// matching key, and takes either the answer or the master code; a wrong entry disables OK until
// the timer enables it again. CModifyDlg only carries a label and a number.
constexpr UINT_PTR kPauseTimer = 1;
}  // namespace

CPasswordDlg::CPasswordDlg(std::string masterCode)
    : CDialog(ids::kLockDialog), m_master(std::move(masterCode)), m_answer(DrawLockAnswer()) {
  OnTimer([this](UINT_PTR id) {
    if (id != kPauseTimer) return;
    KillTimer(kPauseTimer);
    win::EnableWindow(GetDlgItem(IDOK), TRUE);
  });
}

BOOL CPasswordDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(ids::kKey, LockKey(m_answer));
  return TRUE;
}

void CPasswordDlg::OnOK() {
  // The Enter key can reach this with the button disabled, so the button's state doubles as the
  // pause flag.
  if (!win::IsWindowEnabled(GetDlgItem(IDOK))) return;  // still pausing after a wrong entry
  const std::string entered = GetDlgItemText(ids::kPassword);
  // An empty master code is skipped, or an empty entry would match it.
  if ((!m_master.empty() && entered == m_master) || entered == m_answer) {
    EndDialog(IDOK);
    return;
  }
  vorn::ui::MessageBoxRes(m_hWnd, text::kInvalidPassword, text::kCaptionError, MB_OK | MB_ICONSTOP);
  SetDlgItemText(ids::kPassword, "");
  // Each wrong entry makes the next one wait longer.
  win::EnableWindow(GetDlgItem(IDOK), FALSE);
  SetTimer(kPauseTimer, LockPauseMs(++m_wrong));
}

CModifyDlg::CModifyDlg(std::string label, double value)
    : CDialog(ids::kModifyDialog), m_value(value), m_label(std::move(label)) {}

void CModifyDlg::DoDataExchange(CDataExchange* dx) {
  if (!dx->m_bSaveAndValidate) SetDlgItemText(ids::kItem, m_label);
  DDX_Text(dx, ids::kValue, m_value);
}

}  // namespace vorn::qkine
