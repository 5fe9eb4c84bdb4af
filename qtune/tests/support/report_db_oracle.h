// Test oracle of the report database: the tables' field lists written out from their
// description (independently of the program's lists), an empty database made by QtuneMakeDb,
// and a plain SQLite reader.
#pragma once
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/process.h"

namespace qtunetest {

// Spells out the field names a report table must have, in table order, and reads real databases
// back so that tests can compare the two. Each list starts with "ID", and an unknown table name
// yields that field alone. A test typically creates a file with makeReportDb, opens it with
// DbReader and checks columns() or rows() against expectedFields() or tableSizes(). The reader
// owns one connection, which its queries share and its destructor closes.
inline std::vector<std::string> expectedFields(const std::string& table) {
  std::vector<std::string> f{"ID"};
  // Three fields per observation, numbered from 01: obs("FS", 9) gives FS01d, FS01a, FS01e and so
  // on to FS09e, 27 names.
  auto obs = [&](const char* p, int n) {
    for (int i = 1; i <= n; ++i) {
      char b[16];
      for (char s : {'d', 'a', 'e'}) {
        std::snprintf(b, sizeof b, "%s%02d%c", p, i, s);
        f.push_back(b);
      }
    }
  };
  auto num = [&](const char* p, int n) {
    for (int i = 1; i <= n; ++i) {
      char b[24];
      std::snprintf(b, sizeof b, "%s%02d", p, i);
      f.push_back(b);
    }
  };
  // Here the numbers aren't padded: xyz("P", "Before") runs from P1xBefore to P5zBefore, 15 names,
  // with the axis changing fastest.
  auto xyz = [&](const char* p, const char* s) {
    for (int i = 1; i <= 5; ++i)
      for (char a : {'x', 'y', 'z'}) f.push_back(p + std::to_string(i) + a + s);
  };
  if (table == "Common") {
    f.insert(f.end(), {"USER_Name", "Tracker", "DateTime", "Procedure", "Qtune_Version", "Tracker_Passed",
                       "Vertical_Mount", "Comments"});
  } else if (table == "Parameters") {
    f.insert(f.end(), {"Firmware_Version", "Ambient_Temperature", "AZTX", "AZTY", "AZRX", "AZRY", "ELTX", "ELTZ",
                       "ELRX", "ELRZ", "QUTX", "QUTY", "QUTZ", "QURZ", "QUSC", "QDTX", "QDTY", "QDRZ", "AXOF",
                       "AXNS", "TX", "TY", "RX", "RY", "DAZTX", "DAZTY", "DAZRX", "DAZRY", "DELTX", "DELTZ",
                       "DELRX", "DELRZ", "DQUTX", "DQUTY", "DAXNS", "DTX", "DTY", "DRX", "DRY", "AST", "ACT", "T0",
                       "R12F", "R12B", "R32F", "R32B", "ParmLevelPosCal", "ParmLevelTempCal1", "ParmLevelTempCal2",
                       "ParmLevelPosCalTempScale", "ParmLevelPosCalTemp", "ParmLevelYaw", "ParmLevelSheetPosScale",
                       "ParmLevelSheetTempReading", "ParmLevelSheet1stOrderScale", "ParmLevelSheetTempScale",
                       "ParmLevelSheetPosScaleTemp", "ParmLevelSheetActualTemp"});
  } else if (table == "PT_IT") {
    obs("FS", 9);
    obs("BS", 9);
    num("Dev", 9);
  } else if (table == "PT_Comp") {
    f.push_back("TAC_Type");
    obs("FS", 15);
    obs("BS", 15);
    num("DevBefore", 15);
    num("DevAfter", 15);
    // Only nine of these, against 15 of the other two deviation groups.
    num("DevITAfter", 9);
    // One field of this table is spelled with a small b, so the generated name is patched for an
    // exact, case-sensitive comparison.
    for (auto& n : f)
      if (n == "BS10e") n = "bS10e";
  } else if (table == "PT_RAC") {
    num("DevBefore", 24);
    num("DevAfter", 24);
  } else if (table == "R0_Comp") {
    for (const char* pt : {"Pt1", "Pt2"})
      for (const char* part : {"InsideFs", "InsideBs", "Outside"})
        for (const char* s : {"D", "A", "E"}) f.push_back(std::string(pt) + part + s);
    f.insert(f.end(), {"DevInsideFsBefore", "DevInsideBsBefore", "DevOutsideBefore", "DevInsideFsAfter",
                       "DevInsideBsAfter", "DevOutsideAfter"});
  } else if (table == "SQ_Comp") {
    xyz("P", "Before");
    xyz("P", "After");
    xyz("T", "After");
    xyz("P", "f");
    xyz("P", "b");
  } else if (table == "SQ_IT") {
    xyz("P", "");
    for (int i = 1; i <= 5; ++i) f.push_back("T" + std::to_string(i));
    xyz("P", "f");
    xyz("P", "b");
    xyz("Q", "f");
    xyz("Q", "b");
  }
  return f;
}

// Counts include "ID" and are kept by hand as a cross-check on the lists: PT_IT has 1 + 27 + 27 +
// 9 = 64.
inline const std::map<std::string, size_t>& tableSizes() {
  static const std::map<std::string, size_t> s = {{"Common", 9},  {"Parameters", 59}, {"PT_IT", 64},   {"PT_Comp", 131},
                                                  {"PT_RAC", 49}, {"R0_Comp", 25},    {"SQ_Comp", 76}, {"SQ_IT", 81}};
  return s;
}

// Makes an empty report database with the tool; true when it did.
inline bool makeReportDb(const std::string& path) {
  // Starts nonzero, so a run that never delivers an exit code can't pass for success.
  int code = -1;
  return vorn::ui::SpawnProgram(QTUNE_MAKEDB, {path}, true, &code) == 0 && code == 0;
}

// A plain reader: every row of a query as texts (NULL as "<null>").
class DbReader {
 public:
  explicit DbReader(const std::string& path) {
    // Without the create flag a missing file fails the expectation instead of silently becoming a
    // new, empty database.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  }
  ~DbReader() { sqlite3_close(db_); }
  // A statement that doesn't compile records a test failure and returns no rows, leaving names
  // untouched; a valid query fills names even when no row matches.
  std::vector<std::vector<std::string>> rows(const std::string& sql, std::vector<std::string>* names = nullptr) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    const int n = sqlite3_column_count(st);
    if (names) {
      names->clear();
      for (int i = 0; i < n; ++i) names->push_back(sqlite3_column_name(st, i));
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < n; ++i) {
        // SQLite returns a null pointer for NULL, which must not reach std::string; an empty text
        // stays "" and so remains distinct from "<null>".
        const unsigned char* t = sqlite3_column_text(st, i);
        r.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
  }
  // First column of the first row; -999 means that the query failed or found no row, while a NULL
  // value reads as 0.
  double real(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    double v = -999;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_double(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Column name and declared type of a table.
  std::vector<std::pair<std::string, std::string>> columns(const std::string& table) {
    std::vector<std::pair<std::string, std::string>> c;
    // In table_info rows, index 1 is the name and index 2 the declared type; an unknown table
    // gives an empty list.
    for (const auto& r : rows("PRAGMA table_info([" + table + "])")) c.emplace_back(r[1], r[2]);
    return c;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qtunetest
