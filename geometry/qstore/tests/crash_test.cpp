// Crash safety: a forked child inserts, updates, deletes and closes in a loop and reports each
// commit on a pipe; it is killed with SIGKILL at random moments and at points inside an update
// and a compaction. The file must then pass SQLite's integrity check, hold every reported
// record byte for byte, and show each interrupted operation either before or after.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "fixture.h"

namespace vorn::qstore {
extern void (*g_faultPoint)(const char* point);
}

using namespace qstest;

namespace {

constexpr int kKeys = 8;

struct Msg {
  uint8_t done;   // 0 intent, 1 committed
  uint8_t op;     // 'i' insert, 'u' update, 'd' delete, 'c' close and reopen
  uint16_t idx;
  uint64_t gen;
};

XTAG keyTag(int idx) { return tag(113, 55, 55, 55, ("K" + std::to_string(idx)).c_str(), 1); }

std::string payloadRecord(int idx, uint64_t gen) {
  XTAG t = keyTag(idx);
  std::string r = key(t);
  uint16_t n = 16;
  uint32_t slot = 1;
  uint64_t i = idx;
  r.append(reinterpret_cast<char*>(&n), 2).append(reinterpret_cast<char*>(&slot), 4);
  r.append(reinterpret_cast<char*>(&gen), 8).append(reinterpret_cast<char*>(&i), 8);
  return r;
}

int g_killAt = 0;  // kill at the n-th pass of the chosen point
const char* g_point = nullptr;
void killAtPoint(const char* p) {
  if (g_point && std::strcmp(p, g_point) == 0 && --g_killAt == 0) raise(SIGKILL);
}

[[noreturn]] void child(const std::string& path, int fd, uint64_t base, unsigned seed) {
  std::mt19937 rng(seed);
  auto send = [&](uint8_t done, uint8_t op, int idx, uint64_t gen) {
    Msg m{done, op, static_cast<uint16_t>(idx), gen};
    if (write(fd, &m, sizeof m) != sizeof m) _exit(3);
  };
  if (dBaseOpen(1, path.c_str(), "k.idx", "t")) _exit(2);
  vorn::qstore::g_faultPoint = killAtPoint;
  for (uint64_t n = 0;; ++n) {
    if (n % 12 == 11) {
      send(0, 'c', 0, 0);
      if (dBaseClose() || dBaseOpen(1, path.c_str(), "k.idx", "t")) _exit(4);
      send(1, 'c', 0, 0);
      continue;
    }
    const int idx = static_cast<int>(rng() % kKeys);
    const uint64_t gen = base + n;
    XTAG t = keyTag(idx);
    bytesStru* b = nullptr;
    const bool present = bytesRetrieve(QSTORE_MODE_TAG, &t, 0, &b) == 0;
    qfeatBlockFree(b);
    uint8_t op = !present ? 'i' : (rng() % 3 == 0 ? 'd' : 'u');
    send(0, op, idx, gen);
    int rc;
    if (op == 'd') {
      bytesStru* held = nullptr;
      bytesAlloc(&t, 0, &held);
      rc = bytesDelete(held);
    } else {
      bytesAlloc(&t, 16, &b);
      uint64_t i = idx;
      memcpy(qfeatBlock(b->data), &gen, 8);
      memcpy(static_cast<uint8_t*>(qfeatBlock(b->data)) + 8, &i, 8);
      rc = op == 'i' ? bytesInsert(b) : bytesUpdate(b);
      bytesFree(b);
    }
    if (rc) _exit(5);
    send(1, op, idx, gen);
  }
}

TEST(Crash, KilledAnywhereLosesNothingCommitted) {
  vorn::testing::TempDir dir;
  const std::string path = dir.file("crash.db");
  std::map<int, std::optional<uint64_t>> model;  // committed: gen, or absent
  std::mt19937 rng(99);
  struct Round {
    const char* point;
    int at;
  } rounds[] = {{nullptr, 0}, {"update", 3}, {"compact", 1}, {nullptr, 0},
                {"update", 7}, {"compact", 2}, {nullptr, 0}};
  int round = 0;
  for (const Round& r : rounds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    g_point = r.point;
    g_killAt = r.at;
    const uint64_t base = 1000000ull * ++round;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(path, fds[1], base, rng());
    }
    close(fds[1]);
    if (!r.point) {
      usleep(50000 + rng() % 250000);
      kill(pid, SIGKILL);
    }
    Msg m{}, pending{};
    bool open = false;  // an intent without its commit
    while (read(fds[0], &m, sizeof m) == sizeof m) {
      if (!m.done) {
        pending = m;
        open = true;
        continue;
      }
      open = false;
      if (m.op == 'i' || m.op == 'u') model[m.idx] = m.gen;
      if (m.op == 'd') model[m.idx].reset();
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;

    // Killed while creating: no file under the name, and nothing was committed.
    if (::access(path.c_str(), F_OK) != 0) {
      EXPECT_TRUE(model.empty()) << round;
      continue;
    }
    // SQLite's own check, through a connection of its own (it rolls a hot journal back).
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") << round;
    sqlite3_finalize(s);
    sqlite3_close(db);

    for (int idx = 0; idx < kKeys; ++idx) {
      auto got = bodies(path, keyTag(idx));
      ASSERT_LE(got.size(), 1u);
      std::optional<uint64_t> want = model.count(idx) ? model[idx] : std::nullopt;
      const bool interrupted = open && pending.idx == idx && pending.op != 'c';
      auto matches = [&](std::optional<uint64_t> g) {
        return g ? got.size() == 1 && got[0] == payloadRecord(idx, *g) : got.empty();
      };
      if (interrupted) {
        std::optional<uint64_t> after = pending.op == 'd' ? std::nullopt : std::optional(pending.gen);
        EXPECT_TRUE(matches(want) || matches(after)) << "round " << round << " key " << idx;
        if (matches(after)) model[idx] = after;
      } else {
        EXPECT_TRUE(matches(want)) << "round " << round << " key " << idx;
      }
    }
    // The engine opens what the crash left.
    ASSERT_EQ(dBaseOpen(1, path.c_str(), "k.idx", "t"), 0) << round;
    ASSERT_EQ(dBaseClose(), 0);
  }
}

}  // namespace

