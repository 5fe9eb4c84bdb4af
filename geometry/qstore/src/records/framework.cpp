// Record keys, head sizes, the head copy and the pack/unpack dispatchers.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "records/records.h"
#include "vorn/assert.h"

namespace vorn::qstore {

// Maps a kind byte to its length, pack, unpack and free functions and holds the head code the
// kinds share. The table is filled once, on the first kindOps call, and the dispatchers go through
// that lookup. An object starts with a 34-byte tag where its record has a 37-byte text key, so
// later head fields sit 3 bytes further on in the record. Packing measures the object first, then
// writes within that length.
void registerGentRecord();
void registerLumpRecord();
void registerDatumValuRecords();
void registerOffsetRecord();
void registerBytesRecords();
void registerMethodRecord();
void registerOgrRecord();

void registerRecordKinds() {
  registerGentRecord();
  registerLumpRecord();
  registerDatumValuRecords();
  registerOffsetRecord();
  registerBytesRecords();
  registerMethodRecord();
  registerOgrRecord();
}

namespace {
KindOps g_kinds[256];
std::once_flag g_once;

uint8_t normalKind(uint8_t kind) {
  return (kind == 24 || kind == QFEAT_FRAME || kind == QFEAT_STATION) ? static_cast<uint8_t>(QSTORE_KIND_GENT) : kind;
}
void ensureKinds() { std::call_once(g_once, registerRecordKinds); }
}  // namespace

// Runs inside call_once during set-up, so it writes the table directly; calling kindOps from a
// registration would re-enter the same flag.
void registerKind(uint8_t kind, const KindOps& ops) { g_kinds[kind] = ops; }

const KindOps* kindOps(uint8_t kind) {
  ensureKinds();
  const KindOps& k = g_kinds[normalKind(kind)];
  // An entry without a pack function counts as unregistered.
  return k.pack ? &k : nullptr;
}

uint32_t recordLength(const void* obj) {
  const KindOps* k = kindOps(static_cast<const XTAG*>(obj)->type[0]);
  return k ? k->length(obj) : 0;
}

void packHeadTo(const void* obj, Writer& w) {
  XTAG tag;
  std::memcpy(&tag, obj, sizeof tag);
  char key[QSTORE_KEY_SIZE];
  dbKeyFromTag(&tag, key);
  w.bytes(key, sizeof key);
  uint32_t h = dbHeadSize(tag.type[0]);
  // A 40-byte head adds 6 bytes after the key, 43 in all; a head size of 34 or 0 leaves just the
  // key.
  if (h > sizeof(XTAG)) w.bytes(static_cast<const uint8_t*>(obj) + sizeof(XTAG), h - sizeof(XTAG));
}

bool unpackHeadFrom(const uint8_t* rec, uint32_t len, uint8_t kind, void* obj) {
  // Byte 2 is the kind, behind the two id characters. The length test comes first so that reading
  // it stays inside the record; obj is untouched on refusal.
  if (len < QSTORE_KEY_SIZE || rec[2] != kind) return false;
  uint32_t h = dbHeadSize(rec[2]);
  if (h > sizeof(XTAG) && len < h + 3) return false;
  dbUnpackHead(rec, obj);
  return true;
}

bool packRecord(uint8_t kind, const void* obj, uint8_t* rec, uint32_t len) {
  const KindOps* k = kindOps(kind);
  if (!k) return false;
  Writer w{rec, rec + len};
  k->pack(obj, w);
  // A length may include spare room, such as the 21 bytes gentLength adds for one type.
  if (w.ok) std::memset(w.pos, 0, w.end - w.pos);  // reserved bytes carry nothing
  return w.ok;
}

Got readBlock(Reader& r, uint64_t n, void* slot) {
  wr32(slot, 0, 0);
  if (n == 0) return Got::Ok;
  // Tested before allocating, so an oversized count costs no memory. The reader's ok flag is not
  // cleared here, so callers must check the result.
  if (!r.has(n) || n > UINT32_MAX) return Got::Short;
  void* p = qfeatBlockAlloc(static_cast<uint32_t>(n));
  if (!p) return Got::NoMemory;
  r.copy(p, n);
  wr32(slot, 0, qfeatHandleOf(p));
  return Got::Ok;
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

void dbKeyFromTag(const XTAG* tag, char key[37]) {
  char buf[16];
  if (tag->id) {
    // An id of 7 becomes "07" and 123 becomes "12", while 0 is stored as two zero bytes.
    std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(tag->id));
    std::memcpy(key, buf, 2);  // only the first two characters count
  } else {
    std::memset(key, 0, 2);
  }
  std::memcpy(key + 2, tag->type, 4);
  std::memcpy(key + 6, tag->name, 26);
  if (tag->number) {
    std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(tag->number));
    std::memcpy(key + 32, buf, 5);
  } else {
    std::memset(key + 32, 0, 5);
  }
}

