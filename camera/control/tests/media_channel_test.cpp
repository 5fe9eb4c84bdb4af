// Media channels against the simulated camera on virtual time: stream mode through a downstream
// tunnel, datagrams after the punches, upstream to the talk-back sink, and the codes.
#include "vorn/control/media_channel.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "vorn/control/media_frame_header.h"
#include "vorn_testing/clock_pump.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;
using testing::Session;
using vorn::testing::advanceUntil;
using vorn::testing::waitReal;

// Every test gets its own camera, session and channel. Virtual time moves only when a test
// advances it or runs a pump, so a test without either sees no timeouts, however slow the machine
// is.
class MediaChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera.start());
    ASSERT_EQ(MediaChannel_Create(&channel, &descriptor), 0);
  }
  void TearDown() override {
    // Destroy sets the pointer to null, so a test that has already destroyed the channel skips
    // this part. The camera stops last, while no worker is left to see the connection go.
    if (channel) {
      EXPECT_EQ(MediaChannel_Destroy(&channel), 0);
    }
    camera.stop();
  }
  // Opens the downstream tunnel and starts the direction in stream mode.
  void startStream(uint32_t idleMs = 15000) {
    win::SOCKET s = testing::openTunnel(camera.port(), "/cgi-bin/downstream.cgi");
    ASSERT_NE(s, win::INVALID_SOCKET);
    ASSERT_TRUE(camera.waitDownstream());
    // The first field is a mask that says which of the others count. The fourth is the idle
    // threshold, the fifth the slow-send threshold, the sixth the downstream, upstream or audio
    // socket, and the seventh the video socket.
    MediaChannelOptions o{MEDIACH_OPT_DOWN_SOCKET | MEDIACH_OPT_DOWN_IDLE_MS, 0, 0, idleMs, 0, s, 0};
    ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
    ASSERT_EQ(MediaChannel_Start(channel, kDownstream, 0), 0);
  }

  // Members are built in this order: the clock has to exist before anything that reads it, and the
  // session before the descriptor made from it. They are destroyed in reverse, so the clock goes
  // last.
  vorn::clock::VirtualClock clock;
  sc::Camera camera;
  Session session;
  MediaChannelDesc descriptor = session.desc();
  MediaChannel* channel = nullptr;
};

// Builds a packet whose length field need not match its body, so that tests can send false
// lengths. A true length is the body plus 5: 105 goes with a body of 100 bytes.
sc::Bytes rawPacket(uint16_t lengthField, uint16_t seq, int kind, int tag, size_t body, uint8_t fill = 0x5A) {
  sc::Bytes b = sc::packet(seq, kind, tag, nullptr, 0);
  // The length goes in high byte first: 1460 is 0x05B4, so the bytes are 05 B4.
  b[0] = uint8_t(lengthField >> 8);
  b[1] = uint8_t(lengthField);
  b.insert(b.end(), body, fill);
  return b;
}

// The two ends of the accepted range: 5 is a packet with an empty body, 1460 one with the largest
// body, 1455 bytes. Sequence 65535 checks that all 16 bits arrive.
TEST_F(MediaChannelTest, StreamModeTakesLengthsFiveAnd1460) {
  startStream();
  ASSERT_TRUE(camera.sendRaw(rawPacket(5, 7, 1, 0, 0)));
  ASSERT_TRUE(camera.sendRaw(rawPacket(1460, 65535, 2, 3, 1455, 0x33)));
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == 2; }));
  const auto d = session.got();
  EXPECT_EQ(d[0].kind, 1);
  EXPECT_EQ(d[0].body.size(), 0u);
  EXPECT_EQ(d[0].info.sequence, 7);
  EXPECT_EQ(d[0].info.pieceTag, 0);
  EXPECT_EQ(d[1].kind, 2);
  EXPECT_EQ(d[1].info.kind, 2);
  EXPECT_EQ(d[1].info.sequence, 65535);
  EXPECT_EQ(d[1].info.pieceTag, 3);
  ASSERT_EQ(d[1].body.size(), 1455u);
  EXPECT_EQ(d[1].body[1454], 0x33);
  // Starting at 9 shows that the call writes both values, even a zero. The counts cover bodies
  // only, so the empty audio packet adds nothing.
  uint32_t audio = 9, video = 9;
  MediaChannel_GetByteCounts(channel, &audio, &video);
  EXPECT_EQ(audio, 0u);
  EXPECT_EQ(video, 1455u);
  EXPECT_TRUE(MediaChannel_IsRunning(channel, kDownstream));
  EXPECT_EQ(session.count(MEDIACH_EVENT_IDLE, 0), 0);
}

