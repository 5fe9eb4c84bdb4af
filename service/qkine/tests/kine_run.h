// qkine run whole in-process under the headless driver against the simulated controller.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simtcu/controller.h"
#include "simtcu/instrument.h"
#include "simtcu/tune_state.h"
#include "vorn/qkine/app.h"
#include "vorn/qkine/model.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/resources.h"

namespace qkine_test {

using vorn::simtcu::Controller;
using vorn::simtcu::Param;
using vorn::ui::DialogView;

// Control ids of the dialogs.
constexpr int kMain = 102, kTest = 130, kLock = 134, kModify = 135;
// An id means something only together with its dialog: 1049 is both kTestTracker here and kStartup
// below, so a step has to name the right dialog.
constexpr int kAddress = 1002, kLogin = 1007, kLoginText = 1010, kLogout = 1011, kPath = 1037, kReadTcu = 1038,
              kReadFile = 1039, kWriteFile = 1040, kList = 1041, kWriteTcu = 1042, kClearModel = 1043,
              kTestTracker = 1049, kSaveTcu = 1063, kQuit = 2;
constexpr int kPassword = 1070, kKey = 1071, kValue = 1072, kItem = 1073;
constexpr int kSaveFile = 1045, kOffCenter = 1046, kBacksight = 1047, kMeasure = 1048, kStartup = 1049,
              kHome = 1058, kOffCenterError = 1059, kBacksightError = 1060, kTrackingOn = 1062, kPoints = 1069;
constexpr int kArcsecInches = 1067;

constexpr const char* kSerial = "S10234";

// A stored model of the simulated head: small values on every row, aim parameter k = 1e-7 * (k + 1).
inline vorn::simtcu::InstrumentOptions headOptions() {
  vorn::simtcu::InstrumentOptions o;
  for (size_t k = 0; k < o.truePrm.size(); ++k) o.truePrm[k] = 1e-7 * static_cast<double>(k + 1);
  // Copied after the loop, so the stored model starts equal to the true one.
  o.storedPrm = o.truePrm;
  o.modelStored = true;
  return o;
}

// A test queues its steps on drv, calls run() to play them against tcu, and then checks drv, tcu
// and inst. Ini files, model files and the version must be in place before run().
class KineRun : public ::testing::Test {
 protected:
  KineRun() {
    std::filesystem::create_symlink(QKINE_RES_LIB, dir.file(std::string("QkineRes") + win::kLibrarySuffix));
    inst = vorn::simtcu::attachTuneInstrument(tcu, headOptions());
    // The port is known only after start, and the variable must be set before run(). EXPECT is
    // used because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(tcu.start()) << tcu.error();
    ::setenv("VORN_TCU_PORT", std::to_string(tcu.port()).c_str(), 1);
    vorn::clock::setGraceMs(20);
  }
  // Runs before any member is destroyed, so the controller stops while inst and dir still exist.
  ~KineRun() override { tcu.stop(); }
  KineRun(const KineRun&) = delete;
  KineRun& operator=(const KineRun&) = delete;

  int run() {
    char name[] = "qkine";
    char* argv[] = {name, nullptr};
    vorn::qkine::CQkineApp app;
    return vorn::ui::RunApp(app, 1, argv);
  }
  // Steps: the model path, then Login.
  void login(const std::string& modelPath) {
    // The path is captured by value because the step runs inside run(), long after login() has
    // returned.
    drv.on(kMain, [modelPath](DialogView& d) { d.type(kPath, modelPath); });
    drv.on(kMain, [](DialogView& d) { d.click(kLogin); });
  }
  void quit() {
    drv.on(kMain, [](DialogView& d) { d.click(kQuit); });
  }
  // A model file the controller's session can load (every row loaded with small values).
  std::string modelFile(const std::string& name = "tc7310.cfg") {
    vorn::qkine::WorkingModel m;
    for (size_t k = 0; k < vorn::qkine::kRows; ++k) {
      m.value[k] = 1e-6 * static_cast<double>(k + 1);
      m.loaded[k] = true;
    }
    // Row 10 is stored in files less 5.428, so this value is written as 0 and reads back as 5.428.
    // A value below 4 is also written as 0 and would not survive the round trip.
    m.value[10] = 5.428;
    const std::string path = dir.file(name);
    EXPECT_TRUE(vorn::qkine::WriteModelFile(path, m));
    return path;
  }
  void ini(const std::string& text) { dir.write("qkine.ini", text); }
  // The command lines that start with prefix.
  std::vector<std::string> seen(const std::string& prefix) const {
    // Keeps the log's order; rfind at position 0 matches only at the start of a line.
    std::vector<std::string> v;
    for (const std::string& l : tcu.log())
      if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
  }
  std::vector<std::string> captions() const {
    std::vector<std::string> c;
    for (const auto& b : drv.boxes()) c.push_back(b.request.caption);
    return c;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> c;
    for (const auto& b : drv.boxes()) c.push_back(b.request.text);
    return c;
  }
  // The major number sits in the low byte and the minor in the next: 2.6 becomes 2 + 6 * 256 =
  // 1538.
  void setVersion(int major, int minor) { tcu.setParam(219, Param::ofInt(major | (minor << 8))); }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  Controller tcu;
  std::shared_ptr<vorn::simtcu::TuneInstrument> inst;
};

}  // namespace qkine_test
