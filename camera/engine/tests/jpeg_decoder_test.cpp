// The JPEG decoder against libjpeg (coefficients), libturbojpeg (planes) and djpeg (RGB), restart
// recovery and the pictures it refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "jpeg/jpeg_decoder_internal.h"
#include "jpeg_material.h"
#include "post/deblock.h"
#include "vorn_testing/temp_dir.h"

namespace {

using jpegtest::Bytes;
using vorn::engine::JpegPlaneView;

#if !VORN_JPEG_ORACLE
// In a build without the oracle libraries this is the only test compiled from here, so the run
// fails visibly instead of passing with nothing checked.
TEST(JpegDecoder, OracleLibrariesPresent) {
  FAIL() << "libjpeg and libturbojpeg were not found at configure time: install libjpeg62-turbo-dev and "
            "libturbojpeg0-dev (scripts/setup.sh) and configure again";
}
#else

// Owns the temporary folder that holds the sources, option files and encoded pictures of one test.
// The source name carries size and seed, so asking for the same picture again rewrites the same
// content under the same name.
struct Material {
  vorn::testing::TempDir dir;
  std::string folder() const { return dir.path().string(); }
  std::string ppm(uint32_t w, uint32_t h, uint32_t seed = 1) {
    return jpegtest::writePpm(folder(), "src" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(seed), w, h, seed);
  }
  Bytes cjpeg(uint32_t w, uint32_t h, std::vector<std::string> options, uint32_t seed = 1) {
    return jpegtest::cjpeg(folder(), ppm(w, h, seed), options, "c" + std::to_string(counter++));
  }
  Bytes ffmpeg(uint32_t w, uint32_t h, const std::string& format, int q, uint32_t seed = 1) {
    return jpegtest::ffmpegJpeg(folder(), ppm(w, h, seed), format, q, "f" + std::to_string(counter++));
  }
  // Shared by both encoders and raised on each call, so two encodings in one test never write to
  // the same output file: a cjpeg call followed by an ffmpeg call gives c0.jpg and f1.jpg.
  int counter = 0;
};

void requireTools() {
  for (const char* tool : {"cjpeg", "djpeg", "ffmpeg"}) ASSERT_FALSE(jpegtest::findTool(tool).empty()) << jpegtest::missingTool(tool);
}

// Returns as many views as jpegPlanes reports, at most three; the tests rely on a grey picture
// giving one. A view carries a pointer and not the samples, so use copyPlanes to keep a picture
// across another decode.
std::vector<JpegPlaneView> planesOf(jpegtest::Decoder& dec) {
  JpegPlaneView v[3];
  const uint32_t n = vorn::engine::jpegPlanes(dec.d, v);
  return std::vector<JpegPlaneView>(v, v + n);
}

// Reads width * height bytes in one run, which relies on the rows of a plane following each other
// without padding. The copies let planes of an earlier picture be compared after the decoder has
// moved on.
std::vector<Bytes> copyPlanes(jpegtest::Decoder& dec) {
  std::vector<Bytes> out;
  for (const auto& p : planesOf(dec)) out.emplace_back(p.data, p.data + size_t(p.width) * p.height);
  return out;
}

// ---- oracle cases ---------------------------------------------------------------------------

struct Case {
  const char* name;
  const char* tool;          // "cjpeg" or "ffmpeg"
  uint32_t width, height;
  std::vector<std::string> options;  // cjpeg options, or {pix_fmt, q} for ffmpeg
};

// Lets gtest print a case by its name when a parameterised test fails, rather than as raw bytes.
std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

// Three tables of 64 values, given to slots 0, 1 and 2 so that each component has its own. The
// oracle coefficients are still quantised, so a table applied to the wrong component would show up
// in the plane comparison and not in the coefficient one.
const char* kQtables =
    "2 3 4 5 6 7 8 9 3 4 5 6 7 8 9 10 4 5 6 7 8 9 10 11 5 6 7 8 9 10 11 12 6 7 8 9 10 11 12 13 "
    "7 8 9 10 11 12 13 14 8 9 10 11 12 13 14 15 9 10 11 12 13 14 15 16\n"
    "17 18 24 47 99 99 99 99 18 21 26 66 99 99 99 99 24 26 56 99 99 99 99 99 47 66 99 99 99 99 99 99 "
    "99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99\n"
    "40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 "
    "40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40 40\n";

// Encodes one case. For ffmpeg the options must be exactly the pixel format and the quality, in
// that order. For cjpeg the words starting with @ stand for files that can only be written once
// the temporary folder exists, and are replaced here by their paths.
Bytes make(Material& m, const Case& c) {
  std::vector<std::string> options = c.options;
  if (std::string(c.tool) == "ffmpeg") return m.ffmpeg(c.width, c.height, options[0], std::stoi(options[1]));
  for (auto& o : options) {
    if (o == "@qtables") o = m.dir.write("q.txt", kQtables);
    if (o == "@scans") o = m.dir.write("scans.txt", "0;\n1;\n2;\n");
    if (o == "@scans2") o = m.dir.write("scans2.txt", "0;\n1 2;\n");
  }
  return m.cjpeg(c.width, c.height, options);
}

class JpegOracle : public ::testing::TestWithParam<Case> {};

// The odd sizes leave partly filled blocks and MCUs at the right and bottom edges. Scans of a
// single component are laid out differently from interleaved ones: at 83 x 59 in 4:2:0 the luma
// scan codes 11 x 8 blocks, where interleaved MCUs would carry 12 x 8, and a restart interval of
// 2B then means two single blocks. The largest case, 701 x 573, rounds up to exactly 704 x 576,
// the maxima the test opens the decoder with.
const Case kCases[] = {
    {"grey_q75", "cjpeg", 64, 48, {"-grayscale", "-quality", "75"}},
    {"grey_odd_q30", "cjpeg", 77, 53, {"-grayscale", "-quality", "30"}},
    {"s420_q30", "cjpeg", 160, 120, {"-sample", "2x2", "-quality", "30"}},
    {"s420_odd_q90", "cjpeg", 101, 67, {"-sample", "2x2", "-quality", "90"}},
    {"s422_q95", "cjpeg", 97, 61, {"-sample", "2x1", "-quality", "95"}},
    {"s444_q60", "cjpeg", 80, 64, {"-sample", "1x1", "-quality", "60"}},
    {"optimized_q85", "cjpeg", 120, 90, {"-sample", "2x2", "-optimize", "-quality", "85"}},
    {"three_qtables", "cjpeg", 96, 72, {"-sample", "2x2", "-qtables", "@qtables", "-qslots", "0,1,2"}},
    {"restart_rows", "cjpeg", 100, 70, {"-sample", "2x2", "-restart", "1", "-quality", "70"}},
    {"restart_blocks", "cjpeg", 90, 50, {"-sample", "2x1", "-restart", "3B", "-quality", "50"}},
    {"one_component_scans", "cjpeg", 83, 59, {"-sample", "2x2", "-scans", "@scans", "-restart", "2B"}},
    {"luma_then_chroma_pair", "cjpeg", 72, 40, {"-sample", "2x2", "-scans", "@scans2"}},
    {"large_odd_420", "cjpeg", 701, 573, {"-sample", "2x2", "-quality", "80"}},
    {"ffmpeg_420", "ffmpeg", 128, 96, {"yuvj420p", "3"}},
    {"ffmpeg_422_odd", "ffmpeg", 99, 75, {"yuvj422p", "8"}},
    {"ffmpeg_444", "ffmpeg", 64, 48, {"yuvj444p", "2"}},
};

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Pictures, JpegOracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BlockLog {
  std::vector<jpegtest::Coefficients> got;
  uint32_t reported = 0;
};

// Called by the decoder during a decode with the BlockLog as user pointer. Blocks are stored row
// by row, 64 values each: with 8 blocks across, block (3, 2) starts at (2 * 8 + 3) * 64 = 1216. A
// position outside the component returns before the count is raised, so the total at the end is
// wrong as well.
void logBlock(void* user, uint32_t c, uint32_t bx, uint32_t by, const int16_t* coefficients) {
  auto* log = static_cast<BlockLog*>(user);
  auto& k = log->got.at(c);
  ASSERT_LT(bx, k.blocksAcross);
  ASSERT_LT(by, k.blocksDown);
  std::memcpy(&k.values[(size_t(by) * k.blocksAcross + bx) * 64], coefficients, 64 * sizeof(int16_t));
  ++log->reported;
}

TEST_P(JpegOracle, CoefficientsExactPlanesAndPixelsClose) {
  requireTools();
  Material m;
  const Case& c = GetParam();
  const Bytes jpeg = make(m, c);
  ASSERT_FALSE(jpeg.empty()) << c.tool << " failed";

  // Coefficients: every block equals libjpeg's.
  const auto expected = jpegtest::readCoefficients(jpeg);
  ASSERT_FALSE(expected.empty());
  BlockLog log;
  uint32_t blocks = 0;
  for (const auto& k : expected) {
    // The filler lies far outside the range of baseline 8-bit coefficients, so a block the decoder
    // never reports cannot pass for a match.
    log.got.push_back({k.blocksAcross, k.blocksDown, std::vector<int16_t>(k.values.size(), 0x7777)});
    // Counts the blocks that cover the component itself, without those that only fill up an MCU.
    // At 101 x 67 in 4:2:0 that is 13 x 9 luma and twice 7 x 5 chroma blocks, 187 in all, while
    // the 35 MCUs hold 210. The decoder must report the smaller number.
    blocks += k.blocksAcross * k.blocksDown;
  }
  jpegtest::Decoder dec(704, 576, VIDEO_PIXEL_BGR24);
  ASSERT_EQ(dec.opened, 0);
  // Has to be set before the decode, since the blocks are reported while it runs. The log is
  // declared ahead of the decoder and so outlives it.
  vorn::engine::jpegSetBlockObserver(dec.d, logBlock, &log);
  std::vector<uint8_t> bgr(size_t(704) * 576 * 3);
  dec.output(bgr.data());
  VideoFrameInfo info{};
  ASSERT_EQ(dec.decode(jpeg, &info), 0);
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  // The decoder must have used the whole file, up to and including the end-of-image marker.
  EXPECT_EQ(info.consumedOrRate, jpeg.size());
  EXPECT_EQ(log.reported, blocks);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(log.got[i].values, expected[i].values) << "component " << i;
  }

