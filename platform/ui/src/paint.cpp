// Window painting: the backing image of every top-level window, window geometry, WM_PAINT
// (InvalidateRect, UpdateWindow, BeginPaint, EndPaint), the looks of the controls, and images
// of windows for tests and the display.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "paint_internal.h"
#include "win/user.h"
#include "ui_internal.h"
#include "vorn/ui/display.h"
#include "win/gdi.h"

namespace vorn::ui::gdi {

namespace {

using namespace win;
using vorn::ui::detail::Control;
using vorn::ui::detail::Dialog;

// Written by setGeometry and read by locate, which adds up these rectangles to find a window's
// place in its top-level image.
struct Geometry {
  RECT rect{};      // in the parent's client coordinates (top-level: on the screen)
  bool top = false;
};

struct Store {
  std::shared_ptr<Surface> surf;
  // Grows with each change of the image or of the windows in it; surfaceOf hands it out, so a
  // reader can compare two values instead of pixels.
  uint64_t version = 0;
};

// m guards all the containers here, but not the pixels, which are under drawLock(). Painting and
// SendMessage must happen with m released, because windowTarget and the invalidation functions
// take it themselves.
struct State {
  std::mutex m;
  std::map<HWND, Geometry> geom;
  std::map<HWND, Store> stores;           // top-level windows
  // Filled by controlChanged and emptied by flushThread, so several changes to a control between
  // two flushes cost one drawing.
  std::set<HWND> dirtyControls;
  std::set<HWND> invalidWindows;          // windows other than dialogs waiting for WM_PAINT
};

State& state() {
  // Allocated once and not deleted, so windows torn down by static destructors at exit can still
  // reach it.
  static State* s = new State;
  return *s;
}

// A window under a foreign window (at any depth) is a top-level window of ours: it has its
// own image, shown in an X child of its parent's X window.
bool isChild(HWND h) {
  if ((DWORD(GetWindowLong(h, GWL_STYLE)) & WS_CHILD) == 0) return false;
  // The walk stops at the first foreign parent (own image) or at the first parent without WS_CHILD
  // (drawn in that parent's image). The guard of 64 levels ends it even if the parent links form a
  // ring.
  for (int guard = 0; h && guard < 64; ++guard) {
    HWND p = GetParent(h);
    if (!p) return true;
    if (vorn::ui::detail::isForeign(p)) return false;
    if ((DWORD(GetWindowLong(p, GWL_STYLE)) & WS_CHILD) == 0) return true;
    h = p;
  }
  return true;
}

// The top-level window of h and h's origin in it; false when some geometry is unknown.
bool locate(HWND h, HWND& top, int& ox, int& oy, RECT& clip) {
  // The caller holds the state's mutex. Example: a 50x30 control at (10,20) in a 40x40 panel at
  // (5,5) starts with clip {0,0,50,30}, is moved to {10,20,60,50}, cut by the panel to
  // {10,20,40,40} and moved to {15,25,45,45}; its origin becomes (15,25).
  auto& s = state();
  ox = oy = 0;
  bool first = true;
  for (int guard = 0; h && guard < 64; ++guard) {
    auto it = s.geom.find(h);
    if (it == s.geom.end()) return false;
    const RECT& r = it->second.rect;
    if (!isChild(h)) {
      top = h;
      // A top-level rectangle lies on the screen, but its image starts at 0,0, so only the size
      // counts and nothing is added to ox and oy.
      RECT whole{0, 0, r.right - r.left, r.bottom - r.top};
      if (first) clip = whole;
      clip = RECT{std::max(clip.left, whole.left), std::max(clip.top, whole.top), std::min(clip.right, whole.right),
                  std::min(clip.bottom, whole.bottom)};
      return true;
    }
    RECT mine{0, 0, r.right - r.left, r.bottom - r.top};
    if (first) clip = mine;
    // Clip in this window's coordinates, then move into the parent's.
    clip = RECT{std::max(clip.left, mine.left), std::max(clip.top, mine.top), std::min(clip.right, mine.right),
                std::min(clip.bottom, mine.bottom)};
    // The move has to follow the cut: mine is in this window's coordinates, whereas the next round
    // compares with the parent's.
    clip = RECT{clip.left + r.left, clip.top + r.top, clip.right + r.left, clip.bottom + r.top};
    ox += r.left;
    oy += r.top;
    first = false;
    h = GetParent(h);
  }
  return false;
}

COLORREF backOfTop(HWND top) {
  if (auto d = vorn::ui::detail::dialogOf(top)) return d->back;
  return vorn::ui::kDefaultBack;
}

// Creates or resizes the backing image of a top-level window (under the lock).
void ensureStore(HWND top) {
  auto& s = state();
  auto g = s.geom.find(top);
  if (g == s.geom.end()) return;
  // An empty or inverted rectangle still gets a 1x1 image, so there is a surface to draw on.
  int w = std::max(1, int(g->second.rect.right - g->second.rect.left));
  int h = std::max(1, int(g->second.rect.bottom - g->second.rect.top));
  Store& st = s.stores[top];
  // An unchanged size keeps the image and what is drawn in it. A new size starts from the plain
  // background without copying the old pixels, so the windows have to paint again.
  if (st.surf && st.surf->w == w && st.surf->h == h) return;
  auto surf = std::make_shared<Surface>(w, h);
  surf->fill(toRgb(backOfTop(top)));
  // Whoever still holds the old image through its shared_ptr can finish with it; it is freed with
  // the last holder.
  st.surf = surf;
  ++st.version;
}

// The caller holds the state's mutex.
void touch(HWND top) {
  auto& s = state();
  if (auto it = s.stores.find(top); it != s.stores.end()) ++it->second.version;
}

// --- Control looks --------------------------------------------------------------------------

constexpr COLORREF kFace = 0xE1E1E1;
constexpr COLORREF kBorder = 0xADADAD;
constexpr COLORREF kEditBorder = 0x7A7A7A;
// A COLORREF has red in the lowest byte, so this is red 0x00, green 0x78, blue 0xD7; toRgb turns
// it into 0x0078D7 for the image.
constexpr COLORREF kAccent = 0xD77800;   // blue
constexpr COLORREF kGreyText = 0x6D6D6D;
constexpr COLORREF kGridLine = 0xA0A0A0;
constexpr COLORREF kProgress = 0x25B006;  // green

// Drawing helpers over a borrowed device context. Right and bottom edges are exclusive, and each
// helper deletes the brushes and pens it creates.
struct Brushes {
  HDC dc;
  void fill(int l, int t, int r, int b, COLORREF c) {
    HBRUSH br = CreateSolidBrush(c);
    RECT rc{l, t, r, b};
    FillRect(dc, &rc, br);
    DeleteObject(br);
  }
  void frame(int l, int t, int r, int b, COLORREF c, int width = 1) {
    // Each round draws a one-pixel ring, one pixel further in than the last.
    for (int i = 0; i < width; ++i) {
      HBRUSH br = CreateSolidBrush(c);
      RECT rc{l + i, t + i, r - i, b - i};
      FrameRect(dc, &rc, br);
      DeleteObject(br);
    }
  }
  void line(int x0, int y0, int x1, int y1, COLORREF c, int width = 1) {
    HPEN p = CreatePen(PS_SOLID, width, c);
    HGDIOBJ old = SelectObject(dc, p);
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
    // The old pen goes back first: a pen must not be deleted while it is selected into a device
    // context.
    SelectObject(dc, old);
    DeleteObject(p);
  }
  // DT_NOPREFIX is set on both paths, so an "&" in the text is drawn as it stands; mnemonics are
  // the business of caption.
  void text(const std::string& s, RECT r, UINT fmt, COLORREF c) {
    SetTextColor(dc, c);
    SetBkMode(dc, TRANSPARENT);
    if (fmt & DT_SINGLELINE) {
      // One line: line breaks show as blanks, never as a glyph.
      std::string one = oneLine(s);
      DrawText(dc, one.c_str(), int(one.size()), &r, fmt | DT_NOPREFIX);
      return;
    }
    DrawText(dc, s.c_str(), int(s.size()), &r, fmt | DT_NOPREFIX);
  }
  static std::string oneLine(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Skipping the '\r' of a pair makes "a\r\nb" into "a b" with one blank, while a lone '\r' or
      // '\n' also gives one.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      out += (s[i] == '\n' || s[i] == '\r') ? ' ' : s[i];
    }
    return out;
  }
  // A control's caption with its mnemonic underlined: one line centred (or left-aligned) in r,
  // or, when the text has line breaks and r is tall enough, each line centred.
  void caption(const std::string& raw, RECT r, bool centre, COLORREF c) {
    // Position of the mnemonic in the stripped text, -1 when there is none; no line can then match
    // it below.
    int at = -1;
    std::string s = vorn::ui::detail::stripMnemonic(raw, &at);
    std::vector<std::string> lines;
    size_t b = 0;
    // Runs one step past the end so that the last line is stored too; an empty caption gives one
    // empty line.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '\n') {
        std::string l = s.substr(b, i - b);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        b = i + 1;
      }
    }
    SIZE one{0, 0};
    GetTextExtentPoint32(dc, "Ag", 2, &one);
    const int lh = std::max<int>(1, one.cy);
    const int rh = r.bottom - r.top;
    // Two lines of 16 pixels need 32: in a button 22 high they are joined into one line instead of
    // being cut at top and bottom.
    if (lines.size() > 1 && int(lines.size()) * lh > rh) {
      lines = {oneLine(s)};
    }
    SetTextColor(dc, c);
    SetBkMode(dc, TRANSPARENT);
    int y = r.top + (rh - int(lines.size()) * lh) / 2;
    int offset = 0;  // index of the line's first character in s
    for (auto& l : lines) {
      SIZE ext{0, 0};
      GetTextExtentPoint32(dc, l.c_str(), int(l.size()), &ext);
      int x = centre ? r.left + ((r.right - r.left) - int(ext.cx)) / 2 : r.left;
      // A centred line wider than r sticks out evenly on both sides, so its rectangle is widened
      // to the text; a left-aligned one ends at r.right.
      RECT lr{x, y, std::max<LONG>(x + ext.cx, r.right), y + lh};
      if (!centre) lr.right = r.right;
      DrawText(dc, l.c_str(), int(l.size()), &lr, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
      if (at >= offset && at < offset + int(l.size())) {
        SIZE pre{0, 0}, ch{0, 0};
        GetTextExtentPoint32(dc, l.c_str(), at - offset, &pre);
        GetTextExtentPoint32(dc, l.c_str() + (at - offset), 1, &ch);
        // With a line height of 16 the underline lies 2 pixels above the line's bottom; it is at
        // least 1 above, so it stays inside the line.
        int uy = y + lh - std::max(1, lh / 8);
        line(x + pre.cx, uy, x + pre.cx + ch.cx, uy, c);
      }
      offset += int(l.size()) + 1;
      y += lh;
    }
  }
  void dotted(int l, int t, int r, int b, COLORREF c) {
    for (int x = l; x < r; x += 2) {
      SetPixel(dc, x, t, c);
      SetPixel(dc, x, b - 1, c);
    }
    for (int y = t; y < b; y += 2) {
      SetPixel(dc, l, y, c);
      SetPixel(dc, r - 1, y, c);
    }
  }
};

