// Record-level retrieve, next, previous, insert and delete, and the search stack.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "records/records.h"

namespace vorn::qstore {
namespace {

uint8_t normalKind(uint8_t kind) {
  return (kind == 24 || kind == QFEAT_FRAME || kind == QFEAT_STATION) ? static_cast<uint8_t>(QSTORE_KIND_GENT) : kind;
}

void release(uint8_t kind, void* object) {
  if (!object) return;
  if (const KindOps* k = kindOps(kind))
    k->release(object);
  else
    qfeatBlockFree(object);
}

// Unpacks a fetched block into the caller's object. The object was made for `kind`: a record
// of another kind is not read into it (its head would not fit).
int unpackInto(int mode, uint8_t kind, const uint8_t* block, uint32_t length, void* object) {
  if (mode == QSTORE_MODE_TAG) {
    dbTagFromKey(reinterpret_cast<const char*>(block), static_cast<XTAG*>(object));
    return QSTORE_OK;
  }
  if (block[2] != normalKind(kind)) {
    release(kind, object);
    return QSTORE_READ_FAILED;
  }
  if (mode == QSTORE_MODE_WHOLE) return dbUnpackRecordN(kind, block, length, object);
  if (!unpackHeadFrom(block, length, block[2], object)) {
    release(kind, object);  // nothing was copied into it
    return QSTORE_READ_FAILED;
  }
  return QSTORE_OK;
}

// Fetches by partial key and location in `mode` and unpacks; the block is always freed.
int fetchAndUnpack(int mode, uint8_t kind, const char* key, uint32_t location, void* object) {
  void* block = nullptr;
  uint32_t length = 0;
  if (int rc = getPar(mode, key, location, &block, &length)) {
    release(kind, object);
    return rc;
  }
  int rc = unpackInto(mode, kind, static_cast<const uint8_t*>(block), length, object);
  std::free(block);
  return rc;
}

bool inRun(const void* key) {
  const Engine& e = engine();
  return std::memcmp(key, e.prefix, e.significant) == 0;
}

// One step reads under a single read transaction (one lock for its statements).
struct ReadSpan {
  SqliteIndex* ix = engine().ix.get();
  bool open = ix && ix->beginRead();
  ~ReadSpan() {
    if (open) ix->commit();
  }
};

int step(bool forward, int mode, uint8_t kind, void* object) {
  ReadSpan span;
  for (;;) {
    void* block = nullptr;
    int rc = forward ? dBaseGETNXT(QSTORE_MODE_TAG, &block) : dBaseGETPRV(QSTORE_MODE_TAG, &block);
    if (rc) {
      release(kind, object);
      return rc;
    }
    char key[QSTORE_KEY_SIZE];
    std::memcpy(key, block, sizeof key);
    std::free(block);
    if (!inRun(key)) {
      if (forward) {
        release(kind, object);
        return QSTORE_NOT_FOUND;
      }
      continue;  // backwards, keys outside the run are passed over
    }
    return fetchAndUnpack(mode, kind, key, engine().cur.location, object);
  }
}

// Saved search states.
struct Saved {
  Engine::Pos pos;
  char key[QSTORE_KEY_SIZE];
  uint32_t location;
  char prefix[QSTORE_KEY_SIZE];
  int significant;
};
Saved* g_stack = nullptr;
int g_top = -1;
int g_allotted = 0;

}  // namespace

int recordFetchAt(int mode, uint8_t kind, const Entry& at, void* object) {
  ReadSpan span;
  return fetchAndUnpack(mode, kind, at.key.data(), at.location, object);
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

int recordRetrieve(int mode, const XTAG* tag, uint32_t location, void* object) {
  if (!tag || !validTagQstore(tag) || !validScope(mode)) {
    release(tag ? tag->type[0] : 0, object);
    return QSTORE_BAD_TAG;
  }
  Engine& e = engine();
  dbKeyFromTag(tag, e.prefix);
  int n = QSTORE_KEY_SIZE;
  while (n > 0 && (e.prefix[n - 1] == 0 || e.prefix[n - 1] == '0')) --n;
  e.significant = n;
  ReadSpan span;
  return fetchAndUnpack(mode, tag->type[0], e.prefix, location, object);
}

int recordNext(int mode, uint8_t kind, void* object) { return step(true, mode, kind, object); }
int recordPrev(int mode, uint8_t kind, void* object) { return step(false, mode, kind, object); }

int recordInsert(uint32_t length, void* object, uint32_t* location) {
  if (!object) return QSTORE_WRITE_FAILED;
  const XTAG* tag = static_cast<const XTAG*>(object);
  const uint8_t kind = tag->type[0];
  if (length > INT32_MAX) return QSTORE_NO_MEMORY;
  if (length < QSTORE_KEY_SIZE) return QSTORE_WRITE_FAILED;
  auto* rec = static_cast<uint8_t*>(std::calloc(length, 1));
  if (!rec) return QSTORE_NO_MEMORY;
  if (kind == QSTORE_KIND_R || kind == QSTORE_KIND_127) {
    Writer w{rec, rec + length};
    packHeadTo(object, w);
  } else if (!packRecord(kind, object, rec, length)) {
    std::free(rec);
    return QSTORE_WRITE_FAILED;
  }
  char key[QSTORE_KEY_SIZE];
  dbKeyFromTag(tag, key);
  int rc;
  if (kind == QSTORE_KIND_OGR) {
    uint32_t loc = 0;
    rc = dBaseINSERT(key, length, rec, &loc);
    if (!rc) {
      static_cast<ogrStru*>(object)->location = loc;
      if (location) *location = loc;
    }
  } else {
    rc = dBaseINSERTU(key, length, rec);
  }
  std::free(rec);
  return rc;
}

// Removes only the record whose whole key is the tag's: a number 0 (five zero bytes) or a
// name cut short is no wildcard here, so a tag never stored removes nothing (202).
int recordDelete(const XTAG* tag, uint32_t location) {
  if (!tag) return QSTORE_BAD_TAG;
  Engine& e = engine();
  if (!e.ix) return QSTORE_INDEX_FAILED;
  Entry at;
  switch (e.ix->partial(keyOf(tag), location, &at)) {
    case Ix::Ok: break;
    case Ix::NotFound: return QSTORE_NOT_FOUND;
    case Ix::NoMemory: return QSTORE_NO_MEMORY;
    default: return QSTORE_INDEX_FAILED;
  }
  e.cur = at;
  e.pos = Engine::Pos::At;
  return dBaseDELETE(at.key.data(), at.location);
}

int dBaseSearchPush(void) {
  if (g_top + 1 >= g_allotted) {
    void* p = std::realloc(g_stack, sizeof(Saved) * (g_allotted + 1));
    if (!p) return QSTORE_NO_MEMORY;  // the stack stays as it was
    g_stack = static_cast<Saved*>(p);
    ++g_allotted;
  }
  const Engine& e = engine();
  Saved& s = g_stack[++g_top];
  s.pos = e.pos;
  std::memset(s.key, 0, sizeof s.key);
  std::memcpy(s.key, e.cur.key.data(), std::min<size_t>(e.cur.key.size(), sizeof s.key));
  s.location = e.cur.location;
  std::memcpy(s.prefix, e.prefix, sizeof s.prefix);
  s.significant = e.significant;
  return QSTORE_OK;
}

int dBaseSearchPop(void) {
  if (g_top < 0) return QSTORE_OK;
  Engine& e = engine();
  const Saved& s = g_stack[g_top];
  e.pos = s.pos;
  e.cur.key.assign(s.key, sizeof s.key);
  e.cur.location = s.location;
  std::memcpy(e.prefix, s.prefix, sizeof e.prefix);
  e.significant = s.significant;
  --g_top;
  if (g_top > 20) {
    void* p = std::realloc(g_stack, sizeof(Saved) * (g_allotted - 1));
    if (!p) return QSTORE_NO_MEMORY;
    g_stack = static_cast<Saved*>(p);
    --g_allotted;
  }
  return QSTORE_OK;
}

int dBaseSearchFree(void) {
  std::free(g_stack);
  g_stack = nullptr;
  g_allotted = 0;
  g_top = -1;
  return QSTORE_OK;
}

}  // extern "C"
