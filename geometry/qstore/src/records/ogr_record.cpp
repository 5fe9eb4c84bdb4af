// Observation-group records (kind 125) in the current layout and the older one.
//
// Current: key, head after the tag (record bytes 37-86), then from 87 the station's tag (when
// the slot is set), the use flags, observation records, time offsets, uncertainties, the extra
// block, and 34 reserved bytes without a station. Older: the head lacks the uncertainties slot
// (the variable part starts at 83), angle groups carry no observation records, there are no
// uncertainties and no reserved bytes.
#include "records/ogr_record.h"

#include <cstddef>
#include <cstring>

namespace vorn::qstore {

static_assert(offsetof(ogrStru, device) == 34 && offsetof(ogrStru, created) == 43 &&
              offsetof(ogrStru, count) == 58 && offsetof(ogrStru, used) == 62 &&
              offsetof(ogrStru, observations) == 66 && offsetof(ogrStru, times) == 70 &&
              offsetof(ogrStru, extra) == 76 && offsetof(ogrStru, uncertainties) == 80);

uint32_t ogrOldObsSize(uint8_t device) {
  switch (device) {
    case 121: return 80;
    case 130: return 24;
    default: return 0;  // angle groups and any other device
  }
}

uint64_t ogrRecordLength64(uint8_t device, uint64_t count, uint64_t extraLength) {
  return kOgrVarAt + sizeof(XTAG) + count * (1 + ogrObsSize(device) + 8 + 24) + extraLength;
}

uint64_t ogrOldRecordLength64(const uint8_t* rec, uint64_t len) {
  if (len < kOgrOldVarAt) return 0;
  const uint32_t n = rd32(rec, 61);
  const uint64_t station = rd32(rec, 55) ? sizeof(XTAG) : 0;
  return kOgrOldVarAt + station + uint64_t{n} * (1 + ogrOldObsSize(rec[37]) + 8) + rd16(rec, 77);
}

namespace {

uint32_t ogrLength(const void* obj) {
  const auto* g = static_cast<const ogrStru*>(obj);
  const uint64_t n = ogrRecordLength64(g->device, g->count, g->extraLength);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

void ogrPackTo(const void* obj, Writer& w) {
  const auto& g = *static_cast<const ogrStru*>(obj);
  ogrStru h = storedHead(g, {&ogrStru::station, &ogrStru::used, &ogrStru::observations,
                             &ogrStru::times, &ogrStru::extra, &ogrStru::uncertainties});
  packHeadTo(&h, w);
  if (g.station) w.tagOf(g.station);
  const uint64_t n = g.count;
  w.block(g.used, n);
  if (const uint32_t x = ogrObsSize(g.device)) w.block(g.observations, n * x);
  w.block(g.times, n * 8);
  w.block(g.uncertainties, n * 24);
  w.block(g.extra, g.extraLength);
  // The reserved bytes of a group without station are the zeros after the pieces.
}

int ogrUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  return ogrUnpackFrom(rec, len, static_cast<ogrStru*>(obj), false, nullptr);
}

}  // namespace

int ogrUnpackFrom(const uint8_t* rec, uint32_t len, ogrStru* g, bool old,
                  void (*stationTag)(XTAG*)) {
  const uint32_t varAt = old ? kOgrOldVarAt : kOgrVarAt;
  if (len < varAt || rec[2] != QSTORE_KIND_OGR) {
    std::memset(g, 0, sizeof *g);
    ogrFree(g);
    return QSTORE_READ_FAILED;
  }
  std::memset(g, 0, sizeof *g);
  dbTagFromKey(reinterpret_cast<const char*>(rec), &g->tag);
  std::memcpy(reinterpret_cast<uint8_t*>(g) + sizeof(XTAG), rec + QSTORE_KEY_SIZE,
              varAt - QSTORE_KEY_SIZE);  // the older head leaves the uncertainties slot 0
  const uint32_t n = g->count;
  const uint16_t extraLength = g->extraLength;
  const bool hasStation = g->station != 0;
  // Nothing is owned until its block is made: ogrFree on failure releases what exists.
  g->station = g->used = g->observations = g->times = g->extra = g->uncertainties = 0;
  g->count = 0;
  g->extraLength = 0;
  Reader r{rec + varAt, rec + len};
  auto fail = [&](int rc) {
    ogrFree(g);
    return rc;
  };
  if (hasStation) {
    XTAG t;
    if (!r.copy(&t, sizeof t)) return fail(QSTORE_READ_FAILED);
    if (stationTag) stationTag(&t);
    gentStru* s = gentAlias(&t);
    if (!s) return fail(QSTORE_NO_STATION);
    g->station = qfeatHandleOf(s);
  }
  const uint32_t x = ogrObsSize(g->device);
  const uint32_t readX = old ? ogrOldObsSize(g->device) : x;
  // Every extent is checked before anything is allotted: a count the record cannot hold is a
  // short record, never a huge allocation.
  const uint64_t need = uint64_t{n} * (1 + readX + 8 + (old ? 0 : 24)) + extraLength;
  // A count whose record length a 32-bit length cannot hold is refused as such.
  if (ogrRecordLength64(g->device, n, extraLength) > INT32_MAX) return fail(QSTORE_NO_MEMORY);
  if (!r.has(need)) return fail(QSTORE_READ_FAILED);
  if (n) {
    g->count = n;  // ogrFree releases the per-observation blocks from here on
    if (int rc = codeOf(readBlock(r, n, &g->used))) return fail(rc);
    if (x) {
      if (readX) {
        if (int rc = codeOf(readBlock(r, uint64_t{n} * x, &g->observations))) return fail(rc);
      } else {
        // An older angle group has no observation records: they come back zeroed.
        void* p = qfeatBlockAlloc(n * x);
        if (!p) return fail(QSTORE_NO_MEMORY);
        g->observations = qfeatHandleOf(p);
      }
    }
    if (int rc = codeOf(readBlock(r, uint64_t{n} * 8, &g->times))) return fail(rc);
    if (old) {
      void* p = qfeatBlockAlloc(n * 24);  // zero uncertainty triples
      if (!p) return fail(QSTORE_NO_MEMORY);
      g->uncertainties = qfeatHandleOf(p);
    } else if (int rc = codeOf(readBlock(r, uint64_t{n} * 24, &g->uncertainties))) {
      return fail(rc);
    }
  }
  if (int rc = codeOf(readBlock(r, extraLength, &g->extra))) return fail(rc);
  g->extraLength = extraLength;
  return QSTORE_OK;
}

void registerOgrRecord() {
  registerKind(QSTORE_KIND_OGR, {ogrLength, ogrPackTo, ogrUnpackN,
                                 [](void* o) { ogrFree(static_cast<ogrStru*>(o)); }});
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

uint32_t ogrObsSize(uint8_t device) {
  switch (device) {
    case 121: return 80;
    case 129:
    case 130: return 24;
    default: return 0;
  }
}

uint32_t ogrSize(const ogrStru* g) {
  if (!g) return 0;
  const uint64_t n = ogrRecordLength64(g->device, g->count, g->extraLength) - 3 - sizeof(XTAG);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

void ogrPack(const ogrStru* g, void* record) { dbPackRecord(QSTORE_KIND_OGR, g, record); }

int ogrUnpack(const void* record, ogrStru* g) {
  if (!record || !g) return QSTORE_READ_FAILED;
  return dbUnpackRecord(QSTORE_KIND_OGR, record, g);
}

int ogrUnpackOld(const void* record, ogrStru* g) {
  if (!record || !g) return QSTORE_READ_FAILED;
  return ogrUnpackFrom(static_cast<const uint8_t*>(record), UINT32_MAX / 2, g, true, nullptr);
}

}  // extern "C"
