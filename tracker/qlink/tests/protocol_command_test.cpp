// The command connection and its data connection against the simulated controller.
#include <dlfcn.h>
#include <sys/resource.h>

#include <vector>

#include "protocol_support.h"
#include "simtcu/peer.h"

using namespace prototest;
using qlink::CommandConnection;
using qlink::TransferBuffer;
using vorn::simtcu::DataConnect;
using vorn::simtcu::Reply;

// Sizes of the platform's sends while a test records them (the library calls win::send; this
// definition in the test program takes its place and hands on to the platform's).
namespace {
// Null while nothing is being recorded. It points at a vector owned by the recording test, so it
// has to be null again before that vector goes.
std::vector<int>* g_sends = nullptr;
}
namespace win {
int send(SOCKET s, const char* buf, int len, int flags) {
  using Fn = int (*)(SOCKET, const char*, int, int);
  // RTLD_NEXT finds the next definition after this one; a plain call to send would come back here
  // without end. The mangled string spells out the parameter types, so it must change along with
  // the signature. The static keeps the lookup to one per process.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_ZN3win4sendEmPKcii"));
  // Notes the length asked for, before the real call, not the number of bytes that call accepted.
  if (g_sends) g_sends->push_back(len);
  return real(s, buf, len, flags);
}
}  // namespace win

namespace {

class CommandTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    cc = std::make_unique<CommandConnection>();
    cc->setCompletion(&Completions::routine, reinterpret_cast<intptr_t>(&done));
  }
  void TearDown() override {
    cc.reset();
    ProtocolTest::TearDown();
  }
  // Waits for the next completion; false when none came.
  bool next() {
    // Only completions after this point count, so call next() right after starting an exchange;
    // one delivered by earlier pumping would leave it waiting.
    const int before = done.calls;
    return pumpUntil([&] { return done.calls > before; });
  }
  void login() {
    ASSERT_EQ(cc->connect("127.0.0.1", "SUPERVIS", ""), 0);
    ASSERT_TRUE(next());
    ASSERT_EQ(done.reason, 0);
    ASSERT_EQ(done.status, 0);
  }
  void expect(CB_REASON reason, TKR_STATUS status) {
    EXPECT_EQ(done.reason, reason);
    EXPECT_EQ(done.status, status);
  }
  // Moves on one character after each hit, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  // Declared before cc because cc holds its address as the completion argument; members are
  // destroyed in reverse order, so done outlives the connection.
  Completions done;
  std::unique_ptr<CommandConnection> cc;
};

TEST_F(CommandTest, LoginWithoutPassword) {
  login();
  // The exact text shows that no PASS line follows when USER alone is answered with 230, and that
  // the login line ends in a bare \n.
  EXPECT_EQ(tcu.rawInput(), "USER SUPERVIS\n");
  EXPECT_STREQ(cc->lastReplyText(), "230 User logged in TC7310 S10234 0016");
  EXPECT_TRUE(cc->connected());
}

TEST_F(CommandTest, LoginWithPassword) {
  struct Case {
    const char* password;
    TKR_STATUS status;
  };
  for (const Case& c : {Case{"s3cret", 0}, Case{"wrong", 4}}) {
    vorn::simtcu::Controller guarded({.user = "OPER", .password = "s3cret", .askPassword = true});
    ASSERT_TRUE(guarded.start());
    usePort(guarded.port());
    ASSERT_EQ(cc->connect("127.0.0.1", "OPER", c.password), 0);
    ASSERT_TRUE(next());
    expect(0, c.status);
    EXPECT_EQ(guarded.rawInput(), std::string("USER OPER\nPASS ") + c.password + "\n");
    // Ends the session before this round's controller is destroyed and leaves cc free for the next
    // connect.
    cc->close();
  }
}

TEST_F(CommandTest, SilentControllerTimesOutAfterSevenSeconds) {
  tcu.setGreeting(false);
  const uint64_t start = vorn::clock::nowMs();
  ASSERT_EQ(cc->connect("127.0.0.1", "SUPERVIS", ""), 0);
  ASSERT_TRUE(next());
  expect(CB_SOCKET, 10060);
  // The clock is the virtual one; the upper bound leaves two seconds of slack above the
  // seven-second limit.
  EXPECT_GE(vorn::clock::nowMs() - start, 7000u);
  EXPECT_LT(vorn::clock::nowMs() - start, 9000u);
  EXPECT_FALSE(cc->connected());
  pumpFor(10000);
  EXPECT_EQ(done.calls, 1);  // the timer is gone
}

