// The command connection and the engine against a scripted controller that stays silent,
// answers with broken replies, resets data connections and floods the message port.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include "hostile_peer.h"
#include "protocol_support.h"
#include "qlinkproto/values.h"

namespace {

using hostile::Peer;
using prototest::Done;
using prototest::pumpUntil;

constexpr uint64_t kTimeoutMs = qlink::CommandConnection::kExchangeTimeoutMs;

class HostileTest : public prototest::ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    vorn::clock::setGraceMs(20);
  }

  // An engine logged in at the peer; its login completed through d, which is then cleared.
  std::unique_ptr<QLINKServs> engineAt(Peer& peer, Done& d) {
    usePort(peer.port());
    auto e = std::make_unique<QLINKServs>();
    e->setEnvironment(0, nullptr);
    EXPECT_EQ(e->connect("127.0.0.1", "SUPERVIS", "", d.rec), QLINK_OK);
    EXPECT_TRUE(pumpUntil([&] { return d.calls > 0; }));
    d.expect(0, 0);
    d.calls = 0;
    d.result = ASYNC_RESULT{};
    return e;
  }
  // Pumps until the operation of d completes; the virtual milliseconds it took.
  static uint64_t completion(Done& d) {
    const uint64_t t0 = vorn::clock::nowMs();
    EXPECT_TRUE(pumpUntil([&] { return d.calls > 0; }));
    return vorn::clock::nowMs() - t0;
  }

  PARM_VALUE parms[4] = {};
};

PARM_VALUE value(PARMIDENT id, double v) {
  PARM_VALUE p{id, qlink::kTypeDouble, {}};
  std::memcpy(p.value, &v, sizeof v);
  return p;
}

