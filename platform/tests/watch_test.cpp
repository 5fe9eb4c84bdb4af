// Descriptor watches in the message loop, and WM_PAINT from a registered paint source.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "win/clock.h"
#include "win/message.h"

using namespace win;

namespace {

constexpr UINT kData = WM_USER + 7;
constexpr UINT kHeld = WM_USER + 8;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    closeWrite();
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// A source that reads bytes and posts each as kData; it can also hold input of its own that
// only the pre-wait check hands out (as a display connection does).
struct Source {
  DWORD expectTid = 0;
  std::vector<short> calls;
  std::vector<DWORD> tids;
  int held = 0;
  int depth = 0, maxDepth = 0;
  bool pumpInside = false;
  bool unwatchOnData = false;
  static void cb(int fd, short revents, void* user) {
    auto* s = static_cast<Source*>(user);
    s->maxDepth = std::max(s->maxDepth, ++s->depth);
    s->calls.push_back(revents);
    s->tids.push_back(GetCurrentThreadId());
    if (s->pumpInside) {
      MSG m;
      PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);  // must not call this callback again
    }
    if (revents == 0) {
      for (; s->held > 0; --s->held) PostMessage(nullptr, kHeld, 0, 0);
    } else {
      char c;
      while (::read(fd, &c, 1) == 1) PostMessage(nullptr, kData, static_cast<unsigned char>(c), 0);
      if (s->unwatchOnData) vorn::unwatchFd(fd);
    }
    --s->depth;
  }
};

}  // namespace

class WatchClock : public ::testing::TestWithParam<bool> {};

// A blocked GetMessage wakes when another thread writes the pipe; the callback runs on the
// thread that set the watch. On the virtual clock the thread blocks for real (no timer to jump
// to) and the clock stays where it was.
TEST_P(WatchClock, PipeWrittenFromAnotherThreadWakesGetMessage) {
  bool virt = GetParam();
  if (virt) vorn::clock::useVirtual();
  uint64_t t0 = GetTickCount64();
  Pipe p;
  ASSERT_GE(p.r, 0);
  Source s;
  ASSERT_TRUE(vorn::watchFd(p.r, POLLIN, Source::cb, &s));
  std::atomic<bool> waiting{false};
  std::thread writer([&] {
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let GetMessage block first
    ASSERT_EQ(::write(p.w, "x", 1), 1);
  });
  waiting = true;
  MSG m{};
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  writer.join();
  EXPECT_EQ(m.message, kData);
  EXPECT_EQ(m.wParam, WPARAM('x'));
  ASSERT_FALSE(s.tids.empty());
  for (DWORD t : s.tids) EXPECT_EQ(t, GetCurrentThreadId());
  EXPECT_NE(std::find(s.calls.begin(), s.calls.end(), short(POLLIN)), s.calls.end());
  if (virt) {
    EXPECT_EQ(GetTickCount64(), t0);
  }
  EXPECT_TRUE(vorn::unwatchFd(p.r));
  EXPECT_FALSE(vorn::unwatchFd(p.r));
  vorn::clock::useReal();
}

INSTANTIATE_TEST_SUITE_P(RealAndVirtual, WatchClock, ::testing::Values(false, true));

TEST(Watch, BadArgumentsAreRefused) {
  EXPECT_FALSE(vorn::watchFd(-1, POLLIN, Source::cb, nullptr));
  EXPECT_FALSE(vorn::watchFd(0, POLLIN, nullptr, nullptr));
}

// Input the source already holds is handed out by the pre-wait check: WaitMessage returns for
// it instead of blocking; the check runs before a blocking wait, not on every PeekMessage.
TEST(Watch, PreWaitCheckPostsHeldInputAndEndsTheWait) {
  Pipe p;
  Source s;
  s.held = 2;
  ASSERT_TRUE(vorn::watchFd(p.r, POLLIN, Source::cb, &s));
  UINT_PTR guard = SetTimer(nullptr, 0, 5000, nullptr);  // ends a wrongly blocking wait
  ASSERT_TRUE(WaitMessage());
  ASSERT_EQ(s.calls, std::vector<short>{0});
  MSG m{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, kHeld);
  }
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(s.calls.size(), 1u);

  // GetMessage delivers what the check posts before it would block.
  s.held = 1;
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, kHeld);
  KillTimer(nullptr, guard);
  vorn::unwatchFd(p.r);
}

