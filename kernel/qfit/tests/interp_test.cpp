// Angle records, splines, lookup maps and smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Qfit32.h"
#include "win/quit.h"

namespace {

// Zero is compared exactly because cos 0 = 1 and sin 0 = 0 have no rounding, while 0.7 allows the
// few last-place units of EXPECT_DOUBLE_EQ.
TEST(Trig, Records) {
  const struct trig z = trig(0.0);
  EXPECT_EQ(z.angle, 0.0);
  EXPECT_EQ(z.cos, 1.0);
  EXPECT_EQ(z.sin, 0.0);
  const struct trig t = trig(0.7);
  EXPECT_DOUBLE_EQ(t.cos, std::cos(0.7));
  EXPECT_DOUBLE_EQ(t.sin, std::sin(0.7));
  // The small-angle form is 1 - a*a/2 for the cosine and the angle itself for the sine: 0.01 gives
  // 1 - 0.00005 = 0.99995. A true sine, about 0.00999983, would fail the exact check.
  const struct trig s = trigSmallAngle(0.01);
  EXPECT_EQ(s.angle, 0.01);
  EXPECT_DOUBLE_EQ(s.cos, 0.99995);
  EXPECT_EQ(s.sin, 0.01);
}

double cubic(double x) { return 0.5 * x * x * x - 2.0 * x * x + x - 3.0; }
// Derivative of cubic(); change the two together, and with them the second derivative 3x - 4 that
// the spline test expects.
double cubicSlope(double x) { return 1.5 * x * x - 4.0 * x + 1.0; }

TEST(Spline, ClampedSplineReproducesACubic) {
  const int n = 7;
  // The spline routines count from 1, hence n + 1 elements with index 0 left unused.
  std::vector<double> x(n + 1), y(n + 1), y2(n + 1);
  const double knots[] = {-1.0, -0.4, 0.3, 0.5, 1.6, 2.0, 3.1};  // uneven spacing
  for (int i = 1; i <= n; ++i) {
    x[i] = knots[i - 1];
    y[i] = cubic(x[i]);
  }
  // With the exact slopes given at both ends, the cubic itself meets every condition on the
  // spline, so the result must equal it between the knots too.
  spline(x.data(), y.data(), n, cubicSlope(x[1]), cubicSlope(x[n]), y2.data());
  for (int i = 1; i <= n; ++i) EXPECT_NEAR(y2[i], 3.0 * x[i] - 4.0, 1e-10);
  for (double t = -1.0; t <= 3.1; t += 0.037) {
    double v = 0;
    splint(x.data(), y.data(), y2.data(), n, t, &v);
    EXPECT_NEAR(v, cubic(t), 1e-11) << t;
  }
}

TEST(Spline, NaturalSplineThroughALine) {
  double x[4] = {0, 1, 2, 4}, y[4] = {0, 1, 3, 7}, y2[4] = {9, 9, 9, 9};
  // A slope of 1e30 asks for a natural end instead of a clamped one. The 9s in y2 must be
  // overwritten, since the points (1,1), (2,3), (4,7) lie on 2t - 1 and have no curvature.
  spline(x, y, 3, 1e30, 1e30, y2);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(y2[i], 0.0, 1e-15);
  // -2 and 6 lie outside the knots 1 to 4, so the end segments must extend as straight lines.
  for (double t : {-2.0, 1.5, 3.0, 6.0}) {
    double v = 0;
    splint(x, y, y2, 3, t, &v);
    EXPECT_NEAR(v, 2.0 * t - 1.0, 1e-13);
  }
}

TEST(Spline, EqualAbscissaeRaiseTheFatalHook) {
  vorn::quitClear();
  double x[3] = {0, 1, 1}, y[3] = {0, 1, 2}, y2[3] = {0, 0, 0};
  double v = 0;
  // Points 1 and 2 share x = 1, so the interval has zero width. The call still returns, and the
  // error shows as a pending quit with code -1; v is not checked.
  splint(x, y, y2, 2, 1.0, &v);
  int code = 0;
  EXPECT_TRUE(vorn::quitPending(&code));
  EXPECT_EQ(code, -1);
  vorn::quitClear();
}

// A map whose arrays come from malloc, as mapFree releases them.
template <typename T>
T* dup(std::initializer_list<T> v) {
  // T follows the literals, so they must match the field: 0.0f for the float values, 0.0 for
  // origin and step.
  T* p = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
  std::copy(v.begin(), v.end(), p);
  return p;
}

TEST(Map, OneDimensionalInterpolationAndExtrapolation) {
  // Value-initialising leaves null in the pointers not set below, so mapFree meets no stray
  // addresses.
  mapStru m{};
  m.nDim = 1;
  m.nVal = 1;
  m.nNode = dup({2});
  m.origin = dup({0.0});
  m.step = dup({1.0});
  m.value = dup({0.0f, 10.0f});
  m.extra1 = std::malloc(4);
  EXPECT_DOUBLE_EQ(mapEval(&m, 0.5), 5.0);
  // Outside the nodes the nearest cell's line continues: values 0 and 10 at 0 and 1 give 15 at
  // 1.5.
  EXPECT_DOUBLE_EQ(mapEval(&m, 1.5), 15.0);
  EXPECT_DOUBLE_EQ(mapEval(&m, -1.0), -10.0);
  double out = 0;
  EXPECT_EQ(mapEval_ref(&m, 0.25, &out), &m);
  EXPECT_DOUBLE_EQ(out, 2.5);
  EXPECT_EQ(mapSize(&m), 2);
  mapFree(&m);
  EXPECT_EQ(m.value, nullptr);
  EXPECT_EQ(m.nNode, nullptr);

  mapStru big{};
  big.nDim = 3;
  big.nVal = 1;
  big.nNode = dup({4, 5, 6});
  // Size is the product of the node counts times nVal, 4 * 5 * 6 * 1, and needs no value array.
  EXPECT_EQ(mapSize(&big), 120);
  mapFree(&big);
}

// Vector map of an affine field: trilinear interpolation is exact, inside and beyond the grid.
TEST(Map, TrilinearIsExactOnAffineFields) {
  const int nx = 3, ny = 4, nz = 2;
  mapStru m{};
  m.nDim = 3;
  m.nVal = 3;  // x, y, z per node; exactly 3 floats per node are stored
  m.nNode = dup({nx, ny, nz});
  m.origin = dup({-1.0, 0.5, 2.0});
  m.step = dup({0.5, 0.25, 1.0});
  m.value = static_cast<float*>(std::malloc(sizeof(float) * 3 * nx * ny * nz));
  auto field = [](double x, double y, double z, int c) {
    switch (c) {
      case 0: return 1.0 + 2.0 * x - 0.5 * y + 0.25 * z;
      case 1: return -3.0 + 0.5 * x + 1.5 * y;
      default: return 0.75 * z - x;
    }
  };
  // x runs fastest, then y, then z, with the three components side by side. Node (1, 2, 1) has
  // index 1 + 3 * (2 + 4 * 1) = 19 and fills floats 57 to 59.
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int c = 0; c < 3; ++c)
          m.value[3 * (i + nx * (j + ny * k)) + c] =
              static_cast<float>(field(-1.0 + 0.5 * i, 0.5 + 0.25 * j, 2.0 + k, c));
  EXPECT_EQ(mapSize(&m), 3 * nx * ny * nz);
  // One point inside, the far and near corners of the grid, then two points beyond it.
  for (const point& p : {point{-0.8, 0.6, 2.3}, point{0.0, 1.25, 3.0}, point{-1.0, 0.5, 2.0},
                         point{0.4, 1.4, 3.5}, point{-1.5, 0.2, 1.0}}) {
    point out{0, 0, 0};
    EXPECT_EQ(mapEval1(&m, &p, &out), &out);
    // The tolerance leaves room for node values rounded to float.
    EXPECT_NEAR(out.x, field(p.x, p.y, p.z, 0), 1e-5);
    EXPECT_NEAR(out.y, field(p.x, p.y, p.z, 1), 1e-5);
    EXPECT_NEAR(out.z, field(p.x, p.y, p.z, 2), 1e-5);
  }
  mapFree(&m);
}

