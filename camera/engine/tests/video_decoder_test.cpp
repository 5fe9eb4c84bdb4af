// The video decoder interface: version words, memory ownership, control codes and the output writers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "video/pixel_writer.h"
#include "vorn/engine/bitstream_desc.h"
#include "vorn/engine/jpeg_decoder.h"

namespace {

using namespace vorn::engine;

// Drives the JPEG decoder through its open, query, control, decode and close calls, then checks
// the writers that turn YUV planes into planar, YUY2 and BGR output. The decoder tests start from
// one 64x48 descriptor and change the fields under test, with the decoder held in a slot that open
// fills and close empties. The writer tests build a picture with Planes, pass it to
// videoWriteOutput and compare bytes with values computed by hand. Output buffers are prefilled
// with a marker byte, so a write outside the picture area shows up.
VideoDecoderDesc jpegDesc(uint32_t version = 0x1000201) {
  VideoDecoderDesc d{};
  d.version = version;
  d.maxWidth = 64;
  d.maxHeight = 48;
  d.outputStride = 64;
  d.outputRows = 48;
  d.readerRingSize = 1u << 20;
  d.readerRetries = 1;
  d.readerKind = BITSTREAM_LINEAR_STUFFED;
  return d;
}

TEST(VideoDecoderInterface, JpegVersionWords) {
  struct Case {
    uint32_t version;
    int32_t result;
  };
  // The accepted words have low byte 0x01, a second byte of at least 2 and a zero third byte,
  // while the top byte varies (0x00, 0x01, 0xFF). Each refused word breaks one of these: second
  // byte 1, second byte 0, third byte 1, low byte 2.
  const Case cases[] = {{0x1000201, 0}, {0x0000201, 0}, {0x00000301, 0}, {0xFF00FF01, 0},
                        {0x1000101, -1}, {0x1000001, -1}, {0x1010201, -1}, {0x1000202, -1}};
  for (const auto& c : cases) {
    // A recognisable non-null value rather than nullptr, so the test can tell a slot that was left
    // alone from one that was cleared on refusal.
    JpegDecoder* slot = reinterpret_cast<JpegDecoder*>(uintptr_t(0x1234));
    const VideoDecoderDesc d = jpegDesc(c.version);
    EXPECT_EQ(JpegDec_Open(&slot, &d), c.result) << std::hex << c.version;
    if (c.result == 0) {
      EXPECT_EQ(JpegDec_Close(&slot), 0);
      EXPECT_EQ(slot, nullptr);
    } else {
      EXPECT_EQ(slot, reinterpret_cast<JpegDecoder*>(uintptr_t(0x1234)));  // left as it was
    }
  }
}

TEST(VideoDecoderInterface, CallerMemoryIsZeroFilledOverTheQueriedSizeAndNeverFreed) {
  VideoDecoderDesc d = jpegDesc();
  const uint32_t size = JpegDec_QuerySize(&d);
  // Only a floor of 9216 bytes is pinned; the exact size may change with the decoder's internal
  // state.
  ASSERT_GT(size, 3u * 64 * 48);
  // A heap block (ASan reports a free of it) with guard bytes after the queried size.
  std::vector<uint8_t> memory(size + 64, 0xAB);
  d.memory = memory.data() + 1;  // unaligned on purpose
  JpegDecoder* slot = nullptr;
  ASSERT_EQ(JpegDec_Open(&slot, &d), 0);
  EXPECT_GE(reinterpret_cast<uint8_t*>(slot), memory.data() + 1);
  // The block starts one byte in, so the decoder has to round its own address up to a multiple of
  // 8 and the queried size must already include room for that shift.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % 8, 0u);
  EXPECT_EQ(memory[0], 0xAB);
  // The decoder was given indexes 1 to size, so the guard starts at size + 1; together with
  // memory[0] this catches writes on either side.
  for (size_t i = size + 1; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xAB) << i;
  EXPECT_EQ(JpegDec_Close(&slot), 0);
  EXPECT_EQ(slot, nullptr);
  memory[1] = 1;  // still ours
  EXPECT_EQ(JpegDec_Close(&slot), -1);  // empty slot
}

TEST(VideoDecoderInterface, OwnMemoryIsFreedAtClose) {
  // Under LeakSanitizer an own block that is not freed fails the run.
  for (int i = 0; i < 3; ++i) {
    // The descriptor is value-initialised and its memory pointer stays null, which makes open
    // allocate the block and close responsible for releasing it.
    const VideoDecoderDesc d = jpegDesc();
    JpegDecoder* slot = nullptr;
    ASSERT_EQ(JpegDec_Open(&slot, &d), 0);
    ASSERT_EQ(JpegDec_Close(&slot), 0);
  }
}

TEST(VideoDecoderInterface, RefusesWhatCannotBeOpened) {
  JpegDecoder* slot = nullptr;
  VideoDecoderDesc d = jpegDesc();
  d.readerKind = 5;
  EXPECT_EQ(JpegDec_Open(&slot, &d), -1);
  d = jpegDesc();
  // 60000 x 60000 is 3,600,000,000 samples for luma alone, above 2 GiB (2,147,483,648) yet still
  // within uint32_t. The query reports the refusal as size 0.
  d.maxWidth = d.maxHeight = 60000;  // planes beyond 2 GiB
  EXPECT_EQ(JpegDec_QuerySize(&d), 0u);
  EXPECT_EQ(JpegDec_Open(&slot, &d), -1);
  // Neither refused open may leave anything in the slot, since a caller could otherwise pass it to
  // close.
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(JpegDec_Open(nullptr, &d), -1);
}

TEST(VideoDecoderInterface, ControlCodes) {
  const VideoDecoderDesc d = jpegDesc();
  JpegDecoder* dec = nullptr;
  ASSERT_EQ(JpegDec_Open(&dec, &d), 0);
  // These codes are expected to return 0 as well, so a 0 from the control call does not prove that
  // a code had an effect.
  for (uint32_t code : {0u, 6u, 7u, 10u, 0xFFFFFFFFu}) {
    const VideoDecoderControl c{code, {1, 2, 3}};
    EXPECT_EQ(JpegDec_Control(dec, &c), 0) << code;
  }
  const VideoDecoderControl known[] = {{VIDEO_CONTROL_RESUME_FETCHING, {}}, {VIDEO_CONTROL_RESET_READER, {}},
                                       {VIDEO_CONTROL_SET_FORMAT, {VIDEO_PIXEL_BGR24}},
                                       {VIDEO_CONTROL_SET_DEBLOCKING, {1}}, {VIDEO_CONTROL_SET_USER_DATA, {0}}};
  for (const auto& c : known) EXPECT_EQ(JpegDec_Control(dec, &c), 0) << c.code;
  EXPECT_EQ(JpegDec_Control(dec, nullptr), -1);
  EXPECT_EQ(JpegDec_Control(nullptr, &known[0]), -1);
  // No input attached: the decode fails and the decoder stays usable.
  VideoFrameInfo info{};
  EXPECT_EQ(JpegDec_DecodeFrame(dec, &info), -1);
  EXPECT_EQ(JpegDec_Close(&dec), 0);
}

// ---- output writers --------------------------------------------------------------------------

struct Planes {
  uint32_t w, h, cw, ch;
  std::vector<uint8_t> y, cb, cr;
  // Chroma sizes round up so that an odd last column or row still has a sample: width 5 with shift
  // 1 gives (5 + 1) >> 1 = 3. The steps 7, 5 and 3 are odd, so each pattern repeats only after 256
  // samples and a wrong offset gives a wrong value.
  Planes(uint32_t width, uint32_t height, uint32_t hShift, uint32_t vShift)
      : w(width), h(height), cw((width + (1u << hShift) - 1) >> hShift), ch((height + (1u << vShift) - 1) >> vShift) {
    for (uint32_t i = 0; i < w * h; ++i) y.push_back(uint8_t(i * 7 + 3));
    for (uint32_t i = 0; i < cw * ch; ++i) {
      cb.push_back(uint8_t(60 + i * 5));
      cr.push_back(uint8_t(200 - i * 3));
    }
    shifts[0] = hShift;
    shifts[1] = vShift;
  }
  uint32_t shifts[2];
  // The picture only points into the vectors, so it must not outlive this object or a resize of
  // them. Grey is expressed by null chroma pointers; the sizes and shifts stay filled in.
  YuvPicture picture(bool grey = false) const {
    return {y.data(), w, grey ? nullptr : cb.data(), grey ? nullptr : cr.data(), cw, w, h, shifts[0], shifts[1]};
  }
};

TEST(VideoOutput, PlanarTakesTheChromaAtEvenPositions) {
  struct Case {
    uint32_t hShift, vShift;
  };
  // Source chroma halved both ways, halved across only, and at full size; the output is 4:2:0 in
  // each case.
  for (const Case c : {Case{1, 1}, Case{1, 0}, Case{0, 0}}) {
    const Planes p(10, 6, c.hShift, c.vShift);
    std::vector<uint8_t> y(12 * 8, 0xEE), u(6 * 4, 0xEE), v(6 * 4, 0xEE);
    const VideoOutput o{12, 8, VIDEO_PIXEL_YUV420, {y.data(), u.data(), v.data()}};
    videoWriteOutput(o, p.picture());
    for (uint32_t row = 0; row < 6; ++row)
      for (uint32_t x = 0; x < 12; ++x) ASSERT_EQ(y[row * 12 + x], x < 10 ? p.y[row * 10 + x] : 0xEE);
    for (uint32_t row = 0; row < 3; ++row)
      for (uint32_t x = 0; x < 5; ++x) {
        // Output chroma (x, row) sits at luma (2x, 2row) and is copied from there without
        // averaging. For x = 3, row = 1 the index is 1 * 5 + 3 = 8 with shifts 1,1, then 2 * 5 + 3
        // = 13 with 1,0 and 2 * 10 + 6 = 26 with 0,0.
        const uint32_t at = ((2 * row) >> c.vShift) * p.cw + ((2 * x) >> c.hShift);
        ASSERT_EQ(u[row * 6 + x], p.cb[at]);
        ASSERT_EQ(v[row * 6 + x], p.cr[at]);
      }
    // Six picture rows give three chroma rows, so the fourth row of the output plane keeps its
    // marker.
    EXPECT_EQ(u[3 * 6], 0xEE);
  }
}

TEST(VideoOutput, Yuy2PairsAndOddWidths) {
  const Planes p(5, 4, 1, 1);
  std::vector<uint8_t> out(6 * 4 * 2, 0xEE);
  videoWriteOutput({6, 4, VIDEO_PIXEL_YUY2, {out.data()}}, p.picture());
  for (uint32_t row = 0; row < 4; ++row) {
    const uint8_t* o = &out[row * 12];
    for (uint32_t x = 0; x < 5; ++x) {
      ASSERT_EQ(o[x * 2], p.y[row * 5 + x]);
      // Even pixels carry Cb and odd ones Cr, both from chroma column x / 2. Pixel 3 of row 2
      // takes cr[1 * 3 + 1], and the unpaired pixel 4 still gets its Cb from column 2.
      ASSERT_EQ(o[x * 2 + 1], (x % 2 ? p.cr : p.cb)[(row / 2) * 3 + x / 2]);
    }
    // Byte 10 is the luma of a sixth pixel, which a picture 5 wide does not have.
    EXPECT_EQ(o[10], 0xEE);
  }
}

TEST(VideoOutput, RgbConversionReplicationGreyAndBottomUp) {
  const Planes p(7, 4, 1, 1);
  std::vector<uint8_t> top(8 * 5 * 3, 0xEE), bottom(8 * 5 * 3, 0xEE), grey(8 * 5 * 3, 0xEE);
  videoWriteOutput({8, 5, VIDEO_PIXEL_BGR24, {top.data()}}, p.picture());
  videoWriteOutput({8, 5, VIDEO_PIXEL_BGR24_UP, {bottom.data()}}, p.picture());
  videoWriteOutput({8, 5, VIDEO_PIXEL_BGR24, {grey.data()}}, p.picture(true));
  for (uint32_t row = 0; row < 4; ++row)
    for (uint32_t x = 0; x < 7; ++x) {
      // Chroma is replicated, not interpolated: pixels 2 and 3 of rows 0 and 1 all use chroma
      // index 1.
      const int y = p.y[row * 7 + x], cb = p.cb[(row / 2) * 4 + x / 2], cr = p.cr[(row / 2) * 4 + x / 2];
      const uint8_t* o = &top[(row * 8 + x) * 3];
      // The full-range equations within the fixed-point rounding.
      EXPECT_NEAR(o[2], std::clamp(y + 1.402 * (cr - 128), 0.0, 255.0), 1.01);
      EXPECT_NEAR(o[1], std::clamp(y - 0.34414 * (cb - 128) - 0.71414 * (cr - 128), 0.0, 255.0), 1.01);
      EXPECT_NEAR(o[0], std::clamp(y + 1.772 * (cb - 128), 0.0, 255.0), 1.01);
      ASSERT_EQ(0, std::memcmp(o, &bottom[((3 - row) * 8 + x) * 3], 3));
      const uint8_t* g = &grey[(row * 8 + x) * 3];
      // Without chroma, blue, green and red must equal the luma exactly, with no rounding
      // tolerance.
      ASSERT_TRUE(g[0] == y && g[1] == y && g[2] == y);
    }
  EXPECT_EQ(top[(4 * 8) * 3], 0xEE);  // the fifth output line is not the picture's
}

// The vector paths of the BGR writers against the per-pixel forms on random planes: the packed
// form up to the last whole group of four pixels, the scalar form after it.
TEST(VideoOutput, BgrEqualsThePerPixelFormsOnRandomPlanes) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(72);
  for (uint32_t hShift : {0u, 1u})
    for (uint32_t width : {1u, 4u, 7u, 15u, 16u, 17u, 31u, 33u, 48u, 64u, 71u, 95u, 96u, 100u, 130u}) {
      // Three rows with halved chroma height give two chroma rows, the second of them used by the
      // last row alone.
      Planes p(width, 3, hShift, 1);
      for (auto* plane : {&p.y, &p.cb, &p.cr})
        for (auto& v : *plane) v = uint8_t(rng());
      std::vector<uint8_t> out(width * 3 * 3, 0xEE), up(width * 3 * 3, 0xEE);
      videoWriteOutput({width, 3, VIDEO_PIXEL_BGR24, {out.data()}}, p.picture());
      videoWriteOutput({width, 3, VIDEO_PIXEL_BGR24_UP, {up.data()}}, p.picture());
      for (uint32_t row = 0; row < 3; ++row)
        ASSERT_EQ(0, std::memcmp(&out[row * width * 3], &up[(2 - row) * width * 3], width * 3)) << width;
      for (uint32_t row = 0; row < 3; ++row)
        for (uint32_t x = 0; x < width; ++x) {
          const size_t c = (row / 2) * p.cw + (x >> hShift);
          const int y = p.y[row * width + x], cb = p.cb[c], cr = p.cr[c];
          // For width 7 the mask gives 4, so pixels 0 to 3 follow the packed form and 4 to 6 the
          // scalar one; width 1 is scalar throughout. The comparison is exact, so moving this
          // boundary in the writer breaks the test.
          const Rgb e = x < (width & ~3u) ? yccToRgb13(y, cb, cr) : yccToRgb16(y, cb, cr);
          const uint8_t* o = &out[(row * width + x) * 3];
          ASSERT_TRUE(o[0] == e.b && o[1] == e.g && o[2] == e.r) << hShift << " " << width << " " << row << " " << x;
        }
    }
}

