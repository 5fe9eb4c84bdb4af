// The model file, its conversions and the list lines, against a fixture written from the format.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vorn/qkine/model.h"
#include "vorn/qkine/service_lock.h"
#include "vorn_testing/temp_dir.h"

namespace {

using vorn::qkine::kParamTable;
using vorn::qkine::kRows;
using vorn::qkine::WorkingModel;

// The model file of a model whose row i holds file value (i + 1) / 1000, typed from the format.
const char* kFixture =
    "configfile = file.cfg\n"
    "model = 7300\n"
    "; Kinematic model parameters set to 0.0\n"
    "upstream_quadcell_sc = 0.0\ndownstream_quadcell_tz = 0.0\ndownstream_quadcell_sc = 0.0\n"
    "diff_downstream_quadcell_tx = 0.0\ndiff_downstream_quadcell_ty = 0.0\naxis_mounted_target_tx = 0.0\n"
    "axis_mounted_target_ty = 0.0\naxis_mounted_target_rx = 0.0\naxis_mounted_target_ry = 0.0\n"
    "tmr_error_az = 0.0\ntmr_error_el = 0.0\ntmm_error_az = 0.0\ntmm_error_el = 0.0\n"
    "cal_beam_retrace_u = 0.0\ncal_beam_retrace_v = 0.0\nazry_temp_coeff_1 = 0.0\nazry_temp_coeff_2 = 0.0\n"
    "azry_break_temp = 0.0\nqutx_temp_coeff_1 = 0.0\nqutx_temp_coeff_2 = 0.0\nqutx_break_temp = 0.0\n"
    "ry_temp_coeff_1 = 0.0\nry_temp_coeff_2 = 0.0\nry_break_temp = 0.0\noutgoing_beam_usqc_u = 0.0\n"
    "outgoing_beam_usqc_v = 0.0\noutgoing_beam_dsqc_u = 0.0\noutgoing_beam_dsqc_v = 0.0\n"
    "; level sensor parameters\nlevel_resolution = 16\nlevel_scale = 0.0\nlevel_scale_coeffC = 0.0\n"
    "level_scale_tempC = 20.0\n"
    "; Kinematic model parameters that exist in the TCU\n"
    "azimuth_beam_tx = 0.0010000000\nazimuth_beam_ty = 0.0020000000\nazimuth_beam_rx = 0.0030000000\n"
    "azimuth_beam_ry = 0.0040000000\nelevation_beam_tx = 0.0050000000\nelevation_beam_tz = 0.0060000000\n"
    "elevation_beam_rx = 0.0070000000\nelevation_beam_rz = 0.0080000000\nupstream_quadcell_tx = 0.0090000000\n"
    "upstream_quadcell_ty = 0.0100000000\nupstream_quadcell_tz = 0.0000000000\nupstream_quadcell_rz = 0.0120000000\n"
    "downstream_quadcell_tx = 0.0130000000\ndownstream_quadcell_ty = 0.0140000000\n"
    "downstream_quadcell_rz = 0.0150000000\naxis_offset = 0.0160000000\naxis_nonsquareness = 0.0170000000\n"
    "tx = 0.0180000000\nty = 0.0190000000\nrx = 0.0200000000\nry = 0.0210000000\nast = 0.0220000000\n"
    "act = 0.0230000000\ncal_temp = 0.0240000000\ndiff_azimuth_beam_tx = 0.0250000000\n"
    "diff_azimuth_beam_ty = 0.0260000000\ndiff_azimuth_beam_rx = 0.0270000000\n"
    "diff_azimuth_beam_ry = 0.0280000000\ndiff_elevation_beam_tx = 0.0290000000\n"
    "diff_elevation_beam_tz = 0.0300000000\ndiff_elevation_beam_rx = 0.0310000000\n"
    "diff_elevation_beam_rz = 0.0320000000\ndiff_upstream_quadcell_tx = 0.0330000000\n"
    "diff_upstream_quadcell_ty = 0.0340000000\ndiff_axis_nonsquareness = 0.0350000000\n"
    "diff_tx = 0.0360000000\ndiff_ty = 0.0370000000\ndiff_rx = 0.0380000000\ndiff_ry = 0.0390000000\n";

// Row 10 (the offset row) holds 0.011 + 5.428 = 5.439 on the controller... written back as
// 0.011; the fixture keeps it unloaded-equivalent 0 by giving it a controller value below 4.
WorkingModel fixtureModel() {
  WorkingModel m;
  for (int i = 0; i < kRows; ++i) {
    const size_t k = static_cast<size_t>(i);
    m.value[k] = vorn::qkine::FileToController(kParamTable[k].conversion, (i + 1) / 1000.0);
    m.loaded[k] = true;
  }
  m.value[10] = 3.0;  // below 4: written as 0
  return m;
}

TEST(QkineModel, WriteFileEqualsTheFixtureAndReadsBack) {
  vorn::testing::TempDir dir;
  const std::string path = dir.file("tc7310.cfg");
  ASSERT_TRUE(vorn::qkine::WriteModelFile(path, fixtureModel()));
  EXPECT_EQ(vorn::testing::TempDir::read(path), kFixture);
  // No temporary is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().filename() != "tc7310.cfg";
  EXPECT_EQ(files, 0);

  WorkingModel back;
  ASSERT_TRUE(vorn::qkine::ReadModelFile(path, back));
  const WorkingModel want = fixtureModel();
  for (size_t k = 0; k < kRows; ++k) {
    EXPECT_TRUE(back.loaded[k]) << k;
    if (k == 10) {
      EXPECT_DOUBLE_EQ(back.value[k], 5.428);  // 0 in the file
    } else {
      EXPECT_NEAR(back.value[k], want.value[k], 1e-9 * std::abs(want.value[k])) << kParamTable[k].key;
    }
  }
}

TEST(QkineModel, ConversionsAsATable) {
  struct Case {
    int row;
    double controller;
    const char* fileText;
  };
  const Case cases[] = {
      {11, 206264.80624709636, "upstream_quadcell_rz = 0.0010000000"},
      {14, -412529.61249419272, "downstream_quadcell_rz = -0.0020000000"},
      {10, 3.9, "upstream_quadcell_tz = 0.0000000000"},
      {10, 9.428, "upstream_quadcell_tz = 4.0000000000"},
      {10, 4.0, "upstream_quadcell_tz = -1.4280000000"},
      {0, -1.25, "azimuth_beam_tx = -1.2500000000"},
  };
  for (const Case& c : cases) {
    WorkingModel m;
    m.value[static_cast<size_t>(c.row)] = c.controller;
    m.loaded[static_cast<size_t>(c.row)] = true;
    EXPECT_NE(vorn::qkine::ModelFileText(m).find(std::string("\n") + c.fileText + "\n"), std::string::npos)
        << c.fileText;
  }
  // 0.001 in the file gives the controller value exactly.
  EXPECT_EQ(vorn::qkine::FileToController(vorn::qkine::Conversion::Angle, 0.001), 206264.80624709636);
  EXPECT_EQ(vorn::qkine::FileToController(vorn::qkine::Conversion::Offset, 0.0), 5.428);
}

TEST(QkineModel, ReadFileTakesWholeLinesAndExactKeys) {
  vorn::testing::TempDir dir;
  // A reader of 79 characters at a time would take "tx = 7.5 ..." as a line of its own.
  const std::string comment = "; " + std::string(76, 'x') + " tx = 7.5 " + std::string(112, 'y');
  ASSERT_EQ(comment.size(), 200u);
  const std::string path = dir.write("m.cfg",
                                     "TX = 1.0\n"                  // upper case: ignored
                                     + comment + "\n" +            // a long comment adds nothing
                                     "\tty\t=\t2.5\r\n"            // tabs and a CR LF line end
                                     "upstream_quadcell_rz=0.001\n"
                                     "rx = not-a-number\n"
                                     "unknown_key = 3\n"
                                     "\n"
                                     "ry\n");
  WorkingModel m;
  m.value[17] = 9.0;  // tx: not in the file, keeps its state
  ASSERT_TRUE(vorn::qkine::ReadModelFile(path, m));
  for (size_t k = 0; k < kRows; ++k) EXPECT_EQ(m.loaded[k], k == 18 || k == 11) << kParamTable[k].key;
  EXPECT_EQ(m.value[17], 9.0);
  EXPECT_EQ(m.value[18], 2.5);
  EXPECT_EQ(m.value[11], 206264.80624709636);
  EXPECT_FALSE(vorn::qkine::ReadModelFile(dir.file("missing.cfg"), m));
}

// A value that is no finite number, in the file or after its conversion, leaves its row as it
// was (loaded with its old value, or not loaded), like an unknown key; the other rows load.
TEST(QkineModel, ReadFileLeavesRowsOfNonFiniteValuesAsTheyWere) {
  vorn::testing::TempDir dir;
  const std::string path = dir.write("hostile.cfg",
                                     "tx = nan\n"
                                     "ty = inf\n"
                                     "rx = -infinity\n"
                                     "ry = 1e400\n"
                                     "ast = -1e400\n"
                                     "act = NaN(0x1)\n"
                                     "upstream_quadcell_rz = 1e300\n"     // overflows as milli-arc-seconds
                                     "downstream_quadcell_rz = -1e303\n"  // likewise
                                     "upstream_quadcell_tz = 1.7976931348623157e308\n"  // + 5.428 stays finite
                                     "axis_offset = 0.25\n");
  WorkingModel m;
  m.value[17] = 9.0;  // tx loaded before
  m.loaded[17] = true;
  m.value[11] = 7.0;  // upstream_quadcell_rz loaded before
  m.loaded[11] = true;
  ASSERT_TRUE(vorn::qkine::ReadModelFile(path, m));
  for (size_t k = 0; k < kRows; ++k) {
    EXPECT_EQ(m.loaded[k], k == 17 || k == 11 || k == 10 || k == 15) << kParamTable[k].key;
    EXPECT_TRUE(std::isfinite(m.value[k])) << kParamTable[k].key;
  }
  EXPECT_EQ(m.value[17], 9.0);
  EXPECT_EQ(m.value[11], 7.0);
  for (size_t k : {18u, 19u, 20u, 21u, 22u, 14u}) EXPECT_EQ(m.value[k], 0.0) << kParamTable[k].key;
  EXPECT_EQ(m.value[15], 0.25);
  EXPECT_EQ(m.value[10], 1.7976931348623157e308);
}

TEST(QkineModel, FailedWriteKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  vorn::testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "ro";
  std::filesystem::create_directory(folder);
  const std::string path = (folder / "tc7310.cfg").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old\n", f);
    std::fclose(f);
  }
  ::chmod(folder.c_str(), 0555);
  EXPECT_FALSE(vorn::qkine::WriteModelFile(path, fixtureModel()));
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(vorn::testing::TempDir::read(path), "old\n");
}

