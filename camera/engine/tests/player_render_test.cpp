// The render thread's presentation timing on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "jpeg_material.h"
#include "player/player_internal.h"
#include "vorn/engine/player.h"
#include "win/clock.h"
#include "win/sound.h"

namespace {

// Checks when and in what state the render thread presents frames. Frames go in through
// AVPlayer_InputFrame, the render thread takes and decodes them, and the engine's present hook and
// event callback record the outcome in a shared Log. Virtual time moves only when a test calls
// run(), while waits for the render thread poll in real time, so the recorded ticks are exact. The
// due rule is also called directly, with the channel's clock fields set by hand.
void* const kWindow = reinterpret_cast<void*>(0x30);

// Pairs the virtual tick of a presentation with the frame's own timestamp, so pacing can be
// compared with media time.
struct Shown {
  uint32_t tick;
  uint32_t seconds;
  uint32_t ms;
};

// Receives callbacks from engine threads while the test thread reads, so both vectors are touched
// only under m. The callbacks are static and find their Log through the user pointer.
struct Log {
  std::mutex m;
  std::vector<Shown> shown;
  std::vector<std::pair<int32_t, intptr_t>> events;
  static void hook(void* user, AVPlayerChannel*, const PlayerFrame* f, uint32_t tick, bool) {
    auto* l = static_cast<Log*>(user);
    std::lock_guard<std::mutex> g(l->m);
    l->shown.push_back({tick, f->seconds, f->milliseconds});
  }
  // Keeps the event number and its first value and drops the second. For the picture size event
  // the first value is the width.
  static void event(void* user, int32_t ev, intptr_t v1, intptr_t) {
    auto* l = static_cast<Log*>(user);
    std::lock_guard<std::mutex> g(l->m);
    l->events.emplace_back(ev, v1);
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return shown.size();
  }
};

struct Frame {
  std::vector<uint8_t> bytes;
  MediaFrameInfo info{};
  Frame(uint32_t seconds, uint32_t ms, uint32_t type = 0, const std::vector<uint8_t>& payload = {},
        uint32_t codec = MEDIA_CODEC_JPEG) {
    // An empty payload asks for 64 filler bytes, which no decoder accepts as a picture.
    const uint32_t size = payload.empty() ? 64 : static_cast<uint32_t>(payload.size());
    // The filler also covers the header. Type and time bytes are not written there, so the player
    // has to take both from info.
    bytes.assign(20 + size, 0x5A);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 20);
    const uint32_t len = 16 + size;
    bytes[0] = static_cast<uint8_t>(len >> 24);
    bytes[1] = static_cast<uint8_t>(len >> 16);
    bytes[2] = static_cast<uint8_t>(len >> 8);
    bytes[3] = static_cast<uint8_t>(len);
    info.data = bytes.data();
    info.headerLength = 20;
    info.payloadLength = size;
    info.codec = codec;
    info.frameType = type;
    info.seconds = seconds;
    info.milliseconds = ms;
    MediaFrame_SetCheckByte(&info);
  }
};

