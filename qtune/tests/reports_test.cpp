// Reports against the simulated controller and a real report database: [Common] and
// [Parameters] with the run log, the procedures' records and result lines, failures.
#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support/report_db_oracle.h"
#include "support/sim_rig.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/reports.h"
#include "vorn/qtune/tracker_link.h"

namespace {

using namespace vorn::qtune;
using qtunetest::DbReader;
using qtunetest::SimRig;
using vorn::testing::TempDir;

// A field counts only once its closing tab is met, so "a\tb\t" gives {"a", "b"}, while "a\tb"
// gives {"a"} and fails the check below. Two tabs in a row give an empty field, which keeps later
// indices in place.
std::vector<std::string> splitTabs(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\t') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  EXPECT_EQ(start, s.size()) << "every field ends with a tab";
  return out;
}

// The records of a file of "\n"-led records.
std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> r;
  // The loop takes the character at `at` for a record's leading line break and skips it, so a file
  // that began otherwise would lose its first character. An empty file gives no records.
  EXPECT_TRUE(text.empty() || text[0] == '\n');
  size_t at = 0;
  while (at < text.size()) {
    const size_t next = text.find('\n', at + 1);
    // With "\nab\ncd" the first round finds the next break at 3 and takes two characters from 1,
    // "ab"; the second finds none, uses the size 6 and takes "cd", after which `at` is 6 and the
    // loop ends.
    r.push_back(text.substr(at + 1, (next == std::string::npos ? text.size() : next) - at - 1));
    at = next == std::string::npos ? text.size() : next;
  }
  return r;
}

// Builds the expected text of one value with its closing tab: 1 becomes "1.000000e+00\t".
// splitTabs removes that tab, so the tests add it back to a field before they compare.
std::string e(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%e\t", v);
  return b;
}

// An interim test of n positions: front {d, a, e} = {p, p + 0.1, p + 0.2}, back + 0.5, average p/1000.
ItReportData interimTest(int n, bool passed) {
  ItReportData d;
  d.passed = passed;
  for (int i = 1; i <= n; ++i) {
    // `1.0 * i` makes the first element a double like its neighbours; a plain int variable inside
    // the braces would be a narrowing conversion.
    d.front.push_back({1.0 * i, i + 0.1, i + 0.2});
    d.back.push_back({i + 0.5, i + 0.6, i + 0.7});
    d.average.push_back(i / 1000.0);
  }
  return d;
}

// Each test gets its own folder with an empty report database, and the global settings, comment
// and mount flag are set anew because they outlive a single test.
class ReportsTest : public ::testing::Test {
 protected:
  ReportsTest() {
    dbPath = rig.dir.file("Qtune.mdb");
    EXPECT_TRUE(qtunetest::makeReportDb(dbPath));
    gQtuneSettings.user = "alice";
    // Number 0 stands for no tracker number: it is stored as NULL in Common but written as "0" in
    // the run log.
    gQtuneSettings.tNum = 0;
    gComment = "after service";
    gVerticalMount = 1;
  }
  ~ReportsTest() override {
    // The link is global while the simulated controller belongs to `rig`. Members are destroyed
    // after this body has run, so the controller is still there to answer the logout.
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
  }
  std::string file(const char* name) const { return TempDir::read(rig.dir.file(name)); }

  SimRig rig;
  std::string dbPath;
};

