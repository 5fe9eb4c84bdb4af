// Distances, angles and vectors: value results measured between points, from a surface piece
// and between vectors, and unit vectors from points, vectors and numbers.
#include <memory>

#include "construct.h"

using namespace qfeat;

namespace {

// Upper limit for the angle between a vector and a plane normal at which angle_2Ve treats the two
// as parallel.
constexpr double kTiny = 1e-14;

// Turns the yes/no answer into a result code, so that it fits the same early-return pattern as the
// other checks.
uint32_t checkValue(const valu* v) { return validValu(v) ? QFEAT_OK : QFEAT_BAD_ARGUMENT; }

// A vector result: valid (116), of type 99 with room for it (118).
uint32_t checkVectorResult(const gentStru* result) {
  if (uint32_t rc = checkFeat(result)) return rc;
  return checkType(result, QFEAT_VECTOR, sizeof(vector));
}

}  // namespace

extern "C" {

// The optional reference chooses what is measured. For (0,0,0) and (3,4,12), no reference gives
// the full distance 13, a plane with its normal along z gives 5, and a line along z gives a value
// of magnitude 12.
uint32_t dist_2Po(const gentStru* reference, const gentStru* first, const gentStru* second,
                  const datum* d, valu* result) {
  if (uint32_t rc = checkValue(result)) return rc;
  if (uint32_t rc = checkDatum(d, true)) return rc;
  // A missing reference yields 0, which matches neither branch below and so leads to the plain
  // distance.
  const uint8_t refType = reference ? featType(reference) : 0;
  if (reference) {
    if (!validFeat(reference)) return QFEAT_BAD_ENTITY;
    if (refType != QFEAT_PLANE && refType != QFEAT_LINE) return QFEAT_WRONG_TYPE;
    if (uint32_t rc = checkReady(reference)) return rc;
  }
  if (uint32_t rc = checkReady(first)) return rc;
  if (uint32_t rc = checkReady(second)) return rc;

  Construction k(result);
  point p[2];
  // Only the two points take part in the choice of common frame; the reference is left out of this
  // list.
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_POINT, &p[0]}, {second, QFEAT_POINT, &p[1]}}))
    return rc;
  double value = 0.0;
  if (refType == QFEAT_PLANE) {
    plane s;
    // Copied after prepare, so that the normal arrives in the same frame as the points it is
    // combined with.
    if (uint32_t rc = k.copy(QFEAT_PLANE, reference, &s)) return rc;
    value = distBetweenPoints2D(&s.normal, &p[0], &p[1]);  // within the plane
  } else if (refType == QFEAT_LINE) {
    line l;
    if (uint32_t rc = k.copy(QFEAT_LINE, reference, &l)) return rc;
    value = distBetweenPoints1D(&l.u, &p[0], &p[1]);  // signed, along the direction
  } else {
    value = distBetweenPoints(&p[0], &p[1]);
  }
  return k.completeValue(value);
}

uint32_t dist_PoPatch(const gentStru* pnt, const gentStru* piece, const datum* d,
                      valu* result) {
  // Both features are validated before either type is read.
  if (!validFeat(pnt) || !validFeat(piece)) return QFEAT_BAD_ENTITY;
  if (featType(pnt) != QFEAT_POINT || featType(piece) != QFEAT_SURFACE_PIECE)
    return QFEAT_WRONG_TYPE;
  if (uint32_t rc = checkDatum(d, true)) return rc;
  if (uint32_t rc = checkValue(result)) return rc;
  if (uint32_t rc = checkReady(pnt)) return rc;
  if (uint32_t rc = checkReady(piece)) return rc;
  const void* stored = qfeatBlock(piece->data);
  // The block must hold a whole patch, since sizeof(patch) bytes are copied straight out of it
  // below.
  if (!stored || !room(stored, sizeof(patch))) return QFEAT_BAD_ENTITY;

  Construction k(result);
  // The point leads the common frame here, whereas point_PoPatch lets the piece lead.
  if (uint32_t rc = k.commonFrame(pnt, d)) return rc;
  // The grid as stored, in the piece's own coordinates, placed by its frame in the common frame.
  auto placed = std::make_unique<patch>();
  // Of this converted copy only the frame is used further on.
  if (uint32_t rc = k.copy(QFEAT_SURFACE_PIECE, piece, placed.get())) return rc;
  auto pt = std::make_unique<patch>();
  std::memcpy(pt.get(), stored, sizeof(patch));
  xfrm frame = placed->frame;
  // Replaces just the frame of the stored patch; its other contents stay as they were in the
  // block.
  xfrmCopy(&frame, &pt->frame);
  point p;
  // Whatever code the copy gives, the caller sees QFEAT_TOO_FEW.
  if (k.copy(QFEAT_POINT, pnt, &p)) return QFEAT_TOO_FEW;
  double prm[2] = {0.0, 0.0}, dist = 0.0;
  // Only the distance is kept; the surface parameters and whatever the call leaves in p are
  // dropped.
  if (pointCpaPatch(pt.get(), prm, &dist, &p) < 0) return QFEAT_NO_SOLUTION;
  return k.completeValue(dist);
}

