// The exchange files: Qrange's layouts byte for byte, the replacing writer, and both sides' readers.
#include "vorn/admfiles/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn_testing/temp_dir.h"

using namespace vorn::admfiles;
using vorn::testing::TempDir;

namespace {

// Checks the exchange files from both ends: the exact bytes the text builders produce, the
// replacing of files on disk, and the readers that take the texts back. Tests that touch the disk
// build a DataDir first and then form their paths with dataPath, which follows the folder set
// there. The two row tables are shared, so the first layouts and the rewritten ones are checked on
// the same numbers.
const PointRow kPoints[] = {{5.00001234, 62831.853, 0.0510312345}, {5.5, 69115.0385, 1.5e-05}};
// As many rows as kPoints, because readCollectInput refuses a weather file with fewer rows than
// there are points.
const WeatherRow kWeather[] = {{20.5, 760.123, 0.45}, {20.5, 760.123, 0.45}};

// A data folder of its own for each test.
struct DataDir {
  TempDir dir;
  // The last argument lets setenv overwrite, so a later DataDir takes over from an earlier one.
  // Build it before calling dataPath.
  DataDir() { setenv("VORN_DATADIR", dir.path().c_str(), 1); }
  std::string path(const char* name) const { return dir.file(name); }
};

}  // namespace

TEST(QrangeWriters, LayoutsByteForByte) {
  EXPECT_EQ(startParamsText(12, 5.0, 6.0), "12\n5\n6\n");
  EXPECT_EQ(startParamsText(7, 0.1, 11.25), "7\n0.1\n11.25\n");

  // Three right-aligned fields of 15 characters with one blank between them, then a literal 0.0.
  const std::string rows =
      "     5.00001234       62831.853    0.0510312345 0.0\n"
      "            5.5      69115.0385         1.5e-05 0.0\n";
  // A given coarse value takes a 15-character field in the header, while a missing one is a plain
  // -1.0 without padding.
  EXPECT_EQ(collect1Text(11.0, kPoints), "1.55              11 -1.0\n" + rows + "-1.0 -1.0 -1.0 -1.0\n");
  EXPECT_EQ(collect1Text(std::nullopt, kPoints), "1.55 -1.0 -1.0\n" + rows + "-1.0 -1.0 -1.0 -1.0\n");
  // The writer accepts an empty table, though readCollectInput refuses one without points.
  EXPECT_EQ(collect1Text(std::nullopt, {}), "1.55 -1.0 -1.0\n-1.0 -1.0 -1.0 -1.0\n");

  EXPECT_EQ(collect2Text(kWeather),
            "           20.5         760.123            0.45 0.0\n"
            "           20.5         760.123            0.45 0.0\n"
            "-1.0 -1.0 -1.0 -1.0\n");

  // Here two blanks part the 15-character fields, and the closing row ends in a blank before its
  // line feed. Both belong to the expected bytes.
  EXPECT_EQ(collect3Text(3.14159265, CoarsePoint{11.0000123, 0.0510316}),
            "     3.14159265       11.0000123        0.0510316\n"
            "-1.0 -1.0 -1.0 \n");
  EXPECT_EQ(collect3Text(3.14159265, std::nullopt),
            "     3.14159265  -1.0 -1.0\n"
            "-1.0 -1.0 -1.0 \n");
}

TEST(SolverWriters, RewrittenTablesByteForByte) {
  // One blank leads the row, and two blanks part the three 16-character fields and the
  // 15-character residual.
  EXPECT_EQ(residualRow(5.123, -1.2345e-4, 0.0, 3.14159),
            "  .5123000000E+01  -.1234500000E-03   .0000000000E+00             3.14\n");
  // 0.99999999999 has more nines than ten digits can hold, so it rounds up to .1000000000E+01 and
  // the exponent moves with it.
  EXPECT_EQ(residualRow(0.99999999999, -5.9167466666666666, 760.0, -1234.567),
            "  .1000000000E+01  -.5916746667E+01   .7600000000E+03         -1234.57\n");
  // One residual for each point, printed in the last column with two decimals: -12.345 becomes
  // -12.35 and 0.004 becomes 0.00.
  const double fine[] = {-12.345, 0.004};
  EXPECT_EQ(rewrittenCollect1Text(1.55, CoarsePoint{11.0, 0.5}, kPoints, fine),
            "1.55\n11\n0.5\n"
            "  .5000012340E+01   .6283185300E+05   .5103123450E-01           -12.35\n"
            "  .5500000000E+01   .6911503850E+05   .1500000000E-04             0.00\n"
            "  .0000000000E+00   .0000000000E+00   .0000000000E+00             0.00\n");
  // -0.0021 rounds to zero but keeps its sign, so -0.00 is expected. The rewritten tables close
  // with a row of zeros, not of -1.0.
  const double coarse[] = {0.00012, -0.0021};
  EXPECT_EQ(rewrittenCollect2Text(kWeather, coarse),
            "  .2050000000E+02   .7601230000E+03   .4500000000E+00             0.00\n"
            "  .2050000000E+02   .7601230000E+03   .4500000000E+00            -0.00\n"
            "  .0000000000E+00   .0000000000E+00   .0000000000E+00             0.00\n");
}

