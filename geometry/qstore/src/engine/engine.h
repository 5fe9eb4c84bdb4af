// The engine's process-wide state and the hooks through which the methods and groups of the
// database join its store clearing and purging.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Qstore32.h"
#include "engine/sqlite_index.h"

namespace vorn::qstore {

struct Engine {
  std::unique_ptr<SqliteIndex> ix;
  std::string path, indexName, indexText;
  // The index's current position: none yet, at an entry, or past either end.
  enum class Pos { None, At, AfterEnd, BeforeStart } pos = Pos::None;
  Entry cur;
  // The search prefix of the last record-level retrieve and its significant length.
  char prefix[QSTORE_KEY_SIZE] = {};
  int significant = 0;
};
Engine& engine();

// One transaction over a composed operation (an update, one object's rename): the outermost
// commits, a failure anywhere inside rolls the whole back. Without an open database it is a
// no-op (the operations inside then fail on their own). An operation whose transaction could
// not begin (the file is busy) takes no step: it returns QSTORE_INDEX_FAILED at once.
class Transaction {
 public:
  Transaction();
  ~Transaction();  // rolls back unless committed
  // False when a database is open and the transaction could not begin.
  bool begun() const { return begun_; }
  // Commits when ok (false when the commit fails), else rolls back; returns the final status.
  int finish(int rc);

 private:
  bool open_ = false;
  bool begun_ = true;
};

// Hooks that the methods and observation groups install; null until then.
struct Plugins {
  int (*clearMethods)() = nullptr;
  int (*clearOgrs)() = nullptr;
  int (*purgeObs)() = nullptr;
  // Renames every stored method (122) or group (125) of a tag copy (number 0) to a name field.
  int (*renameMethods)(const XTAG* copy, const char name[26]) = nullptr;
  int (*renameOgrs)(const XTAG* copy, const char name[26]) = nullptr;
};
Plugins& plugins();

// Renames the stored methods of a tag copy (number 0) and the held ones with them.
int renameMethodRecords(const XTAG* copy, const char name[26]);

// Reads the record at (key, location) of a found entry into a fresh object of `kind` (as a
// record-level retrieve does, without the tag check), under one read transaction.
int recordFetchAt(int mode, uint8_t kind, const Entry& at, void* object);

// dBaseGETPAR, also handing out the block's length.
int getPar(int mode, const char* key, uint32_t location, void** record, uint32_t* length);

// The key of a tag as a string.
Key keyOf(const XTAG* tag);

}  // namespace vorn::qstore
