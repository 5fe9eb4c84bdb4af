// The squareness procedure run whole under the headless driver on the virtual clock, against the
// simulated controller in the squareness room: the tracker at stations 1, 2 and 3, the operator
// carrying the target into each nest when a step starts watching it, and a head whose true ELRX
// and AXNS differ from the stored model by +d and -d. The oracle is the injected d.
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/squareness_rig.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/squareness.h"
#include "vorn/qtune/squareness_dialogs.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace vorn::qtune;
using namespace qtunetest;
using vorn::testing::TempDir;

TEST_F(SquarenessRun, RecoversTheInjectedSquarenessAndSavesAndReports) {
  CSquarenessDlg dlg;
  // The picture while nest 3 is read at station 2: that nest and station framed in green, the
  // labels inked, in both variants.
  auto atNest3 = [&dlg] { return dlg.steps().step(dlg.steps().current()).message == 0x47D && dlg.steps().Station() == 1 && dlg.steps().Nest() == 2; };
  struct Seen {
    bool nest = false, station = false, other = true, frame = false;
    int ink[4] = {};
  } seen[2];
  auto look = [this](DialogView& d, int variant, Seen& s) {
    Pixels px(d.hwnd());
    s.nest = px.green(SquarenessNestRect(variant, 2));
    s.station = px.green(SquarenessStationRect(variant, 1));
    s.other = px.green(SquarenessNestRect(variant, 0)) || px.green(SquarenessStationRect(variant, 0));
    s.frame = px.at(kPictureX, kPictureY + 100) == 14608367u;
    for (int k = 0; k < 4; ++k) s.ink[k] = px.inked(SquarenessLabelRect(variant, k));
    EXPECT_TRUE(d.savePng(rig.dir.file("squareness" + std::to_string(variant) + ".png")));
  };
  script(dlg, false, false, [&](int station) {
    if (station != 1) return;
    rig.drv.onWhen(CSquarenessDlg::IDD, [&](DialogView&) { return atNest3(); }, [&](DialogView& d) {
      look(d, 1, seen[1]);
      d.change(sqid::kVariant0);
    });
    rig.drv.onWhen(CSquarenessDlg::IDD, [&](DialogView&) { return atNest3() && dlg.variant() == 0; },
                   [&](DialogView& d) {
                     EXPECT_EQ(d.value(sqid::kVariant1), 0.0);
                     look(d, 0, seen[0]);
                   });
  });
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.drv.pendingSteps(), 0u);
  EXPECT_EQ(scene->planStop(), 27);
  for (int v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(seen[v].nest);
    EXPECT_TRUE(seen[v].station);
    EXPECT_FALSE(seen[v].other);
    EXPECT_TRUE(seen[v].frame);
    for (int k = 0; k < 4; ++k) EXPECT_GT(seen[v].ink[k], 5) << k;
  }
  const SquarenessResults& r = dlg.results();
  // The fitted pair.
  EXPECT_NEAR(r.elrxAfter - r.elrxBefore, kD, 1e-7);
  EXPECT_NEAR(r.axnsAfter - r.axnsBefore, -kD, 1e-7);
  EXPECT_DOUBLE_EQ(r.elrxBefore, qtunetest::headModel()[6]);
  EXPECT_DOUBLE_EQ(r.axnsBefore, qtunetest::headModel()[19]);
  for (int p = 0; p < 5; ++p) {
    EXPECT_LT(std::fabs(r.dev[5 + p].z), 1e-6) << p;
    EXPECT_LT(std::fabs(r.dev[15 + p].z), 1e-6) << p;
  }
  double before = 0;
  for (int p = 0; p < 5; ++p) before = std::max(before, std::fabs(r.dev[10 + p].z));
  EXPECT_GT(before, 5e-6);
  EXPECT_TRUE(r.compPass);
  EXPECT_EQ(resultMessage, 61402u);
  EXPECT_EQ(resultFocus, 1050);
  EXPECT_EQ(elrxRow, "ELRX");
  EXPECT_EQ(stationLabels, (std::vector<std::string>{vorn::ui::LoadStr(61379), vorn::ui::LoadStr(61379),
                                                      vorn::ui::LoadStr(61378)}));
  // The closing check wrote the new set into the configuration file.
  const std::string cfg = TempDir::read(rig.dir.file("S10234.cfg"));
  EXPECT_NE(dlg.aim()[6], qtunetest::headModel()[6]);
  EXPECT_DOUBLE_EQ(dlg.aim()[6], r.elrxAfter);
  EXPECT_DOUBLE_EQ(dlg.aim()[19], r.axnsAfter);
  EXPECT_EQ(rig.drv.dialog(215).valid(), false);
  EXPECT_NE(cfg.find(AimConfigKey(6)), std::string::npos);
  EXPECT_NEAR(configValue(cfg, AimConfigKey(6)), r.elrxAfter, 1e-10);
  EXPECT_NEAR(configValue(cfg, AimConfigKey(19)), r.axnsAfter, 1e-10);
  EXPECT_GT(scene->saves(), 0);  // the controller saved the new model too
  // The stored points: nest 1 of station 1 lies 1.5 m ahead and 1.5 m below.
  EXPECT_NEAR(r.store[0][0][0], 1.5, 1e-3);
  EXPECT_NEAR(r.store[0][0][2], -1.5, 1e-3);
  // The reports: 80 and 75 values, in the record's order.
  qtunetest::DbReader db(dbPath);
  const auto it = db.rows("SELECT * FROM SQ_IT");
  ASSERT_EQ(it.size(), 1u);
  int number = 0;
  const std::vector<double> itLine = resultLine(TempDir::read(rig.dir.file(kSqItFile)), &number);
  ASSERT_EQ(itLine.size(), 80u);
  ASSERT_EQ(it[0].size(), 81u);
  EXPECT_EQ(std::to_string(number), it[0][0]);
  const std::vector<double> itWant = SqItValues(r);
  for (size_t i = 0; i < 80; ++i) {
    EXPECT_NEAR(itLine[i], std::stod(it[0][i + 1]), std::fabs(itLine[i]) * 1e-6 + 1e-15) << i;
    EXPECT_NEAR(itLine[i], itWant[i], std::fabs(itWant[i]) * 1e-6 + 1e-15) << i;
  }
  EXPECT_NEAR(itLine[2], r.dev[0].z, std::fabs(r.dev[0].z) * 1e-6);     // P1z
  EXPECT_NEAR(itLine[15], r.zTol[0], r.zTol[0] * 1e-6);     // T1
  EXPECT_NEAR(itLine[20], r.store[0][0][0], 1e-5);  // P1xf
  EXPECT_NEAR(itLine[65], r.store[1][0][3], 1e-5);  // Q1xb
  const auto comp = db.rows("SELECT * FROM SQ_Comp");
  ASSERT_EQ(comp.size(), 1u);
  const std::vector<double> compLine = resultLine(TempDir::read(rig.dir.file(kSqCompFile)), &number);
  ASSERT_EQ(compLine.size(), 75u);
  ASSERT_EQ(comp[0].size(), 76u);
  EXPECT_EQ(std::to_string(number), comp[0][0]);
  for (size_t i = 0; i < 75; ++i) EXPECT_NEAR(compLine[i], std::stod(comp[0][i + 1]), std::fabs(compLine[i]) * 1e-6 + 1e-15) << i;
  EXPECT_NEAR(compLine[2], r.dev[10].z, std::fabs(r.dev[10].z) * 1e-6);   // P1zBefore: set B, old parameters
  EXPECT_NEAR(compLine[17], r.dev[15].z, 1e-12);  // P1zAfter
  EXPECT_NEAR(compLine[32], r.dev[5].z, 1e-12);   // T1zAfter: set A, new parameters
  EXPECT_NEAR(compLine[45], r.store[2][0][0], 1e-4);  // P1xf of station 3
  const auto common = db.rows("SELECT Procedure FROM Common ORDER BY ID");
  ASSERT_EQ(common.size(), 2u);
  EXPECT_EQ(common[0][0], "Squareness Interim Test");
  EXPECT_EQ(common[1][0], "Squareness Compensation");
}

}  // namespace

