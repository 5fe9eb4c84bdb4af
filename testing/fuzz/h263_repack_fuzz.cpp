// Fuzz target: the H.263 re-packer over camera pictures. A re-packed picture fits the ring, is
// taken whole into a buffer of exactly its size (guard bytes around it stay), starts with a
// picture start code and has a standard geometry; nothing consumed beyond what was fed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "vorn/engine/h263_repack.h"

namespace {
constexpr uint32_t kRing = 1u << 16;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  // First byte: the camera size code and variant set before the pictures (0: none set).
  static constexpr uint32_t kCodes[] = {0, 1, 2, 3, 4, 7};
  const uint32_t code = kCodes[(data[0] & 0x7F) % 6];
  const uint32_t variant = (data[0] & 0x80) ? 2 : 0;
  H263RepackDesc desc{};
  desc.version = 2;
  desc.ringSize = kRing;
  desc.retries = 1;
  desc.kind = BITSTREAM_RING;
  H263Repacker* p = nullptr;
  if (H263Repack_Open(&p, &desc) != 0) fuzzutil::fail("open");
  if (code != 0 && H263Repack_SetPictureSize(p, code, variant) != 0) fuzzutil::fail("size code refused");
  const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (H263Repack_Feed(p, data + 1, uint32_t(size - 1)) != 0 || H263Repack_Feed(p, ff, 8) != 0)
    fuzzutil::fail("feed refused");
  const size_t fed = size - 1 + 8;
  size_t consumed = 0;
  for (int picture = 0; picture < 4; ++picture) {
    H263RepackResult r{};
    if (H263Repack_Picture(p, &r) != 0) break;
    consumed += r.consumed;
    if (consumed > fed) fuzzutil::fail("consumed more than was fed");
    if (r.produced < 4 || r.produced > kRing) fuzzutil::fail("output size out of range");
    if (r.shownHeight > r.codedHeight || r.width != r.codedWidth) fuzzutil::fail("geometry inconsistent");
    if (!((r.codedWidth == 176 && r.codedHeight == 144) || (r.codedWidth == 352 && r.codedHeight == 288) ||
          (r.codedWidth == 128 && r.codedHeight == 96) || (r.codedWidth == 704 && r.codedHeight == 576)))
      fuzzutil::fail("not a standard source format");
    std::vector<uint8_t> block(r.produced + 2 * kGuard, kGuardByte);
    uint8_t* out = block.data() + kGuard;
    if (H263Repack_Take(p, out, r.produced) != 0) fuzzutil::fail("take of the output size refused");
    for (size_t i = 0; i < kGuard; ++i)
      if (block[i] != kGuardByte || block[block.size() - 1 - i] != kGuardByte) fuzzutil::fail("write outside the output");
    if (out[0] != 0 || out[1] != 0 || (out[2] & 0xFC) != 0x80) fuzzutil::fail("no picture start code");
  }
  H263Repack_Close(&p);
  return 0;
}
