// Qsight, the routine aim compensation program: its main window, dialogs and start.
//
// QsightMain registers the window class, creates the full-screen main window and runs the
// message loop (keys of the open status dialog go through its dialog filter). The window logs
// in on its start message, runs the procedure once, restores the tracker, logs out and ends.
// The dialog templates come from the resource library "QsightRes" beside the program.
#pragma once
#include <string>

#include "win/dialog.h"

namespace vorn::qsight {

// Template and control ids.
enum Template {
  DLG_CALSTATUS = 101, DLG_CALSOLVING = 102, DLG_CALREPORTERROR = 103, DLG_CALUSERREPLYOKCANCEL = 104,
  DLG_CALUSERREPLYOKCANCELSKIP = 105, DLG_CALUSERREPLYYESNO = 106,
};
constexpr int kStatusText = 3102, kMessageText = 3106;
constexpr int kSkip = 5;

struct ProgramState {
  std::string address;
  int session = 0;
  int savedAdm = 0;
  win::HWND statusDialog = nullptr;  // the open modeless status dialog
  bool admPresent = false;
  bool failed = false;  // ended by a fatal error: the exit code is 1
};
ProgramState& Program();

// Modal error dialog with the text; returns when OK is pressed.
void ShowError(win::HWND owner, const char* text);
void ShowErrorF(win::HWND owner, const char* format, ...) __attribute__((format(printf, 2, 3)));
// kind 0 OK/Cancel, 1 OK/Cancel/Skip, 2 Yes/No: the id of the button pressed; 0 for another kind.
int AskUser(win::HWND owner, const char* text, int kind);
// The modeless status dialog with a text (null when it cannot be made), and its end.
win::HWND OpenStatusDialog(win::HWND owner, const char* text);
void CloseStatusDialog(win::HWND dialog);
// The main loop's filter: true when msg went to the open status dialog.
bool IsStatusDialogMessage(win::MSG* msg);

// The engine's callback: status texts, step prompts and messages, error messages.
int QsightEngineCallback(int kind, int step, int command, win::HWND status);

struct AimDataSet;
// DLG_CALSOLVING's creation parameter.
struct SolveArgs {
  AimDataSet* data;
  double* block;
};

win::INT_PTR AimCalCalcDlgProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::INT_PTR OkCancelDlgProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::INT_PTR ReportErrorDlgProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::INT_PTR StatusDlgProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::INT_PTR UserReplyDlgProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::INT_PTR YesNoDlgProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::LRESULT WndProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);

// The whole program: argv[1...] joined is the tracker address. The exit code of the loop.
int QsightMain(int argc, char** argv);

}  // namespace vorn::qsight
