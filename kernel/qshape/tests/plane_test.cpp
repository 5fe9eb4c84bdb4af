// Plane constructions and the plane fit.
#include <vector>

#include "test_util.h"

using namespace qtest;

namespace {

TEST(Plane, FromPointsTable) {
  struct Case {
    point a, b, c;
    int rc;
    point normal;
  } cases[] = {
      {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), 0, P(0, 0, 1)},   // counterclockwise from +Z
      {P(0, 0, 0), P(0, 1, 0), P(1, 0, 0), 0, P(0, 0, -1)},  // clockwise
      {P(0, 0, 0), P(0, 0, 0), P(0, 1, 0), -1, P(9, 9, 9)},
      {P(0, 0, 0), P(1, 0, 0), P(1e-15, 0, 0), -1, P(9, 9, 9)},
      {P(0, 0, 0), P(1, 1, 1), P(3, 3, 3), -2, P(0, 0, 0)},
  };
  for (const auto& c : cases) {
    // The normal starts at (9, 9, 9) so that the -1 rows show it is left alone, while the
    // collinear row, -2, must have it set to zero.
    plane out{P(0, 0, 0), P(9, 9, 9)};
    EXPECT_EQ(planeFromPoints(&c.a, &c.b, &c.c, &out), c.rc);
    EXPECT_TRUE(near3(out.normal, c.normal, 1e-15));
    // The point is checked in each row, refusals included: it is the mean of the three inputs even
    // when no normal exists. The last row gives (0 + 1 + 3) / 3 = 4/3 on each axis.
    EXPECT_TRUE(near3(out.p, P((c.a.x + c.b.x + c.c.x) / 3, (c.a.y + c.b.y + c.c.y) / 3,
                               (c.a.z + c.b.z + c.c.z) / 3),
                      1e-15));
  }
}

TEST(Plane, FromTwoPlanes) {
  const plane a{P(0, 0, 0), P(0, 0, 1)}, b{P(2, 2, 2), P(0, 1, 0)};
  plane out;
  // The normal is the unit sum of both normals, (0, 1, 1) / sqrt 2, and the point lies midway
  // between (0, 0, 0) and (2, 2, 2).
  EXPECT_EQ(planeFromTwoPlanes(&a, &b, &out), 0);
  EXPECT_TRUE(near3(out.normal, P(0, M_SQRT1_2, M_SQRT1_2), 1e-15));
  EXPECT_TRUE(near3(out.p, P(1, 1, 1), 0));
  // Opposite normals add up to zero, so no mean direction exists: the call returns -1 but still
  // writes the first plane's normal and the midpoint.
  const plane opposite{P(0, 0, 4), P(0, 0, -1)};
  EXPECT_EQ(planeFromTwoPlanes(&a, &opposite, &out), -1);
  EXPECT_TRUE(near3(out.normal, a.normal, 0));
  EXPECT_TRUE(near3(out.p, P(0, 0, 2), 0));
}

struct FitResult {
  int setup = 0;
  int status = 0;
  plane pl{};
};

// Drives a whole fit. A set-up code other than FIT_CONTINUE is already final, so the loop is
// skipped and status equals setup.
FitResult runPlaneFit(const std::vector<point>& pts, plane start = plane{}, int maxIter = 50,
                      double tol = 1e-6) {
  FitResult r;
  r.pl = start;
  fitStru fit;
  r.setup = planeFitInitialize(static_cast<int>(pts.size()), maxIter, tol, pts.data(), &fit,
                               &r.pl);
  r.status = r.setup;
  // After a refusal the fit is neither improved nor freed, and pl shows what the set-up left in
  // the caller's plane.
  if (r.setup < 0) return r;
  while (r.status == FIT_CONTINUE) r.status = planeFitImprove(&fit, &r.pl);
  planeFitFree(&fit);
  return r;
}

