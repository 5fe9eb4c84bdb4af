// Updates and deletes remove only the record whose whole key is the object's: a number 0 is no
// wildcard there, and every other record stays byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"

using namespace qstest;

namespace {

// Every record of the file: (key, location) -> body, read through a connection of its own.
using Rows = std::map<std::pair<std::string, int64_t>, std::string>;
Rows rows(const std::string& path) {
  Rows out;
  sqlite3* db = nullptr;
  // If the file cannot be opened the result is empty, which looks the same as a file without
  // records.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, location, body FROM records", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string k(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
      out[{k, sqlite3_column_int64(s, 1)}] =
          std::string(static_cast<const char*>(sqlite3_column_blob(s, 2)), sqlite3_column_bytes(s, 2));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// The rows whose key is not `k`.
Rows without(Rows r, const std::string& k) {
  // erase returns the iterator after the removed row, so the loop never steps from an erased one.
  // Only the key is compared, so rows at every location under k go.
  for (auto it = r.begin(); it != r.end();) it = it->first.first == k ? r.erase(it) : std::next(it);
  return r;
}

struct Name {
  const char* name;
  uint16_t number;
};

// One record kind: the tag of a name, and insert, update and delete of an object under it
// whose bytes differ with `seed`.
struct Kind {
  const char* what;
  std::function<XTAG(Name)> tagOf;
  // Each returns 0 or an error code. The remove function may be empty, as it is for values, so it
  // has to be tested before it is called.
  std::function<int(Name, int seed)> insert, update, remove;
};

// Set freedOnSuccess for an operation that takes the block over when it succeeds, as the delete
// does.
int withBlock(Name n, int seed, int (*op)(bytesStru*), bool freedOnSuccess) {
  XTAG t;
  bytesTag(1, n.name, n.number, &t);
  bytesStru* b = nullptr;
  if (int rc = bytesAlloc(&t, 4, &b)) return rc;
  // The seed fills all four data bytes, so records written with 7 and with 9 differ.
  std::memset(qfeatBlock(b->data), seed, 4);
  int rc = op(b);
  // After a successful delete the block is already gone and freeing it here would be a second
  // free. After a failure, or any insert or update, it still belongs to this helper.
  if (rc || !freedOnSuccess) bytesFree(b);
  return rc;
}

int withValue(Name n, int seed, int (*op)(valu*)) {
  XTAG t;
  valuTag(1, 20, 1, n.name, n.number, &t);
  valu* v = nullptr;
  if (int rc = valuAlloc(&t, &v)) return rc;
  v->value = seed;
  int rc = op(v);
  valuFree(v);
  return rc;
}

int withEntity(Name n, int seed, int (*op)(gentStru*)) {
  gentStru* g = makeGent(featTag(QFEAT_POINT, n.name, n.number));
  if (!g) return -1;
  g->word37 = static_cast<uint32_t>(seed);
  int rc = op(g);
  // The object is destroyed here after an insert or update only; once gentDelete has been called,
  // g is not touched again.
  if (op != gentDelete) gentDestroy(g);
  return rc;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"byte block",
       [](Name n) {
         XTAG t;
         return *bytesTag(1, n.name, n.number, &t);
       },
       [](Name n, int s) { return withBlock(n, s, bytesInsert, false); },
       [](Name n, int s) { return withBlock(n, s, bytesUpdate, false); },
       [](Name n, int s) { return withBlock(n, s, bytesDelete, true); }},
      {"value",
       [](Name n) {
         XTAG t;
         return *valuTag(1, 20, 1, n.name, n.number, &t);
       },
       [](Name n, int s) { return withValue(n, s, valuInsert); },
       [](Name n, int s) { return withValue(n, s, valuUpdate); },
       nullptr},
      {"entity", [](Name n) { return featTag(QFEAT_POINT, n.name, n.number); },
       [](Name n, int s) { return withEntity(n, s, gentInsert); },
       [](Name n, int s) { return withEntity(n, s, gentUpdate); },
       [](Name n, int s) { return withEntity(n, s, gentDelete); }},
  };
  return k;
}

class Update : public Db {};

TEST_F(Update, OnlyTheWholeKeyIsReplacedOrRemoved) {
  // The names are chosen to be confused: XY begins with X, "X Y" has a blank inside, and X has
  // three numbers but not 0.
  const std::vector<Name> stored = {{"X", 1}, {"X", 3}, {"X", 10}, {"XY", 0}, {"XY", 1}, {"X Y", 1}};
  struct Case {
    Name target;
    bool isStored;
  };
  // A wildcard 0 would make target X 0 match X 1, X 3 and X 10, and a prefix match would let X 1
  // reach XY 1. XYZ goes beyond a stored name and must find nothing.
  const std::vector<Case> cases = {
      {{"X", 0}, false},  {{"X", 1}, true},  {{"X", 10}, true}, {{"X", 2}, false},
      {{"XY", 0}, true},  {{"XY", 10}, false}, {{"X Y", 0}, false}, {{"XYZ", 0}, false},
      {{"XYZ", 1}, false}, {{"Y", 0}, false},
  };
  // Records of earlier kinds stay in the file, so the later kinds also show that equal names of
  // another kind are left alone.
  for (const Kind& k : kinds()) {
    for (const Name& n : stored) ASSERT_EQ(k.insert(n, 7), 0) << k.what;
    for (const Case& c : cases) {
      // The update runs first and puts the record back, so the delete starts from the same
      // contents.
      for (const bool isDelete : {false, true}) {
        if (isDelete && !k.remove) continue;
        SCOPED_TRACE(std::string(k.what) + (isDelete ? " delete " : " update ") + c.target.name +
                     "#" + std::to_string(c.target.number));
        const Rows before = rows(path_);
        const std::string target = key(k.tagOf(c.target));
        const int rc = isDelete ? k.remove(c.target, 9) : k.update(c.target, 9);
        const Rows after = rows(path_);
        if (!c.isStored) {
          EXPECT_EQ(rc, QSTORE_NOT_FOUND);
          EXPECT_EQ(after, before);  // nothing changes
          continue;
        }
        EXPECT_EQ(rc, 0);
        // With the target's rows taken out of both sides, all that remains must match byte for
        // byte.
        EXPECT_EQ(without(after, target), without(before, target));
        // Counts the rows left under the target key: none after a delete and exactly one after an
        // update, which must replace the record and not add a second.
        EXPECT_EQ(after.size() - without(after, target).size(), isDelete ? 0u : 1u);
        std::string old;
        for (const auto& [at, b] : before)
          if (at.first == target) old = b;
        if (!isDelete) {
          // Seed 9 was written over seed 7, so an unchanged body would mean that the update had
          // stored nothing.
          EXPECT_NE(body(path_, k.tagOf(c.target)), old);  // the new bytes
        }
        // The stored record as it was, for the next case.
        ASSERT_EQ(isDelete ? k.insert(c.target, 7) : k.update(c.target, 7), 0);
        // Writing seed 7 again must give the very same bytes; otherwise the following cases would
        // start from a different file.
        ASSERT_EQ(body(path_, k.tagOf(c.target)), old);
      }
    }
  }
}

}  // namespace
