// Window objects, the pane base with its scrolling, the bitmap button, the control's bitmaps and
// keyboard navigation inside panes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "vorn/control/panes.h"

namespace vorn::control {

using namespace win;

namespace {

// One registered class per kind of window object.
std::mutex gClassesLock;
// kind -> generated name, base procedure. The classes go with the module: one left registered
// would name a procedure that is gone, and a copy of the module loaded again could not register
// its name.
struct PaneClasses {
  std::map<std::string, std::pair<std::string, WNDPROC>> byKind;
  ~PaneClasses() {
    for (const auto& k : byKind) UnregisterClass(k.second.first.c_str(), GetModuleHandle(nullptr));
  }
};
PaneClasses gClasses;

}  // namespace

// WindowObject ----------------------------------------------------------------------------

WindowObject::~WindowObject() {
  // The window belongs to this object. Its user data is cleared before DestroyWindow so that
  // Procedure finds no object and passes the closing messages to DefWindowProc; otherwise they
  // would reach an object whose derived part is already destroyed.
  if (hwnd_ && IsWindow(hwnd_)) {
    SetWindowLongPtr(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

bool WindowObject::ProcessMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

// previous_ is the procedure of the class the kind was built on, or DefWindowProc if it had no
// base, so a BitmapButton gets the system button's behaviour here.
LRESULT WindowObject::CallDefault(UINT msg, WPARAM w, LPARAM l) { return CallWindowProc(previous_, hwnd_, msg, w, l); }

// Registers a window class the first time a kind is seen and reuses it afterwards, so base has an
// effect only at that registration. The object itself travels as the creation parameter, which
// Procedure picks up in WM_NCCREATE. Returns false when the base class is not found, the
// registration fails or no window is created.
bool WindowObject::CreateObject(const char* kind, const char* base, DWORD exStyle, DWORD style, const RECT& r,
                                HWND parent, int id) {
  std::string name;
  {
    std::lock_guard<std::mutex> g(gClassesLock);
    auto it = gClasses.byKind.find(kind);
    if (it == gClasses.byKind.end()) {
      static std::atomic<int> serial{0};
      char made[64];
      // The serial keeps generated names apart: if "pane" is the first kind registered, its class
      // is VornPane:pane:1.
      std::snprintf(made, sizeof made, "VornPane:%s:%d", kind, ++serial);
      WNDCLASS wc{};
      WNDPROC baseProc = DefWindowProc;
      if (base) {
        // Starting from the base's class record keeps its style and extra window bytes, which the
        // base procedure depends on. The procedure, name and instance are replaced below.
        if (!GetClassInfo(nullptr, base, &wc)) return false;
        baseProc = wc.lpfnWndProc;
      } else {
        wc.style = CS_DBLCLKS;
      }
      wc.lpfnWndProc = Procedure;
      wc.lpszClassName = made;
      wc.hInstance = GetModuleHandle(nullptr);
      if (!RegisterClass(&wc)) return false;
      it = gClasses.byKind.emplace(kind, std::make_pair(std::string(made), baseProc)).first;
    }
    name = it->second.first;
    // Must be set before CreateWindowEx, because messages sent during creation already go through
    // CallDefault. The name is copied out so that the lock is free by then: a handler that creates
    // another window object during creation would otherwise block on it.
    previous_ = it->second.second;
  }
  HWND h = CreateWindowEx(exStyle, name.c_str(), "", style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                          reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), GetModuleHandle(nullptr), this);
  return h != nullptr;
}

// Finds the object through the window's user data and offers it the message first. When
// ProcessMessage returns true its result is final; otherwise CallDefault decides.
LRESULT WindowObject::Procedure(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto* self = reinterpret_cast<WindowObject*>(GetWindowLongPtr(h, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCT*>(l);
    self = static_cast<WindowObject*>(cs->lpCreateParams);
    if (self) {
      self->hwnd_ = h;
      SetWindowLongPtr(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
  }
  // Some messages, such as WM_GETMINMAXINFO, can arrive before WM_NCCREATE has attached the
  // object, and others after a destructor has detached it.
  if (!self) return DefWindowProc(h, msg, w, l);
  LRESULT result = 0;
  // WM_NCDESTROY is not offered to ProcessMessage, so a handler cannot keep the base procedure
  // from its clean-up or skip the detaching below.
  if (msg != WM_NCDESTROY && self->ProcessMessage(msg, w, l, &result)) return result;
  result = self->CallDefault(msg, w, l);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtr(h, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
    // Comes last, once window and object no longer refer to each other. Nothing touches self after
    // this call, as the result is held in a local.
    self->FinalMessage();
  }
  return result;
}

// PaneWindow ------------------------------------------------------------------------------

PaneWindow::PaneWindow() : background_(CreateSolidBrush(RGB(255, 255, 255))) {}

// With the user data cleared, WM_DESTROY no longer reaches ProcessMessage, so the pane has to
// leave the navigation set here. Zeroing hwnd_ keeps the base destructor from destroying the
// window again.
PaneWindow::~PaneWindow() {
  if (hwnd_ && IsWindow(hwnd_)) {
    SetWindowLongPtr(hwnd_, GWLP_USERDATA, 0);
    UnregisterPaneWindow(hwnd_);
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
  DeleteObject(background_);
}

bool PaneWindow::Create(HWND parent, const RECT& bounds, DWORD style, DWORD exStyle) {
  return CreateObject("pane", nullptr, exStyle, style, bounds, parent, 0);
}

// Positions count steps of 8 pixels across and 4 down. With hPos_ 3 and vPos_ 10 the contents move
// 24 pixels right and 40 down, back to their origin. The move has to come before the positions are
// zeroed.
void PaneWindow::ResetScroll() {
  if (hPos_ || vPos_) ScrollWindow(hwnd_, hPos_ * 8, vPos_ * 4, nullptr, nullptr);
  hPos_ = vPos_ = 0;
  SetScrollPos(hwnd_, SB_HORZ, 0, TRUE);
  SetScrollPos(hwnd_, SB_VERT, 0, TRUE);
}

void PaneWindow::UpdateScrollRanges() {
  // Twice: a bar that appears takes room from the other direction.
  for (int pass = 0; pass < 2; ++pass) {
    RECT c;
    GetClientRect(hwnd_, &c);
    const int fullW = full_.right - full_.left, fullH = full_.bottom - full_.top;
    // The range is the hidden width in steps of 8 pixels: contents 500 wide in a client area of
    // 400 give 100 / 8 = 12.
    hRange_ = (fullW - (c.right - c.left)) / 8;
    if (hRange_ == 0) {
      ShowScrollBar(hwnd_, SB_HORZ, FALSE);
    } else {
      hRange_ = std::max(hRange_, 0);
      hPos_ = std::min(hPos_, hRange_);
      SetScrollRange(hwnd_, SB_HORZ, 0, hRange_, FALSE);
      SetScrollPos(hwnd_, SB_HORZ, hPos_, TRUE);
    }
    // vPage_ keeps its sign while vRange_ is floored at 0. Contents 600 high in a client area of
    // 400 make both 50; contents 300 high make vPage_ -25 and vRange_ 0. OnVScroll relies on this
    // by testing for vPage_ below 1.
    vPage_ = (fullH - (c.bottom - c.top)) / 4;
    if (vPage_ == 0) ShowScrollBar(hwnd_, SB_VERT, FALSE);
    vRange_ = std::max(vPage_, 0);
    vPos_ = std::min(vPos_, vRange_);
    if (vPage_ != 0) {
      SetScrollRange(hwnd_, SB_VERT, 0, vRange_, FALSE);
      SetScrollPos(hwnd_, SB_VERT, vPos_, TRUE);
    }
  }
}

void PaneWindow::OnHScroll(WPARAM w, LPARAM) {
  int delta = 0;
  switch (LOWORD(w)) {
    case SB_LINELEFT: delta = -1; break;
    case SB_LINERIGHT: delta = 1; break;
    case SB_PAGELEFT: delta = -8; break;
    case SB_PAGERIGHT: delta = 8; break;
    // The thumb message carries an absolute position, so it is turned into a distance from the
    // current one.
    case SB_THUMBTRACK: delta = int(HIWORD(w)) - hPos_; break;
    case SB_LEFT: delta = -hPos_; break;
    case SB_RIGHT: delta = hRange_ - hPos_; break;
    default: break;
  }
  // Keeps the new position within 0 to hRange_. At position 5 of 12 a page right asks for 8 and
  // gets 7, which moves the contents 56 pixels left. The inner max keeps the upper bound from
  // falling below the lower one, which std::clamp does not allow.
  delta = std::clamp(delta, -hPos_, std::max(-hPos_, hRange_ - hPos_));
  if (delta == 0) return;
  hPos_ += delta;
  SetScrollPos(hwnd_, SB_HORZ, hPos_, TRUE);
  ScrollWindow(hwnd_, -delta * 8, 0, nullptr, nullptr);
}

void PaneWindow::OnVScroll(WPARAM w) {
  int delta = 0;
  switch (LOWORD(w)) {
    case SB_LINEUP: delta = -1; break;
    case SB_LINEDOWN: delta = 1; break;
    // A page is the whole scroll range, so one page step reaches an end after clamping. When
    // vPage_ is zero or negative it is no usable distance and a single step is taken instead.
    case SB_PAGEUP: delta = vPage_ < 1 ? -1 : -vPage_; break;
    case SB_PAGEDOWN: delta = vPage_ < 1 ? 1 : vPage_; break;
    case SB_THUMBTRACK: delta = int(HIWORD(w)) - vPos_; break;
    case SB_TOP: delta = -vPos_; break;
    case SB_BOTTOM: delta = vRange_ - vPos_; break;
    default: break;
  }
  delta = std::clamp(delta, -vPos_, std::max(-vPos_, vRange_ - vPos_));
  if (delta == 0) return;
  vPos_ += delta;
  SetScrollPos(hwnd_, SB_VERT, vPos_, TRUE);
  ScrollWindow(hwnd_, 0, -delta * 4, nullptr, nullptr);
}

// A null brush makes the WM_CTLCOLORSTATIC handler fall back to the pane's own background.
HBRUSH PaneWindow::StaticColour(HDC, HWND) { return nullptr; }

LRESULT PaneWindow::OnCommand(WPARAM, LPARAM) { return 0; }

bool PaneWindow::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  *result = 0;
  switch (msg) {
    case WM_CREATE:
      hPos_ = vPos_ = 0;
      // The client size at creation becomes the full content size, against which
      // UpdateScrollRanges later measures the current client area.
      GetClientRect(hwnd_, &full_);
      scrollReady_ = true;
      RegisterPaneWindow(hwnd_);
      return true;
    case WM_DESTROY:
      UnregisterPaneWindow(hwnd_);
      return true;
    case WM_ERASEBKGND: {
      RECT c;
      GetClientRect(hwnd_, &c);
      FillRect(reinterpret_cast<HDC>(w), &c, background_);
      *result = 1;
      return true;
    }
    case WM_PAINT: {
      // Nothing of its own to draw: the background, then the children.
      PAINTSTRUCT ps;
      // BeginPaint has the background erased where needed and marks the area as painted. Without
      // this pair the system would keep sending WM_PAINT.
      BeginPaint(hwnd_, &ps);
      EndPaint(hwnd_, &ps);
      return true;
    }
    case WM_COMMAND:
      *result = OnCommand(w, l);
      return true;
    case WM_HSCROLL:
      OnHScroll(w, l);
      return true;
    case WM_VSCROLL:
      OnVScroll(w);
      return true;
    case WM_CTLCOLORSTATIC: {
      HBRUSH b = StaticColour(reinterpret_cast<HDC>(w), reinterpret_cast<HWND>(l));
      *result = reinterpret_cast<LRESULT>(b ? b : background_);
      return true;
    }
    default:
      break;
  }
  // Reflection of the notifications that carry a child window.
  HWND child = nullptr;
  switch (msg) {
    case WM_NOTIFY:
      child = l ? *reinterpret_cast<HWND*>(l) : nullptr;  // NMHDR's first field
      break;
    case WM_DRAWITEM:
      // For an owner-drawn menu this field holds a menu handle, which the IsWindow test below
      // turns away.
      child = l ? reinterpret_cast<const DRAWITEMSTRUCT*>(l)->hwndItem : nullptr;
      break;
    case WM_MEASUREITEM:
    case WM_COMPAREITEM:
    case WM_DELETEITEM:
      // These messages carry the control's id in wParam instead of a handle, so the child is
      // looked up by id.
      child = GetDlgItem(hwnd_, int(w));
      break;
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
      child = reinterpret_cast<HWND>(l);
      break;
    case WM_PARENTNOTIFY:
      // For the mouse variants of this message lParam holds coordinates, not a window handle.
      if (LOWORD(w) == WM_CREATE || LOWORD(w) == WM_DESTROY) child = reinterpret_cast<HWND>(l);
      break;
    default:
      break;
  }
  // The child gets its own notification back, shifted by kReflect so that it cannot be confused
  // with one from a child of its own. This is how WM_DRAWITEM reaches BitmapButton. Without a
  // valid child the message goes on to the default handling.
  if (child && IsWindow(child)) {
    *result = SendMessage(child, msg + kReflect, w, l);
    return true;
  }
  return false;
}

// BitmapButton ----------------------------------------------------------------------------

BitmapButton::~BitmapButton() {
  for (HBITMAP& b : bitmaps_)
    if (b) DeleteObject(b), b = nullptr;
}

bool BitmapButton::Create(HWND parent, const RECT& bounds, int id, DWORD style) {
  return CreateObject("bitmapbutton", "BUTTON", 0, style, bounds, parent, id);
}

// Fills the slots in the order normal, pressed, hover, disabled, which Draw indexes by number. A
// number of 0 leaves its slot empty. The button owns the bitmaps: old ones are deleted here and
// the last set in the destructor.
void BitmapButton::SetBitmaps(int normal, int pressed, int hover, int disabled) {
  const int numbers[4] = {normal, pressed, hover, disabled};
  for (int i = 0; i < 4; ++i) {
    if (bitmaps_[i]) DeleteObject(bitmaps_[i]);
    bitmaps_[i] = numbers[i] ? LoadPaneBitmap(numbers[i]) : nullptr;
  }
  if (hwnd_) InvalidateRect(hwnd_, nullptr, FALSE);
}

bool BitmapButton::PointerInside() {
  POINT p;
  GetCursorPos(&p);
  return WindowFromPoint(p) == hwnd_;
}

bool BitmapButton::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  *result = 0;
  switch (msg) {
    case WM_LBUTTONDOWN:
      if (hover_) {
        TRACKMOUSEEVENT t{sizeof t, TME_LEAVE | TME_CANCEL, hwnd_, 0};
        if (TrackMouseEvent(&t)) hover_ = false;
      }
      InvalidateRect(hwnd_, nullptr, FALSE);
      if (pushMode) {
        RECT r;
        GetWindowRect(hwnd_, &r);
        POINT o{0, 0};
        ClientToScreen(hwnd_, &o);
        RECT screen{o.x, o.y, o.x + (r.right - r.left), o.y + (r.bottom - r.top)};
        ClipCursor(&screen);
        SendMessage(GetParent(hwnd_), kMsgPushButton, reinterpret_cast<WPARAM>(hwnd_), 1);
      }
      pressed_ = true;
      *result = CallDefault(msg, w, l);
      return true;
    case WM_MOUSEMOVE:
      if (pressed_ && GetCapture() == hwnd_) {
        // While the mouse is captured, the pushed state has to follow the pointer: dragging off
        // the button releases it visually, dragging back pushes it in again. A repaint is asked
        // for only when the two disagree.
        const bool inside = PointerInside();
        const bool pushed = (SendMessage(hwnd_, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0;
        if (inside != pushed) {
          SendMessage(hwnd_, BM_SETSTATE, inside, 0);
          InvalidateRect(hwnd_, nullptr, FALSE);
        }
      } else if (!hover_) {
        TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, hwnd_, 0};
        if (TrackMouseEvent(&t)) {
          hover_ = true;
          InvalidateRect(hwnd_, nullptr, FALSE);
        }
      }
      *result = CallDefault(msg, w, l);
      return true;
    case WM_LBUTTONUP:
      if (pushMode && pressed_) {
        // The parent hears 1 at the press and 2 at the release. The 2 goes out before CallDefault,
        // where the system button reports its click.
        SendMessage(GetParent(hwnd_), kMsgPushButton, reinterpret_cast<WPARAM>(hwnd_), 2);
        ClipCursor(nullptr);
      }
      pressed_ = false;
      *result = CallDefault(msg, w, l);
      return true;
    case WM_MOUSELEAVE:
      hover_ = false;
      InvalidateRect(hwnd_, nullptr, FALSE);
      return true;
    case WM_KILLFOCUS:
      if (GetCapture() == hwnd_) {
        ReleaseCapture();
        pressed_ = false;
      }
      *result = CallDefault(msg, w, l);
      return true;
    // Draw covers the whole item from an off-screen bitmap, so erasing first would add nothing but
    // flicker.
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_DRAWITEM + kReflect:
      if (l) Draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(l));
      *result = TRUE;
      return true;
    default:
      return false;
  }
}

void BitmapButton::Draw(const DRAWITEMSTRUCT& di) {
  if (pressed_ && GetCapture() == hwnd_) {
    const bool inside = PointerInside();
    const bool pushed = (SendMessage(hwnd_, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0;
    // The pointer may have moved since the last mouse message. The state is corrected and this
    // drawing abandoned, because di still describes the old state; the invalidation brings a new
    // request.
    if (inside != pushed) {
      SendMessage(hwnd_, BM_SETSTATE, inside, 0);
      InvalidateRect(hwnd_, nullptr, FALSE);
      return;
    }
  }
  const int w = di.rcItem.right - di.rcItem.left, h = di.rcItem.bottom - di.rcItem.top;
  HDC mem = CreateCompatibleDC(di.hDC);
  // A bitmap needs at least one pixel each way, even when the item rectangle is empty.
  HBITMAP off = CreateCompatibleBitmap(di.hDC, std::max(w, 1), std::max(h, 1));
  HGDIOBJ oldOff = SelectObject(mem, off);
  HBRUSH face = CreateSolidBrush(vorn::ui::kDefaultBack);
  RECT all{0, 0, w, h};
  FillRect(mem, &all, face);
  DeleteObject(face);
  HBITMAP image;
  // Disabled wins over pressed, and pressed over hover. A missing hover picture falls back to the
  // normal one; with any other picture missing, just the face colour is shown.
  if (!IsWindowEnabled(hwnd_)) image = bitmaps_[3];
  else if ((di.itemState & ODS_SELECTED) || latched) image = bitmaps_[1];
  else if (hover_) image = bitmaps_[2] ? bitmaps_[2] : bitmaps_[0];
  else image = bitmaps_[0];
  if (image) {
    BITMAP bm{};
    GetObject(image, sizeof bm, &bm);
    HDC src = CreateCompatibleDC(di.hDC);
    HGDIOBJ oldSrc = SelectObject(src, image);
    StretchBlt(mem, 0, 0, w, h, src, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
    SelectObject(src, oldSrc);
    DeleteDC(src);
  }
  BitBlt(di.hDC, di.rcItem.left, di.rcItem.top, w, h, mem, 0, 0, SRCCOPY);
  // GDI does not delete a bitmap that is still selected into a device context, so the old one goes
  // back first.
  SelectObject(mem, oldOff);
  DeleteObject(off);
  DeleteDC(mem);
}

// Bitmaps ---------------------------------------------------------------------------------

HBITMAP LoadPaneBitmap(int number) {
  // 16 colours; a picture's colour and glyph follow from its number.
  static const COLORREF kPalette[16] = {
      RGB(0, 0, 0),     RGB(128, 0, 0),   RGB(0, 128, 0),   RGB(128, 128, 0), RGB(0, 0, 128),   RGB(128, 0, 128),
      RGB(0, 128, 128), RGB(192, 192, 192), RGB(128, 128, 128), RGB(255, 0, 0), RGB(0, 255, 0),   RGB(255, 255, 0),
      RGB(0, 0, 255),   RGB(255, 0, 255), RGB(0, 255, 255), RGB(255, 255, 255)};
  const bool scale = number == 230;
  // Numbers 101 and 202 to 230 have a picture; others give null, which the button treats as an
  // empty slot. The caller owns a returned bitmap and must delete it.
  if (number != 101 && (number < 202 || number > 230)) return nullptr;
  const int w = scale ? 112 : 24, h = scale ? 12 : 24;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(dc, w, h);
  HGDIOBJ old = SelectObject(dc, bmp);
  if (scale) {
    // The volume scale: a wedge rising from green on the left to red on the right.
    HBRUSH back = CreateSolidBrush(kPalette[15]);
    RECT all{0, 0, w, h};
    FillRect(dc, &all, back);
    DeleteObject(back);
    for (int i = 0; i < 8; ++i) {
      // Eight bars, 14 pixels apart and 12 wide, fill the width of 112. With h 12, bar 0 has its
      // top at 11 - 11 / 8 = 10 and bar 7 at 11 - 88 / 8 = 0.
      RECT r{i * 14, h - 1 - (i + 1) * (h - 1) / 8, i * 14 + 12, h};
      HBRUSH b = CreateSolidBrush(i < 5 ? kPalette[10] : (i < 7 ? kPalette[11] : kPalette[9]));
      FillRect(dc, &r, b);
      DeleteObject(b);
    }
  } else {
    const int k = number == 101 ? 0 : number - 202;
    HBRUSH back = CreateSolidBrush(kPalette[7]), body = CreateSolidBrush(kPalette[number == 101 ? 12 : 1 + k % 14]),
           mark = CreateSolidBrush(kPalette[15]), edge = CreateSolidBrush(kPalette[8]);
    // The mark's place follows from k in a three by three grid with steps of 2 pixels. Number 210
    // gives k 8, so the mark runs from 12 to 18 both ways.
    RECT all{0, 0, w, h}, inner{3, 3, w - 3, h - 3}, dot{8 + k % 3 * 2, 8 + k / 3 % 3 * 2, 14 + k % 3 * 2, 14 + k / 3 % 3 * 2};
    FillRect(dc, &all, back);
    FrameRect(dc, &all, edge);
    FillRect(dc, &inner, body);
    FillRect(dc, &dot, mark);
    for (HBRUSH b : {back, body, mark, edge}) DeleteObject(b);
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  return bmp;
}

// Keyboard navigation ---------------------------------------------------------------------

namespace {

// Guards gHook and gPanes. It is not recursive, so it must not be held while code runs that may
// register or unregister a pane.
std::mutex gNavLock;
HHOOK gHook = nullptr;
std::set<uintptr_t> gPanes;  // ordered by handle value

LRESULT navigationHook(int code, WPARAM w, LPARAM l) {
  HHOOK self;
  std::vector<HWND> panes;
  {
    // The set is copied and the lock released before IsDialogMessage, whose handlers may destroy a
    // pane and so call UnregisterPaneWindow, which takes the same lock.
    std::lock_guard<std::mutex> g(gNavLock);
    self = gHook;
    for (uintptr_t p : gPanes) panes.push_back(reinterpret_cast<HWND>(p));
  }
  auto* m = reinterpret_cast<MSG*>(l);
  if (code == HC_ACTION && w == PM_REMOVE && m && m->message >= 256 && m->message <= 264) {
    for (HWND pane : panes) {
      if (m->message == WM_CHAR) {
        const WPARAM c = m->wParam;
        // Of the character messages, those with the values 9, 13 and 33 to 40 are offered to the
        // panes; the rest pass through untouched to the focused control.
        if (c != 9 && c != 13 && (c < 33 || c > 40)) continue;
      }
      // The copied list may be out of date, since a pane can vanish while an earlier one handles
      // the message.
      if (!IsWindow(pane)) continue;
      // Accepted means handled: the message is not posted again (a Tab would move twice).
      MSG copy = *m;
      if (!IsDialogMessage(pane, &copy)) continue;
      // A hook cannot remove a message, so it is blanked to WM_NULL, which the message loop passes
      // on without effect.
      m->hwnd = nullptr;
      m->message = 0;
      m->wParam = 0;
      m->lParam = 0;
      break;
    }
  }
  return CallNextHookEx(self, code, w, l);
}

}  // namespace

// The first pane installs the hook, on the calling thread, and later panes share it. If that
// fails, the pane is not added, so the set does not hold panes without a hook.
HRESULT RegisterPaneWindow(HWND hwnd) {
  std::lock_guard<std::mutex> g(gNavLock);
  if (!gHook) {
    gHook = SetWindowsHookEx(WH_GETMESSAGE, navigationHook, nullptr, GetCurrentThreadId());
    if (!gHook) return E_UNEXPECTED;
  }
  gPanes.insert(reinterpret_cast<uintptr_t>(hwnd));
  return 0;
}

HRESULT UnregisterPaneWindow(HWND hwnd) {
  std::lock_guard<std::mutex> g(gNavLock);
  if (!gPanes.erase(reinterpret_cast<uintptr_t>(hwnd))) return E_INVALIDARG;
  if (gPanes.empty() && gHook) {
    HHOOK h = gHook;
    // Cleared before the unhooking, so that even after a failure the next registration installs a
    // new hook.
    gHook = nullptr;
    if (!UnhookWindowsHookEx(h)) {
      const DWORD e = GetLastError();
      return static_cast<LONG>(e) > 0 ? HRESULT_FROM_WIN32(e) : static_cast<HRESULT>(e);
    }
  }
  return 0;
}

bool PaneHookInstalled() {
  std::lock_guard<std::mutex> g(gNavLock);
  return gHook != nullptr;
}

}  // namespace vorn::control
