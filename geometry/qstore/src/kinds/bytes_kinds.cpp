// The record-kind operations of byte blocks, named ids, stored feature definitions and
// bundle-adjustment results: none of them is held in a store.
#include <cstring>
#include <vector>

#include "kinds/family.h"
#include "records/records.h"

namespace vorn::qstore {
namespace {

uint32_t bytesLen(const bytesStru* b) { return b->length + 43u; }
uint32_t bundleLen(const bundleResultsStru* r) { return bundleResultsSize(r) + 3; }
int bytesDestroy(bytesStru* b) { return bytesFree(b); }
int bundleDestroy(bundleResultsStru* r) {
  bundleResultsFree(r);
  return 0;
}

const Family<bytesStru> kBytes{QSTORE_KIND_BYTES, nullptr, bytesDestroy, nullptr, bytesLen};
const Family<bundleResultsStru> kBundle{QSTORE_KIND_BUNDLE, nullptr, bundleDestroy, nullptr, bundleLen};

const uint8_t kNamedType[4] = {QSTORE_KIND_BYTES, QFEAT_TYPE_FILL, QFEAT_TYPE_FILL, QFEAT_TYPE_FILL};

XTAG namedTag(const char* name) {
  XTAG t;
  tagBuildQstore(1, kNamedType, name, 1, &t);
  return t;
}

// Writes a payload as the byte block of a named tag (insert, or update with the flag).
int writeNamed(int update, const char* name, const void* payload, uint32_t n) {
  if (!name) return QFEAT_BAD_ARGUMENT;
  if (n > QSTORE_BYTES_MAX) return QSTORE_NO_MEMORY;  // the length field is 16 bits wide
  XTAG t = namedTag(name);
  bytesStru* b = nullptr;
  if (int rc = bytesAlloc(&t, n, &b)) return rc;
  if (n) std::memcpy(qfeatBlock(b->data), payload, n);
  int rc = update ? bytesUpdate(b) : bytesInsert(b);
  bytesFree(b);
  return rc;
}

// The first byte block of id 1, in key order, whose name begins with `name`. A name is found
// through the name index; the run over all byte blocks of id 1 is left positioned at it, as a
// walk to it would leave it.
int findNamed(const char* name, bytesStru** out) {
  *out = nullptr;
  if (!name) return QFEAT_BAD_ARGUMENT;
  const uint8_t any[4] = {QSTORE_KIND_BYTES, 0, 0, 0};
  XTAG t;
  tagBuildQstore(1, any, "*", 0, &t);
  size_t n = std::strlen(name);
  if (n > sizeof t.name) n = sizeof t.name;
  Engine& e = engine();
  if (n == 0 || !e.ix) return bytesRetrieve(QSTORE_MODE_WHOLE, &t, 0, out);  // the first of all
  const Key run = keyOf(&t);
  Entry at;
  switch (e.ix->firstNamed(run.substr(0, 3), std::string(name, n), &at)) {
    case Ix::Ok: break;
    case Ix::NotFound: return QSTORE_NOT_FOUND;
    case Ix::NoMemory: return QSTORE_NO_MEMORY;
    default: return QSTORE_INDEX_FAILED;
  }
  std::memcpy(e.prefix, run.data(), sizeof e.prefix);
  e.significant = 3;
  return familyRead(kBytes, QSTORE_MODE_WHOLE, false, out, makeHead<bytesStru>,
                    [&](bytesStru* o) { return recordFetchAt(QSTORE_MODE_WHOLE, QSTORE_KIND_BYTES, at, o); });
}

}  // namespace
}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

XTAG* bytesTag(uint16_t id, const char* name, uint16_t number, XTAG* out) {
  return tagBuildQstore(id, kNamedType, name, number, out);
}

int bytesAlloc(const XTAG* tag, uint32_t size, bytesStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag) return QFEAT_BAD_ARGUMENT;
  if (size > QSTORE_BYTES_MAX) return QSTORE_NO_MEMORY;  // cannot be stored whole
  auto* b = makeHead<bytesStru>();
  if (!b) return QSTORE_NO_MEMORY;
  b->tag = *tag;
  if (size) {
    void* data = qfeatBlockAlloc(size);
    if (!data) {
      qfeatBlockFree(b);
      return QSTORE_NO_MEMORY;
    }
    b->data = qfeatHandleOf(data);
  }
  b->length = static_cast<uint16_t>(size);
  *out = b;
  return QSTORE_OK;
}

