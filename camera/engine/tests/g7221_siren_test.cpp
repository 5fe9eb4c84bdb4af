// The whole decoding chain against libavcodec's siren decoder (ffmpeg, run as a black box) on
// long runs of writer-made frames of 320 bits, the overlap history carried from frame to frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "g7221/g7221_decoder_internal.h"
#include "g7221_frame_writer.h"
#include "g7221_siren.h"

namespace {

using g7221test::Bytes;
using g7221test::sirenDecode;
using g7221test::tempDir;

struct Decoder {
  G7221Dec* dec = nullptr;
  alignas(8) int16_t out[320];
  Decoder() {
    G7221DecDesc d{};
    d.version = 3;
    d.bitRate = 24000;
    EXPECT_EQ(G7221Dec_Open(&dec, &d), 0);
  }
  ~Decoder() { G7221Dec_Close(&dec); }
  // Decodes one camera-order frame of `bits` bits through the decoder's frame routine.
  int32_t frame(const Bytes& cameraOrder, int bits) {
    G7221DecInput in{3, G7221_SET_DATA | G7221_SET_OUTPUT, cameraOrder.data(), uint32_t(cameraOrder.size()), out, 0, 0};
    EXPECT_EQ(G7221Dec_SetInput(dec, &in), 0);
    G7221DecResult r{};
    const int32_t rc = vorn::engine::g7221DecodeFrame(*dec, bits, &r);
    EXPECT_EQ(r.consumed, uint32_t(bits / 8));
    return rc;
  }
};

// Region powers shaped like speech: a few strong low regions, falling in steps the differential
// codes allow to weak upper ones. The weak regions are the noise-filled ones (categories 5 to 7).
void speechPowers(std::mt19937& rng, int16_t power[14]) {
  const int strong = 3 + int(rng() % 3);
  power[0] = int16_t(12 + rng() % 7);
  for (int r = 1; r < 14; ++r) {
    if (r < strong) {
      power[r] = int16_t(std::clamp(power[r - 1] + int(rng() % 7) - 3, 10, 18));
    } else {
      const int target = -6 + int(rng() % 4);
      power[r] = int16_t(std::max(power[r - 1] - 11, target));
    }
  }
}

double snrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& ours, double gain) {
  double sig = 0, err = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double d = ours[i] / gain - ref[i];
    sig += double(ref[i]) * ref[i];
    err += d * d;
  }
  return 10 * std::log10(sig / err);
}

// The fixed-point synthesis scales by 4 (its rounding) x 18095/32768 (its window's peak) x 0.81
// (its transform's gain), about 1.789, where the float decoder uses the plain type-IV DCT and
// sine window: one constant between the two outputs.
const double kLevel = 4 * 18095.0 / 32768 * 0.5 * 0.9 * std::pow(18427.0 / 16384.0, 5);

TEST(G7221Siren, MatchesLibavcodecAt320BitsPerFrame) {
  if (jpegtest::findTool("ffmpeg").empty()) GTEST_FAIL() << "ffmpeg not found on PATH (scripts/setup.sh)";
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Bytes> frames;
    while (frames.size() < 250) {  // 5 s
      int16_t power[14];
      speechPowers(rng, power);
      const g7221test::Frame f = g7221test::writeFrame(rng, 320, false, 0, 0, power);
      if (!f.ranOut) frames.push_back(f.bytes);
    }
    const std::vector<int16_t> ref = sirenDecode(dir, frames);
    ASSERT_EQ(ref.size(), frames.size() * 320);
    Decoder d;
    std::vector<int16_t> ours;
    for (const Bytes& f : frames) {
      EXPECT_EQ(d.frame(g7221test::swapPairs(f), 320), 0);
      ours.insert(ours.end(), d.out, d.out + 320);
    }
    double cross = 0, energy = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      cross += double(ours[i]) * ref[i];
      energy += double(ref[i]) * ref[i];
    }
    const double gain = cross / energy;
    EXPECT_NEAR(gain, kLevel, 0.01 * kLevel);
    EXPECT_GE(snrDb(ref, ours, gain), 35.0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
