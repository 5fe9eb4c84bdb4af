// Line and plane constructions from points, lines, planes, vectors, tubes and circles.
#include "construct.h"

using namespace qfeat;

namespace {

// The course shared by line_Ci and plane_Ci: the circle's axis read from its stored shape and
// bound to the circle's own frame, station and condition; no datum, no version hold.
uint32_t fromCircleAxis(const gentStru* circ, gentStru* result, uint8_t type) {
  // All checks run before the result is touched, and the first failure decides the code: a bad
  // circle is reported ahead of a bad result, and a circle that is not ready comes last.
  if (!validFeat(circ)) return QFEAT_BAD_ENTITY;
  if (featType(circ) != QFEAT_CIRCLE) return QFEAT_WRONG_TYPE;
  const void* c = qfeatBlock(circ->data);
  // UINT32_MAX is tested by itself because, as the largest unsigned value, it would pass the size
  // comparison. The size must be settled before the two raw copies below read the block.
  if (!c || blockSize(c) == UINT32_MAX || blockSize(c) < sizeof(line)) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = checkFeat(result)) return rc;
  if (uint32_t rc = checkType(result, type, sizeof(line))) return rc;
  if (uint32_t rc = checkReady(circ)) return rc;

  // From here until the shape and binding are in place the result is marked as building; kReady is
  // set only after both.
  result->state = kBuilding;
  point centre;
  uector normal;
  std::memcpy(&centre, c, sizeof centre);
  // The normal follows the centre, whose three doubles take 3 x 8 = 24 bytes.
  std::memcpy(&normal, static_cast<const uint8_t*>(c) + 24, sizeof normal);
  void* out = qfeatBlock(result->data);
  if (type == QFEAT_LINE) {
    line ln;
    lineFromComponents(&centre, &normal, &ln);
    std::memcpy(out, &ln, sizeof ln);
  } else {
    plane pl;
    planeFromComponents(&centre, &normal, &pl);
    std::memcpy(out, &pl, sizeof pl);
  }
  // The coordinates were copied unconverted, so they hold only in the circle's own parent, station
  // and condition, and the result must take over all three.
  bindTo(result, parentOf(circ), stationOf(circ), circ->condition);
  result->state = kReady;
  // Takes the stored block, not the local shape, so it has to follow the memcpy.
  setGraphicsData(type, 0, nullptr, out);
  return QFEAT_OK;
}

}  // namespace

extern "C" {

// The line passes through the midpoint and points from first to second. For (0,0,0) and (4,0,0) it
// gets the point (2,0,0) and the direction (1,0,0). Swapping the inputs reverses the direction.
uint32_t line_2Po(const gentStru* first, const gentStru* second, const datum* d,
                  gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_LINE, sizeof(line), d, {first, second})) return rc;
  Construction k(result);
  point p[2];
  // Both points are brought into one common frame first; subtracting coordinates taken from
  // different frames would give a meaningless direction.
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_POINT, &p[0]}, {second, QFEAT_POINT, &p[1]}}))
    return rc;
  vector u{p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z};
  // A length of zero means that the points coincide and fix no direction.
  if (vectorNormalize(&u) == 0.0) return QFEAT_KERNEL_FAILED;
  // pointBetween overwrites its second argument, so it works on a copy and p[1] still holds the
  // input point for complete() below.
  point mid = p[1];
  pointBetween(&p[0], &mid);
  line ln;
  lineFromComponents(&mid, &u, &ln);
  k.write(&ln, sizeof ln);
  return k.complete(2, p);
}

uint32_t line_2Pl(const gentStru* first, const gentStru* second, const datum* d,
                  gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_LINE, sizeof(line), d, {first, second})) return rc;
  Construction k(result);
  plane a, b;
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_PLANE, &a}, {second, QFEAT_PLANE, &b}}))
    return rc;
  line ln;
  // Any nonzero kernel return ends the call before k.write, so no line is stored; the kernel's own
  // code is not passed on.
  if (lineFromTwoPlanes(&a, &b, &ln) != 0) return QFEAT_KERNEL_FAILED;
  k.write(&ln, sizeof ln);
  return k.complete();
}

