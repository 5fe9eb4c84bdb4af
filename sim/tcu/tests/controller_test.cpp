// The simulated controller, driven with plain blocking sockets.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "sim_client.h"
#include "simtcu/controller.h"

using namespace vorn::simtcu;
using namespace simtcu_test;
using namespace std::chrono_literals;

namespace {

class SimTcu : public ::testing::Test {
 protected:
  // Each test gets its own controller on its own port. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override { ASSERT_TRUE(tcu.start()) << tcu.error(); }
  Controller tcu;
};

}  // namespace

TEST_F(SimTcu, LoginWithAndWithoutPassword) {
  {
    Client c(tcu.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.line(), "210 Controller ready");
    // A refused name does not end the session: the same connection logs in two lines further down.
    EXPECT_EQ(c.ask("USER nobody\n"), "530 Login incorrect");
    EXPECT_EQ(c.ask("servo ON\r\n"), "530 Not logged in");
    // The last word is the status in four hex digits, here 0016; the guarded controller below
    // shows 00A2 after its status is set.
    EXPECT_EQ(c.ask("USER SUPERVIS\n"), "230 User logged in TC7310 S10234 0016");
    EXPECT_TRUE(tcu.loggedIn());
    EXPECT_EQ(c.ask("QUIT\n\r"), "221 Goodbye");
    EXPECT_EQ(c.line(), "<closed>");
  }
  Controller guarded({.user = "OPER", .password = "s3cret", .askPassword = true, .model = "TC6310", .serial = "X9"});
  ASSERT_TRUE(guarded.start());
  guarded.setStatus(0x00a2);
  Client c(guarded.port());
  // Takes the greeting off the socket, or the next ask would read it as the answer to USER.
  c.line();
  EXPECT_EQ(c.ask("USER OPER\n"), "210 Password required");
  EXPECT_EQ(c.ask("PASS wrong\n"), "530 Login incorrect");
  // The password can be tried again right after a refusal, without a new USER line.
  EXPECT_EQ(c.ask("PASS s3cret\n"), "230 User logged in TC6310 X9 00A2");
  // Sessions count connections, not login attempts: three login lines on one socket make one.
  EXPECT_EQ(guarded.sessions(), 1);
}

TEST_F(SimTcu, CommandRepliesFollowTheirKnobsAndAreLogged) {
  Client c(tcu.port());
  c.login();
  // Drops whatever the login put in the log, so the list compared below holds this test's commands
  // alone.
  tcu.clearLog();
  EXPECT_EQ(c.ask("servo TRACK\r\n"), "200 Command ok");
  tcu.setReply("shutter", Reply::words(0x1f45, 3));
  EXPECT_EQ(c.ask("shutter OPEN\r\n"), "550 1f45 0003");
  // Knobs are found by the command word whatever its case, so "LASER" answers "laser ON".
  tcu.setReply("LASER", Reply::refuse());
  EXPECT_EQ(c.ask("laser ON\r\n"), "550 Refused");
  tcu.setReply("home", Reply::custom("200 1fff 0005"));
  EXPECT_EQ(c.ask("home FRONT\r\n"), "200 1fff 0005");
  EXPECT_EQ(c.ask("frobnicate\r\n"), "500 Unknown command");
  // Empty lines and the LF CR of QUIT are no commands.
  EXPECT_EQ(c.ask("\r\n\nwakeup\r\n"), "200 Command ok");
  // Refused and unknown commands are logged like the accepted ones, without their line ends.
  const std::vector<std::string> want = {"servo TRACK", "shutter OPEN", "laser ON", "home FRONT", "frobnicate", "wakeup"};
  EXPECT_EQ(tcu.log(), want);
  EXPECT_EQ(tcu.lastCommand(), "wakeup");
}

TEST_F(SimTcu, HeldCommandIsAnsweredAtAbortAndAStrayLineCanFollow) {
  Client c(tcu.port());
  c.login();
  tcu.setReply("moveto", Reply::hold("200 Move ended"));
  tcu.setReplyToAbort("226 Abort ok");
  c.send("moveto 1.000000 2.000000 3.000000 a 2\r\n");
  EXPECT_EQ(c.line(200), "<timeout>");
  // The abort first lets the held command answer and only then gets its own reply, so two lines
  // come back in this order.
  EXPECT_EQ(c.ask("abor\r\n"), "200 Move ended");
  EXPECT_EQ(c.line(), "226 Abort ok");
  tcu.setReplyToAbort("");
  c.send("moveto 0 0 0 a 2\r\n");
  EXPECT_EQ(c.line(100), "<timeout>");
  // The controller works apart from the test, so the test waits until the line has been taken; a
  // release before that would find no held command.
  ASSERT_TRUE(tcu.waitUntil([&] { return tcu.lastCommand() == "moveto 0 0 0 a 2"; }));
  tcu.releaseHeld();
  EXPECT_EQ(c.line(), "200 Move ended");
}

