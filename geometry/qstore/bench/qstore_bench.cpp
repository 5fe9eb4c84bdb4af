// Speed of the engine against the same work on SQLite used directly: insert, retrieve by key,
// and a walk of 1,000 records in key order; and the named look-up (idRetrieve) at 10^3, 10^4
// and 10^5 byte blocks, which should not grow with their number.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "Qstore32.h"
#include "vorn_testing/temp_dir.h"

namespace {

// Times inserts, keyed reads and ordered walks through the engine and through plain SQLite, with
// both sides fed the same bytes from recordOf. Engine and Direct fill their databases in their
// constructors, before the timed loops start. A separate benchmark times idRetrieve on files of
// growing size made by Named.
constexpr int kRecords = 1000;

XTAG blockTag(int i) {
  XTAG t;
  bytesTag(1, ("B" + std::to_string(i)).c_str(), 1, &t);
  return t;
}

// The 37-byte key, 6 head bytes after the tag and 64 payload bytes, 107 in all.
std::string recordOf(int i) {
  XTAG t = blockTag(i);
  char k[37];
  dbKeyFromTag(&t, k);
  std::string r(k, 37);
  // The length 0x0040 in little-endian order, then a slot of 1 for a block that is present. The
  // count 6 is passed because the literal contains zero bytes.
  r.append("\x40\0\x01\0\0\0", 6);  // a byte block of 64 bytes
  r.append(64, static_cast<char>(i));
  return r;
}

// The database with kRecords byte blocks of 64 bytes.
struct Engine {
  vorn::testing::TempDir dir{false};
  Engine() {
    std::string path = dir.file("bench.db");
    dBaseOpen(1, path.c_str(), "bench.idx", "b");
    for (int i = 0; i < kRecords; ++i) {
      std::string r = recordOf(i);
      // The record begins with its key, so one pointer serves as both.
      dBaseINSERTU(r.data(), r.size(), r.data());
    }
  }
  // Members are destroyed after this body, so the database is closed before its directory object
  // goes.
  ~Engine() { dBaseClose(); }
};

struct Direct {
  vorn::testing::TempDir dir{false};
  sqlite3* db = nullptr;
  Direct() {
    sqlite3_open(dir.file("direct.db").c_str(), &db);
    // A rollback journal with full synchronisation, so each insert outside a transaction pays for
    // its own durable commit.
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
                     "CREATE TABLE records(key BLOB, location INTEGER, body BLOB,"
                     " PRIMARY KEY(key, location)) WITHOUT ROWID", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRecords; ++i) insert(recordOf(i), i + 1);
  }
  ~Direct() { sqlite3_close(db); }
  void insert(const std::string& r, int loc) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?1, ?2, ?3)", -1, &s, nullptr);
    // SQLITE_STATIC makes no copy; r outlives the statement, which is finalized before returning.
    sqlite3_bind_blob(s, 1, r.data(), 37, SQLITE_STATIC);
    sqlite3_bind_int(s, 2, loc);
    sqlite3_bind_blob(s, 3, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
};

void BM_EngineInsert(benchmark::State& st) {
  Engine e;
  // Starts past the stored records, as an existing key would be refused with 203 instead of
  // inserted.
  int i = kRecords;
  for (auto _ : st) {
    std::string r = recordOf(i++);
    benchmark::DoNotOptimize(dBaseINSERTU(r.data(), r.size(), r.data()));
  }
}
void BM_DirectInsert(benchmark::State& st) {
  Direct d;
  int i = kRecords;
  for (auto _ : st) {
    d.insert(recordOf(i), i + 1);
    ++i;
  }
}

void BM_EngineRetrieve(benchmark::State& st) {
  Engine e;
  int i = 0;
  for (auto _ : st) {
    XTAG t = blockTag(i++ % kRecords);
    bytesStru* b = nullptr;
    benchmark::DoNotOptimize(bytesRetrieve(QSTORE_MODE_WHOLE, &t, 0, &b));
    // Each retrieve hands out a fresh object, so its release is part of the timed work.
    bytesFree(b);
  }
}
void BM_DirectRetrieve(benchmark::State& st) {
  Direct d;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(d.db, "SELECT body FROM records WHERE key = ?1", -1, &s, nullptr);
  int i = 0;
  for (auto _ : st) {
    std::string r = recordOf(i++ % kRecords);
    // A stepped statement must be reset before it can be bound again.
    sqlite3_reset(s);
    sqlite3_bind_blob(s, 1, r.data(), 37, SQLITE_STATIC);
    sqlite3_step(s);
    benchmark::DoNotOptimize(sqlite3_column_blob(s, 0));
  }
  sqlite3_finalize(s);
}

