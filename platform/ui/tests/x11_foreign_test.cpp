// Foreign windows on a real X display (Xvfb of the test's own): another client's window as an
// HWND, and a window of ours under it shown as a real X child (nested as our windows are),
// shaped by its region, mapped while visible, gone with its window; the HWND goes when the
// other client's window does. Asked on another thread, the HWND is made by the display's thread
// (it outlives the asking thread), and a window that thread places under it is shown.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "support/xvfb.h"
#include "vorn/ui/display.h"
#include "win/dialog.h"
#include "win/gdi.h"
#include "win/user.h"

using namespace win;

namespace {

constexpr uint32_t kBack = 0x808080;
constexpr COLORREF kRed = 0x0000FF;  // shown as 0xFF0000

constexpr COLORREF kGreen = 0x00FF00;

// Answers WM_PAINT by filling the client area with one colour.
void paintClient(HWND h, COLORREF colour) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT r{};
  GetClientRect(h, &r);
  HBRUSH b = CreateSolidBrush(colour);
  FillRect(dc, &r, b);
  DeleteObject(b);
  EndPaint(h, &ps);
}

// Paints its client area in one colour.
template <COLORREF kColour>
LRESULT fillProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_PAINT) {
    paintClient(h, kColour);
    return 0;
  }
  return DefWindowProc(h, m, w, l);
}
constexpr auto kidProc = &fillProc<kRed>;

uint32_t shown(COLORREF c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

std::vector<Window> xChildren(Display* dpy, Window w) {
  Window r = 0, p = 0, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, w, &r, &p, &kids, &n)) out.assign(kids, kids + n);
  if (kids) XFree(kids);
  return out;
}

std::vector<int> placeOf(Display* dpy, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a)) return {};
  return {a.x, a.y, a.width, a.height};
}

// An Xvfb of the test's own, our X11 backend on it as the layer's backend, and an observer's
// connection standing for the other client.
class ForeignWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string xvfb = vorn::uitest::findOnPath("Xvfb");
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the display test needs it (package xvfb)";
    std::string why;
    ASSERT_TRUE(server.start(xvfb, why)) << why;
    x11 = vorn::ui::X11Backend::Open(server.display().c_str());
    ASSERT_NE(x11, nullptr);
    obs.dpy = XOpenDisplay(server.display().c_str());
    ASSERT_NE(obs.dpy, nullptr);
    previous = vorn::ui::SetBackend(x11.get());
    swapped = true;
  }
  void TearDown() override {
    if (swapped) vorn::ui::SetBackend(previous);
  }

  vorn::uitest::Xvfb server;
  std::unique_ptr<vorn::ui::X11Backend> x11;
  vorn::uitest::Observer obs;
  vorn::ui::Backend* previous = nullptr;
  bool swapped = false;
};

