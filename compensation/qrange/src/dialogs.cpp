// Qrange's secondary dialogs and boxes.
#include "dialogs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vorn/qrange/app.h"
#include "win/process.h"
#include "win/resources.h"

namespace vorn::qrange {

using namespace win;

std::string TargetDisplayName(int type) {
  // Types 0 to 4 index consecutive strings. Other values, such as the 5 ReadTargetType returns on
  // failure, give an empty name.
  if (type < 0 || type >= kTargetTypes) return "";
  return vorn::ui::LoadStr(text::kTargetName0 + static_cast<unsigned>(type));
}

std::string TextWith(unsigned id, const std::string& arg) {
  std::string s;
  // If formatting fails, the unformatted string is used, so the user still sees the message.
  if (!vorn::ui::FormatRes(s, id, "%s", arg.c_str())) s = vorn::ui::LoadStr(id);
  return s;
}

// An empty t means the text is loaded by textId. The id also goes into the caption, so text 1020
// would appear under "Error (1020)".
int ShowError(HWND owner, unsigned textId, const std::string& t) {
  return vorn::ui::MessageBoxIds(owner, t.empty() ? vorn::ui::LoadStr(textId) : t,
                                 ProgramText(text::kErrorCaption, static_cast<int>(textId)), MB_OK | MB_ICONSTOP,
                                 textId, 0);
}

std::string AppName() {
  const CWinApp* app = AfxGetApp();
  return app && !app->m_pszAppName.empty() ? app->m_pszAppName : "Qrange";
}

// Returns the pressed button, which OnCancel of the results dialog compares with IDYES. Unlike
// ShowError, the caption is the program name.
int AskApp(HWND owner, unsigned textId, UINT type, const std::string& t) {
  return vorn::ui::MessageBoxIds(owner, t.empty() ? vorn::ui::LoadStr(textId) : t, AppName(), type, textId, 0);
}

int ShowWarning(HWND owner, unsigned textId, UINT buttons, const std::string& t) {
  // The warning icon is added here, so callers pass only the button flags.
  return vorn::ui::MessageBoxIds(owner, t.empty() ? vorn::ui::LoadStr(textId) : t,
                                 ProgramText(text::kWarningCaption, static_cast<int>(textId)),
                                 buttons | MB_ICONWARNING, textId, 0);
}

// ---- target combo and pickers ----

void CTargetCombo::Fill(int current) {
  // Emptying the list first lets Fill run again without doubling the rows.
  SendDlgItemMessage(dlg_, id_, CB_RESETCONTENT, 0, 0);
  // Rows appear in this order, and type 1, the mirror, is not offered.
  const int order[] = {0, 3, 2, 4};
  // A current type that is not listed, such as 1 or 5, leaves the first row selected.
  int select = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string name = TargetDisplayName(order[i]);
    const LRESULT at = SendDlgItemMessage(dlg_, id_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    // Row and type differ (the second row added is type 3), so the type is stored with the item
    // and Selection reads it back from there.
    SendDlgItemMessage(dlg_, id_, CB_SETITEMDATA, static_cast<WPARAM>(at), order[i]);
    if (order[i] == current) select = i;
  }
  SendDlgItemMessage(dlg_, id_, CB_SETCURSEL, static_cast<WPARAM>(select), 0);
}

int CTargetCombo::Selection() const {
  const LRESULT sel = SendDlgItemMessage(dlg_, id_, CB_GETCURSEL, 0, 0);
  // With nothing selected the answer is type 0, the same one Fill falls back to.
  if (sel == CB_ERR) return 0;
  return static_cast<int>(SendDlgItemMessage(dlg_, id_, CB_GETITEMDATA, static_cast<WPARAM>(sel), 0));
}

BOOL CTargetPickDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CTargetCombo(m_hWnd, ids::kCombo).Fill(m_type);
  return TRUE;
}

void CTargetPickDlg::OnOK() {
  // m_type changes only on OK; after a cancel it still holds the type the dialog was opened with.
  m_type = CTargetCombo(m_hWnd, ids::kCombo).Selection();
  EndDialog(IDOK);
}

// ---- offset ----

COffsetDlg::COffsetDlg(int current, bool perTarget, CWnd* parent)
    : CDialog(ids::kOffsetDialog, parent), m_choice(current), perTarget_(perTarget) {
  OnCommand(ids::kAllTargets, [this] { win::EnableWindow(GetDlgItem(ids::kCombo), FALSE); });
  OnCommand(ids::kOneTarget, [this] {
    // On a controller without per-target support the combo stays disabled whichever button is
    // clicked.
    if (perTarget_) win::EnableWindow(GetDlgItem(ids::kCombo), TRUE);
  });
}

