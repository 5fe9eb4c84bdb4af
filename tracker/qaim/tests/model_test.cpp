// The forward aim model and its inverse solutions, for both model codes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "Qaim32.h"

namespace {

void setPoint(qamTargetStru& t, const double p[3]) { std::memcpy(&t.target, p, 3 * sizeof(double)); }
void getPoint(const qamTargetStru& t, double p[3]) { std::memcpy(p, &t.target, 3 * sizeof(double)); }

void direction(double az, double el, double d, double p[3]) {
  p[0] = d * std::sin(el) * std::cos(az);
  p[1] = d * std::sin(el) * std::sin(az);
  p[2] = d * std::cos(el);
}

qamTargetStru target(int kind, int quadcell, const double p[3]) {
  qamTargetStru t{};
  t.kind = kind;
  t.quadcell = quadcell;
  setPoint(t, p);
  return t;
}

class ModelByCode : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { setModelGlobals(GetParam(), nullptr); }
};

// Angles on both faces and several turns.
const double kAngles[][2] = {{0.0, 0.3}, {1.0, 1.2}, {-2.5, 2.0}, {3.0, 1.5707963}, {0.7, -0.9}, {7.0, 4.0}};

TEST_P(ModelByCode, ZeroParametersTargetOnBeamReadsZero) {
  double prm[QAM_NPRM] = {};
  for (auto& a : kAngles) {
    for (int kind : {0, 2}) {
      for (int quad : {0, 1}) {
        double p[3];
        direction(a[0], a[1], 3.7, p);
        qamTargetStru t = target(kind, quad, p);
        double uv[2] = {9, 9};
        qamOpenLoopSolution(&t, prm, a, uv);
        EXPECT_NEAR(uv[0], 0.0, 1e-12) << kind << " " << a[0] << " " << a[1];
        EXPECT_NEAR(uv[1], 0.0, 1e-12);
        // The model is locked at these angles: no step, distance = range.
        double obs[3] = {0, a[0], a[1]};
        EXPECT_EQ(qamMachFromTarget(&t, prm, obs), 0);
        EXPECT_NEAR(obs[0], 3.7, 1e-12);
        EXPECT_EQ(obs[1], a[0]);
        EXPECT_EQ(obs[2], a[1]);
      }
    }
  }
}

TEST_P(ModelByCode, ZeroParametersTargetOffBeamReadsNonZero) {
  double prm[QAM_NPRM] = {};
  const double a[2] = {0.4, 1.1};
  for (auto [dAz, dEl] : {std::pair{1e-4, 0.0}, std::pair{0.0, 1e-4}}) {
    double p[3];
    direction(a[0] + dAz, a[1] + dEl, 2.0, p);
    qamTargetStru t = target(0, 0, p);
    double uv[2];
    qamOpenLoopSolution(&t, prm, a, uv);
    EXPECT_GT(std::hypot(uv[0], uv[1]), 1e-8);
  }
}

TEST_P(ModelByCode, SolvesTheBeamDirection) {
  // From nearby start angles the inverse finds the spherical angles of the target.
  double prm[QAM_NPRM] = {};
  for (auto& a : kAngles) {
    double p[3];
    direction(a[0], a[1], 5.0, p);
    qamTargetStru t = target(0, 0, p);
    double obs[3] = {0, a[0] + 2e-4, a[1] - 3e-4};
    int steps = qamMachFromTarget(&t, prm, obs);
    EXPECT_GT(steps, 0);
    EXPECT_NEAR(obs[1], a[0], 1e-10);
    EXPECT_NEAR(obs[2], a[1], 1e-10);
    EXPECT_NEAR(obs[0], 5.0, 1e-9);
  }
}

TEST_P(ModelByCode, RoundTripUnderRandomSmallParameters) {
  std::mt19937 rng(1234 + GetParam());
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 40; ++trial) {
    // Errors of about 1e-5 m / 1e-5 rad; the quadcell distances, turns and scales enter
    // multiplied by 1000.
    double prm[QAM_NPRM] = {};
    for (int i = 0; i < 51; ++i) {
      bool scaled = (i >= 10 && i <= 12) || (i >= 15 && i <= 17);
      prm[i] = (scaled ? 1e-8 : 1e-5) * u(rng);
    }
    double az = 3.0 * u(rng), el = 1.5 + 1.2 * u(rng), d = 3.0 + 2.5 * u(rng);
    double p[3];
    direction(az, el, d, p);
    int kind = trial % 3 == 0 ? 2 : 0;
    qamTargetStru t = target(kind, trial % 2, p);
    double obs[3] = {0, az, el};
    qamMachFromTarget(&t, prm, obs);
    // The solved angles read zero.
    double uv[2];
    qamOpenLoopSolution(&t, prm, obs + 1, uv);
    EXPECT_LT(std::hypot(uv[0], uv[1]), 1e-6);

    // Back from the observation, starting at its nominal point.
    qamTargetStru back = target(kind, trial % 2, p);
    double start[3];
    direction(obs[1], obs[2], obs[0], start);
    setPoint(back, start);
    qamTargetFromMach(obs, prm, &back);
    double q[3];
    getPoint(back, q);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[k], p[k], 1e-9) << "trial " << trial << " axis " << k;
  }
}