uint32_t line_2Li(const gentStru* first, const gentStru* second, const datum* d,
                  gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_LINE, sizeof(line), d, {first, second})) return rc;
  Construction k(result);
  line a, b;
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_LINE, &a}, {second, QFEAT_LINE, &b}}))
    return rc;
  line ln;
  // As in line_2Pl, a nonzero return is turned into the one failure code before anything is
  // written.
  if (lineFromTwoLines(&a, &b, &ln) != 0) return QFEAT_KERNEL_FAILED;
  k.write(&ln, sizeof ln);
  return k.complete();
}

uint32_t line_PoVe(const gentStru* pnt, const gentStru* vec, const datum* d, gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_LINE, sizeof(line), d, {pnt, vec})) return rc;
  Construction k(result);
  point p;
  vector v;
  if (uint32_t rc = k.prepare(d, {{pnt, QFEAT_POINT, &p}, {vec, QFEAT_VECTOR, &v}})) return rc;
  // Scales the direction to unit length, so (0,0,5) becomes (0,0,1). A zero vector has no
  // direction and is refused.
  if (vectorNormalize(&v) == 0.0) return QFEAT_KERNEL_FAILED;
  line ln;
  lineFromComponents(&p, &v, &ln);
  k.write(&ln, sizeof ln);
  return k.complete();
}

uint32_t line_PoTu(uint32_t selector, const gentStru* pnt, const gentStru* tub, const datum* d,
                   gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_LINE, sizeof(line), d, {pnt, tub})) return rc;
  Construction k(result);
  point p;
  tube t;
  if (uint32_t rc = k.prepare(d, {{pnt, QFEAT_POINT, &p}, {tub, QFEAT_TUBE, &t}})) return rc;
  line tangents[2];
  // Only a negative return is a failure here, unlike the two-plane and two-line routines, where
  // any nonzero value is.
  if (lineFromPointAndTube(&p, &t, tangents) < 0) return QFEAT_KERNEL_FAILED;
  // The selector counts from 1, so 2 picks tangents[1].
  if (selector == 1 || selector == 2) k.write(&tangents[selector - 1], sizeof(line));
  return k.complete();
}

// Gives the line through the circle's centre along its normal.
uint32_t line_Ci(const gentStru* circ, gentStru* result) {
  return fromCircleAxis(circ, result, QFEAT_LINE);
}

uint32_t plane_3Po(const gentStru* a, const gentStru* b, const gentStru* c, const datum* d,
                   gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_PLANE, sizeof(plane), d, {a, b, c})) return rc;
  Construction k(result);
  point p[3];
  if (uint32_t rc = k.prepare(d, {{a, QFEAT_POINT, &p[0]},
                                  {b, QFEAT_POINT, &p[1]},
                                  {c, QFEAT_POINT, &p[2]}}))
    return rc;
  plane pl;
  // Three points on one straight line fix no plane; a nonzero kernel return stops the call before
  // the write.
  if (planeFromPoints(&p[0], &p[1], &p[2], &pl) != 0) return QFEAT_KERNEL_FAILED;
  k.write(&pl, sizeof pl);
  // The points are handed on in argument order a, b, c, in the common frame.
  return k.complete(3, p);
}

uint32_t plane_2Pl(const gentStru* first, const gentStru* second, const datum* d,
                   gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_PLANE, sizeof(plane), d, {first, second}))
    return rc;
  Construction k(result);
  plane a, b;
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_PLANE, &a}, {second, QFEAT_PLANE, &b}}))
    return rc;
  plane pl;
  // Nothing is written unless the kernel returns exactly zero.
  if (planeFromTwoPlanes(&a, &b, &pl) != 0) return QFEAT_KERNEL_FAILED;
  k.write(&pl, sizeof pl);
  return k.complete();
}

uint32_t plane_PoVe(const gentStru* pnt, const gentStru* vec, const datum* d,
                    gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_PLANE, sizeof(plane), d, {pnt, vec})) return rc;
  Construction k(result);
  point p;
  vector v;
  if (uint32_t rc = k.prepare(d, {{pnt, QFEAT_POINT, &p}, {vec, QFEAT_VECTOR, &v}})) return rc;
  plane pl;
  // The point fixes the position and the vector the normal of the plane.
  planeFromComponents(&p, &v, &pl);
  k.write(&pl, sizeof pl);
  return k.complete();
}

// The circle's centre and normal become those of the plane, so the result is the plane in which
// the circle lies.
uint32_t plane_Ci(const gentStru* circ, gentStru* result) {
  return fromCircleAxis(circ, result, QFEAT_PLANE);
}

}  // extern "C"
