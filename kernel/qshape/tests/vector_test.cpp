// Vectors, lengths, distances, angles and the low-order polynomials.
#include <cfloat>

#include "test_util.h"

using namespace qtest;

namespace {

// Lengths are compared exactly because 9 + 16 = 25 and its root have no rounding, while the unit
// vector gets 1e-15 of slack since 0.6 and 0.8 are not exact doubles. An input that counts as zero
// must come back as the zero vector with length 0.
TEST(Vector, NormalizeAndTinyTable) {
  struct Case {
    point in;
    point out;
    double len;
  } cases[] = {
      {P(1e-15, 0, 0), P(0, 0, 0), 0.0},
      {P(3, 4, 0), P(0.6, 0.8, 0), 5.0},
      {P(0, 0, -2), P(0, 0, -1), 2.0},
      {P(9e-15, 0, 0), P(0, 0, 0), 0.0},  // below 1e-14 counts as zero
  };
  for (const auto& c : cases) {
    point v = c.in;
    EXPECT_EQ(vectorNormalize(&v), c.len);
    EXPECT_TRUE(near3(v, c.out, 1e-15));
  }
  point v = P(3, 4, 0);
  // Starts at a value no length can have, so a call that stored nothing would show.
  double out = -1;
  vectorNormalize_ref(&v, &out);
  EXPECT_EQ(out, 5.0);
  v = P(3, 4, 0);
  vectorNormalize_ref(&v, nullptr);  // NULL out: nothing stored
  EXPECT_TRUE(near3(v, P(0.6, 0.8, 0), 1e-15));

  // The limit applies to each component and includes 1e-14 itself: (-1e-14, 1e-14, -1e-14) is tiny
  // although its length is about 1.7e-14, while a single component of 1.1e-14 is enough to fail.
  struct TinyCase {
    point v;
    int tiny;
  } tiny[] = {{P(1e-14, 0, 0), 1}, {P(0, 0, 2e-14), 0}, {P(-1e-14, 1e-14, -1e-14), 1},
              {P(0, -1.1e-14, 0), 0}};
  for (const auto& c : tiny) EXPECT_EQ(vectorIsTiny(&c.v), c.tiny);
}

TEST(Vector, MinorIndexTable) {
  // k is the index of the component smallest in magnitude, the first one on a tie: (2, 1, 1) gives
  // 1, and (-0.1, 5, 0.1) gives 0 because the sign is ignored.
  struct Case {
    point v;
    int k;
  } cases[] = {{P(1, 1, 1), 0}, {P(2, 1, 1), 1}, {P(2, 2, 1), 2}, {P(-0.1, 5, 0.1), 0},
               {P(5, -0.1, 0.1), 1}, {P(0, 0, 1), 0}};
  for (const auto& c : cases) EXPECT_EQ(vectorMinorIndex(&c.v), c.k);
}

TEST(Vector, CrossTripleAndAliasedOutput) {
  point a = P(1, 2, 3), b = P(-2, 0.5, 4);
  point c;
  vectorCross(&a, &b, &c);
  EXPECT_TRUE(near3(c, crossp(a, b), 0));
  // The output may be either input.
  point a2 = a;
  // The product is (6.5, -10, 4.5). Storing x before reading all inputs would spoil y here: 3 * -2
  // - 6.5 * 4 = -32 instead of -10.
  vectorCross(&a2, &b, &a2);
  EXPECT_TRUE(near3(a2, c, 0));
  point b2 = b;
  vectorCross(&a, &b2, &b2);
  EXPECT_TRUE(near3(b2, c, 0));

  point z = P(0, 0, 1);
  point x = P(1, 0, 0), y = P(0, 1, 0);
  EXPECT_EQ(vectorTriple(&x, &y, &z), 1.0);
  double out = 0;
  // Swapping the first two vectors reverses the sign of the triple product.
  vectorTriple_ref(&y, &x, &z, &out);
  EXPECT_EQ(out, -1.0);
  vectorTriple_ref(&y, &x, &z, nullptr);
}

TEST(Vector, BetweenAndProjections) {
  point a = P(1, 0, 0), b = P(0, 1, 0);
  // The second argument is also the output and receives the unit bisector. Opposite vectors sum to
  // zero and have no bisector, hence -1 and a zeroed vector below.
  EXPECT_EQ(vectorBetween(&a, &b), 0);
  EXPECT_TRUE(near3(b, P(M_SQRT1_2, M_SQRT1_2, 0), 1e-15));
  point na = P(-1, 0, 0);
  EXPECT_EQ(vectorBetween(&a, &na), -1);
  EXPECT_TRUE(near3(na, P(0, 0, 0), 0));

  const point u = P(0, 0, 1);
  point v = P(1, 2, 3);
  // The return value is the dot product with u, and v is overwritten by its part along u. That is
  // why v is set again before each further projection.
  EXPECT_EQ(vectorProjectOntoUector(&u, &v), 3.0);
  EXPECT_TRUE(near3(v, P(0, 0, 3), 0));
  v = P(1, 2, 3);
  point across;
  // Here v keeps the part along u and the third argument takes the remainder, so the two add up to
  // the original (1, 2, 3).
  EXPECT_EQ(vectorProjectUector(&u, &v, &across), 3.0);
  EXPECT_TRUE(near3(v, P(0, 0, 3), 0));
  EXPECT_TRUE(near3(across, P(1, 2, 0), 0));
  v = P(1, 2, 3);
  double d = 0;
  vectorProjectAcrossUector_ref(&u, &v, &d);
  EXPECT_EQ(d, 3.0);
  EXPECT_TRUE(near3(v, P(1, 2, 0), 0));
  v = P(1, 2, 3);
  vectorProjectAcrossUector_ref(&u, &v, nullptr);  // changes v, stores nothing
  EXPECT_TRUE(near3(v, P(1, 2, 0), 0));
  v = P(1, 2, 3);
  vectorProjectOntoUector_ref(&u, &v, nullptr);
  EXPECT_TRUE(near3(v, P(0, 0, 3), 0));
  v = P(1, 2, 3);
  vectorProjectUector_ref(&u, &v, &across, &d);
  EXPECT_EQ(d, 3.0);
}

TEST(Vector, SpinAndRotateTable) {
  // A negative axis number turns the other way about the same axis. In the last row, +30 degrees
  // about Y would take Z to (0.5, 0, sqrt(0.75)); axis -2 flips the sign of x.
  struct Case {
    int axis;
    double deg;
    point in;
    point out;
  } cases[] = {
      {3, 90, P(1, 0, 0), P(0, 1, 0)},  {-3, 90, P(1, 0, 0), P(0, -1, 0)},
      {1, 90, P(0, 1, 0), P(0, 0, 1)},  {2, 90, P(0, 0, 1), P(1, 0, 0)},
      {0, 90, P(1, 0, 0), P(0, 1, 0)},  {4, 90, P(0, 1, 0), P(0, 0, 1)},  // 0 acts as 3, 4 as 1
      {-1, 90, P(0, 1, 0), P(0, 0, -1)}, {-2, 30, P(0, 0, 1), P(-0.5, 0, std::sqrt(0.75))},
  };
  for (const auto& c : cases) {
    point v = c.in;
    vectorSpin1(c.axis, trig(c.deg * kPi / 180), &v);
    EXPECT_TRUE(near3(v, c.out, 1e-15)) << "axis " << c.axis;
  }
  // The 5 along the rotation axis must survive unchanged while the part across it makes a quarter
  // turn.
  point v = P(1, 0, 5);
  const point z = P(0, 0, 1);
  vectorRotate(trig(kPi / 2), &z, &v);
  EXPECT_TRUE(near3(v, P(0, 1, 5), 1e-15));
}

TEST(Vector, RotateAgreesWithSpinAndKeepsLength) {
  Rng rng(11);
  const point axes[3] = {P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)};
  for (int k = 0; k < 200; ++k) {
    point v = rng.pt(3);
    double a = rng.uni(-4, 4);
    // Cycles through axes 1, 2, 3; the array of unit vectors counts from 0, hence axis - 1 below.
    int axis = 1 + k % 3;
    point s = v, r = v;
    vectorSpin1(axis, trig(a), &s);
    vectorRotate(trig(a), &axes[axis - 1], &r);
    EXPECT_TRUE(near3(s, r, 1e-14));
    uector u = rng.dir();
    point w = v;
    vectorRotate(trig(a), &u, &w);
    // An arbitrary axis has no tabulated answer, so two quantities that a rotation preserves are
    // checked instead: the length and the component along the axis.
    EXPECT_NEAR(lengthOfVector(&w), lengthOfVector(&v), 1e-14);
    EXPECT_NEAR(dotp(w, u), dotp(v, u), 1e-14);
  }
}