// The counts of USER and QUIT commands show who owns the session. The first report has to log in
// by itself and leaves the link logged out; the second finds an open session, uses it and must
// leave it open.
TEST_F(ReportsTest, TwoReportsInARowShareTheirNumbersAcrossDatabaseLogAndResultFiles) {
  // The first while logged out, the second while logged in.
  CPtITReport first(gTrackerLink);
  // Twelve positions are more than a record holds, so this also tests that the surplus is dropped.
  first.Write(interimTest(12, true));
  EXPECT_EQ(rig.seen("USER"), 1);
  EXPECT_FALSE(gTrackerLink.loggedIn());
  ASSERT_EQ(gTrackerLink.Login("127.0.0.1"), 0);
  // Taken after the test's own login, so that a change in either count could come only from the
  // second report.
  const int users = rig.seen("USER"), quits = rig.seen("QUIT");
  TacReportData tac;
  // Mode 4 has an empty TAC_Type and no type field in the result line. `passed` is not set here,
  // and the database's "0" and the log's "fail" below depend on its default.
  tac.tacMode = 4;
  tac.front = {{1, 2, 3}};
  tac.back = {{4, 5, 6}};
  tac.before = {0.25};
  tac.after = {0.125};
  CPtCompReport second(gTrackerLink);
  second.Write(tac);
  EXPECT_EQ(rig.seen("USER"), users);
  EXPECT_EQ(rig.seen("QUIT"), quits);
  EXPECT_TRUE(gTrackerLink.loggedIn());
  EXPECT_TRUE(rig.drv.boxes().empty()) << rig.drv.report();

  const int id1 = first.reportNumber(), id2 = second.reportNumber();
  EXPECT_GT(id1, 0);
  EXPECT_EQ(id2, id1 + 1);

  DbReader db(dbPath);
  // Ordering by ID puts the first report in row 0. The last column, DateTime, is index 8 and is
  // compared with the log's own date field below, so both must come from the same moment.
  const auto common = db.rows("SELECT ID, USER_Name, Tracker, Procedure, Qtune_Version, Tracker_Passed, "
                              "Vertical_Mount, Comments, DateTime FROM Common ORDER BY ID");
  ASSERT_EQ(common.size(), 2u);
  EXPECT_EQ(common[0][0], std::to_string(id1));
  EXPECT_EQ(common[0][1], "alice");
  EXPECT_EQ(common[0][2], "NULL");  // TNum 0
  EXPECT_EQ(common[0][3], "Pointing Interim Test");
  EXPECT_EQ(common[1][3], "Pointing Compensation");
  EXPECT_EQ(common[0][4], "1.2.0");
  EXPECT_EQ(common[0][5], "1");
  EXPECT_EQ(common[1][5], "0");
  EXPECT_EQ(common[0][6], "1");
  EXPECT_EQ(common[0][7], "after service");
  EXPECT_EQ(db.rows("SELECT ID FROM Parameters ORDER BY ID"),
            (std::vector<std::vector<std::string>>{{std::to_string(id1)}, {std::to_string(id2)}}));
  EXPECT_EQ(db.rows("SELECT ID FROM PT_IT")[0][0], std::to_string(id1));
  EXPECT_EQ(db.rows("SELECT ID, TAC_Type FROM PT_Comp")[0], (std::vector<std::string>{std::to_string(id2), ""}));

  // Run log: two records, numbers, user, TNum 0, date, procedure, version, pass, comment.
  const auto log = records(file("Qtune.dat"));
  ASSERT_EQ(log.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    const auto f = splitTabs(log[static_cast<size_t>(k)]);
    // Eight fields come from the report itself, number to comment. The other 58, from the firmware
    // version at index 8 on, come from the controller and are missing when the login fails.
    ASSERT_EQ(f.size(), 66u) << k;
    EXPECT_EQ(f[0], std::to_string(k == 0 ? id1 : id2));
    EXPECT_EQ(f[1], "alice");
    EXPECT_EQ(f[2], "0");
    EXPECT_EQ(f[3], common[static_cast<size_t>(k)][8]);
    EXPECT_EQ(f[4], k == 0 ? "Pointing Interim Test" : "Pointing Compensation");
    EXPECT_EQ(f[5], "1.2.0");
    EXPECT_EQ(f[6], k == 0 ? "pass" : "fail");
    EXPECT_EQ(f[7], "after service");
    EXPECT_EQ(f[8], "2.7.0A");
  }

  // Pt_IT.dat: positions 1 to 9 only.
  std::string want = "\n" + std::to_string(id1) + "\t";
  // The same expressions as in interimTest give the same doubles and so the same digits. The order
  // is all front triples, all back triples, then the averages: 27 + 27 + 9 values after the
  // number. Comparing the whole file also shows that positions 10 to 12 are absent.
  for (int i = 1; i <= 9; ++i) want += e(i) + e(i + 0.1) + e(i + 0.2);
  for (int i = 1; i <= 9; ++i) want += e(i + 0.5) + e(i + 0.6) + e(i + 0.7);
  for (int i = 1; i <= 9; ++i) want += e(i / 1000.0);
  EXPECT_EQ(file("Pt_IT.dat"), want);
  EXPECT_DOUBLE_EQ(db.real("SELECT FS09d FROM PT_IT"), 9.0);
  EXPECT_DOUBLE_EQ(db.real("SELECT BS09e FROM PT_IT"), 9.7);
  EXPECT_DOUBLE_EQ(db.real("SELECT Dev09 FROM PT_IT"), 0.009);

  // Pt_Comp.dat, mode 4: no type column, entry 1 and zeros.
  const auto comp = records(file("Pt_Comp.dat"));
  ASSERT_EQ(comp.size(), 1u);
  const auto cf = splitTabs(comp[0]);
  // One field fewer than in modes 0 to 2, because the type is left out and the values start
  // straight after the number.
  ASSERT_EQ(cf.size(), 130u);
  EXPECT_EQ(cf[0], std::to_string(id2));
  EXPECT_EQ(cf[1] + "\t", e(1));
  // The front block starts at field 1 and the back block at 46, which leaves 45 fields or 15
  // triples for the front, however few were given. The before values start at 91, again 45 further
  // on, and the after values at 106.
  EXPECT_EQ(cf[46] + "\t", e(4));
  EXPECT_EQ(cf[91] + "\t", e(0.25));
  EXPECT_EQ(cf[106] + "\t", e(0.125));
  EXPECT_EQ(cf[129] + "\t", e(0));
}

