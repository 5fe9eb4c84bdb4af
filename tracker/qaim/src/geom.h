// Small vector, line, plane and frame helpers for the aim model. Conventions as the geometry
// library's: right-handed turns, frame rows are the axes in parent coordinates, resolving
// into a frame p' = R (p - t), out of it p' = R^T p + t; lengths below 1e-14 count as zero.
#pragma once
#include <cmath>

namespace qaim {

constexpr double kTiny = 1e-14;

struct V3 {
  double x = 0, y = 0, z = 0;
  double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(V3 a) { return std::sqrt(dot(a, a)); }
// Normalises v in place; a vector shorter than 1e-14 becomes zero and 0.0 is returned.
inline double normalize(V3& v) {
  double l = length(v);
  if (l >= kTiny) {
    v = (1.0 / l) * v;
    return l;
  }
  v = {};
  return 0.0;
}

// Right-handed turn about coordinate axis 1 (X), 2 (Y) or 3 (Z); a negative axis turns back.
inline void spin1(int axis, double angle, V3& v) {
  if (axis < 0) {
    axis = -axis;
    angle = -angle;
  }
  double c = std::cos(angle), s = std::sin(angle);
  int i = axis % 3, j = (axis + 1) % 3;
  double a = v[i];
  v[i] = c * a - s * v[j];
  v[j] = s * a + c * v[j];
}

// Right-handed turn of v about the unit axis.
inline void rotate(double angle, V3 axis, V3& v) {
  V3 along = dot(axis, v) * axis;
  V3 across = v - along;
  V3 w = cross(axis, across);
  v = along + std::cos(angle) * across + std::sin(angle) * w;
}

struct Line {
  V3 p, u;
};
struct Plane {
  V3 p, n;
};

// Frame: rows r[0..2] are its axes in parent coordinates, t its origin.
struct Xf {
  V3 r[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  V3 t;

  V3 pointIn(V3 p) const {
    V3 d = p - t;
    return {dot(r[0], d), dot(r[1], d), dot(r[2], d)};
  }
  V3 pointOut(V3 p) const { return p.x * r[0] + p.y * r[1] + p.z * r[2] + t; }
  V3 vecIn(V3 v) const { return {dot(r[0], v), dot(r[1], v), dot(r[2], v)}; }
  V3 vecOut(V3 v) const { return v.x * r[0] + v.y * r[1] + v.z * r[2]; }
  Line lineIn(const Line& l) const { return {pointIn(l.p), vecIn(l.u)}; }
  Line lineOut(const Line& l) const { return {pointOut(l.p), vecOut(l.u)}; }
  Plane planeIn(const Plane& s) const { return {pointIn(s.p), vecIn(s.n)}; }
  Plane planeOut(const Plane& s) const { return {pointOut(s.p), vecOut(s.n)}; }

  // Turn about the frame's own axis (1 X, 2 Y, 3 Z); the origin stays.
  void spinOwn(int axis, double angle) {
    double c = std::cos(angle), s = std::sin(angle);
    int i = axis % 3, j = (axis + 1) % 3;
    V3 a = r[i];
    r[i] = c * a + s * r[j];
    r[j] = (-s) * a + c * r[j];
  }
  // Move along the frame's own axis.
  void slideOwn(int axis, double d) { t = t + d * r[axis - 1]; }
};

// a o b: frame b given inside a, expressed in a's parent.
inline Xf compose(const Xf& a, const Xf& b) {
  Xf c;
  for (int i = 0; i < 3; ++i) c.r[i] = a.vecOut(b.r[i]);
  c.t = a.pointOut(b.t);
  return c;
}

// Foot of p on the line.
inline V3 footOnLine(const Line& l, V3 p) { return l.p + dot(p - l.p, l.u) * l.u; }

// Intersection of the line with the plane; false (out untouched) when parallel.
inline bool linePlane(const Line& l, const Plane& s, V3& out) {
  double q = dot(l.u, s.n);
  if (std::fabs(q) < kTiny) return false;
  double d = dot(s.n, s.p - l.p);
  out = l.p + (d / q) * l.u;
  return true;
}

// Point of line a nearest to line b; false (out = a.p) when the lines are parallel.
inline bool cpaTwoLines(const Line& a, const Line& b, V3& out) {
  V3 m = cross(a.u, b.u);
  if (length(m) < kTiny) {
    out = a.p;
    return false;
  }
  V3 n = cross(b.u, m);
  normalize(n);
  if (!linePlane(a, Plane{b.p, n}, out)) out = a.p;
  return true;
}

}  // namespace qaim
