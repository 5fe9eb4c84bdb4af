// The pointer (capture, cursor, confinement, leave tracking, the window under a point), screen
// coordinates and scroll bars of windows outside dialogs.
#include "win/user.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "paint_internal.h"
#include "ui_internal.h"
#include "vorn/ui/backend.h"

namespace vorn::ui::detail {

namespace {

using namespace win;

// Implements the Win32 calls for the pointer, scroll bars, window regions and stacking of windows,
// and default handling such as moving and sizing by mouse. Most state is thread_local and keyed by
// window handle, so a call has to come from the window's own thread to find it, and
// forgetWindowState has to clear it when the window goes. Hit testing goes from WindowFromPoint
// down through childAt, with the regions and raise order set by SetWindowRgn and SetWindowPos.
// Work area and taskbar mode belong to the whole process and are guarded by gWorkLock.
thread_local HWND tCapture = nullptr;
thread_local POINT tCursor{0, 0};
thread_local bool tClipped = false;
// Has a meaning only while tClipped is true; otherwise the whole screen is the limit.
thread_local RECT tClip{};
// One window per thread can wait for WM_MOUSELEAVE; a new request replaces the earlier one.
thread_local HWND tLeaveTracked = nullptr;

// Both arrays are indexed by SB_HORZ (0) and SB_VERT (1). An entry is made when a bar is first set
// or shown; a window without one has no bars.
struct Bars {
  SCROLLINFO bar[2]{};
  bool shown[2]{false, false};
};
thread_local std::map<HWND, Bars> tBars;
// Owns its regions: they are deleted when replaced or when the window is forgotten. No entry means
// the whole rectangle belongs to the window.
thread_local std::map<HWND, HRGN> tRegions;
thread_local std::map<HWND, uint64_t> tRaised;  // HWND_TOP/TOPMOST order: higher is over
// Raised before use, so the first rank is 1 and 0 is left for windows never raised.
thread_local uint64_t tRaiseCount = 0;

// An area without width counts as not set, and the whole screen is reported in its place.
RECT gWorkArea{0, 0, 0, 0};
bool gTaskbarAutoHide = false;
std::mutex gWorkLock;

RECT screenRect() { return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

bool isChild(HWND h) { return (DWORD(GetWindowLong(h, GWL_STYLE)) & WS_CHILD) != 0; }

// The right and bottom edges are outside, so two windows side by side never both claim a point on
// their common edge.
bool contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

bool inRegion(HWND h, POINT local) {
  auto it = tRegions.find(h);
  return it == tRegions.end() || PtInRegion(it->second, local.x, local.y);
}

// The deepest visible child of h under p (p in h's client coordinates); h itself when none.
// Raised children first, then the newest.
HWND childAt(HWND h, POINT p) {
  auto kids = vorn::windowChildren(h);
  // Sorted with the lowest first and walked from the back. The sort has to be stable to keep the
  // given order among windows never raised: A, B, C with A raised becomes B, C, A and is tried as
  // A, C, B.
  std::stable_sort(kids.begin(), kids.end(), [](HWND a, HWND b) {
    auto ra = tRaised.find(a), rb = tRaised.find(b);
    return (ra == tRaised.end() ? 0 : ra->second) < (rb == tRaised.end() ? 0 : rb->second);
  });
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    RECT r;
    if (!isChild(*it) || !IsWindowVisible(*it) || !gdi::getGeometry(*it, r) || !contains(r, p)) continue;
    // A child's geometry is relative to its parent, so the point is moved into the child's
    // coordinates before its region is tested and its own children are searched.
    POINT local{p.x - r.left, p.y - r.top};
    if (!inRegion(*it, local)) continue;
    // The first child that is hit decides; siblings underneath are not tried, even when nothing
    // deeper is found.
    return childAt(*it, local);
  }
  return h;
}

// One of these style bits is enough. WS_CAPTION includes WS_BORDER, so a child with a plain border
// counts as framed too. Controls and dialogs are excluded.
bool framed(HWND h) {
  DWORD st = DWORD(GetWindowLong(h, GWL_STYLE));
  return (st & WS_CHILD) && (st & (WS_CAPTION | WS_DLGFRAME | WS_THICKFRAME)) && !controlOf(h) && !dialogOf(h);
}

// The window's rectangle on the screen.
bool screenRectOf(HWND h, RECT& out) {
  // For a child, GetWindowRect gives a place within the parent, so only the size is taken from it
  // and the position comes from screenOrigin.
  RECT r;
  POINT o;
  if (!GetWindowRect(h, &r) || !screenOrigin(h, o)) return false;
  out = RECT{o.x, o.y, o.x + (r.right - r.left), o.y + (r.bottom - r.top)};
  return true;
}

// MoveWindow expects a child's place within its parent, so the parent's origin is taken off:
// 130,80 on the screen in a parent at 100,50 becomes 30,30. The parent is repainted because the
// move uncovers part of it.
void placeOnScreen(HWND h, const RECT& r) {
  POINT o{0, 0};
  HWND parent = isChild(h) ? GetParent(h) : nullptr;
  if (parent) screenOrigin(parent, o);
  MoveWindow(h, r.left - o.x, r.top - o.y, r.right - r.left, r.bottom - r.top, TRUE);
  if (parent) InvalidateRect(parent, nullptr, TRUE);
}

// The move (edge 0) or size loop.
void trackLoop(HWND h, int edge, POINT p0) {
  // Runs its own message loop until the button is released, Escape is pressed, the capture is
  // lost, the window is gone or a quit arrives. The caller is blocked meanwhile, but other
  // messages are still dispatched.
  RECT start;
  if (!screenRectOf(h, start)) return;
  SetCapture(h);
  for (;;) {
    MSG m;
    if (!PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      // Loss of the capture is noticed once the queue is empty; idle then lets the backend work
      // before the next look.
      if (GetCapture() != h || !IsWindow(h)) break;
      vorn::ui::CurrentBackend().idle();
      continue;
    }
    if (m.message == WM_QUIT) {
      // The quit was taken off the queue here, so it is posted again for the loop outside to end
      // as well.
      PostQuitMessage(int(m.wParam));
      break;
    }
    if (m.message == WM_MOUSEMOVE || m.message == WM_LBUTTONUP) {
      POINT p;
      GetCursorPos(&p);
      const int dx = p.x - p0.x, dy = p.y - p0.y;
      // Each step starts from the first rectangle and the whole distance moved, so changes a
      // handler made to an earlier rectangle do not add up.
      RECT r = start;
      if (edge == 0) {
        r = RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
      } else {
        // Edges are numbered as in WM_SIZING: 1 left, 2 right, 3 top, 6 bottom, the rest corners.
        // Edge 5, top right, moved by 10,-4 shifts the right side by 10 and the top by -4.
        if (edge == 1 || edge == 4 || edge == 7) r.left += dx;
        if (edge == 2 || edge == 5 || edge == 8) r.right += dx;
        if (edge == 3 || edge == 4 || edge == 5) r.top += dy;
        if (edge == 6 || edge == 7 || edge == 8) r.bottom += dy;
      }
      // The handler gets the address of r and may change it before the window is placed. It may
      // also destroy the window, hence the check that follows.
      SendMessage(h, edge ? WM_SIZING : WM_MOVING, WPARAM(edge), reinterpret_cast<LPARAM>(&r));
      if (!IsWindow(h)) break;
      placeOnScreen(h, r);
      if (m.message == WM_LBUTTONUP) break;
      continue;
    }
    if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) {
      // Escape undoes the whole move or sizing, not just the last step.
      placeOnScreen(h, start);
      break;
    }
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  // Skipped if another window has taken the capture in the meantime, which must not lose it here.
  if (GetCapture() == h) ReleaseCapture();
}

POINT pointOf(LPARAM l) {
  // Zero means no point was given, as with a command sent by code, so the cursor's place is used.
  if (l == 0) {
    POINT p;
    GetCursorPos(&p);
    return p;
  }
  // The casts to 16 signed bits keep negative coordinates: a low word of 0xFFFB is -5, not 65531.
  return POINT{int16_t(LOWORD(uintptr_t(l))), int16_t(HIWORD(uintptr_t(l)))};
}

// DefWindowProc's part for the layer.
bool defaultHandler(HWND h, UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  *result = 0;
  // True means the message was handled and result holds the answer; false leaves it to the caller.
  switch (msg) {
    case WM_PAINT: {
      // For other windows an empty BeginPaint and EndPaint pair marks the area as painted, so that
      // WM_PAINT does not keep coming back.
      if (controlOf(h) || dialogOf(h)) return false;
      PAINTSTRUCT ps;
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return true;
    }
    case WM_NCPAINT: {
      if (!framed(h)) return false;
      RECT r;
      GetWindowRect(h, &r);
      const int width = r.right - r.left, height = r.bottom - r.top;
      HDC dc = GetWindowDC(h);
      HBRUSH face = CreateSolidBrush(vorn::ui::kDefaultBack), edge = CreateSolidBrush(RGB(100, 100, 100));
      const RECT sides[4] = {{0, 0, width, 4}, {0, height - 4, width, height}, {0, 0, 4, height}, {width - 4, 0, width, height}};
      for (const RECT& side : sides) FillRect(dc, &side, face);
      RECT all{0, 0, width, height};
      FrameRect(dc, &all, edge);
      // Both bits of WS_CAPTION are required here. Testing for either one would give a title bar
      // to a window with a plain border.
      if ((DWORD(GetWindowLong(h, GWL_STYLE)) & WS_CAPTION) == WS_CAPTION) {
        // The bar lies inside the 4 pixel frame: in a window 200 wide it spans 4 to 196 across and
        // 4 to 21 down.
        RECT cap{4, 4, width - 4, 4 + GetSystemMetrics(SM_CYSMCAPTION)};
        FillRect(dc, &cap, edge);
      }
      DeleteObject(face);
      DeleteObject(edge);
      ReleaseDC(h, dc);
      return true;
    }
    case WM_MOUSEACTIVATE:
      *result = MA_ACTIVATE;
      return true;
    case WM_NCLBUTTONDOWN:
      // HTLEFT to HTBOTTOMRIGHT are 10 to 17, so taking off 9 gives the edge numbers 1 to 8 that
      // trackLoop uses.
      if (w == HTCAPTION) trackLoop(h, 0, pointOf(l));
      else if (w >= HTLEFT && w <= HTBOTTOMRIGHT) trackLoop(h, int(w - 9), pointOf(l));
      else return false;
      return true;
    case WM_SYSCOMMAND:
      // The low four bits of the command carry extra data and are masked off to compare it. For
      // SC_SIZE they are the edge: 0xF008 sizes from the bottom right corner.
      if ((w & 0xFFF0) == SC_MOVE) trackLoop(h, 0, pointOf(l));
      else if ((w & 0xFFF0) == SC_SIZE && (w & 0xF) >= 1 && (w & 0xF) <= 8) trackLoop(h, int(w & 0xF), pointOf(l));
      else return false;
      return true;
    default:
      return false;
  }
}

// The constant exists for its initialiser, which registers the handler during static
// initialisation, with no call needed from elsewhere.
[[maybe_unused]] const bool kDefaultHandlerSet = (vorn::setDefaultHandler(defaultHandler), true);

// Looks without adding an entry, unlike tBars[h]. The pointer is valid until the window is
// forgotten.
Bars* barsOf(HWND h) {
  auto it = tBars.find(h);
  return it == tBars.end() ? nullptr : &it->second;
}

void barsChanged(HWND h) { InvalidateRect(h, nullptr, TRUE); }

// The last position still shows a full page: range 0 to 99 with page 10 ends at 90, and with page
// 0 at 99. A page larger than the range gives nMin, which also keeps the bounds of std::clamp in
// order.
int clampPos(const SCROLLINFO& s, int pos) {
  int maxPos = s.nMax - std::max(int(s.nPage) - 1, 0);
  return std::clamp(pos, s.nMin, std::max(s.nMin, maxPos));
}

}  // namespace

bool screenOrigin(HWND h, POINT& o) {
  o = POINT{0, 0};
  // Adds up the offsets from h to its top-level window: a child at 10,20 in a window at 100,50
  // gives 110,70. The limit of 64 levels ends the walk if the chain of parents never does. When
  // false is returned, o may hold a partial sum.
  for (int guard = 0; h && guard < 64; ++guard) {
    RECT r;
    if (!gdi::getGeometry(h, r)) return false;
    o.x += r.left;
    o.y += r.top;
    if (!isChild(h)) return true;
    h = GetParent(h);
  }
  return false;
}

void scrollInset(HWND h, int& right, int& bottom) {
  right = bottom = 0;
  if (Bars* b = barsOf(h)) {
    if (b->shown[SB_VERT]) right = vorn::ui::kScrollBarSize;
    if (b->shown[SB_HORZ]) bottom = vorn::ui::kScrollBarSize;
  }
}

void drawScrollBars(HWND h) {
  Bars* b = barsOf(h);
  if (!b || (!b->shown[0] && !b->shown[1])) return;
  RECT w;
  if (!GetWindowRect(h, &w)) return;
  const int width = w.right - w.left, height = w.bottom - w.top, s = vorn::ui::kScrollBarSize;
  HDC dc = GetDC(h);
  if (!dc) return;
  HBRUSH track = CreateSolidBrush(RGB(230, 230, 230)), thumb = CreateSolidBrush(RGB(160, 160, 160));
  for (int bar = 0; bar < 2; ++bar) {
    if (!b->shown[bar]) continue;
    const SCROLLINFO& si = b->bar[bar];
    // With both bars shown each stops short of the other, which leaves the corner free.
    RECT r = bar == SB_HORZ ? RECT{0, height - s, width - (b->shown[SB_VERT] ? s : 0), height}
                            : RECT{width - s, 0, width, height - (b->shown[SB_HORZ] ? s : 0)};
    FillRect(dc, &r, track);
    const int len = bar == SB_HORZ ? r.right - r.left : r.bottom - r.top;
    const int span = std::max(1, si.nMax - si.nMin + 1);
    // Without a page size the thumb stands for an eighth of the range.
    const int page = si.nPage ? int(si.nPage) : std::max(1, span / 8);
    // A track of 200 with range 0 to 99 and page 10 gives a thumb of 20. It is never shorter than
    // 8, so it stays visible in a long range.
    const int tl = std::max(8, len * std::min(page, span) / span);
    const int at = (len - tl) * (si.nPos - si.nMin) / std::max(1, span - std::min(page, span) + (si.nPage ? 1 : 0));
    RECT t = bar == SB_HORZ ? RECT{r.left + at, r.top + 3, r.left + at + tl, r.bottom - 3}
                            : RECT{r.left + 3, r.top + at, r.right - 3, r.top + at + tl};
    FillRect(dc, &t, thumb);
  }
  DeleteObject(track);
  DeleteObject(thumb);
  ReleaseDC(h, dc);
}

bool framedWindow(HWND h) { return framed(h); }

// A handle used again for a new window would otherwise inherit bars, rank and region. The capture
// is dropped without WM_CAPTURECHANGED, unlike in ReleaseCapture.
void forgetWindowState(HWND h) {
  tBars.erase(h);
  tRaised.erase(h);
  if (auto it = tRegions.find(h); it != tRegions.end()) {
    DeleteObject(it->second);
    tRegions.erase(it);
  }
  if (tCapture == h) tCapture = nullptr;
  if (tLeaveTracked == h) tLeaveTracked = nullptr;
}

// One request gives one message: tracking ends with the post, and the window has to call
// TrackMouseEvent again for the next leave.
void pointerAt(HWND under) {
  if (tLeaveTracked && tLeaveTracked != under) {
    PostMessage(tLeaveTracked, WM_MOUSELEAVE, 0, 0);
    tLeaveTracked = nullptr;
  }
}

}  // namespace vorn::ui::detail

