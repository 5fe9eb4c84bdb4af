// Fuzz target: the distance-meter history record reader (tokens of any length). Whatever the
// file holds before it, a record the writer appends for this tracker and target type is the one
// read back: its date text and its values as written.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_util.h"
#include "vorn/qrange/logs.h"

using namespace vorn::qrange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  // First byte: the target type; then the file's earlier contents.
  AdmHistory h;
  h.SetTarget(data[0] % 5);
  const std::string before(reinterpret_cast<const char*>(data + 1), size - 1);

  // The appended record: values from the input's bytes (finite, any size), one tracker address.
  AdmResults r{};
  for (size_t i = 0; i < r.size(); ++i) {
    uint64_t bits = 0;
    for (size_t k = 0; k < 8; ++k) bits = (bits << 8) | (i * 8 + k < before.size() ? uint8_t(before[i * 8 + k]) : 0);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    r[i] = std::isfinite(v) ? v : double(i) - 7.5;
  }
  std::tm when{};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 17;
  when.tm_hour = 8;
  when.tm_min = 5;
  const std::string address = "10.0.0.7";
  const std::string record = h.RecordText("Distance-meter compensation record", address, when, r);

  h.path = fuzzutil::scratchDir() + "/admhist.log";
  fuzzutil::writeFile(h.path, before + "\n" + record);
  PassLimits open;
  open.stdDev = open.maxDev = open.stdDevCoarse = open.maxDevCoarse = open.firstOrd = open.secondOrd = DBL_MAX;
  AdmResults back{};
  std::string date;
  if (!h.ReadStored(address, open, &back, &date)) fuzzutil::fail("the appended record was not read");
  if (date != "12/17/2026(08:05)") fuzzutil::fail("date text changed");
  for (size_t i = 0; i < r.size(); ++i) {
    char text[512];
    std::snprintf(text, sizeof text, "%.9f", r[i]);
    const double want = std::strtod(text, nullptr);
    if (std::memcmp(&want, &back[i], sizeof want) != 0) fuzzutil::fail("a value changed");
  }
  return 0;
}
