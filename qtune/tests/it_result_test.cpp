// The interim test's result dialog and the procedure sequence: verdicts against the tolerance,
// the result-text copy, the report, and the RAC and TAC steps with their stand-ins.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/report_db_oracle.h"
#include "support/sim_rig.h"
#include "vorn/qtune/it_result.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"

namespace {

using namespace vorn::qtune;
using qtunetest::SimRig;
using vorn::testing::TempDir;
using vorn::ui::DialogView;

constexpr win::COLORREF kRed = 0x0000FF, kDarkGreen = 0x408000;

class ItResultTest : public ::testing::Test {
 protected:
  ItResultTest() {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(rig.dir.path());
    ::setenv("VORN_PROGDIR", rig.dir.path().c_str(), 1);
    dbPath = rig.dir.file("Qtune.mdb");
    EXPECT_TRUE(qtunetest::makeReportDb(dbPath));
    rig.dir.write("cal.ini", "[Gen]\nMetricUnit=1\nDatabasePath=" + dbPath + "\n");
    gQtuneSettings.metricUnit = 1;
    gQtuneSettings.colorGrid = 1;
  }
  ~ItResultTest() override {
    ProcedureDialogHooks() = DialogHooks{};
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
    std::filesystem::current_path(old_);
    ::unsetenv("VORN_PROGDIR");
  }
  int commonRows() {
    qtunetest::DbReader db(dbPath);
    return static_cast<int>(db.rows("SELECT * FROM [Common]").size());
  }

  SimRig rig;
  std::string dbPath;

 private:
  std::filesystem::path old_;
};

// An average equal to its tolerance shows "fail" in red; below it "pass" in green.
TEST_F(ItResultTest, AnAverageEqualToTheToleranceFailsItsRowAndContinueWritesTheReport) {
  std::vector<ItPosition> p(2);
  p[0].front = {6.0, 0.5, 1.5};
  p[0].average = TransverseTolerance(6.0);
  p[1].front = {2.0, 0.0, 2.0};
  p[1].average = TransverseTolerance(2.0) * 0.5;
  std::string verdict[2];
  win::COLORREF colour[2] = {};
  unsigned caption = 0;
  rig.drv.on(CItResultDlg::IDD, [&](DialogView& d) {
    auto g = d.grid(1068);
    for (int i = 0; i < 2; ++i) {
      verdict[i] = g.GetTextMatrix(i + 1, 6);
      colour[i] = g.GetCellBackColor(i + 1, 5);
    }
    caption = d.stringId(1028);
    d.click(1025);
  });
  CItResultDlg dlg(true, 2, 1, p);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(verdict[0], vorn::ui::LoadStr(61303));
  EXPECT_EQ(verdict[1], vorn::ui::LoadStr(61302));
  EXPECT_EQ(colour[0], kRed);
  EXPECT_EQ(colour[1], kDarkGreen);
  EXPECT_EQ(caption, 61304u);
  EXPECT_EQ(commonRows(), 1);
}

// The result text goes to the chosen file with the current time; a cancelled choice copies nothing.
TEST_F(ItResultTest, SaveCopiesTheResultTextStampedNow) {
  rig.dir.write("ITBks.txt", "result text\n");
  std::filesystem::create_directory(rig.dir.file("out"));
  const std::string target = rig.dir.file("out/copy.txt");
  timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ::utimensat(AT_FDCWD, rig.dir.file("ITBks.txt").c_str(), old, 0);
  rig.drv.answerFile(true, target, 1);
  rig.drv.answerFile(true, "", 1);
  rig.drv.on(CItResultDlg::IDD, [](DialogView& d) {
    d.click(1078);
    d.click(1078);
    d.click(1028);
  });
  CItResultDlg dlg(false, 2, 1, {});
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_EQ(TempDir::read(target), "result text\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtime) - static_cast<long long>(win::time())), 2);
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(rig.dir.path()));
  EXPECT_EQ(rig.drv.files().size(), 2u);
}

// The "azimuth_beam_tx" value of a configuration text (NaN when missing).
double beamTx(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string k, eq;
    double v;
    if (ls >> k >> eq >> v && k == "azimuth_beam_tx" && eq == "=") return v;
  }
  return std::nan("");
}

