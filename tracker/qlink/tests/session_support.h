// Shared set-up of the session tests: the simulated controller on an ephemeral port with
// scripted instrument hooks, the virtual clock, "qlink.ini" and a configuration file in a
// private folder, and the library prepared through its flat interface.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "Qconf32.h"
#include "Qlink32.h"
#include "Qshape32.h"
#include "net/tcp_socket.h"
#include "simtcu/controller.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/handles.h"
#include "win/message.h"

namespace sessiontest {

using vorn::simtcu::Controller;
using vorn::simtcu::Reply;

// Pumps until done() holds; false after realMs of real time.
inline bool pumpUntil(const std::function<bool()>& done, int realMs = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!qlinkPumpMessages()) win::WaitMessage();
  }
  return true;
}

// A binary measurement record (plus display values).
inline std::string record(uint16_t kind, double az, double el, double dist, uint16_t status = 0,
                          const std::vector<double>& display = {}) {
  std::string r(QLINK_RECORD_SIZE + QLINK_DISPLAY_VALUE_SIZE * display.size(), '\0');
  std::memcpy(&r[0], &kind, 2);
  std::memcpy(&r[2], &status, 2);
  std::memcpy(&r[12], &az, 8);
  std::memcpy(&r[20], &el, 8);
  std::memcpy(&r[28], &dist, 8);
  for (size_t i = 0; i < display.size(); ++i) std::memcpy(&r[QLINK_RECORD_SIZE + QLINK_DISPLAY_VALUE_SIZE * i], &display[i], 8);
  return r;
}

inline std::string displayRecord(const std::vector<double>& values) {
  std::string r(12 * values.size(), '\0');
  for (size_t i = 0; i < values.size(); ++i) std::memcpy(&r[12 * i], &values[i], 8);
  return r;
}

// Scripted instrument: the records to send, the moves seen, and a level readout that follows
// the commanded azimuth.
class Script : public vorn::simtcu::Hooks {
 public:
  std::optional<std::string> command(Controller&, const std::string& line) override {
    std::lock_guard<std::mutex> g(m);
    double az, el, d;
    if (std::sscanf(line.c_str(), "moveto %lf %lf %lf", &az, &el, &d) == 3) {
      moves.push_back({az, el, d});
      azimuth = az;
    }
    return std::nullopt;
  }
  std::optional<std::string> retrieve(Controller&, const std::string& path) override {
    std::lock_guard<std::mutex> g(m);
    if (path == "\\OPERS\\MEASURE\\MEASURE.DAT") {
      ++measureRetrieves;
      return measureData;
    }
    if (path == "\\OPERS\\DISPLAY\\DISPLAY.DAT") {
      ++displayRetrieves;
      if (displayFor) return displayFor(azimuth);
      return displayData;
    }
    return std::nullopt;
  }
  std::mutex m;
  std::string measureData;
  std::string displayData;
  std::function<std::string(double azimuth)> displayFor;
  std::vector<std::array<double, 3>> moves;
  double azimuth = 0;
  int measureRetrieves = 0, displayRetrieves = 0;
};

// Aim parameters of the configuration file used by the tests (the rest are 0).
struct AimValue {
  const char* key;
  int index;
  double value;
};
inline const std::vector<AimValue>& configAim() {
  static const std::vector<AimValue> v = {
      {"azimuth_beam_tx", 0, 2.0e-5},  {"elevation_beam_tx", 4, -1.5e-5}, {"axis_offset", 18, 3.0e-5},
      {"axis_nonsquareness", 19, 4.0e-5}, {"tx", 20, 1.0e-5},            {"rx", 22, -2.0e-5},
      {"ry", 23, 1.5e-5},
  };
  return v;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tcu.start()) << tcu.error();
    tcu.setHooks(script);
    usePort(tcu.port());
    ASSERT_EQ(qlinkvbInit(), 1);
    // Each test process starts its local ports elsewhere in the range.
    qlink::setNextLocalPort(static_cast<uint16_t>(qlink::kFirstLocalPort + getpid() % 900));
    configPath = dir.write("S10234.cfg", configText());
    writeIni("[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + configPath + "\n");
    vorn::clock::setGraceMs(20);
  }
  void TearDown() override {
    for (int h : handles) qlinkCloseSession(h);
    tcu.stop();
    qlinkvbTerm();
  }

  static void usePort(uint16_t port) { setenv("VORN_TCU_PORT", std::to_string(port).c_str(), 1); }
  void writeIni(const std::string& text) { dir.write("qlink.ini", text); }

  static std::string configText() {
    std::string t = "model = 7300 ; kinematic model\n";
    char line[128];
    for (const AimValue& a : configAim()) {
      std::snprintf(line, sizeof line, "%s = %.10f\n", a.key, a.value);
      t += line;
    }
    t += "level_scale = -0.05\nlevel_scale_coeffC = 0.0\nlevel_scale_tempC = 20.0\nlevel_resolution = 1.0\n";
    return t;
  }
  static std::array<double, 67> configVector() {
    std::array<double, 67> p{};
    for (const AimValue& a : configAim()) p[a.index] = a.value;
    return p;
  }

  // The raw observation {distance, azimuth, elevation} of a point under the configuration's
  // model (front face unless back).
  static std::array<double, 3> rawOf(const point& target, bool back = false) {
    qamModel = 7300;
    auto prm = configVector();
    point s = target;
    pointCartToSphere(&s);
    double obs[3] = {s.x, s.y, s.z};
    if (back) {
      obs[1] += M_PI;
      obs[2] = -obs[2];
    }
    qamTargetStru t{};
    std::memcpy(reinterpret_cast<char*>(&t) + offsetof(qamTargetStru, target), &target, sizeof target);
    qamMachFromTarget(&t, prm.data(), obs);
    return {obs[0], obs[1], obs[2]};
  }

  int session() {
    const int h = qlinkCreateSession();
    EXPECT_NE(h, 0);
    handles.push_back(h);
    return h;
  }
  int loggedIn() {
    const int h = session();
    EXPECT_EQ(qlinkLogin(h, "127.0.0.1", "SUPERVIS", ""), 0);
    return h;
  }
  // The command lines seen by the controller that start with prefix.
  int seen(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : tcu.log())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Sets up and runs one measurement; returns the result of the wait.
  int measure(int h, uint32_t maxObs = 1, uint16_t level = QLINK_LEVEL_CORRECTED) {
    EXPECT_EQ(qlinkSetMeas1stNONE(h), 0);
    EXPECT_EQ(qlinkSetMeasNthARGS(h, maxObs, 0, 1000, level), 0);
    EXPECT_EQ(qlinkSetMeasNthNONE(h), 0);
    EXPECT_EQ(qlinkMeasure(h, "BIN"), 0);
    return qlinkWaitTillComplete(h, nullptr);
  }

  vorn::testing::TempDir dir;
  vorn::clock::VirtualClock clock;
  Controller tcu;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::string configPath;
  std::vector<int> handles;
};

}  // namespace sessiontest
