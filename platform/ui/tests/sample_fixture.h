// Runs the sample dialog program in-process under the headless driver.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>

#include "sample_app.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"

class SampleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(VORN_SAMPLE_LIB, dir.file(std::string("SampleEnglish") + win::kLibrarySuffix));
    sample::Reset();
  }
  int run(std::vector<std::string> args = {}) {
    sample::CSampleApp app;
    std::vector<std::string> store = {"sample"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    return vorn::ui::RunApp(app, int(argv.size()), argv.data());
  }
  // Ends the program from the main menu (Exit, answered Yes).
  void exitFromMain() {
    drv.answerBox(2001, win::IDYES);
    drv.on(100, [](vorn::ui::DialogView& d) { d.click(1007); });
  }
  std::vector<std::string>& trace() { return sample::Trace(); }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
};
