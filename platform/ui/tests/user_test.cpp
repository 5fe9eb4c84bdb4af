// Windows outside dialogs under the driver: standard controls by CreateWindowEx and a superclass
// of one, capture and the confined cursor, window regions and the window under a point, scroll
// bars and the client area, the move loop with WM_MOVING, Tab inside a plain window.
#include "win/user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/ui/display.h"
#include "vorn/ui/driver.h"
#include "win/controls.h"

using namespace win;

namespace {

std::vector<std::string> gSeen;

LRESULT parentProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_COMMAND) gSeen.push_back("command " + std::to_string(LOWORD(w)) + " " + std::to_string(HIWORD(w)));
  if (msg == WM_MOVING) {
    auto* r = reinterpret_cast<RECT*>(l);
    if (r->left > 300) {  // a wall at x 300 on the screen
      r->right -= r->left - 300;
      r->left = 300;
    }
    gSeen.push_back("moving " + std::to_string(r->left));
  }
  return DefWindowProc(h, msg, w, l);
}

WNDPROC gButtonProc = nullptr;
LRESULT superProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_LBUTTONDOWN) gSeen.push_back("super down");
  return CallWindowProc(gButtonProc, h, msg, w, l);
}

class User : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.clear();
    WNDCLASS wc{};
    wc.lpfnWndProc = parentProc;
    wc.lpszClassName = "UserTestParent";
    RegisterClass(&wc);
    top = CreateWindowEx(0, "UserTestParent", "", WS_POPUP | WS_VISIBLE, 50, 40, 400, 300, nullptr, nullptr, nullptr,
                         nullptr);
    ASSERT_NE(top, nullptr);
  }
  void TearDown() override {
    DestroyWindow(top);
    UnregisterClass("UserTestParent", nullptr);
  }
  void pump() {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
  HWND child(const char* cls, DWORD style, int x, int y, int w, int h, int id, const char* text = "") {
    return CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, top,
                          reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
  }
  vorn::ui::Driver drv;
  HWND top = nullptr;
};

