// The SQLite layer under the engine: schema, prepared statements, positioning, allotment of
// locations, nested transactions and compaction.
#include "engine/sqlite_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vorn::qstore {

// Stores records in a SQLite table ordered by key and location, and finds, adds, removes and
// renumbers them through prepared statements. Creating a file ends in open, which takes the
// process lock, checks the format and prepares the statements. Changes run between begin and
// commit, which count their nesting so that composed operations share one SQLite transaction.
// Locations come from a counter in the meta table, raised in the same transaction as the insert.
// Compaction rewrites the table with new locations and then has to prepare the statements again.
void (*g_faultPoint)(const char*) = nullptr;

namespace {

// Written to meta by create and compared by open, so changing it makes existing files fail to
// open.
constexpr const char* kFormat = "vorn-qstore-1";
// The named look-ups' index: id and type (key bytes 0-5), then the name field, then (as in
// every index of the table) key and location. Under one id and type its order is key order.
// SQLite keeps it in step with every change of records, inside the change's own transaction.
constexpr const char* kNameIndex =
    "CREATE INDEX IF NOT EXISTS records_name ON records(substr(key, 1, 6), substr(key, 7, 26))";

// The values index both kSql and st_, so their order must match the order of the SQL texts below;
// kCount stays last because it is the size of both.
enum Stmt {
  kExists, kInsert, kDelete, kFirst, kNext, kPrev, kLast, kFrom, kAtLoc, kBody, kGetNext,
  kSetNext, kNextHead, kNamed, kCount
};
const char* const kSql[kCount] = {
    "SELECT 1 FROM records WHERE key = ?1 LIMIT 1",
    "INSERT INTO records(key, location, body) VALUES (?1, ?2, ?3)",
    "DELETE FROM records WHERE key = ?1 AND location = ?2",
    "SELECT key, location FROM records ORDER BY key, location LIMIT 1",
    // Written as a range on key so that the primary key's index answers it.
    "SELECT key, location FROM records WHERE key >= ?1 AND (key > ?1 OR location > ?2) "
    "ORDER BY key, location LIMIT 1",
    "SELECT key, location FROM records WHERE key <= ?1 AND (key < ?1 OR location < ?2) "
    "ORDER BY key DESC, location DESC LIMIT 1",
    "SELECT key, location FROM records ORDER BY key DESC, location DESC LIMIT 1",
    "SELECT key, location FROM records WHERE key >= ?1 ORDER BY key, location LIMIT 1",
    "SELECT key, location FROM records WHERE location = ?1",
    "SELECT body FROM records WHERE key = ?1 AND location = ?2",
    "SELECT value FROM meta WHERE name = 'next_location'",
    "UPDATE meta SET value = ?1 WHERE name = 'next_location'",
    // The next id and type (key bytes 0-5) in (?1, ?2), from the name index.
    "SELECT substr(key, 1, 6) FROM records INDEXED BY records_name WHERE substr(key, 1, 6) > ?1 "
    "AND substr(key, 1, 6) < ?2 ORDER BY substr(key, 1, 6) LIMIT 1",
    // The first entry of an id and type whose name lies in [?2, ?3).
    "SELECT key, location FROM records INDEXED BY records_name WHERE substr(key, 1, 6) = ?1 "
    "AND substr(key, 7, 26) >= ?2 AND substr(key, 7, 26) < ?3 "
    "ORDER BY substr(key, 7, 26), key, location LIMIT 1",
};

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Binds a statement's values, resetting it first.
struct Bound {
  // Resetting on destruction as well ends a SELECT that stopped at its first row; left active, it
  // would keep its read lock on the file. Column pointers die with the reset, so results must be
  // copied while the Bound is alive.
  sqlite3_stmt* s;
  explicit Bound(sqlite3_stmt* st) : s(st) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  ~Bound() { sqlite3_reset(s); }
  Bound& blob(int i, const void* p, size_t n) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer need not outlive the
    // call.
    sqlite3_bind_blob(s, i, p, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  Bound& key(int i, const Key& k) { return blob(i, k.data(), k.size()); }
  Bound& i64(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
};

Ix fromRc(int rc) { return rc == SQLITE_NOMEM ? Ix::NoMemory : Ix::Failed; }

}  // namespace

SqliteIndex::~SqliteIndex() { close(); }

bool SqliteIndex::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs after open and again after a compaction. If one statement fails, the later slots stay null,
// which sqlite3_finalize accepts.
bool SqliteIndex::prepare() {
  if (!exec("PRAGMA journal_mode=DELETE") || !exec("PRAGMA synchronous=FULL")) return false;
  st_.assign(kCount, nullptr);
  for (int i = 0; i < kCount; ++i)
    if (sqlite3_prepare_v2(db_, kSql[i], -1, &st_[i], nullptr) != SQLITE_OK) return false;
  return true;
}

SqliteIndex* SqliteIndex::create(const std::string& path, const std::string& indexName,
                                 const std::string& indexText) {
  // An early refusal only; the link below is what settles a race for the name.
  if (fileExists(path)) return nullptr;
  // Built under a scratch name and linked into place once complete, so that a process killed
  // while creating leaves no half-made file under the real name (which could never be opened).
  const std::string scratch = path + ".new";
  ::unlink(scratch.c_str());
  ::unlink((scratch + "-journal").c_str());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(scratch.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE, nullptr);
  // The scratch file gets no lock descriptor (-1); open takes the lock on the finished file.
  auto* ix = new SqliteIndex(db, -1);
  // Tables, indexes and meta rows are all made in one transaction, committed after the last row.
  bool ok = rc == SQLITE_OK && ix->exec("PRAGMA journal_mode=DELETE") &&
            ix->exec("BEGIN IMMEDIATE") &&
            ix->exec("CREATE TABLE records(key BLOB NOT NULL, location INTEGER NOT NULL, "
                     "body BLOB NOT NULL, PRIMARY KEY(key, location)) WITHOUT ROWID") &&
            ix->exec("CREATE INDEX records_location ON records(location)") &&
            ix->exec(kNameIndex) && ix->exec("CREATE TABLE meta(name TEXT PRIMARY KEY, value)");
  if (ok) {
    sqlite3_stmt* s = nullptr;
    ok = sqlite3_prepare_v2(db, "INSERT INTO meta(name, value) VALUES (?1, ?2)", -1, &s, nullptr) ==
         SQLITE_OK;
    const std::pair<const char*, std::string> rows[] = {
        {"format", kFormat}, {"index_name", indexName}, {"index_text", indexText},
        {"next_location", "1"}};
    for (const auto& [name, value] : rows) {
      if (!ok) break;
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
      // The counter is bound as an integer, unlike the text rows, because allot reads and raises
      // it as a number.
      if (std::strcmp(name, "next_location") == 0)
        sqlite3_bind_int64(s, 2, 1);
      else
        sqlite3_bind_text(s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(s) == SQLITE_DONE;
    }
    sqlite3_finalize(s);
  }
  ok = ok && ix->exec("COMMIT");
  // close() stands first so that it runs even when ok is already false.
  ok = ix->close() && ok;
  delete ix;
  // link() refuses an existing name: a file made meanwhile under the real name is kept.
  ok = ok && ::link(scratch.c_str(), path.c_str()) == 0;
  ::unlink(scratch.c_str());
  return ok ? open(path) : nullptr;
}

// Returns null when the file is missing, locked, of another format or cannot be prepared.
// Otherwise the caller owns the index.
SqliteIndex* SqliteIndex::open(const std::string& path) {
  if (!fileExists(path)) return nullptr;
  // One process at a time: a second opener is refused before SQLite touches the file. (flock
  // and SQLite's own fcntl locks are independent on a local file system.)
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // LOCK_NB fails at once instead of waiting. The lock lasts until the descriptor is closed, so
  // the index keeps it for its whole life.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  // From here the index owns both handles, and deleting it on a failure closes the database and
  // releases the lock.
  auto* ix = new SqliteIndex(db, fd);
  bool ok = rc == SQLITE_OK;
  if (ok) {
    sqlite3_stmt* s = nullptr;
    ok = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = 'format'", -1, &s, nullptr) ==
             SQLITE_OK &&
         sqlite3_step(s) == SQLITE_ROW &&
         std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), kFormat) == 0;
    sqlite3_finalize(s);
  }
  // A file made before the name index gets it here.
  if (!ok || !ix->exec(kNameIndex) || !ix->prepare()) {
    delete ix;
    return nullptr;
  }
  return ix;
}

// Safe to call twice: the second call finds db_ null and returns true. Statements are finalised
// first because sqlite3_close refuses a connection that still has some.
bool SqliteIndex::close() {
  if (!db_) return true;
  if (depth_) rollback();
  for (sqlite3_stmt* s : st_) sqlite3_finalize(s);
  st_.clear();
  bool ok = sqlite3_close(db_) == SQLITE_OK;
  db_ = nullptr;
  // After SQLite's close: closing another descriptor of the file while SQLite holds fcntl
  // locks on it would drop them.
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  return ok;
}

// Only the outermost call starts a SQLite transaction; inner ones just raise the depth. IMMEDIATE
// takes the write lock now, so a busy file shows up here and not at the first write. Each success
// needs one matching commit or rollback.
bool SqliteIndex::begin() {
  if (depth_++ == 0) {
    failed_ = false;
    if (!exec("BEGIN IMMEDIATE")) {
      depth_ = 0;
      return false;
    }
  }
  return true;
}

// Shares the depth count with begin. A plain BEGIN takes no write lock, so several reads can be
// grouped without claiming the file for writing.
bool SqliteIndex::beginRead() {
  if (depth_++ == 0) {
    failed_ = false;
    if (!exec("BEGIN")) {
      depth_ = 0;
      return false;
    }
  }
  return true;
}

// An inner commit writes nothing and only reports whether something has failed so far. For
// example, after begin, begin, rollback, commit, the last call finds failed_ set, rolls everything
// back and returns false.
bool SqliteIndex::commit() {
  if (depth_ == 0) return false;
  if (--depth_ > 0) return !failed_;
  if (failed_) {
    exec("ROLLBACK");
    return false;
  }
  if (exec("COMMIT")) return true;
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
  exec("ROLLBACK");
  return false;
}

void SqliteIndex::rollback() {
  if (depth_ == 0) return;
  // Marks the whole nest as failed, since an inner level cannot be undone alone.
  failed_ = true;
  if (--depth_ == 0) exec("ROLLBACK");
}

// Serves the statements that select key and location, in that column order. The key is copied with
// its byte count because it may contain zeros.
Ix SqliteIndex::step(sqlite3_stmt* s, Entry* out) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return Ix::NotFound;
  if (rc != SQLITE_ROW) return fromRc(rc);
  const void* k = sqlite3_column_blob(s, 0);
  int n = sqlite3_column_bytes(s, 0);
  out->key.assign(static_cast<const char*>(k), static_cast<size_t>(n));
  out->location = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
  return Ix::Ok;
}

