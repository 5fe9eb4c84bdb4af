// Entries to the procedure dialogs opened by the menus and checks.
#include "vorn/qtune/later_dialogs.h"

#include "vorn/qtune/after_dialogs.h"
#include "vorn/qtune/interim_test.h"
#include "vorn/qtune/r0_dialog.h"
#include "vorn/qtune/squareness_dialogs.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tac_dialog.h"

namespace vorn::qtune {

// Sends each request for a procedure dialog to a hook if one is set, and otherwise to the real
// dialog or function. The hooks sit in one function-local static, built on first use and changed
// through the returned reference. They are looked up at every call, and a hook's result goes back
// unchanged, so a hook replaces its dialog completely.
DialogHooks& ProcedureDialogHooks() {
  static DialogHooks h;
  return h;
}

// The result is that of DoModal or the hook; CSequenceDlg::RunStep compares it with IDCANCEL to
// stop its sequence.
win::INT_PTR RunTacDialog(win::CWnd* parent, int mode, int racDone, int part) {
  if (ProcedureDialogHooks().tac) return ProcedureDialogHooks().tac(parent, mode, racDone, part);
  CTacDlg dlg(mode, racDone, part, parent);
  return dlg.DoModal();
}

win::INT_PTR RunInterimTestDialog(win::CWnd* parent, int choice) {
  if (ProcedureDialogHooks().interimTest) return ProcedureDialogHooks().interimTest(parent, choice);
  return RunInterimTest(parent, choice);
}

win::INT_PTR RunItAfterRacDialog(win::CWnd* parent) {
  if (ProcedureDialogHooks().itAfterRac) return ProcedureDialogHooks().itAfterRac(parent);
  CItAfterRacDlg dlg(parent);
  return dlg.DoModal();
}

win::INT_PTR RunR0Dialog(win::CWnd* parent) {
  if (ProcedureDialogHooks().r0) return ProcedureDialogHooks().r0(parent);
  CR0Dlg dlg(parent);
  return dlg.DoModal();
}

win::INT_PTR RunSquarenessMenuDialog(win::CWnd* parent) {
  if (ProcedureDialogHooks().squarenessMenu) return ProcedureDialogHooks().squarenessMenu(parent);
  CSquarenessMenuDlg dlg(parent);
  return dlg.DoModal();
}

// The array parameter is really a pointer, so the hook or SaveKinematicModel works on the caller's
// own values.
int SaveKinematicModelToFile(double aim[kAimCount]) {
  if (ProcedureDialogHooks().saveKinematicModel) return ProcedureDialogHooks().saveKinematicModel(aim);
  return SaveKinematicModel(aim);
}

}  // namespace vorn::qtune
