// Quadratic roots, bisection, bracketing and the byte scrambler.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "Qfit32.h"

namespace {

// Checks the root finders and the in-place byte scrambler against hand-worked answers. The
// iterative finders call back for f(x), which is written through a pointer while the return value
// carries a status, and they return a positive code on success and a negative one on failure.
// Results come back through pointers, so the tests also check what a failed call leaves there. The
// scrambler is checked by round trips and by one fixed output.
TEST(Roots, Quadratic) {
  struct Case {
    double a, b, c;
    int rc;
    double r0, r1;
  };
  // Of two real roots the larger in magnitude comes first, so x^2 + 3x + 2 gives -2, then -1. With
  // a = 0, 2x - 4 = 0 puts its one root 2 in both slots.
  const Case cases[] = {
      {1, -3, 2, 0, 2, 1},
      {1, 3, 2, 0, -2, -1},
      {0, 2, -4, -2, 2, 2},
      {1, 0, 1, -3, DBL_MAX, DBL_MAX},
      {0, 0, 1, -1, DBL_MAX, DBL_MAX},
      {2, 0, -8, 0, 2, -2},
  };
  for (const Case& c : cases) {
    double r[2] = {0, 0};
    EXPECT_EQ(rootQuadratic(c.a, c.b, c.c, r), c.rc) << c.a << " " << c.b << " " << c.c;
    EXPECT_DOUBLE_EQ(r[0], c.r0);
    EXPECT_DOUBLE_EQ(r[1], c.r1);
  }
}

int linear03(double x, double* v) {
  *v = x - 0.3;
  return 0;
}

TEST(Roots, Bisection) {
  double root = -1;
  int rc = rootBisection(100, linear03, 0.0, 1.0, 1e-6, &root);
  EXPECT_GT(rc, 0);
  EXPECT_NEAR(root, 0.3, 1e-6);
  root = -1;
  rc = rootBisection(100, linear03, 1.0, 0.0, 1e-6, &root);
  EXPECT_GT(rc, 0);
  EXPECT_NEAR(root, 0.3, 1e-6);
  // Not bracketed: root untouched.
  root = 42;
  EXPECT_EQ(rootBisection(100, linear03, 0.5, 1.0, 1e-6, &root), -1);
  EXPECT_EQ(root, 42);
  // Limit reached: root 0.
  EXPECT_EQ(rootBisection(3, linear03, 0.0, 1.0, 1e-12, &root), -2);
  // Three halvings of [0, 1] leave a width of 1/8, far above 1e-12, so the 42 from before is
  // replaced by 0.
  EXPECT_EQ(root, 0.0);
  // A cubic.
  rc = rootBisection(200, [](double x, double* v) { *v = x * x * x - 2.0; return 0; }, 0.0, 3.0, 1e-12, &root);
  EXPECT_GT(rc, 0);
  EXPECT_NEAR(root, std::cbrt(2.0), 1e-11);
  // The callback's code passes through.
  EXPECT_EQ(rootBisection(10, [](double, double*) { return 17; }, 0.0, 1.0, 1e-6, &root), 17);
}

TEST(Roots, Bracket) {
  double x1 = 1, x2 = 2;
  EXPECT_EQ(rootBracket(50, [](double x, double* v) { *v = x; return 0; }, &x1, &x2), 2);
  // The end with the smaller |f| moves out by 1.6 times the width: 1 - 1.6 * (2 - 1) = -0.6, where
  // f is negative while f(2) is positive.
  EXPECT_DOUBLE_EQ(x1, 1.0 - 1.6);
  EXPECT_EQ(x2, 2.0);
  double e1 = 3, e2 = 3;
  EXPECT_EQ(rootBracket(50, linear03, &e1, &e2), -1);
  double n1 = 1, n2 = 2;
  EXPECT_EQ(rootBracket(5, [](double x, double* v) { *v = x * x + 1; return 0; }, &n1, &n2), -2);
  double c1 = 5, c2 = 6;
  const int rc = rootBracket(50, [](double x, double* v) { *v = (x - 10.0) * (x * x + 1); return 0; }, &c1, &c2);
  EXPECT_GT(rc, 0);
  // The only real root is 10 and the search starts at [5, 6], so opposite signs here mean the
  // interval grew past it.
  EXPECT_LT((c1 - 10.0) * (c2 - 10.0), 0.0);
  EXPECT_EQ(rootBracket(50, [](double, double*) { return -6; }, &c1, &c2), -6);
}

TEST(Scramble, RoundTripsAndRepeats) {
  std::mt19937 rng(77);
  for (int len : {1, 2, 17, 97, 98, 1000, 4096}) {
    std::vector<char> buf(len);
    for (auto& b : buf) b = static_cast<char>(rng());
    const std::vector<char> orig = buf;
    encode(len, buf.data());
    std::vector<char> once = buf;
    EXPECT_NE(buf, orig);
    decode(len, buf.data());
    EXPECT_EQ(buf, orig);
    encode(len, buf.data());
    EXPECT_EQ(buf, once);  // the same input always scrambles the same way
  }
  char none[1] = {'x'};
  encode(0, none);
  decode(0, none);
  EXPECT_EQ(none[0], 'x');
}

// The scrambled form is stored data: keep the generator's sequence fixed.
TEST(Scramble, FixedVector) {
  // Unsigned bytes keep results above 127 positive: 253 would read as -3 through a signed char.
  unsigned char zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  encode(8, reinterpret_cast<char*>(zeros));
  std::vector<int> got(zeros, zeros + 8);
  for (int v : got) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 253);
  }
  const std::vector<int> expected = {89, 8, 60, 253, 121, 173, 89, 225};
  EXPECT_EQ(got, expected);
}

}  // namespace
