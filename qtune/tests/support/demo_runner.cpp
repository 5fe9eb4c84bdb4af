// The unattended TAC road of the Qtune demo, in one process: the simulated controller with its
// tracker in a room (known kinematic errors injected into the head, a nominal model stored), its
// operator walking the TAC part-0 placements by himself, and the real Qtune program driven by the
// script named in $VORN_UI_SCRIPT. Afterwards it prints the injected, start and recovered values
// of the injected parameters, the backsight errors of the TAC's target positions before and
// after, and the report number, and checks that the controller and the configuration file hold
// the recovered model and that the old file was kept as ".cf0".
//
//   qtune_demo_run [i=value ...]     (default: 0=3e-5 4=-2e-5 19=1.5e-5 22=2.5e-5)
// $QTUNE_DEMO_SPOIL=F (a fraction, default 0) gives the simulated head each value times 1 + F
// while the values are still checked against the injected ones: F = 0.05 must fail.
// Folders: $VORN_WINDIR holds "qlink.ini" and the configuration file, $VORN_PROGDIR cal.ini and
// the report database (made beforehand); the current folder gets the raw files.
// Exit code: Qtune's when it failed, else 0 when every value is within kBound of the injected
// value (relative; kFloor for an injected 0), else 3.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Qaim32.h"
#include "simtcu/room.h"
#include "vorn/qtune/after_dialogs.h"
#include "vorn/qtune/app.h"
#include "vorn/qtune/tac_compute.h"
#include "win/afx.h"
#include "win/clock.h"

vorn::qtune::CPointApp theApp;

namespace {

using Aim = std::array<double, 67>;

constexpr double kBound = 0.01;  // 1 % of the injected value
constexpr double kFloor = 1e-9;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool keyValue(const std::string& text, const std::string& key, double& out) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string k, eq;
    double v;
    if (ls >> k >> eq >> v && k == key && eq == "=") {
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<int, double> injected = {{0, 3.0e-5}, {4, -2.0e-5}, {19, 1.5e-5}, {22, 2.5e-5}};
  if (argc > 1) injected.clear();
  for (int i = 1; i < argc; ++i) {
    int index = -1;
    double value = 0;
    if (std::sscanf(argv[i], "%d=%lf", &index, &value) != 2 || index < 0 || index >= 67) {
      std::fprintf(stderr, "usage: qtune_demo_run [index=value ...]\n");
      return 2;
    }
    injected[index] = value;
  }
  const char* windir = std::getenv("VORN_WINDIR");
  if (!windir || !std::getenv("VORN_PROGDIR") || !std::getenv("VORN_UI_SCRIPT")) {
    std::fprintf(stderr, "qtune_demo_run: set VORN_WINDIR, VORN_PROGDIR and VORN_UI_SCRIPT\n");
    return 2;
  }
  const std::string cfgPath = std::string(windir) + "/S10234.cfg";
  const std::string oldCfg = readFile(cfgPath);

  // The controller and its tracker: the stored model is the configuration file's (nominal).
  setModelGlobals(7300, nullptr);
  vorn::clock::setGraceMs(20);
  vorn::simtcu::InstrumentOptions o;
  o.modelStored = true;
  double spoil = 0;
  if (const char* env = std::getenv("QTUNE_DEMO_SPOIL")) spoil = std::strtod(env, nullptr);
  for (auto [i, v] : injected) o.truePrm[static_cast<size_t>(i)] = v * (1 + spoil);
  if (spoil != 0) std::printf("spoiled: the head's values are the injected ones times %.6g\n", 1 + spoil);
  vorn::simtcu::Controller tcu;
  auto room = std::make_shared<vorn::simtcu::RoomInstrument>(o);
  room->installTune(tcu);
  tcu.setHooks(room);
  room->setScene(vorn::simtcu::tacPartZeroScene());
  if (!tcu.start()) {
    std::fprintf(stderr, "qtune_demo_run: %s\n", tcu.error().c_str());
    return 1;
  }
  ::setenv("VORN_TCU_PORT", std::to_string(tcu.port()).c_str(), 1);
  std::printf("simulated controller on 127.0.0.1:%u, operator with %zu placements\n", tcu.port(),
              vorn::simtcu::tacPartZeroScene().size());

  char prog[] = "Qtune", address[] = "127.0.0.1";
  char* qargv[] = {prog, address, nullptr};
  const int code = vorn::ui::AfxWinMain(2, qargv);
  std::printf("Qtune ended with exit code %d; %d of %zu placements measured\n", code, room->scenePlacement(),
              vorn::simtcu::tacPartZeroScene().size());

  // The recovered model: configuration file and controller.
  const std::string cfg = readFile(cfgPath);
  const Aim stored = vorn::simtcu::Instrument::storedModel(tcu);
  bool good = code == 0;
  std::printf("%-6s %-16s %14s %14s %14s %14s\n", "index", "parameter", "injected", "start", "recovered",
              "controller");
  Aim fitted{};
  for (int i = 0; i < 67; ++i) {
    double v = 0;
    if (keyValue(cfg, vorn::qtune::AimConfigKey(i), v)) fitted[static_cast<size_t>(i)] = v;
  }
  for (auto [i, truth] : injected) {
    double start = 0;
    keyValue(oldCfg, vorn::qtune::AimConfigKey(i), start);
    const double got = fitted[static_cast<size_t>(i)], held = stored[static_cast<size_t>(i)];
    const double bound = std::max(kBound * std::fabs(truth), kFloor);
    const bool ok = std::fabs(got - truth) <= bound && std::fabs(held - truth) <= bound;
    good = good && ok;
    std::printf("%-6d %-16s %14.4e %14.4e %14.4e %14.4e %s\n", i, vorn::qtune::AimConfigKey(i).c_str(), truth, start,
                got, held, ok ? "ok" : "MISSED");
  }
  const bool kept = readFile(cfgPath.substr(0, cfgPath.size() - 4) + ".cf0") == oldCfg;
  std::printf("old configuration kept as .cf0: %s\n", kept ? "yes" : "NO");
  good = good && kept;

  // Backsight errors of the TAC's target positions with the start and the recovered model (mm).
  Aim start{};
  std::vector<vorn::qtune::AfterEntry> before, after;
  bool cut = false;
  vorn::qtune::ReadTacRawEntries("TacRaw.dat", start.data(), 1000.0, 50, before, &cut);
  vorn::qtune::ReadTacRawEntries("TacRaw.dat", fitted.data(), 1000.0, 50, after, &cut);
  std::printf("backsight errors (mm), before and after:\n");
  for (size_t k = 0; k < before.size() && k < after.size(); ++k)
    std::printf("  %2zu %10.5f %10.5f\n", k + 1, before[k].after, after[k].after);
  good = good && !after.empty();
  for (const auto& e : after) good = good && std::fabs(e.after) < 0.001;

  // The report number: the first value of the last line of "Pt_Comp.dat".
  std::istringstream comp(readFile(std::string(std::getenv("VORN_PROGDIR")) + "/Pt_Comp.dat"));
  std::string line, last;
  while (std::getline(comp, line))
    if (!line.empty()) last = line;
  std::printf("report number %s\n", last.empty() ? "(none)" : last.substr(0, last.find('\t')).c_str());
  good = good && !last.empty();
  tcu.stop();
  std::printf("%s\n", good ? "recovered within 1 % of the injected values" : "FAILED");
  return code != 0 ? code : good ? 0 : 3;
}