TEST(QkineModel, ListLines) {
  WorkingModel m;
  EXPECT_EQ(vorn::qkine::ListLine(m, 0), "Az Beam TX\tNOT LOADED");
  m.value[38] = -0.5;
  m.loaded[38] = true;
  EXPECT_EQ(vorn::qkine::ListLine(m, 38), "Diff RY\t-0.5000000000");
  EXPECT_FALSE(m.Cleared());
  m.Clear();
  EXPECT_TRUE(m.Cleared());
}

// The key shown turns back into the answer: digit k_i = (7 d_i + 3 + i) mod 10, so
// d_i = 3 (k_i - 3 - i) mod 10, the key read with leading zeros to four digits.
std::string answerFromKey(const std::string& key) {
  char padded[8];
  std::snprintf(padded, sizeof padded, "%04d", std::stoi(key));
  std::string a;
  for (int i = 0; i < 4; ++i) a += static_cast<char>('0' + ((3 * (padded[i] - '0' - 3 - i)) % 10 + 10) % 10);
  return a;
}

TEST(QkineModel, LockKeyTurnsBackIntoTheAnswer) {
  for (int n = 0; n < 10000; n += 7) {
    char a[8];
    std::snprintf(a, sizeof a, "%04d", n);
    EXPECT_EQ(answerFromKey(vorn::qkine::LockKey(a)), a);
  }
  const std::string drawn = vorn::qkine::DrawLockAnswer();
  EXPECT_EQ(drawn.size(), 4u);
  EXPECT_EQ(drawn.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(vorn::qkine::LockPauseMs(0), 0u);
  EXPECT_LT(vorn::qkine::LockPauseMs(1), vorn::qkine::LockPauseMs(2));
  EXPECT_EQ(vorn::qkine::LockPauseMs(50), vorn::qkine::LockPauseMs(7));
}

}  // namespace
