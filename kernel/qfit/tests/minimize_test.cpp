// Powell (unbounded and bounded) and the bounded one-dimensional search.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "Qfit32.h"
#include "qfit/minimize.h"
#include "win/quit.h"

namespace {

int gCalls = 0;

double bowl(const double* x) {
  ++gCalls;
  return (x[1] - 1.0) * (x[1] - 1.0) + (x[2] + 2.0) * (x[2] + 2.0);
}

TEST(Powell, ReachesBowlMinimumWithOneBasedArgument) {
  vorn::quitClear();
  double x[2] = {0.0, 0.0}, fmin = -1.0;
  const int iters = solveMinimization(bowl, 1e-8, 2, x, &fmin);
  EXPECT_GE(iters, 1);
  EXPECT_NEAR(x[0], 1.0, 1e-6);
  EXPECT_NEAR(x[1], -2.0, 1e-6);
  EXPECT_NEAR(fmin, 0.0, 1e-10);
  EXPECT_FALSE(vorn::quitPending());
}

double rosenbrock(const double* x) {
  const double a = 1.0 - x[1], b = x[2] - x[1] * x[1];
  return a * a + 100.0 * b * b;
}

double skewedQuadratic(const double* x) {
  // Minimum at (0.5, -1, 2), coupled coordinates.
  const double u = x[1] - 0.5, v = x[2] + 1.0, w = x[3] - 2.0;
  return 3 * u * u + 2 * v * v + w * w + u * v - 0.5 * v * w + 7.0;
}

TEST(Powell, CoupledFunctions) {
  double x[3] = {0, 0, 0}, fmin = 0;
  solveMinimization(skewedQuadratic, 1e-10, 3, x, &fmin);
  EXPECT_NEAR(x[0], 0.5, 1e-5);
  EXPECT_NEAR(x[1], -1.0, 1e-5);
  EXPECT_NEAR(x[2], 2.0, 1e-5);
  EXPECT_NEAR(fmin, 7.0, 1e-9);
  double r[2] = {-1.2, 1.0};
  solveMinimization(rosenbrock, 1e-12, 2, r, &fmin);
  EXPECT_NEAR(r[0], 1.0, 1e-3);
  EXPECT_NEAR(r[1], 1.0, 2e-3);
}

// A bowl with a little deterministic noise never meets a zero tolerance: the search reports
// it through the fatal hook after its limit and ends, returning its current point.
double noisyBowl(const double* x) {
  static unsigned calls = 0;
  ++calls;
  return x[1] * x[1] + x[2] * x[2] + 1e-9 * (calls % 7);
}

TEST(Powell, NonConvergingSearchEndsAfterItsLimit) {
  vorn::quitClear();
  double x[2] = {0.7, -0.4}, fmin = 0;
  const int iters = solveMinimization(noisyBowl, 0.0, 2, x, &fmin);
  EXPECT_EQ(iters, 200);
  int code = 0;
  EXPECT_TRUE(vorn::quitPending(&code));
  EXPECT_EQ(code, -1);
  EXPECT_NEAR(x[0], 0.0, 1e-3);
  EXPECT_NEAR(x[1], 0.0, 1e-3);
  vorn::quitClear();
}

// ---------------------------------------------------------------------------------------
// Bounded

double gCenter[3];

int boundedBowl(const double* x, double* value) {
  double s = 0;
  for (int k = 0; k < 2; ++k) s += (x[k + 1] - gCenter[k]) * (x[k + 1] - gCenter[k]);
  *value = s;
  return 0;
}

TEST(BoundedPowell, ReachesInteriorMinimum) {
  gCenter[0] = 0.4;
  gCenter[1] = -0.7;
  const bounds b[2] = {{-2, 2}, {-2, 2}};
  double x[2] = {0.1, 0.1}, fmin = -1;
  const int rc = newSolveMinimization(boundedBowl, 1e-10, 2, b, x, &fmin);
  EXPECT_GE(rc, 1);
  EXPECT_NEAR(x[0], 0.4, 1e-5);
  EXPECT_NEAR(x[1], -0.7, 1e-5);
  EXPECT_NEAR(fmin, 0.0, 1e-9);
}

TEST(BoundedPowell, ObjectiveCodePassesThrough) {
  const bounds b[2] = {{-1, 1}, {-1, 1}};
  double x[2] = {0, 0}, fmin = 0;
  EXPECT_EQ(newSolveMinimization([](const double*, double*) { return -5; }, 1e-8, 2, b, x, &fmin), -5);
  // A failure later in the search ends it with the same code.
  EXPECT_EQ(newSolveMinimization(
                [](const double* p, double* v) {
                  *v = (p[1] - 3) * (p[1] - 3) + p[2] * p[2];
                  return p[1] > 0.5 ? -9 : 0;
                },
                1e-8, 2, b, x, &fmin),
            -9);
  EXPECT_GT(x[0], -1.0);
  EXPECT_LT(x[0], 1.0);
}

// Property: over random boxes and minima (inside or outside), the result is -1 or an
// iteration count, and the point handed back lies strictly inside the box.
TEST(BoundedPowell, NeverReturnsAPointOutsideItsBox) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int inside = 0, refused = 0;
  for (int trial = 0; trial < 300; ++trial) {
    bounds b[2];
    double x[2];
    for (int k = 0; k < 2; ++k) {
      // Most boxes hold the origin, as the searches over surface parameters do; some not.
      const double lo = trial % 4 == 3 ? -2.0 + 4.0 * u(rng) : -(0.1 + 3.0 * u(rng));
      const double hi = trial % 4 == 3 ? lo + 0.1 + 3.0 * u(rng) : 0.1 + 3.0 * u(rng);
      b[k] = {lo, hi};
      x[k] = lo + (0.1 + 0.8 * u(rng)) * (hi - lo);
      gCenter[k] = -5.0 + 10.0 * u(rng);
    }
    double fmin = 0;
    const int rc = newSolveMinimization(boundedBowl, 1e-8, 2, b, x, &fmin);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " rc " << rc);
    EXPECT_TRUE(rc == -1 || rc >= 1);
    for (int k = 0; k < 2; ++k) {
      EXPECT_GT(x[k], b[k].lo);
      EXPECT_LT(x[k], b[k].hi);
    }
    double check = 0;
    const double p1[3] = {0.0, x[0], x[1]};  // 1-based
    boundedBowl(p1, &check);
    EXPECT_DOUBLE_EQ(fmin, check);
    (rc >= 1 ? inside : refused)++;
    // A minimum well inside the box is found.
    const bool centreInside = gCenter[0] > b[0].lo + 0.05 && gCenter[0] < b[0].hi - 0.05 &&
                              gCenter[1] > b[1].lo + 0.05 && gCenter[1] < b[1].hi - 0.05;
    if (centreInside) {
      EXPECT_GE(rc, 1);
      EXPECT_NEAR(x[0], gCenter[0], 1e-4);
      EXPECT_NEAR(x[1], gCenter[1], 1e-4);
    }
  }
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------------------------------
// One dimension

