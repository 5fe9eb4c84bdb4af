// Windows, window classes, the per-thread message queue and timers.
//
// Every thread has its own queue, made on its first call of a function below. Posted messages
// are delivered in order; a timer is not queued (at most one pending tick per timer, delivered
// only when no posted message waits); a posted quit is a flag (see win/quit.h). Sockets chosen
// with WSAAsyncSelect (win/winsock.h) post their events through the same queue. Dispatch is
// re-entrant: a window procedure may pump or run a loop of its own.
//
// A quit that a loop takes with PeekMessage and posts again at once ("re-posted") is held: later
// PeekMessage and WaitMessage calls do not report it, so an inner wait that re-posts it goes on
// blocking for real input; GetMessage still reports it, so the outermost GetMessage loop ends
// with the quit's exit code in msg.wParam.
#pragma once
#include <cstdint>
#include <vector>

#include "win/error.h"
#include "win/quit.h"
#include "win/types.h"

namespace win {

struct HWND__;
using HWND = HWND__*;  // opaque; its value is a checked 32-bit handle, never dereferenced
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HMENU__;
using HMENU = HMENU__*;  // for a child window: its control id
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
using HANDLE = void*;
using ATOM = WORD;
using LONG_PTR = intptr_t;
using LPCSTR = const char*;
using LPSTR = char*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASS {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};
using WNDCLASSA = WNDCLASS;

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCT {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_INPUTLANGCHANGEREQUEST = 0x0050;
constexpr UINT WM_INPUTLANGCHANGE = 0x0051;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_SYSCHAR = 0x0106;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_MINIMIZE = 0x20000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_MAXIMIZE = 0x01000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_DLGFRAME = 0x00400000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

// Class styles.
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;
constexpr UINT CS_GLOBALCLASS = 0x4000;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// GetWindowLongPtr / SetWindowLongPtr indices (offsets >= 0 address the window's extra bytes).
constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWLP_HWNDPARENT = -8;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;
// GetClassLongPtr / SetClassLongPtr indices (offsets >= 0 address the class's extra bytes).
constexpr int GCLP_WNDPROC = -24;
constexpr int GCL_STYLE = -26;

// PeekMessage options.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
constexpr int SW_SHOWNA = 8;  // shown, not activated

// Window classes (process-wide; names compare without regard to case).
ATOM RegisterClass(const WNDCLASS* wc);  // 0 on failure (GetLastError says why)
BOOL UnregisterClass(LPCSTR className, HINSTANCE instance);  // fails while windows of it exist
inline ATOM RegisterClassA(const WNDCLASS* wc) { return RegisterClass(wc); }
inline BOOL UnregisterClassA(LPCSTR n, HINSTANCE i) { return UnregisterClass(n, i); }
LONG_PTR GetClassLongPtr(HWND hwnd, int index);
LONG_PTR SetClassLongPtr(HWND hwnd, int index, LONG_PTR value);
// The class's fields (lpszClassName and lpszMenuName as given / null); FALSE when unknown.
// A superclass copies them, changes the name and keeps the procedure to call.
BOOL GetClassInfo(HINSTANCE instance, LPCSTR className, WNDCLASS* out);
inline BOOL GetClassInfoA(HINSTANCE i, LPCSTR n, WNDCLASS* o) { return GetClassInfo(i, n, o); }
// The window's class name as registered; the characters copied (cut to size - 1).
int GetClassName(HWND hwnd, LPSTR buffer, int size);
inline int GetClassNameA(HWND h, LPSTR b, int s) { return GetClassName(h, b, s); }

// A pseudo module handle for the program or for a library (any name gives the same handle).
HINSTANCE GetModuleHandle(LPCSTR moduleName);

// Windows. The window belongs to the creating thread; its procedure gets WM_NCCREATE (FALSE
// fails the creation) and WM_CREATE (-1 fails it) with a CREATESTRUCT. For a WS_CHILD window
// `menu` is the control id.
HWND CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
inline HWND CreateWindowExA(DWORD ex, LPCSTR c, LPCSTR n, DWORD s, int x, int y, int w, int h,
                            HWND p, HMENU m, HINSTANCE i, void* param) {
  return CreateWindowEx(ex, c, n, s, x, y, w, h, p, m, i, param);
}
inline HWND CreateWindow(LPCSTR c, LPCSTR n, DWORD s, int x, int y, int w, int h, HWND p, HMENU m,
                         HINSTANCE i, void* param) {
  return CreateWindowEx(0, c, n, s, x, y, w, h, p, m, i, param);
}
// Sends WM_DESTROY, destroys the children, sends WM_NCDESTROY; drops the window's posted
// messages and timers. Only the owning thread may destroy a window.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// Extra bytes (offset >= 0, bounded by cbWndExtra) or a GWL/GWLP index. The Long forms move
// 4 bytes, the LongPtr forms 8. Setters return the previous value.
LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
LONG GetWindowLong(HWND hwnd, int index);
LONG SetWindowLong(HWND hwnd, int index, LONG value);
HWND GetParent(HWND hwnd);
// Whether `child` is a descendant of `parent` (along the parents of WS_CHILD windows).
BOOL IsChild(HWND parent, HWND child);
// Moves the window under another parent (null: none, a top-level window); the old parent, or
// null on failure. The caller changes WS_CHILD / WS_POPUP itself.
HWND SetParent(HWND hwnd, HWND parent);
HWND GetDlgItem(HWND parent, int id);  // the child with that control id
int GetDlgCtrlID(HWND hwnd);
int GetWindowText(HWND hwnd, LPSTR buffer, int size);  // WM_GETTEXT
int GetWindowTextLength(HWND hwnd);
BOOL SetWindowText(HWND hwnd, LPCSTR text);  // WM_SETTEXT
BOOL ShowWindow(HWND hwnd, int cmd);  // previous visibility
BOOL IsWindowVisible(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);  // TRUE when it was disabled before
BOOL IsWindowEnabled(HWND hwnd);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
// Enumeration; the callback returns FALSE to stop. Top-level windows (no WS_CHILD) of a thread,
// newest first; the descendants of a window, depth first in creation order. FALSE when nothing
// was enumerated or the callback stopped.
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam);
// The newest top-level window of any thread with that class (any letter case) and, unless null,
// that title (its own text); null when none.
HWND FindWindow(LPCSTR className, LPCSTR windowName);
// Named properties of a window (removed with it).
BOOL SetProp(HWND hwnd, LPCSTR name, HANDLE data);
HANDLE GetProp(HWND hwnd, LPCSTR name);
HANDLE RemoveProp(HWND hwnd, LPCSTR name);

// WM_CLOSE destroys the window; WM_NCCREATE keeps the title; WM_SETTEXT, WM_GETTEXT and
// WM_GETTEXTLENGTH work on the window's text; everything else gives 0.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
inline LRESULT DefWindowProcA(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Messages. PostMessage with a null window posts a thread message to the calling thread.
// Posting to a window of another thread is safe and wakes that thread's wait.
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);  // needs a queue
// Calls the window procedure at once (on the window's own thread; from another thread the
// caller blocks until that thread's next message call has handled it).
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
inline BOOL PostMessageA(HWND h, UINT m, WPARAM w, LPARAM l) { return PostMessage(h, m, w, l); }
inline LRESULT SendMessageA(HWND h, UINT m, WPARAM w, LPARAM l) { return SendMessage(h, m, w, l); }
// Blocks until a message arrives; returns 0 for WM_QUIT (exit code in msg->wParam), -1 for a
// bad window filter, else non-zero. Filter: hwnd null = any, (HWND)-1 = thread messages only;
// msgMin = msgMax = 0 = all numbers.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgMin, UINT msgMax);
// Does not block. TRUE when a message was found (and, with PM_REMOVE, taken).
// Both deliver in Win32 order: posted messages, the quit, WM_PAINT of a window that waits for
// a paint (see vorn::setPaintSource), timer ticks.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT msgMin, UINT msgMax, UINT removeMsg);
inline BOOL GetMessageA(MSG* m, HWND h, UINT a, UINT b) { return GetMessage(m, h, a, b); }
inline BOOL PeekMessageA(MSG* m, HWND h, UINT a, UINT b, UINT r) { return PeekMessage(m, h, a, b, r); }
// Posts WM_CHAR for a WM_KEYDOWN of a character key; TRUE for key messages.
BOOL TranslateMessage(const MSG* msg);
// Calls the window procedure (or the TIMERPROC of a WM_TIMER) and returns its result.
LRESULT DispatchMessage(const MSG* msg);
inline LRESULT DispatchMessageA(const MSG* m) { return DispatchMessage(m); }
// Blocks until new input is in the queue: a message posted since the last look (also by a
// descriptor watch, see vorn::watchFd), a due timer, a socket event, a sent message or a quit
// that is not held. A pending WM_PAINT does not end the wait (it is delivered by the next
// GetMessage/PeekMessage).
BOOL WaitMessage();
DWORD GetCurrentThreadId();
LONG GetMessageTime();

// Hooks. WH_GETMESSAGE, of the calling thread only: the newest hook sees every message that
// GetMessage or PeekMessage hands out first (code HC_ACTION, wParam PM_REMOVE or PM_NOREMOVE,
// lParam the MSG, which it may change). WH_CALLWNDPROCRET, for the calling thread (0) or any
// thread with a message queue, set from any thread: on that thread, after each window procedure
// that handled a SendMessage (not a dispatched message), the newest hook gets HC_ACTION, wParam
// non-zero when the thread sent the message itself, and lParam a CWPRETSTRUCT. CallNextHookEx passes it on down
// the chain. A thread's hooks end with it; any thread may remove a hook.
struct HHOOK__;
using HHOOK = HHOOK__*;
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);
constexpr int WH_GETMESSAGE = 3;
constexpr int WH_CALLWNDPROCRET = 12;
constexpr int HC_ACTION = 0;
struct CWPRETSTRUCT {
  LRESULT lResult;
  LPARAM lParam;
  WPARAM wParam;
  UINT message;
  HWND hwnd;
};
// Null (ERROR_INVALID_PARAMETER) for another kind, a thread it cannot hook or no procedure.
HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
inline HHOOK SetWindowsHookExA(int k, HOOKPROC p, HINSTANCE m, DWORD t) { return SetWindowsHookEx(k, p, m, t); }
BOOL UnhookWindowsHookEx(HHOOK hook);  // FALSE (ERROR_INVALID_HOOK_HANDLE) when unknown
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

