// Observation conversions by model slot, the slot compensations and the level conversion.
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "Qconf32.h"

namespace {

// Fills both blocks with the same 67 values, so a conversion, which reads the active block, sees
// them without a compensation call first. The copies go through memcpy because the reference lies
// inside the packed record, where a double need not be aligned.
void setReference(int slot, const double* aim) {
  std::memcpy(aimPrmReference[slot], aim, 67 * sizeof(double));
  std::memcpy(aimPrmActive[slot], aim, 67 * sizeof(double));
}

void setLevel(int slot, double scale, double coeff, double temp, double resolution) {
  const double l[4] = {scale, coeff, temp, resolution};
  std::memcpy(levelPrmReference[slot], l, sizeof l);
  std::memcpy(levelPrmActive[slot], l, sizeof l);
}

class Convert : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(tkr_initialize_library(2), 0);
    ASSERT_EQ(tkr_read_config_file(1, ""), 0);
    // Set after the configuration is read, because reading puts 7300 and default blocks into the
    // slot and would undo an earlier choice.
    tracker[1].model = GetParam();
    // A fixed seed per model keeps failures repeatable while giving each model its own parameters.
    std::mt19937 rng(77 + GetParam());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double aim[67] = {};
    for (int i = 0; i < 51; ++i) {
      // Entries 10 to 12 and 15 to 17 are drawn 2000 times smaller than the rest. Entries 51 to 66
      // stay zero.
      bool scaled = (i >= 10 && i <= 12) || (i >= 15 && i <= 17);
      aim[i] = (scaled ? 1e-8 : 2e-5) * u(rng);
    }
    setReference(1, aim);
  }
  void TearDown() override { tkr_uninitialize_library(); }
};

TEST_P(Convert, RawToCorrectedToRawRoundTrips) {
  // Azimuths on several turns, zenith angles on both faces and beyond a half turn.
  const double azimuths[] = {0.5, -0.3, 3.1, 7.0, -5.0, 13.2};
  const double zeniths[] = {1.0, 0.2, 2.6, 4.0, 5.9, -1.0, 7.5};
  const double distances[] = {1.2, 6.5};
  for (double az : azimuths)
    for (double zen : zeniths)
      for (double d : distances)
        for (int quadcell : {0, 1}) {
          const double raw[3] = {d, az, zen};
          double obs[3] = {d, az, zen};
          tkr_convert_obs(1, 0, 3, 5, obs, 0, quadcell);
          EXPECT_EQ(qamModel, GetParam());
          // The corrected angles stay on the raw turn and face, near the raw ones.
          EXPECT_NEAR(obs[1], az, 1e-3) << az << " " << zen;
          // The tolerance is far below any change of turn or face: azimuth 7.0 reduced by a full
          // turn would come back as about 0.717, and zenith 4.0 folded to the other face as about
          // 2.283.
          EXPECT_NEAR(obs[2], zen, 1e-3) << az << " " << zen;
          EXPECT_NEAR(obs[0], d, 1e-3);
          // Kinds 5 to 3 undo kinds 3 to 5 with the same quadcell flag. The tight limits below
          // show that the inverse is solved, not approximated by changing the sign of a
          // correction.
          tkr_convert_obs(1, 0, 5, 3, obs, 0, quadcell);
          EXPECT_NEAR(obs[1], raw[1], 1e-10) << az << " " << zen;
          EXPECT_NEAR(obs[2], raw[2], 1e-10) << az << " " << zen;
          EXPECT_NEAR(obs[0], raw[0], 1e-9) << az << " " << zen;
        }
}

TEST_P(Convert, CorrectionMatchesTheModelsTargetPoint) {
  // The corrected observation is the spherical form of the target that the model finds.
  const double raw[3] = {4.0, 0.8, 1.3};
  double obs[3] = {raw[0], raw[1], raw[2]};
  tkr_convert_obs(1, 0, 3, 5, obs, 0, 0);
  qamTargetStru t{};
  double p[3] = {obs[0] * std::sin(obs[2]) * std::cos(obs[1]), obs[0] * std::sin(obs[2]) * std::sin(obs[1]),
                 obs[0] * std::cos(obs[2])};
  std::memcpy(&t.target, p, sizeof p);
  double uv[2];
  // raw + 1 skips the distance and passes azimuth and zenith. Offsets u and v near zero mean that
  // the beam at the raw angles meets the corrected point.
  qamOpenLoopSolution(&t, aimPrmActive[1], raw + 1, uv);
  EXPECT_LT(std::hypot(uv[0], uv[1]), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Codes, Convert, ::testing::Values(6300, 7300));

class ConvertSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tkr_initialize_library(1), 0);
    ASSERT_EQ(tkr_read_config_file(0, ""), 0);
    double aim[67] = {};
    // Two nonzero parameters are enough to make a real conversion move the azimuth, which Dispatch
    // relies on.
    aim[0] = 1e-5;
    aim[21] = -2e-5;
    setReference(0, aim);
  }
  void TearDown() override { tkr_uninitialize_library(); }
};

TEST_F(ConvertSlot, Dispatch) {
  // For these pairs of kinds the call must leave the observation bit for bit as it was, hence the
  // exact comparisons.
  const unsigned unchanged[][2] = {{3, 3}, {4, 5}, {2, 5}, {5, 6}, {1, 0}};
  for (auto& k : unchanged) {
    double obs[3] = {3.0, 0.4, 1.1};
    tkr_convert_obs(0, 0, k[0], k[1], obs, 0, 0);
    EXPECT_EQ(obs[0], 3.0);
    EXPECT_EQ(obs[1], 0.4);
    EXPECT_EQ(obs[2], 1.1);
  }
  // tkr_convert_obs011 converts even for 5 to 5, and its positive return value is a step count,
  // not a 0 or -1 status.
  for (auto& k : {std::pair{5u, 3u}, std::pair{4u, 3u}, std::pair{5u, 5u}}) {
    double obs[3] = {3.0, 0.4, 1.1};
    setModelGlobals(7300, nullptr);
    int steps = tkr_convert_obs011(0, 0, k.first, k.second, obs, 0, 0);
    EXPECT_GT(steps, 0);
    EXPECT_NE(obs[1], 0.4);
  }
}

