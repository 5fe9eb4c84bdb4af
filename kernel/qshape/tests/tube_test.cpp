// The tube (cylinder) fit.
#include <gtest/gtest.h>

#include <vector>

#include "Qshape32.h"
#include "lsq_oracle.h"

using namespace qtest;

namespace {

struct TubeFit {
  fitStru fit{};
  int status = 0;
  tube t{};
  std::vector<double> dev;
  TubeFit(int fixRadius, const std::vector<point>& pts, double startRadius, double tol = 1e-7,
          int maxIter = 30) {
    t.radius = startRadius;
    status = runFit(
        [&] {
          return tubeFitInitialize(fixRadius, static_cast<int>(pts.size()), maxIter, tol,
                                   pts.data(), &fit, &t);
        },
        [&] { return tubeFitImprove(&fit, &t); });
    if (status >= 0) {
      dev.assign(fit.dev, fit.dev + fit.nDev);
      tubeFitFree(&fit);
    }
  }
};

// A cylinder with its cross axes; points are given by their station h along the axis and
// their angle about it.
struct TrueTube : AxisFrame {
  point p;
  double r;
  TrueTube(const point& base, const point& axis, double radius)
      : AxisFrame(axis), p(base), r(radius) {}
  point at(double h, double theta, double dr = 0.0) const {
    return addp(addp(p, mul(h, u)), mul(r + dr, dir(theta)));
  }
  // Columns (shift along m1, m2 at p; tilt towards m1, m2 about p; radius).
  std::vector<Column> columns(const std::vector<double>& h, const std::vector<double>& th) const {
    std::vector<Column> cols(5, Column(h.size()));
    for (std::size_t i = 0; i < h.size(); ++i) {
      const point e = dir(th[i]);
      const double em[2] = {dotp(e, m1), dotp(e, m2)};
      for (int j = 0; j < 2; ++j) {
        cols[j][i] = -em[j];
        cols[2 + j][i] = -h[i] * em[j];
      }
      cols[4][i] = -1.0;
    }
    return cols;
  }
  // Shift at p and tilt of a fitted tube, along m1 and m2.
  void compare(const tube& t, double out[4]) const {
    point a = t.axis;
    if (dotp(a, u) < 0) a = neg3(a);
    const point at = addp(t.p, mul(dotp(subp(p, t.p), a), a));
    const point shift = subp(at, p);
    out[0] = dotp(shift, m1);
    out[1] = dotp(shift, m2);
    out[2] = dotp(a, m1);
    out[3] = dotp(a, m2);
  }
};

// Stations and angles: the first two points on one line along the axis.
void layout(Rng& rng, int n, double span, std::vector<double>& h, std::vector<double>& th) {
  const double t0 = rng.uni(-kPi, kPi);
  h = {-0.4, 0.4};
  th = {t0 + span / 2, t0 + span / 2};
  for (int i = 2; i < n; ++i) {
    h.push_back(rng.uni(-0.5, 0.5));
    th.push_back(t0 + rng.uni(0.0, span));
  }
}

}  // namespace

TEST(TubeFit, ExactPointsGiveTheCylinder) {
  const TrueTube tt(P(0.1, 0.2, 0.3), P(1, 1, -0.5), 0.08);
  std::vector<point> pts = {tt.at(-0.2, 1.0), tt.at(0.3, 1.0), tt.at(0.0, 2.5), tt.at(0.1, 4.0),
                            tt.at(-0.1, 5.5), tt.at(0.2, 0.2)};
  TubeFit f(0, pts, tt.r, 1e-6);
  EXPECT_EQ(f.status, FIT_CONVERGED);
  EXPECT_NEAR(dotp(f.t.axis, tt.u), 1.0, 1e-12);  // from the first point towards the second
  double cmp[4];
  tt.compare(f.t, cmp);
  for (double v : cmp) EXPECT_NEAR(v, 0.0, 1e-12);
  EXPECT_EQ(+f.t.radius, tt.r);
  EXPECT_EQ(f.dev.size(), pts.size());
  for (double v : f.dev) EXPECT_NEAR(v, 0.0, 1e-12);
}

