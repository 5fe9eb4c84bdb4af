// Fuzz target: the tracker configuration file. The reader takes any bytes; a rewrite of one key
// keeps every other line byte for byte, and a file that read before reads after with the new
// value and every other parameter unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "Qconf32.h"
#include "fuzz_util.h"

namespace {

struct AimKey {
  const char* name;
  int index;
};
// A few aim keys with their slot in the aim block.
constexpr AimKey kKeys[] = {{"tx", 20}, {"ty", 21}, {"rx", 22}, {"ry", 23}, {"azimuth_beam_tx", 0},
                            {"elevation_beam_rz", 7}, {"axis_offset", 18}, {"axis_nonsquareness", 19}};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      if (pos < text.size()) out.push_back(text.substr(pos));  // no empty line after the last end
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// True when the key stands in the line before any ';', ignoring case.
bool mentions(const std::string& line, const char* key) {
  std::string s = line.substr(0, line.find(';'));
  for (char& c : s) c = char(tolower((unsigned char)c));
  return s.find(key) != std::string::npos;
}

void setConfigPath(const std::string& path) {
  std::memset(tracker[0].configfile, 0, sizeof tracker[0].configfile);
  std::memcpy(tracker[0].configfile, path.data(), path.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = tkr_initialize_library(1) == 0;
  if (!ready) fuzzutil::fail("no slot");
  if (size < 2 || size > 16384) return 0;
  const AimKey key = kKeys[data[0] % (sizeof kKeys / sizeof kKeys[0])];
  const double value = static_cast<int8_t>(data[1]) / 4.0;  // exact in any notation
  const std::string old(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string file = fuzzutil::scratchDir() + "/tracker.cfg";
  fuzzutil::writeFile(file, old);

  const bool readBefore = tkr_read_config_file(0, file.c_str()) == 0;
  trackerStru before;
  std::memcpy(&before, &tracker[0], sizeof before);
  setConfigPath(file);

  const char* names[] = {key.name};
  if (tkr_modify_config_file(0, 1, names, &value) != 0) fuzzutil::fail("rewrite refused");
  const std::string now = fuzzutil::readFile(file);
  if (fuzzutil::readFile(file.substr(0, file.size() - 1) + "0") != old) fuzzutil::fail("backup differs from the old file");

  // Line by line: equal unless the line names the key; at most one line appended.
  const std::vector<std::string> a = lines(old), b = lines(now);
  if (b.size() < a.size()) fuzzutil::fail("lines lost");
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool lastUnended = i + 1 == a.size() && !a[i].empty();
    if (lastUnended && a[i] == b[i].substr(0, a[i].size())) continue;  // a line end added
    if (!mentions(a[i], key.name)) fuzzutil::fail("a line without the key changed");
  }
  if (b.size() > a.size() + 1) fuzzutil::fail("more than one line appended");

  if (readBefore) {
    if (tkr_read_config_file(0, file.c_str()) != 0) fuzzutil::fail("rewritten file does not read");
    trackerStru after;
    std::memcpy(&after, &tracker[0], sizeof after);
    if (after.aim[key.index] != value) fuzzutil::fail("written value does not read back");
    after.aim[key.index] = before.aim[key.index];
    if (std::memcmp(&after, &before, sizeof after) != 0) fuzzutil::fail("another parameter changed");
  }
  return 0;
}
