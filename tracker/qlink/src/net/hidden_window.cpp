// Hidden window classes of the library and the objects that live behind their windows.
#include "net/hidden_window.h"

#include "handle_kinds.h"
#include "win/handles.h"

namespace qlink {

namespace {

constexpr vorn::HandleKind kOwnerKind = kWindowOwnerKind;

// Indexed by the numeric value of HiddenClass, as are gBeingCreated and kProcs, so the three
// arrays and the enum must keep the same order.
const char* const kClassNames[3] = {"XPRTCMD", "FILEXFER", "MESSPORT"};

// Per class, the handle of the object whose window is being made (process-wide, unguarded:
// windows are made on the sessions' one thread).
uint32_t gBeingCreated[3] = {0, 0, 0};

win::HINSTANCE gModule = nullptr;

// Runs when the library is loaded, before registerHiddenClass needs the handle; a null result is
// looked up again by qlinkModule.
__attribute__((constructor)) void recordModule() { gModule = win::GetModuleHandle("Qlink32"); }

// A window procedure is not told its class, so each class has its own, which passes the class on
// to hiddenDispatch.
win::LRESULT commandProc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
  return hiddenDispatch(HiddenClass::Command, h, m, w, l);
}
win::LRESULT transferProc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
  return hiddenDispatch(HiddenClass::FileTransfer, h, m, w, l);
}
win::LRESULT messageProc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
  return hiddenDispatch(HiddenClass::MessagePort, h, m, w, l);
}
const win::WNDPROC kProcs[3] = {commandProc, transferProc, messageProc};

}  // namespace

win::LRESULT hiddenDispatch(HiddenClass cls, win::HWND hwnd, win::UINT msg, win::WPARAM wParam,
                            win::LPARAM lParam) {
  const int c = static_cast<int>(cls);
  // Arrives inside CreateWindowExA, before createWindow has the window handle, so the object's
  // handle comes from gBeingCreated. Returning 0 here would make the creation fail.
  if (msg == win::WM_NCCREATE) {
    win::SetWindowLong(hwnd, 0, static_cast<win::LONG>(gBeingCreated[c]));
    if (cls != HiddenClass::Command) win::SetTimer(hwnd, kPollTimerId, kPollTimerMs, nullptr);
    return 1;
  }
  // The window keeps a table handle, not a pointer: 0 or a released handle finds no object, and
  // the message falls through to DefWindowProc.
  const uint32_t self = static_cast<uint32_t>(win::GetWindowLong(hwnd, 0));
  if (HiddenWindow* owner = vorn::handleGet<HiddenWindow>(self, kOwnerKind))
    return owner->onMessage(hwnd, msg, wParam, lParam);
  return win::DefWindowProc(hwnd, msg, wParam, lParam);
}

const char* hiddenClassName(HiddenClass cls) { return kClassNames[static_cast<int>(cls)]; }

win::HINSTANCE qlinkModule() {
  if (!gModule) gModule = win::GetModuleHandle("Qlink32");
  return gModule;
}

int registerHiddenClass(HiddenClass cls) {
  win::WNDCLASS wc{};
  wc.style = win::CS_HREDRAW | win::CS_VREDRAW;
  wc.lpfnWndProc = kProcs[static_cast<int>(cls)];
  wc.cbClsExtra = 0;
  // Room for the 32-bit object handle that hiddenDispatch reads and writes at offset 0.
  wc.cbWndExtra = 4;
  wc.hInstance = qlinkModule();
  wc.lpszClassName = hiddenClassName(cls);
  return win::RegisterClassA(&wc) == 0 ? -1 : 0;
}

void unregisterHiddenClass(HiddenClass cls) {
  // Windows refuses to unregister a class that still has windows, so they must be destroyed first.
  win::UnregisterClassA(hiddenClassName(cls), qlinkModule());
}

// The window goes before the handle is released, so it never holds a handle that is already free.
HiddenWindow::~HiddenWindow() {
  destroyWindow();
  if (self_) vorn::handleRelease(self_);
}

// A second call while the window exists changes nothing. After destroyWindow the object keeps its
// handle, and a new window reuses it.
bool HiddenWindow::createWindow(HiddenClass cls) {
  if (window_) return true;
  if (!self_) self_ = vorn::handleRegister(this, kOwnerKind);
  if (!self_) return false;
  const int c = static_cast<int>(cls);
  gBeingCreated[c] = self_;
  window_ = win::CreateWindowExA(0, hiddenClassName(cls), "", win::WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, qlinkModule(), nullptr);
  gBeingCreated[c] = 0;
  return window_ != nullptr;
}

void HiddenWindow::destroyWindow() {
  if (!window_) return;
  // Detach first: messages of a window being destroyed no longer reach a dying object.
  win::SetWindowLong(window_, 0, 0);
  win::DestroyWindow(window_);
  window_ = nullptr;
}

win::LRESULT HiddenWindow::onMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam,
                                     win::LPARAM lParam) {
  return win::DefWindowProc(hwnd, msg, wParam, lParam);
}

}  // namespace qlink
