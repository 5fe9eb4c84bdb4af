// The mended faults: time-outs on virtual time, the data listener's peer check, refused
// arguments, short reads, broken measurement transfers and lost command connections.
#include <cstring>

#include "otcu_fixture.h"

using namespace qdrive_test;
using vorn::simotcu::Reply;
using vorn::simotcu::TransferFault;

namespace {

// Waits on virtual time for the completion of a request that returned `immediate`.
long runTimed(Otcu* t, Recorder& rec, long immediate, uint64_t* elapsedMs = nullptr) {
  (void)t;
  EXPECT_EQ(immediate, TRACKER_PENDING);
  // The request is already issued when this count is taken. That works because callbacks run only
  // when this thread pumps messages, so its completion cannot have been counted yet.
  const size_t before = rec.count(Event::Complete);
  const uint64_t start = vorn::clock::nowMs();
  settle();
  // The clock moves in steps of 1000 ms, so the measured time can overshoot a limit slightly. The
  // tests therefore compare with ranges and not with exact values.
  EXPECT_TRUE(advanceUntil([&] { return rec.count(Event::Complete) > before; }, 1000, 600000));
  if (elapsedMs) *elapsedMs = vorn::clock::nowMs() - start;
  return rec.lastCode();
}

TRACKER_MEASURE_CFG_STRUCT plainCfg() {
  // Zeroed fields select the plainest run: start without pause, no sequence, no filter, and so one
  // record per point.
  TRACKER_MEASURE_CFG_STRUCT cfg{};
  cfg.maxobs = 1;
  cfg.nsamps = 1;
  return cfg;
}

}  // namespace

TEST_F(Otcu, SilentControllerTimesOutOnVirtualTime) {
  otcu.setReply("GREETING", Reply::silent());
  uint64_t elapsed = 0;
  EXPECT_EQ(runTimed(this, rec, tracker->Connect(TRACKER_TYPE_USER, "127.0.0.1", "factory", "5071"), &elapsed),
            TRACKER_NO_RESPONSE);
  // The lower bound shows that the 30 s limit was waited out, the upper one that it was not waited
  // out twice.
  EXPECT_GE(elapsed, 30000u);
  EXPECT_LT(elapsed, 60000u);

  // A reply that never comes loses the command connection: later operations give 39 without
  // sending, Disconnect ends the session and a new one can start.
  otcu.clearReplies();
  ASSERT_EQ(connectUser(), TRACKER_OK);
  otcu.setReply("SAVECFG", Reply::silent());
  EXPECT_EQ(runTimed(this, rec, tracker->SaveConfiguration()), TRACKER_NO_RESPONSE);
  otcu.clearLog();
  EXPECT_EQ(run(tracker->ShutterCtrl(1)), TRACKER_CLOSED);
  // The lost connection still counts as a session, so Connect is refused until Disconnect has
  // cleared it.
  EXPECT_EQ(connectUser(), TRACKER_CONNECTED);
  EXPECT_EQ(run(tracker->Disconnect()), TRACKER_OK);
  // Covers the Disconnect as well: on a lost connection it succeeds without sending QUIT.
  EXPECT_TRUE(otcu.log().empty());
  otcu.clearReplies();
  EXPECT_EQ(connectUser(), TRACKER_OK);
}

TEST_F(Otcu, DataWaitsTimeOutButTheImageStoreMayTakeLonger) {
  ASSERT_EQ(connectSupervisor(), TRACKER_OK);
  const std::string image(742500, 'i');
  // The controller stores slowly: well past 30 s, within 240 s, the load still succeeds.
  otcu.setReply("END", Reply::hold());
  EXPECT_EQ(tracker->LoadFirmware(image.data(), static_cast<long>(image.size())), TRACKER_PENDING);
  ASSERT_TRUE(otcu.waitUntil([&] { return otcu.holding(); }));
  settle();
  // False is the wanted result: 200 s of virtual time pass, well over the ordinary 30 s limit, and
  // the load is still pending.
  EXPECT_FALSE(advanceUntil([&] { return rec.count(Event::Complete) == 2; }, 1000, 200000));
  otcu.release();
  // Two completions are the connect and the load.
  ASSERT_TRUE(pumpUntil([&] { return rec.count(Event::Complete) == 2; }));
  EXPECT_EQ(rec.lastCode(), TRACKER_OK);
  // Past 240 s it gives up.
  EXPECT_EQ(tracker->LoadFirmware(image.data(), static_cast<long>(image.size())), TRACKER_PENDING);
  // The reply to END is still set to hold, so the second load stops at the same place.
  ASSERT_TRUE(otcu.waitUntil([&] { return otcu.holding(); }));
  uint64_t elapsed = 0;
  EXPECT_EQ(runTimed(this, rec, TRACKER_PENDING, &elapsed), TRACKER_NO_RESPONSE);
  EXPECT_GE(elapsed, 240000u);
  otcu.release();
  // Any other transfer gives up after 30 s.
  EXPECT_EQ(run(tracker->Disconnect()), TRACKER_OK);
  // A fresh session is needed because the time-out has spoiled the old one. The hold still applies
  // and now catches a read.
  ASSERT_EQ(connectSupervisor(), TRACKER_OK);
  EXPECT_EQ(tracker->ReadOneTime(0L), TRACKER_PENDING);
  ASSERT_TRUE(otcu.waitUntil([&] { return otcu.holding(); }));
  EXPECT_EQ(runTimed(this, rec, TRACKER_PENDING, &elapsed), TRACKER_NO_RESPONSE);
  // Under 60 s proves that the read uses the short limit and did not inherit the 240 s of the
  // image store.
  EXPECT_LT(elapsed, 60000u);
  otcu.release();
}

