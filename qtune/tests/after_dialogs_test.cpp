// The interim test evaluated again after TAC and after routine aim compensation: raw files with
// known readings, the recomputed errors, the verdicts, LastTAC2, the restore of the previous
// configuration file and the bounds of the raw-file reading.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/report_db_oracle.h"
#include "support/sim_rig.h"
#include "vorn/qtune/after_dialogs.h"
#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/interim_test.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"

namespace {

using namespace vorn::qtune;
using qtunetest::SimRig;
using vorn::testing::TempDir;
using vorn::ui::DialogView;
using Aim = std::array<double, 67>;

class AfterTest : public ::testing::Test {
 protected:
  AfterTest() {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(rig.dir.path());
    ::setenv("VORN_PROGDIR", rig.dir.path().c_str(), 1);
    dbPath = rig.dir.file("Qtune.mdb");
    EXPECT_TRUE(qtunetest::makeReportDb(dbPath));
    writeCal("");
    gQtuneSettings.metricUnit = 1;
    gQtuneSettings.colorGrid = 1;
    ref = qtunetest::headModel();
  }
  ~AfterTest() override {
    ProcedureDialogHooks() = DialogHooks{};
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
    std::filesystem::current_path(old_);
    ::unsetenv("VORN_PROGDIR");
  }
  void writeCal(const std::string& more) {
    rig.dir.write("cal.ini", "[Gen]\nMetricUnit=1\nDatabasePath=" + dbPath + "\n" + more);
  }
  // Machine readings of a target {d, az, el} in both faces through aim (back in its own face).
  static std::pair<std::array<double, 3>, std::array<double, 3>> readings(double d, double az, double el,
                                                                        const Aim& aim) {
    double f[3] = {d, az, el}, b[3] = {d, az + M_PI, -el};
    MachFromTarget(f, aim.data());
    MachFromTarget(b, aim.data());
    return {{f[0], f[1], f[2]}, {b[0], b[1], b[2]}};
  }
  // "ITRaw.dat" with `pairs` pairs for each target, stored error `stored` (mm).
  void writeItRaw(const std::vector<std::array<double, 3>>& targets, int pairs, const Aim& aim, double stored) {
    FILE* f = std::fopen("ITRaw.dat", "w");
    std::fprintf(f, "01/01/26  10:00:00\nInterim Test Raw Data: \nNum ...\n%s\n", std::string(60, '-').c_str());
    for (size_t k = 0; k < targets.size(); ++k) {
      const auto [fr, bk] = readings(targets[k][0], targets[k][1], targets[k][2], aim);
      for (int i = 0; i < pairs; ++i) {
        std::fprintf(f, "%2d  %15.8f%15.8f%15.8f\n", static_cast<int>(k), fr[0], fr[1], fr[2]);
        std::fprintf(f, "    %15.8f%15.8f%15.8f%10.5f\n", bk[0], bk[1], bk[2], stored + i * 0.01);
      }
    }
    std::fclose(f);
  }
  void writeTacRaw(const Aim& aim) {
    FILE* f = std::fopen("TacRaw.dat", "w");
    for (const auto& t : std::vector<std::array<double, 3>>{{6, 0.3, 1.5}, {2, -1.0, 2.2}}) {
      const auto [fr, bk] = readings(t[0], t[1], t[2], aim);
      std::fprintf(f, "R   %15.8f%15.8f%15.8f\n", fr[0], fr[1], fr[2]);
      std::fprintf(f, "U   %15.8f%15.8f%15.8f%15.8f\n", bk[0], bk[1], bk[2], 0.02);
      std::fprintf(f, "\n");
      std::fprintf(f, "M   %15.8f%15.8f%15.8f\nU   %15.8f%15.8f%15.8f%15.8f\n\n", 1.0, 0.1, 1.5, 1.0, 3.2, -1.5, 9.0);
    }
    std::fclose(f);
  }

