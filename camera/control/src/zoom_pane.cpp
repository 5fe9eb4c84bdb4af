// The digital zoom pane and its navigator: the factor slider, the "Disable" box and the zoom frame
// on the thumbnail, reported to the control as 7125 to 7128.
#include <algorithm>
#include <cstdio>

#include "vorn/control/panes.h"

namespace vorn::control {

using namespace win;

namespace {
// Lets the user choose a zoom factor and move the visible part of the picture on a thumbnail. The
// slider and a drag of the frame both end in kMsgZoomFrameMoved to the pane, which scales the
// frame's corner from thumbnail to video pixels and sends it to the owner. SetVideoSize sets the
// thumbnail size on which the layout and that scaling rest. The pane is a child of the bottom
// window when docked and a popup when popped out, and its button and title change parent with it,
// so PopOut and DockBack must stay mirror images.
constexpr UINT_PTR kPopTimer = 501;
constexpr int kDocked[4] = {223, 222, 224, 225}, kPopped[4] = {227, 226, 228, 229};

HWND label(HWND parent, const char* text, int x, int y, int w, int h, DWORD extra = 0) {
  return CreateWindowEx(0, "STATIC", text, WS_CHILD | extra, x, y, w, h, parent, nullptr, nullptr, nullptr);
}

// The right and bottom edges are outside, as usual for a RECT, so a point at x = right misses.
bool inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }
}  // namespace

// ZoomNavigator ---------------------------------------------------------------------------

bool ZoomNavigator::Create(HWND pane, HWND owner, const RECT& r) {
  pane_ = pane;
  owner_ = owner;
  if (!CreateObject("navigator", nullptr, 0, WS_CHILD | WS_CLIPCHILDREN, r, pane, 0)) return false;
  const int w = r.right - r.left, h = r.bottom - r.top;
  return frame_.Create(hwnd_, RECT{0, 0, w, h}, nullptr);
}

RECT ZoomNavigator::FrameRect() {
  RECT r{};
  GetWindowRect(frame_.hwnd(), &r);  // a child: in navigator coordinates
  return r;
}

void ZoomNavigator::SetFrame(int w, int h, int factor) {
  factor = std::clamp(factor, 100, 400);
  // The navigator is 8 pixels larger than the thumbnail each way, and bounds leaves a margin of 4
  // on every side for the frame's border.
  frame_.bounds = RECT{4, 4, w + 4, h + 4};
  const RECT cur = FrameRect();
  // The old centre is kept, so a change of factor zooms around the part now in view.
  const int cx = (cur.left + cur.right) / 2, cy = (cur.top + cur.bottom) / 2;
  // The visible part shrinks as the factor grows: a thumbnail 176 wide at 200 gives 88, plus 8 for
  // the border.
  const int fh = h * 100 / factor + 8, fw = w * 100 / factor + 8;
  int top = std::max(0, cy - fh / 2), left = std::max(0, cx - fw / 2);
  // The lower limits were applied above and these are the upper ones. With a width of 176 and a
  // frame of 96, left ends at 88; at factor 100 the frame fills the navigator and left must be 0.
  if (top + fh > h + 8) top = h + 8 - fh;
  if (left + fw > w + 8) left = w + 8 - fw;
  MoveWindow(frame_.hwnd(), left, top, fw, fh, TRUE);
  RECT now{left, top, left + fw, top + fh};
  // SendMessage returns after the pane has handled it, so a pointer to a local is enough; a posted
  // message would find it gone. The two margins of 4 cancel out, so left and top are already the
  // corner of the visible part in thumbnail pixels.
  SendMessage(pane_, kMsgZoomFrameMoved, 0, reinterpret_cast<LPARAM>(&now));
}

void ZoomNavigator::MoveFrameTo(const RECT& screen) {
  // The receiver of WM_MOVING may correct the rectangle it is given, so a copy is passed and the
  // move below uses what comes back.
  RECT r = screen;
  SendMessage(frame_.hwnd(), WM_MOVING, 0, reinterpret_cast<LPARAM>(&r));
  POINT tl{r.left, r.top};
  ScreenToClient(hwnd_, &tl);
  MoveWindow(frame_.hwnd(), tl.x, tl.y, r.right - r.left, r.bottom - r.top, TRUE);
}

void ZoomNavigator::SetLocked(bool locked) {
  locked_ = locked;
  frame_.movable = !locked;
}