// Only the header is sent, with no body behind it, so the refusal has to come from the length
// alone. A channel that waited for the body first would hang here.
TEST_F(MediaChannelTest, StreamModeRefusesBodiesOver1455AndLengthsUnder5) {
  for (uint16_t length : {uint16_t(1461), uint16_t(4), uint16_t(0)}) {
    SCOPED_TRACE(length);
    startStream();
    // The session keeps its events through all three rounds, so each round compares with the count
    // it started from.
    const int before = session.count(MEDIACH_EVENT_TOO_LONG, 0);
    ASSERT_TRUE(camera.sendRaw(rawPacket(length, 1, 2, 0, 0)));
    ASSERT_TRUE(waitReal([&] { return session.count(MEDIACH_EVENT_TOO_LONG, 0) == before + 1; }));
    EXPECT_TRUE(waitReal([&] { return !MediaChannel_IsRunning(channel, kDownstream); }));
    EXPECT_EQ(MediaChannel_GetSocket(channel, 1), win::INVALID_SOCKET);  // forgotten, not closed
    EXPECT_EQ(session.filledCount(), 0u);
    // The channel has let go of the socket without closing it, so the camera ends the tunnel. The
    // wait below keeps the next round's startStream from taking this old tunnel for its new one.
    camera.closeDownstream();
    ASSERT_TRUE(waitReal([&] { return !camera.waitDownstream(0); }));
  }
  // Closing the tunnel after the halt must not add a socket event, since no worker reads it any
  // more.
  EXPECT_EQ(session.count(MEDIACH_EVENT_SOCKET, 0), 0);
}

TEST_F(MediaChannelTest, PeerCloseGivesEventThreeAndHalts) {
  startStream();
  camera.closeDownstream();
  ASSERT_TRUE(waitReal([&] { return session.count(MEDIACH_EVENT_SOCKET, 0) == 1; }));
  // The event comes first, then the direction halts.
  EXPECT_TRUE(waitReal([&] { return !MediaChannel_IsRunning(channel, kDownstream); }));
  // A halted direction starts again once it has a socket.
  EXPECT_EQ(MediaChannel_Start(channel, kDownstream, 0), MEDIACH_E_NO_SOCKET);
  // A fresh tunnel on the same channel proves that the halt left nothing behind that blocks a
  // later start.
  startStream();
  ASSERT_TRUE(camera.sendRaw(rawPacket(6, 1, 1, 0, 1)));
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == 1; }));
}

TEST_F(MediaChannelTest, NoBufferForSixteenSecondsGivesOneIdleEventAndDropsTheBody) {
  startStream(15000);
  session.giveBuffers = false;
  ASSERT_TRUE(camera.sendRaw(rawPacket(105, 1, 2, 0, 100, 0x11)));
  // Time may move only once the worker is asking for a buffer. Otherwise part of the 16 s could
  // pass before its wait begins and the threshold would not be reached.
  ASSERT_TRUE(waitReal([&] { return session.asked.load() > 0; }));
  // 16 s of virtual time in 100 ms steps while the worker keeps asking.
  for (int i = 0; i < 160; ++i) {
    vorn::clock::advance(100);
    // The real pause lets the worker run between steps, so it sees the time pass gradually and not
    // as one jump.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  ASSERT_TRUE(waitReal([&] { return session.count(MEDIACH_EVENT_IDLE, 0) >= 1; }));
  // Leaves real time for a wrong second event to show up. 16 s is past the 15 s threshold but
  // short of 30 s, where a second one would be due.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(session.count(MEDIACH_EVENT_IDLE, 0), 1);
  EXPECT_EQ(session.got().size(), 0u);  // the body went to the scratch buffer
  // The stream runs on with the next packet.
  session.giveBuffers = true;
  // This packet is read correctly only if all 100 bytes of the dropped body were taken off the
  // stream. Leftover 0x11 bytes would be read as a length of 0x1111, or 4369, and halt the
  // direction.
  ASSERT_TRUE(camera.sendRaw(rawPacket(8, 2, 2, 0, 3, 0x22)));
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == 1; }));
  EXPECT_EQ(session.got()[0].info.sequence, 2);
  EXPECT_EQ(session.got()[0].body, sc::Bytes(3, 0x22));
  EXPECT_TRUE(MediaChannel_IsRunning(channel, kDownstream));
}

