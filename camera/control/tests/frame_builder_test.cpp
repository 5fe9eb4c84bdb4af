// Frame assembly of QSP media (type 5) against frames and pieces made by the simulated camera's
// own writer: byte-for-byte round trips, lost and late pieces, the size limit, small buffers.
#include "vorn/control/frame_builder.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "simcamera/wire.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;
using Bytes = std::vector<uint8_t>;

struct Emitted {
  Bytes bytes;
  uint32_t lost;
  uint32_t size;
};

// A session stand-in: lends buffers of a fixed capacity (data from `offset` on) and joins what
// comes back.
struct Sink {
  uint32_t capacity = 1 << 21;
  uint32_t offset = 0;
  bool give = true;
  std::deque<Bytes> buffers;
  Bytes open;  // bytes of the frame handed back so far
  std::vector<Emitted> frames;
  std::vector<Emitted> audio;
  int intermediates = 0;
  int empties = 0;
  std::vector<uint32_t> bufferOffset;

  static uint8_t* get(void* user, int32_t, uint32_t* capacity, uint32_t* offset) {
    auto* s = static_cast<Sink*>(user);
    if (!s->give) return nullptr;
    // `*capacity` comes in as the bytes asked for and goes out as the bytes lent. The 0xEE fill
    // makes a byte the builder left unwritten differ from the zeros the loss tests expect.
    s->buffers.emplace_back(std::max(s->capacity, *capacity + s->offset), 0xEE);
    *capacity = static_cast<uint32_t>(s->buffers.back().size());
    *offset = s->offset;
    s->bufferOffset.push_back(s->offset);
    return s->buffers.back().data();
  }
  // An intermediate call passes the bytes in this buffer alone, the final one the size of the
  // whole frame. With 984 and 984 bytes already joined, a final size of 2500 leaves 532 to copy
  // from the last buffer. A final size of 0 means the frame was given up, so what was joined is
  // thrown away.
  static int32_t emit(void* user, uint32_t size, uint8_t* buffer, uint32_t lost, int32_t complete) {
    auto* s = static_cast<Sink*>(user);
    const uint32_t off = s->offset;
    if (!complete) {
      ++s->intermediates;
      s->open.insert(s->open.end(), buffer + off, buffer + off + size);
      return 0;
    }
    if (size == 0) {
      ++s->empties;
      s->open.clear();
      return 0;
    }
    const uint32_t rest = size - static_cast<uint32_t>(s->open.size());
    s->open.insert(s->open.end(), buffer + off, buffer + off + rest);
    s->frames.push_back({s->open, lost, size});
    s->open.clear();
    return 0;
  }
};

class FrameBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FrameBuilderDesc d{kFrameBuilderVersion, nullptr};
    ASSERT_EQ(FrameBuilder_Create(&builder, &d), 0);
    FrameBuilder_SetGetFrameBuffer(builder, Sink::get, &sink);
    FrameBuilder_SetEmitFrame(builder, Sink::emit, &sink);
    ASSERT_EQ(FrameBuilder_Reset(builder, 5), 0);
  }
  void TearDown() override {
    EXPECT_EQ(FrameBuilder_Destroy(&builder), 0);
    EXPECT_EQ(builder, nullptr);
  }
  // Turns a packet with its transport header into the builder's form: the header goes into
  // PacketInfo, the bytes behind it become the data. Type 5 takes video packets through AddAudio
  // too. The packet must hold at least kPacketHeader bytes, or the size would wrap.
  int32_t feed(const Bytes& packet) {
    const sc::PacketFields f = sc::packetFields(packet.data());
    FramePacket p{packet.data() + sc::kPacketHeader, static_cast<uint32_t>(packet.size() - sc::kPacketHeader),
                  PacketInfo{0, 0, 0, static_cast<uint32_t>(f.tag), f.sequence, static_cast<uint8_t>(f.kind)}};
    return FrameBuilder_AddAudio(builder, &p);
  }
  static Bytes videoFrame(size_t payload, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes body(payload);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    sc::FrameHeader h;
    h.codec = sc::kJpeg;
    h.seconds = 1767225600 + seed;
    return sc::buildFrame(h, body);
  }
  static Bytes body(const Bytes& packet) { return Bytes(packet.begin() + sc::kPacketHeader, packet.end()); }

  Sink sink;
  FrameBuilder* builder = nullptr;
};

