// Circle constructions: from a centre, a normal and a radius value, and tangent to two lines
// through a point.
#include "construct.h"

using namespace qfeat;

extern "C" {

uint32_t circle_PoVeRad(const gentStru* centre, const gentStru* normal, const valu* radius,
                        const datum* d, gentStru* result) {
  if (uint32_t rc = checkFeat(result)) return rc;
  if (uint32_t rc = checkType(result, QFEAT_CIRCLE, sizeof(circle))) return rc;
  if (!validValu(radius)) return QFEAT_BAD_ARGUMENT;
  if (uint32_t rc = checkDatum(d)) return rc;
  if (!(radius->value > 0.0)) return QFEAT_BAD_ARGUMENT;  // the stored number, unconverted
  if (uint32_t rc = checkReady(centre)) return rc;
  if (uint32_t rc = checkReady(normal)) return rc;
  if (uint32_t rc = checkReady(radius)) return rc;

  Construction k(result);
  point p;
  vector v;
  if (uint32_t rc = k.prepare(d, {{centre, QFEAT_POINT, &p}, {normal, QFEAT_VECTOR, &v}}))
    return rc;
  double r = 0.0;
  if (uint32_t rc = k.valueOf(radius, &r)) return rc;
  circle c;
  circleFromComponents(&p, &v, r, &c);
  k.write(&c, sizeof c);
  return k.complete();
}

uint32_t circle_2LiPo(int32_t selector, const gentStru* first, const gentStru* second,
                      const gentStru* pnt, const datum* d, gentStru* result) {
  if (uint32_t rc = entryChecks(result, QFEAT_CIRCLE, sizeof(circle), d, {first, second, pnt}))
    return rc;
  // The kernel knows the nearer (0) and the farther (1) circle only.
  if (selector != 0 && selector != 1) return QFEAT_BAD_ARGUMENT;

  Construction k(result);
  line a, b;
  point p;
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_LINE, &a},
                                  {second, QFEAT_LINE, &b},
                                  {pnt, QFEAT_POINT, &p}}))
    return rc;
  circle c;
  if (circle_2LiPo1(selector, &a, &b, &p, &c) != 0) return QFEAT_KERNEL_FAILED;
  k.write(&c, sizeof c);
  return k.complete();
}

}  // extern "C"