// Hands out the counter's value and stores the next: with 7 in meta the record gets 7 and 8 is
// stored. Must run inside the caller's transaction, so that a rollback also takes the number back.
// Zero is never given out, as partial reads it as no location.
bool SqliteIndex::allot(uint32_t* location) {
  int64_t next = 0;
  {
    Bound b(stmt(kGetNext));
    if (sqlite3_step(b.s) != SQLITE_ROW) return false;
    next = sqlite3_column_int64(b.s, 0);
  }
  if (next < 1 || next > UINT32_MAX) return false;  // 32-bit locations are used up
  Bound b(stmt(kSetNext));
  b.i64(1, next + 1);
  if (sqlite3_step(b.s) != SQLITE_DONE) return false;
  *location = static_cast<uint32_t>(next);
  return true;
}

// Checks the key if asked, allots a location and stores the body, all in one transaction. With
// writeLocationAt set, the location is also written into the caller's body, provided four bytes
// fit there. Any failure, Exists included, rolls back, and inside an outer transaction that makes
// the outer commit fail too.
Ix SqliteIndex::insert(const Key& key, std::vector<uint8_t>& body, bool unique,
                       int writeLocationAt, uint32_t* location) {
  if (!begin()) return Ix::Failed;
  Ix r = Ix::Ok;
  if (unique) {
    Bound b(stmt(kExists));
    b.key(1, key);
    int rc = sqlite3_step(b.s);
    if (rc == SQLITE_ROW) r = Ix::Exists;
    else if (rc != SQLITE_DONE) r = fromRc(rc);
  }
  uint32_t loc = 0;
  if (r == Ix::Ok && !allot(&loc)) r = Ix::Failed;
  if (r == Ix::Ok) {
    if (writeLocationAt >= 0 && body.size() >= static_cast<size_t>(writeLocationAt) + 4)
      std::memcpy(body.data() + writeLocationAt, &loc, 4);
    Bound b(stmt(kInsert));
    b.key(1, key).i64(2, loc).blob(3, body.data(), body.size());
    int rc = sqlite3_step(b.s);
    if (rc != SQLITE_DONE) r = fromRc(rc);
  }
  if (r != Ix::Ok) {
    rollback();
    return r;
  }
  if (!commit()) return Ix::Failed;
  // Set only after the commit, so a failed insert leaves the caller's value untouched.
  if (location) *location = loc;
  return Ix::Ok;
}

