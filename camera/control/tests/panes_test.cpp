// The pane framework through the headless driver: bitmap buttons (push mode, drag off and back,
// hover), keyboard navigation inside a pane, scrolling of a pane larger than its window, and
// the navigation hook's life; pictures read back from the windows' images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vorn/control/control_settings.h"
#include "vorn/control/lang_res.h"
#include "vorn/control/panes.h"
#include "vorn/ui/display.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"

using namespace win;
using namespace vorn::control;

namespace {

// Shared record of what reached the host and the LoggingPanes, in order of arrival. Most entries
// read "message w l" with both parameters as signed numbers, so a test can compare the whole
// exchange as a list of strings. SetUp empties it, and tests empty it again after creating and
// pumping their windows, so that creation does not count.
std::vector<std::string> gLog;
// Created in SetUp and released in TearDown only after the host is destroyed, because hostProc
// reads it whenever a pane asks for a text.
LangRes* gTexts = nullptr;
LRESULT gSaveAnswer = 0;  // the control's answer to 4026
ControlSettings* gSettings = nullptr;  // the control's options (4128), stored on 4126
// Run by hostProc on a save message, with the message's w. The function set by Settings::storeFrom
// refers to a pane local to the test, so it must not be called once the test body has ended;
// TearDown empties it.
std::function<void(int)> gOnSave;

// The control's stand-in: a top-level window that paints its children and logs the rest.
LRESULT hostProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // The empty BeginPaint and EndPaint pair validates the window. In Win32 an area left invalid
  // keeps producing WM_PAINT, which would use up the messages that pump allows itself.
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    BeginPaint(h, &ps);
    EndPaint(h, &ps);
    return 0;
  }
  // The caller passes its buffer in l and must provide 260 bytes. A text number without a string
  // gives an empty string instead of a failure.
  if (msg == kMsgGetText) {  // the control's texts
    const char* t = LangRes_GetString(gTexts, int(w));
    std::snprintf(reinterpret_cast<char*>(l), 260, "%s", t ? t : "");
    return 0;
  }
  // Answered only while a Settings test has put its options here; with gSettings null the request
  // goes on to the log and the default handling below.
  if (gSettings && msg == kMsgGetOption) {
    switch (w) {
      case 1: return gSettings->MediaOption;
      case 2: return gSettings->ProtocolOpt;
      case 3:
        // Option 3 has two values: the streaming choice is returned, and the JPEG interval goes
        // through l, which may be null when the caller does not want it.
        if (l) *reinterpret_cast<int*>(l) = gSettings->SecPerJpegFrame;
        return gSettings->StreamingOpt;
      case 4: return gSettings->TalkButtonStyle;
      default: return 0;
    }
  }
  // Rows count from 0 and texts from 1, so the row showing "5" has index 4. The JPEG test relies
  // on this when it expects 4 to be stored.
  if (msg == kMsgFillSeconds) {
    for (int i = 1; i <= 10; ++i) SendMessage(reinterpret_cast<HWND>(w), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_string(i).c_str()));
    return 0;
  }
  // Text 12 goes into row 0 and text 13 into row 1, so talk style 2 is the row with index 1.
  if (msg == kMsgFillTalkStyles) {
    for (int n : {12, 13}) SendMessage(reinterpret_cast<HWND>(w), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(LangRes_GetString(gTexts, n)));
    return 0;
  }
  // There is no return here: the choices are stored first, then the same message falls through to
  // be logged as "4126 w l".
  if (msg == kMsgSaveSettings && gOnSave) gOnSave(int(w));
  // Here l points to a rectangle, so its four coordinates are logged; the pointer's value would
  // differ from run to run and could not be compared.
  if (msg == kMsgFrameMoving) {
    auto* r = reinterpret_cast<const RECT*>(l);
    gLog.push_back("5027 " + std::to_string(int(w)) + " " + std::to_string(r->left) + "," + std::to_string(r->top) + "," +
                   std::to_string(r->right) + "," + std::to_string(r->bottom));
  } else if (msg >= 1000 && msg < 8000) {
    // The range keeps ordinary window messages such as painting and mouse input out of the log, so
    // that the tests see just the notifications between panes and control.
    gLog.push_back(std::to_string(msg) + " " + std::to_string(int(w)) + " " + std::to_string(l));
    // Zero means that the save failed and the motion pane must keep its changes; a test sets 1 to
    // let the save succeed.
    if (msg == kMsgMotionSave) return gSaveAnswer;
  }
  return DefWindowProc(h, msg, w, l);
}

// A pane that logs its buttons' press reports and commands.
class LoggingPane : public PaneWindow {
 protected:
  // Logs before handing the message on, so the entry stands ahead of anything the base class does
  // in response, and the pane still behaves as usual.
  bool ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* r) override {
    if (msg == kMsgPushButton) gLog.push_back("4325 " + std::to_string(l));
    return PaneWindow::ProcessMessage(msg, w, l, r);
  }
  // Does not call the base class: a button's click ends here as a log entry with the control's id,
  // taken from the low word of w.
  LRESULT OnCommand(WPARAM w, LPARAM) override {
    gLog.push_back("command " + std::to_string(LOWORD(w)));
    return 0;
  }
};

constexpr COLORREF kNormal = RGB(128, 0, 0);   // body of bitmap 202
constexpr COLORREF kPressed = RGB(0, 128, 0);  // 203
constexpr COLORREF kHover = RGB(128, 128, 0);  // 204

// A COLORREF keeps red in its lowest byte, while image pixels are 0xRRGGBB, so the bytes are
// swapped: RGB(128, 128, 0) is 0x008080 as a COLORREF and becomes 0x808000.
uint32_t rgb(COLORREF c) { return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | GetBValue(c); }