TEST(Files, WriteReplacingPutsTheWholeTextInPlace) {
  DataDir data;
  std::string path = dataPath(kResultsFile);
  EXPECT_EQ(path, data.path("results.adm"));
  std::string error;
  ASSERT_TRUE(writeReplacing(path, "old\n", &error)) << error;
  // The second write meets an existing file, which is the case the replacing has to handle.
  ASSERT_TRUE(writeReplacing(path, "new text\n", &error)) << error;
  EXPECT_EQ(TempDir::read(path), "new text\n");
  size_t entries = 0;
  // Each existing entry adds 1, and directory_iterator leaves out "." and "..", so the target
  // alone gives 1.
  for (auto& e : std::filesystem::directory_iterator(data.dir.path())) entries += e.exists();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // The folder "missing" does not exist, so the write must fail and name the path in its message.
  EXPECT_FALSE(writeReplacing(data.path("missing/x.adm"), "x", &error));
  EXPECT_NE(error.find("missing/x.adm: cannot be written"), std::string::npos) << error;
  EXPECT_FALSE(writeReplacing("", "x", &error));
}

TEST(Files, QrangeReadsWhatTheSolversWrite) {
  DataDir data;
  // 1/3 has no short decimal form, so the exact comparison below holds only if listText prints
  // enough digits.
  const double v[] = {5.0, 5.0833406060606063, 1.0 / 3, -2.5e-7};
  std::string error;
  ASSERT_TRUE(writeReplacing(dataPath(kSetDistancesFile), listText(v), &error));
  std::vector<double> back;
  ASSERT_TRUE(scanValues(dataPath(kSetDistancesFile), 4, &back, &error)) << error;
  EXPECT_EQ(back, std::vector<double>(std::begin(v), std::end(v)));
  // Asking for more numbers than the file holds must fail and report both counts.
  EXPECT_FALSE(scanValues(dataPath(kSetDistancesFile), 5, &back, &error));
  EXPECT_NE(error.find("holds 4 numbers where 5 are due"), std::string::npos) << error;
  // Nothing has written the results file in this test's new folder, so opening it must fail.
  EXPECT_FALSE(scanValues(dataPath(kResultsFile), 15, &back, &error));
  EXPECT_NE(error.find("results.adm: cannot be opened"), std::string::npos) << error;

  // The rewritten point table as Qrange's report reads it: 3 header values, then 4 per row.
  const double fine[] = {-12.345, 0.004};
  ASSERT_TRUE(writeReplacing(dataPath(kPointFile),
                             rewrittenCollect1Text(1.55, CoarsePoint{-1, -1}, kPoints, fine), &error));
  // Three header values, then four for each of the two points and four for the closing row of
  // zeros: 15 in all.
  ASSERT_TRUE(scanValues(dataPath(kPointFile), 3 + 4 * 3, &back, &error)) << error;
  EXPECT_EQ(back[0], 1.55);
  EXPECT_EQ(back[1], -1.0);
  EXPECT_EQ(back[3], 5.00001234);
  // Index 6 is 3 header values plus the fourth column of the first row. It is the printed -12.35,
  // no longer -12.345.
  EXPECT_EQ(back[6], -12.35);
  EXPECT_EQ(back[11], 0.0);  // the row of zeros
}

TEST(Files, StartParametersAsQspreadReadsThem) {
  DataDir data;
  std::string error;
  StartParams p;
  ASSERT_TRUE(writeReplacing(dataPath(kStartParamsFile), startParamsText(12, 5.0, 6.0), &error));
  ASSERT_TRUE(readStartParams(dataPath(kStartParamsFile), &p, &error)) << error;
  EXPECT_EQ(p.count, 12);
  EXPECT_EQ(p.first, 5.0);
  EXPECT_EQ(p.last, 6.0);
  // The third value is missing, so the read runs into the end of the file.
  data.dir.write("startp.adm", "12\n5.0\n");
  EXPECT_FALSE(readStartParams(dataPath(kStartParamsFile), &p, &error));
  data.dir.write("startp.adm", "twelve\n5.0\n6.0\n");
  EXPECT_FALSE(readStartParams(dataPath(kStartParamsFile), &p, &error));
  EXPECT_NE(error.find("\"twelve\" is no whole number"), std::string::npos) << error;
}

