// Parameter compensations: temperature, beam retrace and the parameter differences.
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "Qaim32.h"

namespace {

// Values stay within 1e-4 of zero, the size of real aim errors. A fixed seed gives the same vector
// on each run, and different seeds keep two vectors apart.
void randomVector(double* v, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1e-4, 1e-4);
  for (int i = 0; i < QAM_NPRM; ++i) v[i] = u(rng);
}

// The correction is piecewise linear from the calibration temperature. At 30 with the break at 25
// it is 5 * 1e-6 + 5 * 2e-6 = 1.5e-5; at 10 the break isn't crossed, so it is -10 * 1e-6 = -1e-5.
TEST(TempComp, WorkedExample) {
  double in[QAM_NPRM] = {}, out[QAM_NPRM];
  in[53] = 20;  // calibration temperature
  for (int k : {54, 57, 60}) in[k] = 1e-6;
  for (int k : {55, 58, 61}) in[k] = 2e-6;
  for (int k : {56, 59, 62}) in[k] = 25;
  // The return value is the input pointer, unlike KMRetraceComp7300, which returns the output.
  EXPECT_EQ(KMTempComp7300(30, in, out), in);
  for (int k : {3, 8, 23}) EXPECT_NEAR(out[k], 1.5e-5, 1e-18) << k;
  KMTempComp7300(10, in, out);
  for (int k : {3, 8, 23}) EXPECT_NEAR(out[k], -1e-5, 1e-18) << k;
}

// The break may lie below, above or at the calibration temperature of 20; in each case the
// correction there must be zero.
TEST(TempComp, CalibrationTemperatureKeepsValuesWithBreakOnEitherSide) {
  for (double tb : {15.0, 25.0, 20.0}) {
    double in[QAM_NPRM], out[QAM_NPRM];
    randomVector(in, 7);
    in[53] = 20;
    in[56] = in[59] = in[62] = tb;
    in[54] = 3e-6;
    in[55] = -4e-6;
    KMTempComp7300(20, in, out);
    for (int i = 0; i < QAM_NPRM; ++i) EXPECT_NEAR(out[i], in[i], 1e-18) << i << " tb " << tb;
    // Slopes: c1 below the break, c2 above it.
    double lo[QAM_NPRM], hi[QAM_NPRM];
    // Both temperatures lie on the same side of the break and one degree apart, so the difference
    // is the slope itself.
    KMTempComp7300(tb - 2, in, lo);
    KMTempComp7300(tb - 1, in, hi);
    EXPECT_NEAR(hi[3] - lo[3], 3e-6, 1e-15);
    KMTempComp7300(tb + 1, in, lo);
    KMTempComp7300(tb + 2, in, hi);
    EXPECT_NEAR(hi[3] - lo[3], -4e-6, 1e-15);
  }
}

// The block starts two bytes past an aligned address, so its doubles can't be read as aligned
// ones. The result must match the aligned run bit for bit.
TEST(TempComp, ReadsAnUnalignedBlock) {
  alignas(8) char raw[QAM_NPRM * sizeof(double) + 8];
  double in[QAM_NPRM], out[QAM_NPRM];
  randomVector(in, 3);
  std::memcpy(raw + 2, in, sizeof in);
  KMTempComp7300(21, reinterpret_cast<const double*>(raw + 2), out);
  double ref[QAM_NPRM];
  KMTempComp7300(21, in, ref);
  EXPECT_EQ(std::memcmp(out, ref, sizeof ref), 0);
}

TEST(RetraceComp, CalibratedReadingChangesNothingOffsetMovesBeam) {
  double in[QAM_NPRM], out[QAM_NPRM];
  randomVector(in, 11);
  // Makes the upstream scale factor 1000 * 0 + 1 = 1, so the plain constant s below applies.
  in[12] = 0;
  double uv[2] = {in[51], in[52]};
  EXPECT_EQ(KMRetraceComp7300(uv, in, out), out);
  for (int i = 0; i < QAM_NPRM; ++i) EXPECT_EQ(out[i], in[i]);
  const double s = 105.04201680672269;
  uv[0] = in[51] + 0.01;
  uv[1] = in[52] - 0.02;
  KMRetraceComp7300(uv, in, out);
  // The upstream cell swaps and negates the axes, u = -s * dy and v = -s * dx. A v reading 0.02
  // too low therefore moves the beam's TX by +0.02 / s, and a u 0.01 too high moves TY by -0.01 /
  // s.
  EXPECT_NEAR(out[0], in[0] + 0.02 / s, 1e-18);
  EXPECT_NEAR(out[1], in[1] - 0.01 / s, 1e-18);
}

TEST(RetraceComp, NonFiniteReadingIsRefused) {
  double in[QAM_NPRM], out[QAM_NPRM];
  randomVector(in, 5);
  // The filler 7 reveals any write: a refused reading must leave the output untouched.
  for (double& v : out) v = 7;
  double uv[2] = {NAN, 0.0};
  EXPECT_EQ(KMRetraceComp7300(uv, in, out), nullptr);
  uv[0] = 0;
  uv[1] = INFINITY;
  EXPECT_EQ(KMRetraceComp7300(uv, in, out), nullptr);
  for (double v : out) EXPECT_EQ(v, 7);
}

// The value was found at 25, five degrees above calibration, so 5 * 2e-6 = 1e-5 is taken off
// before it is stored.
TEST(RecalcRY, BringsValueBackToCalibrationTemperature) {
  double prm[QAM_NPRM] = {};
  prm[53] = 20;
  prm[60] = 2e-6;
  KMRecalcRY7300(1e-4, 25, prm);
  EXPECT_NEAR(prm[23], 1e-4 - 1e-5, 1e-18);
}

TEST(FullRoutine, DifferenceThenRebuildRestoresRoutine) {
  double full[QAM_NPRM], routine[QAM_NPRM], orig[QAM_NPRM];
  randomVector(full, 1);
  randomVector(routine, 2);
  // KMCalcFullAimCompDiff works in place on routine, so the old values must be kept for
  // comparison.
  std::memcpy(orig, routine, sizeof orig);
  EXPECT_EQ(KMCalcFullAimCompDiff(full, routine), routine);
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(routine[24 + i], full[i] - orig[i]);
  EXPECT_EQ(routine[31], full[7] - orig[7]);
  // The difference step leaves these three slots alone; slot 34 is used again in the last check.
  for (int i : {30, 34, 35}) EXPECT_EQ(routine[i], orig[i]) << i;
  for (int i : {51, 52, 53}) EXPECT_EQ(routine[i], full[i]);
  // Rebuilding takes full minus the stored difference, full - (full - routine), which gives
  // routine back up to rounding.
  KMCalcRoutineAimComp(full, routine);
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 19, 20, 21, 22, 23}) EXPECT_NEAR(routine[i], orig[i], 1e-19) << i;
  for (int i = 63; i <= 66; ++i) EXPECT_EQ(routine[i], full[i]);
  EXPECT_EQ(routine[13], full[13] - orig[34]);
}

}  // namespace
