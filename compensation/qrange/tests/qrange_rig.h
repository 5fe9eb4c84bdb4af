// Test rig of Qrange: a private folder (program folder with the language library and the two
// solvers, Windows folder, data folder), the headless driver on the virtual clock, and the
// simulated controller with its distance-meter bench on an ephemeral loopback port.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simtcu/adm_bench.h"
#include "simtcu/controller.h"
#include "vorn/admfiles/unwrap.h"
#include "vorn/qrange/app.h"
#include "vorn/qspread/qspread.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/resources.h"

namespace qrangetest {

using vorn::simtcu::AdmBench;
using vorn::simtcu::Controller;
using vorn::simtcu::Param;
using vorn::simtcu::Reply;
using vorn::ui::DialogView;

constexpr int kMain = 102, kResults = 130, kTarget = 135, kPickCompensate = 136, kPickSet = 137,
              kPickStored = 138, kOffset = 139;
constexpr int kStatus = 1000, kClosure = 1002, kNumber = 1003, kMessage = 1009, kInterrupt = 1010;
constexpr int kCompensate = 1030, kSetTarget = 1031, kAdjustOffset = 1032, kShowStored = 1033, kCombo = 1034;

inline std::string fmtText(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Result lines of a fake solver: cycle, offset, A3..A6, coarse scale and offset, relative scale
// error, fine largest residual and deviation, allowance, coarse deviation and largest residual,
// mirror distance.
inline std::vector<double> fakeResults() {
  return {499518.0, 123456.5, 17.5, 1.2, 48.0, 4.0, 1.25e6, 3.0e5, 1.0e-6, -0.5, 0.2, 30.0, 1.0e-4, -2.0e-4,
          1446.25 - 3 * 499518.0};
}

class Rig {
 public:
  explicit Rig(vorn::simtcu::AdmBenchOptions options = {}) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
    namespace fs = std::filesystem;
    fs::create_symlink(QRANGE_ENGLISH_LIB, dir.file(std::string("QrangeEnglish") + win::kLibrarySuffix));
    fs::create_symlink(QRANGE_QSPREAD, dir.file("Qspread"));
    fs::create_symlink(QRANGE_QCYCLIC, dir.file("Qcyclic"));
    fs::create_directory(dir.file("data"));
    ::setenv("VORN_DATADIR", dir.file("data").c_str(), 1);
    bench = std::make_shared<AdmBench>(options);
    bench->install(tcu);
    tcu.setHooks(bench);
    EXPECT_TRUE(tcu.start()) << tcu.error();
    ::setenv("VORN_TCU_PORT", std::to_string(tcu.port()).c_str(), 1);
    const std::string cfg = dir.write(
        "S10234.cfg",
        "model = 7300 ; kinematic model\nlevel_scale = -0.05\nlevel_scale_coeffC = 0.0\n"
        "level_scale_tempC = 20.0\nlevel_resolution = 1.0\n");
    dir.write("qlink.ini", "[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + cfg + "\n");
    vorn::clock::setGraceMs(20);
  }
  ~Rig() { tcu.stop(); }

  std::string data(const std::string& name) const { return dir.file("data/" + name); }
  void ini(const std::string& text) { dir.write("Qrange.ini", text); }

  int run(std::vector<std::string> params = {"127.0.0.1"}) {
    vorn::qrange::CQrangeApp app;
    return runApp(app, std::move(params));
  }
  int runApp(vorn::qrange::CQrangeApp& app, std::vector<std::string> params) {
    std::vector<std::string> args = {"Qrange"};
    args.insert(args.end(), params.begin(), params.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return vorn::ui::RunApp(app, static_cast<int>(args.size()), argv.data());
  }
  // Replaces a solver beside the program by a script (argument vector, no shell involved in
  // starting it; the script itself is run by /bin/sh).
  void fakeSolver(const std::string& name, const std::string& script) {
    std::filesystem::remove(dir.file(name));
    const std::string path = dir.write(name, "#!/bin/sh\n" + script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // A Qcyclic that writes these 15 result lines and leaves the collect files as they are.
  void fakeQcyclic(const std::vector<double>& lines) {
    std::string text;
    for (double v : lines) text += fmtText("%.17g", v) + "\n";
    fakeSolver("Qcyclic", "cat > \"$VORN_DATADIR/results.adm\" <<'EOF'\n" + text + "EOF\n");
  }
  double param(uint32_t id) const { return tcu.param(id).value_or(Param{}).asDouble(); }
  int paramInt(uint32_t id) const { return tcu.param(id).value_or(Param{}).asInt(); }
  int seen(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : tcu.log())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<unsigned> boxIds() const { return drv.boxTextIds(); }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  Controller tcu;
  std::shared_ptr<AdmBench> bench;
};

constexpr double kTwoPi = 2 * M_PI;

inline double round10(double v) { return std::strtod(fmtText("%.10f", v).c_str(), nullptr); }
inline double asWritten(double v) { return std::strtod(fmtText("%15.9g", v).c_str(), nullptr); }

// A run of the procedure scripted for the driver.
class Walk {
 public:
  // The set distances of NumberPoints n from 5 to 6 m, and the coarse-range point at 11 m.
  explicit Walk(Rig& rig, int n = 12, bool coarse = true) : rig_(rig) {
    set_ = vorn::qspread::setDistances(n, 5.0, 6.0);
    set_.insert(set_.begin(), rig.bench->options().homeDistance);  // point 0
    if (coarse) set_.push_back(11.0);                              // the coarse-range point
    last_ = static_cast<int>(set_.size()) - 1;
    home_ = rig.bench->options().homeDistance;
    p0_ = round10(rig.bench->fine(home_));
  }

  // A carriage position near d where the files keep every digit of the distance and of the
  // unwrapped phase Qrange will compute, so that the fit sees the model itself.
  double nice(double d) const {
    const double start = std::round(d * 1e8);
    for (int j = 0; j < 200000; ++j) {
      const double c = (start + ((j & 1) ? -(j / 2 + 1) : j / 2)) / 1e8;
      if (asWritten(c) != c) continue;
      // Qrange's phase (from the ten-decimal reading) as the file keeps it, against the true one.
      const double fine = rig_.bench->fine(c);
      const double x = vorn::admfiles::AdmUnwrapPhase(home_, p0_, c, round10(fine));
      if (std::fabs(asWritten(x) - (x - round10(fine) + fine)) < 2e-11) return c;
    }
    ADD_FAILURE() << "no position near " << d;
    return d;
  }

  // Target type choice: Compensate, then the picker's selection of `type`.
  void chooseTarget(int type, bool picker = true) {
    rig_.drv.on(kTarget, [](DialogView& d) { d.click(kCompensate); });
    if (!picker) return;
    rig_.drv.on(kPickCompensate, [type](DialogView& d) {
      const std::vector<int> order = {0, 3, 2, 4};
      for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == type) d.select(kCombo, static_cast<int>(i));
    });
    rig_.drv.on(kPickCompensate, [](DialogView& d) { d.click(win::IDOK); });
  }
  // Points from..to: the carriage goes to each once the point's measurement runs.
  void points(int from, int to, int lostAt = -1) {
    for (int i = from; i <= to; ++i) {
      const std::string status = "Measuring point " + std::to_string(i) + " of " + std::to_string(last_);
      const double at = nice(set_[static_cast<size_t>(i)]);
      auto bench = rig_.bench;
      const bool lose = i == lostAt;
      rig_.drv.onWhen(
          kMain, [status](DialogView& d) { return d.text(kStatus) == status; },
          [bench, at, lose](DialogView&) {
            bench->setDistance(at);
            if (lose) bench->setBeamLost(true);
          });
    }
  }
  // The closure check with the carriage `off` from home.
  void closure(double off = 0) {
    auto bench = rig_.bench;
    const double at = home_ + off;
    rig_.drv.onWhen(
        kMain, [](DialogView& d) { return d.enabled(kClosure) && d.stringId(kStatus) == 2016; },
        [bench, at](DialogView& d) {
          bench->setDistance(at);
          d.click(kClosure);
        });
  }
  void accept() {
    rig_.drv.on(kResults, [](DialogView& d) { d.click(win::IDOK); });
  }
  // Every point with the closure checks after each 7 and after the last, then the results accepted.
  void whole() {
    for (int from = 1; from <= last_; from += 7) {
      points(from, std::min(from + 6, last_));
      closure();
    }
    accept();
  }
  int last() const { return last_; }

  double p0() const { return p0_; }
  double home() const { return home_; }

 private:
  Rig& rig_;
  std::vector<double> set_;
  double home_ = 0, p0_ = 0;
  int last_ = 0;
};

}  // namespace qrangetest
