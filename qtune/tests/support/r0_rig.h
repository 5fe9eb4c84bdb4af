// The R0 rig: the simulated tracker in the R0 room with a known axis-offset error in the head
// and a known R0 error in the controller's stored home distances, the reference model in the
// configuration file, English strings, a report database, and the operator's clicks.
#pragma once
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "simtcu/r0_scene.h"
#include "report_db_oracle.h"
#include "sim_rig.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/r0_dialog.h"
#include "vorn/qtune/r0_result.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"
#include "vorn_testing/temp_dir.h"
#include "win/quit.h"

namespace qtunetest {

using namespace vorn::qtune;
using vorn::simtcu::R0Scene;
using vorn::ui::DialogView;
using Spot = R0Scene::Spot;

inline constexpr double kHomeZenith = 115.0 * M_PI / 180.0;  // the home nest below the horizon

inline int takeQuitCode() {
  int code = -1;
  if (!vorn::quitPending(&code)) return -1;
  vorn::quitClear();
  return code;
}

// The value of a key in a configuration file ("key = value"), NaN when missing.
inline double configValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string k, eq;
    double v;
    if (ls >> k >> eq >> v && k == key && eq == "=") return v;
  }
  return std::nan("");
}

struct Injected {
  double axof = 0;  // the head's axis offset minus the reference model's
  double r0 = 0;    // the true home distance minus the stored one
};