// Nobody is logged in here, so the report must open the session, read the controller's parameters
// and close it again: exactly one USER and one QUIT.
TEST_F(ReportsTest, ParameterStepWritesTheControllersValues) {
  CRacReport rac(gTrackerLink);
  RacReportData d;
  d.passed = true;
  // Thirty errors are given but the record holds 24 on each side, so the last before value kept is
  // 100 + 23 = 123. The two ranges do not overlap, which makes a mix-up of before and after
  // visible.
  for (int i = 0; i < 30; ++i) {
    d.before.push_back(100 + i);
    d.after.push_back(200 + i);
  }
  rac.Write(d);
  EXPECT_TRUE(rig.drv.boxes().empty()) << rig.drv.report();
  EXPECT_EQ(rig.seen("USER"), 1);
  EXPECT_EQ(rig.seen("QUIT"), 1);
  DbReader db(dbPath);
  EXPECT_EQ(db.rows("SELECT Firmware_Version FROM Parameters")[0][0], "2.7.0A");
  EXPECT_DOUBLE_EQ(db.real("SELECT Ambient_Temperature FROM Parameters"), rig.param(65));
  // The four R values are stored as the controller's parameter times 1e-6, unlike the temperature
  // and the levels, which are stored unscaled.
  EXPECT_DOUBLE_EQ(db.real("SELECT R12F FROM Parameters"), rig.param(399) * 1e-6);
  EXPECT_DOUBLE_EQ(db.real("SELECT R12B FROM Parameters"), rig.param(402) * 1e-6);
  EXPECT_DOUBLE_EQ(db.real("SELECT R32F FROM Parameters"), rig.param(90) * 1e-6);
  EXPECT_DOUBLE_EQ(db.real("SELECT R32B FROM Parameters"), rig.param(124) * 1e-6);
  // If the simulated parameter were zero, the R12F comparison would also hold for a field that was
  // never filled.
  EXPECT_NE(rig.param(399), 0.0);
  const char* levels[12] = {"ParmLevelPosCal", "ParmLevelTempCal1", "ParmLevelTempCal2", "ParmLevelPosCalTempScale",
                            "ParmLevelPosCalTemp", "ParmLevelYaw", "ParmLevelSheetPosScale",
                            "ParmLevelSheetTempReading", "ParmLevelSheet1stOrderScale", "ParmLevelSheetTempScale",
                            "ParmLevelSheetPosScaleTemp", "ParmLevelSheetActualTemp"};
  // Paired by index with `levels`. The numbers do not run on: 403 stands between 340 and 343, so
  // they cannot be computed from the first one.
  const uint32_t levelIds[12] = {336, 337, 338, 339, 340, 403, 343, 344, 345, 346, 347, 348};
  for (int i = 0; i < 12; ++i)
    EXPECT_DOUBLE_EQ(db.real(std::string("SELECT ") + levels[i] + " FROM Parameters"), rig.param(levelIds[i]))
        << levels[i];
  // The kinematic fields: the controller's stored model, by aim index.
  const auto m = qtunetest::headModel();
  EXPECT_DOUBLE_EQ(db.real("SELECT AZTX FROM Parameters"), m[0]);
  EXPECT_DOUBLE_EQ(db.real("SELECT ELTX FROM Parameters"), m[4]);
  EXPECT_DOUBLE_EQ(db.real("SELECT AXOF FROM Parameters"), m[18]);
  EXPECT_DOUBLE_EQ(db.real("SELECT AXNS FROM Parameters"), m[19]);
  EXPECT_DOUBLE_EQ(db.real("SELECT TX FROM Parameters"), m[20]);
  EXPECT_DOUBLE_EQ(db.real("SELECT RX FROM Parameters"), m[22]);
  // The run log carries the same values; RA_Comp.dat has the after-errors first.
  const auto f = splitTabs(records(file("Qtune.dat"))[0]);
  // The values begin at index 9 with the ambient temperature, the model follows from 10, the R
  // values start at 50 and the twelve levels at 54, and 54 + 12 = 66.
  ASSERT_EQ(f.size(), 66u);
  EXPECT_EQ(f[9] + "\t", e(rig.param(65)));
  EXPECT_EQ(f[10] + "\t", e(m[0]));
  EXPECT_EQ(f[50] + "\t", e(rig.param(399) * 1e-6));
  EXPECT_EQ(f[54] + "\t", e(rig.param(336)));
  const auto ra = splitTabs(records(file("RA_Comp.dat"))[0]);
  // The number, 24 after values in fields 1 to 24 and 24 before values in fields 25 to 48. The
  // file puts the after values first, so field 1 is 200 and field 25 is 100.
  ASSERT_EQ(ra.size(), 49u);
  EXPECT_EQ(ra[1] + "\t", e(200));
  EXPECT_EQ(ra[24] + "\t", e(223));
  EXPECT_EQ(ra[25] + "\t", e(100));
  EXPECT_DOUBLE_EQ(db.real("SELECT DevBefore24 FROM PT_RAC"), 123);
  EXPECT_DOUBLE_EQ(db.real("SELECT DevAfter01 FROM PT_RAC"), 200);
}

