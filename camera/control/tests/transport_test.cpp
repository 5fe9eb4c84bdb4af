// Worker threads, events, sleeps, locks, the WinSock check and the socket calls they stand on.
#include "vorn/control/transport.h"

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "vorn_testing/clock_pump.h"
#include "win/clock.h"
#include "win/winsock.h"

namespace vorn::control {
namespace {

using vorn::testing::waitReal;

TEST(Priority, LevelsAndClassesOfTheScale) {
  struct Case {
    uint32_t priority;
    int32_t level;
    ThreadPriorityClass cls;
  };
  const Case cases[] = {
      {0, 0, ThreadPriorityClass::Idle},           {1, 0, ThreadPriorityClass::Idle},
      {3, 0, ThreadPriorityClass::Idle},           {4, 1, ThreadPriorityClass::Idle},
      {51, 6, ThreadPriorityClass::Idle},          {52, 7, ThreadPriorityClass::Lowest},
      {100, 13, ThreadPriorityClass::Lowest},      {108, 14, ThreadPriorityClass::BelowNormal},
      {116, 15, ThreadPriorityClass::Normal},      {128, 16, ThreadPriorityClass::AboveNormal},
      {180, 23, ThreadPriorityClass::Highest},     {188, 24, ThreadPriorityClass::TimeCritical},
      {231, 29, ThreadPriorityClass::TimeCritical}, {255, 30, ThreadPriorityClass::TimeCritical},
      {1000, 30, ThreadPriorityClass::TimeCritical},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Priority_Level(c.priority), c.level) << c.priority;
    EXPECT_EQ(Priority_Class(c.priority), c.cls) << c.priority;
  }
}

int32_t returnSeven(void*) { return 7; }

std::atomic<bool> gEntered{false};
int32_t waitOnEvent(void* user) {
  // Waits without limit; a stop request ends the wait.
  gEntered = true;
  return Event_Wait(static_cast<TransportEvent*>(user), -1) == 0 ? 1 : 2;
}

TEST(WorkerThread, RunsJoinsAndReportsItsExitCode) {
  vorn::clock::VirtualClock clock;
  WorkerThreadDesc d{0, nullptr, 300, returnSeven};
  WorkerThread* w = nullptr;
  ASSERT_EQ(WorkerThread_Create(&w, &d), 0);
  EXPECT_EQ(w->priority, 255u);  // capped
  EXPECT_TRUE(WorkerThread_IsSuspended(w));
  EXPECT_EQ(WorkerThread_Resume(w), -1);  // no thread yet
  EXPECT_EQ(WorkerThread_Join(w, 0, nullptr), 0);  // none runs: at once
  ASSERT_EQ(WorkerThread_Start(w), 0);
  int32_t code = 0;
  EXPECT_EQ(WorkerThread_Join(w, -1, &code), 7);
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(WorkerThread_IsSuspended(w));
  EXPECT_EQ(w->handle, nullptr);
  EXPECT_EQ(WorkerThread_Join(w, 0, nullptr), 0);  // already ended: 0 at once
  EXPECT_EQ(WorkerThread_Stop(w), -1);             // no thread
  ASSERT_EQ(WorkerThread_Start(w), 0);             // a record runs again
  EXPECT_EQ(WorkerThread_Join(w, -1, nullptr), 7);
  EXPECT_EQ(WorkerThread_Destroy(&w), 0);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(WorkerThread_Destroy(&w), -1);
}

// A thread's last steps (here a thread-local object's slow destructor) are over once Join,
// Stop or Destroy says it has ended: no code of the module runs on it after, so the module can
// be unloaded.
struct SlowAtExit {
  ~SlowAtExit() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
};
std::atomic<pid_t> gTid{0};
int32_t endSlowly(void*) {
  thread_local SlowAtExit slow;
  (void)&slow;
  gTid = static_cast<pid_t>(::gettid());
  return 5;
}
bool threadExists(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

TEST(WorkerThread, EndedMeansGoneOnEveryWayOfEnding) {
  vorn::clock::VirtualClock clock;
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    WorkerThreadDesc d{0, nullptr, 128, endSlowly};
    WorkerThread* w = nullptr;
    ASSERT_EQ(WorkerThread_Create(&w, &d), 0);
    gTid = 0;
    ASSERT_EQ(WorkerThread_Start(w), 0);
    ASSERT_TRUE(waitReal([] { return gTid.load() != 0; }));
    const pid_t tid = gTid.load();
    if (way == 0) {
      ASSERT_EQ(WorkerThread_Join(w, -1, nullptr), 5);
    } else if (way == 1) {
      ASSERT_TRUE(waitReal([&] { return WorkerThread_Join(w, 0, nullptr) == 5; }));
      EXPECT_EQ(WorkerThread_Stop(w), -1);  // ended already
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (way != 2) {
      EXPECT_FALSE(threadExists(tid));
    }
    EXPECT_EQ(WorkerThread_Destroy(&w), 0);
    EXPECT_FALSE(threadExists(tid));
  }
}

TEST(WorkerThread, SecondStartIsRefusedAndStopEndsAWaitCooperatively) {
  vorn::clock::VirtualClock clock;
  TransportEvent* e = nullptr;
  ASSERT_EQ(Event_Create(&e, 0), 0);
  WorkerThreadDesc d{4096, e, 128, waitOnEvent};
  WorkerThread* w = nullptr;
  ASSERT_EQ(WorkerThread_Create(&w, &d), 0);
  ASSERT_EQ(WorkerThread_Start(w), 0);
  EXPECT_EQ(WorkerThread_Start(w), -1);
  EXPECT_EQ(WorkerThread_Resume(w), 0);  // resumes once only; harmless
  ASSERT_TRUE(waitReal([] { return gEntered.load(); }));
  const uint64_t before = vorn::clock::nowMs();
  EXPECT_EQ(WorkerThread_Join(w, 0, nullptr), -1);  // still waiting
  EXPECT_EQ(WorkerThread_Stop(w), 0);
  EXPECT_FALSE(w->detached);
  EXPECT_EQ(w->exitCode, 2);  // its wait ended without the event
  EXPECT_EQ(vorn::clock::nowMs(), before);  // nobody moved the clock
  WorkerThread_Destroy(&w);
  Event_Close(e);
}

std::atomic<bool> gRelease{false};
std::atomic<int> gSpins{0};
int32_t ignoreStop(void*) {
  // Never looks at its stop request and never waits on the transport.
  while (!gRelease.load()) {
    ++gSpins;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 3;
}

TEST(WorkerThread, OneThatIgnoresItsStopIsDetachedNotKilled) {
  vorn::clock::VirtualClock clock;
  WorkerThreadDesc d{0, nullptr, 128, ignoreStop};
  WorkerThread* w = nullptr;
  ASSERT_EQ(WorkerThread_Create(&w, &d), 0);
  ASSERT_EQ(WorkerThread_Start(w), 0);
  ASSERT_TRUE(waitReal([] { return gSpins.load() > 0; }));
  {
    vorn::testing::ClockPump pump(20, 1);  // the 500 ms of the stop pass in virtual time
    EXPECT_EQ(WorkerThread_Stop(w), 0);
  }
  EXPECT_TRUE(w->detached);
  EXPECT_EQ(w->handle, nullptr);
  EXPECT_EQ(WorkerThread_Destroy(&w), 0);  // frees the record, not what the thread uses
  const int spins = gSpins.load();
  EXPECT_TRUE(waitReal([&] { return gSpins.load() > spins + 5; }));  // still alive
  gRelease = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it ends on its own state
}

TEST(WorkerThread, SetPriorityStoresAndApplies) {
  TransportEvent* e = nullptr;
  ASSERT_EQ(Event_Create(&e, 0), 0);
  WorkerThreadDesc d{0, e, 128, waitOnEvent};
  WorkerThread* w = nullptr;
  ASSERT_EQ(WorkerThread_Create(&w, &d), 0);
  EXPECT_EQ(WorkerThread_SetPriority(w, 40), 0);  // no thread: stored
  EXPECT_EQ(w->priority, 40u);
  ASSERT_EQ(WorkerThread_Start(w), 0);
  EXPECT_EQ(WorkerThread_SetPriority(w, 4), 0);  // lowering is always allowed
  EXPECT_EQ(w->priority, 4u);
  Event_Set(e);
  EXPECT_EQ(WorkerThread_Join(w, 5000, nullptr), 1);
  WorkerThread_Destroy(&w);
  Event_Close(e);
}

TEST(Event, AutoResetWaitsOnTheVirtualClock) {
  vorn::clock::VirtualClock clock;
  TransportEvent* e = nullptr;
  ASSERT_EQ(Event_Create(&e, 1), 0);
  EXPECT_EQ(Event_Wait(e, 0), 0);   // initially signalled
  EXPECT_EQ(Event_Wait(e, 0), -1);  // reset by the wait
  EXPECT_EQ(Event_Set(e), 0);
  EXPECT_EQ(Event_Wait(e, 100), 0);
  // A wait with a time-out ends only when another thread moves the clock past it.
  std::atomic<int> result{99};
  std::atomic<bool> started{false};
  std::thread t([&] {
    started = true;
    result = Event_Wait(e, 15000);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 99);
  vorn::clock::advance(14999);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 99);
  vorn::clock::advance(1);
  // A loaded host may begin the wait late: the clock moves on until it ends.
  for (int i = 0; i < 100 && result == 99; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (result == 99) vorn::clock::advance(15000);
  }
  t.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(Event_Wait(nullptr, 0), -1);
  EXPECT_EQ(Event_Set(nullptr), -1);
  EXPECT_EQ(Event_Close(e), 0);
}

TEST(Event, SleepNeverMovesTheClock) {
  vorn::clock::VirtualClock clock;
  std::atomic<bool> started{false}, done{false};
  const uint64_t t0 = vorn::clock::nowMs();
  std::thread t([&] {
    started = true;
    Transport_Sleep(40);
    done = true;
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(vorn::clock::nowMs(), t0);
  // A loaded host may start the sleep only after a first move: the clock moves on until it ends.
  for (int i = 0; i < 100 && !done; ++i) {
    vorn::clock::advance(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(Lock, CodesAndRecursion) {
  TransportLock* l = nullptr;
  EXPECT_EQ(Lock_Create(&l), 0);
  EXPECT_EQ(Lock_Enter(l), 0);
  EXPECT_EQ(Lock_Enter(l), 0);
  EXPECT_EQ(Lock_Leave(l), 0);
  EXPECT_EQ(Lock_Leave(l), 0);
  EXPECT_EQ(Lock_Delete(&l), 0);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(Lock_Delete(&l), 3);
}

TEST(WinSock, CheckKeepsExactlyTwoPointZero) {
  EXPECT_EQ(Net_CheckWinSock(), 0);
  win::WSACleanup();
}

}  // namespace
}  // namespace vorn::control
