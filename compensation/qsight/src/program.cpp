// Qsight's main window, dialogs and the engine's texts.
#include "vorn/qsight/program.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <cstdio>
#include <string>

#include "Qaim32.h"
#include "Qconf32.h"
#include "Qlink32.h"
#include "vorn/qsight/commands.h"
#include "vorn/qsight/procedure.h"
#include "vorn/qtune/tracker_helpers.h"
#include "win/profile.h"
#include "win/resources.h"

namespace vorn::qsight {

namespace {

using namespace win;

// Holds the window, the dialogs and the tracker session around the compensation. QsightMain loads
// the dialog resources, creates the window and pumps messages; creation posts a start message,
// login opens the session and runs the whole procedure inside that message, and the posted
// WM_CLOSE leads to logout and the end of the loop. The procedure talks to the user through the
// dialog helpers here, and the engine does so through QsightEngineCallback. Session, status dialog
// and failure flag are shared in g_program, the running solution in g_solve.
constexpr const char* kClassName = "Routine Aim Compensation";
constexpr const char* kTitle = "Routine Aim Compensation - Version 1.2";
constexpr const char* kDefaultAddress = "127.0.0.1";
// The leading ".\\" is needed: the profile functions look for a bare file name in the Windows
// folder.
constexpr const char* kIniPath = ".\\cal.ini";
constexpr UINT kStartMessage = WM_USER;
constexpr UINT kSolveMessage = WM_APP + 1;  // clear of the dialog messages at WM_USER
constexpr int kDesktopWidth = 1280, kDesktopHeight = 1024;

ProgramState g_program;

// Centres on the fixed desktop size, not on the real screen. A 400 by 300 dialog goes to (440,
// 362).
void centre(HWND dlg) {
  RECT r{};
  GetWindowRect(dlg, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  MoveWindow(dlg, (kDesktopWidth - w) / 2, (kDesktopHeight - h) / 2, w, h, FALSE);
}

// Link between the solving dialog and solveProgress, which receives nothing but a text from the
// solver.
struct SolveState {
  SolveArgs* args = nullptr;
  HWND dialog = nullptr;
  bool cancel = false;
};
SolveState g_solve;

// Called by the solver while it occupies the thread. It shows the text and then handles the
// waiting messages, without which a click on Cancel would not be noticed. Returns 1 after a cancel
// or WM_QUIT, else 0.
int solveProgress(const char* text) {
  if (g_solve.dialog) SetDlgItemText(g_solve.dialog, kStatusText, text ? text : "");
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The quit message has been taken from the queue, so it is posted again for the outer
      // message loop, with its exit code.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return 1;
    }
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  return g_solve.cancel ? 1 : 0;
}

// Gives the text of the steps that are plain failures. Null means there is none, and the callback
// then answers 0 without a box.
const char* stepText(int step) {
  switch (step) {
    case kStepAzEncoder: return "Azimuth encoder failure.";
    case kStepElEncoder: return "Elevation encoder failure.";
    case kStepIfmHardware: return "Interferometer hardware failure.";
    case kStepAzInvalid: return "Azimuth is invalid ... exit and reinitialize tracker with start command.";
    case kStepElInvalid: return "Elevation invalid ... exit and reinitialize tracker with start command.";
    default: return nullptr;
  }
}

// Runs the whole session from the start message: connect, log in, prepare the tracker, run the
// compensation, then ask the window to close. The early exits set the failed flag, which
// WM_DESTROY turns into exit code 1.
void login(HWND hwnd) {
  ProgramState& p = g_program;
  auto fail = [hwnd](const char* text) {
    g_program.failed = true;
    ShowError(hwnd, text);
    DestroyWindow(hwnd);
  };
  if (qlinkvbInit() != 1) return fail("Failed to initialize tracker services");
  p.session = qlinkCreateSession();
  if (!p.session) return fail("Failed to open tracker session");
  if (p.address.empty()) {
    char buf[16] = {};
    GetProfileString("VornKestrova", "IP", kDefaultAddress, buf, sizeof buf);
    p.address = buf;
  }
  // The supervisor account is a setting of ".\\cal.ini" (as Qtune's); it is never shown.
  char user[64] = {}, password[64] = {};
  GetPrivateProfileString("Gen", "SupervisorUser", "SUPERVIS", user, sizeof user, kIniPath);
  GetPrivateProfileString("Gen", "SupervisorPassword", "", password, sizeof password, kIniPath);
  const int login = qlinkLogin(p.session, p.address.c_str(), user, password);
  std::fill(std::begin(password), std::end(password), '\0');
  if (login != 0) {
    qlinkCloseSession(p.session);
    p.session = 0;
    // The Part's text first, then what failed and what to change.
    const std::string text = "Failed to log in\n\n" + p.address + ": " + qlink::errorText(login) + " (code " +
                             std::to_string(login) +
                             ").\nCheck the address (the argument, else win.ini [VornKestrova] IP) and the account "
                             "(.\\cal.ini [Gen] SupervisorUser, SupervisorPassword).";
    return fail(text.c_str());
  }
  // When the controller keeps the model, its kinematics must be read before measuring, so a
  // failure ends the run.
  if (qlinkAreUsingTCUModel(p.session) && ReadTcuKinematics(p.session) != 0) {
    // Logged in: the session is logged out and closed on this road too.
    g_program.failed = true;
    ShowError(hwnd, "Failed to read TCU");
    if (qlinkLogout(p.session) == 0) qtune::WaitForTracker(p.session);
    qlinkCloseSession(p.session);
    p.session = 0;
    DestroyWindow(hwnd);
    return;
  }
  p.admPresent = qlinkIsADMPresent(p.session) != 0;
  p.savedAdm = 0;
  if (p.admPresent) {
    // Remembers the setting and then writes 0 for the time of the measurements. If it cannot be
    // read it counts as 0, and logout then leaves it alone.
    if (ReadAdmParameter(p.session, &p.savedAdm) != 0) p.savedAdm = 0;
    WriteAdmParameter(p.session, 0);
  }
  // The box is modal, so nothing below starts until the user has closed it.
  ShowErrorF(hwnd, "Logged in at address %s", p.address.c_str());
  qlinkRetraceCompDisable(p.session, 1);
  qlinkTempCompDisable(p.session, 1);
  RunAimCompensation(hwnd, kIniPath);
  // Posted, not called, so that login returns before logout begins.
  PostMessage(hwnd, WM_CLOSE, 0, 0);
}

// Brings the tracker back to its resting state and ends the session. Without a session it only
// destroys the window.
void logout(HWND hwnd) {
  ProgramState& p = g_program;
  if (p.session) {
    SetTrackerState(p.session, 31);
    // Waits only for a command that was accepted; after a refused one there is nothing to wait
    // for.
    if (qlinkServo(p.session, "TRACK") == 0) qtune::WaitForTracker(p.session);
    if (qlinkHome(p.session, "FRONT") == 0) qtune::WaitForTracker(p.session);
    if (p.savedAdm != 0) WriteAdmParameter(p.session, 1);
    // A chain: each later call runs only if the one before succeeded. The session number is
    // cleared only when the whole chain went through.
    bool ok = qlinkLogout(p.session) == 0;
    ok = ok && qtune::WaitForTracker(p.session) == 0;
    ok = ok && qlinkCloseSession(p.session) == 0;
    if (ok) p.session = 0;
    ShowError(hwnd, ok ? "Logged out successfully" : "Logout completed in error");
  }
  DestroyWindow(hwnd);
}

}  // namespace

ProgramState& Program() { return g_program; }

// The text travels as the dialog's parameter without a copy. That works because the call returns
// only after the box is closed.
void ShowError(HWND owner, const char* text) {
  DialogBoxParam(nullptr, MAKEINTRESOURCE(DLG_CALREPORTERROR), owner, ReportErrorDlgProc,
                 reinterpret_cast<LPARAM>(text));
}

void ShowErrorF(HWND owner, const char* format, ...) {
  // Longer messages are cut to 511 characters.
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  ShowError(owner, buf);
}

// The kind selects the buttons: 0 for OK and Cancel, 1 for these and Skip, 2 for Yes and No.
// Returns the id of the pressed button; another kind gives 0, which is no button's id.
int AskUser(HWND owner, const char* text, int kind) {
  static const int kTemplates[3] = {DLG_CALUSERREPLYOKCANCEL, DLG_CALUSERREPLYOKCANCELSKIP, DLG_CALUSERREPLYYESNO};
  if (kind < 0 || kind > 2) return 0;
  return static_cast<int>(DialogBoxParam(nullptr, MAKEINTRESOURCE(static_cast<UINT>(kTemplates[kind])), owner,
                                         UserReplyDlgProc, reinterpret_cast<LPARAM>(text)));
}

// Creates a modeless dialog, so the caller goes on working while it is shown. StatusDlgProc has
// already noted it in g_program when this returns. Null on failure; CloseStatusDialog accepts
// that.
HWND OpenStatusDialog(HWND owner, const char* text) {
  HWND dlg = CreateDialogParam(nullptr, MAKEINTRESOURCE(DLG_CALSTATUS), owner, StatusDlgProc, 0);
  if (dlg && text) SetDlgItemText(dlg, kStatusText, text);
  return dlg;
}

void CloseStatusDialog(HWND dialog) {
  if (dialog && IsWindow(dialog)) DestroyWindow(dialog);
}

// A modeless dialog gets its keyboard handling, such as Tab and Esc, only if the message loop
// offers it the messages. True means the message has been dealt with and must not be dispatched
// again.
bool IsStatusDialogMessage(MSG* msg) {
  return g_program.statusDialog && IsWindow(g_program.statusDialog) && IsDialogMessage(g_program.statusDialog, msg);
}

// Answers the engine's three kinds of call: 0 shows the text of a command, 1 asks or informs the
// user about a step, 2 decides about an error. The result 0 means go on, or repeat after an error;
// -1 and -2 mean give up.
int QsightEngineCallback(int kind, int step, int command, HWND status) {
  HWND owner = nullptr;
  switch (kind) {
    case 0:
      if (const char* text = CommandText(command); text && status) SetDlgItemText(status, kStatusText, text);
      return 0;
    case 1:
      switch (step) {
        case kStepPlaceAmm:
          return AskUser(owner, "Place the AMM on the laser aperture.", 0) == IDOK ? 0 : -2;
        case kStepPlaceAmr:
          return AskUser(owner, "Place the AMR on the laser aperture.", 0) == IDOK ? 0 : -2;
        case kStepRemoveTarget:
          return AskUser(owner, "Remove the target from the laser aperture.", 0) == IDOK ? 0 : -2;
        case kStepIfmInvalid: {
          unsigned st = 0;
          qlinkGetStatus(Engine().session, &st);
          // Status bit 0x08 selects the hint about the weather sensors; without it the laser is
          // named.
          ShowError(owner, (st & 0x08) ? "Interferometer invalid ... check weather sensors.\n"
                                         "Also, check target for cleanliness and correct mounting."
                                       : "Interferometer invalid ... check laser stability.");
          return -2;
        }
        case kStepIntensity:
          return AskUser(owner,
                         "Warning: check AMR and AMM tools to ensure cleanliness.\n"
                         "Beam intensity from AMR was larger than AMM.",
                         0) == IDOK
                     ? 0
                     : -1;
        default:
          if (const char* text = stepText(step)) {
            ShowError(owner, text);
            return -2;
          }
          return 0;
      }
    case 2: {
      const int error = qlinkGetLastError(Engine().session);
      // With no tracker error recorded there is nothing to offer a retry for.
      if (error == 0) return -2;
      if (status) SetDlgItemText(status, kStatusText, "Handling error...");
      const char* text = nullptr;
      switch (error) {
        case 1001: text = "Command not started!"; break;
        case 1002: text = "Locked out by another user!"; break;
        case 1005:
        case 4: text = "Communication failure!"; break;
        case 1015: text = "Device is busy!"; break;
        case 9: text = "Aborted by user."; break;
        default: break;
      }
      // The errors with a fixed text end the step without a question. The others are judged by the
      // tracker's status below.
      if (text) {
        ShowError(owner, text);
        return -2;
      }
      unsigned st = 0;
      qlinkGetStatus(Engine().session, &st);
      // Only here can the user ask for a repeat: with bit 0x02 set, Yes gives 0 and the failed
      // step runs again.
      if (st & 0x02) return AskUser(owner, "Warning: error detected.\n\nRetry?", 2) == IDYES ? 0 : -1;
      ShowError(owner, "Target not found!");
      return -2;
    }
    default:
      (void)command;
      return 0;
  }
}

INT_PTR ReportErrorDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    centre(dlg);
    SetDlgItemText(dlg, kMessageText, reinterpret_cast<const char*>(lParam));
    return TRUE;
  }
  // Only OK closes the box. Esc arrives as IDCANCEL and is ignored.
  if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
    EndDialog(dlg, 1);
    return TRUE;
  }
  return FALSE;
}