TEST_F(FrameBuilderTest, FramesWithoutLossEqualTheCamerasByteForByte) {
  // cutFrame moves the counter on, so each stream continues from frame to frame: the six
  // one-packet audio frames take 65534, 65535, 0, 1, 2 and 3. The two streams interleave, so a
  // builder with one shared counter would see losses here.
  uint16_t videoSeq = 65530, audioSeq = 65534;  // both wrap past 65535 without a loss
  std::vector<Bytes> sentVideo, sentAudio;
  for (uint32_t i = 0; i < 6; ++i) {
    const size_t sizes[] = {10, 1435, 1436, 5000, 20000, 2910};
    sentVideo.push_back(videoFrame(sizes[i], i));
    for (const Bytes& p : sc::cutFrame(sentVideo.back(), 2, videoSeq)) ASSERT_EQ(feed(p), 0);
    sc::FrameHeader a;
    a.codec = sc::kG729;
    a.sizes = {10, 10, 2};
    a.sampleRate = 8000;
    a.channels = 1;
    sentAudio.push_back(sc::buildFrame(a, Bytes(22, static_cast<uint8_t>(i))));
    for (const Bytes& p : sc::cutFrame(sentAudio.back(), 1, audioSeq)) ASSERT_EQ(feed(p), 0);
  }
  // Audio and video frames arrive in the order sent; split them by their tags.
  std::vector<Bytes> video, audio;
  for (const Emitted& e : sink.frames) {
    EXPECT_EQ(e.lost, 0u);
    (sc::codecOfTag(e.bytes.data() + 4) == sc::kG729 ? audio : video).push_back(e.bytes);
  }
  EXPECT_EQ(video, sentVideo);
  EXPECT_EQ(audio, sentAudio);
}

TEST_F(FrameBuilderTest, LostAndMisplacedPieces) {
  uint16_t seq = 100;
  // The warm-up gives the builder a last sequence to count from and takes frames[0], which is why
  // the checks below begin at index 1.
  const Bytes warmUp = videoFrame(100, 9);
  for (const Bytes& p : sc::cutFrame(warmUp, 2, seq)) feed(p);

  // A lost middle piece: 1455 zero bytes in its place, lost 1.
  const Bytes frame = videoFrame(3 * 1455 - 100, 1);
  const auto pieces = sc::cutFrame(frame, 2, seq);
  ASSERT_EQ(pieces.size(), 3u);
  // Sequence 100 went to the warm-up, so these are 101 and 103: one number is skipped, and a full
  // piece of zeros keeps the last piece at its right place in the frame.
  feed(pieces[0]);
  feed(pieces[2]);
  ASSERT_EQ(sink.frames.size(), 2u);
  Bytes expected = body(pieces[0]);
  expected.insert(expected.end(), 1455, 0);
  const Bytes last = body(pieces[2]);
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(sink.frames[1].bytes, expected);
  EXPECT_EQ(sink.frames[1].lost, 1u);

  // A last piece without its first: the frame starts with 1455 zero bytes.
  const auto two = sc::cutFrame(videoFrame(2000, 2), 2, seq);
  ASSERT_EQ(two.size(), 2u);
  feed(two[1]);
  ASSERT_EQ(sink.frames.size(), 3u);
  expected.assign(1455, 0);
  const Bytes tail = body(two[1]);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(sink.frames[2].bytes, expected);
  EXPECT_EQ(sink.frames[2].lost, 1u);

  // A whole piece into an open frame closes it with 64 zero bytes.
  const auto open = sc::cutFrame(videoFrame(2000, 3), 2, seq);
  const Bytes whole = videoFrame(50, 4);
  // Cut after `open`, so its sequence skips over the second piece of that frame. The gap must not
  // be charged to the whole frame, which comes out with lost 0.
  const auto wholePieces = sc::cutFrame(whole, 2, seq);
  feed(open[0]);
  feed(wholePieces[0]);
  ASSERT_EQ(sink.frames.size(), 5u);
  expected = body(open[0]);
  expected.insert(expected.end(), 64, 0);
  EXPECT_EQ(sink.frames[3].bytes, expected);
  EXPECT_EQ(sink.frames[4].bytes, whole);
  EXPECT_EQ(sink.frames[4].lost, 0u);
}

TEST_F(FrameBuilderTest, LateAndRepeatedPacketsAreDroppedWithoutLoss) {
  uint16_t seq = 10;
  const Bytes frame = videoFrame(3000, 5);
  const auto pieces = sc::cutFrame(frame, 2, seq);  // sequences 10, 11, 12
  ASSERT_EQ(pieces.size(), 3u);
  feed(pieces[0]);
  feed(pieces[1]);
  Bytes late = pieces[1];
  // Bytes 2 and 3 of the packet hold the sequence, high byte first. Counted forward modulo 65536,
  // 11 to 5 is a step of 65530, which has to be taken as late and not as 65529 lost packets.
  late[2] = 0;
  late[3] = 5;  // a step back from 11 to 5
  EXPECT_EQ(feed(late), 0);
  EXPECT_EQ(feed(pieces[1]), 0);  // repeated
  // The dropped packets must not have moved the last sequence: 12 still follows 11, so the frame
  // ends without loss and without doubled bytes.
  feed(pieces[2]);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].bytes, frame);
  EXPECT_EQ(sink.frames[0].lost, 0u);
  EXPECT_EQ(sink.frames[0].bytes.size(), frame.size());

  // Audio too: a repeated packet is not a loss of 65535.
  sc::FrameHeader a;
  a.codec = sc::kG729;
  a.sizes = {10};
  const Bytes audio = sc::buildFrame(a, Bytes(10, 1));
  uint16_t aseq = 7;
  const Bytes p = sc::cutFrame(audio, 1, aseq)[0];
  feed(p);
  feed(p);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1].lost, 0u);
}

