// Value records: one measured or computed value.
#include "store.h"

using namespace qfeat;

extern "C" {

// Builds, copies and releases value records; each is one block with its tag and condition, plus
// handles to two separately allocated sub-blocks. Creation and cloning both start from valuAlloc,
// fill the record and hand it to the value store through valuPush as their last step. The store
// gets valuFree as its release function, which deals with the two sub-block slots before the
// record that holds them.
int valuAlloc(const XTAG* tag, valu** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag) return QFEAT_BAD_ARGUMENT;
  auto* v = static_cast<valu*>(qfeatBlockAlloc(sizeof(valu)));
  if (!v) return QFEAT_NO_MEMORY;
  v->tag = *tag;
  v->condition = {22, 1.0};
  *out = v;
  return QFEAT_OK;
}

int valuCreate(const XTAG* tag, uint8_t flags, lumpStru* station, valu** out) {
  if (!station) {  // a value is always measured or computed at a station
    if (out) *out = nullptr;
    return QFEAT_BAD_ARGUMENT;
  }
  int rc = valuAlloc(tag, out);
  if (rc) return rc;
  valu* v = *out;
  v->flags = flags;
  v->station = qfeatHandleOf(station);
  // Positions count from 1, so the current count is also the index of the station's last position.
  v->positionIndex = station->positionCount;
  return valuPush(out);
}

int valuClone(const XTAG* newTag, const valu* src, valu** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!src) return QFEAT_BAD_ARGUMENT;
  XTAG tag = newTag ? *newTag : src->tag;
  // Without a new tag the clone keeps the rest of the source's tag but gets a blank name.
  if (!newTag) std::memset(tag.name, ' ', sizeof tag.name);
  valu* v = nullptr;
  int rc = valuAlloc(&tag, &v);
  if (rc) return rc;
  v->state = src->state;
  std::memcpy(v->bytes35, src->bytes35, sizeof v->bytes35);
  v->word37 = src->word37;
  v->flags = src->flags;
  v->station = src->station;
  v->condition = src->condition;
  v->value = src->value;
  bool ok = true;
  v->textLength = src->textLength;
  // Text is duplicated instead of sharing the handle, because valuFree releases it for each
  // record.
  if (const void* text = qfeatBlock(src->text); text && src->textLength) {
    void* p = blockDup(text, src->textLength);
    ok = p != nullptr;
    v->text = qfeatHandleOf(p);
  }
  v->word46 = src->word46;
  v->extraLength = src->extraLength;
  // Testing ok first skips this copy after a failed text copy, so both failures reach the one
  // cleanup below.
  if (const void* extra = qfeatBlock(src->extra); ok && extra && src->extraLength) {
    void* p = blockDup(extra, src->extraLength);
    ok = p != nullptr;
    v->extra = qfeatHandleOf(p);
  }
  if (!ok) {
    valuFree(v);
    return QFEAT_NO_MEMORY;
  }
  *out = v;
  return valuPush(out);
}

void valuFree(valu* v) {
  if (!v) return;
  freeSlot(&v->extra);
  freeSlot(&v->text);
  qfeatBlockFree(v);
}

int valuPush(valu** v) { return storePush(valuStore(), v, valuFree); }
int valuPop(valu* v) { return storePop(valuStore(), v); }
int valuDestroy(valu* v) { return storeDestroy(valuStore(), v, valuFree); }
valu* valuAlias(const XTAG* tag) { return storeAlias(valuStore(), tag); }
int valuIndex(const valu* v) { return storeIndex(valuStore(), v); }

}  // extern "C"
