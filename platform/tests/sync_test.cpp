// Events, WaitForSingleObject, MsgWaitForMultipleObjects on the virtual clock, registered messages.
#include "win/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "win/clock.h"
#include "win/handles.h"

using namespace win;

namespace {

// Exercises event objects, single and message-aware waits, and registered window messages. Tests
// that measure time hold a VirtualClock, so a time-out is read as an exact tick difference and
// costs little real time, while the tests that race threads run without one. A message-aware wait
// on n handles answers WAIT_OBJECT_0 + n for queue input, so with one handle a result of
// WAIT_OBJECT_0 + 1 means a message and WAIT_OBJECT_0 means the event. Other threads set events or
// send messages, and the test thread waits and then looks at its queue.
constexpr UINT kMsg = WM_USER + 7;

// One row per reset mode: with manual FALSE the first wait consumes the signal and second is
// WAIT_TIMEOUT; with TRUE the signal stays and second is WAIT_OBJECT_0.
struct EventCase {
  BOOL manual;
  BOOL initial;
  DWORD second;  // the second wait after one signal
};

TEST(Events, AutoAndManualResetAndClose) {
  vorn::clock::VirtualClock vc;
  // Taken before the first event exists, so the comparison after the loop shows that both rounds
  // gave their handle back.
  const uint32_t before = vorn::handleCount();
  const EventCase cases[] = {{FALSE, TRUE, WAIT_TIMEOUT}, {TRUE, TRUE, WAIT_OBJECT_0}};
  for (const auto& c : cases) {
    HANDLE e = CreateEvent(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.second);
    // Must succeed in the auto-reset row too, where the first wait has already cleared the event.
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(e));
    // The value in e is stale from here on, so a second close, a set and a wait must all fail; the
    // wait says WAIT_FAILED, not WAIT_TIMEOUT.
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(vorn::handleCount(), before);
}

TEST(Events, AutoResetReleasesOneWaiterPerSignal) {
  HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woke{0};
  std::thread a([&] { woke += WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0; });
  std::thread b([&] { woke += WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0; });
  // Works whether or not the threads are blocked yet, as the signal stays until one wait takes it.
  SetEvent(e);
  while (woke.load() < 1) std::this_thread::yield();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the signal went to one waiter
  EXPECT_EQ(woke.load(), 1);
  // Sent only after the first wake was seen: two sets of an untaken auto-reset event leave one
  // signal, and one join would then hang.
  SetEvent(e);
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
  CloseHandle(e);
}

TEST(Waits, TimeOutAtTheVirtualDeadlineWithoutRealTime) {
  vorn::clock::VirtualClock vc;
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  const auto real = std::chrono::steady_clock::now();
  uint64_t t0 = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(e, 600000), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64(), t0 + 600000);
  t0 = GetTickCount64();
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 700, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64(), t0 + 700);
  t0 = GetTickCount64();
  // With a count of 0 the array may be null, and the call waits for queue input alone.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 300000, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64(), t0 + 300000);
  // The waits add up to 600000 + 700 + 300000 = 900700 ms of virtual time.
  EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(60));  // not 15 minutes
  CloseHandle(e);
}

