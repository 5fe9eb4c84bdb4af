// The sample program on a real X display (Xvfb, started here on a free display number): its
// dialogs open as X windows, synthetic clicks (XTest) reach their handlers, and a screenshot of
// the controls dialog matches the headless rendering. The display is read by the program's own
// message loop (a descriptor watch), which also runs the steps' timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "sample_app.h"
#include "support/xvfb.h"
#include "vorn/ui/display.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/controls.h"

using namespace win;
using vorn::ui::Image;

namespace {

using vorn::uitest::Observer;
using vorn::uitest::Xvfb;

int runSample() {
  sample::CSampleApp app;
  std::string name = "sample";
  char* argv[] = {name.data(), nullptr};
  return vorn::ui::RunApp(app, 1, argv);
}

// Steps run from a timer on the program's own thread, so they share its loop with the display.
std::vector<std::function<bool()>>* gSteps = nullptr;
size_t gStep = 0;
int gTicks = 0;
void tick(HWND, UINT, UINT_PTR, DWORD) {
  if (!gSteps) return;
  if (++gTicks > 400) {  // 20 s
    ADD_FAILURE() << "step " << gStep << " never became ready";
    gSteps = nullptr;
    PostQuitMessage(99);
    return;
  }
  if (gStep < gSteps->size() && (*gSteps)[gStep]()) ++gStep;
}

// Share of identical pixels and mean channel difference of two pictures of one size.
struct Likeness {
  double same = 0, meanDiff = 255;
};
Likeness compare(const Image& a, const Image& b) {
  Likeness l;
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return l;
  size_t same = 0;
  double diff = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    uint32_t p = a.pixels[i], q = b.pixels[i];
    same += p == q;
    for (int s = 0; s < 24; s += 8) diff += std::abs(int((p >> s) & 0xFF) - int((q >> s) & 0xFF));
  }
  l.same = double(same) / double(a.pixels.size());
  l.meanDiff = diff / double(a.pixels.size() * 3);
  return l;
}

HWND dialogWithTemplate(int id) {
  HWND h = GetActiveWindow();
  return h && vorn::ui::DialogTemplateId(h) == id ? h : nullptr;
}

}  // namespace

TEST(X11Display, SampleDialogInRealWindowsClickedAndCompared) {
  std::string xvfb = vorn::uitest::findOnPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the display test needs it (package xvfb)";
  vorn::testing::TempDir dir;
  std::filesystem::copy_file(VORN_SAMPLE_LIB, dir.file(std::string("SampleEnglish") + kLibrarySuffix));

  // Headless rendering of the controls dialog as it opens.
  Image headless;
  {
    sample::Reset();
    vorn::ui::Driver drv;
    drv.on(100, [](vorn::ui::DialogView& d) { d.click(1004); });
    drv.on(130, [&](vorn::ui::DialogView& d) {
      EXPECT_TRUE(vorn::ui::RenderWindow(d.hwnd(), headless));
      d.click(IDOK);
    });
    drv.answerBox(2001, IDYES);
    drv.on(100, [](vorn::ui::DialogView& d) { d.click(1007); });
    EXPECT_EQ(runSample(), 0);
    EXPECT_TRUE(drv.ok()) << drv.report();
  }
  ASSERT_EQ(headless.width, 600);

  Xvfb server;
  std::string why;
  ASSERT_TRUE(server.start(xvfb, why)) << why;
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  auto threadsBefore = threads();
  auto x11 = vorn::ui::X11Backend::Open(server.display().c_str());
  ASSERT_NE(x11, nullptr) << "cannot open " << server.display();
  // The program's own loop reads the display: no thread of its own.
  EXPECT_EQ(threads(), threadsBefore);
  Observer obs;
  obs.dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(obs.dpy, nullptr);
  int ev, err, maj, min;
  ASSERT_TRUE(XTestQueryExtension(obs.dpy, &ev, &err, &maj, &min));
  vorn::ui::Backend* previous = vorn::ui::SetBackend(x11.get());

  sample::Reset();
  Image shot;
  int settle = 0;
  std::vector<std::function<bool()>> steps = {
      // The main dialog is on the screen: click "Controls".
      [&] {
        HWND d = dialogWithTemplate(100);
        Window w = d ? x11->xWindowOf(d) : 0;
        if (!obs.viewable(w) || ++settle < 4) return false;
        settle = 0;
        obs.click(w, RECT{10, 100, 100, 120});
        return true;
      },
      // The controls dialog opened in its own window: take its picture, then click "Push".
      [&] {
        HWND d = dialogWithTemplate(130);
        Window w = d ? x11->xWindowOf(d) : 0;
        if (!obs.viewable(w)) return false;
        // The window shows the dialog once it was painted and presented.
        shot = obs.shot(w);
        if (compare(shot, headless).same < 0.98 && ++settle < 600) return false;  // up to 30 s on a loaded emulator
        settle = 0;
        if (const char* keep = std::getenv("VORN_UI_PICTURES")) {
          vorn::ui::SaveImagePng(shot, std::string(keep) + "/x11_controls.png");
          vorn::ui::SaveImagePng(headless, std::string(keep) + "/headless_controls.png");
        }
        RECT push{};
        GetWindowRect(GetDlgItem(d, 1302), &push);
        obs.click(w, push);
        return true;
      },
      // Its handler saw the click: close the dialog with "OK".
      [&] {
        auto& e = sample::Events();
        if (std::find(e.begin(), e.end(), "1302:-600") == e.end()) return false;
        HWND d = dialogWithTemplate(130);
        if (!d) return false;
        obs.click(x11->xWindowOf(d), RECT{10, 350, 100, 370});
        return true;
      },
      // Back in the main dialog, click "Exit" (the box takes Yes).
      [&] {
        auto& t = sample::Trace();
        if (std::find(t.begin(), t.end(), "130 returned 1") == t.end()) return false;
        HWND d = dialogWithTemplate(100);
        if (!d || ++settle < 2) return false;
        obs.click(x11->xWindowOf(d), RECT{10, 190, 100, 210});
        return true;
      },
      // The question is a box on the screen over the main dialog: Yes by its mnemonic.
      [&] {
        HWND box = GetActiveWindow();
        Window w = box && vorn::ui::DialogTemplateId(box) == 0 ? x11->xWindowOf(box) : 0;
        if (!obs.viewable(w) || !GetDlgItem(box, IDYES)) return false;
        EXPECT_FALSE(IsWindowEnabled(GetParent(box)));  // the main dialog waits
        RECT yes{};
        GetWindowRect(GetDlgItem(box, IDYES), &yes);
        obs.click(w, yes);
        return true;
      },
  };
  gSteps = &steps;
  gStep = 0;
  gTicks = 0;
  UINT_PTR timer = SetTimer(nullptr, 0, 50, tick);
  int code = runSample();
  KillTimer(nullptr, timer);
  gSteps = nullptr;
  vorn::ui::SetBackend(previous);

  EXPECT_EQ(code, 0);
  EXPECT_EQ(gStep, steps.size());
  auto& t = sample::Trace();
  EXPECT_NE(std::find(t.begin(), t.end(), "130 returned 1"), t.end());
  auto& e = sample::Events();
  EXPECT_NE(std::find(e.begin(), e.end(), "1302:-600"), e.end());  // the click event of "Push"

  // The screenshot matches the headless rendering (roughly: identical almost everywhere).
  ASSERT_EQ(shot.width, headless.width);
  ASSERT_EQ(shot.height, headless.height);
  Likeness l = compare(shot, headless);
  EXPECT_GT(l.same, 0.98);
  EXPECT_LT(l.meanDiff, 2.0);
}
