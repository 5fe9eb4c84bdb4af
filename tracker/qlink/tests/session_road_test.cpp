// The road of one measurement through the flat interface, against the simulated controller.
#include "session_support.h"

namespace sessiontest {
namespace {

// Drives the library through its flat C interface against the simulated controller of the
// SessionTest fixture. The first test walks one session from login through a command, a
// measurement, parameters and a message line to logout, each step relying on the state left by
// those before. Callbacks are plain functions, so the address of a Calls object travels as their
// user pointer and gathers what they report. The second test covers repeated preparation and a
// second login on the same session.
struct Calls {
  int records = 0, done = 0;
  static void op(int reason, void* user) {
    auto* c = static_cast<Calls*>(user);
    (reason == QLINK_OP_RECORD ? c->records : c->done)++;
  }
  std::vector<unsigned> messages;
  // Kept from the callback because the later ring queries take this pointer, not the session
  // handle.
  void* ring = nullptr;
  static void message(unsigned n, void* ring, void* user) {
    auto* c = static_cast<Calls*>(user);
    c->messages.push_back(n);
    c->ring = ring;
  }
};

TEST_F(SessionTest, RoadOfOneMeasurement) {
  const int h = session();
  Calls calls;
  ASSERT_EQ(qlinkSetOpCallback(h, &Calls::op, &calls), 0);
  ASSERT_EQ(qlinkSetMessageCB(h, &Calls::message, &calls), 0);

  // Login: model, serial and version from the controller; configuration in a model slot.
  ASSERT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 0);
  EXPECT_EQ(calls.done, 0);  // the login's own steps raise no callback
  char model[26] = {}, serial[26] = {};
  EXPECT_EQ(qlinkGetModelSerial(h, model, serial), 15);
  EXPECT_STREQ(model, "TC7310");
  // The fixture's qlink.ini lists the configuration file under this same serial, which ties the
  // simulated controller to the aim parameters used below.
  EXPECT_STREQ(serial, "S10234");
  char version[16] = {};
  EXPECT_EQ(qlinkGetTCUVersion(h, version, sizeof version), 0);
  EXPECT_STREQ(version, "2.7.0A");
  EXPECT_EQ(qlinkTCUModelCapable(h), 1);
  EXPECT_EQ(qlinkAreUsingTCUModel(h), 0);  // 369 holds no model
  EXPECT_EQ(qlinkIsADMPresent(h), 1);
  EXPECT_TRUE(tcu.waitUntil([&] { return tcu.messageConnected(); }));

