// QtuneMakeDb <database>: makes an empty report database (the eight tables of
// qtune/sql/report_schema.sql). An existing file is never touched.
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "report_schema_sql.h"

// Creates a new SQLite file and runs the report schema in it as one transaction. A path that can
// already be opened for reading is turned away first. The exit code is 2 for wrong usage, 1 for a
// failure and 0 for success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database>\n", argc > 0 ? argv[0] : "QtuneMakeDb");
    return 2;
  }
  const std::string path = argv[1];
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    std::fprintf(stderr, "%s exists already; nothing was changed\n", path.c_str());
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), db ? sqlite3_errmsg(db) : "cannot open");
    // SQLite can hand back a handle even when the open fails; closing a null one does nothing.
    sqlite3_close(db);
    return 1;
  }
  char* err = nullptr;
  const std::string sql = std::string("BEGIN;\n") + kReportSchemaSql + "\nCOMMIT;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), err ? err : "schema failed");
    sqlite3_free(err);
    sqlite3_close(db);
    // A file left behind would make the next run stop at the existence check.
    std::remove(path.c_str());
    return 1;
  }
  sqlite3_close(db);
  return 0;
}
