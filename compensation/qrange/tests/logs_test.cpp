// The report, the history record and its reader, byte for byte; the stored-result button.
#include <ctime>

#include "qrange_rig.h"
#include "vorn/qrange/logs.h"

namespace qrangetest {
namespace {

using vorn::qrange::AdmHistory;
using vorn::qrange::AdmResults;
using vorn::qrange::PassLimits;

// 16 values of the result block, in block order.
AdmResults sample() {
  // The block starts with the offset and ends with the home-mirror distance; the cycle, 499518.0,
  // stands thirteenth. A solver's result lines, as in fakeResults(), use another order: the cycle
  // comes first and the coarse scale precedes the coarse offset, so values can't be copied across
  // by position.
  return {123456.5, 17.5, 1.2, 48.0, 4.0, 300000.0, 1250000.0, 1.0e-6,
          0.2,      -0.5, 30.0, 0.0, 499518.0, 1.0e-4, -2.0e-4, 1446.25};
}

// Fields left at zero count too: tm_mon 0 is January and the time is midnight. tm_mday starts at
// 1, so it has to be set.
std::tm virtualStart() {
  std::tm t{};
  t.tm_year = 126;  // 2026-01-01 00:00, the virtual clock's start
  t.tm_mday = 1;
  return t;
}

// The report's labels aren't passed to ReportText, so the English library has to be the current
// resource source while such a test runs.
class EnglishStrings : public ::testing::Test {
 protected:
  EnglishStrings() {
    lib = win::LoadLibrary(QRANGE_ENGLISH_LIB);
    // A fatal ASSERT can't be used in a constructor, so a failed load is recorded here and the
    // test body still runs.
    EXPECT_NE(lib, nullptr);
    win::AfxSetResourceHandle(lib);
  }
  ~EnglishStrings() override {
    // The handle is cleared before the library is freed, so that it never refers to an unloaded
    // module.
    win::AfxSetResourceHandle(nullptr);
    win::FreeLibrary(lib);
  }
  win::HMODULE lib = nullptr;
};

using ReportTest = EnglishStrings;

TEST_F(ReportTest, ReportBlockIsByteExact) {
  const std::string stars(66, '*');
  const std::string want =
      "\n\n" + stars + "\n" +
      "Distance-meter compensation  01/01/2026 00:00\n"
      "\n"
      "Target: 1.5 in SMR\n" +
      stars + "\n\n" +
      "                    fine (um)      coarse (m)\n"
      "---------------------------------------------\n"
      "Standard deviation      0.200000      0.000100\n"
      "Largest residual       -0.500000     -0.000200\n"
      "Allowance              30.000000\n"
      "\n\n"
      "Parameters\n"
      "Offset (um)                    123456.500000\n"
      "First-order amplitude (um)         17.500000\n"
      "First-order phase (rad)             1.200000\n"
      "Second-order amplitude (um)        48.000000\n"
      "Second-order phase (rad)            4.000000\n"
      "Coarse offset                  300000.000000\n"
      "Coarse scale                  1250000.000000\n"
      "Home-mirror distance (um)        1446.250000\n"
      "Relative scale error             0.000001000\n"
      "\n\n"
      "     Distance (m)      Fine residual (um)  Coarse residual (m)\n"
      "---------------------------------------------------------------\n"
      "        5.250000               1.500000             -0.001000\n"
      "       11.000000             -12.250000              0.000000\n";
  // The last argument holds one row per point: distance, fine residual, coarse residual. Of the
  // sample block, the 0.0 and the cycle 499518.0 do not appear in the text, and the relative scale
  // error gets nine decimals where the other values get six.
  EXPECT_EQ(vorn::qrange::ReportText(virtualStart(), "1.5 in SMR", sample(), {{5.25, 1.5, -0.001}, {11.0, -12.25, 0.0}}),
            want);
}

TEST(HistoryTest, RecordIsByteExactWithItsMarkers) {
  AdmHistory h;
  // The sixteen values follow in block order, four to a line with nine decimals, between the
  // target type's marker and &ZADM&.
  const std::string want =
      "Distance-meter compensation record\n"
      "&YADM12& 127.0.0.1 01/01/2026(00:00)\n"
      "123456.500000000 17.500000000 1.200000000 48.000000000\n"
      "4.000000000 300000.000000000 1250000.000000000 0.000001000\n"
      "0.200000000 -0.500000000 30.000000000 0.000000000\n"
      "499518.000000000 0.000100000 -0.000200000 1446.250000000\n"
      "&ZADM& \n"
      "\n";
  h.SetTarget(2);
  EXPECT_EQ(h.RecordText("Distance-meter compensation record", "127.0.0.1", virtualStart(), sample()), want);
  h.SetTarget(9);  // unknown: the marker stays
  EXPECT_EQ(h.targetMarker(), "&YADM12& ");
  // The index is the target type. The closing ampersand keeps the marker of type 0 from matching
  // the start of a longer one such as &YADM12&.
  const char* markers[] = {"&YADM& ", "&YADMMM& ", "&YADM12& ", "&YADM78& ", "&YADMUS& "};
  for (int t = 0; t < 5; ++t) {
    h.SetTarget(t);
    EXPECT_EQ(h.targetMarker(), markers[t]);
  }
}

// A history with records the reader must pass over.
std::string historyFile() {
  AdmHistory h;
  auto record = [&](int type, const std::string& addr, int day, double fineStd) {
    h.SetTarget(type);
    std::tm t = virtualStart();
    // Months count from 0 and years from 1900, so 11 and 125 give December 2025; day 1 is then
    // written as 12/01/2025(10:00).
    t.tm_mon = 11;
    t.tm_year = 125;
    t.tm_mday = day;
    t.tm_hour = 10;
    AdmResults r = sample();
    r[vorn::qrange::kFineStdDev] = fineStd;
    // The offset carries the day, 1001 for day 1 and 1004 for day 4, so a test can tell which
    // record was returned.
    r[vorn::qrange::kOffset] = 1000.0 + day;
    return "report text before it\n" + h.RecordText("Distance-meter compensation record", addr, t, r);
  };
  // The 70000 leading characters are more than 64 KiB (65536), so a reader that took only that
  // much of the file would find no record at all.
  return std::string(70000, 'x') + " " + record(0, "127.0.0.1", 1, 0.2) +  // passing, the one to show
         record(0, "127.0.0.1", 2, 99.0) +                                  // newer, failing
         record(0, "10.0.0.7", 3, 0.2) +                                    // another tracker
         record(2, "127.0.0.1", 4, 0.2) +                                   // another target type
         "&YADM& 127.0.0.1 12/05/2025(10:00) 1 2 3\n";                      // cut short at the end
}

TEST(HistoryTest, ReaderTakesTheLastPassingRecordOfThisTrackerAndType) {
  vorn::testing::TempDir dir;
  AdmHistory h;
  h.path = dir.write("admhist.log", historyFile());
  AdmResults r{};
  std::string date;
  h.SetTarget(0);
  // For type 0 the search has to pass over 12/05 (values missing), 12/04 (another marker), 12/03
  // (another address) and 12/02 (fine deviation 99.0 beyond the limits), which leaves 12/01.
  ASSERT_TRUE(h.ReadStored("127.0.0.1", PassLimits{}, &r, &date));
  EXPECT_EQ(date, "12/01/2025(10:00)");
  EXPECT_EQ(r[vorn::qrange::kOffset], 1001.0);
  h.SetTarget(2);
  ASSERT_TRUE(h.ReadStored("127.0.0.1", PassLimits{}, &r, &date));
  EXPECT_EQ(date, "12/04/2025(10:00)");
  // No record has the marker of type 3, so the result is false although other types have passing
  // records. An address without records and a missing file give false in the same way.
  h.SetTarget(3);
  EXPECT_FALSE(h.ReadStored("127.0.0.1", PassLimits{}, &r, &date));
  h.SetTarget(0);
  EXPECT_FALSE(h.ReadStored("10.0.0.8", PassLimits{}, &r, &date));
  h.path = dir.file("missing.log");
  EXPECT_FALSE(h.ReadStored("127.0.0.1", PassLimits{}, &r, &date));
}

// A record cut short, or a bare marker, ends at the next marker: the whole record after it is read.
TEST(HistoryTest, CutRecordDoesNotSwallowTheNextOne) {
  vorn::testing::TempDir dir;
  AdmHistory h;
  std::tm t = virtualStart();
  t.tm_mday = 9;
  const std::string whole = h.RecordText("Distance-meter compensation record", "127.0.0.1", t, sample());
  // The cuts fall after three values, right after the marker, and after the address. A reader that
  // simply collected the next sixteen fields would run on into the title of the whole record.
  for (const char* cut : {"&YADM& 127.0.0.1 12/05/2025(10:00) 1 2 3\n", "&YADM&\n", "&YADM& 127.0.0.1\n"}) {
    h.path = dir.write("admhist.log", std::string(cut) + whole);
    AdmResults r{};
    std::string date;
    ASSERT_TRUE(h.ReadStored("127.0.0.1", PassLimits{}, &r, &date)) << cut;
    EXPECT_EQ(date, "01/09/2026(00:00)") << cut;
    // Exact equality is possible because each sample value has no more than nine decimals, so its
    // text converts back to the same double.
    EXPECT_EQ(r, sample()) << cut;
  }
}

// Values of any magnitude are written whole and read back.
TEST(HistoryTest, HugeValuesAreWrittenWhole) {
  vorn::testing::TempDir dir;
  AdmHistory h;
  AdmResults big = sample();
  // In fixed notation with nine decimals, 1e200 takes 211 characters and -1.7e308 takes 320, so a
  // short fixed buffer would cut them.
  big[vorn::qrange::kOffset] = 1e200;
  big[vorn::qrange::kMirrorDistance] = -1.7e308;
  h.path = dir.write("admhist.log", h.RecordText("Distance-meter compensation record", "127.0.0.1", virtualStart(), big));
  // These are the default limits, as with PassLimits{} in the other tests. The read must succeed
  // under them, so the size of the offset or mirror distance must not reject a record.
  PassLimits open;
  AdmResults r{};
  std::string date;
  ASSERT_TRUE(h.ReadStored("127.0.0.1", open, &r, &date));
  EXPECT_EQ(r, big);
}

TEST(StoredResultRun, ButtonShowsTheLastPassingRecordAndWritesIt) {
  Rig rig;
  rig.dir.write("data/admhist.log", historyFile());
  // Steps for the same dialog are taken in the order they are added: this one serves the first
  // target dialog, and the Cancel added below serves the one that returns after the results.
  rig.drv.on(kTarget, [](DialogView& d) { d.click(kShowStored); });
  rig.drv.on(kPickStored, [](DialogView& d) { d.click(win::IDOK); });
  std::string shown, mode;
  rig.drv.on(kResults, [&](DialogView& d) {
    shown = d.text(1013);
    mode = d.text(1019);
    d.click(win::IDOK);
  });
  rig.drv.on(kTarget, [](DialogView& d) { d.click(win::IDCANCEL); });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(shown, "12/01/2025(10:00)");
  EXPECT_EQ(mode, "Stored result");
  EXPECT_TRUE(rig.boxIds().empty());
  // 1001.0 is the offset of the day 1 record, which shows that the values sent to the controller
  // come from the record whose date was displayed.
  EXPECT_DOUBLE_EQ(rig.param(143), 1001.0);
  EXPECT_DOUBLE_EQ(rig.param(165), 1446.25);
  EXPECT_DOUBLE_EQ(rig.param(220), 0.125);
  EXPECT_EQ(rig.seen("savecfg"), 1);
  EXPECT_EQ(rig.seen("QUIT"), 1);
}

TEST(StoredResultRun, NoStoredResultShows1028AndTheChoiceAgain) {
  // No history file is written for this rig, so the reader has nothing to find.
  Rig rig;
  rig.drv.on(kTarget, [](DialogView& d) { d.click(kShowStored); });
  rig.drv.on(kPickStored, [](DialogView& d) { d.click(win::IDOK); });
  rig.drv.on(kTarget, [](DialogView& d) { d.click(win::IDCANCEL); });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.boxIds(), std::vector<unsigned>{1028});
}

// A whole short run writes the same block to both logs, then the record after a parameter write.
TEST(LogsRun, ResultsLogIsTheHistorysLastBlock) {
  Rig rig;
  // The coarse minimum is lowered to 1.0 to go with the walk below, which is built without the 11
  // m point. With two points there is a single closure check, after the last one.
  rig.ini("[Settings]\nNumberPoints=2\nAutoStableDetect=1\nMinAcceptableCoarseRange=1.0\n");
  // The mirror distance in these lines is 1446.25 - 3 * 499518 = -1497107.75, while the log and
  // parameter 165 must both show 1446.25.
  rig.fakeQcyclic(fakeResults());
  rig.dir.write("data/admresults.log", "an older run\n");
  Walk walk(rig, 2, false);
  walk.chooseTarget(0);
  walk.whole();
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  const std::string results = vorn::testing::TempDir::read(rig.data("admresults.log"));
  const std::string history = vorn::testing::TempDir::read(rig.data("admhist.log"));
  // With a start position of 0, rfind can only match at the beginning, so this is a prefix test:
  // the history has to open with the complete results log.
  ASSERT_EQ(history.rfind(results, 0), 0u);
  const std::string after = history.substr(results.size());
  // The expected text stops at the parenthesis because the time after it depends on how far the
  // virtual clock has run.
  EXPECT_EQ(after.rfind("\nParameters written to the tracker.\nDistance-meter compensation record\n&YADM& 127.0.0.1 01/01/2026(", 0), 0u)
      << after;
  EXPECT_NE(results.find("Home-mirror distance (um)        1446.250000\n"), std::string::npos) << results;
  EXPECT_EQ(results.find("an older run"), std::string::npos);
  EXPECT_DOUBLE_EQ(rig.param(165), 1446.25);  // -3 cycles come back into the first cycle
}

}  // namespace
}  // namespace qrangetest