TEST_F(ReportsTest, TrackerNumberAndR0Report) {
  gQtuneSettings.tNum = 42;
  R0ReportData d;
  d.passed = true;
  double v = 1;
  // Numbers the readings 1 to 18 in nesting order: target, reading, then component. The result
  // line must list them in that same order, and Pt2OutsideE, being the last, must hold 18.
  for (auto& target : d.readings)
    for (auto& reading : target)
      for (double& x : reading) x = v++;
  for (int i = 0; i < 3; ++i) d.devBefore[i] = 0.1 * (i + 1), d.devAfter[i] = 0.01 * (i + 1);
  CR0CompReport r0(gTrackerLink);
  r0.Write(d);
  DbReader db(dbPath);
  EXPECT_EQ(db.rows("SELECT Tracker, Procedure FROM Common")[0], (std::vector<std::string>{"42", "R0 Compensation"}));
  EXPECT_DOUBLE_EQ(db.real("SELECT Pt2OutsideE FROM R0_Comp"), 18);
  EXPECT_DOUBLE_EQ(db.real("SELECT DevOutsideAfter FROM R0_Comp"), 0.03);
  std::string want = "\n" + std::to_string(r0.reportNumber()) + "\t";
  for (int i = 1; i <= 18; ++i) want += e(i);
  // 0.1 * 3 in doubles is 0.30000000000000004, the value the loop above stored; at the six
  // decimals of %e it prints the same as 0.3.
  want += e(0.1) + e(0.2) + e(0.30000000000000004) + e(0.01) + e(0.02) + e(0.03);
  EXPECT_EQ(file("R0_Comp.dat"), want);
  EXPECT_EQ(splitTabs(records(file("Qtune.dat"))[0])[2], "42");
}

// The data holds nothing but the mode, yet each line must have its full 131 fields: the number,
// the type and 129 values. A short line would shift the columns for whoever reads the file.
TEST_F(ReportsTest, TacModesGiveTheirTypeColumn) {
  for (int mode : {0, 1, 2}) {
    TacReportData d;
    d.tacMode = mode;
    CPtCompReport r(gTrackerLink);
    r.Write(d);
  }
  const auto lines = records(file("Pt_Comp.dat"));
  ASSERT_EQ(lines.size(), 3u);
  for (int mode = 0; mode < 3; ++mode) {
    const auto f = splitTabs(lines[static_cast<size_t>(mode)]);
    ASSERT_EQ(f.size(), 131u);
    EXPECT_EQ(f[1], "TAC" + std::to_string(mode));
  }
  DbReader db(dbPath);
  EXPECT_EQ(db.rows("SELECT TAC_Type FROM PT_Comp ORDER BY ID"),
            (std::vector<std::vector<std::string>>{{"TAC0"}, {"TAC1"}, {"TAC2"}}));
}