TEST(Waits, MsgWaitGivesTheEventThenPostedAndSentMessages) {
  vorn::clock::VirtualClock vc;
  HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  WNDCLASS wc{};
  // Static because the window procedure must convert to a plain function pointer and so cannot
  // capture.
  static std::atomic<int> handled{0};
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kMsg) return ++handled, 42;
    return DefWindowProc(h, m, w, l);
  };
  wc.lpszClassName = "VornSyncTest";
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND hwnd = CreateWindow("VornSyncTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  const DWORD me = GetCurrentThreadId();
  MSG msg;

  // The event, set by another thread.
  std::thread setter([&] { SetEvent(e); });
  // This takes the auto-reset signal, so the later waits on e can end only through the queue or by
  // time-out.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
  setter.join();

  // A message posted by another thread.
  std::thread poster([&] { PostThreadMessage(me, kMsg, 1, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  // Still new until the thread looks at its queue; after a look it no longer ends a wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 500, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, kMsg);

  // A message sent by another thread: the wait returns, the next peek handles it.
  std::atomic<LRESULT> reply{0};
  // SendMessage blocks its thread until the procedure has run on this one, so joining before the
  // peek below would deadlock.
  std::thread sender([&] { reply = SendMessage(hwnd, kMsg, 2, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(handled.load(), 0);
  // FALSE although it did work: the peek runs the procedure for the sent message, then finds no
  // posted one to return.
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  sender.join();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(reply.load(), 42);

  // Without a wake mask the queue does not end the wait.
  PostThreadMessage(me, kMsg, 3, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 100, 0), WAIT_TIMEOUT);

  // A timer of the thread ends the wait when it falls due.
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  // The queue was emptied first, or the message left over from the mask check could end the wait
  // in place of the timer.
  const uint64_t t0 = GetTickCount64();
  UINT_PTR timer = SetTimer(nullptr, 0, 250, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  // The clock stops at the nearer deadline, the timer's 250 ms, not at the wait's 10000 ms.
  EXPECT_EQ(GetTickCount64(), t0 + 250);
  KillTimer(nullptr, timer);

  DestroyWindow(hwnd);
  CloseHandle(e);
}

// Races the pong signal against the emptying of the queue. The waits have no limit, so a lost
// signal shows as a hang, not as a failed check.
TEST(Waits, NoSignalIsLostWhileTheQueueIsLookedAt) {
  HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const DWORD me = GetCurrentThreadId();
  MSG msg;
  // A first look gives this thread a message queue before the peer posts to it.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  constexpr int kRounds = 3000;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      WaitForSingleObject(ping, INFINITE);
      if (i % 3 == 0) PostThreadMessage(me, kMsg, i, 0);
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    for (;;) {
      DWORD r = MsgWaitForMultipleObjects(1, &pong, FALSE, INFINITE, QS_ALLINPUT);
      // A message of this round may still be queued here; it costs a later round one more pass.
      if (r == WAIT_OBJECT_0) break;
      ASSERT_EQ(r, WAIT_OBJECT_0 + 1);
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      }
    }
  }
  peer.join();
  CloseHandle(ping);
  CloseHandle(pong);
}

TEST(Waits, WaitAllAndBadArguments) {
  // The first is auto-reset and set, the second manual-reset and unset, so a wait for both cannot
  // succeed yet.
  HANDLE e[2] = {CreateEvent(nullptr, FALSE, TRUE, nullptr), CreateEvent(nullptr, TRUE, FALSE, nullptr)};
  EXPECT_EQ(MsgWaitForMultipleObjects(2, e, TRUE, 0, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);  // not taken by the failed wait-all
  SetEvent(e[0]);
  SetEvent(e[1]);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, e, TRUE, 0, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);  // auto-reset taken
  EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_OBJECT_0);  // manual stays set
  HANDLE bad[2] = {e[0], reinterpret_cast<HANDLE>(uintptr_t{0x1234})};
  EXPECT_EQ(MsgWaitForMultipleObjects(2, bad, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The queue takes one of the MAXIMUM_WAIT_OBJECTS places, so this count is one too many. It has
  // to be refused before the handles are read, as e holds two.
  EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, e, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(e[0]);
  CloseHandle(e[1]);
}

TEST(RegisteredMessages, OneNumberPerNameAcrossThreadsAndCase) {
  UINT a = RegisterWindowMessage("VornSyncTest_Request");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  // A plain UINT is enough, as join orders the thread's write before the read.
  UINT other = 0;
  std::thread t([&] { other = RegisterWindowMessage("vornsynctest_REQUEST"); });
  t.join();
  EXPECT_EQ(other, a);
  UINT b = RegisterWindowMessage("VornSyncTest_Reply");
  EXPECT_NE(b, a);
  EXPECT_GE(b, 0xC000u);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
}

}  // namespace
