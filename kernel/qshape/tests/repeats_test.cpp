// Counting repeated points: the hashed count against the pairwise rule it replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../src/repeats.h"
#include "Qshape32.h"
#include "test_util.h"

using namespace qtest;

namespace {

// The pairwise rule: points that have a later point within 1e-14.
int pairwiseRepeats(const std::vector<point>& pts) {
  const int n = static_cast<int>(pts.size());
  int count = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (distBetweenPoints(&pts[i], &pts[j]) < 1e-14) {
        ++count;
        break;
      }
  return count;
}

// A few base points at scale s, each with neighbours offset by about the tolerance (some just
// inside, some just outside, some on it), exact copies, and a shuffle.
std::vector<point> boundarySample(Rng& rng, double s, int bases, int perBase) {
  std::vector<point> pts;
  const double step = std::max(1e-14, s * 4.0 * std::numeric_limits<double>::epsilon());
  for (int b = 0; b < bases; ++b) {
    const point c = rng.pt(s);
    pts.push_back(c);
    for (int k = 0; k < perBase; ++k) {
      switch (k % 4) {
        case 0:
          pts.push_back(c);
          break;
        case 1: {  // along an axis, around the tolerance
          point q = c;
          const double d = step * rng.uni(0.8, 1.2);
          (k % 3 == 0 ? q.x : k % 3 == 1 ? q.y : q.z) += rng.uni(0, 1) < 0.5 ? d : -d;
          pts.push_back(q);
          break;
        }
        case 2: {  // a random direction, around the tolerance
          const point u = rng.dir();
          const double d = step * rng.uni(0.5, 1.5);
          pts.push_back(P(c.x + d * u.x, c.y + d * u.y, c.z + d * u.z));
          break;
        }
        default:  // one ulp or two away on each coordinate
          pts.push_back(P(std::nextafter(c.x, 1e300), std::nextafter(c.y, -1e300),
                          std::nextafter(std::nextafter(c.z, 1e300), 1e300)));
      }
    }
  }
  for (std::size_t i = pts.size() - 1; i > 0; --i)
    std::swap(pts[i], pts[static_cast<std::size_t>(rng.uni(0, 1) * static_cast<double>(i + 1)) % (i + 1)]);
  return pts;
}

}  // namespace

TEST(Repeats, SameCountAsThePairwiseRuleAtEveryScale) {
  Rng rng(19);
  for (double s : {1e-13, 1e-3, 1.0, 7.0, 1e4, 1e5, 3e12}) {
    for (int trial = 0; trial < 40; ++trial) {
      const auto pts = boundarySample(rng, s, 1 + trial % 6, 1 + trial % 9);
      EXPECT_EQ(qshape::countRepeats(static_cast<int>(pts.size()), pts.data()),
                pairwiseRepeats(pts))
          << "scale " << s << " trial " << trial;
    }
  }
}

TEST(Repeats, NonFiniteAndEdgeSets) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<point> pts = {P(inf, 0, 0), P(inf, 0, 0), P(nan, 1, 1), P(nan, 1, 1),
                            P(0, 0, 0),   P(-0.0, 0, 0), P(1e300, 0, 0), P(1e300, 0, 0),
                            P(5e-15, 0, 0), P(-5e-15, 0, 0)};
  EXPECT_EQ(qshape::countRepeats(static_cast<int>(pts.size()), pts.data()), pairwiseRepeats(pts));
  // Before the last NaN point every point repeats (a NaN difference measures 0); after it,
  // 0 by -0, -0 by 5e-15 and the far pair.
  EXPECT_EQ(pairwiseRepeats(pts), 7);
  EXPECT_EQ(qshape::countRepeats(0, nullptr), 0);
  EXPECT_EQ(qshape::countRepeats(1, pts.data() + 4), 0);
}

// Small sets mixing finite points with infinities and NaNs, as the pairwise arithmetic has it.
TEST(Repeats, NonFiniteMixturesAsThePairwiseRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {inf, -inf, nan, 0.0, 1.0, 1.0 + 4e-15, -2.0};
  Rng rng(5);
  for (int trial = 0; trial < 2000; ++trial) {
    const int n = 1 + trial % 12;
    std::vector<point> pts;
    for (int i = 0; i < n; ++i) {
      double c[3];
      for (double& v : c) {
        const double u = rng.uni(0, 1);
        v = u < 0.7 ? values[3 + static_cast<int>(rng.uni(0, 4)) % 4]
                    : values[static_cast<int>(rng.uni(0, 3)) % 3];
        if (trial % 3 == 0 && std::isnan(v)) v = 1.0;  // a third of the sets without NaN
      }
      pts.push_back(P(c[0], c[1], c[2]));
    }
    EXPECT_EQ(qshape::countRepeats(n, pts.data()), pairwiseRepeats(pts)) << "trial " << trial;
  }
}

// 10^5 points in clusters whose members all lie within the tolerance of each other: every point
// but the last of its cluster repeats. A pairwise count would take minutes.
TEST(Repeats, HundredThousandPointsInKnownClusters) {
  Rng rng(7);
  std::vector<point> pts;
  int clusters = 0;
  while (pts.size() < 100000) {
    const point c = rng.pt(2.0);
    ++clusters;
    const int m = 1 + static_cast<int>(rng.uni(0, 4));
    for (int k = 0; k < m; ++k)
      pts.push_back(P(c.x + rng.uni(-2e-15, 2e-15), c.y + rng.uni(-2e-15, 2e-15),
                      c.z + rng.uni(-2e-15, 2e-15)));
  }
  for (std::size_t i = pts.size() - 1; i > 0; --i)
    std::swap(pts[i], pts[static_cast<std::size_t>(rng.uni(0, 1) * static_cast<double>(i + 1)) % (i + 1)]);
  const int n = static_cast<int>(pts.size());
  EXPECT_EQ(qshape::countRepeats(n, pts.data()), n - clusters);

  // A sample of the same set against the pairwise rule.
  const std::vector<point> sample(pts.begin(), pts.begin() + 3000);
  EXPECT_EQ(qshape::countRepeats(3000, sample.data()), pairwiseRepeats(sample));

  // All the points one and the same: every point but the last repeats.
  const std::vector<point> same(100000, P(0.25, -3.0, 1e3));
  EXPECT_EQ(qshape::countRepeats(100000, same.data()), 99999);
}
