// Quadric features from their components: an axis line and values (cone, ellipsoid,
// hyperboloid, paraboloid), and the profiled paraboloid held in a paraboloid feature.
#include <vector>

#include "construct.h"
#include "pbloid_data.h"

using namespace qfeat;

namespace {

constexpr uint8_t kAngle = 2;
constexpr uint8_t kEccentricity = 11;
constexpr uint8_t kLength = 20;

uint8_t valueType(const valu* v) { return v->tag.type[1]; }

// A value present and of the given type (117), optionally also valid.
uint32_t checkValue(const valu* v, uint8_t type, bool validate) {
  if (!v || (validate && !validValu(v)) || valueType(v) != type) return QFEAT_BAD_ARGUMENT;
  return QFEAT_OK;
}

// The checks after the value checks: axis (116), datum required (125), result type (118; the
// result is otherwise not validated), readiness of the axis and the values (113).
uint32_t axisChecks(const gentStru* axis, const datum* d, const gentStru* result, uint8_t type,
                    size_t bytes, std::initializer_list<const valu*> values) {
  if (!validFeat(axis)) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = checkDatum(d, true)) return rc;
  if (uint32_t rc = checkType(result, type, bytes)) return rc;
  if (uint32_t rc = checkReady(axis)) return rc;
  for (const valu* v : values)
    if (uint32_t rc = checkReady(v)) return rc;
  return QFEAT_OK;
}

// Version hold, common frame from the axis and its working copy, then the values in order.
uint32_t axisAndValues(Construction& k, const gentStru* axis, const datum* d, line* ax,
                       std::initializer_list<std::pair<const valu*, double*>> values) {
  if (uint32_t rc = k.prepare(d, {{axis, QFEAT_LINE, ax}})) return rc;
  for (auto [v, out] : values)
    if (uint32_t rc = k.valueOf(v, out)) return rc;
  return QFEAT_OK;
}

}  // namespace

extern "C" {

uint32_t cone_Components(const gentStru* axis, const valu* angle, const datum* d,
                         gentStru* result) {
  if (uint32_t rc = checkValue(angle, kAngle, false)) return rc;
  if (uint32_t rc = axisChecks(axis, d, result, QFEAT_CONE, sizeof(cone), {angle})) return rc;
  Construction k(result);
  line ax;
  double a = 0.0;
  if (uint32_t rc = axisAndValues(k, axis, d, &ax, {{angle, &a}})) return rc;
  coneFromComponents(&ax, a, static_cast<cone*>(k.data()));
  return k.complete();
}

uint32_t ellipsoid_Components(const gentStru* axis, const valu* major, const valu* minor,
                              const datum* d, gentStru* result) {
  if (!major || !minor) return QFEAT_BAD_ARGUMENT;
  if (uint32_t rc = checkValue(major, kLength, false)) return rc;
  if (uint32_t rc = checkValue(minor, kLength, false)) return rc;
  if (uint32_t rc =
          axisChecks(axis, d, result, QFEAT_ELLIPSOID, sizeof(ellipsoid), {major, minor}))
    return rc;
  Construction k(result);
  line ax;
  double a = 0.0, b = 0.0;
  if (uint32_t rc = axisAndValues(k, axis, d, &ax, {{major, &a}, {minor, &b}})) return rc;
  ellipsoidFromComponents(&ax, a, b, static_cast<ellipsoid*>(k.data()));
  return k.complete();
}

uint32_t hyperboloid_Components(const gentStru* axis, const valu* transverse,
                                const valu* conjugate, const datum* d, gentStru* result) {
  if (!transverse || !conjugate) return QFEAT_BAD_ARGUMENT;
  if (uint32_t rc = checkValue(transverse, kLength, false)) return rc;
  if (uint32_t rc = checkValue(conjugate, kLength, false)) return rc;
  if (uint32_t rc = axisChecks(axis, d, result, QFEAT_HYPERBOLOID, sizeof(hyperboloid),
                               {transverse, conjugate}))
    return rc;
  Construction k(result);
  line ax;
  double a = 0.0, b = 0.0;
  if (uint32_t rc = axisAndValues(k, axis, d, &ax, {{transverse, &a}, {conjugate, &b}}))
    return rc;
  hyperboloidFromComponents(&ax, a, b, static_cast<hyperboloid*>(k.data()));
  return k.complete();
}

uint32_t paraboloid_Components(const gentStru* axis, const valu* focal, const datum* d,
                               gentStru* result) {
  if (uint32_t rc = checkValue(focal, kLength, true)) return rc;
  if (uint32_t rc = axisChecks(axis, d, result, QFEAT_PARABOLOID, sizeof(paraboloid), {focal}))
    return rc;
  Construction k(result);
  line ax;
  double f = 0.0;
  if (uint32_t rc = axisAndValues(k, axis, d, &ax, {{focal, &f}})) return rc;
  paraboloidFromComponents(&ax, f, static_cast<paraboloid*>(k.data()));
  pbloidClearTail(k.data());  // no pbloid of an earlier construction stays
  return k.complete();
}

uint32_t pbloid_Components(const gentStru* axis, const valu* focal, const valu* eccentricity,
                           uint32_t n, const double* profile, const datum* d,
                           gentStru* result) {
  if (uint32_t rc = checkValue(eccentricity, kEccentricity, true)) return rc;
  if (uint32_t rc = checkValue(focal, kLength, true)) return rc;
  if (uint32_t rc = axisChecks(axis, d, result, QFEAT_PARABOLOID, sizeof(paraboloid),
                               {focal, eccentricity}))
    return rc;
  Construction k(result);
  line ax;
  double e = 0.0, f = 0.0;
  if (uint32_t rc = axisAndValues(k, axis, d, &ax, {{eccentricity, &e}, {focal, &f}}))
    return rc;
  // The record counts its profile in 16 bits; a longer or missing table is refused rather than
  // cut short or read from null.
  if (n > UINT16_MAX || (n && !profile)) return QFEAT_KERNEL_FAILED;
  pbloid pb;
  if (pbloidFromComponents(&ax, f, e, static_cast<int>(n), const_cast<double*>(profile), &pb) !=
      0)
    return QFEAT_KERNEL_FAILED;

  // The feature keeps its own copy of the profile, behind the type's largest fixed size.
  void* old = k.data();
  const uint32_t need = pbloidBytes(n);
  const uint32_t have = blockSize(old);
  void* fresh = qfeatBlockAlloc(need);
  if (!fresh) return QFEAT_NO_MEMORY;
  std::memcpy(fresh, old, have < kPbloidTailAt ? have : kPbloidTailAt);
  std::memcpy(fresh, &pb, offsetof(pbloid, eccentricity));  // axis and focal distance
  pbloidWriteTail(fresh, e, static_cast<uint16_t>(n), profile);
  result->data = qfeatHandleOf(fresh);
  qfeatBlockFree(old);
  return k.complete();
}

}  // extern "C"