  // Planes: within 1 of libturbojpeg's accurate decode.
  const auto turbo = jpegtest::turboPlanes(jpeg);
  const auto ours = planesOf(dec);
  ASSERT_EQ(turbo.size(), ours.size());
  for (size_t p = 0; p < ours.size(); ++p) {
    // libturbojpeg pads its planes to whole MCUs.
    ASSERT_LE(ours[p].width, turbo[p].width);
    ASSERT_LE(ours[p].height, turbo[p].height);
    // Only one extra column is accepted: libturbojpeg rounds a 4:2:0 luma width of 101 up to 102.
    // Because the widths may differ, each plane below is indexed with its own width and only the
    // area of our plane is compared.
    ASSERT_GE(ours[p].width + 1, turbo[p].width);
    int worst = 0;
    for (uint32_t y = 0; y < ours[p].height; ++y)
      for (uint32_t x = 0; x < ours[p].width; ++x)
        worst = std::max(worst, std::abs(ours[p].data[y * ours[p].width + x] - turbo[p].samples[y * turbo[p].width + x]));
    EXPECT_LE(worst, 1) << "plane " << p;
  }

  // BGR (format 6): within 3 of djpeg -dct int -nosmooth; grey gives R = G = B.
  const auto ref = jpegtest::djpeg(m.folder(), jpeg, "ref");
  // A failed djpeg run yields an empty image of width 0, so this stops the test before the pixel
  // loop reads from it.
  ASSERT_EQ(ref.width, c.width);
  int worst = 0;
  for (uint32_t y = 0; y < c.height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      // Output rows are 704 pixels apart, the stride the decoder was opened with, whatever the
      // picture's width; the reference rows are packed to the picture's width.
      const uint8_t* o = &bgr[(size_t(y) * 704 + x) * 3];
      const uint8_t* r = &ref.pixels[(size_t(y) * c.width + x) * ref.channels];
      // A grey reference has one byte per pixel, which is repeated for green and blue so that one
      // comparison serves both kinds.
      const uint8_t rgb[3] = {r[0], r[ref.channels == 3 ? 1 : 0], r[ref.channels == 3 ? 2 : 0]};
      worst = std::max({worst, std::abs(o[2] - rgb[0]), std::abs(o[1] - rgb[1]), std::abs(o[0] - rgb[2])});
      if (ours.size() == 1) {
        ASSERT_TRUE(o[0] == o[1] && o[1] == o[2]);
      }
    }
  }
  EXPECT_LE(worst, 3);
}