TEST_F(User, StandardControlsByCreateWindowAndASuperclass) {
  HWND check = child("BUTTON", BS_AUTOCHECKBOX, 10, 10, 100, 20, 31, "Mute");
  HWND label = child("STATIC", SS_LEFT, 10, 40, 100, 20, 32, "Volume");
  ASSERT_NE(check, nullptr);
  char cls[16];
  GetClassName(label, cls, sizeof cls);
  EXPECT_STREQ(cls, "STATIC");
  // Each event handled before the next, as a person's.
  drv.pointerDown(check, 5, 5);
  pump();
  drv.pointerUp(check, 5, 5);
  pump();
  EXPECT_EQ(SendMessage(check, BM_GETCHECK, 0, 0), BST_CHECKED);
  // Released off the button: no click.
  drv.pointerDown(check, 5, 5);
  pump();
  drv.pointerMove(check, 150, 5);
  pump();
  EXPECT_EQ(SendMessage(check, BM_GETSTATE, 0, 0) & BST_PUSHED, 0);
  drv.pointerUp(check, 150, 5);
  pump();
  EXPECT_EQ(SendMessage(check, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(gSeen, (std::vector<std::string>{"command 31 0"}));
  EXPECT_EQ(GetCapture(), nullptr);
  // A superclass of BUTTON keeps the button's behaviour behind its own procedure.
  WNDCLASS wc{};
  ASSERT_TRUE(GetClassInfo(nullptr, "BUTTON", &wc));
  gButtonProc = wc.lpfnWndProc;
  wc.lpfnWndProc = superProc;
  wc.lpszClassName = "UserTestSuper";
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND push = child("UserTestSuper", BS_PUSHBUTTON, 10, 70, 80, 24, 33, "Go");
  gSeen.clear();
  drv.pointerDown(push, 3, 3);
  EXPECT_EQ(GetCapture(), nullptr);  // posted, not yet handled
  pump();
  EXPECT_EQ(GetCapture(), push);
  EXPECT_EQ(SendMessage(push, BM_GETSTATE, 0, 0) & BST_PUSHED, BST_PUSHED);
  drv.pointerUp(push, 3, 3);
  pump();
  EXPECT_EQ(gSeen, (std::vector<std::string>{"super down", "command 33 0"}));
  DestroyWindow(push);
  UnregisterClass("UserTestSuper", nullptr);
}

TEST_F(User, ConfinedCursorRegionsAndTheWindowUnderAPoint) {
  HWND a = child("STATIC", 0, 10, 10, 100, 100, 1);
  POINT p{5, 5};
  ClientToScreen(a, &p);
  EXPECT_EQ(p.x, 65);
  EXPECT_EQ(p.y, 55);
  EXPECT_EQ(WindowFromPoint(p), a);
  // A region with a hole: the hole belongs to the parent.
  HRGN outer = CreateRectRgn(0, 0, 100, 100), hole = CreateRectRgn(10, 10, 90, 90);
  EXPECT_EQ(CombineRgn(outer, outer, hole, RGN_DIFF), COMPLEXREGION);
  DeleteObject(hole);
  SetWindowRgn(a, outer, TRUE);
  EXPECT_EQ(WindowFromPoint(POINT{60 + 50, 50 + 50}), top);
  EXPECT_EQ(WindowFromPoint(POINT{60 + 2, 50 + 50}), a);
  EXPECT_EQ(WindowFromPoint(POINT{2000, 10}), nullptr);
  RECT box{60, 50, 80, 70};
  ClipCursor(&box);
  SetCursorPos(500, 5);
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 79);
  EXPECT_EQ(p.y, 50);
  ClipCursor(nullptr);
  RECT all;
  GetClipCursor(&all);
  EXPECT_EQ(all.right, GetSystemMetrics(SM_CXSCREEN));
}

TEST_F(User, ScrollBarsTakeTheirRoomAndClampThePosition) {
  RECT c;
  GetClientRect(top, &c);
  EXPECT_EQ(c.right, 400);
  SetScrollRange(top, SB_HORZ, 0, 10, TRUE);
  EXPECT_TRUE(vorn::ui::ScrollBarShown(top, SB_HORZ));
  GetClientRect(top, &c);
  EXPECT_EQ(c.bottom, 300 - vorn::ui::kScrollBarSize);
  EXPECT_EQ(SetScrollPos(top, SB_HORZ, 25, TRUE), 0);
  EXPECT_EQ(GetScrollPos(top, SB_HORZ), 10);
  SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
  EXPECT_TRUE(GetScrollInfo(top, SB_HORZ, &si));
  EXPECT_EQ(si.nMax, 10);
  SetScrollRange(top, SB_HORZ, 0, 0, TRUE);  // an empty range hides it
  EXPECT_FALSE(vorn::ui::ScrollBarShown(top, SB_HORZ));
  // ScrollWindow moves the children.
  HWND a = child("STATIC", 0, 10, 10, 20, 20, 1);
  ScrollWindow(top, -8, 4, nullptr, nullptr);
  RECT r;
  GetWindowRect(a, &r);
  EXPECT_EQ(r.left, 2);
  EXPECT_EQ(r.top, 14);
}

TEST_F(User, MoveLoopFollowsThePointerThroughWmMoving) {
  // A child of the test's class: its procedure keeps it left of the wall.
  HWND mover = CreateWindowEx(0, "UserTestParent", "", WS_CHILD | WS_VISIBLE, 20, 100, 80, 60, top, nullptr, nullptr,
                              nullptr);
  POINT start{10, 10};
  ClientToScreen(mover, &start);  // 80, 150 on the screen
  drv.pointerMove(mover, 110, 10);
  drv.pointerMove(mover, 310, 10);
  drv.pointerUp(mover, 310, 10);
  SendMessage(mover, WM_SYSCOMMAND, SC_MOVE, MAKELPARAM(WORD(start.x), WORD(start.y)));
  RECT r;
  GetWindowRect(mover, &r);
  EXPECT_EQ(r.left, 300 - 50);  // stopped at the wall (screen 300), in the parent's coordinates
  EXPECT_EQ(r.right - r.left, 80);
  EXPECT_EQ(gSeen.back(), "moving 300");
  EXPECT_EQ(GetCapture(), nullptr);
}

// Height of the rows holding dark (text) pixels inside r of the image, 0 when none.
int inkHeight(const vorn::ui::Image& img, const RECT& r) {
  int first = -1, last = -1;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      uint32_t p = img.at(x, y);
      if (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 200) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  return first < 0 ? 0 : last - first + 1;
}

TEST_F(User, ControlsKeepAndDrawInTheFontSet) {
  HFONT big = CreateFont(-28, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  ASSERT_NE(big, nullptr);
  struct Case {
    const char* cls;
    DWORD style;
  } cases[] = {{"STATIC", SS_LEFT}, {"BUTTON", BS_PUSHBUTTON}, {"BUTTON", BS_AUTOCHECKBOX}, {"EDIT", 0}};
  int id = 40, y = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.style));
    HWND h = child(c.cls, c.style, 10, y, 300, 50, id++, "Hg");
    ASSERT_NE(h, nullptr);
    // The inside of the control, clear of its frame, in the top window's picture.
    const RECT inside{10 + 4, y + 4, 10 + 296, y + 46};
    y += 60;
    auto ink = [&] {
      pump();
      vorn::ui::Image img;
      EXPECT_TRUE(vorn::ui::RenderWindow(top, img));
      return img.width ? inkHeight(img, inside) : 0;
    };
    EXPECT_EQ(SendMessage(h, WM_GETFONT, 0, 0), 0);
    const int plain = ink();
    EXPECT_GT(plain, 0);
    SendMessage(h, WM_SETFONT, reinterpret_cast<WPARAM>(big), TRUE);
    EXPECT_EQ(SendMessage(h, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(big));
    const int large = ink();
    EXPECT_GE(large, plain * 3 / 2) << plain << " -> " << large;
    SendMessage(h, WM_SETFONT, 0, TRUE);  // back to the dialog font
    EXPECT_EQ(ink(), plain);
  }
  DeleteObject(big);
}