void drawPicture(HDC dc, const Dialog* d, const std::string& name, RECT r, bool fit) {
  // Without this return an empty name would count as numeric, since all_of is true for an empty
  // range.
  if (name.empty()) return;
  HINSTANCE inst = d ? d->instance : nullptr;
  // A name of digits only, such as "12", is looked up as resource number 12; anything else goes by
  // name.
  bool numeric = std::all_of(name.begin(), name.end(), ::isdigit);
  HBITMAP bmp = numeric ? LoadBitmap(inst, UINT(std::atoi(name.c_str()))) : LoadBitmap(inst, name.c_str());
  // When there is no such bitmap the control simply keeps its background.
  if (!bmp) return;
  BITMAP info{};
  if (!GetObject(bmp, sizeof info, &info)) return;
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, bmp);
  int rw = r.right - r.left, rh = r.bottom - r.top;
  // With fit the bitmap fills r whatever its proportions. Otherwise it keeps its size, is centred,
  // and loses its right and bottom parts if too large: 16x16 in a 40x20 area lands 12 pixels in
  // and 2 down.
  if (fit) {
    SetStretchBltMode(dc, HALFTONE);
    StretchBlt(dc, r.left, r.top, rw, rh, mem, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  } else {
    int w = std::min<int>(info.bmWidth, rw), h = std::min<int>(info.bmHeight, rh);
    BitBlt(dc, r.left + (rw - w) / 2, r.top + (rh - h) / 2, w, h, mem, 0, 0, SRCCOPY);
  }
  // Takes the bitmap out of the memory context before that context is deleted.
  SelectObject(mem, old);
  DeleteDC(mem);
}

