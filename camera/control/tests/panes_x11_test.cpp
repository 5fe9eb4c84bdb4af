// The panes on a real X display (an Xvfb of the test's own): the host window and a popped-out
// pane show as X windows with the panes' pictures, and XTest pointer actions press a push-mode
// talk button, drag a frame window through the move loop and dock a pane by a click outside.
// Steps run from a timer of the panes' thread, which also reads the display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/xvfb.h"
#include "vorn/control/lang_res.h"
#include "vorn/control/panes.h"
#include "win/mixer.h"
#include "vorn/ui/display.h"
#include "win/user.h"

using namespace win;
using namespace vorn::control;
using vorn::ui::Image;

namespace {

// Looks before a picture must match: slowed down (a sanitizer, a loaded host) presenting lags.
constexpr int kSettle = 300;

std::vector<std::string> gLog;
LangRes* gTexts = nullptr;

LRESULT hostProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    BeginPaint(h, &ps);
    EndPaint(h, &ps);
    return 0;
  }
  if (msg == kMsgGetText) {
    const char* t = LangRes_GetString(gTexts, int(w));
    std::snprintf(reinterpret_cast<char*>(l), 260, "%s", t ? t : "");
    return 0;
  }
  if (msg == kMsgFillSeconds) {
    for (int i = 1; i <= 10; ++i)
      SendMessage(reinterpret_cast<HWND>(w), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_string(i).c_str()));
    return 0;
  }
  if (msg == kMsgFrameMoving) {
    auto* r = reinterpret_cast<const RECT*>(l);
    gLog.push_back("5027 " + std::to_string(int(w)) + " " + std::to_string(r->left) + "," + std::to_string(r->top) + "," +
                   std::to_string(r->right) + "," + std::to_string(r->bottom));
    return 0;
  }
  if (msg >= 1000 && msg < 8000) gLog.push_back(std::to_string(msg) + " " + std::to_string(int(w)) + " " + std::to_string(l));
  return DefWindowProc(h, msg, w, l);
}

std::vector<std::function<bool()>>* gSteps = nullptr;
size_t gStep = 0;
int gTicks = 0;
void tick(HWND, UINT, UINT_PTR, DWORD) {
  if (!gSteps) return;
  if (++gTicks > 600) {  // 30 s
    ADD_FAILURE() << "step " << gStep << " never became ready";
    gSteps = nullptr;
    PostQuitMessage(99);
    return;
  }
  if (gStep < gSteps->size() && (*gSteps)[gStep]()) ++gStep;
}

double sameShare(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
  size_t same = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) same += a.pixels[i] == b.pixels[i];
  return double(same) / double(a.pixels.size());
}

std::string str(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

RECT rectOf(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

bool hasLine(const std::string& line) { return std::find(gLog.begin(), gLog.end(), line) != gLog.end(); }

}  // namespace

// A display of the test's own, the host window on it, and the steps' loop.
class PanesOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    std::string xvfb = vorn::uitest::findOnPath("Xvfb");
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the display test needs it (package xvfb)";
    std::string why;
    ASSERT_TRUE(server.start(xvfb, why)) << why;
    x11 = vorn::ui::X11Backend::Open(server.display().c_str());
    ASSERT_NE(x11, nullptr);
    obs.dpy = XOpenDisplay(server.display().c_str());
    ASSERT_NE(obs.dpy, nullptr);
    previous = vorn::ui::SetBackend(x11.get());
    noMixer.microphone = false;
    vorn::sound::useTestMixer(&noMixer);
    ASSERT_EQ(LangRes_Create(nullptr, &gTexts), 0);
    LangRes_SelectLanguage(nullptr, gTexts, "EN");
    WNDCLASS wc{};
    wc.lpfnWndProc = hostProc;
    wc.lpszClassName = "PaneX11Host";
    RegisterClass(&wc);
    host = CreateWindowEx(0, "PaneX11Host", "", WS_POPUP | WS_VISIBLE, 100, 100, 640, 480, nullptr, nullptr, nullptr,
                          nullptr);
    ASSERT_NE(host, nullptr);
  }
  void TearDown() override {
    if (host) DestroyWindow(host);
    UnregisterClass("PaneX11Host", nullptr);
    if (gTexts) LangRes_Release(&gTexts);
    vorn::sound::useTestMixer(nullptr);
    if (x11) vorn::ui::SetBackend(previous);
  }
  // Runs the steps from a timer of this thread until the last posts WM_QUIT.
  void run(std::vector<std::function<bool()>>& steps) {
    gSteps = &steps;
    gStep = 0;
    gTicks = 0;
    UINT_PTR timer = SetTimer(nullptr, 0, 50, tick);
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    KillTimer(nullptr, timer);
    gSteps = nullptr;
    EXPECT_EQ(int(m.wParam), 0);
    EXPECT_EQ(gStep, steps.size());
  }
  // The X pointer at a screen point; the left button.
  void pointTo(int x, int y) {
    XTestFakeMotionEvent(obs.dpy, DefaultScreen(obs.dpy), x, y, CurrentTime);
    XFlush(obs.dpy);
  }
  void button(bool down) {
    XTestFakeButtonEvent(obs.dpy, 1, down ? True : False, CurrentTime);
    XFlush(obs.dpy);
  }
  static POINT screenCentre(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    POINT p{(r.right - r.left) / 2, (r.bottom - r.top) / 2};
    ClientToScreen(h, &p);
    return p;
  }
  vorn::uitest::Xvfb server;
  std::unique_ptr<vorn::ui::X11Backend> x11;
  vorn::uitest::Observer obs;
  vorn::ui::Backend* previous = nullptr;
  vorn::sound::TestMixer noMixer;
  HWND host = nullptr;
};

