// The player's audio path: block stamps, the start of play, catch-up drops, the audio clock and
// bcg729-encoded speech through a kind-3 channel into the wave device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "audio/audio_internal.h"
#include "g729_material.h"
#include "player/player_internal.h"
#include "vorn/engine/g729.h"
#include "vorn/engine/player.h"
#include "win/clock.h"
#include "win/sound.h"

namespace {

void* const kWindow = reinterpret_cast<void*>(0x40);

// An audio frame of `count` codec frames of `size` bytes each (equal sizes in the header).
struct AudioFrame {
  std::vector<uint8_t> bytes;
  MediaFrameInfo info{};
  AudioFrame(uint32_t codec, uint32_t count, uint32_t size, uint32_t seconds, uint32_t ms,
             const std::vector<uint8_t>* payload = nullptr) {
    const uint32_t len = 16 + 4 + count * size;
    bytes.assign(4 + len, 0);
    bytes[2] = static_cast<uint8_t>(len >> 8);
    bytes[3] = static_cast<uint8_t>(len);
    bytes[8] = 0x10;
    bytes[19] = 1;
    bytes[20] = 0x80;
    bytes[21] = static_cast<uint8_t>(count);
    bytes[22] = static_cast<uint8_t>(size >> 8);
    bytes[23] = static_cast<uint8_t>(size);
    for (uint32_t i = 0; i < count * size; ++i)
      bytes[24 + i] = payload ? (*payload)[i] : static_cast<uint8_t>(i % size == 0 ? 1 : i * 7);
    info.data = bytes.data();
    info.headerLength = 24;
    info.payloadLength = count * size;
    info.codec = codec;
    info.frameCount = count;
    info.frameType = 1;
    info.seconds = seconds;
    info.milliseconds = ms;
    MediaFrame_SetCheckByte(&info);
  }
};

std::vector<PlayerBlock*> drainReady(AVPlayerChannel* c) {
  std::vector<PlayerBlock*> out;
  uint8_t msg[kMsgQueueMessageSize];
  while (MsgQueue_Get(c->audioReady, msg, 0) == 0) {
    PlayerBlock* b;
    std::memcpy(&b, msg, sizeof b);
    out.push_back(b);
  }
  return out;
}

class PlayerAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (device_.empty()) device_ = "null";
    vorn::sound::setDevice(device_);
    ASSERT_EQ(AVPlayer_Initial(&engine_, nullptr, nullptr, kWindow, 1, 0, 4, 0), ENGINE_OK);
    PlayerChannelParams p{};
    p.window = kWindow;
    ASSERT_EQ(AVPlayer_CreateChannel(engine_, &ch_, p), ENGINE_OK);
  }
  void TearDown() override {
    EXPECT_EQ(AVPlayer_DeleteChannel(engine_, &ch_), ENGINE_OK);
    EXPECT_EQ(AVPlayer_Release(&engine_), ENGINE_OK);
    vorn::sound::setDevice("");
  }
  // Starts the channel, then sets its media kind (a start clears the input seen before).
  void setup(int32_t kind, bool soundOn) {
    ASSERT_EQ(AVPlayer_StartChannel(ch_, 0), ENGINE_OK);
    ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_MEDIA_KIND | PLAYER_OPT_SOUND, 0, soundOn ? 1 : 0, 0, 0, 0, 0,
                                         0, kind, nullptr),
              ENGINE_OK);
  }
  // Keeps the stream buffer from starting, so that the test takes the blocks itself.
  void holdPlay() {
    CritSec_Enter(engine_->engineLock);
    ch_->audioPlaying = true;
    // Opening the codec on the first frame clears the playing flag; the count of blocks queued
    // since the start then never reaches the one that starts the buffer.
    ch_->queuedSinceStart = 1u << 30;
    CritSec_Leave(engine_->engineLock);
  }
  vorn::clock::VirtualClock clock_;
  std::string device_;
  AVPlayer* engine_ = nullptr;
  AVPlayerChannel* ch_ = nullptr;
};

TEST_F(PlayerAudio, G729BlocksAreStampedTenMillisecondsApart) {
  setup(PLAYER_KIND_AUDIO, false);
  holdPlay();
  AudioFrame f(MEDIA_CODEC_G729, 5, 11, 12, 995);
  ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
  const auto blocks = drainReady(ch_);
  ASSERT_EQ(blocks.size(), 5u);
  const uint32_t want[5][2] = {{12, 995}, {13, 5}, {13, 15}, {13, 25}, {13, 35}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(blocks[i]->seconds, want[i][0]) << i;
    EXPECT_EQ(blocks[i]->milliseconds, want[i][1]) << i;
    EXPECT_FALSE(blocks[i]->decoded);  // sound off: plays as silence
  }
}

