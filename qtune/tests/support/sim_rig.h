// Test rig of Qtune's tracker tests: a private folder (program folder, Windows folder, TMPDIR),
// the headless driver on the virtual clock, the simulated controller with Qtune's instrument on
// an ephemeral loopback port, "qlink.ini" and a configuration file, and the English strings.
#pragma once
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "simtcu/controller.h"
#include "simtcu/tune_state.h"
#include "vorn/qtune/program.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/message.h"
#include "win/resources.h"

namespace qtunetest {

using vorn::simtcu::Controller;
using vorn::simtcu::Param;
using vorn::simtcu::Reply;

// The configuration file's key of aim parameter i (the label in lower case, blanks as '_').
inline std::string configKey(int i) {
  std::string k(qamParameterTag[i]);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  for (char& c : k) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// Small true aim parameters of the simulated head, also the configuration and the stored model.
inline std::array<double, 67> headModel() {
  std::array<double, 67> p{};
  p[0] = 2.0e-5, p[4] = -1.5e-5, p[18] = 3.0e-5, p[19] = 4.0e-5, p[20] = 1.0e-5, p[22] = -2.0e-5;
  return p;
}

// Pumps the thread's messages until done() holds; false after realMs of real time (the
// controller answers in real time while the virtual clock stands).
inline bool pumpUntil(const std::function<bool()>& done, int realMs = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    win::MSG m;
    while (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) {
      win::TranslateMessage(&m);
      win::DispatchMessage(&m);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SimRig {
 public:
  explicit SimRig(bool englishStrings = true) {
    if (qamModel != 7300) setModelGlobals(7300, nullptr);
    vorn::simtcu::InstrumentOptions o;
    o.truePrm = headModel();
    o.storedPrm = headModel();
    o.modelStored = true;
    inst = std::make_shared<vorn::simtcu::TuneInstrument>(o);
    inst->installTune(tcu);
    tcu.setHooks(inst);
    EXPECT_TRUE(tcu.start()) << tcu.error();
    ::setenv("VORN_TCU_PORT", std::to_string(tcu.port()).c_str(), 1);
    ::setenv("VORN_DATADIR", dir.path().c_str(), 1);  // the report database's default folder
    std::string cfg = "model = 7300 ; kinematic model\n";
    const auto p = headModel();
    char line[160];
    for (int i = 0; i < 67; ++i) {
      if (p[static_cast<size_t>(i)] == 0.0) continue;
      std::snprintf(line, sizeof line, "%s = %.10f\n", configKey(i).c_str(), p[static_cast<size_t>(i)]);
      cfg += line;
    }
    cfg += "level_scale = -0.05\nlevel_scale_coeffC = 0.0\nlevel_scale_tempC = 20.0\nlevel_resolution = 1.0\n";
    const std::string cfgPath = dir.write("S10234.cfg", cfg);
    dir.write("qlink.ini", "[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + cfgPath + "\n");
    vorn::qtune::ResetProgramState();
    vorn::qtune::gCalIniPath = dir.file("cal.ini");
    vorn::qtune::gTrackerAddress = "127.0.0.1";
    vorn::clock::setGraceMs(20);
    if (englishStrings) {
      strings = win::LoadLibrary(QTUNE_FRAME_TEST_LIB);
      EXPECT_NE(strings, nullptr) << vorn::ui::lastLoadError();
      win::AfxSetResourceHandle(strings);
    }
  }
  ~SimRig() {
    tcu.stop();
    if (strings) {
      win::AfxSetResourceHandle(nullptr);
      win::FreeLibrary(strings);
    }
  }
  // The command lines seen by the controller that start with prefix.
  int seen(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : tcu.log())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  double param(uint32_t id) const { return tcu.param(id).value_or(Param{}).asDouble(); }
  int paramInt(uint32_t id) const { return tcu.param(id).value_or(Param{}).asInt(); }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  Controller tcu;
  std::shared_ptr<vorn::simtcu::TuneInstrument> inst;
  win::HMODULE strings = nullptr;
};

}  // namespace qtunetest
