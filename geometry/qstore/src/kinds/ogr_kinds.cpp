// Observation groups: their process-wide store (identity: tag and location together), making,
// copying and releasing them, the record-kind operations of kind 125, the walks over a
// feature's or a station's groups, the upgrade of older records, and the groups' part in the
// store clearing, the purge and the rename.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kinds/family.h"
#include "records/ogr_record.h"

extern "C" {
QSTORE_API ogrStru** qstore_ogr = nullptr;
QSTORE_API int32_t qstore_numOgrs = 0;
QSTORE_API uint8_t* qstore_ogrLock = nullptr;
}

namespace vorn::qstore {
namespace {

uint32_t ogrLen(const ogrStru* g) {
  const uint64_t n = ogrRecordLength64(g->device, g->count, g->extraLength);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}
ogrStru* aliasOf(const XTAG* tag) { return ogrAlias(tag, 0); }
const Family<ogrStru> kOgr{QSTORE_KIND_OGR, ogrPush, ogrDestroy, aliasOf, ogrLen};

template <class E>
bool resize(E*& array, int32_t n) {
  if (n <= 0) {
    std::free(array);
    array = nullptr;
    return true;
  }
  void* p = std::realloc(array, sizeof(E) * static_cast<size_t>(n));
  if (!p) return false;
  array = static_cast<E*>(p);
  return true;
}

int32_t indexOf(const XTAG* tag, uint32_t location) {
  for (int32_t i = 0; i < qstore_numOgrs; ++i)
    if (qstore_ogr[i]->location == location && std::memcmp(qstore_ogr[i], tag, sizeof(XTAG)) == 0)
      return i;
  return -1;
}

// A block of n bytes for a slot (handle 0 for n = 0); false when memory runs out. The slot is
// written byte-wise: it may lie unaligned inside a packed head.
bool allot(uint64_t n, void* slot) {
  wr32(slot, 0, 0);
  if (n == 0) return true;
  if (n > UINT32_MAX) return false;
  void* p = qfeatBlockAlloc(static_cast<uint32_t>(n));
  if (!p) return false;
  wr32(slot, 0, qfeatHandleOf(p));
  return true;
}

// A copy of the block behind a slot into a slot of its own.
bool copyBlock(uint32_t from, uint64_t n, void* to) {
  if (!allot(n, to)) return false;
  if (n)
    if (const void* src = qfeatBlock(from)) std::memcpy(qfeatBlock(rd32(to, 0)), src, n);
  return true;
}

template <class T>
T* blockOf(uint32_t slot) {
  return static_cast<T*>(qfeatBlock(slot));
}

// The group records of id 1 in the file: key, location and body of each.
struct Stored {
  Entry at;
  std::vector<uint8_t> body;
};
int storedGroups(std::vector<Stored>* out) {
  SqliteIndex* ix = engine().ix.get();
  if (!ix) return QSTORE_INDEX_FAILED;
  const char prefix[3] = {'0', '1', static_cast<char>(QSTORE_KIND_OGR)};
  Entry e;
  Ix r = ix->partial(Key(prefix, sizeof prefix), 0, &e);
  while (r == Ix::Ok && e.key.size() > 2 && std::memcmp(e.key.data(), prefix, 3) == 0) {
    Stored s{e, {}};
    if (ix->body(e, &s.body) != Ix::Ok) return QSTORE_READ_FAILED;
    out->push_back(std::move(s));
    Entry next;
    r = ix->next(e, &next);
    e = next;
  }
  return r == Ix::Ok || r == Ix::NotFound ? QSTORE_OK : QSTORE_INDEX_FAILED;
}

// A name field as a tag carries it: the text blank-padded to 26 characters.
void nameField(const char* text, char out[26]) {
  XTAG f;
  tagBuildQstore(0, nullptr, text, 0, &f);
  std::memcpy(out, f.name, 26);
}

// Whether a stored group record was observed from the station of that name field (its
// station's tag follows the head when the slot at record byte 55 is set).
bool fromStation(const std::vector<uint8_t>& b, const char name[26]) {
  if (b.size() < kOgrVarAt + sizeof(XTAG) || rd32(b.data(), 55) == 0) return false;
  return std::memcmp(b.data() + kOgrVarAt + offsetof(XTAG, name), name, 26) == 0;
}

// The group of a stored record: the held one of that tag and location, or one unpacked from
// the record (*own set: the caller frees it).
int groupAt(const Stored& s, ogrStru** out, bool* own) {
  XTAG t;
  dbTagFromKey(s.at.key.data(), &t);
  *own = false;
  if ((*out = ogrAlias(&t, s.at.location))) return QSTORE_OK;
  auto* g = makeHead<ogrStru>();
  if (!g) return QSTORE_NO_MEMORY;
  if (int rc = ogrUnpackFrom(s.body.data(), static_cast<uint32_t>(s.body.size()), g, false,
                             nullptr))
    return rc;
  g->location = s.at.location;
  *own = true;
  *out = g;
  return QSTORE_OK;
}

int clearOgrs() {
  while (qstore_numOgrs > 0) {
    ogrStru* g = qstore_ogr[0];
    qstore_ogrLock[0] = 1;
    if (int rc = ogrDestroy(g)) return rc;
  }
  return QSTORE_OK;
}

// Every stored group of id 1 goes, in one transaction. (Retrieving and deleting one group at a
// time would never end at a group that a caller holds: its record stays while it is held.)
int purgeObs() {
  std::vector<Stored> stored;
  if (int rc = storedGroups(&stored)) return rc;
  Transaction t;
  if (!t.begun()) return QSTORE_INDEX_FAILED;
  int rc = QSTORE_OK;
  for (const Stored& s : stored)
    if ((rc = dBaseDELETE(s.at.key.data(), s.at.location))) break;
  return t.finish(rc);
}

// Renames the stored groups of a tag copy (kind 125, number 0) and the held ones with them:
// each group's new record (at a new location) and the removal of the old one are one
// transaction.
int renameOgrs(const XTAG* copyIn, const char name[26]) {
  struct Noted {
    uint16_t number;
    uint32_t location;
  };
  std::vector<Noted> noted;
  XTAG copy = *copyIn;
  copy.number = 0;
  ogrStru* g = nullptr;
  int rc = ogrRetrieve(QSTORE_MODE_WHOLE, &copy, 0, &g);
  if (rc) return rc;
  while (!rc) {
    try {
      noted.push_back({g->tag.number, g->location});
    } catch (const std::bad_alloc&) {
      return QSTORE_NO_MEMORY;
    }
    rc = ogrNext(QSTORE_MODE_WHOLE, &g);
  }
  rc = rc == QSTORE_NOT_FOUND ? QSTORE_OK : rc;
  for (size_t i = noted.size(); i-- > 0 && !rc;) {
    copy.number = noted[i].number;
    ogrStru* held = ogrAlias(&copy, noted[i].location);
    if (!held) continue;
    const XTAG old = held->tag;
    const uint32_t oldLocation = held->location;
    std::memcpy(held->tag.name, name, sizeof held->tag.name);
    Transaction t;
    rc = t.begun() ? recordInsert(ogrLen(held), held, nullptr) : QSTORE_INDEX_FAILED;
    if (!rc) rc = recordDelete(&old, oldLocation);
    rc = t.finish(rc);
    if (rc) {
      held->tag = old;
      held->location = oldLocation;
    } else {
      ogrDestroy(held);  // the reference the retrieve added
    }
  }
  return rc;
}

// The upgrade's station: the entity of type 136 whose name carries "01" at characters 9-10.
void upgradedStationTag(XTAG* t) {
  t->type[1] = QFEAT_STATION;
  t->name[8] = '0';
  t->name[9] = '1';
}

[[maybe_unused]] const bool g_plugged = [] {
  plugins().clearOgrs = clearOgrs;
  plugins().purgeObs = purgeObs;
  plugins().renameOgrs = renameOgrs;
  return true;
}();

}  // namespace
}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

