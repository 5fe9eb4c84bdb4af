// The older cameras' media receivers on the data connections the control connection opens to the
// simulated older camera, on virtual time: UDP and TCP framing, the largest packet, late and
// lost, multi-frame audio, and malformed packets dropped.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "older_fixture.h"
#include "simcamera/older.h"
#include "vorn/control/legacy.h"
#include "vorn_testing/clock_pump.h"
#include "win/clock.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;
using vorn::testing::waitReal;

using Delivered = oldertest::Received;

using oldertest::Owner;

class LegacyMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam.options().clockMs = [] { return vorn::clock::nowMs(); };
    ASSERT_TRUE(cam.start());
  }
  void TearDown() override {
    if (media) {
      LegacyMedia_Stop(media);
      EXPECT_EQ(LegacyMedia_Destroy(media), 0);
    }
    if (control) LegacyControl_Destroy(control);
    cam.stop();
  }
  // Opens the data connections through the control connection and starts the receivers.
  void open(uint8_t transport, int32_t multiFrame, int32_t codec, uint32_t timeoutMs = 5000) {
    oldertest::openControl(cam, owner, transport, control);
    if (HasFatalFailure()) return;
    media = LegacyMedia_Create();
    ASSERT_NE(media, nullptr);
    LegacyMedia_SetCallback(media, &owner, &Owner::on, nullptr);
    LegacyMedia_SetTimeout(media, timeoutMs);
    LegacyMedia_Reset(media);
    EXPECT_EQ(LegacyMedia_Start(media, multiFrame, codec, -1, -1), -4);
    LegacyMedia_SetSockets(media, owner.audio.socket, owner.audio.kind, owner.video.socket, owner.video.kind);
    ASSERT_EQ(LegacyMedia_Start(media, multiFrame, codec, 100, 100), 0);
  }
  static std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  }
  static uint32_t seconds(const sc::CameraTime& t) {
    return Legacy_LocalSeconds(t.year, t.month, t.day, t.hour, t.minute, t.second, 0);
  }

  vorn::clock::VirtualClock clock;
  vorn::testing::ClockPump pump{10, 1};
  sc::OlderCamera cam;
  Owner owner{32, 24};  // lends buffers from a pool, keeps what it is given
  LegacyControl* control = nullptr;
  LegacyMedia* media = nullptr;
};

// Video and single-frame audio over UDP and TCP: the payload behind the header, its fields, the
// byte counters; over TCP a packet of 1460 bytes is read and a length of 1463 ends the run.
TEST_F(LegacyMediaTest, FramingOverUdpAndTcp) {
  for (uint8_t transport : {uint8_t('P'), uint8_t('Q')}) {
    SCOPED_TRACE(std::string(1, char(transport)));
    open(transport, 0, LEGACY_CODEC_G729);
    const sc::CameraTime t{2026, 3, 14, 9, 26, 53};
    const auto video = bytes(transport == 'Q' ? 1452 : 900, 3);
    const auto audio = bytes(22, 9);
    sc::Bytes vp = sc::olderMediaHeader(true, 42, t, 0x1234);
    vp.insert(vp.end(), video.begin(), video.end());
    sc::Bytes ap = sc::olderMediaHeader(false, 7, t, 0xFFFF);
    ap.insert(ap.end(), audio.begin(), audio.end());
    ASSERT_TRUE(cam.sendPacket(2, vp));
    ASSERT_TRUE(cam.sendPacket(1, ap));
    ASSERT_TRUE(waitReal([&] { return owner.count() == 2; }));
    {
      std::lock_guard<std::mutex> g(owner.mutex);
      for (const Delivered& d : owner.got) {
        const bool isVideo = d.event == LEGACY_MEDIA_VIDEO;
        EXPECT_EQ(d.payload, isVideo ? video : audio);
        EXPECT_EQ(d.info.firstOfPicture, 1u);  // audio: always first
        EXPECT_EQ(d.info.milliseconds, isVideo ? 420u : 70u);
        EXPECT_EQ(d.info.sequence, isVideo ? 0x1234 : 0xFFFF);
        EXPECT_EQ(d.info.seconds, seconds(t));
        EXPECT_EQ(d.info.kind, isVideo ? 2 : 1);
      }
      owner.got.clear();
    }
    EXPECT_EQ(LegacyMedia_GetByteCount(media, 1), video.size());
    EXPECT_EQ(LegacyMedia_GetByteCount(media, 2), audio.size());
    if (transport == 'Q') {
      // 1463 counts one byte more than the largest packet: the video run ends with "lost".
      ASSERT_TRUE(cam.sendRaw(2, {0x05, 0xB7}));
      ASSERT_TRUE(waitReal([&] { return LegacyMedia_GetState(media, 1) == 4; }));
      EXPECT_EQ(owner.evs(), (std::vector<int32_t>{LEGACY_MEDIA_VIDEO_LOST}));
      // A length below 2 ends the audio run the same way.
      ASSERT_TRUE(cam.sendRaw(1, {0x00, 0x01}));
      ASSERT_TRUE(waitReal([&] { return LegacyMedia_GetState(media, 2) == 4; }));
      EXPECT_EQ(owner.evs(), (std::vector<int32_t>{6, 5, 10}));
    }
    LegacyMedia_Stop(media);
    EXPECT_EQ(LegacyMedia_Destroy(media), 0);
    media = nullptr;
    LegacyControl_Destroy(control);
    control = nullptr;
    std::lock_guard<std::mutex> g(owner.mutex);
    owner.events.clear();
    owner.sockets = false;
    EXPECT_EQ(owner.free.size(), 32u);  // every buffer came back
  }
}