// ---- output formats of one decoded picture ---------------------------------------------------

struct Decoded {
  VideoFrameInfo info{};
  std::vector<uint8_t> out, u, v;
};

// Decodes on a decoder of its own, so no state passes from one format to the next. The main buffer
// has 4 bytes per pixel, enough for the widest packing, and the 0xEE filler shows which bytes were
// left alone. The result is checked with EXPECT because ASSERT cannot be used in a function that
// returns a value.
Decoded decodeAs(const Bytes& jpeg, uint32_t format, uint32_t stride = 160, uint32_t rows = 120) {
  Decoded r;
  jpegtest::Decoder dec(stride, rows, format);
  r.out.assign(size_t(stride) * rows * 4, 0xEE);
  r.u.assign(size_t(stride / 2) * (rows / 2), 0xEE);
  r.v.assign(r.u.size(), 0xEE);
  dec.output(r.out.data(), r.u.data(), r.v.data());
  EXPECT_EQ(dec.decode(jpeg, &r.info), 0);
  return r;
}

TEST(JpegFormats, PackingsAgreeWithBgr24AndBottomUpFlips) {
  requireTools();
  Material m;
  // The picture is smaller than the 160 x 120 output in both directions, so mixing up the stride
  // with the width, or the output rows with the picture's height, makes the comparison fail.
  for (const auto& jpeg : {m.cjpeg(150, 110, {"-sample", "2x2"}), m.ffmpeg(150, 110, "yuvj422p", 4)}) {
    const Decoded bgr = decodeAs(jpeg, VIDEO_PIXEL_BGR24), up = decodeAs(jpeg, VIDEO_PIXEL_BGR24_UP);
    const Decoded x32 = decodeAs(jpeg, VIDEO_PIXEL_BGRX32), p555 = decodeAs(jpeg, VIDEO_PIXEL_RGB555),
                  p565 = decodeAs(jpeg, VIDEO_PIXEL_RGB565);
    for (uint32_t y = 0; y < 110; ++y) {
      for (uint32_t x = 0; x < 150; ++x) {
        const uint8_t* p = &bgr.out[(size_t(y) * 160 + x) * 3];
        const uint8_t b = p[0], g = p[1], r = p[2];
        // The flip is about the picture's own height: row 0 lands in row 109 and not in the last
        // of the 120 output rows.
        ASSERT_EQ(0, std::memcmp(p, &up.out[(size_t(109 - y) * 160 + x) * 3], 3));
        const uint8_t* q = &x32.out[(size_t(y) * 160 + x) * 4];
        ASSERT_TRUE(q[0] == b && q[1] == g && q[2] == r && q[3] == 0);
        uint16_t w555, w565;
        std::memcpy(&w555, &p555.out[(size_t(y) * 160 + x) * 2], 2);
        std::memcpy(&w565, &p565.out[(size_t(y) * 160 + x) * 2], 2);
        // Low bits are cut off, not rounded. For r = 200, g = 100, b = 50 this gives 25 << 10 | 12
        // << 5 | 6 = 25990, and in 5-6-5 below, where green keeps six bits, 25 << 11 | 25 << 5 | 6
        // = 52006.
        ASSERT_EQ(w555, ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
        ASSERT_EQ(w565, ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
      }
    }
  }
}

TEST(JpegFormats, Yuy2AndPlanarCarryThePlanes) {
  requireTools();
  Material m;
  const Bytes jpeg = m.cjpeg(150, 110, {"-sample", "2x2"});
  jpegtest::Decoder dec(160, 120);
  ASSERT_EQ(dec.decode(jpeg), 0);
  const auto planes = planesOf(dec);
  const Decoded yuy2 = decodeAs(jpeg, VIDEO_PIXEL_YUY2), yuv = decodeAs(jpeg, VIDEO_PIXEL_YUV420);
  for (uint32_t y = 0; y < 110; ++y) {
    for (uint32_t x = 0; x < 150; ++x) {
      const uint8_t luma = planes[0].data[y * planes[0].width + x];
      const uint8_t cb = planes[1].data[(y / 2) * planes[1].width + x / 2], cr = planes[2].data[(y / 2) * planes[2].width + x / 2];
      // YUY2 alternates luma with chroma, Cb after even pixels and Cr after odd ones. Pixel (5, 3)
      // has its luma at byte (3 * 160 + 5) * 2 = 970, and byte 971 is the Cr sample of column 2,
      // row 1. With 4:2:0 input two picture lines share a chroma row.
      ASSERT_EQ(yuy2.out[(size_t(y) * 160 + x) * 2], luma);
      ASSERT_EQ(yuy2.out[(size_t(y) * 160 + x) * 2 + 1], x % 2 ? cr : cb);
      ASSERT_EQ(yuv.out[size_t(y) * 160 + x], luma);
      // The chroma rows of the planar output are half the luma stride apart, 160 / 2 = 80, and not
      // the 75 samples the picture needs.
      ASSERT_EQ(yuv.u[(y / 2) * 80 + x / 2], cb);
      ASSERT_EQ(yuv.v[(y / 2) * 80 + x / 2], cr);
    }
  }
  EXPECT_EQ(yuv.out[150], 0xEE);  // nothing past the picture's width
}

// A grey picture has no chroma planes to copy, so the decoder has to write 128 itself. The stride
// equals the width here, which lets one running index cover each buffer.
TEST(JpegFormats, GreyGivesNeutralChroma) {
  requireTools();
  Material m;
  const Bytes jpeg = m.cjpeg(64, 48, {"-grayscale"});
  const Decoded yuv = decodeAs(jpeg, VIDEO_PIXEL_YUV420, 64, 48), yuy2 = decodeAs(jpeg, VIDEO_PIXEL_YUY2, 64, 48);
  for (size_t i = 0; i < 32 * 24; ++i) ASSERT_TRUE(yuv.u[i] == 128 && yuv.v[i] == 128);
  for (size_t i = 0; i < 64 * 48; ++i) ASSERT_EQ(yuy2.out[i * 2 + 1], 128);
}

TEST(JpegFormats, UnknownControlChangesNothingAndFormat3WritesNothing) {
  requireTools();
  Material m;
  const Bytes jpeg = m.cjpeg(64, 48, {"-sample", "2x2"});
  jpegtest::Decoder dec(64, 48, VIDEO_PIXEL_BGR24);
  std::vector<uint8_t> first(64 * 48 * 3, 0x5A), other(64 * 48 * 3, 0x5A);
  dec.output(first.data());
  ASSERT_EQ(dec.decode(jpeg), 0);
  const auto expected = first;
  // Code 0 with values that would be an output plane, an input and a format under other codes.
  EXPECT_EQ(dec.control(0, uintptr_t(other.data()), 9, VIDEO_PIXEL_YUY2), 0);
  // Wiping the first buffer makes the second decode prove that it still writes there and in the
  // same format; a decoder that had taken over the other pointer would leave the filler in place.
  std::fill(first.begin(), first.end(), 0x5A);
  ASSERT_EQ(dec.decode(jpeg), 0);
  EXPECT_EQ(first, expected);
  EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](uint8_t b) { return b == 0x5A; }));
  // Format 3: the decode succeeds and the output stays as it was.
  dec.control(VIDEO_CONTROL_SET_FORMAT, 3);
  std::fill(first.begin(), first.end(), 0x5A);
  VideoFrameInfo info{};
  ASSERT_EQ(dec.decode(jpeg, &info), 0);
  EXPECT_EQ(info.width, 64u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](uint8_t b) { return b == 0x5A; }));
}

