// The X11 display backend: each dialog is a real top-level window showing its backing image;
// mouse and keyboard input become the window messages the dialog layer handles.
//
// The X connection belongs to the thread that opened it: its message loop watches the
// connection's descriptor (vorn::watchFd), so timers, sockets and the display share one thread.
// Events are read when the descriptor is ready and, before the thread blocks, whatever Xlib
// already holds is handled and the changed images are shown. The backend is destroyed on the
// same thread. What another thread asks of the connection (a foreign window) is carried to that
// thread and answered there, so Xlib is only ever called from it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "paint_internal.h"
#include "ui_internal.h"
#include "vorn/ui/display.h"
#include "win/dialog.h"
#include "win/user.h"
#include "x11_foreign.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>

namespace vorn::ui {

namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Work other threads hand to the thread that reads the display. Closed (what waits is failed)
// when the backend goes or that thread ends.
struct OwnerQueue {
  struct Item {
    std::function<void()> run;
    bool done = false;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Item>> items;
  bool closed = false;
  int fd = -1;  // an eventfd the owner's loop watches

  void close() {
    std::lock_guard g(m);
    closed = true;
    items.clear();
    cv.notify_all();
  }
};

// The queues of the calling thread's backends, closed when the thread ends.
struct OwnedQueues {
  std::vector<std::weak_ptr<OwnerQueue>> list;
  ~OwnedQueues() {
    for (auto& w : list)
      if (auto q = w.lock()) q->close();
  }
};
thread_local OwnedQueues tOwnedQueues;

// Shift and Ctrl held during a button event, as the mouse messages carry them.
win::WPARAM keysOf(unsigned state) {
  return ((state & ShiftMask) ? win::MK_SHIFT : 0) | ((state & ControlMask) ? win::MK_CONTROL : 0);
}

class X11Impl : public X11Backend {
 public:
  X11Impl(Display* dpy) : dpy_(dpy) {
    XSetErrorHandler(ignoreXError);
    wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    fd_ = ConnectionNumber(dpy_);
    detail::setScreenSize(DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_)));
    vorn::watchFd(fd_, POLLIN, OnDisplay, this);
    requests_->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (requests_->fd < 0 || !vorn::watchFd(requests_->fd, POLLIN, OnRequests, this)) requests_->closed = true;
    tOwnedQueues.list.push_back(requests_);
    foreign_ = std::make_unique<detail::ForeignWindows>(dpy_, requests_->closed ? -1 : requests_->fd);
  }

  ~X11Impl() override {
    requests_->close();
    vorn::unwatchFd(fd_);
    foreign_.reset();  // no other thread writes the eventfd after this
    if (requests_->fd >= 0) {
      vorn::unwatchFd(requests_->fd);
      ::close(requests_->fd);
    }
    for (auto& [h, w] : wins_) XDestroyWindow(dpy_, w);
    for (auto& [h, t] : tops_) XDestroyWindow(dpy_, t.xw);
    XCloseDisplay(dpy_);
  }

  unsigned long xWindowOf(win::HWND dlg) const override {
    auto it = wins_.find(dlg);
    if (it != wins_.end()) return it->second;
    auto t = tops_.find(dlg);
    return t == tops_.end() ? 0 : t->second.xw;
  }

  // Asked on another thread, the request waits for the display's thread to answer it (null
  // once that thread has ended).
  win::HWND foreignWindow(unsigned long xid) override {
    win::HWND h = nullptr;
    runOnOwner([&] { h = foreign_->adopt(Window(xid)); });
    return h;
  }

  // --- Backend ---------------------------------------------------------------------------
  // Boxes and file dialogs are modal windows of the layer, shown like any dialog. Asked on
  // another thread (whose loop does not read the display) a box takes its default button.
  int messageBox(const MessageBoxRequest& req) override {
    if (std::this_thread::get_id() != thread_) {
      std::fprintf(stderr, "%s: %s\n", req.caption.c_str(), req.text.c_str());
      return DefaultBoxAnswer(req.type);
    }
    return detail::RunMessageBoxDialog(req);
  }
  bool fileDialog(const FileDialogRequest& req, std::string& path) override {
    return std::this_thread::get_id() == thread_ && detail::RunFileDialog(req, path);
  }
  void beep(win::UINT) override { XBell(dpy_, 0); }