  // A command visible in the controller's log.
  calls.done = 0;
  ASSERT_EQ(qlinkServo(h, "TRACK"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(tcu.lastCommand(), "servo TRACK");
  EXPECT_EQ(calls.done, 1);

  // First-point plus Nth-point measurement: raw records come back corrected to the targets.
  const std::vector<point> targets = {{2.0, 1.0, 0.5}, {-1.0, 3.0, -0.4}, {0.5, -4.0, 1.2}};
  {
    // Script::retrieve reads measureData under the same mutex when the controller is asked for the
    // measurement file.
    std::lock_guard<std::mutex> g(script->m);
    for (const point& p : targets) {
      const auto raw = rawOf(p);
      // rawOf returns distance, azimuth, elevation, while record takes azimuth, elevation,
      // distance, hence the index order 1, 2, 0.
      script->measureData += record(QLINK_OBS_RAW, raw[1], raw[2], raw[0]);
    }
  }
  // Assigning in place keeps the address registered with both callbacks valid while dropping the
  // earlier counts.
  calls = Calls{};
  ASSERT_EQ(qlinkSetMeas1stNONE(h), 0);
  ASSERT_EQ(qlinkSetMeasNthARGS(h, 3, 0, 1000, QLINK_LEVEL_CORRECTED), 0);
  ASSERT_EQ(qlinkSetMeasNthTIME(h, 0.5), 0);
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  unsigned status = 0;
  EXPECT_EQ(qlinkWaitTillComplete(h, &status), 0);
  EXPECT_EQ(status & 0x8000u, 0u);
  EXPECT_EQ(calls.records, 3);
  EXPECT_EQ(calls.done, 1);
  ASSERT_EQ(qlinkDataCount(h), 3);
  // Records come out in the order they were scripted, and each read takes one off the queue, so
  // the count falls from 3 to 0.
  for (const point& p : targets) {
    QLINK_MEAS_RECORD r{};
    ASSERT_EQ(qlinkGetData(h, &r, sizeof r), QLINK_RECORD_SIZE);
    // The conversion works in place and leaves distance, azimuth and elevation in x, y and z, so
    // it runs on a copy.
    point s = p;
    pointCartToSphere(&s);
    EXPECT_EQ(r.kind, QLINK_OBS_CORRECTED);
    EXPECT_NEAR(r.distance, s.x, 1e-9);
    // The library reports azimuths above pi as negative angles: 4.8 is expected as 4.8 - 6.283 =
    // -1.483.
    EXPECT_NEAR(r.azimuth, s.y > M_PI ? s.y - 2 * M_PI : s.y, 1e-9);
    EXPECT_NEAR(r.elevation, s.z, 1e-9);
  }
  EXPECT_EQ(qlinkDataCount(h), 0);
  EXPECT_EQ(qlinkGetData(h, nullptr, 0), 0);
  const auto nth = tcu.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG");
  ASSERT_TRUE(nth.has_value());
  EXPECT_NE(nth->find("MAXOBS=3"), std::string::npos) << *nth;
  EXPECT_NE(nth->find("CLEVEL=3"), std::string::npos) << *nth;
  EXPECT_NE(nth->find("TYPE=TIME"), std::string::npos) << *nth;
  // The argument file in the test's private folder must equal the one the controller received.
  EXPECT_EQ(vorn::testing::TempDir::read(dir.file("nthwait.arg")), *nth);

  // Parameters written and read back.
  PARM_VALUE write[2] = {{370, 2, {}}, {}};
  const double value = 1.25e-4;
  std::memcpy(write[0].value, &value, sizeof value);
  ASSERT_EQ(qlinkWriteParmsData(h, write), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  ASSERT_TRUE(tcu.param(370).has_value());
  EXPECT_NEAR(tcu.param(370)->asDouble(), value, 1e-12);
  // Results land in the value bytes of the same entries: 370 is copied out as a double, 162 as a
  // 32-bit integer.
  PARM_VALUE read[3] = {{370, 2, {}}, {162, 5, {}}, {}};
  ASSERT_EQ(qlinkReadParmsData(h, read), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  double back = 0;
  std::memcpy(&back, read[0].value, sizeof back);
  EXPECT_NEAR(back, value, 1e-12);
  int32_t adm = 0;
  std::memcpy(&adm, read[1].value, sizeof adm);
  EXPECT_EQ(adm, 1);

  ASSERT_EQ(qlinkSaveCFG(h), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(tcu.lastCommand(), "savecfg");

  // A message line reaches the callback and the ring.
  tcu.setStatus(0x0096);
  ASSERT_TRUE(tcu.sendMessage("target locked"));
  // The callback arrives while messages are pumped; the assertion also keeps front() off an empty
  // vector.
  ASSERT_TRUE(pumpUntil([&] { return !calls.messages.empty(); }));
  const unsigned n = calls.messages.front();
  EXPECT_EQ(qlinkMessageFirst(calls.ring), n);
  EXPECT_EQ(qlinkMessageLast(calls.ring), n);
  ASSERT_NE(qlinkMessageGetText(calls.ring, n), nullptr);
  EXPECT_STREQ(qlinkMessageGetText(calls.ring, n), "M:0096 target locked");
  // With a single message, first and last are the same number and 0xFFFFFFFF reports that none
  // follows.
  EXPECT_EQ(qlinkMessageNext(calls.ring, n), 0xFFFFFFFFu);
  qlinkGetStatus(h, &status);
  EXPECT_EQ(status, 0x0096u);
  int bogus = 0;
  EXPECT_EQ(qlinkMessageFirst(&bogus), 0xFFFFFFFFu);  // not a ring of the library
  EXPECT_EQ(qlinkMessageGetText(&bogus, 0), nullptr);

  // Logout, close, release.
  ASSERT_EQ(qlinkLogout(h), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(seen("QUIT"), 1);
  EXPECT_EQ(qlinkCloseSession(h), 0);
  // Keeps TearDown from closing the same handle again.
  handles.clear();
  EXPECT_EQ(qlinkGetLastError(h), QLINK_ERR_BAD_SESSION);  // the handle is gone
  EXPECT_EQ(qlinkvbTerm(), 0);
  EXPECT_EQ(qlinkvbTerm(), 0);
}

TEST_F(SessionTest, LibraryPreparesOnceAndTakesTheSlotBackWithTheSession) {
  EXPECT_EQ(qlinkvbInit(), 1);  // already prepared in SetUp: nothing more happens
  EXPECT_EQ(qlinkvbInstance(), 1);
  EXPECT_EQ(qlinkDownload(), 2);
  EXPECT_EQ(qlinkBurnIn(), 2);
  const int h = loggedIn();
  EXPECT_EQ(qlinkLogout(h), 0);
  // Lets the first logout finish before the session logs in again.
  qlinkWaitTillComplete(h, nullptr);
  // A second login on the same session reuses its slot and configuration path.
  ASSERT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 0);
  EXPECT_EQ(qlinkLogout(h), 0);
  qlinkWaitTillComplete(h, nullptr);
  EXPECT_EQ(qlinkCloseSession(h), 0);
  handles.clear();
  // Zero, which session() treats as a failed creation, is accepted by the close and returns 0.
  EXPECT_EQ(qlinkCloseSession(0), 0);
}

}  // namespace
}  // namespace sessiontest