// Decodes the same picture with and without deblocking, then applies Deblock_Plane to the
// unfiltered planes and expects exactly the filtered result.
TEST(JpegFormats, DeblockingFiltersEachPlaneWithHalfItsDcQuantiser) {
  requireTools();
  Material m;
  const Bytes jpeg = m.cjpeg(96, 64, {"-sample", "2x2", "-quality", "30"});
  jpegtest::Decoder plain(96, 64), filtered(96, 64);
  ASSERT_EQ(plain.decode(jpeg), 0);
  // Set before the decode, as the filter acts on the planes of the picture being decoded.
  filtered.control(VIDEO_CONTROL_SET_DEBLOCKING, 1);
  ASSERT_EQ(filtered.decode(jpeg), 0);
  // DC quantisers: the first value of each DQT table (luma table 0, chroma table 1 with cjpeg).
  std::vector<uint8_t> dc;
  // The search may run into the scan data without false hits, because a 0xFF byte there is
  // followed by 0 or a restart marker.
  for (size_t i = 0; i + 4 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) {
      const size_t len = (size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
      // The length includes its own two bytes, so the segment ends at i + 2 + len. Each 8-bit
      // table takes 65 bytes, one for its number and 64 values; a segment of length 67 holds one
      // table, and longer ones are walked table by table.
      for (size_t t = i + 4; t < i + 2 + len; t += 65) dc.push_back(jpeg[t + 1]);
    }
  ASSERT_EQ(dc.size(), 2u);
  auto expected = copyPlanes(plain);
  const auto views = planesOf(plain);
  bool changed = false;
  for (size_t p = 0; p < 3; ++p) {
    const Bytes before = expected[p];
    // The strength uses integer division, so a DC quantiser of 27 filters with 13. Both chroma
    // planes share the second table.
    vorn::engine::Deblock_Plane(expected[p].data(), views[p].width, views[p].height, dc[p == 0 ? 0 : 1] / 2);
    changed |= before != expected[p];
  }
  // Without at least one altered sample, the comparison below would also pass for a decoder that
  // ignores the control.
  EXPECT_TRUE(changed);
  EXPECT_EQ(copyPlanes(filtered), expected);
}

// ---- restart recovery -------------------------------------------------------------------------

class JpegRestart : public ::testing::TestWithParam<uint32_t> {};
// The value is the index of the lost interval. It can be 1 to 10, since the cut needs a marker on
// both sides; 9 lies beyond the point where the marker numbers wrap from 7 to 0.
INSTANTIATE_TEST_SUITE_P(Intervals, JpegRestart, ::testing::Values(1u, 3u, 9u));

TEST_P(JpegRestart, LostIntervalKeepsThePreviousPicture) {
  requireTools();
  Material m;
  // 64 x 48 in 4:2:0: 4 x 3 MCUs, one interval per MCU.
  const Bytes a = m.cjpeg(64, 48, {"-sample", "2x2", "-restart", "1B"}, 1);
  const Bytes b = m.cjpeg(64, 48, {"-sample", "2x2", "-restart", "1B"}, 2);
  const auto markers = jpegtest::restartMarkers(b);
  ASSERT_EQ(markers.size(), 11u);
  const uint32_t k = GetParam();
  // Interval k lies between markers k - 1 and k, so this removes its leading marker together with
  // its data. The decoder then meets a marker one number ahead of the one it expects.
  const Bytes damaged = jpegtest::cut(b, markers[k - 1], markers[k]);

  jpegtest::Decoder fresh(64, 48);
  ASSERT_EQ(fresh.decode(a), 0);
  const auto planesA = copyPlanes(fresh);
  ASSERT_EQ(fresh.decode(b), 0);
  const auto planesB = copyPlanes(fresh);

  jpegtest::Decoder dec(64, 48);
  // The first picture has to go through this same decoder, because its samples are what should
  // remain visible in the gap.
  ASSERT_EQ(dec.decode(a), 0);
  ASSERT_EQ(dec.decode(damaged), 0);
  const auto got = copyPlanes(dec);
  const uint32_t mx = k % 4, my = k / 4;
  for (size_t p = 0; p < 3; ++p) {
    const uint32_t scale = p == 0 ? 16 : 8, width = p == 0 ? 64 : 32, height = p == 0 ? 48 : 24;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        // An MCU covers 16 x 16 luma and 8 x 8 chroma samples. For k = 9 the lost one is at column
        // 1, row 2: luma from (16, 32), chroma from (8, 16). All other samples must equal the
        // undamaged second picture exactly.
        const bool lost = x / scale == mx && y / scale == my;
        ASSERT_EQ(got[p][y * width + x], (lost ? planesA : planesB)[p][y * width + x]) << p << " " << x << "," << y;
      }
  }
}