  void dialogShown(win::HWND dlg) override {
    if (wins_.count(dlg)) return;
    win::RECT r{};
    if (!win::GetWindowRect(dlg, &r)) return;
    int w = std::max(1, int(r.right - r.left)), h = std::max(1, int(r.bottom - r.top));
    int scr = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.background_pixmap = None;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                   StructureNotifyMask;
    Window xw = XCreateWindow(dpy_, RootWindow(dpy_, scr), r.left, r.top, unsigned(w), unsigned(h), 0,
                              CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &a);
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = USPosition | PMinSize | PMaxSize;
    hints->x = r.left;
    hints->y = r.top;
    hints->min_width = hints->max_width = w;
    hints->min_height = hints->max_height = h;
    XSetWMNormalHints(dpy_, xw, hints);
    XFree(hints);
    XSetWMProtocols(dpy_, xw, &wmDelete_, 1);
    win::HWND owner = win::GetParent(dlg);
    if (auto it = wins_.find(owner); it != wins_.end()) XSetTransientForHint(dpy_, xw, it->second);
    wins_[dlg] = xw;
    byX_[xw] = dlg;
    setTitle(dlg);
    XMapRaised(dpy_, xw);
    XFlush(dpy_);
  }

  void dialogHidden(win::HWND dlg) override {
    auto it = wins_.find(dlg);
    if (it == wins_.end()) return;
    byX_.erase(it->second);
    // The keyboard goes back to the owner's window.
    if (auto o = wins_.find(win::GetParent(dlg)); o != wins_.end())
      XSetInputFocus(dpy_, o->second, RevertToParent, CurrentTime);
    XDestroyWindow(dpy_, it->second);
    wins_.erase(it);
    presented_.erase(dlg);
    if (capture_ && win::GetParent(capture_) == dlg) capture_ = nullptr;
    XFlush(dpy_);
  }

  void changed(win::HWND h) override {
    if (wins_.count(h)) setTitle(h);
  }

  // The wait reads the display (see OnDisplay).
  void idle() override { win::WaitMessage(); }