void dbTagFromKey(const char key[37], XTAG* tag) {
  auto number = [](const char* p, int n) {
    unsigned v = 0;
    // Stops at the first non-digit, so zero bytes read back as 0 and "00042" as 42.
    for (int i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
    return v;
  };
  tag->id = static_cast<uint16_t>(number(key, 2));
  std::memcpy(tag->type, key + 2, 4);
  std::memcpy(tag->name, key + 6, 26);
  tag->number = static_cast<uint16_t>(number(key + 32, 5));
}

// Sizes count the 34-byte tag. The unpackers start reading at these values plus 3, such as 133 for
// 130, so both must change together.
uint32_t dbHeadSize(uint8_t kind) {
  switch (kind) {
    case QSTORE_KIND_DATUM: return 65;
    case QSTORE_KIND_GENT: return 87;
    case QSTORE_KIND_LUMP: return 74;
    case QSTORE_KIND_OFFSET: return 49;
    case QSTORE_KIND_VALU: return 79;
    case QSTORE_KIND_BYTES: return 40;
    case QSTORE_KIND_R:
    case QSTORE_KIND_127: return 34;
    case QSTORE_KIND_METHOD: return 194;
    case QSTORE_KIND_OGR: return 84;
    case QSTORE_KIND_BUNDLE: return 130;
    default: return 0;
  }
}

void dbPackHead(const void* object, void* record) {
  // The bound fits the largest head, 194, not the caller's buffer, which must hold its own kind's
  // head size plus 3.
  Writer w{static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + 3 + 194};
  packHeadTo(object, w);
}

void dbUnpackHead(const void* record, void* object) {
  const auto* rec = static_cast<const uint8_t*>(record);
  dbTagFromKey(reinterpret_cast<const char*>(rec), static_cast<XTAG*>(object));
  uint32_t h = dbHeadSize(rec[2]);
  if (h > sizeof(XTAG))
    std::memcpy(static_cast<uint8_t*>(object) + sizeof(XTAG), rec + QSTORE_KEY_SIZE, h - sizeof(XTAG));
}

void dbPackRecord(uint8_t kind, const void* object, void* record) {
  const KindOps* k = kindOps(kind);
  if (!k || !object || !record) return;
  // The caller's buffer must have room for this length.
  bool ok = packRecord(kind, object, static_cast<uint8_t*>(record), k->length(object));
  VORN_ASSERT(ok);
  (void)ok;
}

int dbUnpackRecordN(uint8_t kind, const void* record, uint32_t length, void* object) {
  const KindOps* k = kindOps(kind);
  if (!k || !k->unpack || !record || !object) return QSTORE_READ_FAILED;
  return k->unpack(static_cast<const uint8_t*>(record), length, object);
}

int dbUnpackRecord(uint8_t kind, const void* record, void* object) {
  // No real length is known here, so the record must hold everything its head announces.
  return dbUnpackRecordN(kind, record, UINT32_MAX / 2, object);
}

}  // extern "C"