TEST(VideoOutput, PackedAndScalarConversionsAgreeClosely) {
  // The steps 15 and 17 both divide 255, so the grid includes 0 and 255, where clamping matters.
  for (int y = 0; y < 256; y += 15)
    for (int cb = 0; cb < 256; cb += 17)
      for (int cr = 0; cr < 256; cr += 17) {
        const Rgb a = yccToRgb13(y, cb, cr), b = yccToRgb16(y, cb, cr);
        // The limit is on the sum over the three channels, not on each one.
        ASSERT_LE(std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b), 3);
      }
}

TEST(VideoOutput, FormatsWithoutConversionWriteNothingAndOutputIsClipped) {
  const Planes p(16, 8, 1, 1);
  for (uint32_t format : {0u, 3u, 9u, 100u}) {
    std::vector<uint8_t> out(16 * 8 * 4, 0x5A);
    // The three plane pointers share one buffer, so a write through any of them is seen.
    videoWriteOutput({16, 8, format, {out.data(), out.data(), out.data()}}, p.picture());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; })) << format;
  }
  // An output area smaller than the picture takes only what fits.
  std::vector<uint8_t> small(10 * 3 * 4 + 1, 0x5A);
  // Ten by three pixels of four bytes fill 120 bytes; the extra byte at index 120 catches an
  // overrun from the 16x8 picture.
  videoWriteOutput({10, 3, VIDEO_PIXEL_BGRX32, {small.data()}}, p.picture());
  EXPECT_EQ(small.back(), 0x5A);
  // A planar format without chroma planes writes nothing.
  std::vector<uint8_t> luma(16 * 8, 0x5A);
  // The luma plane is present and large enough, yet it must stay untouched too: the output is not
  // half written.
  videoWriteOutput({16, 8, VIDEO_PIXEL_YUV420, {luma.data(), nullptr, nullptr}}, p.picture());
  EXPECT_TRUE(std::all_of(luma.begin(), luma.end(), [](uint8_t b) { return b == 0x5A; }));
}

}  // namespace
