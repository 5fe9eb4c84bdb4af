// The MPEG-4 decoder against libavcodec's decode of the same ffmpeg-made streams: I-VOPs within 2
// per sample, every P-VOP of 12-picture GOPs at 40 dB or more in each plane; time stamps.
#include <gtest/gtest.h>

#include "mpeg4_material.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace mp4test;

// Encodes a test pattern with ffmpeg for each Kind, splits the stream into one chunk per picture,
// and decodes all chunks with libavcodec first, then one by one with the decoder under test.
// Chunks must go in stream order, as P pictures are predicted from earlier ones. MPEG-4 headers
// are also parsed for their largest f-code, to prove that the low-rate streams carry long vectors.
// shortHeader selects the H.263 format, splitter, reference codec and clock.
struct Kind {
  const char* name;
  const char* size;
  std::vector<std::string> options;
  bool shortHeader;
  int rate = 25;  // of the test pattern: lower rates move further per picture (larger f-codes)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Kind's namespace.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// The largest vop_fcode_forward of the P-VOPs (time increments of `timeBits` bits).
uint32_t maxFcode(const std::vector<Bytes>& chunks, uint32_t timeBits) {
  uint32_t best = 0;
  for (const Bytes& c : chunks) {
    for (size_t at : startCodes(c)) {
      if (c[at + 3] != 0xB6) continue;
      size_t p = (at + 4) * 8;
      auto bit = [&](size_t i) { return (c[i / 8] >> (7 - i % 8)) & 1u; };
      auto get = [&](uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i) v = (v << 1) | bit(p++);
        return v;
      };
      if (get(2) != 1) continue;
      // modulo_time_base is a run of ones closed by a zero, which this loop consumes too; a
      // marker, the time increment and another marker follow.
      while (get(1)) {
      }
      get(1);
      get(timeBits);
      get(1);
      // A VOP with vop_coded 0 ends here and has no f-code. Otherwise the rounding type, DC
      // threshold and quantiser (1 + 3 + 5 bits) come before it.
      if (!get(1)) continue;
      get(1 + 3 + 5);
      best = std::max(best, get(3));
    }
  }
  return best;
}

class AgainstLibavcodec : public ::testing::TestWithParam<Kind> {};

