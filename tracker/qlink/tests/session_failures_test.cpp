// Failure codes of the session interface, and sessions that stay usable after a failure.
#include <chrono>
#include <cstdio>
#include <thread>

#include "session_support.h"
#include "win/winsock.h"

namespace sessiontest {
namespace {

// A loopback port on which nobody listens (a controller's, after it stopped).
uint16_t closedPort() {
  Controller gone;
  if (!gone.start()) return 1;
  const uint16_t port = gone.port();
  gone.stop();
  return port;
}

// Pumps until the controller has seen a command starting with prefix.
bool pumpUntilSeen(Controller& tcu, const std::string& prefix) {
  return pumpUntil([&] {
    for (const std::string& l : tcu.log())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

TEST_F(SessionTest, UnknownHandlesAreRefusedNeverFollowed) {
  const int stale = qlinkCreateSession();
  ASSERT_NE(stale, 0);
  ASSERT_EQ(qlinkCloseSession(stale), 0);
  for (int h : {stale, 12345, -7}) {
    EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), QLINK_ERR_BAD_SESSION);
    EXPECT_EQ(qlinkServo(h, "TRACK"), QLINK_ERR_BAD_SESSION);
    EXPECT_EQ(qlinkMeasure(h, "BIN"), QLINK_ERR_BAD_SESSION);
    EXPECT_EQ(qlinkCloseSession(h), QLINK_ERR_BAD_SESSION);
    unsigned status = 0;
    EXPECT_EQ(qlinkGetStatus(h, &status), 0);
    EXPECT_EQ(qlinkDataCount(h), 0);
  }
}

TEST_F(SessionTest, NamesOutsideTheirListsGive10AndSendNothing) {
  const int h = loggedIn();
  tcu.clearLog();
  EXPECT_EQ(qlinkServo(h, "track"), QLINK_ERR_NAME);
  EXPECT_EQ(qlinkGetLastError(h), QLINK_ERR_NAME);
  EXPECT_EQ(qlinkLaser(h, "BRIGHT"), QLINK_ERR_NAME);
  EXPECT_EQ(qlinkTarget(h, "BALL"), QLINK_ERR_NAME);
  EXPECT_EQ(qlinkADMOP(h, nullptr, 0), QLINK_ERR_NAME);
  EXPECT_EQ(qlinkSetMeasNthSPEED(h, "UP", 1, 1), QLINK_ERR_NAME);
  EXPECT_EQ(qlinkSetMeas1stTIME(h, "13/45/2026", "10:00:00"), QLINK_ERR_NAME);
  EXPECT_EQ(qlinkSetMeasNthGRID(h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), QLINK_ERR_NAME);
  EXPECT_TRUE(tcu.log().empty());
  // A name in its list is sent.
  ASSERT_EQ(qlinkTarget(h, "SMR_3_2"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(tcu.lastCommand(), "target SMR");
}

TEST_F(SessionTest, BadParameterListsGive7) {
  const int h = loggedIn();
  PARM_VALUE empty[1] = {};
  EXPECT_EQ(qlinkReadParmsData(h, empty), QLINK_ERR_BAD_LIST);
  std::vector<PARM_VALUE> full(100, PARM_VALUE{65, 2, {}});
  EXPECT_EQ(qlinkReadParmsData(h, full.data()), QLINK_ERR_BAD_LIST);
  EXPECT_EQ(qlinkWriteParmsData(h, full.data()), QLINK_ERR_BAD_LIST);
  full[99].id = 0;  // 99 entries and the end
  EXPECT_EQ(qlinkReadParmsData(h, full.data()), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  double t = 0;
  std::memcpy(&t, full[98].value, sizeof t);
  EXPECT_DOUBLE_EQ(t, 20.0);
}

TEST_F(SessionTest, MeasurementNotSetUpGives11) {
  const int h = loggedIn();
  EXPECT_EQ(qlinkMeasure(h, "BIN"), QLINK_ERR_NOT_SET_UP);
  EXPECT_EQ(qlinkSetMeas1stNONE(h), 0);
  EXPECT_EQ(qlinkMeasure(h, "BIN"), QLINK_ERR_NOT_SET_UP);
  EXPECT_EQ(qlinkDisplay(h, "BIN"), QLINK_ERR_NOT_SET_UP);
  EXPECT_EQ(seen("STOR \\OPERS"), 0);
}

TEST_F(SessionTest, AbortDuringAMeasurementGives9AndCloseWhileBusyGives16) {
  const int h = loggedIn();
  tcu.setReply("RETR", Reply::hold("426 Transfer aborted"));
  EXPECT_EQ(qlinkSetMeas1stNONE(h), 0);
  EXPECT_EQ(qlinkSetMeasNthARGS(h, 1, 0, 1000, QLINK_LEVEL_CORRECTED), 0);
  EXPECT_EQ(qlinkSetMeasNthNONE(h), 0);
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  ASSERT_TRUE(pumpUntilSeen(tcu, "RETR \\OPERS"));
  unsigned status = 0;
  EXPECT_EQ(qlinkGetStatus(h, &status), 1);
  EXPECT_EQ(status & 0x8000u, 0x8000u);
  EXPECT_EQ(qlinkCloseSession(h), QLINK_ERR_BUSY);
  EXPECT_EQ(qlinkServo(h, "TRACK"), 16 + QLINK_ERR_ENGINE);  // one operation at a time
  EXPECT_EQ(qlinkAbort(h), QLINK_ERR_ABORTED);
  EXPECT_EQ(qlinkGetLastError(h), QLINK_ERR_ABORTED);
  EXPECT_EQ(qlinkGetStatus(h, nullptr), 0);
  EXPECT_EQ(seen("abor"), 1) << ::testing::PrintToString(tcu.log());
  // The next start stores all three argument files again.
  tcu.clearReplies();
  tcu.clearLog();
  EXPECT_EQ(qlinkMeasure(h, "BIN"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(seen("STOR \\OPERS"), 2);  // first-point and Nth-point files (the display list is empty)
  EXPECT_EQ(qlinkAbort(h), 5 + QLINK_ERR_ENGINE);  // nothing to abort
}

TEST_F(SessionTest, AbortBeforeTheRetrieveLineWentOutStartsNoTransfer) {
  const int h = loggedIn();
  EXPECT_EQ(qlinkSetMeas1stNONE(h), 0);
  EXPECT_EQ(qlinkSetMeasNthARGS(h, 1, 0, 1000, QLINK_LEVEL_CORRECTED), 0);
  EXPECT_EQ(qlinkSetMeasNthNONE(h), 0);
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);  // the argument files are stored once
  // The data port is taken by another program meanwhile: the retrieve announces the next one,
  // and the PORT reply waits while the abort comes.
  int announced = -1;
  for (const std::string& l : tcu.log()) {
    int a, b, c, d, hi, lo;
    if (std::sscanf(l.c_str(), "PORT %d,%d,%d,%d,%d,%d", &a, &b, &c, &d, &hi, &lo) == 6) announced = hi * 256 + lo;
  }
  ASSERT_GT(announced, 0);
  const win::SOCKET taken = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
  win::sockaddr_in at{};
  at.sin_family = win::AF_INET;
  at.sin_port = win::htons(static_cast<uint16_t>(announced));
  ASSERT_EQ(win::bind(taken, reinterpret_cast<win::sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(win::listen(taken, 1), 0);
  tcu.clearLog();
  tcu.setReply("PORT", Reply::hold());
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  ASSERT_TRUE(pumpUntilSeen(tcu, "PORT")) << ::testing::PrintToString(tcu.log());
  ASSERT_EQ(seen("STOR"), 0);
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tcu.releaseHeld();
  });
  EXPECT_EQ(qlinkAbort(h), QLINK_ERR_ABORTED);
  release.join();
  win::closesocket(taken);
  EXPECT_EQ(seen("RETR"), 0) << ::testing::PrintToString(tcu.log());
  EXPECT_EQ(seen("abor"), 0);  // nothing ran that the controller could abort
  EXPECT_EQ(qlinkGetStatus(h, nullptr), 0);
  // The session goes on.
  tcu.clearReplies();
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(seen("RETR"), 1);
}

TEST_F(SessionTest, SeventhConfigurationFindsNoSlot20) {
  // A session keeps its slot after logout. Five engines have an instance slot; a sixth and a
  // seventh session connect without one, so they read no serial number and take the entry of
  // the empty name.
  writeIni("[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + configPath + "\n=" + configPath + "\n");
  std::vector<int> six;
  for (int i = 0; i < 6; ++i) {
    const int h = session();
    six.push_back(h);
    const int rc = qlinkLogin(h, "127.0.0.1", "SUPERVIS", "");
    // The sixth takes the last model slot but cannot open its message port.
    EXPECT_EQ(rc, i < 5 ? 0 : 4 + QLINK_ERR_ENGINE);
    qlinkLogout(h);
    qlinkWaitTillComplete(h, nullptr);
    ASSERT_TRUE(tcu.waitUntil([&] { return !tcu.loggedIn(); }));
  }
  const int seventh = session();
  EXPECT_EQ(qlinkLogin(seventh, "127.0.0.1", "SUPERVIS", ""), QLINK_ERR_NO_SLOT);
  ASSERT_TRUE(tcu.waitUntil([&] { return !tcu.loggedIn(); }));
  // Closing a session gives its engine and model slots back.
  EXPECT_EQ(qlinkCloseSession(six[0]), 0);
  const int eighth = session();
  EXPECT_EQ(qlinkLogin(eighth, "127.0.0.1", "SUPERVIS", ""), 0);
}

TEST_F(SessionTest, MissingConfigurationGives21AndTheLoginCanBeRetried) {
  writeIni("[TRACKER]\nTEMPCOMP_ON=0\n");
  const int h = session();
  EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), QLINK_ERR_NO_CONFIG);
  EXPECT_EQ(qlinkGetLastError(h), QLINK_ERR_NO_CONFIG);
  // The failed login has ended its connection, so a retry is not refused as "connected".
  EXPECT_EQ(seen("QUIT"), 1);
  ASSERT_TRUE(tcu.waitUntil([&] { return !tcu.loggedIn(); }));
  writeIni("[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + configPath + "\n");
  EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 0);
}

TEST_F(SessionTest, MissingConfigurationIsFineWhenTheControllerHoldsModelAndLevel) {
  writeIni("[TRACKER]\nTEMPCOMP_ON=0\n");
  tcu.setParam(369, vorn::simtcu::Param::ofDouble(5.428));
  const int h = session();
  EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 0);
  EXPECT_EQ(qlinkAreUsingTCUModel(h), 1);
  EXPECT_EQ(qlinkAreUsingTCULevel(h), 1);
}

TEST_F(SessionTest, OverlongConfigurationPathIsNotCut) {
  // The path of the file is longer than 49 characters: it is used whole.
  const std::string sub = std::string(40, 'd');
  std::filesystem::create_directories(dir.path() / sub);
  const std::string longPath = dir.write(sub + "/tracker_S10234_configuration.cfg", configText());
  ASSERT_GT(longPath.size(), 49u);
  writeIni("[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + longPath + "\n");
  const int h = session();
  if (longPath.size() <= 85) {
    EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 0);
  } else {
    EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), QLINK_ERR_NO_CONFIG);
  }
  // An entry longer than qlink.ini's 127 characters names no file of ours.
  writeIni("[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + std::string(200, 'x') + "\n");
  const int h2 = session();
  qlinkLogout(h);
  qlinkWaitTillComplete(h, nullptr);
  ASSERT_TRUE(tcu.waitUntil([&] { return !tcu.loggedIn(); }));
  EXPECT_EQ(qlinkLogin(h2, "127.0.0.1", "SUPERVIS", ""), QLINK_ERR_NO_CONFIG);
}

TEST_F(SessionTest, RefusedConnectionGives10061) {
  usePort(closedPort());
  const int h = session();
  EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 10061);
  unsigned status = 0;
  EXPECT_EQ(qlinkGetStatus(h, &status), 0);
  EXPECT_EQ(status & 0x8000u, 0u);
}

TEST_F(SessionTest, NoGreetingGives10060OnTheVirtualClock) {
  tcu.setGreeting(false);
  const int h = session();
  const uint64_t t0 = vorn::clock::nowMs();
  EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 10060);
  EXPECT_GE(vorn::clock::nowMs() - t0, 7000u);
}

TEST_F(SessionTest, LoginStepThatNeverCompletesTimesOutAndDisconnects) {
  // The controller accepts the login but never answers the message port's announcement.
  tcu.setReply("STATCONN", Reply::silent());
  const int h = session();
  const uint64_t t0 = vorn::clock::nowMs();
  EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 10060);
  EXPECT_GE(vorn::clock::nowMs() - t0, 30000u);
  EXPECT_EQ(qlinkGetStatus(h, nullptr), 0);
  ASSERT_TRUE(tcu.waitUntil([&] { return !tcu.loggedIn(); }));
  // The session logs in again once the controller answers.
  tcu.clearReplies();
  EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 0);
}