namespace {

using namespace vorn::qtune;
using namespace qtunetest;
using vorn::testing::TempDir;

// Readings that fail while the target stays held: in the two-face reading the attempt fails
// (no zero point is stored), and a failed closure reading fails the closure, so the station's
// set is measured again from the home step before its readings.
TEST_F(SquarenessRun, FailedReadsWithTheTargetHeldAreFailures) {
  const int height[2] = {0, 1};
  std::vector<SquarenessScene::Stop> plan;
  for (int s = 0; s < 2; ++s) {
    plan.insert(plan.end(), {height[s], 0, 3, 0, 1, 2, 3, 4, SquarenessScene::kHome});
    if (s == 0) plan.insert(plan.end(), {0, 1, 2, 3, 4, SquarenessScene::kHome});
  }
  scene->setPlan(plan);
  CSquarenessDlg dlg;
  int refused = 0;
  double nest2[6] = {};
  auto refuseNext = [this, &refused] {
    vorn::simtcu::Reply refuse = vorn::simtcu::Reply::refuse();
    refuse.uses = 1;
    rig.tcu.setReply("RETR", refuse);
    ++refused;
  };
  auto at = [&dlg](unsigned msg) { return dlg.steps().step(dlg.steps().current()).message == static_cast<int>(msg); };
  script(dlg, true, false, [&](int station) {
    if (station != 0) return;
    // While the target is carried to nest 2 of station 1, the next retrieval (the two-face
    // reading's first single reading) is refused; later, on the way home, the closure's.
    rig.drv.onWhen(
        CSquarenessDlg::IDD, [&](DialogView&) { return at(0x47D) && scene->planStop() == 5; },
        [&](DialogView&) { refuseNext(); });
    rig.drv.onWhen(
        CSquarenessDlg::IDD, [&](DialogView&) { return at(0x482) && scene->planStop() == 9; },
        [&](DialogView&) {
          std::copy(dlg.results().store[0][1], dlg.results().store[0][1] + 6, nest2);
          refuseNext();
        });
  });
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_EQ(refused, 2);
  // Nest 2 (7.5 m out, 1.5 m down) in both faces, not a zero reading.
  for (int f = 0; f < 2; ++f) {
    EXPECT_NEAR(nest2[3 * f], 7.5, 1e-3) << f;
    EXPECT_NEAR(nest2[3 * f + 2], -1.5, 1e-3) << f;
  }
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.drv.pendingSteps(), 0u);
  EXPECT_EQ(scene->planStop(), static_cast<int>(plan.size()));
  EXPECT_EQ(dlg.steps().current(), 38);  // ended at the interim-test result
  // The second set is the one stored: nest 1 of station 1 still in place.
  EXPECT_NEAR(dlg.results().store[0][0][0], 1.5, 1e-3);
  int number = 0;
  EXPECT_EQ(resultLine(TempDir::read(rig.dir.file(kSqItFile)), &number).size(), 80u);
}

}  // namespace
