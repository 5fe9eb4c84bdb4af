// simtcu-server: runs the simulated tracker controller, with its simulated tracker head, until
// stdin ends or a signal arrives.
//   simtcu-server [--port N] [--address A] [--user U] [--password P] [--ask-password]
//                 [--model M] [--serial S] [--noise RAD]
// The head's true aim parameters are nominal (all 0); --noise adds Gaussian noise of that size
// to its angles (and five times it, in metres, to its distances).
// Without --port it takes $VORN_TCU_PORT, else an ephemeral port. It prints "port N" once it
// listens, and runs until SIGINT/SIGTERM or, when stdin is a pipe, until the pipe ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simtcu/controller.h"
#include "simtcu/instrument.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: simtcu-server [--port N] [--address A] [--user U] [--password P] [--ask-password]"
               " [--model M] [--serial S] [--noise RAD]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  vorn::simtcu::Options opt;
  vorn::simtcu::InstrumentOptions head;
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
    } else {
      return usage();
    }
  }
  vorn::simtcu::Controller tcu(opt);
  auto instrument = vorn::simtcu::attachInstrument(tcu, head);
  if (!tcu.start()) {
    std::fprintf(stderr, "simtcu-server: %s\n", tcu.error().c_str());
    return 1;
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