TEST_F(Otcu, ForeignPeerOnTheDataPortIsClosedWhileTheTransferCompletes) {
  otcu.setForeignPeerFirst(true);
  ASSERT_EQ(connectUser(), TRACKER_OK);
  rec.dataCount = 1;
  EXPECT_EQ(run(tracker->ReadOneTime(1L)), TRACKER_OK);
  // Event 0 is the connect and event 1 the data. Group 1 has a single value, whose 8 bytes fill
  // one record.
  EXPECT_EQ(std::memcmp(rec.events[1].records[0].b, vorn::simotcu::kFirmwareRevision.data(), 8), 0);
  // One refusal for each data transfer of the read: storing the names, then fetching the values.
  EXPECT_EQ(otcu.foreignRefused(), 2);
}

TEST_F(Otcu, ArgumentsThatDoNotFitTheirSlotsAreRefusedUnsent) {
  // The two sides of the limit: 80 characters is the longest name accepted, 81 the shortest
  // refused for its length.
  const std::string name80(80, 'N'), name81(81, 'N');
  struct Case {
    const char* what;
    const char* name;
    long code;
  };
  const Case names[] = {
      {"80 characters", name80.c_str(), TRACKER_FILE_ACCESS},  // sent; the controller knows no such value
      {"81 characters", name81.c_str(), TRACKER_OVERFLOW},
      {"CR LF", "LASER.INT_OUTPUT\r\nsavecfg", TRACKER_OVERFLOW},
      {"LF", "A\nB", TRACKER_OVERFLOW},
      {"tab", "A\tB", TRACKER_OVERFLOW},
      {"null", nullptr, TRACKER_OVERFLOW},
  };
  ASSERT_EQ(connectUser(), TRACKER_OK);
  for (const Case& c : names) {
    SCOPED_TRACE(c.what);
    otcu.clearLog();
    // A good name precedes the bad one, so the empty log also shows that the list is checked as a
    // whole before its first name is sent.
    const char* list[] = {"LASER.INT_OUTPUT", c.name};
    const TRACKER_DATA_REC values[2] = {};
    TRACKER_MEASURE_CFG_STRUCT cfg = plainCfg();
    EXPECT_EQ(run(tracker->ReadOneTime(list, 2)), c.code);
    // The 80-character name passes the local check and is refused by the controller, so the checks
    // for unsent requests do not apply to it.
    if (c.code == TRACKER_OVERFLOW) {
      EXPECT_EQ(run(tracker->WriteOneTime(list, values, 2)), TRACKER_OVERFLOW);
      EXPECT_EQ(run(tracker->Measure(list, 2, cfg)), TRACKER_OVERFLOW);
      EXPECT_TRUE(otcu.log().empty());
    }
  }
  EXPECT_EQ(rec.count(Event::Data), 0u);

  // Measurement arguments over 4096 bytes.
  std::vector<std::string> many(60, std::string(70, 'P'));
  std::vector<const char*> points;
  for (const auto& p : many) points.push_back(p.c_str());
  otcu.clearLog();
  EXPECT_EQ(run(tracker->Measure(points.data(), static_cast<long>(points.size()), plainCfg())), TRACKER_OVERFLOW);
  EXPECT_TRUE(otcu.log().empty());
  EXPECT_EQ(run(tracker->Disconnect()), TRACKER_OK);

  // Host, user and password.
  const std::string user21(21, 'u');
  struct Login {
    const char* what;
    TRACKER_TYPE type;
    const char* host;
    const char* user;
    const char* password;
  };
  const Login logins[] = {
      {"host of 16 characters", TRACKER_TYPE_SUPERVISOR, "127.000.000.0001", nullptr, nullptr},
      {"host with LF", TRACKER_TYPE_SUPERVISOR, "127.0.0.1\n", nullptr, nullptr},
      {"null host", TRACKER_TYPE_USER, nullptr, "factory", "5071"},
      {"user of 21 characters", TRACKER_TYPE_USER, "127.0.0.1", user21.c_str(), "5071"},
      {"user with CR LF", TRACKER_TYPE_USER, "127.0.0.1", "factory\r\nsavecfg", "5071"},
      {"password with CR", TRACKER_TYPE_USER, "127.0.0.1", "factory", "5071\rx"},
  };
  // Earlier logins are already in the count, so it is compared with this value and not with zero.
  const int sessions = otcu.sessions();
  for (const Login& l : logins) {
    SCOPED_TRACE(l.what);
    EXPECT_EQ(run(tracker->Connect(l.type, l.host, l.user, l.password)), TRACKER_OVERFLOW);
  }
  EXPECT_EQ(otcu.sessions(), sessions);
  // A refused Connect must not leave a session behind, or this would give another code.
  EXPECT_EQ(run(tracker->SaveConfiguration()), TRACKER_NOT_CONNECTED);
}

