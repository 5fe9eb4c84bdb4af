// The fits' one-pass numerical jacobian against the plain one (an evaluation of every point per
// parameter set): the same jacobians, steps and shapes, bit for bit, on random data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Qfit32.h"
#include "Qshape32.h"
#include "qfit/jacobian.h"

namespace {

// Fits one random point set twice, with setFusedJacobian on and then off, and compares the
// outcomes by their bytes. The sphere, tube and plane tests pass their init and improve calls to
// compareIterative, which steps two fits side by side and checks their records after each step.
// The cone test calls coneFit, which does its whole fit in one call, so it can compare just the
// final status, cone and residuals. The switch keeps its value between calls, so it has to be set
// again before each half of a pair.
point P(double x, double y, double z) { return point{x, y, z}; }

// Counts around the fused pass's block of 512 points: within one block, at and across its edge,
// several blocks with a ragged end.
const int kCounts[] = {9, 511, 512, 513, 1537, 3001};

// Unlike ==, this tells 0.0 from -0.0 and accepts two NaNs that have the same bits.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every jacobian entry, parameter and deviation of two fit records.
void expectSameRecords(const fitStru& a, const fitStru& b) {
  // The sizes must agree first, because the loops below index b with a's counts.
  ASSERT_EQ(a.nDev, b.nDev);
  ASSERT_EQ(a.nPrm, b.nPrm);
  for (int i = 0; i < a.nPrm; ++i) EXPECT_TRUE(sameBits(a.prm[i], b.prm[i])) << "prm " << i;
  // Mismatches are counted and reported once, rather than once per entry. The limit is tested per
  // row, so the count can pass 5: with 4 found so far, a row with five bad values ends the loop at
  // 9.
  int bad = 0;
  for (int j = 0; j < a.nDev && bad < 5; ++j) {
    if (!sameBits(a.dev[j], b.dev[j])) ++bad;
    for (int i = 0; i < a.nPrm; ++i)
      if (!sameBits(a.jac[j][i], b.jac[j][i])) ++bad;
  }
  EXPECT_EQ(bad, 0);
}

// Runs the iterative fit twice, fused and plain, comparing the records after each step.
template <class Shape, class Init, class Improve>
void compareIterative(Init init, Improve improve, void (*release)(fitStru*), Shape start) {
  fitStru fa{}, fb{};
  Shape sa = start, sb = start;
  qfit::setFusedJacobian(true);
  int ra = init(&fa, &sa);
  qfit::setFusedJacobian(false);
  int rb = init(&fb, &sb);
  ASSERT_EQ(ra, rb);
  // Without this, a fit that finished during set-up would skip the loop and pass with nothing
  // compared.
  ASSERT_EQ(ra, FIT_CONTINUE);  // at least one step to compare
  // ra alone can steer both fits, since the assertion in the loop stops the test as soon as the
  // statuses differ.
  for (int step = 0; step < 12 && ra == FIT_CONTINUE; ++step) {
    qfit::setFusedJacobian(true);
    ra = improve(&fa, &sa);
    qfit::setFusedJacobian(false);
    rb = improve(&fb, &sb);
    ASSERT_EQ(ra, rb) << step;
    expectSameRecords(fa, fb);
    EXPECT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0) << step;
  }
  // Leaves the fused pass on for whatever runs next in the same process.
  qfit::setFusedJacobian(true);
  release(&fa);
  release(&fb);
}

class FusedJacobian : public ::testing::TestWithParam<int> {
 protected:
  // The seed depends on the count alone, so a failing case repeats with the same points; a count
  // of 9 gives 71272.
  std::mt19937_64 rng{static_cast<unsigned>(GetParam()) * 7919u + 1u};
  double noise(double s) { return std::normal_distribution<double>(0.0, s)(rng); }
  double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
};