class PlayerRender : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::sound::setDevice("null");
    ASSERT_EQ(AVPlayer_Initial(&engine_, Log::event, nullptr, kWindow, 1, 0, 4, 0), ENGINE_OK);
    // Both are set before the channel exists, so no frame can be presented with only one of them
    // in place.
    engine_->presentUser = &log_;
    engine_->presentHook = Log::hook;
    PlayerChannelParams p{};
    p.flags = 0x4;
    p.eventUser = &log_;
    p.window = kWindow;
    ASSERT_EQ(AVPlayer_CreateChannel(engine_, &ch_, p), ENGINE_OK);
  }
  void TearDown() override {
    EXPECT_EQ(AVPlayer_DeleteChannel(engine_, &ch_), ENGINE_OK);
    EXPECT_EQ(AVPlayer_Release(&engine_), ENGINE_OK);
    vorn::sound::setDevice("");
  }
  // Moves the clock 1 ms at a time; after each step waits until the render thread has made a
  // whole round at the new time.
  void run(uint32_t ms) {
    // Single steps let every millisecond get its own render round. One large step would present
    // several frames at the same late tick.
    for (uint32_t t = 0; t < ms; ++t) {
      vorn::clock::advance(1);
      uint32_t now;
      Tick_Get(&now);
      // Waits up to about two seconds of real time (20000 times 100 µs) for each step, then goes
      // on without failing; the test's own checks have to notice.
      for (int i = 0; i < 20000 && engine_->roundTick.load() != now; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // Polls in real time and leaves the virtual clock alone, so it can only see frames that are
  // already due.
  bool waitShown(size_t n) {
    for (int i = 0; i < 2000 && log_.count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return log_.count() >= n;
  }
  vorn::clock::VirtualClock clock_;
  Log log_;
  AVPlayer* engine_ = nullptr;
  AVPlayerChannel* ch_ = nullptr;
};

TEST_F(PlayerRender, PacedFramesStartAtOnceThenFollowTheirTimestamps) {
  ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, PLAYER_KIND_PACED, nullptr),
            ENGINE_OK);
  ASSERT_EQ(AVPlayer_StartChannel(ch_, 0), ENGINE_OK);
  uint32_t start;
  Tick_Get(&start);
  // Growing the vector relies on Frames being moved, which keeps each info.data valid.
  std::vector<Frame> frames;
  for (uint32_t i = 0; i < 5; ++i) frames.emplace_back(10, i * 40, i == 0 ? 0 : 1);
  // All five are queued before the clock moves, so only the pacing decides when each one appears.
  for (auto& f : frames) ASSERT_EQ(AVPlayer_InputFrame(ch_, &f.info), ENGINE_OK);
  // The first frame must be presented before time moves, because the later ones are measured from
  // it.
  ASSERT_TRUE(waitShown(1));
  // The last frame is due 160 ms after the first; ten more milliseconds leave room for it.
  run(170);
  ASSERT_TRUE(waitShown(5));
  std::lock_guard<std::mutex> g(log_.m);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(log_.shown[i].tick - start, i * 40) << i;
    EXPECT_EQ(log_.shown[i].ms, i * 40);
  }
  // The payloads are not pictures: every decode failed and said so.
  EXPECT_EQ(log_.events.size(), 5u);
  // Event 1 reports a failed decode. The frame still reaches the present hook and keeps its place
  // in the timing.
  EXPECT_EQ(log_.events[0], std::make_pair(int32_t{1}, intptr_t{1}));
}

