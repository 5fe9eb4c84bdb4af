// Coordinates: the road that brings any entity's data into any frame under any condition,
// across station positions and coordinate sets, and the operations that re-parent, rotate,
// translate and normalise entities.
#include <algorithm>
#include <vector>

#include "geom.h"
#include "pbloid_data.h"

using namespace qfeat;

namespace {

// Longest parent chain walked; a longer one is a loop.
constexpr int kMaxDepth = 4096;

// These types hold g->count elements in a row, so their size and their loops follow the count.
bool elementwise(uint8_t type) { return type == QFEAT_CURVE || type == QFEAT_VALUED_CURVE; }

// Bytes of g's data that the road carries: the fixed part (count elements for 14 and 92 with
// the 72-byte tail from version 1 on). Other types hold one record whatever the count says.
uint32_t roadBytes(uint8_t type, uint32_t count) {
  // Computed in 64 bits so that a large count cannot wrap; the result is capped at UINT32_MAX.
  // With 24-byte elements and a count of 10 this gives 240 bytes at version 0 and 312 at other
  // versions.
  uint64_t n = gentleSize(type);
  if (elementwise(type)) {
    n *= count;
    if (version() != 0) n += 72;
  } else if (count == 0) {
    n = 0;
  }
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// Releases the sub-blocks referenced from a result buffer (types with owned sub-blocks).
void releaseSubBlocks(uint8_t type, const void* out, uint32_t bytes) {
  if (type < 112 || type > 125 || bytes == 0) return;
  // gentFreeData is given a block, while out may be a plain buffer of the caller. The bytes, with
  // the sub-block handles in them, are therefore copied into a temporary block and released
  // through that.
  if (void* tmp = blockDup(nullptr, bytes)) {
    std::memcpy(tmp, out, bytes);
    gentFreeData(type, tmp);
  }
}

// The frame at the top of an entity's tree, or null (no frame, or a loop).
const gentStru* topFrame(const gentStru* g) {
  const gentStru* f = isFrameType(featType(g)) ? g : parentOf(g);
  for (int i = 0; f && i < kMaxDepth; ++i) {
    const gentStru* p = parentOf(f);
    // The climb also stops at a frame whose state is not 4. When both chains meet there, chainXfrm
    // is the one to report it as QFEAT_INCOMPLETE.
    if (f->state != 4 || !p || p == f) return f;
    f = p;
  }
  return nullptr;
}

// Two null stations count as the same, unlike in sameStationName34.
bool sameStation(const lumpStru* a, const lumpStru* b) { return a == b || sameLump(a, b); }

// Station records compared over at most 34 bytes from their names, a zero byte ending early.
bool sameStationName34(const lumpStru* a, const lumpStru* b) {
  if (!a || !b) return false;
  const char* x = a->tag.name;
  const char* y = b->tag.name;
  for (int i = 0; i < 34; ++i) {
    if (x[i] != y[i]) return false;
    if (!x[i]) break;
  }
  return true;
}

// Rescales data in place from the condition of g to c, for an entity that shares its parent's
// station; no movement is involved.
int parentStationStep(uint8_t type, const gentStru* g, condStru c, void* out) {
  const lumpStru* l = stationOf(g);
  const condStru gc = g->condition;
  double factor = 1.0;
  if (!condIsAbsolute(gc) && !condIsAbsolute(c)) {
    if (int rc = diffScaleFromCondition(l, gc, c, &factor)) return rc;
  } else {
    // As soon as one side is absolute, both scales are taken against the absolute reference and
    // divided. With to = 1.5 and from = 1.2 the coordinates grow by 1.25.
    double to = 1.0, from = 1.0;
    if (int rc = absScaleFromCondition(l, c, &to)) return rc;
    if (int rc = absScaleFromCondition(l, gc, &from)) return rc;
    factor = to / from;
  }
  applyScaleToCoord(type, factor, g->count, out);
  return QFEAT_OK;
}

// Data measured from a station other than the parent's: carried from the position of g's
// condition back to the first position and on to the position of c.
int movedStationStep(uint8_t type, const gentStru* g, condStru c, void* out) {
  const lumpStru* l = stationOf(g);
  const condStru gc = g->condition;
  // Positions are tied to relative conditions, so an absolute one has no move to follow. gentCoord
  // watches for this code and tries again through the current condition.
  if (condIsAbsolute(gc) || condIsAbsolute(c)) return QFEAT_MOVED_CONDITION;
  const lumpMove* back = lumpMoveFor(l, gc);
  const lumpMove* forth = lumpMoveFor(l, c);
  // Going back and forth through the same move would cancel out, so both are dropped and just the
  // scale remains.
  if (back == forth) back = forth = nullptr;
  // Direction 0 undoes the move and direction 1 below applies one. The scale has to come between
  // them, while the data is at the first position, because scaling and moving do not commute.
  if (back) applyXfrmToCoord(type, 0, &back->x, g->count, out);
  double factor = 1.0;
  int rc = diffScaleFromCondition(l, gc, c, &factor);
  if (rc == QFEAT_OK) applyScaleToCoord(type, factor, g->count, out);
  if (forth) applyXfrmToCoord(type, 1, &forth->x, g->count, out);
  return rc;
}

// A = A after the inverted placements up the chain from f.
int chainXfrm(const gentStru* f, condStru c, xfrm* a) {
  // The caller passes an initialised transform; each round adds one more level, from f up to the
  // root.
  for (int i = 0; i < kMaxDepth; ++i) {
    if (!isFrameType(featType(f))) return QFEAT_BAD_ENTITY;
    if (f->state != 4) return QFEAT_INCOMPLETE;
    xfrm t;
    // Needed because gentCoordInParent writes no data for a frame whose count is 0; t then keeps
    // this initial value instead of random bytes.
    xfrmInitialize(&t);
    if (int rc = gentCoordInParent(f, c, &t)) return rc;
    xfrmInvert(&t);
    xfrmTimesEquals(0, &t, a);
    const gentStru* p = parentOf(f);
    // A frame without a parent or with itself as parent is the root, and its own placement has
    // been included by then.
    if (!p || p == f) return QFEAT_OK;
    f = p;
  }
  return QFEAT_NO_FRAME_PATH;
}

int coordSameSet(uint8_t type, const gentStru* g, const gentStru* frame, condStru c,
                 void* out) {
  // By now the data is expressed in the parent. An entity without a parent serves as its own
  // starting frame.
  const gentStru* src = parentOf(g) ? parentOf(g) : g;
  xfrm x;
  if (int rc = xfrmBetweenFrames(src, frame, c, &x)) return rc;
  applyXfrmToCoord(type, 0, &x, g->count, out);
  return QFEAT_OK;
}

// Goes in three legs: from the parent to the datum's frame for the set of g, by scale into the
// other set, then from that set's datum frame to the target. The two datum frames are taken to
// coincide, so the middle leg is a scale alone: (10, 0, 0) with s = 1.02 is read as (10.2, 0, 0)
// in b.
int coordAcrossSets(uint8_t type, const gentStru* g, const gentStru* frame, const datum* d,
                    condStru c, void* out) {
  // Only this road needs the datum; coordSameSet never looks at it.
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  const gentStru* a = frame_Datum(setOf(g), d);
  const gentStru* b = frame_Datum(setOf(frame), d);
  if (!a || !b) return QFEAT_NO_FRAME_PATH;
  const gentStru* src = parentOf(g) ? parentOf(g) : g;
  xfrm x;
  if (int rc = xfrmBetweenFrames(src, a, c, &x)) return rc;
  applyXfrmToCoord(type, 0, &x, g->count, out);
  double s = 1.0;
  if (int rc = diffScaleBetweenSets(stationOf(a), stationOf(b), c, &s)) return rc;
  applyScaleToCoord(type, s, g->count, out);
  if (int rc = xfrmBetweenFrames(b, frame, c, &x)) return rc;
  applyXfrmToCoord(type, 0, &x, g->count, out);
  return QFEAT_OK;
}

int coordOnce(uint8_t type, const gentStru* g, const gentStru* frame, const datum* d,
              condStru c, void* out) {
  // On failure this call has already freed what it copied, so nothing is released here. After it
  // succeeds out owns the sub-blocks, and a later failure must release them.
  if (int rc = gentCoordInParent(g, c, out)) return rc;
  int rc = setOf(g) == setOf(frame) ? coordSameSet(type, g, frame, c, out)
                                    : coordAcrossSets(type, g, frame, d, c, out);
  if (rc) releaseSubBlocks(type, out, roadBytes(type, g->count));
  return rc;
}

line axisLine(const uint8_t* buf) {
  // Copied bytewise because the buffer is an array of bytes.
  line l;
  std::memcpy(&l, buf, sizeof l);
  return l;
}

void rotateRows(struct trig t, const uector& axis, xfrm* x) {
  for (int i = 0; i < 3; ++i) {
    // Each row of the matrix is one axis of the placement, so the rows are turned as vectors,
    // without the line's point playing a part.
    vector v{x->r.m[i][0], x->r.m[i][1], x->r.m[i][2]};
    vectorRotate(t, &axis, &v);
    x->r.m[i][0] = v.x;
    x->r.m[i][1] = v.y;
    x->r.m[i][2] = v.z;
  }
}

// Rotates a placement about a line: its axes and its origin.
void rotatePlacement(struct trig t, const line& l, xfrm* x) {
  rotateRows(t, l.u, x);
  pointRotate(t, &l.p, &l.u, &x->t);
}

}  // namespace

extern "C" {

gentStru* frame_Datum(uint8_t setCode, const datum* d) {
  if (!validDatum(d)) return nullptr;
  const void* list = qfeatBlock(d->entities);
  if (!list) return nullptr;
  // A negative count is treated as an empty list. The count is also held to the whole 4-byte
  // handles in the block: 10 bytes allow two entries. UINT32_MAX as a block size sets no such
  // limit.
  uint32_t n = qfeat_numSets < 0 ? 0 : static_cast<uint32_t>(qfeat_numSets);
  if (uint32_t have = blockSize(list); have != UINT32_MAX && n > have / 4) n = have / 4;
  for (uint32_t i = 0; i < n; ++i) {
    gentStru* f = at<gentStru>(rdU32(list, 4 * i));
    // Empty slots are passed over, and the first frame of the set wins.
    if (f && setOf(f) == setCode) return f;
  }
  return nullptr;
}

// Writes the data of g under condition c, in the coordinates of its parent. The buffer must hold
// roadBytes bytes. Without a parent the data comes out as stored and c has no effect.
int gentCoordInParent(const gentStru* g, condStru c, void* out) {
  if (!g || !out) return QFEAT_BAD_ENTITY;
  const uint8_t type = featType(g);
  const uint32_t bytes = roadBytes(type, g->count);
  void* copy = nullptr;
  if (bytes) {
    const void* data = qfeatBlock(g->data);
    if (!data) return QFEAT_BAD_ENTITY;
    // A deep copy, so that out gets sub-blocks of its own and does not share those of g.
    if (gentDataCopy(type, 1, g->count, data, &copy)) return QFEAT_NO_MEMORY;
    uint32_t have = blockSize(copy);
    // A block shorter than expected is filled up with zeros: 40 bytes present out of 48 leave the
    // last 8 zero.
    std::memcpy(out, copy, have < bytes ? have : bytes);
    if (have < bytes) std::memset(static_cast<uint8_t*>(out) + have, 0, bytes - have);
  }
  int rc = QFEAT_OK;
  if (const gentStru* parent = parentOf(g)) {
    // A frame is turned into a placement before scaling, so the scale acts on its origin as seen
    // in the parent.
    if (isFrameType(type) && bytes >= sizeof(xfrm)) xfrmInvert(xfAt(out, 0));
    rc = sameStation(stationOf(g), stationOf(parent)) ? parentStationStep(type, g, c, out)
                                                      : movedStationStep(type, g, c, out);
  }
  // After a failure the sub-blocks are freed with the copy, so the caller must neither use nor
  // release the handles left in out.
  if (rc == QFEAT_OK)
    qfeatBlockFree(copy);  // its sub-blocks now belong to out
  else
    gentFreeData(type, copy);
  return rc;
}

int xfrmBetweenFrames(const gentStru* from, const gentStru* to, condStru c, xfrm* out) {
  if (!from || !to || !out) return QFEAT_BAD_ENTITY;
  const gentStru* topA = topFrame(from);
  const gentStru* topB = topFrame(to);
  // Frames in different trees have no common coordinates. This comes before the equality shortcut,
  // so a looping chain is refused even when from and to are the same frame.
  if (!topA || topA != topB) return QFEAT_NO_FRAME_PATH;
  if (from == to) {
    xfrmInitialize(out);
    return QFEAT_OK;
  }
  VersionScope v0(0);
  xfrm a, b;
  xfrmInitialize(&a);
  xfrmInitialize(&b);
  if (int rc = chainXfrm(from, c, &a)) return rc;
  if (int rc = chainXfrm(to, c, &b)) return rc;
  // a leads from the first frame to the top and b from the second, so b is inverted to lead down
  // again. With parallel axes, origins at x = 5 and x = 2 in the top frame put the first origin at
  // x = 3 in the second.
  xfrmInvert(&b);
  xfrmTimesEquals(0, &b, &a);
  *out = a;
  return QFEAT_OK;
}

// Works in place and checks just for null pointers; data must really hold count elements for types
// 14 and 92.
void applyXfrmToCoord(uint8_t type, int direction, const xfrm* x, uint32_t count, void* data) {
  if (!x || !data) return;
  switch (type) {
    case 8: circleResolve(direction, x, static_cast<circle*>(data)); break;
    case 40: case 63: case 120: case 141: case 142:
      lineResolve(direction, x, static_cast<line*>(data));
      break;
    case 66: planeResolve(direction, x, static_cast<plane*>(data)); break;
    case 94: tubeResolve(direction, x, static_cast<tube*>(data)); break;
    case 28: case 29: case 64: case 136: xfrmResolve(direction, x, xfAt(data, 0)); break;
    case 69: pointResolve(direction, x, ptAt(data, 0)); break;
    case 85: sphereResolve(direction, x, static_cast<sphere*>(data)); break;
    // A direction has no position, so it takes the rotation without the translation.
    case 99: vectorResolve(direction, &x->r, ptAt(data, 0)); break;
    case 14:
      for (uint32_t i = 0; i < count; ++i) pointResolve(direction, x, ptAt(data, 24 * i));
      break;
    case 92:
      // Elements are 32 bytes apart, and the 8 bytes after each point stay as they are.
      for (uint32_t i = 0; i < count; ++i) pointResolve(direction, x, ptAt(data, 32 * i));
      break;
    default: break;
  }
  // The graphics part has its own local frame, which must follow the geometry or the two would
  // drift apart.
  if (xfrm* f = aliasGraphicsLocalFrame(type, data)) xfrmResolve(direction, x, f);
}

int gentCoord(uint8_t type, const gentStru* g, const gentStru* frame, const datum* d,
              condStru c, void* out) {
  if (!validGent(g)) return QFEAT_BAD_ENTITY;
  if (featType(g) != type) return QFEAT_WRONG_TYPE;
  if (!validFrame(frame) && !validStation(frame)) return QFEAT_BAD_ENTITY;
  if (g->state < 4) return QFEAT_INCOMPLETE;
  if (!out) return QFEAT_BAD_ARGUMENT;
  int rc = coordOnce(type, g, frame, d, c, out);
  // The second attempt needs both stations to have the same name. It starts afresh from the data
  // of g, so nothing of the failed first one remains. If the condition of g itself is the absolute
  // one, it fails in the same way.
  if (rc == QFEAT_MOVED_CONDITION && condIsAbsolute(c) &&
      sameStationName34(stationOf(g), stationOf(frame))) {
    // Read under the current position, then bring the current position's scale to c.
    const condStru current{QFEAT_COND_CURRENT, kNone};
    rc = coordOnce(type, g, frame, d, current, out);
    if (rc == QFEAT_OK) {
      // Both scales are absolute, so their ratio leads from the current condition to c: 1.25 and
      // 1.5 give a factor of 1.2.
      double s13 = 1.0, sc = 1.0;
      rc = absScaleFromCondition(stationOf(g), current, &s13);
      if (rc == QFEAT_OK) rc = absScaleFromCondition(stationOf(g), c, &sc);
      if (rc == QFEAT_OK) applyScaleToCoord(type, sc / s13, g->count, out);
    }
  }
  return rc;
}

// The type argument is ignored in favour of the type of g, hence the null test before featType.
int gentCoord_2(uint8_t, const gentStru* g, const gentStru* frame, const datum* d, condStru c,
                void* out) {
  if (!g) return QFEAT_BAD_ENTITY;
  int rc = gentCoord(featType(g), g, frame, d, c, out);
  if (rc) return rc;
  uint8_t active;
  if (!activeSetCode(active)) return QFEAT_OK;
  // The extra scale applies when neither side belongs to the active set and c is relative. It
  // leads from the station of g to its alias in the active set.
  if (setOf(g) != active && setOf(frame) != active && !condIsAbsolute(c)) {
    const lumpStru* l = stationOf(g);
    double s = 1.0;
    if ((rc = diffScaleBetweenSets(l, lumpActiveSetAlias(l), c, &s))) return rc;
    applyScaleToCoord(featType(g), s, g->count, out);
  }
  return QFEAT_OK;
}

int coordInputParam(uint8_t setCode, const gentStru* input, const datum* d, gentStru** frame,
                    lumpStru** station, condStru* cond) {
  if (!frame || !station || !cond) return QFEAT_BAD_ARGUMENT;
  if (!input || !parentOf(input)) return QFEAT_BAD_ENTITY;
  gentStru* parent = parentOf(input);
  // When the parent is already in the wanted set, its frame and the input's own station serve
  // directly. Otherwise both must be found in the other set, and the outputs are written after
  // both searches succeed.
  if (setOf(parent) != setCode) {
    gentStru* f = frame_Datum(setCode, d);
    if (!f) return QFEAT_NO_FRAME_PATH;
    const lumpStru* own = stationOf(input);
    if (!own) return QFEAT_NO_STATION;
    // A copy of the tag, so that changing the set code leaves the input's station record alone.
    XTAG t = own->tag;
    t.type[1] = setCode;
    lumpStru* l = lumpAlias(&t);
    if (!l) return QFEAT_NO_STATION;
    *frame = f;
    *station = l;
  } else {
    *frame = parent;
    *station = stationOf(input);
  }
  *cond = {QFEAT_COND_CURRENT, kNone};
  return QFEAT_OK;
}

// Re-expresses g in frame under c and makes frame its parent. The new data is built completely
// before g is touched, so each error return leaves g as it was.
int gentResolve(gentStru* frame, const datum* d, condStru c, gentStru* g) {
  if (!validGent(frame) || !validGent(g)) return QFEAT_BAD_ENTITY;
  const uint8_t type = featType(g);
  // A frame cannot move under itself or one of its own descendants.
  if (!validParent(g, frame)) return QFEAT_NO_STATION;
  const uint32_t size = gentDataSize(g);
  void* buf = qfeatBlockAlloc(size);
  if (!buf) return QFEAT_NO_MEMORY;
  if (int rc = gentCoord(type, g, frame, d, c, buf)) {
    qfeatBlockFree(buf);  // the road released what it had copied
    return rc;
  }
  // Frame data is stored as the inverse of the placement that the road delivers, so it is turned
  // back before being stored.
  if (isFrameType(type) && size >= sizeof(xfrm)) xfrmInvert(xfAt(buf, 0));
  // The road gives the paraboloid part only; a profiled paraboloid keeps its tail.
  if (type == QFEAT_PARABOLOID) pbloidCopyTail(qfeatBlock(g->data), buf);
  void* fresh = nullptr;
  if (g->count && gentDataCopy(type, 1, g->count, buf, &fresh)) {
    gentFreeData(type, buf);
    return QFEAT_NO_MEMORY;  // g unchanged
  }
  // The old data goes only once its replacement exists. Data, parent, condition, set code and
  // station describe one another and must change together.
  if (void* old = qfeatBlock(g->data)) gentFreeData(type, old);
  g->data = qfeatHandleOf(fresh);
  g->parent = qfeatHandleOf(frame);
  g->condition = c;
  g->tag.type[2] = setOf(frame);
  lumpStru* l = nullptr;
  if (const lumpStru* own = stationOf(g)) {
    XTAG t = own->tag;
    t.type[1] = setOf(frame);
    l = lumpAlias(&t);
  }
  g->station = qfeatHandleOf(l);
  // The fresh copy has its own sub-blocks, so the buffer can be released together with those it
  // holds.
  gentFreeData(type, buf);
  return QFEAT_OK;
}

int gentRotate(const gentStru* axis, const valu* angle, const datum* d, gentStru* g) {
  if (!validValu(angle) || angle->tag.type[1] != 2) return QFEAT_BAD_ARGUMENT;
  if (!validGent(g) || !validGent(axis)) return QFEAT_BAD_ENTITY;
  if (axis->state != 4 || angle->state != 4) return QFEAT_INCOMPLETE;
  const uint8_t type = featType(g);
  void* data = qfeatBlock(g->data);
  if (!data) return QFEAT_BAD_ENTITY;
  const struct trig t = trig(angle->value);
  line l;
  {
    VersionScope v0(0);
    // At least a whole line is reserved because axisLine reads that much. gentCoord refuses an
    // axis of another type.
    std::vector<uint8_t> buf(std::max<uint32_t>(gentDataSize(axis), sizeof(line)));
    // The axis is brought into the parent frame of g under the condition of g, so it and the data
    // below share one coordinate system.
    if (int rc = gentCoord(QFEAT_LINE, axis, parentOf(g), d, g->condition, buf.data()))
      return rc;
    l = axisLine(buf.data());
    auto rotPoint = [&](uint32_t off) {
      // Data too short for the field is skipped without an error. The 64-bit sum keeps a large
      // offset from wrapping.
      if (room(data, off + 24ull)) pointRotate(t, &l.p, &l.u, ptAt(data, off));
    };
    auto rotVector = [&](uint32_t off) {
      if (room(data, off + 24ull)) vectorRotate(t, &l.u, ptAt(data, off));
    };
    switch (type) {
      case 28: case 136:
        if (room(data, sizeof(xfrm))) {
          xfrm* x = xfAt(data, 0);
          // These types store the inverse of their placement. It is inverted to expose the axes
          // and origin, rotated, and inverted back.
          xfrmInvert(x);
          rotatePlacement(t, l, x);
          xfrmInvert(x);
        }
        break;
      case 29: case 64:  // stored as placements
        if (room(data, sizeof(xfrm))) rotatePlacement(t, l, xfAt(data, 0));
        break;
      case 8: case 40: case 63: case 66: case 94: case 120: case 141: case 142:
        // These types all begin with a point at byte 0 followed by a direction or normal at byte
        // 24.
        rotPoint(0);
        rotVector(24);
        break;
      case 14:
        for (uint32_t i = 0; i < g->count; ++i) rotPoint(24 * i);
        break;
      case 92:
        for (uint32_t i = 0; i < g->count; ++i) rotPoint(32 * i);
        break;
      case 69: case 85: rotPoint(0); break;
      case 99: rotVector(0); break;
      default: break;
    }
  }
  // Stands after the version hold has ended, so the caller's version decides; l was declared
  // outside the braces for this use.
  if (version() != 0)
    if (xfrm* f = aliasGraphicsLocalFrame(type, data)) rotatePlacement(t, l, f);
  return QFEAT_OK;
}

int gentTranslate(const gentStru* direction, const valu* distance, const datum* d,
                  gentStru* g) {
  if (!validGent(direction) || !validGent(g)) return QFEAT_BAD_ENTITY;
  if (!validValu(distance)) return QFEAT_BAD_ARGUMENT;
  const uint8_t type = featType(g);
  // A vector has no position that could move.
  if (type == QFEAT_VECTOR) return QFEAT_WRONG_TYPE;
  if (direction->state != 4 || distance->state != 4) return QFEAT_INCOMPLETE;
  void* data = qfeatBlock(g->data);
  if (!data) return QFEAT_BAD_ENTITY;
  vector v{};
  double dist = 0.0;
  int rc;
  {
    VersionScope v0(0);
    rc = valuAtCondition(distance, g->condition, &dist);
    if (rc == QFEAT_OK) {
      std::vector<uint8_t> buf(std::max<uint32_t>(gentDataSize(direction), sizeof(vector)));
      // A frame needs the direction in its own axes, since its stored inverse is expressed in
      // them; other entities need it in their parent.
      const gentStru* in = isFrameType(type) ? g : parentOf(g);
      rc = gentCoord(QFEAT_VECTOR, direction, in, d, g->condition, buf.data());
      std::memcpy(&v, buf.data(), sizeof v);
    }
    if (rc == QFEAT_OK) {
      auto move = [&](uint32_t off) {
        if (room(data, off + 24ull)) pointTranslate(dist, &v, ptAt(data, off));
      };
      switch (type) {
        case 28: case 136:
          // Moving the frame forward moves the stored inverse backward. With parallel axes an
          // origin at x = 5 is stored as -5; a move of 2 along X makes it -7, so the origin is at
          // 7.
          if (room(data, sizeof(xfrm))) pointTranslate(-dist, &v, &xfAt(data, 0)->t);
          break;
        case 8: case 40: case 63: case 66: case 69: case 85: case 94: case 120: case 141:
        case 142:
          move(0);
          break;
        case 14:
          for (uint32_t i = 0; i < g->count; ++i) move(24 * i);
          break;
        case 92:
          for (uint32_t i = 0; i < g->count; ++i) move(32 * i);
          break;
        // Byte 72 is the origin, right after the nine doubles of the rotation.
        case 29: case 64: move(72); break;
        default: break;
      }
    }
    // A failed distance or direction lowers the state to 3, so calls that require state 4 refuse g
    // afterwards. The argument errors above return without changing it.
    g->state = rc == QFEAT_OK ? 4 : 3;
  }
  if (rc == QFEAT_OK && version() != 0)
    if (xfrm* f = aliasGraphicsLocalFrame(type, data)) pointTranslate(dist, &v, &f->t);
  return rc;
}

int gentNormalize(gentStru* g) {
  if (!g || g->tag.type[0] != QFEAT_KIND_GENT) return QFEAT_BAD_ENTITY;
  void* data = qfeatBlock(g->data);
  if (!data) return QFEAT_BAD_ENTITY;
  if (g->state < 4) return QFEAT_INCOMPLETE;
  switch (featType(g)) {
    case 8: case 40: case 63: case 66: case 94: case 120: case 141: case 142:
      if (room(data, 48)) vectorNormalize(ptAt(data, 24));
      break;
    case 28: case 136:
      // Each axis is scaled to unit length by itself; the angles between the axes are not
      // corrected.
      if (room(data, 72))
        for (uint32_t off : {0u, 24u, 48u}) vectorNormalize(ptAt(data, off));
      break;
    case 99:
      if (room(data, 24)) vectorNormalize(ptAt(data, 0));
      break;
    default: break;
  }
  return QFEAT_OK;
}

// Here the axis is an index from 0 to 2, not the signed 1 to 3 code of line_Fr. The distance is
// used as stored, without conversion to a condition.
int frameSlide(const valu* distance, int8_t axis, gentStru* frame) {
  if (!distance || axis < 0 || axis > 2) return QFEAT_BAD_ARGUMENT;
  if (!frame || !isFrameType(featType(frame))) return QFEAT_BAD_ENTITY;
  void* data = qfeatBlock(frame->data);
  if (!data || !room(data, sizeof(xfrm))) return QFEAT_BAD_ENTITY;
  xfrm* x = xfAt(data, 0);
  const uector row{x->r.m[axis][0], x->r.m[axis][1], x->r.m[axis][2]};
  // With unrotated axes, axis 1 and a distance of 2.5, an origin of (1, 1, 1) becomes (1, 3.5, 1).
  pointTranslate(distance->value, &row, &x->t);
  return QFEAT_OK;
}

int frame_Xfrm(const xfrm* x, gentStru* frame) {
  if (!x) return QFEAT_BAD_ARGUMENT;
  if (!frame || !isFrameType(featType(frame))) return QFEAT_BAD_ENTITY;
  void* data = qfeatBlock(frame->data);
  if (!data || !room(data, sizeof(xfrm))) return QFEAT_BAD_ENTITY;
  *xfAt(data, 0) = *x;
  // The scale 1.0 goes behind the transform only where the record has room for it.
  if (blockSize(data) != UINT32_MAX && blockSize(data) >= sizeof(xfrm) + 8)
    wrD(data, sizeof(xfrm), 1.0);
  // State 4 marks the frame as complete, which the chain walks above insist on.
  frame->state = 4;
  return QFEAT_OK;
}

}  // extern "C"
