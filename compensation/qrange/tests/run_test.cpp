// Whole compensation runs under the headless driver on virtual time against the bench: the
// driver carries the carriage to each set distance and back for each closure check.
#include <algorithm>
#include <cmath>

#include "qrange_rig.h"
#include "vorn/qcyclic/qcyclic.h"

namespace qrangetest {
namespace {

void standardIni(Rig& rig, const std::string& extra = "") {
  rig.ini("[Settings]\nNumberPoints=12\nMinRange=5.0\nMaxRange=6.0\nAutoStableDetect=1\n" + extra);
}

void expectRelative(double got, double want, double rel, const char* what) {
  EXPECT_LE(std::fabs(got - want), rel * std::fabs(want)) << what << ": " << got << " against " << want;
}

// The controller's distance-meter parameters against the bench's truth, in Qrange's phase frame
// (its phases start from point 0's reading, whole cycles below the true ones).
void expectTruth(const Rig& rig, double p0, double home) {
  const auto& t = rig.bench->options().truth;
  const double k = rig.bench->micronsPerRadian(), cycle = k * kTwoPi;
  const double m = std::round((rig.bench->truePhase(home) - p0) / kTwoPi);
  double offset = t.A2 - kTwoPi * m * t.A1 - m * cycle;
  while (offset < 0) offset += cycle;
  expectRelative(rig.param(143), offset, 1e-6, "ADMFDOFF");
  expectRelative(rig.param(144), t.A3, 1e-6, "ADMFOM");
  expectRelative(rig.param(145), t.A4, 1e-6, "ADMFOP");
  expectRelative(rig.param(146), t.A5, 1e-6, "ADMSOM");
  expectRelative(rig.param(147), t.A6, 1e-6, "ADMSOP");
  expectRelative(rig.param(148), t.B2 * 1e6, 1e-6, "ADMCDO");
  expectRelative(rig.param(149), t.B1 * 1e6, 1e-6, "ADMCDS");
  // The compensated home-mirror distance of the fit at the mirror's phase (point 0's).
  double mirror = t.A3 * std::sin(p0 - t.A4) + t.A5 * std::sin(2 * p0 - t.A6) + p0 * k - offset;
  while (mirror < 0) mirror += cycle;
  expectRelative(rig.param(165), mirror, 1e-6, "ZMDIST");
}

TEST(QrangeRun, WholeRunWritesTheBenchTruth) {
  Rig rig;
  standardIni(rig);
  rig.tcu.setParam(142, Param::ofInt(1500000));  // measure time kept for the end
  rig.drv.answerBox(1024, win::IDNO);
  Walk walk(rig);
  walk.chooseTarget(0);
  walk.whole();
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.boxIds(), std::vector<unsigned>{1024});
  expectTruth(rig, walk.p0(), walk.home());
  EXPECT_DOUBLE_EQ(rig.param(220), 0.125);
  EXPECT_DOUBLE_EQ(rig.param(227), -0.25);
  EXPECT_GE(rig.bench->saves(), 2);  // the recommended settings, the parameters
  EXPECT_EQ(rig.paramInt(142), 1500000);
  EXPECT_EQ(rig.paramInt(225), 1);
  EXPECT_EQ(rig.seen("QUIT"), 1);
  const std::string history = vorn::testing::TempDir::read(rig.data("admhist.log"));
  EXPECT_NE(history.find("&YADM& 127.0.0.1 01/01/2026("), std::string::npos) << history;
  EXPECT_NE(history.find("Parameters written to the tracker."), std::string::npos);
}

TEST(QrangeRun, LostBeamAndFailedClosureEndWithTheSameValues) {
  Rig rig;
  standardIni(rig);
  Walk walk(rig);
  walk.chooseTarget(0);
  walk.points(1, 5, 5);  // the beam is lost at point 5: back to point 1
  walk.points(1, 7);
  walk.closure(20e-6);  // 20 µm off: the segment again
  walk.points(1, 7);
  walk.closure();
  walk.points(8, 13);
  walk.closure();
  walk.accept();
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.boxIds(), std::vector<unsigned>{1001});
  expectTruth(rig, walk.p0(), walk.home());
}

}  // namespace
}  // namespace qrangetest

namespace qrangetest {
namespace {

// The bar shows where the run is whenever no signal is polled: it moves on with each step and
// is full once the results are in. (While a point is polled it shows the signal.)
TEST(QrangeRun, BarShowsTheRunsProgress) {
  Rig rig;
  rig.ini("[Settings]\nNumberPoints=3\nMinRange=5.0\nMaxRange=6.0\nAutoStableDetect=1\n"
          "MinAcceptableCoarseRange=1.0\nPtsBetweenClosureCheck =2\n");
  rig.fakeQcyclic(fakeResults());
  Walk walk(rig, 3, false);
  walk.chooseTarget(0);
  std::vector<double> seen;  // the bar's positions outside the polling, as they change
  DialogView main;
  auto sample = [&seen, &main](DialogView& d) {
    main = d;
    if (d.text(kStatus).rfind("Measuring point ", 0) == 0) return;
    const double v = d.value(1040);
    if (seen.empty() || seen.back() != v) seen.push_back(v);
  };
  // Waits with the bar sampled at each idle, then the walk's own step.
  auto sampled = [&rig, &sample](std::function<bool(DialogView&)> until) {
    rig.drv.onWhen(kMain, [sample, until](DialogView& d) {
      sample(d);
      return until(d);
    }, [](DialogView&) {});
  };
  auto measuring = [](int i) {
    return [i](DialogView& d) { return d.text(kStatus) == "Measuring point " + std::to_string(i) + " of 3"; };
  };
  auto prompt = [](DialogView& d) { return d.enabled(kClosure) && d.stringId(kStatus) == 2016; };
  sampled(measuring(1));
  walk.points(1, 2);
  sampled(prompt);
  walk.closure();
  sampled(measuring(3));
  walk.points(3, 3);
  sampled(prompt);
  walk.closure();
  double atResults = 0;
  rig.drv.on(kResults, [&main, &atResults](DialogView& d) {
    atResults = main.value(1040);
    d.click(win::IDOK);
  });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  ASSERT_GE(seen.size(), 3u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  EXPECT_GT(seen.front(), 800.0);  // set up
  EXPECT_LT(seen.back(), 1000.0);
  EXPECT_EQ(atResults, 1000.0);
  EXPECT_GE(rig.bench->saves(), 2);
}

}  // namespace
}  // namespace qrangetest
