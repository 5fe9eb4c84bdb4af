// Player channels and frame input: the input rules, slots, the video queue and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "player/player_internal.h"
#include "vorn/engine/player.h"
#include "win/clock.h"
#include "win/sound.h"

namespace {

// Drives player channels through their public calls, then looks at the ready queues, frame records
// and engine slots to confirm what each input did. Frames are built in memory with a header, a
// matching MediaFrameInfo and a check byte, and go in through AVPlayer_InputFrame. The fixture
// owns one engine and one channel on a virtual clock. Tests that count or take queued video call
// hold() first, otherwise the render thread competes for the frames. Input needs both a media kind
// and a started channel, and stopping a channel loses its kind.
void* const kWindow = reinterpret_cast<void*>(0x20);
constexpr VersionWord kVersion = 4;

// A frame: 20-byte header (+ extension words) and a payload of `size` bytes.
struct Frame {
  // Backs info.data, so the two must stay together. Moving a Frame keeps the vector's heap block
  // and the pointer stays valid; a copy would still point into the source's bytes.
  std::vector<uint8_t> bytes;
  MediaFrameInfo info{};
  Frame(uint32_t codec, uint32_t type, uint32_t size, uint32_t seconds = 10, uint32_t ms = 0) {
    bytes.assign(20 + size, 0);
    // The big-endian length word counts everything after its own four bytes. A payload of 300
    // makes 316 (0x13C), for 320 bytes in all.
    const uint32_t len = 16 + size;
    bytes[0] = static_cast<uint8_t>(len >> 24);
    bytes[1] = static_cast<uint8_t>(len >> 16);
    bytes[2] = static_cast<uint8_t>(len >> 8);
    bytes[3] = static_cast<uint8_t>(len);
    // The type goes into the high nibble only; the low nibble stays 0 until a test sets it.
    bytes[8] = static_cast<uint8_t>(type << 4);
    // Milliseconds are split over bytes 17 and 18, high byte first: 500 is stored as 0x01, 0xF4.
    // The seconds travel in info alone.
    bytes[17] = static_cast<uint8_t>(ms >> 8);
    bytes[18] = static_cast<uint8_t>(ms);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a shifted or cut
    // copy shows up when payloads are compared.
    for (uint32_t i = 0; i < size; ++i) bytes[20 + i] = static_cast<uint8_t>(i * 13 + 1);
    info.data = bytes.data();
    info.headerLength = 20;
    info.payloadLength = size;
    info.codec = codec;
    info.frameCount = 1;
    info.frameType = type;
    info.seconds = seconds;
    info.milliseconds = ms;
    // Comes last because the check byte is computed from payload and time bytes through info.
    // EXPECT is used since gtest's ASSERT macros return and cannot stand in a constructor.
    EXPECT_EQ(MediaFrame_SetCheckByte(&info), ENGINE_OK);
  }
};

// A G.729 frame of `count` speech frames (type byte and 10 bytes each).
Frame speechFrame(uint32_t count) {
  Frame f(MEDIA_CODEC_G729, 1, 11 * count);
  // Puts a 4-byte extension between header and payload: the second byte is the number of speech
  // frames, the last the 11 bytes each one takes.
  f.bytes.insert(f.bytes.begin() + 20, {0x80, static_cast<uint8_t>(count), 0, 11});
  // Adds the extension to the length word without a carry into byte 2, so the low byte must be at
  // most 251 beforehand. Counts 1 and 4 give 27 and 60, which become 31 and 64.
  f.bytes[3] = static_cast<uint8_t>(f.bytes[3] + 4);
  f.bytes[19] = 1;
  // Writes the leading type byte of each speech frame. With four frames these are bytes 24, 35, 46
  // and 57.
  for (uint32_t i = 0; i < count; ++i) f.bytes[24 + 11 * i] = 1;
  // The insert may have reallocated the vector, so the pointer taken in the constructor has to be
  // renewed before the check byte is computed again.
  f.info.data = f.bytes.data();
  f.info.headerLength = 24;
  EXPECT_EQ(MediaFrame_SetCheckByte(&f.info), ENGINE_OK);
  return f;
}

class PlayerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede AVPlayer_Initial: with a device that cannot be opened, that call returns
    // PLAYER_W_NO_AUDIO instead of ENGINE_OK.
    vorn::sound::setDevice("null");
    ASSERT_EQ(AVPlayer_Initial(&engine_, nullptr, nullptr, kWindow, 1, 0, kVersion, 0), ENGINE_OK);
    ASSERT_EQ(AVPlayer_CreateChannel(engine_, &ch_, params()), ENGINE_OK);
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed SetUp, so the channel may not exist. It is deleted
    // before its engine is released.
    if (ch_) {
      EXPECT_EQ(AVPlayer_DeleteChannel(engine_, &ch_), ENGINE_OK);
    }
    EXPECT_EQ(AVPlayer_Release(&engine_), ENGINE_OK);
    vorn::sound::setDevice("");
  }
  static PlayerChannelParams params() {
    PlayerChannelParams p{};
    p.window = kWindow;
    return p;
  }
  // Keeps the render thread off the channel (it skips a channel that is painting), so that
  // queued frames stay queued.
  void hold() {
    // The lock orders this write against the render thread. No test clears the flag again, so a
    // held channel stays held for the rest of its test.
    CritSec_Enter(engine_->engineLock);
    ch_->painting = true;
    CritSec_Leave(engine_->engineLock);
  }
  // ASSERT_EQ leaves only this helper; the calling test carries on after a failure.
  void kind(int32_t k) { ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, k, nullptr), ENGINE_OK); }
  // As a member it exists before SetUp and outlives TearDown, so the engine spends its whole life
  // on virtual time.
  vorn::clock::VirtualClock clock_;
  AVPlayer* engine_ = nullptr;
  AVPlayerChannel* ch_ = nullptr;
};