TEST_F(SimTcu, FilesAreStoredAndRetrievedCaseInsensitively) {
  Client c(tcu.port());
  c.login();
  const std::string body(300, 'x');
  EXPECT_EQ(store(c, "\\opers\\measure\\1st_wait.arg", "TYPE=NOPAUSE\r\n"), "210 Transfer complete");
  EXPECT_EQ(tcu.file("\\OPERS\\MEASURE\\1ST_WAIT.ARG").value_or("?"), "TYPE=NOPAUSE\r\n");
  tcu.putFile("\\Data\\Big.dat", body);
  // Both orders of data connection and reply are run with both orders of final line and close. The
  // client must get the same bytes in all four.
  for (DataConnect when : {DataConnect::AfterReply, DataConnect::BeforeReply}) {
    for (bool finalFirst : {false, true}) {
      tcu.setDataConnect(when);
      tcu.setFinalBeforeClose(finalFirst);
      // The 300 bytes go out in three pieces, so the reader has to put them together.
      tcu.setRetrieveChunk(100, 1ms);
      auto [data, final] = retrieve(c, "\\DATA\\big.DAT");
      EXPECT_EQ(data, body);
      EXPECT_EQ(final, "210 Transfer complete");
    }
  }
  EXPECT_EQ(retrieve(c, "\\DATA\\NONE.DAT").second, "550 File not found");
  // The knob wins over the store: this file exists and was served just above.
  tcu.setReply("RETR", Reply::words(0x1f45, 3));
  EXPECT_EQ(retrieve(c, "\\DATA\\BIG.DAT").second, "550 1f45 0003");
  tcu.setReply("STOR", Reply::words(0x8005, 3));
  EXPECT_EQ(store(c, "\\DATA\\X.DAT", "1"), "550 8005 0003");
}

TEST_F(SimTcu, RetrieveWithoutPortOrDataConnection) {
  Client c(tcu.port());
  c.login();
  tcu.putFile("\\DATA\\A.DAT", "abc");
  // No PORT line came in this session, so the transfer is refused before any 150. The extra blank
  // line gets no answer of its own.
  EXPECT_EQ(c.ask("RETR \\DATA\\A.DAT\r\n\r\n"), "425 No data port");
  // A data port nobody listens on.
  uint16_t port;
  // Listening and closing again yields a port number with no listener behind it, so the
  // controller's connect fails.
  const int l = listenLoopback(port);
  ::close(l);
  EXPECT_EQ(c.ask("PORT " + hostPort(port) + "\r\n"), "200 PORT command successful");
  // The 150 goes out before the connect is tried, so the failure arrives as a second line.
  EXPECT_EQ(c.ask("RETR \\DATA\\A.DAT\r\n\r\n"), "150 Opening data connection");
  EXPECT_EQ(c.line(), "425 Cannot open data connection");
  // A data connection that never comes: 150 and nothing more.
  tcu.setDataConnect(DataConnect::Never);
  const int l2 = listenLoopback(port);
  c.ask("PORT " + hostPort(port) + "\r\n");
  EXPECT_EQ(c.ask("RETR \\DATA\\A.DAT\r\n"), "150 Opening data connection");
  // The listener is open this time, so -1 shows that the controller did not try to connect.
  EXPECT_EQ(acceptWithin(l2, 200), -1);
  EXPECT_EQ(c.line(100), "<timeout>");
  ::close(l2);
}

TEST_F(SimTcu, AbortStopsARetrieveWithOneFinalLine) {
  Client c(tcu.port());
  c.login();
  tcu.putFile("\\OPERS\\MEASURE\\MEASURE.DAT", std::string(4000, 'r'));
  // 4000 bytes in pieces of 100 make 40 pieces 20 ms apart, close to 800 ms in all, which leaves
  // time to abort midway.
  tcu.setRetrieveChunk(100, 20ms);
  uint16_t port;
  const int l = listenLoopback(port);
  c.ask("PORT " + hostPort(port) + "\r\n");
  EXPECT_EQ(c.ask("RETR \\OPERS\\MEASURE\\MEASURE.DAT\r\n\r\n"), "150 Opening data connection");
  // The abort is sent only once the data connection stands, so it meets a running transfer.
  const int d = acceptWithin(l);
  ASSERT_GE(d, 0);
  c.send("abor\r\n");
  const std::string got = readAll(d);
  EXPECT_LT(got.size(), 4000u);
  EXPECT_EQ(c.line(), "210 Transfer aborted");
  // The line above answers both the transfer and the abort; a second one would put later replies
  // out of step.
  EXPECT_EQ(c.line(100), "<timeout>");
  ::close(d);
  ::close(l);
}

struct TypeCase {
  uint32_t id;
  Param value;
  std::string text;
};

