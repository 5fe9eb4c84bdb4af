// Byte-block records (kind 113) and bundle-adjustment result records (kind 132).
#include <cstddef>
#include <cstring>

#include "records/records.h"

namespace vorn::qstore {
namespace {

// Measures, packs, unpacks and frees two record kinds: one with a single byte block, one with six
// lists of which the second and sixth own nested blocks. A record is a head followed by its
// blocks, so length function, packer and unpacker must agree on order and sizes. The unpackers
// take the counts out of the head and clear the slots before reading on, because the free
// functions follow those fields. One table of lists drives the bundle code throughout.
uint32_t bytesLength(const void* obj) { return static_cast<const bytesStru*>(obj)->length + 43u; }

void bytesPackTo(const void* obj, Writer& w) {
  const auto& b = *static_cast<const bytesStru*>(obj);
  bytesStru h = storedHead(b, {&bytesStru::data});
  packHeadTo(&h, w);
  w.block(b.data, b.length);
}

int bytesUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  auto* b = static_cast<bytesStru*>(obj);
  bool head = unpackHeadFrom(rec, len, QSTORE_KIND_BYTES, b);
  // Taken before the fields are cleared: after a good head, data holds the stored marker, not a
  // handle, and bytesFree must not follow it.
  const uint16_t n = head ? b->length : 0;
  b->data = 0;
  b->length = 0;
  if (!head) {
    bytesFree(b);
    return QSTORE_READ_FAILED;
  }
  // The 40-byte head takes 43 bytes in the record, because its 34-byte tag is stored as a 37-byte
  // key.
  Reader r{rec + 43, rec + len};
  if (int rc = codeOf(readBlock(r, n, &b->data))) {
    bytesFree(b);
    return rc;
  }
  b->length = n;
  return QSTORE_OK;
}

// Bundle results: the lists in record order, with their entry sizes and count fields.
// Each list: the offsets of its count and slot in the head, and its entry size.
struct List {
  uint32_t count;
  uint32_t slot;
  uint32_t entry;
};
// Row order is record order. Rows 1 and 5 are addressed by index elsewhere as the lists with
// nested blocks, so rows cannot be moved freely.
const List kLists[] = {
    {offsetof(bundleResultsStru, count1), offsetof(bundleResultsStru, list1), QSTORE_BR_E1},
    {offsetof(bundleResultsStru, count2), offsetof(bundleResultsStru, list2), QSTORE_BR_E2},
    {offsetof(bundleResultsStru, count3), offsetof(bundleResultsStru, list3), QSTORE_BR_E3},
    {offsetof(bundleResultsStru, count4), offsetof(bundleResultsStru, list4), QSTORE_BR_E3},
    {offsetof(bundleResultsStru, count5), offsetof(bundleResultsStru, list5), QSTORE_BR_E3},
    {offsetof(bundleResultsStru, count6), offsetof(bundleResultsStru, list6), QSTORE_BR_E6},
};
uint32_t get(const bundleResultsStru* r, uint32_t off) { return rd32(r, off); }
void put(bundleResultsStru* r, uint32_t off, uint32_t v) { wr32(r, off, v); }
// Nested lists: inside a list-2 entry count at 51, slot at 55; inside a list-6 entry h at 35,
// slot at 39, h - 1 sub-entries.
constexpr uint32_t kC2 = 51, kS2 = 55, kH6 = 35, kS6 = 39;

uint64_t subCount(uint32_t listEntry, const uint8_t* e) {
  if (listEntry == QSTORE_BR_E2) return rd32(e, kC2);
  uint32_t h = rd32(e, kH6);
  // h = 5 gives 4 sub-entries; 0 and 1 both give none, which keeps h - 1 from wrapping.
  return h >= 2 ? h - 1 : 0;
}

// Where the nested list of a list-2 or list-6 entry lies, and the size of its sub-entries.
struct Nest {
  uint32_t slotOff, subSize;
};
Nest nestOf(uint32_t entry) {
  return entry == QSTORE_BR_E2 ? Nest{kS2, QSTORE_BR_S2} : Nest{kS6, QSTORE_BR_S6};
}

uint32_t bundleLength(const void* obj) {
  uint32_t s = bundleResultsSize(static_cast<const bundleResultsStru*>(obj));
  // The 3 is the key's extra length over the tag: a bundle with empty lists gives 130 + 3 = 133.
  return s > UINT32_MAX - 3 ? UINT32_MAX : s + 3;
}

void bundlePackTo(const void* obj, Writer& w) {
  const auto& r = *static_cast<const bundleResultsStru*>(obj);
  bundleResultsStru h = r;
  for (const List& l : kLists) put(&h, l.slot, storedSlot(get(&r, l.slot)));
  packHeadTo(&h, w);
  auto writeList = [&](const List& l) {
    const auto* p = static_cast<const uint8_t*>(qfeatBlock(get(&r, l.slot)));
    for (uint64_t i = 0; i < get(&r, l.count); ++i) {
      // A count without a block still takes its full space as zeros, since bundleResultsSize
      // counts the entries either way.
      if (!p) {
        w.zeros(l.entry);
        continue;
      }
      // No entry size may exceed QSTORE_BR_E3, or the copy would overrun this buffer.
      uint8_t e[QSTORE_BR_E3];
      std::memcpy(e, p + i * l.entry, l.entry);
      if (l.entry == QSTORE_BR_E2 || l.entry == QSTORE_BR_E6) {
        Nest n = nestOf(l.entry);
        wr32(e, n.slotOff, storedSlot(rd32(e, n.slotOff)));
      }
      w.bytes(e, l.entry);
    }
  };
  // Sub-entries follow their whole list, entry by entry. Without a list block nothing is written,
  // and bundleResultsSize counts nothing either.
  auto writeSubs = [&](const List& l) {
    const auto* p = static_cast<const uint8_t*>(qfeatBlock(get(&r, l.slot)));
    Nest n = nestOf(l.entry);
    for (uint64_t i = 0; p && i < get(&r, l.count); ++i) {
      const uint8_t* e = p + i * l.entry;
      w.block(rd32(e, n.slotOff), subCount(l.entry, e) * n.subSize);
    }
  };
  writeList(kLists[0]);
  writeList(kLists[1]);
  writeSubs(kLists[1]);
  writeList(kLists[2]);
  writeList(kLists[3]);
  writeList(kLists[4]);
  writeList(kLists[5]);
  writeSubs(kLists[5]);
}

int bundleUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  auto* b = static_cast<bundleResultsStru*>(obj);
  bool head = unpackHeadFrom(rec, len, QSTORE_KIND_BUNDLE, b);
  // The announced counts wait here while the struct is emptied, so that an early bundleResultsFree
  // finds no lists and follows no stored marker.
  uint32_t counts[6];
  for (int i = 0; i < 6; ++i) {
    counts[i] = head ? get(b, kLists[i].count) : 0;
    put(b, kLists[i].count, 0);
    put(b, kLists[i].slot, 0);
  }
  if (!head) {
    // This frees b itself as well, so the object is gone after a failed unpack.
    bundleResultsFree(b);
    return QSTORE_READ_FAILED;
  }
  Reader r{rec + 133, rec + len};
  Got g = Got::Ok;
  auto readList = [&](int i) {
    const List& l = kLists[i];
    if (g != Got::Ok) return;
    uint32_t slot = 0;
    g = readBlock(r, static_cast<uint64_t>(counts[i]) * l.entry, &slot);
    put(b, l.slot, slot);
    // The count is set only once its block exists. g keeps the first failure, which turns the
    // later reads into no-ops.
    if (g == Got::Ok) put(b, l.count, counts[i]);
    if (g == Got::Ok && (l.entry == QSTORE_BR_E2 || l.entry == QSTORE_BR_E6)) {
      auto* p = static_cast<uint8_t*>(qfeatBlock(get(b, l.slot)));
      // The copied entries still carry stored markers in their nested slots. Zeroing them all
      // before readSubs starts means a stop halfway leaves only real handles or 0 for the free.
      for (uint64_t k = 0; p && k < counts[i]; ++k) wr32(p + k * l.entry, nestOf(l.entry).slotOff, 0);
    }
  };
  auto readSubs = [&](int i) {
    const List& l = kLists[i];
    auto* p = static_cast<uint8_t*>(qfeatBlock(get(b, l.slot)));
    Nest n = nestOf(l.entry);
    for (uint64_t k = 0; g == Got::Ok && p && k < get(b, l.count); ++k) {
      uint8_t* e = p + k * l.entry;
      uint32_t slot = 0;
      g = readBlock(r, subCount(l.entry, e) * n.subSize, &slot);
      wr32(e, n.slotOff, slot);
    }
  };
  readList(0);
  readList(1);
  readSubs(1);
  readList(2);
  readList(3);
  readList(4);
  readList(5);
  readSubs(5);
  if (g != Got::Ok) {
    bundleResultsFree(b);
    return codeOf(g);
  }
  return QSTORE_OK;
}

}  // namespace