TEST_F(ForeignWindowX11, ChildOfAnotherClientsWindow) {

  Window px = XCreateSimpleWindow(obs.dpy, DefaultRootWindow(obs.dpy), 30, 30, 120, 50, 0, 0, kBack);
  XMapWindow(obs.dpy, px);
  XSync(obs.dpy, False);
  EXPECT_EQ(x11->foreignWindow(0x7FFFFF), nullptr);  // no such window
  HWND foreign = x11->foreignWindow(px);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(x11->foreignWindow(px), foreign);
  RECT cr{};
  GetClientRect(foreign, &cr);
  EXPECT_EQ(cr.right, 120);
  EXPECT_EQ(cr.bottom, 50);

  WNDCLASS wc{};
  wc.lpfnWndProc = kidProc;
  wc.lpszClassName = "ForeignKid";
  RegisterClass(&wc);
  HWND kid = CreateWindowEx(0, "ForeignKid", "", WS_CHILD | WS_VISIBLE, 10, 5, 100, 40, foreign, nullptr, nullptr,
                            nullptr);
  ASSERT_NE(kid, nullptr);
  InvalidateRect(kid, nullptr, TRUE);

  auto pumpFor = [&](auto done) {
    for (int round = 0; round < 500 && !done(); ++round) {
      x11->pump();
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  auto children = [&] {
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(obs.dpy, px, &r, &p, &kids, &n)) out.assign(kids, kids + n);
    if (kids) XFree(kids);
    return out;
  };
  // Pixels of row y = 20 of the parent that differ from red inside [from, to), background elsewhere.
  auto wrong = [&](int from, int to) {
    vorn::ui::Image img = obs.shot(px);
    if (img.width < 120 || img.height < 50) return 120;
    int n = 0;
    for (int x = 0; x < 120; ++x) n += img.at(x, 20) != (x >= from && x < to ? 0xFF0000u : kBack);
    return n;
  };

  std::vector<Window> kids;
  ASSERT_TRUE(pumpFor([&] { return (kids = children()).size() == 1 && obs.viewable(kids[0]); }));
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(obs.dpy, kids[0], &a));
  EXPECT_EQ((std::vector<int>{a.x, a.y, a.width, a.height}), (std::vector<int>{10, 5, 100, 40}));

  struct Step {
    const char* what;
    std::function<void()> act;
    int from, to;
  } steps[] = {
      {"drawn", [] {}, 10, 110},
      {"region", [&] { SetWindowRgn(kid, CreateRectRgn(0, 0, 50, 40), TRUE); }, 10, 60},
      {"no region", [&] { SetWindowRgn(kid, nullptr, TRUE); }, 10, 110},
      {"moved", [&] {
         MoveWindow(kid, 40, 5, 60, 40, TRUE);
         InvalidateRect(kid, nullptr, TRUE);
       },
       40, 100},
      {"hidden", [&] { ShowWindow(kid, SW_HIDE); }, 0, 0},
      {"shown", [&] { ShowWindow(kid, SW_SHOW); }, 40, 100},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_TRUE(pumpFor([&] { return wrong(s.from, s.to) == 0; })) << s.what << ": " << wrong(s.from, s.to);
  }

  DestroyWindow(kid);
  EXPECT_TRUE(pumpFor([&] { return children().empty(); }));
  // The other client's window goes: so does its HWND.
  XDestroyWindow(obs.dpy, px);
  XSync(obs.dpy, False);
  EXPECT_TRUE(pumpFor([&] { return !IsWindow(foreign); }));
}

