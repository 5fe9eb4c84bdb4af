// The R0 and axis-offset procedure's failure roads in one whole run against the simulated
// tracker in the R0 room: the tracker first stands 4 cm beside the line (the reference point is
// read and the alignment display runs until the tracker is on the line), the first closure slips
// by 8 µm (the set is measured again), the beam breaks during the back-sight set (the run goes
// home and measures the set again), the outside station stands beyond the outside limit (the run
// waits for the tracker to be moved), and after the results a repeat measures the outside set
// again, realigns and ends with a second result on the corrected values.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/r0_rig.h"

namespace {

using namespace qtunetest;

TEST(R0Run, FailureRoadsAndTheRepeatCycle) {
  vorn::simtcu::R0SceneLayout layout;
  layout.inside = {0.04, 0.0, 0.0, 0.0};  // beside the line: the reference point is needed
  R0Rig rig({-9e-6, 20e-6}, layout);
  const vorn::simtcu::BasePlacement onLine{0.0, 0.0, 0.0, 0.0}, outsideOff{0.2, 5.5, 0.0, 0.0},
      outside{0.0, 5.5, 0.0, 0.0};
  std::vector<R0Scene::Stop> plan = {{Spot::Point1}, {Spot::Point2}, {Spot::Reference}, {Spot::Reference, true}};
  for (const auto& s : R0Rig::sets(7)) plan.push_back(s);
  rig.scene->setPlan(plan);
  rig.scene->loseCounts(8e-6, 1);  // the first closure (stop 6)
  rig.drv.setStepTimeout(300000);
  rig.chooseTarget(10);
  rig.alignmentContinue();
  // The alignment display: the tracker is carried onto the line; 50 still distances end it.
  bool display = false;
  rig.drv.on(CAlignmentDisplayDlg::IDD, [&](DialogView&) {
    display = true;
    rig.scene->placeTracker(onLine);
  });
  // The slipped closure: the difference in red; the set is measured again.
  bool slipped = false;
  rig.drv.onWhen(
      CR0Dlg::IDD, [](DialogView& d) { return d.fore(r0id::kDifference) == 0x0000FFu; },
      [&](DialogView& d) {
        slipped = true;
        EXPECT_NEAR(std::atof(d.text(r0id::kDifference).c_str()), -8e-6, 1.5e-6);
      });
  // The back-sight set: the beam breaks while Point2 is read.
  rig.drv.onWhen(
      CR0Dlg::IDD, [&](DialogView&) { return rig.scene->planStop() == 11 && rig.scene->stopCarried(); },
      [&](DialogView&) { rig.scene->takeOut(); });
  // Outside: first 0.2 m beside the line, beyond the limit of a station 3 m out.
  rig.outsideContinue(outsideOff);
  rig.drv.onWhen(
      CR0Dlg::IDD, [](DialogView& d) { return d.stringId(r0id::kStatus) == 61282u; },
      [&](DialogView& d) {
        EXPECT_EQ(d.stringId(r0id::kContinue), 61285u);
        rig.scene->placeTracker(outside);
        d.click(r0id::kContinue);
      });
  rig.saveAndReport();
  rig.drv.answerBox(61287, win::IDYES, 1);
  // The repeat measures the outside set again, then the alignment stage waits for the tracker.
  rig.drv.onWhen(
      CR0Dlg::IDD,
      [&](DialogView& d) { return rig.results == 1 && R0Rig::waitsForContinue(d) && !d.visible(r0id::kOutsidePicture); },
      [&](DialogView& d) {
        EXPECT_EQ(rig.scene->planStop(), 19);  // the outside set was measured again first
        rig.scene->placeTracker(onLine);
        d.click(r0id::kContinue);
      });
  rig.saveAndReport();
  rig.drv.answerBox(61287, win::IDNO);
  CR0Dlg dlg;
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.drv.pendingSteps(), 0u);
  EXPECT_TRUE(display);
  EXPECT_TRUE(slipped);
  EXPECT_EQ(rig.scene->restarts(), 2);  // the broken beam and the outside station beyond the limit
  EXPECT_EQ(rig.results, 2);
  EXPECT_EQ(rig.scene->planStop(), static_cast<int>(plan.size()));
  EXPECT_NEAR(dlg.outsideLimit(), 0.12, 1e-12);
  // The first result found the injected errors; the second, on the saved values, none.
  ASSERT_EQ(rig.grids.size(), 2u);
  EXPECT_NEAR(std::atof(rig.grids[0][0].c_str()), -9.0, 0.2);
  EXPECT_NEAR(std::atof(rig.grids[0][1].c_str()), 20.0, 0.2);
  EXPECT_NEAR(std::atof(rig.grids[1][0].c_str()), 0.0, 0.2);
  EXPECT_NEAR(std::atof(rig.grids[1][1].c_str()), 0.0, 0.2);
  const auto want = rig.truePair();
  EXPECT_NEAR(rig.storedHome(90), want[0], 1e-6);
  EXPECT_NEAR(rig.storedHome(124), want[1], 1e-6);
  const std::string cfg = vorn::testing::TempDir::read(rig.cfgPath);
  EXPECT_NEAR(configValue(cfg, AimConfigKey(18)), rig.truth[18], 1e-6);
}

}  // namespace
