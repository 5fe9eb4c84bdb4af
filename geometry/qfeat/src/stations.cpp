// Station records: events, positions and moves, position scales, observations carried between
// frames and positions, and relocation from targets measured before and after each move.
#include <cstring>
#include <new>
#include <algorithm>
#include <vector>


#include "geom.h"
#include "store.h"
#include "win/clock.h"

using namespace qfeat;

namespace {

// Lists of a station record: a block of 32-bit handles, one per entry.
uint32_t boundedCount(uint32_t listHandle, uint32_t count) {
  const void* b = qfeatBlock(listHandle);
  if (!b) return 0;
  uint32_t have = blockSize(b);
  // The count is cut to the handles the block can hold: a count of 5 over a 12-byte block becomes
  // 3. A size of UINT32_MAX gives no bound, and the count stands.
  if (have != UINT32_MAX && count > have / 4) count = have / 4;
  return count;
}

template <class T>
T* entryAt(uint32_t listHandle, uint32_t count, uint32_t i) {
  if (i >= boundedCount(listHandle, count)) return nullptr;
  return at<T>(rdU32(qfeatBlock(listHandle), 4 * i));
}

// The list slots sit unaligned inside the packed record: they are read and written by bytes.
// Appends a handle to a list; false when memory runs out (the list is then unchanged).
bool listAppend(void* slotAddr, uint32_t count, void* entry) {
  uint32_t list = rdU32(slotAddr, 0);
  uint32_t n = boundedCount(list, count);
  // The resize may move the block, so the slot takes the new handle below. Raising the count is
  // left to the caller, after success.
  void* grown = qfeatBlockResize(qfeatBlock(list), 4 * (n + 1));
  if (!grown) return false;
  wrU32(grown, 4 * n, qfeatHandleOf(entry));
  wrU32(slotAddr, 0, qfeatHandleOf(grown));
  return true;
}

// Removes entry i (0-based) from a list, freeing it.
void listRemove(const void* slotAddr, uint32_t count, uint32_t i) {
  uint32_t list = rdU32(slotAddr, 0);
  uint32_t n = boundedCount(list, count);
  if (i >= n) return;
  auto* b = static_cast<uint8_t*>(qfeatBlock(list));
  qfeatBlockFree(qfeatBlock(rdU32(b, 4 * i)));
  // Closes the gap: with n = 4 and i = 1, 8 bytes move from offset 8 to offset 4, and the slot at
  // 12 is then cleared. The block is not shrunk, and the caller lowers the count.
  std::memmove(b + 4 * i, b + 4 * (i + 1), 4 * (n - i - 1));
  wrU32(b, 4 * (n - 1), 0);
}

// Frees every entry of a list and the list.
void listFree(void* slotAddr, uint32_t count) {
  uint32_t list = rdU32(slotAddr, 0);
  uint32_t n = boundedCount(list, count);
  if (void* b = qfeatBlock(list))
    for (uint32_t i = 0; i < n; ++i) qfeatBlockFree(qfeatBlock(rdU32(b, 4 * i)));
  freeSlot(slotAddr);
}

void freePositionsAndMoves(lumpStru* l) {
  // Each list is freed before its count is cleared, because listFree needs the count to find the
  // entries. Events and targets are not touched, which lets lumpRelocate use this on its working
  // copy.
  listFree(&l->positions, l->positionCount);
  l->positionCount = 0;
  listFree(&l->moves, l->moveCount);
  l->moveCount = 0;
}

uint32_t moveEvents(const lumpStru* l) {
  uint32_t n = 0, e = lumpEvents(l);
  for (uint32_t i = 0; i < e; ++i)
    if (const event* ev = lumpEventAt(l, i); ev && ev->kind == QFEAT_EVENT_MOVE) ++n;
  return n;
}

bool sameName(const lumpStru* a, const lumpStru* b) {
  // Compares the whole name field and nothing else of the tag, so records that differ only in
  // their type bytes count as the same station.
  return std::memcmp(a->tag.name, b->tag.name, sizeof a->tag.name) == 0;
}

// A move back to position 1: p = resolve(0, move, p) / scale, under version 0.
void backToFirst(const lumpMove* m, point* p) {
  VersionScope v0(0);
  // Undoes a move in the reverse of the order in which it is applied: the forward way scales first
  // and then transforms, so here the transform is taken back before the scale.
  applyXfrmToCoord(QFEAT_POINT, 0, &m->x, 1, p);
  applyScaleToCoord(QFEAT_POINT, 1.0 / m->scale, 1, p);
}

// Common targets of one relocation window [t0, t1): after-means and before-means (the latter
// in first-position coordinates, through the moves `work` holds so far).
int gatherCommon(uint32_t n, const char (*names)[26], const double* times, const point* obs,
                 const lumpStru* l, const lumpStru* work, double t0, double t1,
                 std::vector<point>& after, std::vector<point>& before) {
  const uint8_t* targets = at<uint8_t>(l->targets.entries);
  uint32_t nt = targets ? l->targets.count : 0;
  if (uint32_t have = blockSize(targets); targets && have != UINT32_MAX)
    nt = std::min<uint32_t>(nt, have / QFEAT_OBJLIST_ENTRY);
  // The observations sorted by name (all 26 bytes), each name's in index order: a target's
  // observations are one run, found by binary search, and are visited as a scan would.
  std::vector<uint32_t> byName(n);
  for (uint32_t i = 0; i < n; ++i) byName[i] = i;
  std::stable_sort(byName.begin(), byName.end(), [names](uint32_t a, uint32_t b) {
    return std::memcmp(names[a], names[b], 26) < 0;
  });
  // equal_range compares in both directions, index with entry and entry with index, hence the two
  // overloads.
  struct NameOrder {
    const char (*names)[26];
    bool operator()(uint32_t a, const uint8_t* e) const { return std::memcmp(names[a], e, 26) < 0; }
    bool operator()(const uint8_t* e, uint32_t a) const { return std::memcmp(e, names[a], 26) < 0; }
  };
  auto observationsOf = [&](const uint8_t* entry) {
    return std::equal_range(byName.begin(), byName.end(), entry, NameOrder{names});
  };
  std::vector<uint32_t> common;
  for (uint32_t t = 0; t < nt; ++t) {
    const uint8_t* entry = targets + t * QFEAT_OBJLIST_ENTRY;
    // The byte behind the 26 name bytes switches the target on; zero leaves it out of the fit.
    if (!entry[26]) continue;
    bool isBefore = false, isAfter = false;
    const auto run = observationsOf(entry);
    for (auto it = run.first; it != run.second; ++it) {
      const uint32_t i = *it;
      // An observation exactly at t0 counts as after the move, and one at t1 or later belongs to
      // neither side.
      if (times[i] < t0) isBefore = true;
      else if (times[i] < t1) isAfter = true;
    }
    if (isBefore && isAfter) common.push_back(t);
  }
  // Three points are the least that fix a placement in space.
  if (common.size() < 3) return QFEAT_TOO_FEW;
  after.assign(common.size(), point{});
  before.assign(common.size(), point{});
  for (size_t k = 0; k < common.size(); ++k) {
    const uint8_t* entry = targets + common[k] * QFEAT_OBJLIST_ENTRY;
    point sa{}, sb{};
    uint32_t na = 0, nb = 0;
    const auto run = observationsOf(entry);
    for (auto it = run.first; it != run.second; ++it) {
      const uint32_t i = *it;
      if (times[i] >= t1) continue;
      point c = obs[i];
      // Averaging is done on Cartesian coordinates, because means of angles go wrong where they
      // wrap around. c is a copy, so the caller's observations stay as they are.
      pointSphereToCart(&c);
      if (times[i] >= t0) {
        sa = {sa.x + c.x, sa.y + c.y, sa.z + c.z};
        ++na;
        continue;
      }
      // Position 1 needs no conversion; position p is undone by move p - 2, so position 3 uses
      // move 1. Observations before t0 lie in positions whose moves have already been fitted, so
      // the move still being built is not used here.
      uint32_t pos = lumpPosFromTime(l, times[i]);
      if (pos > 1)
        if (const lumpMove* m = lumpMoveAt(work, pos - 2)) backToFirst(m, &c);
      sb = {sb.x + c.x, sb.y + c.y, sb.z + c.z};
      ++nb;
    }
    // Neither count can be zero, since a target is common only with at least one observation on
    // each side.
    after[k] = {sa.x / na, sa.y / na, sa.z / na};
    before[k] = {sb.x / nb, sb.y / nb, sb.z / nb};
  }
  return QFEAT_OK;
}

// Fits the move that takes first-position points `before` onto `after`: after = resolve(1, m,
// scale * before). Mode 2 fits the scale, mode 4 holds it. 0 or 102.
int fitMove(unsigned mode, const std::vector<point>& after, const std::vector<point>& before,
            xfrm* m, double* scale) {
  fitStru fit{};
  unsigned n = static_cast<unsigned>(after.size());
  int st = pointFitInitialize(mode, 4, n, qfeat_fitMaxIts, 1e-6, after.data(), before.data(),
                              nullptr, nullptr, &fit, m, scale);
  if (st < 0) return QFEAT_NO_CONVERGENCE;
  while (st == 0) st = pointFitImprove(&fit, m, scale);
  // Freed before the status is judged, so a fit that did not converge releases its arrays too.
  pointFitFree(&fit);
  return (st == 1 || st == 3 || st == 4) ? QFEAT_OK : QFEAT_NO_CONVERGENCE;
}

int relocate(uint32_t n, const char (*names)[26], const double* times, const point* obs,
             const lumpStru* l, lumpStru& work) {
  // Builds positions and moves in work while reading the targets from l. work shares l's event
  // list, so lumpSetInitScale finds the temperatures there. On an error work is left half built,
  // and lumpRelocate frees it.
  if (lumpAppendPos(kNone, &work)) return QFEAT_NO_MEMORY;
  lumpSetInitScale(1.0, &work);
  // The 1-based number of the position being built: its entry is k - 1 in the positions and k - 2
  // in the moves, as position 1 has no move.
  uint32_t k = 2;
  const uint32_t ne = lumpEvents(l);
  for (uint32_t e = 0; e < ne; ++e) {
    const event* ev = lumpEventAt(l, e);
    if (!ev || ev->kind != QFEAT_EVENT_MOVE) continue;
    // The window runs from this move to the next one in the list; for the last move its end stays
    // kNone.
    double t0 = ev->time, t1 = kNone;
    for (uint32_t f = e + 1; f < ne; ++f)
      if (const event* nx = lumpEventAt(l, f); nx && nx->kind == QFEAT_EVENT_MOVE) {
        t1 = nx->time;
        break;
      }
    if (lumpAppendPos(kNone, &work) || lumpAppendMove(&work)) return QFEAT_NO_MEMORY;
    std::vector<point> after, before;
    // The vectors in gatherCommon may throw; turning that into a code lets lumpRelocate free the
    // half-built lists.
    try {
      if (int rc = gatherCommon(n, names, times, obs, l, &work, t0, t1, after, before)) return rc;
    } catch (const std::bad_alloc&) {
      return QFEAT_NO_MEMORY;
    }
    lumpPosition* pos = lumpPosAt(&work, k - 1);
    const lumpPosition* first = lumpPosAt(&work, 0);
    lumpMove* move = lumpMoveAt(&work, k - 2);
    double temp = lumpTemperatureAtPos(l, k);
    unsigned mode = 2;
    double scale = 1.0;
    // With a temperature and a coefficient the scale is computed and held in the fit: 25 degrees
    // and 0.00001 give 5 * 0.00001 + 1 = 1.00005. The first scale is a number here, because
    // lumpSetInitScale leaves it none only without a coefficient.
    if (temp != kNone && l->expansion != kNone) {
      mode = 4;
      pos->scale = (temp - 20.0) * l->expansion + 1.0;
      move->scale = pos->scale / first->scale;
      scale = move->scale;
    }
    if (int rc = fitMove(mode, after, before, &move->x, &scale)) return rc;
    // A fitted scale is relative to position 1, so the position's own scale is the product with
    // the first one, or none when the first is none.
    if (mode == 2) {
      move->scale = scale;
      pos->scale = first->scale == kNone ? kNone : first->scale * scale;
    }
    ++k;
  }
  return QFEAT_OK;
}

}  // namespace

