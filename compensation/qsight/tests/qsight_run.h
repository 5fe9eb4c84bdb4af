// Qsight run whole in-process under the headless driver, on the virtual clock, against the
// simulated controller whose head has known aim errors.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "simtcu/aim_targets.h"
#include "simtcu/controller.h"
#include "simtcu/tune_state.h"
#include "vorn/qsight/program.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/resources.h"

namespace qsight_test {

using vorn::simtcu::Controller;
using vorn::simtcu::Param;
using vorn::ui::DialogView;
namespace qs = vorn::qsight;

// Spaces become underscores and letters lower case, so a tag "Ab Cd" gives "ab_cd". The
// constructor writes the configuration with these keys and configValue finds them again. The
// unsigned char cast is needed because tolower is undefined for other negative values.
inline std::string configKey(int i) {
  std::string k = qamParameterTag[i];
  for (char& c : k) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// Nine test-path directions (raw azimuth, elevation).
inline std::string calIn() {
  // The count comes first; azimuth then runs from -2.8 to 2.8 and elevation from 0.6 to 2.2.
  std::string s = "9\n";
  for (int i = 0; i < 9; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "%.6f %.6f\n", -2.8 + 0.7 * i, 0.6 + 0.2 * i);
    s += line;
  }
  return s;
}

// A test adds its settings, queues the dialog answers, calls run() and then checks the files, the
// controller's log and its parameters.
class QsightRun : public ::testing::Test {
 protected:
  QsightRun() {
    if (qamModel != 7300) setModelGlobals(7300, nullptr);
    std::filesystem::create_symlink(QSIGHT_RES_LIB, dir.file(std::string("QsightRes") + win::kLibrarySuffix));
    ::setenv("VORN_PROGDIR", dir.path().c_str(), 1);
    ::setenv("VORN_WINDIR", dir.path().c_str(), 1);
    ::setenv("TMPDIR", dir.path().c_str(), 1);  // Qaim32's reports and input archive
    errors = vorn::simtcu::routineAimErrors(11);
    vorn::simtcu::InstrumentOptions o;
    o.truePrm = errors;  // nominal (0) plus the errors
    o.modelStored = true;
    o.mirrorNests = true;
    inst = vorn::simtcu::attachTuneInstrument(tcu, o);
    EXPECT_TRUE(tcu.start()) << tcu.error();
    ::setenv("VORN_TCU_PORT", std::to_string(tcu.port()).c_str(), 1);
    vorn::clock::setGraceMs(20);
    std::string cfg = "model = 7300 ; kinematic model\n";
    // Each parameter starts at zero, so a run that recovers a parameter leaves errors[i] itself
    // under configKey(i).
    for (int i = 0; i < QAM_NPRM; ++i) cfg += configKey(i) + " = 0.0\n";
    cfg += "level_scale = -0.05\nlevel_scale_coeffC = 0.0\nlevel_scale_tempC = 20.0\nlevel_resolution = 1.0\n";
    cfgPath = dir.write("S10234.cfg", cfg);
    dir.write("qlink.ini", "[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + cfgPath + "\n");
    dir.write("cal.in", calIn());
    old = std::filesystem::current_path();
    // RacRaw.dat and cal.ini are looked up in the current folder, so it has to be the test's own.
    std::filesystem::current_path(dir.path());
  }
  ~QsightRun() override {
    // The folder is left before dir is destroyed, and the controller stops while inst, which is
    // released before tcu, still exists.
    std::filesystem::current_path(old);
    tcu.stop();
  }

  int run(const std::string& address = "") {
    std::vector<std::string> args = {"Qsight"};
    if (!address.empty()) args.push_back(address);
    std::vector<char*> argv;
    // The pointers refer into args, so they are taken only after its last push_back. The closing
    // null is not counted in argc.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return qs::QsightMain(static_cast<int>(args.size()), argv.data());
  }

  // The next dialog of the template: checks its text (when given), runs `before`, presses id.
  void answer(int templ, int id, const std::string& text = "", std::function<void()> before = {}) {
    // The handler runs later, when the dialog opens, so it holds copies of the arguments. A wrong
    // text is recorded as a failure but the button is still pressed, so the program can go on.
    drv.on(templ, [=, this](DialogView& d) {
      if (!text.empty()) {
        EXPECT_NE(d.text(qs::kMessageText).find(text), std::string::npos)
            << "shown: " << d.text(qs::kMessageText) << " expected: " << text;
      }
      shown.push_back(d.text(qs::kMessageText));
      // This comes before the click because the program continues once the dialog is answered, and
      // a mounted target must be in place by then.
      if (before) before();
      d.click(id);
    });
  }
  void ok(const std::string& text = "", std::function<void()> before = {}) {
    answer(qs::DLG_CALREPORTERROR, 1, text, before);
  }
  void reply(int id, const std::string& text = "", std::function<void()> before = {}) {
    answer(qs::DLG_CALUSERREPLYOKCANCEL, id, text, before);
  }
  void mount(int kind) {
    // Kind 2 goes with the AMM prompt, 0 with the AMR prompt, and -1 empties the aperture.
    inst->mountAperture(tcu, kind);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // The prompts of AutomatedOps 127 after login.
  void answerWholeRun() {
    ok("Logged in at address 127.0.0.1");
    reply(1, "Place the SMR at the HOME position.");
    reply(1, "Place the AMM on the laser aperture.", [this] { mount(2); });
    reply(1, "Remove the target from the laser aperture.", [this] { mount(-1); });
    reply(1, "Place the AMR on the laser aperture.", [this] { mount(0); });
    reply(1, "Remove the target from the laser aperture.", [this] { mount(-1); });
    ok("Logged out successfully");
  }
  // Matches only at the start of a log line and minds case, so "QUIT" and "quit" are separate
  // searches.
  std::vector<std::string> seen(const std::string& prefix) const {
    std::vector<std::string> v;
    for (const std::string& l : tcu.log())
      if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
  }
  // The value of key in the configuration file ("key = value ; old").
  double configValue(const std::string& key) const {
    std::ifstream in(cfgPath);
    for (std::string line; std::getline(in, line);) {
      // The space or equals sign after the key keeps "level_scale" from matching
      // "level_scale_coeffC".
      if (line.rfind(key + " ", 0) == 0 || line.rfind(key + "=", 0) == 0) {
        const size_t eq = line.find('=');
        // strtod stops at the blank before the semicolon, so "0.5 ; 0.0" gives 0.5.
        return std::strtod(line.c_str() + eq + 1, nullptr);
      }
    }
    ADD_FAILURE() << "no key " << key;
    return NAN;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir.file(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  Controller tcu;
  std::shared_ptr<vorn::simtcu::TuneInstrument> inst;
  std::array<double, 67> errors{};
  std::string cfgPath;
  std::filesystem::path old;
  std::vector<std::string> shown;
};

}  // namespace qsight_test
