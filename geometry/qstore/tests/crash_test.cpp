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