// A window of ours under another of ours under the foreign window: X children two levels deep,
// each placed in its X parent and showing its own image (the middle one's image keeps its own
// colour where the inner one lies on it).
TEST_F(ForeignWindowX11, NestedChildren) {

  Window px = XCreateSimpleWindow(obs.dpy, DefaultRootWindow(obs.dpy), 30, 30, 120, 50, 0, 0, kBack);
  XMapWindow(obs.dpy, px);
  XSync(obs.dpy, False);
  HWND foreign = x11->foreignWindow(px);
  ASSERT_NE(foreign, nullptr);

  WNDCLASS wc{};
  wc.lpfnWndProc = &fillProc<kGreen>;
  wc.lpszClassName = "ForeignMid";
  RegisterClass(&wc);
  wc.lpfnWndProc = kidProc;
  wc.lpszClassName = "ForeignInner";
  RegisterClass(&wc);
  HWND mid = CreateWindowEx(0, "ForeignMid", "", WS_CHILD | WS_VISIBLE, 10, 5, 100, 40, foreign, nullptr, nullptr,
                            nullptr);
  ASSERT_NE(mid, nullptr);
  HWND inner = CreateWindowEx(0, "ForeignInner", "", WS_CHILD | WS_VISIBLE, 20, 10, 40, 20, mid, nullptr, nullptr,
                              nullptr);
  ASSERT_NE(inner, nullptr);
  InvalidateRect(mid, nullptr, TRUE);
  InvalidateRect(inner, nullptr, TRUE);

  auto pumpFor = [&](auto done) {
    for (int round = 0; round < 500 && !done(); ++round) {
      x11->pump();
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  struct Band {
    int from, to;
    COLORREF c;
  };
  // Pixels of row y = 20 of the parent that differ from the bands (later ones on top), the
  // parent's background outside them.
  auto wrong = [&](std::vector<Band> bands) {
    vorn::ui::Image img = obs.shot(px);
    if (img.width < 120 || img.height < 50) return 120;
    int n = 0;
    for (int x = 0; x < 120; ++x) {
      uint32_t want = kBack;
      for (const Band& b : bands)
        if (x >= b.from && x < b.to) want = shown(b.c);
      n += img.at(x, 20) != want;
    }
    return n;
  };

  std::vector<Window> level1, level2;
  ASSERT_TRUE(pumpFor([&] {
    level1 = xChildren(obs.dpy, px);
    if (level1.size() != 1) return false;
    level2 = xChildren(obs.dpy, level1[0]);
    return level2.size() == 1 && obs.viewable(level2[0]);
  }));
  EXPECT_TRUE(xChildren(obs.dpy, level2[0]).empty());
  EXPECT_EQ(placeOf(obs.dpy, level1[0]), (std::vector<int>{10, 5, 100, 40}));
  EXPECT_EQ(placeOf(obs.dpy, level2[0]), (std::vector<int>{20, 10, 40, 20}));  // in its X parent

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<Band> bands;
  } steps[] = {
      {"drawn", [] {}, {{10, 110, kGreen}, {30, 70, kRed}}},
      {"outer region", [&] { SetWindowRgn(mid, CreateRectRgn(0, 0, 40, 40), TRUE); }, {{10, 50, kGreen}, {30, 50, kRed}}},
      {"no region", [&] { SetWindowRgn(mid, nullptr, TRUE); }, {{10, 110, kGreen}, {30, 70, kRed}}},
      {"inner region", [&] { SetWindowRgn(inner, CreateRectRgn(10, 0, 30, 20), TRUE); },
       {{10, 110, kGreen}, {40, 60, kRed}}},
      {"inner moved", [&] {
         SetWindowRgn(inner, nullptr, TRUE);
         MoveWindow(inner, 50, 10, 40, 20, TRUE);
         InvalidateRect(inner, nullptr, TRUE);
       },
       {{10, 110, kGreen}, {60, 100, kRed}}},
      {"inner hidden", [&] { ShowWindow(inner, SW_HIDE); }, {{10, 110, kGreen}}},
      {"inner shown", [&] { ShowWindow(inner, SW_SHOW); }, {{10, 110, kGreen}, {60, 100, kRed}}},
      {"outer hidden", [&] { ShowWindow(mid, SW_HIDE); }, {}},
      {"outer shown", [&] { ShowWindow(mid, SW_SHOW); }, {{10, 110, kGreen}, {60, 100, kRed}}},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_TRUE(pumpFor([&] { return wrong(s.bands) == 0; })) << s.what << ": " << wrong(s.bands);
  }
  // The inner window's pixels are in its own image only.
  vorn::ui::Image midImg;
  ASSERT_TRUE(vorn::ui::RenderWindow(mid, midImg));
  EXPECT_EQ(midImg.at(70, 20), shown(kGreen));

  // Destroying the middle window takes both X children.
  DestroyWindow(mid);
  EXPECT_TRUE(pumpFor([&] { return xChildren(obs.dpy, px).empty(); }));
  EXPECT_FALSE(IsWindow(inner));
  XDestroyWindow(obs.dpy, px);
  XSync(obs.dpy, False);
  EXPECT_TRUE(pumpFor([&] { return !IsWindow(foreign); }));
}

// A thread's state letter in /proc ('S': asleep, as a thread waiting in its loop is).
char threadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The colour of the window another thread places; WM_APP turns it green.
std::atomic<COLORREF> gPlacedColour{kRed};
LRESULT placedProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_APP) {
    gPlacedColour = kGreen;
    InvalidateRect(h, nullptr, TRUE);
    return 0;
  }
  if (m == WM_PAINT) {
    paintClient(h, gPlacedColour);
    return 0;
  }
  return DefWindowProc(h, m, w, l);
}

