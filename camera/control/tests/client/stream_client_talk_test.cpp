// Talk-back: the sender's packets, the pacing account, and frames sent up a session's upstream
// channel to the simulated camera's sink; two sessions on two cameras keep their own codecs.
#include <gtest/gtest.h>

#include <random>

#include "client_fixture.h"
#include "vorn/control/media_frame_header.h"

namespace vorn::control {
namespace {

using namespace testing;

// Exercises talk-back at three levels: the packet cutter alone, the delay kept between frames, and
// whole sessions whose upstream frames are compared byte for byte at a simulated camera. The
// cutter runs on two callbacks that lend one reusable block and copy out each finished packet, so
// it needs no connection. The session tests share an order: start the session, wait for report 2,
// start talk, wait for report 17, then push frames or let a callback supply the first one. That
// order matters because talk cannot start before the session is connected, and a frame is refused
// while talk is not running.
struct Packets {
  std::vector<std::vector<uint8_t>> sent;
  uint8_t block[1460];
  bool give = true;
  // Lends the same block on each call, so the bytes of one packet survive only because send copies
  // them before the block is filled again. With give cleared it returns null, which plays a
  // transport that has run out of blocks.
  static uint8_t* get(void* user) {
    auto* p = static_cast<Packets*>(user);
    return p->give ? p->block : nullptr;
  }
  static int32_t send(void* user, uint32_t length) {
    auto* p = static_cast<Packets*>(user);
    p->sent.emplace_back(p->block, p->block + length);
    return 0;
  }
};

// A talk-back frame of n bytes: a G.729 header of five frames whose sizes fill the payload.
std::vector<uint8_t> talkFrame(uint32_t n, uint32_t seed) {
  // The spare 64 bytes leave room to write the header before its length is known; the resize below
  // cuts the buffer back to n.
  std::vector<uint8_t> f(n + 64, 0);
  MediaFrameInfo info{};
  info.data = f.data();
  info.codec = 512;
  info.frameCount = 5;
  info.sampleRate = 8000;
  info.channels = 1;
  EXPECT_EQ(MediaFrame_WriteHeader(&info), 0);
  // The first four frames take 4 * 11 = 44 bytes and the fifth takes the rest, so the payload must
  // be at least 45 to leave it one byte. A payload of 100 gives the sizes 11, 11, 11, 11 and 56.
  const uint32_t payload = n > info.headerLength + 44 ? n - info.headerLength : 45;
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(MediaFrame_SetFrameSize(&info, i, i < 4 ? 11 : payload - 44), 0);
  f.resize(n);
  // A fixed seed makes the payload repeatable, and the fill starts behind the header so that the
  // sizes just written stay intact.
  std::mt19937 r(seed);
  for (uint32_t i = info.headerLength; i < n; ++i) f[i] = static_cast<uint8_t>(r());
  // This has to follow the random fill, which would overwrite it. It marks payload offsets 0, 11,
  // 22 and 33; the fifth frame keeps its random first byte.
  for (uint32_t i = 0; i < 4; ++i) f[info.headerLength + 11 * i] = 1;  // speech type bytes
  return f;
}

TEST(TalkSender, CutsFramesIntoTaggedPacketsWithConsecutiveSequences) {
  TalkSender* t = nullptr;
  Packets p;
  // A wrong version number is refused with its own code; the same pointer is then used for the
  // create that must succeed.
  EXPECT_EQ(TalkSender_Create(&t, 0x1000003, Packets::get, &p, Packets::send, &p), static_cast<int32_t>(0x80000005));
  ASSERT_EQ(TalkSender_Create(&t, kTalkSenderVersion, Packets::get, &p, Packets::send, &p), 0);
  struct Case {
    uint32_t n;
    std::vector<std::pair<uint32_t, uint8_t>> packets;  // (length, tag)
  };
  // A packet holds 1460 bytes, 5 of them header, so 1455 bytes of frame fit in one. 1456 bytes
  // spill a single byte into a second packet of 6, and 3000 split into 1455 + 1455 + 90, the last
  // packet being 95 long. Tag 0 marks a frame that fits one packet, 1 the first piece, 3 a middle
  // piece and 2 the last.
  const Case cases[] = {{86, {{91, 0}}},
                        {1455, {{1460, 0}}},
                        {1456, {{1460, 1}, {6, 2}}},
                        {3000, {{1460, 1}, {1460, 3}, {95, 2}}},
                        {20, {{25, 0}}}};
  // Declared outside the loop because numbering runs on from frame to frame: the five cases send 1
  // + 1 + 2 + 3 + 1 packets, numbered 0 to 7.
  uint16_t sequence = 0;
  for (const Case& c : cases) {
    p.sent.clear();
    // The generator is asked for at least 64 bytes, and the 20-byte case then sends only the
    // beginning of that frame. 20 is the shortest length accepted here, as 19 fails further down.
    const std::vector<uint8_t> frame = talkFrame(std::max(c.n, 64u), c.n);
    std::vector<uint8_t> data(frame.begin(), frame.begin() + c.n);
    EXPECT_EQ(TalkSender_Send(t, data.data(), c.n), static_cast<int32_t>(c.packets.size())) << c.n;
    ASSERT_EQ(p.sent.size(), c.packets.size()) << c.n;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < p.sent.size(); ++i) {
      const auto& pk = p.sent[i];
      EXPECT_EQ(pk.size(), c.packets[i].first) << c.n << " " << i;
      // The length word is big-endian and counts the 5 header bytes too.
      EXPECT_EQ((pk[0] << 8) | pk[1], static_cast<int>(pk.size()));
      EXPECT_EQ((pk[2] << 8) | pk[3], sequence++) << c.n << " " << i;
      EXPECT_EQ(pk[4] >> 4, 1);  // audio
      EXPECT_EQ(pk[4] & 0xF, c.packets[i].second);
      // Dropping each header and joining the rest must give back the input, which shows that no
      // byte is lost or doubled at a cut.
      joined.insert(joined.end(), pk.begin() + 5, pk.end());
    }
    EXPECT_TRUE(joined == data) << c.n;
  }
  // A video tag counts on its own sequence; a short frame and a missing block fail.
  std::vector<uint8_t> video(100, 0);
  // The sender tells the kind of a frame from its content: with this mark at offset 4 the packet's
  // high nibble becomes 2 instead of 1. The sequence is 0 although eight audio packets went
  // before.
  std::memcpy(video.data() + 4, "jpeg", 4);
  p.sent.clear();
  EXPECT_EQ(TalkSender_Send(t, video.data(), 100), 1);
  EXPECT_EQ(p.sent[0][4], 0x20);
  EXPECT_EQ((p.sent[0][2] << 8) | p.sent[0][3], 0);
  EXPECT_EQ(TalkSender_Send(t, video.data(), 19), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(TalkSender_Send(t, nullptr, 100), static_cast<int32_t>(0x80000003));
  p.give = false;
  EXPECT_EQ(TalkSender_Send(t, video.data(), 100), static_cast<int32_t>(0x80030100));
  EXPECT_EQ(TalkSender_Destroy(&t), 0);
}

// The debug sink is a bare function without a user argument, so the lines reach the test through
// this global. It points at a local vector and has to be cleared before that vector goes.
std::vector<std::string>* debugLines = nullptr;
void keepLine(const char* line) {
  if (debugLines) debugLines->emplace_back(line);
}

TEST(TalkPacing, FramesLeaveAtLeast50msApartOnAverage) {
  vorn::clock::VirtualClock clock;
  std::vector<std::string> lines;
  debugLines = &lines;
  StreamClient_SetDebugSink(keepLine);
  TalkPacing p{};
  EXPECT_EQ(TalkPacing_Wait(&p), 0u);  // the first frame goes at once
  EXPECT_TRUE(lines.empty());
  // 10 ms later: waits 40.
  vorn::clock::advance(10);
  // Sleeping moves the virtual clock, so the wait can be checked exactly: 10 ms of the 50 have
  // passed and 40 remain.
  const uint64_t before = vorn::clock::nowMs();
  EXPECT_EQ(TalkPacing_Wait(&p), 40u);
  EXPECT_EQ(vorn::clock::nowMs() - before, 40u);
  EXPECT_EQ(p.lag, 0);
  ASSERT_EQ(lines.size(), 2u);
  // After the wait, last holds the time the frame left. The previous frame left 50 ms earlier and
  // the call was made 10 ms after that one, hence last - 50 and last - 40.
  EXPECT_EQ(lines[0], "### lTot = 10, Last = " + std::to_string(p.last - 50) + ", Now = " +
                          std::to_string(p.last - 40) + ", ptDBConn->lTxCBLag = 0\n");
  EXPECT_EQ(lines[1], "##   Sleep for 40 milliseconds\n");
  // 200 ms late: a lag of 150 lets three frames go at once; the fourth waits 50.
  vorn::clock::advance(200);
  // 200 ms have passed where 50 were due, so 200 - 50 = 150 is kept as credit. Each immediate call
  // below spends 50 of it, and only at zero does the full wait return.
  EXPECT_EQ(TalkPacing_Wait(&p), 0u);
  EXPECT_EQ(p.lag, 150);
  for (int32_t lag : {100, 50, 0}) {
    EXPECT_EQ(TalkPacing_Wait(&p), 0u);
    EXPECT_EQ(p.lag, lag);
  }
  EXPECT_EQ(TalkPacing_Wait(&p), 50u);
  EXPECT_EQ(p.lag, 0);
  StreamClient_SetDebugSink(nullptr);
  debugLines = nullptr;
}

using TalkBack = ClientTest;

TEST_F(TalkBack, FramesReachTheSinkWholeAndStopGives18) {
  start(0, 2);
  ASSERT_TRUE(viewer.waitReport(2));
  EXPECT_EQ(StreamClient_SendTalkFrame(session, nullptr), static_cast<int32_t>(0x80000001));  // not running
  ASSERT_EQ(StreamClient_StartTalk(session), 0);
  EXPECT_EQ(StreamClient_StartTalk(session), 0);  // already running: nothing
  ASSERT_TRUE(viewer.waitReport(17));
  ASSERT_TRUE(camera.waitUpstream());
  std::vector<std::vector<uint8_t>> frames;
  // The sizes sit on both sides of the one-packet limit of 1455. The closing 86-byte frame shows
  // that a short frame still arrives whole after one of several packets.
  for (uint32_t n : {86u, 1455u, 1456u, 3000u, 86u}) frames.push_back(talkFrame(n, n));
  for (const auto& f : frames) {
    MediaFrameInfo info{};
    // The parser wants a writable pointer, so it gets a copy; the frame itself is what is sent and
    // later compared.
    std::vector<uint8_t> copy = f;
    info.data = copy.data();
    ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
    const TalkFrame t{f.data(), info.headerLength, info.payloadLength};
    ASSERT_EQ(StreamClient_SendTalkFrame(session, &t), 0);
  }
  ASSERT_TRUE(camera.waitTalkFrames(frames.size(), 10000));
  const auto got = camera.talkFrames();
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(got[i].bytes == frames[i]) << i;
    EXPECT_TRUE(got[i].valid) << got[i].problem;
  }
  // The 86-byte frames carry four speech frames that decode.
  EXPECT_EQ(got[0].pcm.size(), 5u * 80u);
  const auto setups = requests("SETUP");
  // The first SETUP belongs to the session and the second to the talk channel, which offers G.729
  // upstream.
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_NE(setups[1].find("ChDir: upstream\r\nSubmit: audio/g729,"), std::string::npos) << setups[1];
  EXPECT_EQ(StreamClient_StopTalk(session), 0);
  ASSERT_TRUE(viewer.waitReport(18));
  EXPECT_EQ(StreamClient_SendTalkFrame(session, nullptr), static_cast<int32_t>(0x80000001));
  EXPECT_EQ(StreamClient_StopTalk(session), 0);  // not running: nothing
}

struct Puller {
  std::atomic<int> calls{0};
  std::vector<uint8_t> frame;
  static int32_t talk(void* user, const uint8_t** data, uint32_t* length) {
    auto* p = static_cast<Puller*>(user);
    // The first call supplies one frame by pointer, not by copy, so the vector must stay in place
    // while the client may read it. Every later call answers with the code that hands over to
    // pushed frames.
    if (++p->calls == 1) {
      *data = p->frame.data();
      *length = static_cast<uint32_t>(p->frame.size());
      return 0;
    }
    return SESSION_W_TALK_PUSH;  // from now on the control pushes its frames
  }
};

TEST_F(TalkBack, PulledDataFirstThenPushedFrames) {
  Puller puller;
  puller.frame = talkFrame(86, 1);
  // The session is built by hand because the talk callback has to be in the parameters before the
  // session starts.
  ASSERT_EQ(StreamClient_CreateSession(client, &session), 0);
  SessionParams p = controlParams(camera.port(), 0, 2, &viewer);
  p.talkCallback = Puller::talk;
  p.talkUser = &puller;
  ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
  ASSERT_EQ(StreamClient_StartSession(session), 0);
  ASSERT_TRUE(viewer.waitReport(2));
  ASSERT_EQ(StreamClient_StartTalk(session), 0);
  ASSERT_TRUE(viewer.waitReport(17));
  ASSERT_TRUE(camera.waitTalkFrames(1, 10000));
  // The frame's arrival proves only the first call. Waiting for the second makes sure the client
  // has asked again before a frame is pushed.
  ASSERT_TRUE(waitReal([&] { return puller.calls.load() >= 2; }));
  const std::vector<uint8_t> pushed = talkFrame(200, 2);
  MediaFrameInfo info{};
  std::vector<uint8_t> copy = pushed;
  info.data = copy.data();
  ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
  const TalkFrame t{pushed.data(), info.headerLength, info.payloadLength};
  ASSERT_EQ(StreamClient_SendTalkFrame(session, &t), 0);
  ASSERT_TRUE(camera.waitTalkFrames(2, 10000));
  const auto got = camera.talkFrames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].bytes == puller.frame);
  EXPECT_TRUE(got[1].bytes == pushed);
  EXPECT_EQ(puller.calls.load(), 2);  // asked until it answered 0x60003, then never again
  EXPECT_EQ(StreamClient_StopTalk(session), 0);
}

