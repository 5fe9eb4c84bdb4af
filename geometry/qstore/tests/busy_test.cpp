// A composed operation whose transaction cannot begin (SQLite answers BEGIN with busy) takes no
// step: update, rename and group update leave the old records or the new ones, never neither
// and never both. SQLite's sqlite3_exec is interposed to answer busy at chosen BEGINs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

using namespace qstest;

namespace {

// Which BEGIN IMMEDIATE (counted from 1 while armed) answers busy.
std::function<bool(int)> g_busy;
int g_begins = 0;

}  // namespace

extern "C" int sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**),
                            void* arg, char** err) {
  using Exec = int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
  static const auto real = reinterpret_cast<Exec>(dlsym(RTLD_NEXT, "sqlite3_exec"));
  if (g_busy && sql && std::strcmp(sql, "BEGIN IMMEDIATE") == 0 && g_busy(++g_begins))
    return SQLITE_BUSY;
  return real(db, sql, cb, arg, err);
}

namespace {

struct Pattern {
  std::string what;
  std::function<bool(int)> busy;
};

// Busy at no BEGIN, at the k-th only, at every one but the k-th, and from the k-th on.
std::vector<Pattern> patterns(int upTo) {
  std::vector<Pattern> out{{"none", [](int) { return false; }}};
  for (int k = 1; k <= upTo; ++k) {
    out.push_back({"only " + std::to_string(k), [k](int n) { return n == k; }});
    out.push_back({"all but " + std::to_string(k), [k](int n) { return n != k; }});
    out.push_back({"from " + std::to_string(k), [k](int n) { return n >= k; }});
  }
  return out;
}

// Runs op with BEGIN answering busy by the pattern; returns its code.
int underBusy(const Pattern& p, const std::function<int()>& op) {
  g_begins = 0;
  g_busy = p.busy;
  int rc = op();
  g_busy = nullptr;
  return rc;
}

XTAG groupTag(const std::string& name, uint16_t number) {
  XTAG t;
  return *ogrTag(1, QFEAT_POINT, 1, name.c_str(), number, &t);
}

ogrStru* storedGroup(const std::string& name, uint16_t number) {
  XTAG t = groupTag(name, number);
  ogrStru* g = nullptr;
  EXPECT_EQ(ogrCreate(&t, 130, nullptr, 1, &g), 0);
  EXPECT_EQ(ogrInsert(g), 0);
  return g;
}

// A body with its own location (bytes 42-45 of a group) left out.
std::string withoutLocation(std::string b) {
  if (b.size() >= 46) b.replace(42, 4, 4, '\0');
  return b;
}

class Busy : public Db {};

TEST_F(Busy, TheInterposedExecIsTheOneSQLiteIsCalledThrough) {
  const Pattern counting{"count", [](int) { return false; }};
  gentStru* g = makeGent(featTag(QFEAT_POINT, "C"));
  EXPECT_EQ(underBusy(counting, [&] { return gentInsert(g); }), 0);
  EXPECT_EQ(g_begins, 1);
}

TEST_F(Busy, UpdateLeavesTheOldRecordOrTheNew) {
  int i = 0;
  for (const Pattern& p : patterns(3)) {
    SCOPED_TRACE(p.what);
    const XTAG t = featTag(QFEAT_POINT, ("U" + std::to_string(i++)).c_str());
    gentStru* g = makeGent(t);
    ASSERT_EQ(gentInsert(g), 0);
    const std::string old = body(path_, t);
    g->word37 = 0x12345678;
    const int rc = underBusy(p, [&] { return gentUpdate(g); });
    const auto after = bodies(path_, t);
    ASSERT_EQ(after.size(), 1u);  // never neither
    if (rc == 0) {
      EXPECT_NE(after[0], old);
    } else {
      EXPECT_EQ(rc, QSTORE_INDEX_FAILED);
      EXPECT_EQ(after[0], old);
    }
    if (p.busy(1)) {
      EXPECT_EQ(rc, QSTORE_INDEX_FAILED);  // no step without the transaction
    }
    if (!p.busy(1)) {
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST_F(Busy, GroupUpdateLeavesTheOldRecordOrTheNew) {
  int i = 0;
  for (const Pattern& p : patterns(3)) {
    SCOPED_TRACE(p.what);
    const std::string name = "G" + std::to_string(i++);
    ogrStru* g = storedGroup(name, 1);
    const std::string old = body(path_, g->tag);
    const uint32_t oldLocation = g->location;
    g->byte51 = 0x5A;
    const int rc = underBusy(p, [&] { return ogrUpdate(g); });
    const auto after = bodies(path_, g->tag);
    const uint32_t location = g->location;  // a packed field
    ASSERT_EQ(after.size(), 1u);  // never neither, never both
    if (rc == 0) {
      EXPECT_NE(withoutLocation(after[0]), withoutLocation(old));
      uint32_t at;
      std::memcpy(&at, after[0].data() + 42, 4);
      EXPECT_EQ(at, location);
    } else {
      EXPECT_EQ(rc, QSTORE_INDEX_FAILED);
      EXPECT_EQ(after[0], old);
      EXPECT_EQ(location, oldLocation);
    }
    EXPECT_EQ(rc == 0, !p.busy(1));
    ogrFree(g);
  }
}

TEST_F(Busy, RenameLeavesEveryRecordUnderOneName) {
  int i = 0;
  for (const Pattern& p : patterns(5)) {
    SCOPED_TRACE(p.what);
    const std::string from = "R" + std::to_string(i), to = "S" + std::to_string(i);
    ++i;
    for (uint16_t n : {1, 2}) {
      gentStru* g = makeGent(featTag(QFEAT_POINT, from.c_str(), n));
      ASSERT_EQ(gentInsert(g), 0);  // held on
      ogrFree(storedGroup(from, n));
    }
    XTAG t = featTag(QFEAT_POINT, from.c_str(), 1);
    const int rc = underBusy(p, [&] { return tagRename(to.c_str(), &t); });
    int moved = 0;
    for (uint16_t n : {1, 2}) {
      const size_t entityFrom = bodies(path_, featTag(QFEAT_POINT, from.c_str(), n)).size();
      const size_t entityTo = bodies(path_, featTag(QFEAT_POINT, to.c_str(), n)).size();
      const size_t groupFrom = bodies(path_, groupTag(from, n)).size();
      const size_t groupTo = bodies(path_, groupTag(to, n)).size();
      EXPECT_EQ(entityFrom + entityTo, 1u) << n;  // one record, under one of the names
      EXPECT_EQ(groupFrom + groupTo, 1u) << n;
      moved += static_cast<int>(entityTo + groupTo);
      XTAG held = featTag(QFEAT_POINT, (entityTo ? to : from).c_str(), n);
      EXPECT_NE(gentAlias(&held), nullptr) << n;  // the held entity carries its record's name
    }
    if (rc == 0) {
      EXPECT_EQ(moved, 4);
      EXPECT_EQ(std::string(t.name, to.size()), to);
    } else {
      EXPECT_EQ(rc, QSTORE_INDEX_FAILED);
      EXPECT_EQ(std::string(t.name, from.size()), from);
    }
    if (p.busy(1)) {
      EXPECT_EQ(moved, 0);  // the first transaction could not begin: no step
    }
    ASSERT_EQ(dBaseClearStores(), 0);
  }
}

}  // namespace
