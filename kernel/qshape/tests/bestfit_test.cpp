// Point-set best-fit transformation: refusals, exact recoveries and least squares against an oracle.
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "Qshape32.h"
#include "lsq_oracle.h"

using namespace qtest;

namespace {

struct PointFit {
  fitStru fit{};
  int status = 0;
  xfrm m{};
  double scale = 1.0;
  std::vector<double> dev;
  PointFit(unsigned scaleMode, unsigned axisMode, const std::vector<point>& a,
           const std::vector<point>& b, const double* weights = nullptr,
           const int* idx = nullptr, const xfrm* mIn = nullptr, double scaleIn = 1.0,
           int maxIter = 20, double tol = 1e-7) {
    if (mIn) m = *mIn;
    scale = scaleIn;
    status = runFit(
        [&] {
          return pointFitInitialize(scaleMode, axisMode, static_cast<unsigned>(a.size()), maxIter,
                                    tol, a.data(), b.data(), weights, idx, &fit, &m, &scale);
        },
        [&] { return pointFitImprove(&fit, &m, &scale); });
    if (status >= 0) {
      dev.assign(fit.dev, fit.dev + fit.nDev);
      pointFitFree(&fit);
    }
  }
};

bool scalesA(unsigned mode) { return mode == 1 || mode == 3; }

// Where the fitted frame and scale put B's point b in A coordinates.
point mapB(unsigned mode, const xfrm& m, double s, const point& b) {
  point p = (mode == 2 || mode == 4) ? mul(s, b) : b;
  pointResolve(1, &m, &p);
  return scalesA(mode) ? mul(1.0 / s, p) : p;
}

// A test problem: B's points, the true base frame W (B's centroid frame in A) and scale s, and
// A's points built so that the deviations of the true solution (in B's axes) are eps.
struct Problem {
  std::vector<point> b, aTrue, a;
  xfrm w{};
  double s = 1.0;
  point c{};
  Problem(Rng& rng, unsigned mode, int n, double scale) : s(mode == 0 ? 1.0 : scale) {
    for (int i = 0; i < n; ++i) b.push_back(rng.pt(0.8));
    pointCentroid(static_cast<unsigned>(n), b.data(), &c);
    w = rng.frame(2.0);
    std::vector<point> none(n, P(0, 0, 0));
    aTrue = build(mode, none);
    a = aTrue;
  }
  point q(int i) const { return subp(b[i], c); }
  std::vector<point> build(unsigned mode, const std::vector<point>& eps) const {
    std::vector<point> out;
    for (std::size_t i = 0; i < b.size(); ++i) {
      point p = scalesA(mode) ? mul(1.0 / s, subp(q(i), eps[i])) : subp(mul(s, q(i)), eps[i]);
      pointResolve(1, &w, &p);
      out.push_back(p);
    }
    return out;
  }
  // Deviation columns (in B's axes) of the free parameters: translations, the rotations
  // (all, one about axis k, or none), the scale when fitted, at the deviations eps (a flat
  // list; none: zero): the rotations turn B's image of each A point, e_k x (s q - eps) or
  // e_k x (q - eps), and mode 1's scale moves it along q - eps.
  std::vector<Column> columns(unsigned scaleMode, unsigned axisMode,
                              const std::vector<double>* eps = nullptr) const {
    const std::size_t n = b.size();
    std::vector<point> image, along;
    for (std::size_t i = 0; i < n; ++i) {
      const point d = eps ? P((*eps)[3 * i], (*eps)[3 * i + 1], (*eps)[3 * i + 2]) : P(0, 0, 0);
      image.push_back(subp(scalesA(scaleMode) ? q(i) : mul(s, q(i)), d));
      along.push_back(scaleMode == 1 ? subp(q(i), d) : q(i));
    }
    std::vector<Column> cols = translationColumns(n);
    for (int k = 0; k < 3; ++k)
      if (axisMode == 4 || static_cast<int>(axisMode) == k) cols.push_back(rotationColumn(k, image));
    if (scaleMode == 1 || scaleMode == 2) cols.push_back(vectorColumn(along));
    return cols;
  }
  // The input frame m of an axis mode: row k (or the whole rotation) of the truth.
  xfrm heldInput(unsigned axisMode, Rng& rng) const {
    xfrm m = rng.frame(1.0);
    if (axisMode < 3) {
      for (int j = 0; j < 3; ++j) m.r.m[axisMode][j] = w.r.m[axisMode][j];
    } else if (axisMode == 3) {
      m.r = w.r;
    }
    return m;
  }
  double worst(unsigned mode, const xfrm& m, double scale) const {
    double e = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i)
      e = std::fmax(e, len(subp(mapB(mode, m, scale, b[i]), aTrue[i])));
    return e;
  }
};

}  // namespace