Ix SqliteIndex::remove(const Key& key, uint32_t location) {
  if (!begin()) return Ix::Failed;
  Bound b(stmt(kDelete));
  b.key(1, key).i64(2, location);
  int rc = sqlite3_step(b.s);
  // A DELETE that matches no row still ends in SQLITE_DONE; only the change count tells that
  // nothing was removed.
  Ix r = rc != SQLITE_DONE ? fromRc(rc) : sqlite3_changes(db_) == 0 ? Ix::NotFound : Ix::Ok;
  if (r != Ix::Ok) {
    rollback();
    return r;
  }
  return commit() ? Ix::Ok : Ix::Failed;
}

Ix SqliteIndex::first(Entry* out) {
  Bound b(stmt(kFirst));
  return step(b.s, out);
}
Ix SqliteIndex::last(Entry* out) {
  Bound b(stmt(kLast));
  return step(b.s, out);
}
// Takes the smallest pair above (key, location): after (K, 5) comes (K, 6) if stored, otherwise
// the first entry of a greater key. The starting entry itself need not exist any more.
Ix SqliteIndex::next(const Entry& from, Entry* out) {
  Bound b(stmt(kNext));
  b.key(1, from.key).i64(2, from.location);
  return step(b.s, out);
}
Ix SqliteIndex::prev(const Entry& from, Entry* out) {
  Bound b(stmt(kPrev));
  b.key(1, from.key).i64(2, from.location);
  return step(b.s, out);
}