TEST(JpegRestartSearch, GivesUpPastTheSkipLimitOnStandardError) {
  requireTools();
  Material m;
  const Bytes good = m.cjpeg(64, 48, {"-sample", "2x2", "-restart", "1B"});
  const auto markers = jpegtest::restartMarkers(good);
  ASSERT_FALSE(markers.empty());
  Bytes junk = good;
  // The two pictures bracket the limit for 64 x 48: 3088 stray bytes before the first marker must
  // be refused, and 3008 must be skipped. The bytes follow the data of the first interval, so
  // skipping them loses nothing of the picture.
  junk.insert(junk.begin() + std::ptrdiff_t(markers[0]), 64 * 48 + 16, 0x00);
  Bytes within = good;
  within.insert(within.begin() + std::ptrdiff_t(markers[0]), 64 * 48 - 64, 0x00);

  jpegtest::Decoder dec(64, 48);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int32_t refused = dec.decode(junk);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "can not find RST marker!\n");
  // Runs on the decoder that has just refused a picture, so it also shows that the failure leaves
  // nothing behind that would disturb the next decode.
  EXPECT_EQ(dec.decode(within), 0);
  const auto recovered = copyPlanes(dec);
  jpegtest::Decoder fresh(64, 48);
  ASSERT_EQ(fresh.decode(good), 0);
  EXPECT_EQ(recovered, copyPlanes(fresh));
}

