// The coverage check of the point-set best fit, without visiting every triangle.
//
// The check scans triangles and pairs in index order, keeping the running largest mean weight
// ("top"); only the triangles and pairs that reach it are scored. Its answer turns on little:
//  - an axis whose top stays 0 refuses: that is whether the largest mean weight of any triangle
//    (pair) is positive, and the mean is monotone in each weight, so it is the mean of the
//    largest weights (linear);
//  - every weight of a NaN is skipped by the scans, so each axis is scanned over its points with
//    a number for a weight, as if they were alone;
//  - when every axis reaches a positive top, the third axis always has a positive weight, and
//    the two chosen axes differ unless the normal axis is X and neither Y nor Z has a pair of
//    positive score.
// So the triangle scores (the normal axis) are needed only when the answer hinges on them:
// an axis without a positive pair mean, or no positive pair score on Y and Z. They are then
// scanned as before, skipping rows and blocks whose weights cannot reach the top and whose
// scores cannot beat the best (bounded by the extent of the points, with a margin far above
// rounding); a skipped row or block still raises the top to its largest mean, which is exact,
// and the scan ends once no later row can beat the best.
#include "coverage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "geom_internal.h"

namespace qshape {

namespace {

constexpr double kNoValue = -std::numeric_limits<double>::infinity();
// Relative margin of the score bounds (rounding is below 1e-15 relative).
constexpr double kMarginRel = 1.0 + 1e-9;

// The scans' mean weights, in their order of operations.
double triMean(double a, double b, double c) { return (a + b + c) / 3.0; }
double segMean(double a, double b) { return (a + b) / 2.0; }

// The points of one axis whose weight is a number, in index order.
struct Axis {
  int k = 0;
  std::vector<unsigned> idx;
  std::vector<double> w;
  std::vector<double> suffixMax;  // suffixMax[p] = the largest w[p..]
};

Axis axisOf(unsigned n, const double* weights, int k) {
  Axis a;
  a.k = k;
  for (unsigned i = 0; i < n; ++i) {
    const double w = weights[3 * static_cast<std::size_t>(i) + static_cast<std::size_t>(k)];
    if (std::isnan(w)) continue;
    a.idx.push_back(i);
    a.w.push_back(w);
  }
  a.suffixMax.assign(a.w.size() + 1, kNoValue);
  for (std::size_t p = a.w.size(); p-- > 0;) a.suffixMax[p] = std::max(a.w[p], a.suffixMax[p + 1]);
  return a;
}

// The two largest weights before each position are the best partners of a triangle ending there
// (the sum is monotone in each term), so this is the largest triangle mean.
double largestTriangleMean(const Axis& a) {
  double m1 = kNoValue, m2 = kNoValue, top = kNoValue;
  for (std::size_t p = 0; p < a.w.size(); ++p) {
    const double w = a.w[p];
    if (p >= 2) {
      const double t = triMean(m1, m2, w);
      if (t > top) top = t;  // a NaN mean (opposite infinities) is skipped, as by the scan
    }
    if (w > m1) {
      m2 = m1;
      m1 = w;
    } else if (w > m2) {
      m2 = w;
    }
  }
  return top;
}

double largestPairMean(const Axis& a) {
  double m1 = kNoValue, m2 = kNoValue;
  for (double w : a.w) {
    if (w > m1) {
      m2 = m1;
      m1 = w;
    } else if (w > m2) {
      m2 = w;
    }
  }
  return a.w.size() < 2 ? kNoValue : segMean(m1, m2);
}

bool samePoint(const point& p, const point& q) {
  return p.x == q.x && p.y == q.y && p.z == q.z;
}
bool hasNan(const point& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// Whether no pair of the axis that reaches the running top scores above 0 (its best pair score
// stays 0). Stops at the first positive score; a row whose largest mean is below the top holds
// no such pair.
bool pairScoresZero(const Axis& a, const point* b) {
  const std::size_t m = a.w.size();
  // Every pair distance 0 or NaN: every score is 0 or NaN.
  const point* ref = nullptr;
  bool allSame = true;
  for (std::size_t p = 0; p < m && allSame; ++p) {
    const point& q = b[a.idx[p]];
    if (hasNan(q)) continue;
    if (!ref) ref = &q;
    allSame = samePoint(*ref, q);
  }
  if (allSame) return true;

  double top = 0.0;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    if (!(segMean(a.w[i], a.suffixMax[i + 1]) >= top)) continue;
    const point& bi = b[a.idx[i]];
    for (std::size_t j = i + 1; j < m; ++j) {
      const double w = segMean(a.w[i], a.w[j]);
      if (!(w >= top)) continue;
      const double g = distance(bi, b[a.idx[j]]) * w;
      if (g > 0.0) return false;
      top = w;
    }
  }
  return true;
}

double component(const point& p, int k) { return k == 0 ? p.x : (k == 1 ? p.y : p.z); }

// The larger of |p - q| on the two coordinates other than k (u, v), each difference computed
// as the scan computes it.
double spread(const point& p, const point& q, int u, int v) {
  return std::max(std::fabs(component(p, u) - component(q, u)),
                  std::fabs(component(p, v) - component(q, v)));
}

// The best triangle score of the axis, as the full scan finds it. Bounds: with every edge
// coordinate across k at most D and R, rounding being monotone, a score is at most
// fl(fl(D R) w); D and R come from the bounding box with a relative margin, so no underflow or
// rounding can slip past them.
double bestTriangleScore(const Axis& a, const point* b) {
  const int k = a.k, u = (k + 1) % 3, v = (k + 2) % 3;
  const std::size_t m = a.w.size();
  if (m < 3) return 0.0;
  double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  double hi[2] = {kNoValue, kNoValue};
  for (std::size_t p = 0; p < m; ++p) {
    const point& q = b[a.idx[p]];
    lo[0] = std::min(lo[0], component(q, u));
    hi[0] = std::max(hi[0], component(q, u));
    lo[1] = std::min(lo[1], component(q, v));
    hi[1] = std::max(hi[1], component(q, v));
  }
  point c{0.0, 0.0, 0.0};
  (u == 0 ? c.x : (u == 1 ? c.y : c.z)) = lo[0] * 0.5 + hi[0] * 0.5;
  (v == 0 ? c.x : (v == 1 ? c.y : c.z)) = lo[1] * 0.5 + hi[1] * 0.5;
  // rad[p] bounds the coordinates across k of the edges from point p (NaN or infinite points:
  // no bound).
  constexpr double kNoBound = std::numeric_limits<double>::infinity();
  double reach = 0.0;
  std::vector<double> rad(m);
  for (std::size_t p = 0; p < m; ++p) {
    rad[p] = spread(b[a.idx[p]], c, u, v);
    reach = std::isnan(rad[p]) ? kNoBound : std::max(reach, rad[p]);
  }
  for (double& r : rad) r = std::isnan(r) ? kNoBound : (r + reach) * kMarginRel;
  // No score of rows i.. can exceed restBound[i].
  const double wTop = std::max(largestTriangleMean(a), 0.0);
  std::vector<double> restBound(m + 1, 0.0);
  for (std::size_t p = m; p-- > 0;) {
    const double r = rad[p] * rad[p] * wTop * kMarginRel;
    restBound[p] = std::isnan(r) ? kNoBound : std::max(r, restBound[p + 1]);
  }

  double top = 0.0, best = 0.0;
  for (std::size_t i = 0; i + 2 < m; ++i) {
    if (restBound[i] <= best) break;  // the top no longer matters
    const double wi = a.w[i];
    const double rowTop = triMean(wi, a.suffixMax[i + 1], a.suffixMax[i + 1]);
    if (!(rowTop >= top)) continue;
    const point& bi = b[a.idx[i]];
    const double rowBound = rad[i] * rad[i] * rowTop * kMarginRel;
    if (rowBound <= best) {
      // No score of the row can beat the best: only the top moves, to the row's largest mean.
      for (std::size_t j = i + 1; j + 1 < m; ++j) {
        const double w = triMean(wi, a.w[j], a.suffixMax[j + 1]);
        if (w >= top) top = w;
      }
      continue;
    }
    for (std::size_t j = i + 1; j + 1 < m; ++j) {
      const double blockTop = triMean(wi, a.w[j], a.suffixMax[j + 1]);
      if (!(blockTop >= top)) continue;
      const point& bj = b[a.idx[j]];
      const double blockBound = spread(bi, bj, u, v) * kMarginRel * rad[i] * blockTop * kMarginRel;
      if (blockBound <= best) {
        top = blockTop;
        continue;
      }
      for (std::size_t l = j + 1; l < m; ++l) {
        const double w = triMean(wi, a.w[j], a.w[l]);
        if (!(w >= top)) continue;
        const point e = cross(sub(bi, bj), sub(bi, b[a.idx[l]]));
        const double g = std::fabs(component(e, k)) / 2.0 * w;
        if (g >= best) best = g;
        top = w;
      }
    }
  }
  return best;
}

}  // namespace

bool coverageOk(unsigned n, const point* b, const double* weights) {
  const Axis axes[3] = {axisOf(n, weights, 0), axisOf(n, weights, 1), axisOf(n, weights, 2)};
  for (const Axis& a : axes)
    if (!(largestTriangleMean(a) > 0.0)) return false;
  bool pairMean[3];
  for (int k = 0; k < 3; ++k) pairMean[k] = largestPairMean(axes[k]) > 0.0;

  // The answer for each possible normal axis.
  const bool withNormalY = pairMean[0] && pairMean[2];
  const bool withNormalZ = pairMean[0] && pairMean[1];
  const bool withNormalX = pairMean[1] && pairMean[2] &&
                           !(pairScoresZero(axes[1], b) && pairScoresZero(axes[2], b));
  if (withNormalX == withNormalY && withNormalY == withNormalZ) return withNormalX;

  double best[3];
  for (int k = 0; k < 3; ++k) best[k] = bestTriangleScore(axes[k], b);
  int k0 = 0;
  for (int k = 1; k < 3; ++k)
    if (best[k] > best[k0]) k0 = k;
  return k0 == 0 ? withNormalX : (k0 == 1 ? withNormalY : withNormalZ);
}

}  // namespace qshape
