// Shared test fixture: a private folder with one open database, and helpers that build
// entity-model objects.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "Qstore32.h"
#include "vorn_testing/temp_dir.h"
#include "win/handles.h"

namespace qstest {

inline XTAG tag(uint8_t kind, uint8_t sub, uint8_t set, uint8_t fourth, const char* name,
                uint16_t number, uint16_t id = 1) {
  const uint8_t type[4] = {kind, sub, set, fourth};
  XTAG t;
  tagBuildQstore(id, type, name, number, &t);
  return t;
}
inline XTAG featTag(uint8_t type, const char* name, uint16_t number = 1, uint8_t set = 1) {
  XTAG t;
  gentTag(1, type, set, name, number, &t);
  return t;
}
inline std::string key(const XTAG& t) {
  char k[37];
  dbKeyFromTag(&t, k);
  return std::string(k, 37);
}

// A fixture with a fresh database opened without the question; closed (and compacted) at the
// end. Every store is empty at the start.
class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    version_ = setDataStructureVersion(2);
    path_ = dir_.file("track.db");
    ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);
    handles_ = vorn::handleCount();
  }
  void TearDown() override {
    dBaseClose();
    dBaseSearchFree();
    setDataStructureVersion(version_);
  }
  int reopen() {
    if (int rc = dBaseClose()) return rc;
    return dBaseOpen(1, path_.c_str(), "track.idx", "vorn");
  }
  vorn::testing::TempDir dir_;
  std::string path_;
  uint32_t handles_ = 0;
  uint32_t version_ = 2;
};

// Entities.
inline gentStru* makeGent(const XTAG& t, uint32_t count = 1, gentStru* parent = nullptr,
                          lumpStru* station = nullptr) {
  gentStru* g = nullptr;
  EXPECT_EQ(gentCreate(&t, 0, parent, station, count, &g), 0);
  return g;
}

// Every body stored under a key, in location order, read through a separate connection.
inline std::vector<std::string> bodies(const std::string& path, const XTAG& t) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT body FROM records WHERE key = ?1 ORDER BY location", -1, &s, nullptr);
    std::string k = key(t);
    sqlite3_bind_blob(s, 1, k.data(), 37, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW)
      out.emplace_back(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}
inline std::string body(const std::string& path, const XTAG& t) {
  auto b = bodies(path, t);
  return b.empty() ? "" : b[0];
}

}  // namespace qstest
