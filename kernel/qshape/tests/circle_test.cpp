// Circle constructions and the circle fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Qshape32.h"
#include "lsq_oracle.h"

using namespace qtest;

namespace {

// Value the tangent constructions must write on refusal: centre at the origin, normal along X,
// radius 1.
const circle kDefault{P(0, 0, 0), P(1, 0, 0), 1.0};

// The zero tolerances ask for exact equality, since a refused call should store these constants
// and not compute them.
bool isDefault(const circle& c) {
  return near3(c.centre, kDefault.centre, 0.0) && near3(c.normal, kDefault.normal, 0.0) &&
         c.radius == 1.0;
}

// Removes from p - l.p its part along the line and measures what is left, which holds only while
// l.u has unit length. For p = (1, 1, 0) and the X axis the part along is (1, 0, 0), leaving (0,
// 1, 0) and distance 1.
double distToLine(const point& p, const line& l) {
  point v = subp(p, l.p);
  return len(subp(v, mul(dotp(v, l.u), l.u)));
}

// Runs a whole fit in the constructor. Only the radius of c is a start value supplied by the test;
// centre and normal go in as zeros.
struct CircleFit {
  fitStru fit{};
  int status = 0;
  circle c{};
  std::vector<double> dev;
  CircleFit(int fixRadius, const std::vector<point>& pts, double startRadius,
            double tol = 1e-7, int maxIter = 30) {
    c.radius = startRadius;
    status = runFit(
        [&] {
          return circleFitInitialize(fixRadius, static_cast<int>(pts.size()), maxIter, tol,
                                     pts.data(), &fit, &c);
        },
        [&] { return circleFitImprove(&fit, &c); });
    // A negative status is a refusal: dev stays empty and there is nothing to free. Otherwise the
    // deviations are copied out before circleFitFree, so tests can read them afterwards.
    if (status >= 0) {
      dev.assign(fit.dev, fit.dev + fit.nDev);
      circleFitFree(&fit);
    }
  }
};

// A circle in 3D with its in-plane axes.
struct TrueCircle : AxisFrame {
  point c, n;
  double r;
  // n is taken from the base's u, not from the normal argument, because callers pass directions of
  // any length, such as (1, -2, 0.5). The base is constructed before the members, so u is ready by
  // then.
  TrueCircle(const point& centre, const point& normal, double radius)
      : AxisFrame(normal), c(centre), n(u), r(radius) {}
  // Jacobian columns (centre x, y, z, tilt about m1, tilt about m2, radius) of the rows
  // (radial, axial) of each point, at points with axial offsets a and radii r + dr.
  std::vector<Column> columns(const std::vector<double>& thetas, const std::vector<double>& a,
                              const std::vector<double>& dr) const {
    std::vector<Column> cols(6, Column(2 * thetas.size()));
    for (std::size_t i = 0; i < thetas.size(); ++i) {
      const point e = dir(thetas[i]);
      const double rho = r + dr[i];
      const double em[2] = {dotp(e, m1), dotp(e, m2)};
      for (int k = 0; k < 3; ++k) {
        cols[k][2 * i] = -(k == 0 ? e.x : k == 1 ? e.y : e.z);
        cols[k][2 * i + 1] = -(k == 0 ? n.x : k == 1 ? n.y : n.z);
      }
      // A tilt moves a point axially in proportion to its distance rho from the axis. With an
      // axial offset a it also changes the radial distance, by -a in place of rho; that coupling
      // vanishes when a is 0.
      for (int j = 0; j < 2; ++j) {
        cols[3 + j][2 * i] = -a[i] * em[j];
        cols[3 + j][2 * i + 1] = rho * em[j];
      }
      cols[5][2 * i] = -1.0;
      cols[5][2 * i + 1] = 0.0;
    }
    return cols;
  }
};

// Sorting matters to the callers: the fit takes the sense of its normal from the first points, so
// rising angles make it agree with the true circle's n.
std::vector<double> arc(Rng& rng, int n, double from, double span) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(rng.uni(from, from + span));
  std::sort(t.begin(), t.end());
  return t;
}

}  // namespace

