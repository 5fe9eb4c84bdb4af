// The viewer control's talk-back against the simulated camera's talk sink on virtual time: the
// packer's frames equal a separate encoding of the same blocks and decode with bcg729 (an
// independent decoder), the capture from a wave file, record mute, the talk handshake with a
// stop before the grant and a refusal, volume and mute applied and saved.
#include "zelt_talk.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <fstream>
#include <functional>
#include <thread>

#include "client/client_fixture.h"
#include "g729_material.h"
#include "vorn/control/media_frame_header.h"
#include "win/sound.h"

namespace vorn::control {
namespace {

using namespace testing;
using g729test::Bytes;
using g729test::Pcm;

// The control's side as the talk-back sees it: posted messages queue until the test runs them,
// as the window's thread would.
struct Host final : TalkHost {
  using Post = std::array<intptr_t, 3>;
  std::mutex m;
  std::deque<Post> queue;
  std::vector<Post> posted;
  std::atomic<int> repaints{0}, refreshes{0}, clipReleases{0};
  std::atomic<int32_t> audioMode{1};
  std::vector<int32_t> playback;
  std::vector<std::pair<int32_t, uint32_t>> applied;
  int32_t instance = 6;

  void post(uint32_t message, uintptr_t w, intptr_t l) override {
    std::lock_guard<std::mutex> g(m);
    queue.push_back({static_cast<intptr_t>(message), static_cast<intptr_t>(w), l});
    posted.push_back(queue.back());
  }
  void repaint() override { ++repaints; }
  void refreshButtons() override { ++refreshes; }
  void releaseCursorClip() override { ++clipReleases; }
  int32_t serverAudioMode() override { return audioMode.load(); }
  void setPlayback(int32_t on) override {
    std::lock_guard<std::mutex> g(m);
    playback.push_back(on);
  }
  void applyAudio(int32_t on, uint32_t level) override {
    std::lock_guard<std::mutex> g(m);
    applied.emplace_back(on, level);
  }
  int32_t settingsInstance() override { return instance; }

  // Runs the queued messages through the talk-back (the others are dropped); their number.
  int dispatch(ZeltTalk& talk) {
    int n = 0;
    for (;;) {
      Post p;
      {
        std::lock_guard<std::mutex> g(m);
        if (queue.empty()) return n;
        p = queue.front();
        queue.pop_front();
      }
      talk.onMessage(static_cast<uint32_t>(p[0]), static_cast<uintptr_t>(p[1]), p[2]);
      ++n;
    }
  }
  std::vector<Post> allPosted() {
    std::lock_guard<std::mutex> g(m);
    return posted;
  }
};

Pcm speechMaterial() {
  static const Pcm pcm = [] {
    const std::string dir = g729test::tempDir();
    Pcm p = g729test::speech(dir, 1);
    std::filesystem::remove_all(dir);
    return p;
  }();
  return pcm;
}

void writeWave(const std::string& path, const Pcm& pcm) {
  std::string s = "RIFF";
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
  };
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  put32(36 + bytes);
  s += "WAVEfmt ";
  put32(16);
  put16(1), put16(1), put32(8000), put32(16000), put16(2), put16(16);
  s += "data";
  put32(bytes);
  s.append(reinterpret_cast<const char*>(pcm.data()), bytes);
  std::ofstream(path, std::ios::binary) << s;
}

// A separate encoder with discontinuous transmission, fed 80 samples at a time: each 50 ms
// block's five frames (type byte first).
std::vector<std::vector<Bytes>> encodeBlocks(const Pcm& pcm, size_t blocks) {
  G729Encoder* enc = nullptr;
  G729EncDesc d{};
  d.version = kG729EncVersion;
  EXPECT_EQ(G729Enc_Open(&enc, &d), 0);
  G729EncInput dtx{kG729EncVersion, G729_ENC_DTX, nullptr, 1};
  EXPECT_EQ(G729Enc_SetInput(enc, &dtx), 0);
  std::vector<std::vector<Bytes>> out;
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<Bytes> frames;
    for (size_t f = 0; f < 5; ++f) {
      G729EncInput in{kG729EncVersion, G729_ENC_INPUT_PCM, &pcm[(b * 5 + f) * 80], 0};
      EXPECT_EQ(G729Enc_SetInput(enc, &in), 0);
      uint8_t o[16] = {};
      G729Enc_SetOutput(enc, o, sizeof o);
      G729Enc_EncodeFrame(enc, nullptr);
      frames.emplace_back(o, o + G729Enc_GetOutputSize(enc));
    }
    out.push_back(frames);
  }
  G729Enc_Close(&enc);
  return out;
}

