// Windows of other X clients as HWNDs, and the X children our windows under them become.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "win/dialog.h"
#include "win/message.h"

#include <X11/Xlib.h>

#pragma GCC visibility push(hidden)

namespace vorn::ui::detail {

// Owned by the X11 backend, used on its thread.
class ForeignWindows {
 public:
  // wakeFd: written to wake the owning thread's loop when another thread changes a window of
  // ours under a foreign one (-1: none).
  ForeignWindows(Display* dpy, int wakeFd);
  ~ForeignWindows();
  ForeignWindows(const ForeignWindows&) = delete;
  ForeignWindows& operator=(const ForeignWindows&) = delete;

  // The HWND of another client's window (one per window; null when it is no window).
  win::HWND adopt(Window xid);
  // Follows the foreign windows' sizes, and places, shapes, maps and paints the X child of
  // each window of ours under one of them (nested as the windows are).
  void sync();
  // An event of one of those X children (true when it was one).
  bool handle(const XEvent& ev);
  // The X child that shows hwnd (0 when none).
  Window xChildOf(win::HWND hwnd) const;

 private:
  struct Child {
    Window xw = 0;
    Window parent = 0;
    win::RECT placed{};
    bool mapped = false;
    bool shaped = false;
    win::RECT shape{};
    uint64_t presented = 0;
  };
  static constexpr int kMaxDepth = 16;
  void present(win::HWND h, Child& c, bool force);
  // Places, shapes, maps and paints the X children of parent's children inside parentX, and
  // theirs inside them.
  void syncChildren(win::HWND parent, Window parentX, std::set<win::HWND>& seen, int depth);
  // Destroys an X child, forgetting the X children under it that go with it.
  void destroyX(Window xw);
  void forgetUnder(Window xw);

  Display* dpy_;
  int wakeFd_;
  bool shapeExt_ = false;
  std::map<Window, win::HWND> foreign_;
  std::map<win::HWND, Child> children_;
};

}  // namespace vorn::ui::detail

#pragma GCC visibility pop
