// Foreign windows: another X client's window stands for an HWND; each window of ours under it
// (a child of that HWND, or a child of such a window, at any depth) is a real X child of its
// parent's X window showing its own backing image, shaped to its window region with the Shape
// extension.
#include "x11_foreign.h"

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "paint_internal.h"
#include "ui_internal.h"
#include "win/dialog.h"
#include "win/gdi.h"
#include "win/user.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>

namespace vorn::ui::detail {

namespace {

// Keeps real X child windows in step with the window tree under each foreign HWND. adopt() gives
// another client's window an HWND and records it in foreign_ and in this process-wide registry,
// which other threads read under its mutex. sync() walks the tree, creates, moves, shapes, maps
// and paints the X children, then destroys the ones it did not meet. A change made on another
// thread reaches the owner through foreignChildChanged(), which writes to the wake descriptor, and
// handle() repaints on Expose. foreign_ and children_ have no lock, so they must stay on the
// owning thread.
struct Registry {
  std::mutex m;
  // Each foreign window's backend: its thread and the descriptor that wakes that thread's loop.
  struct Owner {
    win::DWORD thread = 0;
    int wakeFd = -1;
  };
  std::map<win::HWND, Owner> foreign;
  std::map<win::HWND, win::RECT> regions;  // the region's box of windows that have one
};
// Allocated once and not deleted, so the mutex and the maps stay usable for code that runs during
// static destruction.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

constexpr char kForeignClass[] = "VornForeignWindow";

// The static initializer runs once, even with several threads calling, and a failed registration
// is remembered as well.
bool registerForeignClass() {
  static const bool ok = [] {
    win::WNDCLASS wc{};
    wc.lpfnWndProc = &win::DefWindowProc;
    wc.lpszClassName = kForeignClass;
    return win::RegisterClass(&wc) != 0;
  }();
  return ok;
}

bool sameRect(const win::RECT& a, const win::RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

bool isForeign(win::HWND h) {
  if (!h) return false;
  auto& r = registry();
  std::lock_guard g(r.m);
  return r.foreign.count(h) != 0;
}

// Does nothing but wake the owner: the change itself is picked up when that thread next runs
// sync().
void foreignChildChanged(win::HWND top) {
  auto& r = registry();
  {
    // The lock is dropped before the climb because isForeign() takes the same non-recursive mutex.
    std::lock_guard g(r.m);
    if (r.foreign.empty()) return;
  }
  // The foreign window above it, at any depth.
  win::HWND p = top ? win::GetParent(top) : nullptr;
  // The guard ends the climb after 64 steps, so a looping parent chain cannot hang the caller.
  for (int guard = 0; p && guard < 64 && !isForeign(p); ++guard) p = win::GetParent(p);
  if (!p) return;
  std::lock_guard g(r.m);
  // Looked up again because the entry may have gone while the lock was free. Holding the lock
  // across the write keeps the owner from removing the entry in between.
  auto it = r.foreign.find(p);
  if (it == r.foreign.end() || it->second.wakeFd < 0 || it->second.thread == win::GetCurrentThreadId()) return;
  const uint64_t one = 1;
  (void)!write(it->second.wakeFd, &one, sizeof one);  // a full counter already wakes it
}

void regionChanged(win::HWND h, win::HRGN rgn) {
  auto& r = registry();
  win::RECT box{};
  // A null region, or one whose box cannot be read, counts as having no region and erases the
  // entry, so the next sync() makes the window unshaped again.
  const bool has = rgn && win::GetRgnBox(rgn, &box) != 0;
  {
    std::lock_guard g(r.m);
    if (has)
      r.regions[h] = box;
    else
      r.regions.erase(h);
  }
  foreignChildChanged(h);
}

ForeignWindows::ForeignWindows(Display* dpy, int wakeFd) : dpy_(dpy), wakeFd_(wakeFd) {
  int ev = 0, err = 0;
  shapeExt_ = XShapeQueryExtension(dpy_, &ev, &err);
}

ForeignWindows::~ForeignWindows() {
  // Only the topmost X children are destroyed explicitly.
  for (auto& [h, c] : children_)
    if (foreign_.count(c.parent)) XDestroyWindow(dpy_, c.xw);  // those under it go with it
  auto& r = registry();
  for (auto& [xid, h] : foreign_) {
    {
      // The lock covers the erase alone, so DestroyWindow runs without it and may reach code that
      // takes the same mutex.
      std::lock_guard g(r.m);
      r.foreign.erase(h);
    }
    if (win::IsWindow(h)) win::DestroyWindow(h);
  }
}

win::HWND ForeignWindows::adopt(Window xid) {
  // Adopting the same window twice returns the same HWND as long as that HWND still exists.
  if (auto it = foreign_.find(xid); it != foreign_.end() && win::IsWindow(it->second)) return it->second;
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy_, xid, &root, &x, &y, &w, &h, &border, &depth) || !registerForeignClass()) return nullptr;
  // Asks the server for resize and destroy notices of the other client's window; handle() answers
  // true for them.
  XSelectInput(dpy_, xid, StructureNotifyMask);
  win::HWND hwnd = win::CreateWindowEx(0, kForeignClass, "", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 0, 0, nullptr,
                                       nullptr, nullptr, nullptr);
  if (!hwnd) return nullptr;
  {
    auto& r = registry();
    std::lock_guard g(r.m);
    // Registered before MoveWindow, so whatever the move triggers already finds this HWND to be
    // foreign.
    r.foreign[hwnd] = Registry::Owner{win::GetCurrentThreadId(), wakeFd_};
  }
  foreign_[xid] = hwnd;
  win::MoveWindow(hwnd, x, y, int(w), int(h), FALSE);
  return hwnd;
}

Window ForeignWindows::xChildOf(win::HWND hwnd) const {
  auto it = children_.find(hwnd);
  return it == children_.end() ? 0 : it->second.xw;
}

void ForeignWindows::present(win::HWND h, Child& c, bool force) {
  uint64_t version = 0;
  auto surf = gdi::surfaceOf(h, &version);
  if (!surf || !surf->ok()) return;
  // An unchanged image is not copied again; force skips this test for Expose, where the X window
  // lost pixels although the version stayed the same.
  if (!force && c.presented == version) return;
  c.presented = version;
  int scr = DefaultScreen(dpy_);
  cairo_surface_t* xs = cairo_xlib_surface_create(dpy_, c.xw, DefaultVisual(dpy_, scr), surf->w, surf->h);
  {
    // Held while the backing image is read, so drawing that takes the same lock cannot change it
    // halfway through the copy.
    std::lock_guard lock(gdi::drawLock());
    cairo_t* cr = cairo_create(xs);
    // SOURCE replaces the window's pixels instead of blending the image over what was there.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surf->s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  cairo_surface_flush(xs);
  cairo_surface_destroy(xs);
}

void ForeignWindows::sync() {
  std::set<win::HWND> seen;
  for (auto it = foreign_.begin(); it != foreign_.end();) {
    Window xid = it->first;
    win::HWND fh = it->second;
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, hgt = 0, border = 0, depth = 0;
    if (!win::IsWindow(fh) || !XGetGeometry(dpy_, xid, &root, &x, &y, &w, &hgt, &border, &depth)) {
      // The other client's window is gone (or ours was destroyed): the HWND goes with it.
      {
        auto& r = registry();
        std::lock_guard g(r.m);
        r.foreign.erase(fh);
      }
      if (win::IsWindow(fh)) win::DestroyWindow(fh);
      it = foreign_.erase(it);
      continue;
    }
    win::RECT now{};
    win::GetWindowRect(fh, &now);
    // With an HWND of 300 x 200 and an X window of 400 x 200 the widths differ, so the HWND is
    // resized before its children are walked.
    if (now.right - now.left != int(w) || now.bottom - now.top != int(hgt)) win::MoveWindow(fh, x, y, int(w), int(hgt), FALSE);
    syncChildren(fh, xid, seen, 0);
    ++it;
  }
  // Collected first because destroyX() can erase several entries at once, which would invalidate
  // an iterator held by this loop.
  std::vector<win::HWND> gone;
  for (auto& [h, c] : children_)
    if (!seen.count(h)) gone.push_back(h);
  for (win::HWND h : gone) {
    auto it = children_.find(h);
    if (it == children_.end()) continue;  // went with its X parent
    Window xw = it->second.xw;
    // destroyX() forgets only the entries below xw, so the window's own entry is erased here.
    children_.erase(it);
    destroyX(xw);
  }
  XFlush(dpy_);
}

void ForeignWindows::destroyX(Window xw) {
  // X destroys the subwindows with it: forget them first.
  std::vector<Window> under;
  for (auto it = children_.begin(); it != children_.end();) {
    if (it->second.parent == xw) {
      under.push_back(it->second.xw);
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
  // Recursion starts after the loop has ended, since each level erases from the same map.
  for (Window w : under) forgetUnder(w);
  XDestroyWindow(dpy_, xw);
}

void ForeignWindows::forgetUnder(Window xw) {
  std::vector<Window> under;
  for (auto it = children_.begin(); it != children_.end();) {
    if (it->second.parent == xw) {
      under.push_back(it->second.xw);
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
  for (Window w : under) forgetUnder(w);
}

void ForeignWindows::syncChildren(win::HWND parent, Window parentX, std::set<win::HWND>& seen, int depth) {
  // Direct children of the foreign window have depth 0, so levels 0 to 15 get X windows.
  if (depth >= kMaxDepth) return;
  for (win::HWND ch : vorn::windowChildren(parent)) {
    // Deeper down, a window without WS_CHILD is a top-level window of the display's own.
    if (depth > 0 && !(win::GetWindowLong(ch, win::GWL_STYLE) & win::WS_CHILD)) continue;
    win::RECT r{};
    // A window skipped here is not added to seen, so sync() later destroys any X child it had.
    if (!gdi::getGeometry(ch, r)) continue;
    seen.insert(ch);
    Child& c = children_[ch];
    // The window now has another parent: its old X child is destroyed and the blank entry makes
    // the next step create a new one. Erasing other map entries leaves the reference c valid.
    if (c.xw && c.parent != parentX) {
      Window old = c.xw;
      c = Child{};
      destroyX(old);
    }
    if (!c.xw) {
      XSetWindowAttributes a{};
      // Without a background the server does not clear the window before it is painted, which
      // avoids a flash.
      a.background_pixmap = None;
      a.event_mask = ExposureMask;
      // X rejects a width or height of zero, so an empty window becomes 1 pixel in that direction.
      c.xw = XCreateWindow(dpy_, parentX, r.left, r.top, unsigned(std::max(1, int(r.right - r.left))),
                           unsigned(std::max(1, int(r.bottom - r.top))), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixmap | CWEventMask, &a);
      c.parent = parentX;
      c.placed = r;
    } else if (!sameRect(c.placed, r)) {
      XMoveResizeWindow(dpy_, c.xw, r.left, r.top, unsigned(std::max(1, int(r.right - r.left))),
                        unsigned(std::max(1, int(r.bottom - r.top))));
      c.placed = r;
      // Forgets the painted version so that the image is copied again at the new place and size.
      c.presented = 0;
    }
    // The region: the part of the window that shows (Shape extension).
    win::RECT box{};
    bool shaped = false;
    {
      auto& reg = registry();
      std::lock_guard g(reg.m);
      if (auto rit = reg.regions.find(ch); rit != reg.regions.end()) {
        box = rit->second;
        shaped = true;
      }
    }
    // Requests go out only when the shape differs from the one last sent. A box of 5, 5, 25, 15
    // becomes a rectangle at 5, 5 of 20 x 10.
    if (shapeExt_ && (shaped != c.shaped || (shaped && !sameRect(box, c.shape)))) {
      if (shaped) {
        XRectangle rect{short(box.left), short(box.top), (unsigned short)std::max(0, int(box.right - box.left)),
                        (unsigned short)std::max(0, int(box.bottom - box.top))};
        XShapeCombineRectangles(dpy_, c.xw, ShapeBounding, 0, 0, &rect, 1, ShapeSet, Unsorted);
      } else {
        // A mask of None removes the shape, so the whole window shows again.
        XShapeCombineMask(dpy_, c.xw, ShapeBounding, 0, 0, None, ShapeSet);
      }
      c.shaped = shaped;
      c.shape = box;
    }
    // Mapped while the window itself is visible: X hides it with a hidden ancestor.
    const bool visible = (win::GetWindowLong(ch, win::GWL_STYLE) & win::WS_VISIBLE) != 0;
    if (visible != c.mapped) {
      if (visible)
        XMapWindow(dpy_, c.xw);
      else
        XUnmapWindow(dpy_, c.xw);
      c.mapped = visible;
      // The server may discard the contents of an unmapped window, so it is painted afresh after
      // mapping.
      c.presented = 0;
    }
    if (c.mapped) present(ch, c, false);
    Window xw = c.xw;
    // Runs for hidden windows too, so the X children below are already in place when the window is
    // shown.
    syncChildren(ch, xw, seen, depth + 1);
  }
}

bool ForeignWindows::handle(const XEvent& ev) {
  for (auto& [h, c] : children_) {
    if (c.xw != ev.xany.window) continue;
    // A series of Expose events ends with count 0; the whole image is painted once at that point.
    if (ev.type == Expose && ev.xexpose.count == 0 && c.mapped) present(h, c, true);
    return true;
  }
  return foreign_.count(ev.xany.window) != 0;
}

}  // namespace vorn::ui::detail
