// The interim-test rig: the simulated tracker in a room with injected aim errors, the reference
// model in the configuration file, English strings, and a scripted operator who carries the
// target to each position the interim-test dialog shows.
#pragma once
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "Qaim32.h"
#include "simtcu/room.h"
#include "sim_rig.h"
#include "vorn/qtune/interim_test.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"

namespace qtunetest {

using namespace vorn::qtune;
using namespace vorn::qtune::itid;
using vorn::simtcu::RoomInstrument;
using vorn::ui::DialogView;
using Aim = std::array<double, 67>;

// Pairs of aim parameter index and error, added to the head's true model only, so neither the
// controller's stored model nor the configuration file contains them.
inline const std::vector<std::pair<int, double>> kInjected = {{0, 3.0e-5}, {4, -2.0e-5}, {19, 1.5e-5}, {22, 2.5e-5}};

// The constructor starts the controller and fills the program's globals, so build the rig before
// the dialog under test. Those globals, the environment variables and the current folder belong to
// the whole process, so two rigs must not live at once.
class ItRig {
 public:
  // cfgShift: added to aim parameter 0 in the configuration file (the reference model), not in
  // the controller's stored model.
  explicit ItRig(const std::string& calIni, double cfgShift = 0) {
    // Saved before the switch, since the destructor must leave the temporary folder before `dir`
    // is destroyed.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    if (qamModel != 7300) setModelGlobals(7300, nullptr);
    vorn::simtcu::InstrumentOptions o;
    o.storedPrm = headModel();
    o.truePrm = headModel();
    for (auto [i, e] : kInjected) o.truePrm[static_cast<size_t>(i)] += e;
    o.modelStored = true;
    truth = o.truePrm;
    // Copied before the injection could matter: `reference` is the head model without errors,
    // `truth` the one with them.
    reference = o.storedPrm;
    room = std::make_shared<RoomInstrument>(o);
    room->installTune(tcu);
    tcu.setHooks(room);
    EXPECT_TRUE(tcu.start()) << tcu.error();
    ::setenv("VORN_TCU_PORT", std::to_string(tcu.port()).c_str(), 1);
    ::setenv("VORN_DATADIR", dir.path().c_str(), 1);  // the report database's default folder
    std::string cfg = "model = 7300 ; kinematic model\n";
    char line[160];
    // The room already has its options, so the shift reaches only the file and `reference`. With
    // cfgShift 1e-5, parameter 0 of the head differs from the reference by 3e-5 - 1e-5 = 2e-5.
    reference[0] += cfgShift;
    for (int i = 0; i < 67; ++i) {
      if (reference[static_cast<size_t>(i)] == 0.0) continue;
      std::snprintf(line, sizeof line, "%s = %.10f\n", configKey(i).c_str(),
                    reference[static_cast<size_t>(i)]);
      cfg += line;
    }
    cfg += "level_scale = -0.05\nlevel_scale_coeffC = 0.0\nlevel_scale_tempC = 20.0\nlevel_resolution = 1.0\n";
    const std::string cfgPath = dir.write("S10234.cfg", cfg);
    dir.write("qlink.ini", "[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + cfgPath + "\n");
    // The reset comes before the assignments below so that it cannot undo them.
    ResetProgramState();
    gCalIniPath = dir.file("cal.ini");
    // Keys at the start of `calIni` that precede any section header fall into [Gen].
    dir.write("cal.ini", "[Gen]\nMetricUnit=1\n" + calIni);
    gQtuneSettings.metricUnit = 1;
    gTrackerAddress = "127.0.0.1";
    vorn::clock::setGraceMs(20);
    strings = win::LoadLibrary(QTUNE_ENGLISH_LIB);
    EXPECT_NE(strings, nullptr) << vorn::ui::lastLoadError();
    win::AfxSetResourceHandle(strings);
  }
  ~ItRig() {
    // The session is closed while the controller still runs; stopping it first would leave the
    // logout without a partner.
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
    tcu.stop();
    win::AfxSetResourceHandle(nullptr);
    if (strings) win::FreeLibrary(strings);
    std::filesystem::current_path(old_);
  }

  // The dialog shows metric distances, so 2500 becomes 2.5; the two angles pass unchanged.
  static std::array<double, 3> shownTarget(const DialogView& d) {
    return {std::atof(d.text(kTargetDist).c_str()) / 1000.0, std::atof(d.text(kTargetAz).c_str()),
            std::atof(d.text(kTargetEl).c_str())};
  }
  bool needsCarry(const DialogView& d) const {
    const unsigned b = d.stringId(kBanner);
    // An empty or "*" azimuth means no position is shown; atof would turn it into a false target
    // at 0.
    if ((b != 61213 && b != 61214) || d.text(kTargetAz) == "*" || d.text(kTargetAz).empty()) return false;
    const auto n = shownTarget(d);
    const auto p = RoomInstrument::nominalPoint(n[0], n[1], n[2]), h = room->destination();
    // Within 0.01 of the room's destination no new carry is ordered.
    return std::hypot(p[0] - h[0], p[1] - h[1], p[2] - h[2]) > 0.01;
  }
  void carryStep() {
    drv.onWhen(150, [this](DialogView& d) { return needsCarry(d); },
               [this](DialogView& d) {
                 const auto n = shownTarget(d);
                 room->carryToNominal(n[0], n[1], n[2], 3.0);
                 carried.push_back(RoomInstrument::nominalPoint(n[0], n[1], n[2]));
               });
  }
  // Free pointing reached: Finish, Yes.
  void finishInFreePointing(const CInterimTestDlg& dlg) {
    // `dlg` is captured by reference and must outlive this scripted step.
    drv.answerBox(kStrAskStop, win::IDYES);
    drv.onWhen(150, [&dlg](DialogView& d) { return dlg.state() == 9 && d.stringId(kBanner) == 61213; },
               [](DialogView& d) { d.click(kFinish); });
  }

  // The two-face error of a target point: true machine readings in both faces, each turned into
  // a target point through the reference model.
  double twoFaceError(const std::array<double, 3>& cart) const {
    double s[3] = {cart[0], cart[1], cart[2]};
    CartToSphere(s);
    auto reading = [&](bool back) {
      qamTargetStru t{};
      std::memcpy(&t.target, cart.data(), sizeof(double) * 3);
      double obs[3] = {s[0], s[1], s[2]};
      // The back-face reading starts from the converted angles; otherwise both readings would
      // start from the same front-face ones.
      if (back) {
        const double in[2] = {s[1], s[2]};
        double out[2];
        sightFrontToBack(in, out);
        obs[1] = out[0];
        obs[2] = out[1];
      }
      Aim prm = truth;
      qamMachFromTarget(&t, prm.data(), obs);
      // The reading is made with `truth` but evaluated with `reference`, so the model difference
      // shows up as disagreement between the faces.
      TargetFromMach(obs, reference.data());
      return std::array<double, 3>{obs[0], obs[1], obs[2]};
    };
    const auto f = reading(false), b = reading(true);
    double dT = f[1] - b[1];
    // Azimuths either side of the ±pi seam are close: 3.14 and -3.14 differ by 6.28, which wraps
    // to about -0.0032.
    if (dT > M_PI) dT -= 2 * M_PI;
    if (dT < -M_PI) dT += 2 * M_PI;
    // Angle differences of 3e-6 and 4e-6 at distance 5 give 5e-6 * 5 = 2.5e-5, in the unit of
    // `cart`.
    return std::hypot(dT, f[2] - b[2]) * f[0];
  }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  vorn::simtcu::Controller tcu;
  std::shared_ptr<RoomInstrument> room;
  Aim truth{}, reference{};
  win::HMODULE strings = nullptr;
  // Nominal points in carry order, one for each carry ordered.
  std::vector<std::array<double, 3>> carried;

 private:
  std::filesystem::path old_;
};

}  // namespace qtunetest
