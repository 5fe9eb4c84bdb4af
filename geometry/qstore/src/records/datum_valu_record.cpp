// Datum records (kind 16) and value records (kind 98).
#include <cstring>

#include "records/records.h"

namespace vorn::qstore {
namespace {

// Packs and unpacks two record kinds: one of constant length, and one whose head is followed by an
// optional station tag and two variable blocks. Handles are stored only as present-or-absent
// markers and are rebuilt on reading, through alias lookups or from the bytes that follow. The
// first kind has two ways in: the registered unpacker frees the object when it fails, while
// datumUnpack leaves it with the caller.
uint32_t datumLength(const void*) { return 68; }

void datumPackTo(const void* obj, Writer& w) {
  datum h = storedHead(*static_cast<const datum*>(obj), {&datum::entities});
  packHeadTo(&h, w);
}

// The caller's frame table stays in place and is filled anew; 116 keeps the datum as filled.
int datumUnpackKeep(const uint8_t* rec, uint32_t len, datum* d) {
  // The head copy overwrites entities with a stored marker, so the live handle is saved across it.
  uint32_t table = d->entities;
  if (!unpackHeadFrom(rec, len, QSTORE_KIND_DATUM, d)) {
    d->entities = table;
    return QSTORE_READ_FAILED;
  }
  d->entities = table;
  return datumGentAliases(d->entityType, d->entityName, d);
}

int datumUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  auto* d = static_cast<datum*>(obj);
  int rc = datumUnpackKeep(rec, len, d);
  if (rc) datumFree(d);
  return rc;
}

uint32_t valuLength(const void* obj) {
  const auto* v = static_cast<const valu*>(obj);
  // valuSize leaves out the 34-byte station tag: lengths 10 and 5 with a station give 94 + 3 + 34
  // = 131 bytes.
  return valuSize(v) + 3 + (v->station ? 34 : 0);
}

void valuPackTo(const void* obj, Writer& w) {
  const auto& v = *static_cast<const valu*>(obj);
  valu h = storedHead(v, {&valu::extra, &valu::station, &valu::text});
  packHeadTo(&h, w);
  if (v.station) w.tagOf(v.station);
  w.block(v.extra, v.extraLength);
  w.block(v.text, v.textLength);
}

int valuUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  auto* v = static_cast<valu*>(obj);
  if (!unpackHeadFrom(rec, len, QSTORE_KIND_VALU, v)) {
    // Wiped first so that valuFree finds no leftover handles or lengths.
    std::memset(v, 0, sizeof *v);
    valuFree(v);
    return QSTORE_READ_FAILED;
  }
  // The slots hold markers at this point, so presence and lengths are noted before the fields are
  // cleared for a possible valuFree.
  const bool hasStation = v->station;
  const uint16_t extraLength = v->extraLength, textLength = v->textLength;
  v->extra = v->station = v->text = 0;
  v->extraLength = v->textLength = 0;
  Reader r{rec + 82, rec + len};
  Got g = Got::Ok;
  if (hasStation) {
    XTAG t;
    if (r.copy(&t, sizeof t))
      v->station = qfeatHandleOf(lumpAlias(&t));
    else
      g = Got::Short;
  }
  // Each length is set only after its block has been read, and a failure here skips the text block
  // too.
  if (g == Got::Ok && (g = readBlock(r, extraLength, &v->extra)) == Got::Ok) v->extraLength = extraLength;
  if (g == Got::Ok && (g = readBlock(r, textLength, &v->text)) == Got::Ok) v->textLength = textLength;
  if (g != Got::Ok) {
    valuFree(v);
    return codeOf(g);
  }
  return QSTORE_OK;
}

}  // namespace

void registerDatumValuRecords() {
  registerKind(QSTORE_KIND_DATUM, {datumLength, datumPackTo, datumUnpackN,
                                   [](void* o) { datumFree(static_cast<datum*>(o)); }});
  registerKind(QSTORE_KIND_VALU, {valuLength, valuPackTo, valuUnpackN,
                                  [](void* o) { valuFree(static_cast<valu*>(o)); }});
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

uint32_t datumSize(const datum*) { return 65; }
void datumPack(const datum* d, void* record) { dbPackRecord(QSTORE_KIND_DATUM, d, record); }
int datumUnpack(const void* record, datum* d) {
  if (!record || !d) return QSTORE_READ_FAILED;
  // Bypasses the dispatcher, whose unpacker would free d on failure; 68 is the fixed length, 65 +
  // 3.
  return datumUnpackKeep(static_cast<const uint8_t*>(record), 68, d);
}

uint32_t valuSize(const valu* v) { return v ? 79u + v->extraLength + v->textLength : 0; }
void valuPack(const valu* v, void* record) { dbPackRecord(QSTORE_KIND_VALU, v, record); }
int valuUnpack(const void* record, valu* v) { return dbUnpackRecord(QSTORE_KIND_VALU, record, v); }

}  // extern "C"