int bytesCreate(const XTAG* tag, uint32_t size, bytesStru** out) { return bytesAlloc(tag, size, out); }

int bytesFree(bytesStru* b) {
  if (!b) return QSTORE_OK;
  qfeatBlockFree(qfeatBlock(b->data));
  qfeatBlockFree(b);
  return QSTORE_OK;
}

int bytesInsert(bytesStru* b) { return familyInsert(kBytes, b); }
int bytesRetrieve(int mode, const XTAG* tag, uint32_t location, bytesStru** out) {
  return familyRetrieve(kBytes, mode, tag, location, out, false);
}
int bytesNext(int mode, bytesStru** out) {
  return familyStep(kBytes, true, mode, QSTORE_KIND_BYTES, out, false);
}
int bytesPrev(int mode, bytesStru** out) {
  return familyStep(kBytes, false, mode, QSTORE_KIND_BYTES, out, false);
}
int bytesUpdate(bytesStru* b) { return familyUpdate(kBytes, b); }
int bytesDelete(bytesStru* b) {
  if (!b) return QFEAT_BAD_ARGUMENT;
  int rc = recordDelete(&b->tag, 0);
  if (!rc) bytesFree(b);  // the block goes only with its record
  return rc;
}

int idWrite(int update, const char* name, int32_t value) {
  return writeNamed(update, name, &value, sizeof value);
}
int idInsert(const char* name, int32_t value) { return idWrite(0, name, value); }
int idUpdate(const char* name, int32_t value) { return idWrite(1, name, value); }
int idRetrieve(const char* name, int32_t* value) {
  if (!value) return QFEAT_BAD_ARGUMENT;
  bytesStru* b = nullptr;
  if (int rc = findNamed(name, &b)) return rc;
  int rc = QSTORE_OK;
  if (b->length >= sizeof *value)
    std::memcpy(value, qfeatBlock(b->data), sizeof *value);
  else
    rc = QSTORE_READ_FAILED;
  bytesFree(b);
  return rc;
}

int fdWrite(int update, const char* name, const gentStru* g) {
  if (!g) return QFEAT_BAD_ARGUMENT;
  uint32_t n = recordLength(g);
  if (n > QSTORE_BYTES_MAX) return QSTORE_NO_MEMORY;  // the definition would not fit its block
  std::vector<uint8_t> rec(n);
  if (!packRecord(QSTORE_KIND_GENT, g, rec.data(), n)) return QSTORE_WRITE_FAILED;
  return writeNamed(update, name, rec.data(), n);
}
int fdInsert(const char* name, const gentStru* g) { return fdWrite(0, name, g); }
int fdUpdate(const char* name, gentStru* g) {
  if (!g) return QFEAT_BAD_ARGUMENT;
  char own[27];
  std::memcpy(own, g->tag.name, 26);
  own[26] = 0;
  XTAG t;
  tagBuildQfeat(g->tag.id, g->tag.type, own, g->tag.number, &t);
  g->tag = t;
  return fdWrite(1, name, g);
}
int fdRetrieve(const char* name, int32_t, gentStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  bytesStru* b = nullptr;
  if (int rc = findNamed(name, &b)) return rc;
  auto* g = makeHead<gentStru>();
  int rc = g ? QSTORE_OK : QSTORE_NO_MEMORY;
  if (!rc) {
    rc = dbUnpackRecordN(QSTORE_KIND_GENT, qfeatBlock(b->data), b->length, g);
    if (!rc) *out = g;  // a failed unpack released g
  }
  bytesFree(b);
  return rc;
}

int bundleResultsInsert(bundleResultsStru* r) { return familyInsert(kBundle, r); }
int bundleResultsRetrieve(const XTAG* tag, bundleResultsStru** out) {
  return familyRetrieve(kBundle, QSTORE_MODE_WHOLE, tag, 0, out, false);
}
int bundleResultsUpdate(bundleResultsStru* r) { return familyUpdate(kBundle, r); }
int bundleResultsDelete(bundleResultsStru* r) {
  if (!r) return QFEAT_BAD_ARGUMENT;
  int rc = recordDelete(&r->tag, 0);
  return rc == QSTORE_NOT_FOUND ? QSTORE_OK : rc;
}

}  // extern "C"
