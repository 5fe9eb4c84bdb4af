// Waits of the transport on the platform clock, ended early when the calling worker is asked
// to stop.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vorn/control/transport.h"
#include "win/clock.h"

namespace vorn {
bool waitAborted();  // win/winsock_select.h: the calling thread's abort test
}  // namespace vorn

namespace vorn::control::detail {

// Real milliseconds between looks at the clock and at the stop request.
inline constexpr uint64_t kRealSliceMs = 10;

// Waits on cv (lock held) until pred() holds, timeoutMs passes on the platform clock (negative:
// no limit), the calling worker is asked to stop or the thread's abort test holds. True when pred() holds.
template <class Pred>
bool waitOnClock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int32_t timeoutMs, Pred pred) {
  const bool limited = timeoutMs >= 0;
  const uint64_t deadline = vorn::clock::nowMs() + (limited ? static_cast<uint64_t>(timeoutMs) : 0);
  for (;;) {
    if (pred()) return true;
    const uint64_t now = vorn::clock::nowMs();
    if ((limited && now >= deadline) || WorkerThread_StopRequested() || vorn::waitAborted()) return false;
    uint64_t slice = kRealSliceMs;
    if (vorn::clock::isVirtual())
      slice = 1;
    else if (limited)
      slice = std::min(slice, deadline - now);
    cv.wait_for(lock, std::chrono::milliseconds(slice));
  }
}

}  // namespace vorn::control::detail