void drawGrid(Brushes& b, const Control& c, int w, int h) {
  const auto& g = c.grid;
  b.fill(0, 0, w, h, vorn::ui::kWindowBack);
  // There are 1440 twips to the inch, so 15 make a pixel at 96 dpi: 1000 twips give 67 pixels. The
  // minimum of 1 keeps a zero-width column from vanishing.
  auto px = [](int twips) { return std::max(1, int(std::lround(twips / 15.0))); };
  // Edges rather than widths: each vector ends up one longer than the count, and column i spans
  // xs[i] to xs[i + 1].
  std::vector<int> xs{0}, ys{0};
  for (int col = 0; col < g.cols; ++col)
    xs.push_back(xs.back() + px(col < int(g.colWidth.size()) ? g.colWidth[size_t(col)] : vorn::ui::kDefaultColWidth));
  for (int row = 0; row < g.rows; ++row)
    ys.push_back(ys.back() + px(row < int(g.rowHeight.size()) ? g.rowHeight[size_t(row)] : vorn::ui::kDefaultRowHeight));
  // Rows and columns that begin beyond the control are not visited, so a large grid costs only
  // what is visible.
  for (int row = 0; row < g.rows && ys[size_t(row)] < h; ++row) {
    for (int col = 0; col < g.cols && xs[size_t(col)] < w; ++col) {
      const auto& cell = g.cells[size_t(row)][size_t(col)];
      int endCol = col;
      // A merge maps its first cell to its last column in the same row. Clamping keeps the xs
      // lookup within the vector even if the stored column lies outside the grid.
      if (auto m = g.merges.find({row, col}); m != g.merges.end()) endCol = std::clamp(m->second, col, g.cols - 1);
      COLORREF back = cell.back;
      int l = xs[size_t(col)], t = ys[size_t(row)], r = xs[size_t(endCol) + 1], bt = ys[size_t(row) + 1];
      b.fill(l, t, r, bt, back);
      // Each cell draws just its bottom and right lines; its top and left ones come from the
      // neighbours or from the frame drawn last.
      b.line(l, bt - 1, r, bt - 1, kGridLine);
      b.line(r - 1, t, r - 1, bt, kGridLine);
      if (!cell.text.empty())
        b.text(cell.text, RECT{l + 3, t, r - 2, bt - 1}, DT_LEFT | DT_VCENTER | DT_SINGLELINE, cell.fore);
      // Continues after the merge: with columns 1 to 3 merged, cell 1 spans xs[1] to xs[4] and the
      // loop goes on at column 4.
      col = endCol;
    }
  }
  b.frame(0, 0, w, h, kGridLine);
}

// List box tab stops in pixels: dialog units times the font's average character width / 4.
std::vector<int> tabStopPixels(HDC dc, const Control& c) {
  SIZE all{0, 0};
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  GetTextExtentPoint32(dc, letters, 52, &all);
  // The average width over 52 letters, rounded: 312 pixels give 312 / 26 = 12, then (12 + 1) / 2 =
  // 6. A stop at 32 units is then 32 * 6 / 4 = 48 pixels.
  const int baseX = std::max(1, int((all.cx / 26 + 1) / 2));
  std::vector<int> px;
  for (int dlu : c.tabStops) px.push_back(dlu * baseX / 4);
  if (px.size() <= 1) {
    // Evenly spaced: every 32 units, or every n for one stop.
    int step = std::max(1, (px.empty() ? 32 * baseX / 4 : px[0]));
    // A single stop of 40 units with baseX 6 becomes 60, 120, 180 and so on. The step is at least
    // 1, and the two limits bound the list.
    px.clear();
    for (int x = step; x < 8192 && px.size() < 256; x += step) px.push_back(x);
  }
  return px;
}

