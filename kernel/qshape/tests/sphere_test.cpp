// The sphere through four points and the sphere fit.
#include <gtest/gtest.h>

#include <vector>

#include "Qshape32.h"
#include "lsq_oracle.h"

using namespace qtest;

namespace {

// Tests the exact sphere through four points and the iterative sphere fit. SphereFit runs
// initialization and improvement through runFit and keeps the final status and sphere for the
// checks. Sample points are built from unit directions about a known centre, and the jacobian of
// those directions serves twice: it sets the error bounds for noisy data, and it removes from the
// noise whatever the fit could absorb, so that the answer is known beforehand.
struct SphereFit {
  fitStru fit{};
  int status = 0;
  sphere sp{};
  SphereFit(int fixRadius, const std::vector<point>& pts, double startRadius, double tol = 1e-7,
            int maxIter = 30) {
    // Set before initialization, which reads it as the starting radius, or as the radius to keep
    // when fixRadius is 1.
    sp.radius = startRadius;
    status = runFit(
        [&] {
          return sphereFitInitialize(fixRadius, static_cast<int>(pts.size()), maxIter, tol,
                                     pts.data(), &fit, &sp);
        },
        [&] { return sphereFitImprove(&fit, &sp); });
    if (status >= 0) sphereFitFree(&fit);
  }
};

// Unit directions over the whole sphere, or within halfAngle of the direction pole.
std::vector<point> directions(Rng& rng, int n, const point& pole, double halfAngle) {
  std::vector<point> out;
  while (static_cast<int>(out.size()) < n) {
    point u = rng.dir();
    // Rounding can push the dot product of two unit vectors just above 1, where acos gives NaN;
    // the comparison would then fail and drop a direction at the pole itself.
    if (std::acos(std::fmin(1.0, dotp(u, pole))) <= halfAngle) out.push_back(u);
  }
  return out;
}

// Jacobian columns of the radial deviations in (centre x, y, z, radius).
std::vector<Column> sphereColumns(const std::vector<point>& dirs) {
  std::vector<Column> cols(4, Column(dirs.size()));
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // A deviation is the distance to the centre less the radius. Moving the centre along u
    // shortens the distance one for one, which gives -u, and a larger radius gives -1.
    cols[0][i] = -dirs[i].x;
    cols[1][i] = -dirs[i].y;
    cols[2][i] = -dirs[i].z;
    cols[3][i] = -1.0;
  }
  return cols;
}

}  // namespace

TEST(SphereFromPoints, ThroughFourPointsAndRefusals) {
  const point c = P(0.3, -1.2, 2.0);
  const double r = 0.75;
  Rng rng(3);
  point p[4];
  for (point& q : p) q = addp(c, mul(r, rng.dir()));
  sphere s{};
  ASSERT_EQ(sphereFromPoints(&p[0], &p[1], &p[2], &p[3], &s), 0);
  EXPECT_TRUE(near3(s.centre, c, 1e-12));
  EXPECT_NEAR(s.radius, r, 1e-12);

  const sphere untouched{P(9, 9, 9), 9};
  struct Case {
    point a, b, c, d;
    // -1 stands for a point coinciding with a, and -2 for four points in one plane. A repeated
    // point also makes the set coplanar, so the first two rows show that coincidence takes
    // precedence.
    int rc;
  } cases[] = {
      {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 0), -1},   // d at a
      {P(0, 0, 0), P(0, 0, 0), P(0, 1, 0), P(0, 0, 1), -1},   // b at a
      {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 1, 0), -2},   // d in the plane of a, b, c
      {P(0, 0, 0), P(1, 0, 0), P(2, 0, 0), P(0, 0, 1), -2},   // a, b, c collinear
  };
  for (const Case& k : cases) {
    sphere out = untouched;
    EXPECT_EQ(sphereFromPoints(&k.a, &k.b, &k.c, &k.d, &out), k.rc);
    EXPECT_TRUE(near3(out.centre, untouched.centre, 0.0)) << "written on failure";
  }
}

