// Measurement and display transfers: argument files, record sizes, correction on the way out,
// and records beyond the first data buffer.
#include "session_support.h"

namespace sessiontest {
namespace {

// Scripts the bytes the controller returns for a measurement or a display readout, then checks
// what the session stores there and what it hands to the caller. Records pass from the script
// through the transfer and the correction into a queue, from which qlinkGetData takes them one at
// a time.
class MeasureTest : public SessionTest {
 protected:
  // Counts the argument files sent since the log was last cleared, so a test clears the log before
  // the start it is interested in.
  int stores() const { return seen("STOR \\OPERS"); }
  void setData(const std::string& data) {
    std::lock_guard<std::mutex> g(script->m);
    script->measureData = data;
  }
  void setDisplay(const std::string& data) {
    std::lock_guard<std::mutex> g(script->m);
    script->displayData = data;
  }
};

TEST_F(MeasureTest, ArgumentFilesAreStoredOnlyWhenTheyChanged) {
  const int h = loggedIn();
  setData(record(QLINK_OBS_RAW, 0.1, 1.2, 3.0));
  const PARMIDENT ids[] = {65};
  ASSERT_EQ(qlinkSetMeasDisplayARGS(h, 1, ids), 0);
  // One display parameter is now set, so the record has to carry one display value behind the
  // measurement.
  setData(record(QLINK_OBS_RAW, 0.1, 1.2, 3.0, 0, {21.5}));
  tcu.clearLog();
  ASSERT_EQ(measure(h), 0);
  // The three files are those for the first point, the Nth point and the display list.
  EXPECT_EQ(stores(), 3);
  EXPECT_EQ(seen("RETR \\OPERS\\MEASURE\\MEASURE.DAT"), 1);
  // The same set-up again: no argument file, the data file directly.
  tcu.clearLog();
  ASSERT_EQ(measure(h), 0);
  EXPECT_EQ(stores(), 0);
  EXPECT_EQ(seen("RETR \\OPERS\\MEASURE\\MEASURE.DAT"), 1);
  // One changed block: only its file.
  tcu.clearLog();
  // Two observations in place of one change just the Nth-point block.
  ASSERT_EQ(measure(h, 2), 0);
  EXPECT_EQ(stores(), 1);
  EXPECT_EQ(seen("STOR \\OPERS\\MEASURE\\NTH_WAIT.ARG"), 1);
  // A display readout in between makes the next measurement store all three again.
  setDisplay(displayRecord({21.5}));
  ASSERT_EQ(qlinkSetDisp1stNONE(h), 0);
  ASSERT_EQ(qlinkSetDispNthARGS(h, 1, 0, 1000, QLINK_LEVEL_RAW), 0);
  ASSERT_EQ(qlinkSetDispNthNONE(h), 0);
  ASSERT_EQ(qlinkSetDispDisplayARGS(h, 1, ids), 0);
  ASSERT_EQ(qlinkDisplay(h, "BIN"), 0);
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  ASSERT_EQ(qlinkDisplayDataCount(h), 1);
  double v[2] = {};
  // One display value takes 12 bytes, of which the first 8 are the double, so 12 of the 16 offered
  // bytes are filled.
  EXPECT_EQ(qlinkDisplayGetData(h, v, sizeof v), 12);
  EXPECT_DOUBLE_EQ(v[0], 21.5);
  tcu.clearLog();
  // The set-up equals that of the last measurement, which alone would store nothing. The display
  // readout used the controller's argument files for itself, so all three go out again.
  ASSERT_EQ(measure(h, 2), 0);
  EXPECT_EQ(stores(), 3);
  const auto display = tcu.file("\\OPERS\\MEASURE\\DISPLAY.ARG");
  ASSERT_TRUE(display.has_value());
  EXPECT_NE(display->find("="), std::string::npos) << *display;
}

TEST_F(MeasureTest, FailedTransferMakesTheNextStartStoreEverything) {
  const int h = loggedIn();
  setData(record(QLINK_OBS_RAW, 0.1, 1.2, 3.0));
  ASSERT_EQ(measure(h), 0);
  tcu.setReply("RETR", Reply::refuse());
  // The set-up is unchanged here, so no file would be due at the next start if this transfer had
  // not failed.
  EXPECT_EQ(measure(h), QLINK_ERR_REFUSED);
  tcu.clearReplies();
  tcu.clearLog();
  ASSERT_EQ(measure(h), 0);
  EXPECT_EQ(stores(), 2);  // first-point and Nth-point files; the display list is empty
}

TEST_F(MeasureTest, RecordSizesAndCorrection) {
  const int h = loggedIn();
  // One row gives the requested level, the number of display parameters, the kind received, and
  // the size and kind the caller must get.
  struct Case {
    uint16_t level;
    int displays;
    uint16_t kindIn;
    int size;
    uint16_t kindOut;
  };
  const Case cases[] = {
      // long records, returned as received
      {QLINK_LEVEL_LONG, 0, QLINK_OBS_RAW, QLINK_RECORD_SIZE_LONG, QLINK_OBS_RAW},
      // raw level: not corrected
      {QLINK_LEVEL_RAW, 0, QLINK_OBS_RAW, QLINK_RECORD_SIZE, QLINK_OBS_RAW},
      // corrected through the configuration's model
      {QLINK_LEVEL_CORRECTED, 0, QLINK_OBS_RAW, QLINK_RECORD_SIZE, QLINK_OBS_CORRECTED},
      // corrected by the controller: only folded
      {QLINK_LEVEL_CORRECTED, 0, QLINK_OBS_CORRECTED, QLINK_RECORD_SIZE, QLINK_OBS_CORRECTED},
      // three display parameters add 36 bytes (last: a display list is never emptied again)
      {QLINK_LEVEL_CORRECTED, 3, QLINK_OBS_RAW, 72, QLINK_OBS_CORRECTED},
  };
  const point target{1.5, -2.0, 0.7};
  const auto raw = rawOf(target);
  point s = target;
  pointCartToSphere(&s);
  // Corrected azimuths are reported up to pi, so the expected value is folded in the same way.
  const double expectAz = s.y > M_PI ? s.y - 2 * M_PI : s.y;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " displays " << c.displays);
    std::vector<double> values(static_cast<size_t>(c.displays), 7.0);
    std::string rec = record(c.kindIn, raw[1], raw[2], raw[0], 0, values);
    // A long record has extra bytes behind the normal 36. The filler 0x5a lets the test see that
    // they arrive untouched.
    if (c.level == QLINK_LEVEL_LONG) rec.insert(QLINK_RECORD_SIZE, QLINK_RECORD_SIZE_LONG - QLINK_RECORD_SIZE, '\x5a');
    // Two records: the first is read whole, the second into a buffer that is too short.
    setData(rec + rec);
    const PARMIDENT ids[] = {65, 120, 119};
    if (c.displays) {
      ASSERT_EQ(qlinkSetMeasDisplayARGS(h, c.displays, ids), 0);
    }
    ASSERT_EQ(measure(h, 2, c.level), 0);
    ASSERT_EQ(qlinkDataCount(h), 2);
    std::vector<uint8_t> out(200, 0);
    // The return value is the record's own size, not the 200 bytes offered. With three display
    // values that is 36 + 3 * 12 = 72.
    ASSERT_EQ(qlinkGetData(h, out.data(), 200), c.size);
    QLINK_MEAS_RECORD r;
    std::memcpy(&r, out.data(), sizeof r);
    EXPECT_EQ(r.kind, c.kindOut);
    // Where the session did the correction itself, the result must match the true target. In the
    // other cases the angles stay as received, apart from the folding of a record that arrives
    // corrected.
    if (c.kindIn == 2 && c.kindOut == 3) {
      EXPECT_NEAR(r.azimuth, expectAz, 1e-9);
      EXPECT_NEAR(r.elevation, s.z, 1e-9);
      EXPECT_NEAR(r.distance, s.x, 1e-9);
    } else {
      EXPECT_NEAR(r.azimuth, c.kindIn == 3 && raw[1] > M_PI ? raw[1] - 2 * M_PI : raw[1], 1e-15);
    }
    if (c.level == 1) {
      EXPECT_EQ(out[36], 0x5a);
    }
    if (c.displays) {
      double d;
      // The last display value starts 12 bytes before the end, at offset 72 - 12 = 60.
      std::memcpy(&d, out.data() + c.size - 12, sizeof d);
      EXPECT_EQ(d, 7.0);
    }
    // A short buffer takes only its bytes, and the whole record still leaves.
    uint8_t head[4];
    EXPECT_EQ(qlinkGetData(h, head, sizeof head), 4);
    // Reading 4 bytes still uses up the record: the rest is dropped and cannot be fetched by a
    // second call.
    EXPECT_EQ(qlinkDataCount(h), 0);
    if (c.displays) {
      // The accepted range excludes 0 and 21. Both calls return 0 all the same, so a caller cannot
      // tell from the result that the list was left alone.
      ASSERT_EQ(qlinkSetMeasDisplayARGS(h, 0, ids), 0);   // ignored
      ASSERT_EQ(qlinkSetMeasDisplayARGS(h, 21, ids), 0);  // ignored
      ASSERT_EQ(measure(h, 2, c.level), 0);
      EXPECT_EQ(qlinkGetData(h, out.data(), 200), c.size);  // the list is as it was
    }
  }
}

