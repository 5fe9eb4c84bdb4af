// Dialogs built from templates of the resource library, on the platform's windows and message
// queue. A dialog and each of its controls are windows; modal dialogs run a loop that pumps the
// thread's queue and nests to any depth; a pending quit (PostQuitMessage) ends every loop.
//
// Keys: Enter sends WM_COMMAND with the focused push button's id, else the default button's id
// (IDOK when the template names none); Escape sends IDCANCEL; Tab moves the focus along the tab
// order (template order). WM_CLOSE sends IDCANCEL. A dialog overrides them in its procedure
// (or CDialog::OnOK / OnCancel / PreTranslateMessage).
#pragma once
#include <string>

#include "win/message.h"
#include "win/resources.h"

namespace win {

using INT_PTR = intptr_t;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Messages the dialog layer adds to the platform's.
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
// Wheel: HIWORD(wParam) the signed distance (120 a notch, positive away from the user).
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
// Event of an outside (ActiveX) control: wParam = control id, lParam = const AxEvent*. Sent.
constexpr UINT WM_AXEVENT = 0x7FF0;

constexpr UINT MK_LBUTTON = 0x0001;
constexpr UINT MK_SHIFT = 0x0004;
constexpr UINT MK_CONTROL = 0x0008;

// Virtual keys used by dialogs.
constexpr UINT VK_TAB = 0x09;
constexpr UINT VK_RETURN = 0x0D;
constexpr UINT VK_SHIFT = 0x10;
constexpr UINT VK_CONTROL = 0x11;
constexpr UINT VK_ESCAPE = 0x1B;
constexpr UINT VK_SPACE = 0x20;

// The state of a key as the current mouse message found it: negative (high bit set) while the
// key is down. Shift and Ctrl are the MK_SHIFT and MK_CONTROL bits of the last mouse message a
// control of this thread received; other keys read as up.
int16_t GetKeyState(int vk);

// Notification codes in HIWORD(wParam) of WM_COMMAND.
constexpr WORD BN_CLICKED = 0;
constexpr WORD BN_DOUBLECLICKED = 5;
constexpr WORD EN_SETFOCUS = 0x0100;
constexpr WORD EN_KILLFOCUS = 0x0200;
constexpr WORD EN_CHANGE = 0x0300;
constexpr WORD LBN_SELCHANGE = 1;
constexpr WORD LBN_DBLCLK = 2;
constexpr WORD CBN_SELCHANGE = 1;

// Window extra bytes of a dialog.
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_DLGPROC = 8;
constexpr int DWLP_USER = 16;
constexpr int DLGWINDOWEXTRA = 24;

inline constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return MAKELONG(lo, hi); }
inline constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) { return static_cast<LPARAM>(MAKELONG(lo, hi)); }
inline const char* MAKEINTRESOURCE(UINT id) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(id)); }

// Template names: MAKEINTRESOURCE(id) or a name. The template comes from `instance` (nullptr or
// the program's handle: the resource handle). Modal: returns the EndDialog result, -1 when the
// template is missing or a quit ended the loop.
INT_PTR DialogBoxParam(HINSTANCE instance, const char* templateName, HWND owner, DLGPROC proc, LPARAM param);
inline INT_PTR DialogBox(HINSTANCE i, const char* t, HWND o, DLGPROC p) { return DialogBoxParam(i, t, o, p, 0); }
// Modeless: the dialog lives until DestroyWindow; null when the template is missing.
HWND CreateDialogParam(HINSTANCE instance, const char* templateName, HWND owner, DLGPROC proc, LPARAM param);
inline HWND CreateDialog(HINSTANCE i, const char* t, HWND o, DLGPROC p) { return CreateDialogParam(i, t, o, p, 0); }
// Marks a modal dialog ended with `result` and hides it; its loop returns once the handler that
// called EndDialog (and any dialog it opened) has returned.
BOOL EndDialog(HWND dlg, INT_PTR result);
// Handles the dialog keys of msg for dlg (Enter, Escape, Tab). TRUE when it did.
BOOL IsDialogMessage(HWND dlg, MSG* msg);
LRESULT DefDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);

// Controls by id.
BOOL SetDlgItemText(HWND dlg, int id, const char* text);
UINT GetDlgItemText(HWND dlg, int id, char* buf, int max);
BOOL SetDlgItemInt(HWND dlg, int id, UINT value, BOOL isSigned);
// The leading integer of the text; *ok FALSE (and 0) for a text that is no number or out of range.
UINT GetDlgItemInt(HWND dlg, int id, BOOL* ok, BOOL isSigned);
LRESULT SendDlgItemMessage(HWND dlg, int id, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL CheckDlgButton(HWND dlg, int id, UINT check);
UINT IsDlgButtonChecked(HWND dlg, int id);
BOOL CheckRadioButton(HWND dlg, int first, int last, int check);
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;

// Focus (per thread), geometry and painting.
HWND SetFocus(HWND hwnd);  // previous focus
HWND GetFocus();
HWND GetActiveWindow();    // the active dialog
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL GetWindowRect(HWND hwnd, RECT* rect);  // in the parent's coordinates for a control
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);  // sends WM_PAINT now when the window is invalid
// MoveWindow also places windows other than dialogs and controls (then GetDC and WM_PAINT work
// for them); it sends them WM_SIZE.
struct HDC__;
using HDC = HDC__*;
struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
};
// BeginPaint validates the window, erases its background and gives a device context on it
// (win/gdi.h); EndPaint releases it and, for a dialog, draws its controls on top.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);

}  // namespace win

namespace vorn::ui {

// The string id last shown by a control, dialog caption or box (0 after a literal text).
// Set a text from a string of the resource handle and remember its id.
bool SetDlgItemTextRes(win::HWND dlg, int id, unsigned stringId);
// Formats string `stringId` (placeholders checked against `expected`) into the control.
bool SetDlgItemTextResF(win::HWND dlg, int id, unsigned stringId, const char* expected, ...);
bool SetWindowTextRes(win::HWND hwnd, unsigned stringId);

// The template id of a dialog (0 for a named template or not a dialog).
int DialogTemplateId(win::HWND dlg);

// Runs a modal loop on `dlg` until *ended becomes true or a quit is pending; the loop used by
// DialogBoxParam, for code that runs its own modal windows. Returns false on a quit.
bool RunModalLoop(win::HWND dlg, const bool* ended);

}  // namespace vorn::ui