TEST(PlaneFit, SquareOrientation) {
  FitResult ccw = runPlaneFit({P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0)});
  EXPECT_EQ(ccw.setup, 4);
  EXPECT_TRUE(near3(ccw.pl.normal, P(0, 0, 1), 1e-15));
  // The unary plus passes a copied value, so EXPECT_EQ's reference parameters do not bind to the
  // field itself.
  EXPECT_EQ(+ccw.pl.p.z, 0.0);
  // The same corners in reverse order: the normal flips, since the points run counterclockwise
  // when seen from its tip.
  FitResult cw = runPlaneFit({P(0, 0, 0), P(0, 1, 0), P(1, 1, 0), P(1, 0, 0)});
  EXPECT_EQ(cw.setup, 4);
  EXPECT_TRUE(near3(cw.pl.normal, P(0, 0, -1), 1e-15));
}

TEST(PlaneFit, DegenerateInputTable) {
  // An unlikely start plane, so that any write by a refused set-up would show.
  const plane mark{P(7, 7, 7), P(0, 1, 0)};
  struct Case {
    std::vector<point> pts;
    int rc;
    bool unchanged;
  } cases[] = {
      {{P(0, 0, 0), P(1, 0, 0)}, -1, true},
      {{P(1, 1, 1), P(1, 1, 1), P(1, 1, 1)}, -2, true},
      {{P(0, 0, 0), P(1, 1, 1), P(2, 2, 2), P(5, 5, 5)}, -4, true},
  };
  for (const auto& c : cases) {
    FitResult r = runPlaneFit(c.pts, mark);
    EXPECT_EQ(r.setup, c.rc);
    if (c.unchanged) {
      EXPECT_TRUE(near3(r.pl.p, mark.p, 0));
      EXPECT_TRUE(near3(r.pl.normal, mark.normal, 0));
    }
  }
}

// Flatness test: a point exactly a third of the extreme span away is accepted, any farther
// is refused with -3.
TEST(PlaneFit, FlatnessLimit) {
  // Extremes: (-3, 0, 0) and (3, 0, 0) span 6, so the limit is 2. The start plane passes
  // through the three extreme points; the off-plane point is not an extreme.
  auto pts = [](double h) {
    // With 2.9 the Y span is 5.8, below the 6 along X, so the X pair stays the extreme one. The
    // start plane is z = 0, which makes h the distance under test.
    return std::vector<point>{P(-3, 0, 0), P(3, 0, 0), P(0, 2.9, 0), P(0, -2.9, 0),
                              P(0.5, 0.5, h)};
  };
  FitResult ok = runPlaneFit(pts(2.0));
  EXPECT_GE(ok.setup, 0);
  FitResult bad = runPlaneFit(pts(2.0 + 1e-9));
  EXPECT_EQ(bad.setup, -3);
}

TEST(PlaneFit, TagsAndCounts) {
  // The heights 0.01 and 0.02 keep the points off a common plane, so the set-up has to ask for
  // iterations.
  const std::vector<point> pts = {P(0, 0, 0), P(1, 0, 0.01), P(1, 1, 0), P(0, 1, 0.02)};
  fitStru fit;
  plane pl;
  ASSERT_EQ(planeFitInitialize(4, 20, 1e-6, pts.data(), &fit, &pl), FIT_CONTINUE);
  EXPECT_EQ(fit.nPrm, 3);
  EXPECT_EQ(fit.nDev, 4);
  EXPECT_STREQ(fit.prmTag[0], "Translation X'");
  EXPECT_STREQ(fit.prmTag[2], "Rotation Z'");
  EXPECT_STREQ(fit.devTag[0], "Pt 1 dev'");
  // The deviation names are cut short: the third tag holds dots and the fourth is empty, though
  // nDev is still 4.
  EXPECT_STREQ(fit.devTag[2], " . . . ");
  EXPECT_STREQ(fit.devTag[3], "");
  planeFitFree(&fit);
  ASSERT_EQ(planeFitInitialize(4, 0, 1e-6, pts.data(), &fit, &pl), FIT_CONVERGED);  // maxIter 0
  planeFitFree(&fit);
}