TEST(CircleFromPoints, OrderGivesTheNormal) {
  circle c{};
  // Taken in the order a, b, d the points run counterclockwise seen from +Z; swapping the last two
  // reverses the sense and so the normal.
  point a = P(1, 0, 0), b = P(0, 1, 0), d = P(-1, 0, 0);
  ASSERT_EQ(circleFromPoints(&a, &b, &d, &c), 0);
  EXPECT_TRUE(near3(c.centre, P(0, 0, 0), 1e-15));
  EXPECT_TRUE(near3(c.normal, P(0, 0, 1), 1e-15));
  EXPECT_NEAR(c.radius, 1.0, 1e-15);
  ASSERT_EQ(circleFromPoints(&a, &d, &b, &c), 0);
  EXPECT_TRUE(near3(c.normal, P(0, 0, -1), 1e-15));

  // Radius 7 is a marker: these refusals must leave the output untouched, unlike the tangent
  // constructions, which reset it. The unary plus gives EXPECT_EQ a temporary copy, as it would
  // otherwise bind a reference to the field.
  circle out = kDefault;
  out.radius = 7;
  EXPECT_EQ(circleFromPoints(&a, &b, &b, &out), -2);
  EXPECT_EQ(circleFromPoints(&a, &a, &b, &out), -1);
  EXPECT_EQ(+out.radius, 7);
}

TEST(CircleTangent, GivenRadiusInEachQuadrant) {
  const line x{P(0, 0, 0), P(1, 0, 0)}, y{P(0, 0, 0), P(0, 1, 0)};
  // Selectors 1 to 4 go round the crossing counterclockwise, starting between the positive
  // directions of both lines.
  const point centres[4] = {P(1, 1, 0), P(-1, 1, 0), P(-1, -1, 0), P(1, -1, 0)};
  for (int q = 1; q <= 4; ++q) {
    circle c{};
    ASSERT_EQ(circle_2LiRad1(q, &x, &y, 1.0, &c), 0);
    EXPECT_TRUE(near3(c.centre, centres[q - 1], 1e-12)) << q;
    EXPECT_TRUE(near3(c.normal, P(0, 0, 1), 1e-15));
    EXPECT_EQ(+c.radius, 1.0);
  }
  // Lines at 60 degrees: the circle touches both.
  const line a{P(1, 2, 3), P(1, 0, 0)}, b{P(1, 2, 3), P(0.5, std::sqrt(0.75), 0)};
  for (int q = 1; q <= 4; ++q) {
    circle c{};
    ASSERT_EQ(circle_2LiRad1(q, &a, &b, 0.3, &c), 0);
    EXPECT_NEAR(distToLine(c.centre, a), 0.3, 1e-12) << q;
    EXPECT_NEAR(distToLine(c.centre, b), 0.3, 1e-12) << q;
  }
  circle c{};
  const line parallel{P(0, 1, 0), P(1, 0, 0)};
  // Selector 1 is valid and is refused for the parallel line; 0, 5 and -1 are refused for
  // themselves with crossing lines. The output is filled with other values first, so a call that
  // wrote nothing would fail.
  for (int q : {1, 0, 5, -1}) {
    c = circle{P(3, 3, 3), P(0, 1, 0), 4};
    EXPECT_EQ(circle_2LiRad1(q, &x, q == 1 ? &parallel : &y, 1.0, &c), -1) << q;
    EXPECT_TRUE(isDefault(c)) << q;
  }
}