TEST_F(CommandTest, RefusedPortGives10061) {
  usePort(vorn::simtcu::closedPort());
  // The call itself succeeds although nothing listens; the refusal arrives through the completion.
  ASSERT_EQ(cc->connect("127.0.0.1", "SUPERVIS", ""), 0);
  ASSERT_TRUE(next());
  expect(CB_SOCKET, 10061);
  // Longer than the seven-second login limit, so a timer left running would show up as a second
  // completion.
  pumpFor(10000);
  EXPECT_EQ(done.calls, 1);
}

TEST_F(CommandTest, CommandRepliesReachTheCompletion) {
  login();
  struct Case {
    Reply reply;
    CB_REASON reason;
    TKR_STATUS status;
  };
  // The two words after the reply code are hexadecimal and become reason and status: 1f45 gives
  // 8005, 1fff gives 8191. A 200 line without words gives 0 and 0, while a refusal or an
  // unreadable line gives reason 0 and status 4.
  const Case cases[] = {
      {Reply::ok(), 0, 0},
      {Reply::words(0x1f45, 3), 8005, 3},
      {Reply::custom("200 1fff 0005"), 8191, 5},
      {Reply::custom("210 0001 0000"), 1, 0},
      {Reply::refuse(), 0, 4},
      {Reply::custom("200 Command ok"), 0, 0},
      {Reply::custom("20"), 0, 4},  // short, after a line with words: no stale fifth character
      {Reply::custom("8001 0000 0001"), 0, 4},
      // A first word of 3 would read as a data notice after the end of the exchange.
      {Reply::custom("200 0003 0007"), 0, 4},
      // A number beyond the int range is no code: it must not wrap round to 200.
      {Reply::custom("\t\t\t\t\t4294967496 Command ok"), 0, 4},
  };
  // One login serves all cases, so each bad reply must fail its own command only and leave the
  // connection usable for the next.
  for (const Case& c : cases) {
    tcu.setReply("servo", c.reply);
    ASSERT_EQ(cc->sendCommand("servo ON\r\n"), 0);
    ASSERT_TRUE(next());
    expect(c.reason, c.status);
  }
}

TEST_F(CommandTest, RepliesSplitOverTwoSendsAreOneLine) {
  tcu.setSplitReplies(true, std::chrono::milliseconds(30));
  // The grace exceeds the 30 ms gap between the two parts, so the virtual clock does not run on to
  // a time-out while half a line is waiting.
  vorn::clock::setGraceMs(200);
  login();
  EXPECT_STREQ(cc->lastReplyText(), "230 User logged in TC7310 S10234 0016");
  tcu.setReply("servo", Reply::words(0x1f45, 0x0a0b));
  ASSERT_EQ(cc->sendCommand("servo ON\r\n"), 0);
  ASSERT_TRUE(next());
  expect(8005, 0x0a0b);
  // One for the login and one for the command; a half line taken as a reply would add another.
  EXPECT_EQ(done.calls, 2);
}

TEST_F(CommandTest, ALateLineDoesNotCompleteAgain) {
  login();
  tcu.setReply("moveto", Reply::hold("200 Move ended"));
  tcu.setReplyToAbort("226 Abort ok");
  ASSERT_EQ(cc->sendCommand("moveto 1.000000 2.000000 3.000000 a 2\r\n"), 0);
  pumpFor(3000);
  EXPECT_EQ(done.calls, 1);
  ASSERT_EQ(cc->sendRaw("abor\r\n"), 0);
  ASSERT_TRUE(next());
  expect(0, 0);
  // Makes sure the controller has read the abort before the pumping starts, so that its answer
  // falls within the three seconds watched.
  EXPECT_TRUE(tcu.waitUntil([&] { return tcu.lastCommand() == "abor"; }));
  pumpFor(3000);
  EXPECT_EQ(done.calls, 2);  // "226 Abort ok" found no exchange
  ASSERT_EQ(cc->sendCommand("wakeup\r\n"), 0);
  ASSERT_TRUE(next());
  expect(0, 0);
}

TEST_F(CommandTest, ResetOrCloseDuringACommandFailsIt) {
  for (Reply r : {Reply::reset(), Reply::close()}) {
    // Logs in again on the same object, which also shows that a connection can be reused after it
    // was lost.
    login();
    tcu.setReply("servo", r);
    ASSERT_EQ(cc->sendCommand("servo ON\r\n"), 0);
    ASSERT_TRUE(next());
    expect(CB_SOCKET, 10054);  // an orderly close is no success either
    EXPECT_FALSE(cc->connected());
    tcu.clearReplies();
  }
}