TEST_F(ConvertSlot, ZeroDistanceGivesZeroObservation) {
  // Cleared so that 7300 at the end proves that the call selects the slot's model even when the
  // distance, here 5e-7, counts as zero.
  qamModel = 0;
  double obs[3] = {5e-7, 0.4, 1.1};
  tkr_convert_obs(0, 0, 3, 5, obs, 0, 0);
  EXPECT_EQ(obs[0], 0.0);
  EXPECT_EQ(obs[1], 0.0);
  EXPECT_EQ(obs[2], 0.0);
  EXPECT_EQ(qamModel, 7300);
}

TEST_F(ConvertSlot, TemperatureAndRetraceRewriteTheActiveBlock) {
  double aim[67] = {};
  aim[53] = 20;
  aim[54] = 1e-6;
  aim[55] = 1e-6;
  aim[56] = 25;
  aim[51] = 0.1;
  aim[52] = 0.2;
  setReference(0, aim);
  ASSERT_EQ(tkr_temp_comp(0, 30), 0);
  // From 20 to 30 at 1e-6 per degree gives 10 * 1e-6 = 1e-5.
  EXPECT_NEAR(aimPrmActive[0][3], 1e-5, 1e-18);
  double refRY;
  std::memcpy(&refRY, reinterpret_cast<char*>(aimPrmReference[0]) + 3 * sizeof(double), sizeof refRY);
  EXPECT_EQ(refRY, 0.0);

  // Readings equal to entries 51 and 52 mean no retrace offset, so entry 3 loses the temperature
  // term set above.
  ASSERT_EQ(tkr_retrace_comp(0, 0.1, 0.2), 0);
  EXPECT_EQ(aimPrmActive[0][0], 0.0);
  EXPECT_EQ(aimPrmActive[0][3], 0.0);  // from the reference, not on top of the last one
  // A shift of 1.0504e-3 in the first reading, divided by 105.042 and negated, gives -1e-5 in
  // entry 1.
  ASSERT_EQ(tkr_retrace_comp(0, 0.1 + 105.04201680672269e-5, 0.2), 0);
  EXPECT_NEAR(aimPrmActive[0][1], -1e-5, 1e-17);
  // A reading that is not a number is refused before the active block is touched.
  EXPECT_EQ(tkr_retrace_comp(0, NAN, 0.2), -1);
  EXPECT_NEAR(aimPrmActive[0][1], -1e-5, 1e-17);
}

TEST_F(ConvertSlot, LevelConversion) {
  // Entries 0 to 3 are the readings and 4 the temperature; the conversion writes two tilts to 5
  // and 6 and a unit vector to 7 to 9.
  double L[10] = {0, 0, 0, 0, 20};
  setLevel(0, 1.0, 0.0, 20.0, 0.0);
  EXPECT_EQ(tkr_convert_lobs(0, L), -1);  // no resolution: no level calibration
  setLevel(0, 0.0, 0.0, 20.0, 0.1);
  EXPECT_EQ(tkr_convert_lobs(0, L), -1);

  setLevel(0, 1.0, 0.0, 20.0, 0.1);
  ASSERT_EQ(tkr_convert_lobs(0, L), 0);
  EXPECT_EQ(L[5], 0.0);
  EXPECT_EQ(L[6], 0.0);
  EXPECT_EQ(L[7], 0.0);
  EXPECT_EQ(L[8], 0.0);
  EXPECT_EQ(L[9], 1.0);

  double pairs[10] = {100, 200, 100, 200, 20};
  // Readings 0 and 2 sum to 200 but 1 and 3 to 400, so they fit no plane; in the accepted set
  // below both sums are 21. The outputs stay unwritten.
  EXPECT_EQ(tkr_convert_lobs(0, pairs), -2);
  EXPECT_EQ(pairs[5], 0.0);

  // Hand computation: scale 2 + 0.1 (25 - 20) = 2.5; m = 10.5; r = (-4.2, 0.2, 4.2, -0.2).
  double h[10] = {0, 11, 21, 10, 25};
  setLevel(0, 2.0, 0.1, 20.0, 0.1);
  ASSERT_EQ(tkr_convert_lobs(0, h), 0);
  const double as = 4.84813681109536e-6;
  // Each r is (reading - m) / scale, for example (21 - 10.5) / 2.5 = 4.2, and the factor turns arc
  // seconds into radians.
  EXPECT_NEAR(h[5], 4.2 * as, 1e-18);
  EXPECT_NEAR(h[6], -0.2 * as, 1e-18);
  double t1 = std::tan(h[5]), t2 = std::tan(h[6]), n = 1 / std::sqrt(1 + t1 * t1 + t2 * t2);
  EXPECT_NEAR(h[7], n * t2, 1e-16);
  EXPECT_NEAR(h[8], -n * t1, 1e-16);
  EXPECT_NEAR(h[9], n, 1e-16);

  double s0[10] = {0, 0, 0, 0, 0};
  setLevel(0, 2.0, 0.1, 20.0, 0.1);  // 2 + 0.1 (0 - 20) = 0
  // The stored scale of 2 passes the calibration check; the scale at this temperature is zero and
  // gets its own code.
  EXPECT_EQ(tkr_convert_lobs(0, s0), -3);
}

}  // namespace
