// Test client of qdrive: a CTrackerAsync that records its callbacks, a message pump for the
// test's thread, and a fixture with the simulated older controller on loopback.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qdrive.h"
#include "simotcu/controller.h"
#include "tracker_thread.h"
#include "win/clock.h"
#include "win/message.h"

namespace qdrive_test {

struct Event {
  enum Kind { Complete, Data, Block } kind = Complete;
  long code = 0;
  std::vector<TRACKER_DATA_REC> records;
  unsigned long first = 0, second = 0;
};

class Recorder : public CTrackerAsync {
 public:
  size_t dataCount = 0;   // records to keep from each OnOneTimeData
  size_t blockCount = 0;  // records to keep from each OnMeasureData
  std::vector<Event> events;

  void OnCommandComplete(long code) override { events.push_back({Event::Complete, code, {}, 0, 0}); }
  void OnOneTimeData(TRACKER_DATA_REC* records) override {
    events.push_back({Event::Data, 0, {records, records + dataCount}, 0, 0});
  }
  void OnMeasureData(unsigned long first, unsigned long second, TRACKER_DATA_REC* records) override {
    events.push_back({Event::Block, 0, {records, records + blockCount}, first, second});
  }
  size_t count(Event::Kind kind) const {
    size_t n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
  }
  long lastCode() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->kind == Event::Complete) return it->code;
    return -1;
  }
};

// Delivers the messages waiting for the calling thread.
inline void pumpOnce() {
  win::MSG msg;
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
}

// Pumps until pred holds (real-time guard of 10 s against a hang; never a measured time).
inline bool pumpUntil(const std::function<bool()>& pred, int guardMs = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  for (;;) {
    pumpOnce();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Pumps while moving the virtual clock on in steps until pred holds or `limitMs` have passed.
inline bool advanceUntil(const std::function<bool()>& pred, uint64_t stepMs, uint64_t limitMs) {
  uint64_t moved = 0;
  for (;;) {
    pumpOnce();
    if (pred()) return true;
    if (moved >= limitMs) return false;
    vorn::clock::advance(stepMs);
    moved += stepMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Lets the worker reach its next wait (ordering only: a late worker makes a test weaker, never wrong).
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

inline TRACKER_DATA_REC intRec(int32_t v) {
  TRACKER_DATA_REC r{};
  r.l[0] = v;
  return r;
}

class Otcu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(otcu.start()) << otcu.error();
    ::setenv("VORN_OTCU_PORT", std::to_string(otcu.port()).c_str(), 1);
    tracker = std::make_unique<CTracker>(&rec);
  }
  void TearDown() override {
    tracker.reset();
    // A worker still waiting on the controller ends at its time-out.
    EXPECT_TRUE(advanceUntil([] { return vorn::qdrive::liveWorkers() == 0; }, 10000, 600000));
  }

  // Waits for the completion of a request that returned `immediate`; its code.
  long run(long immediate) {
    EXPECT_EQ(immediate, TRACKER_PENDING);
    if (immediate != TRACKER_PENDING) return -1;
    const size_t before = rec.count(Event::Complete);
    EXPECT_TRUE(pumpUntil([&] { return rec.count(Event::Complete) > before; }));
    return rec.lastCode();
  }
  long connectUser() { return run(tracker->Connect(TRACKER_TYPE_USER, "127.0.0.1", "factory", "5071")); }
  long connectSupervisor() { return run(tracker->Connect(TRACKER_TYPE_SUPERVISOR, "127.0.0.1", nullptr, nullptr)); }

  vorn::clock::VirtualClock clock;
  vorn::simotcu::Controller otcu;
  Recorder rec;
  std::unique_ptr<CTracker> tracker;
};

}  // namespace qdrive_test
