// Waiting on a condition with a time-out measured on the platform clock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "win/clock.h"

namespace vorn::engine {

// Waits on cv (lock held) until pred() holds or timeoutMs passes on the platform clock; a
// negative time-out waits without limit. On the virtual clock the thread sleeps in short real
// slices and watches the clock, which only another thread moves. True when pred() holds.
template <class Pred>
bool waitOnClock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int32_t timeoutMs,
                 Pred pred) {
  if (timeoutMs < 0) {
    cv.wait(lock, pred);
    return true;
  }
  const uint64_t deadline = vorn::clock::nowMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    if (pred()) return true;
    const uint64_t now = vorn::clock::nowMs();
    if (now >= deadline) return false;
    const auto slice = vorn::clock::isVirtual() ? std::chrono::milliseconds(1)
                                                : std::chrono::milliseconds(deadline - now);
    cv.wait_for(lock, slice);
  }
}

}  // namespace vorn::engine
