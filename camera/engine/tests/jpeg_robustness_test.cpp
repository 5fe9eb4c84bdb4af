// Corrupted pictures (bit flips, cuts, bad lengths, inserted bytes) decode or fail with -1 and
// never harm the decoder; run under the sanitizer build too.
#include <gtest/gtest.h>

#include <random>

#include "jpeg_material.h"
#include "vorn_testing/temp_dir.h"

namespace {

using jpegtest::Bytes;

// Damages copies of four valid JPEGs in five ways and feeds them to one long-lived decoder, which
// must answer 0 or -1 each time. The kind, 0 to 4, picks the damage, and the random choices come
// from the caller's generator, whose state carries on from picture to picture. After 400 rounds
// the same decoder gets the intact picture, and its output must equal that of a decoder that saw
// no damage.
Bytes mutate(const Bytes& good, std::mt19937& rng, int kind) {
  Bytes b = good;
  auto at = [&](size_t n) { return size_t(rng() % n); };
  switch (kind) {
    case 0:  // bit flips
      for (int i = 1 + int(rng() % 8); i > 0; --i) b[at(b.size())] ^= uint8_t(1u << (rng() % 8));
      break;
    case 1:  // cut
      b.resize(at(b.size()));
      break;
    case 2: {  // a segment length set at random
      std::vector<size_t> lengths;
      // Walks the segments after the two-byte start marker and stops at start of scan, where
      // entropy-coded data follows. FF E0 00 10 at offset 2 records 4 and moves on to 2 + 2 + 16 =
      // 20.
      for (size_t i = 2; i + 4 < b.size() && b[i] == 0xFF && b[i + 1] != 0xDA;
           i += 2 + ((size_t(b[i + 2]) << 8) | b[i + 3]))
        lengths.push_back(i + 2);
      if (!lengths.empty()) {
        const size_t l = lengths[at(lengths.size())];
        // A zero high byte, forced about one time in three, keeps the new length below 256.
        b[l] = uint8_t(rng() % 3 == 0 ? 0 : rng());
        b[l + 1] = uint8_t(rng());
      }
      break;
    }
    case 3:  // bytes inserted, markers among them
      for (int i = 1 + int(rng() % 4); i > 0; --i) {
        const uint8_t v[] = {0xFF, uint8_t(0xC0 + rng() % 64), uint8_t(rng())};
        b.insert(b.begin() + std::ptrdiff_t(at(b.size())), v, v + 1 + rng() % 3);
      }
      break;
    default:  // a run of garbage
      for (size_t i = at(b.size()), n = 1 + rng() % 64; n > 0 && i < b.size(); --n, ++i) b[i] = uint8_t(rng());
  }
  return b;
}

TEST(JpegRobustness, CorruptedPicturesDecodeOrFailAndTheNextOneDecodes) {
  for (const char* tool : {"cjpeg", "ffmpeg"}) ASSERT_FALSE(jpegtest::findTool(tool).empty()) << jpegtest::missingTool(tool);
  vorn::testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string ppm = jpegtest::writePpm(folder, "src", 48, 40, 9);
  const std::vector<Bytes> pictures = {
      jpegtest::cjpeg(folder, ppm, {"-grayscale"}, "grey"),
      jpegtest::cjpeg(folder, ppm, {"-sample", "2x2", "-restart", "1B"}, "restart"),
      jpegtest::cjpeg(folder, ppm, {"-sample", "1x1", "-optimize"}, "s444"),
      jpegtest::ffmpegJpeg(folder, ppm, "yuvj422p", 3, "f422"),
  };
  std::mt19937 rng(2024);
  for (const Bytes& good : pictures) {
    ASSERT_FALSE(good.empty());
    jpegtest::Decoder reference(64, 48, VIDEO_PIXEL_BGR24);
    std::vector<uint8_t> expected(64 * 48 * 3), out(64 * 48 * 3);
    reference.output(expected.data());
    ASSERT_EQ(reference.decode(good), 0);

    jpegtest::Decoder dec(64, 48, VIDEO_PIXEL_BGR24);
    dec.output(out.data());
    dec.control(VIDEO_CONTROL_SET_DEBLOCKING, 1);
    for (int round = 0; round < 400; ++round) {
      const Bytes bad = mutate(good, rng, round % 5);
      const int32_t rc = dec.decode(bad);
      ASSERT_TRUE(rc == 0 || rc == -1) << rc;
    }
    // The reference decoded without this control call, so deblocking goes off before the outputs
    // are compared.
    dec.control(VIDEO_CONTROL_SET_DEBLOCKING, 0);
    ASSERT_EQ(dec.decode(good), 0);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