TEST_F(MediaChannelTest, IdleEventRepeatsEachThresholdPeriod) {
  // Nothing is sent at all. The second event shows that the idle time is counted anew after the
  // first, so a silent camera keeps being reported.
  startStream(5000);
  ASSERT_TRUE(advanceUntil([&] { return session.count(MEDIACH_EVENT_IDLE, 0) == 2; }, 100, 30000));
  EXPECT_EQ(session.count(MEDIACH_EVENT_IDLE, 0), 2);
}

// Joins delivered pieces of one kind into frames and checks each against what the camera sent.
void expectFramesIntact(Session& session, sc::Camera& camera, int kind, size_t expected) {
  sc::Reassembler joiner;
  std::vector<sc::Bytes> frames;
  for (const testing::Delivery& d : session.got()) {
    // Buffers given back unfilled carry no piece and would upset the joining.
    if (d.kind != kind || !d.filled) continue;
    // The joiner returns a frame only with the piece that completes it; until then the result is
    // empty.
    auto f = joiner.feed(d.info.pieceTag, d.body.data(), d.body.size());
    if (f) frames.push_back(std::move(*f));
  }
  const auto sent = camera.framesSent(kind);
  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
  // its remaining checks.
  ASSERT_EQ(frames.size(), expected);
  ASSERT_GE(sent.size(), expected);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Frames are compared by position from the first one sent, so a single lost frame makes all
    // later ones differ as well.
    EXPECT_EQ(frames[i], sent[i]) << i;
    MediaFrameInfo info{};
    info.data = frames[i].data();
    ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
    // The lengths the header gives must add up to the joined frame exactly, which catches a
    // missing or doubled piece that the joiner let through.
    EXPECT_EQ(info.headerLength + info.payloadLength, frames[i].size());
  }
}

TEST_F(MediaChannelTest, StreamModeCarriesTheCamerasFramesIntact) {
  vorn::testing::TempDir dir;
  camera.setVideo(sc::makeMjpegClip(dir.path().string(), 4, 352, 288));  // pictures of several pieces
  camera.setAudio(sc::encodeG729(sc::makeSpeech(dir.path().string(), 0.5)));
  startStream();
  camera.startStreaming(8, 8);
  ASSERT_TRUE(camera.waitStreamed());
  // The expected packet count comes from cutting the sent frames again with the simulator's own
  // cutter. The sequence numbers start at 0 here, but only the number of packets is used.
  const size_t packets = [&] {
    size_t n = 0;
    uint16_t seq = 0;
    for (int kind : {1, 2})
      for (const auto& f : camera.framesSent(kind)) n += sc::cutFrame(f, kind, seq).size();
    return n;
  }();
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == packets; }));
  expectFramesIntact(session, camera, 2, 8);
  expectFramesIntact(session, camera, 1, 8);
  uint32_t audio = 0, video = 0;
  MediaChannel_GetByteCounts(channel, &audio, &video);
  size_t videoBytes = 0;
  for (const auto& f : camera.framesSent(2)) videoBytes += f.size();
  // The counter holds frame bytes without the packet headers, so it equals the plain sum of the
  // frame sizes.
  EXPECT_EQ(video, videoBytes);
}

