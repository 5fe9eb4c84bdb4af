// Model slot 0 read from a configuration file of given aim parameters, in a private current
// folder (restored on destruction).
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "Qconf32.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn_testing/temp_dir.h"

namespace qtunetest {

// Writes the given parameters to a configuration file in a temporary folder, makes that folder
// current and loads the file into slot 0, so relative file names used by a test land there. The
// model is set before the keys are built, and the library is initialized before the file is read.
// Values keep 12 decimals: 2.0e-5 is written as 0.000020000000.
class Slot0 {
 public:
  explicit Slot0(const std::array<double, vorn::qtune::kAimCount>& reference) {
    vorn::qtune::ResetProgramState();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    setModelGlobals(7300, nullptr);
    std::string cfg = "model = 7300\n";
    char line[200];
    for (int i = 0; i < vorn::qtune::kAimCount; ++i) {
      std::snprintf(line, sizeof line, "%s = %.12f\n", vorn::qtune::AimConfigKey(i).c_str(),
                    reference[static_cast<size_t>(i)]);
      cfg += line;
    }
    cfg += "level_scale = -0.05\nlevel_scale_coeffC = 0.0\nlevel_scale_tempC = 20.0\nlevel_resolution = 1.0\n";
    cfgPath = dir.write("S10234.cfg", cfg);
    EXPECT_EQ(tkr_initialize_library(6), 0);
    EXPECT_EQ(tkr_read_config_file(0, cfgPath.c_str()), 0);
  }
  // The old folder becomes current again before dir is destroyed, since members outlive the
  // destructor's body.
  ~Slot0() {
    tkr_uninitialize_library();
    std::filesystem::current_path(old_);
  }
  Slot0(const Slot0&) = delete;
  Slot0& operator=(const Slot0&) = delete;

  vorn::testing::TempDir dir;
  std::string cfgPath;

 private:
  std::filesystem::path old_;
};

}  // namespace qtunetest