TEST(PointFit, RefusedInputs) {
  Rng rng(1);
  Problem pr(rng, 0, 6, 1.0);
  fitStru fit{};
  xfrm m{};
  double s = 1.0;
  const unsigned n = 6;
  const point* a = pr.a.data();
  const point* b = pr.b.data();
  EXPECT_EQ(pointFitInitialize(0, 4, 2, 10, 1e-6, a, b, nullptr, nullptr, &fit, &m, &s), -1);
  EXPECT_EQ(pointFitInitialize(5, 4, n, 10, 1e-6, a, b, nullptr, nullptr, &fit, &m, &s), -7);
  EXPECT_EQ(pointFitInitialize(0, 5, n, 10, 1e-6, a, b, nullptr, nullptr, &fit, &m, &s), -7);
  EXPECT_EQ(pointFitInitialize(0, 4, n, 10, 1e-6, a, b, nullptr, nullptr, &fit, nullptr, &s),
            -8);
  s = -1.0;
  EXPECT_EQ(pointFitInitialize(3, 4, n, 10, 1e-6, a, b, nullptr, nullptr, &fit, &m, &s), -10);
  s = 0.0;
  EXPECT_EQ(pointFitInitialize(4, 4, n, 10, 1e-6, a, b, nullptr, nullptr, &fit, &m, &s), -10);

  // Caller-given indexes outside the set are refused; coincident or collinear ones give the
  // degenerate codes.
  s = 1.0;
  for (auto [idx, rc] : std::vector<std::pair<std::array<int, 3>, int>>{
           {{0, 1, 6}, -8}, {{-1, 1, 2}, -8}, {{0, 0, 2}, -2}}) {
    EXPECT_EQ(pointFitInitialize(0, 4, n, 10, 1e-6, a, b, nullptr, idx.data(), &fit, &m, &s), rc);
  }
  std::vector<point> line = {P(0, 0, 0), P(1, 1, 1), P(2, 2, 2), P(3, 3, 3)};
  EXPECT_EQ(pointFitInitialize(0, 4, 4, 10, 1e-6, line.data(), line.data(), nullptr, nullptr,
                               &fit, &m, &s),
            -3);
  std::vector<point> same(4, P(1, 2, 3));
  EXPECT_EQ(pointFitInitialize(0, 4, 4, 10, 1e-6, same.data(), same.data(), nullptr, nullptr,
                               &fit, &m, &s),
            -2);

  // Degenerate chosen A points give -2 or -3 in every scale mode: the triangle frames are
  // tested before the start scale (0 or infinite from coincident A points) is.
  struct Degenerate {
    const char* what;
    std::vector<point> a;
    int rc;
  };
  const Degenerate degenerate[] = {
      {"A points coincident", std::vector<point>(n, P(1, 2, 3)), -2},
      {"A points on a line", {P(0, 0, 0), P(1, 0, 0), P(2, 0, 0), P(3, 0, 0), P(4, 0, 0), P(5, 0, 0)}, -3},
  };
  for (const Degenerate& d : degenerate) {
    for (unsigned mode = 0; mode <= 4; ++mode) {
      s = 0.5;
      EXPECT_EQ(pointFitInitialize(mode, 4, n, 10, 1e-6, d.a.data(), b, nullptr, nullptr, &fit, &m, &s), d.rc)
          << d.what << ", scale mode " << mode;
    }
  }
  // A start scale of 0 or not a number with sound triangles is still refused.
  for (double bad : {0.0, std::nan("")}) {
    s = bad;
    EXPECT_EQ(pointFitInitialize(3, 4, n, 10, 1e-6, a, b, nullptr, nullptr, &fit, &m, &s), -10) << bad;
  }

  // The held axis parallel to the start estimate's next axis.
  xfrm held{};
  xfrmInitialize(&held);
  for (int j = 0; j < 3; ++j) held.r.m[0][j] = pr.w.r.m[1][j];
  EXPECT_EQ(pointFitInitialize(0, 0, n, 10, 1e-6, a, b, nullptr, nullptr, &fit, &held, &s), -9);

  // Weights that leave a coordinate out everywhere fail the coverage check.
  for (int k = 0; k < 3; ++k) {
    std::vector<double> w(3 * n, 1.0);
    for (unsigned i = 0; i < n; ++i) w[3 * i + k] = 0.0;
    EXPECT_EQ(pointFitInitialize(0, 4, n, 10, 1e-6, a, b, w.data(), nullptr, &fit, &m, &s), -4)
        << k;
  }
}