TEST(CircleTangent, ThroughAPoint) {
  const line x{P(0, 0, 0), P(1, 0, 0)}, y{P(0, 0, 0), P(0, 1, 0)};
  const double d = 2.0;
  const point p = P(d / std::sqrt(2.0), d / std::sqrt(2.0), 0);
  // The centre lies on the diagonal at r * sqrt(2) from the corner, and p at d, so |r * sqrt(2) -
  // d| = r. With d = 2 this gives r = 0.828 for selector 0 and 4.828 for selector 1.
  const double radii[2] = {(std::sqrt(2.0) - 1) * d, (std::sqrt(2.0) + 1) * d};
  for (int sel = 0; sel < 2; ++sel) {
    circle c{}, lifted{};
    ASSERT_EQ(circle_2LiPo1(sel, &x, &y, &p, &c), 0);
    EXPECT_NEAR(c.radius, radii[sel], 1e-12);
    EXPECT_NEAR(c.centre.x, c.centre.y, 1e-12);
    // A point off the plane of the lines counts as its projection, so lifting p by 5 must change
    // nothing.
    const point above = addp(p, P(0, 0, 5));
    ASSERT_EQ(circle_2LiPo1(sel, &x, &y, &above, &lifted), 0);
    EXPECT_TRUE(near3(lifted.centre, c.centre, 1e-12));
    EXPECT_NEAR(lifted.radius, c.radius, 1e-12);
  }

  // Random crossing lines and points: both circles touch both lines and pass through p.
  Rng rng(8);
  for (int k = 0; k < 20; ++k) {
    const point o = rng.pt(2.0);
    const line a{o, rng.dir()}, b{addp(o, mul(0.7, rng.dir())), rng.dir()};
    line bb = b;
    // Make b cross a: move its point onto the plane through o spanned by a.u and b.u.
    const point nn = unit(crossp(a.u, b.u));
    bb.p = subp(b.p, mul(dotp(subp(b.p, o), nn), nn));
    // A combination of both directions from o keeps q in the common plane, so the circle can pass
    // through q itself and not just its projection.
    const point q = addp(o, addp(mul(rng.uni(-2, 2), a.u), mul(rng.uni(-2, 2), bb.u)));
    for (int sel = 0; sel < 2; ++sel) {
      circle c{};
      ASSERT_EQ(circle_2LiPo1(sel, &a, &bb, &q, &c), 0);
      EXPECT_NEAR(distToLine(c.centre, a), c.radius, 1e-9);
      EXPECT_NEAR(distToLine(c.centre, bb), c.radius, 1e-9);
      EXPECT_NEAR(len(subp(q, c.centre)), c.radius, 1e-9);
    }
  }

  // Skew lines: l2 is taken projected into the plane through l1 parallel to both.
  const line skew{P(0, 0, 4), P(0, 1, 0)};
  circle c{}, flat{};
  ASSERT_EQ(circle_2LiPo1(0, &x, &skew, &p, &c), 0);
  ASSERT_EQ(circle_2LiPo1(0, &x, &y, &p, &flat), 0);
  EXPECT_TRUE(near3(c.centre, flat.centre, 1e-12));

  struct Case {
    int sel;
    line l2;
    point p;
    int rc;
  } cases[] = {
      {2, y, p, -1},
      {-1, y, p, -1},
      {0, line{P(0, 1, 0), P(1, 0, 0)}, p, -1},
      {0, y, P(0, 0, 3), -2},
  };
  // The last case lies above the crossing point and projects onto it, where no circle of positive
  // radius can touch both lines and pass through; it has its own code, -2.
  for (const Case& k : cases) {
    c = circle{P(3, 3, 3), P(0, 1, 0), 4};
    EXPECT_EQ(circle_2LiPo1(k.sel, &x, &k.l2, &k.p, &c), k.rc);
    EXPECT_TRUE(isDefault(c));
  }
}