TEST(TubeFit, HeldRadiusAndTags) {
  const TrueTube tt(P(0, 0, 0), P(0, 0, 1), 0.5);
  // Symmetric about the axis, so that the true axis stays the solution with a held radius.
  std::vector<point> pts;
  for (int k = 0; k < 8; ++k) {
    pts.push_back(tt.at(-0.3, k * kPi / 4));
    pts.push_back(tt.at(0.3, k * kPi / 4));
  }
  const int n = static_cast<int>(pts.size());
  fitStru fit{};
  tube t{P(0, 0, 0), P(0, 0, 1), 0.45};
  int status = tubeFitInitialize(1, n, 20, 1e-6, pts.data(), &fit, &t);
  ASSERT_EQ(status, FIT_CONTINUE);
  EXPECT_EQ(fit.nFree, 4);
  EXPECT_EQ(fit.nDev, n);
  EXPECT_STREQ(fit.prmTag[0], "Translation X'");
  EXPECT_STREQ(fit.devTag[2], " . . . ");
  while (status == FIT_CONTINUE) {
    status = tubeFitImprove(&fit, &t);
    EXPECT_EQ(+t.radius, 0.45);
  }
  // The one-sided differences (step tol) bias the fixed point by about tol * 0.05.
  for (int i = 0; i < n; ++i) EXPECT_NEAR(fit.dev[i], 0.05, 1e-6);
  tubeFitFree(&fit);
}

TEST(TubeFit, DegenerateSets) {
  const TrueTube tt(P(0, 0, 0), P(1, 0, 0), 1.0);
  struct Case {
    std::vector<point> pts;
    int rc;
  } cases[] = {
      {{tt.at(0, 0), tt.at(1, 0), tt.at(0, 1), tt.at(0, 2)}, -1},
      {{tt.at(0, 0), tt.at(1, 0), tt.at(0, 1), tt.at(0, 2), tt.at(0, 2)}, -1},
      {{P(0, 0, 0), P(1, 0, 0), P(2, 0, 0), P(3, 0, 0), P(4, 0, 0)}, -2},
      {{P(0, 0, 0), P(1, 0, 0), P(0, 0, 1), P(2, 0, 3), P(1, 0, -1)}, -3},
  };
  for (const Case& k : cases) {
    fitStru fit{};
    tube t{P(9, 9, 9), P(0, 1, 0), 0.5};
    EXPECT_EQ(tubeFitInitialize(0, static_cast<int>(k.pts.size()), 10, 1e-6, k.pts.data(), &fit,
                                &t),
              k.rc);
    EXPECT_TRUE(near3(t.p, P(9, 9, 9), 0.0));
    EXPECT_EQ(+t.radius, 0.5);
  }
}

// Noisy points around the whole cylinder and over a 60-degree strip: within five standard
// errors of the true axis and radius.
TEST(TubeFit, NoisyPointsRecoverTheCylinder) {
  const double sigma = 1e-5;
  Rng rng(31);
  for (int trial = 0; trial < 4; ++trial) {
    const TrueTube tt(rng.pt(1.0), rng.dir(), rng.uni(0.05, 0.3));
    std::vector<double> h, th;
    layout(rng, 80, trial % 2 == 0 ? 2 * kPi : kPi / 3, h, th);
    std::vector<point> pts;
    for (std::size_t i = 0; i < h.size(); ++i)
      pts.push_back(addp(tt.at(h[i], th[i]),
                         P(rng.gauss(sigma), rng.gauss(sigma), rng.gauss(sigma))));
    const auto se = standardErrors(tt.columns(h, th), sigma);
    TubeFit f(0, pts, tt.r * 1.05);
    ASSERT_GE(f.status, FIT_MAX_ITER) << trial;
    double cmp[4];
    tt.compare(f.t, cmp);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(cmp[j], 0.0, 5 * se[j]) << trial << " " << j;
    EXPECT_NEAR(f.t.radius, tt.r, 5 * se[4]) << trial;
  }
}

