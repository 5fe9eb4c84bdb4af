// Fuzz target: geometry-database records read back from the file (entity, method and
// orientation-group records). A record that unpacks re-packs to bytes that unpack and re-pack to
// the same bytes; a refused record and every freed object leave no handle behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Qfeat32.h"
#include "Qstore32.h"
#include "fuzz_util.h"
#include "win/handles.h"

namespace {

struct Kind {
  uint8_t code;
  size_t head;
  void (*release)(void*);
  uint32_t (*size)(const void*);  // the kind's size function (the record adds its references)
};
const Kind kKinds[] = {
    {QSTORE_KIND_GENT, sizeof(gentStru), [](void* p) { gentFree(static_cast<gentStru*>(p)); },
     [](const void* p) { return gentSize(static_cast<const gentStru*>(p)); }},
    {QSTORE_KIND_METHOD, sizeof(methodStru), [](void* p) { methodFree(static_cast<methodStru*>(p)); },
     [](const void* p) { return methodSize(static_cast<const methodStru*>(p)); }},
    {QSTORE_KIND_OGR, sizeof(ogrStru), [](void* p) { ogrFree(static_cast<ogrStru*>(p)); },
     [](const void* p) { return ogrSize(static_cast<const ogrStru*>(p)); }},
};

// The packed record of obj: packed twice over different fills, the written length is where
// the two stop differing from their fills.
std::vector<uint8_t> pack(uint8_t kind, const void* obj, size_t room) {
  std::vector<uint8_t> a(room, 0x55), b(room, 0xAA);
  dbPackRecord(kind, obj, a.data());
  dbPackRecord(kind, obj, b.data());
  size_t n = room;
  while (n > 0 && a[n - 1] == 0x55 && b[n - 1] == 0xAA) --n;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) fuzzutil::fail("packer left bytes unwritten");
  a.resize(n);
  return a;
}

// A tag list (feature type 124) whose first tag's name does not begin with 'D' is read as the
// older layout, 16 bytes earlier: the current writer's record of it does not read back as
// written, by the format's own rule. Such objects are packed but not round-tripped.
bool olderLayoutTagList(uint8_t kind, const void* obj) {
  if (kind != QSTORE_KIND_GENT) return false;
  const auto* g = static_cast<const gentStru*>(obj);
  if (g->tag.type[1] != 124 || g->count == 0) return false;
  const auto* e = static_cast<const uint8_t*>(qfeatBlock(g->data));
  if (!e) return false;
  uint32_t n = 0, list = 0;
  std::memcpy(&n, e, 4);
  std::memcpy(&list, e + 4, 4);
  const auto* tags = static_cast<const uint8_t*>(qfeatBlock(list));
  return n && tags && tags[offsetof(XTAG, name)] != 'D';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  // The first call of each kind sets up the kind tables (which hold handles of their own).
  static const bool warmed = [] {
    const uint8_t none[1] = {0};
    for (const Kind& w : kKinds)
      if (dbUnpackRecordN(w.code, none, 0, qfeatBlockAlloc(uint32_t(w.head))) == 0) fuzzutil::fail("empty record taken");
    return true;
  }();
  (void)warmed;
  const Kind& k = kKinds[data[0] % 3];
  std::vector<uint8_t> rec(data + 1, data + size);
  rec.reserve(1);  // an empty record still has an address (a null record is not released)
  const uint32_t before = vorn::handleCount();
  void* obj = qfeatBlockAlloc(uint32_t(k.head));
  std::memset(obj, 0, k.head);
  const int rc = dbUnpackRecordN(k.code, rec.data(), uint32_t(rec.size()), obj);
  if (rc != 0) {
    if (vorn::handleCount() != before) fuzzutil::fail("a refused record left handles");
    return 0;
  }
  // An object from n record bytes packs to about n bytes (its references and reserved bytes
  // aside), never to a length no record could have.
  if (k.size(obj) > rec.size() + 65536) fuzzutil::fail("record length of the unpacked object far beyond its record");
  // The packer writes the length its object gives: room for it and for every reference.
  const size_t room = size_t(k.size(obj)) + 3 + 34 * 8 + 2 * rec.size() + 4096;
  const std::vector<uint8_t> first = pack(k.code, obj, room);
  const bool older = olderLayoutTagList(k.code, obj);
  k.release(obj);
  if (vorn::handleCount() != before) fuzzutil::fail("freeing an unpacked object left handles");

  void* again = qfeatBlockAlloc(uint32_t(k.head));
  std::memset(again, 0, k.head);
  const int rc2 = dbUnpackRecordN(k.code, first.data(), uint32_t(first.size()), again);
  if (older) {
    if (rc2 == 0) k.release(again);
    if (vorn::handleCount() != before) fuzzutil::fail("handles left after an older-layout tag list");
    return 0;
  }
  if (rc2 != 0) fuzzutil::fail("a re-packed record does not unpack");
  const std::vector<uint8_t> second = pack(k.code, again, room);
  k.release(again);
  if (second != first) fuzzutil::fail("a re-packed record re-packs to other bytes");
  if (vorn::handleCount() != before) fuzzutil::fail("handles left after the round trip");
  return 0;
}
