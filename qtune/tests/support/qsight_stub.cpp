// Test stand-in of Qsight after a routine aim compensation, copied beside the program as
// "Qsight": appends its arguments (a line "run", then one per line) to "<itself>.args"; writes
// "RacRaw.dat" into the current folder from the calibration fixtures of a known head (the same
// truth as the TAC evaluation tests: map seed 11, on-axis seed 12, 30 backsight pairs seed 13,
// 9 test-path readings seed 14); and rewrites the configuration file named by cal.ini (beside
// itself) [TRACKER] T7310A000001 (default "tc7310.cfg") with a known change: "azimuth_beam_tx"
// raised by 1e-5 (added when missing). The old file is kept as "<name>.cf0"; the new one is
// complete before it takes the name. Exit code 0, or 1 when a file could not be written.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Qaim32.h"
#include "qaim/targets.h"
#include "rac_writer.h"

namespace {

constexpr double kKnownChange = 1e-5;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The [TRACKER] T7310A000001 value of a cal.ini text ("tc7310.cfg" when missing).
std::string configName(const std::string& calIni) {
  std::istringstream in(calIni);
  bool tracker = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      tracker = line == "[TRACKER]";
      continue;
    }
    const size_t eq = line.find('=');
    if (tracker && eq != std::string::npos && line.substr(0, eq) == "T7310A000001" && eq + 1 < line.size())
      return line.substr(eq + 1);
  }
  return "tc7310.cfg";
}

// The configuration text with the known change.
std::string changed(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string key, eq;
    double v;
    if (!found && ls >> key >> eq >> v && key == "azimuth_beam_tx" && eq == "=") {
      char b[96];
      std::snprintf(b, sizeof b, "azimuth_beam_tx = %.10f", v + kKnownChange);
      line = b;
      found = true;
    }
    out += line + "\n";
  }
  if (!found) {
    char b[96];
    std::snprintf(b, sizeof b, "azimuth_beam_tx = %.10f\n", kKnownChange);
    out += b;
  }
  return out;
}

bool rewriteConfig(const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) return true;  // nothing to change
  const std::string text = readFile(name);
  const std::string fresh = name + ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << changed(text);
    if (!out.flush()) return false;
  }
  const std::string backup = (name.size() >= 4 ? name.substr(0, name.size() - 4) : name) + ".cf0";
  std::filesystem::copy_file(name, backup, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::filesystem::rename(fresh, name, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) return 1;
  const std::string self = argv[0];
  if (std::FILE* f = std::fopen((self + ".args").c_str(), "ab")) {
    std::fputs("run\n", f);
    for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
  }
  using namespace vorn::qaim_targets;
  setModelGlobals(7300, nullptr);
  double truth[67] = {};
  perturb(kMapFree, 11, truth);
  perturb(kOnAxisFree, 12, truth);
  Backsight b = makeBacksight(30, truth, 13);
  TestPath t = makeTestPath(9, truth, 14);
  calOffAxisStru none{};
  bool ok = qtunetest::writeRacRaw("RacRaw.dat", *b.get(), *t.get(), none);
  const std::filesystem::path folder = std::filesystem::path(self).parent_path();
  ok = rewriteConfig(configName(readFile((folder / "cal.ini").string()))) && ok;
  return ok ? 0 : 1;
}