// The channel passes packets on in the order they arrive. It neither sorts them by sequence nor
// reports the gaps, so whoever receives them has to deal with both.
TEST_F(MediaChannelTest, DroppedAndReorderedPacketsArriveAsTheCameraSentThem) {
  vorn::testing::TempDir dir;
  camera.setVideo(sc::makeMjpegClip(dir.path().string(), 2, 352, 288));
  sc::MediaKnobs k;
  k.dropEvery = 3;
  k.reorder = true;
  camera.setKnobs(k);
  startStream();
  camera.startStreaming(4, 0);
  ASSERT_TRUE(camera.waitStreamed());
  // The camera's order: every third packet dropped, the rest swapped in pairs.
  size_t packets = 0;
  uint16_t seq = 0;
  for (const auto& f : camera.framesSent(2)) packets += sc::cutFrame(f, 2, seq).size();
  // With 7 packets, numbers 2 and 5 are dropped and 0, 1, 3, 4, 6 are kept. Swapped in pairs they
  // become 1, 0, 4, 3, and the 6 left without a partner goes last.
  std::vector<uint16_t> kept, expected;
  for (uint16_t i = 0; i < packets; ++i)
    if ((i + 1) % 3 != 0) kept.push_back(i);
  for (size_t i = 0; i + 1 < kept.size(); i += 2) {
    expected.push_back(kept[i + 1]);
    expected.push_back(kept[i]);
  }
  if (kept.size() % 2) expected.push_back(kept.back());
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == expected.size(); }));
  std::vector<uint16_t> got;
  for (const auto& d : session.got()) got.push_back(d.info.sequence);
  EXPECT_EQ(got, expected);
}

// Adds one UDP socket for each kind. The camera must have seen the punch on both ports before a
// test sends anything, hence the two waits.
class DatagramTest : public MediaChannelTest {
 protected:
  void SetUp() override {
    MediaChannelTest::SetUp();
    ASSERT_TRUE(camera.openUdp());
    audio = testing::punchedUdp(camera.udpPort(1), 1234);
    video = testing::punchedUdp(camera.udpPort(2), 1234);
    ASSERT_TRUE(camera.waitPunched(1));
    ASSERT_TRUE(camera.waitPunched(2));
  }
  void TearDown() override {
    // The channel is destroyed first, so no worker is still reading from the sockets when they are
    // closed.
    MediaChannelTest::TearDown();
    win::closesocket(audio);
    win::closesocket(video);
  }
  win::SOCKET audio = win::INVALID_SOCKET, video = win::INVALID_SOCKET;
};

TEST_F(DatagramTest, FramesArriveAfterThePunchesOnTheirKindsSockets) {
  vorn::testing::TempDir dir;
  camera.setVideo(sc::makeMpeg4Clip(dir.path().string(), 5, 352, 288));
  camera.setAudio(sc::encodeG729(sc::makeSpeech(dir.path().string(), 0.5)));
  MediaChannelOptions o{MEDIACH_OPT_AUDIO_SOCKET | MEDIACH_OPT_VIDEO_SOCKET, 0, 0, 0, 0, audio, video};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
  ASSERT_EQ(MediaChannel_Start(channel, kDownstream, 2), 0);
  camera.startStreaming(5, 5, 2);
  ASSERT_TRUE(camera.waitStreamed());
  // Tags 1 and 3 mark pieces with more to follow, so counting the other tags counts finished video
  // frames.
  ASSERT_TRUE(waitReal([&] {
    size_t n = 0;
    for (const auto& d : session.got()) n += d.kind == 2 && d.info.pieceTag != 1 && d.info.pieceTag != 3;
    return n == 5;
  }));
  expectFramesIntact(session, camera, 2, 5);
  expectFramesIntact(session, camera, 1, 5);
  // Here the delivered kind comes from the socket and the kind in the info from the packet header.
  // They agree because the camera sends each kind to its own socket.
  for (const auto& d : session.got()) EXPECT_EQ(d.kind, d.info.kind);
}