TEST_F(User, DropDownListOpensOnAPressPicksOnAClickAndClosesOnAClickElsewhere) {
  HWND combo = child("COMBOBOX", CBS_DROPDOWNLIST | WS_TABSTOP, 10, 10, 100, 200, 50);
  ASSERT_NE(combo, nullptr);
  for (int i = 1; i <= 10; ++i) SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_string(i).c_str()));
  SendMessage(combo, CB_SETCURSEL, 1, 0);
  RECT box;
  GetWindowRect(combo, &box);
  EXPECT_EQ(box.bottom - box.top, 22);  // the 200 is its height open
  pump();
  gSeen.clear();
  drv.pointerDown(combo, 5, 5);
  pump();
  drv.pointerUp(combo, 5, 5);  // the release of the opening press keeps it open
  pump();
  EXPECT_EQ(gSeen, (std::vector<std::string>{"command 50 7"}));
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), TRUE);
  HWND list = FindWindow("ComboLBox", nullptr);
  ASSERT_NE(list, nullptr);
  RECT lr;
  GetWindowRect(list, &lr);  // under the box on the screen, ten rows of 16 and the border
  EXPECT_EQ(lr.left, 50 + 10);
  EXPECT_EQ(lr.top, 40 + 10 + 22);
  EXPECT_EQ(lr.right - lr.left, 100);
  EXPECT_EQ(lr.bottom - lr.top, 10 * 16 + 2);
  // The row under the pointer shows white on blue.
  drv.pointerMove(list, 20, 1 + 4 * 16 + 8);
  pump();
  vorn::ui::Image img;
  ASSERT_TRUE(vorn::ui::RenderWindow(list, img));
  EXPECT_EQ(img.at(60, 1 + 4 * 16 + 2), 0x0078D7u);
  EXPECT_EQ(img.at(60, 1 + 1 * 16 + 2), 0xFFFFFFu);
  drv.pointerDown(list, 20, 1 + 4 * 16 + 8);
  pump();
  drv.pointerUp(list, 20, 1 + 4 * 16 + 8);
  pump();
  EXPECT_EQ(gSeen, (std::vector<std::string>{"command 50 7", "command 50 1", "command 50 9", "command 50 8"}));
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 4);
  char text[8];
  GetWindowText(combo, text, sizeof text);
  EXPECT_STREQ(text, "5");
  EXPECT_FALSE(IsWindow(list));
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), FALSE);
  // Opened again and a click beside it: closed, nothing picked.
  gSeen.clear();
  drv.pointerDown(combo, 5, 5);
  pump();
  drv.pointerUp(combo, 5, 5);
  pump();
  list = FindWindow("ComboLBox", nullptr);
  ASSERT_NE(list, nullptr);
  drv.pointerMove(list, 20, 1 + 7 * 16 + 8);
  drv.pointerDown(top, 300, 250);
  pump();
  drv.pointerUp(top, 300, 250);
  pump();
  EXPECT_EQ(gSeen, (std::vector<std::string>{"command 50 7", "command 50 10", "command 50 8"}));
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 4);
  EXPECT_FALSE(IsWindow(list));
  // CB_SHOWDROPDOWN opens and closes it.
  gSeen.clear();
  EXPECT_EQ(SendMessage(combo, CB_SHOWDROPDOWN, TRUE, 0), TRUE);
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), TRUE);
  SendMessage(combo, CB_SHOWDROPDOWN, FALSE, 0);
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), FALSE);
  EXPECT_EQ(gSeen, (std::vector<std::string>{"command 50 7", "command 50 8"}));
  DestroyWindow(combo);
}

TEST_F(User, TabAndEnterInsideAPlainWindow) {
  HWND e1 = child("EDIT", WS_TABSTOP, 10, 10, 100, 20, 1);
  child("STATIC", 0, 10, 35, 100, 20, 2);
  HWND e2 = child("EDIT", WS_TABSTOP, 10, 60, 100, 20, 3);
  SetFocus(e1);
  MSG tab{e1, WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
  EXPECT_TRUE(IsDialogMessage(top, &tab));
  EXPECT_EQ(GetFocus(), e2);
  MSG enter{e2, WM_KEYDOWN, VK_RETURN, 0, 0, {0, 0}};
  EXPECT_TRUE(IsDialogMessage(top, &enter));
  EXPECT_EQ(gSeen, (std::vector<std::string>{"command 1 0"}));
  MSG other{nullptr, WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
  EXPECT_FALSE(IsDialogMessage(top, &other));  // not of its tree
}

}  // namespace