// Gives each test a fresh host window, texts, a mixer without microphone and a driver for pointer
// and keys. The host is a borderless popup at (100, 100) on the screen, so a point in the host is
// 100 less in both directions than the same point on the screen; many expected numbers depend on
// this. Driver calls queue input, and pump delivers it.
class Panes : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    noMixer.microphone = false;  // no system mixer reaches the tests
    // The mixer is installed by address and before any pane exists, so that no pane opens the
    // system's own. TearDown takes it out again while noMixer is still alive.
    vorn::sound::useTestMixer(&noMixer);
    ASSERT_EQ(LangRes_Create(nullptr, &gTexts), 0);
    LangRes_SelectLanguage(nullptr, gTexts, "EN");
    WNDCLASS wc{};
    wc.lpfnWndProc = hostProc;
    wc.lpszClassName = "PaneTestHost";
    RegisterClass(&wc);
    host = CreateWindowEx(0, "PaneTestHost", "", WS_POPUP | WS_VISIBLE, 100, 100, 640, 480, nullptr, nullptr, nullptr,
                          nullptr);
    ASSERT_NE(host, nullptr);
  }
  // The order matters: the window goes before its class, since a class with open windows cannot be
  // unregistered, and both go before the texts that hostProc reads.
  void TearDown() override {
    DestroyWindow(host);
    UnregisterClass("PaneTestHost", nullptr);
    LangRes_Release(&gTexts);
    vorn::sound::useTestMixer(nullptr);
  }
  // Handles everything waiting, as the host's loop would.
  void pump() {
    MSG m;
    // The limit of 1000 messages keeps a window that repaints endlessly from hanging the test; the
    // checks that follow would then run on what was handled so far.
    for (int i = 0; i < 1000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
  // A pixel of the window's picture as the driver writes it (PNG, read back).
  uint32_t pixel(HWND h, int x, int y) {
    // Paints still waiting must be handled first or the picture would show the old state. As a
    // side effect, reading a pixel also delivers queued pointer input, so some tests need no pump
    // of their own.
    pump();
    const std::string png = dir.file("window.png");
    EXPECT_TRUE(vorn::ui::SaveWindowPng(h, png));
    vorn::ui::Image img;
    EXPECT_TRUE(vorn::ui::LoadImagePng(png, img));
    // A point beyond the right or bottom edge gives a value with the top byte set, which no
    // 0xRRGGBB colour can equal, so the comparison fails instead of matching by chance.
    return img.width > x && img.height > y ? img.at(x, y) : 0xFFFFFFFF;
  }
  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  vorn::sound::TestMixer noMixer;
  HWND host = nullptr;
};

// In push mode the press and the release are reported by themselves, as 1 and 2, and the command
// follows even though the pointer was released far outside the 24-pixel button. A talk button
// needs this: the release must not get lost when the pointer slips off.
TEST_F(Panes, PushButtonPressedDraggedOffAndReleasedReportsBothAndFreesTheCursor) {
  LoggingPane pane;
  ASSERT_TRUE(pane.Create(host, RECT{10, 10, 230, 50}));
  BitmapButton b;
  ASSERT_TRUE(b.Create(pane.hwnd(), RECT{10, 5, 34, 29}, 77));
  b.SetBitmaps(202, 203, 0, 205);
  b.pushMode = true;
  drv.pointerDown(b.hwnd(), 12, 12);
  pump();
  RECT clip;
  GetClipCursor(&clip);
  EXPECT_EQ(clip.left, 100 + 10 + 10);  // confined to the button on the screen
  EXPECT_EQ(clip.right, 100 + 10 + 34);
  EXPECT_EQ(pixel(b.hwnd(), 4, 4), rgb(kPressed));
  drv.pointerMove(b.hwnd(), 200, 12);
  pump();
  drv.pointerUp(b.hwnd(), 200, 12);
  pump();
  EXPECT_EQ(gLog, (std::vector<std::string>{"4325 1", "4325 2", "command 77"}));
  GetClipCursor(&clip);
  // The cursor's confinement must end with the release; a clip left in place would lock the user's
  // pointer to the button, so the right edge is compared with the full screen width.
  EXPECT_EQ(clip.right, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(pixel(b.hwnd(), 4, 4), rgb(kNormal));
}

// Without push mode the button captures the pointer on the press, so it still gets moves outside
// its area. The image follows the pointer in and out, and only the place of the release decides
// about the click; no press reports are sent.
TEST_F(Panes, DraggingOffAndBackFlipsTheImageAndClicksOnlyOnReleaseInside) {
  LoggingPane pane;
  ASSERT_TRUE(pane.Create(host, RECT{10, 10, 230, 50}));
  BitmapButton b;
  ASSERT_TRUE(b.Create(pane.hwnd(), RECT{10, 5, 34, 29}, 78));
  b.SetBitmaps(202, 203, 204, 205);
  drv.pointerDown(b.hwnd(), 12, 12);
  EXPECT_EQ(pixel(b.hwnd(), 4, 4), rgb(kPressed));
  drv.pointerMove(b.hwnd(), 100, 12);  // off: the pane is under the pointer
  EXPECT_EQ(pixel(b.hwnd(), 4, 4), rgb(kNormal));
  EXPECT_TRUE(gLog.empty());
  drv.pointerMove(b.hwnd(), 5, 5);
  EXPECT_EQ(pixel(b.hwnd(), 4, 4), rgb(kPressed));
  drv.pointerUp(b.hwnd(), 5, 5);
  pump();
  EXPECT_EQ(gLog, (std::vector<std::string>{"command 78"}));
  // Released outside: no click.
  drv.pointerDown(b.hwnd(), 12, 12);
  pump();
  drv.pointerMove(b.hwnd(), 100, 12);
  pump();
  drv.pointerUp(b.hwnd(), 100, 12);
  pump();
  // The log still holds just the command of the first half, which shows that the second press and
  // its release outside added nothing.
  EXPECT_EQ(gLog.size(), 1u);
  EXPECT_EQ(GetCapture(), nullptr);
}

// Two buttons side by side, one with hover bitmap 204 and one with 0 in its place. The second
// still counts as hovering but has to fall back to its normal image.
TEST_F(Panes, HoverShowsTheHoverImageOrTheNormalOneWithoutIt) {
  LoggingPane pane;
  ASSERT_TRUE(pane.Create(host, RECT{10, 10, 230, 50}));
  BitmapButton with, without;
  ASSERT_TRUE(with.Create(pane.hwnd(), RECT{10, 5, 34, 29}, 1));
  ASSERT_TRUE(without.Create(pane.hwnd(), RECT{50, 5, 74, 29}, 2));
  with.SetBitmaps(202, 203, 204, 205);
  without.SetBitmaps(202, 203, 0, 205);
  drv.pointerMove(with.hwnd(), 3, 3);
  pump();
  EXPECT_TRUE(with.hovering());
  EXPECT_EQ(pixel(with.hwnd(), 4, 4), rgb(kHover));
  drv.pointerMove(without.hwnd(), 3, 3);  // leaves the first
  pump();
  // Nothing tells the first button directly that the pointer has gone; entering its neighbour must
  // be enough to end its hover state and repaint it.
  EXPECT_FALSE(with.hovering());
  EXPECT_TRUE(without.hovering());
  EXPECT_EQ(pixel(with.hwnd(), 4, 4), rgb(kNormal));
  EXPECT_EQ(pixel(without.hwnd(), 4, 4), rgb(kNormal));
  // Disabled: the disabled image.
  EnableWindow(without.hwnd(), FALSE);
  // Invalidated by hand, so the check is about which image a disabled button draws and not about
  // whether EnableWindow causes a repaint.
  InvalidateRect(without.hwnd(), nullptr, FALSE);
  EXPECT_EQ(pixel(without.hwnd(), 4, 4), rgb(RGB(0, 0, 128)));
}

// pump is a plain loop without dialog handling, as a foreign host's would be, so moving the focus
// with Tab has to come from the panes themselves. Letters must still pass through to the edit box
// untouched.
TEST_F(Panes, LettersReachTheEditAndTabMovesTheFocusInsideThePane) {
  LoggingPane pane;
  ASSERT_TRUE(pane.Create(host, RECT{10, 10, 230, 90}));
  HWND first = CreateWindowEx(0, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 5, 5, 100, 20, pane.hwnd(),
                              reinterpret_cast<HMENU>(11), nullptr, nullptr);
  HWND second = CreateWindowEx(0, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 5, 35, 100, 20, pane.hwnd(),
                               reinterpret_cast<HMENU>(12), nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  SetFocus(first);
  for (UINT vk : {UINT('A'), UINT('B'), UINT('1')}) drv.keyDown(first, vk);
  pump();
  char text[16];
  GetWindowText(first, text, sizeof text);
  EXPECT_STREQ(text, "ab1");
  drv.keyDown(first, VK_TAB);
  pump();
  EXPECT_EQ(GetFocus(), second);
  // The second box must stay empty: the Tab is consumed by the navigation and must not arrive as a
  // character in the box that has just received the focus.
  GetWindowText(second, text, sizeof text);
  EXPECT_STREQ(text, "");
  drv.keyDown(second, VK_TAB);
  pump();
  EXPECT_EQ(GetFocus(), first);  // round the pane's tab stops
  GetWindowText(first, text, sizeof text);
  EXPECT_STREQ(text, "ab1");
}

// The pane's size at creation, 420 x 335, stays the size of its contents; making the window
// smaller afterwards only adds scroll bars. One horizontal position stands for 8 pixels and one
// vertical position for 4.
TEST_F(Panes, LargerPaneShowsBothBarsAndPagingRightMovesTheContents64Pixels) {
  LoggingPane pane;
  ASSERT_TRUE(pane.Create(host, RECT{0, 0, 420, 335}));
  BitmapButton picture;
  ASSERT_TRUE(picture.Create(pane.hwnd(), RECT{100, 50, 124, 74}, 5));
  picture.SetBitmaps(202, 203, 0, 205);
  MoveWindow(pane.hwnd(), 0, 0, 300, 200, TRUE);
  pane.UpdateScrollRanges();
  EXPECT_TRUE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_HORZ));
  EXPECT_TRUE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_VERT));
  // A bar takes 17 pixels from each direction, leaving 283 of 300 and 183 of 200. The ranges are
  // therefore 137 / 8 = 17 and 152 / 4 = 38 positions, rounded down.
  EXPECT_EQ(pane.hScrollRange(), (420 - 283) / 8);
  EXPECT_EQ(pane.vScrollRange(), (335 - 183) / 4);
  EXPECT_EQ(pixel(pane.hwnd(), 104, 54), rgb(kNormal));
  SendMessage(pane.hwnd(), WM_HSCROLL, SB_PAGERIGHT, 0);
  // One page to the right is 8 positions of 8 pixels, hence the 64 by which the child button
  // moves; the pixel at 104 is then looked for at 40.
  EXPECT_EQ(pane.hScrollPos(), 8);
  EXPECT_EQ(pixel(pane.hwnd(), 104 - 64, 54), rgb(kNormal));
  EXPECT_EQ(pixel(pane.hwnd(), 104, 54), 0xFFFFFFu);  // white background where it was
  RECT r;
  GetWindowRect(picture.hwnd(), &r);
  EXPECT_EQ(r.left, 100 - 64);
  // Paging down by the whole page, then past the end: clamped to the range.
  SendMessage(pane.hwnd(), WM_VSCROLL, SB_PAGEDOWN, 0);
  SendMessage(pane.hwnd(), WM_VSCROLL, SB_PAGEDOWN, 0);
  EXPECT_EQ(pane.vScrollPos(), pane.vScrollRange());
  // Resetting must move the child windows back as well as the positions, so the button is checked
  // at its original place.
  pane.ResetScroll();
  GetWindowRect(picture.hwnd(), &r);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  // Room for the pane and its bars: no bars.
  MoveWindow(pane.hwnd(), 0, 0, 440, 355, TRUE);
  // With bars the contents need 437 x 352, and 440 x 355 offers that. The ranges have to be
  // recomputed after the resize for the bars to go.
  pane.UpdateScrollRanges();
  EXPECT_FALSE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_HORZ));
  EXPECT_FALSE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_VERT));
}

