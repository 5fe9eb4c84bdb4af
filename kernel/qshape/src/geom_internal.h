// Small inline helpers on the packed records, shared by the library's sources.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "Qshape32.h"

namespace qshape {

inline constexpr double kTiny = 1e-14;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kNoValue = DBL_MAX;  // an angle that cannot be formed

inline point mk(double x, double y, double z) { return point{x, y, z}; }
inline point add(const point& a, const point& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline point sub(const point& a, const point& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline point scale(double s, const point& a) { return {s * a.x, s * a.y, s * a.z}; }
inline point neg(const point& a) { return {-a.x, -a.y, -a.z}; }
// a + s b
inline point axpy(const point& a, double s, const point& b) {
  return {a.x + s * b.x, a.y + s * b.y, a.z + s * b.z};
}
inline double dot(const point& a, const point& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// lengthOfVector and distBetweenPoints inline, for the per-point loops (same arithmetic).
inline double lengthOf(const point& v) {
  const double s = v.x * v.x + v.y * v.y + v.z * v.z;
  return s > 0.0 ? std::sqrt(s) : 0.0;
}
inline double distance(const point& a, const point& b) { return lengthOf(sub(b, a)); }
inline point cross(const point& a, const point& b) {
  return {a.y * b.z - b.y * a.z, a.z * b.x - a.x * b.z, a.x * b.y - b.x * a.y};
}

// Component i (0, 1, 2) of a point.
inline double get(const point& p, int i) { return i == 0 ? p.x : (i == 1 ? p.y : p.z); }
inline void set(point& p, int i, double v) {
  if (i == 0) {
    p.x = v;
  } else if (i == 1) {
    p.y = v;
  } else {
    p.z = v;
  }
}

// Rows of a rotation as points.
inline point row(const rmat& r, int i) { return {r.m[i][0], r.m[i][1], r.m[i][2]}; }
inline void setRow(rmat& r, int i, const point& v) {
  r.m[i][0] = v.x;
  r.m[i][1] = v.y;
  r.m[i][2] = v.z;
}

// Magnitude of a signed axis number without overflow at INT_MIN.
inline long long absAxis(int axis) { return axis < 0 ? -static_cast<long long>(axis) : axis; }

// Mean of two (point, direction) pairs, as lineFromTwoLines: the midpoint, and a's direction
// turned towards b's by half the angle between them; -1 for opposite directions.
int meanOfTwo(point ap, point au, point bp, point bu, point& op, point& ou);

}  // namespace qshape