TEST_P(FusedJacobian, Sphere) {
  const int n = GetParam();
  std::vector<point> pts(static_cast<std::size_t>(n));
  for (point& p : pts) {
    const double t = uni(0.0, M_PI), f = uni(0.0, 2 * M_PI), r = 2.0 + noise(1e-3);
    p = P(1.0 + r * std::sin(t) * std::cos(f), -2.0 + r * std::sin(t) * std::sin(f), 0.5 + r * std::cos(t));
  }
  sphere s{};
  // The start is 10% too large and its centre is about 2.29 from the true one, which leaves the
  // fit real steps to take.
  s.radius = 2.2;
  compareIterative<sphere>(
      [&](fitStru* f, sphere* sp) { return sphereFitInitialize(0, n, 20, 1e-12, pts.data(), f, sp); },
      [](fitStru* f, sphere* sp) { return sphereFitImprove(f, sp); }, sphereFitFree, s);
}

TEST_P(FusedJacobian, Tube) {
  const int n = GetParam();
  std::vector<point> pts(static_cast<std::size_t>(n));
  for (point& p : pts) {
    const double f = uni(0.0, 2 * M_PI), h = uni(-3.0, 3.0), r = 1.5 + noise(1e-3);
    // The centre shifts by 0.1 h in x while each section stays a circle at constant z, so the
    // surface is a slightly sheared tube. That is enough here, as the two runs are compared with
    // each other and not with a true radius.
    p = P(0.3 + r * std::cos(f) + 0.1 * h, 0.2 + r * std::sin(f), h);
  }
  tube t{};
  t.radius = 1.4;
  compareIterative<tube>(
      [&](fitStru* f, tube* tb) { return tubeFitInitialize(0, n, 20, 1e-12, pts.data(), f, tb); },
      [](fitStru* f, tube* tb) { return tubeFitImprove(f, tb); }, tubeFitFree, t);
}

TEST_P(FusedJacobian, Plane) {
  const int n = GetParam();
  std::vector<point> pts(static_cast<std::size_t>(n));
  for (point& p : pts) {
    const double a = uni(-5.0, 5.0), b = uni(-5.0, 5.0);
    p = P(a, b, 0.1 * a - 0.2 * b + 3.0 + noise(1e-3));
  }
  compareIterative<plane>(
      [&](fitStru* f, plane* pl) { return planeFitInitialize(n, 20, 1e-12, pts.data(), f, pl); },
      [](fitStru* f, plane* pl) { return planeFitImprove(f, pl); }, planeFitFree, plane{});
}

TEST_P(FusedJacobian, Cone) {
  const int n = GetParam();
  std::vector<point> pts(static_cast<std::size_t>(n));
  const double half = 0.4;
  for (point& p : pts) {
    // At h = 1 the radius is about 0.423. Starting h at 0.5 keeps it near 0.21 or above, far
    // larger than the noise, so it stays positive.
    const double h = uni(0.5, 3.0), f = uni(0.0, 2 * M_PI), r = h * std::tan(half) + noise(1e-3);
    p = P(0.1 + r * std::cos(f), -0.1 + r * std::sin(f), h);
  }
  coneFitStru s{};
  xfrmInitialize(&s.frame);
  s.frame.t = P(0.05, 0.05, 0.1);
  s.axisSel = 3;
  s.n = static_cast<uint32_t>(n);
  s.points = pts.data();
  std::vector<double> ra(pts.size()), rb(pts.size());
  // cb copies ca before either fit runs, so both start from the same cone, with an angle of 0.35
  // against the true 0.4.
  cone ca{P(0, 0, 0), P(0, 0, 1), 0.35}, cb = ca;
  qfit::setFusedJacobian(true);
  const int sa = coneFit(&s, &ca, ra.data());
  qfit::setFusedJacobian(false);
  const int sb = coneFit(&s, &cb, rb.data());
  qfit::setFusedJacobian(true);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(std::memcmp(&ca, &cb, sizeof ca), 0);
  EXPECT_EQ(std::memcmp(ra.data(), rb.data(), ra.size() * sizeof(double)), 0);
  // Guards against both runs agreeing on the same wrong cone.
  EXPECT_NEAR(ca.angle, half, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Counts, FusedJacobian, ::testing::ValuesIn(kCounts));

}  // namespace