class R0Rig {
 public:
  explicit R0Rig(Injected e, vorn::simtcu::R0SceneLayout layout = {}) : injected(e) {
    layout.carrySeconds = 1.0;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    if (qamModel != 7300) setModelGlobals(7300, nullptr);
    vorn::simtcu::InstrumentOptions o;
    o.storedPrm = qtunetest::headModel();
    o.truePrm = o.storedPrm;
    o.truePrm[18] += e.axof;
    o.modelStored = true;
    o.homeElevation = kHomeZenith;
    reference = o.storedPrm;
    truth = o.truePrm;
    scene = std::make_shared<R0Scene>(o, layout);
    scene->installScene(tcu);
    tcu.setHooks(scene);
    EXPECT_TRUE(tcu.start()) << tcu.error();
    ::setenv("VORN_TCU_PORT", std::to_string(tcu.port()).c_str(), 1);
    ::setenv("VORN_DATADIR", dir.path().c_str(), 1);  // the report database's default folder
    tcu.setParam(219, qtunetest::Param::ofInt(2 | (10 << 8) | ('A' << 24)));  // version 2.10
    // The stored pair of an earlier run with the reference model's axis offset, R0 off by e.r0.
    home = scene->trueHome();
    angle = M_PI - tcu.param(89)->asDouble() * kArcSecond;
    storedPair = {home[0] - e.r0, home[0] - e.r0 + 2 * std::sin(angle) * reference[18]};
    for (uint32_t id : {90u, 399u}) tcu.setParam(id, qtunetest::Param::ofDouble(storedPair[0] * 1e6));
    for (uint32_t id : {124u, 402u}) tcu.setParam(id, qtunetest::Param::ofDouble(storedPair[1] * 1e6));
    std::string cfg = "model = 7300 ; kinematic model\n";
    char line[160];
    for (int i = 0; i < kAimCount; ++i) {
      if (reference[static_cast<size_t>(i)] == 0.0) continue;
      std::snprintf(line, sizeof line, "%s = %.10f\n", AimConfigKey(i).c_str(), reference[static_cast<size_t>(i)]);
      cfg += line;
    }
    cfg += "level_scale = -0.05\nlevel_scale_coeffC = 0.0\nlevel_scale_tempC = 20.0\nlevel_resolution = 1.0\n";
    cfgPath = dir.write("S10234.cfg", cfg);
    dir.write("qlink.ini", "[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + cfgPath + "\n");
    ResetProgramState();
    gCalIniPath = dir.file("cal.ini");
    dir.write("cal.ini", "[Gen]\nMetricUnit=1\n[Pointing]\nColorGrid=1\n");
    gQtuneSettings.metricUnit = 1;
    gTrackerAddress = "127.0.0.1";
    dbPath = dir.file("Qtune.mdb");
    EXPECT_TRUE(qtunetest::makeReportDb(dbPath));
    vorn::clock::setGraceMs(10);
    drv.setStepTimeout(10 * 60 * 1000);  // virtual: a step that never comes fails in seconds
    strings = win::LoadLibrary(QTUNE_ENGLISH_LIB);
    EXPECT_NE(strings, nullptr) << vorn::ui::lastLoadError();
    win::AfxSetResourceHandle(strings);
    std::memset(gR0Readings, 0, sizeof gR0Readings);
  }
  ~R0Rig() {
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
    tcu.stop();
    win::AfxSetResourceHandle(nullptr);
    if (strings) win::FreeLibrary(strings);
    std::filesystem::current_path(old_);
    takeQuitCode();
  }

  static std::vector<R0Scene::Stop> sets(int n) {
    std::vector<R0Scene::Stop> plan;
    for (int i = 0; i < n; ++i)
      for (Spot s : {Spot::Point1, Spot::Point2, Spot::Home}) plan.push_back({s, false});
    return plan;
  }

  // --- the operator's clicks ---
  // The choice of the target kind (10: SMR_3_2, 20: SMR_1_2 after OK).
  void chooseTarget(int choice) {
    drv.on(CTargetChoiceDlg::IDD, [choice](DialogView& d) { d.click(choice == 20 ? 1031 : 1091); });
    if (choice == 20) drv.answerBox(61350, win::IDOK, 1);
  }
  static bool waitsForContinue(DialogView& d) {
    return d.enabled(r0id::kContinue) && d.stringId(r0id::kContinue) == 61285u && d.stringId(r0id::kInstruction) == 61346u;
  }
  // The tracker stands where it should: Continue.
  void alignmentContinue() {
    drv.onWhen(CR0Dlg::IDD, [](DialogView& d) { return waitsForContinue(d) && !d.visible(r0id::kOutsidePicture); },
               [](DialogView& d) { d.click(r0id::kContinue); });
  }
  // The outside station: the tracker carried beyond Point1, Continue twice.
  void outsideContinue(const vorn::simtcu::BasePlacement& where) {
    drv.onWhen(CR0Dlg::IDD, [](DialogView& d) { return waitsForContinue(d) && d.visible(r0id::kOutsidePicture); },
               [this, where](DialogView& d) {
                 scene->placeTracker(where);
                 d.click(r0id::kContinue);
               });
    drv.onWhen(CR0Dlg::IDD,
               [](DialogView& d) { return d.stringId(r0id::kInstruction) == 61233u && d.stringId(r0id::kStatus) == 61286u; },
               [](DialogView& d) { d.click(r0id::kContinue); });
  }
  // The result dialog: save, then the report (which ends it).
  void saveAndReport() {
    drv.on(CR0ResultDlg::IDD, [this](DialogView& d) {
      ++results;
      grids.push_back({d.grid(r0resid::kGrid).GetTextMatrix(1, 3), d.grid(r0resid::kGrid).GetTextMatrix(2, 3)});
      d.click(r0resid::kSave);
    });
    drv.onWhen(
        CR0ResultDlg::IDD,
        [](DialogView& d) { return d.enabled(r0resid::kReport) && d.stringId(r0resid::kReport) == 61284u; },
        [](DialogView& d) { d.click(r0resid::kReport); });
  }

  // The straight road of three sets: the target chosen, the alignment and the outside station
  // confirmed, the results saved and reported, no repeat.
  void straightRoad(int targetChoice) {
    scene->setPlan(sets(3));
    chooseTarget(targetChoice);
    alignmentContinue();
    outsideContinue(scene->layout().outside);
    saveAndReport();
    drv.answerBox(61287, win::IDNO);
  }

  double storedHome(uint32_t id) const { return tcu.param(id)->asDouble() / 1e6; }
  // The R0 pair the true head has: R0 and R0 + 2 sin(angle) AXOF with the true axis offset.
  std::array<double, 2> truePair() const { return {home[0], home[0] + 2 * std::sin(angle) * truth[18]}; }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  vorn::simtcu::Controller tcu;
  std::shared_ptr<R0Scene> scene;
  Injected injected;
  std::array<double, kAimCount> truth{}, reference{};
  std::array<double, 2> home{}, storedPair{};
  double angle = 0;
  std::string cfgPath, dbPath;
  win::HMODULE strings = nullptr;
  int results = 0;
  std::vector<std::array<std::string, 2>> grids;

 private:
  std::filesystem::path old_;
};

}  // namespace qtunetest