TEST(CircleFit, ExactPointsAndRefusals) {
  const TrueCircle tc(P(0.5, 1.0, -0.3), P(1, -2, 0.5), 0.2);
  std::vector<point> pts;
  for (double t : {0.1, 0.9, 2.0, 3.5, 5.0}) pts.push_back(addp(tc.c, mul(tc.r, tc.dir(t))));
  CircleFit f(0, pts, tc.r, 1e-6);
  EXPECT_EQ(f.status, FIT_CONVERGED);
  EXPECT_TRUE(near3(f.c.centre, tc.c, 1e-12));
  EXPECT_TRUE(near3(f.c.normal, tc.n, 1e-12));
  // The start radius is already exact, so it must come back bit for bit, while centre and normal,
  // which the fit has to find, get a tolerance.
  EXPECT_EQ(+f.c.radius, tc.r);
  for (double v : f.dev) EXPECT_NEAR(v, 0.0, 1e-12);

  // The normal follows the way from the first point to the next distinct one.
  std::reverse(pts.begin(), pts.end());
  CircleFit g(0, pts, tc.r, 1e-6);
  EXPECT_TRUE(near3(g.c.normal, neg3(tc.n), 1e-12));

  struct Case {
    std::vector<point> pts;
    int rc;
  } cases[] = {
      {{P(0, 0, 0), P(1, 0, 0)}, -1},
      {{P(2, 2, 2), P(2, 2, 2), P(2, 2, 2)}, -2},
      {{P(0, 0, 0), P(1, 0, 0), P(2, 0, 0), P(3, 0, 0)}, -3},
  };
  // The codes separate too few points (-1), coincident points (-2) and collinear points (-3). Each
  // refusal must keep the caller's start radius.
  for (const Case& k : cases) {
    fitStru fit{};
    circle c{P(9, 9, 9), P(1, 0, 0), 0.5};
    EXPECT_EQ(circleFitInitialize(0, static_cast<int>(k.pts.size()), 10, 1e-6, k.pts.data(),
                                  &fit, &c),
              k.rc);
    EXPECT_EQ(+c.radius, 0.5);
  }
}

TEST(CircleFit, HeldRadiusStays) {
  const TrueCircle tc(P(0, 0, 0), P(0, 0, 1), 1.0);
  std::vector<point> pts;
  for (int i = 0; i < 12; ++i) pts.push_back(mul(1.0, tc.dir(i * kPi / 6)));
  fitStru fit{};
  // The points lie on a unit circle but the radius is held at 0.9. By symmetry the best centre
  // stays at the origin, and each radial deviation ends at 1 - 0.9 = 0.1 instead of zero.
  circle c{P(0, 0, 0), P(0, 0, 1), 0.9};
  int status = circleFitInitialize(1, 12, 10, 1e-6, pts.data(), &fit, &c);
  ASSERT_EQ(status, FIT_CONTINUE);
  EXPECT_EQ(fit.nFree, 5);
  EXPECT_STREQ(fit.devTag[1], "Pt 1 X'");
  EXPECT_STREQ(fit.devTag[4], " . . . ");
  // Stepped by hand so that the held radius can be checked after each improvement, not just at the
  // end.
  while (status == FIT_CONTINUE) {
    status = circleFitImprove(&fit, &c);
    EXPECT_EQ(+c.radius, 0.9);
  }
  EXPECT_TRUE(near3(c.centre, P(0, 0, 0), 1e-9));
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(fit.dev[2 * i], 0.1, 1e-9);
  circleFitFree(&fit);
}

// Noisy points on circles in any orientation, full and over 60-degree arcs: within five
// standard errors of the true circle.
TEST(CircleFit, NoisyPointsRecoverTheCircle) {
  const double sigma = 1e-5;
  Rng rng(21);
  for (int trial = 0; trial < 6; ++trial) {
    const TrueCircle tc(rng.pt(1.0), rng.dir(), rng.uni(0.05, 0.5));
    // Even trials cover the full turn, odd ones 60 degrees. A short arc separates centre and
    // radius poorly, which the standard errors below take into account.
    const double span = trial % 2 == 0 ? 2 * kPi : kPi / 3;
    const int n = 60;
    auto th = arc(rng, n, rng.uni(-kPi, kPi), span);
    std::vector<point> pts;
    for (double t : th)
      pts.push_back(addp(addp(tc.c, mul(tc.r, tc.dir(t))),
                         P(rng.gauss(sigma), rng.gauss(sigma), rng.gauss(sigma))));
    const std::vector<double> zero(th.size(), 0.0);
    const auto se = standardErrors(tc.columns(th, zero, zero), sigma);
    CircleFit f(0, pts, tc.r * 1.05);
    // Stopping at the iteration limit is accepted too, because the comparisons below judge the
    // result itself.
    ASSERT_GE(f.status, FIT_MAX_ITER) << trial;
    const point dc = subp(f.c.centre, tc.c);
    EXPECT_NEAR(dc.x, 0.0, 5 * se[0]) << trial;
    EXPECT_NEAR(dc.y, 0.0, 5 * se[1]) << trial;
    EXPECT_NEAR(dc.z, 0.0, 5 * se[2]) << trial;
    // The tilt checks read components across the axis, which are near zero for a reversed normal
    // as well, so the sign needs its own test.
    EXPECT_GT(dotp(f.c.normal, tc.n), 0.0);
    EXPECT_NEAR(dotp(f.c.normal, tc.m2), 0.0, 5 * se[3]) << trial;  // tilt about m1
    EXPECT_NEAR(dotp(f.c.normal, tc.m1), 0.0, 5 * se[4]) << trial;  // tilt about m2
    EXPECT_NEAR(f.c.radius, tc.r, 5 * se[5]) << trial;
  }
}