// The five audio frames of a received talk frame, checked against the header layout of a
// G.729 talk frame: sizes not equal, 8000 Hz mono, flags 0, five frames.
std::vector<Bytes> framesOf(const sc::TalkFrame& t) {
  const Bytes& b = t.bytes;
  EXPECT_TRUE(t.valid) << t.problem;
  std::vector<Bytes> out;
  if (b.size() < 36) return out;
  EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 8), "729A");
  EXPECT_EQ(b[8], 0);
  EXPECT_EQ(b[10], 0);  // UTC, no flags
  EXPECT_EQ(b[19], 4);
  EXPECT_EQ(b[20], 0x40);
  EXPECT_EQ(b[21], 5);
  EXPECT_EQ((b[32] << 16) | (b[33] << 8) | b[34], 8000);
  EXPECT_EQ(b[35], 1);
  size_t at = 36;
  for (int i = 0; i < 5; ++i) {
    const size_t size = (b[22 + 2 * i] << 8) | b[23 + 2 * i];
    if (at + size > b.size()) break;
    out.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + size));
    at += size;
  }
  EXPECT_EQ(at, b.size());
  return out;
}

// Frames with their type byte through bcg729 (speech, SID, nothing sent).
Pcm bcgDecode(const std::vector<Bytes>& frames) {
  g729test::BcgDecoder dec;
  Pcm out;
  for (const Bytes& f : frames) {
    const Bytes bits(f.begin() + 1, f.end());
    const Pcm p = f.size() == 1 ? dec.frame({}, true) : dec.frame(bits, false);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The segmental SNR over the codec's delays.
double bestSnr(const Pcm& ref, const Pcm& decoded) {
  double best = -100;
  for (int delay = 0; delay <= 120; ++delay) best = std::max(best, g729test::segmentalSnr(ref, decoded, delay));
  return best;
}


class TalkTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    vorn::sound::setCaptureSource("null");
    viewer.answer = [this](const Report& r) {
      if (!forward) return 0;
      if (r.type == 17) talk.onTalkStreaming();
      if (r.type == 18) talk.onTalkStopped();
      if (r.type == 15 || r.type == 22) talk.onTalkRefused(r.type);
      return 0;
    };
  }
  void TearDown() override {
    talk.releaseCapture();
    talk.setSession(nullptr);
    ClientTest::TearDown();
    vorn::sound::setCaptureSource("");
  }
  // The session up with the talk-back data callback (or none), talk granted.
  void talkUp(bool dataCallback) {
    ASSERT_EQ(StreamClient_CreateSession(client, &session), 0);
    SessionParams p = controlParams(camera.port(), 0, 2, &viewer);
    if (dataCallback) {
      p.talkCallback = ZeltTalk::talkData;
      p.talkUser = &talk;
    }
    ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
    ASSERT_EQ(StreamClient_StartSession(session), 0);
    ASSERT_TRUE(viewer.waitReport(2));
    talk.setSession(session);
    ASSERT_TRUE(talk.onMessage(kMsgTalk, 1, 0));
    ASSERT_TRUE(waitReal([&] { return talk.isTalking(); }, 10000));
    ASSERT_TRUE(camera.waitUpstream());
  }
  // Talk granted on a channel that never takes a packet: once the 20 blocks are queued the
  // packer waits for a free one. Then `end` runs on a thread of its own; false when it hangs.
  bool endsWhileTheUpstreamTakesNothing(const std::function<void()>& end) {
    EXPECT_EQ(talk.create(), 0);  // the capture gives silence
    start(0, 2);
    EXPECT_TRUE(viewer.waitReport(2));
    talk.setSession(session);
    dialogue.setMediaAckOrder(sc::MediaAckOrder::kHeld);  // the talk channel never opens
    EXPECT_TRUE(talk.onMessage(kMsgTalk, 1, 0));
    // The session asks for data as it does when the channel starts: the capture runs.
    const uint8_t* data = nullptr;
    uint32_t length = 1;
    EXPECT_EQ(ZeltTalk::talkData(&talk, &data, &length), SESSION_W_TALK_PUSH);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(waitReal([&] { return StreamSession_TalkQueued(session) == 20; }, 10000));
    const uint64_t full = vorn::clock::nowMs();
    EXPECT_TRUE(waitReal([&] { return vorn::clock::nowMs() >= full + 500; }));  // two more deliveries
    EXPECT_EQ(talk.framesPacked(), 20u);
    talk.onTalkStreaming();
    std::atomic<bool> done{false};
    std::thread ender([&] {
      end();
      done = true;
    });
    const bool ended = waitReal([&] { return done.load(); }, 10000);
    if (!ended) StreamClient_StopTalk(session);  // lets the packer go, so the test ends
    ender.join();
    dialogue.releaseMediaAck();
    return ended;
  }
  void feed(const uint8_t* data, uint32_t length) { ZeltTalk::captured(&talk, AUDIO_IN_BLOCK, data, length); }

  bool forward = true;
  Host host;
  ControlSettings settings;
  ZeltTalk talk{host, settings};
};