// The records are written independently: when the insert into PT_IT fails, the number, the
// Parameters record, the result line and the run log must still be there, and the single box must
// name the table.
TEST_F(ReportsTest, ADroppedTableFailsOnlyItsRecordWithTheBox) {
  {
    // The inner block ends the reader's life before the report opens the same database.
    DbReader db(dbPath);
    ASSERT_TRUE(db.exec("DROP TABLE PT_IT"));
  }
  CPtITReport r(gTrackerLink);
  r.Write(interimTest(3, true));
  ASSERT_EQ(rig.drv.boxes().size(), 1u) << rig.drv.report();
  EXPECT_NE(rig.drv.boxes()[0].request.text.find("PT_IT"), std::string::npos);
  EXPECT_GT(r.reportNumber(), 0);
  EXPECT_EQ(records(file("Pt_IT.dat")).size(), 1u);
  EXPECT_EQ(records(file("Qtune.dat")).size(), 1u);
  DbReader db(dbPath);
  EXPECT_EQ(db.rows("SELECT count(*) FROM Parameters")[0][0], "1");
}

// Common supplies the report number. Without it the number stays 0 and no other table gets a
// record, but both text files still receive their line, led by "0".
TEST_F(ReportsTest, WithoutCommonTheNumberIsZeroAndItsRecordsAreLeftOut) {
  {
    DbReader db(dbPath);
    ASSERT_TRUE(db.exec("DROP TABLE Common"));
  }
  CPtITReport r(gTrackerLink);
  r.Write(interimTest(2, false));
  ASSERT_EQ(rig.drv.boxes().size(), 1u) << rig.drv.report();
  EXPECT_NE(rig.drv.boxes()[0].request.text.find("Common"), std::string::npos);
  EXPECT_EQ(r.reportNumber(), 0);
  DbReader db(dbPath);
  EXPECT_EQ(db.rows("SELECT count(*) FROM Parameters")[0][0], "0");
  EXPECT_EQ(db.rows("SELECT count(*) FROM PT_IT")[0][0], "0");
  EXPECT_EQ(splitTabs(records(file("Qtune.dat"))[0])[0], "0");
  EXPECT_EQ(splitTabs(records(file("Pt_IT.dat"))[0])[0], "0");
}

// The database comes first: when it cannot be opened, the report stops before it logs in or
// touches a text file.
TEST_F(ReportsTest, NoDatabaseShows61423AndWritesNothing) {
  std::filesystem::remove(dbPath);
  CPtITReport r(gTrackerLink);
  r.Write(interimTest(2, true));
  const auto ids = rig.drv.boxTextIds();
  ASSERT_EQ(rig.drv.boxes().size(), 2u) << rig.drv.report();  // the database's text, then 61423
  EXPECT_EQ(ids.back(), 61423u);
  // Opening must not create an empty database in place of the missing one.
  EXPECT_FALSE(std::filesystem::exists(dbPath));
  EXPECT_FALSE(std::filesystem::exists(rig.dir.file("Qtune.dat")));
  EXPECT_FALSE(std::filesystem::exists(rig.dir.file("Pt_IT.dat")));
  EXPECT_EQ(rig.seen("USER"), 0);
}

TEST_F(ReportsTest, EmptyDatabasePathFindsTheFileInTheDataFolderFromAnotherFolder) {
  // `elsewhere` becomes the working folder and `data` the folder named by VORN_DATADIR. A relative
  // path would therefore leave its files in `elsewhere`, where the checks below look for them.
  TempDir elsewhere(false), data(false);
  const std::string inData = data.file("Qtune.mdb");
  ASSERT_TRUE(qtunetest::makeReportDb(inData));
  ::setenv("VORN_DATADIR", data.path().c_str(), 1);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());
  rig.dir.write("cal.ini", "[Gen]\nDatabasePath=\n");
  CPtITReport r(gTrackerLink);
  r.Write(interimTest(1, true));
  // The working folder belongs to the whole process, so it is put back straight after the report,
  // before a check can fail and before `elsewhere` goes out of scope.
  std::filesystem::current_path(cwd);
  ::setenv("VORN_DATADIR", rig.dir.path().c_str(), 1);
  EXPECT_EQ(r.databasePath(), inData);
  EXPECT_GT(r.reportNumber(), 0);
  EXPECT_EQ(DbReader(inData).rows("SELECT count(*) FROM Common")[0][0], "1");
  // Not the file beside the program.
  EXPECT_EQ(DbReader(dbPath).rows("SELECT count(*) FROM Common")[0][0], "0");
  EXPECT_TRUE(rig.drv.boxes().empty()) << rig.drv.report();
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("Qtune.mdb")));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("Qtune.dat")));
  // A configured path wins.
  const std::string other = elsewhere.file("reports.db");
  ASSERT_TRUE(qtunetest::makeReportDb(other));
  // The setting names the file itself, not its folder. The data folder is again the rig's, which
  // has a Qtune.mdb of its own, so the report has a real choice between two databases.
  rig.dir.write("cal.ini", "[Gen]\nDatabasePath=" + other + "\n");
  CPtITReport r2(gTrackerLink);
  r2.Write(interimTest(1, true));
  EXPECT_EQ(r2.databasePath(), other);
  EXPECT_EQ(DbReader(other).rows("SELECT count(*) FROM Common")[0][0], "1");
}

