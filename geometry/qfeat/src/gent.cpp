// Entity records: features, frames and stations.
#include "store.h"

using namespace qfeat;

namespace {

// A new block with a copy of the counted block behind src: its handle, 0 for none; false in
// ok when memory runs out.
uint32_t dupCounted(uint32_t src, uint16_t length, bool& ok) {
  const void* from = qfeatBlock(src);
  if (!ok || !length || !from) return 0;
  void* p = blockDup(from, length);
  if (!p) ok = false;
  return qfeatHandleOf(p);
}

}  // namespace

extern "C" {

int gentAlloc(const XTAG* tag, uint32_t count, gentStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag) return QFEAT_BAD_ARGUMENT;
  auto* g = static_cast<gentStru*>(qfeatBlockAlloc(sizeof(gentStru)));
  if (!g) return QFEAT_NO_MEMORY;
  g->tag = *tag;
  g->condition = {22, 1.0};
  g->count = count;
  const uint32_t size = gentDataSize(g);
  // A size that does not fit 32 bits comes back as UINT32_MAX: refused, not capped.
  if (size == UINT32_MAX) {
    qfeatBlockFree(g);
    return QFEAT_NO_MEMORY;
  }
  if (size) {
    void* data = qfeatBlockAlloc(size);
    if (!data) {
      qfeatBlockFree(g);
      return QFEAT_NO_MEMORY;
    }
    g->data = qfeatHandleOf(data);
  }
  *out = g;
  return QFEAT_OK;
}

int gentCreate(const XTAG* tag, uint8_t flags, gentStru* parent, lumpStru* station,
               uint32_t count, gentStru** out) {
  int rc = gentAlloc(tag, count, out);
  if (rc) return rc;
  gentStru* g = *out;
  g->flags = flags;
  g->station = qfeatHandleOf(station);
  g->positionIndex = station ? station->positionCount : 0;
  g->parent = qfeatHandleOf(parent);
  g->reference = 0;
  return gentPush(out);
}

int gentClone(const XTAG* newTag, const gentStru* src, gentStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!src) return QFEAT_BAD_ARGUMENT;
  uint8_t type = src->tag.type[1];
  // The data is copied by the source's type, so the new tag must name the same type.
  if (newTag && newTag->type[1] != type) return QFEAT_WRONG_TYPE;
  auto* g = static_cast<gentStru*>(qfeatBlockAlloc(sizeof(gentStru)));
  if (!g) return QFEAT_NO_MEMORY;
  if (newTag) {
    g->tag = *newTag;
  } else {
    g->tag = src->tag;
    std::memset(g->tag.name, ' ', sizeof g->tag.name);
  }
  g->state = src->state;
  std::memcpy(g->bytes35, src->bytes35, sizeof g->bytes35);
  g->word37 = src->word37;
  g->flags = src->flags;
  g->reference = src->reference;
  g->parent = src->parent;
  g->station = src->station;
  g->positionIndex = src->positionIndex;
  g->condition = src->condition;
  g->count = src->count;
  bool ok = true;
  if (src->count) {
    if (const void* data = qfeatBlock(src->data)) {
      void* copy = nullptr;
      ok = gentDataCopy(type, 1, src->count, data, &copy) == QFEAT_OK;
      g->data = qfeatHandleOf(copy);
    }
  }
  g->word46 = src->word46;
  g->extraLength = src->extraLength;
  g->extra = dupCounted(src->extra, src->extraLength, ok);
  g->textLength = src->textLength;
  g->text = dupCounted(src->text, src->textLength, ok);
  if (!ok) {
    gentFree(g);
    return QFEAT_NO_MEMORY;
  }
  *out = g;
  return gentPush(out);
}

void gentFree(gentStru* g) {
  if (!g) return;
  // Every block the record owns is released, whatever its length or count says.
  freeSlot(&g->extra);
  if (g->data) {
    gentFreeData(g->tag.type[1], qfeatBlock(g->data));
    g->data = 0;
  }
  freeSlot(&g->text);
  qfeatBlockFree(g);
}

int gentPush(gentStru** g) {
  if (!g || !*g) return QFEAT_BAD_ARGUMENT;
  return storePush(gentStoreFor((*g)->tag.type[1]), g, gentFree);
}

int gentPop(gentStru* g) {
  if (!g) return QFEAT_OK;
  return storePop(gentStoreFor(g->tag.type[1]), g);
}

int gentDestroy(gentStru* g) {
  if (!g) return QFEAT_OK;
  return storeDestroy(gentStoreFor(g->tag.type[1]), g, gentFree);
}

gentStru* gentAlias(const XTAG* tag) {
  if (!tag) return nullptr;
  return storeAlias(gentStoreFor(tag->type[1]), tag);
}

int gentIndex(const gentStru* g) {
  if (!g) return featureStore().count;
  return storeIndex(gentStoreFor(g->tag.type[1]), g);
}

}  // extern "C"
