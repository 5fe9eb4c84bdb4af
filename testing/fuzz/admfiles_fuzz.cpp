// Fuzz target: the list-directed reader of the distance-meter exchange files. Any text reads or
// fails with a message; every value read, written list-directed and read again, is the same to
// the bit; the fixed-width fields keep their widths.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vorn/admfiles/listio.h"

namespace {

using vorn::admfiles::ListReader;

void roundTrip(const std::vector<double>& values) {
  if (values.empty()) return;
  std::string text;
  for (double v : values) text += vorn::admfiles::listValue(v);
  ListReader r;
  r.assign(text, "roundtrip");
  std::vector<double> back(values.size());
  std::string error;
  if (!r.read(back, &error)) fuzzutil::fail("written values do not read back");
  if (std::memcmp(back.data(), values.data(), values.size() * sizeof(double)) != 0)
    fuzzutil::fail("a value changed in a write and read");
  if (!r.atEnd()) fuzzutil::fail("text left after the values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  // First byte: how many values a read takes (1..8) and whether reads are rows.
  const size_t count = (data[0] & 7) + 1;
  const bool rows = data[0] & 8;
  ListReader r;
  r.assign(std::string(reinterpret_cast<const char*>(data + 1), size - 1), "fuzz.adm");
  std::vector<double> all;
  for (int reads = 0; reads < 256 && !r.atEnd(); ++reads) {
    std::vector<double> values(count);
    std::string error;
    const bool ok = rows ? r.readRow(values, &error) : r.read(values, &error);
    if (!ok) {
      if (error.empty()) fuzzutil::fail("a failed read without a message");
      break;
    }
    all.insert(all.end(), values.begin(), values.end());
  }
  roundTrip(all);

  // The raw input bytes as doubles: every finite one survives the trip too.
  std::vector<double> raw;
  for (size_t i = 1; i + sizeof(double) <= size; i += sizeof(double)) {
    double v;
    std::memcpy(&v, data + i, sizeof v);
    if (std::isfinite(v)) raw.push_back(v);
  }
  roundTrip(raw);
  for (double v : raw) {
    if (vorn::admfiles::formatE16_10(v).size() != 16) fuzzutil::fail("E16.10 not 16 wide");
    if (vorn::admfiles::formatF15_2(v).size() != 15) fuzzutil::fail("F15.2 not 15 wide");
  }
  return 0;
}
