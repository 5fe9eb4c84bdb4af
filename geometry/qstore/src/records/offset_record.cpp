// Offset records (kind 57): m entries of 175 bytes (the value's and the entity's tags in place
// of their references), the extra block, then 8 x m reserved bytes.
#include <cstring>
#include <utility>
#include <vector>

#include "records/records.h"

namespace vorn::qstore {
namespace {

constexpr uint32_t kEntryBytes = 175;

uint32_t rowCount(uint8_t offsetType) {
  int i = offsetTblIndex(offsetType);
  return (i >= 0 && i < offsetTblElements()) ? qfeat_offset_table[i][1] : 0;
}

uint32_t offsetLength(const void* obj) {
  const auto* o = static_cast<const offsetStru*>(obj);
  return offsetSize(o) + 3 + 68 * rowCount(o->tag.type[1]);
}

void entryPackTo(const offsetElement& e, Writer& w) {
  const auto* b = reinterpret_cast<const uint8_t*>(&e);
  w.bytes(b, 38);
  if (e.value) w.tagOf(e.value); else w.zeros(34);
  w.bytes(b + 42, 8 + 37);
  if (e.feature) w.tagOf(e.feature); else w.zeros(34);
  w.bytes(b + 91, 24);
}

void offsetPackTo(const void* obj, Writer& w) {
  const auto& o = *static_cast<const offsetStru*>(obj);
  offsetStru h = storedHead(o, {&offsetStru::elements, &offsetStru::text});
  packHeadTo(&h, w);
  const auto* entries = static_cast<const offsetElement*>(qfeatBlock(o.elements));
  offsetElement none{};
  for (uint32_t i = 0, m = rowCount(o.tag.type[1]); i < m; ++i)
    entryPackTo(entries ? entries[i] : none, w);
  w.block(o.text, o.textLength);
}

// The object under a tag: the store's, else fetched in mode 112 (pushed, so it counts one
// reference the offset then holds). A nested fetch keeps the caller's search run.
template <class T>
int resolve(const XTAG& t, T* (*alias)(const XTAG*), int (*fetch)(int, const XTAG*, uint32_t, T**),
            void* slot, bool* taken) {
  wr32(slot, 0, 0);  // the slot lies unaligned inside the packed entry
  *taken = false;
  if (!validTagQfeat(&t)) return QSTORE_OK;
  if (T* held = alias(&t)) {
    wr32(slot, 0, qfeatHandleOf(held));
    return QSTORE_OK;
  }
  T* got = nullptr;
  if (int rc = dBaseSearchPush()) return rc;
  int rc = fetch(QSTORE_MODE_WHOLE, &t, 0, &got);
  dBaseSearchPop();
  if (rc) return rc;
  wr32(slot, 0, qfeatHandleOf(got));
  *taken = true;
  return QSTORE_OK;
}

// One entry; *valueTaken and *featureTaken tell which references the entry fetched.
int entryUnpack(Reader& r, offsetElement& e, bool* valueTaken, bool* featureTaken) {
  auto* b = reinterpret_cast<uint8_t*>(&e);
  *valueTaken = *featureTaken = false;
  if (!r.has(kEntryBytes)) return QSTORE_READ_FAILED;
  XTAG vt, ft;
  r.copy(b, 38);
  r.copy(&vt, 34);
  r.copy(b + 42, 8 + 37);
  r.copy(&ft, 34);
  r.copy(b + 91, 24);
  int rc = resolve<valu>(vt, valuAlias, valuRetrieve, &e.value, valueTaken);
  if (rc) return rc;
  return resolve<gentStru>(ft, gentAlias, gentRetrieve, &e.feature, featureTaken);
}

int offsetUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  auto* o = static_cast<offsetStru*>(obj);
  if (!unpackHeadFrom(rec, len, QSTORE_KIND_OFFSET, o)) {
    std::memset(o, 0, sizeof *o);
    offsetFree(o);
    return QSTORE_READ_FAILED;
  }
  const uint16_t textLength = o->textLength;
  o->elements = o->text = 0;
  o->textLength = 0;
  const uint32_t m = rowCount(o->tag.type[1]);
  Reader r{rec + 52, rec + len};
  int rc = QSTORE_OK;
  if (m) {
    auto* entries = static_cast<offsetElement*>(qfeatBlockAlloc(m * sizeof(offsetElement)));
    if (!entries) {
      offsetFree(o);
      return QSTORE_NO_MEMORY;
    }
    o->elements = qfeatHandleOf(entries);
    std::vector<std::pair<bool, bool>> taken(m);
    for (uint32_t i = 0; i < m && !rc; ++i)
      rc = entryUnpack(r, entries[i], &taken[i].first, &taken[i].second);
    if (rc) {
      // The values and entities fetched for the entries go back with the offset.
      for (uint32_t i = 0; i < m; ++i) {
        if (taken[i].first) valuDestroy(qfeat::at<valu>(entries[i].value));
        if (taken[i].second) gentDestroy(qfeat::at<gentStru>(entries[i].feature));
      }
    }
  }
  if (!rc) rc = codeOf(readBlock(r, textLength, &o->text));
  if (!rc) o->textLength = textLength;
  if (rc) offsetFree(o);
  return rc;
}

}  // namespace

void registerOffsetRecord() {
  registerKind(QSTORE_KIND_OFFSET, {offsetLength, offsetPackTo, offsetUnpackN,
                                    [](void* o) { offsetFree(static_cast<offsetStru*>(o)); }});
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

uint32_t offsetSize(const offsetStru* o) {
  return o ? 49u + o->textLength + 115u * rowCount(o->tag.type[1]) : 0;
}
void offsetPack(const offsetStru* o, void* record) { dbPackRecord(QSTORE_KIND_OFFSET, o, record); }
int offsetUnpack(const void* record, offsetStru* o) {
  return dbUnpackRecord(QSTORE_KIND_OFFSET, record, o);
}
void offsetEntryPack(const offsetElement* e, uint8_t** pos) {
  Writer w{*pos, *pos + kEntryBytes};
  entryPackTo(*e, w);
  *pos = w.pos;
}
int offsetEntryUnpack(const uint8_t** pos, offsetElement* e) {
  Reader r{*pos, *pos + kEntryBytes};
  bool v, f;
  int rc = entryUnpack(r, *e, &v, &f);
  *pos = r.pos;
  return rc;
}

}  // extern "C"