TEST(PointFit, ClosedFormCases) {
  Rng rng(2);
  std::vector<point> a;
  for (int i = 0; i < 7; ++i) a.push_back(rng.pt(1.0));
  xfrm identity{};
  xfrmInitialize(&identity);

  PointFit same(0, 4, a, a);
  EXPECT_EQ(same.status, FIT_CONVERGED);
  EXPECT_TRUE(nearXfrm(same.m, identity, 1e-14));
  EXPECT_EQ(same.scale, 1.0);

  std::vector<point> shifted;
  for (const point& p : a) shifted.push_back(addp(p, P(1, 0, 0)));
  PointFit moved(0, 4, a, shifted);
  EXPECT_TRUE(near3(moved.m.t, P(-1, 0, 0), 1e-14));
  EXPECT_TRUE(nearRmat(moved.m.r, identity.r, 1e-14));

  std::vector<point> doubled;
  for (const point& p : a) doubled.push_back(mul(2.0, p));
  PointFit two(2, 4, a, doubled);
  EXPECT_EQ(two.status, FIT_CONVERGED);
  EXPECT_NEAR(two.scale, 0.5, 1e-15);
  PointFit one(1, 4, a, doubled);
  EXPECT_NEAR(one.scale, 2.0, 1e-15);

  fitStru fit{};
  xfrm m{};
  double s = 1.0;
  ASSERT_GE(pointFitInitialize(0, 4, 7, 10, 1e-6, a.data(), a.data(), nullptr, nullptr, &fit,
                               &m, &s),
            0);
  EXPECT_STREQ(fit.prmTag[0], "TX | B");
  EXPECT_STREQ(fit.prmTag[1], "TY | B)");
  EXPECT_STREQ(fit.prmTag[6], "Scale Factor");
  EXPECT_STREQ(fit.devTag[5], "Pt 2 dZ | B");
  EXPECT_STREQ(fit.devTag[6], " . . . ");
  EXPECT_EQ(fit.nFree, 6);
  pointFitFree(&fit);
}

// Deviations orthogonal to the free parameters' columns make the true frame and scale the
// exact least-squares solution, in every scale and axis mode.
TEST(PointFit, KnownSolutionInEveryMode) {
  for (unsigned scaleMode = 0; scaleMode <= 4; ++scaleMode)
    for (unsigned axisMode = 0; axisMode <= 4; ++axisMode) {
      Rng rng(100 + 10 * scaleMode + axisMode);
      Problem pr(rng, scaleMode, 10, 1.7);
      std::vector<double> e0(30), e;
      for (double& v : e0) v = rng.gauss(3e-5);
      e = e0;
      // Mode 1's scale column depends on the deviations: a few rounds reach its fixed point.
      for (int round = 0; round < 4; ++round) {
        const std::vector<double> cur = e;
        e = e0;
        projectOut(e, pr.columns(scaleMode, axisMode, &cur));
      }
      std::vector<point> eps;
      for (int i = 0; i < 10; ++i) eps.push_back(P(e[3 * i], e[3 * i + 1], e[3 * i + 2]));
      pr.a = pr.build(scaleMode, eps);
      const xfrm mIn = pr.heldInput(axisMode, rng);
      PointFit f(scaleMode, axisMode, pr.a, pr.b, nullptr, nullptr, &mIn, pr.s);
      ASSERT_GE(f.status, FIT_MAX_ITER) << scaleMode << axisMode;
      EXPECT_NE(f.status, FIT_UPDATE_FAILED);
      EXPECT_NEAR(f.scale, pr.s, 1e-10) << scaleMode << axisMode;
      EXPECT_LT(pr.worst(scaleMode, f.m, f.scale), 1e-9) << scaleMode << " " << axisMode;
      for (int i = 0; i < 30; ++i) EXPECT_NEAR(f.dev[i], e[i], 1e-9) << scaleMode << axisMode;
    }
}