XTAG* ogrTag(uint16_t id, uint8_t featureType, uint8_t set, const char* name, uint16_t number,
             XTAG* out) {
  const uint8_t type[4] = {QSTORE_KIND_OGR, featureType, set, QFEAT_TYPE_FILL};
  return tagBuildQstore(id, type, name, number, out);
}

void ogrFree(ogrStru* g) {
  if (!g) return;
  if (g->count) {
    qfeatBlockFree(qfeatBlock(g->used));
    qfeatBlockFree(qfeatBlock(g->uncertainties));
    qfeatBlockFree(qfeatBlock(g->observations));
    qfeatBlockFree(qfeatBlock(g->times));
  }
  if (g->extraLength) qfeatBlockFree(qfeatBlock(g->extra));
  qfeatBlockFree(g);
}

int ogrAlloc(const XTAG* tag, uint8_t device, uint32_t count, ogrStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag) return QFEAT_BAD_ARGUMENT;
  // A count whose record length a 32-bit length (or the engine's limit) cannot hold.
  if (ogrRecordLength64(device, count, 0) > INT32_MAX) return QSTORE_NO_MEMORY;
  auto* g = makeHead<ogrStru>();
  if (!g) return QSTORE_NO_MEMORY;
  g->tag = *tag;
  g->device = device;
  g->created = std::floor(lumpEventTime());
  g->count = count;
  const uint64_t n = count;
  if (!allot(n, &g->used) || !allot(n * ogrObsSize(device), &g->observations) ||
      !allot(n * 8, &g->times) || !allot(n * 24, &g->uncertainties)) {
    ogrFree(g);
    return QSTORE_NO_MEMORY;
  }
  *out = g;
  return QSTORE_OK;
}