// ---- refused pictures ------------------------------------------------------------------------

// Each damaged picture fails with -1 and the next good picture decodes as on a fresh decoder.
struct Refusal {
  const char* name;
  std::function<Bytes(Material&)> make;
};

// The offset counts from the 0xFF of the marker: 2 and 3 are the segment length, 4 is the first
// byte of content. Only segments ahead of the scan are found. A missing segment gives an empty
// result, which the test rejects, so a case cannot pass without its damage.
Bytes patched(Bytes b, uint8_t marker, size_t offset, uint8_t value) {
  const size_t at = jpegtest::findSegment(b, marker);
  if (at == std::string::npos) return {};
  b[at + offset] = value;
  return b;
}

Bytes withoutSegments(const Bytes& b, uint8_t marker) {
  Bytes out = b;
  // Searches again from the start after each cut, as the offsets have moved. The length excludes
  // the two marker bytes, so a segment of length 31 takes out 33 bytes.
  for (size_t at; (at = jpegtest::findSegment(out, marker)) != std::string::npos;)
    out = jpegtest::cut(out, at, at + 2 + ((size_t(out[at + 2]) << 8) | out[at + 3]));
  return out;
}

// SOS selector byte of the first scan component: offset 6 from the marker.
Bytes sosTables(Bytes b, uint8_t tables) {
  for (size_t i = 2; i + 6 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      // The high four bits choose the DC table and the low four the AC table, so 0x11 asks for
      // table 1 in both.
      b[i + 6] = tables;
      return b;
    }
  return {};
}

