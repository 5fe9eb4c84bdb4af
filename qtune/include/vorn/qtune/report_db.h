// The report database: an SQLite file with eight tables (qtune/sql/report_schema.sql) to which
// every report appends records. Qtune opens an existing file read-write, never creates it, and
// only adds records. Every statement is prepared from fixed table and field names; every value
// is bound.
//
// Types: Long INTEGER, Text TEXT cut to 255 characters, Double REAL, Yes/No 1 or 0, Date/Time
// local "YYYY-MM-DD HH:MM:SS" text.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace vorn::qtune {

constexpr size_t kTextField = 255;

// A Date/Time field: the local time as "YYYY-MM-DD HH:MM:SS".
struct DbDateTime {
  std::string text;
};
// One field value: Long, Double, Text, Yes/No, Date/Time.
using DbValue = std::variant<int32_t, double, std::string, bool, DbDateTime>;

// "YYYY-MM-DD HH:MM:SS" of the platform clock's local time (t: seconds since 1970).
std::string LocalDateTimeText(std::time_t t);
// Parses that text as local time; false when it is not one.
bool ParseLocalDateTime(const std::string& text, std::time_t* out);

class CReportDb {
 public:
  CReportDb() = default;
  ~CReportDb();
  CReportDb(const CReportDb&) = delete;
  CReportDb& operator=(const CReportDb&) = delete;

  // Opens an existing database file read-write (shared; a busy file is waited for a little).
  // False with errorText() when it does not open; a missing file is never created.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  const std::string& errorText() const { return error_; }

  // Adds one record: INSERT INTO [table] ([f1], ...) VALUES (?, ...), every value bound. The
  // names must be fixed names of the program. On success *rowId (when given) receives the key
  // this insert generated on this connection. False with errorText() on any failure (a missing
  // table or field included); nothing is added then.
  bool Append(const char* table, const std::vector<const char*>& fields, const std::vector<DbValue>& values,
              int64_t* rowId = nullptr);

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// The record sets, one per table: the fields in the table's order, the names fixed, and one
// appender each. A record is added with AddNew (true when added; false with db.errorText()).

struct CRptRecSetCommon {
  static constexpr const char* kTable = "Common";
  std::string USER_Name;
  std::string Tracker;
  DbDateTime DateTime;
  std::string Procedure;
  std::string Qtune_Version;
  bool Tracker_Passed = false;
  bool Vertical_Mount = false;
  std::string Comments;
  // [ID] is the database's automatic number; *id receives the one of this record.
  bool AddNew(CReportDb& db, int32_t* id) const;
};

struct CRptRecSetPrm {
  static constexpr const char* kTable = "Parameters";
  int32_t ID = 0;
  std::string Firmware_Version;
  double Ambient_Temperature = 0;
  double kinematic[40] = {};  // [AZTX] ... [T0]
  double home[4] = {};        // [R12F], [R12B], [R32F], [R32B]
  double level[12] = {};      // [ParmLevelPosCal] ... [ParmLevelSheetActualTemp]
  bool AddNew(CReportDb& db) const;
};

struct CRptRecSetPtIT {
  static constexpr const char* kTable = "PT_IT";
  int32_t ID = 0;
  double fs[9][3] = {};  // {d, a, e} of positions 1 to 9
  double bs[9][3] = {};
  double dev[9] = {};
  bool AddNew(CReportDb& db) const;
};

struct CRptRecSetPtComp {
  static constexpr const char* kTable = "PT_Comp";
  int32_t ID = 0;
  std::string TAC_Type;
  double fs[15][3] = {};
  double bs[15][3] = {};  // entry 10's elevation is the field [bS10e]
  double devBefore[15] = {};
  double devAfter[15] = {};
  double devITAfter[9] = {};
  bool AddNew(CReportDb& db) const;
};

struct CRptRecSetPtRac {
  static constexpr const char* kTable = "PT_RAC";
  int32_t ID = 0;
  double devBefore[24] = {};
  double devAfter[24] = {};
  bool AddNew(CReportDb& db) const;
};

struct CRptRecSetR0Comp {
  static constexpr const char* kTable = "R0_Comp";
  int32_t ID = 0;
  // [target][inside front, inside back, outside][distance, azimuth, zenith]
  double readings[2][3][3] = {};
  double devBefore[3] = {};  // inside front, inside back, outside
  double devAfter[3] = {};
  bool AddNew(CReportDb& db) const;
};

struct CRptRecSetSqComp {
  static constexpr const char* kTable = "SQ_Comp";
  int32_t ID = 0;
  double pBefore[5][3] = {};
  double pAfter[5][3] = {};
  double tAfter[5][3] = {};
  double pf[5][3] = {};
  double pb[5][3] = {};
  bool AddNew(CReportDb& db) const;
};

struct CRptRecSetSqIT {
  static constexpr const char* kTable = "SQ_IT";
  int32_t ID = 0;
  double p[5][3] = {};
  double t[5] = {};
  double pf[5][3] = {};
  double pb[5][3] = {};
  double qf[5][3] = {};
  double qb[5][3] = {};
  bool AddNew(CReportDb& db) const;
};

// The field names of a table in its order (the [ID] first), as the record sets bind them.
const std::vector<const char*>& ReportTableFields(const std::string& table);

}  // namespace vorn::qtune