TEST_F(ReportsTest, ResultFileThatCannotOpenShowsItsStringAndKeepsTheRecord) {
  // A directory of the same name makes opening for writing fail whatever rights the test runs
  // with, which a read-only file would not do for root.
  std::filesystem::create_directory(rig.dir.file("Pt_IT.dat"));
  CPtITReport r(gTrackerLink);
  r.Write(interimTest(1, true));
  EXPECT_EQ(rig.drv.boxTextIds(), (std::vector<unsigned>{61424}));
  EXPECT_EQ(DbReader(dbPath).rows("SELECT count(*) FROM PT_IT")[0][0], "1");
}

TEST_F(ReportsTest, LoginFailureLeavesOutTheParametersOnly) {
  // The controller drops the connection at the USER command, so the report fails while logging in,
  // after its number has been assigned.
  rig.tcu.setReply("USER", qtunetest::Reply::reset());
  CPtITReport r(gTrackerLink);
  r.Write(interimTest(1, true));
  bool literal = false;
  // Searches all boxes, because the link may show its own error as well; neither their count nor
  // their order is fixed here.
  for (const auto& b : rig.drv.boxes()) literal = literal || b.request.text == "Report not completed due to login error";
  EXPECT_TRUE(literal) << rig.drv.report();
  EXPECT_FALSE(gTrackerLink.loggedIn());
  DbReader db(dbPath);
  EXPECT_EQ(db.rows("SELECT count(*) FROM Parameters")[0][0], "0");
  EXPECT_EQ(db.rows("SELECT count(*) FROM PT_IT")[0][0], "1");
  EXPECT_EQ(splitTabs(records(file("Qtune.dat"))[0]).size(), 8u);
}

}  // namespace

namespace {

// A full disk under the run log or a result file: the line is lost, and the box says so; the
// database records and the other file are still written.
TEST_F(ReportsTest, AFullDiskUnderTheRunLogOrAResultFileShowsItsBox) {
  // `file` is the one that cannot be written, `box` the only message expected, and `other` the
  // file that must still get its line.
  struct Case {
    const char* file;
    unsigned box;
    const char* other;
  };
  const Case cases[] = {{"Qtune.dat", 61428, "Pt_IT.dat"}, {"Pt_IT.dat", 61424, "Qtune.dat"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Both files are removed, so the first record found in the other file is the one written in
    // this round.
    for (const char* name : {"Qtune.dat", "Pt_IT.dat"}) std::filesystem::remove(rig.dir.file(name));
    // On Linux /dev/full opens normally and fails each write for lack of space. Buffered output
    // may notice that only at the flush or close, so the report must check there too and not just
    // after opening.
    std::filesystem::create_symlink("/dev/full", rig.dir.file(c.file));
    // The driver keeps the boxes of earlier rounds, so only those from this index on belong to
    // this report.
    const size_t before = rig.drv.boxes().size();
    CPtITReport r(gTrackerLink);
    r.Write(interimTest(3, true));
    std::vector<unsigned> shown;
    for (size_t i = before; i < rig.drv.boxes().size(); ++i) shown.push_back(rig.drv.boxTextIds()[i]);
    EXPECT_EQ(shown, std::vector<unsigned>{c.box}) << rig.drv.report();
    EXPECT_GT(r.reportNumber(), 0);
    EXPECT_EQ(splitTabs(records(file(c.other))[0])[0], std::to_string(r.reportNumber()));
    // Removes the link itself, not the device it points to.
    std::filesystem::remove(rig.dir.file(c.file));
  }
  EXPECT_EQ(DbReader(dbPath).rows("SELECT count(*) FROM PT_IT")[0][0], "2");
}

}  // namespace
