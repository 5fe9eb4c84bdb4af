// Shared set-up of the protocol tests: the simulated controller on an ephemeral port, the
// virtual clock, the hidden window classes, and pumping the test thread's messages.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/command_connection.h"
#include "net/data_connection.h"
#include "net/message_port.h"
#include "engine/qlink_servs.h"
#include "net/tcp_socket.h"
#include "simtcu/controller.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/message.h"

namespace prototest {

// Pumps until done() holds; false after realMs of real time.
inline bool pumpUntil(const std::function<bool()>& done, int realMs = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    win::MSG m;
    if (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) {
      win::TranslateMessage(&m);
      win::DispatchMessage(&m);
    } else {
      win::WaitMessage();
    }
  }
  return true;
}

// Pumps for a stretch of virtual time (late lines and timers get their chance).
inline void pumpFor(uint64_t virtualMs) {
  const uint64_t end = vorn::clock::nowMs() + virtualMs;
  pumpUntil([&] { return vorn::clock::nowMs() >= end; });
}

// Completion record of one engine operation, counting its callbacks.
struct Done {
  ASYNC_RESULT result{};
  ASYNC_BLOCK block{&result, nullptr, 0, 1};
  asyncS rec{&Done::callback, &block, this};
  int calls = 0;
  static void callback(asyncS* a) { static_cast<Done*>(a->user)->calls++; }
  void expect(int reason, int code) const {
    EXPECT_EQ(result.reason, reason);
    EXPECT_EQ(result.code, code);
  }
};

// Completion of the command connection's exchanges.
struct Completions {
  int calls = 0, records = 0;
  CB_REASON reason = -1;
  TKR_STATUS status = -1;
  static void routine(CB_REASON r, TKR_STATUS s, intptr_t arg) {
    auto* c = reinterpret_cast<Completions*>(arg);
    if (r == CB_RECORD) {
      ++c->records;
      return;
    }
    ++c->calls;
    c->reason = r;
    c->status = s;
  }
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tcu.start()) << tcu.error();
    usePort(tcu.port());
    qlink::winsockStart();
    // Each test process starts its local ports elsewhere in the range.
    qlink::setNextLocalPort(static_cast<uint16_t>(qlink::kFirstLocalPort + getpid() % 900));
    ASSERT_EQ(qlink::CommandConnection::registerClass(), 0);
    ASSERT_EQ(qlink::DataConnection::registerClass(), 0);
    ASSERT_EQ(qlink::MessagePort::registerClass(), 0);
    QLINKServs::qlinkServsInit();
  }
  void TearDown() override { tcu.stop(); }

  static void usePort(uint16_t port) { setenv("VORN_TCU_PORT", std::to_string(port).c_str(), 1); }
  // A data port of this test process alone, outside the range the local port counter draws from
  // (test programs running side by side draw there) and below the ephemeral ports, for tests whose
  // transfers must find the port free again.
  static uint16_t ownDataPort() { return static_cast<uint16_t>(20000 + getpid() % 1200 * 10); }

  // A logged-in engine.
  std::unique_ptr<QLINKServs> loggedInEngine() {
    auto e = std::make_unique<QLINKServs>();
    e->setEnvironment(0, nullptr);
    Done& d = login;
    EXPECT_EQ(e->connect("127.0.0.1", "SUPERVIS", "", d.rec), QLINK_OK);
    EXPECT_TRUE(pumpUntil([&] { return d.calls > 0; }));
    d.expect(0, 0);
    EXPECT_TRUE(e->connectedFlag());
    return e;
  }

  Done login;  // lives as long as the engines of a test
  vorn::testing::TempDir dir;
  vorn::clock::VirtualClock clock;
  vorn::simtcu::Controller tcu;
};

}  // namespace prototest