// Another thread asks for the HWND and places a window of its own under it; the display's
// thread answers and shows it. Once that thread sleeps in its loop, the other thread's drawing
// wakes it to show the change. The HWND belongs to the display's thread: it outlives the thread
// that asked, which the next one asking finds again.
TEST_F(ForeignWindowX11, AskedFromAnotherThread) {
  Window px = XCreateSimpleWindow(obs.dpy, DefaultRootWindow(obs.dpy), 30, 30, 120, 50, 0, 0, kBack);
  XMapWindow(obs.dpy, px);
  XSync(obs.dpy, False);
  WNDCLASS wc{};
  wc.lpfnWndProc = placedProc;
  wc.lpszClassName = "ForeignOtherThreadKid";
  RegisterClass(&wc);
  gPlacedColour = kRed;

  auto pumpFor = [&](auto done) {
    for (int round = 0; round < 500 && !done(); ++round) {
      x11->pump();
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  // Row y = 20 of the foreign window: the placed window's colour at [10, 110), background elsewhere.
  auto rowShows = [&](COLORREF c) {
    vorn::ui::Image img = obs.shot(px);
    if (img.width < 120 || img.height < 50) return false;
    for (int x = 0; x < 120; ++x)
      if (img.at(x, 20) != (x >= 10 && x < 110 ? shown(c) : kBack)) return false;
    return true;
  };

  std::atomic<HWND> foreign{nullptr}, placed{nullptr};
  std::atomic<DWORD> placer{0};
  std::thread other([&] {
    HWND f = x11->foreignWindow(px);
    foreign = f;
    HWND kid = f ? CreateWindowEx(0, "ForeignOtherThreadKid", "", WS_CHILD | WS_VISIBLE, 10, 5, 100, 40, f, nullptr,
                                  nullptr, nullptr)
                 : nullptr;
    if (kid) InvalidateRect(kid, nullptr, TRUE);
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);  // the queue the quit is posted to
    placed = kid;
    placer = GetCurrentThreadId();
    while (kid && GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
    if (kid) DestroyWindow(kid);
  });
  ASSERT_TRUE(pumpFor([&] { return placer.load() != 0; }));
  ASSERT_NE(foreign.load(), nullptr);
  ASSERT_NE(placed.load(), nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(foreign, nullptr), GetCurrentThreadId());

  // The X tree: the other thread's window is the foreign window's X child, red on the screen.
  std::vector<Window> kids;
  EXPECT_TRUE(pumpFor([&] { return (kids = xChildren(obs.dpy, px)).size() == 1 && obs.viewable(kids[0]) && rowShows(kRed); }));
  if (kids.size() == 1) {
    EXPECT_EQ(placeOf(obs.dpy, kids[0]), (std::vector<int>{10, 5, 100, 40}));
  }

  // This thread waits in its loop; once it sleeps, the other thread draws green. A watcher ends the
  // loop when the screen shows it (or gives up).
  const pid_t self = pid_t(syscall(SYS_gettid));
  const DWORD selfId = GetCurrentThreadId();
  bool asleep = false, green = false;
  std::thread watcher([&] {
    for (int round = 0; round < 1000 && !asleep; ++round) {
      asleep = threadState(self) == 'S';
      if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PostMessage(placed, WM_APP, 0, 0);
    for (int round = 0; round < 1000 && !green; ++round) {
      green = rowShows(kGreen);
      if (!green) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PostThreadMessage(selfId, WM_QUIT, 0, 0);
  });
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
  watcher.join();
  EXPECT_TRUE(asleep);
  EXPECT_TRUE(green);

  PostThreadMessage(placer, WM_QUIT, 0, 0);
  other.join();
  EXPECT_TRUE(pumpFor([&] { return xChildren(obs.dpy, px).empty(); }));
  EXPECT_TRUE(IsWindow(foreign));
  HWND again = nullptr;
  std::atomic<bool> answered{false};
  std::thread next([&] {
    again = x11->foreignWindow(px);
    answered = true;
  });
  EXPECT_TRUE(pumpFor([&] { return answered.load(); }));
  next.join();
  EXPECT_EQ(again, foreign.load());
}

// A backend whose thread has ended answers no other thread (null, no wait).
TEST_F(ForeignWindowX11, DisplayThreadEnded) {
  Window px = XCreateSimpleWindow(obs.dpy, DefaultRootWindow(obs.dpy), 30, 30, 120, 50, 0, 0, kBack);
  XSync(obs.dpy, False);
  std::unique_ptr<vorn::ui::X11Backend> orphan;
  std::thread([&] { orphan = vorn::ui::X11Backend::Open(server.display().c_str()); }).join();
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(orphan->foreignWindow(px), nullptr);
}

}  // namespace
