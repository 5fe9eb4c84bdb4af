// Qtherm run whole in-process under the headless driver against the simulated older controller.
#pragma once

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simotcu/controller.h"
#include "vorn/qtherm/app.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/resources.h"

namespace qtherm_test {

using vorn::simotcu::Reply;
using vorn::simotcu::Value;
using vorn::ui::DialogView;

// Ids of the main dialog's controls.
constexpr int kJack[8] = {1002, 1008, 1009, 1010, 1011, 1012, 1013, 1014};
constexpr int kAirOriginal = 1004, kAirNew = 1015, kMaterialOriginal = 1016, kMaterialNew = 1019;
constexpr int kWrite = 1005, kRestore = 1006;

inline Value rec(int32_t first, int32_t second) {
  Value v{};
  std::memcpy(v.data(), &first, 4);
  std::memcpy(v.data() + 4, &second, 4);
  return v;
}
inline int32_t word(const Value& v, int i) {
  int32_t w;
  std::memcpy(&w, v.data() + 4 * i, 4);
  return w;
}
inline std::string air(int jack) { return "AIR_TEMP_" + std::to_string(jack + 1) + ".COMP_TYPE"; }
inline std::string mat(int jack) { return "MAT_TEMP_" + std::to_string(jack + 1) + ".COMP_TYPE"; }

// The jacks whose buttons show the selected pictures.
inline std::vector<int> selectedJacks(const DialogView& d) {
  std::vector<int> s;
  for (int j = 0; j < 8; ++j) {
    const std::string p = d.picture(kJack[j]);
    EXPECT_TRUE(p == "JACKU" || p == "JACKU_SELECTED") << p;
    if (p == "JACKU_SELECTED") s.push_back(j);
  }
  return s;
}

class QthermRun : public ::testing::Test {
 protected:
  QthermRun() {
    std::filesystem::create_symlink(QTHERM_RES_LIB, dir.file(std::string("QthermRes") + win::kLibrarySuffix));
  }
  void SetUp() override {
    ASSERT_TRUE(otcu.start()) << otcu.error();
    ::setenv("VORN_OTCU_PORT", std::to_string(otcu.port()).c_str(), 1);
    otcu.setValue("FIRMWARE_REV.INT_OUTPUT", {2, 6, 0, 0, 0, 0, 0, 0});
  }
  // Runs Qtherm with the arguments; its exit code.
  int run(std::vector<std::string> params = {}) {
    std::vector<std::string> args = {"Qtherm"};
    args.insert(args.end(), params.begin(), params.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int code;
    {
      vorn::qtherm::CQthermApp app;
      code = vorn::ui::RunApp(app, static_cast<int>(args.size()), argv.data());
    }
    // The program ends without Disconnect; qdrive's worker ends the session when it quits.
    EXPECT_TRUE(otcu.waitUntil([&] { return !otcu.loggedIn(); }));
    return code;
  }
  std::vector<std::string> captions() const {
    std::vector<std::string> c;
    for (const auto& b : drv.boxes()) c.push_back(b.request.caption);
    return c;
  }
  // Command lines that start with `prefix` (without regard to case).
  size_t logCount(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : otcu.log())
      n += l.size() >= prefix.size() && ::strncasecmp(l.c_str(), prefix.c_str(), prefix.size()) == 0;
    return n;
  }
  // First names of the value lists stored for each read or write, in order.
  std::vector<std::string> namesStored() const {
    std::vector<std::string> v;
    for (const auto& [path, content] : otcu.stored())
      if (path == "\\data\\single.arg") v.push_back(content.substr(0, content.find('\r')));
    return v;
  }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  vorn::simotcu::Controller otcu;  // declared last: stopped first
};

}  // namespace qtherm_test
