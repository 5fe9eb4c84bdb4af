// The report database on SQLite: open without create, prepared inserts with bound values, the
// eight record sets.
#include "vorn/qtune/report_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>

#include "win/clock.h"

namespace vorn::qtune {

// Gives an empty string for a time the C library cannot convert. With a four-digit year the format
// fills 19 characters of buf; ParseLocalDateTime reads the same layout back.
std::string LocalDateTimeText(std::time_t t) {
  const std::tm* tm = win::localtime(&t);
  if (!tm) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", tm);
  return buf;
}

bool ParseLocalDateTime(const std::string& text, std::time_t* out) {
  int y, mo, d, h, mi, s;
  char tail;
  // The extra %c catches trailing text: 2024-03-05 10:20:30 converts six items, while the same
  // text with an x behind it converts seven and is refused, as is a text that stops early.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return false;
  std::tm tm{};
  // tm counts years from 1900 and months from zero, so 2024-03 becomes 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative tm_isdst leaves it to mktime to work out whether daylight saving applies; zero
  // could shift summer times by an hour.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  if (out) *out = t;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The connection

CReportDb::~CReportDb() { Close(); }

// db_ is assigned after both checks pass, so a failed call leaves the object closed with the
// reason and the path in error_. An earlier connection is closed first, even when the new one then
// fails.
bool CReportDb::Open(const std::string& path) {
  Close();
  error_.clear();
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new, empty database without
  // the report tables.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even for a failed open; it holds the message and still has to
    // be closed. Without a handle the text comes from the code, and sqlite3_close does nothing on
    // null.
    error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    error_ += " (" + path + ")";
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 2000);
  // A file that is no database fails here rather than at the first record.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error_ = std::string(sqlite3_errmsg(db)) + " (" + path + ")";
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  return true;
}

// Resetting db_ makes a second call harmless, which Open and the destructor count on.
void CReportDb::Close() {
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

// Builds one INSERT from the two lists, which pair by position, binds the values and runs it. A
// failure returns false with error_ set; rowId, when given, is written on success only.
bool CReportDb::Append(const char* table, const std::vector<const char*>& fields, const std::vector<DbValue>& values,
                       int64_t* rowId) {
  error_.clear();
  if (!db_) {
    error_ = "The report database is not open.";
    return false;
  }
  if (fields.size() != values.size() || fields.empty()) {
    error_ = "Field list and values differ.";
    return false;
  }
  // Identifiers cannot be bound as parameters, so table and field names go into the text in
  // brackets, while the values travel through ? marks. ID and Dev01 of PT_IT give INSERT INTO
  // [PT_IT] ([ID], [Dev01]) VALUES (?, ?).
  std::string sql = std::string("INSERT INTO [") + table + "] (";
  std::string marks;
  for (size_t i = 0; i < fields.size(); ++i) {
    sql += (i ? ", [" : "[") + std::string(fields[i]) + "]";
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  for (size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const DbValue& v = values[i];
    if (const auto* n = std::get_if<int32_t>(&v)) {
      rc = sqlite3_bind_int(raw, at, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(raw, at, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      const std::string cut = s->substr(0, kTextField);
      // SQLITE_TRANSIENT makes SQLite copy the bytes now; cut is gone at the end of this branch,
      // before the statement runs.
      rc = sqlite3_bind_text(raw, at, cut.c_str(), static_cast<int>(cut.size()), SQLITE_TRANSIENT);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      rc = sqlite3_bind_int(raw, at, *b ? 1 : 0);
    } else if (const auto* t = std::get_if<DbDateTime>(&v)) {
      rc = sqlite3_bind_text(raw, at, t->text.c_str(), static_cast<int>(t->text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return false;
    }
  }
  if (sqlite3_step(raw) != SQLITE_DONE) {
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  if (rowId) *rowId = sqlite3_last_insert_rowid(db_);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Field lists

namespace {

// names owns the text and ptrs points into it. seal must come after the last add or rename,
// because a growing vector moves its strings and would leave earlier pointers dangling.
struct FieldList {
  std::vector<std::string> names;
  std::vector<const char*> ptrs;
  void add(std::string n) { names.push_back(std::move(n)); }
  void seal() {
    for (const auto& n : names) ptrs.push_back(n.c_str());
  }
};

std::string two(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", i);
  return b;
}

// Three names per observation, in the order d, a, e: prefix FS with n = 9 gives FS01d, FS01a,
// FS01e and so on up to FS09e.
void addObs(FieldList& f, const char* prefix, int n) {
  for (int i = 1; i <= n; ++i)
    for (const char* s : {"d", "a", "e"}) f.add(prefix + two(i) + s);
}

// Fifteen names, point by point: prefix P with suffix Before gives P1xBefore, P1yBefore,
// P1zBefore, then P2xBefore. The point numbers carry no leading zero here.
void addXyz(FieldList& f, const char* prefix, const char* suffix) {
  for (int i = 1; i <= 5; ++i)
    for (const char* a : {"x", "y", "z"}) f.add(prefix + std::to_string(i) + a + suffix);
}

void addNumbered(FieldList& f, const char* prefix, int n) {
  for (int i = 1; i <= n; ++i) f.add(prefix + two(i));
}

constexpr const char* kKinematicNames[40] = {
    "AZTX",  "AZTY",  "AZRX",  "AZRY",  "ELTX",  "ELTZ",  "ELRX",  "ELRZ",  "QUTX",  "QUTY",
    "QUTZ",  "QURZ",  "QUSC",  "QDTX",  "QDTY",  "QDRZ",  "AXOF",  "AXNS",  "TX",    "TY",
    "RX",    "RY",    "DAZTX", "DAZTY", "DAZRX", "DAZRY", "DELTX", "DELTZ", "DELRX", "DELRZ",
    "DQUTX", "DQUTY", "DAXNS", "DTX",   "DTY",   "DRX",   "DRY",   "AST",   "ACT",   "T0"};
constexpr const char* kLevelNames[12] = {
    "ParmLevelPosCal",        "ParmLevelTempCal1",         "ParmLevelTempCal2",
    "ParmLevelPosCalTempScale", "ParmLevelPosCalTemp",     "ParmLevelYaw",
    "ParmLevelSheetPosScale", "ParmLevelSheetTempReading", "ParmLevelSheet1stOrderScale",
    "ParmLevelSheetTempScale", "ParmLevelSheetPosScaleTemp", "ParmLevelSheetActualTemp"};

// The order of names is the contract with the AddNew methods, which supply bare values by
// position. Append compares just the counts, so swapping two names of one table would put values
// into the wrong columns without an error.
std::map<std::string, FieldList> makeTables() {
  std::map<std::string, FieldList> t;
  {
    FieldList& f = t["Common"];
    for (const char* n : {"ID", "USER_Name", "Tracker", "DateTime", "Procedure", "Qtune_Version", "Tracker_Passed",
                          "Vertical_Mount", "Comments"})
      f.add(n);
  }
  {
    FieldList& f = t["Parameters"];
    for (const char* n : {"ID", "Firmware_Version", "Ambient_Temperature"}) f.add(n);
    // 3 + 40 + 4 + 12 makes 59 names, matching ID, firmware, ambient, kinematic, home and level in
    // CRptRecSetPrm::AddNew.
    for (const char* n : kKinematicNames) f.add(n);
    for (const char* n : {"R12F", "R12B", "R32F", "R32B"}) f.add(n);
    for (const char* n : kLevelNames) f.add(n);
  }
  {
    FieldList& f = t["PT_IT"];
    f.add("ID");
    addObs(f, "FS", 9);
    addObs(f, "BS", 9);
    addNumbered(f, "Dev", 9);
  }
  {
    FieldList& f = t["PT_Comp"];
    f.add("ID");
    f.add("TAC_Type");
    addObs(f, "FS", 15);
    addObs(f, "BS", 15);
    for (auto& n : f.names)
      if (n == "BS10e") n = "bS10e";  // the table's own spelling
    addNumbered(f, "DevBefore", 15);
    addNumbered(f, "DevAfter", 15);
    addNumbered(f, "DevITAfter", 9);
  }
  {
    FieldList& f = t["PT_RAC"];
    f.add("ID");
    addNumbered(f, "DevBefore", 24);
    addNumbered(f, "DevAfter", 24);
  }
  {
    FieldList& f = t["R0_Comp"];
    f.add("ID");
    // The last index runs fastest, so these 18 names follow the memory order of readings, which
    // AddNew passes on as one run: 2 points, 3 parts, 3 values.
    for (int p = 1; p <= 2; ++p)
      for (const char* part : {"InsideFs", "InsideBs", "Outside"})
        for (const char* s : {"D", "A", "E"}) f.add("Pt" + std::to_string(p) + part + s);
    for (const char* n : {"DevInsideFsBefore", "DevInsideBsBefore", "DevOutsideBefore", "DevInsideFsAfter",
                          "DevInsideBsAfter", "DevOutsideAfter"})
      f.add(n);
  }
  {
    FieldList& f = t["SQ_Comp"];
    f.add("ID");
    addXyz(f, "P", "Before");
    addXyz(f, "P", "After");
    addXyz(f, "T", "After");
    addXyz(f, "P", "f");
    addXyz(f, "P", "b");
  }
  {
    FieldList& f = t["SQ_IT"];
    f.add("ID");
    addXyz(f, "P", "");
    for (int i = 1; i <= 5; ++i) f.add("T" + std::to_string(i));
    addXyz(f, "P", "f");
    addXyz(f, "P", "b");
    addXyz(f, "Q", "f");
    addXyz(f, "Q", "b");
  }
  for (auto& [name, f] : t) f.seal();
  return t;
}

const std::map<std::string, FieldList>& tables() {
  // Built once on first use and kept until exit, so the pointers given out by ReportTableFields
  // last as long as the program runs.
  static const std::map<std::string, FieldList> t = makeTables();
  return t;
}

// Values in the order of a table's fields, the [ID] first.
class Row {
 public:
  explicit Row(int32_t id) { v_.emplace_back(id); }
  Row& text(const std::string& s) { v_.emplace_back(s); return *this; }
  Row& real(double d) { v_.emplace_back(d); return *this; }
  Row& reals(const double* d, size_t n) {
    for (size_t i = 0; i < n; ++i) v_.emplace_back(d[i]);
    return *this;
  }
  template <size_t N>
  Row& triples(const double (&d)[N][3]) { return reals(&d[0][0], N * 3); }
  template <size_t N>
  Row& list(const double (&d)[N]) { return reals(d, N); }
  bool add(CReportDb& db, const char* table) const { return db.Append(table, ReportTableFields(table), v_); }

 private:
  std::vector<DbValue> v_;
};

}  // namespace

// An unknown table gives an empty list, which Append refuses.
const std::vector<const char*>& ReportTableFields(const std::string& table) {
  static const std::vector<const char*> none;
  const auto it = tables().find(table);
  return it == tables().end() ? none : it->second.ptrs;
}

bool CRptRecSetCommon::AddNew(CReportDb& db, int32_t* id) const {
  // [ID] is left to the database: the fields after it.
  const auto& all = ReportTableFields(kTable);
  const std::vector<const char*> fields(all.begin() + 1, all.end());
  const std::vector<DbValue> values = {USER_Name,     Tracker,        DateTime,       Procedure,
                                       Qtune_Version, Tracker_Passed, Vertical_Mount, Comments};
  int64_t row = 0;
  if (!db.Append(kTable, fields, values, &row)) return false;
  // The row number SQLite assigned becomes the report number that the other records carry as their
  // ID.
  if (id) *id = static_cast<int32_t>(row);
  return true;
}

bool CRptRecSetPrm::AddNew(CReportDb& db) const {
  return Row(ID).text(Firmware_Version).real(Ambient_Temperature).list(kinematic).list(home).list(level).add(db, kTable);
}

bool CRptRecSetPtIT::AddNew(CReportDb& db) const { return Row(ID).triples(fs).triples(bs).list(dev).add(db, kTable); }

bool CRptRecSetPtComp::AddNew(CReportDb& db) const {
  return Row(ID).text(TAC_Type).triples(fs).triples(bs).list(devBefore).list(devAfter).list(devITAfter).add(db, kTable);
}

bool CRptRecSetPtRac::AddNew(CReportDb& db) const { return Row(ID).list(devBefore).list(devAfter).add(db, kTable); }

bool CRptRecSetR0Comp::AddNew(CReportDb& db) const {
  return Row(ID).reals(&readings[0][0][0], 18).list(devBefore).list(devAfter).add(db, kTable);
}

bool CRptRecSetSqComp::AddNew(CReportDb& db) const {
  return Row(ID).triples(pBefore).triples(pAfter).triples(tAfter).triples(pf).triples(pb).add(db, kTable);
}

bool CRptRecSetSqIT::AddNew(CReportDb& db) const {
  return Row(ID).triples(p).list(t).triples(pf).triples(pb).triples(qf).triples(qb).add(db, kTable);
}

}  // namespace vorn::qtune