// The hook is shared by the panes and lives as long as at least one of them is registered.
// Destroying the inner pane must leave it for the outer one, and destroying the last window must
// remove it at once, without waiting for the C++ object.
TEST_F(Panes, TheHookGoesWithTheLastPane) {
  EXPECT_FALSE(PaneHookInstalled());
  {
    LoggingPane a;
    ASSERT_TRUE(a.Create(host, RECT{0, 0, 50, 50}));
    {
      LoggingPane b;
      ASSERT_TRUE(b.Create(host, RECT{50, 0, 100, 50}));
      EXPECT_TRUE(PaneHookInstalled());
    }
    EXPECT_TRUE(PaneHookInstalled());
    HWND h = a.hwnd();
    DestroyWindow(h);
    EXPECT_FALSE(PaneHookInstalled());
    // The window has already unregistered itself while being destroyed, so a second attempt is
    // refused. The destructor of a then runs on a pane without a window and must leave the hook
    // state as it is.
    EXPECT_EQ(UnregisterPaneWindow(h), E_INVALIDARG);
  }
  EXPECT_FALSE(PaneHookInstalled());
}

// As the expected values show, a child's rectangle comes in its parent's coordinates and a
// top-level window's in screen coordinates: a frame created at 100,100 reads 100,100 although its
// host stands at (100, 100) on the screen.
RECT rectOf(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

// Rectangles are compared as text so that a failed check prints all four edges; the form is the
// one hostProc uses for 5027.
std::string str(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// The bounds end at 420 and the frame may pass them by its 4-pixel border, so the right edge stops
// at 424. The pointer asks for 500 pixels, far beyond that, and the 100 x 80 size must survive the
// clamping.
TEST_F(Panes, FrameDraggedAgainstTheRightBoundStopsFourPixelsPastIt) {
  FrameWindow f(true);
  ASSERT_TRUE(f.Create(host, RECT{100, 100, 200, 180}, "Window 1"));
  f.index = 7;
  f.bounds = RECT{20, 30, 420, 330};
  EXPECT_EQ(f.InnerTop(), GetSystemMetrics(SM_CYSMCAPTION) + 4);
  pump();
  // Emptied after the pump, so that the first entry checked below is the activation caused by the
  // press and not something from creating the frame.
  gLog.clear();
  drv.pointerDown(f.hwnd(), 2, 40);  // the left border
  drv.pointerMove(f.hwnd(), 3, 40);  // starts the drag
  drv.pointerMove(f.hwnd(), 503, 40);
  drv.pointerUp(f.hwnd(), 503, 40);
  pump();
  EXPECT_EQ(str(rectOf(f.hwnd())), "324,100,424,180");
  ASSERT_GE(gLog.size(), 2u);
  EXPECT_EQ(gLog.front(), "5025 7 0");  // activated first
  // The parent is told screen coordinates: 324,100 in the host plus the host's own 100,100.
  EXPECT_EQ(gLog.back(), "5027 7 424,200,524,280");  // on the screen
  EXPECT_EQ(GetCapture(), nullptr);
  // The hole passes the pointer to the parent; the border is the frame's.
  POINT inside{100 + 324 + 50, 100 + 100 + 40}, border{100 + 324 + 1, 100 + 100 + 40};
  // The frame's interior is not part of its window, so the picture below stays clickable. Both
  // points are in screen coordinates: 50 pixels into the frame hits the host, 1 pixel in hits the
  // border.
  EXPECT_EQ(WindowFromPoint(inside), host);
  EXPECT_EQ(WindowFromPoint(border), f.hwnd());
}

TEST_F(Panes, FrameSizedPastTheTopStopsAtTheBoundMinusCaptionAndBorder) {
  FrameWindow f(true);
  ASSERT_TRUE(f.Create(host, RECT{100, 100, 200, 180}, "Window 2"));
  f.bounds = RECT{20, 30, 420, 330};
  pump();
  POINT start{50, 0};
  // Turned into screen coordinates because WM_SYSCOMMAND carries the pointer's screen position in
  // its l parameter.
  ClientToScreen(f.hwnd(), &start);
  // The move and the release are queued before the command is sent: sizing runs its own message
  // loop inside SendMessage and ends with the release, so input queued afterwards would come too
  // late.
  drv.pointerMove(f.hwnd(), 50, -98);
  drv.pointerUp(f.hwnd(), 50, -98);
  SendMessage(f.hwnd(), WM_SYSCOMMAND, SC_SIZE | WMSZ_TOP, MAKELPARAM(WORD(start.x), WORD(start.y)));
  // The pointer asks for a top of 100 - 98 = 2. The top stops at the bound less InnerTop, which
  // puts the interior, not the caption, on the bound at 30; the other three edges stay where they
  // were.
  EXPECT_EQ(str(rectOf(f.hwnd())), "100," + std::to_string(30 - f.InnerTop()) + ",200,180");
}

TEST_F(Panes, NoDragWithShiftOrWhenNotMovable) {
  FrameWindow f(false);
  ASSERT_TRUE(f.Create(host, RECT{100, 100, 200, 180}, nullptr));
  f.bounds = RECT{0, 0, 600, 400};
  // Without a caption just the 4-pixel border lies above the interior.
  EXPECT_EQ(f.InnerTop(), 4);
  pump();
  gLog.clear();
  drv.pointerDown(f.hwnd(), 2, 40);
  drv.pointerMove(f.hwnd(), 40, 40, MK_SHIFT);
  drv.pointerUp(f.hwnd(), 40, 40);
  pump();
  f.movable = false;
  drv.pointerDown(f.hwnd(), 2, 40);
  drv.pointerMove(f.hwnd(), 40, 40);
  drv.pointerUp(f.hwnd(), 40, 40);
  pump();
  EXPECT_EQ(str(rectOf(f.hwnd())), "100,100,200,180");
  // Both presses still activate the frame, but no 5027 follows, so neither attempt moved it. The
  // -1 is the index of a frame that has not been given one.
  EXPECT_EQ(gLog, (std::vector<std::string>{"5025 -1 0", "5025 -1 0"}));
  // Destroyed: the parent hears it and the fields go back to their defaults.
  f.index = 3;
  DestroyWindow(f.hwnd());
  // No pump is needed: the parent's message arrives while DestroyWindow is still running, and it
  // carries the index from before the reset.
  EXPECT_EQ(gLog.back(), "5026 3 0");
  EXPECT_EQ(f.index, -1);
}

// The caption's pixels (rows inside the caption band).
std::vector<uint32_t> captionPixels(HWND h, int top) {
  vorn::ui::Image img;
  EXPECT_TRUE(vorn::ui::RenderWindow(h, img));
  std::vector<uint32_t> v;
  // Starts 4 pixels in from the top and sides to leave out the border, whose colour would
  // otherwise be counted with the caption's.
  for (int y = 4; y < top && y < img.height; ++y)
    for (int x = 4; x < img.width - 4; ++x) v.push_back(img.at(x, y));
  return v;
}

// Compares drawn pixels, as the shortening happens only in the drawing. The frames all have the
// same width and differ just in vertical position, so their caption pixels can be compared one to
// one.
TEST_F(Panes, CaptionShowsAtMostSixteenCharacters) {
  const char* texts[] = {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"};
  std::vector<std::vector<uint32_t>> seen;
  for (int i = 0; i < 3; ++i) {
    FrameWindow f(true);
    ASSERT_TRUE(f.Create(host, RECT{10, 10 + 60 * i, 410, 60 + 60 * i}, texts[i]));
    pump();
    f.DrawCaption();
    seen.push_back(captionPixels(f.hwnd(), f.InnerTop()));
    // Grey, with white text.
    EXPECT_NE(std::count(seen.back().begin(), seen.back().end(), 0x646464u), 0);
    DestroyWindow(f.hwnd());
  }
  EXPECT_EQ(seen[0], seen[1]);  // 20 characters show as their first 16
  // The counter-check: 15 and 16 characters must look different, which proves that the sixteenth
  // is really drawn and that the equality above is not two empty captions.
  EXPECT_NE(seen[1], seen[2]);
  // Selected: blue.
  FrameWindow s(true);
  ASSERT_TRUE(s.Create(host, RECT{10, 300, 410, 350}, "Sel"));
  s.selected = true;
  s.DrawCaption();
  auto px = captionPixels(s.hwnd(), s.InnerTop());
  EXPECT_NE(std::count(px.begin(), px.end(), 0x0000B4u), 0);
}

// Place takes the host's width and height and returns the height left for the picture: everything
// when the pane does not fit, otherwise 40 less, as in 480 - 40 = 440. Widths from 320 and heights
// from 90 are enough.
TEST_F(Panes, BottomPaneHiddenBelow320By90) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  int w = -1, h = -1;
  EXPECT_EQ(bp.Place(319, 200), 200);
  EXPECT_FALSE(bp.GetSize(&w, &h));
  // A hidden pane reports width 0 but still its height of 40, so callers have to look at the
  // result of GetSize and not at the height.
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 40);
  EXPECT_EQ(bp.Place(400, 89), 89);
  EXPECT_FALSE(IsWindowVisible(bp.hwnd()));
  EXPECT_EQ(bp.Place(640, 480), 440);
  EXPECT_TRUE(bp.GetSize(&w, &h));
  EXPECT_EQ(w, 220);
  EXPECT_EQ(str(rectOf(bp.hwnd())), "0,440,220,480");
  bp.Show(SW_HIDE);
  // A pane hidden by choice still has its 40 pixels set aside; only a lack of room gives them back
  // to the picture.
  EXPECT_EQ(bp.Place(640, 480), 440);
  EXPECT_FALSE(IsWindowVisible(bp.hwnd()));  // not wanted
  // Without the zoom button the talk buttons move left.
  bp.SetZoomVisible(false);
  EXPECT_EQ(rectOf(bp.toggleTalk()).left, 10);
  EXPECT_EQ(rectOf(bp.pushTalk()).left, 10);
}

TEST_F(Panes, TalkButtonsToggleOrPushAndRelease) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  pump();
  gLog.clear();
  // Presses at (5, 5), moves to offX and releases there, handling each step before the next. An
  // offX beyond the button's width makes it a drag off the button.
  auto click = [&](HWND b, int offX) {
    drv.pointerDown(b, 5, 5);
    pump();
    drv.pointerMove(b, offX, 5);
    pump();
    drv.pointerUp(b, offX, 5);
    pump();
  };
  click(bp.toggleTalk(), 5);
  click(bp.toggleTalk(), 5);
  // A double click: two clicks, two toggles.
  drv.pointerDown(bp.toggleTalk(), 5, 5);
  pump();
  drv.pointerUp(bp.toggleTalk(), 5, 5);
  pump();
  // A double click arrives as press, release, double press, release. The second press is a
  // different message and must count as a press all the same, or fast toggling would lose a step.
  drv.pointerDoubleDown(bp.toggleTalk(), 5, 5);
  pump();
  drv.pointerUp(bp.toggleTalk(), 5, 5);
  pump();
  bp.SetTalkStyle(2);
  EXPECT_FALSE(IsWindowVisible(bp.toggleTalk()));
  EXPECT_TRUE(IsWindowVisible(bp.pushTalk()));
  click(bp.pushTalk(), 300);  // dragged off before the release
  // Two single clicks toggle on and off, the double click does the same again, and the push button
  // gives 1 on the press and 0 on the release, although the pointer had left it.
  EXPECT_EQ(gLog, (std::vector<std::string>{"4226 1 0", "4226 0 0", "4226 1 0", "4226 0 0", "4226 1 0", "4226 0 0"}));
  RECT clip;
  GetClipCursor(&clip);
  EXPECT_EQ(clip.right, GetSystemMetrics(SM_CXSCREEN));
}

