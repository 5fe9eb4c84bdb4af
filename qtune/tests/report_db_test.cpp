// The report database layer against an independent SQLite reader: the schema the tool makes,
// the record sets' fields and values, generated keys, bound texts, failures of one record.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/report_db_oracle.h"
#include "vorn/qtune/report_db.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace vorn::qtune;
using qtunetest::DbReader;
using vorn::testing::TempDir;

// Every test gets a fresh fixture, and with it a temporary directory and newly made report tables,
// so a test can count rows or select without a key and meet only what it wrote itself. The
// constructor uses EXPECT because fatal assertions cannot be used there; if making the database
// fails, the test body still runs.
class ReportDbTest : public ::testing::Test {
 protected:
  ReportDbTest() {
    path = dir.file("Qtune.mdb");
    EXPECT_TRUE(qtunetest::makeReportDb(path));
  }
  TempDir dir;
  std::string path;
};

// Three field lists are held against each other: the one in the made file, the one the test
// support expects and the one the program binds. A field added, renamed or moved in just one of
// them fails here.
TEST_F(ReportDbTest, ToolMakesEveryTableWithTheFieldsInOrderAndTheirTypes) {
  DbReader r(path);
  for (const auto& [table, size] : qtunetest::tableSizes()) {
    const auto cols = r.columns(table);
    const auto want = qtunetest::expectedFields(table);
    // Both sizes are asserted before the loop, since it indexes the two lists up to size.
    ASSERT_EQ(want.size(), size) << table;
    ASSERT_EQ(cols.size(), size) << table;
    for (size_t i = 0; i < size; ++i) {
      EXPECT_EQ(cols[i].first, want[i]) << table << " field " << i + 1;
      // The program binds the same list.
      EXPECT_STREQ(ReportTableFields(table)[i], want[i].c_str()) << table;
      const std::string& type = cols[i].second;
      const std::string& name = cols[i].first;
      if (name == "ID") {
        EXPECT_EQ(type, table == "Common" ? "INTEGER" : "INTEGER") << table;
      } else if (name == "Tracker_Passed" || name == "Vertical_Mount") {
        EXPECT_EQ(type, "INTEGER");
      } else if (name == "USER_Name" || name == "Tracker" || name == "DateTime" || name == "Procedure" ||
                 name == "Qtune_Version" || name == "Comments" || name == "Firmware_Version" || name == "TAC_Type") {
        EXPECT_EQ(type, "TEXT") << name;
      } else {
        // Every field not named above holds a number, which is why the value checks further down
        // read fields through real().
        EXPECT_EQ(type, "REAL") << table << "." << name;
      }
    }
  }
  // The report number is an automatic key.
  const auto sql = r.rows("SELECT sql FROM sqlite_master WHERE name = 'Common'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0][0].find("[ID] INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  // The tool never touches an existing file.
  EXPECT_FALSE(qtunetest::makeReportDb(path));
}

TEST_F(ReportDbTest, OpenNeverCreatesAFile) {
  CReportDb db;
  const std::string missing = dir.file("none.mdb");
  EXPECT_FALSE(db.Open(missing));
  EXPECT_FALSE(db.IsOpen());
  EXPECT_FALSE(db.errorText().empty());
  EXPECT_FALSE(std::filesystem::exists(missing));
  // SQLite puts off reading a file until it is first needed, so refusing this one takes a real
  // read during Open, not just a successful file open.
  dir.write("text.mdb", "this is no database at all, just some text that is long enough to be read");
  EXPECT_FALSE(db.Open(dir.file("text.mdb")));
  // The same object has just failed twice; a failed Open must leave it able to open a good file.
  EXPECT_TRUE(db.Open(path));
}

TEST_F(ReportDbTest, CommonRecordsGetConsecutiveKeysOfTheirOwnInsertEvenWithAnotherWriter) {
  CReportDb db;
  ASSERT_TRUE(db.Open(path));
  CRptRecSetCommon rec;
  rec.USER_Name = "first";
  rec.Tracker = "12";
  rec.DateTime = DbDateTime{"2026-01-01 10:00:00"};
  rec.Procedure = "Pointing Interim Test";
  rec.Qtune_Version = "1.2.0";
  rec.Tracker_Passed = true;
  rec.Vertical_Mount = false;
  rec.Comments = "ok";
  int32_t id1 = 0, id2 = 0, id3 = 0;
  ASSERT_TRUE(rec.AddNew(db, &id1)) << db.errorText();
  rec.USER_Name = "second";
  ASSERT_TRUE(rec.AddNew(db, &id2));
  // With no other writer in between, the automatic key rises by one from insert to insert.
  EXPECT_EQ(id2, id1 + 1);
  // Another writer appends between; the next key is still this insert's own.
  DbReader other(path);
  // The insert goes through a second connection while db stays open, so it also needs AddNew to
  // have left no write transaction pending. It takes the key after id2; a program that merely
  // added one to its last key would then report the row named 'other'.
  ASSERT_TRUE(other.exec("INSERT INTO [Common] ([USER_Name]) VALUES ('other')"));
  rec.USER_Name = "third";
  ASSERT_TRUE(rec.AddNew(db, &id3));
  EXPECT_EQ(other.rows("SELECT USER_Name FROM Common WHERE ID = " + std::to_string(id3))[0][0], "third");
  const auto rows = other.rows("SELECT * FROM Common WHERE ID = " + std::to_string(id1));
  ASSERT_EQ(rows.size(), 1u);
  // The stored row follows the table's field order, with the two flags as 1 and 0 and the date
  // text unchanged.
  EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(id1), "first", "12", "2026-01-01 10:00:00",
                                               "Pointing Interim Test", "1.2.0", "1", "0", "ok"}));
}

