// The best fit's coverage check against the scan of every triangle and pair it replaces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../src/coverage.h"
#include "../src/geom_internal.h"
#include "test_util.h"

using namespace qtest;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

double coord(const point& p, int k) { return k == 0 ? p.x : (k == 1 ? p.y : p.z); }

// The check as a scan of every triangle and every pair, in index order.
bool scanCoverage(unsigned n, const point* b, const double* weights) {
  auto wt = [&](unsigned i, int k) { return weights[3 * i + k]; };
  double best[3] = {0.0, 0.0, 0.0};
  for (int k = 0; k < 3; ++k) {
    double top = 0.0;
    for (unsigned i = 0; i < n; ++i)
      for (unsigned j = i + 1; j < n; ++j)
        for (unsigned l = j + 1; l < n; ++l) {
          const double w = (wt(i, k) + wt(j, k) + wt(l, k)) / 3.0;
          if (!(w >= top)) continue;
          const point e = qshape::cross(qshape::sub(b[i], b[j]), qshape::sub(b[i], b[l]));
          const double g = std::fabs(coord(e, k)) / 2.0 * w;
          if (g >= best[k]) best[k] = g;
          top = w;
        }
    if (top == 0.0) return false;
  }
  int k0 = 0;
  for (int k = 1; k < 3; ++k)
    if (best[k] > best[k0]) k0 = k;
  for (int k = 0; k < 3; ++k) {
    if (k == k0) continue;
    best[k] = 0.0;
    double top = 0.0;
    for (unsigned i = 0; i < n; ++i)
      for (unsigned j = i + 1; j < n; ++j) {
        const double w = (wt(i, k) + wt(j, k)) / 2.0;
        if (!(w >= top)) continue;
        const double g = distBetweenPoints(&b[i], &b[j]) * w;
        if (g >= best[k]) best[k] = g;
        top = w;
      }
    if (top == 0.0) return false;
  }
  best[k0] = 0.0;
  int k1 = 0;
  for (int k = 1; k < 3; ++k)
    if (best[k] > best[k1]) k1 = k;
  const int k2 = (3 - k0 - k1) % 3;
  if (k0 == k1 || k1 == k2 || k0 == k2) return false;
  for (unsigned i = 0; i < n; ++i)
    if (wt(i, k2) > 0.0) return true;
  return false;
}

struct Case {
  std::vector<point> b;
  std::vector<double> w;
};

// Point layouts with exact ties: random, a small integer grid, a few exact locations, a plane,
// a line, all at one point, heavy points together, with NaN or infinite coordinates.
point layoutPoint(Rng& rng, int layout, unsigned i, const std::vector<point>& spots) {
  switch (layout) {
    case 0:
      return rng.pt(1.0);
    case 1:
      return point{std::floor(rng.uni(0, 3)), std::floor(rng.uni(0, 3)), std::floor(rng.uni(0, 3))};
    case 2:
      return spots[static_cast<std::size_t>(rng.uni(0, 1) * 3) % 3];
    case 3:
      return point{rng.uni(-1, 1), rng.uni(-1, 1), 0.25};
    case 4: {
      const double t = std::floor(rng.uni(-4, 4));
      return point{t, 2.0 * t, -t};
    }
    case 5:
      return spots[0];
    case 6: {
      point p = rng.pt(1.0);
      if (rng.uni(0, 1) < 0.2) p.y = kNan;
      if (rng.uni(0, 1) < 0.1) p.z = kInf;
      return p;
    }
    default:
      return i % 3 == 0 ? spots[1] : rng.pt(2.0);
  }
}

// Weight patterns with ties and edges: all equal, random, a few values, zero axes, negative,
// NaN, infinite, denormal and overflowing weights, the heavy points of layout 7.
double layoutWeight(Rng& rng, int pattern, unsigned i, int k) {
  switch (pattern) {
    case 0:
      return 1.0;
    case 1:
      return rng.uni(0.1, 2.0);
    case 2:
      return static_cast<double>(static_cast<int>(rng.uni(0, 4))) * 0.5;
    case 3:
      return k == 1 ? 0.0 : rng.uni(0.0, 1.0);
    case 4:
      return rng.uni(-1.0, 1.0);
    case 5:
      return rng.uni(0, 1) < 0.3 ? kNan : rng.uni(0.0, 1.0);
    case 6:
      return rng.uni(0, 1) < 0.15 ? (rng.uni(0, 1) < 0.5 ? kInf : -kInf) : rng.uni(0.0, 1.0);
    case 7:
      return std::numeric_limits<double>::denorm_min() * std::floor(rng.uni(0, 3));
    case 8:
      return rng.uni(0, 1) < 0.5 ? 1.5e308 : 1.0;
    case 9:
      return i % 3 == 0 ? 4.0 : 1.0;
    case 10:
      return i == 0 ? 0.0 : (k == 2 && i > 1 ? 0.0 : 1.0);
    default:
      return rng.uni(0, 1) < 0.5 ? 0.0 : 1.0;
  }
}

}  // namespace

