// G.729 of the older cameras with real frames: speech and silence encoded by bcg729 with voice
// activity detection (speech, SID and untransmitted frames: type bytes 1, 2 and 0), in the
// simulated older camera's packets. Frame sizes come from the type bytes in the frame assembly
// (type 4) and in the receivers' cutting of ten-frame packets.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "older_fixture.h"
#include "simcamera/media.h"
#include "simcamera/older.h"
#include "vorn/control/frame_builder.h"
#include "vorn/control/legacy.h"
#include "vorn/control/media_frame_header.h"
#include "vorn_testing/temp_dir.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;
using Bytes = std::vector<uint8_t>;

// Speech, then a second of silence, as bcg729 frames with type bytes.
const std::vector<Bytes>& frames() {
  static const std::vector<Bytes> f = [] {
    vorn::testing::TempDir dir;
    std::vector<int16_t> pcm = sc::makeSpeech(dir.path().string(), 1.0);
    pcm.resize(pcm.size() + 8000, 0);
    return sc::encodeG729(pcm, true);
  }();
  return f;
}

// Every kind of frame is there.
void expectAllTypes(const std::vector<Bytes>& f) {
  size_t count[3] = {};
  for (const Bytes& b : f) {
    ASSERT_LT(b[0], 3);
    ASSERT_EQ(b.size(), sc::olderG729FrameSize(b[0]));
    ++count[b[0]];
  }
  EXPECT_GT(count[0], 0u);
  EXPECT_GT(count[1], 0u);
  EXPECT_GT(count[2], 0u);
}

struct Sink {
  std::vector<std::unique_ptr<Bytes>> pool;
  std::vector<Bytes> frames;
  static uint8_t* get(void* user, int32_t, uint32_t* capacity, uint32_t* offset) {
    auto* s = static_cast<Sink*>(user);
    s->pool.push_back(std::make_unique<Bytes>(*capacity + 8));
    *capacity = static_cast<uint32_t>(s->pool.back()->size());
    *offset = 8;
    return s->pool.back()->data();
  }
  static int32_t emit(void* user, uint32_t size, uint8_t* buffer, uint32_t, int32_t complete) {
    EXPECT_EQ(complete, 1);
    if (size) static_cast<Sink*>(user)->frames.emplace_back(buffer + 8, buffer + 8 + size);
    return 0;
  }
};

// Packets of two frames: media frames of four packets whose eight sizes are the bcg729 frames'
// sizes with their type bytes, the payload the frames themselves.
TEST(OlderG729, FrameSizesFromBcg729Frames) {
  const std::vector<Bytes>& f = frames();
  ASSERT_GT(f.size(), 160u) << "no speech material";
  expectAllTypes(f);
  const std::vector<Bytes> packets = sc::olderG729Packets(f, false, 100, sc::CameraTime{});
  ASSERT_EQ(packets.size(), f.size() / 2);
  FrameBuilder* b = nullptr;
  FrameBuilderDesc d{kFrameBuilderVersion, nullptr};
  ASSERT_EQ(FrameBuilder_Create(&b, &d), 0);
  Sink sink;
  FrameBuilder_Reset(b, 4);
  FrameBuilder_SetGetFrameBuffer(b, &Sink::get, &sink);
  FrameBuilder_SetEmitFrame(b, &Sink::emit, &sink);
  for (const Bytes& p : packets) {
    const LegacyMediaHeader h = LegacyMediaHeader_Decode(p.data());
    FramePacket k{p.data() + kLegacyMediaHeaderSize, static_cast<uint32_t>(p.size() - kLegacyMediaHeaderSize),
                  PacketInfo{1, 5000, h.milliseconds, 0, h.sequence, 1}};
    ASSERT_EQ(FrameBuilder_AddAudio(b, &k), 0);
  }
  FrameBuilder_Destroy(&b);
  ASSERT_EQ(sink.frames.size(), packets.size() / 4);
  size_t next = 0;
  for (Bytes& frame : sink.frames) {
    MediaFrameInfo i{};
    i.data = frame.data();
    ASSERT_EQ(MediaFrame_ParseHeader(&i), 0);
    EXPECT_EQ(i.codec, 512u);
    ASSERT_EQ(i.frameCount, 8u);
    uint32_t sizes[255];
    ASSERT_EQ(MediaFrame_GetAudioSizes(frame.data(), sizes), 0);
    size_t at = i.headerLength;
    for (uint32_t k = 0; k < 8; ++k, ++next) {
      EXPECT_EQ(sizes[k], f[next].size()) << next;
      ASSERT_LE(at + f[next].size(), frame.size());
      EXPECT_TRUE(std::equal(f[next].begin(), f[next].end(), frame.begin() + static_cast<ptrdiff_t>(at))) << next;
      at += sizes[k];
    }
    EXPECT_EQ(at, frame.size());
  }
}

// Ten-frame packets from the simulated camera over UDP: the receiver cuts each into ten audio
// packets of two frames, sized by their type bytes, with consecutive sequences.
TEST(OlderG729, TenFramePacketsCutByTypeBytes) {
  const std::vector<Bytes>& f = frames();
  ASSERT_GT(f.size(), 160u) << "no speech material";
  oldertest::OlderSession s;
  s.open(LEGACY_TRANSPORT_UDP, 1, LEGACY_CODEC_G729);
  const std::vector<Bytes> packets = sc::olderG729Packets(f, true, 300, sc::CameraTime{});
  ASSERT_GE(packets.size(), 8u);
  // One packet at a time, so that the owner's buffers are never exhausted.
  for (size_t k = 0; k < packets.size(); ++k) ASSERT_TRUE(s.send(1, packets[k], 10 * (k + 1))) << k;
  std::lock_guard<std::mutex> g(s.owner.mutex);
  ASSERT_EQ(s.owner.got.size(), packets.size() * 10);
  for (size_t i = 0; i < s.owner.got.size(); ++i) {
    Bytes pair = f[2 * i];
    pair.insert(pair.end(), f[2 * i + 1].begin(), f[2 * i + 1].end());
    EXPECT_EQ(s.owner.got[i].payload, pair) << i;
    EXPECT_EQ(s.owner.got[i].info.sequence, static_cast<uint16_t>(300 + i));
  }
}

}  // namespace
}  // namespace vorn::control
