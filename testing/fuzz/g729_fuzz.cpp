// Fuzz target: the G.729 decoder over frame slots of any type byte and payload. Each frame writes
// its 80 samples and nothing around them, consumes its type byte and its type's payload, and two
// decodes of one input are equal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "vorn/engine/g729.h"

namespace {

constexpr size_t kGuard = 32;
constexpr int16_t kGuardSample = 0x5A5A;

uint32_t payloadOf(uint8_t type) {
  switch (type) {
    case G729_FRAME_SPEECH: case G729_FRAME_ERASED_SPEECH: return 10;
    case G729_FRAME_SID: case G729_FRAME_ERASED_SID: return 2;
    default: return 0;
  }
}

// Decodes every slot of the input; returns the samples, failing on a write outside them.
std::vector<int16_t> decodeAll(const uint8_t* data, size_t size, bool typeByte, bool postFilter) {
  std::vector<int16_t> block(80 + 2 * kGuard, kGuardSample);
  int16_t* out = block.data() + kGuard;
  G729DecDesc d{};
  d.version = kG729DecVersion;
  d.postFilter = postFilter ? 1 : 0;
  G729Dec* dec = nullptr;
  if (G729Dec_Open(&dec, &d) != 0) fuzzutil::fail("open");
  G729DecOutput o{kG729DecVersion, 0, out, typeByte ? 1u : 0u};
  if (G729Dec_SetOutput(dec, &o) != 0) fuzzutil::fail("set output");
  std::vector<int16_t> pcm;
  size_t at = 0;
  while (at < size) {
    const uint32_t want = typeByte ? 1 + payloadOf(data[at]) : 10;
    // A slot holds one frame; a short last slot is given as it is.
    const uint32_t length = uint32_t(std::min<size_t>(want, size - at));
    std::vector<uint8_t> slot(data + at, data + at + length);
    std::fill(out, out + 80, int16_t(0x7E7E));
    G729Dec_SetInput(dec, slot.data(), length);
    uint32_t used = 0xFFFFFFFF;
    if (G729Dec_DecodeFrame(dec, &used) != 0) fuzzutil::fail("decode refused a frame");
    for (size_t i = 0; i < kGuard; ++i)
      if (block[i] != kGuardSample || block[kGuard + 80 + i] != kGuardSample) fuzzutil::fail("write outside the 80 samples");
    if (used != want) fuzzutil::fail("consumed count is not the type's frame");
    pcm.insert(pcm.end(), out, out + 80);
    at += length;
  }
  G729Dec_Close(&dec);
  return pcm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 600) return 0;
  // First byte: bit 0 slots without a type byte (plain 10-byte speech), bit 1 the post-filter.
  const bool typeByte = !(data[0] & 1);
  const bool postFilter = data[0] & 2;
  const auto a = decodeAll(data + 1, size - 1, typeByte, postFilter);
  const auto b = decodeAll(data + 1, size - 1, typeByte, postFilter);
  if (a != b) fuzzutil::fail("two decodes differ");
  return 0;
}
