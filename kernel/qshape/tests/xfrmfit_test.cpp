// Transform fits from point sets: exact and noisy recoveries, axis locks, weights and degenerate sets.
#include <gtest/gtest.h>

#include <vector>

#include "Qshape32.h"
#include "lsq_oracle.h"

using namespace qtest;

namespace {

// Local points, the true frame F and scale s; parent points F(s (local + eps)), so that the
// residuals of the true solution are eps.
struct Sets {
  std::vector<point> local, parent;
  xfrm f{};
  double s = 1.0;
  point c{};
  Sets(Rng& rng, int n, double scale) : s(scale) {
    for (int i = 0; i < n; ++i) local.push_back(rng.pt(1.0));
    pointCentroid(static_cast<unsigned>(n), local.data(), &c);
    f = rng.frame(3.0);
    place(std::vector<point>(n, P(0, 0, 0)));
  }
  void place(const std::vector<point>& eps) {
    parent.clear();
    for (std::size_t i = 0; i < local.size(); ++i)
      parent.push_back(outOf(f, mul(s, addp(local[i], eps[i]))));
  }
  xfrmPointsStru record(int scaleFixed = 0, double scale = 1.0) const {
    xfrmPointsStru r{};
    r.scale = scale;
    r.scaleFixed = scaleFixed;
    r.n = static_cast<uint32_t>(local.size());
    r.parentPts = parent.data();
    r.localPts = local.data();
    return r;
  }
  // Columns in local coordinates: translations; rotations (all, or about the local axis lock
  // only); the scale, along local - c + eps.
  std::vector<Column> columns(bool scale, int lock, const std::vector<double>& eps) const {
    const std::size_t n = local.size();
    std::vector<point> image, along;
    for (std::size_t i = 0; i < n; ++i) {
      image.push_back(subp(local[i], c));
      along.push_back(addp(image.back(), P(eps[3 * i], eps[3 * i + 1], eps[3 * i + 2])));
    }
    std::vector<Column> cols = translationColumns(n);
    for (int k = 0; k < 3; ++k)
      if (lock == 0 || k == lock - 1) cols.push_back(rotationColumn(k, image));
    if (scale) cols.push_back(vectorColumn(along));
    return cols;
  }
  // Deviations orthogonal to the columns (repeated for the scale column's dependence on them).
  std::vector<point> knownEps(Rng& rng, bool scale, int lock) const {
    const std::size_t n = local.size();
    std::vector<double> e0(3 * n), e;
    for (double& v : e0) v = rng.gauss(3e-5);
    e = e0;
    for (int round = 0; round < 4; ++round) {
      auto cols = columns(scale, lock, e);
      e = e0;
      projectOut(e, cols);
    }
    std::vector<point> eps;
    for (std::size_t i = 0; i < n; ++i) eps.push_back(P(e[3 * i], e[3 * i + 1], e[3 * i + 2]));
    return eps;
  }
};

}  // namespace

TEST(XfrmFromPoints, ExactAndScaledSets) {
  Rng rng(1);
  Sets sets(rng, 8, 1.0);
  auto rec = sets.record();
  xfrm f{};
  double s = 0;
  std::vector<point> res(8);
  EXPECT_EQ(xfrmFromPoints(&rec, &f, &s, res.data()), FIT_CONVERGED);
  EXPECT_NEAR(s, 1.0, 1e-12);
  EXPECT_TRUE(nearXfrm(f, sets.f, 1e-12));
  for (const point& r : res) EXPECT_TRUE(near3(r, P(0, 0, 0), 1e-12));

  // Local points half the size of the parent's: scale 2.
  std::vector<point> half;
  for (const point& p : sets.parent) half.push_back(mul(0.5, p));
  rec.localPts = half.data();
  EXPECT_EQ(xfrmFromPoints(&rec, &f, &s, res.data()), FIT_CONVERGED);
  EXPECT_NEAR(s, 2.0, 1e-12);
  for (std::size_t i = 0; i < half.size(); ++i)
    EXPECT_TRUE(near3(outOf(f, mul(s, half[i])), sets.parent[i], 1e-12));
}