TEST_F(MeasureTest, CorrectedAnglesAreFolded) {
  const int h = loggedIn();
  setData(record(QLINK_OBS_CORRECTED, 4.0, 7.0, 2.0));
  ASSERT_EQ(measure(h, 1, QLINK_LEVEL_CORRECTED), 0);
  QLINK_MEAS_RECORD r{};
  ASSERT_EQ(qlinkGetData(h, &r, sizeof r), QLINK_RECORD_SIZE);
  // Both angles lie above pi and lose one turn: 4.0 becomes about -2.283 and 7.0 about 0.717. The
  // distance passes through unchanged.
  EXPECT_DOUBLE_EQ(r.azimuth, 4.0 - 2 * M_PI);
  EXPECT_DOUBLE_EQ(r.elevation, 7.0 - 2 * M_PI);
  EXPECT_DOUBLE_EQ(r.distance, 2.0);
}

TEST_F(MeasureTest, RecordsBeyondTheFirstBufferAreKept) {
  const int h = loggedIn();
  // 1000 records of 36 bytes do not fit 16 KB: all of them are kept, in order.
  std::string data;
  // The azimuth 0.001 * i numbers the records, so a lost, doubled or swapped one shows up in the
  // loop below.
  for (int i = 0; i < 1000; ++i) data += record(QLINK_OBS_RAW, 0.001 * i, 1.0, 2.0);
  setData(data);
  // 1000 is not a multiple of 36, so chunks end inside records (27 whole ones and 28 bytes in the
  // first) and the session has to join the pieces.
  tcu.setRetrieveChunk(1000);
  int records = 0;
  // The callback is a plain function without captures, so the counter reaches it through the user
  // pointer. Reason 1 is counted, and it must come once per record.
  qlinkSetOpCallback(h, [](int reason, void* user) { *static_cast<int*>(user) += reason == 1; }, &records);
  ASSERT_EQ(measure(h, 1000, QLINK_LEVEL_RAW), 0);
  EXPECT_EQ(records, 1000);
  ASSERT_EQ(qlinkDataCount(h), 1000);
  for (int i = 0; i < 1000; ++i) {
    QLINK_MEAS_RECORD r{};
    ASSERT_EQ(qlinkGetData(h, &r, sizeof r), QLINK_RECORD_SIZE);
    ASSERT_DOUBLE_EQ(r.azimuth, 0.001 * i);
  }
}

