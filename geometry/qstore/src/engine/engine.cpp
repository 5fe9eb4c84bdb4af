// Opening, creating, closing and compacting the database, and the primitive key operations.
#include "engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records/records.h"
#include "win/dialog.h"
#include "win/msgbox.h"

namespace vorn::qstore {

// Keeps at most one database open for the process and turns key-level requests into calls on its
// SQLite index, answering with QSTORE codes. The open calls fill the shared Engine state. Inserts
// and deletes go straight to the index, while a fetch first finds an entry, stores it as the
// current position and then copies out the part of the record the mode asks for; next and previous
// steps start from that position. Without an open index the key operations return
// QSTORE_INDEX_FAILED. Fetched blocks come from malloc and the receiver frees them.
Engine& engine() {
  static Engine e;
  return e;
}
Plugins& plugins() {
  static Plugins p;
  return p;
}

// The explicit length keeps zero bytes inside the key; built as a C string it would end at the
// first of them.
Key keyOf(const XTAG* tag) {
  char k[QSTORE_KEY_SIZE];
  dbKeyFromTag(tag, k);
  return Key(k, sizeof k);
}

// With no database open the defaults stay (open_ false, begun_ true), so a caller that tests
// begun() still goes on.
Transaction::Transaction() {
  if (SqliteIndex* ix = engine().ix.get()) begun_ = open_ = ix->begin();
}
Transaction::~Transaction() {
  if (open_)
    if (SqliteIndex* ix = engine().ix.get()) ix->rollback();
}
// Clearing open_ first keeps the destructor from rolling back a second time, which in a nested
// transaction would undo the outer level's count. A zero rc becomes QSTORE_WRITE_FAILED if the
// commit fails.
int Transaction::finish(int rc) {
  if (!open_) return rc;
  open_ = false;
  SqliteIndex* ix = engine().ix.get();
  if (!ix) return rc;
  if (rc) {
    ix->rollback();
    return rc;
  }
  return ix->commit() ? rc : QSTORE_WRITE_FAILED;
}

namespace {

bool exists(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0;
}

// The position is reset because an entry from an earlier file means nothing in this one.
void remember(const char* path, const char* name, const char* text) {
  Engine& e = engine();
  e.path = path ? path : "";
  e.indexName = name ? name : "";
  e.indexText = text ? text : "";
  e.pos = Engine::Pos::None;
}

// The engine's state changes only after the index exists, so a failed create leaves it as it was.
int createAndOpen(const char* path, const char* name, const char* text) {
  SqliteIndex* ix = SqliteIndex::create(path, name ? name : "", text ? text : "");
  if (!ix) return QSTORE_OPEN_FAILED;
  engine().ix.reset(ix);
  remember(path, name, text);
  return QSTORE_OK;
}

int openExisting(const char* path, const char* name, const char* text) {
  SqliteIndex* ix = SqliteIndex::open(path);
  if (!ix) return QSTORE_OPEN_FAILED;
  engine().ix.reset(ix);
  remember(path, name, text);
  return QSTORE_OK;
}

int fetchCode(Ix r) {
  switch (r) {
    case Ix::Ok: return QSTORE_OK;
    case Ix::NotFound: return QSTORE_NOT_FOUND;
    case Ix::NoMemory: return QSTORE_NO_MEMORY;
    default: return QSTORE_INDEX_FAILED;
  }
}

// Bytes a fetch hands out: the record in mode 112, key and head in 119, the key in 128.
int64_t fetchLength(int mode, uint8_t kind, size_t whole) {
  switch (mode) {
    case QSTORE_MODE_WHOLE: return static_cast<int64_t>(whole);
    case QSTORE_MODE_HEAD: return dbHeadSize(kind) + 3;
    case QSTORE_MODE_TAG: return QSTORE_KEY_SIZE;
    // An unknown mode gives -1, which deliver turns into QSTORE_READ_FAILED.
    default: return -1;
  }
}

// Reads the record at the current position into a malloc'ed block of the mode's length.
int deliver(int mode, uint8_t kind, void** record, uint32_t* length = nullptr) {
  Engine& e = engine();
  if (mode == QSTORE_MODE_TAG) {  // the key alone: the record's bytes are not read
    void* p = std::malloc(QSTORE_KEY_SIZE);
    if (!p) return QSTORE_NO_MEMORY;
    std::memcpy(p, e.cur.key.data(), std::min<size_t>(e.cur.key.size(), QSTORE_KEY_SIZE));
    *record = p;
    if (length) *length = QSTORE_KEY_SIZE;
    return QSTORE_OK;
  }
  std::vector<uint8_t> body;
  // The entry was found but its record was not, which is reported as a read failure:
  // QSTORE_NOT_FOUND would look like the normal end of a walk.
  if (int rc = fetchCode(e.ix->body(e.cur, &body))) return rc == QSTORE_NOT_FOUND ? QSTORE_READ_FAILED : rc;
  int64_t n = fetchLength(mode, kind, body.size());
  if (n < 0) return QSTORE_READ_FAILED;
  if (n > INT32_MAX) return QSTORE_NO_MEMORY;
  // A stored record shorter than its kind's head is refused here, before the copy could run past
  // the body.
  if (static_cast<size_t>(n) > body.size()) return QSTORE_READ_FAILED;
  // malloc(0) may return null, which would be mistaken for lack of memory.
  void* p = std::malloc(n ? n : 1);
  if (!p) return QSTORE_NO_MEMORY;
  std::memcpy(p, body.data(), n);
  *record = p;
  if (length) *length = static_cast<uint32_t>(n);
  return QSTORE_OK;
}

// A positioning step followed by delivery, with the kind check of the step operations.
int fetchStep(Ix r, const Entry& to, Engine::Pos missed, int mode, void** record) {
  Engine& e = engine();
  if (record) *record = nullptr;
  if (r == Ix::NotFound) {
    e.pos = missed;
    return QSTORE_NOT_FOUND;
  }
  if (r != Ix::Ok) return fetchCode(r);
  // The position moves before the kind check and the delivery, so after a failure in either the
  // next step goes on from this entry instead of meeting it again.
  e.cur = to;
  e.pos = Engine::Pos::At;
  uint8_t kind = static_cast<uint8_t>(to.key.size() > 2 ? to.key[2] : 0);
  if (!validObjectType(kind)) return QSTORE_BAD_KIND;
  return deliver(mode, kind, record);
}

}  // namespace

// Finds the first entry under a partial key, or the entry at a non-zero location if its key fits.
// A miss leaves the current position alone, and unlike the step operations the kind is not
// checked.
int getPar(int mode, const char* key, uint32_t location, void** record, uint32_t* length) {
  Engine& e = engine();
  if (record) *record = nullptr;
  if (!e.ix || !key || !record) return QSTORE_INDEX_FAILED;
  size_t n = QSTORE_KEY_SIZE;
  while (n > 0 && key[n - 1] == 0) --n;  // the partial key drops trailing zero bytes only
  Entry to;
  Ix r = e.ix->partial(Key(key, n), location, &to);
  if (r != Ix::Ok) return fetchCode(r);
  e.cur = to;
  e.pos = Engine::Pos::At;
  return deliver(mode, static_cast<uint8_t>(key[2]), record, length);
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

// Opens or creates the file, then loads its entities into the stores. It refuses while another
// database is open; a non-zero noAsk creates a missing file without the question.
int dBaseOpen(int noAsk, const char* path, const char* indexName, const char* indexText) {
  if (!path || engine().ix) return QSTORE_OPEN_FAILED;
  if (exists(path)) {
    if (int rc = openExisting(path, indexName, indexText)) return rc;
  } else {
    if (!noAsk &&
        win::MessageBox(nullptr, "Tracker database not found.  Create?", "ERROR",
                        win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES)
      return QSTORE_OPEN_FAILED;
    if (int rc = createAndOpen(path, indexName, indexText)) return rc;
  }
  int rc = dBaseLoadDatabase();
  if (rc) {  // a failed open leaves no file open, and the file as it was (no compaction)
    Engine& e = engine();
    // A load that stopped midway may have left entities behind, so the stores are emptied before
    // the index goes.
    dBaseClearStores();
    e.ix->close();
    e.ix.reset();
    e.pos = Engine::Pos::None;
  }
  return rc;
}

// Opens the file without loading the entity stores.
int dBaseSimpleOpen(const char* path, const char* indexName, const char* indexText) {
  if (!path || engine().ix) return QSTORE_OPEN_FAILED;
  return openExisting(path, indexName, indexText);
}

int dBaseSimpleNew(const char* path, const char* indexName, const char* indexText) {
  if (!path || engine().ix || exists(path)) return QSTORE_OPEN_FAILED;
  return createAndOpen(path, indexName, indexText);
}

// Compacts before closing. A failed compaction does not stop the close, and a failed close takes
// precedence in the returned code.
int dBaseClose(void) {
  Engine& e = engine();
  dBaseClearStores();
  if (!e.ix) return QSTORE_OK;
  int rc = e.ix->compact() == Ix::Ok ? QSTORE_OK : QSTORE_WRITE_FAILED;
  bool closed = e.ix->close();
  e.ix.reset();
  e.pos = Engine::Pos::None;
  return closed ? rc : QSTORE_CLOSE_FAILED;
}

int dBaseCompress(const char* path, const char* indexName, const char* indexText) {
  (void)indexName;
  (void)indexText;
  Engine& e = engine();
  if (!path) return QSTORE_OPEN_FAILED;
  // Paths are compared as text. Another spelling of the open file's path goes on to open(), where
  // the lock already held on the file makes it fail.
  if (e.ix && e.path == path) return e.ix->compact() == Ix::Ok ? QSTORE_OK : QSTORE_WRITE_FAILED;
  std::unique_ptr<SqliteIndex> ix(SqliteIndex::open(path));
  if (!ix) return QSTORE_OPEN_FAILED;
  int rc = ix->compact() == Ix::Ok ? QSTORE_OK : QSTORE_WRITE_FAILED;
  if (!ix->close()) rc = QSTORE_CLOSE_FAILED;
  return rc;
}

// Adds a record even if its key is already stored; the new location tells the two apart.
int dBaseINSERT(const char* key, uint32_t length, void* record, uint32_t* location) {
  Engine& e = engine();
  if (!e.ix || !key || !record) return QSTORE_INDEX_FAILED;
  if (length > INT32_MAX) return QSTORE_NO_MEMORY;
  if (length < QSTORE_KEY_SIZE) return QSTORE_WRITE_FAILED;
  auto* rec = static_cast<uint8_t*>(record);
  std::vector<uint8_t> body(rec, rec + length);
  const bool own = static_cast<uint8_t>(key[2]) == QSTORE_KIND_OGR;
  uint32_t loc = 0;
  // For this kind the location goes into bytes 42 to 45 of the stored body; -1 leaves the body
  // unchanged.
  Ix r = e.ix->insert(Key(key, QSTORE_KEY_SIZE), body, false, own ? 42 : -1, &loc);
  if (r != Ix::Ok) return QSTORE_INDEX_FAILED;
  // The index patched only the copy in body, so the caller's record gets the same four bytes here.
  // They need a length of at least 42 + 4 = 46.
  if (own && length >= 46) std::memcpy(rec + 42, &loc, 4);
  if (location) *location = loc;
  return QSTORE_OK;
}

// Unlike dBaseINSERT, refuses a key that is already stored and never writes the location into the
// record.
int dBaseINSERTU(const char* key, uint32_t length, const void* record) {
  Engine& e = engine();
  if (!e.ix || !key || !record) return QSTORE_INDEX_FAILED;
  if (length > INT32_MAX) return QSTORE_NO_MEMORY;
  if (length < QSTORE_KEY_SIZE) return QSTORE_WRITE_FAILED;
  const auto* rec = static_cast<const uint8_t*>(record);
  std::vector<uint8_t> body(rec, rec + length);
  switch (e.ix->insert(Key(key, QSTORE_KEY_SIZE), body, true, -1, nullptr)) {
    case Ix::Ok: return QSTORE_OK;
    case Ix::Exists: return QSTORE_EXISTS;
    case Ix::NoMemory: return QSTORE_NO_MEMORY;
    default: return QSTORE_INDEX_FAILED;
  }
}

// Key and location must both match. The current position is not moved, and stepping on from a
// deleted entry still works because the index compares keys instead of looking up the old row.
int dBaseDELETE(const char* key, uint32_t location) {
  Engine& e = engine();
  if (!e.ix || !key) return QSTORE_INDEX_FAILED;
  return fetchCode(e.ix->remove(Key(key, QSTORE_KEY_SIZE), location));
}

int dBaseGETFRST(int mode, void** record) {
  Engine& e = engine();
  if (record) *record = nullptr;
  if (!e.ix || !record) return QSTORE_INDEX_FAILED;
  Entry to;
  Ix r = e.ix->first(&to);
  return fetchStep(r, to, Engine::Pos::None, mode, record);
}

int dBaseGETNXT(int mode, void** record) {
  Engine& e = engine();
  if (record) *record = nullptr;
  if (!e.ix || !record) return QSTORE_INDEX_FAILED;
  Entry to;
  Ix r;
  // Once past the end, further calls keep returning not found. With no position yet, or before the
  // start, the walk begins at the first entry.
  switch (e.pos) {
    case Engine::Pos::At: r = e.ix->next(e.cur, &to); break;
    case Engine::Pos::AfterEnd: r = Ix::NotFound; break;
    default: r = e.ix->first(&to); break;
  }
  return fetchStep(r, to, Engine::Pos::AfterEnd, mode, record);
}

int dBaseGETPRV(int mode, void** record) {
  Engine& e = engine();
  if (record) *record = nullptr;
  if (!e.ix || !record) return QSTORE_INDEX_FAILED;
  Entry to;
  Ix r;
  // Mirror of dBaseGETNXT: after running off the end, this returns the last entry.
  switch (e.pos) {
    case Engine::Pos::At: r = e.ix->prev(e.cur, &to); break;
    case Engine::Pos::BeforeStart: r = Ix::NotFound; break;
    default: r = e.ix->last(&to); break;
  }
  return fetchStep(r, to, Engine::Pos::BeforeStart, mode, record);
}

int dBaseGETPAR(int mode, const char* key, uint32_t location, void** record) {
  return getPar(mode, key, location, record, nullptr);
}

}  // extern "C"
