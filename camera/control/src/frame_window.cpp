// The frame window: a hollow, draggable and sizable rectangle kept inside a bound of its parent.
#include <algorithm>
#include <cstring>

#include "vorn/control/panes.h"

namespace vorn::control {

using namespace win;

namespace {
// Keeps a child window that is only a frame: a region cuts out its middle, so what lies beneath
// stays visible and can be clicked. Create fixes the style and ProcessMessage does the rest:
// WM_SIZE rebuilds the region, WM_NCPAINT redraws the caption, and a left-button drag becomes a
// system move whose WM_MOVING messages pass through Clamp. The parent hears of moves, activation
// and destruction through messages that carry index.
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
constexpr DWORD WS_EX_WINDOWEDGE = 0x00000100;
}  // namespace

FrameWindow::FrameWindow(bool hasCaption) : hasCaption_(hasCaption) {}

FrameWindow::~FrameWindow() = default;

bool FrameWindow::Create(HWND parent, const RECT& r, const char* caption) {
  // Just the pointer is kept and DrawCaption reads it on each repaint, so the caption text must
  // outlive the window.
  text = caption;
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS |
                      (hasCaption_ ? (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME) : WS_DLGFRAME);
  return CreateObject(hasCaption_ ? "frame-caption" : "frame", nullptr, WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW, style, r,
                      parent, 0);
}

// Height of the frame above the hole: with a small-caption metric of 16 it is 20, without a
// caption 4.
int FrameWindow::InnerTop() const { return hasCaption_ ? GetSystemMetrics(SM_CYSMCAPTION) + 4 : 4; }

void FrameWindow::DrawCaption() {
  if (!hasCaption_ || !hwnd_) return;
  RECT wr;
  GetWindowRect(hwnd_, &wr);
  const int w = wr.right - wr.left, top = InnerTop();
  const int closeW = GetSystemMetrics(SM_CXSMSIZE) - 2, closeH = GetSystemMetrics(SM_CYSMSIZE) - 4;
  HDC dc = GetWindowDC(hwnd_);
  if (!dc) return;
  RECT cap{4, 4, w - 4, top};
  HBRUSH fill = CreateSolidBrush(selected ? RGB(0, 0, 180) : RGB(100, 100, 100));
  FillRect(dc, &cap, fill);
  DeleteObject(fill);
  SetTextColor(dc, selected ? RGB(255, 255, 0) : RGB(255, 255, 255));
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
  if (text) {
    // Ends where the close button begins, so text that is too wide turns into an ellipsis instead
    // of running under it.
    RECT tr{4, 4, w - closeW - 6, top};
    DrawText(dc, text, int(std::min<size_t>(std::strlen(text), 16)), &tr, DT_SINGLELINE | DT_WORD_ELLIPSIS | DT_NOPREFIX);
  }
  if (oldFont) SelectObject(dc, oldFont);
  RECT close{w - closeW - 6, 6, w - 6, 6 + closeH};
  DrawFrameControl(dc, &close, DFC_CAPTION, DFCS_CAPTIONCLOSE);
  ReleaseDC(hwnd_, dc);
}

void FrameWindow::Clamp(RECT* screen, bool keepSize) {
  HWND parent = GetParent(hwnd_);
  POINT tl{screen->left, screen->top}, br{screen->right, screen->bottom};
  ScreenToClient(parent, &tl);
  ScreenToClient(parent, &br);
  RECT r{tl.x, tl.y, br.x, br.y};
  // bounds is in the parent's client coordinates and limits the hole, not the frame: a bound of
  // 0,0 to 640,480 without a caption lets the frame reach from -4,-4 to 644,484.
  const int minLeft = bounds.left - 4, minTop = bounds.top - InnerTop(), maxRight = bounds.right + 4,
            maxBottom = bounds.bottom + 4;
  // A move shifts the whole frame: 200 wide and dragged to left -50, it lands at -4 to 196. Sizing
  // cuts each edge off by itself.
  if (keepSize) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    r.left = std::max<LONG>(r.left, minLeft);
    r.top = std::max<LONG>(r.top, minTop);
    r.right = r.left + w;
    r.bottom = r.top + h;
    if (r.right > maxRight) r.left = maxRight - w, r.right = maxRight;
    if (r.bottom > maxBottom) r.top = maxBottom - h, r.bottom = maxBottom;
  } else {
    r.left = std::max<LONG>(r.left, minLeft);
    r.top = std::max<LONG>(r.top, minTop);
    r.right = std::min<LONG>(r.right, maxRight);
    r.bottom = std::min<LONG>(r.bottom, maxBottom);
  }
  tl = POINT{r.left, r.top};
  br = POINT{r.right, r.bottom};
  ClientToScreen(parent, &tl);
  ClientToScreen(parent, &br);
  *screen = RECT{tl.x, tl.y, br.x, br.y};
  SendMessage(parent, kMsgFrameMoving, WPARAM(index), reinterpret_cast<LPARAM>(screen));
}

bool FrameWindow::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  *result = 0;
  switch (msg) {
    case WM_CREATE:
      SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      return true;
    case WM_SIZE: {
      RECT wr;
      GetWindowRect(hwnd_, &wr);
      const int width = wr.right - wr.left, height = wr.bottom - wr.top;
      HRGN outer = CreateRectRgn(0, 0, width, height);
      HRGN inner = CreateRectRgn(4, InnerTop(), width - 4, height - 4);
      CombineRgn(outer, outer, inner, RGN_DIFF);
      DeleteObject(inner);
      // The system owns outer after this call, so only inner is deleted here.
      SetWindowRgn(hwnd_, outer, TRUE);
      return true;
    }
    case WM_MOUSEACTIVATE: {
      *result = CallDefault(msg, w, l);
      SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      HWND parent = GetParent(hwnd_);
      SendMessage(parent, kMsgFrameActivated, WPARAM(index), 0);
      InvalidateRect(parent, nullptr, FALSE);
      return true;
    }
    case WM_NCPAINT:
      *result = CallDefault(msg, w, l);
      DrawCaption();
      return true;
    case WM_MOUSEMOVE:
      if (w == MK_LBUTTON && movable) {
        ReleaseCapture();
        POINT p{int16_t(LOWORD(uintptr_t(l))), int16_t(HIWORD(uintptr_t(l)))};
        ClientToScreen(hwnd_, &p);
        // Posing as a press on the caption starts the system's move loop; it needs the capture
        // released and the point in screen coordinates.
        SendMessage(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(WORD(p.x), WORD(p.y)));
        return true;
      }
      return false;
    case WM_SIZING:
      Clamp(reinterpret_cast<RECT*>(l), false);
      *result = TRUE;
      return true;
    case WM_MOVING:
      Clamp(reinterpret_cast<RECT*>(l), true);
      *result = TRUE;
      return true;
    case WM_DESTROY: {
      // Sent before the reset below, while index still tells the parent which frame is going.
      SendMessage(GetParent(hwnd_), kMsgFrameDestroyed, WPARAM(index), 0);
      *result = CallDefault(msg, w, l);
      index = -1;
      text = nullptr;
      selected = false;
      bounds = RECT{};
      font = nullptr;
      movable = true;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vorn::control