TEST_F(PlayerAudio, SizesPastThePayloadStopAtItsEnd) {
  setup(PLAYER_KIND_AUDIO, true);
  holdPlay();
  AudioFrame f(MEDIA_CODEC_G729, 5, 11, 1, 0);
  f.bytes[23] = 200;  // each frame claims 200 bytes
  f.info.data = f.bytes.data();
  MediaFrame_SetCheckByte(&f.info);
  ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
  EXPECT_EQ(drainReady(ch_).size(), 1u);  // the first frame takes the whole payload
}

TEST_F(PlayerAudio, PlayStartsAtTheNthBlock) {
  struct Case {
    uint32_t codec, size, n;
  };
  for (const Case& k : {Case{MEDIA_CODEC_G729, 11, 8}, Case{MEDIA_CODEC_G7221, 60, 4}}) {
    setup(PLAYER_KIND_AUDIO, false);
    for (uint32_t i = 1; i <= k.n; ++i) {
      AudioFrame f(k.codec, 1, k.size, 1, i * 20);
      ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
      int32_t st = 0;
      ASSERT_NE(ch_->streamBuffer, nullptr);
      AudioOut_GetBufferStatus(ch_->streamBuffer, &st);
      EXPECT_EQ(st, i < k.n ? AUDIO_STOPPED : AUDIO_PLAYING) << k.codec << " block " << i;
    }
    ASSERT_EQ(AVPlayer_StopChannel(ch_), ENGINE_OK);
  }
}

TEST_F(PlayerAudio, EveryFourthOverfullFillDropsOneBlock) {
  setup(PLAYER_KIND_AUDIO, false);
  holdPlay();
  uint32_t stamp = 0;
  auto topUp = [&](int32_t level) {
    while (MsgQueue_GetCount(ch_->audioReady) < level) {
      AudioFrame f(MEDIA_CODEC_G7221, 1, 60, 100 + stamp / 1000, stamp % 1000);
      ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
      stamp += 20;
    }
  };
  std::vector<uint8_t> half(4 * 640);
  for (int fill = 1; fill <= 4; ++fill) {
    topUp(9);
    const uint32_t firstStamp = stamp - 9 * 20;
    playerAudioFill(ch_, AUDIO_CODE_FILL, half.data(), static_cast<uint32_t>(half.size()));
    EXPECT_EQ(MsgQueue_GetCount(ch_->audioReady), fill < 4 ? 5 : 4) << fill;
    // The clock holds the stamp of the last block written: the 4th, or the 5th when one dropped.
    const uint32_t last = firstStamp + (fill < 4 ? 3 : 4) * 20;
    EXPECT_EQ(ch_->audioSeconds * 1000 + ch_->audioMs, 100000 + last) << fill;
  }
}

TEST_F(PlayerAudio, CatchUpThresholdOfG729Is16) {
  setup(PLAYER_KIND_AUDIO, false);
  holdPlay();
  std::vector<uint8_t> half(8 * 160);
  for (int32_t level : {16, 17}) {
    for (PlayerBlock* b : drainReady(ch_)) {
      uint8_t msg[kMsgQueueMessageSize] = {};
      std::memcpy(msg, &b, sizeof b);
      MsgQueue_Put(ch_->audioFree, msg);
    }
    ch_->catchUp = 0;
    for (int32_t i = 0; i < level; ++i) {
      AudioFrame f(MEDIA_CODEC_G729, 1, 11, 1, static_cast<uint32_t>(i * 10));
      ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
    }
    playerAudioFill(ch_, AUDIO_CODE_FILL, half.data(), static_cast<uint32_t>(half.size()));
    EXPECT_EQ(ch_->catchUp, level > 16 ? 1u : 0u) << level;
  }
}

TEST_F(PlayerAudio, ClockJumpsWhenABlockIsFiveSecondsBack) {
  PlayerBlock b;
  for (const auto& [back, jump] : {std::pair{5u, true}, std::pair{4u, false}}) {
    ch_->clockJump = false;
    b.seconds = 20;
    playerAudioClock(ch_, &b);
    b.seconds = 20 - back;
    playerAudioClock(ch_, &b);
    EXPECT_EQ(ch_->clockJump, jump) << back;
    EXPECT_EQ(ch_->audioSeconds, 20 - back);
    EXPECT_TRUE(ch_->audioStarted);
  }
}

class PlayerAudioWave : public PlayerAudio {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() / ("vorn_paudio_" + std::to_string(::getpid()) + ".wav")).string();
    device_ = "wav:" + path_;
    PlayerAudio::SetUp();
  }
  std::string path_;
};