// The steps share one channel and depend on their order: each starts from the kind, running state
// and queue that the step before left behind.
TEST_F(PlayerInput, RulesTable) {
  hold();
  struct Step {
    const char* what;
    int32_t kind;      // -1: leave as is
    bool start;
    uint32_t codec, type;
    int corrupt;       // 1 byte 9 changed, 2 payload past the header's length word
    int32_t result;
    int32_t queued;    // ready frames afterwards, -1: not checked
  };
  // Frames before the first key are dropped yet still return ENGINE_OK, so the queue stays at 0.
  // The key frame makes it 1, the MPEG-4 non-key frame 2, and the two refused inputs leave it at
  // 2.
  const Step steps[] = {
      {"no media kind", -1, false, MEDIA_CODEC_JPEG, 0, 0, PLAYER_E_NO_MEDIA_KIND, 0},
      {"not running", PLAYER_KIND_VIDEO, false, MEDIA_CODEC_JPEG, 0, 0, PLAYER_E_NOT_RUNNING, 0},
      {"kind locked after input", PLAYER_KIND_SYNCED, false, 0, 0, 0, PLAYER_E_KIND_LOCKED, -1},
      {"byte 9 changed", -1, true, MEDIA_CODEC_JPEG, 0, 1, PLAYER_E_FRAME_REFUSED, 0},
      {"payload past the frame", -1, false, MEDIA_CODEC_JPEG, 0, 2, PLAYER_E_FRAME_REFUSED, 0},
      {"non-key before the first key", -1, false, MEDIA_CODEC_JPEG, 1, 0, ENGINE_OK, 0},
      {"audio before the first key", -1, false, MEDIA_CODEC_G729, 1, 0, ENGINE_OK, 0},
      {"key frame", -1, false, MEDIA_CODEC_JPEG, 0, 0, ENGINE_OK, 1},
      {"non-key after the key", -1, false, MEDIA_CODEC_MPEG4, 1, 0, ENGINE_OK, 2},
      {"audio on a video channel", -1, false, MEDIA_CODEC_G7221, 0, 0, PLAYER_E_FRAME_REFUSED, 2},
      {"unknown codec", -1, false, 8, 1, 0, PLAYER_E_MEDIA_CLASS, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Codec 0 marks a step that only tries to set the media kind and checks the answer, without
    // building a frame.
    if (s.codec == 0) {
      EXPECT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, s.kind, nullptr), s.result);
      continue;
    }
    if (s.kind >= 0) kind(s.kind);
    if (s.start) {
      ASSERT_EQ(AVPlayer_StartChannel(ch_, 0), ENGINE_OK);
    }
    Frame f(s.codec, s.type, 300);
    if (s.corrupt == 1) f.bytes[9] ^= 0x40;
    // Claims 20 + 301 = 321 bytes where the length word covers 4 + 316 = 320. The buffer also ends
    // at 320, so the frame has to be refused before its payload is copied.
    if (s.corrupt == 2) f.info.payloadLength += 1;
    EXPECT_EQ(AVPlayer_InputFrame(ch_, &f.info), s.result);
    if (s.queued >= 0) {
      EXPECT_EQ(vorn::engine::playerReadyCount(ch_), s.queued);
    }
  }
  // Stopped and started again: the media kind must be set again.
  ASSERT_EQ(AVPlayer_StopChannel(ch_), ENGINE_OK);
  // Stopping discards the two frames that were still queued.
  EXPECT_EQ(vorn::engine::playerReadyCount(ch_), 0);
  ASSERT_EQ(AVPlayer_StartChannel(ch_, 0), ENGINE_OK);
  Frame key(MEDIA_CODEC_JPEG, 0, 50);
  EXPECT_EQ(AVPlayer_InputFrame(ch_, &key.info), PLAYER_E_NO_MEDIA_KIND);
  kind(PLAYER_KIND_AUDIO);
  EXPECT_EQ(AVPlayer_InputFrame(ch_, &key.info), PLAYER_E_FRAME_REFUSED);  // video on audio-only
  Frame speech = speechFrame(1);
  EXPECT_EQ(AVPlayer_InputFrame(ch_, &speech.info), ENGINE_OK);  // audio-only needs no key frame
  EXPECT_EQ(MsgQueue_GetCount(ch_->audioReady), 1);
}

