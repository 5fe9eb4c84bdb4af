// Moves the virtual clock for tests whose threads wait on it while real sockets carry data.
//
// Worker threads sleep on the platform clock and never move it; a test that wants seconds of
// virtual time to pass while loopback peers exchange bytes runs a pump: a thread that steps the
// clock by `stepMs` after every `realMs` of real time. Alternatively the test steps the clock
// itself until a condition holds (advanceUntil).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace vorn::testing {

class ClockPump {
 public:
  // Starts stepping at once (the virtual clock must be installed).
  explicit ClockPump(uint32_t stepMs = 10, uint32_t realMs = 1);
  ~ClockPump();  // stops
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;
  void stop();
  uint64_t steps() const { return steps_.load(); }

 private:
  std::atomic<bool> run_{true};
  std::atomic<uint64_t> steps_{0};
  std::thread thread_;
};

// Steps the virtual clock by stepMs, with a real pause of realMs after each step, until done()
// holds or limitMs of virtual time have passed; done() is also tested before the first step.
// True when done() held.
bool advanceUntil(const std::function<bool()>& done, uint32_t stepMs = 10, uint64_t limitMs = 60000,
                  uint32_t realMs = 1);

// An upper bound in virtual time for a wait that a pump drove since realStart: idleBound on an idle
// host; on a loaded one a worker kept off the processor wakes late while the pump moves on, so the
// bound grows to what the pump can have moved in the real time taken (stepMs a step, a real pause
// of at least 1 ms after each).
inline uint64_t pumpedBound(uint64_t idleBound, uint32_t stepMs, std::chrono::steady_clock::time_point realStart) {
  const auto realMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart).count();
  return std::max<uint64_t>(idleBound, uint64_t(stepMs) * static_cast<uint64_t>(realMs));
}

// Waits in real time (1 ms slices) until done() holds, up to realLimitMs; the clock stands.
bool waitReal(const std::function<bool()>& done, uint32_t realLimitMs = 5000);

}  // namespace vorn::testing