// Keyboard layouts, emulated per thread (no keys change): each thread starts with 0x04090409.
// ActivateKeyboardLayout sets the calling thread's and, when it changed, sends
// WM_INPUTLANGCHANGE (wParam 0, lParam the layout) to the thread's top-level windows; it gives
// the previous layout, null (ERROR_INVALID_PARAMETER) for null or the HKL_NEXT/HKL_PREV steps.
// DefWindowProc activates the layout of a WM_INPUTLANGCHANGEREQUEST (lParam).
struct HKL__;
using HKL = HKL__*;
HKL GetKeyboardLayout(DWORD threadId);  // 0: the calling thread; a thread without one: the default
HKL ActivateKeyboardLayout(HKL layout, UINT flags);

// Timers. A window's timer with the same id is replaced. With a null window the id is chosen.
// The tick is WM_TIMER(wParam = id, lParam = the TIMERPROC); DispatchMessage calls the TIMERPROC
// when one is given.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

}  // namespace win

namespace vorn {

// The children of a window in creation order (the dialog layer walks them).
std::vector<win::HWND> windowChildren(win::HWND parent);
// Depth of nested window-procedure calls on the calling thread (0 outside any dispatch).
int dispatchDepth();

// Descriptor watches of the calling thread. A watched descriptor is polled together with the
// thread's wake-up and its sockets in every GetMessage, PeekMessage and WaitMessage, and the
// callback runs on the watching thread inside those calls:
// - with the poll's revents when the descriptor is ready;
// - with revents = 0 once before each blocking wait (the pre-wait check), so a source that
//   buffers input of its own (a display connection) handles what it already holds and flushes
//   what it has to send before the thread sleeps.
// A message the callback posts ends the wait: GetMessage delivers it, WaitMessage returns.
// Readiness is level-triggered: a callback that leaves the descriptor ready is called again.
// A callback is not called again while it runs (a message call inside it skips it). A watch
// ends by itself after the callback saw POLLNVAL, or POLLHUP/POLLERR without POLLIN (it could
// only report the same again). Under the virtual clock a watched descriptor counts like a
// selected socket: the thread waits for real for the grace period before the clock jumps, and
// blocks for real when it has no timer.
using FdCallback = void (*)(int fd, short revents, void* user);
// Watches fd for `events` (POLLIN, POLLOUT, ...); replaces the thread's watch of the same fd.
// False (ERROR_INVALID_PARAMETER) for a negative fd or a missing callback.
bool watchFd(int fd, short events, FdCallback callback, void* user);
// Ends the calling thread's watch of fd (safe inside the callback); false when there is none.
bool unwatchFd(int fd);

// The source of WM_PAINT (the dialog layer registers one). When no posted message and no quit
// waits, GetMessage and PeekMessage ask it for the calling thread's windows that wait for a
// paint and deliver WM_PAINT (wParam = lParam = 0) for the first that passes the message
// filter, before timer ticks. Taking it with removal validates the window (`taken`), so a
// window procedure that does not paint gets no endless stream of WM_PAINT.
struct PaintSource {
  void (*pending)(std::vector<win::HWND>& out);  // in paint order; called on the thread itself
  void (*taken)(win::HWND hwnd);
};
// Process-wide; null removes the source. The object must outlive its registration.
void setPaintSource(const PaintSource* source);

// Called by CreateWindowEx for every new window before WM_NCCREATE (the dialog layer places
// windows with it). Process-wide; null removes it.
using CreateObserver = void (*)(win::HWND hwnd, const win::CREATESTRUCT* cs);
void setCreateObserver(CreateObserver observer);
// Asked by DefWindowProc for the messages it does not know itself (painting, the move and size
// loops of the dialog layer); true when it handled one (with *result). Process-wide.
using DefaultHandler = bool (*)(win::HWND, win::UINT, win::WPARAM, win::LPARAM, win::LRESULT* result);
void setDefaultHandler(DefaultHandler handler);

}  // namespace vorn