int parabola(double x, double* v) {
  *v = (x - 0.3) * (x - 0.3) + 1.0;
  return 0;
}

TEST(Min1D, FindsMinimumAndWritesBackStepAndTolerance) {
  double step = 0.0, tol = 0.0, x = 1.0, fx = 0.0;
  const int rc = solveMin1D(parabola, &step, &tol, -5.0, 5.0, &x, &fx);
  EXPECT_GE(rc, 1);
  EXPECT_NEAR(x, 0.3, 1e-5);
  EXPECT_NEAR(fx, 1.0, 1e-10);
  EXPECT_EQ(tol, 1e-6);
  // step was 0: 1e-6 is used; afterwards it holds the bracket's smaller half over the golden ratio.
  EXPECT_GT(step, 0.0);

  double s2 = 0.0, t2 = -0.5, x2 = 0.0, f2 = 0.0;
  solveMin1D([](double, double* v) { *v = 1.0; return 0; }, &s2, &t2, -1.0, 1.0, &x2, &f2);
  EXPECT_EQ(t2, 0.5);
}

TEST(Min1D, StepFloorIsWrittenBack) {
  // An objective that fails at once leaves the computed step and tolerance written back.
  double step = 0.0, tol = 0.0, x = 0.5, fx = 0.0;
  EXPECT_EQ(solveMin1D([](double, double*) { return -4; }, &step, &tol, 0.0, 1.0, &x, &fx), -4);
  EXPECT_EQ(step, 1e-6);
  EXPECT_EQ(tol, 1e-6);
  double big = 0.0, t = 0.0, xb = 1e4, fb = 0.0;
  solveMin1D([](double, double*) { return -4; }, &big, &t, 0.0, 2e4, &xb, &fb);
  EXPECT_EQ(big, 1e4 * 1e-6);
}