// Without a plane this is the angle in space, with one it is the angle between the projections
// onto that plane. Vectors along (1,0,1) and (0,1,1) are 60 degrees apart in space, but 90 degrees
// apart in a plane with its normal along z.
uint32_t angle_2Ve(const gentStru* pl, const gentStru* first, const gentStru* second,
                   const datum* d, valu* result) {
  if (!validFeat(first) || !validFeat(second)) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = checkDatum(d, true)) return rc;
  if (uint32_t rc = checkValue(result)) return rc;
  if (featType(first) != QFEAT_VECTOR || featType(second) != QFEAT_VECTOR)
    return QFEAT_WRONG_TYPE;
  if (pl) {
    if (!validFeat(pl)) return QFEAT_BAD_ENTITY;
    if (featType(pl) != QFEAT_PLANE) return QFEAT_WRONG_TYPE;
  }
  if (uint32_t rc = checkReady(first)) return rc;
  if (uint32_t rc = checkReady(second)) return rc;

  Construction k(result);
  uector u[2];
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_VECTOR, &u[0]}, {second, QFEAT_VECTOR, &u[1]}}))
    return rc;
  if (!pl) return k.completeValue(angleBetweenUectors(&u[0], &u[1]));
  plane s;
  if (uint32_t rc = k.copy(QFEAT_PLANE, pl, &s)) return rc;  // also the plane's readiness
  // A vector along the normal projects to a single point and leaves no direction to measure from.
  // This test catches vectors pointing the same way as the normal; opposed ones have a large angle
  // and pass on to the 2D routine.
  if (angleBetweenUectors(&s.normal, &u[0]) <= kTiny ||
      angleBetweenUectors(&s.normal, &u[1]) <= kTiny)
    return QFEAT_KERNEL_FAILED;
  // A vector exactly against the normal has no projection: the no-value marker.
  return k.completeValue(angleBetweenUectors2D(&s.normal, &u[0], &u[1]));
}

// The unit vector runs from first to second: (1,1,1) and (1,1,6) give (0,0,1), and the separation
// of 5 is lost.
uint32_t vector_2Po(const gentStru* first, const gentStru* second, const datum* d,
                    gentStru* result) {
  if (uint32_t rc = checkVectorResult(result)) return rc;
  if (uint32_t rc = checkReady(first)) return rc;
  if (uint32_t rc = checkReady(second)) return rc;
  Construction k(result);
  point p[2];
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_POINT, &p[0]}, {second, QFEAT_POINT, &p[1]}}))
    return rc;
  vector v{p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z};
  // Coinciding points give length zero and hence no direction.
  if (vectorNormalize(&v) == 0.0) return QFEAT_KERNEL_FAILED;
  k.write(&v, sizeof v);
  return k.completeWithoutGraphics();
}

uint32_t vector_2Ve(const gentStru* first, const gentStru* second, const datum* d,
                    gentStru* result) {
  if (uint32_t rc = checkVectorResult(result)) return rc;
  if (uint32_t rc = checkReady(first)) return rc;
  if (uint32_t rc = checkReady(second)) return rc;
  Construction k(result);
  uector u[2];
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_VECTOR, &u[0]}, {second, QFEAT_VECTOR, &u[1]}}))
    return rc;
  if (vectorBetween(&u[0], &u[1]) != 0) return QFEAT_KERNEL_FAILED;  // opposite vectors
  // vectorBetween leaves its answer in its second argument, so u[1] is the result and no longer
  // the second input.
  k.write(&u[1], sizeof u[1]);
  return k.completeWithoutGraphics();
}

// The numbers are taken as components in the parent's own coordinates, with no conversion, and
// only their direction is kept: (0,3,4) is stored as (0,0.6,0.8).
uint32_t uector_3Re(double x, double y, double z, const gentStru* parent, gentStru* result) {
  if (!validFrame(parent) && !validStation(parent)) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = checkVectorResult(result)) return rc;
  if (uint32_t rc = checkReady(parent)) return rc;
  // Set before the zero-length test, so a call with three zeros returns with the result still
  // building.
  result->state = kBuilding;
  vector v{x, y, z};
  if (vectorNormalize(&v) == 0.0) return QFEAT_KERNEL_FAILED;
  std::memcpy(qfeatBlock(result->data), &v, sizeof v);
  // The result takes the parent's station and condition as well, because the components are meant
  // in exactly that setting. The ready state follows last.
  bindTo(result, const_cast<gentStru*>(parent), stationOf(parent), parent->condition);
  result->state = kReady;
  return QFEAT_OK;
}

}  // extern "C"