TEST(TubeFit, KnownLeastSquaresSolution) {
  Rng rng(6);
  for (double span : {2 * kPi, kPi / 3}) {
    const TrueTube tt(P(0.3, -0.2, 0.5), P(-0.2, 1, 0.4), 0.15);
    std::vector<double> h, th;
    layout(rng, 30, span, h, th);
    std::vector<double> d(h.size());
    for (double& v : d) v = rng.gauss(2e-5);
    projectOut(d, tt.columns(h, th));
    std::vector<point> pts;
    for (std::size_t i = 0; i < h.size(); ++i) pts.push_back(tt.at(h[i], th[i], d[i]));
    TubeFit f(0, pts, tt.r * 0.95);
    ASSERT_GE(f.status, FIT_MAX_ITER);
    double cmp[4];
    tt.compare(f.t, cmp);
    for (double v : cmp) EXPECT_NEAR(v, 0.0, 1e-9) << span;
    EXPECT_NEAR(f.t.radius, tt.r, 1e-9);
    for (std::size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(f.dev[i], d[i], 1e-9);
  }
}

// 10^5 points: the set-up counts repeats in n log n, and the fit lands on the known answer.
TEST(TubeFit, HundredThousandPoints) {
  Rng rng(23);
  const TrueTube tt(P(0.3, -0.2, 0.5), P(-0.2, 1, 0.4), 0.15);
  std::vector<double> h, th;
  layout(rng, 100000, kPi / 2, h, th);
  std::vector<double> d(h.size());
  for (double& v : d) v = rng.gauss(2e-5);
  projectOut(d, tt.columns(h, th));
  std::vector<point> pts;
  for (std::size_t i = 0; i < h.size(); ++i) pts.push_back(tt.at(h[i], th[i], d[i]));
  TubeFit f(0, pts, tt.r * 0.95);
  ASSERT_GE(f.status, FIT_MAX_ITER);
  double cmp[4];
  tt.compare(f.t, cmp);
  for (double v : cmp) EXPECT_NEAR(v, 0.0, 1e-9);
  EXPECT_NEAR(f.t.radius, tt.r, 1e-9);
  for (std::size_t i = 0; i < h.size(); i += 997) EXPECT_NEAR(f.dev[i], d[i], 1e-9);

  // Copies of four or five distinct points: refused with four, and with five the same start
  // as the five alone.
  const std::vector<point> five = {tt.at(-0.2, 1.0), tt.at(0.3, 1.0), tt.at(0.0, 2.5),
                                   tt.at(0.1, 4.0), tt.at(-0.1, 5.5)};
  for (int distinct : {4, 5}) {
    const std::vector<point> few(five.begin(), five.begin() + distinct);
    std::vector<point> many;
    for (int k = 0; k < 100000; ++k) many.push_back(few[static_cast<std::size_t>(k % distinct)]);
    fitStru a{}, b{};
    tube ta{P(0, 0, 0), P(0, 0, 1), tt.r}, tb = ta;
    const int ra = tubeFitInitialize(0, distinct, 10, 1e-6, few.data(), &a, &ta);
    const int rb = tubeFitInitialize(0, 100000, 10, 1e-6, many.data(), &b, &tb);
    EXPECT_EQ(rb, distinct == 4 ? -1 : ra);
    if (distinct == 4) EXPECT_EQ(ra, -1);
    else EXPECT_GE(ra, 0);
    if (ra >= 0) {
      EXPECT_TRUE(near3(ta.p, tb.p, 0.0));
      EXPECT_TRUE(near3(ta.axis, tb.axis, 0.0));
      tubeFitFree(&a);
    }
    if (rb >= 0) tubeFitFree(&b);
  }
}