TEST_F(Panes, VolumePaneOpensLeftAndUpAtTheWorkAreasEdge) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);  // the bottom pane at (100, 540) on the screen, the speaker pane at (150, 540)
  pump();
  // Both cases pop out the same 150 x 100 pane. At 150,540 it ends at 300,640, which fits the
  // first work area but passes the second by one pixel on the right and 40 at the bottom. It then
  // opens to the left and upwards, and its mute box and slider are laid out differently.
  struct Case {
    RECT work;
    const char* pane;
    const char* mute;    // in the popped-out pane
    const char* slider;
  } cases[] = {
      {{0, 0, 1024, 768}, "150,540,300,640", "28,13,88,33", "5,60,135,90"},
      {{0, 0, 299, 600}, "28,480,178,580", "62,73,122,93", "15,30,145,60"},
  };
  for (auto& c : cases) {
    vorn::ui::SetWorkArea(c.work);
    VolumePane& sp = bp.speaker();
    sp.PopOut(150, -1);
    ASSERT_TRUE(sp.poppedOut());
    EXPECT_EQ(str(rectOf(sp.hwnd())), c.pane);
    EXPECT_EQ(GetParent(sp.muteBox()), sp.hwnd());
    EXPECT_EQ(str(rectOf(sp.muteBox())), c.mute);
    EXPECT_EQ(str(rectOf(sp.slider())), c.slider);
    EXPECT_TRUE(IsWindowVisible(sp.slider()));
    sp.PopOut(150, -1);  // again: docks
    EXPECT_FALSE(sp.poppedOut());
    // The mute box changes parents: it belongs to the popped-out pane while that is open and to
    // the bottom pane when docked, where its coordinates are those of the bottom pane again.
    EXPECT_EQ(GetParent(sp.muteBox()), bp.hwnd());
    EXPECT_EQ(str(rectOf(sp.muteBox())), "78,13,138,33");
    EXPECT_FALSE(IsWindowVisible(sp.slider()));
  }
  // The work area is not part of the fixture and would carry over into later tests, so the loop's
  // last one is replaced by an empty rectangle.
  vorn::ui::SetWorkArea(RECT{0, 0, 0, 0});
}

