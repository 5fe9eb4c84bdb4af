// Critical sections, semaphores, events and waits on the virtual clock; ticks and media time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vorn/engine/sync.h"
#include "win/clock.h"

namespace {

TEST(CritSec, RecursiveAndExclusive) {
  CritSec cs = nullptr;
  ASSERT_EQ(CritSec_Create(&cs), 0);
  ASSERT_EQ(CritSec_Enter(cs), 0);
  ASSERT_EQ(CritSec_Enter(cs), 0);  // the owner enters again
  std::atomic<bool> entered{false};
  std::thread other([&] {
    CritSec_Enter(cs);
    entered = true;
    CritSec_Leave(cs);
  });
  EXPECT_EQ(CritSec_Leave(cs), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);  // still held once
  EXPECT_EQ(CritSec_Leave(cs), 0);
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(CritSec_Delete(&cs), 0);
  EXPECT_EQ(cs, nullptr);
}

TEST(Sync, NullArguments) {
  CritSec cs = nullptr;
  SyncHandle h = nullptr;
  EXPECT_EQ(CritSec_Create(nullptr), 4);
  EXPECT_EQ(CritSec_Enter(nullptr), 4);
  EXPECT_EQ(CritSec_Leave(nullptr), 4);
  EXPECT_EQ(CritSec_Delete(nullptr), 4);
  EXPECT_EQ(CritSec_Delete(&cs), 4);
  EXPECT_EQ(Sema_Create(nullptr, 0, 1), 4);
  EXPECT_EQ(Sema_Release(nullptr), 4);
  EXPECT_EQ(Event_Create(nullptr, 0), 4);
  EXPECT_EQ(Event_Set(nullptr), 4);
  EXPECT_EQ(Sync_Wait(nullptr, 0), 4);
  EXPECT_EQ(Sync_CloseHandle(nullptr), 4);
  EXPECT_EQ(Sync_CloseHandle(&h), 4);
}

TEST(Semaphore, CountsWithinItsMaximum) {
  SyncHandle s = nullptr;
  EXPECT_EQ(Sema_Create(&s, -1, 3), 1);
  EXPECT_EQ(Sema_Create(&s, 4, 3), 1);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(Sema_Create(&s, 1, 2), 0);
  EXPECT_EQ(Sema_Release(s), 0);
  EXPECT_EQ(Sema_Release(s), 2);  // at its maximum
  EXPECT_EQ(Sync_Wait(s, 0), 0);
  EXPECT_EQ(Sync_Wait(s, 0), 0);
  EXPECT_EQ(Sync_Wait(s, 0), 1);
  EXPECT_EQ(Event_Set(s), 2);  // not an event
  EXPECT_EQ(Sync_CloseHandle(&s), 0);
  EXPECT_EQ(s, nullptr);
}

TEST(Event, ResetsWhenAWaitTakesIt) {
  SyncHandle e = nullptr;
  ASSERT_EQ(Event_Create(&e, 1), 0);
  EXPECT_EQ(Sync_Wait(e, 0), 0);
  EXPECT_EQ(Sync_Wait(e, 0), 1);
  EXPECT_EQ(Event_Set(e), 0);
  EXPECT_EQ(Event_Set(e), 0);  // setting twice still wakes one wait
  EXPECT_EQ(Sync_Wait(e, 0), 0);
  EXPECT_EQ(Sync_Wait(e, 0), 1);
  EXPECT_EQ(Sema_Release(e), 2);
  // A waiter without limit wakes when another thread sets the event.
  std::thread setter([e] { Event_Set(e); });
  EXPECT_EQ(Sync_Wait(e, -1), 0);
  setter.join();
  Sync_CloseHandle(&e);
}

TEST(Sync, TimeOutRunsOnTheVirtualClock) {
  vorn::clock::VirtualClock clock;
  SyncHandle e = nullptr;
  ASSERT_EQ(Event_Create(&e, 0), 0);
  std::atomic<int> result{-1};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    result = Sync_Wait(e, 500);
  });
  // The deadline counts from when the wait begins: the clock stays until the waiter runs.
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, -1);  // the waiter does not move the clock
  EXPECT_EQ(vorn::clock::nowMs(), 1000u);
  vorn::clock::advance(499);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, -1);
  vorn::clock::advance(1);
  waiter.join();
  EXPECT_EQ(result, 1);
  // Signalled before the deadline.
  std::thread waiter2([&] { result = Sync_Wait(e, 10000); });
  Event_Set(e);
  waiter2.join();
  EXPECT_EQ(result, 0);
  Sync_CloseHandle(&e);
}

TEST(Tick, ComesFromThePlatformClock) {
  vorn::clock::VirtualClock clock;
  uint32_t t0 = 0, t1 = 0;
  Tick_Get(&t0);
  EXPECT_EQ(t0, 1000u);
  vorn::clock::advance(250);
  Tick_Get(&t1);
  EXPECT_EQ(Tick_Diff(&t0, &t1), 250u);
  Tick_Add(&t1, -250);
  EXPECT_EQ(t1, t0);
}

TEST(Tick, Arithmetic) {
  struct {
    uint32_t earlier, later, diff;
  } const cases[] = {
      {0xFFFFFFF0u, 0x10u, 0x20u},       // spans the wrap
      {100, 50, 0},                      // the later tick is really earlier
      {0, 0x7FFFFFFFu, 0x7FFFFFFFu},     // the largest difference
      {0, 0x80000000u, 0},               // one beyond it
      {7, 7, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tick_Diff(&c.earlier, &c.later), c.diff) << c.earlier << " " << c.later;
  }
  EXPECT_EQ(Tick_Diff(nullptr, &cases[0].later), 0u);
  uint32_t t = 0xFFFFFFFFu;
  Tick_Add(&t, 2);
  EXPECT_EQ(t, 1u);
  Tick_Add(&t, -3);
  EXPECT_EQ(t, 0xFFFFFFFEu);
}

TEST(MediaTime, DifferenceAndConversion) {
  EXPECT_EQ(Time_DiffMs(10, 900, 11, 100, 0), 200);
  EXPECT_EQ(Time_DiffMs(11, 100, 10, 900, 0), -200);
  EXPECT_EQ(Time_DiffMs(10, 0, 10, 500, 40), 460);
  MediaTime t{};
  Time_FromMs(&t, 123456, 1000);
  EXPECT_EQ(t.seconds, 1123u);
  EXPECT_EQ(t.milliseconds, 456u);
  Time_FromMs(&t, 0xFFFFFFFFu, 0);  // unsigned division
  EXPECT_EQ(t.seconds, 4294967u);
  EXPECT_EQ(t.milliseconds, 295u);
}

}  // namespace