// A non-zero location picks the entry by number alone, and the prefix then only confirms it.
// Otherwise the search takes the first key not below the prefix: for AB among AA, ABC and AC that
// is ABC. On a miss, out is left unchanged.
Ix SqliteIndex::partial(const Key& prefix, uint32_t location, Entry* out) {
  Entry e;
  Ix r;
  if (location) {
    Bound b(stmt(kAtLoc));
    b.i64(1, location);
    r = step(b.s, &e);
  } else {
    Bound b(stmt(kFrom));
    b.key(1, prefix);
    r = step(b.s, &e);
  }
  if (r != Ix::Ok) return r;
  // If the first key at or above the prefix does not begin with it, no stored key does, so one
  // probe is enough.
  if (e.key.compare(0, prefix.size(), prefix) != 0) return Ix::NotFound;
  *out = e;
  return Ix::Ok;
}

// Finds the first entry whose key begins with head and whose name field begins with name. For the
// name AB the range is AB up to but not including AC; for A followed by byte 255 the upper bound
// becomes B.
Ix SqliteIndex::firstNamed(const Key& head, const std::string& name, Entry* out) {
  // The names that begin with `name` lie in [name, name with its last byte below 255 raised).
  std::string upper = name;
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  if (upper.empty())
    upper.assign(27, '\xFF');  // above every 26-byte name
  else
    upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  // Ids and types in key order, each probed once: the first with a match holds the answer.
  std::string after = head, before = head;
  // The upper bound for ids and types is head with its last byte raised by one, which is
  // impossible for an empty head or a last byte of 255.
  if (before.empty() || static_cast<unsigned char>(before.back()) == 0xFF) return Ix::Failed;
  before.back() = static_cast<char>(static_cast<unsigned char>(before.back()) + 1);
  for (;;) {
    std::string type;
    {
      // The comparison is strictly greater, so head must be shorter than six bytes: every longer
      // value that begins with it then sorts above it. Later rounds pass the type just probed,
      // which is thereby skipped.
      Bound b(stmt(kNextHead));
      b.blob(1, after.data(), after.size()).blob(2, before.data(), before.size());
      int rc = sqlite3_step(b.s);
      if (rc == SQLITE_DONE) return Ix::NotFound;
      if (rc != SQLITE_ROW) return fromRc(rc);
      type.assign(static_cast<const char*>(sqlite3_column_blob(b.s, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(b.s, 0)));
    }
    Bound b(stmt(kNamed));
    b.blob(1, type.data(), type.size())
        .blob(2, name.data(), name.size())
        .blob(3, upper.data(), upper.size());
    Ix r = step(b.s, out);
    // Leaves on a hit and on an error alike; only a type without a match moves the loop on.
    if (r != Ix::NotFound) return r;
    after = type;
  }
}

Ix SqliteIndex::body(const Entry& at, std::vector<uint8_t>* out) {
  Bound b(stmt(kBody));
  b.key(1, at.key).i64(2, at.location);
  int rc = sqlite3_step(b.s);
  if (rc == SQLITE_DONE) return Ix::NotFound;
  if (rc != SQLITE_ROW) return fromRc(rc);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(b.s, 0));
  int n = sqlite3_column_bytes(b.s, 0);
  // Running out of memory becomes a result code here, so the exception does not travel up through
  // the C functions above.
  try {
    out->assign(p, p + n);
  } catch (const std::bad_alloc&) {
    return Ix::NoMemory;
  }
  return Ix::Ok;
}