TEST(JpegRefusals, DamagedHeadersFailAndTheNextPictureDecodes) {
  requireTools();
  Material m;
  const Bytes good = m.cjpeg(64, 48, {"-sample", "2x2"});
  const Bytes grey = m.cjpeg(64, 48, {"-grayscale"});
  // In the frame header offset 4 is the precision, 9 the component count, and 11 and 12 the
  // sampling factors and quantisation table of the first component; 0x12 means 1 across and 2
  // down. In a Huffman segment 4 is class and number, and 5 the count of one-bit codes, of which 3
  // cannot exist. A segment length of 1 is less than the two bytes of the length field itself.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"progressive", m.cjpeg(64, 48, {"-progressive"})},
      {"12-bit precision", patched(good, 0xC0, 4, 12)},
      {"no Huffman tables", withoutSegments(good, 0xC4)},
      {"quantisation table 4 in the frame", patched(good, 0xC0, 12, 4)},
      {"sampling factor 0", patched(good, 0xC0, 11, 0x02)},
      {"sampling factor 5", patched(good, 0xC0, 11, 0x51)},
      {"4:4:0 layout", patched(good, 0xC0, 11, 0x12)},
      {"two components", patched(good, 0xC0, 9, 2)},
      {"Huffman class 2", patched(good, 0xC4, 4, 0x20)},
      {"Huffman number 2", patched(good, 0xC4, 4, 0x02)},
      {"Huffman counts over-fill", patched(good, 0xC4, 5, 3)},
      {"quantisation precision 16", patched(good, 0xDB, 4, 0x10)},
      {"quantisation number 4", patched(good, 0xDB, 4, 0x04)},
      {"scan table never defined", sosTables(grey, 0x11)},
      {"segment length 1", patched(good, 0xDB, 3, 1)},
      {"no end of image", jpegtest::cut(good, good.size() - 2, good.size())},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(bad.empty());
    jpegtest::Decoder dec(64, 48);
    jpegtest::Decoder fresh(64, 48);
    ASSERT_EQ(fresh.decode(good), 0);
    // The good colour picture defines table 1 for its chroma, so decoding it first would supply
    // the very table this case needs to be absent.
    if (std::string(name) == "scan table never defined") {
      EXPECT_EQ(dec.decode(bad), -1);  // on a decoder that never saw table 1
    } else {
      ASSERT_EQ(dec.decode(good), 0);
      EXPECT_EQ(dec.decode(bad), -1);
    }
    EXPECT_EQ(dec.decode(good), 0);
    // Matching a fresh decoder shows that no table or setting of the refused picture is carried
    // into the next one.
    EXPECT_EQ(copyPlanes(dec), copyPlanes(fresh));
  }
}

