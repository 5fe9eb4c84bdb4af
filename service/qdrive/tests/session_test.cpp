// The protocol of both command sets against the simulated older controller, at the wire.
#include <cstring>

#include "otcu_fixture.h"

using namespace qdrive_test;
using vorn::simotcu::Reply;

namespace {

// Each test drives a CTracker against the simulated controller on loopback and checks both ends of
// the exchange. Requests go through run(), which expects TRACKER_PENDING, pumps the thread's
// messages until one more completion is recorded and returns its code. rec then holds the
// callbacks in order of arrival, while the log and stored files of otcu show what reached the
// wire. The login is itself a completion, so the results of the first request after it start at
// rec.events[1]. Prepared replies and the record counts in rec stay in force within a test until
// they are reset.
bool logHas(const std::vector<std::string>& log, const std::string& prefix) {
  for (const auto& l : log)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Zeroed types with one observation of one sample form a configuration that is accepted as it
// stands, so a test that changes one field can put a refusal down to that field.
TRACKER_MEASURE_CFG_STRUCT plainCfg(int filter = 0) {
  TRACKER_MEASURE_CFG_STRUCT cfg{};
  cfg.maxobs = 1;
  cfg.nsamps = 1;
  cfg.filter = filter;
  return cfg;
}

}  // namespace

// Each case replaces one reply of the login dialogue, so the code from Connect can be traced to
// that reply. The last two sit at the line limit: 3 + 76 characters and LF make 80 bytes and pass,
// while 3 + 77 characters are 80 bytes without a line end and give TRACKER_OVERFLOW.
TEST_F(Otcu, GreetingAndLoginReplies) {
  struct Case {
    const char* what;
    const char* verb;
    Reply reply;
    long code;
  };
  const Case cases[] = {
      {"greeting 210", "GREETING", Reply::normal(), TRACKER_OK},
      {"greeting 220", "GREETING", Reply::custom("220 Other service"), TRACKER_COMM_ERROR},
      {"greeting 421", "GREETING", Reply::custom("421 Busy"), TRACKER_NO_SESSION_START},
      {"greeting closed", "GREETING", Reply::close(), TRACKER_CLOSED},
      {"greeting reset", "GREETING", Reply::reset(), TRACKER_RESET},
      {"USER 230 at once", "USER", Reply::custom("230 Welcome"), TRACKER_OK},
      {"USER 530", "USER", Reply::custom("530 No"), TRACKER_NOT_LOGGED_IN},
      {"PASS refused", "PASS", Reply::custom("530 Login incorrect"), TRACKER_NOT_LOGGED_IN},
      {"79 characters and LF", "PASS", Reply::raw("230" + std::string(76, 'x') + "\n"), TRACKER_OK},
      {"80 characters without LF", "PASS", Reply::raw("230" + std::string(77, 'x')), TRACKER_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise a refused greeting from an earlier case would end the login before the USER or
    // PASS reply under test is reached.
    otcu.clearReplies();
    otcu.clearLog();
    otcu.setReply(c.verb, c.reply);
    EXPECT_EQ(connectUser(), c.code);
    if (c.code == TRACKER_OK) {
      EXPECT_EQ(run(tracker->Disconnect()), TRACKER_OK);
      // The completion of Disconnect is not taken as proof that QUIT has been logged; waiting for
      // it also keeps a late QUIT out of the next case's log.
      EXPECT_TRUE(otcu.waitUntil([&] { return otcu.log().back() == "QUIT"; }));
    } else {
      // A failed login leaves no session: the next operation finds none.
      EXPECT_EQ(run(tracker->SaveConfiguration()), TRACKER_NOT_CONNECTED);
    }
    // PASS goes out when the case prepares the PASS reply itself, or when the greeting is accepted
    // and the built-in USER reply asks for a password. "230 Welcome" to USER completes the login
    // without it, so success alone does not imply PASS.
    const bool passWanted = std::string(c.verb) == "PASS" || (std::string(c.verb) == "GREETING" && c.code == TRACKER_OK);
    EXPECT_EQ(logHas(otcu.log(), "PASS"), passWanted) << "PASS only after 331";
  }
  // The password is sent but never logged in the clear.
  EXPECT_EQ(otcu.log()[1], "PASS ****");
}

// Both failures arrive as completions, not as return values, since run() insists on
// TRACKER_PENDING.
TEST_F(Otcu, RefusedConnectionAndNoController) {
  otcu.stop();
  EXPECT_EQ(connectUser(), TRACKER_REFUSED);
  EXPECT_EQ(run(tracker->Connect(TRACKER_TYPE_SUPERVISOR, "not an address", nullptr, nullptr)), TRACKER_COMM_ERROR);
}

// A read by name takes two transfers: the names are stored one to a CRLF line, then the result is
// fetched at 8 bytes a record. A port line precedes each transfer, which gives four log lines
// after the two of the login.
TEST_F(Otcu, ReadOfThreeNamesStoresTheListAndRetrievesTwentyFourBytes) {
  otcu.setValueInt("A", 11);
  otcu.setValueInt("B", -2);
  otcu.setValue("C", {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(connectUser(), TRACKER_OK);
  const char* names[] = {"A", "B", "C"};
  // The callback gets a bare pointer without a length, so this must match the number of names
  // before the request starts; a larger count would read past the records.
  rec.dataCount = 3;
  EXPECT_EQ(run(tracker->ReadOneTime(names, 3)), TRACKER_OK);
  EXPECT_EQ(otcu.storedFile("\\data\\single.arg"), "A\r\nB\r\nC\r\n");
  ASSERT_EQ(rec.events.size(), 3u);
  const Event& data = rec.events[1];
  ASSERT_EQ(data.kind, Event::Data);
  EXPECT_EQ(data.records[0].l[0], 11);
  EXPECT_EQ(data.records[1].l[0], -2);
  const uint8_t c[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(data.records[2].b, c, 8), 0);
  const std::vector<std::string> wire = {"port", "stor \\data\\single.arg", "port", "retr \\data\\singlbin.dat"};
  const auto log = otcu.log();
  ASSERT_EQ(log.size(), 6u);
  for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(log[2 + i].rfind(wire[i], 0), 0u) << log[2 + i];
  // "port" announces the command connection's own address.
  EXPECT_EQ(log[2].rfind("port 127,0,0,1,", 0), 0u);
}

// Two records of 8 bytes give the 16 bytes of the value file. Byte 0 of each value is the low byte
// of l[0] on a little-endian machine, and AIR_TEMP_2, which is not in the list, must keep its 0.
TEST_F(Otcu, WriteStoresNamesThenValues) {
  ASSERT_EQ(connectUser(), TRACKER_OK);
  const char* names[] = {"AIR_TEMP_1.COMP_TYPE", "MAT_TEMP_8.COMP_TYPE"};
  const TRACKER_DATA_REC values[] = {intRec(1), intRec(1)};
  EXPECT_EQ(run(tracker->WriteOneTime(names, values, 2)), TRACKER_OK);
  EXPECT_EQ(otcu.value("AIR_TEMP_1.COMP_TYPE")->at(0), 1);
  EXPECT_EQ(otcu.value("MAT_TEMP_8.COMP_TYPE")->at(0), 1);
  EXPECT_EQ(otcu.value("AIR_TEMP_2.COMP_TYPE")->at(0), 0);
  EXPECT_EQ(otcu.storedFile("\\data\\singlbin.dat")->size(), 16u);
}

// One login serves all cases, so a failed transfer must leave the session usable for the next.
// PORT and STOR are refused before file content is taken; END replaces the reply that closes a
// transfer, when the argument file may already have arrived.
TEST_F(Otcu, TransferRepliesMapToCodes) {
  struct Case {
    const char* what;
    const char* verb;
    Reply reply;
    long code;
  };
  const Case cases[] = {
      {"port 500", "PORT", Reply::custom("500 Unknown"), TRACKER_UNKNOWN_COMMAND},
      {"stor 452", "STOR", Reply::custom("452 No memory"), TRACKER_TKR_NO_MEMORY},
      {"stor 425", "STOR", Reply::custom("425 No data connection"), TRACKER_NO_DATA_CONN},
      {"final 426", "END", Reply::custom("426 Failed"), TRACKER_TRANSFER_FAILED},
      {"final 200 on the user set", "END", Reply::custom("200 Done"), TRACKER_COMM_ERROR},
  };
  ASSERT_EQ(connectUser(), TRACKER_OK);
  const char* names[] = {"LASER.INT_OUTPUT"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    otcu.clearReplies();
    otcu.clearLog();
    otcu.setReply(c.verb, c.reply);
    EXPECT_EQ(run(tracker->ReadOneTime(names, 1)), c.code);
    if (std::string(c.verb) != "END") {
      EXPECT_TRUE(otcu.stored().empty());
    }
    EXPECT_EQ(rec.count(Event::Data), 0u);
  }
}

// The user set expands groups into names, in the order requested: group 0 gives seven state values
// in records 0 to 6, group 1 the firmware revision in record 7.
TEST_F(Otcu, GroupReadsOfTheUserSet) {
  ASSERT_EQ(connectUser(), TRACKER_OK);
  const long groups[] = {0, 1};
  rec.dataCount = 8;
  EXPECT_EQ(run(tracker->ReadOneTime(groups, 2)), TRACKER_OK);
  std::string list;
  for (const auto& [name, v] : vorn::simotcu::defaultStateValues()) list += name + "\r\n";
  EXPECT_EQ(otcu.storedFile("\\data\\single.arg"), list + "FIRMWARE_REV.INT_OUTPUT\r\n");
  // This reference holds only until the next request, because recording another event may
  // reallocate rec.events; the checks on it therefore come before the second read.
  const Event& data = rec.events[1];
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(data.records[i].l[0], vorn::simotcu::defaultStateValues()[i].second);
  EXPECT_EQ(std::memcmp(data.records[7].b, vorn::simotcu::kFirmwareRevision.data(), 8), 0);
  // Group 1 alone delivers one record, so a count left at 8 would copy seven too many.
  rec.dataCount = 1;
  EXPECT_EQ(run(tracker->ReadOneTime(1L)), TRACKER_OK);
  EXPECT_EQ(rec.events.back().kind, Event::Complete);
}

// Here the groups go out as parameter numbers, one to a line: seven for group 0, then 219 for
// group 1.
TEST_F(Otcu, SupervisorGroupReadThroughTheParameterFiles) {
  ASSERT_EQ(connectSupervisor(), TRACKER_OK);
  EXPECT_EQ(otcu.log()[0], "user supervis");
  const long groups[] = {0, 1};
  rec.dataCount = 8;
  EXPECT_EQ(run(tracker->ReadOneTime(groups, 2)), TRACKER_OK);
  EXPECT_EQ(otcu.storedFile("\\data\\params.arg"), "224\r\n39\r\n11\r\n85\r\n86\r\n68\r\n162\r\n219\r\n");
  const Event& data = rec.events[1];
  ASSERT_EQ(data.kind, Event::Data);
  // The last value packs a revision with the major number in the lowest byte: 2 + 5 * 256 + 1 *
  // 65536 = 66818 stands for 2.5.1.
  const int32_t want[] = {1, 1, 0, 1, 2, 3, 4, 2 | (5 << 8) | (1 << 16)};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(data.records[i].l[0], want[i]) << i;

  // Names, writes and measurements are not in the supervisor set: 40, nothing sent.
  otcu.clearLog();
  const char* names[] = {"LASER.INT_OUTPUT"};
  const TRACKER_DATA_REC values[] = {intRec(0)};
  EXPECT_EQ(run(tracker->ReadOneTime(names, 1)), TRACKER_NOT_SUPPORTED);
  EXPECT_EQ(run(tracker->WriteOneTime(names, values, 1)), TRACKER_NOT_SUPPORTED);
  EXPECT_EQ(run(tracker->Measure(names, 1, plainCfg())), TRACKER_NOT_SUPPORTED);
  EXPECT_TRUE(otcu.log().empty());

  // A supervisor transfer may also end with 210.
  otcu.setReply("END", Reply::custom("210 Done"));
  rec.dataCount = 1;
  EXPECT_EQ(run(tracker->ReadOneTime(1L)), TRACKER_OK);
}

// The sets share their command lines but not the success reply of moveto: 210 fails on the user
// set and 200 on the supervisor set. Angles go from arc seconds to radians, so 3600 becomes
// 0.017453, and the distance is divided by 1000000, so 500 becomes 0.000500.
TEST_F(Otcu, CommandsOfBothSets) {
  struct Case {
    const char* what;
    bool supervisor;
    std::function<long(CTracker&)> call;
    const char* line;
    const char* reply;  // the controller's answer; null: the built-in one
    long code;
  };
  const Case cases[] = {
      {"moveto absolute", false, [](CTracker& t) { return t.MoveTo(3600, 0, 1000000, false); },
       "moveto 0.017453 0.000000 1.000000 a c3", nullptr, TRACKER_OK},
      {"moveto relative", true, [](CTracker& t) { return t.MoveTo(-7200, 360, 500, true); },
       "moveto -0.034907 0.001745 0.000500 r c3", nullptr, TRACKER_OK},
      {"moveto 210 on the user set", false, [](CTracker& t) { return t.MoveTo(0, 0, 0, false); },
       "moveto 0.000000 0.000000 0.000000 a c3", "210 Ok", TRACKER_COMM_ERROR},
      {"moveto 200 on the supervisor set", true, [](CTracker& t) { return t.MoveTo(0, 0, 0, false); },
       "moveto 0.000000 0.000000 0.000000 a c3", "200 Ok", TRACKER_COMM_ERROR},
      {"shutter open", false, [](CTracker& t) { return t.ShutterCtrl(5); }, "shutter open", nullptr, TRACKER_OK},
      {"shutter close", true, [](CTracker& t) { return t.ShutterCtrl(0); }, "shutter close", nullptr, TRACKER_OK},
      {"savecfg", true, [](CTracker& t) { return t.SaveConfiguration(); }, "savecfg", nullptr, TRACKER_OK},
      {"savecfg 556", false, [](CTracker& t) { return t.SaveConfiguration(); }, "savecfg", "556 Failed",
       TRACKER_CMD_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    otcu.clearReplies();
    ASSERT_EQ(c.supervisor ? connectSupervisor() : connectUser(), TRACKER_OK);
    // Cleared only after the login, so that entry 0 of the log is the command under test.
    otcu.clearLog();
    // The verb ends at the first blank; "savecfg" has none, so find gives npos and substr takes
    // the whole line.
    if (c.reply) otcu.setReply(std::string(c.line).substr(0, std::string(c.line).find(' ')), Reply::custom(c.reply));
    EXPECT_EQ(run(c.call(*tracker)), c.code);
    ASSERT_FALSE(otcu.log().empty());
    EXPECT_EQ(otcu.log()[0], c.line);
    EXPECT_EQ(run(tracker->Disconnect()), TRACKER_OK);
  }
}

// Only the lines that the chosen types need are written: start_date and start_time appear with
// start type 1 but not with 2, obsrate with nth type 1, and distance with nth type 3.
TEST_F(Otcu, MeasurementArgumentsAndBlocks) {
  ASSERT_EQ(connectUser(), TRACKER_OK);
  TRACKER_MEASURE_CFG_STRUCT cfg{};
  cfg.start_type = 1;
  cfg.start_date[0] = 2026, cfg.start_date[1] = 1, cfg.start_date[2] = 2;
  cfg.start_time[0] = 3, cfg.start_time[1] = 4, cfg.start_time[2] = 5, cfg.start_time[3] = 6;
  cfg.nth_type = 1;
  cfg.obsrate = 0.5;
  cfg.maxobs = 10;
  cfg.nsamps = 2;
  cfg.filter = 2;
  const char* points[] = {"P1", "P2", "P3", "P4", "P5"};
  // Filter 2 adds a deviation to each point, so 5 points fill 10 records although the callback's
  // second argument stays 5.
  rec.blockCount = 10;
  EXPECT_EQ(run(tracker->Measure(points, 5, cfg)), TRACKER_OK);
  EXPECT_EQ(otcu.storedFile("\\data\\measure.arg"),
            "start_type=time\r\nstart_date=2026/1/2\r\nstart_time=03:04:05.000006\r\nnth_type=time\r\n"
            "obsrate=0.500000\r\nmaxobs=10\r\nnsamps=2\r\nfilter=stddev\r\n"
            "point=P1\r\npoint=P2\r\npoint=P3\r\npoint=P4\r\npoint=P5\r\n");
  // Three blocks of 5 points with their deviations (80 record bytes each), then the completion.
  ASSERT_EQ(rec.events.size(), 5u);
  for (int b = 0; b < 3; ++b) {
    const Event& e = rec.events[1 + b];
    ASSERT_EQ(e.kind, Event::Block);
    EXPECT_EQ(e.first, static_cast<unsigned long>(b + 1));
    EXPECT_EQ(e.second, 5ul);
    // Value and deviation alternate: in the last block (b = 2) point i = 4 has 2004 in record 8
    // and 0.005 in record 9.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(e.records[2 * i].d, 1000.0 * b + i);
      EXPECT_EQ(e.records[2 * i + 1].d, 0.001 * (i + 1));
    }
  }
  EXPECT_EQ(rec.events[4].kind, Event::Complete);
  EXPECT_EQ(rec.events[4].code, TRACKER_OK);

  // The other enumeration values, and values outside them (38, nothing stored).
  TRACKER_MEASURE_CFG_STRUCT other = plainCfg(1);
  other.start_type = 2;
  other.nth_type = 3;
  other.distance = 0.25;
  rec.blockCount = 1;
  EXPECT_EQ(run(tracker->Measure(points, 1, other)), TRACKER_OK);
  EXPECT_EQ(otcu.storedFile("\\data\\measure.arg"),
            "start_type=digio\r\nnth_type=distance\r\ndistance=0.250000\r\nmaxobs=1\r\nnsamps=1\r\n"
            "filter=firstorder\r\npoint=P1\r\n");
  // Each pass spoils one field with 7 and keeps the others valid, so TRACKER_BAD_CONFIG can only
  // come from that field.
  for (auto bad : {&TRACKER_MEASURE_CFG_STRUCT::start_type, &TRACKER_MEASURE_CFG_STRUCT::nth_type,
                   &TRACKER_MEASURE_CFG_STRUCT::filter}) {
    TRACKER_MEASURE_CFG_STRUCT c = plainCfg();
    c.*bad = 7;
    otcu.clearLog();
    EXPECT_EQ(run(tracker->Measure(points, 1, c)), TRACKER_BAD_CONFIG);
    EXPECT_TRUE(otcu.stored().empty());
  }
}

// No block arrives in two cases: the store is refused, which gives an error code, or the
// measurement yields no blocks, which still completes with TRACKER_OK.
TEST_F(Otcu, MeasurementRefusedAtStoreGivesNoBlock) {
  ASSERT_EQ(connectUser(), TRACKER_OK);
  otcu.setReply("STOR", Reply::custom("455 Cannot start"));
  const char* points[] = {"P1"};
  rec.blockCount = 1;
  EXPECT_EQ(run(tracker->Measure(points, 1, plainCfg())), TRACKER_MEAS_NOT_STARTED);
  EXPECT_EQ(rec.count(Event::Block), 0u);
  otcu.clearReplies();
  otcu.setMeasureBlocks(0);
  EXPECT_EQ(run(tracker->Measure(points, 1, plainCfg())), TRACKER_OK);
  EXPECT_EQ(rec.count(Event::Block), 0u);
}

TEST_F(Otcu, FirmwareImageArrivesWhole) {
  std::string image(742500, '\0');
  // 131 * i alone repeats every 256 bytes; i / 977 breaks that period, so bytes 0 and 1024 are 0
  // and 1 and a shifted or repeated piece shows up.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  ASSERT_EQ(connectSupervisor(), TRACKER_OK);
  EXPECT_EQ(run(tracker->LoadFirmware(image.data(), static_cast<long>(image.size()))), TRACKER_OK);
  // Compared inside EXPECT_TRUE so that a failure does not print both images.
  EXPECT_TRUE(otcu.storedFile("\\admin\\image.dat") == image);
  EXPECT_TRUE(logHas(otcu.log(), "stor \\admin\\image.dat"));
}