TEST_F(Panes, MuteInAPoppedOutSpeakerPaneDocksDisablesAndReports) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  pump();
  VolumePane& sp = bp.speaker();
  char text[32];
  GetWindowText(sp.muteBox(), text, sizeof text);
  EXPECT_STREQ(text, LangRes_GetString(gTexts, 24));
  drv.pointerDown(sp.button(), 5, 5);
  pump();
  drv.pointerUp(sp.button(), 5, 5);
  pump();
  ASSERT_TRUE(sp.poppedOut());  // the button pops it out
  // The slider reports the speaker volume.
  drv.pointerDown(sp.slider(), 8 + 57, 15);
  pump();
  drv.pointerUp(sp.slider(), 8 + 57, 15);
  pump();
  // The slider is 130 wide with 8-pixel ends, leaving a channel of 114; the press at 8 + 57 is its
  // middle, hence 50.
  EXPECT_EQ(sp.volume(), 50);
  drv.pointerDown(sp.muteBox(), 5, 5);
  pump();
  drv.pointerUp(sp.muteBox(), 5, 5);
  pump();
  // Muting closes the popped-out pane and disables the button that opens it, so the volume cannot
  // be changed while muted. The report carries 1 for the speaker and then the mute state.
  EXPECT_FALSE(sp.poppedOut());
  EXPECT_TRUE(sp.muted());
  EXPECT_FALSE(IsWindowEnabled(sp.button()));
  EXPECT_EQ(gLog.back(), "4225 1 1");
  // Searched for anywhere in the log because the slider may report more than once and the mute
  // report comes after it.
  EXPECT_NE(std::find(gLog.begin(), gLog.end(), "4227 1 50"), gLog.end());
  // Docked, the box reports too.
  drv.pointerDown(sp.muteBox(), 5, 5);
  pump();
  drv.pointerUp(sp.muteBox(), 5, 5);
  pump();
  EXPECT_EQ(gLog.back(), "4225 1 0");
  EXPECT_TRUE(IsWindowEnabled(sp.button()));
}

// The navigator's frame, in navigator coordinates.
std::string frameOf(ZoomPane& z) { return str(rectOf(z.navigator().frame().hwnd())); }

// The log without entries that begin with 1801 or 5025, the latter being the frame's activation.
// What remains are the zoom pane's own reports, which the tests can compare exactly.
std::vector<std::string> without1801() {
  std::vector<std::string> v;
  for (auto& e : gLog)
    if (e.rfind("1801", 0) != 0 && e.rfind("5025", 0) != 0) v.push_back(e);
  return v;
}

TEST_F(Panes, ZoomThumbnailsAndFrameSizes) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  ZoomPane& z = bp.zoom();
  struct Case {
    int w, h, tw, th;
  } cases[] = {{704, 576, 176, 144}, {352, 288, 176, 144}, {640, 480, 160, 120}, {200, 100, 200, 100}};
  for (auto& c : cases) {
    z.SetVideoSize(c.w, c.h);
    EXPECT_EQ(z.thumbWidth(), c.tw);
    EXPECT_EQ(z.thumbHeight(), c.th);
  }
  z.SetVideoSize(640, 480);
  bp.SetZoomTexts("", "", LangRes_GetString(gTexts, 58), LangRes_GetString(gTexts, 59));
  gLog.clear();
  z.PopOut(-1, -1);
  ASSERT_TRUE(z.poppedOut());
  EXPECT_EQ(gLog.back(), "7128 1 0");
  char check[64];
  GetWindowText(z.checkBox(), check, sizeof check);
  EXPECT_STREQ(check, LangRes_GetString(gTexts, 58));
  // The navigator is the thumbnail plus a 4-pixel border on each side: 160 + 8 by 120 + 8.
  EXPECT_EQ(str(rectOf(z.navigator().hwnd())), "214,46,382,174");  // offsets 8 and 12
  z.SetVideoSize(704, 576);
  z.SetZoom(200, false);
  // At 200 % the frame covers half the thumbnail, 88 x 72, plus the border. Centred in 184 x 152
  // it starts at (184 - 96) / 2 = 44 and (152 - 80) / 2 = 36.
  EXPECT_EQ(frameOf(z), "44,36,140,116");  // 96 x 80, centred
  gLog.clear();
  z.SetZoom(100, false);
  EXPECT_EQ(frameOf(z), "0,0,184,152");
  EXPECT_EQ(gLog, (std::vector<std::string>{"7127 0 0"}));
  z.SetZoom(50, false);
  // Factors below 100 are raised to 100, as the frame cannot be larger than the picture.
  EXPECT_EQ(z.factor(), 100);
  z.PopOut(-1, -1);  // docks
  EXPECT_FALSE(z.poppedOut());
  EXPECT_FALSE(IsWindowVisible(z.navigator().hwnd()));
}

// The taskbar's stand-in: a top-level window of the taskbar's class.
LRESULT trayProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProc(h, msg, w, l); }

// Leftmost and rightmost columns of dark pixels in rows [top, bottom) from x = from on.
std::pair<int, int> inkColumns(const vorn::ui::Image& img, int from, int top, int bottom) {
  int lo = -1, hi = -1;
  for (int y = top; y < bottom && y < img.height; ++y)
    for (int x = from; x < img.width; ++x) {
      uint32_t p = img.at(x, y);
      // A pixel counts as ink when its three channels add up to less than 200, so the paler edges
      // of smoothed letters are left out. Without any ink both results stay -1.
      if (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 200) {
        if (lo < 0 || x < lo) lo = x;
        hi = std::max(hi, x);
      }
    }
  return {lo, hi};
}

TEST_F(Panes, ZoomPaneOpensAwayFromAVisibleTaskbarWithItsTitleRightAlignedToTheLeft) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  bp.SetZoomTexts("", "Zoom", "", "");
  ZoomPane& z = bp.zoom();
  POINT at{0, 0};
  ClientToScreen(z.hwnd(), &at);  // docked
  // Makes sure that the 400 x 198 pane would fit on a 1024 x 768 screen as it is, so that any
  // shift seen below is due to the taskbar alone.
  ASSERT_LT(at.x + 400, 1024);
  ASSERT_LT(at.y + 198, 768);
  WNDCLASS wc{};
  wc.lpfnWndProc = trayProc;
  wc.lpszClassName = "Shell_TrayWnd";
  RegisterClass(&wc);
  // The shifts come to -164 and -372. Opened upwards the pane ends 34 pixels below the docked
  // pane's top, and opened to the left it ends 28 pixels right of the docked pane's left edge.
  const int up = 24 - 198 + 10, left = 24 - 400 + 4;
  struct Case {
    const char* name;
    RECT bar;  // empty: no taskbar
    bool autoHide;
    int dx, dy;
  } cases[] = {
      {"none", {0, 0, 0, 0}, false, 0, 0},
      {"bottom", {0, at.y + 150, 1024, 768}, false, 0, up},
      {"bottom, auto-hiding", {0, at.y + 150, 1024, 768}, true, 0, 0},
      {"right", {at.x + 300, 0, 1024, 768}, false, left, 0},
      {"left", {0, 0, at.x + 300, 768}, false, 0, 0},
      {"top", {0, 0, 1024, at.y + 150}, false, 0, 0},
  };
  // The bars at the bottom and on the right start 150 and 300 pixels from the docked pane, inside
  // the 198 and 400 that the open pane needs, so it has to turn away. An auto-hiding bar and bars
  // on the left or top change nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND tray = nullptr;
    if (c.bar.right > c.bar.left)
      tray = CreateWindowEx(0, "Shell_TrayWnd", "", WS_POPUP, c.bar.left, c.bar.top, c.bar.right - c.bar.left,
                            c.bar.bottom - c.bar.top, nullptr, nullptr, nullptr, nullptr);
    // Class names are compared without regard to case. The check also proves that no bar is left
    // over from the round before, since the case without one expects null.
    EXPECT_EQ(FindWindow("shell_traywnd", nullptr), tray);
    vorn::ui::SetTaskbarAutoHide(c.autoHide);
    z.PopOut(-1, -1);
    ASSERT_TRUE(z.poppedOut());
    EXPECT_EQ(str(rectOf(z.hwnd())),
              str(RECT{at.x + c.dx, at.y + c.dy, at.x + c.dx + 400, at.y + c.dy + 198}));
    // The title's text ends near the pane's right side when it opens to the left.
    const DWORD align = DWORD(GetWindowLong(z.title(), GWL_STYLE)) & SS_TYPEMASK;
    EXPECT_EQ(align, c.dx ? SS_RIGHT : SS_LEFT);
    pump();
    vorn::ui::Image img;
    ASSERT_TRUE(vorn::ui::RenderWindow(z.hwnd(), img));
    RECT t = rectOf(z.title());
    // The search starts at column 30 and stays 2 pixels inside the title's rows, to measure the
    // title's letters and not what is drawn around them.
    auto [lo, hi] = inkColumns(img, 30, int(t.top) + 2, int(t.bottom) - 2);
    ASSERT_GE(lo, 0);
    if (c.dx) {
      EXPECT_GT(lo, 250);
      EXPECT_LE(hi, t.right);
    } else {
      EXPECT_LT(lo, 60);
    }
    z.PopOut(-1, -1);  // docks, left-aligned again
    EXPECT_EQ(DWORD(GetWindowLong(z.title(), GWL_STYLE)) & SS_TYPEMASK, SS_LEFT);
    // Each round needs a desktop with its own bar at most, so the window goes before the next case
    // looks for one.
    if (tray) DestroyWindow(tray);
  }
  vorn::ui::SetTaskbarAutoHide(false);
  UnregisterClass("Shell_TrayWnd", nullptr);
}