// bcg729-encoded speech with pauses (speech, SID and untransmitted frames, with erasures) in
// 16-byte slots through a kind-3 channel: the wave device receives, after the first silent
// half, our decoder's PCM (post-filter off, as the channel opens it) frame by frame, with the
// silent blocks of untransmitted frames that follow no SID.
TEST_F(PlayerAudioWave, SpeechReachesTheDeviceAsOurDecodersPcmInOrder) {
  const std::string dir = g729test::tempDir();
  const g729test::Pcm speech = g729test::speech(dir, 2);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox missing";
  const g729test::Frames frames = g729test::bcgEncode(speech, true);
  constexpr size_t kSlot = 16, kPerMedia = 4;
  const size_t count = frames.size() / kPerMedia * kPerMedia;
  std::vector<uint8_t> slots(count * kSlot, 0);
  int types[6] = {}, sids = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& f = frames[i];
    uint8_t type = f.size() == 10 ? 1 : f.size() == 2 ? 2 : 0;
    if (type == 1 && i % 17 == 5) type = static_cast<uint8_t>(3 + (i & 1));
    if (type == 2 && sids++ % 2 == 1) type = 5;
    slots[i * kSlot] = type;
    std::copy(f.begin(), f.end(), slots.begin() + static_cast<ptrdiff_t>(i * kSlot + 1));
    ++types[type];
  }
  for (int t : {0, 1, 2, 3, 4, 5}) EXPECT_GT(types[t], 0) << "no slot of type " << t;

  // What our decoder makes of them: an untransmitted frame after anything but a (lost) SID is
  // a silent block and is not decoded.
  std::vector<int16_t> want(count * 80, 0);
  {
    G729DecDesc d{};
    d.version = kG729DecVersion;
    G729Dec* dec = nullptr;
    ASSERT_EQ(G729Dec_Open(&dec, &d), 0);
    bool afterSid = false;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t type = slots[i * kSlot];
      const bool silent = type == 0 && !afterSid;
      afterSid = type == 2 || type == 5;
      if (silent) continue;
      G729DecOutput out{kG729DecVersion, 0, &want[i * 80], 1};
      G729Dec_SetOutput(dec, &out);
      G729Dec_SetInput(dec, &slots[i * kSlot], kSlot);
      G729Dec_DecodeFrame(dec, nullptr);
    }
    G729Dec_Close(&dec);
  }

  ASSERT_EQ(AudioOut_SetOutPutFormat(&engine_->audioOut, 1, 8000, 16), ENGINE_OK);
  setup(PLAYER_KIND_SYNCED, true);
  // A video key frame first: nothing is accepted before one.
  std::vector<uint8_t> key(20 + 32, 0);
  key[3] = 16 + 32;
  MediaFrameInfo k{};
  k.data = key.data();
  k.headerLength = 20;
  k.payloadLength = 32;
  k.codec = MEDIA_CODEC_JPEG;
  MediaFrame_SetCheckByte(&k);
  ASSERT_EQ(AVPlayer_InputFrame(ch_, &k), ENGINE_OK);

  const size_t media = count / kPerMedia;
  size_t fed = 0;
  auto feed = [&] {
    if (fed == media) return;
    const auto at = slots.begin() + static_cast<ptrdiff_t>(fed * kPerMedia * kSlot);
    std::vector<uint8_t> part(at, at + kPerMedia * kSlot);
    const uint32_t ms = static_cast<uint32_t>(fed * 40);
    AudioFrame f(MEDIA_CODEC_G729, kPerMedia, kSlot, 5 + ms / 1000, ms % 1000, &part);
    ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
    ++fed;
  };
  for (int i = 0; i < 3; ++i) feed();
  for (size_t t = 0; t < media * 40 + 300; t += 10) {
    if (t % 40 == 0) feed();
    vorn::clock::advance(10);
    ASSERT_TRUE(vorn::engine::audioOutWaitPass(engine_->audioOut));
  }
  ASSERT_EQ(AVPlayer_StopChannel(ch_), ENGINE_OK);
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string w = ss.str();
  std::filesystem::remove(path_);
  ASSERT_GE(w.size(), 44u + 2 * (640 + want.size()));
  for (size_t i = 0; i < 640 + want.size(); ++i) {
    int16_t s;
    std::memcpy(&s, w.data() + 44 + 2 * i, 2);
    ASSERT_EQ(s, i < 640 ? 0 : want[i - 640]) << "sample " << i << ", frame " << (i - 640) / 80;
  }
}

}  // namespace
