// Compound frame constructions and the screw form.
#include <gtest/gtest.h>

#include <vector>

#include "Qshape32.h"
#include "lsq_oracle.h"

using namespace qtest;

TEST(FrameFromPlaneLinePoint, ClosedForm) {
  const plane s{P(0, 0, 0), P(0, 0, 1)};
  line l{P(5, 5, 5), P(0.6, 0, 0.8)};
  const point p = P(2, 7, 9);
  xfrm x{};
  ASSERT_EQ(xfrmFromPlaneLinePoint(&s, &l, &p, &x), 0);
  EXPECT_TRUE(near3(rowOf(x.r, 0), P(0, 0, 1), 1e-15));
  EXPECT_TRUE(near3(rowOf(x.r, 1), P(1, 0, 0), 1e-15));
  EXPECT_TRUE(near3(rowOf(x.r, 2), P(0, 1, 0), 1e-15));
  EXPECT_TRUE(near3(x.t, P(2, 5, 0), 1e-14));
  l.u = P(0, 0, 1);
  EXPECT_EQ(xfrmFromPlaneLinePoint(&s, &l, &p, &x), -1);
}

// A box measured in a known frame: plane points on its X face, line points along its bottom
// edge (parallel to Y), the point on its Y face. The six-point frame is the box's frame.
TEST(FrameFromSixPoints, RebuildsAKnownFrame) {
  Rng rng(5);
  for (int k = 0; k < 10; ++k) {
    const xfrm truth = rng.frame(3.0);
    const point p1 = outOf(truth, P(0, 0.1, 0.2)), p2 = outOf(truth, P(0, 0.9, 0.3)),
                p3 = outOf(truth, P(0, 0.4, 0.8));
    const point p4 = outOf(truth, P(0.05, 0.2, 0.0)), p5 = outOf(truth, P(0.05, 0.7, 0.0));
    const point p6 = outOf(truth, P(0.3, 0.0, 0.7));
    xfrm x{};
    ASSERT_EQ(xfrmFromSixPoints(&p1, &p2, &p3, &p4, &p5, &p6, &x), 0);
    // The plane's normal points either way; the box frame follows the normal's sign.
    xfrm expect = truth;
    if (dotp(rowOf(x.r, 0), rowOf(truth.r, 0)) < 0) {
      expect.r = truth.r;
      for (int j = 0; j < 3; ++j) {
        expect.r.m[0][j] = -truth.r.m[0][j];
        expect.r.m[2][j] = -truth.r.m[2][j];
      }
    }
    EXPECT_TRUE(nearXfrm(x, expect, 1e-12)) << k;
  }
  const point a = P(0, 0, 0), b = P(0, 1, 0), c = P(0, 0, 1), d = P(1, 2, 3);
  const point e = P(0, 1, 1), f = P(2, 0, 0);
  xfrm x{};
  EXPECT_EQ(xfrmFromSixPoints(&a, &b, &c, &d, &d, &a, &x), -2);
  EXPECT_EQ(xfrmFromSixPoints(&a, &a, &c, &d, &e, &a, &x), -1);
  EXPECT_EQ(xfrmFromSixPoints(&a, &b, &c, &a, &f, &a, &x), -3);  // line along the normal
}

TEST(FrameFromThreeCommonPoints, KnownCases) {
  const point a[3] = {P(1, 0.5, 0.2), P(2, 1.5, -0.3), P(0.4, 2.0, 1.0)};
  xfrm identity{};
  xfrmInitialize(&identity);
  xfrm x{};
  double s = 0.0;
  ASSERT_EQ(xfrmFromThreeCommonPoints(0, &a[0], &a[1], &a[2], &a[0], &a[1], &a[2], &x, &s), 0);
  EXPECT_TRUE(nearXfrm(x, identity, 1e-14));
  EXPECT_EQ(s, 1.0);

  point b[3];
  for (int i = 0; i < 3; ++i) b[i] = subp(a[i], P(1, 2, 3));
  ASSERT_EQ(xfrmFromThreeCommonPoints(0, &a[0], &a[1], &a[2], &b[0], &b[1], &b[2], &x, &s), 0);
  EXPECT_TRUE(nearRmat(x.r, identity.r, 1e-14));
  EXPECT_TRUE(near3(x.t, P(1, 2, 3), 1e-14));

  for (int i = 0; i < 3; ++i) b[i] = mul(0.5, a[i]);
  ASSERT_EQ(xfrmFromThreeCommonPoints(2, &a[0], &a[1], &a[2], &b[0], &b[1], &b[2], &x, &s), 0);
  EXPECT_NEAR(s, 2.0, 1e-14);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(near3(a[i], outOf(x, mul(2.0, b[i])), 1e-14));
  ASSERT_EQ(xfrmFromThreeCommonPoints(1, &a[0], &a[1], &a[2], &b[0], &b[1], &b[2], &x, &s), 0);
  EXPECT_NEAR(s, 0.5, 1e-14);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(near3(mul(0.5, a[i]), outOf(x, b[i]), 1e-14));

  // Failure codes, first of the a points, then of the b points (also with a scale).
  EXPECT_EQ(xfrmFromThreeCommonPoints(0, &a[0], &a[0], &a[2], &b[0], &b[1], &b[2], &x, &s), -1);
  EXPECT_EQ(xfrmFromThreeCommonPoints(0, &a[0], &a[1], &a[2], &b[0], &b[1], &b[0], &x, &s), -2);
  const point m = mul(0.5, addp(b[0], b[1]));
  EXPECT_EQ(xfrmFromThreeCommonPoints(2, &a[0], &a[1], &a[2], &b[0], &b[1], &m, &x, &s), -3);
  s = 7.0;
  EXPECT_EQ(xfrmFromThreeCommonPoints(2, &a[0], &a[1], &a[2], &b[0], &b[0], &b[2], &x, &s), -1);
  EXPECT_EQ(s, 7.0);
}

