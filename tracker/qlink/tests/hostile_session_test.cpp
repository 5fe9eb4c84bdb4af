// Sessions against a scripted controller: refused logins, reads and a logout that get no
// answer, measurement data that do not fit the request, and the measurement start's rules.
#include <atomic>
#include <chrono>
#include <thread>

#include "hostile_peer.h"
#include "session_support.h"

namespace {

using hostile::Peer;
using sessiontest::pumpUntil;

constexpr uint64_t kTimeoutMs = 30000;
constexpr int kNotConnected = QLINK_ERR_ENGINE + 1;  // the engine's "not connected"
constexpr int kBusy = QLINK_ERR_ENGINE + 16;         // the engine's "busy"
constexpr const char* kMeasureData = "\\OPERS\\MEASURE\\MEASURE.DAT";

class HostileSessionTest : public sessiontest::SessionTest {
 protected:
  // A session logged in at the peer.
  int loggedInAt(Peer& p) {
    usePort(p.port());
    return loggedIn();
  }
  // Holds the reply to the command until release is set (at most 5 s of real time).
  static Peer::Handler held(std::atomic<bool>& release) {
    return [&release](Peer& p, const std::string&) {
      for (int i = 0; i < 5000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      p.line("200 Command ok");
    };
  }
  void setUpMeasurement(int h, uint32_t maxObs) {
    ASSERT_EQ(qlinkSetMeas1stNONE(h), 0);
    ASSERT_EQ(qlinkSetMeasNthARGS(h, maxObs, 0, 1000, QLINK_LEVEL_RAW), 0);
    ASSERT_EQ(qlinkSetMeasNthNONE(h), 0);
  }
};

// The session's own reads and the logout end within the exchange time-out when the controller
// stops answering, and leave the session logged out.
TEST_F(HostileSessionTest, InternalReadsAndLogoutEndWithinTheirTimeOut) {
  writeIni("[TRACKER]\nTEMPCOMP_ON=1\nS10234=" + configPath + "\n");
  struct Case {
    const char* what;
    const char* prefix;
    std::function<void(int h)> call;
  };
  const Case cases[] = {
      {"qlinkGetTCUVersion", "RETR \\data\\params.dat",
       [](int h) {
         char text[32] = {};
         EXPECT_EQ(qlinkGetTCUVersion(h, text, sizeof text), 0);
         EXPECT_STREQ(text, "1.0.1");
         EXPECT_EQ(qlinkGetLastError(h), QLINK_ERR_TIMEOUT);
       }},
      {"qlinkIsADMPresent", "RETR \\data\\params.dat",
       [](int h) {
         EXPECT_EQ(qlinkIsADMPresent(h), 0);
         EXPECT_EQ(qlinkGetLastError(h), QLINK_ERR_TIMEOUT);
       }},
      {"the temperature check of qlinkMeasure", "RETR \\data\\params.dat",
       [this](int h) {
         setUpMeasurement(h, 1);
         EXPECT_EQ(qlinkMeasure(h, "BIN"), kNotConnected);
       }},
      {"qlinkBacksight (its internal measurement)", "RETR \\OPERS\\MEASURE\\MEASURE.DAT",
       [](int h) { EXPECT_EQ(qlinkBacksight(h), QLINK_ERR_TIMEOUT); }},
      {"qlinkLogout", "QUIT",
       [](int h) {
         EXPECT_EQ(qlinkLogout(h), 0);
         EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), QLINK_ERR_TIMEOUT);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    const int h = loggedInAt(peer);
    // Silent once: a data connection opened and kept quiet, else no answer at all.
    std::atomic<int> dataFd{-1};
    auto once = std::make_shared<std::atomic<bool>>(false);
    peer.on(c.prefix, [&dataFd, once](Peer& p, const std::string& l) {
      if (once->exchange(true)) return p.standard(l);
      if (l.rfind("RETR \\OPERS", 0) == 0) {
        p.line("150 Opening data connection");
        dataFd = p.connectData();
      }
    });
    const uint64_t t0 = vorn::clock::nowMs();
    c.call(h);
    const uint64_t took = vorn::clock::nowMs() - t0;
    EXPECT_GE(took, kTimeoutMs);
    EXPECT_LT(took, kTimeoutMs + 10000);
    EXPECT_EQ(qlinkGetStatus(h, nullptr), 0);
    EXPECT_EQ(qlinkWakeup(h), kNotConnected);
    EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 0);  // a new login follows
    Peer::closeFd(dataFd);
  }
}

// A refused login is reported at once with the refusal's code; a 230 line that no USER line
// asked for does not log in.
TEST_F(HostileSessionTest, ARefusedLoginEndsAtOnce) {
  const std::string loggedIn = std::string(Peer::kLoggedIn) + "\r\n";
  struct Case {
    const char* what;
    std::string greeting;
    const char* user;  // the reply to USER, nullptr for none
    int result;
  };
  const Case cases[] = {
      {"421 greeting", "421 Too many users\r\n", nullptr, QLINK_ERR_ENGINE + 421},
      {"530 to USER", "210 Controller ready\r\n", "530 Not logged in", QLINK_ERR_ENGINE + 530},
      {"230 after the refusal", "210 Controller ready\r\n", "530 Not logged in\r\n230 User logged in TC7310 S10234 0000",
       QLINK_ERR_ENGINE + 530},
      {"230 before USER", "210 Controller ready\r\n" + loggedIn, "530 Not logged in", QLINK_ERR_ENGINE + 530},
  };
  // "At once" is under a second of virtual time; a longer grace keeps a slow host's late reply
  // from moving the clock on to a time-out.
  vorn::clock::setGraceMs(250);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    peer.setGreeting(c.greeting);
    if (c.user) peer.on("USER", hostile::reply(c.user));
    usePort(peer.port());
    const int h = session();
    const uint64_t t0 = vorn::clock::nowMs();
    EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), c.result);
    EXPECT_LT(vorn::clock::nowMs() - t0, 1000u);
    sessiontest::pumpUntil([] { return false; }, 100);  // late lines get their chance
    EXPECT_EQ(qlinkGetStatus(h, nullptr), 0);
    EXPECT_EQ(qlinkWakeup(h), kNotConnected);
    EXPECT_EQ(peer.seen("PASS"), 0);
  }
}

