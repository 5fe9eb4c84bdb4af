// Frame assembly for the older cameras: JPEG pictures with the camera data of the simulated
// older camera, split anywhere across packets, and G.722.1 and G.729 audio frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "simcamera/media.h"
#include "simcamera/older.h"
#include "vorn/control/frame_builder.h"
#include "vorn/control/media_frame_header.h"
#include "vorn_testing/temp_dir.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;

struct Sink {
  std::vector<std::vector<uint8_t>> pool;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint32_t> lost;
  std::vector<std::pair<uint32_t, uint32_t>> states;
  std::vector<uint32_t> trailers;
  size_t next = 0;
  static uint8_t* get(void* user, int32_t, uint32_t* capacity, uint32_t* offset) {
    auto* s = static_cast<Sink*>(user);
    s->pool.emplace_back(std::max<uint32_t>(*capacity, 200000), 0);
    *capacity = static_cast<uint32_t>(s->pool.back().size());
    *offset = 16;
    return s->pool.back().data();
  }
  static int32_t emit(void* user, uint32_t size, uint8_t* buffer, uint32_t lost, int32_t complete) {
    auto* s = static_cast<Sink*>(user);
    EXPECT_EQ(complete, 1);
    if (size) s->frames.emplace_back(buffer + 16, buffer + 16 + size);
    s->lost.push_back(lost);
    return 0;
  }
  static void onStates(void* user, uint32_t changed, uint32_t word) {
    static_cast<Sink*>(user)->states.emplace_back(changed, word);
  }
  static void onTrailer(void* user, uint32_t flag) { static_cast<Sink*>(user)->trailers.push_back(flag); }
};

struct Builder {
  explicit Builder(uint32_t type) {
    FrameBuilderDesc d{kFrameBuilderVersion, nullptr};
    EXPECT_EQ(FrameBuilder_Create(&b, &d), 0);
    FrameBuilder_Reset(b, type);
    FrameBuilder_SetGetFrameBuffer(b, &Sink::get, &sink);
    FrameBuilder_SetEmitFrame(b, &Sink::emit, &sink);
    FrameBuilder_SetStatesChanged(b, &Sink::onStates, &sink);
    FrameBuilder_SetTrailerChanged(b, &Sink::onTrailer, &sink);
  }
  ~Builder() { FrameBuilder_Destroy(&b); }
  int32_t video(const uint8_t* p, size_t n) {
    FramePacket k{p, static_cast<uint32_t>(n), {}};
    return FrameBuilder_AddVideo(b, &k);
  }
  int32_t audio(const std::vector<uint8_t>& p, uint16_t seq, uint32_t seconds = 1000, uint32_t ms = 0) {
    FramePacket k{p.data(), static_cast<uint32_t>(p.size()), {1, seconds, ms, 0, seq, 1}};
    return FrameBuilder_AddAudio(b, &k);
  }
  FrameBuilder* b = nullptr;
  Sink sink;
};

MediaFrameInfo parse(std::vector<uint8_t>& frame) {
  MediaFrameInfo i{};
  i.data = frame.data();
  EXPECT_EQ(MediaFrame_ParseHeader(&i), 0);
  return i;
}

class OlderJpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn::testing::TempDir dir;
    auto clip = sc::makeMjpegClip(dir.path().string(), 1, 176, 144);
    ASSERT_FALSE(clip.empty());
    jpeg = new sc::Bytes(clip[0].bytes);
  }
  static void TearDownTestSuite() { delete jpeg; }
  static sc::Bytes* jpeg;
};
sc::Bytes* OlderJpeg::jpeg = nullptr;