namespace win {

using namespace vorn::ui::detail;

HWND SetCapture(HWND h) {
  HWND old = tCapture;
  // Stored before the message is sent, so a handler that calls GetCapture sees the new owner. An
  // invalid handle releases the capture, and taking it again for the same window sends nothing.
  tCapture = IsWindow(h) ? h : nullptr;
  if (old && old != tCapture && IsWindow(old)) SendMessage(old, WM_CAPTURECHANGED, 0, LPARAM(tCapture));
  return old;
}

BOOL ReleaseCapture() {
  HWND old = tCapture;
  tCapture = nullptr;
  if (old && IsWindow(old)) SendMessage(old, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() {
  // The owner may have been destroyed since; its handle is then dropped and not returned.
  if (tCapture && !IsWindow(tCapture)) tCapture = nullptr;
  return tCapture;
}

BOOL GetCursorPos(POINT* pt) {
  if (!pt) return FALSE;
  *pt = tCursor;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  RECT c;
  GetClipCursor(&c);
  // The right and bottom edges are exclusive, so on a screen 1024 wide the largest x is 1023. The
  // inner max keeps the bounds valid for an empty rectangle.
  tCursor = POINT{std::clamp(x, int(c.left), int(std::max(c.left, c.right - 1))),
                  std::clamp(y, int(c.top), int(std::max(c.top, c.bottom - 1)))};
  return TRUE;
}

BOOL ClipCursor(const RECT* r) {
  tClipped = r != nullptr;
  if (r) tClip = *r;
  // Pulls the cursor inside at once. The new limits have to be stored first, as SetCursorPos reads
  // them through GetClipCursor.
  if (r) SetCursorPos(tCursor.x, tCursor.y);
  return TRUE;
}

BOOL GetClipCursor(RECT* r) {
  if (!r) return FALSE;
  *r = tClipped ? tClip : screenRect();
  return TRUE;
}

BOOL ClientToScreen(HWND h, POINT* pt) {
  POINT o;
  // On failure the point is left as it was.
  if (!pt || !screenOrigin(h, o)) return FALSE;
  pt->x += o.x;
  pt->y += o.y;
  return TRUE;
}

BOOL ScreenToClient(HWND h, POINT* pt) {
  POINT o;
  if (!pt || !screenOrigin(h, o)) return FALSE;
  pt->x -= o.x;
  pt->y -= o.y;
  return TRUE;
}

// Searches the windows of the calling thread. The callback has no captures, so the point and the
// result travel through its LPARAM.
HWND WindowFromPoint(POINT p) {
  struct Find {
    POINT p;
    HWND found;
  } f{p, nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM l) -> BOOL {
        auto* f = reinterpret_cast<Find*>(l);
        RECT r;
        if (!IsWindowVisible(h) || !vorn::ui::gdi::getGeometry(h, r) || !contains(r, f->p)) return TRUE;
        f->found = childAt(h, POINT{f->p.x - r.left, f->p.y - r.top});
        // Ends the enumeration: the first visible top-level window that contains the point wins.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme) {
  if (!tme) return FALSE;
  if (tme->dwFlags & TME_CANCEL) {
    // A cancel for a window that is not the tracked one changes nothing and still reports success.
    if ((tme->dwFlags & TME_LEAVE) && tLeaveTracked == tme->hwndTrack) tLeaveTracked = nullptr;
    return TRUE;
  }
  if (!(tme->dwFlags & TME_LEAVE) || !IsWindow(tme->hwndTrack)) return FALSE;
  // Already outside: the leave comes at once.
  POINT p = tCursor;
  // The window itself has to be under the cursor; a child of it lying there counts as outside.
  if (WindowFromPoint(p) != tme->hwndTrack) {
    PostMessage(tme->hwndTrack, WM_MOUSELEAVE, 0, 0);
    return TRUE;
  }
  tLeaveTracked = tme->hwndTrack;
  return TRUE;
}

int SetScrollInfo(HWND h, int bar, const SCROLLINFO* si, BOOL) {
  if (!si || !IsWindow(h) || (bar != SB_HORZ && bar != SB_VERT)) return 0;
  Bars& b = tBars[h];
  SCROLLINFO& s = b.bar[bar];
  if (si->fMask & SIF_RANGE) s.nMin = si->nMin, s.nMax = si->nMax;
  if (si->fMask & SIF_PAGE) s.nPage = si->nPage;
  if (si->fMask & SIF_POS) s.nPos = si->nPos;
  // Clamped after range and page are stored, since the limit depends on both, and even when no
  // position was given: position 90 moves to 40 when the range becomes 0 to 49 with page 10.
  s.nPos = clampPos(s, s.nPos);
  bool show = b.shown[bar];
  // A new range decides whether the bar is shown; a page or position alone does not. Range 0 to 9
  // with page 10 fits completely and hides it, with page 9 it is shown.
  if (si->fMask & SIF_RANGE) show = s.nMax > s.nMin && (s.nPage == 0 || int(s.nPage) <= s.nMax - s.nMin);
  if (show != b.shown[bar]) {
    b.shown[bar] = show;
    barsChanged(h);
  } else {
    InvalidateRect(h, nullptr, FALSE);
  }
  return s.nPos;
}

BOOL GetScrollInfo(HWND h, int bar, SCROLLINFO* si) {
  if (!si || (bar != SB_HORZ && bar != SB_VERT)) return FALSE;
  Bars* b = barsOf(h);
  // A window without bars yields zeros for the fields asked for and FALSE, and gets no entry.
  SCROLLINFO s = b ? b->bar[bar] : SCROLLINFO{};
  UINT mask = si->fMask;
  if (mask & SIF_RANGE) si->nMin = s.nMin, si->nMax = s.nMax;
  if (mask & SIF_PAGE) si->nPage = s.nPage;
  if (mask & SIF_POS) si->nPos = s.nPos;
  if (mask & SIF_TRACKPOS) si->nTrackPos = s.nPos;
  return b ? TRUE : FALSE;
}

BOOL SetScrollRange(HWND h, int bar, int min, int max, BOOL redraw) {
  SCROLLINFO si{sizeof si, SIF_RANGE, min, max, 0, 0, 0};
  SetScrollInfo(h, bar, &si, redraw);
  return IsWindow(h);
}

int SetScrollPos(HWND h, int bar, int pos, BOOL redraw) {
  // Read before the change, because SetScrollInfo returns the new position and this call has to
  // return the old one.
  int old = GetScrollPos(h, bar);
  SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, pos, 0};
  SetScrollInfo(h, bar, &si, redraw);
  return old;
}

int GetScrollPos(HWND h, int bar) {
  Bars* b = barsOf(h);
  return b && (bar == SB_HORZ || bar == SB_VERT) ? b->bar[bar].nPos : 0;
}

BOOL ShowScrollBar(HWND h, int bar, BOOL show) {
  if (!IsWindow(h)) return FALSE;
  Bars& b = tBars[h];
  bool changed = false;
  // Overrides what SetScrollInfo decided, until the next range is set. Repainting is requested
  // only if a bar really changed.
  for (int i = 0; i < 2; ++i)
    if ((bar == i || bar == SB_BOTH) && b.shown[i] != bool(show)) {
      b.shown[i] = show;
      changed = true;
    }
  if (changed) barsChanged(h);
  return TRUE;
}

// No pixels are copied: the children are moved and the whole window is repainted. Both rectangles
// are ignored.
BOOL ScrollWindow(HWND h, int dx, int dy, const RECT*, const RECT*) {
  if (!IsWindow(h)) return FALSE;
  for (HWND c : vorn::windowChildren(h)) {
    RECT r;
    if (!isChild(c) || !GetWindowRect(c, &r)) continue;
    if (controlOf(c)) MoveWindow(c, r.left + dx, r.top + dy, r.right - r.left, r.bottom - r.top, TRUE);
    else vorn::ui::gdi::setGeometry(c, RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy});
  }
  InvalidateRect(h, nullptr, TRUE);
  return TRUE;
}

int GetSystemMetrics(int index) {
  switch (index) {
    // A fixed size. screenRect is built from it, and so are the cursor's limits and the work area
    // while neither has been set.
    case SM_CXSCREEN: return 1024;
    case SM_CYSCREEN: return 768;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return vorn::ui::kScrollBarSize;
    case SM_CYSMCAPTION: return 17;
    case SM_CXSMSIZE: return 17;
    case SM_CYSMSIZE: return 17;
    default: return 0;
  }
}

// Takes over the region, so the caller must not delete it afterwards. Null removes the region and
// gives the window its whole rectangle back.
int SetWindowRgn(HWND h, HRGN rgn, BOOL) {
  if (!IsWindow(h)) return 0;
  if (auto it = tRegions.find(h); it != tRegions.end()) {
    DeleteObject(it->second);
    tRegions.erase(it);
  }
  if (rgn) tRegions[h] = rgn;
  vorn::ui::detail::regionChanged(h, rgn);
  InvalidateRect(h, nullptr, TRUE);
  return 1;
}

int GetWindowRgn(HWND h, HRGN rgn) {
  auto it = tRegions.find(h);
  if (it == tRegions.end() || !rgn) return ERROR;
  // Copies into the caller's region; the stored one stays with the window.
  return CombineRgn(rgn, it->second, nullptr, RGN_COPY);
}

BOOL SetWindowPos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
  if (!IsWindow(h)) return FALSE;
  // HWND_TOP and HWND_TOPMOST are treated alike and put the window above those raised before.
  // Other values of after leave the order unchanged.
  if (!(flags & SWP_NOZORDER) && (after == HWND_TOP || after == HWND_TOPMOST)) tRaised[h] = ++tRaiseCount;
  if (!(flags & SWP_NOMOVE) || !(flags & SWP_NOSIZE)) {
    RECT r{};
    GetWindowRect(h, &r);
    // The part the flags exclude is filled in from the present rectangle, since MoveWindow sets
    // place and size together.
    if (flags & SWP_NOMOVE) x = r.left, y = r.top;
    if (flags & SWP_NOSIZE) cx = r.right - r.left, cy = r.bottom - r.top;
    MoveWindow(h, x, y, cx, cy, TRUE);
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(h, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(h, SW_HIDE);
  return TRUE;
}

HDC GetWindowDC(HWND h) { return GetDC(h); }

HWND GetDesktopWindow() { return reinterpret_cast<HWND>(uintptr_t(0xFFFFFF00)); }

BOOL SystemParametersInfo(UINT action, UINT, void* out, UINT) {
  if (action != SPI_GETWORKAREA || !out) return FALSE;
  std::lock_guard<std::mutex> g(gWorkLock);
  *static_cast<RECT*>(out) = gWorkArea.right > gWorkArea.left ? gWorkArea : screenRect();
  return TRUE;
}

UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data) {
  if (!data) return 0;
  // The taskbar is looked up by its window class. Without such a window both queries return 0.
  HWND bar = FindWindow("Shell_TrayWnd", nullptr);
  if (message == ABM_GETSTATE) {
    if (!bar) return 0;
    std::lock_guard<std::mutex> g(gWorkLock);
    return ABS_ALWAYSONTOP | (gTaskbarAutoHide ? ABS_AUTOHIDE : 0);
  }
  if (message != ABM_GETTASKBARPOS || !bar || !GetWindowRect(bar, &data->rc)) return 0;
  const RECT& r = data->rc;
  const RECT screen = screenRect();
  // A bar wider than high lies at the top or bottom, whichever is nearer: one from 728 to 768 on a
  // screen 768 high is 728 from the top and 0 from the bottom, so ABE_BOTTOM. A tie goes to the
  // top or left.
  if (r.right - r.left >= r.bottom - r.top)
    data->uEdge = r.top - screen.top <= screen.bottom - r.bottom ? ABE_TOP : ABE_BOTTOM;
  else
    data->uEdge = r.left - screen.left <= screen.right - r.right ? ABE_LEFT : ABE_RIGHT;
  data->hWnd = bar;
  return TRUE;
}

BOOL DrawFrameControl(HDC dc, RECT* r, UINT type, UINT) {
  if (!dc || !r || type != DFC_CAPTION) return FALSE;
  HBRUSH face = CreateSolidBrush(vorn::ui::kDefaultBack);
  FillRect(dc, r, face);
  DeleteObject(face);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
  HGDIOBJ old = SelectObject(dc, pen);
  const int m = 3;
  MoveToEx(dc, r->left + m, r->top + m, nullptr);
  LineTo(dc, r->right - m, r->bottom - m);
  // LineTo leaves out its end point, so this stroke starts and ends one pixel further left to
  // mirror the first. In a box 17 wide both cover columns 3 to 13.
  MoveToEx(dc, r->right - m - 1, r->top + m, nullptr);
  LineTo(dc, r->left + m - 1, r->bottom - m);
  SelectObject(dc, old);
  DeleteObject(pen);
  return TRUE;
}

}  // namespace win

namespace vorn::ui {

// May be called from any thread. An empty rectangle brings the whole screen back as the work area.
void SetWorkArea(const win::RECT& area) {
  std::lock_guard<std::mutex> g(detail::gWorkLock);
  detail::gWorkArea = area;
}

void SetTaskbarAutoHide(bool autoHide) {
  std::lock_guard<std::mutex> g(detail::gWorkLock);
  detail::gTaskbarAutoHide = autoHide;
}

bool ScrollBarShown(win::HWND h, int bar) {
  // Counted first, because indexing the map would add an entry for a window that has no bars.
  auto* b = detail::tBars.count(h) ? &detail::tBars[h] : nullptr;
  return b && (bar == win::SB_HORZ || bar == win::SB_VERT) && b->shown[bar];
}

}  // namespace vorn::ui
