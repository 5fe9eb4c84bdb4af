// Branches of the R0 and axis-offset procedure's alignment against the simulated tracker in the
// R0 room, each run until the branch has shown itself and then ended with Escape.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "support/r0_rig.h"
#include "win/clock.h"

namespace {

using namespace qtunetest;

std::array<double, 3> polar(double r, double azimuthDeg, double z) {
  const double a = azimuthDeg * M_PI / 180.0;
  return {r * std::cos(a), r * std::sin(a), z};
}

bool escapeWhen(R0Rig& rig, std::function<bool()> ready) {
  bool done = false;
  rig.drv.onWhen(CR0Dlg::IDD, [ready](DialogView&) { return ready(); },
                 [&done](DialogView& d) {
                   done = true;
                   d.key(win::VK_ESCAPE);
                 });
  CR0Dlg dlg;
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_TRUE(gTrackerLink.IsIdle());  // Escape leaves no measurement running
  return done;
}

// A tracker 0.02 m beside the line passes: the alignment readings become the inside front set and
// the closure follows without the reference point.
TEST(R0Branches, TwoCentimetresBesideTheLinePasses) {
  vorn::simtcu::R0SceneLayout layout;
  layout.inside = {0.02, 0.0, 0.0, 0.0};
  R0Rig rig({}, layout);
  rig.scene->setPlan(R0Rig::sets(1));
  rig.chooseTarget(10);
  rig.alignmentContinue();
  int stopAtClosure = -1;
  EXPECT_TRUE(escapeWhen(rig, [&] {
    const DialogView d = rig.drv.dialog(CR0Dlg::IDD);
    if (d.stringId(r0id::kInstruction) != 61280u) return false;
    stopAtClosure = rig.scene->planStop();
    return true;
  }));
  EXPECT_EQ(stopAtClosure, 2);  // Point1 and Point2 read, no reference point
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(gR0Readings[t][kSlotInsideFront][k], gR0Readings[t][kSlotAlign][k]);
  EXPECT_EQ(gR0Readings[2][kSlotAlign][0], 0.0);
}

// 0.04 m beside the line the reference point is read; one off the perpendicular through the
// tracker (0.3 m along the line at 1.5 m across) gives 61281.
TEST(R0Branches, AReferencePointOffThePerpendicularIsRefused) {
  vorn::simtcu::R0SceneLayout layout;
  layout.inside = {0.04, 0.0, 0.0, 0.0};
  layout.reference = {1.5, 0.3, 0.03};
  R0Rig rig({}, layout);
  rig.scene->setPlan({{Spot::Point1}, {Spot::Point2}, {Spot::Reference}});
  rig.chooseTarget(10);
  rig.alignmentContinue();
  rig.drv.answerBox(61281, win::IDOK);
  EXPECT_TRUE(escapeWhen(rig, [&] {
    const auto ids = rig.drv.boxTextIds();
    return std::find(ids.begin(), ids.end(), 61281u) != ids.end();
  }));
  EXPECT_GT(gR0Readings[2][kSlotAlign][0], 1.4);  // the reference point was read
  EXPECT_EQ(rig.drv.dialog(CAlignmentDisplayDlg::IDD).valid(), false);
}

// Target 2 counts only between 140 and 220 degrees from target 1: at 150 degrees it is read, at
// 130 degrees the readings never count.
TEST(R0Branches, TargetTwoCountsAt150DegreesFromTargetOneNotAt130) {
  for (const double apart : {150.0, 130.0}) {
    SCOPED_TRACE(apart);
    vorn::simtcu::R0SceneLayout layout;
    layout.point2 = polar(3.0, 90.0 + apart, 0.0);
    R0Rig rig({}, layout);
    rig.scene->setPlan(R0Rig::sets(1));
    rig.chooseTarget(10);
    rig.alignmentContinue();
    uint64_t carriedAt = 0;
    EXPECT_TRUE(escapeWhen(rig, [&] {
      if (gR0Readings[1][kSlotAlign][0] != 0) return true;
      if (rig.scene->planStop() != 1 || !rig.scene->stopCarried()) return false;
      if (carriedAt == 0) carriedAt = vorn::clock::nowMs();
      return vorn::clock::nowMs() - carriedAt > 20000;  // far longer than 26 readings take
    }));
    EXPECT_EQ(gR0Readings[1][kSlotAlign][0] != 0, apart == 150.0);
    EXPECT_GT(gR0Readings[0][kSlotAlign][0], 2.0);
  }
}

}  // namespace