TEST_F(SessionTest, SilentUserReplyTimesOut) {
  tcu.setReply("USER", Reply::silent());
  const int h = session();
  EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 10060);
}

TEST_F(SessionTest, ConnectionResetDuringACommandGives10054) {
  const int h = loggedIn();
  tcu.setReply("servo", Reply::reset());
  ASSERT_EQ(qlinkServo(h, "NOTRACK"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 10054);
  // The engine counts as disconnected: the next command is refused at once.
  EXPECT_EQ(qlinkServo(h, "TRACK"), 1 + QLINK_ERR_ENGINE);
}

TEST_F(SessionTest, ControllerErrorsAreOffsetBy999) {
  const int h = loggedIn();
  tcu.setReply("laser", Reply::words(0x1fff, 0x0005, 200));
  ASSERT_EQ(qlinkLaser(h, "ON"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 5 + QLINK_ERR_ENGINE);
  tcu.setReply("laser", Reply::refuse());
  ASSERT_EQ(qlinkLaser(h, "OFF"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), QLINK_ERR_REFUSED);
}

TEST_F(SessionTest, InformationOfAFailingReadIsNotReportedAsSuccess) {
  const int h = session();  // not logged in
  EXPECT_EQ(qlinkIsADMPresent(h), 1 + QLINK_ERR_ENGINE);
  char version[4] = "zzz";
  EXPECT_EQ(qlinkGetTCUVersion(h, version, sizeof version), 1 + QLINK_ERR_ENGINE);
  const int g = loggedIn();
  tcu.setReply("RETR", Reply::refuse());
  char text[4];
  std::memset(text, 'z', sizeof text);
  EXPECT_EQ(qlinkGetTCUVersion(g, text, sizeof text), 0);
  EXPECT_STREQ(text, "1.0");  // "1.0.1" cut and terminated within the buffer
}

TEST_F(SessionTest, AbortOfAParameterWriteThatRanToItsEndReportsItsOutcome) {
  const int h = loggedIn();
  // An abort during a file transfer is only marked (nothing is sent); the write still runs to
  // its end, and that is what the abort reports.
  PARM_VALUE list[2] = {{370, 2, {}}, {}};
  const double value = 0.5;
  std::memcpy(list[0].value, &value, sizeof value);
  ASSERT_EQ(qlinkWriteParmsData(h, list), 0);
  EXPECT_EQ(qlinkAbort(h), 0);
  ASSERT_TRUE(tcu.param(370).has_value());
  EXPECT_DOUBLE_EQ(tcu.param(370)->asDouble(), value);
  EXPECT_EQ(seen("abor"), 0);
  // A parameter read aborted between its two transfers is aborted.
  PARM_VALUE read[2] = {{65, 2, {}}, {}};
  tcu.clearLog();
  ASSERT_EQ(qlinkReadParmsData(h, read), 0);
  EXPECT_EQ(qlinkAbort(h), QLINK_ERR_ABORTED);
  EXPECT_EQ(seen("RETR"), 0);
}

TEST_F(SessionTest, ModelAndSerialOf25CharactersAreKeptWhole) {
  const std::string model(25, 'M'), serial = "S123456789012345678901234";
  ASSERT_EQ(serial.size(), 25u);
  tcu.setLoginReply("230 " + model + " " + serial + " 0016");
  tcu.setParam(369, vorn::simtcu::Param::ofDouble(5.428));  // no configuration file needed
  const int h = loggedIn();
  char m[26], sn[26];
  std::memset(m, 'x', sizeof m);
  std::memset(sn, 'x', sizeof sn);
  EXPECT_EQ(qlinkGetModelSerial(h, m, sn), 15);
  EXPECT_EQ(std::string(m), model);
  EXPECT_EQ(std::string(sn), serial);
}

}  // namespace
}  // namespace sessiontest
