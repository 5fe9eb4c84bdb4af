// Hidden windows of the caller's thread through which socket events and data-connection
// completions reach the objects of the library.
#pragma once
#include <cstdint>

#include "win/message.h"

namespace qlink {

// Completion messages that the data connection posts to the command connection's window.
constexpr win::UINT kMsgStoreAccepted = 1224;
constexpr win::UINT kMsgStoreClosed = 1225;     // second parameter 0 or the WinSock error
constexpr win::UINT kMsgRetrieveClosed = 1227;  // second parameter 0 or the WinSock error
constexpr win::UINT kMsgRetrieveData = 1228;

// Socket event codes (low word of the second parameter of message 1124).
constexpr win::LONG kEventRead = 1;
constexpr win::LONG kEventWrite = 2;
constexpr win::LONG kEventAccept = 8;
constexpr win::LONG kEventConnect = 16;
constexpr win::LONG kEventClose = 32;

// The poll timer that FILEXFER and MESSPORT windows start when they are made.
constexpr win::UINT_PTR kPollTimerId = 1;
constexpr win::UINT kPollTimerMs = 2000;

enum class HiddenClass { Command = 0, FileTransfer = 1, MessagePort = 2 };

class HiddenWindow;
// The window procedure body shared by the three classes.
win::LRESULT hiddenDispatch(HiddenClass cls, win::HWND hwnd, win::UINT msg, win::WPARAM wParam,
                            win::LPARAM lParam);
// "XPRTCMD", "FILEXFER", "MESSPORT".
const char* hiddenClassName(HiddenClass cls);

// The library's module handle (recorded when the library is loaded).
win::HINSTANCE qlinkModule();

// Registers the class (style CS_HREDRAW | CS_VREDRAW, 4 extra window bytes, the library's module
// handle); 0, or -1 when RegisterClass fails.
int registerHiddenClass(HiddenClass cls);
void unregisterHiddenClass(HiddenClass cls);

// Base of the objects that live behind a hidden window. The window's 4 extra bytes hold the
// object's handle from the project's handle table; messages other than WM_NCCREATE go to
// onMessage while the object lives.
class HiddenWindow {
 public:
  HiddenWindow() = default;
  virtual ~HiddenWindow();
  HiddenWindow(const HiddenWindow&) = delete;
  HiddenWindow& operator=(const HiddenWindow&) = delete;

  // Creates the invisible pop-up window of the class; false when it cannot be made.
  bool createWindow(HiddenClass cls);
  void destroyWindow();
  win::HWND window() const { return window_; }

 protected:
  // Messages the object does not handle go to DefWindowProc.
  virtual win::LRESULT onMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam,
                                 win::LPARAM lParam);

 private:
  friend win::LRESULT hiddenDispatch(HiddenClass, win::HWND, win::UINT, win::WPARAM, win::LPARAM);
  uint32_t self_ = 0;
  win::HWND window_ = nullptr;
};

}  // namespace qlink