TEST_F(MeasureTest, AsciiLinesAreKept) {
  const int h = loggedIn();
  // The last line has no line end; it must be kept when the transfer closes.
  setData("1 0.5 1.2 3.0\r\n2 0.6 1.1 3.1\r\nlast line");
  ASSERT_EQ(qlinkSetMeas1stNONE(h), 0);
  ASSERT_EQ(qlinkSetMeasNthARGS(h, 3, 0, 1000, QLINK_LEVEL_CORRECTED), 0);
  ASSERT_EQ(qlinkSetMeasNthNONE(h), 0);
  ASSERT_EQ(qlinkMeasure(h, "ASCII"), 0);
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  ASSERT_EQ(qlinkDataCount(h), 3);
  // The array is one byte longer than the size passed on, and zeroed, so the text is terminated
  // whatever the call writes.
  char line[101] = {};
  // 13 is the length of the text without its CR and LF, which are removed.
  EXPECT_EQ(qlinkGetData(h, line, 100), 13);
  EXPECT_STREQ(line, "1 0.5 1.2 3.0");
  std::memset(line, 0, sizeof line);
  EXPECT_EQ(qlinkGetData(h, line, 100), 13);
  // Cleared before each read, since a shorter line could otherwise show the tail of the one
  // before: 9 characters over 13.
  std::memset(line, 0, sizeof line);
  EXPECT_EQ(qlinkGetData(h, line, 100), 9);
  EXPECT_STREQ(line, "last line");
}

TEST_F(MeasureTest, FirstPointTimeAndSpeedSetUp) {
  const int h = loggedIn();
  setData(record(QLINK_OBS_RAW, 0.1, 1.2, 3.0));
  ASSERT_EQ(qlinkSetMeas1stTIME(h, "06/15/2026", "10:30:00"), 0);
  ASSERT_EQ(qlinkSetMeasNthARGS(h, 1, 1, 1000, QLINK_LEVEL_RAW), 0);
  ASSERT_EQ(qlinkSetMeasNthSPEED(h, "FALLING", 2.5, 0.25), 0);
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  const auto first = tcu.file("\\OPERS\\MEASURE\\1ST_WAIT.ARG");
  const auto nth = tcu.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG");
  // Both files must exist before they are dereferenced below.
  ASSERT_TRUE(first && nth);
  EXPECT_NE(first->find("TYPE=TIME"), std::string::npos) << *first;
  EXPECT_NE(first->find("DATE=06/15/2026"), std::string::npos) << *first;
  EXPECT_NE(first->find("TIME=10:30:00"), std::string::npos) << *first;
  EXPECT_NE(nth->find("TYPE=SPEED"), std::string::npos) << *nth;
  EXPECT_NE(nth->find("EVENT=FALLING"), std::string::npos) << *nth;
  // The caller passes no filter name; the speed set-up writes this entry by itself.
  EXPECT_NE(nth->find("FILTER=FIRSTORDER"), std::string::npos) << *nth;
}

}  // namespace
}  // namespace sessiontest
