// The H.263 re-packer on camera-variant pictures made from ffmpeg's H.263 pictures: uncropped
// sizes come out byte-identical to ffmpeg's, cropped ones decode with libavcodec and show the
// original's rows in intra pictures; the bit cursor.
#include <gtest/gtest.h>

#include "mpeg4_material.h"
#include "simcamera/h263_variant.h"
#include "vorn/engine/h263_repack.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace mp4test;

// The camera's variant of one ffmpeg H.263 picture (the simulated older camera's writer): the
// camera header in place of the standard one, then the first `keepRows` macroblock rows (all
// when 0), each GOB header byte-aligned behind zero stuffing as the camera sends it.
namespace hv = vorn::simcamera::h263;
using hv::field;
Bytes cameraPicture(const Bytes& h263, uint32_t sizeCode, uint32_t variant, uint32_t keepRows) {
  hv::CameraHeader h;
  h.sizeCode = sizeCode;
  h.variant = variant;
  h.trailerCode = sizeCode == 7 ? 5 : 1;  // the 704-line variant travels in the trailer block
  Bytes out = hv::cameraPicture(h263, h, keepRows);
  EXPECT_FALSE(out.empty()) << "picture not parsed";
  return out;
}

class Repacker {
 public:
  explicit Repacker(bool callerMemory = false) {
    desc.version = 2;
    desc.ringSize = 1u << 20;
    desc.retries = 1;
    desc.kind = BITSTREAM_RING;
    if (callerMemory) {
      memory.resize(H263Repack_QuerySize(&desc));
      desc.memory = memory.data();
    }
    opened = H263Repack_Open(&p, &desc) == 0;
  }
  ~Repacker() { H263Repack_Close(&p); }
  // Feeds a camera picture and the 8 bytes 0xFF, re-packs it and takes the output.
  int32_t repack(const Bytes& camera, Bytes& out, bool pad = true) {
    if (H263Repack_Feed(p, camera.data(), static_cast<uint32_t>(camera.size())) != 0) return -2;
    if (pad) {
      const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      if (H263Repack_Feed(p, ff, 8) != 0) return -2;
    }
    const int32_t rc = H263Repack_Picture(p, &result);
    if (rc != 0) return rc;
    out.resize(result.produced);
    return H263Repack_Take(p, out.data(), result.produced);
  }
  H263RepackDesc desc{};
  std::vector<uint8_t> memory;
  H263Repacker* p = nullptr;
  bool opened = false;
  H263RepackResult result{};
};

std::vector<Bytes> h263Pictures(const vorn::testing::TempDir& dir, const std::string& size, int frames, bool gobs) {
  std::vector<std::string> opts = {"-c:v", "h263", "-g", "6", "-q:v", "5"};
  if (gobs) opts.insert(opts.end(), {"-ps", "1"});
  return splitH263(ffmpegStream(dir.path().string(), "h" + size, size, frames, opts, "h263"));
}

TEST(H263Repack, UncroppedSizesComeOutByteIdentical) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  struct Case {
    const char* size;
    uint32_t code;
    bool gobs;
  } cases[] = {{"176x144", 2, false}, {"352x288", 3, false}};
  for (const Case& c : cases) {
    const std::vector<Bytes> pictures = h263Pictures(dir, c.size, 8, c.gobs);
    ASSERT_EQ(pictures.size(), 8u);
    for (bool callerMemory : {false, true}) {
      Repacker r(callerMemory);
      ASSERT_TRUE(r.opened);
      for (size_t i = 0; i < pictures.size(); ++i) {
        const Bytes camera = cameraPicture(pictures[i], c.code, 0, 0);
        Bytes out;
        ASSERT_EQ(r.repack(camera, out), 0) << c.size << " picture " << i;
        EXPECT_EQ(out, pictures[i]) << c.size << " picture " << i;
        // The previous picture's 0xFF padding counts for the next one.
        EXPECT_EQ(r.result.consumed, camera.size() + (i ? 8 : 0)) << c.size << " picture " << i;
        const uint32_t w = c.code == 2 ? 176 : 352, h = c.code == 2 ? 144 : 288;
        EXPECT_EQ(r.result.width, w);
        EXPECT_EQ(r.result.shownHeight, h);
        EXPECT_EQ(r.result.codedWidth, w);
        EXPECT_EQ(r.result.codedHeight, h);
      }
    }
  }
}

