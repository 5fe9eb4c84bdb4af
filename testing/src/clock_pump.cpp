// The clock pump and the stepping helpers of the virtual clock.
#include "vorn_testing/clock_pump.h"

#include <chrono>

#include "win/clock.h"

namespace vorn::testing {

// The thread uses run_ and steps_ through this; both are declared before thread_, so they are
// initialised before it starts.
ClockPump::ClockPump(uint32_t stepMs, uint32_t realMs) {
  thread_ = std::thread([this, stepMs, realMs] {
    while (run_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(realMs));
      vorn::clock::advance(stepMs);
      steps_.fetch_add(1);
    }
  });
}

ClockPump::~ClockPump() { stop(); }

// The joinable test lets the destructor call this again after an explicit stop. Once it returns,
// the pump makes no further step.
void ClockPump::stop() {
  run_.store(false);
  if (thread_.joinable()) thread_.join();
}

// The limit is checked between whole steps: with stepMs 10 and limitMs 25, done() is tested at 0,
// 10, 20 and 30 before giving up.
bool advanceUntil(const std::function<bool()>& done, uint32_t stepMs, uint64_t limitMs, uint32_t realMs) {
  for (uint64_t passed = 0;; passed += stepMs) {
    if (done()) return true;
    if (passed >= limitMs) return false;
    vorn::clock::advance(stepMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(realMs));
  }
}

bool waitReal(const std::function<bool()>& done, uint32_t realLimitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realLimitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorn::testing
