// The command engine against the simulated controller: login, the command table, controller
// answers, socket failures, parameter transfers and abort.
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include "protocol_support.h"
#include "simtcu/peer.h"

using namespace prototest;
using vorn::simtcu::Param;
using vorn::simtcu::Reply;

namespace {

// Ties the shared fixture to one wait helper. A test starts an operation with a Done record, pumps
// this thread's messages until the record's callback has run, then checks the reason and code left
// in it.
class EngineTest : public ProtocolTest {
 protected:
  // Here calls is the total since the record was made, not the number of new callbacks: a record
  // used for a second operation has to wait for 2. The result is false after five seconds of real
  // time.
  bool wait(const Done& d, int calls = 1) {
    return pumpUntil([&] { return d.calls >= calls; });
  }
};

static_assert(!std::is_copy_constructible_v<QLINKServs> && !std::is_copy_assignable_v<QLINKServs>,
              "an engine owns its connections: it is never copied");

TEST_F(EngineTest, LoginTakesModelSerialAndStatusFromTheReply) {
  auto e = loggedInEngine();
  char model[26], serial[26];
  EXPECT_EQ(e->getModelSerial(model, serial), QLINK_DONE_WITH_DATA);
  EXPECT_STREQ(model, "TC7310");
  EXPECT_STREQ(serial, "S10234");
  // 0x16 is the status the simulated controller reports until a test calls setStatus; the message
  // tests count on the same value.
  EXPECT_EQ(e->getTrackerStatus(), 0x16u);
  EXPECT_FALSE(e->isBusy());
  Done again;
  // The second connect is refused in its return value.
  EXPECT_EQ(e->connect("127.0.0.1", "SUPERVIS", "", again.rec), QLINK_ALREADY_CONNECTED);
  // Compared byte for byte: the empty password sent no PASS line, and the refused second connect
  // sent nothing. Login lines end in a bare line feed, whereas commands end in "\r\n".
  EXPECT_EQ(tcu.rawInput(), "USER SUPERVIS\n");
}

TEST_F(EngineTest, LoginWithPasswordAndItsFailures) {
  vorn::simtcu::Controller guarded({.user = "OPER", .password = "s3cret", .askPassword = true});
  ASSERT_TRUE(guarded.start());
  // Moves later connects from the fixture's controller to this one, so it has to come before the
  // first connect.
  usePort(guarded.port());
  QLINKServs e;
  e.setEnvironment(0, nullptr);
  Done d;
  // Texts that do not fit their fields or would end the login line early: nothing is sent.
  EXPECT_EQ(e.connect("127.0.0.1", "OPERATOR123", "s3cret", d.rec), QLINK_BAD_ARGUMENT);
  EXPECT_EQ(e.connect("127.0.0.1", "OPER", "s3cret\r\nQUIT", d.rec), QLINK_BAD_ARGUMENT);
  // A tab is refused too, although it is not a line end.
  EXPECT_EQ(e.connect("127.0.0.1", "OP\tER", "", d.rec), QLINK_BAD_ARGUMENT);
  // Gives a connection started by mistake the time to show up as a session.
  pumpFor(100);
  EXPECT_EQ(guarded.sessions(), 0);

  ASSERT_EQ(e.connect("127.0.0.1", "OPER", "wrong", d.rec), QLINK_OK);
  ASSERT_TRUE(wait(d));
  // A refused login reports reason 0 with code 4, as a refused command does; only socket failures
  // carry CB_SOCKET.
  d.expect(0, 4);
  EXPECT_FALSE(e.connectedFlag());
  ASSERT_EQ(e.connect("127.0.0.1", "OPER", "s3cret", d.rec), QLINK_OK);  // a failed login leaves it usable
  // The record already counted the failed login, so the second completion is call 2.
  ASSERT_TRUE(wait(d, 2));
  d.expect(0, 0);
  EXPECT_TRUE(e.connectedFlag());
  EXPECT_EQ(guarded.rawInput(), "USER OPER\nPASS wrong\nUSER OPER\nPASS s3cret\n");
}

TEST_F(EngineTest, LoginReplyWithTooFewTokensFails) {
  // The reply code is a positive 230, but only two tokens follow it. The login must fail on the
  // count alone.
  tcu.setLoginReply("230 TC7310 S1");
  QLINKServs e;
  e.setEnvironment(0, nullptr);
  Done d;
  ASSERT_EQ(e.connect("127.0.0.1", "SUPERVIS", "", d.rec), QLINK_OK);
  ASSERT_TRUE(wait(d));
  d.expect(0, 4);
  EXPECT_FALSE(e.connectedFlag());
  char model[26], serial[26];
  // The model and serial that did arrive are not handed out after the failure.
  EXPECT_EQ(e.getModelSerial(model, serial), QLINK_NOT_CONNECTED);
}

// Two ways of not getting in, told apart by the Winsock codes: 10060 is a timeout, 10061 a refused
// connection.
TEST_F(EngineTest, SilentControllerAndRefusedPort) {
  QLINKServs e;
  e.setEnvironment(0, nullptr);
  Done d;
  tcu.setGreeting(false);
  // This clock is virtual while pumpUntil's limit of five seconds is real, so the timeout of at
  // least 7000 ms is reached without the test lasting that long.
  const uint64_t start = vorn::clock::nowMs();
  ASSERT_EQ(e.connect("127.0.0.1", "SUPERVIS", "", d.rec), QLINK_OK);
  EXPECT_TRUE(e.isBusy());
  ASSERT_TRUE(wait(d));
  d.expect(CB_SOCKET, 10060);
  EXPECT_GE(vorn::clock::nowMs() - start, 7000u);
  EXPECT_FALSE(e.isBusy());
  EXPECT_FALSE(e.connectedFlag());

  // Nothing listens on this port. The same engine is used again, which also shows that a timeout
  // leaves it ready for another connect.
  usePort(vorn::simtcu::closedPort());
  ASSERT_EQ(e.connect("127.0.0.1", "SUPERVIS", "", d.rec), QLINK_OK);
  ASSERT_TRUE(wait(d, 2));
  d.expect(CB_SOCKET, 10061);
  EXPECT_FALSE(e.isBusy());
}

// One row of the command table: the expected text without its "\r\n", and the call that should
// produce it. The start function returns the immediate code; the outcome comes later through the
// record.
struct CommandCase {
  const char* line;
  std::function<QLINK_RC(QLINKServs&, asyncS&)> start;
};

TEST_F(EngineTest, EveryCommandSendsItsText) {
  auto e = loggedInEngine();
  // The struct takes the day first, the line puts the month first: 31, 12, 1999, 13, 45, 7 becomes
  // "13:45:07,12/31/1999".
  const TIME_DATE_STRUCT when{31, 12, 1999, 13, 45, 7};
  // The last three fields choose the tail of the line: 2, 1, 0 gives "a 2", and 3, 0, 1 in
  // relModel gives "r c3".
  const MOVETO_ARG absRaw{1, 2, 3, 2, 1, 0};
  const MOVETO_ARG relModel{1, 2, 3, 3, 0, 1};
  // The lambdas in the table refer to these locals instead of copying them, so they must outlive
  // the loop that runs the table.
  SEARCH_AREA area{0.01};
  QLINK_DISTANCE dist{1.25};
  // The adm forms of moveto, fr and sd put a question mark directly after the last number, which
  // in moveto is before the mode. ADM_FIND sends no number but keeps the blank after its name. An
  // unnamed sight mode, 7 here, falls back to FRONT, whereas unnamed servo, laser and adm values
  // are refused below.
  const std::vector<CommandCase> cases = {
      {"calibrate level y 1.0000000000 2.0000000000 3.0000000000 4.5000000000 -5.0000000000 6.0000000000 y",
       [](QLINKServs& s, asyncS& a) { return s.calLevel(1, 2, 3, 4.5, -5, 6, a); }},
      {"calibrate DARKLEV", [](QLINKServs& s, asyncS& a) { return s.calStart(CAL_DARKLEV, a); }},
      {"calibrate STARTUP", [](QLINKServs& s, asyncS& a) { return s.calStart(CAL_STARTUP, a); }},
      {"time 13:45:07,12/31/1999", [&](QLINKServs& s, asyncS& a) { return s.setTime(&when, a); }},
      {"servo TRACK", [](QLINKServs& s, asyncS& a) { return s.setServoMode(SERVO_TRACK, a); }},
      {"servo SLEW", [](QLINKServs& s, asyncS& a) { return s.setServoMode(SERVO_SLEW, a); }},
      {"slew 1.500000 -2.000000", [](QLINKServs& s, asyncS& a) { return s.slew(1.5, -2, a); }},
      {"hilightbeam", [](QLINKServs& s, asyncS& a) { return s.hilightBeam(a); }},
      {"admop FIND ", [](QLINKServs& s, asyncS& a) { return s.admOP(ADM_FIND, 0.0, a); }},
      {"admop PEAK 2.500000", [](QLINKServs& s, asyncS& a) { return s.admOP(ADM_PEAK, 2.5, a); }},
      {"savecfg", [](QLINKServs& s, asyncS& a) { return s.cfgOp(CFG_SAVE, a); }},
      {"shutter OPEN", [](QLINKServs& s, asyncS& a) { return s.setShutter(SHUT_OPEN, a); }},
      {"pinhole CLOSE", [](QLINKServs& s, asyncS& a) { return s.setPinhole(SHUT_CLOSE, a); }},
      {"rtrace OPEN", [](QLINKServs& s, asyncS& a) { return s.setRetrace(SHUT_OPEN, a); }},
      {"laser FORCE", [](QLINKServs& s, asyncS& a) { return s.setLaser(LASER_FORCE, a); }},
      {"level RUN", [](QLINKServs& s, asyncS& a) { return s.setLevel(LEV_RUN, a); }},
      {"moveto 1.000000 2.000000 3.000000 a 2", [&](QLINKServs& s, asyncS& a) { return s.moveTo(&absRaw, a); }},
      {"moveto 1.000000 2.000000 3.000000 r c3", [&](QLINKServs& s, asyncS& a) { return s.moveTo(&relModel, a); }},
      {"moveto 1.000000 2.000000 3.000000? a 2", [&](QLINKServs& s, asyncS& a) { return s.admMoveTo(&absRaw, a); }},
      {"moveto 1.000000 2.000000 3.000000? r c3", [&](QLINKServs& s, asyncS& a) { return s.admMoveTo(&relModel, a); }},
      {"backsight", [](QLINKServs& s, asyncS& a) { return s.backsight(a); }},
      {"fr 0.010000", [&](QLINKServs& s, asyncS& a) { return s.findRetro(area, a); }},
      {"fr 0.010000 5.000000?", [&](QLINKServs& s, asyncS& a) { return s.admFindRetro(area, 5.0, a); }},
      {"home BACK", [](QLINKServs& s, asyncS& a) { return s.gotoHome(SIGHT_BACK, a); }},
      {"home FRONT", [](QLINKServs& s, asyncS& a) { return s.gotoHome(static_cast<SIGHT_MODE>(7), a); }},
      {"sd 1.250000", [&](QLINKServs& s, asyncS& a) { return s.setDistance(dist, a); }},
      {"sd 1.250000?", [&](QLINKServs& s, asyncS& a) { return s.admSetDistance(dist, a); }},
      {"target SPHERE", [](QLINKServs& s, asyncS& a) { return s.setTargetType(TARGET_SPHERE, a); }},
      {"target SMR", [](QLINKServs& s, asyncS& a) { return s.setTargetType(TARGET_SMR, a); }},
      {"wakeup", [](QLINKServs& s, asyncS& a) { return s.wakeUp(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The log is compared as a whole further down, so the bytes of the previous row have to go
    // first.
    tcu.clearLog();
    Done d;
    ASSERT_EQ(c.start(*e, d.rec), QLINK_OK);
    // Checked before any message is pumped: the engine must be busy as soon as the call returns,
    // not only once the reply is awaited.
    EXPECT_TRUE(e->isBusy());
    ASSERT_TRUE(wait(d));
    d.expect(0, 0);
    EXPECT_FALSE(e->isBusy());
    // Comparing the whole log also catches extra bytes, a second line or a missing line end.
    EXPECT_EQ(tcu.rawInput(), std::string(c.line) + "\r\n");
  }
  // A value without a name sends nothing.
  tcu.clearLog();
  Done d;
  // These casts give values outside the named ones. The refusal is in the return value alone, so
  // the callback must not run and d.calls stays 0.
  EXPECT_EQ(e->setServoMode(static_cast<SERVO_MODE>(5), d.rec), QLINK_BAD_ARGUMENT);
  EXPECT_EQ(e->setLaser(static_cast<LASER_STATE>(-1), d.rec), QLINK_BAD_ARGUMENT);
  EXPECT_EQ(e->admOP(static_cast<ADM_OP>(9), 1.0, d.rec), QLINK_BAD_ARGUMENT);
  pumpFor(100);
  EXPECT_EQ(tcu.rawInput(), "");
  EXPECT_EQ(d.calls, 0);
}

TEST_F(EngineTest, ControllerAnswersReachTheCaller) {
  auto e = loggedInEngine();
  struct Case {
    Reply reply;
    int reason, code;
  };
  // Two hex words after the code become reason and code: 0x1f45 is 8005 and 1fff is 8191. A
  // refusal gives 0 and 4. A positive reply whose text is not hex words, such as "299 All right",
  // counts as plain success.
  const Case cases[] = {
      {Reply::words(0x1f45, 3), 8005, 3},
      {Reply::custom("200 1fff 0005"), 8191, 5},
      {Reply::refuse(), 0, 4},
      {Reply::custom("299 All right"), 0, 0},
  };
  for (const Case& c : cases) {
    // Replies are keyed by the first word of the command, so this one answers "laser ON".
    tcu.setReply("laser", c.reply);
    Done d;
    ASSERT_EQ(e->setLaser(LASER_ON, d.rec), QLINK_OK);
    ASSERT_TRUE(wait(d));
    d.expect(c.reason, c.code);
    // An error answer ends the command but not the connection; the next case runs on the same
    // engine.
    EXPECT_TRUE(e->connectedFlag());
  }
}

// Engines take slots in the order they are built, idle first and e second. The indexes expected
// further down depend on that order, so an engine added earlier in this test would shift them.
TEST_F(EngineTest, StateRules) {
  QLINKServs idle;
  idle.setEnvironment(0, nullptr);
  Done d;
  EXPECT_EQ(idle.wakeUp(d.rec), QLINK_NOT_CONNECTED);
  EXPECT_EQ(idle.disconnect(), QLINK_NOT_CONNECTED);
  auto e = loggedInEngine();
  EXPECT_EQ(e->abortCurrentCmd(), QLINK_NOTHING_TO_ABORT);
  // The held reply keeps the servo command outstanding, so the three refusals below meet an engine
  // that is certainly busy.
  tcu.setReply("servo", Reply::hold());
  ASSERT_EQ(e->setServoMode(SERVO_ON, d.rec), QLINK_OK);
  Done other;
  EXPECT_EQ(e->wakeUp(other.rec), QLINK_BUSY);
  EXPECT_EQ(e->disconnect(), QLINK_BUSY);
  // An id list ends with a 0; there is no separate count.
  PARMIDENT ids[] = {68, 0};
  EXPECT_EQ(e->dataParmsRead(ids, other.rec), QLINK_BUSY);
  // The controller must have received the command before releaseHeld, or there might be no held
  // reply to release.
  ASSERT_TRUE(tcu.waitUntil([&] { return tcu.lastCommand() == "servo ON"; }));
  tcu.releaseHeld();
  ASSERT_TRUE(wait(d));
  d.expect(0, 0);
  // The calls refused as busy must not complete later through their record.
  EXPECT_EQ(other.calls, 0);

  // Five engines hold the slots (idle and e among them); the sixth has none.
  QLINKServs third, fourth, fifth;
  EXPECT_EQ(third.instanceIndex(), 2);
  EXPECT_EQ(fourth.instanceIndex(), 3);
  EXPECT_EQ(fifth.instanceIndex(), 4);
  QLINKServs extra;
  EXPECT_EQ(extra.instanceIndex(), -1);
  extra.setEnvironment(0, nullptr);
  EXPECT_EQ(extra.wakeUp(d.rec), QLINK_NO_INSTANCE);
  EXPECT_EQ(extra.abortCurrentCmd(), QLINK_NO_INSTANCE);
  char m[25], s[25];
  EXPECT_EQ(extra.getModelSerial(m, s), QLINK_NO_INSTANCE);
  ASSERT_EQ(e->disconnect(), QLINK_OK);  // the controller serves one connection at a time
  // The disconnect finishes only while messages are pumped. Connecting the next engine before that
  // could find the controller still occupied.
  ASSERT_TRUE(pumpUntil([&] { return !e->isBusy(); }));
  Done login2;
  ASSERT_EQ(extra.connect("127.0.0.1", "SUPERVIS", "", login2.rec), QLINK_OK);  // no slot check
  ASSERT_TRUE(wait(login2));
  login2.expect(0, 0);
  EXPECT_EQ(QLINKServs::routeQLINKEvent(0x0102, nullptr), 0);
  EXPECT_EQ(QLINKServs::routeQLINKEvent(0x0107, nullptr), -1);
}

TEST_F(EngineTest, ResetDuringACommandDisconnects) {
  auto e = loggedInEngine();
  // The controller resets the connection instead of answering; 10054 is Winsock's code for a reset
  // by the peer.
  tcu.setReply("servo", Reply::reset());
  Done d;
  ASSERT_EQ(e->setServoMode(SERVO_ON, d.rec), QLINK_OK);
  ASSERT_TRUE(wait(d));
  d.expect(CB_SOCKET, 10054);
  EXPECT_FALSE(e->connectedFlag());
  EXPECT_FALSE(e->isBusy());
  // Virtual time for timers left over from the command: a lost connection must complete the record
  // once, not again through a late timeout.
  pumpFor(3000);
  EXPECT_EQ(d.calls, 1);
}

TEST_F(EngineTest, ConnectionLostWhileIdleClearsTheFlagSilently) {
  auto e = loggedInEngine();
  tcu.closeCommand(false);
  ASSERT_TRUE(pumpUntil([&] { return !e->connectedFlag(); }));
  // Still the one call from the login. A loss while idle is visible only in the flag, unlike an
  // asked-for disconnect, which calls the login record again.
  EXPECT_EQ(login.calls, 1);
  EXPECT_FALSE(e->isBusy());
}

TEST_F(EngineTest, DisconnectSendsQuitAndAllowsANewLogin) {
  auto e = loggedInEngine();
  tcu.clearLog();
  ASSERT_EQ(e->disconnect(), QLINK_OK);
  // disconnect takes no record of its own: its completion comes through the one given to connect.
  // That record must therefore live as long as the engine, which is why login is a fixture member.
  ASSERT_TRUE(wait(login, 2));
  login.expect(0, 0);
  EXPECT_FALSE(e->connectedFlag());
  // The line feed comes before the carriage return here, the reverse of the other commands.
  EXPECT_EQ(tcu.rawInput(), "QUIT\n\r");
  Done d;
  ASSERT_EQ(e->connect("127.0.0.1", "SUPERVIS", "", d.rec), QLINK_OK);
  ASSERT_TRUE(wait(d));
  d.expect(0, 0);
}

// The record starts zeroed and only n bytes are copied in, so the unused tail is 0 and whole
// 12-byte values can be compared. n must not exceed the size of the value field.
PARM_VALUE value(PARMIDENT id, uint32_t type, const void* bytes, size_t n) {
  PARM_VALUE v{};
  v.id = id;
  v.type = type;
  std::memcpy(v.value, bytes, n);
  return v;
}
template <class T>
PARM_VALUE value(PARMIDENT id, uint32_t type, T x) {
  return value(id, type, &x, sizeof x);
}

TEST_F(EngineTest, ParametersRoundTripForEveryValueType) {
  auto e = loggedInEngine();
  uint8_t raw[12];
  // Runs from 0xF0 down to 0xA3 in steps of 7. No two bytes are equal and none is 0, so a swapped
  // or dropped byte shows.
  for (int i = 0; i < 12; ++i) raw[i] = static_cast<uint8_t>(0xF0 - i * 7);
  // One record for each type code under test, closed by a zeroed record whose id 0 ends the list.
  std::vector<PARM_VALUE> list = {
      value(500, 0, raw, 12),
      value(501, 1, 1.5f),
      value(64, 2, 632.99),
      value(503, 3, -20.25),
      value(504, 4, static_cast<int16_t>(-7)),
      value(505, 5, static_cast<int32_t>(-123456)),
      value(508, 8, 0.125),
      value(509, 9, static_cast<uint32_t>(946684800)),  // 01/01/2000
      value(512, 12, 45000.5),                           // 12:30:00.500000
      value(1040, 6, static_cast<int32_t>(0)),
      PARM_VALUE{},
  };
  Done w;
  w.block.records = reinterpret_cast<uint8_t*>(list.data());
  ASSERT_EQ(e->dataParmsWrite(w.rec), QLINK_OK);
  ASSERT_TRUE(wait(w));
  w.expect(0, 0);
  EXPECT_EQ(tcu.paramLinesRefused(), 0);
  // Looks at the controller's own store, so a write error cannot be hidden by a matching error in
  // the read.
  EXPECT_EQ(tcu.param(64)->asDouble(), 632.99);
  EXPECT_EQ(tcu.param(505)->asInt(), -123456);
  EXPECT_EQ(tcu.param(1040)->text, "TC7310");  // no text form: the controller keeps its value
  EXPECT_NE(tcu.rawInput().find("STOR \\data\\params.dat\r\n\r\n"), std::string::npos);

  std::vector<PARMIDENT> ids;
  std::vector<PARM_VALUE> back;
  // The closing record is copied as well, which gives both ids and back their final 0.
  for (const PARM_VALUE& p : list) {
    ids.push_back(p.id);
    PARM_VALUE empty{};
    empty.id = p.id;
    back.push_back(empty);
  }
  Done r;
  r.block.records = reinterpret_cast<uint8_t*>(back.data());
  ASSERT_EQ(e->dataParmsRead(ids.data(), r.rec), QLINK_OK);
  ASSERT_TRUE(wait(r));
  r.expect(0, 0);
  // Stops before the closing record. For type 6 only the type is compared: its value was never
  // written, so the controller returns its own text.
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    SCOPED_TRACE(list[i].id);
    EXPECT_EQ(back[i].type, list[i].type);
    if (list[i].type != 6) {
      EXPECT_EQ(std::memcmp(back[i].value, list[i].value, 12), 0);
    }
  }
  // The id file holds one id per line, without the closing 0.
  EXPECT_EQ(tcu.file("\\DATA\\PARAMS.ARG").value_or("?"),
            "500\r\n501\r\n64\r\n503\r\n504\r\n505\r\n508\r\n509\r\n512\r\n1040\r\n");
}

TEST_F(EngineTest, NinetyNineParametersAreRead) {
  auto e = loggedInEngine();
  std::vector<PARMIDENT> ids;
  std::vector<PARM_VALUE> list;
  for (PARMIDENT id = 2000; id < 2099; ++id) {
    // Half the id gives every parameter its own value, for example 1000.5 for 2001, so a value
    // stored under the wrong id is noticed. Halves are exact in a double, which allows the
    // comparison with ==.
    tcu.setParam(id, Param::ofDouble(id * 0.5));
    ids.push_back(id);
    PARM_VALUE v{};
    v.id = id;
    list.push_back(v);
  }
  // Both lists need their own end mark after the 99 entries.
  ids.push_back(0);
  list.push_back(PARM_VALUE{});
  Done r;
  r.block.records = reinterpret_cast<uint8_t*>(list.data());
  ASSERT_EQ(e->dataParmsRead(ids.data(), r.rec), QLINK_OK);
  ASSERT_TRUE(wait(r));
  r.expect(0, 0);
  for (size_t i = 0; i < 99; ++i) {
    double d;
    std::memcpy(&d, list[i].value, 8);
    EXPECT_EQ(list[i].type, 2u);
    EXPECT_EQ(d, ids[i] * 0.5);
  }
}

// Replaces the result file with one good line and one broken one. The fields are id, value and
// type, so "68=2=5" is the 32-bit integer 2 for parameter 68, while "1011=25" lacks its type.
class BadParamsFile : public vorn::simtcu::Hooks {
 public:
  std::optional<std::string> retrieve(vorn::simtcu::Controller&, const std::string& path) override {
    if (path == "\\DATA\\PARAMS.DAT") return std::string("68=2=5\r\n1011=25\r\n");
    return std::nullopt;
  }
};

TEST_F(EngineTest, EmptyAndUnreadableParameterFiles) {
  auto e = loggedInEngine();
  PARMIDENT none[] = {0};
  Done r;
  // An empty list is no error: the transfer runs and completes, although the record has no buffer
  // for values.
  ASSERT_EQ(e->dataParmsRead(none, r.rec), QLINK_OK);
  ASSERT_TRUE(wait(r));
  r.expect(0, 0);
  // The "?" stands for a missing file, so this tells an empty id file from one that was never
  // stored.
  EXPECT_EQ(tcu.file("\\data\\params.arg").value_or("?"), "");

  tcu.setHooks(std::make_shared<BadParamsFile>());
  PARMIDENT ids[] = {68, 0};
  PARM_VALUE list[2] = {};
  list[0].id = 68;
  Done bad;
  bad.block.records = reinterpret_cast<uint8_t*>(list);
  ASSERT_EQ(e->dataParmsRead(ids, bad.rec), QLINK_OK);
  ASSERT_TRUE(wait(bad));
  bad.expect(CB_PARSE_FAILED, 3);
  int32_t v;
  std::memcpy(&v, list[0].value, 4);
  EXPECT_EQ(v, 2);  // the lines that were readable still arrive
}

TEST_F(EngineTest, AbortDuringACommand) {
  auto e = loggedInEngine();
  // The move must not end by itself, or there would be nothing left to abort.
  tcu.setReply("moveto", Reply::hold("200 Move ended"));
  tcu.setReplyToAbort("226 Abort ok");
  const MOVETO_ARG to{0.1, 1.5, 2.0, 2, 1, 0};
  Done d;
  ASSERT_EQ(e->moveTo(&to, d.rec), QLINK_OK);
  pumpFor(1000);
  EXPECT_EQ(d.calls, 0);
  // Drops the moveto line, so the log below holds nothing but the abort.
  tcu.clearLog();
  ASSERT_EQ(e->abortCurrentCmd(), QLINK_OK);
  EXPECT_EQ(e->busyState(), BUSY_ABORTING);
  // The abort has no record of its own; its completion comes through the record of the move.
  ASSERT_TRUE(wait(d));
  d.expect(0, 0);
  EXPECT_FALSE(e->isBusy());
  EXPECT_EQ(tcu.rawInput(), "abor\r\n");
  // Two commands were sent but only one record exists: nothing arriving late may call it a second
  // time.
  pumpFor(3000);
  EXPECT_EQ(d.calls, 1);
}

TEST_F(EngineTest, AbortDuringAParameterTransfer) {
  auto e = loggedInEngine();
  PARMIDENT ids[] = {68, 219, 0};
  PARM_VALUE list[3] = {};
  Done r;
  r.block.records = reinterpret_cast<uint8_t*>(list);
  tcu.clearLog();
  ASSERT_EQ(e->dataParmsRead(ids, r.rec), QLINK_OK);
  // No messages are pumped between the two calls, so the transfer is still at its first step.
  // Unlike an aborted command, which ends with 0 and 0, it reports CB_ABORTED.
  ASSERT_EQ(e->abortCurrentCmd(), QLINK_OK);  // during the STOR of the id list
  ASSERT_TRUE(wait(r));
  r.expect(CB_ABORTED, 9);
  EXPECT_FALSE(e->isBusy());
  const std::string raw = tcu.rawInput();
  EXPECT_EQ(raw.find("abor"), std::string::npos);  // nothing is sent during a file transfer
  EXPECT_EQ(raw.find("RETR"), std::string::npos);  // and the read is not started
}

TEST_F(EngineTest, ATransferThatCannotStartIsReported) {
#if defined(__clang__) && defined(VORN_ENABLE_ASSERT)
  // Clang's vptr check opens a pipe to read a vtable it has not seen yet; without descriptors
  // it reports every such call. The release build runs this test.
  GTEST_SKIP() << "no descriptors for the sanitizer runtime";
#endif
  // The login comes before the limit is lowered, because it needs descriptors of its own; those
  // already open stay usable afterwards.
  auto e = loggedInEngine();
  PARMIDENT ids[] = {68, 0};
  Done r;
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // Only the soft limit changes. The hard limit is kept, so the old value can be set again without
  // privileges.
  rlimit low = old;
  // New descriptors must be numbered below the limit, and 0 to 2 are normally the standard
  // streams. With 3 the data connection gets no socket.
  low.rlim_cur = 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const QLINK_RC rc = e->dataParmsRead(ids, r.rec);
  const bool completed = pumpUntil([&] { return r.calls > 0; });
  // Restored before the assertions: a failing ASSERT returns at once and would leave the rest of
  // the process without descriptors.
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(rc, QLINK_OK);
  ASSERT_TRUE(completed);
  // The call itself returned QLINK_OK; the failure arrives only through the callback.
  r.expect(0, 4);
  EXPECT_FALSE(e->isBusy());
}

}  // namespace