// An item whose tabs move the text after them to the next stop (past the text before).
void tabbed(Brushes& b, const std::string& text, RECT r, const std::vector<int>& stops, COLORREF fore) {
  if (text.find('\t') == std::string::npos) {
    b.text(text, r, DT_LEFT | DT_VCENTER | DT_SINGLELINE, fore);
    return;
  }
  int x = r.left;
  size_t s = 0;
  // The test is <= so that a text ending in a tab still passes through once with an empty last
  // part and leaves at the break.
  while (s <= text.size()) {
    size_t e = text.find('\t', s);
    std::string part = text.substr(s, e == std::string::npos ? std::string::npos : e - s);
    SIZE ext{0, 0};
    GetTextExtentPoint32(b.dc, part.c_str(), int(part.size()), &ext);
    if (x < r.right) b.text(part, RECT{x, r.top, r.right, r.bottom}, DT_LEFT | DT_VCENTER | DT_SINGLELINE, fore);
    if (e == std::string::npos) break;
    // Measured from r.left, as the stops are. With stops 48 and 96, text ending at 50 continues at
    // 96; text ending exactly on a stop moves to the following one. Past the last stop the gap is
    // 4 pixels.
    int end = x + ext.cx - r.left, next = -1;
    for (int stop : stops)
      if (stop > end) {
        next = stop;
        break;
      }
    x = next < 0 ? r.left + end + 4 : r.left + next;
    s = e + 1;
  }
}