// Copies all records into a new table in key order, numbering them from 1, and swaps it in.
// Locations 4, 9 and 2 in key order become 1, 2 and 3, and the counter is set to 4. Locations held
// from before no longer fit the file.
Ix SqliteIndex::compact() {
  if (!begin()) return Ix::Failed;
  bool ok = exec("CREATE TABLE records_new(key BLOB NOT NULL, location INTEGER NOT NULL, "
                 "body BLOB NOT NULL, PRIMARY KEY(key, location)) WITHOUT ROWID");
  sqlite3_stmt* rd = nullptr;
  sqlite3_stmt* wr = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db_, "SELECT key, body FROM records ORDER BY key, location", -1, &rd,
                          nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db_, "INSERT INTO records_new(key, location, body) VALUES (?1, ?2, ?3)",
                          -1, &wr, nullptr) == SQLITE_OK;
  int64_t loc = 0;
  while (ok) {
    int rc = sqlite3_step(rd);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ok = false;
      break;
    }
    const auto* k = static_cast<const uint8_t*>(sqlite3_column_blob(rd, 0));
    int kn = sqlite3_column_bytes(rd, 0);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(rd, 1));
    int n = sqlite3_column_bytes(rd, 1);
    std::vector<uint8_t> body(p, p + n);
    uint32_t l32 = static_cast<uint32_t>(++loc);
    // Records of this kind carry their own location in bytes 42 to 45, which has to follow the
    // renumbering.
    if (kn >= 3 && k[2] == 125 && body.size() >= 46) std::memcpy(body.data() + 42, &l32, 4);
    sqlite3_reset(wr);
    sqlite3_bind_blob(wr, 1, k, kn, SQLITE_TRANSIENT);
    sqlite3_bind_int64(wr, 2, loc);
    sqlite3_bind_blob(wr, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(wr) == SQLITE_DONE;
  }
  sqlite3_finalize(rd);
  sqlite3_finalize(wr);
  // The cached statements name the old table: finalise them before the swap.
  for (sqlite3_stmt*& s : st_) {
    sqlite3_finalize(s);
    // Null slots keep a later close from finalising the same statement twice.
    s = nullptr;
  }
  // Dropping the old table drops its indexes too, so both are made again under the same names.
  ok = ok && exec("DROP TABLE records") && exec("ALTER TABLE records_new RENAME TO records") &&
       exec("CREATE INDEX records_location ON records(location)") && exec(kNameIndex);
  if (ok) {
    sqlite3_stmt* s = nullptr;
    ok = sqlite3_prepare_v2(db_, "UPDATE meta SET value = ?1 WHERE name = 'next_location'", -1, &s,
                            nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(s, 1, loc + 1);
      ok = sqlite3_step(s) == SQLITE_DONE;
    }
    sqlite3_finalize(s);
  }
  faultPoint("compact");
  if (ok) {
    ok = commit();
  } else {
    rollback();
  }
  // VACUUM cannot run inside a transaction, so it waits for the commit. If it fails, the result is
  // Failed although the renumbered table stays.
  bool vacuum = ok && exec("VACUUM");
  // Done even after a failure, since the statements were finalised above and the index would
  // otherwise be unusable.
  bool again = prepare();
  return ok && vacuum && again ? Ix::Ok : Ix::Failed;
}

}  // namespace vorn::qstore
