// Hostile settings, solver results and offset entries: refused with their boxes, the controller
// left as the procedure's end leaves it; the boxes that carry the program's name.
#include <cmath>
#include <limits>

#include "qrange_rig.h"

namespace qrangetest {
namespace {

void shortIni(Rig& rig, const std::string& numberPoints = "2") {
  rig.ini("[Settings]\nNumberPoints=" + numberPoints +
          "\nMinRange=5.0\nMaxRange=6.0\nAutoStableDetect=1\nMinAcceptableCoarseRange=1.0\n");
}

// The measure time differs from the recommended one and is kept for restoring at the end.
void keepMeasureTime(Rig& rig) {
  rig.tcu.setParam(142, Param::ofInt(1000000));
  rig.drv.answerBox(1024, win::IDNO);
}

// A Qcyclic whose home-mirror distance (line 15) is the given text.
void mirrorResult(Rig& rig, const std::string& mirror) {
  std::string text;
  const std::vector<double> r = fakeResults();
  for (size_t i = 0; i + 1 < r.size(); ++i) text += fmtText("%.17g", r[i]) + "\n";
  rig.fakeSolver("Qcyclic", "cat > \"$VORN_DATADIR/results.adm\" <<'EOF'\n" + text + mirror + "\nEOF\n");
}

// A result that is no finite number ends the procedure with 1004; the end restores the measure
// time and auto-adjust and logs out, and nothing is written.
TEST(QrangeHostile, NonFiniteResultEndsWith1004AndRestores) {
  for (const char* mirror : {"-inf", "nan", "inf"}) {
    SCOPED_TRACE(mirror);
    Rig rig;
    shortIni(rig);
    keepMeasureTime(rig);
    mirrorResult(rig, mirror);
    const double zm = rig.param(165), offset = rig.param(143);
    Walk walk(rig, 2, false);
    walk.chooseTarget(0);
    walk.points(1, 2);
    walk.closure();
    rig.run();
    EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
    EXPECT_EQ(rig.boxIds(), (std::vector<unsigned>{1024, 1004}));
    EXPECT_EQ(rig.drv.boxes().back().request.caption, "Error (1004)");
    EXPECT_EQ(rig.paramInt(142), 1000000);  // restored
    EXPECT_EQ(rig.paramInt(225), 1);
    EXPECT_EQ(rig.seen("QUIT"), 1);
    EXPECT_EQ(rig.param(165), zm);
    EXPECT_EQ(rig.param(143), offset);
    EXPECT_EQ(rig.drv.pendingSteps(), 0u);
  }
}

// A huge negative home-mirror distance comes into [0, cycle) in one step and is written.
TEST(QrangeHostile, HugeNegativeMirrorDistanceWrapsInOneStep) {
  const double cycle = fakeResults()[0];
  for (double mirror : {-1e300, -std::numeric_limits<double>::max(), -3 * cycle + 1446.25, -3 * cycle}) {
    SCOPED_TRACE(mirror);
    Rig rig;
    shortIni(rig);
    mirrorResult(rig, fmtText("%.17g", mirror));
    Walk walk(rig, 2, false);
    walk.chooseTarget(0);
    walk.whole();
    rig.run();
    EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
    EXPECT_TRUE(rig.boxIds().empty());
    double want = std::fmod(mirror, cycle);
    if (want < 0) want += cycle;
    const double zm = rig.param(165);
    EXPECT_GE(zm, 0.0);
    EXPECT_LT(zm, cycle);
    EXPECT_NEAR(zm, want, 1e-9 * cycle);
    EXPECT_EQ(rig.seen("QUIT"), 1);
  }
  EXPECT_NEAR(std::fmod(-3 * cycle + 1446.25, cycle) + cycle, 1446.25, 1e-9);
}

// NumberPoints outside 0..1000 (or no finite number) is refused before the controller is
// touched: no login, nothing sent.
TEST(QrangeHostile, NumberPointsOutsideTheRangeIsRefusedBeforeLogin) {
  for (const char* n : {"-1", "-2", "-3", "1001", "3000000000", "1e10", "nan", "inf", "-inf"}) {
    SCOPED_TRACE(n);
    Rig rig;
    shortIni(rig, n);
    rig.ini("[Settings]\nNumberPoints=" + std::string(n) + "\n");  // the coarse-range point is included
    rig.run();
    EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
    EXPECT_EQ(rig.boxIds(), std::vector<unsigned>{1013});
    EXPECT_TRUE(rig.tcu.log().empty()) << rig.tcu.log().front();
    EXPECT_FALSE(std::filesystem::exists(rig.data("startp.adm")));
  }
}

// The offset field must hold one finite number: anything else is refused with a box and the
// dialog stays open; a number then adds to the offset. The information boxes carry the name.
TEST(QrangeHostile, OffsetFieldThatIsNoNumberIsRefused) {
  vorn::simtcu::AdmBenchOptions o;
  o.versionMinor = 4;  // all targets: ZMDIST
  Rig rig(o);
  const double zm = rig.param(165);
  rig.drv.on(kTarget, [](DialogView& d) { d.click(kAdjustOffset); });
  const char* bad[] = {"abc", "nan", "inf", "-inf", "1e400", "12.5abc", ""};
  for (const char* t : bad) {
    rig.drv.on(kOffset, [t](DialogView& d) { d.type(1038, t); });
    rig.drv.on(kOffset, [](DialogView& d) { d.click(win::IDOK); });
  }
  rig.drv.on(kOffset, [](DialogView& d) { d.type(1038, " 12.5 "); });
  rig.drv.on(kOffset, [](DialogView& d) { d.click(win::IDOK); });
  rig.drv.on(kTarget, [](DialogView& d) { d.click(win::IDCANCEL); });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  std::vector<unsigned> want(std::size(bad), 1044);
  want.push_back(1041);
  EXPECT_EQ(rig.boxIds(), want);
  ASSERT_EQ(rig.drv.boxes().size(), want.size());
  EXPECT_EQ(rig.drv.boxes().front().request.caption, "Error (1044)");
  EXPECT_EQ(rig.drv.boxes().back().request.caption, "Qrange");
  EXPECT_DOUBLE_EQ(rig.param(165), zm + 12.5);
  EXPECT_EQ(rig.seen("savecfg"), 1);
}

// The boxes whose caption is the program's name: target set (1033), the questions, and the
// confirmation to stop (1000).
TEST(QrangeHostile, BoxesOfTheProgramCarryItsName) {
  Rig rig;
  shortIni(rig);
  rig.fakeQcyclic(fakeResults());
  rig.tcu.setParam(225, Param::ofInt(0));  // auto-adjust off: question 1023
  rig.drv.answerBox(1023, win::IDYES);
  keepMeasureTime(rig);
  rig.drv.answerBox(1000, win::IDYES);
  rig.drv.on(kTarget, [](DialogView& d) { d.click(kSetTarget); });
  rig.drv.on(kPickSet, [](DialogView& d) { d.click(win::IDOK); });
  Walk walk(rig, 2, false);
  walk.chooseTarget(0);
  walk.points(1, 2);
  walk.closure();
  rig.drv.on(kResults, [](DialogView& d) { d.click(win::IDCANCEL); });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.boxIds(), (std::vector<unsigned>{1033, 1023, 1024, 1000}));
  for (const auto& box : rig.drv.boxes()) EXPECT_EQ(box.request.caption, "Qrange");
}

}  // namespace
}  // namespace qrangetest