// Part of a record at the end of the data file, or more records than the maximum observations,
// end the measurement with QLINK_ERR_DATA; the records asked for are kept.
TEST_F(HostileSessionTest, DataThatDoNotFitTheRequestAreReported) {
  const std::string rec = sessiontest::record(QLINK_OBS_RAW, 0.5, 1.2, 3.0);
  struct Case {
    const char* what;
    uint32_t maxObs;
    std::string data;
    int result;
    int records;
  };
  const Case cases[] = {
      {"two records, two asked for", 2, rec + rec, 0, 2},
      {"trailing bytes", 2, rec + rec.substr(0, 10), QLINK_ERR_DATA, 1},
      {"a record more than asked for", 1, rec + rec, QLINK_ERR_DATA, 1},
  };
  Peer peer;
  const int h = loggedInAt(peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.setFile(kMeasureData, c.data);
    setUpMeasurement(h, c.maxObs);
    ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
    EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), c.result);
    EXPECT_EQ(qlinkDataCount(h), c.records);
    char buffer[64];
    while (qlinkGetData(h, buffer, sizeof buffer) > 0) {
    }
  }
}

// The sort of a start is remembered even when the start is refused: the next measurement
// stores its argument files again.
TEST_F(HostileSessionTest, ARefusedDisplayStartCountsAsTheLastSort) {
  Peer peer;
  peer.setFile(kMeasureData, sessiontest::record(QLINK_OBS_RAW, 0.5, 1.2, 3.0));
  std::atomic<bool> release{false};
  peer.on("wakeup", held(release));
  const int h = loggedInAt(peer);
  setUpMeasurement(h, 1);
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  ASSERT_EQ(qlinkSetDisp1stNONE(h), 0);
  ASSERT_EQ(qlinkSetDispNthARGS(h, 1, 0, 1000, QLINK_LEVEL_RAW), 0);
  ASSERT_EQ(qlinkSetDispNthNONE(h), 0);
  ASSERT_EQ(qlinkWakeup(h), 0);
  EXPECT_EQ(qlinkDisplay(h, "BIN"), kBusy);
  release = true;
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  const int stored = peer.seen("STOR \\OPERS\\MEASURE\\");
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_GE(peer.seen("STOR \\OPERS\\MEASURE\\") - stored, 2);
}

// The display list takes the n identifiers given, a 0 among them included.
TEST_F(HostileSessionTest, TheDisplayListTakesTheIdentifiersGiven) {
  Peer peer;
  const std::string rec = sessiontest::record(QLINK_OBS_RAW, 0.5, 1.2, 3.0, 0, {20.5, 0, 7});
  peer.setFile(kMeasureData, rec);
  const int h = loggedInAt(peer);
  setUpMeasurement(h, 1);
  const PARMIDENT ids[] = {65, 0, 66};
  ASSERT_EQ(qlinkSetMeasDisplayARGS(h, 3, ids), 0);
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  char buffer[128];
  EXPECT_EQ(qlinkGetData(h, buffer, sizeof buffer), static_cast<int>(rec.size()));
}

// The temperature check runs at every measurement start, also one refused as busy; it then
// counts as done for its period.
TEST_F(HostileSessionTest, TheTemperatureCheckRunsWhileBusy) {
  writeIni("[TRACKER]\nTEMPCOMP_ON=1\nS10234=" + configPath + "\n");
  Peer peer;
  peer.setFile(kMeasureData, sessiontest::record(QLINK_OBS_RAW, 0.5, 1.2, 3.0));
  peer.setFile("\\data\\params.dat", "65=20.0=2\r\n");
  std::atomic<bool> release{false};
  peer.on("wakeup", held(release));
  const int h = loggedInAt(peer);
  setUpMeasurement(h, 1);
  ASSERT_EQ(qlinkWakeup(h), 0);
  const int reads = peer.seen("RETR \\data\\params.dat");
  EXPECT_EQ(qlinkMeasure(h, "BIN"), kBusy);
  release = true;
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(peer.seen("RETR \\data\\params.dat"), reads);
}

}  // namespace