BOOL COffsetDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CTargetCombo(m_hWnd, ids::kCombo).Fill(m_choice);
  CheckDlgButton(ids::kAllTargets, BST_CHECKED);
  CheckDlgButton(ids::kOneTarget, BST_UNCHECKED);
  win::EnableWindow(GetDlgItem(ids::kCombo), FALSE);
  // Without per-target support only the all-targets button can be chosen, so OnOK then yields
  // kAllTargets.
  if (!perTarget_) win::EnableWindow(GetDlgItem(ids::kOneTarget), FALSE);
  return TRUE;
}

void COffsetDlg::OnOK() {
  m_choice = IsDlgButtonChecked(ids::kAllTargets) ? kAllTargets : CTargetCombo(m_hWnd, ids::kCombo).Selection();
  // The whole field must be one finite number: anything else would be added to the offset.
  const std::string field = GetDlgItemText(ids::kOffsetValue);
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // "0.5" followed by blanks passes. An empty field and "0.5mm" fail on the end pointer, and "inf"
  // or "nan" on isfinite.
  if (end == field.c_str() || !end || *end != '\0' || !std::isfinite(v)) {
    ShowError(m_hWnd, text::kOffsetNotNumber);
    // The dialog stays open so the entry can be corrected, and m_value keeps its former value.
    return;
  }
  m_value = v;
  EndDialog(IDOK);
}

// ---- save wait ----

CSaveWaitDlg::CSaveWaitDlg(AdmTracker& tracker, CWnd* parent)
    : CDialog(ids::kSaveWaitDialog, parent), tracker_(tracker) {
  OnTimer([this](UINT_PTR id) {
    // Each tick asks whether the controller is idle, so the window stays responsive during the
    // save instead of blocking in WaitTillComplete.
    if (id != 5 || !tracker_.GetStatus()) return;
    // Stopping the timer first keeps a later tick from ending the dialog again.
    KillTimer(5);
    EndDialog(IDOK);
  });
}

BOOL CSaveWaitDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The save is started before the timer, so the first poll comes 200 ms after the command. Its
  // result is not kept here; OnAdjustOffset reads the last error once the dialog has closed.
  tracker_.SaveConfig();
  SetTimer(5, 200);
  return TRUE;
}

// ---- target choice ----

CTargetDlg::CTargetDlg(AdmTracker& tracker, CWnd* parent) : CDialog(ids::kTargetDialog, parent), tracker_(tracker) {
  // This waits for a controller read, so the tracker should be logged in before the dialog is
  // built. On failure current_ is 5, which matches no row in Refresh.
  current_ = tracker_.ReadTargetType();
  m_chosen = current_;
  OnCommand(ids::kCompensate, [this] { OnCompensate(ids::kPickCompensate, IDOK); });
  // The caller tells the two actions apart by the dialog result: IDOK to compensate, 4 to show the
  // stored result. In both cases m_chosen holds the type.
  OnCommand(ids::kShowStored, [this] { OnCompensate(ids::kPickStored, 4); });
  OnCommand(ids::kSetTarget, [this] { OnSetTarget(); });
  OnCommand(ids::kAdjustOffset, [this] { OnAdjustOffset(); });
}

BOOL CTargetDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  Refresh();
  if (!tracker_.perTargetCapable()) win::EnableWindow(GetDlgItem(ids::kSetTarget), FALSE);
  return TRUE;
}

void CTargetDlg::Refresh() {
  const struct {
    int type, compensated, current;
  } rows[] = {{0, ids::kCompensated0, ids::kCurrent0},
              {2, ids::kCompensated2, ids::kCurrent2},
              {3, ids::kCompensated3, ids::kCurrent3},
              {4, ids::kCompensated4, ids::kCurrent4}};
  for (const auto& r : rows) {
    // Both marks are cleared first because Refresh runs again after OnSetTarget, when the old
    // current mark may no longer apply.
    SetDlgItemText(r.compensated, "");
    SetDlgItemText(r.current, "");
    if (!tracker_.perTargetCapable()) continue;
    // Each row costs a controller read that is waited for, so one refresh makes four in turn.
    if (tracker_.IsTargetCompensated(r.type)) vorn::ui::SetDlgItemTextRes(m_hWnd, r.compensated, text::kCompensated);
    if (r.type == current_) vorn::ui::SetDlgItemTextRes(m_hWnd, r.current, text::kCurrent);
  }
}