TEST_F(SimTcu, ParameterStoreServesAndStoresEveryValueType) {
  Param raw;
  raw.type = 0;
  // Steps of 17 repeat a hex digit in each byte, 00, 11, 22 up to bb (11 * 17 = 187), so a swapped
  // or lost byte shows in the text.
  for (int i = 0; i < 12; ++i) raw.value[i] = static_cast<uint8_t>(i * 17);
  Param en = Param::ofShort(2);
  // Type 7 holds a 16-bit value like type 4 but is served with type 5 in its line, hence
  // "507=2=5".
  en.type = 7;
  const std::vector<TypeCase> cases = {
      {500, raw, "500=00112233445566778899aabb=0"},
      {501, Param::ofFloat(1.5f), "501=1.500000=1"},
      {502, Param::ofDouble(632.99), "502=632.9900000000=2"},
      {503, Param::ofDouble(-20.25, 3), "503=-20.250000=3"},
      {504, Param::ofShort(-7), "504=-7=4"},
      {505, Param::ofInt(-123456), "505=-123456=5"},
      {506, Param::ofText("TC7310"), "506=TC7310=6"},
      {507, en, "507=2=5"},
      {508, Param::ofDouble(0.125, 8), "508=0.1250000000=8"},
      {509, Param::ofDate(946684800), "509=01/01/2000=9"},
      {512, Param::ofDouble(45000.5, 12), "512=12:30:00.500000=12"},
  };
  std::string arg, expect;
  for (const auto& c : cases) {
    tcu.setParam(c.id, c.value);
    // The request file holds one id per line; the answer keeps that order with lines of the form
    // id=value=type.
    arg += std::to_string(c.id) + "\r\n";
    expect += c.text + "\r\n";
  }
  arg += "999999\r\n";  // unknown: left out
  Client c(tcu.port());
  c.login();
  EXPECT_EQ(store(c, "\\data\\params.arg", arg), "210 Transfer complete");
  auto [data, final] = retrieve(c, "\\data\\params.dat");
  EXPECT_EQ(final, "210 Transfer complete");
  EXPECT_EQ(data, expect);

  // Storing the served text back leaves every value as it was; new values land.
  for (const auto& tc : cases) tcu.setParam(tc.id, Param::ofInt(0));
  tcu.setParam(506, Param::ofText("TC7310"));
  // The empty value of 1040 is accepted, because parseValue keeps the old text for a type without
  // a text form. Only "bad line" counts as refused.
  EXPECT_EQ(store(c, "\\DATA\\PARAMS.DAT", expect + "1040==6\r\n77=25=5\r\nbad line\r\n"), "210 Transfer complete");
  EXPECT_EQ(tcu.paramLinesRefused(), 1);
  // The request file stored earlier still stands, so the same ids are served again. Parameter 507
  // is now of type 5 and reads the same.
  auto [again, final2] = retrieve(c, "\\data\\params.dat");
  EXPECT_EQ(again, expect);
  EXPECT_EQ(tcu.param(77)->asInt(), 25);
  EXPECT_EQ(tcu.param(1040)->text, "TC7310");  // a type without text form keeps its text
}

TEST_F(SimTcu, MessagePortConnectsAndCarriesTheStatusWord) {
  Client c(tcu.port());
  c.login();
  uint16_t port;
  const int l = listenLoopback(port);
  EXPECT_EQ(c.ask("statconn " + hostPort(port) + "\r\n"), "200 Message port ok");
  // The controller makes this connection itself and has it before the reply; it waits in the
  // listener's queue until accepted below.
  EXPECT_TRUE(tcu.messageConnected());
  const int m = acceptWithin(l);
  ASSERT_GE(m, 0);
  tcu.setStatus(0x0116);
  EXPECT_TRUE(tcu.sendMessage("Target acquired"));
  // The raw form adds neither the status prefix nor a line end, so the test supplies its own.
  EXPECT_TRUE(tcu.sendMessageRaw(std::string(300, 'L') + "\r\n"));
  // readAll below reads to the end of the stream, so the port has to be closed first.
  tcu.closeMessagePort();
  EXPECT_FALSE(tcu.messageConnected());
  EXPECT_EQ(readAll(m), "M:0116 Target acquired\r\n" + std::string(300, 'L') + "\r\n");
  ::close(m);
  tcu.setReply("statconn", Reply::refuse());
  EXPECT_EQ(c.ask("statconn " + hostPort(port) + "\r\n"), "550 Refused");
  EXPECT_FALSE(tcu.messageConnected());
  ::close(l);
}