// The same picture however it is cut (also through the start and end markers) gives the same
// frame: header fields from the camera data, the payload the JPEG's bytes.
TEST_F(OlderJpeg, SplitAnywhereGivesTheSameFrame) {
  sc::JpegCameraData cd;
  cd.time = {2026, 7, 9, 13, 45, 21};
  cd.interval = 7;
  cd.inputBits = 0xA;
  cd.outputBits = 2;
  cd.trailer = true;
  cd.motion = true;
  cd.level = 5;
  const sc::Bytes pic = sc::jpegWithCameraData(*jpeg, cd);
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(sc::jpegSize(pic, width, height));
  // Garbage before and after the picture, cut at every interesting place.
  sc::Bytes stream{0x12, 0x34, 0xFF};
  stream.insert(stream.end(), pic.begin(), pic.end());
  stream.insert(stream.end(), {0x00, 0xFF});
  const size_t start = 3, end = start + pic.size();
  std::vector<std::vector<size_t>> cuts{{}, {start + 1}, {start}, {start + 20}, {start + 40}, {start + 40, start + 300},
                                        {end - 1}, {end - 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  for (size_t i = start; i < end; i += 97) cuts.back().push_back(i);
  for (const auto& cut : cuts) {
    Builder bu(0);
    size_t at = 0;
    for (size_t c : cut) {
      if (c <= at) continue;
      ASSERT_EQ(bu.video(stream.data() + at, c - at), 0);
      at = c;
    }
    ASSERT_EQ(bu.video(stream.data() + at, stream.size() - at), 0);
    ASSERT_EQ(bu.sink.frames.size(), 1u) << cut.size();
    auto& f = bu.sink.frames[0];
    MediaFrameInfo i = parse(f);
    EXPECT_EQ(i.codec, 1u);
    EXPECT_EQ(i.payloadLength, pic.size());
    EXPECT_TRUE(std::equal(pic.begin(), pic.end(), f.begin() + i.headerLength));
    EXPECT_EQ(i.seconds, 1783604721u);  // 2026-07-09 13:45:21 as read
    EXPECT_EQ(i.milliseconds, 0u);
    EXPECT_EQ(i.inputState, 0xAu);
    EXPECT_EQ(i.outputState, 2u);
    EXPECT_EQ(i.trailerFlag, 1u);
    EXPECT_EQ(i.windowEnabled[0], 1u);
    EXPECT_EQ(i.windowTriggered[0], 1u);
    EXPECT_EQ(i.windowLevel[0], 36u);
    EXPECT_EQ(i.windowCoords[0][0], 0u);
    EXPECT_EQ(i.windowCoords[0][2], width);
    EXPECT_EQ(i.windowCoords[0][3], height);
    EXPECT_EQ(i.windowEnabled[1] + i.windowEnabled[2], 0u);
    ASSERT_EQ(bu.sink.states.size(), 1u);
    EXPECT_EQ(bu.sink.states[0].second, 0xAu | (2u << 16));
    EXPECT_EQ(bu.sink.trailers, std::vector<uint32_t>{1});
  }
}

// Pictures in the same second step their milliseconds by the interval x 15 (capped at 999);
// states are reported only when they change.
TEST_F(OlderJpeg, MillisecondsAndStateReports) {
  Builder bu(0);
  sc::JpegCameraData cd;
  cd.interval = 30;
  for (int k = 0; k < 4; ++k) {
    if (k == 3) cd.inputBits = 1;
    const sc::Bytes pic = sc::jpegWithCameraData(*jpeg, cd);
    ASSERT_EQ(bu.video(pic.data(), pic.size()), 0);
  }
  ASSERT_EQ(bu.sink.frames.size(), 4u);
  const uint32_t expected[] = {0, 450, 900, 999};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(parse(bu.sink.frames[k]).milliseconds, expected[k]);
  ASSERT_EQ(bu.sink.states.size(), 2u);
  EXPECT_EQ(bu.sink.states[1], (std::pair<uint32_t, uint32_t>{1, 1}));
}

// G.722.1: four 60-byte packets a frame, equal sizes. G.729: two frames per packet sized by their
// type bytes; a gap after two packets closes a frame of four sizes with a shrunk header; a packet
// whose type bytes claim more than it holds is dropped.
TEST(OlderAudio, FramesOfFourPacketsAndGaps) {
  {
    Builder bu(3);
    for (uint16_t s = 0; s < 8; ++s) ASSERT_EQ(bu.audio(std::vector<uint8_t>(60, uint8_t(s)), s, 5000, 40), 0);
    ASSERT_EQ(bu.sink.frames.size(), 2u);
    MediaFrameInfo i = parse(bu.sink.frames[1]);
    EXPECT_EQ(i.codec, 256u);
    EXPECT_EQ(i.frameCount, 4u);
    EXPECT_EQ(i.headerLength, 24u);
    EXPECT_EQ(i.payloadLength, 240u);
    uint32_t sizes[255];
    ASSERT_EQ(MediaFrame_GetAudioSizes(bu.sink.frames[1].data(), sizes), 0);
    EXPECT_EQ(sizes[3], 60u);
    EXPECT_EQ(bu.sink.frames[1][24 + 60], 5);
  }
  Builder bu(4);
  auto packet = [](uint8_t t1, uint8_t t2, uint8_t fill) {
    std::vector<uint8_t> p(sc::olderG729FrameSize(t1), fill);
    p[0] = t1;
    std::vector<uint8_t> q(sc::olderG729FrameSize(t2), uint8_t(fill + 1));
    q[0] = t2;
    p.insert(p.end(), q.begin(), q.end());
    return p;
  };
  ASSERT_EQ(bu.audio(packet(1, 1, 10), 0), 0);
  ASSERT_EQ(bu.audio(packet(2, 0, 20), 1), 0);
  std::vector<uint8_t> bad = packet(1, 1, 30);
  bad.resize(15);
  ASSERT_EQ(bu.audio(bad, 2), 0);                // dropped, but its sequence counts
  ASSERT_EQ(bu.audio(packet(1, 4, 40), 4), 0);   // gap: the first frame closes with two packets
  ASSERT_EQ(bu.sink.frames.size(), 1u);
  MediaFrameInfo i = parse(bu.sink.frames[0]);
  EXPECT_EQ(i.codec, 512u);
  EXPECT_EQ(i.frameCount, 4u);
  EXPECT_EQ(i.headerLength, 32u);
  EXPECT_EQ(i.payloadLength, 26u);
  EXPECT_EQ(bu.sink.frames[0].size(), 32u + 26u);
  uint32_t sizes[255];
  ASSERT_EQ(MediaFrame_GetAudioSizes(bu.sink.frames[0].data(), sizes), 0);
  EXPECT_EQ((std::vector<uint32_t>(sizes, sizes + 4)), (std::vector<uint32_t>{11, 11, 3, 1}));
  EXPECT_EQ(bu.sink.frames[0][32], 1);
  EXPECT_EQ(bu.sink.frames[0][32 + 22], 2);
  EXPECT_EQ(bu.sink.frames[0][32 + 25], 0);
  for (uint16_t s = 5; s < 8; ++s) ASSERT_EQ(bu.audio(packet(1, 1, 50), s), 0);
  ASSERT_EQ(bu.sink.frames.size(), 2u);
  MediaFrameInfo j = parse(bu.sink.frames[1]);
  EXPECT_EQ(j.frameCount, 8u);
  EXPECT_EQ(j.headerLength, 40u);
  EXPECT_EQ(j.payloadLength, 22u * 4);
}

}  // namespace
}  // namespace vorn::control
