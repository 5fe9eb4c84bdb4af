// Renaming onto a name that is taken (by an entity, by observation groups only, by a value) is
// refused before any step: the records of both names stay byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "fixture.h"

using namespace qstest;

namespace {

// Every record of the file, (key, location) -> body, read through a connection of its own.
std::map<std::pair<std::string, int64_t>, std::string> rows(const std::string& path) {
  std::map<std::pair<std::string, int64_t>, std::string> out;
  sqlite3* db = nullptr;
  // Opened read-only, so looking at the records cannot create or alter the file. If the open fails
  // the map comes back empty.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, location, body FROM records", -1, &s, nullptr);
    // Keys and bodies are binary, so each string is built with its byte count; a NUL inside does
    // not cut it short.
    while (sqlite3_step(s) == SQLITE_ROW)
      out[{std::string(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0)),
           sqlite3_column_int64(s, 1)}] =
          std::string(static_cast<const char*>(sqlite3_column_blob(s, 2)), sqlite3_column_bytes(s, 2));
    sqlite3_finalize(s);
  }
  // SQLite normally hands back a connection even when the open fails, so the close stands outside
  // the success branch.
  sqlite3_close(db);
  return out;
}

XTAG groupTag(const char* name, uint16_t number) {
  XTAG t;
  // The tag is copied out through the returned pointer before the local t goes away.
  return *ogrTag(1, QFEAT_POINT, 1, name, number, &t);
}

void storeGroup(const char* name, uint16_t number) {
  XTAG t = groupTag(name, number);
  ogrStru* g = nullptr;
  // A failed ASSERT leaves only this helper, not the test that called it, so callers have to check
  // for fatal failures themselves.
  ASSERT_EQ(ogrCreate(&t, 130, nullptr, 1, &g), 0);
  ASSERT_EQ(ogrInsert(g), 0);
  ogrFree(g);
}

void storeEntity(const char* name, uint16_t number) {
  gentStru* g = makeGent(featTag(QFEAT_POINT, name, number));
  ASSERT_EQ(gentInsert(g), 0);
  // The object is destroyed once stored, so the rename starts from the record in the file.
  gentDestroy(g);
}

XTAG valueTag(const char* name, uint16_t number) {
  XTAG t;
  return *valuTag(1, 20, 1, name, number, &t);
}

void storeValue(const char* name, uint16_t number) {
  XTAG t = valueTag(name, number);
  valu* v = nullptr;
  ASSERT_EQ(valuAlloc(&t, &v), 0);
  // The number doubles as the value, so records A 1 and A 3 differ in their bodies.
  v->value = number;
  ASSERT_EQ(valuInsert(v), 0);
  valuFree(v);
}

class Rename : public Db {};

TEST_F(Rename, OntoATakenNameChangesNothing) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*store)();
    XTAG renamed;
  };
  // In the first two cases B is taken under a number other than the tag's own (B 2 against A 1, B
  // 1 against A 3), and the rename must still be refused.
  const Case cases[] = {
      {"taken entity",
       [] {
         for (uint16_t n : {1, 3}) storeEntity("A", n);
         for (uint16_t n : {1, 2}) storeGroup("A", n);
         storeEntity("B", 2);
       },
       featTag(QFEAT_POINT, "A", 1)},
      {"taken group name only",
       [] {
         for (uint16_t n : {1, 3}) storeEntity("A", n);
         storeGroup("A", 1);
         storeGroup("B", 1);
       },
       featTag(QFEAT_POINT, "A", 3)},
      {"taken value",
       [] {
         for (uint16_t n : {1, 3}) storeValue("A", n);
         storeValue("B", 1);
       },
       valueTag("A", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the file, since every case reuses the names A and B. The loop walks a copy of the
    // records, so deleting does not disturb it.
    for (const auto& [at, b] : rows(path_))
      ASSERT_EQ(dBaseDELETE(at.first.data(), static_cast<uint32_t>(at.second)), 0);
    c.store();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const auto before = rows(path_);
    XTAG t = c.renamed;
    EXPECT_EQ(tagRename("B", &t), QSTORE_EXISTS);
    EXPECT_EQ(std::string(t.name, 2), "A ");  // the caller's tag keeps its name
    EXPECT_EQ(rows(path_), before);
    // The held objects keep their names too.
    for (uint16_t n : {1, 3}) {
      XTAG a = featTag(QFEAT_POINT, "A", n);
      // An alias may find no held object, and then there is nothing to check.
      if (gentStru* g = gentAlias(&a)) {
        EXPECT_EQ(std::string(g->tag.name, 2), "A ");
      }
    }
    // Drops the held objects, so the next case does not meet those of this one.
    ASSERT_EQ(dBaseClearStores(), 0);
  }
}

TEST_F(Rename, OntoAFreeNameMovesEntityAndGroups) {
  storeEntity("A", 1);
  storeGroup("A", 1);
  storeGroup("AB", 1);  // a name that the old one begins
  storeEntity("B", 1);
  XTAG t = featTag(QFEAT_POINT, "A", 1);
  ASSERT_EQ(tagRename("C", &t), 0);
  // The entity and its group both arrive under C, while AB and B stay. AB would be lost or renamed
  // if names were matched by prefix.
  EXPECT_EQ(bodies(path_, featTag(QFEAT_POINT, "C", 1)).size(), 1u);
  EXPECT_EQ(bodies(path_, groupTag("C", 1)).size(), 1u);
  EXPECT_TRUE(bodies(path_, groupTag("A", 1)).empty());
  EXPECT_EQ(bodies(path_, groupTag("AB", 1)).size(), 1u);
  EXPECT_EQ(bodies(path_, featTag(QFEAT_POINT, "B", 1)).size(), 1u);
}

}  // namespace