TEST(SphereFit, SixAxisPointsConvergeAtOnce) {
  const std::vector<point> pts = {P(1, 0, 0),  P(-1, 0, 0), P(0, 1, 0),
                                  P(0, -1, 0), P(0, 0, 1),  P(0, 0, -1)};
  SphereFit f(0, pts, 1.0, 1e-6, 10);
  EXPECT_EQ(f.status, FIT_CONVERGED);
  EXPECT_TRUE(near3(f.sp.centre, P(0, 0, 0), 1e-15));
  EXPECT_NEAR(f.sp.radius, 1.0, 1e-15);

  SphereFit free(0, pts, 0.5, 1e-6, 10);
  EXPECT_EQ(free.status, FIT_CONVERGED);
  EXPECT_NEAR(free.sp.radius, 1.0, 1e-9);

  // With the radius held at 0.5 and the points at distance 1, a deviation of 0.5 remains at the
  // best centre, so FIT_CONVERGED is not expected. By symmetry that centre is the origin.
  SphereFit held(1, pts, 0.5, 1e-6, 10);
  EXPECT_TRUE(held.status == FIT_MAX_ITER || held.status == FIT_STALLED) << held.status;
  EXPECT_EQ(+held.sp.radius, 0.5);
  EXPECT_TRUE(near3(held.sp.centre, P(0, 0, 0), 1e-9));
}

TEST(SphereFit, TagsAndHeldRadiusInTheRecord) {
  const std::vector<point> pts = {P(1, 0, 0), P(-1, 0, 0), P(0, 1, 0), P(0, 0, 1), P(0, 0, -1)};
  fitStru fit{};
  sphere sp{P(5, 5, 5), 1.2};
  ASSERT_EQ(sphereFitInitialize(1, 5, 10, 1e-6, pts.data(), &fit, &sp), FIT_CONTINUE);
  // Only the three centre coordinates are free. The radius keeps its slot, index 3, with state 0
  // and the held value 1.2.
  EXPECT_EQ(fit.nFree, 3);
  EXPECT_EQ(fit.prmState[3], 0);
  EXPECT_EQ(fit.prm[3], 1.2);
  EXPECT_STREQ(fit.prmTag[3], "Radius'");
  EXPECT_STREQ(fit.devTag[3], "Pt 4 R'");
  EXPECT_STREQ(fit.devTag[4], " . . . ");
  EXPECT_NEAR(sp.radius, 1.0, 1e-12);  // the four-point sphere until the first step
  EXPECT_EQ(sphereFitImprove(&fit, &sp) >= 0, true);
  EXPECT_EQ(+sp.radius, 1.2);
  sphereFitFree(&fit);
}

TEST(SphereFit, DegenerateSets) {
  struct Case {
    std::vector<point> pts;
    // -1 is for fewer than four points, -2 for points that all coincide, and -4 for sets on a line
    // or in a plane, which fix no single sphere.
    int rc;
  } cases[] = {
      {{P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)}, -1},
      {{P(1, 1, 1), P(1, 1, 1), P(1, 1, 1), P(1, 1, 1)}, -2},
      {{P(0, 0, 0), P(1, 1, 1), P(2, 2, 2), P(3, 3, 3)}, -4},
      {{P(1, 0, 0), P(0, 1, 0), P(-1, 0, 0), P(0, -1, 0)}, -4},
  };
  for (const Case& k : cases) {
    fitStru fit{};
    sphere sp{P(7, 7, 7), 0.25};
    EXPECT_EQ(sphereFitInitialize(0, static_cast<int>(k.pts.size()), 10, 1e-6, k.pts.data(),
                                  &fit, &sp),
              k.rc);
    // A refused fit still resets the centre to the origin and leaves the radius as given, unlike
    // sphereFromPoints, which keeps its output unchanged.
    EXPECT_TRUE(near3(sp.centre, P(0, 0, 0), 0.0));
    EXPECT_EQ(+sp.radius, 0.25);
  }
}