TEST_F(DatagramTest, FlagBitOneAloneWatchesOnlyTheVideoSocket) {
  MediaChannelOptions o{MEDIACH_OPT_VIDEO_SOCKET, 0, 0, 0, 0, win::INVALID_SOCKET, video};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
  ASSERT_EQ(MediaChannel_Start(channel, kDownstream, 2), 0);
  // Goes to the audio socket, which the channel was never given. If it were read, the delivery
  // count below would be 2.
  ASSERT_TRUE(camera.sendDatagram(1, sc::packet(1, 1, 0, reinterpret_cast<const uint8_t*>("aud"), 3)));
  // An audio-kind packet on the video socket is still delivered as kind 2.
  ASSERT_TRUE(camera.sendDatagram(2, sc::packet(9, 1, 0, reinterpret_cast<const uint8_t*>("vid"), 3)));
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == 1; }));
  // Time for a stray audio packet to turn up before the deliveries are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto d = session.got();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].kind, 2);
  EXPECT_EQ(d[0].info.kind, 1);
  EXPECT_EQ(d[0].info.sequence, 9);
  EXPECT_EQ(std::string(d[0].body.begin(), d[0].body.end()), "vid");
}

TEST_F(DatagramTest, ShortAndOversizedDatagramsAreDroppedAndTheDirectionRunsOn) {
  MediaChannelOptions o{MEDIACH_OPT_AUDIO_SOCKET | MEDIACH_OPT_VIDEO_SOCKET, 0, 0, 0, 0, audio, video};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
  ASSERT_EQ(MediaChannel_Start(channel, kDownstream, 2), 0);
  ASSERT_TRUE(camera.sendDatagram(2, sc::Bytes{0x00, 0x08, 0x00}));  // under 5 bytes
  // An empty datagram makes a receive return 0, which on a stream means that the peer closed. On a
  // datagram socket it must not end the direction or raise the socket event.
  ASSERT_TRUE(camera.sendDatagram(1, sc::Bytes{}));                  // empty
  ASSERT_TRUE(camera.sendDatagram(2, sc::Bytes(2000, 0x21)));        // over the 1468-byte buffer
  // The valid packet follows the bad ones, so its arrival shows that the worker kept reading after
  // them.
  ASSERT_TRUE(camera.sendDatagram(2, sc::packet(5, 2, 0, reinterpret_cast<const uint8_t*>("ok"), 2)));
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == 1; }));
  const auto d = session.got();
  EXPECT_EQ(d.size(), 4u);  // three buffers given back unfilled, one packet
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    EXPECT_FALSE(d[i].filled);
    EXPECT_TRUE(d[i].body.empty());
  }
  EXPECT_EQ(std::string(d.back().body.begin(), d.back().body.end()), "ok");
  EXPECT_TRUE(MediaChannel_IsRunning(channel, kDownstream));
  EXPECT_EQ(session.count(MEDIACH_EVENT_SOCKET, 0), 0);
  uint32_t a = 9, v = 9;
  MediaChannel_GetByteCounts(channel, &a, &v);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(v, 2u);
}

TEST_F(DatagramTest, CameraFaultKnobsReachTheChannelWithoutHaltingIt) {
  vorn::testing::TempDir dir;
  camera.setVideo(sc::makeMjpegClip(dir.path().string(), 3));
  sc::MediaKnobs k;
  k.shortDatagrams = 2;
  k.oversizedDatagrams = 1;
  k.duplicate = true;
  camera.setKnobs(k);
  MediaChannelOptions o{MEDIACH_OPT_VIDEO_SOCKET, 0, 0, 0, 0, 0, video};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
  ASSERT_EQ(MediaChannel_Start(channel, kDownstream, 1), 0);
  camera.startStreaming(3, 0);
  ASSERT_TRUE(camera.waitStreamed());
  size_t packets = 0;
  uint16_t seq = 0;
  for (const auto& f : camera.framesSent(2)) packets += sc::cutFrame(f, 2, seq).size();
  // Each packet is sent twice and the channel does not remove duplicates, so twice the count
  // arrives. The short and oversized datagrams do not count as filled.
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == 2 * packets; }));
  EXPECT_TRUE(MediaChannel_IsRunning(channel, kDownstream));
}