INT_PTR UserReplyDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    centre(dlg);
    SetDlgItemText(dlg, kMessageText, reinterpret_cast<const char*>(lParam));
    return TRUE;
  }
  if (msg == WM_COMMAND) {
    const int id = LOWORD(wParam);
    // The standard ids for OK, Cancel, Retry, Ignore, Yes and No; 3, Abort, is not accepted. The
    // id itself becomes the result of AskUser.
    if (id == 1 || id == 2 || id == 4 || id == 5 || id == 6 || id == 7) {
      EndDialog(dlg, id);
      return TRUE;
    }
  }
  return FALSE;
}

INT_PTR StatusDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      centre(dlg);
      g_program.statusDialog = dlg;
      return TRUE;
    case WM_DESTROY:
      // Cleared only if this dialog is still the noted one, so that the end of an older dialog
      // does not hide a newer one.
      if (g_program.statusDialog == dlg) g_program.statusDialog = nullptr;
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL) {
        // Cancel does not close the dialog. It aborts the tracker's command if the status call
        // returns 1, and the code that opened the dialog closes it later.
        if (qlinkGetStatus(g_program.session, nullptr) == 1) qlinkAbort(g_program.session);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR OkCancelDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    centre(dlg);
    return TRUE;
  }
  if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dlg, LOWORD(wParam) == IDOK ? 1 : 2);
    return TRUE;
  }
  return FALSE;
}

