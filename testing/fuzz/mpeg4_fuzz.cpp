// Fuzz target: the MPEG-4 Visual decoder, in both modes: sequence headers and VOPs, and
// short-header pictures. Output stays inside the caller's planes (guard bytes around each plane
// stay intact), user data stays in its buffer, and a decoded picture fits the maxima and consumes no
// more than its chunk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "vorn/engine/bitstream_desc.h"
#include "vorn/engine/mpeg4_decoder.h"

namespace {

constexpr uint32_t kWidth = 176, kHeight = 144;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

struct Plane {
  std::vector<uint8_t> block;
  explicit Plane(size_t bytes) : block(bytes + 2 * kGuard, 0) {
    std::memset(block.data(), kGuardByte, kGuard);
    std::memset(block.data() + kGuard + bytes, kGuardByte, kGuard);
  }
  uint8_t* data() { return block.data() + kGuard; }
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (block[i] != kGuardByte || block[block.size() - 1 - i] != kGuardByte) return false;
    return true;
  }
};

size_t bytesPerPixel(uint32_t format) {
  switch (format) {
    case VIDEO_PIXEL_YUY2: case VIDEO_PIXEL_RGB555: case VIDEO_PIXEL_RGB565: return 2;
    case VIDEO_PIXEL_BGR24: case VIDEO_PIXEL_BGR24_UP: return 3;
    case VIDEO_PIXEL_BGRX32: return 4;
    default: return 1;
  }
}

// Chunks: short-header pictures start at a picture start code; otherwise a chunk ends before
// each VOP start code after the first (headers stay with the first VOP).
std::vector<std::vector<uint8_t>> split(const uint8_t* p, size_t n, bool shortHeader) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (shortHeader ? (p[i] == 0 && p[i + 1] == 0 && (p[i + 2] & 0xFC) == 0x80)
                    : (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB6))
      at.push_back(i);
  }
  std::vector<std::vector<uint8_t>> chunks;
  size_t begin = 0;
  for (size_t k = 1; k < at.size() && chunks.size() < 16; ++k) {
    chunks.emplace_back(p + begin, p + at[k]);
    begin = at[k];
  }
  chunks.emplace_back(p + begin, p + n);
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  // First byte: output format, deblocking, short-header splitting.
  const uint32_t format = data[0] % 9;
  const bool deblock = data[0] & 0x10;
  const bool shortHeader = data[0] & 0x20;
  const auto chunks = split(data + 1, size - 1, shortHeader);

  const size_t bpp = bytesPerPixel(format);
  Plane luma(size_t(kWidth) * kHeight * bpp);
  Plane cb(size_t(kWidth / 2) * (kHeight / 2)), cr(size_t(kWidth / 2) * (kHeight / 2));
  Plane userBlock(256);
  uint8_t* user = userBlock.data();
  VideoDecoderDesc d{};
  d.version = 0x301;
  d.maxWidth = kWidth;
  d.maxHeight = kHeight;
  d.outputStride = kWidth;
  d.outputRows = kHeight;
  d.userDataCapacity = 256;
  d.readerRingSize = 1u << 12;
  d.readerRetries = 1;
  d.pixelFormat = format;
  d.readerKind = BITSTREAM_LINEAR;
  d.userData = user;
  d.output[0] = luma.data();
  d.output[1] = cb.data();
  d.output[2] = cr.data();
  Mpeg4Decoder* dec = nullptr;
  if (Mpeg4Dec_Open(&dec, &d) != 0) fuzzutil::fail("open");
  auto control = [&](uint32_t code, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
    VideoDecoderControl k{code, {a, b, c}};
    Mpeg4Dec_Control(dec, &k);
  };
  control(VIDEO_CONTROL_SET_DEBLOCKING, deblock ? 1 : 0);
  for (const auto& chunk : chunks) {
    control(VIDEO_CONTROL_SET_INPUT, uintptr_t(chunk.data()), chunk.size());
    control(VIDEO_CONTROL_SET_OUTPUT, uintptr_t(luma.data()), uintptr_t(cb.data()), uintptr_t(cr.data()));
    VideoFrameInfo info{};
    const int32_t rc = Mpeg4Dec_DecodeFrame(dec, &info);
    if (rc != 0 && rc != -1) fuzzutil::fail("result neither 0 nor -1");
    if (!luma.guardsIntact() || !cb.guardsIntact() || !cr.guardsIntact()) fuzzutil::fail("write outside the planes");
    if (!userBlock.guardsIntact() || info.userDataBytes > 256) fuzzutil::fail("user data beyond its buffer");
    if (rc != 0) continue;
    if (info.width > kWidth || info.height > kHeight) fuzzutil::fail("picture larger than the maxima");
    if (info.consumed > chunk.size()) fuzzutil::fail("consumed count beyond the chunk");
  }
  Mpeg4Dec_Close(&dec);
  return 0;
}
