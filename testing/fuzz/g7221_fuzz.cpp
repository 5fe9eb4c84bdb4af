// Fuzz target: the G.722.1 decoder. Each frame writes its 320 samples and nothing around them,
// consumes exactly its frame, and the same input decodes to the same samples twice.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "vorn/engine/g7221_decoder.h"

namespace {

constexpr size_t kGuard = 32;
constexpr int16_t kGuardSample = 0x5A5A;

struct Output {
  alignas(8) int16_t s[kGuard + 320 + kGuard];
  Output() { std::fill(std::begin(s), std::end(s), kGuardSample); }
  int16_t* samples() { return s + kGuard; }
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (s[i] != kGuardSample || s[kGuard + 320 + i] != kGuardSample) return false;
    return true;
  }
};

// Decodes every frame of the input; the samples of all frames, one after another.
std::vector<int16_t> decodeAll(const uint8_t* data, size_t size) {
  const uint32_t rate = (data[0] & 1) ? 32000 : 24000;
  const size_t frame = rate / 400;  // 60 or 80 bytes
  const uint8_t erasures = data[1];
  G7221DecDesc d{};
  d.version = 3;
  d.bitRate = rate;
  G7221Dec* dec = nullptr;
  if (G7221Dec_Open(&dec, &d) != 0) fuzzutil::fail("open");
  std::vector<int16_t> all;
  Output out;
  size_t at = 2;
  for (int i = 0; at < size; ++i) {
    // The last piece may be short (and odd): an odd frame is refused, a short one reports 5.
    const size_t n = std::min(frame, size - at);
    const uint32_t erased = (erasures >> (i % 8)) & 1;
    G7221DecInput in{3, G7221_SET_DATA | G7221_SET_OUTPUT | G7221_SET_RATE | G7221_SET_ERASED,
                     data + at, uint32_t(n), out.samples(), rate, erased};
    const int32_t set = G7221Dec_SetInput(dec, &in);
    if ((n % 2 != 0) != (set != 0)) fuzzutil::fail("odd frame taken or even frame refused");
    if (set != 0) break;
    G7221DecResult r{};
    const int32_t rc = G7221Dec_DecodeFrame(dec, &r);
    if (!out.guardsIntact()) fuzzutil::fail("write outside the frame's samples");
    if (rc == 0 && (r.samples != 320 || r.consumed != frame)) fuzzutil::fail("whole frame miscounted");
    if (rc != 0 && rc != 5) fuzzutil::fail("unexpected result");
    if (rc == 5 && n == frame) fuzzutil::fail("a whole frame ran short");
    all.insert(all.end(), out.samples(), out.samples() + 320);
    at += n;
  }
  G7221Dec_Close(&dec);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: rate; second: erasure pattern of each run of eight frames; then the frames.
  if (size < 3 || size > 2 + 80 * 32) return 0;
  if (decodeAll(data, size) != decodeAll(data, size)) fuzzutil::fail("two decodes differ");
  return 0;
}
