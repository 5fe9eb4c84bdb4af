// The simulated tracker as Qtune sees it, driven with plain sockets: controller state, status
// bits, timed streams on the process clock, and the fault knobs.
#include <poll.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sim_client.h"
#include "simtcu/controller.h"
#include "simtcu/tune_state.h"
#include "win/clock.h"

using namespace vorn::simtcu;
using namespace simtcu_test;

namespace {

// Runs the controller with its tune instrument attached and checks it from both sides: commands go
// in over a socket, while parameters, status bits and counters are read directly from the objects.
// Two kinds of time meet here. Streamed records fall due on the virtual clock, which the tests
// advance, while socket waits run in real time, so a test moves the clock first and then allows
// the bytes a moment to arrive.
class TuneStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The instrument is attached before the controller starts to accept clients.
    inst = attachTuneInstrument(tcu);
    ASSERT_TRUE(tcu.start()) << tcu.error();
  }
  // Bytes that arrive on fd within ms of real time.
  static std::string readFor(int fd, int ms) {
    std::string out;
    char b[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The wait begins anew after each piece, so the call ends after ms of silence, or earlier
      // when the peer closes.
      if (::poll(&p, 1, ms) != 1) break;
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
  // Starts RETR of the measurement data; returns the data connection.
  int startMeasure(Client& c, int& listener) {
    // The caller closes both the returned connection and the listener; the result is -1 when the
    // controller did not connect in time.
    uint16_t port;
    listener = listenLoopback(port);
    EXPECT_EQ(c.ask("PORT " + hostPort(port) + "\r\n"), "200 PORT command successful");
    c.send("RETR \\OPERS\\MEASURE\\MEASURE.DAT\r\n");
    EXPECT_EQ(c.line().substr(0, 3), "150");
    return acceptWithin(listener);
  }

  vorn::clock::VirtualClock clock;
  Controller tcu;
  std::shared_ptr<TuneInstrument> inst;
};

TEST_F(TuneStateTest, ParametersQtuneReadsAreHeld) {
  for (uint32_t id : {3u, 4u, 5u, 331u, 332u, 333u, 65u, 68u, 88u, 89u, 90u, 122u, 123u, 124u, 399u, 402u, 162u,
                      225u, 336u, 337u, 338u, 339u, 340u, 403u, 343u, 344u, 345u, 346u, 347u, 348u, 404u, 7u, 8u,
                      9u, 10u, 85u, 86u, 40u, 87u, 6u, 41u, 54u, 67u, 52u, 64u, 53u, 66u, 51u, 63u, 39u, 38u, 110u})
    EXPECT_TRUE(tcu.param(id).has_value()) << id;
  // The home group is the raw observation of the home nest (µm and arc seconds).
  EXPECT_NEAR(tcu.param(90)->asDouble(), kHomeDistance * 1e6, 1.0);
  // 4.848e-6 is one arc second in radians, which brings the parameter to the unit of
  // kHomeElevation.
  EXPECT_NEAR(tcu.param(89)->asDouble() * 4.84813681109536e-6, kHomeElevation, 1e-3);
}

TEST_F(TuneStateTest, TargetParameterAndBackSightBitFollowCommands) {
  Client c(tcu.port());
  c.login();
  EXPECT_EQ(c.ask("target MIRROR\r\n").substr(0, 3), "200");
  EXPECT_EQ(tcu.param(68)->asInt(), 1);
  EXPECT_EQ(c.ask("target SMR_1_2\r\n").substr(0, 3), "200");
  EXPECT_EQ(tcu.param(68)->asInt(), 2);
  EXPECT_EQ(c.ask("backsight\r\n").substr(0, 3), "200");
  // Each backsight turns the head over, so bit 0x40 is set by the first and cleared by the second.
  EXPECT_EQ(tcu.status() & 0x40, 0x40);
  EXPECT_EQ(c.ask("backsight\r\n").substr(0, 3), "200");
  EXPECT_EQ(tcu.status() & 0x40, 0);
  EXPECT_EQ(c.ask("savecfg\r\n").substr(0, 3), "200");
  EXPECT_EQ(inst->saves(), 1);
}

TEST_F(TuneStateTest, HomeWithoutTargetAndFindRetroThatNeverLocks) {
  Client c(tcu.port());
  c.login();
  EXPECT_EQ(c.ask("servo ON\r\n").substr(0, 3), "200");
  // Bit 0x10 means locked on a target; switching the servo on does not set it.
  EXPECT_EQ(tcu.status() & 0x10, 0);
  inst->setHomeWithoutTarget(true);
  EXPECT_EQ(c.ask("home FRONT\r\n").substr(0, 3), "200");
  EXPECT_EQ(tcu.status() & 0x10, 0);
  inst->setHomeWithoutTarget(false);
  inst->setFindNeverLocks(true);
  // The command still answers ok, so only the status bit tells a client that nothing was found.
  EXPECT_EQ(c.ask("fr 0.08\r\n"), "200 Command ok");
  EXPECT_EQ(tcu.status() & 0x10, 0);
  inst->setFindNeverLocks(false);
  EXPECT_EQ(c.ask("home FRONT\r\n").substr(0, 3), "200");
  // With both knobs off again the same home command locks, which shows that the knobs caused the
  // earlier results.
  EXPECT_EQ(tcu.status() & 0x10, 0x10);
}

TEST_F(TuneStateTest, LoginRefusedATimesCountThenAccepted) {
  Reply refuse = Reply::custom("530 Login incorrect");
  // The reply serves two USER commands and then gives way to the normal answer, so the third
  // client logs in.
  refuse.uses = 2;
  tcu.setReply("USER", refuse);
  for (int i = 0; i < 2; ++i) {
    Client c(tcu.port());
    // The greeting is read by hand because login() would insist on a 230.
    EXPECT_EQ(c.line().substr(0, 4), "210 ");
    EXPECT_EQ(c.ask("USER SUPERVIS\r\n"), "530 Login incorrect");
    ::shutdown(c.fd(), SHUT_RDWR);
  }
  Client c(tcu.port());
  c.login();
}

// A timed sequence sends one record per interval of the process clock until "abor".
TEST_F(TuneStateTest, TimedStreamFollowsTheClockUntilAbort) {
  Client c(tcu.port());
  c.login();
  // Homing locks the head, which is why the streamed records below carry status 0.
  EXPECT_EQ(c.ask("home FRONT\r\n").substr(0, 3), "200");
  EXPECT_EQ(store(c, "\\OPERS\\MEASURE\\NTH_WAIT.ARG", "TYPE=TIME\r\nMAXOBS=-1\r\nTIME=0.1\r\nCLEVEL=2\r\n"),
            "210 Transfer complete");
  int listener;
  const int data = startMeasure(c, listener);
  ASSERT_GE(data, 0);
  EXPECT_EQ(readFor(data, 100).size(), 0u);  // nothing is due before the clock moves
  // At one record per 100 ms, 350 ms makes those at 100, 200 and 300 ms due: three records of 36
  // bytes.
  vorn::clock::advance(350);
  std::string got;
  // The records may come in pieces, so reading repeats up to 50 times with 20 ms waits, about a
  // second if nothing arrives.
  for (int i = 0; i < 50 && got.size() < 3 * 36; ++i) got += readFor(data, 20);
  EXPECT_EQ(got.size(), 3u * 36);
  uint16_t status;
  // The status follows the 2-byte kind at the start of a record.
  std::memcpy(&status, got.data() + 2, 2);
  EXPECT_EQ(status, 0);
  c.send("abor\r\n");
  EXPECT_EQ(c.line(), "210 Transfer aborted");
  EXPECT_EQ(inst->streamedRecords(), 3);
  ::close(data);
  ::close(listener);
}

TEST_F(TuneStateTest, TimedStreamEndsByItselfWithTheKnob) {
  inst->setStreamEndsAfter(2);
  Client c(tcu.port());
  c.login();
  EXPECT_EQ(store(c, "\\OPERS\\MEASURE\\NTH_WAIT.ARG", "TYPE=TIME\r\nMAXOBS=-1\r\nTIME=0.2\r\nCLEVEL=2\r\n"),
            "210 Transfer complete");
  int listener;
  const int data = startMeasure(c, listener);
  ASSERT_GE(data, 0);
  // Five records of 200 ms would fit into this second, but the knob ends the stream after two.
  vorn::clock::advance(1000);
  // The read ends when the controller closes the data connection; no abort is sent here.
  EXPECT_EQ(readAll(data).size(), 2u * 36);
  EXPECT_EQ(c.line(), "210 Transfer complete");
  ::close(data);
  ::close(listener);
}

}  // namespace