// Three points of a known frame and scale, measured in both systems, rebuild the frame.
TEST(FrameFromThreeCommonPoints, RebuildsAKnownFrame) {
  Rng rng(6);
  for (int k = 0; k < 10; ++k) {
    const xfrm truth = rng.frame(2.0);
    const double sc = rng.uni(0.5, 2.0);
    point a[3], b[3];
    for (int i = 0; i < 3; ++i) {
      b[i] = rng.pt(1.0);
      a[i] = outOf(truth, mul(sc, b[i]));
    }
    xfrm x{};
    double s = 0.0;
    ASSERT_EQ(xfrmFromThreeCommonPoints(3, &a[0], &a[1], &a[2], &b[0], &b[1], &b[2], &x, &s), 0);
    EXPECT_NEAR(s, sc, 1e-12);
    EXPECT_TRUE(nearXfrm(x, truth, 1e-11)) << k;
  }
}

TEST(Screw, ClosedFormCases) {
  const line axis{P(0, 2, 0), P(0, 0, 1)};
  xfrm x{};
  xfrmFromScrew(1.0, 0.5, &axis, &x);
  double angle = 0, dist = 0;
  line back{};
  ASSERT_EQ(xfrmToScrew(&x, &angle, &dist, &back), 0);
  EXPECT_NEAR(angle, 1.0, 1e-14);
  EXPECT_NEAR(dist, 0.5, 1e-14);
  EXPECT_TRUE(near3(back.u, P(0, 0, 1), 1e-14));
  EXPECT_TRUE(near3(back.p, P(0, 2, 0), 1e-14));

  xfrm slide{};
  xfrmInitialize(&slide);
  slide.t = P(0, 3, 4);
  ASSERT_EQ(xfrmToScrew(&slide, &angle, &dist, &back), 0);
  EXPECT_EQ(angle, 0.0);
  EXPECT_NEAR(dist, 5.0, 1e-15);
  EXPECT_TRUE(near3(back.p, P(0, 0, 0), 0.0));
  EXPECT_TRUE(near3(back.u, P(0, 0.6, 0.8), 1e-15));

  xfrm identity{};
  xfrmInitialize(&identity);
  EXPECT_EQ(xfrmToScrew(&identity, &angle, &dist, &back), -1);

  // A half turn has no turn axis: it is reported as a slide of its origin.
  xfrm half{};
  const line zAxis{P(1, 0, 0), P(0, 0, 1)};
  xfrmFromScrew(kPi, 0.0, &zAxis, &half);
  ASSERT_EQ(xfrmToScrew(&half, &angle, &dist, &back), 0);
  EXPECT_EQ(angle, 0.0);
  EXPECT_NEAR(dist, 2.0, 1e-14);
  EXPECT_TRUE(near3(back.u, P(1, 0, 0), 1e-14));
}

// Screw to frame and back over random axes, angles in (0, pi) and slides.
TEST(Screw, RoundTrips) {
  Rng rng(7);
  for (int k = 0; k < 200; ++k) {
    const double angle = rng.uni(0.01, kPi - 0.01);
    const double dist = rng.uni(-2.0, 2.0);
    const point u = rng.dir();
    point p = rng.pt(3.0);
    p = subp(p, mul(dotp(p, u), u));  // the axis point nearest the origin
    const line axis{p, u};
    xfrm x{};
    xfrmFromScrew(angle, dist, &axis, &x);

    // The motion turns about the line and slides along it: a point of the axis moves by
    // dist along u, and the rotation is the screw's.
    rmat r{};
    rmatFromScrew(angle, &u, &r);
    EXPECT_TRUE(nearRmat(x.r, r, 1e-14));

    double a2 = 0, d2 = 0;
    line back{};
    ASSERT_EQ(xfrmToScrew(&x, &a2, &d2, &back), 0);
    EXPECT_NEAR(a2, angle, 1e-10) << k;
    EXPECT_NEAR(d2, dist, 1e-10) << k;
    EXPECT_TRUE(near3(back.u, u, 1e-10)) << k;
    EXPECT_TRUE(near3(back.p, p, 1e-9)) << k;

    xfrm again{};
    xfrmFromScrew(a2, d2, &back, &again);
    EXPECT_TRUE(nearXfrm(again, x, 1e-11)) << k;
  }
}