// Noisy points over the whole sphere and over a cap 60 degrees across: the fit lands within
// five standard errors (from the analytic jacobian) of the true sphere.
TEST(SphereFit, NoisyPointsRecoverTheSphere) {
  const double sigma = 1e-5;
  const point c = P(1.5, -0.4, 0.8);
  const double r = 0.3;
  for (double halfAngle : {kPi, kPi / 6.0}) {
    Rng rng(11);
    auto dirs = directions(rng, 120, unit(P(1, 2, 3)), halfAngle);
    std::vector<point> pts;
    for (const point& u : dirs)
      pts.push_back(addp(addp(c, mul(r, u)), P(rng.gauss(sigma), rng.gauss(sigma),
                                                    rng.gauss(sigma))));
    const auto se = standardErrors(sphereColumns(dirs), sigma);
    SphereFit f(0, pts, 0.9 * r);
    EXPECT_GE(f.status, FIT_MAX_ITER);
    EXPECT_NEAR(f.sp.centre.x, c.x, 5 * se[0]) << halfAngle;
    EXPECT_NEAR(f.sp.centre.y, c.y, 5 * se[1]) << halfAngle;
    EXPECT_NEAR(f.sp.centre.z, c.z, 5 * se[2]) << halfAngle;
    EXPECT_NEAR(f.sp.radius, r, 5 * se[3]) << halfAngle;
    if (halfAngle == kPi) {
      // Over the whole sphere the radius error should be near sigma / sqrt(120), about 9e-7. This
      // bound keeps the five-error tolerance above from being so wide that it proves nothing.
      EXPECT_LT(se[3], 3 * sigma / std::sqrt(120.0));
    }
  }
}

// Deviations orthogonal to the jacobian make the true sphere the exact least-squares solution.
TEST(SphereFit, KnownLeastSquaresSolution) {
  const point c = P(-0.2, 0.7, 0.1);
  const double r = 0.45;
  for (double halfAngle : {kPi, kPi / 6.0}) {
    Rng rng(5);
    auto dirs = directions(rng, 40, unit(P(0, 1, 1)), halfAngle);
    std::vector<double> d(dirs.size());
    for (double& v : d) v = rng.gauss(2e-5);
    // Removes the parts of the noise that a small change of centre or radius could explain. What
    // is left has zero gradient at the true sphere, so the fit has to return c and r despite the
    // noise.
    projectOut(d, sphereColumns(dirs));
    std::vector<point> pts;
    for (std::size_t i = 0; i < dirs.size(); ++i) pts.push_back(addp(c, mul(r + d[i], dirs[i])));
    SphereFit f(0, pts, r * 1.1);
    // The remaining noise keeps the deviations from reaching zero, so how the fit ends is left
    // open and only the sphere is checked tightly.
    EXPECT_TRUE(f.status == FIT_STALLED || f.status == FIT_MAX_ITER || f.status == FIT_CONVERGED) << f.status;
    EXPECT_TRUE(near3(f.sp.centre, c, 1e-9)) << halfAngle;
    EXPECT_NEAR(f.sp.radius, r, 1e-9);
  }
}

// 10^5 points on a cap: the set-up stays linear and the fit lands on the known answer.
TEST(SphereFit, HundredThousandPoints) {
  const point c = P(-0.2, 0.7, 0.1);
  const double r = 0.45;
  Rng rng(29);
  // A cap of 45 degrees half angle holds about 15 percent of the sphere, so roughly seven
  // directions are drawn for each one kept.
  auto dirs = directions(rng, 100000, unit(P(0, 1, 1)), kPi / 4.0);
  std::vector<double> d(dirs.size());
  for (double& v : d) v = rng.gauss(2e-5);
  projectOut(d, sphereColumns(dirs));
  std::vector<point> pts;
  for (std::size_t i = 0; i < dirs.size(); ++i) pts.push_back(addp(c, mul(r + d[i], dirs[i])));
  SphereFit f(0, pts, r * 1.1);
  EXPECT_TRUE(f.status == FIT_STALLED || f.status == FIT_MAX_ITER || f.status == FIT_CONVERGED)
      << f.status;
  EXPECT_TRUE(near3(f.sp.centre, c, 1e-9));
  EXPECT_NEAR(f.sp.radius, r, 1e-9);
}