  SimRig rig;
  std::string dbPath;
  Aim ref{};

 private:
  std::filesystem::path old_;
};

const std::vector<std::array<double, 3>> kTargets = {{6, -1.2, 1.57}, {6, 0.4, 1.6}, {2, 0.1, 2.3}};

// Errors recomputed with the parameters the readings were made with vanish; LastTAC2 is written
// after a passed TAC2 only, never in TAC mode 1 nor after a failed test.
TEST_F(AfterTest, AfterTacRecomputesTheErrorsAndWritesLastTac2OnlyWhenPassed) {
  struct Case {
    int mode;
    bool good;
    bool lastTac2;
  };
  for (const Case c : {Case{1, true, false}, Case{2, true, true}, Case{2, false, false}}) {
    writeCal("");
    Aim made = ref;
    if (!c.good) made[0] += 2e-4;
    writeItRaw(kTargets, 2, made, 0.5);
    writeTacRaw(made);
    rig.drv.answerBox(61372, win::IDYES, 1);
    std::vector<std::string> tolTexts;
    rig.drv.on(CItAfterTacDlg::IDD, [&](DialogView& d) {
      auto g = d.grid(1068);
      for (int r = 0; r < g.GetRows(); ++r) tolTexts.push_back(g.GetTextMatrix(r, 4));
      d.click(1028);
    });
    CItAfterTacDlg dlg(ref.data(), 1, c.mode, 1);
    EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
    EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
    ASSERT_EQ(dlg.entries().size(), 5u);
    EXPECT_EQ(dlg.itCount(), 3);
    for (size_t k = 0; k < 5; ++k) {
      const AfterEntry& e = dlg.entries()[k];
      const double expected = TwoFaceError(e.front, e.back, ref.data()) * 1000.0;
      EXPECT_NEAR(e.after, expected, 1e-12);
      if (c.good) {
        EXPECT_LT(e.after, 1e-4) << k;
      } else {
        EXPECT_GT(e.after, 0.01) << k;
      }
      EXPECT_NEAR(e.before, k < 3 ? 0.505 : 0.02, 1e-12) << k;
    }
    EXPECT_EQ(dlg.passed(), c.good);
    // TAC rows carry the fixed tolerance whatever their distance.
    EXPECT_NE(std::find(tolTexts.begin(), tolTexts.end(), "    0.1270"), tolTexts.end());
    EXPECT_EQ(CalText(calkey::kLastTAC2).empty(), !c.lastTac2) << c.mode << c.good;
    const std::string bks = TempDir::read(rig.dir.file("ITBks.txt"));
    EXPECT_NE(bks.find("Interim Test Result (After TAC): \n"), std::string::npos);
    EXPECT_NE(bks.find("TAC backsight error (After TAC): \n"), std::string::npos);
  }
}

// A file of three pairs per position read while ITMeasureNumber is 2 keeps its positions;
// more than 50 entries are cut; an overlong token ends the reading without harm.
TEST_F(AfterTest, RawEntriesAreGroupedByPositionNumberAndBounded) {
  writeItRaw(kTargets, 3, ref, 0.3);
  std::vector<AfterEntry> e;
  bool cut = false;
  ASSERT_TRUE(ReadItRawEntries("ITRaw.dat", ref.data(), 1000.0, 50, e, &cut));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_NEAR(e[0].before, 0.31, 1e-12);  // (0.30 + 0.31 + 0.32) / 3
  EXPECT_FALSE(cut);

  std::vector<std::array<double, 3>> many(60, {6, 0.2, 1.5});
  writeItRaw(many, 2, ref, 0.1);
  e.clear();
  ASSERT_TRUE(ReadItRawEntries("ITRaw.dat", ref.data(), 1000.0, 50, e, &cut));
  EXPECT_EQ(e.size(), 50u);
  EXPECT_TRUE(cut);

  writeItRaw(kTargets, 2, ref, 0.3);
  {
    std::ofstream add("ITRaw.dat", std::ios::app);
    add << " 3  " << std::string(100000, '7') << " 1 2\n    1 2 3 4\n";
  }
  e.clear();
  cut = false;
  ASSERT_TRUE(ReadItRawEntries("ITRaw.dat", ref.data(), 1000.0, 50, e, &cut));
  EXPECT_EQ(e.size(), 3u);
  // A position number beyond the integers ends the reading too (no fourth position).
  writeItRaw(kTargets, 2, ref, 0.3);
  {
    std::ofstream add("ITRaw.dat", std::ios::app);
    add << "1e300  1 2 3\n    1 2 3 4\n";
  }
  e.clear();
  ASSERT_TRUE(ReadItRawEntries("ITRaw.dat", ref.data(), 1000.0, 50, e, &cut));
  EXPECT_EQ(e.size(), 3u);
  EXPECT_FALSE(ReadItRawEntries("missing.dat", ref.data(), 1000.0, 50, e, &cut));
}

TEST_F(AfterTest, AfterTacWithoutTheTacRawFileSaysSo) {
  writeItRaw(kTargets, 2, ref, 0.5);
  rig.drv.answerBoxText("Fail to open 'TacRaw.dat'", win::IDOK);
  rig.drv.answerBox(61371, win::IDYES);
  rig.drv.on(CItAfterTacDlg::IDD, [](DialogView& d) { d.click(1073); });
  CItAfterTacDlg dlg(ref.data(), 1, 2, 1);
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  ASSERT_EQ(rig.drv.boxes().size(), 2u);
  EXPECT_EQ(rig.drv.boxes()[0].request.text, "Fail to open 'TacRaw.dat'");
  // The question is captioned with the program's name, not the layer's "Error".
  EXPECT_EQ(rig.drv.boxes()[1].request.textId, 61371u);
  EXPECT_EQ(rig.drv.boxes()[1].request.caption, "Qtune");
}

// After RAC: the reference loaded by a fresh login; the restore renames the backup over the
// configuration file only when the backup exists.
TEST_F(AfterTest, AfterRacEvaluatesWithTheLoadedModelAndRestoresOnlyFromABackup) {
  for (const bool withBackup : {true, false}) {
    writeCal(std::string("[TRACKER]\n") + kRestoreSerial + "=conf.cfg\n");
    rig.dir.write("conf.cfg", "new configuration\n");
    std::filesystem::remove(rig.dir.file("conf.cf0"));
    if (withBackup) rig.dir.write("conf.cf0", "old configuration\n");
    writeItRaw(kTargets, 2, ref, 0.5);
    rig.drv.answerBox(61305, win::IDYES);
    rig.drv.answerBoxText("does not exist", win::IDOK);
    unsigned restored = 0, verdict = 0;
    rig.drv.on(CItAfterRacDlg::IDD, [&](DialogView& d) {
      verdict = d.stringId(1067);
      d.click(1073);
    });
    rig.drv.on(CItAfterRacDlg::IDD, [&](DialogView& d) {
      restored = d.stringId(1070);
      d.click(1028);
    });
    CItAfterRacDlg dlg;
    EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
    ASSERT_EQ(dlg.entries().size(), 3u);
    for (const AfterEntry& e : dlg.entries()) {
      EXPECT_NEAR(e.before, 0.505, 1e-12);
      EXPECT_LT(e.after, 1e-4);
    }
    EXPECT_EQ(verdict, 61245u);
    if (withBackup) {
      EXPECT_EQ(TempDir::read(rig.dir.file("conf.cfg")), "old configuration\n");
      EXPECT_FALSE(std::filesystem::exists(rig.dir.file("conf.cf0")));
      EXPECT_EQ(restored, 61306u);
    } else {
      EXPECT_EQ(TempDir::read(rig.dir.file("conf.cfg")), "new configuration\n");
      EXPECT_EQ(restored, 0u);
    }
  }
}

}  // namespace