namespace qfeat {

uint32_t lumpEvents(const lumpStru* l) { return l ? boundedCount(l->events, l->eventCount) : 0; }
uint32_t lumpPositions(const lumpStru* l) {
  return l ? boundedCount(l->positions, l->positionCount) : 0;
}
uint32_t lumpMoves(const lumpStru* l) { return l ? boundedCount(l->moves, l->moveCount) : 0; }

event* lumpEventAt(const lumpStru* l, uint32_t i) {
  return l ? entryAt<event>(l->events, l->eventCount, i) : nullptr;
}
lumpPosition* lumpPosAt(const lumpStru* l, uint32_t i) {
  return l ? entryAt<lumpPosition>(l->positions, l->positionCount, i) : nullptr;
}
lumpMove* lumpMoveAt(const lumpStru* l, uint32_t i) {
  return l ? entryAt<lumpMove>(l->moves, l->moveCount, i) : nullptr;
}

const lumpMove* lumpMoveFor(const lumpStru* l, condStru c) {
  // Null means that no move applies, as for position 1. At a time, position i maps to move i - 2.
  if (!l) return nullptr;
  uint32_t moves = lumpMoves(l);
  if (c.kind == QFEAT_COND_CURRENT) return moves ? lumpMoveAt(l, moves - 1) : nullptr;
  if (c.kind == QFEAT_COND_AT_TIME) {
    uint32_t i = lumpPosFromTime(l, c.value);
    return i > 1 ? lumpMoveAt(l, i - 2) : nullptr;
  }
  return nullptr;
}

}  // namespace qfeat

