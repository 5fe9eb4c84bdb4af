// The interim test's room for positions: free pointing measures up to 50 positions; after the
// 50th, Measure is refused and Finish still ends the test with all 50.
#include <gtest/gtest.h>

#include "support/it_rig.h"

namespace {

using namespace vorn::qtune;
using namespace vorn::qtune::itid;
using qtunetest::ItRig;
using vorn::ui::DialogView;

TEST(InterimTestCap, MeasureIsRefusedAfterThe50thPositionAndFinishKeepsThemAll) {
  ItRig rig("[Pointing]\nUserAllPoint=1\n");
  gVerticalMount = 1;
  rig.drv.setStepTimeout(600000);
  CInterimTestDlg dlg(0);
  // The operator holds the target at one place; each Measure takes a position there.
  rig.drv.onWhen(150, [](DialogView& d) { return d.stringId(kBanner) == 61213; },
                 [&rig](DialogView&) { rig.room->carryToNominal(4, 20, 95, 2.0); });
  for (int k = 0; k < kItMaxPositions; ++k)
    rig.drv.onWhen(150, [&dlg, k](DialogView& d) {
      return dlg.positionsMeasured() == k && d.enabled(kMeasure) && d.stringId(kBanner) == 61213 &&
             d.text(kLiveDist) == "4000";
    }, [](DialogView& d) { d.click(kMeasure); });
  rig.drv.answerBoxText("at most 50 positions", win::IDOK);
  rig.drv.answerBox(kStrAskStop, win::IDYES);
  rig.drv.onWhen(150, [&dlg](DialogView& d) { return dlg.positionsMeasured() == kItMaxPositions && d.enabled(kFinish); },
                 [](DialogView& d) {
                   EXPECT_FALSE(d.enabled(kMeasure));  // refused
                   d.click(kFinish);
                 });
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(dlg.positionsMeasured(), kItMaxPositions);
  EXPECT_EQ(dlg.results().size(), static_cast<size_t>(kItMaxPositions));
  EXPECT_TRUE(dlg.testCompleted());
}

}  // namespace