TEST_F(Panes, ClickOutsideTheFrameCentresItAndReportsTheCorner) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  ZoomPane& z = bp.zoom();
  z.SetVideoSize(704, 576);
  z.PopOut(-1, -1);
  z.SetZoom(200, false);
  pump();
  gLog.clear();
  HWND nav = z.navigator().hwnd();
  drv.pointerDown(nav, 150, 120);  // outside the frame (44,36)-(140,116)
  drv.pointerUp(nav, 150, 120);    // the drag that follows ends here
  pump();
  // Centred on the click (102, 80 to 198, 160), then kept within the bounds + 4: 184 x 152.
  EXPECT_EQ(frameOf(z), "88,72,184,152");
  // The frame's corner is reported in video pixels. The thumbnail is a quarter of 704 x 576, so 88
  // and 72 become 352 and 288.
  auto log = without1801();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "7127 " + std::to_string(704 * 88 / 176) + " " + std::to_string(576 * 72 / 144));
  EXPECT_EQ(GetCapture(), nullptr);
}

// Clearing the check box sends a single report, disables the slider and locks the navigator. The
// same click that moves the frame in the test above must then neither move it nor send anything.
TEST_F(Panes, DisablingZoomReportsAndLocksTheNavigator) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  ZoomPane& z = bp.zoom();
  z.SetVideoSize(704, 576);
  z.PopOut(-1, -1);
  z.SetZoom(200, false);
  pump();
  gLog.clear();
  drv.pointerDown(z.checkBox(), 5, 5);
  pump();
  drv.pointerUp(z.checkBox(), 5, 5);
  pump();
  EXPECT_EQ(without1801(), (std::vector<std::string>{"7125 0 1"}));
  EXPECT_FALSE(IsWindowEnabled(z.slider()));
  EXPECT_TRUE(z.navigator().locked());
  drv.pointerDown(z.navigator().hwnd(), 150, 120);
  pump();
  drv.pointerUp(z.navigator().hwnd(), 150, 120);
  pump();
  EXPECT_EQ(frameOf(z), "44,36,140,116");  // the click was ignored
  EXPECT_EQ(without1801(), (std::vector<std::string>{"7125 0 1"}));
}

TEST_F(Panes, ZoomSliderSetsTheFactorLabelAndFrame) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  ZoomPane& z = bp.zoom();
  z.SetVideoSize(704, 576);
  z.PopOut(-1, -1);
  pump();
  gLog.clear();
  // 180 wide with 8-pixel ends: the middle of the channel is 250 %.
  drv.pointerDown(z.slider(), 90, 15);
  pump();
  drv.pointerUp(z.slider(), 90, 15);
  pump();
  // The slider runs from 100 to 400 %, so the middle of its channel, 8 + 82 = 90, is 250.
  EXPECT_EQ(z.factor(), 250);
  auto log = without1801();
  // Looked for among the other entries, as the changed frame position may be reported as well.
  EXPECT_NE(std::find(log.begin(), log.end(), "7126 0 250"), log.end());
  // 78 x 65 around the centre (92, 76) of the full frame.
  EXPECT_EQ(frameOf(z), "53,44,131,109");
}

// Adds a shown motion pane and the values of one motion window. Select hands the pane the
// addresses of name, sensitivity, percentage and changed, and the pane writes the user's edits
// straight into them, so the tests read the results from these fields.
class Motion : public Panes {
 protected:
  void SetUp() override {
    Panes::SetUp();
    gSaveAnswer = 0;
    ASSERT_TRUE(pane.Create(host, 10, 10));
    ShowWindow(pane.hwnd(), SW_SHOW);
    pump();
    gLog.clear();
  }
  // Presses and releases at the same x, which puts the thumb there; x includes the 8-pixel end in
  // front of the channel.
  void drag(HWND slider, int x) {
    drv.pointerDown(slider, x, 15);
    pump();
    drv.pointerUp(slider, x, 15);
    pump();
  }
  void click(HWND b) {
    drv.pointerDown(b, 5, 5);
    pump();
    drv.pointerUp(b, 5, 5);
    pump();
  }
  std::string text(HWND h) {
    char t[64];
    GetWindowText(h, t, sizeof t);
    return t;
  }
  // A member, so it outlives the host: TearDown destroys the window first, and the object's
  // destructor then has to cope with a window that is already gone.
  MotionPane pane;
  // One byte more than the limit for the terminating zero, because the pane writes the edited name
  // into this buffer.
  char name[MotionPane::kNameLimit + 1] = "Door";
  int sensitivity = 30, percentage = 40, changed = 0;
};

// With nothing selected there is no value to write to, so the label follows the slider but the
// pane must not count as modified, offer Save or blank its meter.
TEST_F(Motion, SliderWithoutSelectionMovesItsLabelOnly) {
  drag(pane.controls().SensitivitySlider(), 8 + 67);  // the middle of 150 - 16
  EXPECT_EQ(text(pane.sensitivityLabel()), "50%");
  EXPECT_FALSE(pane.modified());
  EXPECT_FALSE(IsWindowEnabled(pane.controls().SaveButton()));
  EXPECT_FALSE(pane.controls().meter().blank);
}

TEST_F(Motion, SameNameSendsNothingAndANewOneIsReported) {
  pane.Select(name, &sensitivity, &percentage, &changed);
  EXPECT_EQ(text(pane.nameBox()), "Door");
  EXPECT_EQ(text(pane.percentageLabel()), "40%");
  SetWindowText(pane.nameBox(), "Door");
  // The notification is sent by hand so that the pane surely handles one. It has to compare the
  // text with the stored name, as an unchanged name must neither be reported nor enable Save.
  SendMessage(pane.hwnd(), WM_COMMAND, MAKEWPARAM(MotionPane::kNameBoxId, EN_CHANGE),
              reinterpret_cast<LPARAM>(pane.nameBox()));
  EXPECT_TRUE(gLog.empty());
  EXPECT_FALSE(IsWindowEnabled(pane.controls().SaveButton()));
  SetFocus(pane.nameBox());
  drv.keyDown(pane.nameBox(), 'X');
  pump();
  EXPECT_STREQ(name, "Doorx");
  EXPECT_EQ(gLog, (std::vector<std::string>{"4027 0 0"}));
  EXPECT_TRUE(IsWindowEnabled(pane.controls().SaveButton()));
  // Twelve more letters on top of the five in "Doorx" would make 17, past the limit, so the name
  // buffer would overflow if the box did not stop the typing.
  for (int i = 0; i < 12; ++i) drv.keyDown(pane.nameBox(), 'A' + i);
  pump();
  EXPECT_EQ(std::strlen(name), size_t(MotionPane::kNameLimit));  // at most 14 characters
}