bool ZoomNavigator::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  *result = 0;
  // Mouse coordinates are signed 16-bit values. Without the casts, -1 would be read as 65535.
  const POINT p{int16_t(LOWORD(uintptr_t(l))), int16_t(HIWORD(uintptr_t(l)))};
  switch (msg) {
    case WM_LBUTTONDOWN: {
      if (locked_) return true;
      const RECT fr = FrameRect();
      // A press on the frame does nothing yet; the drag begins with the next mouse move.
      if (inside(fr, p)) return true;
      const int fw = fr.right - fr.left, fh = fr.bottom - fr.top;
      // The frame is centred on the press: with a frame 96 wide, a press at x = 120 asks for a
      // left edge of 72.
      POINT tl{p.x - fw / 2, p.y - fh / 2}, at = p;
      ClientToScreen(hwnd_, &tl);
      ClientToScreen(hwnd_, &at);
      MoveFrameTo(RECT{tl.x, tl.y, tl.x + fw, tl.y + fh});
      // A caption press makes the frame window start its own move, so one press both places the
      // frame and drags it on. This message carries screen coordinates, hence the conversion
      // above.
      SendMessage(frame_.hwnd(), WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(WORD(at.x), WORD(at.y)));
      return true;
    }
    case WM_MOUSEMOVE:
      // The comparison is exact, so a move with Shift, Ctrl or a second button held starts no
      // drag.
      if (w == MK_LBUTTON && !locked_ && inside(FrameRect(), p)) {
        POINT at = p;
        ClientToScreen(hwnd_, &at);
        SendMessage(frame_.hwnd(), WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(WORD(at.x), WORD(at.y)));
      }
      return true;
    case WM_PAINT: {
      SendMessage(owner_, kMsgPaintNavigator, 0, 0);
      PAINTSTRUCT ps;  // validates; the frame paints after
      BeginPaint(hwnd_, &ps);
      EndPaint(hwnd_, &ps);
      return true;
    }
    // The rectangle comes in screen coordinates. It is converted so that the pane gets the same
    // navigator coordinates as from SetFrame.
    case kMsgFrameMoving: {
      const RECT* s = reinterpret_cast<const RECT*>(l);
      POINT tl{s->left, s->top}, br{s->right, s->bottom};
      ScreenToClient(hwnd_, &tl);
      ScreenToClient(hwnd_, &br);
      RECT r{tl.x, tl.y, br.x, br.y};
      SendMessage(pane_, kMsgZoomFrameMoved, 0, reinterpret_cast<LPARAM>(&r));
      return true;
    }
    default:
      return false;
  }
}

// ZoomPane --------------------------------------------------------------------------------

ZoomPane::ZoomPane() = default;
ZoomPane::~ZoomPane() = default;

bool ZoomPane::Create(HWND owner, HWND bottom, int x, int y, bool popped, int bw, int bh) {
  owner_ = owner;
  bottom_ = bottom;
  buttonW_ = bw;
  buttonH_ = bh;
  const RECT r = popped ? RECT{x, y, x + 400, y + 36} : RECT{x, y, x + 30, y + 32};
  if (!PaneWindow::Create(bottom, r, WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME)) return false;
  // The button and the title are created in the bottom window, beside the pane rather than in it.
  // They can therefore show while the pane is hidden, and PopOut has to move them over.
  if (!button_.Create(bottom, RECT{x + 2, y + 6, x + 2 + bw, y + 6 + bh}, kButtonId)) return false;
  button_.SetBitmaps(kDocked[0], kDocked[1], kDocked[2], kDocked[3]);
  title_ = label(bottom, dockedTitle_, x + 40, y + 12, 370, 20, popped ? WS_VISIBLE : 0);
  check_ = CreateWindowEx(0, "BUTTON", checkText_, WS_CHILD | WS_TABSTOP | BS_AUTOCHECKBOX, 5, 50, 200, 20, hwnd_,
                          reinterpret_cast<HMENU>(static_cast<intptr_t>(kCheckId)), nullptr, nullptr);
  SendMessage(check_, BM_SETCHECK, disabled_ ? BST_CHECKED : BST_UNCHECKED, 0);
  caption_ = label(hwnd_, captionText_, 5, 90, 115, 20);
  current_ = label(hwnd_, "100%", 120, 90, 50, 20);
  slider_ = CreateWindowEx(0, "msctls_trackbar32", "msctls_trackbar32", WS_CHILD | WS_TABSTOP, 0, 110, 180, 30, hwnd_,
                           nullptr, nullptr, nullptr);
  SendMessage(slider_, TBM_SETRANGE, TRUE, MAKELPARAM(100, 400));
  // A factor given through SetZoom before creation is taken up here.
  SendMessage(slider_, TBM_SETPOS, TRUE, factor_);
  low_ = label(hwnd_, "100%", 5, 140, 50, 20);
  high_ = label(hwnd_, "400%", 140, 140, 50, 20);
  if (!check_ || !slider_ || !title_) return false;
  // The comma expression runs SetFrame only after the navigator exists and leaves the result true.
  return navigator_.Create(hwnd_, owner_, RECT{offX_ + 206, offY_ + 34, offX_ + 206 + thumbW_ + 8, offY_ + 34 + thumbH_ + 8}) &&
         (navigator_.SetFrame(thumbW_, thumbH_, 100), true);
}

