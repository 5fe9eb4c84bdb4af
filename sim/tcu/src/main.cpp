// simtcu-server: runs the simulated tracker controller, with its simulated tracker head, until
// stdin ends or a signal arrives.
//   simtcu-server [--port N] [--address A] [--user U] [--password P] [--ask-password]
//                 [--model M] [--serial S] [--noise RAD] [--aim-errors SEED] [--operator]
//                 [--tac-scene "I=V ..."]
// The head's true aim parameters are nominal (all 0); --noise adds Gaussian noise of that size
// to its angles (and five times it, in metres, to its distances). --aim-errors gives the head
// known errors (about 1e-5) on the aim parameters of the routine aim compensation, keeps a
// nominal kinematic model in the controller, and prints "true <index> <value>" for each;
// --operator lets the simulated operator mount and remove the aperture targets. --tac-scene puts
// the head with the given aim errors (printed as "true <index> <value>") in a room whose operator
// carries the target through the TAC part-0 placements by himself (scripts/qtune-demo.sh --show).
// Without --port it takes $VORN_TCU_PORT, else an ephemeral port. It prints "port N" once it
// listens, and runs until SIGINT/SIGTERM or, when stdin is a pipe, until the pipe ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simtcu/adm_bench.h"
#include "simtcu/controller.h"
#include "simtcu/aim_targets.h"
#include "simtcu/instrument.h"
#include "simtcu/room.h"
#include "simtcu/tune_state.h"
#include "vorn/qspread/qspread.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: simtcu-server [--port N] [--address A] [--user U] [--password P] [--ask-password]"
               " [--model M] [--serial S] [--noise RAD] [--aim-errors SEED] [--operator] [--tac-scene \"I=V ...\"]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  vorn::simtcu::Options opt;
  vorn::simtcu::InstrumentOptions head;
  long aimSeed = -1;
  bool assist = false;
  bool tacScene = false;
  std::vector<std::pair<int, double>> tacErrors;
  bool admBench = false;
  vorn::simtcu::AdmBenchOptions bench;
  if (const char* env = std::getenv("VORN_TCU_PORT")) opt.port = static_cast<uint16_t>(std::atoi(env));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--port" && next(v)) {
      const long p = std::strtol(v.c_str(), nullptr, 10);
      if (p < 0 || p > 65535) return usage();
      opt.port = static_cast<uint16_t>(p);
    } else if (a == "--address" && next(v)) {
      opt.address = v;
    } else if (a == "--user" && next(v)) {
      opt.user = v;
    } else if (a == "--password" && next(v)) {
      opt.password = v;
    } else if (a == "--ask-password") {
      opt.askPassword = true;
    } else if (a == "--model" && next(v)) {
      opt.model = v;
    } else if (a == "--serial" && next(v)) {
      opt.serial = v;
    } else if (a == "--noise" && next(v)) {
      char* end = nullptr;
      head.noiseAngle = std::strtod(v.c_str(), &end);
      if (*end || !(head.noiseAngle >= 0)) return usage();
      head.noiseDistance = 5 * head.noiseAngle;
    } else if (a == "--aim-errors" && next(v)) {
      aimSeed = std::strtol(v.c_str(), nullptr, 10);
      if (aimSeed < 0) return usage();
    } else if (a == "--adm-bench" && next(v)) {
      // --adm-bench N,MIN,MAX[,COARSE]: the distance-meter bench instead of the head, its carriage
      // walking by itself to the N set distances from MIN to MAX (and the coarse-range point).
      double n = 0, lo = 0, hi = 0, coarse = 0;
      const int got = std::sscanf(v.c_str(), "%lf,%lf,%lf,%lf", &n, &lo, &hi, &coarse);
      if (got < 3 || n < 1 || n > 1000) return usage();
      admBench = true;
      bench.autoDistances = vorn::qspread::setDistances(static_cast<int>(n), lo, hi);
      if (got == 4 && coarse > hi) bench.autoDistances.push_back(coarse);
    } else if (a == "--adm-version" && next(v)) {
      if (std::sscanf(v.c_str(), "%d.%d", &bench.versionMajor, &bench.versionMinor) != 2) return usage();
    } else if (a == "--tac-scene" && next(v)) {
      // --tac-scene "I=V ...": the head with these aim errors (empty: 0=3e-5 4=-2e-5 19=1.5e-5
      // 22=2.5e-5) and a nominal stored model, in a room whose operator walks the TAC part-0
      // placements by himself.
      tacScene = true;
      std::istringstream in(v);
      for (std::string w; in >> w;) {
        int index = -1;
        double value = 0;
        if (std::sscanf(w.c_str(), "%d=%lf", &index, &value) != 2 || index < 0 || index >= vorn::simtcu::kAimCount)
          return usage();
        tacErrors.emplace_back(index, value);
      }
    } else if (a == "--operator") {
      assist = true;
    } else {
      return usage();
    }
  }
  vorn::simtcu::Controller tcu(opt);
  std::shared_ptr<vorn::simtcu::Instrument> instrument;
  if (tacScene) {
    if (tacErrors.empty()) tacErrors = {{0, 3.0e-5}, {4, -2.0e-5}, {19, 1.5e-5}, {22, 2.5e-5}};
    for (auto [i, e] : tacErrors) head.truePrm[static_cast<size_t>(i)] = e;
    head.modelStored = true;
    auto room = std::make_shared<vorn::simtcu::RoomInstrument>(head);
    room->installTune(tcu);
    tcu.setHooks(room);
    room->setScene(vorn::simtcu::tacPartZeroScene(4.0));
    instrument = room;
  } else if (aimSeed >= 0) {
    head.truePrm = vorn::simtcu::routineAimErrors(static_cast<unsigned>(aimSeed));
    head.modelStored = true;
    head.mirrorNests = true;
    instrument = vorn::simtcu::attachTuneInstrument(tcu, head);
  } else {
    instrument = vorn::simtcu::attachInstrument(tcu, head);
  }
  instrument->setOperator(assist);
  std::shared_ptr<vorn::simtcu::AdmBench> adm;
  if (admBench) adm = vorn::simtcu::attachAdmBench(tcu, bench);
  if (!tcu.start()) {
    std::fprintf(stderr, "simtcu-server: %s\n", tcu.error().c_str());
    return 1;
  }
  for (auto [i, e] : tacErrors) std::printf("true %d %.10e\n", i, e);
  if (aimSeed >= 0)
    for (int i : vorn::simtcu::kRoutineAimFree) std::printf("true %d %.10e\n", i, head.truePrm[static_cast<size_t>(i)]);
  if (adm) {
    const vorn::simtcu::AdmTruth& t = bench.truth;
    std::printf("adm-true A1 %.9g A2 %.9g A3 %.9g A4 %.9g A5 %.9g A6 %.9g B1 %.9g B2 %.9g\n", t.A1, t.A2, t.A3, t.A4,
                t.A5, t.A6, t.B1, t.B2);
  }
  std::printf("port %u\n", static_cast<unsigned>(tcu.port()));
  std::fflush(stdout);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Runs until a signal, or, when stdin is a pipe, until the pipe ends (the parent went away).
  struct stat st {};
  const bool watchStdin = ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  while (!g_stop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, watchStdin ? 1 : 0, 200);
    if (r == 1 && (p.revents & (POLLIN | POLLHUP))) {
      char b[256];
      if (::read(STDIN_FILENO, b, sizeof b) <= 0) break;
    }
  }
  tcu.stop();
  return 0;
}