TEST(JpegPlanes, PictureOfTheMaximumSizeWithPartialBottomBlocks) {
  requireTools();
  Material m;
  // 4:4:4 at exactly the maxima, height not a multiple of 8: the last plane's bottom blocks
  // need room for whole blocks.
  const Bytes jpeg = m.cjpeg(64, 45, {"-sample", "1x1"});
  // Opened only to obtain a filled-in descriptor for the size query. The memory is then exactly as
  // large as the decoder asks for, and is declared before the decoder that uses it so that it is
  // released after it.
  jpegtest::Decoder probe(64, 45);
  std::vector<uint8_t> memory(JpegDec_QuerySize(&probe.desc));
  jpegtest::Decoder dec(64, 45, VIDEO_PIXEL_NONE, memory.data());
  ASSERT_EQ(dec.opened, 0);
  // In 4:4:4 a height of 45 needs 6 rows of blocks, 48 lines, so each plane is decoded with 3
  // lines beyond the picture. The second round repeats this in the same memory, where anything
  // overwritten by the first would show.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(dec.decode(jpeg), 0);
    const auto turbo = jpegtest::turboPlanes(jpeg);
    const auto ours = planesOf(dec);
    for (size_t p = 0; p < 3; ++p)
      for (size_t i = 0; i < turbo[p].samples.size(); ++i) ASSERT_LE(std::abs(ours[p].data[i] - turbo[p].samples[i]), 1);
  }
}

TEST(JpegUserData, ApplicationSegmentsFillTheBufferUpToItsCapacity) {
  requireTools();
  Material m;
  Bytes jpeg = m.cjpeg(64, 48, {"-sample", "2x2"});  // JFIF APP0: 14 bytes of data
  const size_t app0 = jpegtest::findSegment(jpeg, 0xE0);
  // The segment must directly follow the start-of-image marker, because the fixed offsets below
  // depend on it: its 14 data bytes are 6 to 19, and 20 is where the next segment goes.
  ASSERT_EQ(app0, 2u);
  // An APP1 of 40 bytes after it.
  Bytes app1 = {0xFF, 0xE1, 0, 42};
  for (int i = 0; i < 40; ++i) app1.push_back(uint8_t(0xA0 + i));
  jpeg.insert(jpeg.begin() + 20, app1.begin(), app1.end());
  Bytes all(jpeg.begin() + 6, jpeg.begin() + 20);
  all.insert(all.end(), app1.begin() + 4, app1.end());
  // The data of both segments joined is 14 + 40 = 54 bytes. A capacity of 5 ends inside the first
  // segment, 20 takes all of it and 6 bytes of the second, and 1000 leaves room over, so 54 are
  // reported.
  for (uint32_t capacity : {0u, 5u, 20u, 1000u}) {
    SCOPED_TRACE(capacity);
    std::vector<uint8_t> user(1000, 0xEE);
    jpegtest::Decoder dec(64, 48);
    // The helper has already opened the decoder without a user buffer, so it is closed and opened
    // again with the changed descriptor. The helper's destructor closes the new one.
    JpegDec_Close(&dec.d);
    dec.desc.userDataCapacity = capacity;
    dec.desc.userData = user.data();
    ASSERT_EQ(JpegDec_Open(&dec.d, &dec.desc), 0);
    VideoFrameInfo info{};
    for (int picture = 0; picture < 2; ++picture) {  // the count starts again with each picture
      ASSERT_EQ(dec.decode(jpeg, &info), 0);
      const size_t expected = std::min<size_t>(capacity, all.size());
      EXPECT_EQ(info.userDataBytes, expected);
      EXPECT_EQ(0, std::memcmp(user.data(), all.data(), expected));
      // The byte after the last one reported must still be filler, which also covers capacity 0,
      // where nothing may be written.
      EXPECT_EQ(user[expected], 0xEE);
    }
  }
}

#endif

}  // namespace