void ZoomPane::SetTexts(const char* dockedTitle, const char* poppedTitle, const char* checkText, const char* caption) {
  // Passing the text through "%s" keeps a "%" in it literal, and a text too long for the array is
  // cut and still terminated.
  std::snprintf(dockedTitle_, sizeof dockedTitle_, "%s", dockedTitle ? dockedTitle : "");
  std::snprintf(poppedTitle_, sizeof poppedTitle_, "%s", poppedTitle ? poppedTitle : "");
  std::snprintf(checkText_, sizeof checkText_, "%s", checkText ? checkText : "");
  std::snprintf(captionText_, sizeof captionText_, "%s", caption ? caption : "");
  // Before creation the texts are only stored, and Create uses them.
  if (!hwnd_) return;
  SetWindowText(title_, popped_ ? poppedTitle_ : dockedTitle_);
  SetWindowText(check_, checkText_);
  SetWindowText(caption_, captionText_);
}

void ZoomPane::SetTitleAlignment(DWORD align) {
  // The static types are numbers in a masked field and SS_LEFT is 0, so OR alone could never bring
  // a right-aligned title back to the left.
  SetWindowLong(title_, GWL_STYLE, LONG((DWORD(GetWindowLong(title_, GWL_STYLE)) & ~SS_TYPEMASK) | align));
  InvalidateRect(title_, nullptr, TRUE);
}

void ZoomPane::SetFont(HFONT font) {
  const WPARAM f = reinterpret_cast<WPARAM>(font);
  for (HWND h : {hwnd_, title_, check_, caption_, current_, low_, high_})
    if (h) SendMessage(h, WM_SETFONT, f, TRUE);
}

void ZoomPane::SetVideoSize(int width, int height) {
  videoW_ = width;
  videoH_ = height;
  // Widths of 320 to 352 are halved, larger ones quartered and smaller ones kept: 352 and 704 both
  // give 176, and 640 gives 160. Heights follow the same scheme with 240 to 288.
  thumbW_ = width >= 320 && width <= 352 ? width / 2 : (width > 352 ? width / 4 : width);
  thumbH_ = height >= 240 && height <= 288 ? height / 2 : (height > 288 ? height / 4 : height);
  // Centres the thumbnail in a field of 176 x 144. One of 160 x 120 gets offsets of 8 and 12.
  offX_ = (176 - thumbW_) / 2;
  offY_ = (144 - thumbH_) / 2;
  if (!navigator_.hwnd()) return;
  navigator_.SetFrame(thumbW_, thumbH_, factor_);
  RECT r;
  GetWindowRect(navigator_.hwnd(), &r);
  MoveWindow(navigator_.hwnd(), r.left, r.top, thumbW_ + 8, thumbH_ + 8, TRUE);
}

void ZoomPane::SetZoom(int factor, bool disabled) {
  // A factor out of range becomes 100 rather than the nearest limit, so 450 gives 100 and not 400.
  factor_ = factor < 100 || factor > 400 ? 100 : factor;
  disabled_ = disabled;
  EnableZoomControls(disabled && showCheckBox, true);
  if (navigator_.hwnd()) navigator_.SetFrame(thumbW_, thumbH_, factor_);
}

void ZoomPane::EnableZoomControls(bool disabled, bool update) {
  if (!hwnd_) return;
  disabled_ = disabled;
  // Disabling counts only while the box is shown; otherwise the controls would be locked with
  // nothing in the pane to unlock them.
  const bool effective = disabled && showCheckBox;
  for (HWND h : {caption_, current_, low_, high_, slider_}) EnableWindow(h, !effective);
  navigator_.SetLocked(effective);
  // OnCommand passes update as false, because the automatic check box has already changed its own
  // mark.
  if (update) SendMessage(check_, BM_SETCHECK, effective ? BST_CHECKED : BST_UNCHECKED, 0);
}

