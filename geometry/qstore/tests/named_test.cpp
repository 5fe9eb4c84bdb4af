// Named look-ups (idRetrieve, fdRetrieve) through the name index: the first byte block of id 1
// in key order whose name begins with the given name, as a walk over all of them finds it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

using namespace qstest;

namespace {

// Runs one SQL text on the file through a connection of its own; the first column of the first
// row ("" when none).
std::string sql(const std::string& path, const char* text) {
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
        sqlite3_column_text(s, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

struct Stored {
  uint16_t id;
  uint8_t fourth;  // the fourth type byte
  const char* name;
  uint16_t number;
  int32_t value;
};

// The oracle: the first stored block of id 1 in key order whose name begins with `name`.
const Stored* firstMatch(const std::vector<Stored>& all, const std::string& name) {
  std::vector<std::pair<std::string, const Stored*>> keyed;
  for (const Stored& s : all) keyed.emplace_back(key(tag(113, 55, 55, s.fourth, s.name, s.number, s.id)), &s);
  std::sort(keyed.begin(), keyed.end());
  for (const auto& [k, s] : keyed)
    if (s->id == 1 && k.compare(6, name.size(), name) == 0) return s;
  return nullptr;
}

class Named : public Db {};

TEST_F(Named, FindsTheFirstMatchInKeyOrder) {
  const std::vector<Stored> all = {
      {1, 55, "ABC", 1, 10},  {1, 55, "AB", 1, 11},   {1, 55, "AB", 2, 12},  {1, 55, "ABD", 1, 13},
      {1, 49, "ABB", 1, 14},  {1, 50, "B", 1, 15},    {1, 55, "B", 1, 16},   {2, 55, "A", 1, 17},
      {2, 55, "C", 1, 18},    {1, 55, "C ", 3, 19},   {1, 55, "\x7f", 1, 20}, {1, 55, "Z\x7f", 1, 21},
  };
  for (const Stored& s : all) {
    XTAG t = tag(113, 55, 55, s.fourth, s.name, s.number, s.id);
    bytesStru* b = nullptr;
    ASSERT_EQ(bytesAlloc(&t, 4, &b), 0);
    std::memcpy(qfeatBlock(b->data), &s.value, 4);
    ASSERT_EQ(bytesInsert(b), 0);
    bytesFree(b);
  }
  for (const char* name : {"A", "AB", "AB ", "ABB", "ABC", "ABD", "ABE", "B", "B ", "C", "C  ", "D",
                           "\x7f", "Z", "Z\x7f", "AB                        X"}) {
    SCOPED_TRACE(name);
    const Stored* want = firstMatch(all, std::string(name, std::min<size_t>(std::strlen(name), 26)));
    int32_t v = -1;
    const int rc = idRetrieve(name, &v);
    if (!want) {
      EXPECT_EQ(rc, QSTORE_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(v, want->value);
    // The run over all blocks of id 1 goes on from the block found.
    bytesStru* next = nullptr;
    const int nrc = bytesNext(QSTORE_MODE_WHOLE, &next);
    std::vector<std::string> keys;
    for (const Stored& s : all)
      if (s.id == 1) keys.push_back(key(tag(113, 55, 55, s.fourth, s.name, s.number, s.id)));
    std::sort(keys.begin(), keys.end());
    auto at = std::find(keys.begin(), keys.end(), key(tag(113, 55, 55, want->fourth, want->name, want->number)));
    if (at + 1 == keys.end()) {
      EXPECT_EQ(nrc, QSTORE_NOT_FOUND);
    } else {
      ASSERT_EQ(nrc, 0);
      EXPECT_EQ(key(next->tag), at[1]);
      bytesFree(next);
    }
  }
  int32_t v = -1;
  ASSERT_EQ(idRetrieve("", &v), 0);  // an empty name: the first block of all
  EXPECT_EQ(v, firstMatch(all, "")->value);
}

TEST_F(Named, TheFileKeepsANameIndexAndAnOlderFileGetsOne) {
  EXPECT_NE(sql(path_, "SELECT sql FROM sqlite_master WHERE name = 'records_name'"), "");
  ASSERT_EQ(idInsert("OLDER", 5), 0);
  ASSERT_EQ(dBaseClose(), 0);  // the compaction builds the table anew, with the index
  EXPECT_NE(sql(path_, "SELECT sql FROM sqlite_master WHERE name = 'records_name'"), "");
  sql(path_, "DROP INDEX records_name");
  ASSERT_EQ(sql(path_, "SELECT sql FROM sqlite_master WHERE name = 'records_name'"), "");
  ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);
  EXPECT_NE(sql(path_, "SELECT sql FROM sqlite_master WHERE name = 'records_name'"), "");
  int32_t v = 0;
  ASSERT_EQ(idRetrieve("OLD", &v), 0);
  EXPECT_EQ(v, 5);
  gentStru* g = makeGent(featTag(QFEAT_PLANE, "DEF"));
  ASSERT_EQ(fdInsert("OLDEST", g), 0);  // after "OLDER" in key order
  gentStru* back = nullptr;
  EXPECT_EQ(fdRetrieve("OLDE", 0, &back), QSTORE_READ_FAILED);  // finds the id "OLDER" first
  ASSERT_EQ(fdRetrieve("OLDES", 0, &back), 0);
  EXPECT_EQ(std::string(back->tag.name, 3), "DEF");
  gentFree(back);
}

}  // namespace