// The byte combines positions m, m + 2, m - 5 and 18, where m is the header length plus half the
// payload. For 9 bytes, m - 5 is 19 and the payload values 53 and 79 give 0x35 ^ 0x4F = 0x7A.
TEST_F(PlayerInput, CheckByteCombinesPayloadMiddleAndTimeField) {
  Frame f(MEDIA_CODEC_JPEG, 0, 9);  // m = 20 + 4 = 24
  const uint8_t* d = f.bytes.data();
  EXPECT_EQ(d[9], static_cast<uint8_t>(d[24] ^ d[26] ^ d[19] ^ d[18]));
  Frame tiny(MEDIA_CODEC_JPEG, 0, 1);  // m = 20, m + 2 past the frame reads 0
  EXPECT_EQ(tiny.bytes[9], static_cast<uint8_t>(tiny.bytes[20] ^ tiny.bytes[15] ^ tiny.bytes[18]));
}

TEST_F(PlayerInput, FullQueueDropsNonKeyFramesAndAKeyFrameEmptiesIt) {
  hold();
  kind(PLAYER_KIND_VIDEO);
  ASSERT_EQ(AVPlayer_StartChannel(ch_, 0), ENGINE_OK);
  Frame key(MEDIA_CODEC_JPEG, 0, 400);
  Frame p(MEDIA_CODEC_JPEG, 1, 400);
  ASSERT_EQ(AVPlayer_InputFrame(ch_, &key.info), ENGINE_OK);
  // The key and these ten fill the queue to eleven. The next non-key frame is refused and the
  // queue is left as it was.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(AVPlayer_InputFrame(ch_, &p.info), ENGINE_OK);
  EXPECT_EQ(vorn::engine::playerReadyCount(ch_), 11);
  EXPECT_EQ(AVPlayer_InputFrame(ch_, &p.info), PLAYER_E_QUEUE_FULL);
  EXPECT_EQ(vorn::engine::playerReadyCount(ch_), 11);
  Frame key2(MEDIA_CODEC_JPEG, 0, 40000, 11, 500);
  key2.bytes[8] |= 0x5;  // low nibble
  key2.info.inputState = 5;
  key2.info.windowEnabled[1] = 1;
  key2.info.windowTriggered[1] = 1;
  key2.info.windowLevel[1] = 77;
  // Input windows are given as left, top, right, bottom, while the queued record holds position
  // and size: 300 - 100 = 200 wide and 200 - 50 = 150 high.
  const uint16_t corners[4] = {100, 50, 300, 200};
  std::copy(corners, corners + 4, key2.info.windowCoords[1]);
  ASSERT_EQ(MediaFrame_SetCheckByte(&key2.info), ENGINE_OK);
  EXPECT_EQ(AVPlayer_InputFrame(ch_, &key2.info), ENGINE_OK);
  ASSERT_EQ(vorn::engine::playerReadyCount(ch_), 1);
  // Taking a frame hands its record to the caller, who must return it with playerGiveBack or the
  // channel has one record fewer to fill.
  PlayerFrame* f = vorn::engine::playerTakeReady(ch_);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->seconds, 11u);
  EXPECT_EQ(f->milliseconds, 500u);
  EXPECT_EQ(f->payloadLength, 40000u);
  // The record's buffer has at least 100 bytes more than the payload.
  EXPECT_GE(f->capacity, 40100u);
  EXPECT_EQ(f->lowNibble, 5u);
  EXPECT_EQ(f->mediaKind, PLAYER_KIND_VIDEO);
  EXPECT_EQ(std::vector<uint8_t>(f->buffer, f->buffer + 40000),
            std::vector<uint8_t>(key2.bytes.begin() + 20, key2.bytes.end()));
  const uint16_t rect[4] = {100, 50, 200, 150};  // x, y, width, height
  EXPECT_TRUE(std::equal(rect, rect + 4, f->window[1]));
  EXPECT_EQ(f->windowLevel[1], 77);
  vorn::engine::playerGiveBack(ch_, f);
  // A small frame gives an oversized buffer back.
  Frame small(MEDIA_CODEC_JPEG, 0, 100);
  // All eleven are key frames and all stay queued: a key frame empties the queue only when it
  // finds it full.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(AVPlayer_InputFrame(ch_, &small.info), ENGINE_OK);
  for (int i = 0; i < 11; ++i) {
    PlayerFrame* r = vorn::engine::playerTakeReady(ch_);
    ASSERT_NE(r, nullptr);
    EXPECT_LE(r->capacity, 30000u);
    vorn::engine::playerGiveBack(ch_, r);
  }
}

