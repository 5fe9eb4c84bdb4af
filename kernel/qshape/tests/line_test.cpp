// Line constructions and the line fit.
#include <vector>

#include "test_util.h"

using namespace qtest;

namespace {

// Checks the line constructions against results worked out by hand, including the return codes and
// outputs of degenerate input, and then against geometric properties on random data. The fit tests
// go through runLineFit, which sets up a fit, steps it while the status is FIT_CONTINUE and frees
// it, or call the set-up directly to inspect the tags and counts in the record. Fitted lines are
// judged by their distance from a known line, by a noise bound, or by showing that small moves do
// not lower the sum of squares.
TEST(Line, FromPointsAndTwoLines) {
  const point a = P(1, 1, 1), b = P(1, 1, 4), same = P(1, 1, 1 + 5e-15);
  line l;
  EXPECT_EQ(lineFromPoints(&a, &b, &l), 0);
  EXPECT_TRUE(near3(l.p, a, 0));
  EXPECT_TRUE(near3(l.u, P(0, 0, 1), 0));
  // Points 5e-15 apart count as coincident: the call fails and the output becomes a line through
  // the origin along x.
  EXPECT_EQ(lineFromPoints(&a, &same, &l), -1);
  EXPECT_TRUE(near3(l.p, P(0, 0, 0), 0));
  EXPECT_TRUE(near3(l.u, P(1, 0, 0), 0));

  // The expected point is the midpoint of the two given points, not the crossing: the first pair
  // crosses at (2, 0, 0) but yields (1, 1, 0). The direction is the normalised sum of the two. In
  // the second case the directions cancel, so the code is -1, though the midpoint is still set.
  struct Case {
    line a, b;
    int rc;
    point p, u;
  } cases[] = {
      {{P(0, 0, 0), P(1, 0, 0)}, {P(2, 2, 0), P(0, 1, 0)}, 0, P(1, 1, 0),
       P(M_SQRT1_2, M_SQRT1_2, 0)},
      {{P(0, 0, 0), P(1, 0, 0)}, {P(0, 2, 0), P(-1, 0, 0)}, -1, P(0, 1, 0), P(1, 0, 0)},
      {{P(0, 0, 0), P(0, 0, 1)}, {P(4, 0, 0), P(0, 0, 1)}, 0, P(2, 0, 0), P(0, 0, 1)},
  };
  for (const auto& c : cases) {
    line out;
    EXPECT_EQ(lineFromTwoLines(&c.a, &c.b, &out), c.rc);
    EXPECT_TRUE(near3(out.p, c.p, 1e-15));
    EXPECT_TRUE(near3(out.u, c.u, 1e-15));
    line alias = c.a;  // the output may be an input
    EXPECT_EQ(lineFromTwoLines(&alias, &c.b, &alias), c.rc);
    EXPECT_TRUE(near3(alias.u, c.u, 1e-15));
  }

  // The mean direction bisects the angle for random pairs.
  Rng rng(51);
  for (int k = 0; k < 200; ++k) {
    line x{rng.pt(1), rng.dir()}, y{rng.pt(1), rng.dir()}, m;
    // Pairs with no usable mean line are passed over, since the checks below need a valid
    // direction.
    if (lineFromTwoLines(&x, &y, &m) != 0) continue;
    EXPECT_NEAR(angleBetweenUectors(&m.u, &x.u), angleBetweenUectors(&m.u, &y.u), 1e-7);
    EXPECT_NEAR(lengthOfVector(&m.u), 1.0, 1e-14);
  }
}

TEST(Line, FromTwoPlanes) {
  const plane a{P(0, 0, 1), P(0, 0, 1)}, b{P(3, 0, 0), P(1, 0, 0)};
  line l{P(9, 9, 9), P(1, 0, 0)};
  EXPECT_EQ(lineFromTwoPlanes(&a, &b, &l), 0);
  // The direction is the cross product of the normals in argument order, z x x = y; swapping the
  // planes would reverse it.
  EXPECT_TRUE(near3(l.u, P(0, 1, 0), 0));
  // x and z are fixed by the two planes. The y of the point is free along the line, so it is not
  // checked.
  EXPECT_NEAR(+l.p.x, 3, 1e-15);
  EXPECT_NEAR(+l.p.z, 1, 1e-15);

  const plane c{P(0, 0, 5), P(0, 0, -1)};
  // The earlier call overwrote l, so the marker is set again to show that parallel planes zero the
  // direction but leave the point alone.
  l = line{P(9, 9, 9), P(1, 0, 0)};
  EXPECT_EQ(lineFromTwoPlanes(&a, &c, &l), -1);
  EXPECT_TRUE(near3(l.u, P(0, 0, 0), 0));
  EXPECT_TRUE(near3(l.p, P(9, 9, 9), 0));

  Rng rng(52);
  for (int k = 0; k < 200; ++k) {
    plane p1{rng.pt(2), rng.dir()}, p2{rng.pt(2), rng.dir()};
    line out;
    if (lineFromTwoPlanes(&p1, &p2, &out) != 0) continue;
    // Three positions along the line are tested, because a line with a wrong direction could still
    // meet both planes at t = 0.
    for (double t : {-3.0, 0.0, 2.0}) {
      point q = P(out.p.x + t * out.u.x, out.p.y + t * out.u.y, out.p.z + t * out.u.z);
      EXPECT_NEAR(distBetweenPoints1D(&p1.normal, &p1.p, &q), 0, 1e-9);
      EXPECT_NEAR(distBetweenPoints1D(&p2.normal, &p2.p, &q), 0, 1e-9);
    }
  }
}

TEST(Line, FromPointAndTube) {
  const tube cyl{P(0, 0, 0), P(0, 0, 1), 1.0};
  line out[2];
  const line mark{P(7, 7, 7), P(1, 0, 0)};
  // Marker values, so the inside case can show that it leaves the output point untouched.
  out[0] = out[1] = mark;
  const point inside = P(0.5, 0, 3);
  EXPECT_EQ(lineFromPointAndTube(&inside, &cyl, out), -1);
  EXPECT_TRUE(near3(out[0].p, mark.p, 0));

  const point onSurface = P(1, 0, 2);
  // On the surface the two lines share the point and run in opposite tangent directions, across
  // both the axis and the radius.
  EXPECT_EQ(lineFromPointAndTube(&onSurface, &cyl, out), 1);
  EXPECT_TRUE(near3(out[0].p, onSurface, 0));
  EXPECT_TRUE(near3(out[0].u, P(0, 1, 0), 1e-15));
  EXPECT_TRUE(near3(out[1].u, P(0, -1, 0), 1e-15));

  const point outside = P(2, 0, 0);
  // From distance 2 to a unit cylinder the tangents touch at x = 0.5, y = ±0.866, so the
  // directions are (-0.866, ±0.5, 0).
  EXPECT_EQ(lineFromPointAndTube(&outside, &cyl, out), 0);
  for (const line& l : out) {
    // Each line touches the cylinder: its distance from the axis is the radius.
    const line axis{cyl.p, cyl.axis};
    point two[2];
    tube t = cyl;
    EXPECT_EQ(pointCpaLineAndTube(&l, &t, two), 1);
    point g;
    // The two calls swap the lines, giving the closest point on each, so the distance from g to f
    // is the gap between line and axis.
    pointCpaTwoLines(&axis, &l, &g);
    point f;
    pointCpaTwoLines(&l, &axis, &f);
    EXPECT_NEAR(distBetweenPoints(&g, &f), 1.0, 1e-12);
    EXPECT_LT(+l.u.x, 0.0);  // towards the cylinder
  }
  EXPECT_NEAR(+out[0].u.y, -+out[1].u.y, 1e-15);

  // With zero radius and the point on the axis there is no radial direction to build a tangent
  // from, which has its own code, -2.
  const tube thin{P(0, 0, 0), P(0, 0, 1), 0.0};
  const point onAxis = P(0, 0, 5);
  EXPECT_EQ(lineFromPointAndTube(&onAxis, &thin, out), -2);
}

TEST(Line, ProjectPlane) {
  const plane floor{P(0, 0, 1), P(0, 0, 1)};
  line l{P(1, 2, 5), P(0.6, 0, 0.8)};
  // Projection drops the 0.8 along the normal and scales the remaining 0.6 back to unit length.
  EXPECT_EQ(lineProjectPlane(&floor, &l), 0);
  EXPECT_TRUE(near3(l.p, P(1, 2, 1), 0));
  EXPECT_TRUE(near3(l.u, P(1, 0, 0), 1e-15));
  l = line{P(1, 2, 5), P(0, 0, -1)};
  // A line along the normal has no direction left in the plane, so u becomes zero, yet its point
  // is still moved onto the plane.
  EXPECT_EQ(lineProjectPlane(&floor, &l), -1);
  EXPECT_TRUE(near3(l.p, P(1, 2, 1), 0));
  EXPECT_TRUE(near3(l.u, P(0, 0, 0), 0));
}

// ---------------------------------------------------------------------------------------------
// Line fit
// ---------------------------------------------------------------------------------------------

struct FitResult {
  // setup keeps the code from initialisation, while status moves on with each step, so a test can
  // tell a fit that finished at set-up from one that iterated.
  int setup = 0;
  int status = 0;
  int steps = 0;
  line ln{};
};

FitResult runLineFit(const std::vector<point>& pts, int maxIter = 50, double tol = 1e-6) {
  FitResult r;
  fitStru fit;
  r.setup = lineFitInitialize(static_cast<int>(pts.size()), maxIter, tol, pts.data(), &fit, &r.ln);
  r.status = r.setup;
  // A failed set-up returns before lineFitFree; from here on, each path frees the record once.
  if (r.setup < 0) return r;
  while (r.status == FIT_CONTINUE) {
    r.status = lineFitImprove(&fit, &r.ln);
    ++r.steps;
  }
  lineFitFree(&fit);
  return r;
}

TEST(LineFit, DegenerateInputTable) {
  // Fewer than two points give -1. Enough points that all coincide give -2, even with one of them
  // about 1e-15 away.
  struct Case {
    std::vector<point> pts;
    int rc;
  } cases[] = {
      {{}, -1},
      {{P(1, 2, 3)}, -1},
      {{P(1, 2, 3), P(1, 2, 3)}, -2},
      {{P(1, 2, 3), P(1, 2, 3), P(1, 2, 3 + 1e-15)}, -2},
  };
  for (const auto& c : cases) {
    FitResult r = runLineFit(c.pts);
    EXPECT_EQ(r.setup, c.rc);
    EXPECT_TRUE(near3(r.ln.p, P(0, 0, 0), 0));  // a failed set-up leaves the default line
    EXPECT_TRUE(near3(r.ln.u, P(1, 0, 0), 0));
  }
}

TEST(LineFit, TwoPointsFollowTheirOrder) {
  FitResult up = runLineFit({P(1, 1, 0), P(1, 1, 1)});
  // Two points define the line exactly, so set-up already reports convergence: the point is their
  // midpoint and the direction runs from the first to the second.
  EXPECT_EQ(up.setup, 4);
  EXPECT_TRUE(near3(up.ln.p, P(1, 1, 0.5), 1e-15));
  EXPECT_TRUE(near3(up.ln.u, P(0, 0, 1), 0));
  FitResult down = runLineFit({P(1, 1, 1), P(1, 1, 0)});
  EXPECT_EQ(down.setup, 4);
  EXPECT_TRUE(near3(down.ln.u, P(0, 0, -1), 0));
}

TEST(LineFit, TagsAndContext) {
  const std::vector<point> pts = {P(0, 0, 0), P(1, 0.1, 0), P(2, 0, 0.1)};
  fitStru fit;
  line ln;
  int rc = lineFitInitialize(3, 20, 1e-6, pts.data(), &fit, &ln);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(fit.nPrm, 4);
  // Two deviations per point, across the line in Y' and Z', so three points give 6. Names exist
  // for the first two points, and the fifth tag stands for the rest.
  EXPECT_EQ(fit.nDev, 6);
  EXPECT_STREQ(fit.prmTag[0], "Translation Y'");
  EXPECT_STREQ(fit.prmTag[3], "Rotation Z'");
  EXPECT_STREQ(fit.devTag[0], "Pt 1 Y'");
  EXPECT_STREQ(fit.devTag[3], "Pt 2 Z'");
  EXPECT_STREQ(fit.devTag[4], " . . . ");
  EXPECT_STREQ(fit.devTag[5], "");  // the framework's default
  // Freed before the same record is set up again below.
  lineFitFree(&fit);

  // Two points: four named deviation tags, no " . . . ".
  const std::vector<point> two = {P(0, 0, 0), P(1, 0, 0)};
  ASSERT_EQ(lineFitInitialize(2, 20, 1e-6, two.data(), &fit, &ln), FIT_CONVERGED);
  EXPECT_EQ(fit.nDev, 4);
  EXPECT_STREQ(fit.devTag[3], "Pt 2 Z'");
  lineFitFree(&fit);

  // maxIter 0 stops at once.
  ASSERT_EQ(lineFitInitialize(3, 0, 1e-6, pts.data(), &fit, &ln), FIT_CONVERGED);
  lineFitFree(&fit);
}

// Points along a known line with noise across it; the fit recovers the line within
// 5 sigma / sqrt(n).
TEST(LineFit, RecoversNoisyLine) {
  Rng rng(61);
  const int n = 100;
  const double sigma = 1e-5;
  for (int trial = 0; trial < 10; ++trial) {
    const RandomAxes f = randomAxes(rng, 2);
    std::vector<point> pts;
    for (int i = 0; i < n; ++i) {
      double t = rng.uni(-3, 3), a = rng.gauss(sigma), b = rng.gauss(sigma);
      pts.push_back(f.at(t, a, b));
    }
    FitResult r = runLineFit(pts, 50, 1e-9);
    ASSERT_GE(r.setup, 0);
    EXPECT_GE(r.status, FIT_MAX_ITER);
    EXPECT_LE(r.status, FIT_CONVERGED);
    // With sigma 1e-5 and 100 points the bound is 5e-6.
    const double bound = 5 * sigma / std::sqrt(double(n));
    // Direction within the bound in angle (either sense: it follows the points' order).
    EXPECT_LT(directionError(r.ln.u, f.u), bound);
    // Position: the fitted line passes the true line's point within the bound.
    EXPECT_LT(distBetweenPoints2D(&r.ln.u, &r.ln.p, &f.p0), bound);
    EXPECT_NEAR(lengthOfVector(&r.ln.u), 1.0, 1e-14);
  }
}

TEST(LineFit, ExactDataGivesExactLine) {
  Rng rng(62);
  const point p0 = rng.pt(2);
  const uector u = rng.dir();
  std::vector<point> pts;
  for (int i = 0; i < 20; ++i) {
    double t = rng.uni(-2, 2);
    pts.push_back(P(p0.x + t * u.x, p0.y + t * u.y, p0.z + t * u.z));
  }
  FitResult r = runLineFit(pts);
  // Points exactly on a line converge during set-up, without a single step.
  EXPECT_EQ(r.setup, 4);
  EXPECT_NEAR(std::fabs(dotp(r.ln.u, u)), 1.0, 1e-14);
  EXPECT_LT(distBetweenPoints2D(&u, &p0, &r.ln.p), 1e-13);
}

// A start far from the best line converges in a few steps and the work copy follows the line.
TEST(LineFit, ConvergesFromSkewedStart) {
  // Start direction from the first two points is off by a large angle from the best line.
  std::vector<point> pts = {P(0, 0, 0), P(0.3, 0.3, 0)};
  // t runs from -5 to 5 along x with offsets of at most 0.01 in y and z, so the best line lies
  // close to x, while the first two points alone suggest 45 degrees.
  for (int i = 0; i <= 20; ++i) {
    double t = -5 + 0.5 * i;
    pts.push_back(P(t, 0.01 * ((i % 3) - 1), 0.01 * ((i % 2) * 2 - 1)));
  }
  FitResult r = runLineFit(pts, 50, 1e-9);
  ASSERT_EQ(r.setup, 0);
  EXPECT_GE(r.status, FIT_DIVERGING);
  EXPECT_LT(std::fabs(r.ln.u.y), 1e-2);
  EXPECT_LT(std::fabs(r.ln.u.z), 1e-2);
  EXPECT_GT(+r.ln.u.x, 0.99);
  // Least squares: the residual sum cannot be lowered by small moves of the result.
  auto cost = [&](const line& l) {
    double s = 0;
    for (const point& p : pts) {
      double d = distBetweenPoints2D(&l.u, &l.p, &p);
      s += d * d;
    }
    return s;
  };
  double c0 = cost(r.ln);
  // k / 2 picks the move (shift in y, shift in z, tilt in y) and k % 2 its sign: k = 3 shifts z by
  // -1e-4. A shift along x is left out, since it would hardly change the distances.
  for (int k = 0; k < 6; ++k) {
    line m = r.ln;
    double d = (k % 2 ? -1 : 1) * 1e-4;
    if (k / 2 == 0) m.p.y += d;
    if (k / 2 == 1) m.p.z += d;
    if (k / 2 == 2) {
      m.u.y += d;
      vectorNormalize(&m.u);
    }
    // The relative slack of 1e-9 absorbs rounding in the sums.
    EXPECT_GE(cost(m), c0 * (1 - 1e-9));
  }
}

}  // namespace