void registerBytesRecords() {
  registerKind(QSTORE_KIND_BYTES, {bytesLength, bytesPackTo, bytesUnpackN,
                                   [](void* o) { bytesFree(static_cast<bytesStru*>(o)); }});
  registerKind(QSTORE_KIND_BUNDLE, {bundleLength, bundlePackTo, bundleUnpackN, [](void* o) {
                                      bundleResultsFree(static_cast<bundleResultsStru*>(o));
                                    }});
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

void bytesPack(const bytesStru* b, void* record) { dbPackRecord(QSTORE_KIND_BYTES, b, record); }
int bytesUnpack(const void* record, bytesStru* b) { return dbUnpackRecord(QSTORE_KIND_BYTES, record, b); }

uint32_t bundleResultsSize(const bundleResultsStru* r) {
  if (!r) return 0;
  // Summed in 64 bits so that large counts do not wrap. Two list-1 entries and one list-3 entry
  // give 130 + 158 + 106 = 394, a record of 397 bytes.
  uint64_t n = 130ull + 79ull * r->count1 + 59ull * r->count2 +
               106ull * (static_cast<uint64_t>(r->count3) + r->count4 + r->count5) + 43ull * r->count6;
  for (int i : {1, 5}) {
    const List& l = kLists[i];
    const auto* p = static_cast<const uint8_t*>(qfeatBlock(get(r, l.slot)));
    for (uint64_t k = 0; p && k < get(r, l.count); ++k)
      n += subCount(l.entry, p + k * l.entry) * nestOf(l.entry).subSize;
  }
  // Capped 3 short of the maximum so that bundleLength can add its 3 without wrapping.
  return n > UINT32_MAX - 3 ? UINT32_MAX - 3 : static_cast<uint32_t>(n);
}

void bundleResultsPack(const bundleResultsStru* r, void* record) {
  dbPackRecord(QSTORE_KIND_BUNDLE, r, record);
}
int bundleResultsUnpack(const void* record, bundleResultsStru* r) {
  return dbUnpackRecord(QSTORE_KIND_BUNDLE, record, r);
}

void bundleResultsFree(bundleResultsStru* r) {
  if (!r) return;
  // Nested blocks go first because their handles lie inside the list blocks; r goes last because
  // it holds the list slots.
  for (int i : {1, 5}) {
    const List& l = kLists[i];
    auto* p = static_cast<uint8_t*>(qfeatBlock(get(r, l.slot)));
    for (uint64_t k = 0; p && k < get(r, l.count); ++k)
      qfeatBlockFree(qfeatBlock(rd32(p + k * l.entry, nestOf(l.entry).slotOff)));
  }
  for (const List& l : kLists) qfeatBlockFree(qfeatBlock(get(r, l.slot)));
  qfeatBlockFree(r);
}

}  // extern "C"
