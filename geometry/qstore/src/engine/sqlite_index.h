// The index and data layer over one SQLite file: records under (37-byte key, location), with
// locations allotted by the layer, key-order positioning, and nested transactions.
//
// Schema: records(key BLOB, location INTEGER, body BLOB, PRIMARY KEY(key, location)) WITHOUT
// ROWID, an index on location, an index on (id and type, name) for the named look-ups, and
// meta(name TEXT PRIMARY KEY, value) holding "format", "index_name", "index_text" and
// "next_location". Rollback journal, full sync. Every SQL statement is prepared once with
// bound values. An open file is held under an exclusive advisory lock (flock) until close, so
// one process at a time uses it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::qstore {

using Key = std::string;  // always 37 bytes

struct Entry {
  Key key;
  uint32_t location = 0;
};

// Layer answers, shaped like the engine's codes.
enum class Ix { Ok, NotFound, Exists, NoMemory, Failed };

class SqliteIndex {
 public:
  ~SqliteIndex();
  // Creates a new file (false when it exists or cannot be made; nothing is left behind).
  static SqliteIndex* create(const std::string& path, const std::string& indexName,
                             const std::string& indexText);
  // Opens an existing database file (null when missing, not one of ours, or held by another
  // opener).
  static SqliteIndex* open(const std::string& path);
  // Closes the file: false when SQLite refuses.
  bool close();

  // Transactions nest: only the outermost commits; any failure inside rolls all back.
  bool begin();
  // A read-only span (deferred BEGIN at the outermost level), ended with commit().
  bool beginRead();
  bool commit();
  void rollback();
  int depth() const { return depth_; }

  // Inserts body under key at a new location. With unique, Exists when any row has the key.
  // writeLocationAt >= 0 writes the location (u32 LE) into the body at that offset first.
  Ix insert(const Key& key, std::vector<uint8_t>& body, bool unique, int writeLocationAt,
            uint32_t* location);
  Ix remove(const Key& key, uint32_t location);
  // Positioning in (key, location) order.
  Ix first(Entry* out);
  Ix next(const Entry& from, Entry* out);
  Ix prev(const Entry& from, Entry* out);
  Ix last(Entry* out);
  // The entry at location (0: the first in key order) whose key begins with prefix.
  Ix partial(const Key& prefix, uint32_t location, Entry* out);
  // The first entry in key order whose key begins with head (id and kind, 3 bytes) and whose
  // name (key bytes 6-31) begins with name (1 to 26 bytes), found through the name index: one
  // probe per id and type present.
  Ix firstNamed(const Key& head, const std::string& name, Entry* out);
  // The record body at (key, location).
  Ix body(const Entry& at, std::vector<uint8_t>* out);
  // Renumbers locations 1.. in key order (rewriting bytes 42-45 of kind-125 bodies), then
  // VACUUM. One transaction for the renumbering.
  Ix compact();

  sqlite3* db() const { return db_; }

 private:
  SqliteIndex(sqlite3* db, int lockFd) : db_(db), lockFd_(lockFd) {}
  bool prepare();
  sqlite3_stmt* stmt(int i) { return st_[i]; }
  bool exec(const char* sql);
  Ix step(sqlite3_stmt* s, Entry* out);
  bool allot(uint32_t* location);

  sqlite3* db_ = nullptr;
  int lockFd_ = -1;  // holds the file's flock while open
  std::vector<sqlite3_stmt*> st_;
  int depth_ = 0;
  bool failed_ = false;
};

// Fault injection for the crash tests: called at named points inside composed operations
// ("update" between the removal and the new record, "compact" before the renumbering
// commits). Null in normal use.
extern void (*g_faultPoint)(const char* point);
inline void faultPoint(const char* p) {
  if (g_faultPoint) g_faultPoint(p);
}

}  // namespace vorn::qstore