TEST(Files, CollectInputAsQcyclicReadsIt) {
  DataDir data;
  std::string error;
  // Writes all three files together, so no case inherits one from the case before.
  auto write = [&](const std::string& c1, const std::string& c2, const std::string& c3) {
    data.dir.write("collect1.adm", c1);
    data.dir.write("collect2.adm", c2);
    data.dir.write("collect3.adm", c3);
  };
  // Failures leave their message in the error string that all cases share.
  auto read = [&](CollectInput* in) {
    return readCollectInput(dataPath(kPointFile), dataPath(kWeatherFile), dataPath(kReferenceFile), in, &error);
  };

  // Qrange's own files read back within their nine digits.
  write(collect1Text(11.0, kPoints), collect2Text(kWeather), collect3Text(3.14159265, CoarsePoint{11.0000123, 0.0510316}));
  CollectInput in;
  ASSERT_TRUE(read(&in)) << error;
  EXPECT_EQ(in.header[0], 1.55);
  EXPECT_EQ(in.header[1], 11.0);
  ASSERT_EQ(in.points.size(), 2u);
  EXPECT_EQ(in.points[1].phase, 69115.0385);
  EXPECT_EQ(in.points[1].coarse, 1.5e-05);
  ASSERT_EQ(in.weather.size(), 2u);
  EXPECT_EQ(in.weather[0].pressure, 760.123);
  EXPECT_EQ(in.mirrorPhase, 3.14159265);
  EXPECT_EQ(in.coarse.distance, 11.0000123);
  // The same CollectInput is used again, so the -1 values must replace the coarse point left by
  // the first read.
  write(collect1Text(std::nullopt, kPoints), collect2Text(kWeather), collect3Text(2.5, std::nullopt));
  ASSERT_TRUE(read(&in)) << error;
  EXPECT_EQ(in.coarse.distance, -1.0);
  EXPECT_EQ(in.coarse.reading, -1.0);

  std::string many = "1.55 -1.0 -1.0\n", manyWeather;
  // One point above the limit of 1000, with weather rows to match, so that only the count can be
  // at fault.
  for (int i = 0; i < 1001; ++i) {
    many += "5.0 62831.0 0.05 0.0\n";
    manyWeather += "20 760 0.5 0\n";
  }
  struct Case {
    std::string c1, c2, c3;
    const char* message;
  };
  const std::string c2 = collect2Text(kWeather), c3 = collect3Text(2.5, std::nullopt);
  const Case cases[] = {
      {"1.55 -1.0 -1.0\n5.0 62831.0 0.05 0.0\n", c2, c3, "no terminator row"},
      {"1.55 -1.0 -1.0\n5.0 62831.0 0.05 0.0\n5.1 63000\n-1 -1 -1 -1\n", c2, c3, "line 3 holds 2 values where 4 are due"},
      {"1.55 -1.0 -1.0\n5.0 6283x 0.05 0.0\n-1 -1 -1 -1\n", c2, c3, "line 2: \"6283x\" is no number"},
      {"1.55 -1.0\n-1 -1 -1 -1\n", c2, c3, "line 1 holds 2 values where 3 are due"},
      {"1.55 -1.0 -1.0\n-1 -1 -1 -1\n", c2, c3, "no point before the terminator row"},
      {many + "-1 -1 -1 -1\n", manyWeather, c3, "more than 1000 points"},
      {collect1Text(std::nullopt, kPoints), "20 760 0.5 0\n", c3, "collect2.adm: ends where a row"},
      {collect1Text(std::nullopt, kPoints), c2, "", "collect3.adm: ends where a row"},
  };
  // Each case spoils one file and keeps the other two usable, so the message shows which check
  // refused it.
  for (const Case& c : cases) {
    write(c.c1, c.c2, c.c3);
    EXPECT_FALSE(read(&in)) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.message << " / " << error;
  }
  // An absent file must be told apart from the empty one in the table above, which opens but ends
  // too early.
  std::filesystem::remove(data.path("collect3.adm"));
  EXPECT_FALSE(read(&in));
  EXPECT_NE(error.find("collect3.adm: cannot be opened"), std::string::npos) << error;
}

TEST(Files, ExactlyAThousandPointsAreTaken) {
  DataDir data;
  std::string c1 = "1.55 -1.0 -1.0\n", c2;
  for (int i = 0; i < 1000; ++i) {
    c1 += "5.0 62831.0 0.05 0.0\n";
    c2 += "20 760 0.5 0\n";
  }
  // The closing row does not count towards the thousand points.
  data.dir.write("collect1.adm", c1 + "-1 -1 -1 -1\n");
  // The weather and reference files have no closing row here and must be accepted without it.
  data.dir.write("collect2.adm", c2);
  data.dir.write("collect3.adm", "1.0 -1.0 -1.0\n");
  CollectInput in;
  std::string error;
  ASSERT_TRUE(readCollectInput(dataPath(kPointFile), dataPath(kWeatherFile), dataPath(kReferenceFile), &in, &error))
      << error;
  EXPECT_EQ(in.points.size(), 1000u);
}