extern "C" {

int lumpCreate(const XTAG* tag, lumpStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag) return QFEAT_BAD_ARGUMENT;
  // The list handles and counts are not set here, so the code relies on the allocator handing out
  // zeroed memory. The record starts with one position of scale none and no moves.
  auto* l = static_cast<lumpStru*>(qfeatBlockAlloc(sizeof(lumpStru)));
  if (!l) return QFEAT_NO_MEMORY;
  l->tag = *tag;
  l->byte38 = 0;
  l->state = 4;
  l->expansion = kNone;
  if (lumpAppendPos(kNone, l)) {
    lumpFree(l);
    return QFEAT_NO_MEMORY;
  }
  *out = l;
  int rc = lumpPush(out);
  // A record that cannot be stored is freed again, so the caller gets either a stored record or
  // null.
  if (rc) {
    lumpFree(l);
    *out = nullptr;
  }
  return rc;
}

void lumpFree(lumpStru* l) {
  if (!l) return;
  // Frees what the record owns and then the record, without taking it out of the store;
  // lumpDestroy passes this function to storeDestroy for that.
  listFree(&l->events, l->eventCount);
  l->eventCount = 0;
  freePositionsAndMoves(l);
  objListFree(&l->targets);
  qfeatBlockFree(l);
}