// Talk-back frames as packets in one send buffer each (the session's cutter comes later).
struct SendBuffer {
  std::vector<uint8_t> bytes;
  MediaBuffer buffer{};
  void fill(std::vector<uint8_t> b) {
    // The bytes are moved in first, because the pointers and lengths below are taken from their
    // final storage.
    bytes = std::move(b);
    buffer.data = buffer.start = bytes.data();
    buffer.capacity = buffer.length = static_cast<uint32_t>(bytes.size());
  }
};

TEST_F(MediaChannelTest, UpstreamTalkFramesReachTheSinkWhole) {
  vorn::testing::TempDir dir;
  const auto speech = sc::encodeG729(sc::makeSpeech(dir.path().string(), 0.5));
  ASSERT_GE(speech.size(), 20u);
  win::SOCKET up = testing::openTunnel(camera.port(), "/cgi-bin/upstream.cgi");
  ASSERT_NE(up, win::INVALID_SOCKET);
  ASSERT_TRUE(camera.waitUpstream());
  MediaChannelOptions o{MEDIACH_OPT_UP_SOCKET, 0, 0, 0, 0, up, 0};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
  // Created at full size, because a vector that grew would move its elements and leave the queued
  // addresses dangling.
  std::vector<SendBuffer> buffers(4);
  uint16_t seq = 0;
  for (int f = 0; f < 4; ++f) {
    // The frame through this library's writer, as the talk-back path writes it.
    std::vector<uint8_t> frame(36 + 55);
    MediaFrameInfo info{};
    info.data = frame.data();
    info.codec = MEDIA_CODEC_G729;
    // Five G.729 frames of 11 bytes each, the 55 bytes behind the header. Talk frame f takes
    // speech frames 5f to 5f + 4, so the last one uses 15 to 19 and at least 20 are needed.
    info.frameCount = 5;
    info.sampleRate = 8000;
    info.channels = 1;
    info.localTime = 1;
    // Has to come before the copying below, which places the speech behind info.headerLength.
    ASSERT_EQ(MediaFrame_WriteHeader(&info), 0);
    for (uint32_t i = 0; i < 5; ++i) {
      ASSERT_EQ(MediaFrame_SetFrameSize(&info, i, 11), 0);
      std::memcpy(frame.data() + info.headerLength + 11 * i, speech[f * 5 + i].data(), 11);
    }
    const auto packets = sc::cutFrame(frame, 1, seq);
    // A frame this small must fit into one packet, since each send buffer here is filled with
    // packets[0] alone.
    ASSERT_EQ(packets.size(), 1u);
    buffers[f].fill(packets[0]);
    std::lock_guard<std::mutex> g(session.mutex);
    session.toSend.push_back(&buffers[f].buffer);
  }
  ASSERT_EQ(MediaChannel_Start(channel, kUpstream, 0), 0);
  vorn::testing::ClockPump pump(10, 1);
  ASSERT_TRUE(camera.waitTalkFrames(4));
  const auto talk = camera.talkFrames();
  for (const auto& t : talk) {
    EXPECT_TRUE(t.valid) << t.problem;
    // A G.729 frame decodes to 80 samples, 10 ms at 8000 Hz, so five give 400.
    EXPECT_EQ(t.pcm.size(), 400u);
  }
  // The worker releases buffers on its own thread, possibly after the sink has the frames, so the
  // count is polled under the session's lock.
  ASSERT_TRUE(waitReal([&] {
    std::lock_guard<std::mutex> g(session.mutex);
    return session.released == 4;
  }));
  EXPECT_EQ(session.count(MEDIACH_EVENT_SLOW_SEND, 1), 0);
  pump.stop();
  EXPECT_EQ(MediaChannel_Stop(channel, kUpstream), 0);
  // The index here runs the other way from the direction in the events: 0 is the upstream socket
  // and 1 the downstream one, while an event with direction 0 is about downstream.
  EXPECT_EQ(MediaChannel_GetSocket(channel, 0), win::INVALID_SOCKET);
}

