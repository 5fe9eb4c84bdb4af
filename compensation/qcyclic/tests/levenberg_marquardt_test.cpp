// Gauss–Jordan elimination and the Levenberg–Marquardt loop: known answers, singular matrices, the step limit.
#include "../src/levenberg_marquardt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vorn::qcyclic;

TEST(GaussJordan, SolvesWithFullPivotingAndRefusesSingularMatrices) {
  // A zero on the diagonal and rows of very different size: pivoting is required.
  const std::vector<double> a = {0, 2, 1, -3, 1e-3, 4, 0, 1, 5, 0, -2, 7, 1, 1, 1, 1e4};
  const std::vector<double> z = {1.5, -2.25, 3.0, 0.125};
  std::vector<double> b(4, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) b[i] += a[i * 4 + j] * z[j];
  std::vector<double> m = a;
  ASSERT_TRUE(GaussJordan(m, b));
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(b[j], z[j], 1e-12) << j;

  struct Case {
    const char* what;
    std::vector<double> a;
  };
  const Case singular[] = {
      {"zero row and column", {1, 0, 2, 0, 0, 0, 2, 0, 4}},
      {"equal rows", {1, 2, 3, 1, 2, 3, 0, 0, 1}},
      {"all zero", {0, 0, 0, 0}},
      {"not a number", {NAN, NAN, NAN, NAN}},
  };
  for (const Case& c : singular) {
    std::vector<double> rhs(c.a.size() == 4 ? 2 : 3, 1.0), m2 = c.a;
    EXPECT_FALSE(GaussJordan(m2, rhs)) << c.what;
  }
}

TEST(FitUntilSettled, SettlesOnAStraightLineAndStopsAtTheStepLimit) {
  const std::vector<double> x = {0, 1, 2, 3, 4}, y = {1, 3, 5, 7, 9};
  LevenbergMarquardt line(x, y, 0.001, [](double xi, std::span<const double> a, std::span<double> d) {
    d[0] = xi;
    d[1] = 1;
    return a[0] * xi + a[1];
  });
  const double start[] = {10, -10};
  line.start(start);
  EXPECT_EQ(FitUntilSettled(line, 1000), Settled::kSettled);
  EXPECT_NEAR(line.params()[0], 2, 1e-9);
  EXPECT_NEAR(line.params()[1], 1, 1e-9);

  // A model that improves by a lot at every evaluation never settles: the limit ends the start.
  const std::vector<double> one = {0}, zero = {0};
  int evaluations = 0;
  LevenbergMarquardt endless(one, zero, 1.0, [&](double, std::span<const double>, std::span<double> d) {
    d[0] = 1;
    return 1e6 / (1 + ++evaluations);
  });
  const double a0[] = {0};
  endless.start(a0);
  EXPECT_EQ(FitUntilSettled(endless, 50), Settled::kLimit);
  EXPECT_LE(evaluations, 1 + 50 * 2);

  // A zero column makes the very first step singular.
  LevenbergMarquardt flat(x, y, 0.001, [](double xi, std::span<const double> a, std::span<double> d) {
    d[0] = xi;
    d[1] = 0;
    return a[0] * xi;
  });
  const double s2[] = {1, 1};
  flat.start(s2);
  EXPECT_EQ(FitUntilSettled(flat, 1000), Settled::kSingular);
}