  void pump() override {
    serveRequests();
    for (int round = 0; round < 8; ++round) {
      bool any = false;
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
        any = true;
      }
      vorn::ui::gdi::flushThread();
      syncTopLevels();
      presentAll(false);
      foreign_->sync();
      if (!any && !XEventsQueued(dpy_, QueuedAlready)) break;
    }
  }

 private:
  // The loop's watch of the connection: events when it is readable, and before the thread
  // blocks (revents 0) what Xlib already read, changed controls and images, and the output.
  // A hang-up is read like data: Xlib reports the lost connection to its I/O error handler,
  // which ends the program.
  static void OnDisplay(int, short, void* user) { static_cast<X11Impl*>(user)->pump(); }

  // The watch of the request queue's eventfd, which also wakes the loop when another thread
  // changed a window of ours under a foreign one (the pre-wait check then shows it).
  static void OnRequests(int fd, short revents, void* user) {
    uint64_t n = 0;
    while (revents && read(fd, &n, sizeof n) > 0) {
    }
    auto* self = static_cast<X11Impl*>(user);
    if (self->serveRequests()) XFlush(self->dpy_);
  }

  // Runs fn on the display's thread: at once there, else queued for its loop and waited for.
  // False when that thread can no longer answer.
  bool runOnOwner(std::function<void()> fn) {
    if (std::this_thread::get_id() == thread_) {
      fn();
      return true;
    }
    auto item = std::make_shared<OwnerQueue::Item>();
    item->run = std::move(fn);
    std::unique_lock lk(requests_->m);
    if (requests_->closed) return false;
    requests_->items.push_back(item);
    const uint64_t one = 1;
    if (write(requests_->fd, &one, sizeof one) != sizeof one) {
      requests_->items.pop_back();
      return false;
    }
    requests_->cv.wait(lk, [&] { return item->done || requests_->closed; });
    return item->done;
  }

  // True when it ran any.
  bool serveRequests() {
    for (bool any = false;; any = true) {
      std::shared_ptr<OwnerQueue::Item> item;
      {
        std::lock_guard g(requests_->m);
        if (requests_->items.empty()) return any;
        item = requests_->items.front();
        requests_->items.pop_front();
      }
      item->run();
      {
        std::lock_guard g(requests_->m);
        item->done = true;
      }
      requests_->cv.notify_all();
    }
  }

  void setTitle(win::HWND dlg) {
    auto it = wins_.find(dlg);
    if (it == wins_.end()) return;
    char buf[512] = {};
    win::GetWindowText(dlg, buf, sizeof buf);
    XStoreName(dpy_, it->second, buf);
  }

  void present(win::HWND dlg, Window xw, bool force) {
    uint64_t version = 0;
    auto surf = vorn::ui::gdi::surfaceOf(dlg, &version);
    if (!surf || !surf->ok()) return;
    auto& last = presented_[dlg];
    if (!force && last == version) return;
    last = version;
    int scr = DefaultScreen(dpy_);
    cairo_surface_t* xs = cairo_xlib_surface_create(dpy_, xw, DefaultVisual(dpy_, scr), surf->w, surf->h);
    {
      std::lock_guard lock(vorn::ui::gdi::drawLock());
      cairo_t* cr = cairo_create(xs);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr, surf->s, 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
    }
    cairo_surface_flush(xs);
    cairo_surface_destroy(xs);
    XFlush(dpy_);
  }

  void presentAll(bool force) {
    for (auto& [h, xw] : wins_) present(h, xw, force);
  }

  // The control of dlg under (x, y), topmost first; null for the dialog itself.
  win::HWND hit(win::HWND dlg, int x, int y) {
    auto d = detail::dialogOf(dlg);
    if (!d) return nullptr;
    for (auto it = d->controls.rbegin(); it != d->controls.rend(); ++it) {
      auto& c = **it;
      if (!c.hwnd || !win::IsWindowVisible(c.hwnd) || c.kind == win::ControlKind::GroupBox) continue;
      if (x >= c.rect.left && x < c.rect.right && y >= c.rect.top && y < c.rect.bottom) return c.hwnd;
    }
    return nullptr;
  }

  win::LPARAM local(win::HWND target, int x, int y) {
    win::RECT r{};
    if (detail::controlOf(target)) win::GetWindowRect(target, &r);
    return win::MAKELPARAM(win::WORD(x - r.left), win::WORD(y - r.top));
  }

  void handle(XEvent& ev) {
    if (foreign_->handle(ev)) return;
    if (handleTopLevel(ev)) return;
    auto it = byX_.find(ev.xany.window);
    if (it == byX_.end()) return;
    win::HWND dlg = it->second;
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) present(dlg, ev.xany.window, true);
        return;
      case MapNotify:
        // A new dialog takes the keyboard (no window manager may be there to give it).
        XSetInputFocus(dpy_, ev.xany.window, RevertToParent, CurrentTime);
        return;
      case ClientMessage:
        if (ev.xclient.message_type == wmProtocols_ && Atom(ev.xclient.data.l[0]) == wmDelete_ &&
            win::IsWindowEnabled(dlg))
          win::PostMessage(dlg, win::WM_CLOSE, 0, 0);
        return;
      default:
        break;
    }
    if (!win::IsWindowEnabled(dlg)) return;  // under a modal dialog
    switch (ev.type) {
      case ButtonPress: {
        int x = ev.xbutton.x, y = ev.xbutton.y;
        win::HWND t = hit(dlg, x, y);
        win::HWND target = t ? t : dlg;
        if (ev.xbutton.button == Button4 || ev.xbutton.button == Button5) {
          int delta = ev.xbutton.button == Button4 ? 120 : -120;
          win::PostMessage(target, win::WM_MOUSEWHEEL,
                           win::MAKEWPARAM(win::WORD(keysOf(ev.xbutton.state)), win::WORD(int16_t(delta))),
                           local(target, x, y));
          return;
        }
        if (ev.xbutton.button != Button1 && ev.xbutton.button != Button3) return;
        if (ev.xbutton.button == Button3) {
          win::PostMessage(target, win::WM_RBUTTONDOWN, 0, local(target, x, y));
          return;
        }
        bool dbl = target == lastDown_ && ev.xbutton.time - lastDownTime_ < 400;
        lastDown_ = dbl ? nullptr : target;
        lastDownTime_ = ev.xbutton.time;
        capture_ = target;
        win::PostMessage(target, dbl ? win::WM_LBUTTONDBLCLK : win::WM_LBUTTONDOWN,
                         win::MK_LBUTTON | keysOf(ev.xbutton.state), local(target, x, y));
        return;
      }
      case ButtonRelease: {
        int x = ev.xbutton.x, y = ev.xbutton.y;
        if (ev.xbutton.button == Button3) {
          win::HWND t = hit(dlg, x, y);
          win::PostMessage(t ? t : dlg, win::WM_RBUTTONUP, 0, local(t ? t : dlg, x, y));
          return;
        }
        if (ev.xbutton.button != Button1 || !capture_) return;
        win::HWND target = capture_;
        capture_ = nullptr;
        // A press released outside its control is no click.
        if (target != dlg && hit(dlg, x, y) != target) return;
        win::PostMessage(target, win::WM_LBUTTONUP, keysOf(ev.xbutton.state), local(target, x, y));
        return;
      }
      case MotionNotify: {
        XEvent next;
        while (XCheckTypedWindowEvent(dpy_, ev.xany.window, MotionNotify, &next)) ev = next;
        int x = ev.xmotion.x, y = ev.xmotion.y;
        win::HWND t = hit(dlg, x, y);
        win::PostMessage(t ? t : dlg, win::WM_MOUSEMOVE, 0, local(t ? t : dlg, x, y));
        return;
      }
      case KeyPress: {
        char buf[8] = {};
        KeySym sym = 0;
        int n = XLookupString(&ev.xkey, buf, sizeof buf - 1, &sym, nullptr);
        win::HWND focus = win::GetFocus();
        win::HWND target = focus && detail::controlOf(focus) && detail::controlOf(focus)->dlg == dlg ? focus : dlg;
        win::UINT vk = 0;
        switch (sym) {
          case XK_Return: case XK_KP_Enter: vk = win::VK_RETURN; break;
          case XK_Escape: vk = win::VK_ESCAPE; break;
          case XK_Tab: case XK_ISO_Left_Tab: vk = win::VK_TAB; break;
          case XK_space: vk = win::VK_SPACE; break;
          case XK_Left: vk = 0x25; break;
          case XK_Up: vk = 0x26; break;
          case XK_Right: vk = 0x27; break;
          case XK_Down: vk = 0x28; break;
          case XK_Delete: vk = 0x2E; break;
          case XK_Home: vk = 0x24; break;
          case XK_End: vk = 0x23; break;
          case XK_Prior: vk = 0x21; break;
          case XK_Next: vk = 0x22; break;
          default: break;
        }
        const bool alt = (ev.xkey.state & Mod1Mask) != 0;
        // Backspace is the character text fields take (posted in order with the others, not
        // later by TranslateMessage).
        if (sym == XK_BackSpace) win::PostMessage(target, win::WM_CHAR, 0x08, 1);
        else if (vk) win::PostMessage(target, win::WM_KEYDOWN, vk, 1);
        else if (n == 1 && static_cast<unsigned char>(buf[0]) >= 32)
          // With Alt held a character is a mnemonic (WM_SYSCHAR).
          win::PostMessage(target, alt ? win::WM_SYSCHAR : win::WM_CHAR, static_cast<unsigned char>(buf[0]), 1);
        return;
      }
      default:
        return;
    }
  }

  // --- Top-level windows outside dialogs (panes, pop-ups) ----------------------------------
  // Each visible one gets an X window at its screen place showing its backing image; pointer
  // input goes where the driver's pointer actions go (the capture, else the window under the
  // pointer), with the cursor following the pointer, so move and size loops read it.
  struct TopLevel {
    Window xw = 0;
    win::RECT placed{};
  };

  static bool isTopLevelWindow(win::HWND h) {
    // Another client's window, and our windows under one, are shown by the foreign windows' code.
    if (detail::isForeign(h)) return false;
    if (win::HWND p = win::GetParent(h); p && detail::isForeign(p)) return false;
    return !(win::GetWindowLong(h, win::GWL_STYLE) & win::WS_CHILD) && !detail::dialogOf(h) && !detail::controlOf(h);
  }

  void syncTopLevels() {
    std::vector<win::HWND> shown;
    win::EnumThreadWindows(
        win::GetCurrentThreadId(),
        [](win::HWND h, win::LPARAM l) -> win::BOOL {
          if (isTopLevelWindow(h) && win::IsWindowVisible(h)) reinterpret_cast<std::vector<win::HWND>*>(l)->push_back(h);
          return TRUE;
        },
        reinterpret_cast<win::LPARAM>(&shown));
    // A window shown as a dialog (dialogShown) already has its X window.
    shown.erase(std::remove_if(shown.begin(), shown.end(), [&](win::HWND h) { return wins_.count(h) != 0; }), shown.end());
    for (auto it = tops_.begin(); it != tops_.end();) {
      if (std::find(shown.begin(), shown.end(), it->first) != shown.end()) {
        ++it;
        continue;
      }
      byTopX_.erase(it->second.xw);
      presented_.erase(it->first);
      XDestroyWindow(dpy_, it->second.xw);
      it = tops_.erase(it);
    }
    // Oldest first, so newer windows end up on top.
    for (auto h = shown.rbegin(); h != shown.rend(); ++h) {
      win::RECT r{};
      if (!vorn::ui::gdi::getGeometry(*h, r)) continue;
      const int w = std::max(1, int(r.right - r.left)), ht = std::max(1, int(r.bottom - r.top));
      auto t = tops_.find(*h);
      if (t == tops_.end()) {
        XSetWindowAttributes a{};
        a.background_pixmap = None;
        a.override_redirect = (win::GetWindowLong(*h, win::GWL_STYLE) & win::WS_POPUP) ? True : False;
        a.event_mask =
            ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | StructureNotifyMask;
        Window xw = XCreateWindow(dpy_, DefaultRootWindow(dpy_), r.left, r.top, unsigned(w), unsigned(ht), 0,
                                  CopyFromParent, InputOutput, CopyFromParent,
                                  CWBackPixmap | CWEventMask | CWOverrideRedirect, &a);
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = USPosition;
        hints->x = r.left;
        hints->y = r.top;
        XSetWMNormalHints(dpy_, xw, hints);
        XFree(hints);
        tops_[*h] = TopLevel{xw, r};
        byTopX_[xw] = *h;
        XMapRaised(dpy_, xw);
        continue;
      }
      const win::RECT& p = t->second.placed;
      if (p.left != r.left || p.top != r.top || p.right != r.right || p.bottom != r.bottom) {
        XMoveResizeWindow(dpy_, t->second.xw, r.left, r.top, unsigned(w), unsigned(ht));
        t->second.placed = r;
        presented_.erase(*h);
      }
    }
    for (auto& [h, t] : tops_) present(h, t.xw, false);
  }

  // Pointer and keys on a top-level window; false when the event is not one's.
  bool handleTopLevel(XEvent& ev) {
    auto it = byTopX_.find(ev.xany.window);
    if (it == byTopX_.end()) return false;
    win::HWND h = it->second;
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) present(h, ev.xany.window, true);
        return true;
      case MapNotify:  // takes the keyboard, as a new dialog does
        XSetInputFocus(dpy_, ev.xany.window, RevertToParent, CurrentTime);
        return true;
      default:
        break;
    }
    if (!win::IsWindowEnabled(h)) return true;  // under a modal dialog
    switch (ev.type) {
      case ButtonPress:
      case ButtonRelease:
        if (ev.xbutton.button == Button1)
          pointerOnScreen(ev.type == ButtonPress ? win::WM_LBUTTONDOWN : win::WM_LBUTTONUP, ev.xbutton.x_root,
                          ev.xbutton.y_root, ev.xbutton.state, ev.xbutton.time);
        return true;
      case MotionNotify: {
        XEvent next;
        while (XCheckTypedWindowEvent(dpy_, ev.xany.window, MotionNotify, &next)) ev = next;
        pointerOnScreen(win::WM_MOUSEMOVE, ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.state, ev.xmotion.time);
        return true;
      }
      case KeyPress: {
        char buf[8] = {};
        KeySym sym = 0;
        int n = XLookupString(&ev.xkey, buf, sizeof buf - 1, &sym, nullptr);
        win::HWND target = h;
        if (win::HWND f = win::GetFocus()) {
          win::HWND top = f;
          while (top && (win::GetWindowLong(top, win::GWL_STYLE) & win::WS_CHILD)) top = win::GetParent(top);
          if (top == h) target = f;
        }
        static const std::pair<KeySym, win::UINT> kKeys[] = {
            {XK_Return, win::VK_RETURN}, {XK_KP_Enter, win::VK_RETURN}, {XK_Escape, win::VK_ESCAPE},
            {XK_Tab, win::VK_TAB}, {XK_ISO_Left_Tab, win::VK_TAB}, {XK_Left, 0x25}, {XK_Up, 0x26}, {XK_Right, 0x27},
            {XK_Down, 0x28}, {XK_Delete, 0x2E}, {XK_Home, 0x24}, {XK_End, 0x23}, {XK_Prior, 0x21}, {XK_Next, 0x22}};
        for (auto& [s, vk] : kKeys)
          if (s == sym) {
            win::PostMessage(target, win::WM_KEYDOWN, vk, 1);
            return true;
          }
        if (sym == XK_BackSpace) win::PostMessage(target, win::WM_CHAR, 0x08, 1);
        else if (n == 1 && static_cast<unsigned char>(buf[0]) >= 32)
          win::PostMessage(target, (ev.xkey.state & Mod1Mask) ? win::WM_SYSCHAR : win::WM_CHAR,
                           static_cast<unsigned char>(buf[0]), 1);
        return true;
      }
      default:
        return true;
    }
  }

  // A pointer message at a screen point, as the driver's pointer actions deliver it.
  void pointerOnScreen(win::UINT msg, int x, int y, unsigned state, Time time) {
    win::SetCursorPos(x, y);
    win::POINT p;
    win::GetCursorPos(&p);
    win::HWND under = win::WindowFromPoint(p);
    detail::pointerAt(under);
    win::HWND target = win::GetCapture();
    if (!target) target = under;
    if (!target) return;
    win::ScreenToClient(target, &p);
    win::WPARAM keys = keysOf(state) | ((state & Button1Mask) ? win::MK_LBUTTON : 0);
    if (msg == win::WM_LBUTTONDOWN) {
      keys |= win::MK_LBUTTON;
      if (target == lastTopDown_ && time - lastTopDownTime_ < 400) {
        msg = win::WM_LBUTTONDBLCLK;
        lastTopDown_ = nullptr;
      } else {
        lastTopDown_ = target;
      }
      lastTopDownTime_ = time;
      win::HWND top = target;
      while (win::GetWindowLong(top, win::GWL_STYLE) & win::WS_CHILD) top = win::GetParent(top);
      win::SendMessage(target, win::WM_MOUSEACTIVATE, reinterpret_cast<win::WPARAM>(top),
                       win::MAKELPARAM(1, win::WORD(win::WM_LBUTTONDOWN)));
    }
    if (msg == win::WM_LBUTTONUP) keys &= ~win::WPARAM(win::MK_LBUTTON);
    win::PostMessage(target, msg, keys, win::MAKELPARAM(win::WORD(p.x), win::WORD(p.y)));
  }

  std::map<win::HWND, TopLevel> tops_;
  std::map<Window, win::HWND> byTopX_;
  win::HWND lastTopDown_ = nullptr;
  Time lastTopDownTime_ = 0;

  Display* dpy_;
  std::unique_ptr<detail::ForeignWindows> foreign_;
  std::thread::id thread_ = std::this_thread::get_id();  // the thread that reads the display
  std::shared_ptr<OwnerQueue> requests_ = std::make_shared<OwnerQueue>();
  int fd_ = -1;  // the connection's descriptor
  Atom wmProtocols_ = 0, wmDelete_ = 0;
  std::map<win::HWND, Window> wins_;
  std::map<Window, win::HWND> byX_;
  std::map<win::HWND, uint64_t> presented_;
  win::HWND capture_ = nullptr;
  win::HWND lastDown_ = nullptr;
  Time lastDownTime_ = 0;
};

}  // namespace

X11Backend::~X11Backend() = default;

std::unique_ptr<X11Backend> X11Backend::Open(const char* display) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return nullptr;
  return std::make_unique<X11Impl>(dpy);
}

}  // namespace vorn::ui
