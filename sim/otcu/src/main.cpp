// simotcu-server: runs the simulated older tracker controller until stdin ends or a signal arrives.
//   simotcu-server [--port N] [--address A] [--password P] [--no-password] [--blocks N]
//                  [--revision MAJOR.MINOR.THIRD]
// Without --port it takes $VORN_OTCU_PORT, else an ephemeral port. It prints "port N" once it
// listens, and runs until SIGINT/SIGTERM or, when stdin is a pipe, until the pipe ends.
// With $VORN_OTCU_DUMP naming a folder, it writes there at the end what it received: each stored
// file (its path's characters other than letters, digits and '.' made '_') and "state.txt" with
// the first word of each AIR_TEMP_n and MAT_TEMP_n .COMP_TYPE (n = 1..8) and the savecfg count.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simotcu/controller.h"

namespace {
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: simotcu-server [--port N] [--address A] [--password P] [--no-password] [--blocks N] "
               "[--revision MAJOR.MINOR.THIRD]\n");
  return 2;
}

bool parsePort(const char* text, uint16_t& out) {
  char* end = nullptr;
  const long p = std::strtol(text, &end, 10);
  if (*text == 0 || *end || p < 0 || p > 65535) return false;
  out = static_cast<uint16_t>(p);
  return true;
}
// Writes what the controller received into `dir` (see above).
void dump(const vorn::simotcu::Controller& otcu, const std::string& dir) {
  for (const auto& [path, content] : otcu.stored()) {
    std::string name = path;
    for (char& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.') ch = '_';
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  std::ofstream state(dir + "/state.txt");
  for (const char* kind : {"AIR_TEMP_", "MAT_TEMP_"})
    for (int n = 1; n <= 8; ++n) {
      const std::string name = kind + std::to_string(n) + ".COMP_TYPE";
      const auto v = otcu.value(name);
      int32_t w = 0;
      if (v) w = static_cast<int32_t>((*v)[0] | (*v)[1] << 8 | (*v)[2] << 16 | uint32_t((*v)[3]) << 24);
      state << name << " " << w << "\n";
    }
  state << "savecfg " << otcu.savecfgCount() << "\n";
}
}  // namespace

int main(int argc, char** argv) {
  vorn::simotcu::Options opt;
  int revision[3] = {-1, -1, -1};  // the firmware revision reported, when given
  if (const char* env = std::getenv("VORN_OTCU_PORT"); env && !parsePort(env, opt.port)) return usage();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasNext = i + 1 < argc;
    if (a == "--port" && hasNext) {
      if (!parsePort(argv[++i], opt.port)) return usage();
    } else if (a == "--address" && hasNext) {
      opt.address = argv[++i];
    } else if (a == "--password" && hasNext) {
      opt.factoryPassword = argv[++i];
    } else if (a == "--no-password") {
      opt.askPassword = false;
    } else if (a == "--revision" && hasNext) {
      char tail = 0;
      if (std::sscanf(argv[++i], "%d.%d.%d%c", &revision[0], &revision[1], &revision[2], &tail) != 3) return usage();
      for (int r : revision)
        if (r < 0 || r > 255) return usage();
    } else if (a == "--blocks" && hasNext) {
      opt.measureBlocks = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  vorn::simotcu::Controller otcu(opt);
  if (!otcu.start()) {
    std::fprintf(stderr, "simotcu-server: %s\n", otcu.error().c_str());
    return 1;
  }
  if (revision[0] >= 0) {
    const vorn::simotcu::Value packed{uint8_t(revision[0]), uint8_t(revision[1]), uint8_t(revision[2]), 0, 0, 0, 0, 0};
    otcu.setValue("FIRMWARE_REV.INT_OUTPUT", packed);
    otcu.setParam(219, {"FIRMWARE_REV", revision[0] | revision[1] << 8 | revision[2] << 16});
  }
  std::printf("port %u\n", static_cast<unsigned>(otcu.port()));
  std::fflush(stdout);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  struct stat st {};
  const bool watchStdin = ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  while (!gStop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, watchStdin ? 1 : 0, 200);
    if (r == 1 && (p.revents & (POLLIN | POLLHUP))) {
      char b[256];
      if (::read(STDIN_FILENO, b, sizeof b) <= 0) break;
    }
  }
  otcu.stop();
  if (const char* dir = std::getenv("VORN_OTCU_DUMP"); dir && *dir) dump(otcu, dir);
  return 0;
}