// A coordinate removed by a zero weight may carry any error.
TEST(PointFit, ZeroWeightsRemoveCoordinates) {
  for (unsigned scaleMode : {0u, 2u}) {
    Rng rng(7 + scaleMode);
    const int n = 9;
    Problem pr(rng, scaleMode, n, 0.8);
    std::vector<double> w(3 * n, 1.0);
    for (int i = 0; i < 4; ++i) w[3 * i + i % 3] = 0.0;
    std::vector<double> e0(3 * n), e;
    for (int j = 0; j < 3 * n; ++j) e0[j] = w[j] == 0.0 ? 0.05 * (j % 2 ? 1 : -1) : rng.gauss(3e-5);
    e = e0;
    // Weighted normal equations; the spoiled coordinates move the rotation columns, so the
    // projection is repeated to its fixed point.
    for (int round = 0; round < 6; ++round) {
      auto cols = pr.columns(scaleMode, 4, &e);
      for (Column& col : cols)
        for (int j = 0; j < 3 * n; ++j) col[j] *= w[j];
      std::vector<double> we(3 * n);
      for (int j = 0; j < 3 * n; ++j) we[j] = e0[j] * w[j];
      projectOut(we, cols);
      for (int j = 0; j < 3 * n; ++j) e[j] = w[j] == 0.0 ? e0[j] : we[j];
    }
    std::vector<point> eps;
    for (int i = 0; i < n; ++i) eps.push_back(P(e[3 * i], e[3 * i + 1], e[3 * i + 2]));
    pr.a = pr.build(scaleMode, eps);
    // The start points are chosen clear of the spoiled coordinates. The termination test
    // reads the unweighted deviations, which the spoiled ones dominate, so the steps go on
    // past its verdict to the weighted solution.
    const int idx[3] = {4, 6, 8};
    fitStru fit{};
    xfrm m{};
    double s = 1.0;
    ASSERT_EQ(pointFitInitialize(scaleMode, 4, n, 20, 1e-7, pr.a.data(), pr.b.data(), w.data(),
                                 idx, &fit, &m, &s),
              0);
    for (int step = 0; step < 6; ++step) EXPECT_NE(pointFitImprove(&fit, &m, &s), FIT_UPDATE_FAILED);
    pointFitFree(&fit);
    EXPECT_NEAR(s, pr.s, 1e-10);
    EXPECT_LT(pr.worst(scaleMode, m, s), 1e-9) << scaleMode;
  }
}

TEST(PointFit, NoisyPointsRecoverTheFrame) {
  const double sigma = 1e-5;
  for (unsigned scaleMode : {0u, 1u, 2u}) {
    Rng rng(50 + scaleMode);
    const int n = 40;
    Problem pr(rng, scaleMode, n, 1.3);
    for (point& p : pr.a) p = addp(p, P(rng.gauss(sigma), rng.gauss(sigma), rng.gauss(sigma)));
    PointFit f(scaleMode, 4, pr.a, pr.b);
    ASSERT_GE(f.status, FIT_MAX_ITER);
    EXPECT_LT(pr.worst(scaleMode, f.m, f.scale), 5 * sigma * std::sqrt(7.0 / n)) << scaleMode;
  }
}

TEST(PointFit, FixedAxis) {
  Rng rng(3);
  std::vector<point> a;
  for (int i = 0; i < 6; ++i) a.push_back(rng.pt(1.0));
  int k = -1;
  vector z = P(0, 0, 1), yx = P(0.6, 0.8, 0);
  EXPECT_EQ(pointFitFixedAxis(6, a.data(), a.data(), nullptr, &z, &k), 0);
  EXPECT_EQ(k, 2);
  EXPECT_EQ(pointFitFixedAxis(6, a.data(), a.data(), nullptr, &yx, &k), 0);
  EXPECT_EQ(k, 1);
  EXPECT_EQ(pointFitFixedAxis(2, a.data(), a.data(), nullptr, &z, &k), -1);
  const int bad[3] = {0, 1, 99};
  EXPECT_EQ(pointFitFixedAxis(6, a.data(), a.data(), bad, &z, &k), -8);

  // B turned: the direction of A's Z axis is found among B's axes.
  Problem pr(rng, 0, 8, 1.0);
  for (int axis = 0; axis < 3; ++axis) {
    vector dir = rowOf(pr.w.r, axis);
    EXPECT_EQ(pointFitFixedAxis(8, pr.a.data(), pr.b.data(), nullptr, &dir, &k), 0);
    EXPECT_EQ(k, axis);
  }
}

// B is A mirrored in the YZ plane and the rotation is held at a half turn about X: only a
// negative scale maps B onto A, and the step that reaches it ends the loop with 2.
TEST(PointFit, ScaleTurningNegativeEndsWithDiverging) {
  Rng rng(4);
  std::vector<point> a, b;
  for (int i = 0; i < 8; ++i) {
    a.push_back(rng.pt(1.0));
    b.push_back(P(-a.back().x, a.back().y, a.back().z));
  }
  xfrm half{};
  xfrmInitialize(&half);
  half.r.m[1][1] = half.r.m[2][2] = -1.0;
  PointFit f(2, 3, a, b, nullptr, nullptr, &half);
  EXPECT_EQ(f.status, FIT_DIVERGING);
  EXPECT_LT(f.scale, 0.0);
}