// The three variants land exactly on a constructed least-squares solution, with the scale
// fitted or held.
TEST(XfrmFromPoints, KnownSolution) {
  for (int scaleFixed : {0, 1}) {
    Rng rng(10 + scaleFixed);
    Sets sets(rng, 12, 1.4);
    const auto eps = sets.knownEps(rng, scaleFixed == 0, 0);
    sets.place(eps);
    auto rec = sets.record(scaleFixed, 1.4);
    xfrm f{};
    double s = 0;
    std::vector<point> res(12);
    const int status = xfrmFromPoints(&rec, &f, &s, res.data());
    EXPECT_TRUE(status >= 1 && status <= 4) << status;
    EXPECT_NEAR(s, 1.4, 1e-10);
    if (scaleFixed) {
      EXPECT_EQ(s, 1.4);
    }
    EXPECT_TRUE(nearXfrm(f, sets.f, 1e-9)) << scaleFixed;
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(near3(res[i], eps[i], 1e-9));
  }
}

TEST(XfrmFromPointsAndLockVector, KnownSolutionWithEachAxis) {
  for (int lockAxis : {1, 2, 3, -1, -2, -3}) {
    Rng rng(20 + lockAxis);
    Sets sets(rng, 10, 0.9);
    const int k = std::abs(lockAxis);
    const auto eps = sets.knownEps(rng, true, k);
    sets.place(eps);
    // The parent direction of the local lock axis (reversed for a negative number).
    point lock = rowOf(sets.f.r, k - 1);
    if (lockAxis < 0) lock = neg3(lock);
    auto rec = sets.record();
    xfrm f{};
    double s = 0;
    std::vector<point> res(10);
    const int status = xfrmFromPointsAndLockVector(&rec, &lock, lockAxis, &f, &s, res.data());
    EXPECT_TRUE(status >= 1 && status <= 4) << status;
    EXPECT_NEAR(s, 0.9, 1e-10) << lockAxis;
    EXPECT_TRUE(nearXfrm(f, sets.f, 1e-9)) << lockAxis;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(near3(res[i], eps[i], 1e-9));
  }
}

TEST(XfrmFromPoints, NoisySetsRecoverTheFrame) {
  const double sigma = 1e-5;
  Rng rng(30);
  Sets sets(rng, 30, 1.2);
  for (point& p : sets.parent) p = addp(p, P(rng.gauss(sigma), rng.gauss(sigma), rng.gauss(sigma)));
  auto rec = sets.record();
  xfrm f{};
  double s = 0;
  std::vector<point> res(30);
  const int status = xfrmFromPoints(&rec, &f, &s, res.data());
  EXPECT_TRUE(status >= 1 && status <= 4);
  double worst = 0;
  for (std::size_t i = 0; i < sets.local.size(); ++i)
    worst = std::fmax(worst, len(subp(outOf(f, mul(s, sets.local[i])), outOf(sets.f, mul(sets.s, sets.local[i])))));
  EXPECT_LT(worst, 5 * sigma * std::sqrt(7.0 / 30));
}

// Sets without three well-spread parent points, and lock axes that name no local axis: 5,
// the residuals from the start frame (identity) and scale 1.
TEST(XfrmFromPoints, DegenerateSetsGiveFive) {
  const std::vector<point> line = {P(0, 0, 0), P(1, 1, 1), P(2, 2, 2), P(3, 3, 3)};
  const std::vector<point> same(4, P(1, 2, 3));
  const std::vector<point> local = {P(0, 0, 1), P(1, 0, 0), P(0, 1, 0), P(1, 1, 1)};
  for (const auto* parent : {&line, &same}) {
    xfrmPointsStru rec{};
    rec.n = 4;
    rec.parentPts = parent->data();
    rec.localPts = local.data();
    xfrm f{};
    double s = 0;
    std::vector<point> res(4);
    const uector z = P(0, 0, 1);
    for (int variant = 0; variant < 2; ++variant) {
      const int status = variant == 0 ? xfrmFromPoints(&rec, &f, &s, res.data())
                                      : xfrmFromPointsAndLockVector(&rec, &z, 3, &f, &s, res.data());
      EXPECT_EQ(status, FIT_UPDATE_FAILED);
      EXPECT_EQ(s, 1.0);
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(near3(res[i], subp((*parent)[i], local[i]), 0.0));
    }
    rec.n = 2;  // too few pairs for three extreme points
    EXPECT_EQ(xfrmFromPoints(&rec, &f, &s, res.data()), FIT_UPDATE_FAILED);
  }
  Rng rng(2);
  Sets sets(rng, 6, 1.0);
  auto rec = sets.record();
  const uector z = P(0, 0, 1);
  std::vector<point> res(6);
  xfrm f{};
  double s = 0;
  for (int lockAxis : {0, 4, -4}) {
    EXPECT_EQ(xfrmFromPointsAndLockVector(&rec, &z, lockAxis, &f, &s, res.data()), FIT_UPDATE_FAILED);
    EXPECT_EQ(s, 1.0);
    EXPECT_TRUE(near3(res[0], subp(sets.parent[0], sets.local[0]), 0.0));
  }
}