TEST_F(PlayerRender, JpegFramesDecodeAndACodecChangeRecreatesTheDecoder) {
  // The process id in the name keeps test processes running side by side out of each other's
  // files.
  const std::string dir = (std::filesystem::temp_directory_path() / ("vorn_prender_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  const auto jpeg = jpegtest::ffmpegJpeg(dir, jpegtest::writePpm(dir, "cif", 352, 288, 3), "yuvj420p", 4, "cif");
  // The picture is already in memory, and removing the directory before the skip cleans up on both
  // paths.
  std::filesystem::remove_all(dir);
  if (jpeg.empty()) GTEST_SKIP() << "ffmpeg is not available";
  ASSERT_EQ(AVPlayer_SetChannelOptions(ch_, PLAYER_OPT_MEDIA_KIND, 0, 0, 0, 0, 0, 0, 0, PLAYER_KIND_VIDEO, nullptr),
            ENGINE_OK);
  ASSERT_EQ(AVPlayer_StartChannel(ch_, 0), ENGINE_OK);
  Frame good(1, 0, 0, jpeg);
  ASSERT_EQ(AVPlayer_InputFrame(ch_, &good.info), ENGINE_OK);
  ASSERT_TRUE(waitShown(1));
  {
    // The lock is confined to this block. waitShown takes the same non-recursive mutex, and the
    // render thread needs it to log the next frame.
    std::lock_guard<std::mutex> g(log_.m);
    ASSERT_EQ(log_.events.size(), 1u);
    EXPECT_EQ(log_.events[0], std::make_pair(int32_t{3}, intptr_t{352}));  // the picture size, once
  }
  EXPECT_NE(ch_->jpeg, nullptr);
  // A broken picture: event 1, and the clock still moves on to it.
  std::vector<uint8_t> broken(jpeg.begin(), jpeg.begin() + 200);
  Frame bad(1, 40, 0, broken);
  ASSERT_EQ(AVPlayer_InputFrame(ch_, &bad.info), ENGINE_OK);
  ASSERT_TRUE(waitShown(2));
  {
    std::lock_guard<std::mutex> g(log_.m);
    ASSERT_EQ(log_.events.size(), 2u);
    EXPECT_EQ(log_.events[1], std::make_pair(int32_t{1}, intptr_t{1}));
  }
  // An MPEG-4 frame replaces the JPEG decoder with an MPEG-4 one.
  Frame mp4(1, 80, 0, std::vector<uint8_t>{0, 0, 1, 0xB6, 0x10, 0x20}, MEDIA_CODEC_MPEG4);
  ASSERT_EQ(AVPlayer_InputFrame(ch_, &mp4.info), ENGINE_OK);
  // Waits for the queue to empty rather than for a presentation, since this short MPEG-4 payload
  // need not yield one.
  for (int i = 0; i < 2000 && MsgQueue_GetCount(ch_->videoReady) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(AVPlayer_StopChannel(ch_), ENGINE_OK);
  // An empty queue only shows that the frame was taken. The decoder fields are read after the
  // render thread has left the channel.
  for (int i = 0; i < 2000 && ch_->busyRender; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ch_->jpeg, nullptr);
  EXPECT_NE(ch_->mpeg4, nullptr);
  EXPECT_EQ(ch_->videoCodec, uint32_t{MEDIA_CODEC_MPEG4});
}

TEST_F(PlayerRender, DueTestTable) {
  uint32_t now;
  Tick_Get(&now);
  struct Case {
    const char* what;
    int32_t kind;
    bool audioStarted, clockStarted, jump, showAtOnce;
    uint32_t seconds, ms;
    bool due;
    bool jumpAfter;
  };
  // The audio clock stands at 10.000 s plus 100 ms, or 10.100 s. A frame 399 ms ahead is due and
  // one 401 ms ahead is not. Before audio starts, the 30 ms since the last frame make 10.030 s due
  // and 10.040 s not yet.
  const Case cases[] = {
      {"video only", PLAYER_KIND_VIDEO, false, true, false, false, 99, 0, true, false},
      {"audio only", PLAYER_KIND_AUDIO, true, true, false, false, 0, 0, false, false},
      {"synced, audio clock: 10.499 due", PLAYER_KIND_SYNCED, true, true, false, false, 10, 499, true, false},
      {"synced, audio clock: 10.501 not", PLAYER_KIND_SYNCED, true, true, false, false, 10, 501, false, false},
      {"synced after a clock jump: due, jump kept", PLAYER_KIND_SYNCED, true, true, true, false, 50, 0, true, true},
      {"synced after a clock jump: due by the rule, jump cleared", PLAYER_KIND_SYNCED, true, true, true, false, 10, 400,
       true, false},
      {"synced before audio: by timestamps", PLAYER_KIND_SYNCED, false, true, false, false, 10, 40, false, false},
      {"synced before audio: 30 ms elapsed", PLAYER_KIND_SYNCED, false, true, false, false, 10, 30, true, false},
      {"paced before the clock starts", PLAYER_KIND_PACED, false, false, false, false, 50, 0, true, false},
      {"show at once", PLAYER_KIND_PACED, false, true, false, true, 50, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every field the rule depends on is set again for each case, because the call itself may
    // clear clockJump.
    ch_->mediaKind = c.kind;
    ch_->audioStarted = c.audioStarted;
    ch_->clockStarted = c.clockStarted;
    ch_->clockJump = c.jump;
    // Audio clock 10.000 s handed over 100 ms ago; last frame 10.000 s presented 30 ms ago.
    ch_->audioSeconds = 10;
    ch_->audioMs = 0;
    ch_->audioTick = now - 100;
    ch_->lastSeconds = 10;
    ch_->lastMs = 0;
    ch_->refTick = now - 30;
    // Changes just this one bit and keeps the engine's other flags.
    engine_->flags = c.showAtOnce ? (engine_->flags | PLAYER_FLAG_SHOW_AT_ONCE) : (engine_->flags & ~PLAYER_FLAG_SHOW_AT_ONCE);
    PlayerFrame f;
    f.seconds = c.seconds;
    f.milliseconds = c.ms;
    EXPECT_EQ(playerFrameDue(engine_, ch_, &f, now), c.due);
    EXPECT_EQ(ch_->clockJump, c.jumpAfter);
  }
  // Takes the hand-made state back before TearDown deletes the channel and releases the engine.
  ch_->mediaKind = PLAYER_KIND_NONE;
  engine_->flags &= ~PLAYER_FLAG_SHOW_AT_ONCE;
}

}  // namespace