int lumpDestroy(lumpStru* l) { return storeDestroy(lumpStore(), l, lumpFree); }

int lumpID(const lumpStru* l) {
  if (!l) return 0;
  // The 1-based rank among stored records with the same type[1], in store order: for codes A, B, A
  // the third record gets 2.
  int rank = 0;
  for (int32_t i = 0; i < qfeat_numLumps; ++i) {
    const lumpStru* s = qfeat_lump[i];
    if (s->tag.type[1] == l->tag.type[1]) ++rank;
    if (s == l) break;
  }
  return rank;
}

lumpStru* lumpActiveSetAlias(const lumpStru* l) {
  uint8_t code;
  if (!l || !activeSetCode(code)) return nullptr;
  // The code is replaced in a copy of the tag, so l keeps its own.
  XTAG t = l->tag;
  t.type[1] = code;
  return lumpAlias(&t);
}

int sameLump(const lumpStru* a, const lumpStru* b) {
  if (!a || !b) return 0;
  return a == b || sameName(a, b);
}

int lumpEventCreate(uint8_t kind, uint8_t flag, double time, double value, event** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  auto* e = static_cast<event*>(qfeatBlockAlloc(sizeof(event)));
  *out = e;
  if (!e) return QFEAT_NO_MEMORY;
  e->kind = kind;
  e->flag = flag;
  e->time = time;
  e->value = value;
  return QFEAT_OK;
}