TEST_P(AgainstLibavcodec, PlanesMatch) {
  const Kind& k = GetParam();
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  std::vector<std::string> options = k.options;
  const Bytes stream =
      ffmpegStream(dir.path().string(), "s", k.size, 26, options, k.shortHeader ? "h263" : "m4v", k.rate);
  ASSERT_FALSE(stream.empty());
  const std::vector<Bytes> chunks = k.shortHeader ? splitH263(stream) : splitM4v(stream);
  ASSERT_EQ(chunks.size(), 26u);
  const AvResult oracle = avDecode(k.shortHeader ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4, chunks);
  ASSERT_EQ(oracle.errors, 0);
  if (!k.shortHeader) {
    uint32_t bits = 0;
    // The time increment runs from 0 to rate - 1, so its width is the bit length of rate - 1: 5
    // bits for 24, 2 bits for 2. A wrong width would misplace the later fields.
    for (uint32_t n = static_cast<uint32_t>(k.rate) - 1; n; n >>= 1) ++bits;
    const uint32_t f = maxFcode(chunks, bits);
    std::printf("%s: largest f-code %u\n", k.name, f);
    if (k.rate < 25) {
      EXPECT_GT(f, 1u);
    }
  }
  ASSERT_EQ(oracle.pictures.size(), chunks.size());
  Decoder dec;
  ASSERT_TRUE(dec.opened);
  double worst[3] = {99, 99, 99};
  uint64_t shortTicks = 0;
  uint32_t prevTr = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(dec.decode(chunks[i]), 0) << "picture " << i;
    EXPECT_EQ(dec.info.produced, 1u);
    EXPECT_EQ(dec.info.consumed, chunks[i].size()) << "picture " << i;
    const Picture mine = dec.picture();
    const Picture& ref = oracle.pictures[i];
    ASSERT_EQ(mine.width, ref.width);
    ASSERT_EQ(mine.height, ref.height);
    for (int c = 0; c < 3; ++c) {
      if (dec.info.codingType == 0) {
        EXPECT_LE(maxDiff(mine.plane[c], ref.plane[c]), 2) << "I picture " << i << " plane " << c;
      }
      const double p = psnr(mine.plane[c], ref.plane[c]);
      worst[c] = std::min(worst[c], p);
      EXPECT_GE(p, 40.0) << "picture " << i << " plane " << c;
    }
    // Time stamps: 25 pictures a second.
    if (k.shortHeader) {
      // 1001 ticks of 1/30000 s per step of the temporal reference.
      const uint32_t tr = ((chunks[i][2] & 3u) << 6) | (chunks[i][3] >> 2);
      // The temporal reference has 8 bits and wraps, so the step is taken modulo 256: from 254 to
      // 1 is 3 steps. Thirty steps make 30030 ticks, expected as 1 second and 30 ticks.
      shortTicks += ((tr - prevTr) & 255u) * 1001u;
      prevTr = tr;
      EXPECT_EQ(dec.info.seconds, shortTicks / 30000) << "picture " << i;
      EXPECT_EQ(dec.info.ticks, shortTicks % 30000) << "picture " << i;
    } else {
      const uint32_t rate = static_cast<uint32_t>(k.rate);
      EXPECT_EQ(dec.info.consumedOrRate, rate);
      // At rate 25, picture 25 falls at 1 second and 0 ticks; at rate 3, picture 7 falls at 2
      // seconds and 1 tick.
      EXPECT_EQ(dec.info.seconds, i / rate) << "picture " << i;
      EXPECT_EQ(dec.info.ticks, i % rate) << "picture " << i;
    }
  }
  std::printf("%s: worst PSNR Y %.2f Cb %.2f Cr %.2f dB\n", k.name, worst[0], worst[1], worst[2]);
}

// With -bf 0 there are no B pictures, so coding order is display order and the time stamp follows
// from the chunk index.
const std::vector<std::string> kMpeg4 = {"-c:v", "mpeg4", "-bf", "0", "-g", "12", "-q:v", "4"};
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AgainstLibavcodec,
    ::testing::Values(
        Kind{"plain_qcif", "176x144", kMpeg4, false},
        Kind{"plain_cif", "352x288", with(kMpeg4, {"-flags", "+bitexact"}), false},
        Kind{"mv4", "176x144", with(kMpeg4, {"-flags", "+mv4"}), false},
        Kind{"packets", "176x144", with(kMpeg4, {"-ps", "200"}), false},
        Kind{"packets_mv4", "352x288", with(kMpeg4, {"-ps", "400", "-flags", "+mv4"}), false},
        Kind{"partitioned", "176x144", with(kMpeg4, {"-ps", "200", "-data_partitioning", "1"}), false},
        Kind{"partitioned_mv4", "352x288", with(kMpeg4, {"-ps", "400", "-data_partitioning", "1", "-flags", "+mv4"}),
             false},
        Kind{"fast_motion_mv4", "352x288", with(kMpeg4, {"-flags", "+mv4"}), false, 3},
        Kind{"fast_motion_partitioned", "352x288", with(kMpeg4, {"-ps", "500", "-data_partitioning", "1"}), false, 2},
        Kind{"h263_fast_motion", "352x288", {"-c:v", "h263", "-g", "12", "-q:v", "4", "-ps", "300"}, true, 3},
        Kind{"h263_qcif", "176x144", {"-c:v", "h263", "-g", "12", "-q:v", "4"}, true},
        Kind{"h263_gob_cif", "352x288", {"-c:v", "h263", "-g", "12", "-q:v", "4", "-ps", "300"}, true},
        Kind{"h263_4cif_gob", "704x576", {"-c:v", "h263", "-g", "12", "-q:v", "5", "-ps", "600"}, true},
        Kind{"h263_sqcif", "128x96", {"-c:v", "h263", "-g", "12", "-q:v", "6"}, true}),
    [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