TEST_F(TalkTest, PackerSendsAFramePer800BytesEqualToTheEncodersOwn) {
  ASSERT_EQ(talk.create(), 0);
  talkUp(false);
  const Pcm pcm = speechMaterial();
  ASSERT_GE(pcm.size(), 1200u) << "espeak-ng or sox failed";
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const int64_t before = vorn::clock::epochMs();
  feed(bytes, 799);
  EXPECT_EQ(talk.framesPacked(), 0u);
  ZeltTalk::captured(&talk, AUDIO_IN_RECORDED, bytes, 0);  // other codes are ignored
  ZeltTalk::captured(&talk, AUDIO_IN_ERROR, bytes + 799, 1);
  EXPECT_EQ(talk.framesPacked(), 0u);
  feed(bytes + 799, 1);
  EXPECT_EQ(talk.framesPacked(), 1u);
  feed(bytes + 800, 1600);
  EXPECT_EQ(talk.framesPacked(), 3u);
  ASSERT_TRUE(camera.waitTalkFrames(3, 10000));
  const int64_t after = vorn::clock::epochMs();
  const auto got = camera.talkFrames();
  ASSERT_EQ(got.size(), 3u);
  const auto expected = encodeBlocks(pcm, 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(framesOf(got[i]) == expected[i]) << i;
    const uint32_t seconds = (got[i].bytes[13] << 24) | (got[i].bytes[14] << 16) | (got[i].bytes[15] << 8) |
                             got[i].bytes[16];
    const int64_t stamp = int64_t{seconds} * 1000 + ((got[i].bytes[17] << 8) | got[i].bytes[18]);
    EXPECT_GE(stamp, before) << i;
    EXPECT_LE(stamp, after) << i;
  }
}

TEST_F(TalkTest, CaptureFromAWaveFileReachesTheSinkAndBcg729DecodesIt) {
  const Pcm pcm = speechMaterial();
  ASSERT_GE(pcm.size(), 16000u) << "espeak-ng or sox failed";
  const std::string wav = dir.file("talk.wav");
  writeWave(wav, pcm);
  vorn::sound::setCaptureSource("wav:" + wav);
  // The capture's ring (250 ms) is overwritten behind a packer that falls behind, as the packer
  // waits for the session's pacing: the clock moves at about the speed of the real one.
  pump.reset();
  pump = std::make_unique<vorn::testing::ClockPump>(1, 1);
  ASSERT_EQ(talk.create(), 0);
  talkUp(true);
  constexpr size_t kFrames = 40;  // 2 s
  ASSERT_TRUE(camera.waitTalkFrames(kFrames, 20000));
  ASSERT_TRUE(talk.onMessage(kMsgTalk, 0, 0));
  ASSERT_TRUE(waitReal([&] { return talk.state() == 0; }));  // status 18
  EXPECT_TRUE(viewer.has(18));
  const auto got = camera.talkFrames();
  ASSERT_GE(got.size(), kFrames);
  const auto expected = encodeBlocks(pcm, kFrames);
  std::vector<Bytes> all, speechOnly;
  int speech = 0;
  for (size_t i = 0; i < kFrames; ++i) {
    const auto frames = framesOf(got[i]);
    ASSERT_TRUE(frames == expected[i]) << "frame " << i;
    for (const Bytes& f : frames) {
      all.push_back(f);
      speech += f.size() == 11;
    }
    EXPECT_EQ(got[i].pcm.size(), 400u);  // the sink's own bcg729 decode
  }
  EXPECT_GT(speech, 20);
  // bcg729 decodes our frames about as close to the sound that went in as its own encoding.
  const Pcm in(pcm.begin(), pcm.begin() + static_cast<long>(kFrames * 400));
  std::vector<Bytes> own;
  for (const Bytes& f : g729test::bcgEncode(in, true)) {
    own.push_back({static_cast<uint8_t>(f.size() == 10 ? 1 : f.size() == 2 ? 2 : 0)});
    own.back().insert(own.back().end(), f.begin(), f.end());
  }
  const double ours = bestSnr(in, bcgDecode(all)), theirs = bestSnr(in, bcgDecode(own));
  EXPECT_GT(ours, 2.0);
  EXPECT_GT(ours, theirs - 1.0) << theirs;
}