TEST_F(Otcu, ShortOrBrokenReadsAreFailures) {
  ASSERT_EQ(connectUser(), TRACKER_OK);
  rec.dataCount = 7;
  struct Case {
    const char* what;
    TransferFault fault;
    long code;
  };
  using W = TransferFault::Where;
  using H = TransferFault::How;
  // Group 0 is 7 records of 8 bytes, so 56 bytes are expected and fewer are a failure, even none
  // at all. A reset keeps its own code. The cases share one session, which shows that a failed
  // data transfer leaves the command connection usable.
  const Case cases[] = {
      {"closed after 8 of 56 bytes", {W::Data, H::Close, 8}, TRACKER_TRANSFER_FAILED},
      {"closed before any byte", {W::Data, H::Close, 0}, TRACKER_TRANSFER_FAILED},
      {"reset after 8 bytes", {W::Data, H::Reset, 8}, TRACKER_RESET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    otcu.setTransferFault("\\data\\singlbin.dat", c.fault);
    EXPECT_EQ(run(tracker->ReadOneTime(0L)), c.code);
  }
  // The 8 bytes that did arrive form a whole record, yet partial data is not delivered.
  EXPECT_EQ(rec.count(Event::Data), 0u);
  otcu.clearTransferFaults();

  // A supervisor group read with fewer lines than members.
  EXPECT_EQ(run(tracker->Disconnect()), TRACKER_OK);
  ASSERT_EQ(connectSupervisor(), TRACKER_OK);
  otcu.setTransferFault("\\data\\params.dat", {W::Data, H::Close, 20});
  EXPECT_EQ(run(tracker->ReadOneTime(0L)), TRACKER_TRANSFER_FAILED);
  EXPECT_EQ(rec.count(Event::Data), 0u);
}

TEST_F(Otcu, MeasurementBrokenInsideABlock) {
  using W = TransferFault::Where;
  using H = TransferFault::How;
  // Blocks of one point: 8 header bytes and 8 record bytes.
  struct Case {
    const char* what;
    TransferFault fault;
    size_t blocks;
    long code;
  };
  // A block is 16 bytes. A cut at 32 leaves two whole blocks and a normal end; 20 is one block and
  // 4 header bytes; 28 is one block, a full header and 4 record bytes. Whole blocks received
  // before the cut are still delivered, as the third column counts.
  const Case cases[] = {
      {"closed between blocks", {W::Data, H::Close, 32}, 2, TRACKER_OK},
      {"closed inside the header", {W::Data, H::Close, 20}, 1, TRACKER_CLOSED},
      {"closed inside the records", {W::Data, H::Close, 28}, 1, TRACKER_CLOSED},
      {"reset inside a block", {W::Data, H::Reset, 20}, 1, TRACKER_RESET},
      {"command connection closed", {W::Command, H::Close, 20}, 1, TRACKER_CLOSED},
  };
  const char* points[] = {"P1"};
  rec.blockCount = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(connectUser(), TRACKER_OK);
    // Cleared after the connect, so the blocks counted below belong to this measurement alone.
    rec.events.clear();
    otcu.setTransferFault("\\data\\measure.dat", c.fault);
    EXPECT_EQ(run(tracker->Measure(points, 1, plainCfg())), c.code);
    EXPECT_EQ(rec.count(Event::Block), c.blocks);
    // The session is in a defined state either way: Disconnect ends it.
    EXPECT_EQ(run(tracker->Disconnect()), TRACKER_OK);
  }
}

TEST_F(Otcu, CommandConnectionDroppedMidTransferLeavesADefinedSession) {
  ASSERT_EQ(connectUser(), TRACKER_OK);
  otcu.setTransferFault("\\data\\singlbin.dat", {TransferFault::Where::Command, TransferFault::How::Reset, 8});
  const long code = run(tracker->ReadOneTime(0L));
  // Either code is accepted for the interrupted read. What is fixed is the state afterwards:
  // commands give TRACKER_CLOSED until Disconnect, which itself succeeds.
  EXPECT_TRUE(code == TRACKER_RESET || code == TRACKER_CLOSED) << code;
  EXPECT_EQ(run(tracker->SaveConfiguration()), TRACKER_CLOSED);
  EXPECT_EQ(run(tracker->Disconnect()), TRACKER_OK);
  otcu.clearTransferFaults();
  EXPECT_EQ(connectUser(), TRACKER_OK);
  // A command on the new session shows that nothing of the lost connection was carried over.
  EXPECT_EQ(run(tracker->SaveConfiguration()), TRACKER_OK);
}
