// An independent placement algebra for the qfeat tests: frame placements composed and
// inverted with plain matrix code, as the oracle of the frame road.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Qfeat32.h"

namespace ctest {

struct Place {
  double r[3][3];  // rows: the frame's axes in the parent
  double t[3];     // origin in the parent
};

inline Place identityPlace() { return Place{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}}; }

inline vector rotToParent(const Place& p, vector x) {
  return {p.r[0][0] * x.x + p.r[1][0] * x.y + p.r[2][0] * x.z,
          p.r[0][1] * x.x + p.r[1][1] * x.y + p.r[2][1] * x.z,
          p.r[0][2] * x.x + p.r[1][2] * x.y + p.r[2][2] * x.z};
}
inline vector rotToLocal(const Place& p, vector y) {
  return {p.r[0][0] * y.x + p.r[0][1] * y.y + p.r[0][2] * y.z,
          p.r[1][0] * y.x + p.r[1][1] * y.y + p.r[1][2] * y.z,
          p.r[2][0] * y.x + p.r[2][1] * y.y + p.r[2][2] * y.z};
}
inline point toParent(const Place& p, point x) {
  vector v = rotToParent(p, x);
  return {v.x + p.t[0], v.y + p.t[1], v.z + p.t[2]};
}
inline point toLocal(const Place& p, point y) {
  return rotToLocal(p, {y.x - p.t[0], y.y - p.t[1], y.z - p.t[2]});
}
// Placement of a child frame in the grandparent: outer o inner.
inline Place compose(const Place& outer, const Place& inner) {
  Place c{};
  for (int i = 0; i < 3; ++i) {
    vector row = rotToParent(outer, {inner.r[i][0], inner.r[i][1], inner.r[i][2]});
    c.r[i][0] = row.x;
    c.r[i][1] = row.y;
    c.r[i][2] = row.z;
  }
  point o = toParent(outer, {inner.t[0], inner.t[1], inner.t[2]});
  c.t[0] = o.x;
  c.t[1] = o.y;
  c.t[2] = o.z;
  return c;
}

inline Place randomPlace(std::mt19937& rng) {
  std::uniform_real_distribution<double> ang(-3.0, 3.0), off(-5.0, 5.0);
  double a = ang(rng), b = ang(rng), c = ang(rng);
  double rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
  double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
  double rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
  double tmp[3][3] = {};
  Place p{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) tmp[i][j] += ry[i][k] * rx[k][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) p.r[i][j] += rz[i][k] * tmp[k][j];
  for (double& v : p.t) v = off(rng);
  return p;
}

// The stored form of a frame: the inverse of its placement.
inline xfrm storedFrame(const Place& p) {
  xfrm x;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) x.r.m[i][j] = p.r[j][i];
  x.t = toLocal(p, {0, 0, 0});
  return x;
}

inline double dot3(vector a, vector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline vector sub3(point a, point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double norm3(vector a) { return std::sqrt(dot3(a, a)); }

#define EXPECT_PT_NEAR(a, b, tol)       \
  do {                                  \
    point a_ = (a), b_ = (b);           \
    EXPECT_NEAR(a_.x, b_.x, tol) << #a; \
    EXPECT_NEAR(a_.y, b_.y, tol) << #a; \
    EXPECT_NEAR(a_.z, b_.z, tol) << #a; \
  } while (0)

}  // namespace ctest