TEST(Min1D, MinimumAtLowerBound) {
  double step = 0.1, tol = 1e-8, x = 0.2, fx = 0.0;
  const int rc = solveMin1D(
      [](double t, double* v) {
        if (t < 0.0) return -3;  // never asked outside [lo, hi]
        *v = t + 1.0;
        return 0;
      },
      &step, &tol, 0.0, 1.0, &x, &fx);
  EXPECT_GE(rc, 0);
  EXPECT_GE(x, 0.0);
  EXPECT_LE(x, 1.0);
  EXPECT_NEAR(x, 0.0, 1e-6);
}

TEST(Min1D, ObjectiveFailureInBrentGivesLargestDouble) {
  double step = 0.5, tol = 1e-6, x = 0.0, fx = 0.0;
  static int calls;
  calls = 0;
  const int rc = solveMin1D(
      [](double t, double* v) {
        *v = t * t;
        return ++calls > 6 ? -8 : 0;
      },
      &step, &tol, -10.0, 10.0, &x, &fx);
  EXPECT_EQ(rc, -8);
  EXPECT_EQ(x, DBL_MAX);
  EXPECT_EQ(fx, DBL_MAX);
}

// ---------------------------------------------------------------------------------------
// The closure entry points

TEST(Closures, ExportedFunctionsAreTheSameSearches) {
  double a[3] = {0.1, 0.2, 0.3}, b[3] = {0.1, 0.2, 0.3}, fa = 0, fb = 0;
  const int ia = solveMinimization(skewedQuadratic, 1e-10, 3, a, &fa);
  const int ib = qfit::minimize([](const double* x) { return skewedQuadratic(x); }, 1e-10, 3, b, &fb);
  EXPECT_EQ(ia, ib);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a[k], b[k]);
  EXPECT_EQ(fa, fb);
}

TEST(Closures, SearchesNestWithTheirTargetsInTheClosures) {
  // g(a) = min over x of (x - a)^2 + (a - 1)^2 = (a - 1)^2, the inner minimum found by a
  // search inside the outer search's objective: no shared context between the two.
  int inner = 0;
  auto g = [&](double a, double* value) {
    double x[1] = {0.0}, f = 0.0;
    const bounds box{-10.0, 10.0};
    const int rc = qfit::minimizeBounded(
        [a](const double* p, double* v) {
          *v = (p[1] - a) * (p[1] - a) + (a - 1.0) * (a - 1.0);
          return 0;
        },
        1e-12, 1, &box, x, &f);
    if (rc < 0) return rc;
    ++inner;
    EXPECT_NEAR(x[0], a, 1e-5);
    *value = f;
    return 0;
  };
  double step = 0.5, tol = 1e-8, a = -2.0, fa = 0.0;
  ASSERT_GE(qfit::minimize1D(g, &step, &tol, -3.0, 3.0, &a, &fa), 0);
  EXPECT_NEAR(a, 1.0, 1e-5);
  EXPECT_NEAR(fa, 0.0, 1e-10);
  EXPECT_GT(inner, 3);
}

}  // namespace