// Draws in the control's own coordinates, from 0,0 to w,h. d is null for a control outside a
// dialog, in which case default colours are used and only the control's own enabled state counts.
void drawControl(HDC dc, const Control& c, const Dialog* d, bool focused) {
  using K = ControlKind;
  Brushes b{dc};
  int w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
  bool enabled = IsWindowEnabled(c.hwnd) && (!d || IsWindowEnabled(d->hwnd));
  COLORREF fore = enabled ? c.fore : kGreyText;
  COLORREF dlgBack = d ? d->back : vorn::ui::kDefaultBack;
  // Comes before the switch because captions, tab stops and group box titles are measured with the
  // selected font. If the control has no font, or it cannot be selected, the dialog font serves.
  if (!c.font || !SelectObject(dc, c.font)) SelectObject(dc, dialogFont());
  switch (c.kind) {
    case K::Label: {
      // A "STATIC" made by CreateWindowEx aligns by its style.
      const DWORD type = c.standalone ? DWORD(GetWindowLong(c.hwnd, GWL_STYLE)) & 0x1F : 0;
      b.fill(0, 0, w, h, c.back);
      b.text(c.text, RECT{1, 1, w - 1, h - 1}, (type == 0x1 ? DT_CENTER : type == 0x2 ? DT_RIGHT : DT_LEFT) | DT_WORDBREAK,
             fore);
      break;
    }
    case K::Button: {
      // A button left at the default background gets the button face colour; only a colour set on
      // purpose shows.
      b.fill(0, 0, w, h, c.back == vorn::ui::kDefaultBack ? kFace : c.back);
      if (c.isDefault) b.frame(0, 0, w, h, kAccent, 2);
      else b.frame(0, 0, w, h, kBorder);
      if (!c.picture.empty()) drawPicture(dc, d, c.picture, RECT{3, 3, w - 3, h - 3}, false);
      else b.caption(c.text, RECT{2, 0, w - 2, h}, true, fore);
      if (focused) b.dotted(3, 3, w - 3, h - 3, 0x000000);
      break;
    }
    case K::OptionButton:
    case K::CheckBox: {
      b.fill(0, 0, w, h, c.back);
      // The 13-pixel mark is centred vertically: a height of 21 puts it at y = 4.
      int s = 13, y = (h - s) / 2;
      if (c.kind == K::CheckBox) {
        b.fill(0, y, s, y + s, enabled ? 0xFFFFFF : 0xE0E0E0);
        b.frame(0, y, s, y + s, 0x333333);
        // 2 is the third, undetermined state and shows a grey square; other nonzero values show a
        // tick.
        if (c.check == 2) b.fill(3, y + 3, s - 3, y + s - 3, 0x808080);
        else if (c.check) {
          b.line(3, y + 6, 5, y + 9, 0x000000, 2);
          b.line(5, y + 9, 10, y + 3, 0x000000, 2);
        }
      } else {
        HBRUSH white = CreateSolidBrush(enabled ? 0xFFFFFF : 0xE0E0E0);
        HPEN pen = CreatePen(PS_SOLID, 1, 0x333333);
        HGDIOBJ ob = SelectObject(dc, white), op = SelectObject(dc, pen);
        Ellipse(dc, 0, y, s, y + s);
        if (c.check) {
          HBRUSH dot = CreateSolidBrush(0x000000);
          SelectObject(dc, dot);
          SelectObject(dc, GetStockObject(NULL_PEN));
          Ellipse(dc, 3, y + 3, s - 3, y + s - 3);
          // Selecting the white brush releases the dot, which can then be deleted. The null pen is
          // a stock object and is not deleted.
          SelectObject(dc, white);
          DeleteObject(dot);
        }
        // The context's own brush and pen return before the two made here are deleted.
        SelectObject(dc, ob);
        SelectObject(dc, op);
        DeleteObject(white);
        DeleteObject(pen);
      }
      b.caption(c.text, RECT{s + 4, 0, w, h}, false, fore);
      if (focused) b.dotted(s + 2, 1, w, h - 1, 0x000000);
      break;
    }
    case K::TextBox:
    case K::NumberInput:
    case K::TextInput:
      b.fill(0, 0, w, h, enabled ? c.back : 0xF0F0F0);
      b.frame(0, 0, w, h, focused ? kAccent : kEditBorder);
      b.text(c.text, RECT{3, 1, w - 3, h - 1},
             (c.kind == K::NumberInput ? DT_RIGHT : DT_LEFT) | DT_VCENTER | DT_SINGLELINE, fore);
      break;
    case K::SpinButton: {
      b.fill(0, 0, w, h, kFace);
      // The halves share one border row: with h = 20 the upper frame ends on row 10 and the lower
      // one begins there.
      b.frame(0, 0, w, h / 2 + 1, kBorder);
      b.frame(0, h / 2, w, h, kBorder);
      int cx = w / 2;
      // Four rows, 1, 3, 5 and 7 pixels wide, form each arrow; the upper one grows downwards and
      // the lower one upwards.
      for (int i = 0; i < 4; ++i) {
        b.line(cx - i, h / 4 - 1 + i, cx + i + 1, h / 4 - 1 + i, fore);
        b.line(cx - i, h * 3 / 4 + 2 - i, cx + i + 1, h * 3 / 4 + 2 - i, fore);
      }
      break;
    }
    case K::Grid:
      drawGrid(b, c, w, h);
      break;
    case K::Panel:
      b.fill(0, 0, w, h, c.back);
      // Dark lines at the top and left with light ones at the bottom and right make the panel look
      // sunken.
      b.line(0, 0, w, 0, 0xA0A0A0);
      b.line(0, 0, 0, h, 0xA0A0A0);
      b.line(w - 1, 0, w - 1, h, 0xFFFFFF);
      b.line(0, h - 1, w, h - 1, 0xFFFFFF);
      b.text(c.text, RECT{1, 1, w - 1, h - 1}, DT_CENTER | DT_VCENTER | DT_SINGLELINE, fore);
      break;
    case K::ProgressBar: {
      b.fill(0, 0, w, h, 0xE6E6E6);
      b.frame(0, 0, w, h, 0xBCBCBC);
      // An empty or inverted range shows no progress and avoids a division by zero. Halfway
      // through, a bar 102 wide fills 50 of its 100 inner pixels.
      double span = c.max - c.min, f = span > 0 ? std::clamp((c.value - c.min) / span, 0.0, 1.0) : 0.0;
      int fw = int(std::lround((w - 2) * f));
      if (fw > 0) b.fill(1, 1, 1 + fw, h - 1, kProgress);
      break;
    }
    case K::Picture:
      b.fill(0, 0, w, h, c.back);
      drawPicture(dc, d, c.picture, RECT{1, 1, w - 1, h - 1}, true);
      b.frame(0, 0, w, h, kBorder);
      break;
    case K::GroupBox: {
      // The height of 12 stands in when there is no title, so the frame's top line then lies at 6.
      SIZE ts{0, 12};
      if (!c.text.empty()) GetTextExtentPoint32(dc, c.text.c_str(), int(c.text.size()), &ts);
      int top = ts.cy / 2;
      b.frame(0, top, w, h, 0xDCDCDC);
      if (!c.text.empty()) {
        // Wipes the piece of the frame behind the title. The inside of the box is not filled, so
        // controls drawn there before it remain.
        b.fill(6, 0, std::min(w, 10 + ts.cx), ts.cy, dlgBack);
        b.text(c.text, RECT{8, 0, w, ts.cy}, DT_LEFT | DT_SINGLELINE, fore);
      }
      break;
    }
    case K::ListBox: {
      b.fill(0, 0, w, h, enabled ? c.back : 0xF0F0F0);
      const int rowH = vorn::ui::detail::kListRowHeight;
      const int rows = vorn::ui::detail::listRows(c);
      const bool scrolls = int(c.items.size()) > rows;
      const int right = scrolls ? w - 8 : w - 1;
      // Keeps the first row within the list when items were removed after scrolling, and gives 0
      // for an empty list.
      const int first = std::clamp(c.topIndex, 0, std::max(0, int(c.items.size()) - 1));
      const std::vector<int> stops = tabStopPixels(dc, c);
      for (int i = first, row = 0; i < int(c.items.size()) && row * rowH < h - 2; ++i, ++row) {
        int t = 1 + row * rowH;
        bool sel = i == c.sel;
        if (sel) b.fill(1, t, right, t + rowH, kAccent);
        tabbed(b, c.items[size_t(i)], RECT{3, t, right - 2, t + rowH}, stops, sel ? 0xFFFFFF : fore);
      }
      if (scrolls) {
        // Where the rows shown lie in the list.
        int track = h - 2, n = int(c.items.size());
        // With a track of 100, 50 items, 10 rows and first = 20, the thumb is 20 long and starts
        // at (100 - 20) * 20 / 40 = 40. Its length does not drop below 12, so it stays visible in
        // long lists.
        int len = std::max(12, track * rows / n), pos = (track - len) * first / std::max(1, n - rows);
        b.fill(w - 8, 1, w - 1, h - 1, 0xF0F0F0);
        b.fill(w - 7, 1 + pos, w - 2, 1 + pos + len, 0xC2C2C2);
      }
      b.frame(0, 0, w, h, focused ? kAccent : kEditBorder);
      break;
    }
    case K::Slider: {
      b.fill(0, 0, w, h, dlgBack);
      const int m = vorn::ui::detail::kSliderMargin, cy = h / 2;
      b.fill(m, cy - 2, w - m, cy + 2, kBorder);
      // An empty range would divide by zero below, so it counts as 1. The thumb's centre is at m
      // for c.min and at w - m for c.max.
      const double span = c.max > c.min ? c.max - c.min : 1;
      const int x = m + int(std::lround((w - 2 * m) * (c.value - c.min) / span));
      b.fill(x - 4, cy - 8, x + 5, cy + 9, enabled ? kAccent : kBorder);
      if (focused) b.dotted(1, 1, w - 1, h - 1, 0x000000);
      break;
    }
    case K::ComboBox: {
      // Only the closed field, at most 22 high, is painted; the rest of the control's rectangle is
      // left as it is.
      int eh = std::min(h, 22);
      b.fill(0, 0, w, eh, enabled ? c.back : 0xF0F0F0);
      b.frame(0, 0, w, eh, focused ? kAccent : kEditBorder);
      int bx = w - 17;
      b.fill(bx, 1, w - 1, eh - 1, kFace);
      b.line(bx, 1, bx, eh - 1, kBorder);
      // Rows of 8, 6, 4 and 2 pixels form the arrow pointing down.
      for (int i = 0; i < 4; ++i) b.line(bx + 4 + i, eh / 2 - 2 + i, bx + 12 - i, eh / 2 - 2 + i, fore);
      std::string t = c.text;
      if (t.empty() && c.sel >= 0 && size_t(c.sel) < c.items.size()) t = c.items[size_t(c.sel)];
      b.text(t, RECT{3, 0, bx - 2, eh}, DT_LEFT | DT_VCENTER | DT_SINGLELINE, fore);
      break;
    }
  }
}