TEST(Coverage, SameAnswerAsTheFullScanOnATableOfLayoutsAndWeights) {
  Rng rng(2719);
  int yes = 0, no = 0;
  for (int layout = 0; layout < 8; ++layout)
    for (int pattern = 0; pattern < 12; ++pattern)
      for (int trial = 0; trial < 40; ++trial) {
        const unsigned n = 3 + static_cast<unsigned>(trial % 17);
        const std::vector<point> spots = {rng.pt(1.0), rng.pt(1.0), rng.pt(1.0)};
        Case c;
        for (unsigned i = 0; i < n; ++i) {
          c.b.push_back(layoutPoint(rng, layout, i, spots));
          // Mixed patterns per axis in every other trial.
          for (int k = 0; k < 3; ++k)
            c.w.push_back(layoutWeight(rng, trial % 2 == 0 ? pattern : (pattern + k) % 12, i, k));
        }
        const bool expected = scanCoverage(n, c.b.data(), c.w.data());
        (expected ? yes : no) += 1;
        ASSERT_EQ(qshape::coverageOk(n, c.b.data(), c.w.data()), expected)
            << "layout " << layout << " pattern " << pattern << " trial " << trial;
      }
  // The table reaches both answers often.
  EXPECT_GT(yes, 500);
  EXPECT_GT(no, 500);
}

TEST(Coverage, WhereTheAnswerTurnsOnTheNormalAxis) {
  // Heavy points at one spot leave Y and Z without a positive pair score: the answer is the
  // triangle scores' choice of normal axis. Light points spread so that either axis can win.
  Rng rng(97);
  for (int trial = 0; trial < 400; ++trial) {
    const unsigned n = 4 + static_cast<unsigned>(trial % 13);
    const point spot = rng.pt(1.0);
    const double flat[3] = {rng.uni(0.0, 1.0), rng.uni(0.0, 1.0), rng.uni(0.0, 1.0)};
    Case c;
    for (unsigned i = 0; i < n; ++i) {
      const bool heavy = i % 4 != 3;
      point p = heavy ? spot : rng.pt(1.0);
      if (!heavy) {
        p.x *= flat[0];
        p.y *= flat[1];
        p.z *= flat[2];
      }
      c.b.push_back(p);
      for (int k = 0; k < 3; ++k) c.w.push_back(heavy ? 3.0 : (k == 0 ? 1.0 : 2.0 + (i % 2)));
    }
    ASSERT_EQ(qshape::coverageOk(n, c.b.data(), c.w.data()), scanCoverage(n, c.b.data(), c.w.data()))
        << "trial " << trial;
  }
}

TEST(Coverage, AHundredThousandPointsTakeNoCubicScan) {
  // A full scan would visit 10^15 triangles; the answer comes from a few linear passes.
  Rng rng(5);
  const unsigned n = 100000;
  std::vector<point> b(n);
  std::vector<double> w(3 * n);
  for (unsigned i = 0; i < n; ++i) {
    b[i] = rng.pt(10.0);
    for (int k = 0; k < 3; ++k) w[3 * i + k] = rng.uni(0.5, 1.5);
  }
  EXPECT_TRUE(qshape::coverageOk(n, b.data(), w.data()));
  for (double& v : w) v = 1.0;
  EXPECT_TRUE(qshape::coverageOk(n, b.data(), w.data()));
  for (unsigned i = 0; i < n; ++i) w[3 * i + 1] = 0.0;  // nothing weighs Y
  EXPECT_FALSE(qshape::coverageOk(n, b.data(), w.data()));
  for (unsigned i = 0; i < n; ++i) w[3 * i + 1] = 1.0;
  for (unsigned i = 0; i < n; ++i) b[i] = point{1.0, 2.0, 3.0};  // all at one point
  EXPECT_FALSE(qshape::coverageOk(n, b.data(), w.data()));
}
