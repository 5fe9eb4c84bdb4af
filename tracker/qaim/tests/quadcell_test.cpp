// Quadcell helpers: sweet spot, back sight, ABCD readings and the quadcell map.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "Qaim32.h"

namespace {

// Each coordinate is the difference of a pair over its sum, A with C and B with D. For 1, 4, 3, 1
// that is (1 - 3) / 4 = -0.5 and (4 - 1) / 5 = 0.6. Success returns the uv pointer.
TEST(Quadcell, ConvertABCD) {
  double uv[2] = {9, 9};
  ASSERT_EQ(convertABCDtoQuad(3, 1, 1, 1, uv), uv);
  EXPECT_DOUBLE_EQ(uv[0], 0.5);
  EXPECT_DOUBLE_EQ(uv[1], 0.0);
  ASSERT_EQ(convertABCDtoQuad(1, 4, 3, 1, uv), uv);
  EXPECT_DOUBLE_EQ(uv[0], -0.5);
  EXPECT_DOUBLE_EQ(uv[1], 0.6);
}

TEST(Quadcell, ConvertABCDRefusesZeroSums) {
  // No signal on a pair: no reading is formed, uv keeps its values.
  const double cases[][4] = {{0, 1, 0, 1}, {1, 0, 1, 0}, {2, 1, -2, 1}, {0, 0, 0, 0}, {NAN, 1, 1, 1}};
  // The third case has a sum of 0 from nonzero signals. The last has a NaN sum, which a plain
  // comparison with zero would not catch.
  for (auto& c : cases) {
    double uv[2] = {0.25, -0.25};
    EXPECT_EQ(convertABCDtoQuad(c[0], c[1], c[2], c[3], uv), nullptr);
    EXPECT_EQ(uv[0], 0.25);
    EXPECT_EQ(uv[1], -0.25);
  }
}

TEST(Quadcell, SweetSpotBoundaryCountsInside) {
  // The first point lies at radius 0.5 exactly, the second at about 0.508.
  const double in[2] = {0.3, 0.4}, out[2] = {0.3, 0.41};
  EXPECT_EQ(isQuadInSweetSpot(in, 0.5), 1);
  EXPECT_EQ(isQuadInSweetSpot(out, 0.5), 0);
}

TEST(Quadcell, FrontToBack) {
  // The azimuth turns by half a circle in whichever direction keeps it within -pi to pi, and the
  // second angle changes sign.
  const double cases[][4] = {{0.0, 0.5, M_PI, -0.5}, {1.0, 1.2, 1.0 - M_PI, -1.2}, {-1.0, 2.0, -1.0 + M_PI, -2.0}};
  for (auto& c : cases) {
    double out[2];
    sightFrontToBack(c, out);
    EXPECT_DOUBLE_EQ(out[0], c[2]);
    EXPECT_DOUBLE_EQ(out[1], c[3]);
  }
}

class QuadcellMap : public ::testing::TestWithParam<int> {};

TEST_P(QuadcellMap, EntriesDriveTheReadingToFirstOrder) {
  setModelGlobals(GetParam(), nullptr);
  double prm[QAM_NPRM] = {};
  prm[0] = 1e-5;
  prm[22] = -2e-5;
  const double az = 0.6, el = 1.1, d = 4.0;
  double p[3] = {d * std::sin(el) * std::cos(az), d * std::sin(el) * std::sin(az), d * std::cos(el)};
  qamTargetStru t{};
  std::memcpy(&t.target, p, sizeof p);
  // Small parameter errors and slightly wrong angles make the starting reading nonzero, so the map
  // must also correct the centre point.
  const double angles[2] = {az + 3e-6, el - 2e-6};
  double uv0[2];
  qamOpenLoopSolution(&t, prm, angles, uv0);
  const double radius = GetParam() == 7300 ? 1e-3 : 1e-6;  // readings: scaled vs metres

  double *mapAngles = nullptr, *mapReadings = nullptr;
  int count = 0;
  qamMakeQuadcellMap(&t, prm, angles, uv0, 0.5, radius, 1e-6, &mapAngles, &mapReadings, &count);
  ASSERT_EQ(count, 5);
  ASSERT_NE(mapAngles, nullptr);
  ASSERT_NE(mapReadings, nullptr);
  // The order is fixed: centre, +u, +v, -u, -v.
  const double want[5][2] = {{0, 0}, {radius, 0}, {0, radius}, {-radius, 0}, {0, -radius}};
  // The angles come from a linear step, so the allowed error is a thousandth of the distance that
  // step has to cover.
  const double scale = std::hypot(uv0[0], uv0[1]) + radius;
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(mapReadings[2 * k], want[k][0]);
    EXPECT_EQ(mapReadings[2 * k + 1], want[k][1]);
    double uv[2];
    qamOpenLoopSolution(&t, prm, mapAngles + 2 * k, uv);
    EXPECT_LT(std::hypot(uv[0] - want[k][0], uv[1] - want[k][1]), 1e-3 * scale) << k;
  }
  // The map function allocates both arrays and the caller must release them with free.
  std::free(mapAngles);
  std::free(mapReadings);
}

TEST_P(QuadcellMap, SingularJacobianGivesNoMap) {
  setModelGlobals(GetParam(), nullptr);
  // This must come after setModelGlobals, which would set the code again.
  qamModel = 0;  // no forward solution: the readings never change
  double prm[QAM_NPRM] = {};
  qamTargetStru t{};
  const double angles[2] = {0.1, 1.0}, uv0[2] = {0, 0};
  // The outputs start as invalid values, so the test fails unless the function resets all three
  // itself.
  double *mapAngles = reinterpret_cast<double*>(1), *mapReadings = reinterpret_cast<double*>(1);
  int count = 7;
  qamMakeQuadcellMap(&t, prm, angles, uv0, 0.5, 1e-3, 1e-6, &mapAngles, &mapReadings, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(mapAngles, nullptr);
  EXPECT_EQ(mapReadings, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Codes, QuadcellMap, ::testing::Values(6300, 7300));

}  // namespace