// The inversions stop when every deviation is within 1e-10: a target reached that closely
// takes no step and keeps its start, one off by more (though within the jacobian step of
// 1e-6) is solved to that level.
TEST_P(ModelByCode, ReachedWithinTheToleranceTakesNoStep) {
  double prm[QAM_NPRM] = {};
  const double a[2] = {0.4, 1.1};
  struct Case {
    double offset;  // angle off the beam (rad) and distance off the range (m)
    bool reached;
  };
  for (const Case c : {Case{5e-14, true}, Case{5e-10, false}, Case{1e-9, false}}) {
    SCOPED_TRACE(c.offset);
    double p[3];
    direction(a[0] + c.offset, a[1] - c.offset, 2.0, p);
    qamTargetStru t = target(0, 0, p);
    double uv[2];
    qamOpenLoopSolution(&t, prm, a, uv);
    const double reading = std::max(std::fabs(uv[0]), std::fabs(uv[1]));
    if (c.reached) {
      ASSERT_LE(reading, 1e-10);
    } else {
      ASSERT_GT(reading, 1e-10);
      ASSERT_LT(reading, 1e-6);
    }
    double obs[3] = {0, a[0], a[1]};
    const int steps = qamMachFromTarget(&t, prm, obs);
    qamOpenLoopSolution(&t, prm, obs + 1, uv);
    if (c.reached) {
      EXPECT_EQ(steps, 0);
      EXPECT_EQ(obs[1], a[0]);
      EXPECT_EQ(obs[2], a[1]);
    } else {
      EXPECT_GT(steps, 0);
      EXPECT_LE(std::max(std::fabs(uv[0]), std::fabs(uv[1])), 1e-10);
    }

    // Back from the observation: the target's distance off by the same amount.
    double q[3], moved[3];
    direction(obs[1], obs[2], obs[0] + c.offset, moved);
    qamTargetStru back = target(0, 0, moved);
    const int backSteps = qamTargetFromMach(obs, prm, &back);
    getPoint(back, q);
    if (c.reached) {
      EXPECT_EQ(backSteps, 0);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(q[k], moved[k]);
    } else {
      EXPECT_GT(backSteps, 0);
      double want[3];
      direction(obs[1], obs[2], obs[0], want);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[k], want[k], 1e-10);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, ModelByCode, ::testing::Values(6300, 7300));

TEST(Model7300, OutgoingTxMovesReadingAndAxisMountedTarget) {
  setModelGlobals(7300, nullptr);
  double prm[QAM_NPRM] = {};
  const double a[2] = {0.3, 1.0};
  double p[3];
  direction(a[0], a[1], 2.0, p);
  qamTargetStru t = target(0, 0, p);
  double uv0[2], uv1[2];
  qamOpenLoopSolution(&t, prm, a, uv0);
  prm[20] = 1e-5;
  qamOpenLoopSolution(&t, prm, a, uv1);
  EXPECT_GT(std::hypot(uv1[0] - uv0[0], uv1[1] - uv0[1]), 1e-4);

  // Mode 1: the axis-mounted retroreflector's base position moves by exactly the change.
  double m0[3], m1[3];
  qamTargetStru amt{};
  amt.mode = 1;
  prm[20] = 0;
  qamOpenLoopSolution(&amt, prm, a, uv0);
  getPoint(amt, m0);
  prm[20] = 1e-5;
  qamOpenLoopSolution(&amt, prm, a, uv1);
  getPoint(amt, m1);
  double dist = std::sqrt((m1[0] - m0[0]) * (m1[0] - m0[0]) + (m1[1] - m0[1]) * (m1[1] - m0[1]) +
                          (m1[2] - m0[2]) * (m1[2] - m0[2]));
  EXPECT_NEAR(dist, 1e-5, 1e-15);
  // With zero parameters the axis-mounted retroreflector sits on the outgoing beam.
  EXPECT_NEAR(uv0[0], 0.0, 1e-12);
  EXPECT_NEAR(uv0[1], 0.0, 1e-12);
  double r = std::sqrt(m0[0] * m0[0] + m0[1] * m0[1] + m0[2] * m0[2]);
  EXPECT_NEAR(r, 0.032639, 1e-12);
}

TEST(Model7300, WritesOutgoingBeamReadings6300Never) {
  double prm[QAM_NPRM];
  for (double& v : prm) v = 0;
  prm[0] = 2e-5;
  prm[1] = -1e-5;
  for (int i = 63; i <= 66; ++i) prm[i] = 42;
  const double a[2] = {0.3, 1.0};
  double p[3];
  direction(a[0], a[1], 2.0, p);
  qamTargetStru t = target(0, 0, p);
  double uv[2];
  setModelGlobals(6300, nullptr);
  qamOpenLoopSolution(&t, prm, a, uv);
  for (int i = 63; i <= 66; ++i) EXPECT_EQ(prm[i], 42);
  setModelGlobals(7300, nullptr);
  qamOpenLoopSolution(&t, prm, a, uv);
  // Upstream matrix swaps and negates: u = -s*dy, v = -s*dx.
  const double sUp = 105.04201680672269, sDown = 280.1120448179272;
  EXPECT_NEAR(prm[63], -sUp * -1e-5, 1e-15);
  EXPECT_NEAR(prm[64], -sUp * 2e-5, 1e-15);
  EXPECT_NEAR(prm[65], sDown * -1e-5, 1e-15);
  EXPECT_NEAR(prm[66], sDown * 2e-5, 1e-15);
}

TEST(Model, UnknownCodeLeavesOutputUntouched) {
  setModelGlobals(7300, nullptr);
  qamModel = 0;
  double prm[QAM_NPRM] = {}, uv[2] = {5, 6}, a[2] = {0, 1};
  qamTargetStru t{};
  qamOpenLoopSolution(&t, prm, a, uv);
  EXPECT_EQ(uv[0], 5);
  EXPECT_EQ(uv[1], 6);
}

}  // namespace
