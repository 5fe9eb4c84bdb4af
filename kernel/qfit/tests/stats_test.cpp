// Statistics of strided values, running means and residual vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Qfit32.h"

namespace {

// Checks the summary functions on small sets whose results can be worked out by hand. A nonzero
// first argument makes the value functions use magnitudes, and the stride lets them walk one
// column of a row-major table. The residual functions instead reduce components to root-sum-square
// lengths. The running mean keeps its state in the caller's count and mean, so its calls build on
// one another.
TEST(Stats, SummaryOfValues) {
  const double v[] = {1, 2, 3, 4};
  const statStru s = statistics(0, 4, 1, v);
  EXPECT_DOUBLE_EQ(s.mean, 2.5);
  EXPECT_DOUBLE_EQ(s.min, 1.0);
  EXPECT_DOUBLE_EQ(s.max, 4.0);
  // The squared deviations from 2.5 add up to 2.25 + 0.25 + 0.25 + 2.25 = 5, divided by n - 1 = 3.
  EXPECT_DOUBLE_EQ(s.sdev, std::sqrt(5.0 / 3.0));

  const double w[] = {-3, 1};
  const statStru a = statistics(1, 2, 1, w);
  EXPECT_DOUBLE_EQ(a.mean, 2.0);
  EXPECT_DOUBLE_EQ(a.min, 1.0);
  EXPECT_DOUBLE_EQ(a.max, 3.0);
  EXPECT_DOUBLE_EQ(statistics(0, 2, 1, w).min, -3.0);

  const double one = 7.5;
  // One value would make the n - 1 divisor zero; the deviation is defined as 0 instead.
  EXPECT_EQ(statistics(0, 1, 1, &one).sdev, 0.0);
  EXPECT_EQ(statistics(0, 1, 1, &one).mean, 7.5);

  const statStru mm = statMinMax(0, 4, 1, v);
  EXPECT_EQ(mm.mean, 0.0);
  EXPECT_EQ(mm.sdev, 0.0);
  EXPECT_EQ(mm.min, 1.0);
  EXPECT_EQ(mm.max, 4.0);
}

TEST(Stats, StrideSummarisesAColumn) {
  // Rows (x, y, z); column y is 10, 20, 60.
  const double m[] = {1, 10, -1, 2, 20, -2, 3, 60, -3};
  EXPECT_DOUBLE_EQ(statMean(0, 3, 3, m + 1), 30.0);
  EXPECT_DOUBLE_EQ(statMin(0, 3, 3, m + 1), 10.0);
  EXPECT_DOUBLE_EQ(statMax(0, 3, 3, m + 1), 60.0);
  // Column z is -1, -2, -3, so its largest magnitude is 3, while the signed maximum below is -1.
  EXPECT_DOUBLE_EQ(statMax(1, 3, 3, m + 2), 3.0);
  double out = 0;
  statMean_ref(0, 3, 3, m, &out);
  EXPECT_DOUBLE_EQ(out, 2.0);
  statMin_ref(0, 3, 3, m + 2, &out);
  EXPECT_DOUBLE_EQ(out, -3.0);
  statMax_ref(0, 3, 3, m + 2, &out);
  EXPECT_DOUBLE_EQ(out, -1.0);
}

// An empty set reads nothing and gives zeros.
TEST(Stats, EmptySetGivesZeros) {
  const double* none = nullptr;
  EXPECT_EQ(statMean(0, 0, 1, none), 0.0);
  EXPECT_EQ(statMin(0, 0, 1, none), 0.0);
  EXPECT_EQ(statMax(1, 0, 1, none), 0.0);
  for (const statStru& s : {statistics(0, 0, 1, none), statMinMax(0, 0, 1, none),
                            statSRSS(0, 3, none), statBestfit(0, 3, nullptr, none)}) {
    EXPECT_EQ(s.mean, 0.0);
    EXPECT_EQ(s.min, 0.0);
    EXPECT_EQ(s.max, 0.0);
    EXPECT_EQ(s.sdev, 0.0);
  }
}

TEST(Stats, RunningMean) {
  unsigned count = 0;
  double mean = 123.0;  // replaced at the first value
  EXPECT_DOUBLE_EQ(statMeanRunning(0, 2, &count, &mean), 2.0);
  // The mean moves by (4 - 2) / 2, from 2 to 3; the next value adds (6 - 3) / 3 and gives 4. Count
  // and mean must therefore be passed on unchanged between calls.
  EXPECT_DOUBLE_EQ(statMeanRunning(0, 4, &count, &mean), 3.0);
  EXPECT_EQ(statMeanRunning_ref(0, 6, &count, &mean), &mean);
  EXPECT_DOUBLE_EQ(mean, 4.0);
  EXPECT_EQ(count, 3u);
  unsigned c2 = 0;
  double m2 = 0;
  statMeanRunning(1, -4, &c2, &m2);
  EXPECT_DOUBLE_EQ(m2, 4.0);
}

TEST(Stats, ResidualVectors) {
  const double v[] = {3, 4, 0, 0, 0, 5};
  // Two vectors of three components, (3, 4, 0) and (0, 0, 5), both of length 5, hence no spread.
  const statStru s = statSRSS(2, 3, v);
  EXPECT_DOUBLE_EQ(s.mean, 5.0);
  EXPECT_DOUBLE_EQ(s.min, 5.0);
  EXPECT_DOUBLE_EQ(s.max, 5.0);
  EXPECT_DOUBLE_EQ(s.sdev, 0.0);
  EXPECT_EQ(statSRSS(1, 3, v).sdev, 0.0);
  const double u[] = {1, 0, 0, 0, 3, 0};
  const statStru t = statSRSS(2, 3, u);
  EXPECT_DOUBLE_EQ(t.mean, 2.0);
  EXPECT_DOUBLE_EQ(t.min, 1.0);
  EXPECT_DOUBLE_EQ(t.max, 3.0);
  EXPECT_DOUBLE_EQ(t.sdev, std::sqrt(2.0));

  const double r[] = {3, 4, 12};
  const double flags[] = {1, 1, 0};
  // The zero flag drops the 12, leaving sqrt(9 + 16) = 5. The deviation divides by the used
  // components less one: sqrt(25 / 1) = 5. Null flags use all three, giving sqrt(169 / 2).
  const statStru b = statBestfit(1, 3, flags, r);
  EXPECT_DOUBLE_EQ(b.mean, 5.0);
  EXPECT_DOUBLE_EQ(b.min, 5.0);
  EXPECT_DOUBLE_EQ(b.max, 5.0);
  EXPECT_DOUBLE_EQ(b.sdev, 5.0);
  const statStru all = statBestfit(1, 3, nullptr, r);
  EXPECT_DOUBLE_EQ(all.mean, 13.0);
  EXPECT_DOUBLE_EQ(all.sdev, std::sqrt(169.0 / 2.0));
  const double none[] = {0, 0, 0};
  EXPECT_EQ(statBestfit(1, 3, none, r).sdev, 0.0);
  EXPECT_EQ(statBestfit(1, 3, none, r).mean, 0.0);
}

}  // namespace