// Radial and axial deviations orthogonal to the jacobian: the true circle is the exact
// least-squares solution, and the final deviations are the constructed ones.
TEST(CircleFit, KnownLeastSquaresSolution) {
  Rng rng(4);
  for (double span : {2 * kPi, kPi / 3}) {
    const TrueCircle tc(P(0.2, -0.1, 0.4), P(0.3, 0.4, 0.8), 0.25);
    auto th = arc(rng, 30, 0.3, span);
    std::vector<double> dr(th.size()), a(th.size());
    for (double& v : dr) v = rng.gauss(2e-5);
    for (double& v : a) v = rng.gauss(2e-5);
    // The constant and the cosine and sine span what the parameters can do to first order: for the
    // radial part a radius change and an in-plane centre shift, for the axial part a shift along
    // the normal and the two tilts.
    std::vector<Column> basis(3, Column(th.size()));
    for (std::size_t i = 0; i < th.size(); ++i) {
      basis[0][i] = 1.0;
      basis[1][i] = std::cos(th[i]);
      basis[2][i] = std::sin(th[i]);
    }
    projectOut(dr, basis);
    projectOut(a, basis);
    std::vector<point> pts;
    for (std::size_t i = 0; i < th.size(); ++i)
      pts.push_back(addp(addp(tc.c, mul(tc.r + dr[i], tc.dir(th[i]))), mul(a[i], tc.n)));
    // The stationarity of the full normal equations (with the coupled tilt terms).
    std::vector<double> d(2 * th.size());
    for (std::size_t i = 0; i < th.size(); ++i) {
      d[2 * i] = dr[i];
      d[2 * i + 1] = a[i];
    }
    // The coupled tilt terms cancel point by point: -a * em * dr + (r + dr) * em * a = r * em * a,
    // whose sum the projection of a has already made zero. With r = 0.25, dr = 2e-5, a = 1e-5 and
    // em = 1 that is -2e-10 + 2.5002e-6 = 2.5e-6. Only rounding remains.
    for (const Column& col : tc.columns(th, a, dr)) {
      double s = 0.0;
      for (std::size_t i = 0; i < d.size(); ++i) s += col[i] * d[i];
      ASSERT_NEAR(s, 0.0, 1e-15);
    }

    // Starting 3 percent too small makes the fit move to the solution instead of merely confirming
    // its start.
    CircleFit f(0, pts, tc.r * 0.97);
    ASSERT_GE(f.status, FIT_MAX_ITER);
    EXPECT_TRUE(near3(f.c.centre, tc.c, 1e-9)) << span;
    EXPECT_TRUE(near3(f.c.normal, tc.n, 1e-9)) << span;
    EXPECT_NEAR(f.c.radius, tc.r, 1e-9) << span;
    for (std::size_t i = 0; i < th.size(); ++i) EXPECT_NEAR(f.dev[2 * i], dr[i], 1e-9);
  }
}