// A line break inside an argument would put a second command on the connection. The closing \r\n
// of a path or command is allowed; the same pair further in, or another control character such as
// \x01, is refused with kTkrBadText.
TEST_F(CommandTest, ControlCharactersAreRefusedBeforeSending) {
  EXPECT_EQ(cc->connect("127.0.0.1", "SUPERVIS\r\nservo ON", ""), qlink::kTkrBadText);
  EXPECT_EQ(cc->connect("127.0.0.1", "SUPERVIS", "x\nQUIT"), qlink::kTkrBadText);
  pumpFor(100);
  EXPECT_EQ(tcu.sessions(), 0);
  login();
  TransferBuffer buf(1000);
  EXPECT_EQ(cc->retrieve(&buf, 1200, "\\data\\params.dat\r\nSTOR \\x\r\n", false), qlink::kTkrBadText);
  EXPECT_EQ(cc->store(&buf, 1200, "\\data\\params.dat\x01\r\n"), qlink::kTkrBadText);
  EXPECT_EQ(cc->sendCommand("servo ON\r\nlaser OFF\r\n"), qlink::kTkrBadText);
  pumpFor(100);
  // Still only the login line: none of the three refused calls sent anything, not even a PORT.
  EXPECT_EQ(tcu.rawInput(), "USER SUPERVIS\n");
}

TEST_F(CommandTest, TransfersCompleteWhicheverOfReplyAndConnectionComesFirst) {
  login();
  const std::string body = "1=2=5\r\n" + std::string(500, 'z');
  const uint16_t port = ownDataPort();
  int transfers = 0;
  for (DataConnect when : {DataConnect::AfterReply, DataConnect::BeforeReply}) {
    // With two connection orders this makes four retrieves; the two stores below bring the
    // transfers to six and the completions, login included, to seven.
    for (bool finalFirst : {false, true}) {
      tcu.setDataConnect(when);
      tcu.setFinalBeforeClose(finalFirst);
      tcu.putFile("\\OPERS\\MEASURE\\MEASURE.DAT", body);
      TransferBuffer buf(2000);
      ASSERT_EQ(cc->retrieve(&buf, port, "\\OPERS\\MEASURE\\MEASURE.DAT\r\n", false), 0);
      ASSERT_TRUE(next());
      expect(0, 0);
      ++transfers;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.base()), buf.length()), body);
    }
  }
  for (DataConnect when : {DataConnect::AfterReply, DataConnect::BeforeReply}) {
    tcu.setDataConnect(when);
    TransferBuffer buf(100);
    buf.appendText(when == DataConnect::AfterReply ? "after" : "before");
    ASSERT_EQ(cc->store(&buf, port, "\\OPERS\\MEASURE\\NTH_WAIT.ARG\r\n"), 0);
    ASSERT_TRUE(next());
    expect(0, 0);
    ++transfers;
    EXPECT_EQ(tcu.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG").value_or(""), when == DataConnect::AfterReply ? "after" : "before");
  }
  pumpFor(3000);
  EXPECT_EQ(done.calls, 1 + transfers);
  const std::string raw = tcu.rawInput();
  EXPECT_EQ(count(raw, "PORT "), 1);  // one data port for every transfer
  // The caller's path ends in one \r\n, but the line on the wire carries two.
  EXPECT_EQ(count(raw, "RETR \\OPERS\\MEASURE\\MEASURE.DAT\r\n\r\n"), 4);
  EXPECT_EQ(count(raw, "STOR \\OPERS\\MEASURE\\NTH_WAIT.ARG\r\n\r\n"), 2);
}

TEST_F(CommandTest, StoreSendsPiecesOf128Bytes) {
  login();
  std::string body;
  for (int i = 0; i < 300; ++i) body += static_cast<char>('a' + i % 26);
  const uint16_t port = ownDataPort();
  TransferBuffer first(10);
  ASSERT_EQ(cc->store(&first, port, "\\data\\params.dat\r\n"), 0);  // announces the port
  ASSERT_TRUE(next());
  TransferBuffer buf(1000);
  ASSERT_EQ(buf.appendText(body.c_str()), 0);
  std::vector<int> sends;
  ASSERT_EQ(cc->store(&buf, port, "\\data\\params.dat\r\n"), 0);  // its line goes out here
  // Recording starts after store() has sent its command line and stops before the checks, so only
  // data pieces are listed: 300 bytes go out as 128, 128 and 44.
  g_sends = &sends;
  ASSERT_TRUE(next());
  g_sends = nullptr;
  expect(0, 0);
  EXPECT_EQ(sends, (std::vector<int>{128, 128, 44}));
  EXPECT_EQ(tcu.file("\\DATA\\PARAMS.DAT").value_or(""), body);
}

