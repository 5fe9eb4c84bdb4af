// Target types: per-target parameters from firmware 2.5, the target dialog and its helpers.
#include "qrange_rig.h"

namespace qrangetest {
namespace {

// These settings belong with Walk(rig, 2, false): two points, and a coarse minimum low enough to
// do without the 11 m point.
void shortIni(Rig& rig) {
  rig.ini("[Settings]\nNumberPoints=2\nAutoStableDetect=1\nMinAcceptableCoarseRange=1.0\n");
}

TEST(QrangeTargets, Type2On25WritesItsOwnParametersAndKeepsZmdist) {
  Rig rig;
  shortIni(rig);
  rig.fakeQcyclic(fakeResults());
  // The -1.0 marks each parameter of this target type, so one that the run fails to write shows up
  // in the comparisons below.
  for (uint32_t id = 370; id <= 378; ++id) rig.tcu.setParam(id, Param::ofDouble(-1.0));
  // 371 and 372 lie inside the range but are not among the values written, so they get their own
  // numbers, which have to survive the run.
  rig.tcu.setParam(371, Param::ofDouble(0.5));
  rig.tcu.setParam(372, Param::ofDouble(0.75));
  // Read before the run, because compensating type 2 must leave these shared parameters as they
  // were.
  const double zm = rig.param(165), fdoff = rig.param(143);
  Walk walk(rig, 2, false);
  walk.chooseTarget(2);
  walk.whole();
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  const std::vector<double> r = fakeResults();
  // 370 offset, 373..376 amplitudes and phases, 377 coarse offset, 378 coarse scale.
  EXPECT_DOUBLE_EQ(rig.param(370), r[1]);
  EXPECT_DOUBLE_EQ(rig.param(373), r[2]);
  EXPECT_DOUBLE_EQ(rig.param(374), r[3]);
  EXPECT_DOUBLE_EQ(rig.param(375), r[4]);
  EXPECT_DOUBLE_EQ(rig.param(376), r[5]);
  // The indexes cross here: the solver gives the coarse scale (r[6]) before the coarse offset
  // (r[7]), while the controller keeps the offset in 377 and the scale in 378. r[0], the cycle, is
  // not compared with a parameter.
  EXPECT_DOUBLE_EQ(rig.param(377), r[7]);
  EXPECT_DOUBLE_EQ(rig.param(378), r[6]);
  EXPECT_DOUBLE_EQ(rig.param(371), 0.5);
  EXPECT_DOUBLE_EQ(rig.param(372), 0.75);
  EXPECT_DOUBLE_EQ(rig.param(165), zm);
  EXPECT_DOUBLE_EQ(rig.param(143), fdoff);
  EXPECT_EQ(rig.bench->target(), "SMR_1_2");
  const std::string history = vorn::testing::TempDir::read(rig.data("admhist.log"));
  EXPECT_NE(history.find("&YADM12& 127.0.0.1 "), std::string::npos);
}

TEST(QrangeTargets, DialogMarksCompensatedAndCurrentTypes) {
  Rig rig;
  rig.tcu.setParam(387, Param::ofDouble(1.0));  // 7/8 compensated
  rig.tcu.setParam(68, Param::ofInt(3));        // and current
  std::vector<std::string> marks;
  rig.drv.on(kTarget, [&](DialogView& d) {
    // The first four ids are the compensated marks and the last four the current marks. The 7/8
    // type is third in each group (1028 and 1024), although it is second in the picker's list.
    for (int id : {1026, 1027, 1028, 1029, 1022, 1023, 1024, 1025}) marks.push_back(d.text(id));
  });
  rig.drv.on(kTarget, [](DialogView& d) { d.click(kSetTarget); });
  std::vector<std::string> items;
  rig.drv.on(kPickSet, [&](DialogView& d) {
    items = d.items(kCombo);
    // The list position is not the type number: entry 3 is the user SMR, which is stored in
    // parameter 68 as type 4.
    d.select(kCombo, 3);  // user SMR
  });
  rig.drv.on(kPickSet, [](DialogView& d) { d.click(win::IDOK); });
  std::string current4;
  rig.drv.on(kTarget, [&](DialogView& d) {
    current4 = d.text(1025);
    d.click(win::IDCANCEL);
  });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(marks, (std::vector<std::string>{"Compensated", "", "Compensated", "", "", "", "Current", ""}));
  EXPECT_EQ(items, (std::vector<std::string>{"1.5 in SMR", "7/8 in SMR", "0.5 in SMR", "User SMR"}));
  EXPECT_EQ(rig.boxIds(), std::vector<unsigned>{1033});
  EXPECT_EQ(current4, "Current");
  EXPECT_EQ(rig.paramInt(68), 4);
}

TEST(QrangeTargets, On24TheOffsetDialogAllowsOnlyAllTargets) {
  vorn::simtcu::AdmBenchOptions o;
  // The version must be set before the rig is built, because the bench takes its options in the
  // rig's constructor.
  o.versionMinor = 4;
  Rig rig(o);
  const double zm = rig.param(165);
  // These start as true so that the checks below fail if a dialog step never runs.
  bool setEnabled = true, oneEnabled = true, comboEnabled = true;
  std::string mark;
  rig.drv.on(kTarget, [&](DialogView& d) {
    setEnabled = d.enabled(kSetTarget);
    mark = d.text(1026);
    d.click(kAdjustOffset);
  });
  rig.drv.on(kOffset, [&](DialogView& d) {
    oneEnabled = d.enabled(1036);
    comboEnabled = d.enabled(kCombo);
    d.type(1038, "12.5");
  });
  rig.drv.on(kOffset, [](DialogView& d) { d.click(win::IDOK); });
  rig.drv.on(kTarget, [](DialogView& d) { d.click(win::IDCANCEL); });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_FALSE(setEnabled);
  EXPECT_FALSE(oneEnabled);
  EXPECT_FALSE(comboEnabled);
  EXPECT_EQ(mark, "");  // no per-target marks below 2.5
  EXPECT_EQ(rig.boxIds(), std::vector<unsigned>{1041});
  // The typed number is added to the current mirror distance; it doesn't replace it.
  EXPECT_DOUBLE_EQ(rig.param(165), zm + 12.5);
  EXPECT_EQ(rig.seen("savecfg"), 1);
}

TEST(QrangeTargets, On25TheOffsetOfOneTarget) {
  Rig rig;
  rig.drv.on(kTarget, [](DialogView& d) { d.click(kAdjustOffset); });
  // The choice of a single target comes first, then the target in the list, then its offset, each
  // as a step of its own before OK.
  rig.drv.on(kOffset, [](DialogView& d) { d.click(1036); });
  rig.drv.on(kOffset, [](DialogView& d) { d.select(kCombo, 1); });  // 7/8
  rig.drv.on(kOffset, [](DialogView& d) { d.type(1038, "-4.25"); });
  rig.drv.on(kOffset, [](DialogView& d) { d.click(win::IDOK); });
  rig.drv.on(kTarget, [](DialogView& d) { d.click(win::IDCANCEL); });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  // Parameter 379 must end at the typed value, sign included, unlike 165 in the test above, which
  // is raised by it.
  EXPECT_DOUBLE_EQ(rig.param(379), -4.25);
  EXPECT_EQ(rig.boxIds(), std::vector<unsigned>{1041});
}

}  // namespace
}  // namespace qrangetest
