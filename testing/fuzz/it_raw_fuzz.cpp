// Fuzz target: the interim test's raw file ("ITRaw.dat", `ReadItRawEntries`). Any file reads
// without fault into at most `room` entries; the lines the interim test writes (its header, then
// per point a front line with the position number and a back line with the error) read back as
// one entry per position, with the last pair's readings and the mean of the errors as written.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vorn/qtune/after_dialogs.h"

using namespace vorn::qtune;

namespace {

double asWritten(const char* format, double v) {
  char text[512];
  std::snprintf(text, sizeof text, format, v);
  return std::strtod(text, nullptr);
}

// The input's bytes as values, repeated as needed; within what the writer's fields hold.
struct Values {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  double next(double bound) {
    uint8_t b[8] = {};
    for (uint8_t& x : b) x = size ? data[at++ % size] : 0;
    double v;
    std::memcpy(&v, b, sizeof v);
    return std::isfinite(v) ? std::fmod(v, bound) : 0.25;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string path = fuzzutil::scratchDir() + "/ITRaw.dat";
  const double aim[kAimCount] = {};
  const size_t room = 1 + (size ? data[0] % 40 : 0);

  // The input as a file.
  fuzzutil::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  std::vector<AfterEntry> got;
  bool cut = false;
  if (!ReadItRawEntries(path.c_str(), aim, 1000.0, room, got, &cut)) fuzzutil::fail("an existing file did not open");
  if (got.size() > room) fuzzutil::fail("more entries than room");

  // The input's bytes as the interim test's points: position numbers 1..99 in runs.
  if (size < 2) return 0;
  Values v{data + 2, size - 2};
  // The writer's four header lines: date, title, column names, rule.
  std::string text = "12/17/26  09:00:00\nInterim Test Raw Data: \n"
                     "Num         Dist(m)      AZ(radian)    EL(radian)   Err(mm)\n" +
                     std::string(60, '-') + "\n";
  struct Want {
    std::array<double, 3> front, back;
    double errors = 0;
    int pairs = 0;
  };
  std::vector<Want> want;
  const int points = 1 + data[1] % 24;
  for (int i = 0; i < points; ++i) {
    if (want.empty() || (data[(2 + i) % size] & 3) == 0) want.push_back({});  // the next position
    const int position = static_cast<int>(want.size());
    char line[256];
    const double f[3] = {v.next(999.0), v.next(99.0), v.next(99.0)};
    const double b[3] = {v.next(999.0), v.next(99.0), v.next(99.0)};
    // The error's field ("%10.5f") follows a full reading field without a blank: an error of
    // -100 or less (display units, mm or inch) would join it. Interim errors are far smaller.
    const double err = v.next(99.0);
    std::snprintf(line, sizeof line, "%2d  %15.8f%15.8f%15.8f\n", position, f[0], f[1], f[2]);
    text += line;
    std::snprintf(line, sizeof line, "    %15.8f%15.8f%15.8f%10.5f\n", b[0], b[1], b[2], err);
    text += line;
    Want& w = want.back();
    w.front = {asWritten("%15.8f", f[0]), asWritten("%15.8f", f[1]), asWritten("%15.8f", f[2])};
    w.back = {asWritten("%15.8f", b[0]), asWritten("%15.8f", b[1]), asWritten("%15.8f", b[2])};
    w.errors += asWritten("%10.5f", err);
    ++w.pairs;
  }
  fuzzutil::writeFile(path, text);
  got.clear();
  cut = false;
  if (!ReadItRawEntries(path.c_str(), aim, 1000.0, room, got, &cut)) fuzzutil::fail("a written file did not open");
  const size_t kept = want.size() < room ? want.size() : room;
  if (got.size() != kept || cut != (want.size() > room)) fuzzutil::fail("entries other than the positions written");
  for (size_t i = 0; i < kept; ++i) {
    if (got[i].front != want[i].front || got[i].back != want[i].back)
      fuzzutil::fail("a position's readings read back other than written");
    if (std::fabs(got[i].before - want[i].errors / want[i].pairs) > 1e-9 * (1 + std::fabs(got[i].before)))
      fuzzutil::fail("a position's error is not the mean of its pairs' errors");
  }
  return 0;
}