void CTargetDlg::OnCompensate(UINT templateId, int result) {
  if (tracker_.perTargetCapable()) {
    CTargetPickDlg pick(templateId, current_, this);
    // Cancelling the picker returns to this dialog with m_chosen unchanged.
    if (pick.DoModal() != IDOK) return;
    m_chosen = pick.m_type;
  } else {
    // Without per-target support there is nothing to pick, and type 0 is used.
    m_chosen = 0;
  }
  EndDialog(result);
}

void CTargetDlg::OnSetTarget() {
  CTargetPickDlg pick(ids::kPickSet, current_, this);
  if (pick.DoModal() != IDOK) return;
  m_chosen = pick.m_type;
  const int immediate = tracker_.SelectTarget(m_chosen);
  int rc = immediate;
  // SelectTarget only starts the command, so its real outcome is known after the wait. A failed
  // start skips the wait and keeps its own code.
  if (rc == 0) {
    tracker_.WaitTillComplete();
    rc = tracker_.GetLastError();
  }
  if (rc != 0) ShowError(m_hWnd, text::kSetTargetFailed);
  else AskApp(m_hWnd, text::kSetTargetDone, MB_OK | MB_ICONINFORMATION);
  // The type is read back even after a failure, so the marks follow what the controller reports
  // rather than what was picked.
  current_ = tracker_.ReadTargetType();
  Refresh();
  Invalidate();
}

void CTargetDlg::OnAdjustOffset() {
  COffsetDlg offset(current_, tracker_.perTargetCapable(), this);
  if (offset.DoModal() != IDOK) return;
  m_chosen = offset.m_choice;
  // The offset is changed first and the configuration saved afterwards; if the change fails, no
  // save is started.
  if (tracker_.AddToOffset(offset.m_choice, offset.m_value) != 0) {
    ShowError(m_hWnd, text::kOffsetFailed);
    return;
  }
  CSaveWaitDlg wait(tracker_, this);
  wait.DoModal();
  // The wait dialog closes as soon as the controller is idle, whether or not the save worked, so
  // success is judged by the last error.
  if (tracker_.GetLastError() != 0) ShowError(m_hWnd, text::kSaveFailed);
  else AskApp(m_hWnd, text::kOffsetDone, MB_OK | MB_ICONINFORMATION);
}

// ---- results ----

CResultsDlg::CResultsDlg(const AdmResults& results, bool stored, std::string date, int targetType, CWnd* parent)
    : CDialog(ids::kResultsDialog, parent), results_(results), stored_(stored), date_(std::move(date)),
      type_(targetType) {
  OnCommand(ids::kView, [] {
    vorn::ui::SpawnProgram(IniText(ini::kViewer), {DataFile(ini::kViewFile)}, false);
  });
}

BOOL CResultsDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  vorn::ui::SetDlgItemTextRes(m_hWnd, ids::kMode, stored_ ? text::kStoredResult : text::kNewResult);
  SetDlgItemText(ids::kTargetText, TargetDisplayName(type_));
  if (stored_) {
    // For a stored result this field shows the record's date; only a new result is tested against
    // the limits.
    Item(ids::kVerdict).SetCaption(date_);
    win::EnableWindow(GetDlgItem(ids::kView), FALSE);
  } else {
    // The limits are read from the settings each time the dialog opens, so edited values apply the
    // next time.
    Item(ids::kVerdict).SetCaptionRes(Passes(results_, PassLimits::FromIni()) ? text::kPassed : text::kFailed);
  }
  const std::pair<int, double> fields[] = {{ids::kFineStd, results_[kFineStdDev]},
                                           {ids::kFineMax, results_[kFineMaxRes]},
                                           {ids::kCoarseStd, results_[kCoarseStdDev]},
                                           {ids::kCoarseMax, results_[kCoarseMaxRes]}};
  char b[64];
  for (const auto& [id, v] : fields) {
    // Six decimals, right-aligned in 15 places: 0.00125 is shown as 0.001250 with seven blanks
    // before it.
    std::snprintf(b, sizeof b, "%15.6f", v);
    SetDlgItemText(id, b);
  }
  return TRUE;
}

void CResultsDlg::OnCancel() {
  // Any answer other than Yes leaves the results open.
  if (AskApp(m_hWnd, text::kConfirmCancel, MB_YESNO | MB_ICONQUESTION) == IDYES)
    EndDialog(IDCANCEL);
}

// ---- about ----

BOOL CAboutDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(ids::kAboutText, VersionText());
  return TRUE;
}

}  // namespace vorn::qrange