// The first save is answered with 0 and must change nothing: the edits stay marked, Save stays
// enabled for another try and the meter stays blank. Only the answer 1 ends the modified state.
TEST_F(Motion, FailedSaveKeepsSaveAndTheBlankMeter) {
  pane.Select(name, &sensitivity, &percentage, &changed);
  drag(pane.controls().PercentageSlider(), 8 + 134);
  EXPECT_EQ(percentage, 100);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(pane.modified());
  EXPECT_TRUE(pane.controls().meter().blank);
  EXPECT_TRUE(IsWindowEnabled(pane.controls().SaveButton()));
  // While edits are unsaved, measured levels do not match the values shown, so the pane drops them
  // and the meter's level stays 0.
  pane.SetLevel(70, false);  // ignored while modified
  EXPECT_EQ(pane.controls().meter().level, 0);
  click(pane.controls().SaveButton());
  EXPECT_EQ(gLog, (std::vector<std::string>{"4026 0 0"}));
  EXPECT_TRUE(IsWindowEnabled(pane.controls().SaveButton()));
  EXPECT_TRUE(pane.controls().meter().blank);
  gSaveAnswer = 1;
  click(pane.controls().SaveButton());
  EXPECT_FALSE(IsWindowEnabled(pane.controls().SaveButton()));
  EXPECT_FALSE(pane.controls().meter().blank);
  EXPECT_FALSE(pane.modified());
}

// Three motion windows are the most the pane allows. The button must come back when the count
// falls to 2, and its click is then reported to the control.
TEST_F(Motion, NoNewAtThreeWindows) {
  pane.SetWindowCount(3);
  EXPECT_FALSE(IsWindowEnabled(pane.controls().NewButton()));
  pane.SetWindowCount(2);
  click(pane.controls().NewButton());
  EXPECT_EQ(gLog, (std::vector<std::string>{"4025 0 0"}));
}

TEST_F(Motion, LevelFiftyOnAlertFillsTheLowerHalfRedBetweenTheLines) {
  pane.SetLevel(50, true);
  HWND meter = pane.controls().meter().hwnd();
  pump();
  vorn::ui::Image img;
  ASSERT_TRUE(vorn::ui::RenderWindow(meter, img));
  ASSERT_EQ(img.width, 50);
  ASSERT_EQ(img.height, 70);
  std::vector<int> lines;
  for (int y = 1; y < 69; ++y)
    if (img.at(25, y) == 0x000000u) lines.push_back(y);
  // The meter is 70 high with a one-pixel edge, leaving rows 1 to 68, and the scale lines stand at
  // each multiple of 7. They are drawn over the filling, so black rows are found in its red part
  // too.
  EXPECT_EQ(lines, (std::vector<int>{7, 14, 21, 28, 35, 42, 49, 56, 63}));
  // Level 50 fills 34 of the 68 rows. Row 35 is the first of them but also carries a scale line,
  // so the red is checked one row lower.
  EXPECT_EQ(img.at(25, 36), 0xFF0000u);  // red from 69 - 34 = 35 down
  EXPECT_EQ(img.at(25, 68), 0xFF0000u);
  EXPECT_EQ(img.at(25, 34), 0xFFFFFFu);
  pane.SetModified(true);
  pump();
  ASSERT_TRUE(vorn::ui::RenderWindow(meter, img));
  EXPECT_EQ(img.at(25, 50), 0xFFFFC8u);  // blank: light yellow
}

TEST_F(Motion, PlacedAtTheRightEdge) {
  // Place returns the x where the pane begins, which is the width left for the picture: 600 less
  // the pane's 218.
  EXPECT_EQ(pane.Place(600, 400), 382);
  EXPECT_EQ(str(rectOf(pane.hwnd())), "382,67,600,335");
  EXPECT_FALSE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_VERT));
  EXPECT_EQ(pane.Place(600, 200), 382);
  EXPECT_EQ(str(rectOf(pane.hwnd())), "382,1,600,201");
  EXPECT_TRUE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_VERT));
  // The horizontal bar appears although the width has not changed: the vertical bar takes some of
  // it, and what remains no longer holds the contents.
  EXPECT_TRUE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_HORZ));
}

// Height of the rows of a window's picture that hold dark (text) pixels.
int inkHeight(HWND h) {
  vorn::ui::Image img;
  // Failure gives -1 and a picture without text gives 0, so the caller's check for more than 0
  // rules out both.
  if (!vorn::ui::RenderWindow(h, img)) return -1;
  int first = -1, last = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      uint32_t p = img.at(x, y);
      if (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 200) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  return first < 0 ? 0 : last - first + 1;
}

// Sets a larger font on both panes and checks it twice: by the handle each child reports and by
// the height of the letters actually drawn. Setting null afterwards must bring back the first
// height.
TEST_F(Panes, PaneFontsReachTheirCaptionsBoxesAndButtons) {
  HFONT big = CreateFont(-22, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  MotionPane mp;
  ASSERT_TRUE(mp.Create(host, 10, 10));
  ShowWindow(mp.hwnd(), SW_SHOW);
  pump();
  const int before = inkHeight(mp.sensitivityLabel());
  bp.SetFont(big);
  mp.SetFont(big);
  pump();
  const HWND themed[] = {bp.hwnd(), bp.speaker().muteBox(), bp.microphone().muteBox(), bp.zoom().checkBox(),
                         mp.hwnd(), mp.nameBox(), mp.sensitivityLabel(), mp.percentageLabel(),
                         mp.controls().NewButton(), mp.controls().SaveButton()};
  for (HWND h : themed) {
    char cls[32] = {};
    GetClassName(h, cls, sizeof cls);
    // The list also names the two panes themselves. Their window class is none of these three, so
    // they are passed over and only real controls are asked for their font.
    if (std::string(cls) == "STATIC" || std::string(cls) == "BUTTON" || std::string(cls) == "EDIT") {
      EXPECT_EQ(SendMessage(h, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(big)) << cls;
    }
  }
  // The sliders keep the dialog font.
  EXPECT_EQ(SendMessage(mp.controls().SensitivitySlider(), WM_GETFONT, 0, 0), 0);
  // "0%" is drawn in the larger font.
  const int after = inkHeight(mp.sensitivityLabel());
  EXPECT_GT(before, 0);
  EXPECT_GE(after, before * 3 / 2) << before << " -> " << after;
  // The font is taken out of the panes before it is deleted, as the controls would otherwise draw
  // with a handle that no longer exists.
  mp.SetFont(nullptr);
  bp.SetFont(nullptr);
  pump();
  EXPECT_EQ(inkHeight(mp.sensitivityLabel()), before);
  DeleteObject(big);
}

// Lets hostProc answer option requests from a ControlSettings of the test's own and write a pane's
// choices back to it on save, so each test covers the full way from stored value to display and
// back.
class Settings : public Panes {
 protected:
  void SetUp() override {
    Panes::SetUp();
    gSettings = &settings;
    settings.SecPerJpegFrame = 0;
  }
  void TearDown() override {
    // Cleared before the base class destroys the host, so that no message on the way down reaches
    // the settings or a pane that is gone.
    gSettings = nullptr;
    gOnSave = nullptr;
    Panes::TearDown();
  }
  // What the control does on 4126: the pane's choices into its settings.
  template <class Pane>
  void storeFrom(Pane& pane) {
    ShowWindow(pane.hwnd(), SW_SHOW);  // created hidden
    pump();
    gOnSave = [this, &pane](int) {
      PaneChoices c;
      // The stored interval is put in first because a pane may have no control for it and leave
      // the field alone; otherwise saving from the download pane would overwrite the interval.
      c.secPerJpegFrame = settings.SecPerJpegFrame;
      pane.GetChoices(&c);
      settings.MediaOption = c.mediaOption;
      settings.ProtocolOpt = c.protocolOpt;
      settings.StreamingOpt = c.streamingOpt;
      settings.SecPerJpegFrame = c.secPerJpegFrame;
      settings.TalkButtonStyle = c.talkButtonStyle;
    };
  }
  void click(HWND pane, int id) {
    HWND b = GetDlgItem(pane, id);
    ASSERT_NE(b, nullptr);
    drv.pointerDown(b, 3, 3);
    pump();
    drv.pointerUp(b, 3, 3);
    pump();
  }
  ControlSettings settings;
};

// Zero is not one of the choices shown, so the pane presents it as video and audio, and saving
// turns the stored 0 into 3. Values that were valid, such as protocol 1 and talk style 2, come
// back unchanged.
TEST_F(Settings, StoredMediaZeroShowsVideoAndAudioAndSavesThree) {
  settings.MediaOption = 0;
  settings.ProtocolOpt = 1;
  settings.StreamingOpt = 1;
  settings.TalkButtonStyle = 2;
  SettingsPane pane;
  ASSERT_TRUE(pane.Create(host, 0, 0));
  storeFrom(pane);
  EXPECT_EQ(IsDlgButtonChecked(pane.hwnd(), SettingsPane::kVideoAudio), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(pane.hwnd(), SettingsPane::kUdp), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(pane.hwnd(), SettingsPane::kPush), BST_CHECKED);
  // The interval applies to single JPEG pictures only, so its list is disabled while streaming is
  // chosen.
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(pane.hwnd(), SettingsPane::kSeconds)));
  char text[64];
  GetWindowText(GetDlgItem(pane.hwnd(), SettingsPane::kSave), text, sizeof text);
  EXPECT_STREQ(text, LangRes_GetString(gTexts, 14));
  click(pane.hwnd(), SettingsPane::kSave);
  ASSERT_FALSE(gLog.empty());
  EXPECT_EQ(gLog.back(), "4126 0 0");
  EXPECT_EQ(settings.MediaOption, 3);
  EXPECT_EQ(settings.ProtocolOpt, 1);
  EXPECT_EQ(settings.TalkButtonStyle, 2);
}

