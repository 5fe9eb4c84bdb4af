// The message port and the message ring: "statconn ", message lines with the status word, the
// ring's numbering, and the faults of over-long lines, lone line ends and foreign peers.
#include <cstdio>
#include <string>
#include <vector>

#include "protocol_support.h"
#include "simtcu/peer.h"

using namespace prototest;
using qlink::MessageRing;
using vorn::simtcu::Reply;

namespace {

// Message completion that keeps every line and event it is called with.
struct Messages {
  ASYNC_RESULT result{};
  // One buffer serves all lines, so the callback copies the text out before it returns.
  char line[3664] = {};
  ASYNC_BLOCK block{&result, reinterpret_cast<uint8_t*>(line), 0, 1};
  // block and rec point into this very object, so it must not be copied or moved while an engine
  // uses it.
  asyncS rec{&Messages::callback, &block, this};
  std::vector<int> events;
  std::vector<std::string> lines;
  std::vector<unsigned long> statuses;
  std::vector<uint32_t> numbers;
  MessageRing ring;  // filled as a session fills its own
  // May stay null; the callback then notes a status of 0.
  QLINKServs* engine = nullptr;
  // Called for port events as well as for lines. The reason field holds the event, and only
  // MESS_DATA comes with text in the buffer.
  static void callback(asyncS* a) {
    auto* m = static_cast<Messages*>(a->user);
    m->events.push_back(m->result.reason);
    if (m->result.reason == qlink::MESS_DATA) {
      m->lines.emplace_back(m->line);
      m->numbers.push_back(m->ring.add(m->line));
      // Read inside the callback, which shows that the engine takes over the status word before it
      // reports the line.
      m->statuses.push_back(m->engine ? m->engine->getTrackerStatus() : 0);
    }
  }
  bool has(int event) const {
    for (int e : events)
      if (e == event) return true;
    return false;
  }
};

// The address is four host numbers and two port bytes, high byte first: "127,0,0,1,78,52" gives 78
// * 256 + 52 = 20020. Numbers that cannot be read stay 0.
uint16_t portOfAddress(const std::string& text) {
  unsigned v[6] = {};
  std::sscanf(text.c_str(), "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  return static_cast<uint16_t>((v[4] << 8) | v[5]);
}

class MessageTest : public ProtocolTest {
 protected:
  // A logged-in engine with its message port open and connected.
  void open() {
    engine = loggedInEngine();
    msgs.engine = engine.get();
    char address[32] = {};
    // Drops the login lines, so the log holds the statconn command alone.
    tcu.clearLog();
    ASSERT_EQ(engine->messagePortON(address, msgs.rec), QLINK_OK);
    // The reply to statconn and the controller's connection to the port are separate events; the
    // wait needs both and assumes no order.
    ASSERT_TRUE(pumpUntil([&] { return msgs.has(qlink::MESS_ACCEPTED) && msgs.has(qlink::MESS_CONNECTED); }));
    EXPECT_FALSE(engine->isBusy());
    EXPECT_EQ(tcu.rawInput(), std::string("statconn ") + address + "\r\n");
    EXPECT_EQ(std::string(address).rfind("127,0,0,1,", 0), 0u);
    EXPECT_TRUE(tcu.messageConnected());
  }
  // n counts all lines since the test began, not the new ones.
  bool linesArrive(size_t n) {
    return pumpUntil([&] { return msgs.lines.size() >= n; });
  }

  std::unique_ptr<QLINKServs> engine;
  Messages msgs;
};

TEST(MessageRing, NumbersRunOnAndTheOldestIsDropped) {
  MessageRing ring;
  EXPECT_EQ(ring.first(), MessageRing::kNone);
  EXPECT_EQ(ring.last(), MessageRing::kNone);
  EXPECT_EQ(ring.add("first"), 0u);
  // With "first" as number 0 this makes 60 messages. The ring holds 50, so 0 to 9 are gone and the
  // first is 10.
  for (int i = 1; i < 60; ++i) EXPECT_EQ(ring.add(("message " + std::to_string(i)).c_str()), static_cast<uint32_t>(i));
  EXPECT_EQ(ring.count(), 50);
  EXPECT_EQ(ring.first(), 10u);
  EXPECT_EQ(ring.last(), 59u);
  EXPECT_EQ(ring.next(10), 11u);
  EXPECT_EQ(ring.previous(11), 10u);
  EXPECT_EQ(ring.next(59), MessageRing::kNone);
  EXPECT_EQ(ring.previous(10), MessageRing::kNone);
  EXPECT_EQ(ring.text(9), nullptr);
  // A dropped number has no successor; the ring does not jump ahead to its oldest message.
  EXPECT_EQ(ring.next(9), MessageRing::kNone);
  EXPECT_STREQ(ring.text(59), "message 59");
  // Number 60 pushes out number 10. Its 100 characters are cut to 63.
  ring.add(std::string(100, 'x').c_str());
  EXPECT_EQ(ring.first(), 11u);
  EXPECT_EQ(std::string(ring.text(60)), std::string(63, 'x'));
}

TEST_F(MessageTest, LinesReachTheCallbackWithTheStatusWord) {
  open();
  // The controller puts this word in front of each message as four hex digits, so it has to be set
  // before the send.
  tcu.setStatus(0x0116);
  ASSERT_TRUE(tcu.sendMessage("Target acquired"));
  tcu.setStatus(0x00a2);
  ASSERT_TRUE(tcu.sendMessage("Laser warm"));
  ASSERT_TRUE(linesArrive(2));
  EXPECT_EQ(msgs.lines[0], "M:0116 Target acquired");
  EXPECT_EQ(msgs.lines[1], "M:00A2 Laser warm");
  EXPECT_EQ(msgs.statuses[0], 0x116u);
  EXPECT_EQ(msgs.statuses[1], 0xa2u);
  EXPECT_EQ(engine->getTrackerStatus(), 0xa2u);
  EXPECT_EQ(msgs.numbers, (std::vector<uint32_t>{0, 1}));
  EXPECT_STREQ(msgs.ring.text(msgs.ring.last()), "M:00A2 Laser warm");
}

TEST_F(MessageTest, OnlyFourHexDigitsMakeAStatusWord) {
  open();
  // Only the first line carries a valid word. The other three are still delivered but leave 0x42
  // in place. "00x1" matters because a lenient hex parser would stop at the x and yield 0.
  ASSERT_TRUE(tcu.sendMessageRaw("M:0042 good\r\nM:ZZ12 bad digits\r\nM:1\r\nM:00x1 short\r\n"));
  ASSERT_TRUE(linesArrive(4));
  EXPECT_EQ(msgs.statuses, (std::vector<unsigned long>{0x42, 0x42, 0x42, 0x42}));
}

TEST_F(MessageTest, AnOverLongLineDoesNotStallThePort) {
  open();
  ASSERT_TRUE(tcu.sendMessageRaw("M:0001 " + std::string(300, 'L') + "\r\n"));
  ASSERT_TRUE(tcu.sendMessage("after"));
  ASSERT_TRUE(linesArrive(2));
  // The prefix "M:0001 " takes 7 characters, which leaves 192 of the 300. The rest is dropped and
  // does not appear as a line of its own.
  EXPECT_EQ(msgs.lines[0], "M:0001 " + std::string(199 - 7, 'L'));  // cut at 199 characters
  EXPECT_EQ(msgs.lines[1], "M:0016 after");
}

TEST_F(MessageTest, ALineAfterAVeryLongOneArrivesBeforeTheClose) {
  // The long line's rest fills more than one read size: the line after it is already in the
  // port's buffer when the socket runs dry.
  open();
  ASSERT_TRUE(tcu.sendMessageRaw("M:0001 " + std::string(500, 'L') + "\r\nM:0042 after\r\n"));
  tcu.closeMessagePort();
  // Waits for the close and not for the lines: both must have been delivered by the time
  // MESS_CLOSED is reported.
  ASSERT_TRUE(pumpUntil([&] { return msgs.has(qlink::MESS_CLOSED); }));
  ASSERT_EQ(msgs.lines.size(), 2u);
  EXPECT_EQ(msgs.lines[0], "M:0001 " + std::string(199 - 7, 'L'));
  EXPECT_EQ(msgs.lines[1], "M:0042 after");
  EXPECT_EQ(engine->getTrackerStatus(), 0x42u);
}

TEST_F(MessageTest, LoneLineEndsSwallowNothing) {
  open();
  ASSERT_TRUE(tcu.sendMessageRaw("M:0001 one\nM:0002 two\rM:0003 three\r\n"));
  ASSERT_TRUE(linesArrive(3));
  // A line feed, a carriage return and the pair each end one line. The pair must not add an empty
  // fourth one.
  EXPECT_EQ(msgs.lines, (std::vector<std::string>{"M:0001 one", "M:0002 two", "M:0003 three"}));
}

TEST_F(MessageTest, ALineSplitOverTwoSendsIsOneLine) {
  open();
  ASSERT_TRUE(tcu.sendMessageRaw("M:0007 hal"));
  pumpFor(3000);  // the poll timer finds no whole line
  EXPECT_TRUE(msgs.lines.empty());
  ASSERT_TRUE(tcu.sendMessageRaw("ves\r\n"));
  ASSERT_TRUE(linesArrive(1));
  EXPECT_EQ(msgs.lines[0], "M:0007 halves");
}

TEST_F(MessageTest, ClosedByTheControllerAndTurnedOff) {
  open();
  tcu.closeMessagePort();
  ASSERT_TRUE(pumpUntil([&] { return msgs.has(qlink::MESS_CLOSED); }));
  // The port object is gone after the close, while the command connection stays up.
  EXPECT_EQ(engine->messagePort(), nullptr);
  EXPECT_TRUE(engine->connectedFlag());
}

TEST_F(MessageTest, MessagePortOffStopsTheCallback) {
  open();
  ASSERT_EQ(engine->messagePortOFF(), QLINK_OK);
  // Counted after the port is off, so an event raised by turning it off would not matter.
  const size_t before = msgs.events.size();
  ASSERT_TRUE(tcu.sendMessage("unheard"));
  pumpFor(3000);
  EXPECT_EQ(msgs.events.size(), before);
}

TEST_F(MessageTest, RefusedStatconn) {
  engine = loggedInEngine();
  tcu.setReply("statconn", Reply::words(0x1f45, 2));
  // The caller may pass null when it does not want the address text.
  ASSERT_EQ(engine->messagePortON(nullptr, msgs.rec), QLINK_OK);
  ASSERT_TRUE(pumpUntil([&] { return !msgs.events.empty(); }));
  // The reason field holds the event here, so of the two reply words only the second, 2, reaches
  // the caller as the code.
  EXPECT_EQ(msgs.events[0], qlink::MESS_REFUSED);
  EXPECT_EQ(msgs.result.code, 2);
  EXPECT_EQ(engine->messagePort(), nullptr);
  EXPECT_FALSE(engine->isBusy());
}

TEST_F(MessageTest, ThePortTakesOnlyTheController) {
  engine = loggedInEngine();
  msgs.engine = engine.get();
  tcu.setReply("statconn", Reply::custom("200 Message port ok"));  // accepted, but it does not connect
  char address[32] = {};
  ASSERT_EQ(engine->messagePortON(address, msgs.rec), QLINK_OK);
  ASSERT_TRUE(pumpUntil([&] { return msgs.has(qlink::MESS_ACCEPTED); }));
  auto intruder = vorn::simtcu::PeerSocket::connect(portOfAddress(address), "127.0.0.2");
  ASSERT_TRUE(intruder.ok());
  intruder.send("M:FFFF forged\r\n");
  // The engine handles its sockets in this thread's message loop, so the foreign peer is turned
  // away only while messages are pumped.
  pumpFor(3000);
  EXPECT_TRUE(intruder.closedByPeer(10));
  EXPECT_FALSE(msgs.has(qlink::MESS_CONNECTED));
  EXPECT_TRUE(msgs.lines.empty());
  // Still the status from the login: the forged FFFF was not taken over.
  EXPECT_EQ(engine->getTrackerStatus(), 0x16u);
  // The controller itself still gets in.
  auto controller = vorn::simtcu::PeerSocket::connect(portOfAddress(address), "127.0.0.1");
  ASSERT_TRUE(controller.ok());
  controller.send("M:0033 genuine\r\n");
  ASSERT_TRUE(linesArrive(1));
  EXPECT_EQ(msgs.lines[0], "M:0033 genuine");
}

}  // namespace