TEST_F(PanesOnX11, ShownPressedDraggedAndDocked) {
  BottomPane bp;
  ASSERT_TRUE(bp.Create(host, 0, 0));
  bp.Place(640, 480);  // at (100, 540) on the screen
  bp.SetTalkStyle(2);
  FrameWindow frame(true);
  ASSERT_TRUE(frame.Create(host, RECT{100, 100, 200, 180}, "Window 1"));
  frame.index = 7;
  frame.bounds = RECT{20, 30, 420, 330};

  Image headless;
  Window popupX = 0;
  int settle = 0;
  std::vector<std::function<bool()>> steps = {
      // The host shows as an X window with the picture of its panes.
      [&] {
        Window w = x11->xWindowOf(host);
        if (!obs.viewable(w)) return false;
        EXPECT_TRUE(vorn::ui::RenderWindow(host, headless));
        Image shot = obs.shot(w);
        if (sameShare(shot, headless) < 0.999 && ++settle < kSettle) return false;
        EXPECT_GE(sameShare(shot, headless), 0.999);
        EXPECT_EQ(shot.width, 640);
        // The push talk button's normal image (bitmap 202's body) at its place.
        RECT b = rectOf(bp.pushTalk()), pane = rectOf(bp.hwnd());
        EXPECT_EQ(shot.at(pane.left + b.left + 4, pane.top + b.top + 4), 0x800000u);
        settle = 0;
        gLog.clear();
        POINT p = screenCentre(bp.pushTalk());
        pointTo(p.x, p.y);
        button(true);
        return true;
      },
      // Pressed: dragged off and released outside the button.
      [&] {
        if (!hasLine("4226 1 0")) return false;
        pointTo(500, 600);
        button(false);
        return true;
      },
      [&] {
        if (!hasLine("4226 0 0")) return false;
        EXPECT_EQ(gLog, (std::vector<std::string>{"4226 1 0", "4226 0 0"}));
        RECT clip;
        GetClipCursor(&clip);
        EXPECT_EQ(clip.right, GetSystemMetrics(SM_CXSCREEN));  // the cursor is free again
        gLog.clear();
        // The frame's left border, pressed and moved a pixel: the move loop starts.
        pointTo(100 + 100 + 2, 100 + 100 + 40);
        button(true);
        pointTo(100 + 100 + 3, 100 + 100 + 40);
        return true;
      },
      [&] {
        if (GetCapture() != frame.hwnd()) return false;
        pointTo(100 + 100 + 503, 100 + 100 + 40);
        button(false);
        return true;
      },
      [&] {
        if (GetCapture()) return false;
        EXPECT_EQ(str(rectOf(frame.hwnd())), "324,100,424,180");
        EXPECT_FALSE(gLog.empty());
        if (!gLog.empty()) {
          EXPECT_EQ(gLog.front(), "5025 7 0");
          EXPECT_EQ(gLog.back(), "5027 7 424,200,524,280");
        }
        // Its border shows at the new place in the X window.
        Window w = x11->xWindowOf(host);
        Image now;
        vorn::ui::RenderWindow(host, now);
        Image shot = obs.shot(w);
        if (sameShare(shot, now) < 0.999 && ++settle < kSettle) return false;
        EXPECT_GE(sameShare(shot, now), 0.999);
        EXPECT_EQ(shot.at(324, 100 + 40), 0x646464u);  // the frame's outline
        EXPECT_NE(headless.at(324, 100 + 40), 0x646464u);
        settle = 0;
        gLog.clear();
        POINT p = screenCentre(bp.speaker().button());
        pointTo(p.x, p.y);
        button(true);
        button(false);
        return true;
      },
      // The speaker pane popped out: a window of its own at its place, showing its picture.
      [&] {
        VolumePane& sp = bp.speaker();
        popupX = sp.poppedOut() ? x11->xWindowOf(sp.hwnd()) : 0;
        if (!obs.viewable(popupX)) return false;
        EXPECT_EQ(str(rectOf(sp.hwnd())), "150,540,300,640");
        XWindowAttributes a{};
        XGetWindowAttributes(obs.dpy, popupX, &a);
        EXPECT_EQ(str(RECT{a.x, a.y, a.x + a.width, a.y + a.height}), "150,540,300,640");
        Image mine, shot = obs.shot(popupX);
        vorn::ui::RenderWindow(sp.hwnd(), mine);
        if (sameShare(shot, mine) < 0.999 && ++settle < kSettle) return false;
        EXPECT_GE(sameShare(shot, mine), 0.999);
        // Away from the pane the pointer is captured; a click there docks it.
        pointTo(400, 200);
        return true;
      },
      [&] {
        if (GetCapture() != bp.speaker().hwnd()) return false;
        button(true);
        button(false);
        return true;
      },
      [&] {
        if (bp.speaker().poppedOut()) return false;
        if (x11->xWindowOf(bp.speaker().hwnd()) != 0) return false;
        EXPECT_FALSE(obs.viewable(popupX));
        PostQuitMessage(0);
        return true;
      },
  };
  run(steps);
}

