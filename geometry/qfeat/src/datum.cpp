// Datum records: per coordinate set, the entity of one type and name.
#include "store.h"

using namespace qfeat;

namespace {

constexpr int32_t kSetCapacity = 2;  // entries of qfeat_sets

// Clamps the global count to 0..2, so a loop over the sets cannot index past qfeat_sets: -1 gives
// 0, 5 gives 2.
int32_t numSets() {
  return qfeat_numSets < 0 ? 0 : (qfeat_numSets > kSetCapacity ? kSetCapacity : qfeat_numSets);
}

}  // namespace

extern "C" {

// Builds an unstored record from two blocks, the record itself and an array of one 4-byte entity
// handle per set. Storing it is left to the caller through datumPush.
int datumAlloc(const XTAG* tag, datum** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag) return QFEAT_BAD_ARGUMENT;
  auto* d = static_cast<datum*>(qfeatBlockAlloc(sizeof(datum)));
  if (!d) return QFEAT_NO_MEMORY;
  d->tag = *tag;
  void* entities = qfeatBlockAlloc(4 * static_cast<uint32_t>(numSets()));
  if (!entities) {
    qfeatBlockFree(d);
    return QFEAT_NO_MEMORY;
  }
  d->entities = qfeatHandleOf(entities);
  *out = d;
  return QFEAT_OK;
}

// Looks the entities up before the push, so a failed lookup keeps the record out of the store.
int datumCreate(const XTAG* tag, uint8_t entityType, const char name[26], datum** out) {
  if (!name) {
    if (out) *out = nullptr;
    return QFEAT_BAD_ARGUMENT;
  }
  int rc = datumAlloc(tag, out);
  if (rc) return rc;
  datum* d = *out;
  d->entityType = entityType;
  std::memcpy(d->entityName, name, sizeof d->entityName);
  rc = datumGentAliases(entityType, name, d);
  if (rc) return rc;  // neither stored nor freed: the caller keeps the record
  return datumPush(out);
}

// Stops at the first set without a matching entity; handles written for earlier sets stay in the
// array.
int datumGentAliases(uint8_t entityType, const char name[26], datum* d) {
  if (!d) return QFEAT_BAD_DATUM;
  if (!name) return QFEAT_BAD_ARGUMENT;
  auto* entities = at<uint32_t>(d->entities);
  uint32_t cap = entities ? blockSize(entities) : 0;
  int32_t n = numSets();
  // The array may have been sized under another set count: a 4-byte block takes one handle even if
  // two sets exist now. A missing array gives 0 and the loop is skipped.
  if (cap != UINT32_MAX && static_cast<uint32_t>(n) > cap / 4) n = static_cast<int32_t>(cap / 4);
  for (int32_t s = 0; s < n; ++s) {
    XTAG t;
    // The 26 name bytes need not end in a null, so gentTag gets a terminated copy.
    char padded[27];
    std::memcpy(padded, name, 26);
    padded[26] = 0;
    gentTag(d->tag.id, entityType, qfeat_sets[s], padded, 1, &t);
    gentStru* g = gentAlias(&t);
    if (!g) return QFEAT_BAD_ENTITY;
    entities[s] = qfeatHandleOf(g);
  }
  return QFEAT_OK;
}

// Copies the entity handles, not the entities, so source and clone refer to the same ones.
int datumClone(const XTAG* newTag, const datum* src, datum** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!src) return QFEAT_BAD_ARGUMENT;
  XTAG tag = newTag ? *newTag : src->tag;
  if (!newTag) std::memset(tag.name, ' ', sizeof tag.name);
  datum* d = nullptr;
  int rc = datumAlloc(&tag, &d);
  if (rc) return rc;
  d->entityType = src->entityType;
  std::memcpy(d->entityName, src->entityName, sizeof d->entityName);
  if (const void* from = qfeatBlock(src->entities)) {
    auto* to = at<uint32_t>(d->entities);
    uint32_t n = blockSize(to), have = blockSize(from);
    // The smaller block bounds the copy, as the two arrays can differ in length.
    std::memcpy(to, from, have < n ? have : n);
  }
  *out = d;
  return datumPush(out);
}

void datumFree(datum* d) {
  if (!d) return;
  // Releases only the handle array; the entities behind it stay alive.
  freeSlot(&d->entities);
  qfeatBlockFree(d);
}

int datumPush(datum** d) { return storePush(datumStore(), d, datumFree); }
int datumPop(datum* d) { return storePop(datumStore(), d); }
int datumDestroy(datum* d) { return storeDestroy(datumStore(), d, datumFree); }
datum* datumAlias(const XTAG* tag) { return storeAlias(datumStore(), tag); }
int datumIndex(const datum* d) { return storeIndex(datumStore(), d); }

}  // extern "C"
