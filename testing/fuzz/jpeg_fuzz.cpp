// Fuzz target: the baseline JPEG decoder. Output stays inside the caller's planes (guard bytes
// around each plane stay intact), and a picture that decodes fails once its end is cut off.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "vorn/engine/bitstream_desc.h"
#include "vorn/engine/jpeg_decoder.h"

namespace {

constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// One plane with guard bytes before and after.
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

struct Decoder {
  JpegDecoder* d = nullptr;
  explicit Decoder(uint32_t format) {
    VideoDecoderDesc desc{};
    desc.version = 0x1000201;
    desc.maxWidth = kWidth;
    desc.maxHeight = kHeight;
    desc.outputStride = kWidth;
    desc.outputRows = kHeight;
    desc.readerRingSize = 1u << 12;  // not used by the linear reader
    desc.readerRetries = 1;
    desc.readerKind = BITSTREAM_LINEAR_STUFFED;
    desc.pixelFormat = format;
    if (JpegDec_Open(&d, &desc) != 0) fuzzutil::fail("open");
  }
  ~Decoder() { JpegDec_Close(&d); }
  void control(uint32_t code, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
    VideoDecoderControl k{code, {a, b, c}};
    JpegDec_Control(d, &k);
  }
  int32_t decode(const uint8_t* p, size_t n, VideoFrameInfo* info) {
    control(VIDEO_CONTROL_SET_INPUT, uintptr_t(p), n);
    return JpegDec_DecodeFrame(d, info);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  // First byte: output format and deblocking; second: where a second, shorter try is cut.
  const uint32_t format = data[0] % 9;
  const bool deblock = data[0] & 0x10;
  const uint8_t cutAt = data[1];
  const std::vector<uint8_t> jpeg(data + 2, data + size);

  const size_t bpp = bytesPerPixel(format);
  Plane luma(size_t(kWidth) * kHeight * bpp);
  Plane cb(size_t(kWidth / 2) * (kHeight / 2)), cr(size_t(kWidth / 2) * (kHeight / 2));
  Decoder dec(format);
  dec.control(VIDEO_CONTROL_SET_DEBLOCKING, deblock ? 1 : 0);
  dec.control(VIDEO_CONTROL_SET_OUTPUT, uintptr_t(luma.data()), uintptr_t(cb.data()), uintptr_t(cr.data()));

  VideoFrameInfo info{};
  const int32_t rc = dec.decode(jpeg.data(), jpeg.size(), &info);
  if (!luma.guardsIntact() || !cb.guardsIntact() || !cr.guardsIntact()) fuzzutil::fail("write outside the planes");
  if (rc != 0) return 0;
  if (info.width > kWidth || info.height > kHeight) fuzzutil::fail("picture larger than the maxima");
  if (info.consumedOrRate == 0 || info.consumedOrRate > jpeg.size()) fuzzutil::fail("consumed count out of range");

  // Cut inside the last marker, then at a point of the input's choosing: both fail.
  const size_t used = info.consumedOrRate;
  for (size_t n : {used - 1, size_t(cutAt) * (used - 1) / 256}) {
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(n));
    Decoder fresh(format);
    fresh.control(VIDEO_CONTROL_SET_OUTPUT, uintptr_t(luma.data()), uintptr_t(cb.data()), uintptr_t(cr.data()));
    VideoFrameInfo cutInfo{};
    if (fresh.decode(cut.data(), cut.size(), &cutInfo) == 0) fuzzutil::fail("a cut picture decoded");
    if (!luma.guardsIntact() || !cb.guardsIntact() || !cr.guardsIntact()) fuzzutil::fail("write outside the planes");
  }
  return 0;
}