TEST_F(FrameBuilderTest, FrameReachingTheLimitIsDropped) {
  Bytes piece(1455, 0x42);
  uint16_t seq = 0;
  // Tag 1 opens a frame, 3 continues it and 0 is a frame in one piece. The sequence has no gaps,
  // so size alone can end the frame.
  auto send = [&](int tag) {
    const Bytes p = sc::packet(seq++, 2, tag, piece.data(), piece.size());
    return feed(p);
  };
  ASSERT_EQ(send(1), 0);
  int32_t r = 0;
  uint32_t middles = 0;
  while ((r = send(3)) == 0) ++middles;
  EXPECT_EQ(r, FRAME_E_TOO_LARGE);
  // The pieces sent are the first, the accepted middles and the refused one. Were the limit 5000,
  // three pieces (4365 bytes) would fit and the fourth (5820) be refused: middles is 2, and 2 + 2
  // equals 5000 / 1455 + 1.
  EXPECT_EQ(static_cast<uint64_t>(middles + 2) * 1455, 1455ull * (kFrameLimit / 1455 + 1));
  EXPECT_EQ(sink.empties, 1);
  EXPECT_TRUE(sink.frames.empty());
  // The next frame is built afresh.
  const Bytes whole = videoFrame(30, 8);
  feed(sc::packet(seq++, 2, 0, whole.data(), whole.size()));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].bytes, whole);
}

TEST_F(FrameBuilderTest, FramesSpillOverSmallOutputBuffers) {
  sink.capacity = 1000;
  sink.offset = 16;
  uint16_t seq = 0;
  const Bytes frame = videoFrame(6000, 6);
  for (const Bytes& p : sc::cutFrame(frame, 2, seq)) ASSERT_EQ(feed(p), 0);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].bytes, frame);
  EXPECT_EQ(sink.frames[0].size, frame.size());
  // Each buffer has 984 bytes after the offset. The - 1 is for the last buffer, which goes out
  // with the final call even when full: 1968 bytes make one intermediate call, 1969 make two.
  EXPECT_EQ(sink.intermediates, static_cast<int>((frame.size() - 1) / (1000 - 16)));
}

TEST_F(FrameBuilderTest, Codes) {
  FrameBuilder* b = nullptr;
  for (uint32_t v : {0x3000204u, 0x3000305u, 0x3010205u, 0x0000006u}) {
    const FrameBuilderDesc d{v, nullptr};
    EXPECT_EQ(FrameBuilder_Create(&b, &d), static_cast<int32_t>(0x80000005)) << std::hex << v;
  }
  // Caller memory, minor 0.
  std::vector<uint64_t> memory(FrameBuilder_Size() / 8 + 1);
  // The uint64_t elements keep the block aligned for them, and the + 1 above rounds its size up.
  // The builder lives in this memory, so it must be destroyed before the vector goes.
  const FrameBuilderDesc mine{0x0005u, memory.data()};
  ASSERT_EQ(FrameBuilder_Create(&b, &mine), 0);
  EXPECT_EQ(static_cast<void*>(b), static_cast<void*>(memory.data()));
  EXPECT_EQ(FrameBuilder_Destroy(&b), 0);
  // The refused type leaves the builder on type 5: the next two calls still answer by that type's
  // rules.
  EXPECT_EQ(FrameBuilder_Reset(builder, 6), static_cast<int32_t>(0x80000003));
  Bytes data(10, 1);
  FramePacket p{data.data(), 10, PacketInfo{0, 0, 0, 0, 1, 3}};
  EXPECT_EQ(FrameBuilder_AddAudio(builder, &p), FRAME_E_KIND);
  EXPECT_EQ(FrameBuilder_AddVideo(builder, &p), FRAME_E_TYPE);
  p.info.kind = 2;
  sink.give = false;
  EXPECT_EQ(FrameBuilder_AddAudio(builder, &p), FRAME_E_NO_BUFFER);
  sink.give = true;
  ASSERT_EQ(FrameBuilder_Reset(builder, 0), 0);
  EXPECT_EQ(FrameBuilder_AddAudio(builder, &p), FRAME_E_TYPE);
}

}  // namespace
}  // namespace vorn::control