TEST(H263Repack, CroppedSizesDecodeAndShowTheOriginalRows) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  struct Case {
    const char* size;
    uint32_t code, variant, keepGob, shown, coded;
  } cases[] = {{"176x144", 1, 0, 8, 120, 144}, {"352x288", 4, 0, 15, 240, 288}, {"704x576", 7, 0, 30, 480, 576}};
  for (const Case& c : cases) {
    const std::vector<Bytes> pictures = h263Pictures(dir, c.size, 7, true);
    ASSERT_EQ(pictures.size(), 7u);
    const AvResult original = avDecode(AV_CODEC_ID_H263, pictures);
    ASSERT_EQ(original.pictures.size(), pictures.size());
    Repacker r;
    std::vector<Bytes> repacked;
    std::vector<uint32_t> types;
    for (size_t i = 0; i < pictures.size(); ++i) {
      Bytes out;
      ASSERT_EQ(r.repack(cameraPicture(pictures[i], c.code, c.variant, c.keepGob), out), 0) << c.size << " " << i;
      EXPECT_EQ(r.result.shownHeight, c.shown);
      EXPECT_EQ(r.result.codedHeight, c.coded);
      repacked.push_back(out);
      types.push_back(field(pictures[i], 38, 1));
    }
    const AvResult decoded = avDecode(AV_CODEC_ID_H263, repacked);
    EXPECT_EQ(decoded.errors, 0) << c.size;
    ASSERT_EQ(decoded.pictures.size(), repacked.size());
    for (size_t i = 0; i < repacked.size(); ++i) {
      ASSERT_EQ(decoded.pictures[i].height, c.coded);
      if (types[i] != 0) continue;
      const uint32_t w = decoded.pictures[i].width;
      const auto& a = decoded.pictures[i].plane[0];
      const auto& b = original.pictures[i].plane[0];
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(w * c.shown), b.begin()))
          << c.size << " intra picture " << i;
      // The padding rows hold the black macroblock (DC level 8: samples 1) of neutral colour.
      EXPECT_EQ(a[size_t{w} * (c.coded - 1)], 1);
      EXPECT_EQ(decoded.pictures[i].plane[1].back(), 128);
    }
  }
}

