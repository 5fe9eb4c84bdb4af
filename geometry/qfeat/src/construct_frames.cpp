// Frame constructions: frames from an origin and two directions, three points, a plane, line
// and point, or six points, with the built axes renamed by a pair of axis codes.
#include <cstdlib>

#include "construct.h"

using namespace qfeat;

namespace {

// Two axis codes that name two different axes among ±1, ±2, ±3.
bool validAxisPair(int8_t a, int8_t b) {
  return validAxis(a) && validAxis(b) && std::abs(a) != std::abs(b);
}

// Entry checks shared by the six: the result a valid frame with room for its transform (116),
// the inputs ready in the given order (113), the axis codes (117).
int32_t frameEntry(const gentStru* result, std::initializer_list<const gentStru*> inputs,
                   int8_t a, int8_t b) {
  if (!validFrame(result)) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = checkType(result, QFEAT_FRAME, sizeof(xfrm))) return static_cast<int32_t>(rc);
  for (const gentStru* g : inputs)
    if (uint32_t rc = checkReady(g)) return static_cast<int32_t>(rc);
  if (!validAxisPair(a, b)) return QFEAT_BAD_ARGUMENT;
  return QFEAT_OK;
}

// The common frame from the lead input; a result that would be its own parent gives 120.
int32_t frameCommon(Construction& k, const gentStru* lead, const datum* d) {
  if (uint32_t rc = k.commonFrame(lead, d)) return static_cast<int32_t>(rc);
  if (k.frame() == k.result()) return QFEAT_NO_STATION;
  return QFEAT_OK;
}

// Renames the built axes, stores the inverse placement and completes the frame.
int32_t frameStore(Construction& k, xfrm placement, int8_t a, int8_t b) {
  xfrmSwapAxes(a, b, &placement);
  xfrmInvert(&placement);
  xfrmCopy(&placement, static_cast<xfrm*>(k.data()));
  return static_cast<int32_t>(k.completeWithoutGraphics());
}

// Three inputs copied in argument order with the first as lead; build(x, y, z, &P) gives the
// kernel's code.
template <class A, class B, class C, class Build>
int32_t threeInputFrame(const gentStru* ga, uint8_t ta, const gentStru* gb, uint8_t tb,
                        const gentStru* gc, uint8_t tc, const datum* d, int8_t a, int8_t b,
                        gentStru* result, Build build) {
  if (int32_t rc = frameEntry(result, {ga, gb, gc}, a, b)) return rc;
  Construction k(result);
  if (int32_t rc = frameCommon(k, ga, d)) return rc;
  A x;
  B y;
  C z;
  if (uint32_t rc = k.copy(ta, ga, &x)) return static_cast<int32_t>(rc);
  if (uint32_t rc = k.copy(tb, gb, &y)) return static_cast<int32_t>(rc);
  if (uint32_t rc = k.copy(tc, gc, &z)) return static_cast<int32_t>(rc);
  xfrm p{};
  if (int rc = build(x, y, z, &p)) return rc;
  return frameStore(k, p, a, b);
}

}  // namespace

extern "C" {

int32_t frame_OVV(const gentStru* origin, const gentStru* first, const gentStru* second,
                  const datum* d, int8_t a, int8_t b, gentStru* result) {
  return threeInputFrame<point, vector, vector>(
      origin, QFEAT_POINT, first, QFEAT_VECTOR, second, QFEAT_VECTOR, d, a, b, result,
      [](const point& o, vector u, vector v, xfrm* p) {
        vectorNormalize(&u);
        vectorNormalize(&v);
        return xfrmFromOriginUectorUector(&o, &u, &v, p);
      });
}

int32_t frame_OPP(const gentStru* origin, const gentStru* second, const gentStru* third,
                  const datum* d, int8_t a, int8_t b, gentStru* result) {
  return threeInputFrame<point, point, point>(
      origin, QFEAT_POINT, second, QFEAT_POINT, third, QFEAT_POINT, d, a, b, result,
      [](const point& o, const point& p1, const point& p2, xfrm* p) {
        return xfrmFromOriginPointPoint(&o, &p1, &p2, p);
      });
}

int32_t frame_OPV(const gentStru* origin, const gentStru* pnt, const gentStru* vec,
                  const datum* d, int8_t a, int8_t b, gentStru* result) {
  return threeInputFrame<point, point, vector>(
      origin, QFEAT_POINT, pnt, QFEAT_POINT, vec, QFEAT_VECTOR, d, a, b, result,
      [](const point& o, const point& q, vector u, xfrm* p) {
        vectorNormalize(&u);
        return xfrmFromOriginPointUector(&o, &q, &u, p);
      });
}

int32_t frame_OVP(const gentStru* origin, const gentStru* vec, const gentStru* pnt,
                  const datum* d, int8_t a, int8_t b, gentStru* result) {
  return threeInputFrame<point, vector, point>(
      origin, QFEAT_POINT, vec, QFEAT_VECTOR, pnt, QFEAT_POINT, d, a, b, result,
      [](const point& o, vector u, const point& q, xfrm* p) {
        vectorNormalize(&u);
        return xfrmFromOriginUectorPoint(&o, &u, &q, p);
      });
}

int32_t frame_PLP(const gentStru* pln, const gentStru* lin, const gentStru* pnt,
                  const datum* d, int8_t a, int8_t b, gentStru* result) {
  // Readiness: the plane, then the point, then the line; the point leads.
  if (int32_t rc = frameEntry(result, {pln, pnt, lin}, a, b)) return rc;
  Construction k(result);
  if (int32_t rc = frameCommon(k, pnt, d)) return rc;
  plane s;
  line l;
  point p;
  if (uint32_t rc = k.copy(QFEAT_PLANE, pln, &s)) return static_cast<int32_t>(rc);
  if (uint32_t rc = k.copy(QFEAT_LINE, lin, &l)) return static_cast<int32_t>(rc);
  if (uint32_t rc = k.copy(QFEAT_POINT, pnt, &p)) return static_cast<int32_t>(rc);
  xfrm x{};
  if (int rc = xfrmFromPlaneLinePoint(&s, &l, &p, &x)) return rc;
  return frameStore(k, x, a, b);
}

int32_t frame_321(const gentStru* const pts[6], const datum* d, int8_t a, int8_t b,
                  gentStru* result) {
  if (!validFrame(result)) return QFEAT_BAD_ENTITY;
  if (!pts) return QFEAT_BAD_ENTITY;
  if (int32_t rc = frameEntry(result, {pts[0], pts[1], pts[2], pts[3], pts[4], pts[5]}, a, b))
    return rc;
  Construction k(result);
  if (int32_t rc = frameCommon(k, pts[0], d)) return rc;
  point p[6];
  for (int i = 0; i < 6; ++i)
    if (uint32_t rc = k.copy(QFEAT_POINT, pts[i], &p[i])) return static_cast<int32_t>(rc);
  xfrm x{};
  if (int rc = xfrmFromSixPoints(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &x)) return rc;
  return frameStore(k, x, a, b);
}

}  // extern "C"