TEST_F(PlayerInput, KeyFrameWaitsBoundedForARecord) {
  hold();
  kind(PLAYER_KIND_VIDEO);
  ASSERT_EQ(AVPlayer_StartChannel(ch_, 0), ENGINE_OK);
  Frame key(MEDIA_CODEC_JPEG, 0, 64);
  std::vector<PlayerFrame*> held;
  // Each frame is taken out at once, so the queue never fills. What runs out is the supply of free
  // records.
  for (uint32_t i = 0; i < kPlayerVideoRecords; ++i) {
    ASSERT_EQ(AVPlayer_InputFrame(ch_, &key.info), ENGINE_OK);
    held.push_back(vorn::engine::playerTakeReady(ch_));  // every record in use elsewhere
  }
  // The call blocks on virtual time, so it needs its own thread while this one keeps moving the
  // clock until the wait gives up.
  auto r = std::async(std::launch::async, [&] { return AVPlayer_InputFrame(ch_, &key.info); });
  while (r.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) vorn::clock::advance(50);
  EXPECT_EQ(r.get(), PLAYER_E_QUEUE_FULL);
  for (PlayerFrame* f : held) vorn::engine::playerGiveBack(ch_, f);
  EXPECT_EQ(AVPlayer_InputFrame(ch_, &key.info), ENGINE_OK);
}

TEST_F(PlayerInput, SeventeenthChannelIsRefusedAndAFreedSlotIsReused) {
  std::vector<AVPlayerChannel*> more(kPlayerChannels - 1);
  for (auto& c : more) ASSERT_EQ(AVPlayer_CreateChannel(engine_, &c, params()), ENGINE_OK);
  // Starts as a non-null value to show that a refused create sets the handle to null.
  AVPlayerChannel* extra = reinterpret_cast<AVPlayerChannel*>(1);
  EXPECT_EQ(AVPlayer_CreateChannel(engine_, &extra, params()), PLAYER_E_SLOTS_FULL);
  EXPECT_EQ(extra, nullptr);
  AVPlayerChannel* fifth = more[4];
  ASSERT_EQ(AVPlayer_DeleteChannel(engine_, &more[4]), ENGINE_OK);
  EXPECT_EQ(more[4], nullptr);
  ASSERT_EQ(AVPlayer_CreateChannel(engine_, &more[4], params()), ENGINE_OK);
  EXPECT_EQ(engine_->slots[5], more[4]);  // slot 0 is the fixture's channel
  (void)fifth;
  // Every slot is in use here, yet the error is about the handle: the missing window is noticed
  // before the full slots.
  PlayerChannelParams noWindow{};
  EXPECT_EQ(AVPlayer_CreateChannel(engine_, &extra, noWindow), ENGINE_E_HANDLE);
  // Frees the slots first, so that the refusal below can only come from frameEnable.
  for (auto& c : more) ASSERT_EQ(AVPlayer_DeleteChannel(engine_, &c), ENGINE_OK);
  PlayerChannelParams framed = params();
  framed.frameEnable = 1;
  EXPECT_EQ(AVPlayer_CreateChannel(engine_, &extra, framed), ENGINE_E_ARGUMENT);  // engine without 0x80
}

