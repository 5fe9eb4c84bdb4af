// Qspread run in-process: the set distances it writes, and what it refuses.
#include "vorn/qspread/qspread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/admfiles/files.h"
#include "vorn_testing/temp_dir.h"

using vorn::testing::TempDir;
namespace files = vorn::admfiles;

namespace {

// A fresh data folder with the given "startp.adm"; runs the program.
struct QspreadRun {
  TempDir dir;
  // Neither of the program's exit codes, 0 and 1, so it cannot pass for a result.
  int rc = -1;
  std::string err;
  // Does the whole run while constructing: the variable must be set before qspreadMain looks up
  // its folder, and the captured text is kept for the checks. The setting is process-wide and
  // outlasts the object, so each test sets its own folder.
  explicit QspreadRun(const std::string& startp, bool withStartp = true) {
    setenv("VORN_DATADIR", dir.path().c_str(), 1);
    if (withStartp) dir.write("startp.adm", startp);
    testing::internal::CaptureStderr();
    rc = vorn::qspread::qspreadMain();
    err = testing::internal::GetCapturedStderr();
  }
  bool wrote() const { return std::filesystem::exists(dir.file("qspread.adm")); }
};

}  // namespace

// Sends each case through the text of both files and compares with exact equality, so digits lost
// in writing or reading fail the test as surely as a wrong formula.
TEST(Qspread, SetDistancesAsWrittenAndReadBackWithLf) {
  // A separate literal, so a change to kSpread alone makes the comparison fail.
  constexpr double K = 0.99904;
  struct Case {
    int n;
    double first, last;
  };
  // Covers the early returns (1, 0 and -4, the last two giving an empty file and still exit code
  // 0), a falling list, and 1000, the largest count accepted.
  const Case cases[] = {{12, 5.0, 6.0}, {1, 5.0, 6.0}, {0, 5.0, 6.0}, {-4, 5.0, 6.0},
                        {3, 5.0, 5.1}, {1000, 2.0, 40.0}, {2, 5.0, 6.0}};
  for (const Case& c : cases) {
    QspreadRun run(files::startParamsText(c.n, c.first, c.last));
    ASSERT_EQ(run.rc, 0) << c.n << ": " << run.err;
    EXPECT_EQ(run.err, "");
    std::string text = TempDir::read(run.dir.file("qspread.adm"));
    // A negative count must become 0 before the cast, since -4 as size_t would be a huge number.
    const size_t count = c.n > 0 ? static_cast<size_t>(c.n) : 0;
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), count) << c.n;
    std::vector<double> d;
    std::string error;
    ASSERT_TRUE(files::scanValues(run.dir.file("qspread.adm"), count, &d, &error)) << error;
    for (size_t i = 0; i < count; ++i) {
      // The text's own formula, in its order of operations: equal to the bit.
      double expect = c.n == 1 ? c.first
                               : c.first + static_cast<double>(i) * ((c.last - c.first - K) / (c.n - 1) + K / c.n);
      EXPECT_EQ(d[i], expect) << c.n << " " << i;
    }
  }
}

TEST(Qspread, TwelvePointsFromFiveToSixMetres) {
  const std::vector<double> d = vorn::qspread::setDistances(12, 5.0, 6.0);
  ASSERT_EQ(d.size(), 12u);
  EXPECT_EQ(d[0], 5.0);
  EXPECT_NEAR(d[11], 6.0 - 0.99904 / 12, 1e-12);
  EXPECT_NEAR(d[11], 5.9167466666666666, 1e-12);
  const double step = (1.0 - 0.99904) / 11 + 0.99904 / 12;
  EXPECT_NEAR(step, 0.0833406060606, 1e-12);
  for (size_t i = 1; i < d.size(); ++i) EXPECT_NEAR(d[i] - d[i - 1], step, 1e-12) << i;
  // Last minus first below the spread constant: the distances fall.
  const std::vector<double> down = vorn::qspread::setDistances(3, 5.0, 5.1);
  // The step is -0.44952 + 0.3330133 = -0.1165067, so the distances run 5, 4.8834933, 4.7669867.
  EXPECT_NEAR(down[1] - down[0], (0.1 - 0.99904) / 2 + 0.99904 / 3, 1e-12);
  EXPECT_LT(down[2], down[1]);
}

TEST(Qspread, RefusesWithoutLeavingDistances) {
  struct Case {
    const char* startp;
    const char* message;
  };
  // The first case is one above the limit and fails after a good read; the others fail while the
  // values are being read.
  const Case cases[] = {
      {"1001\n5\n6\n", "1001 set distances, more than 1000"},
      {"12\n5\n", "ends before value 3"},
      {"12\nfive\n6\n", "\"five\" is no number"},
      {"12.5\n5\n6\n", "is no whole number"},
  };
  for (const Case& c : cases) {
    QspreadRun run(c.startp);
    EXPECT_EQ(run.rc, 1) << c.startp;
    EXPECT_FALSE(run.wrote()) << c.startp;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(run.err.rfind("Qspread: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  }
  // With false no startp.adm is written, and the empty text goes unused.
  QspreadRun missing("", false);
  EXPECT_EQ(missing.rc, 1);
  EXPECT_NE(missing.err.find("startp.adm: cannot be opened"), std::string::npos) << missing.err;
}

TEST(Qspread, AFailedRunRemovesTheDistancesOfTheRunBefore) {
  TempDir dir;
  setenv("VORN_DATADIR", dir.path().c_str(), 1);
  dir.write("qspread.adm", "5\n5.1\n");
  // The file reads well but its count is over the limit, so the refusal comes before any write and
  // only the removal step can clear the old distances.
  dir.write("startp.adm", "2000\n5\n6\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vorn::qspread::qspreadMain(), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(dir.file("qspread.adm")));
  // The clean-up must take the output only and leave the input as it was.
  EXPECT_EQ(TempDir::read(dir.file("startp.adm")), "2000\n5\n6\n");
}

TEST(Qspread, AMissingDataFolderIsNamedOnceWithItsSetting) {
  TempDir dir;
  // A plain file stands where the folder should be, so no folder can be made at that path.
  const std::string notAFolder = dir.write("plain", "x");
  setenv("VORN_DATADIR", notAFolder.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vorn::qspread::qspreadMain(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Comparing the whole text, not a part of it, also catches a message that is repeated or
  // followed by a second one.
  EXPECT_EQ(err, "Qspread: the data folder " + notAFolder +
                     " cannot be made or is no folder; set VORN_DATADIR to a folder you can write\n");
}
