// Qcyclic run in-process: recovery of known parameters, the rewritten tables, and its refusals.
#include "vorn/qcyclic/qcyclic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/admfiles/files.h"
#include "vorn_testing/temp_dir.h"

using vorn::testing::TempDir;
namespace files = vorn::admfiles;

namespace {

constexpr double kPi = std::numbers::pi;

// The truth of a simulated bench: the fine and coarse models and the mirror phase.
struct Truth {
  double A1 = -0.08, A2 = 123456.789, A3 = 17.5, A4 = 1.2, A5 = 48.0, A6 = 4.0;
  // The coarse readings span only 4e-8 over the bench, so the fit settles the slope along its
  // valley no better than about 1e-4 (far below the coarse limits): the truth lies within 1e-6 of
  // the start along the valley and 0.5 m off it.
  double B1 = 24300012.3, B2 = 1240000.4567;
  double mirrorPhase = 2.345;
  double fine(double x) const { return A1 * x - A2 + A3 * std::sin(x - A4) + A5 * std::sin(2 * x - A6); }
};

std::string g17(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The data folder with stdin held open on a pipe that nobody writes to; the program is run in
// it and its standard error kept.
struct Bench {
  TempDir dir;
  int pipeFds[2] = {-1, -1};
  int savedStdin = -1;
  Bench() {
    setenv("VORN_DATADIR", dir.path().c_str(), 1);
    EXPECT_EQ(pipe(pipeFds), 0);
    savedStdin = dup(0);
    dup2(pipeFds[0], 0);
  }
  ~Bench() {
    dup2(savedStdin, 0);
    close(savedStdin);
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  int run(std::string* err) {
    testing::internal::CaptureStderr();
    int rc = vorn::qcyclic::qcyclicMain();
    *err = testing::internal::GetCapturedStderr();
    return rc;
  }
  std::string read(const char* name) const { return TempDir::read(dir.file(name)); }
  bool exists(const char* name) const { return std::filesystem::exists(dir.file(name)); }
  files::Results results() const {
    std::vector<double> v;
    std::string error;
    EXPECT_TRUE(files::scanValues(dir.file("results.adm"), files::kResultLines, &v, &error)) << error;
    files::Results r{};
    for (size_t i = 0; i < v.size() && i < r.size(); ++i) r[i] = v[i];
    return r;
  }
};

struct Point {
  double x, t, p, h;
};

// Twelve points from about 5 to 6 m (a cycle is about 0.5 m): phases with few digits, spread
// over the cycle.
std::vector<Point> benchPoints() {
  std::vector<Point> pts;
  for (int i = 0; i < 12; ++i)
    pts.push_back({62.8 + 1.1 * i, 20.0 + 0.5 * i, 760.0 - 2.0 * i, 0.40 + 0.02 * i});
  return pts;
}

// µm per radian from the group index of the test's own oracle (group_index_test.cpp checks the
// library against it; here the library's own value is what the data are made with).
double micronsPerRadian(const Point& p) {
  return vorn::qcyclic::kVacuumCycle / vorn::qcyclic::GroupIndex(1.55, p.t, p.p, p.h) / (2 * kPi);
}

// Writes the three collect files, at full precision, for the truth; returns the distances.
std::vector<double> writeCollect(const TempDir& dir, const Truth& truth, const std::vector<Point>& pts,
                                 std::optional<double> coarseRange) {
  std::string c1 = "1.55 " + std::string(coarseRange ? g17(*coarseRange) : "-1.0") + " -1.0\n", c2;
  std::vector<double> d;
  for (const Point& p : pts) {
    const double D = (p.x * micronsPerRadian(p) + truth.fine(p.x)) * 1e-6;
    const double G = (D + truth.B2) / truth.B1;
    d.push_back(D);
    c1 += g17(D) + " " + g17(p.x) + " " + g17(G) + " 0.0\n";
    c2 += g17(p.t) + " " + g17(p.p) + " " + g17(p.h) + " 0.0\n";
  }
  dir.write("collect1.adm", c1 + "-1.0 -1.0 -1.0 -1.0\n");
  dir.write("collect2.adm", c2 + "-1.0 -1.0 -1.0 -1.0\n");
  std::string c3 = g17(truth.mirrorPhase) + "  ";
  c3 += coarseRange ? g17(*coarseRange) + "  " + g17((*coarseRange + truth.B2) / truth.B1) : "-1.0 -1.0";
  dir.write("collect3.adm", c3 + "\n-1.0 -1.0 -1.0 \n");
  return d;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void expectRelative(double got, double want, double rel, const char* what) {
  EXPECT_NEAR(got, want, rel * std::fabs(want)) << what;
}

}  // namespace

TEST(Qcyclic, RecoversTheBenchWithAndWithoutTheCoarseRangePoint) {
  const Truth truth;
  const std::vector<Point> pts = benchPoints();
  for (std::optional<double> coarseRange : {std::optional<double>(), std::optional<double>(11.0)}) {
    SCOPED_TRACE(coarseRange ? "with the coarse-range point" : "without the coarse-range point");
    Bench bench;
    const std::vector<double> D = writeCollect(bench.dir, truth, pts, coarseRange);
    std::string err;
    ASSERT_EQ(bench.run(&err), 0) << err;
    EXPECT_EQ(err, "");
    const files::Results r = bench.results();
    EXPECT_EQ(lines(bench.read("results.adm")).size(), 15u);

    const double k = micronsPerRadian(pts[0]);
    const double cycle = 2 * kPi * k;
    expectRelative(r[files::kCycleLength], cycle, 1e-12, "cycle length");
    expectRelative(std::fmod(r[files::kFineOffset], cycle), truth.A2, 1e-6, "A2");
    expectRelative(r[files::kFirstOrderAmp], truth.A3, 1e-6, "A3");
    expectRelative(r[files::kFirstOrderPhase], truth.A4, 1e-6, "A4");
    expectRelative(r[files::kSecondOrderAmp], truth.A5, 1e-6, "A5");
    expectRelative(r[files::kSecondOrderPhase], truth.A6, 1e-6, "A6");
    expectRelative(r[files::kCoarseScale], truth.B1 * 1e6, 1e-6, "B1");
    expectRelative(r[files::kCoarseOffset], truth.B2 * 1e6, 1e-6, "B2");
    expectRelative(r[files::kRelativeScaleError], -truth.A1 / k, 1e-6, "-A1/k");
    for (int phase : {files::kFirstOrderPhase, files::kSecondOrderPhase}) {
      EXPECT_GT(r[phase], 0);
      EXPECT_LE(r[phase], 2 * kPi);
    }
    EXPECT_LT(std::fabs(r[files::kFineMaxResidual]), 1e-4);
    EXPECT_LT(r[files::kFineStdDev], 1e-4);
    EXPECT_GE(r[files::kFineStdDev], 0);
    EXPECT_LT(std::fabs(r[files::kCoarseMaxResidual]), 1e-5);  // metres; the limits are millimetres
    EXPECT_LT(r[files::kCoarseStdDev], 1e-5);
    double sum = 0;  // every distance lies between 2.5 m and 20/1.1 m: a = 0.8 D, b = 20
    for (double d : D) sum += 400 - 0.64 * d * d;
    expectRelative(r[files::kAllowance], std::sqrt(sum / 11), 1e-12, "allowance");
    const double xm = truth.mirrorPhase;
    const double mirror =
        truth.A3 * std::sin(xm - truth.A4) + truth.A5 * std::sin(2 * xm - truth.A6) + xm * k - truth.A2;
    expectRelative(r[files::kMirrorDistance], mirror, 1e-6, "mirror distance");

    // The rewritten tables: header, rows with their residuals, a row of zeros.
    const std::vector<std::string> t1 = lines(bench.read("collect1.adm"));
    ASSERT_EQ(t1.size(), 3 + 12 + 1u);
    EXPECT_EQ(t1[0], "1.55");
    EXPECT_EQ(t1[1], coarseRange ? "11" : "-1");
    if (coarseRange) {
      EXPECT_EQ(std::strtod(t1[2].c_str(), nullptr), (11.0 + truth.B2) / truth.B1);
    } else {
      EXPECT_EQ(t1[2], "-1");
    }
    const char* phases[] = {" .6280000000E+02", " .6390000000E+02", " .6500000000E+02"};
    for (int i = 0; i < 3; ++i) {
      const std::string& row = t1[3 + i];
      ASSERT_EQ(row.size(), 1 + 16 + 2 + 16 + 2 + 16 + 2 + 15u) << row;
      EXPECT_EQ(row.substr(19, 16), phases[i]) << row;
      EXPECT_NEAR(std::strtod(row.substr(1, 16).c_str(), nullptr), D[i], 6e-10 * D[i]) << row;
      const std::string residual = row.substr(row.size() - 15);
      EXPECT_TRUE(residual == "           0.00" || residual == "          -0.00") << row;
    }
    EXPECT_EQ(t1.back(), "  .0000000000E+00   .0000000000E+00   .0000000000E+00             0.00");
    const std::vector<std::string> t2 = lines(bench.read("collect2.adm"));
    ASSERT_EQ(t2.size(), 12 + 1u);  // the coarse-range point's residual is not listed
    const char* weather[] = {"  .2000000000E+02   .7600000000E+03   .4000000000E+00  ",
                             "  .2050000000E+02   .7580000000E+03   .4200000000E+00  "};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(t2[i].substr(0, 55), weather[i]) << t2[i];
      const std::string residual = t2[i].substr(55);
      EXPECT_TRUE(residual == "           0.00" || residual == "          -0.00") << t2[i];
    }
    EXPECT_EQ(t2.back(), t1.back());
  }
}

TEST(Qcyclic, ASingularStartIsAbandonedWithoutReadingStdin) {
  // Every phase is π/3, the start value of A4 in the second turn of the grid: there the column of
  // A3 is zero (sin 0) and the normal equations are singular.
  Bench bench;
  std::string c1 = "1.55 -1.0 -1.0\n", c2;
  for (int i = 0; i < 12; ++i) {
    c1 += g17(5.0 + 0.08 * i) + " " + g17(kPi / 3) + " " + g17(0.0510 + 1e-8 * i) + " 0.0\n";
    c2 += "20.0 760.0 0.5 0.0\n";
  }
  bench.dir.write("collect1.adm", c1 + "-1.0 -1.0 -1.0 -1.0\n");
  bench.dir.write("collect2.adm", c2 + "-1.0 -1.0 -1.0 -1.0\n");
  bench.dir.write("collect3.adm", "1.0  -1.0 -1.0\n-1.0 -1.0 -1.0 \n");
  std::string err;
  ASSERT_EQ(bench.run(&err), 0) << err;
  EXPECT_NE(err.find("Qcyclic: singular matrix in gaussj; start 19 abandoned\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("start 1 abandoned"), std::string::npos) << err;
  const files::Results r = bench.results();
  for (double v : r) EXPECT_TRUE(std::isfinite(v));
}

TEST(Qcyclic, OnePointGivesZeroSpreads) {
  Bench bench;
  const Truth truth;
  writeCollect(bench.dir, truth, {benchPoints()[0]}, std::nullopt);
  std::string err;
  ASSERT_EQ(bench.run(&err), 0) << err;
  const files::Results r = bench.results();
  for (double v : r) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(r[files::kFineStdDev], 0.0);
  EXPECT_EQ(r[files::kCoarseStdDev], 0.0);
  EXPECT_EQ(r[files::kAllowance], 0.0);
}

TEST(Qcyclic, BadInputWritesNothing) {
  const Truth truth;
  std::string many = "1.55 -1.0 -1.0\n", manyWeather;
  for (int i = 0; i < 1001; ++i) {
    many += g17(5.0 + 0.001 * i) + " " + g17(62.8 + 0.0126 * i) + " 0.0510 0.0\n";
    manyWeather += "20.0 760.0 0.5 0.0\n";
  }
  struct Case {
    const char* what;
    std::string c1;
    std::string c2;
    const char* message;
  };
  const Case cases[] = {
      {"1001 points", many + "-1.0 -1.0 -1.0 -1.0\n", manyWeather, "more than 1000 points"},
      {"no terminator", "1.55 -1.0 -1.0\n5.0 62.8 0.051 0.0\n5.1 64.0 0.051 0.0\n", "20 760 0.5 0\n20 760 0.5 0\n",
       "no terminator row"},
      {"short row", "1.55 -1.0 -1.0\n5.0 62.8 0.051\n-1.0 -1.0 -1.0 -1.0\n", "20 760 0.5 0\n", "holds 3 values"},
      {"no number", "1.55 -1.0 -1.0\n5.0 62.8 O.051 0.0\n-1.0 -1.0 -1.0 -1.0\n", "20 760 0.5 0\n", "is no number"},
  };
  for (const Case& c : cases) {
    Bench bench;
    bench.dir.write("results.adm", "stale\n");
    bench.dir.write("collect1.adm", c.c1);
    bench.dir.write("collect2.adm", c.c2);
    bench.dir.write("collect3.adm", "1.0  -1.0 -1.0\n-1.0 -1.0 -1.0 \n");
    std::string err;
    EXPECT_EQ(bench.run(&err), 1) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(err.rfind("Qcyclic: ", 0), 0u) << err;
    EXPECT_FALSE(bench.exists("results.adm")) << c.what;
    EXPECT_EQ(bench.read("collect1.adm"), c.c1) << c.what;
    EXPECT_EQ(bench.read("collect2.adm"), c.c2) << c.what;
  }
  Bench missing;
  std::string err;
  EXPECT_EQ(missing.run(&err), 1);
  EXPECT_NE(err.find("collect1.adm: cannot be opened"), std::string::npos) << err;
}

TEST(Qcyclic, NormalisePhaseAndAllowance) {
  struct Case {
    double amp, phase, wantAmp, wantPhase;
  };
  const Case cases[] = {
      {5, 1.0, 5, 1.0},
      {-5, 1.0, 5, 1.0 + kPi},
      {3, -0.5, 3, 2 * kPi - 0.5},
      {3, 7.0, 3, 7.0 - 2 * kPi},
      {3, -7.0, 3, -7.0 + 4 * kPi},
      {3, 0.0, 3, 2 * kPi},
      {-2, -kPi - 0.25, 2, 2 * kPi - 0.25},
  };
  for (const Case& c : cases) {
    double amp = c.amp, phase = c.phase;
    vorn::qcyclic::NormalisePhase(&amp, &phase);
    EXPECT_EQ(amp, c.wantAmp);
    EXPECT_NEAR(phase, c.wantPhase, 1e-12) << c.amp << " " << c.phase;
  }
  // a = 0.8 D or 2.0 below 2.5 m; b = 1.1 D or 20.0 below 20/1.1 m.
  const double d[] = {1.0, 10.0, 30.0};
  const double want = std::sqrt(((400 - 4) + (400 - 64) + (33.0 * 33.0 - 24.0 * 24.0)) / 2);
  EXPECT_NEAR(vorn::qcyclic::Allowance(d), want, 1e-12);
  EXPECT_EQ(vorn::qcyclic::Allowance(std::span<const double>(d, 1)), 0.0);
}

// A finite but huge mirror phase in "collect3.adm" that makes the mirror distance
// overflow is bad input: one line on stderr, exit code 1, no "results.adm", collect files kept.
TEST(Qcyclic, NonFiniteResultIsBadInput) {
  const Truth truth;
  for (double phase : {1e306, -1e306, 1.7976931348623157e308}) {
    SCOPED_TRACE(phase);
    Bench bench;
    Truth t = truth;
    t.mirrorPhase = phase;
    writeCollect(bench.dir, t, benchPoints(), std::nullopt);
    const std::string c1 = bench.read("collect1.adm"), c2 = bench.read("collect2.adm");
    bench.dir.write("results.adm", "stale\n");
    std::string err;
    EXPECT_EQ(bench.run(&err), 1) << err;
    EXPECT_EQ(err, "Qcyclic: the results are no finite numbers (an input value is out of range)\n");
    EXPECT_FALSE(bench.exists("results.adm"));
    EXPECT_EQ(bench.read("collect1.adm"), c1);
    EXPECT_EQ(bench.read("collect2.adm"), c2);
  }
}