int lumpEventPush(event* e, lumpStru* l) {
  if (!e || !l) return QFEAT_BAD_ARGUMENT;
  uint32_t n = lumpEvents(l);
  // On success the record owns the event; on failure it stays with the caller. Events go to the
  // end unsorted, so they must be pushed in time order for lumpPosFromTime to work.
  if (!listAppend(&l->events, n, e)) return QFEAT_NO_MEMORY;
  l->eventCount = n + 1;
  return QFEAT_OK;
}

int lumpEventPop(event* e, lumpStru* l) {
  if (!e || !l) return QFEAT_OK;
  uint32_t n = lumpEvents(l);
  for (uint32_t i = 0; i < n; ++i)
    if (lumpEventAt(l, i) == e) {
      // This also frees the event, so e must not be used afterwards. An event that is not in the
      // list is neither removed nor freed.
      listRemove(&l->events, n, i);
      l->eventCount = n - 1;
      break;
    }
  return QFEAT_OK;
}

void lumpEventFree(event* e) { qfeatBlockFree(e); }

double lumpEventTime(void) {
  int64_t ms = vorn::clock::epochMs();
  // Rounds down for negative times as well: -1 ms gives second -1 and a rest of 999 ms, which add
  // up to -0.001.
  int64_t s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return static_cast<double>(s) + static_cast<double>(ms - 1000 * s) / 1000.0;
}

void lumpEventTime_ref(double* out) {
  if (out) *out = lumpEventTime();
}

int lumpMoved(double time, lumpStru* l) {
  if (!l) return QFEAT_BAD_ARGUMENT;
  event* e = nullptr;
  if (lumpEventCreate(QFEAT_EVENT_MOVE, 1, time, kNone, &e)) return QFEAT_NO_MEMORY;
  if (lumpEventPush(e, l)) {
    lumpEventFree(e);
    return QFEAT_NO_MEMORY;
  }
  if (lumpAppendPos(kNone, l)) {
    // The record owns the event by now, and popping it frees it, so no lumpEventFree follows as in
    // the branch above.
    lumpEventPop(e, l);  // nothing changes
    return QFEAT_NO_MEMORY;
  }
  return QFEAT_OK;
}

int lumpAppendPos(double scale, lumpStru* l) {
  if (!l) return QFEAT_BAD_ARGUMENT;
  uint32_t n = lumpPositions(l);
  // The record counts positions in 16 bits, so one more would wrap the count to 0.
  if (n >= UINT16_MAX) return QFEAT_NO_MEMORY;
  auto* p = static_cast<lumpPosition*>(qfeatBlockAlloc(sizeof(lumpPosition)));
  if (!p) return QFEAT_NO_MEMORY;
  p->scale = scale;
  if (!listAppend(&l->positions, n, p)) {
    qfeatBlockFree(p);
    return QFEAT_NO_MEMORY;
  }
  l->positionCount = static_cast<uint16_t>(n + 1);
  return QFEAT_OK;
}

int lumpAppendMove(lumpStru* l) {
  if (!l) return QFEAT_BAD_ARGUMENT;
  uint32_t n = lumpMoves(l);
  if (n >= UINT16_MAX) return QFEAT_NO_MEMORY;
  auto* m = static_cast<lumpMove*>(qfeatBlockAlloc(sizeof(lumpMove)));
  if (!m) return QFEAT_NO_MEMORY;
  // A new move starts with the initial transform and scale 1, to be filled in by the fit or by
  // lumpSetInitScale.
  xfrmInitialize(&m->x);
  m->scale = 1.0;
  if (!listAppend(&l->moves, n, m)) {
    qfeatBlockFree(m);
    return QFEAT_NO_MEMORY;
  }
  l->moveCount = static_cast<uint16_t>(n + 1);
  return QFEAT_OK;
}

