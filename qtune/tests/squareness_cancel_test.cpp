// The squareness procedure's two ways out after a station's result: Cancel in the Z deviation
// dialog ends the run after the interim-test report; Cancel in the result dialog saves nothing
// but still writes the compensation report.
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/squareness_rig.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace vorn::qtune;
using namespace qtunetest;
using vorn::testing::TempDir;

TEST_F(SquarenessRun, CancelInTheZDeviationDialogEndsAfterTheInterimReport) {
  const std::string cfgBefore = TempDir::read(rig.dir.file("S10234.cfg"));
  CSquarenessDlg dlg;
  script(dlg, true, false);
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.drv.pendingSteps(), 0u);
  EXPECT_EQ(scene->planStop(), 18);  // two stations measured
  EXPECT_EQ(dlg.steps().current(), 38);
  qtunetest::DbReader db(dbPath);
  EXPECT_EQ(db.rows("SELECT ID FROM SQ_IT").size(), 1u);
  EXPECT_EQ(db.rows("SELECT ID FROM SQ_Comp").size(), 0u);
  int number = 0;
  EXPECT_EQ(resultLine(TempDir::read(rig.dir.file(kSqItFile)), &number).size(), 80u);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.file(kSqCompFile)));
  EXPECT_EQ(TempDir::read(rig.dir.file("S10234.cfg")), cfgBefore);
  EXPECT_NE(zMessage, 0u);
}

TEST_F(SquarenessRun, CancelInTheResultDialogSavesNothingButReports) {
  const std::string cfgBefore = TempDir::read(rig.dir.file("S10234.cfg"));
  CSquarenessDlg dlg;
  script(dlg, false, true);
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_FALSE(rig.drv.dialog(215).valid());
  EXPECT_EQ(TempDir::read(rig.dir.file("S10234.cfg")), cfgBefore);
  EXPECT_EQ(scene->saves(), 0);
  const SquarenessResults& r = dlg.results();
  EXPECT_NEAR(r.elrxAfter - r.elrxBefore, kD, 1e-7);
  // The dialog's parameter copy takes the new set all the same.
  EXPECT_DOUBLE_EQ(dlg.aim()[6], r.elrxAfter);
  qtunetest::DbReader db(dbPath);
  EXPECT_EQ(db.rows("SELECT ID FROM SQ_Comp").size(), 1u);
  int number = 0;
  EXPECT_EQ(resultLine(TempDir::read(rig.dir.file(kSqCompFile)), &number).size(), 75u);
}

}  // namespace