TEST(Smooth, StraightLineIsUnchanged) {
  for (unsigned n : {3u, 10u, 100u, 257u}) {
    std::vector<double> y(n);
    for (unsigned j = 0; j < n; ++j) y[j] = 2.5 - 0.75 * j;
    const std::vector<double> orig = y;
    smooth(n, y.data(), 5.0);
    for (unsigned j = 0; j < n; ++j) EXPECT_NEAR(y[j], orig[j], 1e-12) << n << " " << j;
  }
}

TEST(Smooth, DampsFastAndKeepsSlowOscillations) {
  const unsigned n = 200;
  std::vector<double> slow(n), fast(n), mixed(n);
  for (unsigned j = 0; j < n; ++j) {
    slow[j] = std::sin(2.0 * M_PI * j / 100.0);  // period 100 samples
    fast[j] = (j % 2 ? 1.0 : -1.0);              // Nyquist
    mixed[j] = slow[j] + 0.5 * fast[j];
  }
  smooth(n, mixed.data(), 4.0);
  double err = 0;
  // Ten samples at each end are left out, so the bound covers the interior only: an alternation of
  // amplitude 0.5 must shrink below a tenth of that without bending the slow wave.
  for (unsigned j = 10; j < n - 10; ++j) err = std::max(err, std::fabs(mixed[j] - slow[j]));
  EXPECT_LT(err, 0.05);
}

// Inputs beyond the old fixed work buffer of 2^17 values are handled in full.
TEST(Smooth, LargeInputs) {
  const unsigned n = (1u << 17) + 100;
  std::vector<double> y(n);
  for (unsigned j = 0; j < n; ++j) y[j] = 1.0 + 1e-3 * j;
  smooth(n, y.data(), 10.0);
  EXPECT_NEAR(y[n / 2], 1.0 + 1e-3 * (n / 2), 1e-8);
  std::vector<double> z(1000, 1.0);
  smooth(1000, z.data(), 1e9);  // an absurd cut-off is refused, data kept
  EXPECT_EQ(z[500], 1.0);
}

}  // namespace