// Draws one control into its dialog's image when it is visible.
void renderControl(Control& c) {
  if (!c.hwnd || !IsWindow(c.hwnd)) return;
  // Null for a control that stands outside a dialog; drawControl accepts that.
  auto d = vorn::ui::detail::dialogOf(c.dlg);
  if (!IsWindowVisible(c.hwnd)) return;
  HDC dc = GetDC(c.hwnd);
  if (!dc) return;
  if (c.ownerDraw) {
    // The parent paints an owner-drawn button.
    DRAWITEMSTRUCT di{};
    di.CtlType = ODT_BUTTON;
    di.CtlID = UINT(c.id);
    di.itemAction = ODA_DRAWENTIRE;
    di.itemState = (c.pushed ? ODS_SELECTED : 0) | (IsWindowEnabled(c.hwnd) ? 0 : ODS_DISABLED) |
                   (GetFocus() == c.hwnd ? ODS_FOCUS : 0);
    di.hwndItem = c.hwnd;
    di.hDC = dc;
    di.rcItem = RECT{0, 0, c.rect.right - c.rect.left, c.rect.bottom - c.rect.top};
    // SendMessage returns only once the parent has drawn, so the structure on this stack and the
    // device context stay valid throughout. The handler is program code and may change or destroy
    // other controls.
    SendMessage(GetParent(c.hwnd), WM_DRAWITEM, WPARAM(c.id), reinterpret_cast<LPARAM>(&di));
  } else {
    drawControl(dc, c, d.get(), GetFocus() == c.hwnd);
  }
  ReleaseDC(c.hwnd, dc);
}

// Visible with all its ancestors.
bool shown(HWND h) {
  for (int guard = 0; h && guard < 64; ++guard) {
    if (!IsWindowVisible(h)) return false;
    if (!isChild(h)) return true;
    h = GetParent(h);
  }
  return true;
}

}  // namespace

bool windowTarget(HWND hwnd, WindowTarget& out) {
  auto& s = state();
  HWND top = nullptr;
  {
    // Finding the place, creating the image and counting the change happen under one lock, so the
    // surface returned matches the origin and clip. The call to foreignChildChanged waits until
    // the lock is gone.
    std::lock_guard g(s.m);
    if (!locate(hwnd, top, out.ox, out.oy, out.clip)) return false;
    ensureStore(top);
    auto it = s.stores.find(top);
    if (it == s.stores.end()) return false;
    out.surface = it->second.surf;
    // Counted before anything is drawn; windowDrawn counts again afterwards, for a reader that
    // copied the image in between.
    ++it->second.version;
  }
  vorn::ui::detail::foreignChildChanged(top);
  return true;
}

void windowDrawn(HWND hwnd) {
  auto& s = state();
  HWND top = nullptr;
  {
    std::lock_guard g(s.m);
    int ox, oy;
    RECT clip;
    if (!locate(hwnd, top, ox, oy, clip)) return;
    touch(top);
  }
  vorn::ui::detail::foreignChildChanged(top);
}

void setGeometry(HWND h, const RECT& r) {
  auto& s = state();
  HWND top = nullptr;
  {
    std::lock_guard g(s.m);
    auto& geo = s.geom[h];
    // The rectangle must be stored before ensureStore, which takes the size of the image from it.
    // For a child only the version of its top-level window rises; nothing is drawn here.
    geo.rect = r;
    geo.top = !isChild(h);
    if (geo.top) {
      ensureStore(h);
      top = h;
    } else {
      int ox, oy;
      RECT clip;
      if (locate(h, top, ox, oy, clip)) touch(top);
    }
  }
  vorn::ui::detail::foreignChildChanged(top);
}

bool getGeometry(HWND h, RECT& r) {
  auto& s = state();
  std::lock_guard g(s.m);
  auto it = s.geom.find(h);
  if (it == s.geom.end()) return false;
  r = it->second.rect;
  return true;
}

// Drops every trace of the handle, so that a later window given the same value does not inherit a
// place, an image or a pending paint.
void forget(HWND h) {
  auto& s = state();
  std::lock_guard g(s.m);
  s.geom.erase(h);
  s.stores.erase(h);
  s.dirtyControls.erase(h);
  s.invalidWindows.erase(h);
}

