// Entries to the procedure dialogs the menus and checks open: the TAC (131), the interim test
// (150), the interim test after routine aim compensation (178), the R0 and axis-offset
// procedure (174), the squareness menu (218), and the kinematic model's save into the tracker
// configuration file. Each entry runs its dialog modally and returns the dialog's result.
//
// Where an entry's hook is set (tests), the hook runs instead; without one each entry runs its
// dialog class.
#pragma once
#include <functional>

#include "vorn/qtune/tracker_helpers.h"
#include "win/afx.h"

namespace vorn::qtune {

struct DialogHooks {
  std::function<win::INT_PTR(win::CWnd* parent, int mode, int racDone, int part)> tac;
  std::function<win::INT_PTR(win::CWnd* parent, int choice)> interimTest;
  std::function<win::INT_PTR(win::CWnd* parent)> itAfterRac;
  std::function<win::INT_PTR(win::CWnd* parent)> r0;
  std::function<win::INT_PTR(win::CWnd* parent)> squarenessMenu;
  std::function<int(double aim[kAimCount])> saveKinematicModel;
};
// The process's hooks (all empty at start).
DialogHooks& ProcedureDialogHooks();

// TAC with mode (choice 1..5), routine aim compensation done (0/1) and part (0 both parts).
win::INT_PTR RunTacDialog(win::CWnd* parent, int mode, int racDone, int part);
win::INT_PTR RunInterimTestDialog(win::CWnd* parent, int choice);
win::INT_PTR RunItAfterRacDialog(win::CWnd* parent);
win::INT_PTR RunR0Dialog(win::CWnd* parent);
win::INT_PTR RunSquarenessMenuDialog(win::CWnd* parent);
// Writes the 67 aim parameters into model slot 0's tracker configuration file (the previous
// file kept as its backup): 1 when saved, 2 when not.
int SaveKinematicModelToFile(double aim[kAimCount]);

}  // namespace vorn::qtune