namespace {

// The same harness over the composed operations of record sets and observation groups: a
// child saves a three-record set and updates one group, each stamped with a generation, and is
// killed at random moments and inside the operations. Each must show one generation whole.
constexpr int kSetSize = 3;
XTAG setTag(int n) { return tag(113, 55, 55, 55, "SET", static_cast<uint16_t>(n)); }
XTAG groupTag() {
  XTAG t;
  ogrTag(1, QFEAT_POINT, 1, "G", 1, &t);
  return t;
}
std::string setPrefix() { return key(setTag(0)).substr(0, 32); }

std::string setRecord(int n, uint64_t gen) {
  std::string r = key(setTag(n));
  uint16_t len = 8;
  uint32_t slot = 1;
  r.append(reinterpret_cast<char*>(&len), 2).append(reinterpret_cast<char*>(&slot), 4);
  r.append(reinterpret_cast<char*>(&gen), 8);
  return r;
}

int saveSet(uint64_t gen) {
  CDBRecordSet s(setPrefix().c_str(), 32);
  s.FreeSet();
  for (int n = 1; n <= kSetSize; ++n) {
    std::string r = setRecord(n, gen);
    if (s.Insert(-1, r.data(), static_cast<int>(r.size()))) return -1;
  }
  return s.SaveSet();
}

ogrStru* heldGroup() {
  XTAG t = groupTag();
  ogrStru* g = nullptr;
  return ogrRetrieve(QSTORE_MODE_WHOLE, &t, 0, &g) ? nullptr : g;
}

[[noreturn]] void setChild(const std::string& path, int fd, uint64_t base, unsigned seed) {
  std::mt19937 rng(seed);
  auto send = [&](uint8_t done, uint8_t op, uint64_t gen) {
    Msg m{done, op, 0, gen};
    if (write(fd, &m, sizeof m) != sizeof m) _exit(3);
  };
  if (dBaseOpen(1, path.c_str(), "k.idx", "t")) _exit(2);
  vorn::qstore::g_faultPoint = killAtPoint;
  ogrStru* g = heldGroup();
  if (!g) _exit(6);
  for (uint64_t n = 0;; ++n) {
    if (n % 10 == 9) {
      send(0, 'c', 0);
      if (dBaseClose() || dBaseOpen(1, path.c_str(), "k.idx", "t") || !(g = heldGroup())) _exit(4);
      send(1, 'c', 0);
      continue;
    }
    const uint64_t gen = base + n;
    const uint8_t op = rng() % 2 ? 's' : 'u';
    send(0, op, gen);
    int rc;
    if (op == 's') {
      rc = saveSet(gen);
    } else {
      std::memcpy(qfeatBlock(g->times), &gen, 8);
      rc = ogrUpdate(g);
    }
    if (rc) _exit(5);
    send(1, op, gen);
  }
}

// The generations the file holds: of the set (0 when its records disagree or are missing) and
// of the group (0 when it is not exactly one record).
std::pair<uint64_t, uint64_t> generations(const std::string& path) {
  uint64_t set = 0;
  for (int n = 1; n <= kSetSize; ++n) {
    auto got = bodies(path, setTag(n));
    if (got.size() != 1 || got[0].size() != 51) return {0, 0};
    uint64_t gen;
    std::memcpy(&gen, got[0].data() + 43, 8);
    if (n > 1 && gen != set) return {0, 0};
    set = gen;
  }
  auto group = bodies(path, groupTag());
  if (group.size() != 1) return {set, 0};
  uint64_t gen;
  std::memcpy(&gen, group[0].data() + 87 + 1 + 24, 8);  // no station: flags, record, time
  return {set, gen};
}

TEST(Crash, SetsAndGroupsShowOneGenerationWhole) {
  vorn::testing::TempDir dir;
  const std::string path = dir.file("sets.db");
  ASSERT_EQ(dBaseOpen(1, path.c_str(), "k.idx", "t"), 0);
  ASSERT_EQ(saveSet(1), 0);
  ogrStru* g = nullptr;
  XTAG t = groupTag();
  ASSERT_EQ(ogrAlloc(&t, 130, 1, &g), 0);
  uint64_t one = 1;
  std::memcpy(qfeatBlock(g->times), &one, 8);
  ASSERT_EQ(ogrInsert(g), 0);
  ogrFree(g);
  ASSERT_EQ(dBaseClose(), 0);
  uint64_t set = 1, group = 1;
  ASSERT_EQ(generations(path), std::make_pair(set, group));

  std::mt19937 rng(7);
  struct Round {
    const char* point;
    int at;
  } rounds[] = {{nullptr, 0}, {"saveset", 2}, {"ogr-update", 3}, {nullptr, 0},
                {"saveset", 5}, {"ogr-update", 1}, {nullptr, 0}, {nullptr, 0}};
  int round = 0;
  for (const Round& r : rounds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    g_point = r.point;
    g_killAt = r.at;
    const uint64_t base = 1000000ull * ++round;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      setChild(path, fds[1], base, rng());
    }
    close(fds[1]);
    if (!r.point) {
      usleep(50000 + rng() % 250000);
      kill(pid, SIGKILL);
    }
    Msg m{}, pending{};
    bool open = false;
    while (read(fds[0], &m, sizeof m) == sizeof m) {
      if (!m.done) {
        pending = m;
        open = true;
        continue;
      }
      open = false;
      if (m.op == 's') set = m.gen;
      if (m.op == 'u') group = m.gen;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
    ASSERT_EQ(dBaseOpen(1, path.c_str(), "k.idx", "t"), 0) << round;  // rolls a journal back
    ASSERT_EQ(dBaseClose(), 0);
    auto [gotSet, gotGroup] = generations(path);
    const bool setOpen = open && pending.op == 's', groupOpen = open && pending.op == 'u';
    EXPECT_TRUE(gotSet == set || (setOpen && gotSet == pending.gen)) << "round " << round;
    EXPECT_TRUE(gotGroup == group || (groupOpen && gotGroup == pending.gen)) << "round " << round;
    set = gotSet;
    group = gotGroup;
  }
}

}  // namespace