// Only marks the control, which is cheap enough for each property change; flushThread does the
// drawing.
void controlChanged(HWND h) {
  auto& s = state();
  std::lock_guard g(s.m);
  s.dirtyControls.insert(h);
}

void invalidateWindow(HWND h) {
  auto& s = state();
  std::lock_guard g(s.m);
  // A window without a recorded place has nowhere to draw, so it is not queued.
  if (s.geom.count(h)) s.invalidWindows.insert(h);
}

bool isInvalid(HWND h) {
  auto& s = state();
  std::lock_guard g(s.m);
  return s.invalidWindows.count(h) != 0;
}

void validate(HWND h) {
  auto& s = state();
  std::lock_guard g(s.m);
  s.invalidWindows.erase(h);
}

// Appends the calling thread's visible windows that wait for WM_PAINT, without removing them:
// BeginPaint or UpdateWindow validates them. Hidden ones stay in the set until they are shown, and
// dead handles are dropped on the way.
void pendingWindows(std::vector<HWND>& out) {
  auto& s = state();
  std::lock_guard g(s.m);
  DWORD tid = GetCurrentThreadId();
  for (auto it = s.invalidWindows.begin(); it != s.invalidWindows.end();) {
    if (!IsWindow(*it)) {
      it = s.invalidWindows.erase(it);
      continue;
    }
    if (GetWindowThreadProcessId(*it, nullptr) == tid && IsWindowVisible(*it)) out.push_back(*it);
    ++it;
  }
}