// A callback that pumps is not entered again; a watch ends when its callback unwatches or when
// the peer hangs up, and is not called again after that.
TEST(Watch, NoReentryAndTheWatchEndsOnUnwatchOrHangUp) {
  vorn::clock::VirtualClock vc;
  Pipe a, b;
  Source sa, sb;
  sa.pumpInside = true;
  sa.unwatchOnData = true;
  ASSERT_TRUE(vorn::watchFd(a.r, POLLIN, Source::cb, &sa));
  ASSERT_TRUE(vorn::watchFd(b.r, POLLIN, Source::cb, &sb));
  ASSERT_EQ(::write(a.w, "a", 1), 1);
  b.closeWrite();
  MSG m{};
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, kData);
  EXPECT_EQ(sa.maxDepth, 1);
  EXPECT_EQ(sa.calls, std::vector<short>{POLLIN});
  EXPECT_EQ(sb.calls, std::vector<short>{POLLHUP});

  // Both watches are gone: more data and more waits call neither.
  ASSERT_EQ(::write(a.w, "b", 1), 1);
  UINT_PTR t = SetTimer(nullptr, 0, 1000, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, WM_TIMER);
  }
  KillTimer(nullptr, t);
  EXPECT_EQ(sa.calls.size(), 1u);
  EXPECT_EQ(sb.calls.size(), 1u);
  EXPECT_FALSE(vorn::unwatchFd(a.r));
  EXPECT_FALSE(vorn::unwatchFd(b.r));
}

namespace {

std::vector<HWND> gInvalid;
std::vector<HWND> gTaken;
void pendingPaints(std::vector<HWND>& out) { out = gInvalid; }
void paintTaken(HWND h) {
  gTaken.push_back(h);
  std::erase(gInvalid, h);
}
const vorn::PaintSource kPaints{pendingPaints, paintTaken};

LRESULT plainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

}  // namespace

// WM_PAINT comes after posted messages and before timer ticks, passes the message filter, and
// is taken (validated) only with removal.
TEST(Paint, DeliveredAfterPostedMessagesAndBeforeTimers) {
  vorn::clock::VirtualClock vc;
  WNDCLASS wc{};
  wc.lpfnWndProc = plainProc;
  wc.lpszClassName = "WatchTestPlain";
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND a = CreateWindow("WatchTestPlain", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  HWND b = CreateWindow("WatchTestPlain", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(a && b);
  vorn::setPaintSource(&kPaints);
  gInvalid = {a};
  ASSERT_TRUE(PostMessage(b, kData, 1, 0));
  SetTimer(b, 1, 10, nullptr);
  vorn::clock::advance(20);

  MSG m{};
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, kData);
  // Filtered out: another window, thread messages only, a range without WM_PAINT.
  ASSERT_TRUE(PeekMessage(&m, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  ASSERT_TRUE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_FALSE(PeekMessage(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_NOREMOVE));
  // Without removal it stays.
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_PAINT);
  EXPECT_EQ(m.hwnd, a);
  EXPECT_TRUE(gTaken.empty());
  ASSERT_TRUE(GetMessage(&m, a, 0, 0));
  EXPECT_EQ(m.message, WM_PAINT);
  EXPECT_EQ(gTaken, std::vector<HWND>{a});
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_TIMER);

  vorn::setPaintSource(nullptr);
  DestroyWindow(a);
  DestroyWindow(b);
  UnregisterClass("WatchTestPlain", nullptr);
}

// A timer that falls due while a slow pre-wait check runs ends the wait at once (the wait must
// not take it for one passed over by a filter and block without a time-out).
TEST(Watch, TimerFallingDueDuringThePreWaitCheckIsDelivered) {
  Pipe p;
  struct Slow {
    int calls = 0;
    static void cb(int, short revents, void* user) {
      auto* s = static_cast<Slow*>(user);
      if (revents == 0 && s->calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  } slow;
  ASSERT_TRUE(vorn::watchFd(p.r, POLLIN, Slow::cb, &slow));
  std::atomic<bool> done{false}, rescued{false};
  std::thread rescue([&] {  // ends a wrongly endless wait
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) rescued = ::write(p.w, "!", 1) == 1;
  });
  UINT_PTR t = SetTimer(nullptr, 0, 10, nullptr);
  MSG m{};
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  done = true;
  rescue.join();
  EXPECT_FALSE(rescued) << "the wait blocked past the timer's expiry";
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, t);
  KillTimer(nullptr, t);
  vorn::unwatchFd(p.r);
}

// A thread whose timer falls due again before each tick is handled never waits: the pre-wait
// checks still run before every tick (a display shows what the thread drew), and what they post
// comes before the tick.
TEST(Watch, PreWaitCheckRunsBeforeEveryTimerTickOfABusyThread) {
  vorn::clock::VirtualClock vc;
  Pipe p;
  Source s;
  ASSERT_TRUE(vorn::watchFd(p.r, POLLIN, Source::cb, &s));
  UINT_PTR t = SetTimer(nullptr, 0, 10, nullptr);
  vorn::clock::advance(10);
  std::vector<UINT> got;
  MSG m{};
  for (int i = 0; i < 6; ++i) {
    if (i == 3) s.held = 1;
    ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
    got.push_back(m.message);
    vorn::clock::advance(15);  // handling the message takes longer than the timer's period
  }
  EXPECT_EQ(got, (std::vector<UINT>{WM_TIMER, WM_TIMER, WM_TIMER, kHeld, WM_TIMER, WM_TIMER}));
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), short(0)), 6);
  KillTimer(nullptr, t);
  vorn::unwatchFd(p.r);
}