TEST_F(ReportDbTest, TextsAreBoundAsTheyStandAndCutAt255) {
  CReportDb db;
  ASSERT_TRUE(db.Open(path));
  CRptRecSetCommon rec;
  // The quotes and the bracketed table name would end the literal and run as SQL if the text were
  // pasted into the statement. Reading it back unchanged from a table that still exists shows it
  // went in as a bound value.
  rec.USER_Name = "O'Brien\"); DROP TABLE [Common]; --";
  rec.Comments = std::string(300, 'c');
  rec.Procedure = "x";
  int32_t id = 0;
  ASSERT_TRUE(rec.AddNew(db, &id)) << db.errorText();
  DbReader r(path);
  const auto rows = r.rows("SELECT USER_Name, Comments FROM Common");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], rec.USER_Name);
  EXPECT_EQ(rows[0][1], std::string(255, 'c'));
}

TEST_F(ReportDbTest, EveryRecordSetWritesItsValuesInTheTablesOrder) {
  CReportDb db;
  ASSERT_TRUE(db.Open(path));
  DbReader r(path);
  // Value k of a record (after [ID] and the texts) is base + k.
  auto check = [&](const char* table, int32_t id, size_t texts, double base) {
    std::vector<std::string> names;
    const auto rows = r.rows(std::string("SELECT * FROM [") + table + "]", &names);
    // The single-field reads below have no WHERE clause, so they need exactly one row. A failed
    // assertion here leaves only this lambda, and the test goes on with the next table.
    ASSERT_EQ(rows.size(), 1u) << table;
    EXPECT_EQ(names, qtunetest::expectedFields(table));
    EXPECT_EQ(rows[0][0], std::to_string(id));
    for (size_t i = 1 + texts; i < names.size(); ++i)
      EXPECT_DOUBLE_EQ(r.real(std::string("SELECT [") + names[i] + "] FROM [" + table + "]"),
                       base + static_cast<double>(i - 1 - texts))
          << table << "." << names[i];
  };
  // The counter is passed by reference and runs on from array to array, so each value of a record
  // is different and a swapped array or shifted field shows up as a wrong number.
  auto fill = [](double* d, size_t n, double& next) {
    for (size_t i = 0; i < n; ++i) d[i] = next++;
  };
  {
    CRptRecSetPrm p;
    p.ID = 7;
    p.Firmware_Version = "2.7.0A";
    double next = 1000;
    p.Ambient_Temperature = next++;
    fill(p.kinematic, 40, next);
    fill(p.home, 4, next);
    // Parameters has one text, so its numbers start at the third column: the temperature is 1000,
    // the kinematic values 1001 to 1040, home 1041 to 1044 and level 1045 to 1056.
    fill(p.level, 12, next);
    ASSERT_TRUE(p.AddNew(db)) << db.errorText();
    check("Parameters", 7, 1, 1000);
    EXPECT_EQ(r.rows("SELECT Firmware_Version FROM Parameters")[0][0], "2.7.0A");
  }
  {
    CRptRecSetPtIT p;
    p.ID = 8;
    double next = 1;
    fill(&p.fs[0][0], 27, next);
    fill(&p.bs[0][0], 27, next);
    // The front values take 1 to 27, the back values 28 to 54 and the deviations 55 to 63.
    fill(p.dev, 9, next);
    ASSERT_TRUE(p.AddNew(db)) << db.errorText();
    check("PT_IT", 8, 0, 1);
  }
  {
    CRptRecSetPtComp p;
    p.ID = 9;
    p.TAC_Type = "TAC2";
    double next = 1;
    fill(&p.fs[0][0], 45, next);
    fill(&p.bs[0][0], 45, next);
    fill(p.devBefore, 15, next);
    fill(p.devAfter, 15, next);
    fill(p.devITAfter, 9, next);
    ASSERT_TRUE(p.AddNew(db)) << db.errorText();
    check("PT_Comp", 9, 1, 1);
    // Entry 10's back elevation is [bS10e]: the 30th back value.
    EXPECT_DOUBLE_EQ(r.real("SELECT [bS10e] FROM PT_Comp"), 45 + 30);
  }
  {
    CRptRecSetPtRac p;
    p.ID = 10;
    double next = 1;
    fill(p.devBefore, 24, next);
    fill(p.devAfter, 24, next);
    ASSERT_TRUE(p.AddNew(db)) << db.errorText();
    check("PT_RAC", 10, 0, 1);
  }
  {
    CRptRecSetR0Comp p;
    p.ID = 11;
    double next = 1;
    fill(&p.readings[0][0][0], 18, next);
    fill(p.devBefore, 3, next);
    fill(p.devAfter, 3, next);
    ASSERT_TRUE(p.AddNew(db)) << db.errorText();
    check("R0_Comp", 11, 0, 1);
    // The first target's three sets of three readings take 1 to 9, so the second target starts at
    // 10.
    EXPECT_DOUBLE_EQ(r.real("SELECT Pt2InsideFsD FROM R0_Comp"), 10);
  }
  {
    CRptRecSetSqComp p;
    p.ID = 12;
    double next = 1;
    for (auto* a : {&p.pBefore, &p.pAfter, &p.tAfter, &p.pf, &p.pb}) fill(&(*a)[0][0], 15, next);
    ASSERT_TRUE(p.AddNew(db)) << db.errorText();
    check("SQ_Comp", 12, 0, 1);
  }
  {
    CRptRecSetSqIT p;
    p.ID = 13;
    double next = 1;
    fill(&p.p[0][0], 15, next);
    // These five values sit between the first matrix and the other four: 16 to 20, after 1 to 15.
    fill(p.t, 5, next);
    for (auto* a : {&p.pf, &p.pb, &p.qf, &p.qb}) fill(&(*a)[0][0], 15, next);
    ASSERT_TRUE(p.AddNew(db)) << db.errorText();
    check("SQ_IT", 13, 0, 1);
  }
}