// Works in two steps: the changed controls are collected under the lock and drawn after its
// release, since renderControl sends messages and needs windowTarget. A live window that controlOf
// does not know stays in the set.
void flushThread() {
  std::vector<HWND> dirty;
  {
    auto& s = state();
    std::lock_guard g(s.m);
    if (s.dirtyControls.empty()) return;
    for (auto it = s.dirtyControls.begin(); it != s.dirtyControls.end();) {
      if (vorn::ui::detail::controlOf(*it)) {
        dirty.push_back(*it);
        it = s.dirtyControls.erase(it);
      } else if (!IsWindow(*it)) {
        it = s.dirtyControls.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HWND h : dirty) {
    // Looked up again because drawing an earlier control may have run a WM_DRAWITEM handler that
    // destroyed this one.
    Control* c = vorn::ui::detail::controlOf(h);
    if (!c) continue;
    if (c->standalone && !vorn::ui::detail::dialogOf(c->dlg)) {
      if (shown(h)) renderControl(*c);
      else if (GetParent(h)) InvalidateRect(GetParent(h), nullptr, TRUE);  // its place shows the parent
      continue;
    }
    auto d = vorn::ui::detail::dialogOf(c->dlg);
    // Drawing now would be wasted: the pending paint erases the background and draws all controls
    // again.
    if (!d || d->invalid) continue;  // drawn with the dialog's next paint
    if (IsWindowVisible(h)) {
      renderControl(*c);
    } else {
      // A hidden control leaves its place to the dialog: paint the dialog again.
      d->invalid = true;
    }
  }
}

void paintDialogControls(HWND dlg) {
  auto d = vorn::ui::detail::dialogOf(dlg);
  if (!d) return;
  // Controls are drawn in list order, so where two overlap the later one ends up on top.
  for (auto& c : d->controls) renderControl(*c);
  // Other child windows paint after their dialog.
  auto& s = state();
  std::lock_guard g(s.m);
  for (HWND ch : vorn::windowChildren(dlg))
    if (!vorn::ui::detail::controlOf(ch) && s.geom.count(ch)) s.invalidWindows.insert(ch);
}

std::shared_ptr<Surface> surfaceOf(HWND top, uint64_t* version) {
  auto& s = state();
  // Image and version are read under one lock and so belong together. Reading the pixels still
  // needs drawLock().
  std::lock_guard g(s.m);
  auto it = s.stores.find(top);
  if (it == s.stores.end()) return nullptr;
  if (version) *version = it->second.version;
  return it->second.surf;
}

}  // namespace vorn::ui::gdi

namespace win {

using namespace vorn::ui::gdi;

// The rectangle and the erase flag are ignored: the whole window is marked. Controls go to
// dirtyControls, dialogs use their own flag and other windows go to invalidWindows; nothing is
// painted yet.
BOOL InvalidateRect(HWND h, const RECT*, BOOL) {
  if (vorn::ui::detail::Control* c = vorn::ui::detail::controlOf(h)) {
    controlChanged(h);
    (void)c;
    return TRUE;
  }
  if (auto d = vorn::ui::detail::dialogOf(h)) {
    d->invalid = true;
    return TRUE;
  }
  if (!IsWindow(h)) return FALSE;
  invalidateWindow(h);
  return TRUE;
}

BOOL UpdateWindow(HWND h) {
  if (auto d = vorn::ui::detail::dialogOf(h)) {
    if (d->invalid && IsWindowVisible(h)) {
      // Cleared before sending, so a handler that does not call BeginPaint leaves no paint pending
      // for ever, while an invalidation made after BeginPaint still counts.
      d->invalid = false;
      ++d->paints;
      SendMessage(h, WM_PAINT, 0, 0);
    }
    return TRUE;
  }
  if (!IsWindow(h)) return FALSE;
  if (vorn::ui::detail::controlOf(h)) {
    // Draws all changed controls that flushThread finds, not just h.
    flushThread();
    return TRUE;
  }
  if (isInvalid(h) && IsWindowVisible(h)) {
    validate(h);
    SendMessage(h, WM_PAINT, 0, 0);
  }
  return TRUE;
}

HDC BeginPaint(HWND h, PAINTSTRUCT* ps) {
  auto d = vorn::ui::detail::dialogOf(h);
  // Validated before any drawing, so that invalidating the window again during the paint leads to
  // another one.
  if (d) d->invalid = false;
  else validate(h);
  // The frame comes before the client area; a wParam of 1 stands for the whole frame.
  if (!d && vorn::ui::detail::framedWindow(h)) SendMessage(h, WM_NCPAINT, 1, 0);
  HDC dc = GetDC(h);
  RECT client{};
  GetClientRect(h, &client);
  if (dc && d) {
    // A dialog erases with its colour; other windows get WM_ERASEBKGND.
    HBRUSH br = CreateSolidBrush(d->back);
    FillRect(dc, &client, br);
    DeleteObject(br);
  } else if (dc) {
    SendMessage(h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  }
  // fErase is FALSE because the background has been dealt with above, so the handler need not
  // erase.
  if (ps) *ps = PAINTSTRUCT{dc, FALSE, client};
  return dc;
}

BOOL EndPaint(HWND h, const PAINTSTRUCT* ps) {
  // Released first: children are painted after their parent's own drawing is finished, or its
  // background would cover them.
  if (ps && ps->hdc) ReleaseDC(h, ps->hdc);
  if (vorn::ui::detail::dialogOf(h)) {
    paintDialogControls(h);
    return TRUE;
  }
  // Another window: its scroll bars, then its children on top.
  vorn::ui::detail::drawScrollBars(h);
  for (HWND ch : vorn::windowChildren(h)) {
    // Leaves out hidden windows and those that isChild counts as top-level, which have an image of
    // their own.
    if (!isChild(ch) || !IsWindowVisible(ch)) continue;
    // Controls are drawn at once, whereas another child is only queued and gets its own WM_PAINT
    // later.
    if (Control* c = vorn::ui::detail::controlOf(ch)) renderControl(*c);
    else invalidateWindow(ch);
  }
  return TRUE;
}

}  // namespace win

namespace vorn::ui {

using namespace gdi;

bool RenderWindow(win::HWND hwnd, Image& out) {
  // A pending paint of the window's dialog first, then the changed controls.
  win::HWND dlg = hwnd;
  if (auto* c = detail::controlOf(hwnd)) dlg = c->dlg;
  // Comes before the test of d->invalid because a control that became hidden makes flushThread set
  // that flag.
  flushThread();
  if (auto d = detail::dialogOf(dlg); d && d->invalid && win::IsWindowVisible(dlg)) win::UpdateWindow(dlg);
  WindowTarget t;
  if (!windowTarget(hwnd, t) || !t.surface || !t.surface->ok()) return false;
  int w = std::max(0, int(t.clip.right - t.clip.left)), h = std::max(0, int(t.clip.bottom - t.clip.top));
  out.width = w;
  out.height = h;
  out.pixels.assign(size_t(w) * size_t(h), 0);
  // Taken only after the painting above, whose drawing calls hold this lock themselves; taking it
  // earlier would hang on the plain mutex.
  std::lock_guard lock(drawLock());
  // Cairo may hold back drawing; the flush brings it into memory before the pixels are read
  // directly.
  cairo_surface_flush(t.surface->s);
  for (int y = 0; y < h; ++y) {
    // The clip is in image coordinates, so a child window is read from its place in the top-level
    // image, without the parts its parents cut off.
    const uint32_t* r = t.surface->row(y + t.clip.top) + t.clip.left;
    // Cairo leaves the top byte of an RGB24 pixel undefined; masking it makes equal pictures
    // compare equal.
    for (int x = 0; x < w; ++x) out.pixels[size_t(y) * size_t(w) + size_t(x)] = r[x] & 0xFFFFFF;
  }
  return true;
}

bool SaveImagePng(const Image& img, const std::string& path) {
  if (img.width <= 0 || img.height <= 0) return false;
  Surface s(img.width, img.height);
  if (!s.ok()) return false;
  cairo_surface_flush(s.s);
  for (int y = 0; y < img.height; ++y)
    std::copy_n(img.pixels.begin() + ptrdiff_t(size_t(y) * size_t(img.width)), img.width, s.row(y));
  // Tells Cairo that the pixels were written behind its back, so it does not use an older cached
  // state.
  cairo_surface_mark_dirty(s.s);
  // Written beside the target and then renamed, so a failed write leaves an existing file as it
  // was. Both names share a directory, hence a file system, which the rename needs.
  std::string tmp = path + ".part";
  if (cairo_surface_write_to_png(s.s, tmp.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::remove(tmp.c_str());
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::remove(tmp.c_str());
  return !ec;
}

bool SaveWindowPng(win::HWND hwnd, const std::string& path) {
  Image img;
  return RenderWindow(hwnd, img) && SaveImagePng(img, path);
}

bool LoadImagePng(const std::string& path, Image& out) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    // On failure Cairo returns a surface in an error state rather than null, and that has to be
    // destroyed too.
    cairo_surface_destroy(s);
    return false;
  }
  cairo_surface_flush(s);
  out.width = cairo_image_surface_get_width(s);
  out.height = cairo_image_surface_get_height(s);
  out.pixels.resize(size_t(out.width) * size_t(out.height));
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < out.height; ++y) {
    // The stride is in bytes and may exceed four times the width, so each row's address is
    // computed from it.
    const auto* r = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    for (int x = 0; x < out.width; ++x) out.pixels[size_t(y) * size_t(out.width) + size_t(x)] = r[x] & 0xFFFFFF;
  }
  cairo_surface_destroy(s);
  return true;
}

}  // namespace vorn::ui
