// Renaming a stored object together with every record stored under the same name.
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "records/records.h"

namespace vorn::qstore {
namespace {

// The operations a kind with a store lends to the rename.
template <class T>
struct Renamed {
  int (*retrieve)(int, const XTAG*, uint32_t, T**);
  int (*next)(int, T**);
  T* (*alias)(const XTAG*);
  int (*destroy)(T*);
};

// Moves one held object to the new name: the new record and the removal of the old one are one
// transaction; on failure the object keeps its old name.
int moveRecord(void* obj, const char name[26]) {
  XTAG old;
  std::memcpy(&old, obj, sizeof old);
  auto* tag = static_cast<XTAG*>(obj);
  std::memcpy(tag->name, name, sizeof tag->name);
  Transaction t;
  if (!t.begun()) {
    *tag = old;
    return QSTORE_INDEX_FAILED;
  }
  int rc = recordInsert(recordLength(obj), obj, nullptr);
  if (!rc) rc = recordDelete(&old, 0);
  rc = t.finish(rc);
  if (rc) *tag = old;
  return rc;
}

template <class T>
int renameStored(const Renamed<T>& k, XTAG copy, const char name[26], bool groupsToo) {
  std::vector<uint16_t> numbers;
  T* obj = nullptr;
  int rc = k.retrieve(QSTORE_MODE_WHOLE, &copy, 0, &obj);
  if (rc) return rc;
  while (!rc) {
    try {
      numbers.push_back(static_cast<const XTAG*>(static_cast<const void*>(obj))->number);
    } catch (const std::bad_alloc&) {
      return QSTORE_NO_MEMORY;
    }
    rc = k.next(QSTORE_MODE_WHOLE, &obj);
  }
  rc = rc == QSTORE_NOT_FOUND ? QSTORE_OK : rc;
  if (!rc && groupsToo && plugins().renameOgrs) {
    XTAG groups = copy;
    groups.type[0] = QSTORE_KIND_OGR;
    rc = plugins().renameOgrs(&groups, name);
    if (rc == QSTORE_NOT_FOUND) rc = QSTORE_OK;
  }
  for (size_t i = numbers.size(); i-- > 0 && !rc;) {
    copy.number = numbers[i];
    if (T* held = k.alias(&copy)) {
      rc = moveRecord(held, name);
      if (!rc) k.destroy(held);  // the reference the retrieve added
    }
  }
  return rc;
}

int renameBytes(XTAG copy, const char name[26]) {
  std::vector<bytesStru*> blocks;
  bytesStru* b = nullptr;
  int rc = bytesRetrieve(QSTORE_MODE_WHOLE, &copy, 0, &b);
  if (rc) return rc;
  while (!rc) {
    blocks.push_back(b);
    rc = bytesNext(QSTORE_MODE_WHOLE, &b);
  }
  rc = rc == QSTORE_NOT_FOUND ? QSTORE_OK : rc;
  for (size_t i = blocks.size(); i-- > 0;) {
    if (!rc) rc = moveRecord(blocks[i], name);
    bytesFree(blocks[i]);
  }
  return rc;
}

// QSTORE_EXISTS when a record of kind `kind` is stored under the copy's id and other type
// bytes and the new name (any number).
int taken(XTAG copy, uint8_t kind, const char name[26]) {
  SqliteIndex* ix = engine().ix.get();
  if (!ix) return QSTORE_OK;  // the rename then fails on its own
  copy.type[0] = kind;
  std::memcpy(copy.name, name, sizeof copy.name);
  Entry at;
  switch (ix->partial(keyOf(&copy).substr(0, 32), 0, &at)) {  // id, type and name
    case Ix::Ok: return QSTORE_EXISTS;
    case Ix::NotFound: return QSTORE_OK;
    case Ix::NoMemory: return QSTORE_NO_MEMORY;
    default: return QSTORE_INDEX_FAILED;
  }
}

// A rename onto a name that is taken for any kind it would move is refused before any step:
// the records of both names stay as they are.
int refuseTaken(const XTAG& copy, const char name[26]) {
  const uint8_t kind = copy.type[0];
  switch (kind) {
    case QSTORE_KIND_GENT:
      if (int rc = taken(copy, kind, name)) return rc;
      if (copy.type[1] != QFEAT_FRAME && copy.type[1] != QFEAT_STATION)
        return taken(copy, QSTORE_KIND_OGR, name);  // the feature's groups move too
      return QSTORE_OK;
    case QSTORE_KIND_OFFSET:
    case QSTORE_KIND_VALU:
    case QSTORE_KIND_BYTES:
    case QSTORE_KIND_METHOD:
    case QSTORE_KIND_OGR: return taken(copy, kind, name);
    default: return QSTORE_OK;
  }
}

}  // namespace

int renameMethodRecords(const XTAG* copy, const char name[26]) {
  return renameStored(Renamed<methodStru>{methodRetrieve, methodNext, methodAlias, methodDestroy},
                      *copy, name, false);
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

int tagRename(const char* name, XTAG* tag) {
  if (!name || !tag) return QSTORE_BAD_TAG;
  XTAG field;
  tagBuildQstore(0, nullptr, name, 0, &field);
  XTAG copy = *tag;
  copy.number = 0;
  int rc = refuseTaken(copy, field.name);
  if (rc) return rc;
  switch (copy.type[0]) {
    case QSTORE_KIND_GENT: {
      const bool feature = copy.type[1] != QFEAT_FRAME && copy.type[1] != QFEAT_STATION;
      rc = renameStored(Renamed<gentStru>{gentRetrieve, gentNext, gentAlias, gentDestroy}, copy,
                        field.name, feature);
      break;
    }
    case QSTORE_KIND_OFFSET:
      rc = renameStored(Renamed<offsetStru>{offsetRetrieve, offsetNext, offsetAlias, offsetDestroy},
                        copy, field.name, false);
      break;
    case QSTORE_KIND_VALU:
      rc = renameStored(Renamed<valu>{valuRetrieve, valuNext, valuAlias, valuDestroy}, copy,
                        field.name, false);
      break;
    case QSTORE_KIND_BYTES: rc = renameBytes(copy, field.name); break;
    case QSTORE_KIND_METHOD:
      rc = plugins().renameMethods ? plugins().renameMethods(&copy, field.name) : QSTORE_NOT_FOUND;
      break;
    case QSTORE_KIND_OGR:
      rc = plugins().renameOgrs ? plugins().renameOgrs(&copy, field.name) : QSTORE_NOT_FOUND;
      break;
    default: rc = QSTORE_NOT_FOUND; break;  // datums, station records, results: nothing renamed
  }
  if (!rc) std::memcpy(tag->name, field.name, sizeof tag->name);
  return rc;
}

}  // extern "C"
