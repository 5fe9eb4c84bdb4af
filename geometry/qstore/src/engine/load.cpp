// Loading the database into the entity model's stores, clearing the stores, and the purges.
#include <cstring>

#include "engine/engine.h"

namespace vorn::qstore {
namespace {

XTAG searchTag(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3) {
  const uint8_t type[4] = {t0, t1, t2, t3};
  XTAG t;
  tagBuildQstore(1, type, "*", 0, &t);
  return t;
}

// A retrieve followed by next steps; each object read goes to `each`. The run stops at its
// first non-zero code; 202 counts as 0.
template <class T, class Each>
int run(int (*retrieve)(int, const XTAG*, uint32_t, T**), int (*next)(int, T**), const XTAG& tag,
        Each each) {
  T* obj = nullptr;
  int rc = retrieve(QSTORE_MODE_WHOLE, &tag, 0, &obj);
  while (!rc) {
    each(obj);
    rc = next(QSTORE_MODE_WHOLE, &obj);
  }
  return rc == QSTORE_NOT_FOUND ? QSTORE_OK : rc;
}

// The repair pass: each stored entity of a tag read again takes the record's two entity
// references (resolved afresh now that more is loaded).
int repair(const XTAG& tag, bool checkParent) {
  return run(frameRetrieveDontPush, frameNextDontPush, tag, [&](gentStru* read) {
    if (gentStru* held = gentAlias(&read->tag)) {
      gentStru* parent = qfeat::at<gentStru>(read->parent);
      if (!checkParent || validParent(held, parent))
        held->parent = read->parent;
      else
        held->parent = 0;
      held->reference = read->reference;
    }
    gentFree(read);
  });
}

template <class T>
int emptyStore(T**& items, int32_t& count, int (*destroy)(T*)) {
  while (count > 0)
    if (int rc = destroy(items[0])) return rc;
  return QSTORE_OK;
}

// Frees a table of n slots and its entries; the slot may lie unaligned in a packed record.
void freeList(void* slot, uint32_t n) {
  uint32_t h;
  std::memcpy(&h, slot, 4);
  if (auto* t = static_cast<uint32_t*>(qfeatBlock(h)))
    for (uint32_t i = 0; i < n; ++i) qfeatBlockFree(qfeatBlock(t[i]));
  qfeatBlockFree(qfeatBlock(h));
  h = 0;
  std::memcpy(slot, &h, 4);
}

}  // namespace
}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

int dBaseClearStores(void) {
  Plugins& p = plugins();
  if (p.clearMethods)
    if (int rc = p.clearMethods()) return rc;
  if (int rc = emptyStore(qfeat_offset, qfeat_numOffsets, offsetDestroy)) return rc;
  if (p.clearOgrs)
    if (int rc = p.clearOgrs()) return rc;
  if (int rc = emptyStore(qfeat_feature, qfeat_numFeatures, gentDestroy)) return rc;
  for (int32_t i = 0; i < qfeat_numStations; ++i) qfeat_station[i]->parent = 0;
  if (int rc = emptyStore(qfeat_station, qfeat_numStations, gentDestroy)) return rc;
  for (int32_t i = 0; i < qfeat_numFrames; ++i) qfeat_frame[i]->parent = 0;
  if (int rc = emptyStore(qfeat_frame, qfeat_numFrames, gentDestroy)) return rc;
  if (int rc = emptyStore(qfeat_lump, qfeat_numLumps, lumpDestroy)) return rc;
  return emptyStore(qfeat_datum, qfeat_numDatums, datumDestroy);
}

int dBaseLoadDatabase(void) {
  if (int rc = dBaseClearStores()) return rc;
  auto keep = [](auto*) {};
  // Stations: their movement records, the stations, then their references repaired.
  run(lumpRetrieve, lumpNext, searchTag(43, '4', '7', '7'), keep);
  run(lumpRetrieve, lumpNext, searchTag(43, 1, '7', '7'), keep);
  const XTAG stations = searchTag(31, 136, 1, '7');
  run(gentRetrieve, gentNext, stations, keep);
  if (int rc = repair(stations, false)) return rc;
  // Frames of set '4' (parents checked), then of set 1.
  const XTAG frames4 = searchTag(31, 28, '4', '7');
  run(gentRetrieve, gentNext, frames4, keep);
  repair(frames4, true);  // the group's code is its last repair pass's
  const XTAG frames1 = searchTag(31, 28, 1, '7');
  run(gentRetrieve, gentNext, frames1, keep);
  if (int rc = repair(frames1, false)) return rc;
  // Features: frames and stations met again only give back the extra reference.
  int rc = run(gentRetrieve, gentNext, searchTag(31, 0, 0, 0), [](gentStru* g) {
    uint8_t type = g->tag.type[1];
    if (type == QFEAT_FRAME || type == QFEAT_STATION) gentDestroy(g);
  });
  if (rc) return rc;
  return run(valuRetrieve, valuNext, searchTag(98, 0, 0, 0), keep);
}

int dBasePurgeObs(void) {
  if (plugins().purgeObs) return plugins().purgeObs();
  // Without the groups' store: every record of the groups of id 1 goes.
  const XTAG t = searchTag(QSTORE_KIND_OGR, 0, 0, 0);
  char key[QSTORE_KEY_SIZE];
  dbKeyFromTag(&t, key);
  for (;;) {
    void* block = nullptr;
    int rc = dBaseGETPAR(QSTORE_MODE_TAG, key, 0, &block);
    if (rc) return rc == QSTORE_NOT_FOUND ? QSTORE_OK : rc;
    char found[QSTORE_KEY_SIZE];
    std::memcpy(found, block, sizeof found);
    std::free(block);
    if ((rc = dBaseDELETE(found, engine().cur.location))) return rc;
  }
}

int dBasePurgeLumpMovements(void) {
  for (int32_t i = 0; i < qfeat_numLumps; ++i) {
    lumpStru* l = qfeat_lump[i];
    freeList(&l->events, l->eventCount);
    freeList(&l->positions, l->positionCount);
    freeList(&l->moves, l->moveCount);
    l->eventCount = 0;
    l->positionCount = 0;
    l->moveCount = 0;
    if (int rc = lumpAppendPos(1.0, l)) return rc;
  }
  return QSTORE_OK;
}

}  // extern "C"