TEST_F(ReportDbTest, AMissingTableOrFieldFailsThatRecordOnly) {
  CReportDb db;
  ASSERT_TRUE(db.Open(path));
  {
    DbReader r(path);
    // The schema is changed after db was opened, so the failure has to surface in AddNew, with an
    // error text naming the table or field.
    ASSERT_TRUE(r.exec("DROP TABLE [PT_IT]"));
    ASSERT_TRUE(r.exec("ALTER TABLE [PT_RAC] RENAME COLUMN [DevAfter24] TO [Other]"));
  }
  CRptRecSetPtIT it;
  EXPECT_FALSE(it.AddNew(db));
  EXPECT_NE(db.errorText().find("PT_IT"), std::string::npos) << db.errorText();
  CRptRecSetPtRac rac;
  EXPECT_FALSE(rac.AddNew(db));
  EXPECT_NE(db.errorText().find("DevAfter24"), std::string::npos) << db.errorText();
  CRptRecSetR0Comp r0;
  r0.ID = 3;
  // The same connection has just failed two inserts and must still take a good record.
  EXPECT_TRUE(r0.AddNew(db)) << db.errorText();
  DbReader r(path);
  // The refused record leaves no partial row behind.
  EXPECT_EQ(r.rows("SELECT count(*) FROM PT_RAC")[0][0], "0");
  EXPECT_EQ(r.rows("SELECT ID FROM R0_Comp")[0][0], "3");
}

TEST(ReportDateTime, LocalTextRoundTripsAndRefusesOtherTexts) {
  // The odd minute and second make a lost field visible in the round trip. The text itself is
  // checked only for length, since it depends on the local time zone.
  const std::time_t t = 1767225600 + 3600 * 5 + 61;
  const std::string s = LocalDateTimeText(t);
  ASSERT_EQ(s.size(), 19u);
  std::time_t back = 0;
  ASSERT_TRUE(ParseLocalDateTime(s, &back));
  EXPECT_EQ(back, t);
  // Besides plain non-dates, the list has a month and an hour out of range, a valid text with one
  // character too many and another field order.
  for (const char* bad : {"", "yesterday", "2026-13-01 00:00:00", "2026-01-01 25:00:00", "2026-01-01 10:00:00x",
                          "01/01/2026 10:00"})
    EXPECT_FALSE(ParseLocalDateTime(bad, &back)) << bad;
}

}  // namespace