// Mode 3: IT, RAC; Qsight runs, the box, then the after-RAC dialog, and the sequence closes.
// Mode 1: IT, RAC, TAC; the TAC step follows with the RAC done. The stand-in Qsight writes
// "RacRaw.dat" and rewrites the configuration file with its known change, the old one kept.
TEST_F(ItResultTest, TheSequenceRunsRacThenTacByMode) {
  rig.dir.write("cal.ini", "[Gen]\nMetricUnit=1\nDatabasePath=" + dbPath + "\n[TRACKER]\nT7310A000001=conf.cfg\n");
  rig.dir.write("conf.cfg", "model = 7300\nazimuth_beam_tx = 0.0000200000\nrx = 0.0000100000\n");
  for (int mode : {3, 1}) {
    if (!std::filesystem::exists(rig.dir.file("Qsight")))
      std::filesystem::copy_file(QTUNE_QSIGHT_STUB, rig.dir.file("Qsight"));
    std::filesystem::remove(rig.dir.file("RacRaw.dat"));
    const std::string before = TempDir::read(rig.dir.file("conf.cfg"));
    int afterRac = 0;
    std::vector<std::array<int, 3>> tac;
    ProcedureDialogHooks().itAfterRac = [&](win::CWnd*) {
      ++afterRac;
      // Qsight runs by itself: its changed configuration file is its last piece of work.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::fabs(beamTx(TempDir::read(rig.dir.file("conf.cfg"))) - beamTx(before)) < 5e-6 &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return static_cast<win::INT_PTR>(win::IDCANCEL);
    };
    ProcedureDialogHooks().tac = [&](win::CWnd*, int m, int rac, int part) {
      tac.push_back({m, rac, part});
      return static_cast<win::INT_PTR>(win::IDOK);
    };
    rig.drv.answerBox(61307, win::IDOK, 1);
    std::string names[3], current;
    rig.drv.on(CProcedureSequenceDlg::IDD, [&](DialogView& d) {
      names[0] = d.text(1060), names[1] = d.text(1057), names[2] = d.text(1059);
      current = d.text(1064);
      d.click(1027);
    });
    if (mode == 1) rig.drv.on(CProcedureSequenceDlg::IDD, [](DialogView& d) { d.click(1027); });
    CProcedureSequenceDlg dlg(mode, nullptr);
    EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
    EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
    EXPECT_EQ(names[0], "IT");
    EXPECT_EQ(names[1], "RAC");
    EXPECT_EQ(names[2], mode == 1 ? "TAC" : "");
    EXPECT_EQ(current, "RAC");
    EXPECT_EQ(afterRac, 1);
    EXPECT_EQ(TempDir::read(rig.dir.file("conf.cf0")), before);
    const std::string after = TempDir::read(rig.dir.file("conf.cfg"));
    EXPECT_NEAR(beamTx(after), beamTx(before) + 1e-5, 1e-12);
    EXPECT_NE(after.find("rx = 0.0000100000\n"), std::string::npos);
    const std::string rac = TempDir::read(rig.dir.file("RacRaw.dat"));
    EXPECT_EQ(rac.rfind("RAC backsight pairs, count: 30\n", 0), 0u);
    EXPECT_EQ(std::count(rac.begin(), rac.end(), '\n'), 2 + 30 + 9 + 2);
    if (mode == 1) {
      ASSERT_EQ(tac.size(), 1u);
      EXPECT_EQ(tac[0], (std::array<int, 3>{1, 1, 0}));
    } else {
      EXPECT_TRUE(tac.empty());
    }
  }
}

}  // namespace