TEST_F(TalkTest, RecordMuteSendsSilenceFramesAtTheSameRate) {
  ASSERT_TRUE(talk.onMessage(kMsgMute, 2, 1));
  EXPECT_EQ(settings.RecMute, 1);
  ASSERT_EQ(talk.create(), 0);
  talkUp(false);
  const Pcm pcm = speechMaterial();
  ASSERT_GE(pcm.size(), 8000u) << "espeak-ng or sox failed";
  feed(reinterpret_cast<const uint8_t*>(pcm.data()), 8000 * 2);  // 1 s of speech
  EXPECT_EQ(talk.framesPacked(), 20u);
  ASSERT_TRUE(camera.waitTalkFrames(20, 10000));
  const auto got = camera.talkFrames();
  ASSERT_EQ(got.size(), 20u);
  const auto silence = encodeBlocks(Pcm(8000, 0), 20);
  for (size_t i = 0; i < 20; ++i) {
    const auto frames = framesOf(got[i]);
    EXPECT_TRUE(frames == silence[i]) << i;
    for (const Bytes& f : frames) EXPECT_TRUE(f.size() == 1 || f.size() == 3) << i;
  }
  // The microphone is muted for the next talk too: the value is saved.
  ControlSettings again;
  ASSERT_EQ(again.Load(host.instance), 1);
  EXPECT_EQ(again.RecMute, 1);
}

TEST_F(TalkTest, AStopBeforeTheGrantActsRightAfterIt) {
  forward = false;  // the grant is handed over by the test, as the status thread would
  host.audioMode = 2;
  ASSERT_EQ(talk.create(), 0);
  start(0, 2);
  ASSERT_TRUE(viewer.waitReport(2));
  talk.setSession(session);
  ASSERT_TRUE(talk.onMessage(kMsgTalk, 1, 0));
  EXPECT_EQ(talk.state(), 1);
  ASSERT_TRUE(talk.onMessage(kMsgTalk, 0, 0));
  EXPECT_EQ(talk.state(), 1);
  EXPECT_TRUE(talk.stopPending());
  EXPECT_TRUE(host.allPosted().empty());
  ASSERT_TRUE(viewer.waitReport(17));
  EXPECT_FALSE(viewer.has(18));  // the stop waited for the grant
  talk.onTalkStreaming();
  EXPECT_EQ(talk.state(), 2);
  EXPECT_FALSE(talk.stopPending());
  ASSERT_EQ(host.allPosted(), (std::vector<Host::Post>{{kMsgTalk, 0, 0}}));
  EXPECT_EQ(host.dispatch(talk), 1);
  EXPECT_EQ(talk.state(), 3);
  ASSERT_TRUE(viewer.waitReport(18));
  talk.onTalkStopped();
  EXPECT_EQ(talk.state(), 0);
  // Half-duplex: playback off while talking, on again at the stop.
  EXPECT_EQ(host.playback, (std::vector<int32_t>{0, 1}));
}

TEST_F(TalkTest, AStopWhileTheUpstreamTakesNothingDoesNotHang) {
  EXPECT_TRUE(endsWhileTheUpstreamTakesNothing([&] { talk.onMessage(kMsgTalk, 0, 0); }));
  EXPECT_EQ(talk.state(), 3);
}

TEST_F(TalkTest, ReleasingTheCaptureWhileTheUpstreamTakesNothingDoesNotHang) {
  EXPECT_TRUE(endsWhileTheUpstreamTakesNothing([&] { talk.releaseCapture(); }));
}

// The camera's refusal of the talk channel (QSP status) and the status it gives.
class TalkRefused : public TalkTest, public ::testing::WithParamInterface<std::pair<int, int32_t>> {};