// The children at their places, moved by dy; shown when popped out.
void ZoomPane::Place(bool popped, int dy) {
  MoveWindow(check_, 5, 50 + dy, 200, 20, TRUE);
  MoveWindow(caption_, 5, 90 + dy, 115, 20, TRUE);
  MoveWindow(current_, 120, 90 + dy, 50, 20, TRUE);
  MoveWindow(slider_, 0, 110 + dy, 180, 30, TRUE);
  MoveWindow(low_, 5, 140 + dy, 50, 20, TRUE);
  MoveWindow(high_, 140, 140 + dy, 50, 20, TRUE);
  MoveWindow(navigator_.hwnd(), offX_ + 206, offY_ + dy + 34, thumbW_ + 8, thumbH_ + 8, TRUE);
  ShowWindow(check_, popped && showCheckBox ? SW_SHOW : SW_HIDE);
  for (HWND h : {caption_, current_, slider_, low_, high_, navigator_.hwnd()}) ShowWindow(h, popped ? SW_SHOW : SW_HIDE);
}

void ZoomPane::PopOut(int width, int height) {
  // A second call while popped out docks the pane again, so the same call serves as a toggle.
  if (popped_) {
    DockBack();
    return;
  }
  if (width == -1) width = 400;
  if (height == -1) height = 198;
  // The desktop's right and bottom, less a taskbar that stays in view along the bottom or right.
  RECT limits{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  APPBARDATA bar{};
  bar.cbSize = sizeof bar;
  bar.hWnd = FindWindow("Shell_TrayWnd", nullptr);
  const UINT_PTR state = SHAppBarMessage(ABM_GETSTATE, &bar);
  if (state && !(state & ABS_AUTOHIDE) && SHAppBarMessage(ABM_GETTASKBARPOS, &bar)) {
    if (bar.uEdge == ABE_BOTTOM) limits.bottom = bar.rc.top;
    else if (bar.uEdge == ABE_RIGHT) limits.right = bar.rc.left;
  }
  RECT wr;
  GetWindowRect(hwnd_, &wr);
  // The pane is still a child here, so this is its place in the parent's coordinates, which
  // DockBack can hand straight to MoveWindow. It must be taken before the parent changes.
  docked_ = wr;
  // The screen positions are also read before any change of parent. Taking the popup's corner from
  // them later keeps the button at the same spot on the screen.
  POINT at{0, 0}, buttonAt{0, 0}, titleAt{0, 0};
  ClientToScreen(hwnd_, &at);
  ClientToScreen(button_.hwnd(), &buttonAt);
  ClientToScreen(title_, &titleAt);
  const int dockedH = wr.bottom - wr.top;
  // Read while the pane is still a child, since GetParent gives the owner for a popup.
  savedParent_ = GetParent(hwnd_);
  SetWindowLong(hwnd_, GWL_STYLE, LONG((DWORD(GetWindowLong(hwnd_, GWL_STYLE)) & ~WS_CHILD) | WS_POPUP));
  SetParent(hwnd_, nullptr);
  int dx = 0, dy = 0, titleShift = 0, childShift = 0;
  const bool toLeft = limits.right < at.x + width;
  if (toLeft) {
    // Opening to the left puts the pane's right end just past the button. With a button 24 wide
    // and a width of 400, dx is -372 and the right edge lies 28 pixels right of the old corner.
    dx = buttonW_ - width + 4;
    // Moves the title from the right of the button to its left. With a button 24 wide the shift is
    // -422, so the title, 370 wide and 40 to the right, then ends 12 pixels left of the old
    // corner.
    titleShift = buttonW_ - 446;
  }
  SetTitleAlignment(toLeft ? SS_RIGHT : SS_LEFT);
  if (limits.bottom < at.y + height) {
    // Opening upwards puts the bottom edge just below the button: with a button 22 high and a
    // height of 198, dy is -166 and the edge is 32 below the old corner.
    dy = buttonH_ - height + 10;
    // The button row is now at the bottom instead of the top, so the children move up by the
    // docked height into the space it leaves.
    childShift = -dockedH;
  }
  const int left = at.x + dx, top = at.y + dy;
  MoveWindow(hwnd_, left, top, width, height, TRUE);
  ShowWindow(hwnd_, SW_SHOW);
  SetParent(button_.hwnd(), hwnd_);
  MoveWindow(button_.hwnd(), buttonAt.x - left, buttonAt.y - top, buttonW_, buttonH_, TRUE);
  SetParent(title_, hwnd_);
  MoveWindow(title_, titleAt.x - left + titleShift, titleAt.y - top, 370, 20, TRUE);
  ShowWindow(title_, SW_SHOW);
  Place(true, childShift);
  popped_ = true;
  SetTimer(hwnd_, kPopTimer, 100, nullptr);
  button_.SetBitmaps(kPopped[0], kPopped[1], kPopped[2], kPopped[3]);
  SetWindowText(title_, poppedTitle_);
  SendMessage(owner_, kMsgZoomPopped, 1, 0);
}

void ZoomPane::DockBack() {
  // Harmless when already docked, which matters because docked_ and savedParent_ hold values only
  // after a PopOut.
  if (!popped_) return;
  // Hidden first, so that the changes of parent and size aren't seen. Nothing below shows the pane
  // again, so docked it leaves only the bottom window's own children in view.
  ShowWindow(hwnd_, SW_HIDE);
  KillTimer(hwnd_, kPopTimer);
  if (GetCapture() == hwnd_) ReleaseCapture();
  SetParent(hwnd_, savedParent_);
  SetWindowLong(hwnd_, GWL_STYLE, LONG((DWORD(GetWindowLong(hwnd_, GWL_STYLE)) & ~WS_POPUP) | WS_CHILD));
  MoveWindow(hwnd_, docked_.left, docked_.top, docked_.right - docked_.left, docked_.bottom - docked_.top, TRUE);
  SetParent(button_.hwnd(), bottom_);
  // The offsets 2 and 6, and 40 and 12 for the title, are those of Create and must change with
  // them.
  MoveWindow(button_.hwnd(), docked_.left + 2, docked_.top + 6, buttonW_, buttonH_, TRUE);
  SetParent(title_, bottom_);
  SetTitleAlignment(SS_LEFT);
  MoveWindow(title_, docked_.left + 40, docked_.top + 12, 370, 20, TRUE);
  Place(false, 0);
  popped_ = false;
  button_.SetBitmaps(kDocked[0], kDocked[1], kDocked[2], kDocked[3]);
  SetWindowText(title_, dockedTitle_);
  InvalidateRect(bottom_, nullptr, TRUE);
  SendMessage(owner_, kMsgZoomPopped, 1, 0);
}

LRESULT ZoomPane::OnCommand(WPARAM w, LPARAM l) {
  const HWND from = reinterpret_cast<HWND>(l);
  if (from == check_ && HIWORD(w) == BN_CLICKED) {
    // BS_AUTOCHECKBOX toggles the mark before it sends the click, so this reads the new state.
    const bool checked = SendMessage(check_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    EnableZoomControls(checked, false);
    SendMessage(owner_, kMsgZoomDisabled, 0, checked ? 1 : 0);
  } else if (from == button_.hwnd()) {
    // A button notifies its parent, so its clicks reach the pane only while it is popped out, and
    // they mean docking.
    DockBack();
  }
  return 0;
}

void ZoomPane::OnHScroll(WPARAM w, LPARAM l) {
  // The second test matters before creation: a scroll message without a control has a zero handle,
  // which would equal a null slider_.
  if (reinterpret_cast<HWND>(l) != slider_ || !slider_) return;
  const WORD code = LOWORD(w);
  // The two thumb codes carry the position in the high word; for the others the trackbar has to be
  // asked.
  const int pos = (code == SB_THUMBTRACK || code == SB_THUMBPOSITION) ? int(HIWORD(w))
                                                                        : int(SendMessage(slider_, TBM_GETPOS, 0, 0));
  char text[16];
  std::snprintf(text, sizeof text, "%d%%", pos);
  SetWindowText(current_, text);
  factor_ = pos;
  // This sends the new origin to the owner before the factor goes out below, so the owner sees the
  // two in that order.
  navigator_.SetFrame(thumbW_, thumbH_, factor_);
  SendMessage(owner_, kMsgZoomFactor, 0, factor_);
}

bool ZoomPane::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  if (msg == kMsgZoomFrameMoved) {
    const RECT* r = reinterpret_cast<const RECT*>(l);
    // The size test prevents a division by zero before a video size is known. With a video 640
    // wide and a thumbnail of 160, a frame at left 41 gives 164; multiplying first keeps the
    // remainder from being lost early.
    if (r && thumbW_ > 0 && thumbH_ > 0)
      SendMessage(owner_, kMsgZoomOrigin, WPARAM(videoW_ * r->left / thumbW_), videoH_ * r->top / thumbH_);
    *result = 0;
    return true;
  }
  return PopOutPane::ProcessMessage(msg, w, l, result);
}

}  // namespace vorn::control
