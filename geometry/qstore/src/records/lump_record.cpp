// Station movement records (kind 43): events, positions, moves and relocation names.
#include <cstring>

#include "records/records.h"

namespace vorn::qstore {
namespace {

// Converts a lumpStru to one flat record and back. The packer writes the head, then events,
// positions, moves and names, and the unpacker reads them in that same order into fresh blocks.
// Counts in the object rise only once the blocks behind them exist, so lumpFree can be called
// after a failure at any step. registerLumpRecord ties these functions to the kind code.
uint32_t lumpLength(const void* obj) { return lumpSize(static_cast<const lumpStru*>(obj)) + 3; }

// Writes n entries of `size` bytes from a table of slots.
void writeList(Writer& w, uint32_t list, uint32_t n, uint32_t size) {
  const auto* t = static_cast<const uint32_t*>(qfeatBlock(list));
  for (uint32_t i = 0; i < n; ++i) w.block(t ? t[i] : 0, size);
}

void lumpPackTo(const void* obj, Writer& w) {
  const auto& l = *static_cast<const lumpStru*>(obj);
  // Slots are replaced in a copy because the originals are still needed below to find the blocks.
  lumpStru h = l;
  h.events = storedSlot(l.events);
  h.positions = storedSlot(l.positions);
  h.moves = storedSlot(l.moves);
  h.targets.entries = storedSlot(l.targets.entries);
  packHeadTo(&h, w);
  writeList(w, l.events, l.eventCount, sizeof(event));
  writeList(w, l.positions, l.positionCount, sizeof(lumpPosition));
  writeList(w, l.moves, l.moveCount, sizeof(lumpMove));
  // Names lie in one contiguous block, not behind a table of slots.
  w.block(l.targets.entries, static_cast<uint64_t>(l.targets.count) * QFEAT_OBJLIST_ENTRY);
}

// Reads n entries into a fresh table of slots; *made counts the entries that exist.
// (list and made may lie unaligned inside the packed record: written byte-wise.)
template <class Count>
Got readList(Reader& r, uint32_t n, uint32_t size, void* list, void* made) {
  wr32(list, 0, 0);
  Count none = 0;
  std::memcpy(made, &none, sizeof none);
  if (n == 0) return Got::Ok;
  // The 64-bit product cannot wrap, and testing it first keeps an oversized count from reaching
  // the allocation.
  if (!r.has(static_cast<uint64_t>(n) * size)) return Got::Short;
  auto* t = static_cast<uint32_t*>(qfeatBlockAlloc(4 * n));
  if (!t) return Got::NoMemory;
  wr32(list, 0, qfeatHandleOf(t));
  for (uint32_t i = 0; i < n; ++i) {
    if (Got g = readBlock(r, size, &t[i]); g != Got::Ok) return g;
    // Counting after each block means that a failure on the last of 3 entries leaves *made at 2,
    // the blocks that exist.
    Count c = static_cast<Count>(i + 1);
    std::memcpy(made, &c, sizeof c);
  }
  return Got::Ok;
}

int lumpUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  auto* l = static_cast<lumpStru*>(obj);
  if (!unpackHeadFrom(rec, len, QSTORE_KIND_LUMP, l)) {
    std::memset(l, 0, sizeof *l);
    lumpFree(l);
    return QSTORE_READ_FAILED;
  }
  const uint32_t events = l->eventCount, positions = l->positionCount, moves = l->moveCount,
                 names = l->targets.count;
  // Counts and slots copied from the record describe no live blocks, so they are cleared before
  // any step that can end in lumpFree.
  l->eventCount = l->positionCount = l->moveCount = l->targets.count = 0;
  l->events = l->positions = l->moves = l->targets.entries = 0;
  Reader r{rec + 77, rec + len};
  Got g = readList<uint32_t>(r, events, sizeof(event), &l->events, &l->eventCount);
  if (g == Got::Ok) g = readList<uint16_t>(r, positions, sizeof(lumpPosition), &l->positions, &l->positionCount);
  if (g == Got::Ok) g = readList<uint16_t>(r, moves, sizeof(lumpMove), &l->moves, &l->moveCount);
  if (g == Got::Ok && (g = readBlock(r, static_cast<uint64_t>(names) * QFEAT_OBJLIST_ENTRY,
                                     &l->targets.entries)) == Got::Ok)
    l->targets.count = static_cast<uint16_t>(names);
  l->state = 4;
  if (g != Got::Ok) {
    lumpFree(l);
    return codeOf(g);
  }
  return QSTORE_OK;
}

}  // namespace

void registerLumpRecord() {
  registerKind(QSTORE_KIND_LUMP, {lumpLength, lumpPackTo, lumpUnpackN,
                                  [](void* o) { lumpFree(static_cast<lumpStru*>(o)); }});
}

}  // namespace vorn::qstore

extern "C" {

uint32_t lumpSize(const lumpStru* l) {
  if (!l) return 0;
  // With 2 events, 1 position, no moves and 3 names this is 74 + 36 + 8 + 81 = 199, and lumpLength
  // makes it 202. The cap leaves room for that + 3.
  uint64_t n = 74ull + 18ull * l->eventCount + 8ull * l->positionCount + 104ull * l->moveCount +
               27ull * l->targets.count;
  return n > UINT32_MAX - 3 ? UINT32_MAX - 3 : static_cast<uint32_t>(n);
}
void lumpPack(const lumpStru* l, void* record) { dbPackRecord(QSTORE_KIND_LUMP, l, record); }
int lumpUnpack(const void* record, lumpStru* l) { return dbUnpackRecord(QSTORE_KIND_LUMP, record, l); }

}  // extern "C"
