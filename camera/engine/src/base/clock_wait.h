// Waiting on a condition with a time-out measured on the platform clock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vorn/engine/sync.h"
#include "win/clock.h"

namespace vorn::engine {

// Waits on cv (lock held) until pred() holds or the platform clock reaches deadline
// (milliseconds of vorn::clock::nowMs). On the virtual clock the thread sleeps in short real
// slices and watches the clock, which only another thread moves. True when pred() holds.
template <class Pred>
bool waitOnClockUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline,
                      Pred pred) {
  for (;;) {
    if (pred()) return true;
    const uint64_t now = vorn::clock::nowMs();
    if (now >= deadline) return false;
    const auto slice = vorn::clock::isVirtual() ? std::chrono::milliseconds(1)
                                                : std::chrono::milliseconds(deadline - now);
    cv.wait_for(lock, slice);
  }
}

// As waitOnClockUntil, with the deadline timeoutMs after now; a negative time-out waits without
// limit.
template <class Pred>
bool waitOnClock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int32_t timeoutMs,
                 Pred pred) {
  if (timeoutMs < 0) {
    cv.wait(lock, pred);
    return true;
  }
  return waitOnClockUntil(cv, lock, vorn::clock::nowMs() + static_cast<uint64_t>(timeoutMs), pred);
}

// Sync_Wait with an absolute deadline on the platform clock (milliseconds of vorn::clock::nowMs):
// a thread that measured its period from an earlier moment does not oversleep a clock step taken
// meanwhile. 0 when signalled, 1 on time-out.
int32_t syncWaitUntil(SyncHandle handle, uint64_t deadlineMs);

}  // namespace vorn::engine