TEST(XfrmFromPointsAndFrame, EverythingHeldGivesTheStartFrame) {
  Rng rng(3);
  Sets sets(rng, 6, 1.0);
  xfrmPointsFrameStru start{};
  start.parentFrame = rng.frame(1.0);
  start.localFrame = rng.frame(1.0);
  for (int& v : start.prmFixed) v = 1;
  auto rec = sets.record(1, 1.5);
  xfrm f{};
  double s = 0;
  std::vector<point> res(6);
  EXPECT_EQ(xfrmFromPointsAndFrame(&start, &rec, &f, &s, res.data()), FIT_CONVERGED);
  EXPECT_EQ(s, 1.5);
  // F = PF o inverse(LF) with its translation times the scale.
  for (int i = 0; i < 6; ++i) {
    point l = sets.local[i];
    pointResolve(0, &start.localFrame, &l);
    const point expect = outOf(start.parentFrame, mul(1.5, l));
    EXPECT_TRUE(near3(outOf(f, mul(1.5, sets.local[i])), expect, 1e-12));
    point back = sets.parent[i];
    pointResolve(0, &f, &back);
    EXPECT_TRUE(near3(res[i], subp(mul(1.0 / 1.5, back), sets.local[i]), 1e-12));
  }
}

// With a local start frame of identity rotation, a weight vector (1, 1, 0) takes a point's
// local Z deviation out of the fit: spoiled Z coordinates do not move the result.
TEST(XfrmFromPointsAndFrame, ZeroWeightLeavesOutLocalZ) {
  Rng rng(4);
  Sets sets(rng, 10, 1.0);
  std::vector<vector> w(10, P(1, 1, 1));
  std::vector<point> eps(10, P(0, 0, 0));
  for (int i = 0; i < 4; ++i) {
    w[i] = P(1, 1, 0);
    eps[i].z = 0.03 * (i % 2 ? 1 : -1);
  }
  sets.place(eps);
  xfrmPointsFrameStru start{};
  start.parentFrame = sets.f;
  start.parentFrame.t = addp(start.parentFrame.t, P(2e-4, -1e-4, 3e-4));
  xfrmInitialize(&start.localFrame);
  auto rec = sets.record(0, 1.0);
  rec.weights = w.data();
  xfrm f{};
  double s = 0;
  std::vector<point> res(10);
  const int status = xfrmFromPointsAndFrame(&start, &rec, &f, &s, res.data());
  EXPECT_TRUE(status >= 1 && status <= 4) << status;
  EXPECT_NEAR(s, 1.0, 1e-9);
  EXPECT_TRUE(nearXfrm(f, sets.f, 1e-9));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(res[i].z, eps[i].z, 1e-9);

  // Unweighted, the spoiled coordinates pull the frame away.
  rec.weights = nullptr;
  xfrmFromPointsAndFrame(&start, &rec, &f, &s, res.data());
  EXPECT_FALSE(nearXfrm(f, sets.f, 1e-4));
}

// The scale is the only free parameter and enters as 1 / s: from a start of 1 towards a true
// scale of 0.25 the Gauss-Newton step overshoots below zero, which ends the fit with 2 and
// keeps the outputs of the previous step.
TEST(XfrmFromPointsAndFrame, ScaleTurningNegativeKeepsThePreviousStep) {
  Rng rng(5);
  std::vector<point> local, parent;
  for (int i = 0; i < 8; ++i) {
    local.push_back(rng.pt(1.0));
    parent.push_back(mul(0.25, local.back()));
  }
  xfrmPointsFrameStru start{};
  xfrmInitialize(&start.parentFrame);
  xfrmInitialize(&start.localFrame);
  for (int& v : start.prmFixed) v = 1;
  xfrmPointsStru rec{};
  rec.scale = 1.0;
  rec.n = 8;
  rec.parentPts = parent.data();
  rec.localPts = local.data();
  xfrm f{};
  double s = 0;
  std::vector<point> res(8);
  EXPECT_EQ(xfrmFromPointsAndFrame(&start, &rec, &f, &s, res.data()), FIT_DIVERGING);
  EXPECT_EQ(s, 1.0);
  EXPECT_TRUE(nearXfrm(f, start.localFrame, 0.0));
  EXPECT_TRUE(near3(res[0], subp(parent[0], local[0]), 1e-15));
}
