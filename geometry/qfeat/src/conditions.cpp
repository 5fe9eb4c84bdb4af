// Conditions: the scale a condition gives for a station, relative scales between conditions
// and coordinate sets, the per-type scaling of feature data, and values under a condition.
#include <initializer_list>

#include "geom.h"

using namespace qfeat;

namespace {

// Relative factor of a condition: the scale of the move that leads to its position.
double relativeFactor(const lumpStru* l, condStru c) {
  // A condition with no move behind it counts as 1.0. A move's own scale can be kNone, which
  // diffScaleFromCondition tests for before it divides.
  const lumpMove* m = lumpMoveFor(l, c);
  return m ? m->scale : 1.0;
}

// The n doubles of the block behind a slot (bounded by the block).
void scaleBlock(uint32_t handle, uint64_t n, double s) {
  void* b = qfeatBlock(handle);
  if (!b) return;
  uint32_t have = blockSize(b);
  // A size of UINT32_MAX sets no bound, so n is then taken as passed. Otherwise the whole doubles
  // that fit are the limit: a block of 20 bytes asked for 4 doubles gets 20 / 8 = 2 scaled, and
  // its last 4 bytes stay as they are.
  if (have != UINT32_MAX && n > have / 8) n = have / 8;
  for (uint64_t i = 0; i < n; ++i) mulD(b, static_cast<uint32_t>(8 * i), s);
}

// A block of `rows` slots, each to a block handled by `each`.
template <class Each>
void forRows(uint32_t handle, uint64_t rows, Each each) {
  const void* b = qfeatBlock(handle);
  if (!b) return;
  uint32_t have = blockSize(b);
  // The same bound as in scaleBlock, with 4-byte slots: a block of 10 bytes yields at most two
  // rows.
  if (have != UINT32_MAX && rows > have / 4) rows = have / 4;
  for (uint64_t i = 0; i < rows; ++i) each(rdU32(b, static_cast<uint32_t>(4 * i)));
}

}  // namespace