TEST(Player, InitialRefusesBadArgumentsAndRunsWithoutSound) {
  vorn::sound::setDevice("none-such");
  AVPlayer* e = nullptr;
  // 0x0204 has the same low byte as the accepted version 4 and is still refused, so the upper byte
  // counts too.
  EXPECT_EQ(AVPlayer_Initial(&e, nullptr, nullptr, kWindow, 1, 0, 0x0204, 0), ENGINE_E_VERSION);
  EXPECT_EQ(AVPlayer_Initial(&e, nullptr, nullptr, nullptr, 1, 0, kVersion, 0), ENGINE_E_ARGUMENT);
  EXPECT_EQ(AVPlayer_Initial(&e, nullptr, nullptr, kWindow, 1, 0, kVersion, 0x6), ENGINE_E_ARGUMENT);
  // Missing sound is a warning, not a failure: the engine is created and must be released.
  ASSERT_EQ(AVPlayer_Initial(&e, nullptr, nullptr, kWindow, 1, 0, kVersion, 0), PLAYER_W_NO_AUDIO);
  AVPlayerChannel* c = nullptr;
  PlayerChannelParams p{};
  p.window = kWindow;
  ASSERT_EQ(AVPlayer_CreateChannel(e, &c, p), ENGINE_OK);
  ASSERT_EQ(AVPlayer_SetChannelOptions(c, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, PLAYER_KIND_SYNCED, nullptr),
            ENGINE_OK);
  EXPECT_EQ(c->mediaKind, PLAYER_KIND_VIDEO);  // kind 3 acts as kind 1 without sound
  EXPECT_EQ(AVPlayer_DeleteChannel(e, &c), ENGINE_OK);
  EXPECT_EQ(AVPlayer_Release(&e), ENGINE_OK);
  EXPECT_EQ(AVPlayer_Release(&e), ENGINE_E_HANDLE);
  EXPECT_EQ(AVPlayer_Release(nullptr), ENGINE_E_ARGUMENT);
  vorn::sound::setDevice("");
}

// Each worker has one channel at a time, so with the fixture's at most five slots are in use and
// every create must succeed. Input results are ignored because they depend on how the threads
// interleave.
TEST_F(PlayerInput, StartInputStopDeleteOnSeveralThreads) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        AVPlayerChannel* c = nullptr;
        if (AVPlayer_CreateChannel(engine_, &c, params()) != ENGINE_OK) {
          failed = true;
          return;
        }
        // c is captured by value so the feeder has its own handle, apart from the variable that
        // AVPlayer_DeleteChannel sets to null.
        std::thread feeder([&, c] {
          Frame key(MEDIA_CODEC_JPEG, 0, 2000 + t);
          Frame speech = speechFrame(4);
          for (int i = 0; i < 30; ++i) {
            AVPlayer_InputFrame(c, &key.info);
            AVPlayer_InputFrame(c, &speech.info);
          }
        });
        for (int i = 0; i < 5; ++i) {
          AVPlayer_StartChannel(c, 1);
          AVPlayer_SetChannelOptions(c, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0,
                                     i % 2 ? PLAYER_KIND_VIDEO : PLAYER_KIND_SYNCED, nullptr);
          AVPlayer_StopChannel(c);
        }
        AVPlayer_StartChannel(c, 0);
        AVPlayer_SetChannelOptions(c, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, PLAYER_KIND_SYNCED, nullptr);
        // The feeder must be finished before the delete, or it would pass a deleted channel to
        // AVPlayer_InputFrame. The channel itself is deleted while still started.
        feeder.join();
        if (AVPlayer_DeleteChannel(engine_, &c) != ENGINE_OK) failed = true;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(failed.load());
  // Only the fixture's channel is left once all 80 created here are gone.
  EXPECT_EQ(engine_->count, 1);
}

}  // namespace