TEST(H263Repack, RefusalsGarbageAndTheDecoderInShortHeaderMode) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  const std::vector<Bytes> pictures = h263Pictures(dir, "176x144", 6, true);
  ASSERT_EQ(pictures.size(), 6u);
  {
    // Size code 7 with variant 1, and codes 0, 5, 6: the picture fails.
    for (uint32_t code : {0u, 5u, 6u, 7u}) {
      Repacker r;
      Bytes out;
      EXPECT_EQ(r.repack(cameraPicture(pictures[0], code, 1, 0), out), -1) << code;
    }
  }
  {
    // Leading garbage and 0xFF bytes count as consumed but are not written.
    Repacker r;
    Bytes camera = {0x12, 0xFF, 0xFF, 0x00, 0x00, 0x47};
    const Bytes body = cameraPicture(pictures[0], 2, 0, 0);
    camera.insert(camera.end(), body.begin(), body.end());
    Bytes out;
    ASSERT_EQ(r.repack(camera, out), 0);
    EXPECT_EQ(r.result.consumed, camera.size());
    EXPECT_EQ(out, pictures[0]);
  }
  {
    // A picture whose data stops early fails; the next one is found and re-packed.
    Repacker r;
    Bytes cut = cameraPicture(pictures[0], 2, 0, 0);
    cut.resize(cut.size() / 2);
    Bytes out;
    EXPECT_EQ(r.repack(cut, out, false), -1);
    ASSERT_EQ(r.repack(cameraPicture(pictures[1], 2, 0, 0), out), 0);
    // The bytes written for the failed picture stay counted in front of this one.
    EXPECT_GT(out.size(), pictures[1].size());
    EXPECT_TRUE(
        std::equal(pictures[1].begin(), pictures[1].end(), out.end() - static_cast<ptrdiff_t>(pictures[1].size())));
  }
  {
    // Feeding beyond the ring's free space is refused.
    Repacker r;
    std::vector<uint8_t> big(r.desc.ringSize + 1, 0xFF);
    EXPECT_EQ(H263Repack_Feed(r.p, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_EQ(H263Repack_Feed(r.p, big.data(), r.desc.ringSize), 0);
    EXPECT_EQ(H263Repack_Feed(r.p, big.data(), 1), -1);
  }
  {
    // Version refused; close of a null handle accepted.
    H263RepackDesc d{};
    d.version = 3;
    d.ringSize = 1024;
    d.kind = BITSTREAM_RING;
    H263Repacker* p = nullptr;
    EXPECT_EQ(H263Repack_Open(&p, &d), -1);
    d.version = 0x10002;
    EXPECT_EQ(H263Repack_Open(&p, &d), -1);
    EXPECT_EQ(H263Repack_Close(&p), 0);
  }
  {
    // The re-packed stream of a cropped size decodes through the MPEG-4 decoder in short-header
    // mode as libavcodec decodes it.
    Repacker r;
    std::vector<Bytes> repacked;
    for (const Bytes& pic : pictures) {
      Bytes out;
      ASSERT_EQ(r.repack(cameraPicture(pic, 1, 0, 8), out), 0);
      repacked.push_back(out);
    }
    const AvResult oracle = avDecode(AV_CODEC_ID_H263, repacked);
    ASSERT_EQ(oracle.pictures.size(), repacked.size());
    Decoder dec;
    for (size_t i = 0; i < repacked.size(); ++i) {
      ASSERT_EQ(dec.decode(repacked[i]), 0) << i;
      const Picture mine = dec.picture();
      for (int c = 0; c < 3; ++c) EXPECT_GE(psnr(mine.plane[c], oracle.pictures[i].plane[c]), 40.0) << i << " " << c;
    }
  }
}

TEST(BitPeek, ReadsBigEndianAndStopsBeforeTheEnd) {
  const uint8_t data[] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  BitPeek c;
  ASSERT_EQ(BitPeek_Init(&c, data, 1, 9), 0);
  EXPECT_EQ(BitPeek_Show32(&c), 0x12345678u);
  ASSERT_EQ(BitPeek_Skip(&c, 4), 0);
  EXPECT_EQ(BitPeek_Show32(&c), 0x23456780u);
  ASSERT_EQ(BitPeek_Skip(&c, 12), 0);
  EXPECT_EQ(BitPeek_Show32(&c), 0x56789ABCu);
  ASSERT_EQ(BitPeek_Skip(&c, 24), 0);  // next byte 8, the last one
  EXPECT_EQ(BitPeek_Show32(&c), 0xBCDEF000u);
  const BitPeek before = c;
  // Three more bytes would need next = 11 >= end + 4 - ... : refused without moving.
  EXPECT_EQ(BitPeek_Skip(&c, 24), -1);
  EXPECT_EQ(BitPeek_Show32(&c), BitPeek_Show32(&before));
  EXPECT_EQ(BitPeek_Skip(&c, 16), 0);  // past the array: zeros, nothing read beyond it
  EXPECT_EQ(BitPeek_Show32(&c), 0xF0000000u);
  EXPECT_EQ(BitPeek_Skip(&c, 25), -1);
  // A cursor over fewer than four bytes reads zeros past them.
  ASSERT_EQ(BitPeek_Init(&c, data, 7, 9), 0);
  EXPECT_EQ(BitPeek_Show32(&c), 0xDEF00000u);
}

}  // namespace
