// Combo boxes with a drop-down list: the list is a pop-up window ("ComboLBox") under the box that
// holds the pointer while open, so a click on an item picks it and a click anywhere else closes it.
#include <algorithm>
#include <mutex>

#include "gdi_internal.h"
#include "ui_internal.h"
#include "win/controls.h"
#include "win/user.h"

namespace vorn::ui::detail {

namespace {

using namespace win;

// Opens, paints and closes the drop-down list of a combo box and turns pointer and key messages
// into a selection. comboDropMessage takes the messages of the box, while ListProc serves the
// pop-up window. The two sides are linked by c.dropList and by a window property that names the
// box, and ownerOf accepts the link only when both agree. dropHot holds the row the pointer chose,
// or -1 to highlight the current selection; closing with Accept makes that row the selection.
constexpr const char* kListClass = "ComboLBox";
constexpr const char* kOwnerProp = "VornComboOwner";
constexpr COLORREF kHotBack = 0xD77800;  // the row under the pointer: white on blue

// Gives null before the property is set during creation and after closeList has cleared dropList,
// so ListProc leaves those messages to DefWindowProc.
Control* ownerOf(HWND list) {
  HWND box = reinterpret_cast<HWND>(GetProp(list, kOwnerProp));
  Control* c = box ? controlOf(box) : nullptr;
  return c && c->dropList == list ? c : nullptr;
}

int rowAt(HWND list, const Control& c, LPARAM l) {
  // The halves are read as signed, because captured pointer positions can lie left of or above the
  // list: 0xFFFF is -1.
  const POINT p{int16_t(LOWORD(uintptr_t(l))), int16_t(HIWORD(uintptr_t(l)))};
  RECT r{};
  GetClientRect(list, &r);
  // Leaves out the border pixels. Without the test on the top one, y = 0 would count as row 0,
  // since the division truncates toward zero.
  if (p.x < 0 || p.y < 1 || p.x >= r.right || p.y >= r.bottom - 1) return -1;
  const int row = (p.y - 1) / kListRowHeight;
  return row < int(c.items.size()) ? row : -1;
}

enum class Close { Accept, Cancel, Quiet };

void closeList(Control& c, Close how) {
  HWND list = c.dropList;
  if (!list) return;
  // Cleared before the capture is released and the window destroyed, so a nested call returns at
  // once and the dying list finds no owner.
  c.dropList = nullptr;
  if (GetCapture() == list) ReleaseCapture();
  DestroyWindow(list);
  if (how == Close::Quiet) return;
  if (how == Close::Accept) {
    const int i = c.dropHot;
    // A dropHot of -1 or the row already selected sends no CBN_SELCHANGE, but CBN_SELENDOK and
    // CBN_CLOSEUP still follow.
    if (i >= 0 && i < int(c.items.size()) && i != c.sel) {
      c.sel = i;
      c.text = c.items[size_t(i)];
      notifyChanged(c.hwnd);
      notifyParent(c, CBN_SELCHANGE);
    }
    notifyParent(c, CBN_SELENDOK);
  } else {
    notifyParent(c, CBN_SELENDCANCEL);
  }
  notifyParent(c, CBN_CLOSEUP);
}

void paintList(HWND list, const Control& c) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(list, &ps);
  if (dc) {
    RECT all{};
    GetClientRect(list, &all);
    HBRUSH white = CreateSolidBrush(0xFFFFFF), hot = CreateSolidBrush(kHotBack), edge = CreateSolidBrush(0x7A7A7A);
    FillRect(dc, &all, white);
    FrameRect(dc, &all, edge);
    if (!c.font || !SelectObject(dc, c.font)) SelectObject(dc, gdi::dialogFont());
    SetBkMode(dc, TRANSPARENT);
    const int hotRow = c.dropHot >= 0 ? c.dropHot : c.sel;
    for (size_t i = 0; i < c.items.size(); ++i) {
      RECT row{1, 1 + int(i) * kListRowHeight, all.right - 1, 1 + int(i + 1) * kListRowHeight};
      if (row.top >= all.bottom - 1) break;
      if (int(i) == hotRow) FillRect(dc, &row, hot);
      SetTextColor(dc, int(i) == hotRow ? 0xFFFFFF : c.fore);
      RECT text{row.left + 2, row.top, row.right - 2, row.bottom};
      DrawText(dc, c.items[i].c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    }
    DeleteObject(white);
    DeleteObject(hot);
    DeleteObject(edge);
  }
  EndPaint(list, &ps);
}

LRESULT ListProc(HWND list, UINT msg, WPARAM w, LPARAM l) {
  Control* c = ownerOf(list);
  if (!c) return DefWindowProc(list, msg, w, l);
  switch (msg) {
    case WM_PAINT:
      paintList(list, *c);
      return 0;
    case WM_MOUSEMOVE: {
      const int row = rowAt(list, *c, l);
      // Off the rows the last highlighted row stays highlighted.
      if (row >= 0 && row != c->dropHot) {
        c->dropHot = row;
        InvalidateRect(list, nullptr, FALSE);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      // Held by the list: a press outside it (also on the box) closes it.
      RECT r{};
      GetClientRect(list, &r);
      const POINT p{int16_t(LOWORD(uintptr_t(l))), int16_t(HIWORD(uintptr_t(l)))};
      if (p.x < 0 || p.y < 0 || p.x >= r.right || p.y >= r.bottom) closeList(*c, Close::Cancel);
      return 0;
    }
    case WM_LBUTTONUP: {
      const int row = rowAt(list, *c, l);
      if (row < 0) return 0;  // the release of the press that opened it, or off the rows
      c->dropHot = row;
      closeList(*c, Close::Accept);
      return 0;
    }
    default:
      return DefWindowProc(list, msg, w, l);
  }
}

void openList(Control& c) {
  if (c.dropList || !IsWindowEnabled(c.hwnd)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = ListProc;
    wc.lpszClassName = kListClass;
    wc.style = CS_GLOBALCLASS;
    RegisterClass(&wc);
  });
  notifyParent(c, CBN_DROPDOWN);  // the parent may fill the list now
  if (!IsWindow(c.hwnd)) return;
  POINT o{0, 0};
  if (!ClientToScreen(c.hwnd, &o)) return;
  const int closed = c.rect.bottom - c.rect.top, width = c.rect.right - c.rect.left;
  const int rows = std::max<int>(1, int(c.items.size()));
  // dropHeight includes the closed box: 120 with a box of 20 leaves at most 100 for the list.
  // Fewer items make it shorter, down to one row plus the two border pixels.
  const int height = std::max(kListRowHeight + 2, std::min(c.dropHeight - closed, rows * kListRowHeight + 2));
  int y = o.y + closed;
  // On a screen 768 high, a box at 700 with height 20 and a list of 100 would end at 820, so the
  // list goes to 600.
  if (y + height > GetSystemMetrics(SM_CYSCREEN)) y = o.y - height;  // no room below: above the box
  HWND list = CreateWindowEx(0, kListClass, "", WS_POPUP, o.x, y, width, height, nullptr, nullptr, nullptr, nullptr);
  if (!list) return;
  // Both links are in place before the list is shown, so its first paint already finds the box.
  SetProp(list, kOwnerProp, reinterpret_cast<HANDLE>(c.hwnd));
  c.dropList = list;
  c.dropHot = c.sel;
  ShowWindow(list, SW_SHOW);
  InvalidateRect(list, nullptr, TRUE);
  // The capture brings presses outside the list to ListProc, which closes it on them.
  SetCapture(list);
}

}  // namespace

bool takesDropDown(HWND, DWORD style) {
  const DWORD type = style & 0x3;
  return type == CBS_DROPDOWN || type == CBS_DROPDOWNLIST;
}

// Returns true when the message is used up and *result is its answer; false lets the caller
// process it further, even if the list was closed here.
bool comboDropMessage(Control& c, UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  (void)l;
  *result = 0;
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (!IsWindowEnabled(c.hwnd)) return true;
      SetFocus(c.hwnd);
      if (c.dropList) closeList(c, Close::Cancel);
      else openList(c);
      return true;
    case WM_LBUTTONUP:
      return true;
    case WM_KEYDOWN:
      if (w == 0x73) {  // F4
        if (c.dropList) closeList(c, Close::Cancel);
        else openList(c);
        return true;
      }
      if (c.dropList && (w == VK_RETURN || w == VK_ESCAPE)) {
        closeList(c, w == VK_RETURN ? Close::Accept : Close::Cancel);
        return true;
      }
      if (c.dropList) {  // arrows move the selection; the list shows it
        // Forgets the pointer's row so that the highlight follows c.sel, and a later Enter keeps
        // the selection the arrows made.
        c.dropHot = -1;
        InvalidateRect(c.dropList, nullptr, FALSE);
      }
      return false;
    case CB_SHOWDROPDOWN:
      if (w) openList(c);
      else if (c.dropList) {
        // Closing by message sends only CBN_CLOSEUP, with neither CBN_SELENDOK nor
        // CBN_SELENDCANCEL, and leaves the selection alone.
        c.dropHot = -1;
        HWND list = c.dropList;
        c.dropList = nullptr;
        if (GetCapture() == list) ReleaseCapture();
        DestroyWindow(list);
        notifyParent(c, CBN_CLOSEUP);
      }
      *result = TRUE;
      return true;
    case CB_GETDROPPEDSTATE:
      *result = c.dropList ? TRUE : FALSE;
      return true;
    case WM_KILLFOCUS:
      closeList(c, Close::Cancel);
      return false;
    case WM_SHOWWINDOW:
    case WM_ENABLE:
      if (!w) closeList(c, Close::Cancel);
      return false;
    case WM_NCDESTROY:
      // The box itself is going away, so the parent gets no notifications.
      closeList(c, Close::Quiet);
      return false;
    default:
      return false;
  }
}

}  // namespace vorn::ui::detail
