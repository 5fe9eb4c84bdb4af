// Helpers shared by the sphere, circle, tube, cone, point-set and transform fits.
#pragma once

#include <type_traits>

#include "Qshape32.h"
#include "shapefit_internal.h"

namespace qshape {

// One context item of a fit's argument list, pushed and read back by value.
template <class T>
void pushItem(argListStru* list, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  argListPushPtr(list, sizeof(T), &v);
}
template <class T>
bool readItem(argListStru* list, T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  return argListRead(list, sizeof(T), &v) == 0;
}
// A whole context: pushed in argument order; read back from the start of the list, false at
// the first item that is missing.
template <class... T>
void pushItems(argListStru* list, const T&... v) {
  (pushItem(list, v), ...);
}
template <class... T>
bool readItems(argListStru* list, T&... v) {
  argListReset(list);
  return (readItem(list, v) && ...);
}

// Takes out of a one-shot fit the frame moves its set-up fixes: the slides 0..2 (fixX, fixY,
// fixZ) and the turns 3 and 4 (fixDirection).
template <class Setup>
void holdFixedMoves(const Setup& s, fitStru* fit) {
  if (s.fixX) holdParameter(fit, 0);
  if (s.fixY) holdParameter(fit, 1);
  if (s.fixZ) holdParameter(fit, 2);
  if (s.fixDirection) {
    holdParameter(fit, 3);
    holdParameter(fit, 4);
  }
}

// The work frame's X axis turned about its Y axis by ry and then about its Z axis by rz
// (right-handed): the trial axis or normal of the circle and tube fits.
inline point spunX(double ry, double rz) {
  point u{1.0, 0.0, 0.0};
  vectorSpin1(2, trig(ry), &u);
  vectorSpin1(3, trig(rz), &u);
  return u;
}

// Distance of q from the line through c along u, measured in the plane through c normal to u.
inline double radialDistance(const point& q, const point& c, const uector& u) {
  // pointCpaPlane and distBetweenPoints, inline.
  const point f = axpy(q, -dot(sub(q, c), u), u);
  return distance(f, c);
}

// The circle through the three extreme points of pts (pointExtremes): 0; -2 and -3 for its -1
// and -2, -3 also when the three make no circle, -1 for its other failures.
inline int circleFromExtremes(int n, const point* pts, circle* out) {
  point centroid;
  int idx[3];
  switch (pointExtremes(static_cast<unsigned>(n), pts, &centroid, idx)) {
    case 0:
      break;
    case -1:
      return -2;
    case -2:
      return -3;
    default:
      return -1;
  }
  return circleFromPoints(&pts[idx[0]], &pts[idx[1]], &pts[idx[2]], out) != 0 ? -3 : 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Whether the processor runs the wider lanes (asked once).
inline bool haveAvx() {
  static const bool have = __builtin_cpu_supports("avx");
  return have;
}
inline bool haveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f");
  return have;
}
#endif

// dev[i] = distance(q[i], c) - r for i < n (the sphere's deviations).
void centreDistances(int n, const point* q, const point& c, double r, double* dev);
// dev[i] = radialDistance(q[i], c, u) - r for i < n (the tube's deviations).
void radialDistances(int n, const point* q, const point& c, const uector& u, double r,
                     double* dev);

// The circle's deviations for i < n: dev[2 i] the distance of q[i]'s foot f on the plane
// (c, u) from c less r, dev[2 i + 1] = q[i].x - f.x.
void circleDeviations(int n, const point* q, const point& c, const uector& u, double r,
                      double* dev);
// dev[i] = distBetweenPoints1D(&u, &c, &q[i]) for i < n (the plane's deviations).
void planeDistances(int n, const point* q, const point& c, const uector& u, double* dev);

// The frame with origin o and X axis u; when p does not fix the turn about u (p on the
// axis line), the turn is chosen by the reference axis.
inline void frameFromOriginUectorPoint(const point& o, const uector& u, const point& p,
                                       xfrm& x) {
  if (xfrmFromOriginUectorPoint(&o, &u, &p, &x) != 0) {
    int ref = 3;
    xfrmFromOriginUector(&ref, &o, &u, &x);
  }
}

}  // namespace qshape