// Without data: "late" after 333 empty waits, twice, then "lost" and the end of the run.
TEST_F(LegacyMediaTest, LateThenLost) {
  const auto realStart = std::chrono::steady_clock::now();
  open('P', 0, LEGACY_CODEC_G729, 500);  // waits of 10 ms
  ASSERT_TRUE(waitReal([&] { return owner.evs().size() >= 7; }, 30000));
  std::lock_guard<std::mutex> g(owner.mutex);
  std::vector<int32_t> video, audio;
  for (int32_t e : owner.events) (e == 9 || e == 6 ? video : e == 8 || e == 5 ? audio : video).push_back(e);
  EXPECT_EQ(video, (std::vector<int32_t>{9, 9, 6, 10}));
  EXPECT_EQ(audio, (std::vector<int32_t>{8, 8, 5}));
  // At least 333 waits of 10 ms between the events (virtual time).
  const uint64_t span = owner.eventTimes[owner.events.size() - 1] - owner.eventTimes[0];
  EXPECT_GE(span, 6000u);
  EXPECT_LE(span, vorn::testing::pumpedBound(30000, 10, realStart));
}

// Ten frames from a multi-frame packet, 20 ms apart with consecutive sequences, sized by their
// type bytes (G.729) or 60 bytes (G.722.1); malformed packets are dropped and reading goes on.
TEST_F(LegacyMediaTest, MultiFramePacketsAndMalformedOnes) {
  for (int32_t codec : {LEGACY_CODEC_G729, LEGACY_CODEC_G7221}) {
    SCOPED_TRACE(codec);
    open('P', 1, codec);
    const sc::CameraTime t{2026, 3, 14, 9, 26, 53};
    std::vector<std::vector<uint8_t>> frames;
    const uint8_t types[][2] = {{1, 1}, {1, 0}, {2, 1}, {0, 0}, {1, 2}, {4, 4}, {3, 5}, {1, 1}, {5, 1}, {1, 1}};
    for (int i = 0; i < 10; ++i) {
      std::vector<uint8_t> f;
      if (codec == LEGACY_CODEC_G7221) {
        f = bytes(60, static_cast<uint8_t>(i));
      } else {
        for (uint8_t ty : types[i]) {
          std::vector<uint8_t> one = bytes(sc::olderG729FrameSize(ty), static_cast<uint8_t>(i * 3));
          one[0] = ty;
          f.insert(f.end(), one.begin(), one.end());
        }
      }
      frames.push_back(f);
    }
    const sc::Bytes good = sc::olderAudioPacket(sc::olderMediaHeader(false, 95, t, 65530), frames);
    // Malformed: the last frame cut short; a datagram without a whole header.
    sc::Bytes cut = good;
    cut.resize(cut.size() - 1);
    ASSERT_TRUE(cam.sendPacket(1, cut));
    ASSERT_TRUE(cam.sendPacket(1, {1, 2, 3}));
    ASSERT_TRUE(cam.sendPacket(1, good));
    ASSERT_TRUE(waitReal([&] { return owner.count() >= 10; }));
    ASSERT_FALSE(waitReal([&] { return owner.count() > 10; }, 100));
    {
      // Released before the stop: the receivers' last calls take the same lock.
      std::lock_guard<std::mutex> g(owner.mutex);
      for (int i = 0; i < 10; ++i) {
        const Delivered& d = owner.got[static_cast<size_t>(i)];
        EXPECT_EQ(d.payload, frames[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(d.info.sequence, static_cast<uint16_t>(65530 + i));
        const uint32_t ms = 950 + 20 * static_cast<uint32_t>(i);
        EXPECT_EQ(d.info.milliseconds, ms % 1000);
        EXPECT_EQ(d.info.seconds, seconds(t) + ms / 1000);
      }
      owner.got.clear();
      owner.sockets = false;
    }
    LegacyMedia_Stop(media);
    EXPECT_EQ(LegacyMedia_Destroy(media), 0);
    media = nullptr;
    LegacyControl_Destroy(control);
    control = nullptr;
  }
}

TEST(LegacyMediaHeader, RoundTripAndDatesTheCalendarCannotHold) {
  LegacyMediaHeader h{1, 990, 2026, 12, 31, 23, 59, 58, 0xBEEF};
  uint8_t p[8];
  LegacyMediaHeader_Encode(h, p);
  const LegacyMediaHeader r = LegacyMediaHeader_Decode(p);
  EXPECT_EQ(r.first, 1u);
  EXPECT_EQ(r.milliseconds, 990u);
  EXPECT_EQ(r.year, 2026);
  EXPECT_EQ(r.month, 12);
  EXPECT_EQ(r.day, 31);
  EXPECT_EQ(r.hour, 23);
  EXPECT_EQ(r.minute, 59);
  EXPECT_EQ(r.second, 58);
  EXPECT_EQ(r.sequence, 0xBEEF);
  for (auto d : {std::array<int, 3>{1969, 5, 5}, {2026, 0, 5}, {2026, 13, 5}, {2026, 2, 0}, {2026, 4, 32}, {1800, 1, 1}})
    EXPECT_EQ(Legacy_LocalSeconds(d[0], d[1], d[2], 1, 2, 3, 777), 777u) << d[0] << "-" << d[1] << "-" << d[2];
  EXPECT_NE(Legacy_LocalSeconds(2026, 2, 28, 1, 2, 3, 777), 777u);
  EXPECT_EQ(Legacy_G729FrameSize(0), 1u);
  EXPECT_EQ(Legacy_G729FrameSize(4), 11u);
  EXPECT_EQ(Legacy_G729FrameSize(5), 3u);
  EXPECT_EQ(Legacy_G729FrameSize(6), 0u);
}

TEST(LegacyMedia, RefusalsAndDestroyOnlyWhenStopped) {
  LegacyMedia* m = LegacyMedia_Create();
  ASSERT_NE(m, nullptr);
  LegacyMedia_Reset(m);
  EXPECT_EQ(LegacyMedia_Destroy(m), -3);
  EXPECT_EQ(LegacyMedia_Start(m, 0, 2, 0, 0), -4);
  EXPECT_EQ(LegacyMedia_Start(nullptr, 0, 2, 0, 0), -1);
  EXPECT_EQ(LegacyMedia_Stop(m), 0);
  EXPECT_EQ(LegacyMedia_Destroy(m), 0);
}

}  // namespace
}  // namespace vorn::control