TEST_F(PanesOnX11, SecondsPickedFromTheDropDownList) {
  SettingsPane pane;
  ASSERT_TRUE(pane.Create(host, 100, 0));
  ShowWindow(pane.hwnd(), SW_SHOW);
  HWND seconds = GetDlgItem(pane.hwnd(), SettingsPane::kSeconds);
  ASSERT_NE(seconds, nullptr);
  HWND list = nullptr;
  Window listX = 0;
  std::vector<std::function<bool()>> steps = {
      [&] {
        if (!obs.viewable(x11->xWindowOf(host))) return false;
        POINT p = screenCentre(GetDlgItem(pane.hwnd(), SettingsPane::kSingleJpeg));
        pointTo(p.x, p.y);
        button(true);
        button(false);
        return true;
      },
      [&] {
        if (!IsWindowEnabled(seconds)) return false;
        POINT p = screenCentre(seconds);
        pointTo(p.x, p.y);
        button(true);
        button(false);
        return true;
      },
      // The list is a window of its own under the box; its fifth row is "5".
      [&] {
        list = FindWindow("ComboLBox", nullptr);
        listX = list ? x11->xWindowOf(list) : 0;
        if (!obs.viewable(listX)) return false;
        POINT box{0, 0};
        ClientToScreen(seconds, &box);
        XWindowAttributes a{};
        XGetWindowAttributes(obs.dpy, listX, &a);
        EXPECT_EQ(a.x, box.x);
        EXPECT_EQ(a.y, box.y + 22);
        pointTo(a.x + 10, a.y + 1 + 4 * 16 + 8);
        return true;
      },
      [&] {
        // The row under the pointer shows white on blue on the display.
        Image shot = obs.shot(listX);
        if (shot.width < 20 || shot.at(shot.width - 4, 1 + 4 * 16 + 2) != 0x0078D7u) return false;
        button(true);
        button(false);
        return true;
      },
      [&] {
        if (IsWindow(list) || x11->xWindowOf(list)) return false;
        EXPECT_FALSE(obs.viewable(listX));
        EXPECT_EQ(SendMessage(seconds, CB_GETCURSEL, 0, 0), 4);
        EXPECT_EQ(GetCapture(), nullptr);
        PostQuitMessage(0);
        return true;
      },
  };
  run(steps);
}