TEST_F(SimTcu, FaultKnobs) {
  tcu.setGreeting(false);
  {
    Client c(tcu.port());
    EXPECT_EQ(c.line(150), "<timeout>");
  }
  tcu.setGreeting(true, 100ms);
  tcu.setSplitReplies(true, 50ms);
  {
    Client c(tcu.port());
    // The wait must cover the 100 ms greeting delay and the 50 ms between the two pieces.
    EXPECT_EQ(c.line(1000), "210 Controller ready");
    EXPECT_EQ(c.receives(), 2);  // the greeting came in two pieces
    EXPECT_EQ(c.ask("USER SUPERVIS\n"), "230 User logged in TC7310 S10234 0016");
    tcu.setSplitReplies(false);
    // A reset shows at the client as <reset>, unlike the orderly close tested next, which shows as
    // <closed>.
    tcu.setReply("servo", Reply::reset());
    c.send("servo ON\r\n");
    EXPECT_EQ(c.line(), "<reset>");
  }
  tcu.setGreeting(true);
  // Removes the servo knob, so later sessions start without the reset.
  tcu.clearReplies();
  {
    Client c(tcu.port());
    c.login();
    tcu.setReply("laser", Reply::close());
    c.send("laser ON\r\n");
    EXPECT_EQ(c.line(), "<closed>");
  }
  {
    Client c(tcu.port());
    c.login();
    // The close below acts on the current session, so the controller must first have this login on
    // its side.
    EXPECT_TRUE(tcu.waitUntil([&] { return tcu.loggedIn(); }));
    tcu.closeCommand(false);
    EXPECT_EQ(c.line(), "<closed>");
  }
  {
    tcu.setLoginReply("230 Logged in");
    Client c(tcu.port());
    c.line();
    EXPECT_EQ(c.ask("USER SUPERVIS\n"), "230 Logged in");
  }
  // One for each client above, including the one that got no greeting and never logged in.
  EXPECT_EQ(tcu.sessions(), 5);
}

class CountingHooks : public Hooks {
 public:
  std::optional<std::string> command(Controller& c, const std::string& line) override {
    // Matches only at the start of the line. Returning no value hands the command back to the
    // controller, which is why "laser ON" still gets the standard reply.
    if (line.rfind("servo", 0) == 0) {
      c.setStatus(0x0100);
      return std::string("200 Servo set");
    }
    return std::nullopt;
  }
  std::optional<std::string> retrieve(Controller&, const std::string& path) override {
    // The test asks in lower case and still matches here, so hooks receive the path already in
    // upper case.
    if (path == "\\OPERS\\MEASURE\\MEASURE.DAT") return std::string("RECORDS");
    return std::nullopt;
  }
  void stored(Controller&, const std::string& path, const std::string&) override { stores.push_back(path); }
  std::vector<std::string> stores;
};

TEST_F(SimTcu, HooksTakeCommandsTransfersAndStores) {
  auto hooks = std::make_shared<CountingHooks>();
  tcu.setHooks(hooks);
  Client c(tcu.port());
  c.login();
  EXPECT_EQ(c.ask("servo ON\r\n"), "200 Servo set");
  EXPECT_EQ(tcu.status(), 0x0100);
  EXPECT_EQ(c.ask("laser ON\r\n"), "200 Command ok");
  EXPECT_EQ(retrieve(c, "\\opers\\measure\\measure.dat").first, "RECORDS");
  store(c, "\\OPERS\\MEASURE\\NTH_WAIT.ARG", "MAXOBS=1\r\n");
  // Read only after store has returned with the final line, by which time the hook has been told
  // of the file.
  EXPECT_EQ(hooks->stores, std::vector<std::string>{"\\OPERS\\MEASURE\\NTH_WAIT.ARG"});
}

TEST(SimTcuValues, TextFormsRoundTrip) {
  Param p;
  // The two dates sit on either side of the century turn: 70 is read as 2070 and 71 as 1971.
  ASSERT_TRUE(parseValue("12/31/70", 9, p));
  EXPECT_EQ(formatValue(p), "12/31/2070");
  ASSERT_TRUE(parseValue("1/1/71", 9, p));
  EXPECT_EQ(formatValue(p), "01/01/1971");
  EXPECT_FALSE(parseValue("1/1", 9, p));
  ASSERT_TRUE(parseValue("23:59:59.500000", 12, p));
  EXPECT_DOUBLE_EQ(p.asDouble(), 86399.5);
  // Eight digits instead of the 24 that twelve raw bytes need.
  EXPECT_FALSE(parseValue("00112233", 0, p));
  ASSERT_TRUE(parseValue("-3", 4, p));
  EXPECT_EQ(p.asInt(), -3);
}

TEST(SimTcuStart, ATakenPortIsReported) {
  Controller a;
  ASSERT_TRUE(a.start());
  Options o;
  // Asking for the port that a still holds makes the second start fail, and the reason is left in
  // error().
  o.port = a.port();
  Controller b(o);
  EXPECT_FALSE(b.start());
  EXPECT_NE(b.error().find("cannot listen"), std::string::npos);
}