int ogrCreate(const XTAG* tag, uint8_t device, gentStru* station, uint32_t count, ogrStru** out) {
  if (int rc = ogrAlloc(tag, device, count, out)) return rc;
  (*out)->station = qfeatHandleOf(station);
  return QSTORE_OK;
}

int ogrClone(const XTAG* tag, const ogrStru* src, ogrStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!src) return QFEAT_BAD_ARGUMENT;
  ogrStru* g = nullptr;
  if (int rc = ogrAlloc(tag, src->device, src->count, &g)) return rc;
  std::memcpy(g->fields35, src->fields35, sizeof g->fields35);
  g->created = src->created;
  g->byte51 = src->byte51;
  g->station = src->station;
  std::memcpy(g->fields56, src->fields56, sizeof g->fields56);
  const uint64_t n = src->count;
  auto copyInto = [](uint32_t from, uint32_t to, uint64_t bytes) {
    if (!bytes) return;
    const void* s = qfeatBlock(from);
    void* d = qfeatBlock(to);
    if (s && d) std::memcpy(d, s, bytes);
  };
  copyInto(src->used, g->used, n);
  copyInto(src->uncertainties, g->uncertainties, n * 24);
  copyInto(src->observations, g->observations, n * ogrObsSize(src->device));
  copyInto(src->times, g->times, n * 8);
  if (src->extraLength) {
    if (!copyBlock(src->extra, src->extraLength, &g->extra)) {
      ogrFree(g);
      return QSTORE_NO_MEMORY;
    }
    g->extraLength = src->extraLength;
  }
  *out = g;
  return QSTORE_OK;
}

int ogrPush(ogrStru** g) {
  if (!g || !*g) return QFEAT_BAD_ARGUMENT;
  int32_t i = indexOf(&(*g)->tag, (*g)->location);
  if (i < 0) {
    if (!resize(qstore_ogr, qstore_numOgrs + 1)) return QSTORE_NO_MEMORY;
    if (!resize(qstore_ogrLock, qstore_numOgrs + 1)) return QSTORE_NO_MEMORY;
    qstore_ogr[qstore_numOgrs] = *g;
    qstore_ogrLock[qstore_numOgrs] = 1;
    ++qstore_numOgrs;
    return QSTORE_OK;
  }
  if (qstore_ogrLock[i] == UINT8_MAX) return QSTORE_NO_MEMORY;
  if (*g != qstore_ogr[i]) ogrFree(*g);
  *g = qstore_ogr[i];
  ++qstore_ogrLock[i];
  return QSTORE_OK;
}

int ogrPop(ogrStru* g) {
  if (!g) return QSTORE_OK;
  int32_t i = indexOf(&g->tag, g->location);
  if (i < 0 || qstore_ogr[i] != g) return QSTORE_OK;
  if (--qstore_ogrLock[i] > 0) return QFEAT_REFERENCED;
  const int32_t tail = qstore_numOgrs - i - 1;
  std::memmove(qstore_ogr + i, qstore_ogr + i + 1, sizeof(ogrStru*) * tail);
  std::memmove(qstore_ogrLock + i, qstore_ogrLock + i + 1, tail);
  --qstore_numOgrs;
  resize(qstore_ogr, qstore_numOgrs);
  resize(qstore_ogrLock, qstore_numOgrs);
  return QSTORE_OK;
}