extern "C" {

// These kinds carry their scale in their own value (a temperature also needs the station's
// expansion), while the position kinds look it up among the station's positions.
// diffScaleFromCondition and valuAtFeatCondition choose their path by this split.
int condIsAbsolute(condStru c) {
  return c.kind == QFEAT_COND_SCALE || c.kind == QFEAT_COND_SCALE_81 ||
         c.kind == QFEAT_COND_TEMPERATURE;
}

int absScaleFromCondition(const lumpStru* l, condStru c, double* scale) {
  if (!scale) return QFEAT_BAD_ARGUMENT;
  switch (c.kind) {
    case QFEAT_COND_SCALE:
    case QFEAT_COND_SCALE_81:
      *scale = c.value;
      return c.value == kNone ? QFEAT_NO_CONDITION_VALUE : QFEAT_OK;
    case QFEAT_COND_TEMPERATURE:
      // Unlike the scale kinds above, which store kNone before failing, this exit leaves *scale as
      // the caller set it. The formula gives 1.0 at a value of 20; with an expansion of 0.00001, a
      // value of 120 gives 100 * 0.00001 + 1.0 = 1.001.
      if (!l || l->expansion == kNone || c.value == kNone) return QFEAT_NO_CONDITION_VALUE;
      *scale = (c.value - 20.0) * l->expansion + 1.0;
      return QFEAT_OK;
    case QFEAT_COND_FIRST:
    case QFEAT_COND_CURRENT:
    case QFEAT_COND_AT_TIME: {
      const lumpPosition* p = nullptr;
      if (l) {
        uint32_t n = lumpPositions(l);
        // Position numbers count from 1 here, while lumpPosAt takes an index from 0. With no
        // positions, the first kind gives 1 > n and the current kind gives 0, so the range test
        // below rejects both and the scale becomes kNone.
        uint32_t i = c.kind == QFEAT_COND_FIRST     ? 1
                     : c.kind == QFEAT_COND_CURRENT ? n
                                                    : lumpPosFromTime(l, c.value);
        if (i >= 1 && i <= n) p = lumpPosAt(l, i - 1);
      }
      *scale = p ? p->scale : kNone;
      return *scale == kNone ? QFEAT_NO_CONDITION_VALUE : QFEAT_OK;
    }
    // Nothing is written to *scale for other kinds, so a caller must preset it, as the functions
    // below do with 1.0.
    default:
      return QFEAT_OK;
  }
}

int diffScaleFromCondition(const lumpStru* l, condStru from, condStru to, double* scale) {
  if (!scale) return QFEAT_BAD_ARGUMENT;
  if (!condIsAbsolute(from) && !condIsAbsolute(to)) {
    // With neither side absolute, the factors of the moves are compared: from 2.0 to 4.0 gives
    // 2.0. A single absolute side sends both through absScaleFromCondition instead, so a relative
    // factor is never divided by an absolute scale.
    double f = relativeFactor(l, from), t = relativeFactor(l, to);
    if (f == kNone || t == kNone) return QFEAT_NO_CONDITION_VALUE;
    *scale = t / f;
    return QFEAT_OK;
  }
  // A kind without a scale (neither absolute nor a position) counts as 1.0.
  double a = 1.0, b = 1.0;
  if (int rc = absScaleFromCondition(l, from, &a)) return rc;
  if (int rc = absScaleFromCondition(l, to, &b)) return rc;
  *scale = b / a;
  return QFEAT_OK;
}

int diffScaleBetweenSets(const lumpStru* a, const lumpStru* b, condStru c, double* scale) {
  if (!scale) return QFEAT_BAD_ARGUMENT;
  double sa = 1.0, sb = 1.0;
  // Station b is asked first, so its code is returned when both fail. The result is b's scale over
  // a's, and swapping the arguments inverts it.
  if (int rc = absScaleFromCondition(b, c, &sb)) return rc;
  if (int rc = absScaleFromCondition(a, c, &sa)) return rc;
  *scale = sb / sa;
  return QFEAT_OK;
}

void applyScaleToCoord(uint8_t type, double s, uint32_t count, void* data) {
  if (!data) return;
  const bool v0 = version() == 0;
  // A graphics curve whose curve-block word is set is left alone. The word exists only from
  // version 1 on: version-0 records end before it.
  auto suppressed = [&](uint32_t off) { return !v0 && room(data, off + 4) && rdU32(data, off); };
  // A field that does not fit in the block is skipped without an error, and the rest of the record
  // is still scaled.
  auto point = [&](uint32_t off) {
    if (room(data, off + 24ull)) scalePoint(ptAt(data, off), s);
  };
  auto dbl = [&](uint32_t off) {
    if (room(data, off + 8ull)) mulD(data, off, s);
  };
  switch (type) {
    case 8:
      // This return leaves the whole function, so the local frame handled after the switch is not
      // scaled either.
      if (suppressed(200)) return;
      point(0);
      dbl(48);
      break;
    case 14:
      for (uint32_t i = 0; i < count; ++i) point(24 * i);
      break;
    case 28: case 29: case 64: case 136:
      point(72);
      break;
    case 40:
      if (suppressed(184)) return;
      // Fields under this test are left alone while a Construction holds the version at 0.
      if (!v0) dbl(144);
      point(0);
      break;
    case 63:
      point(0);
      dbl(48);
      if (!v0) dbl(152);
      break;
    case 66:
      point(0);
      if (!v0) {
        dbl(144);
        dbl(152);
      }
      break;
    case 69:
      point(0);
      break;
    case 85:
      point(0);
      dbl(24);
      break;
    case 92:
      // Elements lie 32 bytes apart; the point in the first 24 is scaled and the last 8 bytes keep
      // their value.
      for (uint32_t i = 0; i < count; ++i) point(32 * i);
      break;
    case 94:
      point(0);
      dbl(48);
      if (!v0) dbl(152);
      break;
    case 112: {
      uint64_t b = rdU32(data, 16), d = rdU32(data, 48);
      // Each of the three slots leads to b row handles, and each row to d doubles: b = 3 and d = 5
      // scale up to 3 * 3 * 5 = 45 numbers.
      for (uint32_t off : {72u, 76u, 80u})
        forRows(rdU32(data, off), b, [&](uint32_t h) { scaleBlock(h, d, s); });
      break;
    }
    case 113: {
      if (suppressed(192)) return;
      uint64_t b = rdU32(data, 20);
      for (uint32_t off : {44u, 48u, 52u}) scaleBlock(rdU32(data, off), b, s);
      break;
    }
    case 114: {
      if (suppressed(160)) return;
      uint64_t n = rdU32(data, 12);
      for (uint32_t off : {20u, 24u, 28u})
        forRows(rdU32(data, off), n, [&](uint32_t h) { scaleBlock(h, 4, s); });
      break;
    }
    case 116:
      point(4);
      break;
    case 119: {
      uint64_t m = rdU32(data, 8), n = rdU32(data, 12);
      // One level deeper than the cases above: a slot, m rows, n handles in each row, then 16
      // doubles behind each handle.
      for (uint32_t off : {24u, 28u, 32u})
        forRows(rdU32(data, off), m, [&](uint32_t row) {
          forRows(row, n, [&](uint32_t h) { scaleBlock(h, 16, s); });
        });
      break;
    }
    case 120:
      point(0);
      if (!v0) {
        dbl(152);
        dbl(160);
        dbl(168);
      }
      break;
    case 121: case 123:
      if (suppressed(160)) return;
      dbl(0);
      dbl(8);
      break;
    case 122:
      if (suppressed(152)) return;
      dbl(0);
      break;
    case 125: {
      uint64_t n = rdU32(data, 0);
      for (uint32_t off : {4u, 8u, 12u, 28u}) scaleBlock(rdU32(data, off), n, s);
      break;
    }
    case 141: case 142:
      point(0);
      dbl(48);
      dbl(56);
      if (!v0) dbl(160);
      break;
    default:
      break;
  }
  // A uniform scale moves the frame's origin but does not turn its axes, so the translation alone
  // is scaled.
  if (xfrm* f = aliasGraphicsLocalFrame(type, data)) scalePoint(&f->t, s);
}

int valuAtCondition(const valu* v, condStru c, double* out) {
  if (!v || !out) return QFEAT_BAD_ARGUMENT;
  double factor = 1.0;
  // The factor is resolved before the type is looked at, so types 2 and 11 also fail when a
  // condition has no scale, although their value is passed on unscaled.
  if (int rc = diffScaleFromCondition(at<lumpStru>(v->station), v->condition, c, &factor))
    return rc;
  uint8_t type = v->tag.type[1];
  *out = (type == 2 || type == 11) ? v->value : v->value * factor;
  return QFEAT_OK;
}

int valuAtFeatCondition(const gentStru* feature, const valu* v, condStru c, double* out) {
  if (!feature || !v || !out) return QFEAT_BAD_ARGUMENT;
  if (int rc = valuAtCondition(v, c, out)) return rc;
  // valuAtCondition worked with the value's own station, so a feature of another coordinate set
  // needs the ratio between the stations taken out. If the scale under c is 2.0 for the feature's
  // station and 4.0 for the value's, s is 4.0 / 2.0 = 2.0 and 10 becomes 5. When the ratio fails,
  // *out already holds the first step's number, so the return code decides whether it may be used.
  if (condIsAbsolute(v->condition) && !condIsAbsolute(c) && setOf(feature) != v->tag.type[2]) {
    double s = 1.0;
    if (int rc = diffScaleBetweenSets(stationOf(feature), at<lumpStru>(v->station), c, &s))
      return rc;
    *out /= s;
  }
  return QFEAT_OK;
}

}  // extern "C"
