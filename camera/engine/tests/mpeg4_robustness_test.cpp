// Corrupted streams of every kind decode or fail with -1, and a good picture decodes after them;
// the re-packer likewise. Run it in the sanitizer build (VORN_SANITIZE).
#include <gtest/gtest.h>

#include <random>

#include "mpeg4_material.h"
#include "vorn/engine/h263_repack.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace mp4test;

// Works on its own copy, so the caller's chunk stays whole for later rounds. An empty input goes
// back unchanged, because every case takes a remainder by the size.
Bytes mutate(Bytes b, std::mt19937& rng) {
  if (b.empty()) return b;
  switch (rng() % 5) {
    case 0:  // flip bits
      for (int i = 0, n = 1 + int(rng() % 8); i < n; ++i)
        b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    // The new length is 0 to size - 1, so the chunk always shrinks and may end up empty.
    case 1:  // cut
      b.resize(rng() % b.size());
      break;
    case 2: {  // random bytes over a stretch
      const size_t at = rng() % b.size();
      for (size_t i = at; i < b.size() && i < at + 16; ++i) b[i] = static_cast<uint8_t>(rng());
      break;
    }
    // The fourth byte is random, so the code can be of any type, such as 0xB6, which splitM4v
    // takes as a VOP. The chunk grows by 4 bytes.
    case 3: {  // a start code in the middle
      const size_t at = rng() % b.size();
      const uint8_t sc[] = {0, 0, 1, static_cast<uint8_t>(rng())};
      b.insert(b.begin() + static_cast<ptrdiff_t>(at), sc, sc + 4);
      break;
    }
    default:  // zeros
      for (size_t i = rng() % b.size(), n = 0; i < b.size() && n < 40; ++i, ++n) b[i] = 0;
      break;
  }
  return b;
}

TEST(Mpeg4Robustness, CorruptedStreamsDecodeOrFail) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  const std::vector<std::string> base = {"-c:v", "mpeg4", "-bf", "0", "-g", "6", "-q:v", "6"};
  struct Kind {
    std::vector<std::string> options;
    bool shortHeader;
  };
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> o = base;
    o.insert(o.end(), more.begin(), more.end());
    return o;
  };
  // The flag picks both the ffmpeg output format and the splitter. The H.263 row does not build on
  // base, as it needs another codec.
  const Kind kinds[] = {{base, false},
                        {with({"-flags", "+mv4"}), false},
                        {with({"-ps", "150"}), false},
                        {with({"-ps", "150", "-data_partitioning", "1", "-flags", "+mv4"}), false},
                        {{"-c:v", "h263", "-g", "6", "-ps", "100"}, true}};
  // The fixed seed repeats the same run of random numbers each time, so a failure can be
  // reproduced with the same ffmpeg streams.
  std::mt19937 rng(4141);
  int failures = 0, successes = 0;
  for (const Kind& k : kinds) {
    const Bytes s = ffmpegStream(dir.path().string(), "r", "176x144", 8, k.options, k.shortHeader ? "h263" : "m4v");
    const std::vector<Bytes> chunks = k.shortHeader ? splitH263(s) : splitM4v(s);
    // A failed ffmpeg run gives an empty stream and no chunks, so it stops here.
    ASSERT_EQ(chunks.size(), 8u);
    for (int round = 0; round < 40; ++round) {
      // Output format alternates by round and deblocking is set every third, so six rounds cover
      // all four pairings: round 0 is planar with deblocking, round 3 is BGR with it.
      Decoder dec(176, 144, round % 2 ? VIDEO_PIXEL_BGR24 : VIDEO_PIXEL_YUV420);
      if (round % 3 == 0) dec.control(VIDEO_CONTROL_SET_DEBLOCKING, 1);
      for (const Bytes& c : chunks) {
        // About one chunk in three stays intact, so good pictures also get decoded after damaged
        // ones. The copy must outlive the decode call, which passes only a pointer to its bytes.
        const Bytes bad = rng() % 3 ? mutate(c, rng) : c;
        const int32_t rc = dec.decode(bad);
        ASSERT_TRUE(rc == 0 || rc == -1) << rc;
        (rc ? failures : successes)++;
      }
      // A whole good sequence decodes after the damage.
      for (const Bytes& c : chunks) ASSERT_EQ(dec.decode(c), 0);
    }
  }
  std::printf("corrupted pictures: %d decoded, %d failed\n", successes, failures);
  // Without a single failure the mutations would not have reached the error paths.
  EXPECT_GT(failures, 0);
}

TEST(Mpeg4Robustness, RandomBytes) {
  std::mt19937 rng(99);
  // One decoder takes all 300 inputs, so state left by one is carried into the next.
  Decoder dec(352, 288);
  for (int i = 0; i < 300; ++i) {
    Bytes b(1 + rng() % 3000);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    if (i % 2) {
      const uint8_t head[] = {0, 0, 1, 0xB6};
      std::copy(head, head + 4, b.begin() + static_cast<ptrdiff_t>(std::min<size_t>(b.size() - 1, 0)));
    }
    const int32_t rc = dec.decode(b);
    ASSERT_TRUE(rc == 0 || rc == -1);
  }
}

TEST(H263Robustness, CorruptedPicturesRepackOrFail) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  const std::vector<Bytes> pics =
      splitH263(ffmpegStream(dir.path().string(), "h", "176x144", 6, {"-c:v", "h263", "-g", "3"}, "h263"));
  ASSERT_EQ(pics.size(), 6u);
  std::mt19937 rng(263);
  H263RepackDesc d{};
  d.version = 2;
  d.ringSize = 1u << 16;
  d.retries = 1;
  d.kind = BITSTREAM_RING;
  H263Repacker* p = nullptr;
  ASSERT_EQ(H263Repack_Open(&p, &d), 0);
  std::vector<uint8_t> out(1u << 16);
  for (int i = 0; i < 300; ++i) {
    // Damage comes before the header and tail are added, so those reach the repacker as written
    // here. Even a picture cut to nothing still feeds the 8 tail bytes.
    Bytes camera = mutate(pics[i % pics.size()], rng);
    // A camera header in front (size code 2) on half of them.
    if (i % 2) {
      Bytes head = {0x00, 0x00, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, static_cast<uint8_t>(rng()), 0x80, 0x20};
      camera.insert(camera.begin(), head.begin(), head.end());
    }
    camera.insert(camera.end(), 8, 0xFF);
    if (H263Repack_Feed(p, camera.data(), static_cast<uint32_t>(camera.size())) != 0) {
      // The ring is full of unusable bytes: start again.
      ASSERT_EQ(H263Repack_Close(&p), 0);
      ASSERT_EQ(H263Repack_Open(&p, &d), 0);
      continue;
    }
    H263RepackResult r{};
    const int32_t rc = H263Repack_Picture(p, &r);
    ASSERT_TRUE(rc == 0 || rc == -1);
    if (rc == 0) {
      // Checked before the take, so that the copy cannot run past out.
      ASSERT_LE(r.produced, out.size());
      ASSERT_EQ(H263Repack_Take(p, out.data(), r.produced), 0);
    }
  }
  EXPECT_EQ(H263Repack_Close(&p), 0);
}

}  // namespace
