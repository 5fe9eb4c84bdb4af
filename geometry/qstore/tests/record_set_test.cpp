// Record sets and long arrays: loading a prefix's records, changing them in memory, saving the
// set back as one transaction (also under a kill), and the 1-based long array.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace vorn::qstore {
extern void (*g_faultPoint)(const char* point);
}

using namespace qstest;

namespace {

TEST(LongArray, PositionsAreOneBased) {
  CLongArray a;
  int32_t v = 7;
  EXPECT_EQ(a.Get(0, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(a.Insert(1, 10), 1);  // position 1 of an empty array
  EXPECT_EQ(a.Insert(3, 99), 1);  // beyond Count + 1: unchanged
  EXPECT_EQ(a.Add(30), 0);
  EXPECT_EQ(a.Insert(2, 20), 3);
  EXPECT_EQ(a.Insert(a.Count() + 1, 40), 4);
  std::vector<int32_t> got;
  for (int i = 1; i <= a.Count(); ++i) {
    ASSERT_EQ(a.Get(i, &v), 0);
    got.push_back(v);
  }
  EXPECT_EQ(got, (std::vector<int32_t>{10, 20, 30, 40}));
  EXPECT_EQ(a.Get(a.Count(), &v), 0);
  EXPECT_EQ(v, 40);
  EXPECT_EQ(a.Get(5, &v), 1);
  EXPECT_EQ(a.Update(2, -5), 0);
  EXPECT_EQ(a.Update(0, 1), 1);
  EXPECT_EQ(a.Update(5, 1), 1);
  EXPECT_EQ(a.Delete(1), 0);
  EXPECT_EQ(a.Delete(4), 1);
  CLongArray b(a);
  EXPECT_EQ(a.Purge(), 0);
  EXPECT_EQ(a.Count(), 0);
  ASSERT_EQ(b.Count(), 3);
  b.Get(1, &v);
  EXPECT_EQ(v, -5);
  a = b;
  a.Get(3, &v);
  EXPECT_EQ(v, 40);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.Add(i), 0);
  EXPECT_EQ(a.Count(), 1003);
}

// A byte-block record under a name: key, length 16, slot, payload.
std::string blockRecord(const char* name, uint16_t number, uint64_t payload) {
  std::string r = key(tag(113, 55, 55, 55, name, number));
  uint16_t n = 8;
  uint32_t slot = 1;
  r.append(reinterpret_cast<char*>(&n), 2).append(reinterpret_cast<char*>(&slot), 4);
  r.append(reinterpret_cast<char*>(&payload), 8);
  return r;
}

void store(const std::string& r) { ASSERT_EQ(dBaseINSERTU(r.data(), r.size(), r.data()), 0); }

// The records of the prefix in the file, in key order.
std::vector<std::string> stored(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT body FROM records WHERE substr(key, 1, ?2) = ?1 ORDER BY key, location",
                     -1, &s, nullptr);
  sqlite3_bind_blob(s, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 2, static_cast<int>(prefix.size()));
  while (sqlite3_step(s) == SQLITE_ROW)
    out.emplace_back(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

class RecordSets : public Db {
 protected:
  void SetUp() override {
    Db::SetUp();
    for (uint16_t n : {1, 2, 3}) store(blockRecord("SETA", n, 100 + n));
    store(blockRecord("SETB", 1, 200));
    prefix_ = key(tag(113, 55, 55, 55, "SETA", 0)).substr(0, 32);
  }
  std::string prefix_;
};

TEST_F(RecordSets, LoadsThePrefixAndHandsOutEntries) {
  CDBRecordSet none(key(tag(113, 55, 55, 55, "NOTHING", 0)).c_str(), 32);
  EXPECT_EQ(none.Count(), 0);
  // The prefix's id is "01" whatever the key said.
  std::string k = prefix_;
  k[0] = '7';
  k[1] = '7';
  CDBRecordSet s(k.c_str(), 32);
  ASSERT_EQ(s.Count(), 3);
  int len = 0;
  ASSERT_NE(s.GetKey(&len), nullptr);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(std::string(s.GetKey(nullptr), 32), prefix_);
  for (int i = 0; i < 3; ++i) {
    void* r = nullptr;
    ASSERT_EQ(s.Get(i, &r), 0);
    EXPECT_EQ(std::string(static_cast<char*>(r), s.GetLength(i)),
              blockRecord("SETA", static_cast<uint16_t>(i + 1), 101 + i));
    EXPECT_EQ(s[i], r);
  }
  void* r = reinterpret_cast<void*>(1);
  EXPECT_EQ(s.Get(3, &r), -1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s[-1], nullptr);
  EXPECT_EQ(s.Delete(3), -1);
  EXPECT_EQ(s.GetLength(3), -1);
  EXPECT_EQ(s.SetLength(3, 5), -1);
  EXPECT_EQ(s.IsChanged(), 0);
  // A second load appends the records again.
  EXPECT_EQ(s.LoadSet(), 0);
  EXPECT_EQ(s.Count(), 6);
  CDBRecordSet copy(s);
  EXPECT_EQ(s.FreeSet(), 0);
  EXPECT_EQ(s.Count(), 0);
  ASSERT_EQ(copy.Count(), 6);
  EXPECT_NE(copy[0], nullptr);
  s = copy;
  EXPECT_EQ(s.Count(), 6);
  EXPECT_NE(s[0], copy[0]);
  EXPECT_EQ(std::memcmp(s[5], copy[5], copy.GetLength(5)), 0);
}

TEST_F(RecordSets, InsertLengthsAndSave) {
  CDBRecordSet s(prefix_.c_str(), 32);
  // Insert puts a copy whose first key-length bytes are the prefix.
  std::string mine = blockRecord("XXXX", 4, 104);
  std::memcpy(mine.data() + 32, "00004", 5);
  ASSERT_EQ(s.Insert(-1, mine.data(), static_cast<int>(mine.size())), 0);
  ASSERT_EQ(s.Insert(0, blockRecord("YYYY", 5, 105).data(), 51), 0);
  ASSERT_EQ(s.Count(), 5);
  EXPECT_EQ(std::string(static_cast<char*>(s[4]), 32), prefix_);
  EXPECT_EQ(std::string(static_cast<char*>(s[0]), 32), prefix_);
  EXPECT_EQ(std::string(static_cast<char*>(s[4]) + 32, 5), "00004");
  // Too short for the key length: refused.
  EXPECT_EQ(s.Insert(-1, mine.data(), 31), -1);
  EXPECT_EQ(s.Count(), 5);
  // Growing a length grows the block, zero-filled; shrinking keeps the bytes in front.
  EXPECT_EQ(s.SetLength(1, 60), 51);
  EXPECT_EQ(s.GetLength(1), 60);
  EXPECT_EQ(std::string(static_cast<char*>(s[1]) + 51, 9), std::string(9, '\0'));
  EXPECT_EQ(s.SetLength(1, 51), 60);
  // Position 0 comes first: number 5 of "SETA" now, and an entry taken out.
  std::memcpy(static_cast<char*>(s[0]) + 32, "00005", 5);
  ASSERT_EQ(s.Delete(2), 0);  // number 2
  ASSERT_EQ(s.SaveSet(), 0);
  CDBRecordSet again(prefix_.c_str(), 32);
  std::vector<std::string> want;
  for (int i = 0; i < s.Count(); ++i) want.emplace_back(static_cast<char*>(s[i]), s.GetLength(i));
  std::vector<std::string> got;
  for (int i = 0; i < again.Count(); ++i) got.emplace_back(static_cast<char*>(again[i]), again.GetLength(i));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(stored(path_, prefix_).size(), 4u);
  EXPECT_EQ(stored(path_, key(tag(113, 55, 55, 55, "SETB", 0)).substr(0, 32)).size(), 1u);
  // An empty set saved removes every record of the prefix; DeleteSet does the same.
  CDBRecordSet empty(prefix_.c_str(), 32);
  empty.FreeSet();
  ASSERT_EQ(empty.SaveSet(), 0);
  EXPECT_TRUE(stored(path_, prefix_).empty());
  ASSERT_EQ(again.SaveSet(), 0);
  EXPECT_EQ(stored(path_, prefix_).size(), 4u);
  ASSERT_EQ(again.DeleteSet(), 0);
  EXPECT_TRUE(stored(path_, prefix_).empty());
}

TEST_F(RecordSets, FailedSaveLeavesTheOldRecords) {
  CDBRecordSet s(prefix_.c_str(), 32);
  const auto before = stored(path_, prefix_);
  // The second entry is cut below a key's length: it cannot be stored, after the removal of
  // the old records and the store of the first entry.
  ASSERT_EQ(s.SetLength(1, 20), static_cast<int>(before[1].size()));
  EXPECT_EQ(s.SaveSet(), QSTORE_WRITE_FAILED);
  EXPECT_EQ(stored(path_, prefix_), before);
}

int g_killAt = 0;
void killAtSave(const char* p) {
  if (std::strcmp(p, "saveset") == 0 && --g_killAt == 0) raise(SIGKILL);
}

TEST_F(RecordSets, KilledSaveLeavesOldRecords) {
  const auto before = stored(path_, prefix_);
  ASSERT_EQ(dBaseClose(), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (dBaseOpen(1, path_.c_str(), "track.idx", "vorn")) _exit(2);
    CDBRecordSet s(prefix_.c_str(), 32);
    s.Delete(0);
    std::memcpy(static_cast<char*>(s[0]) + 40, "NEWBYTES", 8);
    g_killAt = 1;
    vorn::qstore::g_faultPoint = killAtSave;
    s.SaveSet();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);  // rolls the journal back
  EXPECT_EQ(stored(path_, prefix_), before);
  CDBRecordSet s(prefix_.c_str(), 32);
  s.Delete(0);
  std::memcpy(static_cast<char*>(s[0]) + 40, "NEWBYTES", 8);
  ASSERT_EQ(s.SaveSet(), 0);
  auto after = stored(path_, prefix_);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].substr(40, 8), "NEWBYTES");
}

// A class derived from the record set changes what operator[] reads.
class Shifted : public CDBRecordSet {
 public:
  using CDBRecordSet::CDBRecordSet;
  int Get(int position, void** record) override { return CDBRecordSet::Get(position + 1, record); }
};

TEST_F(RecordSets, IndexReadsThroughTheVirtualGet) {
  Shifted s(prefix_.c_str(), 32);
  CDBRecordSet& base = s;
  void* second = nullptr;
  s.CDBRecordSet::Get(1, &second);
  EXPECT_EQ(base[0], second);
  EXPECT_EQ(base[2], nullptr);
}

}  // namespace