TEST_P(TalkRefused, EndsIdleThroughAStopAndAReset) {
  const auto [qspStatus, type] = GetParam();
  start(0, 2);
  ASSERT_TRUE(viewer.waitReport(2));
  talk.setSession(session);
  dialogue.refuse("SETUP", qspStatus);
  ASSERT_TRUE(talk.onMessage(kMsgTalk, 1, 0));
  ASSERT_TRUE(viewer.waitReport(type));
  ASSERT_TRUE(waitReal([&] { return host.allPosted().size() >= 3; }));  // passed on by the status thread
  ASSERT_EQ(host.allPosted(), (std::vector<Host::Post>{{kMsgTalk, 0, 0}, {kMsgNotice, type, 0}, {kMsgTalkReset, 0, 0}}));
  EXPECT_EQ(host.clipReleases.load(), 1);
  EXPECT_EQ(talk.state(), 2);
  EXPECT_EQ(host.dispatch(talk), 3);
  EXPECT_EQ(talk.state(), 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, TalkRefused, ::testing::Values(std::pair{411, 15}, std::pair{413, 22}));

TEST_F(TalkTest, AStartTheSessionRefusesAtOnceLeavesTalkIdle) {
  ASSERT_EQ(StreamClient_CreateSession(client, &session), 0);
  SessionParams p = controlParams(camera.port(), 0, 2, &viewer);
  ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
  talk.setSession(session);  // not started: the connection is not up
  ASSERT_TRUE(talk.onMessage(kMsgTalk, 1, 0));
  EXPECT_EQ(talk.state(), 0);
  EXPECT_TRUE(host.playback.empty());
}

TEST(ZeltTalk, VolumeAndMuteAreAppliedAndSaved) {
  vorn::testing::TempDir dir;
  Host host;
  ControlSettings settings;
  ZeltTalk talk(host, settings);
  struct Case {
    uint32_t message;
    uintptr_t w;
    intptr_t l;
    int32_t playbackOn;
    uint32_t level;
    std::array<int32_t, 3> saved;  // volume, play mute, record mute
  };
  const Case cases[] = {
      {kMsgSpeakerVolume, 1, 1, 1, 3416, {1, 0, 0}},  {kMsgSpeakerVolume, 1, 0, 1, 0, {0, 0, 0}},
      {kMsgSpeakerVolume, 1, 100, 1, 5000, {100, 0, 0}}, {kMsgMute, 1, 1, 0, 5000, {100, 1, 0}},
      {kMsgMute, 2, 1, 0, 5000, {100, 1, 1}},          {kMsgSpeakerVolume, 1, 50, 0, 4200, {50, 1, 1}},
      {kMsgMute, 1, 0, 1, 4200, {50, 0, 1}},           {kMsgTalkReset, 0, 0, 1, 4200, {50, 0, 1}},
  };
  for (const Case& c : cases) {
    host.applied.clear();
    ASSERT_TRUE(talk.onMessage(c.message, c.w, c.l));
    ASSERT_EQ(host.applied.size(), 1u) << c.message << " " << c.l;
    EXPECT_EQ(host.applied[0], std::make_pair(c.playbackOn, c.level)) << c.message << " " << c.l;
    ControlSettings stored;
    ASSERT_EQ(stored.Load(host.instance), 1);
    EXPECT_EQ((std::array<int32_t, 3>{stored.Volume, stored.PlayMute, stored.RecMute}), c.saved)
        << c.message << " " << c.l;
  }
  EXPECT_FALSE(talk.onMessage(4229, 0, 0));
  for (auto [volume, level] : {std::pair{0, 0u}, {1, 3416u}, {2, 3432u}, {100, 5000u}})
    EXPECT_EQ(Talk_VolumeLevel(volume), level) << volume;
}

TEST(ZeltTalk, ANewConnectionForgetsAStopPressedBeforeAGrant) {
  Host host;
  ControlSettings settings;
  ZeltTalk talk(host, settings);
  talk.onMessage(kMsgTalk, 0, 0);  // in state 0: remembered for the grant
  EXPECT_TRUE(talk.stopPending());
  talk.reset();
  EXPECT_FALSE(talk.stopPending());
  talk.onTalkStreaming();
  EXPECT_EQ(talk.state(), 2);
  EXPECT_TRUE(host.allPosted().empty());
}

}  // namespace
}  // namespace vorn::control