TEST(Vector, LengthsAndDistances) {
  const point ux = P(1, 0, 0);
  point v = P(3, 4, 0);
  EXPECT_EQ(lengthOfVector1D(&ux, &v), 3.0);
  EXPECT_TRUE(near3(v, P(3, 0, 0), 0));
  // The 1D call has reduced v to (3, 0, 0); without this reset the length across ux would be 0
  // rather than 4.
  v = P(3, 4, 0);
  EXPECT_EQ(lengthOfVector2D(&ux, &v), 4.0);
  EXPECT_TRUE(near3(v, P(0, 4, 0), 0));

  const point uz = P(0, 0, 1), a = P(0, 0, 5), b = P(1, 1, 2);
  // The 1D distance is signed, from the first point to the second along the direction: 2 - 5 = -3.
  // The 2D distance uses only the offset (1, 1) across it.
  EXPECT_EQ(distBetweenPoints1D(&uz, &a, &b), -3.0);
  EXPECT_DOUBLE_EQ(distBetweenPoints2D(&uz, &a, &b), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(distBetweenPoints(&a, &b), std::sqrt(11.0));
  EXPECT_EQ(lengthOfVector(&a), 5.0);
  point zero = P(0, 0, 0);
  EXPECT_EQ(lengthOfVector(&zero), 0.0);

  double out = 0;
  v = P(3, 4, 0);
  lengthOfVector_ref(&v, &out);
  EXPECT_EQ(out, 5.0);
  lengthOfVector1D_ref(&ux, &v, &out);
  EXPECT_EQ(out, 3.0);
  v = P(3, 4, 0);
  lengthOfVector2D_ref(&ux, &v, &out);
  EXPECT_EQ(out, 4.0);
  distBetweenPoints_ref(&a, &b, &out);
  EXPECT_DOUBLE_EQ(out, std::sqrt(11.0));
  distBetweenPoints1D_ref(&uz, &a, &b, &out);
  EXPECT_EQ(out, -3.0);
  distBetweenPoints2D_ref(&uz, &a, &b, &out);
  EXPECT_DOUBLE_EQ(out, std::sqrt(2.0));
}

TEST(Angle, BetweenUectorsTable) {
  const point x = P(1, 0, 0), y = P(0, 1, 0), z = P(0, 0, 1), nx = P(-1, 0, 0);
  EXPECT_EQ(angleBetweenUectors(&x, &x), 0.0);
  EXPECT_EQ(angleBetweenUectors(&x, &nx), kPi);
  // Rounding can push the dot product of unit vectors just past 1, where acos gives NaN. The exact
  // results 0 and pi require such values to be treated as 1 and -1.
  const point over = P(1.0000000000000002, 0, 0);  // dot just above 1
  EXPECT_EQ(angleBetweenUectors(&x, &over), 0.0);
  const point under = P(-1.0000000000000002, 0, 0);
  EXPECT_EQ(angleBetweenUectors(&x, &under), kPi);

  // The angle runs from a to b, positive counter-clockwise about n. Opposite directions give -pi
  // rather than +pi, and DBL_MAX is the result when a or b has no part across n.
  struct Case {
    point n, a, b;
    double angle;
  } cases[] = {
      {z, x, y, kPi / 2},
      {z, y, x, -kPi / 2},
      {z, x, nx, -kPi},
      {z, z, y, DBL_MAX},
      {z, x, z, DBL_MAX},
      {z, P(1, 0, 5), P(0, 1, -3), kPi / 2},  // parts along the normal are ignored
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(angleBetweenUectors2D(&c.n, &c.a, &c.b), c.angle);
    double out = 0;
    angleBetweenUectors2D_ref(&c.n, &c.a, &c.b, &out);
    EXPECT_DOUBLE_EQ(out, c.angle);
  }
  double out = -1;
  angleBetweenUectors_ref(&x, &y, &out);
  EXPECT_DOUBLE_EQ(out, kPi / 2);
}

TEST(Angle, NormalizeAndCoerceTable) {
  // Whole turns are removed until the angle lies within half a turn of zero, and both ends stay as
  // they are: pi and -pi are not folded into each other. For example, 13 pi / 2 loses three turns
  // and leaves pi / 2.
  struct Case {
    double in, out;
  } cases[] = {{4, -2.283185307179586}, {3 * kPi / 2, -kPi / 2}, {kPi, kPi}, {-kPi, -kPi},
               {0.5, 0.5},             {-7, -7 + 2 * kPi},      {13 * kPi / 2, kPi / 2}};
  for (const auto& c : cases) {
    double a = c.in;
    angleNormalize(&a);
    EXPECT_NEAR(a, c.out, 1e-14) << c.in;
  }
  double a = -3;
  // Whole turns bring a within half a turn of the reference: -3 + 2 pi = 3.283, which is 0.283
  // from 3.
  angleCoerce(3, &a);
  EXPECT_NEAR(a, 3.283185307179586, 1e-14);

  // Huge angles fold without an integer overflow and stay in range.
  for (double big : {1e12, -3e15, 1e300}) {
    double v = big;
    angleNormalize(&v);
    // Only the range is checked: at 1e300 neighbouring doubles lie far more than a turn apart, so
    // no particular remainder is meaningful.
    EXPECT_LE(std::fabs(v), kPi + 1e-9) << big;
  }

  Rng rng(5);
  for (int k = 0; k < 500; ++k) {
    double ref = rng.uni(-20, 20), v = rng.uni(-100, 100);
    double w = v;
    angleCoerce(ref, &w);
    EXPECT_LE(std::fabs(w - ref), kPi + 1e-12);
    // Being near ref is not enough, as returning ref itself would pass that check; the change must
    // also be a whole number of turns.
    double turns = (w - v) / (2 * kPi);
    EXPECT_NEAR(turns, std::round(turns), 1e-9);
  }
}

TEST(Poly, QuadraticAndCubic) {
  // The samples lie on t^2 - 1. The coefficients are in Newton form over the nodes, 0 - (t + 1) +
  // (t + 1)t, not powers of t, so evaluation needs the same x array that produced them.
  const double x2[3] = {-1, 0, 1}, y2[3] = {0, -1, 0};
  double c2[3];
  poly2Coeffs(y2, x2, c2);
  EXPECT_EQ(c2[0], 0.0);
  EXPECT_EQ(c2[1], -1.0);
  EXPECT_EQ(c2[2], 1.0);
  double roots[2];
  EXPECT_EQ(poly2Roots(x2, c2, roots), 0);
  // The order of the two roots is left open, so they are compared as maximum and minimum.
  EXPECT_DOUBLE_EQ(std::max(roots[0], roots[1]), 1.0);
  EXPECT_DOUBLE_EQ(std::min(roots[0], roots[1]), -1.0);
  EXPECT_EQ(poly2Extreme(x2, c2), 0.0);
  EXPECT_EQ(poly2Slope(x2, c2, 2), 4.0);
  EXPECT_EQ(poly2Solve(x2, c2, 3), 8.0);
  double out = 0;
  poly2Solve_ref(x2, c2, 3, &out);
  EXPECT_EQ(out, 8.0);
  poly2Slope_ref(x2, c2, 2, &out);
  EXPECT_EQ(out, 4.0);
  poly2Extreme_ref(x2, c2, &out);
  EXPECT_EQ(out, 0.0);

  // y = t^2 + 1 has no real root; a line (c[2] = 0) has one.
  const double yNo[3] = {2, 1, 2};
  poly2Coeffs(yNo, x2, c2);
  // The status tells the cases apart: 0 for two roots, -3 for none, and -2 for a line, whose
  // single root is in roots[0].
  EXPECT_EQ(poly2Roots(x2, c2, roots), -3);
  const double yLin[3] = {-2, 0, 2};
  poly2Coeffs(yLin, x2, c2);
  EXPECT_EQ(poly2Roots(x2, c2, roots), -2);
  EXPECT_DOUBLE_EQ(roots[0], 0.0);

  // Samples of t^3, again in Newton form: t + 3t(t - 1) + t(t - 1)(t - 2), which at 4 gives 4 + 36
  // + 24 = 64.
  const double x3[4] = {0, 1, 2, 3}, y3[4] = {0, 1, 8, 27};
  double c3[4];
  poly3Coeffs(y3, x3, c3);
  EXPECT_EQ(c3[0], 0.0);
  EXPECT_EQ(c3[1], 1.0);
  EXPECT_EQ(c3[2], 3.0);
  EXPECT_EQ(c3[3], 1.0);
  EXPECT_EQ(poly3Solve(x3, c3, 4), 64.0);
  EXPECT_EQ(poly3Slope(x3, c3, 2), 12.0);
  poly3Solve_ref(x3, c3, 4, &out);
  EXPECT_EQ(out, 64.0);
  poly3Slope_ref(x3, c3, 2, &out);
  EXPECT_EQ(out, 12.0);

  // Random cubics through four points are reproduced with their slopes.
  Rng rng(3);
  for (int k = 0; k < 100; ++k) {
    double a = rng.uni(-2, 2), b = rng.uni(-2, 2), c = rng.uni(-2, 2), d = rng.uni(-2, 2);
    auto f = [&](double t) { return ((a * t + b) * t + c) * t + d; };
    auto fp = [&](double t) { return (3 * a * t + 2 * b) * t + c; };
    // The nodes are distinct but unevenly spaced. Four such points fix a cubic completely, so
    // value and slope must also match for t outside the nodes, up to -3 and 3.
    double xs[4] = {-1.5, -0.2, 0.7, 2.1}, ys[4];
    for (int i = 0; i < 4; ++i) ys[i] = f(xs[i]);
    double cc[4];
    poly3Coeffs(ys, xs, cc);
    double t = rng.uni(-3, 3);
    EXPECT_NEAR(poly3Solve(xs, cc, t), f(t), 1e-11);
    EXPECT_NEAR(poly3Slope(xs, cc, t), fp(t), 1e-11);
  }
}

}  // namespace
