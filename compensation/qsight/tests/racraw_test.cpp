// "RacRaw.dat": its exact text, read back by a reader after Qtune's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "racraw_reader.h"
#include "vorn/qsight/procedure.h"
#include "vorn_testing/temp_dir.h"

namespace qsight_test {
namespace {

using vorn::qsight::AimDataSet;

// The coordinates are copied as raw doubles into the start of target, and the reader test copies
// them out the same way.
qamTargetStru header(int kind, int quad, double x, double y, double z) {
  qamTargetStru t{};
  t.kind = kind;
  t.quadcell = quad;
  const double p[3] = {x, y, z};
  std::memcpy(&t.target, p, sizeof p);
  return t;
}

// The arrays run in parallel: 6 observations for each of 4 backsights, 2 angles and 8 readings for
// each of 9 path lines, and 2 angles and 2 readings for each of 2 off-axis headers.
AimDataSet sample() {
  AimDataSet d;
  // Every flag combination, negative values, the largest widths the formats hold.
  d.backsightRetro = {1, 0, 0, 1};
  // Together with the line above, the pairs are (1,1), (0,1), (0,0) and (1,0).
  d.backsightUpstream = {1, 1, 0, 0};
  for (int k = 0; k < 4; ++k)
    for (double v : {0.1095 + k, 3.14159265358979 - k, -1.57079632679 + 0.1 * k, 0.2, -0.1234567891, 2.5028021473})
      d.backsightObs.push_back(v);
  for (int k = 0; k < 9; ++k) {
    d.pathAngles.insert(d.pathAngles.end(), {-2.8 + 0.7 * k, 0.6 + 0.2 * k});
    // The sign alternates with j, and the 1e-9 term lies below the eight printed decimals: k = 0,
    // j = 1 gives -0.001999999, printed as -0.00200000.
    for (int j = 0; j < 8; ++j) d.pathReadings.push_back((j % 2 ? -1 : 1) * 1e-3 * (k + 1) * (j + 1) + 1e-9 * j);
  }
  // 1e-12 and 6.7e-18 vanish in ten decimals and read back as zero, within the reader test's
  // tolerance.
  d.offAxisHeaders = {header(2, 0, -0.1095, 1e-12, 6.7e-18), header(0, 1, 0.1, -0.05, 0.17)};
  d.offAxisAngles = {3.14159, 1.5707, -0.0001, 2.5};
  d.offAxisReadings = {0.012345678, -0.2, 0.0, 0.3};
  return d;
}

TEST(RacRaw, ExactTextOfEachPart) {
  // One record per block shows each line format once. Kind 2 with quadcell 1 prints as M and D,
  // retro 1 with upstream 0 as R and D.
  AimDataSet d;
  d.backsightRetro = {1};
  d.backsightUpstream = {0};
  d.backsightObs = {0.2, 0.001, 1.5, 0.2, -3.14, -1.5};
  d.pathAngles = {0.5, 1.25};
  d.pathReadings = {1, 2, 3, 4, 5, 6, 7, -8};
  d.offAxisHeaders = {header(2, 1, 0.5, -0.25, 0.125)};
  d.offAxisAngles = {0.1, 0.2};
  d.offAxisReadings = {0.01, -0.02};
  EXPECT_EQ(vorn::qsight::FormatRacRaw(d),
            "Number of backsight targets:   1\n\n"
            " R    0.20000000     0.00100000     1.50000000 D     0.20000000    -3.14000000    -1.50000000\n"
            "\n\nTest path (azimuth-elevation),  Retro up  Mirror up  Retro down  Mirror down \n"
            "     0.5000000000     1.2500000000      1.00000000     2.00000000     3.00000000     4.00000000"
            "     5.00000000     6.00000000     7.00000000    -8.00000000\n"
            "\n\nNumber of offaxis target readings:  1 \n\n"
            " M    0.5000000000    -0.2500000000     0.1250000000  D     0.1000000      0.2000000      0.0100000     -0.0200000 \n"
            "\n\n\n");
}

// A value far out of range is written whole, not cut.
TEST(RacRaw, HugeValuesAreWrittenWhole) {
  AimDataSet d;
  d.backsightRetro = {1};
  d.backsightUpstream = {1};
  // In fixed notation 1e300 has 301 digits before the point, hence the check for more than 300
  // characters below.
  d.backsightObs = {1e300, 0, 0, 0, 0, 0};
  const std::string text = vorn::qsight::FormatRacRaw(d);
  const size_t line = text.find(" R");
  ASSERT_NE(line, std::string::npos);
  const std::string first = text.substr(line, text.find('\n', line) - line);
  EXPECT_GT(first.size(), 300u);
  // The last field is five blanks and ten characters, so this shows that the values after the huge
  // one are still printed.
  EXPECT_EQ(first.substr(first.size() - 15), "     0.00000000");
  EXPECT_NE(text.find("Number of offaxis target readings:  0 \n"), std::string::npos);
}

TEST(RacRaw, ReaderGivesBackTheBlocksToThePrintedPrecision) {
  AimDataSet d = sample();
  const RacRawBlocks b = readRacRaw(vorn::qsight::FormatRacRaw(d));
  // When a record line does not parse, the reader returns partly filled blocks with ok false, so
  // the comparisons below are not reached.
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.retro, d.backsightRetro);
  EXPECT_EQ(b.upstream, d.backsightUpstream);
  ASSERT_EQ(b.obs.size(), d.backsightObs.size());
  // Each tolerance is half a unit of the last printed decimal plus a small margin: 5.1e-9 for
  // eight decimals, 5.1e-11 for ten, 5.1e-8 for seven.
  for (size_t i = 0; i < b.obs.size(); ++i) EXPECT_NEAR(b.obs[i], d.backsightObs[i], 5.1e-9) << i;
  for (size_t i = 0; i < b.pathAngles.size(); ++i) EXPECT_NEAR(b.pathAngles[i], d.pathAngles[i], 5.1e-11) << i;
  for (size_t i = 0; i < b.pathReadings.size(); ++i) EXPECT_NEAR(b.pathReadings[i], d.pathReadings[i], 5.1e-9) << i;
  EXPECT_EQ(b.kind, (std::vector<int>{2, 0}));
  EXPECT_EQ(b.quadcell, (std::vector<int>{0, 1}));
  for (size_t i = 0; i < d.offAxisHeaders.size(); ++i) {
    double xyz[3];
    std::memcpy(xyz, &d.offAxisHeaders[i].target, sizeof xyz);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(b.xyz[3 * i + static_cast<size_t>(j)], xyz[j], 5.1e-11);
  }
  for (size_t i = 0; i < b.angles.size(); ++i) EXPECT_NEAR(b.angles[i], d.offAxisAngles[i], 5.1e-8);
  for (size_t i = 0; i < b.readings.size(); ++i) EXPECT_NEAR(b.readings[i], d.offAxisReadings[i], 5.1e-8);
}

// The old file is replaced through a temporary that does not stay.
TEST(RacRaw, WriteReplacesTheOldFileOrLeavesNone) {
  vorn::testing::TempDir dir;
  const auto old = std::filesystem::current_path();
  // WriteRacRaw takes no path and writes into the current folder.
  std::filesystem::current_path(dir.path());
  dir.write("RacRaw.dat", "stale\n");
  AimDataSet d = sample();
  EXPECT_TRUE(vorn::qsight::WriteRacRaw(d));
  std::string text;
  {
    std::FILE* f = std::fopen("RacRaw.dat", "r");
    ASSERT_NE(f, nullptr);
    char buf[8192];
    text.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  EXPECT_EQ(text, vorn::qsight::FormatRacRaw(d));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary left
  // The current folder belongs to the whole process, so it is put back before dir goes out of
  // scope.
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace qsight_test