int ogrDestroy(ogrStru* g) {
  if (!g) return QSTORE_OK;
  if (ogrPop(g) == QSTORE_OK) ogrFree(g);
  return QSTORE_OK;
}

ogrStru* ogrAlias(const XTAG* tag, uint32_t location) {
  if (!tag) return nullptr;
  int32_t i = indexOf(tag, location);
  return i < 0 ? nullptr : qstore_ogr[i];
}

int ogrInsert(ogrStru* g) {
  if (!g) return QFEAT_BAD_ARGUMENT;
  return recordInsert(ogrLen(g), g, nullptr);
}

int ogrRetrieve(int mode, const XTAG* tag, uint32_t location, ogrStru** out) {
  if (out) *out = nullptr;
  if (!validTagQstore(tag)) return QSTORE_BAD_TAG;
  return familyRetrieve(kOgr, mode, tag, location, out);
}
int ogrNext(int mode, ogrStru** out) { return familyStep(kOgr, true, mode, QSTORE_KIND_OGR, out); }
int ogrPrev(int mode, ogrStru** out) { return familyStep(kOgr, false, mode, QSTORE_KIND_OGR, out); }

int ogrUpdate(ogrStru* g) {
  if (!g) return QFEAT_BAD_ARGUMENT;
  if (!g->location) return QSTORE_NOT_FOUND;  // never stored: no record to replace
  const uint32_t old = g->location;
  Transaction t;
  if (!t.begun()) return QSTORE_INDEX_FAILED;
  int rc = recordDelete(&g->tag, old);
  faultPoint("ogr-update");
  if (!rc) rc = recordInsert(ogrLen(g), g, nullptr);
  rc = t.finish(rc);
  if (rc) g->location = old;
  return rc;
}

int ogrDelete(ogrStru* g) {
  if (!g) return QFEAT_BAD_ARGUMENT;
  const XTAG tag = g->tag;
  const uint32_t location = g->location;
  if (int rc = ogrDestroy(g)) return rc;
  if (!location || ogrAlias(&tag, location)) return QSTORE_OK;  // none stored, or still held
  return recordDelete(&tag, location);
}

int ogrArray(const gentStru* feature, uint8_t device, uint32_t* count, ogrStru*** groups) {
  if (count) *count = 0;
  if (groups) *groups = nullptr;
  if (!feature || !count || !groups) return QFEAT_BAD_ARGUMENT;
  XTAG t = feature->tag;
  t.type[0] = QSTORE_KIND_OGR;
  t.type[2] = QFEAT_SET_1;
  t.type[3] = QFEAT_TYPE_FILL;
  std::vector<ogrStru*> got;
  auto dropAll = [&] {
    for (ogrStru* g : got) ogrDestroy(g);
  };
  ogrStru* g = nullptr;
  int rc = ogrRetrieve(QSTORE_MODE_WHOLE, &t, 0, &g);
  if (rc) return rc;
  while (!rc) {
    // Only the feature's own groups: the search run of number 10 also meets 11 to 19.
    if ((device && g->device != device) || std::memcmp(&g->tag, &t, sizeof t) != 0) {
      ogrDestroy(g);
    } else {
      try {
        got.push_back(g);
      } catch (const std::bad_alloc&) {
        ogrDestroy(g);
        dropAll();
        return QSTORE_NO_MEMORY;
      }
    }
    rc = ogrNext(QSTORE_MODE_WHOLE, &g);
  }
  if (rc != QSTORE_NOT_FOUND) {
    dropAll();
    return rc;
  }
  if (got.empty()) return QSTORE_NOT_FOUND;
  std::stable_sort(got.begin(), got.end(),
                   [](const ogrStru* a, const ogrStru* b) { return a->created < b->created; });
  auto* array = static_cast<ogrStru**>(std::malloc(sizeof(ogrStru*) * got.size()));
  if (!array) {
    dropAll();
    return QSTORE_NO_MEMORY;
  }
  std::copy(got.begin(), got.end(), array);
  *count = static_cast<uint32_t>(got.size());
  *groups = array;
  return QSTORE_OK;
}

