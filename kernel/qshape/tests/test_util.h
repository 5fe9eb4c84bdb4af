// Helpers shared by the Qshape32 tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Qshape32.h"

namespace qtest {

inline constexpr double kPi = 3.141592653589793;

inline point P(double x, double y, double z) { return point{x, y, z}; }

inline ::testing::AssertionResult near3(const point& a, const point& b, double tol) {
  double d = std::fabs(a.x - b.x) + std::fabs(a.y - b.y) + std::fabs(a.z - b.z);
  if (d <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs ("
                                       << b.x << ", " << b.y << ", " << b.z << ")";
}

inline ::testing::AssertionResult nearRmat(const rmat& a, const rmat& b, double tol) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (std::fabs(a.m[i][j] - b.m[i][j]) > tol)
        return ::testing::AssertionFailure()
               << "element [" << i << "][" << j << "]: " << a.m[i][j] << " vs " << b.m[i][j];
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult nearXfrm(const xfrm& a, const xfrm& b, double tol) {
  auto r = nearRmat(a.r, b.r, tol);
  if (!r) return r;
  return near3(a.t, b.t, tol);
}

inline point rowOf(const rmat& r, int i) { return point{r.m[i][0], r.m[i][1], r.m[i][2]}; }

// Seeded generator with helpers for random directions and points.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(unsigned seed) : gen(seed) {}
  double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); }
  double gauss(double sigma) { return std::normal_distribution<double>(0.0, sigma)(gen); }
  point pt(double s) { return point{uni(-s, s), uni(-s, s), uni(-s, s)}; }
  uector dir() {
    for (;;) {
      point p = pt(1.0);
      double l = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
      if (l > 0.1 && l <= 1.0) return point{p.x / l, p.y / l, p.z / l};
    }
  }
  xfrm frame(double s) {
    double p[6] = {uni(-s, s), uni(-s, s), uni(-s, s),
                   uni(-kPi, kPi), uni(-1.5, 1.5), uni(-kPi, kPi)};
    xfrm x;
    xfrmFromParameters(p, &x);
    return x;
  }
};

inline double dotp(const point& a, const point& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline point crossp(const point& a, const point& b) {
  return point{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A random point p0 with a random unit direction u and two unit vectors e1, e2 across it.
struct RandomAxes {
  point p0;
  uector u;
  point e1, e2;
  // p0 + a u + b e1 + c e2
  point at(double a, double b, double c) const {
    return point{p0.x + a * u.x + b * e1.x + c * e2.x, p0.y + a * u.y + b * e1.y + c * e2.y,
                 p0.z + a * u.z + b * e1.z + c * e2.z};
  }
};
inline RandomAxes randomAxes(Rng& rng, double spread) {
  RandomAxes f;
  f.p0 = rng.pt(spread);
  f.u = rng.dir();
  int idx = 3;
  rmat frame;
  rmatFromUector(&idx, &f.u, &frame);
  f.e1 = rowOf(frame, 1);
  f.e2 = rowOf(frame, 2);
  return f;
}

// How far a fitted unit vector lies from the true one, in whichever sense it came out.
inline double directionError(const uector& got, const uector& want) {
  const double s = dotp(got, want) < 0 ? -1 : 1;
  const point d{got.x - s * want.x, got.y - s * want.y, got.z - s * want.z};
  return std::sqrt(dotp(d, d));
}

// The set-up record of a one-shot fit (cone, ellipsoid, hyperboloid) over pts, which it points
// into: start frame, axis selector and offset.
template <class Setup>
Setup oneShotSetup(const xfrm& start, int axisSel, const std::vector<point>& pts, double offset) {
  Setup s{};
  s.frame = start;
  s.axisSel = axisSel;
  s.offset = offset;
  s.n = static_cast<uint32_t>(pts.size());
  s.points = pts.data();
  return s;
}

}  // namespace qtest