TEST(PlaneFit, RecoversNoisyPlane) {
  Rng rng(71);
  const int n = 100;
  const double sigma = 1e-5;
  for (int trial = 0; trial < 10; ++trial) {
    const RandomAxes f = randomAxes(rng, 2);  // u is the plane's normal
    std::vector<point> pts;
    for (int i = 0; i < n; ++i) {
      // Separate declarations fix the order of the random draws; as call arguments their order
      // would be unspecified.
      double s = rng.uni(-3, 3), t = rng.uni(-3, 3), h = rng.gauss(sigma);
      pts.push_back(f.at(h, s, t));
    }
    FitResult r = runPlaneFit(pts, plane{}, 50, 1e-9);
    ASSERT_GE(r.setup, 0);
    EXPECT_GE(r.status, FIT_MAX_ITER);
    EXPECT_LE(r.status, FIT_CONVERGED);
    // Five standard errors of a mean over n points: 5 * 1e-5 / 10 = 5e-6.
    const double bound = 5 * sigma / std::sqrt(double(n));
    EXPECT_LT(directionError(r.pl.normal, f.u), bound);
    // Only the offset along the normal counts, because the fitted point may lie anywhere in the
    // plane.
    EXPECT_LT(std::fabs(distBetweenPoints1D(&r.pl.normal, &r.pl.p, &f.p0)), bound);
    EXPECT_NEAR(lengthOfVector(&r.pl.normal), 1.0, 1e-14);
  }
}

TEST(PlaneFit, ExactDataGivesExactPlane) {
  Rng rng(72);
  const RandomAxes f = randomAxes(rng, 2);  // u is the plane's normal
  std::vector<point> pts;
  for (int i = 0; i < 30; ++i) {
    double s = rng.uni(-2, 2), t = rng.uni(-2, 2);
    pts.push_back(f.at(0, s, t));
  }
  FitResult r = runPlaneFit(pts);
  EXPECT_EQ(r.setup, 4);
  // The sign is left open, as it depends on the order of the random points.
  EXPECT_NEAR(std::fabs(dotp(r.pl.normal, f.u)), 1.0, 1e-14);
  EXPECT_LT(std::fabs(distBetweenPoints1D(&f.u, &f.p0, &r.pl.p)), 1e-13);
}

// The orientation rule follows pts[0], the first point apart from it, and the centre.
TEST(PlaneFit, OrientationSkipsCoincidentLeadingPoints) {
  // The second point equals the first, so (1, 0, 0) gives the direction. Crossed with the mean
  // (0.4, 0.4, 0) it yields (0, 0, 0.4), hence +Z.
  FitResult r = runPlaneFit({P(0, 0, 0), P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0)});
  ASSERT_GE(r.setup, 0);
  EXPECT_TRUE(near3(r.pl.normal, P(0, 0, 1), 1e-15));
}

// A tilted start converges to the least-squares plane.
TEST(PlaneFit, IteratesToLeastSquares) {
  std::vector<point> pts;
  // The heights cycle through -0.05, 0 and 0.05, so no plane fits exactly and a residual cost
  // remains.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) pts.push_back(P(i, j, 0.05 * (((i + 2 * j) % 3) - 1)));
  FitResult r = runPlaneFit(pts, plane{}, 50, 1e-9);
  ASSERT_GE(r.setup, 0);
  EXPECT_GE(r.status, FIT_DIVERGING);
  auto cost = [&](const plane& p) {
    double s = 0;
    for (const point& q : pts) {
      double d = distBetweenPoints1D(&p.normal, &p.p, &q);
      s += d * d;
    }
    return s;
  };
  double c0 = cost(r.pl);
  // Six probes around the result: k / 2 picks the height, normal x or normal y, and k % 2 the
  // sign. For k = 3 normal x drops by 1e-4.
  for (int k = 0; k < 6; ++k) {
    plane m = r.pl;
    double d = (k % 2 ? -1 : 1) * 1e-4;
    if (k / 2 == 0) m.p.z += d;
    if (k / 2 == 1) {
      m.normal.x += d;
      // Without a unit normal the distances would be scaled as well as tilted, and the costs could
      // not be compared.
      vectorNormalize(&m.normal);
    }
    if (k / 2 == 2) {
      m.normal.y += d;
      vectorNormalize(&m.normal);
    }
    // No probe may beat the fit; the relative slack of 1e-9 only absorbs rounding.
    EXPECT_GE(cost(m), c0 * (1 - 1e-9));
  }
}

}  // namespace