INT_PTR YesNoDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    centre(dlg);
    if (HWND focus = GetDlgItem(dlg, static_cast<int>(lParam))) SetFocus(focus);
    // FALSE tells the dialog manager to leave the focus on the control chosen through lParam; TRUE
    // would move it to the default control.
    return FALSE;
  }
  if (msg == WM_COMMAND && (LOWORD(wParam) == IDYES || LOWORD(wParam) == IDNO)) {
    EndDialog(dlg, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

// Solves inside a modal dialog and ends it with 1 for a solution, or 2 for an error or a cancel.
INT_PTR AimCalCalcDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG:
      centre(dlg);
      g_solve = SolveState{reinterpret_cast<SolveArgs*>(lParam), dlg, false};
      // Posted so that the initialisation can finish before the long solution starts.
      PostMessage(dlg, kSolveMessage, 0, 0);
      return TRUE;
    case kSolveMessage: {
      SolveArgs* a = g_solve.args;
      // The solver starts from the reference parameters. Entries 51 to 53 are then replaced by the
      // retrace and temperature values just measured.
      qtune::GetReferenceAimPrms(a->block);
      a->block[51] = a->data->retraceU;
      a->block[52] = a->data->retraceV;
      a->block[53] = a->data->temperature;
      // These three point into the data set, which must not change until the solver returns.
      calBacksightStru b = a->data->backsight();
      calTestPathStru t = a->data->testPath();
      calOffAxisStru o = a->data->offAxis();
      const int model = tracker ? tracker[0].model : 7300;
      const int rc = calcRoutineAimCompPrms(model, solveProgress, &b, &t, &o, a->block);
      // Cleared first, so that a later progress call cannot write to the closing dialog.
      g_solve.dialog = nullptr;
      EndDialog(dlg, rc == 0 ? 1 : 2);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL) {
        // Only sets a flag. The solver learns of it from its next solveProgress call, and the
        // dialog ends when the solver returns.
        g_solve.cancel = true;
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

LRESULT WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      // Posted so that CreateWindowEx can return and the message loop can start before the long
      // login.
      PostMessage(hwnd, kStartMessage, 0, 0);
      return 0;
    case kStartMessage:
      login(hwnd);
      return 0;
    case WM_CLOSE:
      logout(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(g_program.failed ? 1 : 0);
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// Returns the exit code: 1 if the resources cannot be loaded, else the one carried by the quit
// message.
int QsightMain(int argc, char** argv) {
  g_program = ProgramState{};
  for (int i = 1; i < argc; ++i) {
    if (i > 1) g_program.address += ' ';
    g_program.address += argv[i];
  }
  const std::string library = std::string("QsightRes") + kLibrarySuffix;
  HMODULE resources = LoadLibraryEx(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!resources) {
    std::fprintf(stderr, "Qsight: cannot load %s: %s (it belongs beside the program)\n", library.c_str(),
                 vorn::ui::lastLoadError().c_str());
    return 1;
  }
  // Must be set before the window exists, because login opens dialogs from these resources. It is
  // reset before the library is freed.
  AfxSetResourceHandle(resources);
  WNDCLASS wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = WndProc;
  wc.lpszClassName = kClassName;
  int code = 0;
  if (RegisterClass(&wc)) {
    HWND main = CreateWindowEx(0, kClassName, kTitle, WS_VISIBLE | WS_POPUP, 0, 0, kDesktopWidth, kDesktopHeight,
                               nullptr, nullptr, nullptr, nullptr);
    if (main) {
      MSG msg;
      // GetMessage gives 0 for WM_QUIT and -1 for an error; both end the loop.
      while (GetMessage(&msg, nullptr, 0, 0) > 0) {
        if (IsStatusDialogMessage(&msg)) continue;
        TranslateMessage(&msg);
        DispatchMessage(&msg);
      }
      code = static_cast<int>(msg.wParam);
    }
    UnregisterClass(kClassName, nullptr);
  }
  AfxSetResourceHandle(nullptr);
  FreeLibrary(resources);
  return code;
}

}  // namespace vorn::qsight
