// Fuzz target: the TAC raw file reader ("TacRaw.dat"). Any file reads without fault into groups
// of consistent sizes; groups the writer appends to an empty file read back whole, with the
// values as written and their kind.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vorn/qtune/tac_compute.h"

using namespace vorn::qtune;

namespace {
double written(double v) {
  char text[512];
  std::snprintf(text, sizeof text, "%15.8f", v);
  return std::strtod(text, nullptr);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string path = fuzzutil::scratchDir() + "/TacRaw.dat";

  // The input as a file.
  fuzzutil::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  TacGroups g;
  if (!ReadTacRaw(path.c_str(), g)) fuzzutil::fail("an existing file did not open");
  if (g.face.size() != g.kind.size() || g.obs.size() != 6 * g.kind.size()) fuzzutil::fail("group sizes disagree");

  // The input's bytes as the writer's values: groups of six values, a kind and an error.
  std::remove(path.c_str());
  size_t groups = 0;
  std::vector<double> want;
  std::vector<int> kinds;
  for (size_t at = 0; at + 56 <= size && groups < 16; at += 57, ++groups) {
    double v[7];
    std::memcpy(v, data + at, sizeof v);
    // The writer's fields are 15 characters wide without a separator: values stay within
    // +-9999.99999999 (metres and radians), as a longer value would run into the field before it.
    for (double& x : v) x = std::isfinite(x) ? std::fmod(x, 9999.0) : 1.0;
    const bool mirror = at + 56 < size && (data[at + 56] & 1);
    if (!WriteTacRawGroup(path.c_str(), mirror, v, v + 3, v[6])) fuzzutil::fail("write");
    for (int i = 0; i < 6; ++i) want.push_back(written(v[i]));
    kinds.push_back(mirror ? 0 : 1);
  }
  if (groups == 0) return 0;
  TacGroups back;
  if (!ReadTacRaw(path.c_str(), back)) fuzzutil::fail("a written file did not open");
  if (back.kind != kinds) fuzzutil::fail("groups or kinds changed");
  for (size_t i = 0; i < want.size(); ++i)
    if (std::memcmp(&want[i], &back.obs[i], sizeof(double)) != 0) fuzzutil::fail("a value changed");
  return 0;
}