TEST_F(CommandTest, TransferRefusals) {
  login();
  struct Case {
    const char* verb;
    Reply reply;
    CB_REASON reason;
    TKR_STATUS status;
  };
  // For transfers the first word counts as a reason only when, read as a signed 16-bit number, it
  // is above 8000. 1f45 is 8005 and passes with its status; 1f40 is exactly 8000, and 8005 hex is
  // -32763, so both fall back to reason 0 and status 4, and the 3 sent with them is dropped.
  const Case cases[] = {
      {"STOR", Reply::custom("550 8005 0003"), 0, 4},  // 0x8005 counts as negative
      {"STOR", Reply::custom("550 1f45 0003"), 8005, 3},
      {"RETR", Reply::custom("550 1f40 0003"), 0, 4},  // 8000 is not above 8000
      {"RETR", Reply::refuse(), 0, 4},
      {"PORT", Reply::custom("550 1f45 0007"), 8005, 7},  // a refused PORT of a store
  };
  uint16_t port = 1500;
  for (const Case& c : cases) {
    tcu.clearReplies();
    tcu.setReply(c.verb, c.reply);
    TransferBuffer buf(100);
    buf.appendText("x");
    const int rc = std::string(c.verb) == "RETR" ? cc->retrieve(&buf, port, "\\DATA\\A.DAT\r\n", false)
                                                 : cc->store(&buf, port, "\\DATA\\A.DAT\r\n");
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(next());
    expect(c.reason, c.status);
    ++port;  // a refused PORT is not taken as announced: use a new one each time
  }
}

TEST_F(CommandTest, AbortStopsARetrieveWithOneCompletion) {
  login();
  tcu.putFile("\\OPERS\\MEASURE\\MEASURE.DAT", std::string(6000, 'r'));
  // 6000 bytes in pieces of 60 take 100 pieces, about 1.5 s, which leaves time for the abort to
  // land in mid-transfer.
  tcu.setRetrieveChunk(60, std::chrono::milliseconds(15));
  TransferBuffer buf(8000);
  ASSERT_EQ(cc->retrieve(&buf, 1600, "\\OPERS\\MEASURE\\MEASURE.DAT\r\n", true), 0);
  // Waits until data have begun to arrive; an earlier abort would not test a running transfer.
  ASSERT_TRUE(pumpUntil([&] { return done.records > 0; }));
  ASSERT_EQ(cc->sendRaw("abor\r\n"), 0);
  ASSERT_TRUE(next());
  expect(0, 0);
  EXPECT_LT(buf.length(), 6000u);
  pumpFor(3000);
  EXPECT_EQ(done.calls, 2);
}

TEST_F(CommandTest, DataPortTakesOnlyTheController) {
  login();
  // The controller stays away from the data port, so the only connection there is the one made
  // below from 127.0.0.2.
  tcu.setDataConnect(DataConnect::Never);
  tcu.putFile("\\DATA\\A.DAT", "real");
  TransferBuffer buf(100);
  ASSERT_EQ(cc->retrieve(&buf, 1700, "\\DATA\\A.DAT\r\n", false), 0);
  ASSERT_TRUE(pumpUntil([&] { return tcu.lastCommand().rfind("RETR", 0) == 0; }));
  // Taken from the PORT line that was sent, since the port listened on can differ from the 1700
  // asked for if that one is in use.
  const uint16_t dataPort = vorn::simtcu::portOfLastPortLine(tcu.log());
  auto intruder = vorn::simtcu::PeerSocket::connect(dataPort, "127.0.0.2");
  ASSERT_TRUE(intruder.ok());
  intruder.send("FORGED");
  // An orderly end is what closes a normal transfer, so accepting this peer would complete the
  // retrieve with its bytes. Instead the peer is closed, the buffer stays empty and the retrieve
  // stays pending.
  intruder.shutdownWrite();
  pumpFor(3000);
  EXPECT_TRUE(intruder.closedByPeer(10));
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(buf.length(), 0u);
}

TEST_F(CommandTest, AListenThatCannotStartIsReported) {
#if defined(__clang__) && defined(VORN_ENABLE_ASSERT)
  // Clang's vptr check opens a pipe to read a vtable it has not seen yet; without descriptors
  // it reports every such call. The release build runs this test.
  GTEST_SKIP() << "no descriptors for the sanitizer runtime";
#endif
  login();
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // Copies the hard limit unchanged, so the soft limit can be raised again afterwards.
  rlimit low = old;
  low.rlim_cur = 3;  // no new descriptor can be made
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  TransferBuffer buf(100);
  const int rc = cc->store(&buf, 1800, "\\DATA\\A.DAT\r\n");
  // The result is kept and the limit restored before anything is asserted: a failed ASSERT returns
  // at once and would leave the rest of the process without descriptors.
  const bool completed = pumpUntil([&] { return done.calls > 1; });
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(completed);
  expect(0, 4);
}

}  // namespace