TEST_F(Settings, SingleJpegWithFiveSavesTwoAndFour) {
  settings.MediaOption = 2;
  SettingsPane pane;
  ASSERT_TRUE(pane.Create(host, 0, 0));
  storeFrom(pane);
  EXPECT_EQ(IsDlgButtonChecked(pane.hwnd(), SettingsPane::kVideoOnly), BST_CHECKED);
  click(pane.hwnd(), SettingsPane::kSingleJpeg);
  EXPECT_EQ(IsDlgButtonChecked(pane.hwnd(), SettingsPane::kStreaming), BST_UNCHECKED);  // one of the group
  HWND seconds = GetDlgItem(pane.hwnd(), SettingsPane::kSeconds);
  EXPECT_TRUE(IsWindowEnabled(seconds));
  // A click opens the list; "5" is its fifth row.
  click(pane.hwnd(), SettingsPane::kSeconds);
  HWND list = FindWindow("ComboLBox", nullptr);
  ASSERT_NE(list, nullptr);
  // The rows are 16 pixels high below a one-pixel border, so y = 1 + 64 + 8 = 73 is the middle of
  // the fifth row.
  drv.pointerDown(list, 10, 1 + 4 * 16 + 8);
  pump();
  drv.pointerUp(list, 10, 1 + 4 * 16 + 8);
  pump();
  EXPECT_FALSE(IsWindow(list));
  char five[8];
  SendMessage(seconds, CB_GETLBTEXT, SendMessage(seconds, CB_GETCURSEL, 0, 0), reinterpret_cast<LPARAM>(five));
  EXPECT_STREQ(five, "5");
  click(pane.hwnd(), SettingsPane::kSave);
  EXPECT_EQ(settings.StreamingOpt, 2);
  // The row's index is stored, not its text: "5" is saved as 4.
  EXPECT_EQ(settings.SecPerJpegFrame, 4);
  EXPECT_EQ(settings.MediaOption, 2);
}

// The download pane has no choice for streaming or the interval. It saves streaming as 1 whatever
// was stored, here 2, but must hand the interval of 7 back untouched. Its save message has 1 in w
// where the other settings pane sends 0.
TEST_F(Settings, DownloadPaneSavesTwoAndOneKeepingTheInterval) {
  settings.StreamingOpt = 2;
  settings.SecPerJpegFrame = 7;
  settings.TalkButtonStyle = 2;
  DownloadSettingsPane pane;
  ASSERT_TRUE(pane.Create(host, 0, 0));
  storeFrom(pane);
  EXPECT_EQ(SendDlgItemMessage(pane.hwnd(), DownloadSettingsPane::kTalkList, CB_GETCURSEL, 0, 0), 1);
  click(pane.hwnd(), DownloadSettingsPane::kDisableAudio);
  click(pane.hwnd(), DownloadSettingsPane::kSave);
  ASSERT_FALSE(gLog.empty());
  EXPECT_EQ(gLog.back(), "4126 1 0");
  EXPECT_EQ(settings.MediaOption, 2);
  EXPECT_EQ(settings.StreamingOpt, 1);
  EXPECT_EQ(settings.SecPerJpegFrame, 7);
  EXPECT_EQ(settings.TalkButtonStyle, 2);
}

TEST_F(Settings, PlacedCentredWithBarsOnlyWhenShort) {
  SettingsPane pane;
  ASSERT_TRUE(pane.Create(host, 0, 0));
  // Centred in the width: (600 - 420) / 2 = 90. A host narrower than the pane gives 0 and not a
  // negative position, and scroll bars make up for the missing room.
  EXPECT_EQ(pane.Place(600, 400), 90);
  EXPECT_EQ(str(rectOf(pane.hwnd())), "90,33,510,368");
  EXPECT_FALSE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_HORZ));
  EXPECT_FALSE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_VERT));
  EXPECT_EQ(pane.Place(300, 200), 0);
  EXPECT_TRUE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_HORZ));
  EXPECT_TRUE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_VERT));
  EXPECT_EQ(pane.hScrollRange(), (420 - 283) / 8);
  // Tall enough but 10 pixels narrow: the horizontal bar, and then the vertical one for its room.
  EXPECT_EQ(pane.Place(410, 340), 0);
  // 410 is 10 short of 420, which brings the horizontal bar. Its 17 pixels leave 323 of the 340 in
  // height, less than the 335 needed, and so the vertical bar follows.
  EXPECT_TRUE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_HORZ));
  EXPECT_TRUE(vorn::ui::ScrollBarShown(pane.hwnd(), SB_VERT));
}

TEST_F(Panes, MicrophoneWithoutALineStaysAtZeroAndNeverWrites) {
  // Declared before the bottom pane, so that it is destroyed after it: the pane's microphone uses
  // this mixer through its address.
  vorn::sound::TestMixer m;
  m.microphone = false;
  m.value = 30000;
  vorn::sound::useTestMixer(&m);
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  pump();
  VolumePane& mic = bp.microphone();
  // The mixer holds 30000, but without a microphone line that value belongs to something else and
  // must not be shown.
  EXPECT_EQ(SendMessage(mic.slider(), TBM_GETPOS, 0, 0), 0);
  mic.PopOut(150, -1);
  drv.pointerDown(mic.slider(), 8 + 57, 15);
  pump();
  drv.pointerUp(mic.slider(), 8 + 57, 15);
  pump();
  EXPECT_EQ(mic.volume(), 50);
  // Moving the slider still changes the pane's own volume, while the mixer must not be touched.
  EXPECT_EQ(m.writes, 0);
}

// Checks both directions against a mixer whose range ends at 1000: 300 shows as 30 %, a change to
// 750 made elsewhere moves the slider to 75, and the slider at 50 % writes 500.
TEST_F(Panes, MicrophoneSliderFollowsAndDrivesTheMixer) {
  vorn::sound::TestMixer m;
  m.maximum = 1000;
  m.value = 300;
  vorn::sound::useTestMixer(&m);
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);
  pump();
  VolumePane& mic = bp.microphone();
  EXPECT_EQ(SendMessage(mic.slider(), TBM_GETPOS, 0, 0), 30);
  vorn::sound::testMixerChanged(750);  // the system's own mixer
  pump();
  EXPECT_EQ(SendMessage(mic.slider(), TBM_GETPOS, 0, 0), 75);
  mic.PopOut(150, -1);
  drv.pointerDown(mic.slider(), 8 + 57, 15);  // 50 %
  pump();
  drv.pointerUp(mic.slider(), 8 + 57, 15);
  pump();
  EXPECT_EQ(m.value, 500u);
  EXPECT_GE(m.writes, 1);
  // Unlike the speaker, the microphone sends the control no 4227: its volume goes to the mixer
  // directly.
  EXPECT_TRUE(std::none_of(gLog.begin(), gLog.end(), [](const std::string& e) { return e.rfind("4227", 0) == 0; }));
}

}  // namespace