TEST_F(TalkBack, StartTalkBeforeTheConnectionIsUpIsRefused) {
  ASSERT_EQ(StreamClient_CreateSession(client, &session), 0);
  SessionParams p = controlParams(camera.port(), 0, 2, &viewer);
  ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
  // Parameters alone are not enough: the session was never started, so there is no connection to
  // open a talk channel on.
  EXPECT_EQ(StreamClient_StartTalk(session), CONN_E_NOT_CONNECTED);
}

TEST_F(TalkBack, TwoSessionsOnTwoCamerasKeepTheirOwnCodecs) {
  camera.setVideo(sc::makeMjpegClip(dir.path().string(), 2));
  dialogue.setMedia({512, 1});
  dialogue.setStream(2, 0);
  sc::QspDialogue otherDialogue;
  sc::Camera other;
  otherDialogue.attach(other);
  ASSERT_TRUE(other.start());
  other.setVideo(sc::makeMpeg4Clip(dir.path().string(), 2));
  otherDialogue.setMedia({256, 512, 4});  // G.722.1 down, G.729 up
  otherDialogue.setStream(2, 0);
  Viewer second;
  StreamSession* s2 = nullptr;
  // A check that stops the test still ends the second session before its viewer goes.
  struct EndSecond {
    StreamClient* client;
    StreamSession** s;
    ~EndSecond() {
      if (*s) StreamClient_DestroySession(client, s);
    }
  } endSecond{client, &s2};
  ASSERT_EQ(StreamClient_CreateSession(client, &session), 0);
  ASSERT_EQ(StreamClient_CreateSession(client, &s2), 0);
  SessionParams p1 = controlParams(camera.port(), 0, 3, &viewer);
  SessionParams p2 = controlParams(other.port(), 2, 3, &second);
  ASSERT_EQ(StreamClient_SetSessionParams(session, &p1), 0);
  ASSERT_EQ(StreamClient_SetSessionParams(s2, &p2), 0);
  ASSERT_EQ(StreamClient_StartSession(session), 0);
  ASSERT_EQ(StreamClient_StartSession(s2), 0);
  ASSERT_TRUE(viewer.waitReport(2));
  ASSERT_TRUE(second.waitReport(2));
  // Each session's later negotiation does not show in the other's record.
  ASSERT_EQ(StreamClient_StartTalk(s2), 0);
  ASSERT_TRUE(second.waitReport(17));
  const SetupRecord a = viewer.all(0).at(0).setup, b = second.all(0).at(0).setup;
  EXPECT_EQ(a.videoCodec, 1u);
  EXPECT_EQ(a.audioCodec, 512u);
  EXPECT_EQ(a.transport, 0);
  EXPECT_EQ(b.videoCodec, 4u);
  EXPECT_EQ(b.audioCodec, 256u);
  EXPECT_EQ(b.transport, 2);
  ASSERT_TRUE(waitReal([&] { return viewer.got(0x7).size() == 2 && second.got(0x7).size() == 2; }, 10000));
  for (const Frame& f : viewer.got(0x7)) EXPECT_EQ(f.codec, 1u);
  for (const Frame& f : second.got(0x7)) EXPECT_EQ(f.codec, 4u);
  EXPECT_EQ(StreamClient_DestroySession(client, &s2), 0);
  other.stop();
}

}  // namespace
}  // namespace vorn::control