TEST_F(MediaChannelTest, StalledSinkGivesTheSlowSendEvent) {
  win::SOCKET up = testing::openTunnel(camera.port(), "/cgi-bin/upstream.cgi");
  ASSERT_NE(up, win::INVALID_SOCKET);
  ASSERT_TRUE(camera.waitUpstream());
  // Set before the start, so that the sink reads nothing while the socket buffers fill up and the
  // send blocks.
  camera.setSinkStalled(true);
  // One buffer of whole packets far larger than the socket buffers.
  std::vector<uint8_t> many;
  uint16_t seq = 0;
  // 12000 bodies of 1455 bytes come to more than 17 MB, so the send cannot finish until the sink
  // reads again.
  for (int i = 0; i < 12000; ++i) {
    auto p = sc::packet(seq++, 1, 0, std::vector<uint8_t>(1455, 0x44).data(), 1455);
    many.insert(many.end(), p.begin(), p.end());
  }
  SendBuffer b;
  b.fill(std::move(many));
  {
    std::lock_guard<std::mutex> g(session.mutex);
    session.toSend.push_back(&b.buffer);
  }
  // The slow-send threshold is 5000 ms, and the 6 s stall below goes past it by a second.
  MediaChannelOptions o{MEDIACH_OPT_UP_SOCKET | MEDIACH_OPT_UP_SLOW_MS, 0, 0, 0, 5000, up, 0};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
  const uint64_t t0 = vorn::clock::nowMs();
  ASSERT_EQ(MediaChannel_Start(channel, kUpstream, 0), 0);
  {
    vorn::testing::ClockPump pump(50, 1);
    // The sink stays stalled for 6 s of virtual time.
    ASSERT_TRUE(waitReal([&] { return vorn::clock::nowMs() - t0 >= 6000; }, 20000));
    camera.setSinkStalled(false);
    ASSERT_TRUE(waitReal([&] { return session.count(MEDIACH_EVENT_SLOW_SEND, 1) == 1; }, 20000));
  }
  std::lock_guard<std::mutex> g(session.mutex);
  // The event is only a notice: the slow buffer is still sent and released, and just once.
  EXPECT_EQ(session.released, 1u);
}

TEST_F(MediaChannelTest, StartStopAndOptionCodes) {
  // Starts that need a socket.
  EXPECT_EQ(MediaChannel_Start(channel, kDownstream, 0), MEDIACH_E_NO_SOCKET);
  EXPECT_EQ(MediaChannel_Start(channel, kUpstream, 0), MEDIACH_E_NO_SOCKET);
  // Values 1 and 2 are each accepted as the last argument, but 3, with both bits set, is refused.
  // The directions are likewise limited, and 2 is not one of them.
  EXPECT_EQ(MediaChannel_Start(channel, kDownstream, 3), MEDIACH_E_ARGUMENT);
  EXPECT_EQ(MediaChannel_Start(channel, 2, 0), MEDIACH_E_ARGUMENT);
  EXPECT_EQ(MediaChannel_Stop(channel, 2), MEDIACH_E_ARGUMENT);
  MediaChannelOptions v{MEDIACH_OPT_VIDEO_SOCKET, 0, 0, 0, 0, 0, win::INVALID_SOCKET};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &v), 0);
  EXPECT_EQ(MediaChannel_Start(channel, kDownstream, 2), MEDIACH_E_NO_SOCKET);  // flag bit 1 without socket 2
  // Mode 1 starts without any socket; a second start is refused.
  EXPECT_EQ(MediaChannel_Start(channel, kDownstream, 1), 0);
  EXPECT_EQ(MediaChannel_Start(channel, kDownstream, 1), MEDIACH_E_RUNNING);
  EXPECT_EQ(MediaChannel_Stop(channel, kDownstream), 0);
  EXPECT_FALSE(MediaChannel_IsRunning(channel, kDownstream));
  // Stopping a direction that does not run closes the socket that was set (mode 0, upstream).
  for (int32_t direction : {kDownstream, kUpstream}) {
    if (direction == kDownstream) {  // back to mode 0 on a live tunnel, so the worker runs until stopped
      startStream();
      ASSERT_EQ(MediaChannel_Stop(channel, kDownstream), 0);  // running: shut down, drained, closed
    }
    // Never connected; it only serves as an open handle whose closing can be checked.
    win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    MediaChannelOptions o{direction == kUpstream ? MEDIACH_OPT_UP_SOCKET : MEDIACH_OPT_DOWN_SOCKET, 0, 0, 0, 0, s, 0};
    ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
    // The result is a warning, not a refusal: the socket is closed and forgotten all the same. A
    // caller must not close it again after this call.
    EXPECT_EQ(MediaChannel_Stop(channel, direction), MEDIACH_W_NOT_RUNNING);
    EXPECT_EQ(MediaChannel_GetSocket(channel, direction == kUpstream ? 0 : 1), win::INVALID_SOCKET);
    EXPECT_EQ(win::closesocket(s), win::SOCKET_ERROR);  // already closed
    EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
  }
  // Priorities: the bits apply in order; an out-of-range one stops there.
  MediaChannelOptions p{MEDIACH_OPT_DOWN_PRIORITY | MEDIACH_OPT_UP_PRIORITY | MEDIACH_OPT_DOWN_IDLE_MS, 0, 232, 1, 0, 0, 0};
  EXPECT_EQ(MediaChannel_SetOptions(channel, &p), MEDIACH_E_DOWN_PRIORITY);
  // 231 passes where 232 was refused, so the call gets as far as the upstream value. There 0 is
  // refused and 1 accepted.
  p.downPriority = 231;
  p.upPriority = 0;
  EXPECT_EQ(MediaChannel_SetOptions(channel, &p), MEDIACH_E_UP_PRIORITY);
  p.upPriority = 1;
  EXPECT_EQ(MediaChannel_SetOptions(channel, &p), 0);
}