void BM_EngineWalk(benchmark::State& st) {
  Engine e;
  const uint8_t any[4] = {QSTORE_KIND_BYTES, 0, 0, 0};
  XTAG all;
  // The '*' and the number 0 leave zero bytes in the key, which the search drops, so the prefix is
  // id 01 and the byte-block kind.
  tagBuildQstore(1, any, "*", 0, &all);
  for (auto _ : st) {
    bytesStru* b = nullptr;
    int n = 0;
    int rc = bytesRetrieve(QSTORE_MODE_WHOLE, &all, 0, &b);
    // The walk ends at the first non-zero code, 202 at the end of the run; the counter shows how
    // many records were reached.
    while (!rc) {
      ++n;
      bytesFree(b);
      rc = bytesNext(QSTORE_MODE_WHOLE, &b);
    }
    st.counters["records"] = n;
  }
}
void BM_DirectWalk(benchmark::State& st) {
  Direct d;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(d.db, "SELECT key, body FROM records ORDER BY key, location", -1, &s, nullptr);
  for (auto _ : st) {
    sqlite3_reset(s);
    int n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++n;
    st.counters["records"] = n;
  }
  sqlite3_finalize(s);
}

// A database of n named ids ("N000000" ...), written once per n: the file is made by the engine
// and filled through SQLite directly in one transaction (the engine commits every insert).
struct Named {
  vorn::testing::TempDir dir{false};
  std::string path = dir.file("named.db");
  explicit Named(int n) {
    dBaseSimpleNew(path.c_str(), "named.idx", "b");
    dBaseClose();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?1, ?2, ?3)", -1, &s, nullptr);
    for (int i = 0; i < n; ++i) {
      XTAG t;
      bytesTag(1, name(i).c_str(), 1, &t);
      char k[37];
      dbKeyFromTag(&t, k);
      std::string r(k, 37);
      r.append("\x04\0\x01\0\0\0", 6);  // a byte block of 4 bytes: the id's value
      r.append(reinterpret_cast<const char*>(&i), 4);
      sqlite3_reset(s);
      // SQLITE_TRANSIENT copies the bytes, because r dies with each pass while the statement keeps
      // its bindings.
      sqlite3_bind_blob(s, 1, r.data(), 37, SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 2, i + 1);
      sqlite3_bind_blob(s, 3, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
      sqlite3_step(s);
    }
    sqlite3_finalize(s);
    // Locations 1 to n are taken by the rows written here, so the engine must continue at n + 1.
    const std::string next = "UPDATE meta SET value = " + std::to_string(n + 1) +
                             " WHERE name = 'next_location'";
    sqlite3_exec(db, next.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Six padded digits keep any name from being the beginning of another, which matters because
  // idRetrieve matches by prefix.
  static std::string name(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "N%06d", i);
    return b;
  }
};

void BM_NamedLookup(benchmark::State& st) {
  // Static, so a file is built once per size even when the benchmark function is entered again.
  static std::map<int, std::unique_ptr<Named>> files;
  const int n = static_cast<int>(st.range(0));
  auto& f = files[n];
  if (!f) f = std::make_unique<Named>(n);
  dBaseOpen(1, f->path.c_str(), "named.idx", "b");
  int i = 0;
  for (auto _ : st) {
    // 7919 shares no factor with the sizes used, so the steps reach every id in scattered order:
    // 0, 919, 838 for n = 1000. The LL keeps the product from overflowing an int.
    const int want = static_cast<int>((i++ * 7919LL) % n);
    int32_t v = -1;
    if (idRetrieve(Named::name(want).c_str(), &v) || v != want) st.SkipWithError("wrong id");
  }
  dBaseClose();
}

BENCHMARK(BM_NamedLookup)->Arg(1000)->Arg(10000)->Arg(100000);
// A fixed count makes both insert benchmarks grow their tables equally, from 1,000 to 1,200
// records.
BENCHMARK(BM_EngineInsert)->Iterations(200);
BENCHMARK(BM_DirectInsert)->Iterations(200);
BENCHMARK(BM_EngineRetrieve);
BENCHMARK(BM_DirectRetrieve);
BENCHMARK(BM_EngineWalk)->Iterations(20);
BENCHMARK(BM_DirectWalk)->Iterations(20);

}  // namespace