int ogrStation(uint32_t count, ogrStru* const* groups, gentStru** station) {
  if (station) *station = nullptr;
  if (count == 0) return QSTORE_OK;
  if (!groups || !station) return QFEAT_BAD_ARGUMENT;
  unsigned best = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ogrStru* g = groups[i];
    gentStru* s = g ? blockOf<gentStru>(g->station) : nullptr;
    if (!s) return QSTORE_BAD_TAG;
    char name[27];  // the 26-character field carries no terminator
    std::memcpy(name, s->tag.name, 26);
    name[26] = 0;
    unsigned number = 0;
    if (std::sscanf(name, "%*8s%u", &number) != 1) return QSTORE_BAD_TAG;
    const auto* used = blockOf<uint8_t>(g->used);
    bool any = false;
    for (uint32_t k = 0; used && k < g->count && !any; ++k) any = used[k] != 0;
    if (!any) continue;
    if (!*station || number < best) {
      *station = s;
      best = number;
    }
  }
  return QSTORE_OK;
}

int ogrDeleteStation(const char* stationName, uint32_t* count) {
  if (count) *count = 0;
  if (!stationName || !count) return QFEAT_BAD_ARGUMENT;
  char name[26];
  nameField(stationName, name);
  std::vector<Stored> stored;
  if (int rc = storedGroups(&stored)) return rc;
  Transaction t;
  if (!t.begun()) return QSTORE_INDEX_FAILED;
  int rc = QSTORE_OK;
  uint32_t n = 0;
  for (const Stored& s : stored) {
    if (!fromStation(s.body, name)) continue;
    if ((rc = dBaseDELETE(s.at.key.data(), s.at.location))) break;
    ++n;
  }
  rc = t.finish(rc);
  if (!rc) *count = n;
  return rc;
}

int ogrSetStationUncertainties(const char* stationName, uint32_t* count,
                               const double uncertainty[3]) {
  if (count) *count = 0;
  if (!stationName || !count || !uncertainty) return QFEAT_BAD_ARGUMENT;
  char name[26];
  nameField(stationName, name);
  std::vector<Stored> stored;
  if (int rc = storedGroups(&stored)) return rc;
  struct Changed {
    ogrStru* g;
    uint32_t location;
    std::vector<double> before;
  };
  std::vector<Changed> held;  // held groups changed in memory, put back on failure
  Transaction t;
  if (!t.begun()) return QSTORE_INDEX_FAILED;
  int rc = QSTORE_OK;
  uint32_t n = 0;
  for (const Stored& s : stored) {
    if (!fromStation(s.body, name)) continue;
    ogrStru* g = nullptr;
    bool own = false;
    if ((rc = groupAt(s, &g, &own))) break;
    auto* u = blockOf<double>(g->uncertainties);
    if (!own) {
      held.push_back({g, g->location, {}});
      if (u) held.back().before.assign(u, u + 3 * size_t{g->count});
    }
    for (uint32_t k = 0; u && k < g->count; ++k) std::memcpy(u + 3 * k, uncertainty, 24);
    rc = ogrUpdate(g);
    if (own) ogrFree(g);
    if (rc) break;
    ++n;
  }
  rc = t.finish(rc);
  if (rc) {
    for (Changed& c : held) {
      c.g->location = c.location;
      if (auto* u = blockOf<double>(c.g->uncertainties); u && !c.before.empty())
        std::memcpy(u, c.before.data(), c.before.size() * sizeof(double));
    }
    return rc;
  }
  *count = n;
  return QSTORE_OK;
}

int ogrUpgrade(int) {
  std::vector<Stored> stored;
  if (int rc = storedGroups(&stored)) return rc;
  Transaction t;
  if (!t.begun()) return QSTORE_INDEX_FAILED;
  int rc = QSTORE_OK;
  for (const Stored& s : stored) {
    const auto& b = s.body;
    // Only a record of the older layout's length is converted.
    if (ogrOldRecordLength64(b.data(), b.size()) != b.size()) continue;
    auto* g = makeHead<ogrStru>();
    if (!g) {
      rc = QSTORE_NO_MEMORY;
      break;
    }
    if ((rc = ogrUnpackFrom(b.data(), static_cast<uint32_t>(b.size()), g, true,
                            upgradedStationTag)))
      break;
    if (std::memcmp(g->tag.name, "@LEVEL", 6) == 0) {
      g->tag.name[6] = ' ';
      if (auto* times = blockOf<double>(g->times); times && g->count) times[0] = 0;
    }
    g->location = 0;
    rc = dBaseDELETE(s.at.key.data(), s.at.location);
    faultPoint("upgrade");
    if (!rc) rc = ogrInsert(g);
    ogrFree(g);
    if (rc) break;
  }
  return t.finish(rc);
}

}  // extern "C"
