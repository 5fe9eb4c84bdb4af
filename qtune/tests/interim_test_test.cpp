// The pointing interim test end to end: the dialog under the headless driver on the virtual
// clock against the simulated tracker standing in a room with injected aim errors; a scripted
// operator carries the target to each position the dialog shows. Each position's average is
// checked against the two-face error the true model gives through the reference model.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "simtcu/room.h"
#include "support/it_rig.h"
#include "support/sim_rig.h"
#include "support/report_db_oracle.h"
#include "vorn/qtune/after_dialogs.h"
#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/interim_test.h"
#include "vorn/qtune/it_result.h"
#include "vorn/qtune/tac_dialog.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"

namespace {

using namespace vorn::qtune;
using namespace vorn::qtune::itid;
using qtunetest::ItRig;
using qtunetest::kInjected;
using vorn::simtcu::RoomInstrument;
using vorn::ui::DialogView;
using Aim = std::array<double, 67>;

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct MountCase {
  int vertical;
  int n;
};

class InterimTestRun : public ::testing::TestWithParam<MountCase> {};

TEST_P(InterimTestRun, AveragesEqualTheTwoFaceErrorOfTheTruthAndTheFilesParseBack) {
  const MountCase c = GetParam();
  ItRig rig("[Pointing]\nITMeasureNumber=" + std::to_string(c.n) + "\n");
  gVerticalMount = c.vertical;
  std::ofstream("ITBks.txt") << "old result\n";
  CInterimTestDlg dlg(2);
  for (int k = 0; k < 4; ++k) rig.carryStep();
  rig.finishInFreePointing(dlg);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  ASSERT_TRUE(dlg.testCompleted());
  ASSERT_EQ(dlg.results().size(), 4u);
  ASSERT_EQ(rig.carried.size(), 4u);
  bool passed = true;
  for (size_t k = 0; k < 4; ++k) {
    const double expected = rig.twoFaceError(rig.carried[k]);
    EXPECT_NEAR(dlg.results()[k].average, expected, 1e-9) << k;
    EXPECT_GT(expected, 1e-6) << k;  // the injected errors show
    if (dlg.results()[k].average > TransverseTolerance(dlg.results()[k].front[0])) passed = false;
  }
  EXPECT_EQ(dlg.passed(), passed);
  EXPECT_EQ(dlg.state(), 9);  // free pointing after the Low list
  EXPECT_EQ(vorn::testing::TempDir::read(rig.dir.file("ITBks0.txt")), "old result\n");
  EXPECT_FALSE(std::filesystem::exists("ITRaw0.dat"));
  const auto bks = lines("ITBks.txt");
  ASSERT_EQ(bks.size(), 4u + 4u * static_cast<size_t>(c.n));
  EXPECT_EQ(bks[1], "Interim Test Result: ");
  EXPECT_EQ(bks[3], std::string(66, '-'));
  const auto raw = lines("ITRaw.dat");
  ASSERT_EQ(raw.size(), 4u + 8u * static_cast<size_t>(c.n));
  EXPECT_EQ(raw[1], "Interim Test Raw Data: ");
  for (int k = 0; k < 4; ++k) {
    double sum = 0;
    for (int i = 0; i < c.n; ++i) {
      const size_t at = 4 + static_cast<size_t>(2 * (k * c.n + i));
      int num = -1;
      double fd, fa, fe, bd, ba, be, e;
      ASSERT_EQ(std::sscanf(raw[at].c_str(), "%d %lf %lf %lf", &num, &fd, &fa, &fe), 4) << raw[at];
      ASSERT_EQ(std::sscanf(raw[at + 1].c_str(), "%lf %lf %lf %lf", &bd, &ba, &be, &e), 4) << raw[at + 1];
      EXPECT_EQ(num, k);
      // The machine readings of the file through the reference model give the error again.
      double f[3] = {fd, fa, fe}, b[3] = {bd, ba, be};
      TargetFromMach(f, rig.reference.data());
      TargetFromMach(b, rig.reference.data());
      double dT = f[1] - b[1];
      if (dT > M_PI) dT -= 2 * M_PI;
      if (dT < -M_PI) dT += 2 * M_PI;
      EXPECT_NEAR(std::hypot(dT, f[2] - b[2]) * f[0] * 1000.0, e, 1.5e-4);  // 1e-8 rad at 6 m
      sum += e;
    }
    EXPECT_NEAR(sum / c.n / 1000.0, dlg.results()[static_cast<size_t>(k)].average, 1e-8);  // 5 decimals of mm
  }
  EXPECT_FALSE(gTrackerLink.loggedIn());
}

std::array<double, 3> radial(double az, double zen, double length) {
  const auto u = RoomInstrument::nominalPoint(1.0, az, zen);
  return {u[0] * length, u[1] * length, u[2] * length};
}

int seen(const ItRig& rig, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : rig.tcu.log())
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

// A back face 2 mm or less from the first front face passes; more fails the position, which
// is offered again after homing.
TEST(InterimTest, TheTwoMillimetreBackFaceRule) {
  for (const double bump : {0.0019, 0.0021}) {
    ItRig rig("");
    gVerticalMount = 1;
    CInterimTestDlg dlg(2);
    rig.room->bumpOnBacksight(radial(-90, 90, bump), 1);
    const bool fails = bump > 0.002;
    for (int k = 0; k < (fails ? 5 : 4); ++k) rig.carryStep();
    rig.finishInFreePointing(dlg);
    EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
    EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
    EXPECT_EQ(dlg.results().size(), 4u) << bump;
    EXPECT_EQ(rig.carried.size(), fails ? 5u : 4u) << bump;
    EXPECT_EQ(seen(rig, "backsight"), fails ? 17 : 16) << bump;
  }
}

// A StableSamples beyond the stability buffer is cut to it with a box shown once.
TEST(InterimTest, StableSamplesIsCutToTheBufferWithOneBox) {
  for (int run = 0; run < 2; ++run) {
    ItRig rig("[Pointing]\nStableSamples=100000\n");
    rig.drv.answerBoxText("StableSamples", win::IDOK);
    rig.drv.answerBox(kStrAskStop, win::IDYES);
    rig.drv.onWhen(150, [](DialogView& d) { return d.stringId(kBanner) == 61213; }, [](DialogView& d) { d.close(); });
    CInterimTestDlg dlg(2);
    EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
    int shown = 0;
    for (const auto& b : rig.drv.boxes())
      if (b.request.text.find("StableSamples") != std::string::npos) ++shown;
    EXPECT_EQ(shown, run == 0 ? 1 : 0);
  }
}

// User lists: every Low and High entry is offered in turn, then free pointing.
TEST(InterimTest, UserListsWalkEveryLowAndHighEntry) {
  ItRig rig("[Pointing]\nDefaultIT=0\n[USER_IT]\nHor1=6 0 90\nLow1=2 0 135\n"
            "Low2=2 30 135\nHigh1=3 0 45\n");
  gVerticalMount = 1;
  CInterimTestDlg dlg(2);
  for (int k = 0; k < 4; ++k) rig.carryStep();
  rig.finishInFreePointing(dlg);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  ASSERT_EQ(rig.carried.size(), 4u);
  const std::array<std::array<double, 3>, 4> order = {
      RoomInstrument::nominalPoint(6, 0, 90), RoomInstrument::nominalPoint(2, 0, 135),
      RoomInstrument::nominalPoint(2, 30, 135), RoomInstrument::nominalPoint(3, 0, 45)};
  for (size_t k = 0; k < 4; ++k)
    for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(rig.carried[k][j], order[k][j], 1e-9) << k;
  EXPECT_EQ(dlg.results().size(), 4u);
  EXPECT_EQ(dlg.state(), 9);
}

// A controller model that differs from the reference shows the model-difference box; the test
// goes on.
TEST(InterimTest, AModelDifferenceIsShownAndTheTestGoesOn) {
  ItRig rig("");
  gVerticalMount = 1;
  // Once logged in (the login loads the reference), the controller's own model is changed.
  rig.drv.onWhen(150, [](DialogView& d) { return d.stringId(kBanner) == 61213; }, [&rig](DialogView&) {
    rig.tcu.setParam(292, vorn::simtcu::Param::ofDouble(rig.tcu.param(292)->asDouble() + 2e-5));
  });
  gQtuneSettings.mithCheck = 1;
  gQtuneSettings.mithThreshold = 1e-6;
  rig.drv.answerBoxText("Qtune has detected a model difference of ", win::IDOK);
  CInterimTestDlg dlg(2);
  for (int k = 0; k < 4; ++k) rig.carryStep();
  rig.finishInFreePointing(dlg);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(dlg.results().size(), 4u);
  int shown = 0;
  for (const auto& b : rig.drv.boxes())
    if (b.request.text.find("micrometers.") != std::string::npos) ++shown;
  EXPECT_GT(shown, 0);
}

// From a failed test, follow-up 2 runs the TAC (mode 2) and the after-TAC dialog evaluates the
// test's raw file and the TAC's records with the new parameters.
TEST(InterimTest, AFailedTestGoesOnToTheTacAndIsEvaluatedAgainWithItsParameters) {
  ItRig rig("");
  const std::string db = rig.dir.file("Qtune.mdb");
  ASSERT_TRUE(qtunetest::makeReportDb(db));
  rig.dir.write("cal.ini", "[Gen]\nMetricUnit=1\nDatabasePath=" + db + "\n");
  ::setenv("VORN_PROGDIR", rig.dir.path().c_str(), 1);
  gVerticalMount = 1;
  // The interim test: four positions, then Finish in free pointing; the result: continue.
  rig.drv.answerBox(kStrAskStop, win::IDYES, 1);
  for (int k = 0; k < 4; ++k) rig.carryStep();
  rig.drv.onWhen(150, [](DialogView& d) { return d.text(kTargetAz) == "*" && d.stringId(kBanner) == 61213; },
                 [](DialogView& d) { d.click(kFinish); });
  bool itPassed = true;
  rig.drv.on(CItResultDlg::IDD, [&](DialogView& d) {
    itPassed = d.stringId(1067) == 61227;
    d.click(1025);
  });
  // The TAC: the operator carries the target to each nominal and presses Continue for the mirror.
  using namespace vorn::qtune::tacid;
  auto tacNominal = [](const DialogView& d) {
    return std::array<double, 3>{std::atof(d.text(kNominalDist).c_str()) / 1000.0,
                                 std::atof(d.text(kNominalAz).c_str()), std::atof(d.text(kNominalZen).c_str())};
  };
  for (char k : std::string("RRRRRMRRRMRRR")) {
    if (k == 'M') {
      rig.drv.onWhen(131, [](DialogView& d) { return d.enabled(kContinue); },
                     [](DialogView& d) { d.click(kContinue); });
      continue;
    }
    rig.drv.onWhen(
        131,
        [&rig, tacNominal](DialogView& d) {
          const unsigned b = d.stringId(tacid::kBanner);
          if (b != 61213 && b != 61214) return false;
          const auto n = tacNominal(d);
          const auto p = RoomInstrument::nominalPoint(n[0], n[1], n[2]), h = rig.room->destination();
          return std::hypot(p[0] - h[0], p[1] - h[1], p[2] - h[2]) > 0.01;
        },
        [&rig, tacNominal](DialogView& d) {
          const auto n = tacNominal(d);
          rig.room->carryToNominal(n[0], n[1], n[2], 3.0);
        });
  }
  Aim fitted{};
  std::vector<AfterEntry> entries;
  int itCount = -1, tacMode = -1;
  bool afterPassed = false;
  AfterTacSeam() = [&](win::CWnd* parent, const double* aim, int it, int mode, int metric) {
    std::copy(aim, aim + 67, fitted.begin());
    CItAfterTacDlg after(aim, it, mode, metric, parent);
    const win::INT_PTR r = after.DoModal();
    entries = after.entries();
    itCount = after.itCount();
    afterPassed = after.passed();
    tacMode = mode;
    return r;
  };
  rig.drv.answerBox(61372, win::IDYES, 1);
  rig.drv.on(CItAfterTacDlg::IDD, [](DialogView& d) { d.click(1028); });
  RunInterimTest(nullptr, 2);
  AfterTacSeam() = nullptr;
  ::unsetenv("VORN_PROGDIR");
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_FALSE(itPassed);
  EXPECT_EQ(tacMode, 0);
  for (auto [i, e] : kInjected) EXPECT_NEAR(fitted[static_cast<size_t>(i)], rig.truth[static_cast<size_t>(i)], 1e-6) << i;
  ASSERT_EQ(itCount, 4);
  ASSERT_EQ(entries.size(), 4u + 11u);
  // An independent reading of both raw files, recomputed with the fitted parameters.
  std::vector<double> expected;
  {
    const auto raw = lines("ITRaw.dat");
    std::map<int, std::pair<double, int>> sums;
    for (size_t at = 4; at + 1 < raw.size(); at += 2) {
      int num;
      double f[3], b[3], e;
      ASSERT_EQ(std::sscanf(raw[at].c_str(), "%d %lf %lf %lf", &num, &f[0], &f[1], &f[2]), 4);
      ASSERT_EQ(std::sscanf(raw[at + 1].c_str(), "%lf %lf %lf %lf", &b[0], &b[1], &b[2], &e), 4);
      TargetFromMach(f, fitted.data());
      TargetFromMach(b, fitted.data());
      double dT = f[1] - b[1];
      if (dT > M_PI) dT -= 2 * M_PI;
      if (dT < -M_PI) dT += 2 * M_PI;
      sums[num].first += std::hypot(dT, f[2] - b[2]) * f[0] * 1000.0;
      sums[num].second += 1;
    }
    for (auto& [num, s] : sums) expected.push_back(s.first / s.second);
    const auto tac = lines("TacRaw.dat");
    for (size_t at = 0; at + 1 < tac.size(); at += 3) {
      char tag[8];
      double f[3], b[3], e;
      ASSERT_EQ(std::sscanf(tac[at].c_str(), "%7s %lf %lf %lf", tag, &f[0], &f[1], &f[2]), 4);
      ASSERT_EQ(std::sscanf(tac[at + 1].c_str(), "%*s %lf %lf %lf %lf", &b[0], &b[1], &b[2], &e), 4);
      if (std::string(tag) != "R") continue;
      TargetFromMach(f, fitted.data());
      TargetFromMach(b, fitted.data());
      double dT = f[1] - b[1];
      if (dT > M_PI) dT -= 2 * M_PI;
      if (dT < -M_PI) dT += 2 * M_PI;
      expected.push_back(std::hypot(dT, f[2] - b[2]) * f[0] * 1000.0);
    }
  }
  ASSERT_EQ(expected.size(), entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    EXPECT_NEAR(entries[k].after, expected[k], 1e-9) << k;
    if (k >= 4) {
      EXPECT_LT(entries[k].after, 0.127) << k;  // TAC entries meet 0.000127 m
    }
  }
  EXPECT_TRUE(afterPassed);
  EXPECT_FALSE(CalText(calkey::kLastTAC2).empty());  // a passed TAC, mode 0
  qtunetest::DbReader reader(db);
  EXPECT_EQ(reader.rows("SELECT * FROM [Common]").size(), 2u);  // the interim test and the compensation
}

INSTANTIATE_TEST_SUITE_P(Mounts, InterimTestRun,
                         ::testing::Values(MountCase{1, 2}, MountCase{0, 2}, MountCase{1, 3}, MountCase{0, 3}));

TEST(InterimTestSettings, OnlyTwoOrThreeMeasurementsAreUsed) {
  struct Case {
    const char* value;
    int expected;
    bool box;
  };
  for (const Case& c : {Case{"1", 2, true}, Case{"0", 2, true}, Case{"4", 2, true}, Case{"2", 2, false},
                        Case{"3", 3, false}}) {
    ItRig rig(std::string("[Pointing]\nITMeasureNumber=") + c.value + "\n");
    rig.drv.answerBoxText("Invalid ITMeasureNumber detected.", win::IDOK);
    EXPECT_EQ(ReadItMeasureNumber(nullptr), c.expected) << c.value;
    EXPECT_EQ(rig.drv.boxes().size(), c.box ? 1u : 0u) << c.value;
  }
}

TEST(InterimTestSettings, UserListsAreTheirFirstKeysAndBuiltInListsFollowTheMount) {
  ItRig rig("[Pointing]\nDefaultIT=0\n[USER_IT]\nHor1=5 10 90\nHor2=4 20 80\nLow1=2 0 120\n"
            "[SIDE_USER_IT]\nHor1=3 0 50\n");
  ItLists v = ReadItLists(1, 0);
  ASSERT_EQ(v.hor.size(), 2u);
  EXPECT_EQ(v.hor[1], (ItNominal{4, 20, 80}));
  EXPECT_EQ(v.low.size(), 1u);
  EXPECT_TRUE(v.high.empty());
  ItLists s = ReadItLists(0, 0);
  EXPECT_EQ(s.hor.size(), 1u);
  EXPECT_TRUE(s.low.empty());
  rig.dir.write("cal.ini", "[Gen]\nMetricUnit=1\n");
  EXPECT_EQ(ReadItLists(0, 0).hor.front(), (ItNominal{6, 0, 40}));
  EXPECT_EQ(ReadItLists(1, 0).low.front(), (ItNominal{2, 0, 135}));
  EXPECT_EQ(ReadItLists(1, 1).hor.size(), 0u);  // user positions asked for, none in cal.ini
}

}  // namespace
