// Point moves, coordinate conversions, closest points and point-set reductions.
#include <cfloat>
#include <vector>

#include "test_util.h"

using namespace qtest;

namespace {

// Checks the point functions in two ways: tables of hand-worked cases, and random shapes compared
// with a brute-force minimum. Most of the functions rewrite the point they are given, so a check
// first copies its input and then compares the copy and the return code. Zero or a positive code
// marks an ordinary result, and negative codes mark degenerate input such as a point on an axis or
// parallel lines. The two sampling helpers supply the reference distances for the last test, which
// builds a line, circle, sphere, plane and tube around one random centre and direction.
TEST(Point, SphereAndPolarTables) {
  struct Case {
    // Spherical results are stored as x = radius, y = azimuth, z = zenith from +Z, so (1, 1, 0)
    // becomes (sqrt 2, pi/4, pi/2). On the Z axis the azimuth is set to 0, and the negative half
    // is reported with zenith -pi and code -3.
    point in;
    int rc;
    point out;
  } sphereCases[] = {
      {P(1, 1, 0), 0, P(std::sqrt(2.0), kPi / 4, kPi / 2)},
      {P(0, 0, 5), -2, P(5, 0, 0)},
      {P(0, 0, -5), -3, P(5, 0, -kPi)},
      {P(1e-15, 0, 0), -1, P(0, 0, 0)},
      {P(0, -3, 0), 0, P(3, -kPi / 2, kPi / 2)},
      {P(-1, 0, -1), 0, P(std::sqrt(2.0), kPi, 3 * kPi / 4)},
  };
  for (const auto& c : sphereCases) {
    point p = c.in;
    EXPECT_EQ(pointCartToSphere(&p), c.rc);
    EXPECT_TRUE(near3(p, c.out, 1e-15));
  }
  struct Case2 {
    // The row with zenith -pi feeds the special result for the negative Z axis back in: 5 *
    // cos(-pi) gives z = -5, so the conversion still inverts.
    point in, out;
  } toCart[] = {{P(2, kPi / 2, kPi / 2), P(0, 2, 0)}, {P(5, 0, -kPi), P(0, 0, -5)},
                {P(5, 0, 0), P(0, 0, 5)}};
  for (const auto& c : toCart) {
    point p = c.in;
    pointSphereToCart(&p);
    EXPECT_TRUE(near3(p, c.out, 1e-15));
  }

  // Polar results hold radius, angle and the unchanged height. A point on the axis at height 7
  // gives -2 and keeps its height, while one within rounding of the origin gives -1 and becomes
  // all zeros.
  Case polarCases[] = {
      {P(0, -2, 7), 0, P(2, -kPi / 2, 7)},
      {P(0, 0, 7), -2, P(0, 0, 7)},
      {P(0, 0, 1e-15), -1, P(0, 0, 0)},
      {P(-3, 0, -1), 0, P(3, kPi, -1)},
  };
  for (const auto& c : polarCases) {
    point p = c.in;
    EXPECT_EQ(pointCartToPolar(&p), c.rc);
    EXPECT_TRUE(near3(p, c.out, 1e-15));
  }
}

TEST(Point, ConversionRoundTrips) {
  Rng rng(21);
  for (int k = 0; k < 1000; ++k) {
    point p = rng.pt(50);
    point s = p;
    ASSERT_EQ(pointCartToSphere(&s), 0);
    // Off the axis the azimuth lies in (-pi, pi] and the zenith in [0, pi]; the -pi zenith belongs
    // to the axis case alone. The unary plus hands the macro a temporary value instead of a
    // reference to the field.
    EXPECT_GT(+s.y, -kPi - 1e-15);
    EXPECT_LE(+s.y, kPi);
    EXPECT_GE(+s.z, 0.0);
    EXPECT_LE(+s.z, kPi);
    pointSphereToCart(&s);
    EXPECT_TRUE(near3(s, p, 1e-12));
    point c = p;
    ASSERT_EQ(pointCartToPolar(&c), 0);
    EXPECT_GE(+c.x, 0.0);
    pointPolarToCart(&c);
    EXPECT_TRUE(near3(c, p, 1e-12));
  }
}

TEST(Point, MovesTable) {
  point b = P(2, 4, 6);
  const point origin = P(0, 0, 0);
  // The second point is both input and result, here replaced by the midpoint.
  pointBetween(&origin, &b);
  EXPECT_TRUE(near3(b, P(1, 2, 3), 0));

  const point c = P(1, 0, 0), u = P(0, 0, 1);
  point p = P(2, 0, 3);
  // A quarter turn about the line through c along u: the offset (1, 0, 3) from c turns into (0, 1,
  // 3), and adding c back gives (1, 1, 3).
  pointRotate(trig(kPi / 2), &c, &u, &p);
  EXPECT_TRUE(near3(p, P(1, 1, 3), 1e-15));

  p = P(1, 1, 1);
  pointTranslate(-2, &u, &p);
  EXPECT_TRUE(near3(p, P(1, 1, -1), 0));
}

TEST(Point, CpaEdgeCases) {
  const circle c{P(0, 0, 0), P(0, 0, 1), 2.0};
  // On the circle's axis the whole circumference is equally far, so the call returns -1 and leaves
  // the point alone.
  point p = P(0, 0, 4);
  EXPECT_EQ(pointCpaCircle(&c, &p), -1);
  EXPECT_TRUE(near3(p, P(0, 0, 4), 0));
  // With radius 0 the circle shrinks to its centre, which is then the answer with the ordinary
  // code 0.
  const circle dot0{P(1, 2, 3), P(0, 0, 1), 0.0};
  p = P(9, 9, 9);
  EXPECT_EQ(pointCpaCircle(&dot0, &p), 0);
  EXPECT_TRUE(near3(p, P(1, 2, 3), 0));
  // The point drops to (3, 4, 0) in the circle's plane, 5 from the centre, and is scaled by 2/5 to
  // (1.2, 1.6, 0).
  p = P(3, 4, 7);
  EXPECT_EQ(pointCpaCircle(&c, &p), 0);
  EXPECT_TRUE(near3(p, P(1.2, 1.6, 0), 1e-15));

  // At the sphere's centre there is no nearest point; the point stays as it was.
  const sphere s{P(1, 1, 1), 3.0};
  p = P(1, 1, 1);
  EXPECT_EQ(pointCpaSphere(&s, &p), -1);
  EXPECT_TRUE(near3(p, P(1, 1, 1), 0));
  // An inside point moves outward: it is 2 above the centre and the radius is 3, so z goes from 3
  // to 1 + 3 = 4.
  p = P(1, 1, 3);
  EXPECT_EQ(pointCpaSphere(&s, &p), 0);
  EXPECT_TRUE(near3(p, P(1, 1, 4), 0));

  const line xAxis{P(0, 0, 0), P(1, 0, 0)};
  const line yAbove{P(0, 0, 1), P(0, 1, 0)};
  point out = P(9, 9, 9);
  // The result lies on the first line, not halfway between the two, so z is 0 although the second
  // line runs at z = 1.
  EXPECT_EQ(pointCpaTwoLines(&xAxis, &yAbove, &out), 0);
  EXPECT_TRUE(near3(out, P(0, 0, 0), 1e-15));
  // Opposite directions count as parallel too. No single nearest point exists, so out takes the
  // first line's own reference point.
  const line xParallel{P(0, 5, 0), P(-1, 0, 0)};
  EXPECT_EQ(pointCpaTwoLines(&xAxis, &xParallel, &out), -1);
  EXPECT_TRUE(near3(out, xAxis.p, 0));

  // A line parallel to the plane leaves out unchanged.
  const plane floor{P(0, 0, -1), P(0, 0, 1)};
  out = P(7, 7, 7);
  EXPECT_EQ(pointCpaLineAndPlane(&xAxis, &floor, &out), -1);
  EXPECT_TRUE(near3(out, P(7, 7, 7), 0));
  // The line must fall from z = 1 to z = -1, and it gains as much x as it loses z, hence x = 2.
  const line slant{P(0, 0, 1), P(std::sqrt(0.5), 0, -std::sqrt(0.5))};
  EXPECT_EQ(pointCpaLineAndPlane(&slant, &floor, &out), 0);
  EXPECT_TRUE(near3(out, P(2, 0, -1), 1e-15));

  const tube cyl{P(0, 0, 0), P(0, 0, 1), 1.0};
  point two[2];
  // Two crossings come out in the order of the line's direction, so x = -1 precedes x = 1.
  EXPECT_EQ(pointCpaLineAndTube(&xAxis, &cyl, two), 2);
  EXPECT_TRUE(near3(two[0], P(-1, 0, 0), 1e-15));
  EXPECT_TRUE(near3(two[1], P(1, 0, 0), 1e-15));
  // This line passes 2 from the axis of a tube of radius 1. Without a crossing the code is 1 and
  // both entries hold the tube's point nearest to the line.
  const line passing{P(0, 2, 0), P(1, 0, 0)};
  EXPECT_EQ(pointCpaLineAndTube(&passing, &cyl, two), 1);
  EXPECT_TRUE(near3(two[0], P(0, 1, 0), 1e-15));
  EXPECT_TRUE(near3(two[1], P(0, 1, 0), 1e-15));
  const line alongAxis{P(3, 0, 0), P(0, 0, -1)};
  EXPECT_EQ(pointCpaLineAndTube(&alongAxis, &cyl, two), -1);
}

TEST(Point, ExtremesTable) {
  point c;
  // The value -7 can't be a valid index, so it shows which entries a call left unwritten.
  int idx[3] = {-7, -7, -7};
  const point one[1] = {P(1, 2, 3)};
  EXPECT_EQ(pointExtremes(1, one, &c, idx), -3);
  EXPECT_EQ(idx[0], -7);
  const point same[3] = {P(1, 2, 3), P(1, 2, 3), P(1, 2, 3)};
  EXPECT_EQ(pointExtremes(3, same, &c, idx), -1);
  EXPECT_TRUE(near3(c, P(1, 2, 3), 0));
  EXPECT_EQ(idx[0], -7);  // no distance above 0: not written
  const point two[2] = {P(0, 0, 0), P(2, 0, 0)};
  EXPECT_EQ(pointExtremes(2, two, &c, idx), -4);
  EXPECT_EQ(idx[0], 0);  // equally far: the earliest wins
  EXPECT_EQ(idx[1], 1);
  idx[2] = -7;
  // The centroid is at x = 4/3, so index 2 is farthest from it (5/3), and index 0 is farthest from
  // that point. Nothing lies off the line through these two, so the third entry stays unwritten
  // and the code is -2.
  const point onLine[3] = {P(0, 0, 0), P(1, 0, 0), P(3, 0, 0)};
  EXPECT_EQ(pointExtremes(3, onLine, &c, idx), -2);
  EXPECT_EQ(idx[0], 2);
  EXPECT_EQ(idx[1], 0);
  EXPECT_EQ(idx[2], -7);
  // From the centroid (1.75, -0.5, 0) point 3 is farthest, about 2.51. Point 2 is farthest from
  // point 3, sqrt(17) against sqrt(13) for the others. Point 1 is farthest from the line through
  // those two, about 2.67 against 1.21 for point 0.
  const point spread[4] = {P(0, 0, 0), P(4, 0, 0), P(1, 1, 0), P(2, -3, 0)};
  EXPECT_EQ(pointExtremes(4, spread, &c, idx), 0);
  EXPECT_TRUE(near3(c, P(1.75, -0.5, 0), 1e-15));
  EXPECT_EQ(idx[0], 3);
  EXPECT_EQ(idx[1], 2);
  EXPECT_EQ(idx[2], 1);

  // An empty set yields the origin rather than a division by zero.
  pointCentroid(0, spread, &c);
  EXPECT_TRUE(near3(c, P(0, 0, 0), 0));
}

// Minimum of f over [lo, hi] by dense sampling, refined around the best sample.
template <class F>
double sampleMin1(F f, double lo, double hi) {
  double best = DBL_MAX, arg = lo;
  // The next range spans 4 of 400 steps, so a round narrows it 100 times: a start of [-20, 20] has
  // step 0.1 and ends with step 1e-11. The first round must already land near the global minimum,
  // as later rounds don't look elsewhere.
  for (int round = 0; round < 6; ++round) {
    const int n = 400;
    double step = (hi - lo) / n;
    for (int i = 0; i <= n; ++i) {
      double t = lo + i * step, v = f(t);
      if (v < best) {
        best = v;
        arg = t;
      }
    }
    // Two steps on either side keep the minimum bracketed. The range may reach past the caller's
    // limits when the best sample is at an end, so f must accept such values.
    lo = arg - 2 * step;
    hi = arg + 2 * step;
  }
  return best;
}

// The same search over two parameters, with a grid of 121 by 121 samples. A round narrows both
// ranges 30 times, and best carries over, so refinement can't make the result worse.
template <class F>
double sampleMin2(F f, double lo1, double hi1, double lo2, double hi2) {
  double best = DBL_MAX, a1 = lo1, a2 = lo2;
  for (int round = 0; round < 8; ++round) {
    const int n = 120;
    double s1 = (hi1 - lo1) / n, s2 = (hi2 - lo2) / n;
    for (int i = 0; i <= n; ++i)
      for (int j = 0; j <= n; ++j) {
        double t1 = lo1 + i * s1, t2 = lo2 + j * s2, v = f(t1, t2);
        if (v < best) {
          best = v;
          a1 = t1;
          a2 = t2;
        }
      }
    lo1 = a1 - 2 * s1;
    hi1 = a1 + 2 * s1;
    lo2 = a2 - 2 * s2;
    hi2 = a2 + 2 * s2;
  }
  return best;
}

// Closest points against a brute-force search over the sampled shape.
TEST(Point, CpaAgreesWithBruteForce) {
  Rng rng(31);
  int crossings = 0, misses = 0;
  for (int k = 0; k < 40; ++k) {
    const point centre = rng.pt(2);
    const uector normal = rng.dir();
    const double radius = rng.uni(0.5, 2.0);
    const point q = rng.pt(3);
    int ridx = 3;
    rmat frame;
    rmatFromUector(&ridx, &normal, &frame);
    // The samples below need e1 and e2 to be unit vectors at right angles to normal and to each
    // other, since they span the circle's and the plane's points.
    const point e1 = rowOf(frame, 1), e2 = rowOf(frame, 2);

    // Line: sample along the line.
    {
      const line l{centre, normal};
      point p = q;
      pointCpaLine(&l, &p);
      double best = sampleMin1(
          [&](double t) {
            point s = P(centre.x + t * normal.x, centre.y + t * normal.y, centre.z + t * normal.z);
            return distBetweenPoints(&q, &s);
          },
          -20, 20);
      EXPECT_NEAR(distBetweenPoints(&q, &p), best, 1e-9);
      // A sampled distance can't be below the true minimum, so this side has the tighter
      // tolerance: no sample may be nearer than the returned point.
      EXPECT_LE(distBetweenPoints(&q, &p), best + 1e-12);
    }
    // Circle: sample the circumference.
    {
      const circle c{centre, normal, radius};
      point p = q;
      ASSERT_EQ(pointCpaCircle(&c, &p), 0);
      double best = sampleMin1(
          [&](double a) {
            double ca = radius * std::cos(a), sa = radius * std::sin(a);
            point s = P(centre.x + ca * e1.x + sa * e2.x, centre.y + ca * e1.y + sa * e2.y,
                        centre.z + ca * e1.z + sa * e2.z);
            return distBetweenPoints(&q, &s);
          },
          -kPi, kPi);
      EXPECT_NEAR(distBetweenPoints(&q, &p), best, 1e-9);
      EXPECT_LE(distBetweenPoints(&q, &p), best + 1e-12);
      // The distance alone doesn't prove that the point is on the circle, so its radius and its
      // height over the circle's plane are checked too.
      point d = P(p.x - centre.x, p.y - centre.y, p.z - centre.z);
      EXPECT_NEAR(lengthOfVector(&d), radius, 1e-12);
      EXPECT_NEAR(dotp(d, normal), 0, 1e-12);
    }
    // Sphere: sample over azimuth and zenith.
    {
      const sphere s{centre, radius};
      point p = q;
      ASSERT_EQ(pointCpaSphere(&s, &p), 0);
      double best = sampleMin2(
          [&](double az, double zen) {
            point g = P(radius, az, zen);
            pointSphereToCart(&g);
            g = P(g.x + centre.x, g.y + centre.y, g.z + centre.z);
            return distBetweenPoints(&q, &g);
          },
          -kPi, kPi, 0, kPi);
      EXPECT_NEAR(distBetweenPoints(&q, &p), best, 1e-8);
      EXPECT_LE(distBetweenPoints(&q, &p), best + 1e-12);
    }
    // Plane: the foot is at least as near as any sampled plane point, and on the plane.
    {
      const plane pl{centre, normal};
      point p = q;
      pointCpaPlane(&pl, &p);
      EXPECT_NEAR(distBetweenPoints1D(&normal, &centre, &p), 0, 1e-13);
      double best = sampleMin2(
          [&](double u, double v) {
            point g = P(centre.x + u * e1.x + v * e2.x, centre.y + u * e1.y + v * e2.y,
                        centre.z + u * e1.z + v * e2.z);
            return distBetweenPoints(&q, &g);
          },
          -10, 10, -10, 10);
      EXPECT_NEAR(distBetweenPoints(&q, &p), best, 1e-9);
      EXPECT_LE(distBetweenPoints(&q, &p), best + 1e-12);
    }
    // Two lines: out is the point of a nearest to b.
    {
      const line a{centre, normal};
      const line b{q, rng.dir()};
      point out;
      ASSERT_EQ(pointCpaTwoLines(&a, &b, &out), 0);
      EXPECT_NEAR(distBetweenPoints2D(&a.u, &a.p, &out), 0, 1e-12);
      double best = sampleMin1(
          [&](double t) {
            point s = P(a.p.x + t * a.u.x, a.p.y + t * a.u.y, a.p.z + t * a.u.z);
            // Minimising the distance from points of a to the whole of line b leaves one parameter
            // to search. Nearly parallel lines meet closest far from a.p, so the range has to be
            // wide.
            return distBetweenPoints2D(&b.u, &b.p, &s);
          },
          -50, 50);
      EXPECT_NEAR(distBetweenPoints2D(&b.u, &b.p, &out), best, 1e-9);
    }
    // Line and tube: crossings lie on both; otherwise out[0] is the cylinder's point nearest
    // to the line.
    {
      const tube cyl{centre, normal, radius};
      const line l{rng.pt(2), rng.dir()};
      point two[2];
      int rc = pointCpaLineAndTube(&l, &cyl, two);
      // A code of -1 would mean a line parallel to the axis, for which the division by len below
      // would fail.
      ASSERT_GE(rc, 1);
      if (rc == 2) {
        for (const point& x : two) {
          EXPECT_NEAR(distBetweenPoints2D(&normal, &centre, &x), radius, 1e-9);
          EXPECT_NEAR(distBetweenPoints2D(&l.u, &l.p, &x), 0, 1e-9);
        }
        EXPECT_LT(dotp(two[0], l.u), dotp(two[1], l.u));
      } else {
        EXPECT_NEAR(distBetweenPoints2D(&normal, &centre, &two[0]), radius, 1e-12);
        // Over the cylinder's generators: the distance between the line and each generator.
        double best = sampleMin1(
            [&](double a) {
              double ca = radius * std::cos(a), sa = radius * std::sin(a);
              point g = P(centre.x + ca * e1.x + sa * e2.x, centre.y + ca * e1.y + sa * e2.y,
                          centre.z + ca * e1.z + sa * e2.z);
              // A generator runs through g along normal. Its distance from the line is the part of
              // d along the common perpendicular m, wherever g sits on the generator; dividing by
              // len is needed because m isn't a unit vector.
              point m = crossp(l.u, normal);
              double len = std::sqrt(dotp(m, m));
              point d = P(g.x - l.p.x, g.y - l.p.y, g.z - l.p.z);
              return std::fabs(dotp(d, m)) / len;
            },
            -kPi, kPi);
        EXPECT_NEAR(distBetweenPoints2D(&l.u, &l.p, &two[0]), best, 1e-9);
      }
      ++(rc == 2 ? crossings : misses);
    }
  }
  // Both branches must have run several times among the 40 rounds, or the tube checks would pass
  // without testing one of them.
  EXPECT_GT(crossings, 5);
  EXPECT_GT(misses, 5);
}

}  // namespace