// Every exchange after the login ends with 10060 within its time-out, and the connection is
// dropped (a late reply could not be told from the answer to the next command).
TEST_F(HostileTest, ExchangesThatGetNoAnswerTimeOut) {
  using Start = std::function<QLINK_RC(QLINKServs&, Done&)>;
  const Start read = [&](QLINKServs& e, Done& d) {
    parms[0] = value(65, 0);
    parms[1] = PARM_VALUE{};
    d.block.records = reinterpret_cast<uint8_t*>(parms);
    const PARMIDENT ids[] = {65, 0};
    return e.dataParmsRead(ids, d.rec);
  };
  const Start write = [&](QLINKServs& e, Done& d) {
    parms[0] = value(65, 21.5);
    parms[1] = PARM_VALUE{};
    d.block.records = reinterpret_cast<uint8_t*>(parms);
    return e.dataParmsWrite(d.rec);
  };
  struct Case {
    const char* what;
    const char* prefix;
    Peer::Handler handler;
    Start start;
  };
  const Case cases[] = {
      {"a silent command", "servo", hostile::silent(),
       [](QLINKServs& e, Done& d) { return e.setServoMode(SERVO_ON, d.rec); }},
      {"a silent STOR", "STOR", hostile::silent(), write},
      {"a data connection that never comes", "RETR", hostile::reply("150 Opening data connection"), read},
      {"a missing final reply", "RETR",
       [](Peer& p, const std::string&) {
         p.line("150 Opening data connection");
         const int fd = p.connectData();
         Peer::sendAll(fd, "65=1.0=2\r\n");
         Peer::closeFd(fd);
       },
       read},
      {"a silent QUIT", "QUIT", hostile::silent(), [](QLINKServs& e, Done&) { return e.disconnect(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    peer.on(c.prefix, c.handler);
    Done d;
    auto e = engineAt(peer, d);
    ASSERT_EQ(c.start(*e, d), QLINK_OK);
    const uint64_t took = completion(d);
    d.expect(CB_SOCKET, 10060);
    EXPECT_GE(took, kTimeoutMs);
    EXPECT_LT(took, kTimeoutMs + 10000);
    EXPECT_FALSE(e->isBusy());
    EXPECT_FALSE(e->connectedFlag());
    EXPECT_EQ(e->setServoMode(SERVO_ON, d.rec), QLINK_NOT_CONNECTED);
  }
}

TEST_F(HostileTest, AMeasurementStreamDoesNotTimeOutButItsAbortDoes) {
  Peer peer;
  std::atomic<int> dataFd{-1};
  peer.on("RETR \\OPERS\\MEASURE\\MEASURE.DAT", [&](Peer& p, const std::string&) {
    p.line("150 Opening data connection");
    dataFd = p.connectData();  // open, and quiet for as long as the measurement takes
  });
  peer.on("abor", hostile::silent());
  Done d;
  auto e = engineAt(peer, d);
  uint8_t records[64] = {};
  d.block.records = records;
  d.block.recordSize = 36;
  MEASURE_PAUSE first{};
  MEASURE_SEQUENCE nth{};
  nth.maxObs = 1;
  ASSERT_EQ(e->measure(0, &first, &nth, nullptr, d.rec), QLINK_OK);
  prototest::pumpFor(3 * kTimeoutMs);
  EXPECT_EQ(d.calls, 0);
  EXPECT_TRUE(e->isBusy());
  ASSERT_EQ(e->abortCurrentCmd(), QLINK_OK);
  const uint64_t took = completion(d);
  d.expect(CB_SOCKET, 10060);
  EXPECT_LT(took, kTimeoutMs + 10000);
  EXPECT_FALSE(e->connectedFlag());
  Peer::closeFd(dataFd);
}

// A final reply succeeds only when the data connection was accepted and ended cleanly.
TEST_F(HostileTest, AFinalReplyWithoutItsDataConnectionFailsTheTransfer) {
  struct Case {
    const char* what;
    const char* prefix;
    Peer::Handler handler;
    bool store;
  };
  const Case cases[] = {
      {"retrieve: no data connection", "RETR",
       [](Peer& p, const std::string&) {
         p.line("150 Opening data connection");
         p.line("210 Transfer complete");
       },
       false},
      {"retrieve: a data connection the client does not accept", "RETR",
       [](Peer& p, const std::string&) {
         const int fd = p.connectData("127.0.0.2");  // not the controller's address
         Peer::sendAll(fd, "65=1.0=2\r\n");
         p.line("150 Opening data connection");
         p.line("210 Transfer complete");
         Peer::closeFd(fd);
       },
       false},
      {"retrieve: data connection reset before it is accepted", "RETR",
       [](Peer& p, const std::string&) {
         Peer::reset(p.connectData());
         p.line("150 Opening data connection");
         p.line("210 Transfer complete");
       },
       false},
      {"store: no data connection", "STOR",
       [](Peer& p, const std::string&) {
         p.line("150 Opening data connection");
         p.line("210 Transfer complete");
       },
       true},
      {"store: data connection reset", "STOR",
       [](Peer& p, const std::string&) {
         Peer::reset(p.connectData());
         p.line("150 Opening data connection");
         p.line("210 Transfer complete");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    peer.on(c.prefix, c.handler);
    Done d;
    auto e = engineAt(peer, d);
    parms[0] = value(65, 21.5);
    parms[1] = PARM_VALUE{};
    d.block.records = reinterpret_cast<uint8_t*>(parms);
    const PARMIDENT ids[] = {65, 0};
    ASSERT_EQ(c.store ? e->dataParmsWrite(d.rec) : e->dataParmsRead(ids, d.rec), QLINK_OK);
    const uint64_t took = completion(d);
    d.expect(0, 4);
    EXPECT_LT(took, kTimeoutMs);
    EXPECT_FALSE(e->isBusy());
    EXPECT_TRUE(e->connectedFlag());
  }
}

TEST_F(HostileTest, ARefusalCodeFailsWhateverWordsFollow) {
  Peer peer;
  std::string answer;
  std::mutex m;
  peer.on("servo", [&](Peer& p, const std::string&) {
    std::lock_guard<std::mutex> g(m);
    p.line(answer);
  });
  Done d;
  auto e = engineAt(peer, d);
  struct Case {
    const char* line;
    CB_REASON reason;
    TKR_STATUS status;
  };
  const Case cases[] = {
      {"550 0", 0, 4},                // a refusal whose words do not parse
      {"500 0000 0000", 0, 4},        // a refusal with zero words
      {"421 0000 0001", 0, 4},
      {"550 8005 0003", 0, 4},        // 0x8005 is negative: no detailed error
      {"550 1f45 0003", 8005, 3},     // a refusal with a controller error
      {"200 0", 0, 4},                // words that do not parse
      {"200 0z 0001", 0, 4},
      {"200 00012 0001", 0, 4},       // more than four digits
      {"200 1fff 0005", 8191, 5},     // success code with words: the words
      {"200 Command ok", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    {
      std::lock_guard<std::mutex> g(m);
      answer = c.line;
    }
    d.calls = 0;
    ASSERT_EQ(e->setServoMode(SERVO_ON, d.rec), QLINK_OK);
    completion(d);
    d.expect(c.reason, c.status);
  }
}

// A parameter read reports values it did not get or could not read as the parse failure; the
// caller's entries of such values stay as they were.
TEST_F(HostileTest, AParameterReadTakesOnlyNumbersItAskedFor) {
  constexpr double kUnread = 99.0;
  struct Case {
    const char* file;
    std::vector<PARMIDENT> ids;
    CB_REASON reason;
    TKR_STATUS code;
    double first;  // the first entry's value afterwards
  };
  const Case cases[] = {
      {"65=21.5=2\r\n", {65}, 0, 0, 21.5},
      {"65=-7=5\r\n", {65}, 0, 0, -7},
      {"65=abc=2\r\n", {65}, 2, 3, kUnread},
      {"65=1.5abc=2\r\n", {65}, 2, 3, kUnread},
      {"", {65}, 2, 3, kUnread},
      {"66=21.5=2\r\n", {65}, 2, 3, kUnread},     // another id
      {"65=21.5=2\r\n", {65, 66}, 2, 3, 21.5},    // one of two missing
      {"65=inf=2\r\n", {65}, 2, 3, kUnread},
      {"65=1e999=2\r\n", {65}, 2, 3, kUnread},
      {"65=1e39=1\r\n", {65}, 2, 3, kUnread},     // beyond a float
      {"65=3000000000=5\r\n", {65}, 2, 3, kUnread},  // beyond 32 bits
      {"65=40000=4\r\n", {65}, 2, 3, kUnread},    // beyond 16 bits
  };
  Peer peer;
  Done d;
  auto e = engineAt(peer, d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    peer.setFile("\\data\\params.dat", c.file);
    std::vector<PARM_VALUE> list;
    for (PARMIDENT id : c.ids) list.push_back(value(id, kUnread));
    list.push_back(PARM_VALUE{});
    d.block.records = reinterpret_cast<uint8_t*>(list.data());
    std::vector<PARMIDENT> ids = c.ids;
    ids.push_back(0);
    d.calls = 0;
    ASSERT_EQ(e->dataParmsRead(ids.data(), d.rec), QLINK_OK);
    completion(d);
    d.expect(c.reason, c.code);
    if (list[0].type == qlink::kTypeLong) {
      int32_t v;
      std::memcpy(&v, list[0].value, sizeof v);
      EXPECT_EQ(v, c.first);
    } else {
      double v;
      std::memcpy(&v, list[0].value, sizeof v);
      EXPECT_EQ(v, c.first);
    }
  }
}

// A transfer that needs no PORT line and cannot send its RETR or STOR line completes with
// (0, 4) instead of refusing the call.
TEST_F(HostileTest, AnUnsentTransferLineCompletesTheTransfer) {
  Peer peer;
  usePort(peer.port());
  qlink::CommandConnection cc;
  prototest::Completions c;
  cc.setCompletion(&prototest::Completions::routine, reinterpret_cast<intptr_t>(&c));
  ASSERT_EQ(cc.connect("127.0.0.1", "SUPERVIS", ""), 0);
  ASSERT_TRUE(pumpUntil([&] { return c.calls == 1; }));
  ASSERT_EQ(c.reason, 0);
  ASSERT_EQ(c.status, 0);
  // Test programs running side by side draw the same local ports; this one draws from a place of
  // its own, so that its data port stays free between the two transfers.
  qlink::setNextLocalPort(static_cast<uint16_t>(
      qlink::kFirstLocalPort + ::getpid() % (qlink::kLastLocalPort - qlink::kFirstLocalPort)));
  const uint16_t port = qlink::nextLocalPort();
  qlink::TransferBuffer buffer(100);
  buffer.appendText("65\r\n");
  for (bool retrieve : {false, true}) {
    SCOPED_TRACE(retrieve ? "RETR" : "STOR");
    const char* path = "\\data\\params.arg\r\n";
    buffer.rewind();
    ASSERT_EQ(retrieve ? cc.retrieve(&buffer, port, path, false) : cc.store(&buffer, port, path), 0);
    ASSERT_TRUE(pumpUntil([&] { return c.calls == 2; }));
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(peer.seen("PORT"), retrieve ? 2 : 1);  // each login announces the data port once
    cc.close();  // the control socket is gone: the next line cannot be sent
    buffer.rewind();
    ASSERT_EQ(retrieve ? cc.retrieve(&buffer, port, path, false) : cc.store(&buffer, port, path), 0);
    ASSERT_TRUE(pumpUntil([&] { return c.calls == 3; }));
    EXPECT_EQ(c.reason, 0);
    EXPECT_EQ(c.status, 4);
    prototest::pumpFor(2 * kTimeoutMs);
    EXPECT_EQ(c.calls, 3);
    if (!retrieve) {
      // Log in again for the second round: the new connection announces its data port again.
      c.calls = 0;
      ASSERT_EQ(cc.connect("127.0.0.1", "SUPERVIS", ""), 0);
      ASSERT_TRUE(pumpUntil([&] { return c.calls == 1; }));
    }
  }
}

// Message lines of the message port, with the events in between counted.
struct Lines {
  char line[256] = {};
  ASYNC_RESULT result{};
  ASYNC_BLOCK block{&result, reinterpret_cast<uint8_t*>(line), 0, 1};
  asyncS rec{&Lines::callback, &block, this};
  std::vector<std::string> got;
  int connected = 0;
  static void callback(asyncS* a) {
    auto* l = static_cast<Lines*>(a->user);
    if (l->result.reason == qlink::MESS_DATA) l->got.push_back(l->line);
    if (l->result.reason == qlink::MESS_CONNECTED) ++l->connected;
  }
};

class MessagePortTest : public HostileTest {
 protected:
  // An engine whose message port the peer has connected to; the peer's end in fd.
  std::unique_ptr<QLINKServs> withPort(Peer& peer, Done& d, Lines& lines, std::atomic<int>& fd) {
    peer.on("statconn", [&fd](Peer& p, const std::string& l) {
      p.line("200 Message port ok");
      fd = Peer::connectTo(Peer::argument(l));
    });
    auto e = engineAt(peer, d);
    EXPECT_EQ(e->messagePortON(nullptr, lines.rec), QLINK_OK);
    EXPECT_TRUE(pumpUntil([&] { return !e->isBusy() && lines.connected > 0 && fd >= 0; }));
    return e;
  }
};

TEST_F(MessagePortTest, ABurstOfLinesIsReadToTheEnd) {
  Peer peer;
  Done d;
  Lines lines;
  std::atomic<int> fd{-1};
  auto e = withPort(peer, d, lines, fd);
  constexpr int kLines = 20000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += "0 0016 message " + std::to_string(i) + "\r\n";
  std::thread sender([&] { Peer::sendAll(fd, burst); });
  const bool all = pumpUntil([&] { return static_cast<int>(lines.got.size()) == kLines; }, 20000);
  Peer::shutdownFd(fd);  // a sender still blocked gives up
  sender.join();
  Peer::closeFd(fd);
  EXPECT_TRUE(all);
  ASSERT_EQ(static_cast<int>(lines.got.size()), kLines);
  EXPECT_EQ(lines.got.front(), "0 0016 message 0");
  EXPECT_EQ(lines.got.back(), "0 0016 message " + std::to_string(kLines - 1));
  EXPECT_EQ(e->getTrackerStatus(), 0x16u);
}

TEST_F(MessagePortTest, ANulByteIsNoLineEnd) {
  Peer peer;
  Done d;
  Lines lines;
  std::atomic<int> fd{-1};
  auto e = withPort(peer, d, lines, fd);
  Peer::sendAll(fd, std::string("0 0016 AB\0CD\r\n0 0016 EF\r\n", 24));
  EXPECT_TRUE(pumpUntil([&] { return lines.got.size() >= 2; }));
  prototest::pumpFor(3000);
  EXPECT_EQ(lines.got, (std::vector<std::string>{"0 0016 ABCD", "0 0016 EF"}));
  Peer::closeFd(fd);
}

}  // namespace