int lumpDeletePos(int i, lumpStru* l) {
  if (!l) return QFEAT_OK;
  uint32_t n = lumpPositions(l);
  // i is 1-based, and a number out of range is ignored without an error. Later positions move down
  // by one, while the moves stay as they are; keeping both lists in step is up to the caller.
  if (i < 1 || static_cast<uint32_t>(i) > n) return QFEAT_OK;
  listRemove(&l->positions, n, static_cast<uint32_t>(i - 1));
  l->positionCount = static_cast<uint16_t>(n - 1);
  return QFEAT_OK;
}

int lumpDeleteMove(int i, lumpStru* l) {
  if (!l) return QFEAT_OK;
  uint32_t n = lumpMoves(l);
  if (i < 1 || static_cast<uint32_t>(i) > n) return QFEAT_OK;
  listRemove(&l->moves, n, static_cast<uint32_t>(i - 1));
  l->moveCount = static_cast<uint16_t>(n - 1);
  return QFEAT_OK;
}

uint32_t lumpPosFromTime(const lumpStru* l, double t) {
  uint32_t pos = 1, n = lumpEvents(l);
  for (uint32_t i = 0; i < n; ++i) {
    const event* e = lumpEventAt(l, i);
    if (!e) continue;
    // Stops at the first event not earlier than t, so the list must be in time order. With moves
    // at 10 and 20, time 10 is still position 1, time 15 is position 2 and time 25 is position 3.
    if (e->time >= t) break;
    if (e->kind == QFEAT_EVENT_MOVE) ++pos;
  }
  return pos;
}

double lumpTemperatureAtPos(const lumpStru* l, uint32_t i) {
  if (!l || i < 1) return kNone;
  uint32_t n = lumpEvents(l), idx = 0, moves = 0;
  // Skips to the event right behind the move that led to position i; for position 1 that is the
  // first event. In the list temperature 21, move, temperature 25, position 2 gives 25.
  while (moves < i - 1 && idx < n) {
    const event* e = lumpEventAt(l, idx++);
    if (e && e->kind == QFEAT_EVENT_MOVE) ++moves;
  }
  // None when there are too few moves or nothing follows the last one; another kind of event in
  // that place also gives none.
  if (moves < i - 1 || idx >= n) return kNone;
  const event* e = lumpEventAt(l, idx);
  return e && e->kind == QFEAT_EVENT_TEMPERATURE ? e->value : kNone;
}

void lumpTemperatureAtPos_ref(const lumpStru* l, uint32_t i, double* out) {
  if (out) *out = lumpTemperatureAtPos(l, i);
}

int lumpSetTCE(double coefficient, const lumpStru* l) {
  if (!l) return QFEAT_OK;
  // Sets the coefficient in each stored record of that name, whatever its set. Scales are not
  // recomputed here; lumpSetInitScale does that.
  for (int32_t i = 0; i < qfeat_numLumps; ++i)
    if (sameName(qfeat_lump[i], l)) qfeat_lump[i]->expansion = coefficient;
  return QFEAT_OK;
}

void lumpSetInitScale(double scale, lumpStru* l) {
  if (!l) return;
  const uint32_t n = lumpPositions(l);
  lumpPosition* first = lumpPosAt(l, 0);
  if (!first) return;
  const double e = l->expansion;
  // The temperature of position 1 goes before the given scale, which is used only when there is
  // none. A temperature without a coefficient gives none.
  if (double t1 = lumpTemperatureAtPos(l, 1); t1 != kNone)
    first->scale = e == kNone ? kNone : (t1 - 20.0) * e + 1.0;
  else
    first->scale = scale;
  // A later position without a usable temperature inherits the scale before it. With a coefficient
  // of 0.00001 and temperatures 20, none and 30 the scales are 1, 1 and 1.0001. Move scales are
  // relative to position 1, not to the previous position, as in relocate.
  for (uint32_t i = 2; i <= n; ++i) {
    lumpPosition* p = lumpPosAt(l, i - 1);
    const lumpPosition* prev = lumpPosAt(l, i - 2);
    double t = lumpTemperatureAtPos(l, i);
    p->scale = (e == kNone || t == kNone) ? prev->scale : (t - 20.0) * e + 1.0;
    if (lumpMove* m = lumpMoveAt(l, i - 2)) {
      // Both scales none: no change; one of them none: none.
      if (p->scale == kNone && first->scale == kNone)
        m->scale = 1.0;
      else if (p->scale == kNone || first->scale == kNone)
        m->scale = kNone;
      else
        m->scale = p->scale / first->scale;
    }
  }
}