TEST(MediaChannelCreate, DescriptorChecks) {
  Session s;
  MediaChannel* c = nullptr;
  MediaChannelDesc d = s.desc();
  // Each value differs from 0x0800 in another of the three lower bytes: 0x0900 in byte 1, 0x0801
  // in byte 0 and 0x010800 in byte 2. All three bytes have to match.
  for (uint32_t bad : {0x0900u, 0x0801u, 0x010800u}) {
    d.version = bad;
    EXPECT_EQ(MediaChannel_Create(&c, &d), MEDIACH_E_VERSION) << bad;
  }
  d.version = 0xAB000800u;  // byte 3 ignored
  d.getReceiveBuffer = nullptr;
  EXPECT_EQ(MediaChannel_Create(&c, &d), MEDIACH_E_ARGUMENT);
  // A fresh descriptor brings the callback back but also resets the version, so the version is set
  // again.
  d = s.desc();
  d.version = 0xAB000800u;
  ASSERT_EQ(MediaChannel_Create(&c, &d), 0);
  EXPECT_EQ(MediaChannel_Destroy(&c), 0);
  EXPECT_EQ(c, nullptr);
}

TEST_F(MediaChannelTest, DestroyEndsWaitingWorkersOnAStandingClock) {
  startStream();
  win::SOCKET up = testing::openTunnel(camera.port(), "/cgi-bin/upstream.cgi");
  MediaChannelOptions o{MEDIACH_OPT_UP_SOCKET, 0, 0, 0, 0, up, 0};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
  ASSERT_EQ(MediaChannel_Start(channel, kUpstream, 0), 0);
  // Lets both workers reach their waits, downstream for data and upstream for a buffer to send, so
  // that Destroy has to wake them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t t0 = vorn::clock::nowMs();
  const auto real0 = std::chrono::steady_clock::now();
  ASSERT_EQ(MediaChannel_Destroy(&channel), 0);
  // Real time is bounded and virtual time must not have moved, so no worker may need a timeout on
  // the virtual clock to end. One that did would hang here, as nothing advances it.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2));
  EXPECT_EQ(vorn::clock::nowMs(), t0);
  // Each worker reports its end exactly once, and both reports are in by the time Destroy returns.
  EXPECT_EQ(session.count(MEDIACH_EVENT_THREAD_END, 0), 1);
  EXPECT_EQ(session.count(MEDIACH_EVENT_THREAD_END, 1), 1);
  win::closesocket(up);
}

}  // namespace
}  // namespace vorn::control