int lumpRelocationInProgress(const lumpStru* l) {
  if (!l) return 0;
  // A settled record has one position more than it has move events; fewer means a move was
  // recorded without its new position.
  return lumpPositions(l) <= moveEvents(l) ? 1 : 0;
}

int obsToStation(const gentStru* from, const gentStru* station, point* p) {
  // The same frame needs no conversion and succeeds before p is even checked. On an error p stays
  // unchanged.
  if (from == station) return QFEAT_OK;
  if (!p) return QFEAT_BAD_ARGUMENT;
  xfrm x;
  int rc = xfrmBetweenFrames(from, station, {QFEAT_COND_CURRENT, kNone}, &x);
  if (rc == QFEAT_OK) pointResolve(0, &x, p);
  return rc;
}

int lobsToStation(const gentStru* from, const gentStru* station, vector* v) {
  if (from == station) return QFEAT_OK;
  if (!v) return QFEAT_BAD_ARGUMENT;
  xfrm x;
  int rc = xfrmBetweenFrames(from, station, {QFEAT_COND_CURRENT, kNone}, &x);
  if (rc == QFEAT_OK) {
    // A direction has no place, so only the rotation is applied, and the result is brought back to
    // unit length.
    vectorResolve(0, &x.r, v);
    vectorNormalize(v);
  }
  return rc;
}

void obsToCurrent(const lumpStru* l, uint32_t i, point* p) {
  uint32_t moves = lumpMoves(l);
  // The last position is moves + 1 and already current, so it is left alone, like numbers out of
  // range.
  if (!p || i < 1 || i > moves) return;
  VersionScope v0(0);
  // Goes through position 1, because each move is stored relative to it. With two moves, a point
  // of position 2 is taken back through move 0 and forward through move 1; the scale comes before
  // the transform, as in the fit.
  if (i > 1) backToFirst(lumpMoveAt(l, i - 2), p);
  const lumpMove* last = lumpMoveAt(l, moves - 1);
  applyScaleToCoord(QFEAT_POINT, last->scale, 1, p);
  applyXfrmToCoord(QFEAT_POINT, 1, &last->x, 1, p);
}

void losToCurrent(const lumpStru* l, uint32_t i, vector* v) {
  uint32_t moves = lumpMoves(l);
  if (!v || i < 1 || i > moves) return;
  VersionScope v0(0);
  // The same road as obsToCurrent, without scales, which do not change a direction.
  if (i > 1) applyXfrmToCoord(QFEAT_VECTOR, 0, &lumpMoveAt(l, i - 2)->x, 1, v);
  applyXfrmToCoord(QFEAT_VECTOR, 1, &lumpMoveAt(l, moves - 1)->x, 1, v);
}

int lumpRelocate(uint32_t n, const char names[][26], const double times[],
                 const point observations[], lumpStru* l) {
  if (!l || (n && (!names || !times || !observations))) return QFEAT_BAD_ARGUMENT;
  // Work on a copy whose positions and moves are rebuilt; the events stay L's.
  lumpStru work = *l;
  // The copied handles are cleared first, as appending would otherwise resize and free l's own
  // lists.
  work.positions = 0;
  work.positionCount = 0;
  work.moves = 0;
  work.moveCount = 0;
  int rc = relocate(n, names, times, observations, l, work);
  if (rc) {
    // Only the rebuilt lists are freed: the events and targets in work are still l's. l itself has
    // not been changed yet.
    freePositionsAndMoves(&work);
    return rc;
  }
  // The old lists go before their handles are overwritten. l then owns the new ones, so work is
  // dropped without freeing anything.
  freePositionsAndMoves(l);
  l->positions = work.positions;
  l->positionCount = work.positionCount;
  l->moves = work.moves;
  l->moveCount = work.moveCount;
  l->state = 4;
  return QFEAT_OK;
}

}  // extern "C"
