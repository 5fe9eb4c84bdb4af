// The single-JPEG worker against the simulated camera's web side on virtual time: a picture per
// (n + 1) s as a JPEG frame with its check byte, none before the first audio frame, none without
// a session, pictures over the limit dropped, and a stop that ends a held fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "simcamera/camera.h"
#include "simcamera/web.h"
#include "vorn/control/media_frame_header.h"
#include "vorn/engine/player.h"
#include "vorn_testing/clock_pump.h"
#include "win/clock.h"
#include "zelt_jpeg.h"

using namespace vorn::control;
namespace simcamera = vorn::simcamera;
using vorn::testing::advanceUntil;

namespace {

struct Seen {
  uint64_t atMs;
  std::vector<uint8_t> bytes;
};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VORN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VORN_SANITIZED 1
#endif

class JpegWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VORN_SANITIZED
    // The checks wait in real time for what the worker does at given clock times, which a
    // sanitizer's slowdown on a loaded host outlasts; the plain tree runs them.
    GTEST_SKIP() << "timed against the test's clock moves: not under a sanitizer";
#endif
    web.attach(cam);
    ASSERT_TRUE(cam.start());
    picture.resize(3000);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 13);
    web.setPicture(picture);
  }
  void sink(const MediaFrameInfo& f) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back({vorn::clock::nowMs(), std::vector<uint8_t>(f.data, f.data + f.headerLength + f.payloadLength)});
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return seen.size();
  }
  size_t fetches() {
    size_t n = 0;
    for (const auto& r : web.requests()) n += r.path == "/cgi-bin/video.jpg";
    return n;
  }
  CameraTarget own() { return {"127.0.0.1", "admin", "admin", cam.port()}; }

  vorn::clock::VirtualClock clock;
  simcamera::WebSide web;
  simcamera::Camera cam;
  simcamera::Bytes picture;
  std::mutex m;
  std::vector<Seen> seen;
};

TEST_F(JpegWorkerTest, OnePictureEachIntervalTimedByTheAudioClock) {
  CameraRequests requests;
  JpegWorker w(requests, [this](const MediaFrameInfo& f) { sink(f); });
  w.setTarget(own());
  w.setSecondsPerFrame(1);
  w.setSession(true);
  w.noteAudio(1700000000, 250);
  // The clock jumps to just before each due fetch, then to it, and stands while the worker wakes,
  // fetches and delivers: the fetch is seen at the very time its round began, on any host.
  auto noFetchYet = [&](size_t had) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return fetches() == had;
  };
  auto fetchedAt = [&](size_t n, uint32_t realMs) -> uint64_t {
    if (!vorn::testing::waitReal([&] { return fetches() >= n && count() >= n; }, realMs)) return 0;
    EXPECT_EQ(fetches(), n);
    return vorn::clock::nowMs();
  };
  const uint64_t started = vorn::clock::nowMs();
  ASSERT_TRUE(w.start());
  vorn::clock::advance(599);
  EXPECT_TRUE(noFetchYet(0));
  // The worker's thread reads the clock as it begins: before, between or after the clock's first
  // two moves, so its first fetch is due at one of these times.
  uint64_t prev = 0;
  for (uint64_t due : {started + 600, started + 1199, started + 1200}) {
    vorn::clock::advance(due - vorn::clock::nowMs());
    if ((prev = fetchedAt(1, 2000)) != 0) break;
  }
  ASSERT_NE(prev, 0u);
  for (size_t k = 2; k <= 4; ++k) {
    vorn::clock::advance(1999);
    EXPECT_TRUE(noFetchYet(k - 1)) << k;  // not before the interval
    vorn::clock::advance(1);
    prev = fetchedAt(k, 20000);  // nor after it: the clock stands at its due time now
    ASSERT_NE(prev, 0u) << k << ": not fetched when due";
  }
  w.stop();
  std::lock_guard<std::mutex> g(m);
  // The frame: a JPEG header with the audio timestamp, the picture, the check byte.
  std::vector<uint8_t> f = seen[0].bytes;
  MediaFrameInfo info{};
  info.data = f.data();
  ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
  EXPECT_EQ(info.codec, MEDIA_CODEC_JPEG);
  EXPECT_EQ(info.seconds, 1700000000u);
  EXPECT_EQ(info.milliseconds, 250u);
  ASSERT_EQ(info.payloadLength, picture.size());
  EXPECT_EQ(std::memcmp(f.data() + info.headerLength, picture.data(), picture.size()), 0);
  std::vector<uint8_t> again = f;
  MediaFrameInfo check = info;
  check.data = again.data();
  again[9] ^= 0xFF;
  ASSERT_EQ(MediaFrame_SetCheckByte(&check), 0);
  EXPECT_EQ(again[9], f[9]);
}

TEST_F(JpegWorkerTest, NothingBeforeTheFirstAudioFrameNorWithoutASession) {
  CameraRequests requests;
  JpegWorker w(requests, [this](const MediaFrameInfo& f) { sink(f); });
  w.setTarget(own());
  w.setSecondsPerFrame(0);
  w.setSession(true);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(advanceUntil([&] { return fetches() >= 3; }, 10, 20000));
  EXPECT_EQ(count(), 0u);  // fetched, but no audio time yet
  w.noteAudio(5, 6);
  ASSERT_TRUE(advanceUntil([&] { return count() >= 1; }, 10, 60000));

  // Without a session (a disconnect) the worker pauses: no more requests.
  w.setSession(false);
  ASSERT_TRUE(advanceUntil([] { return false; }, 100, 3000) == false);
  size_t before = fetches();
  advanceUntil([] { return false; }, 100, 10000);
  EXPECT_EQ(fetches(), before);
  w.setSession(true);
  ASSERT_TRUE(advanceUntil([&] { return fetches() > before; }, 10, 60000));

  // Video only: the wall clock times the pictures.
  w.setMediaMode(1);
  size_t had = count();
  ASSERT_TRUE(advanceUntil([&] { return count() > had + 1; }, 10, 60000));
  w.stop();
  MediaFrameInfo info{};
  std::vector<uint8_t> last = seen.back().bytes;
  info.data = last.data();
  ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
  EXPECT_NEAR(static_cast<double>(info.seconds), static_cast<double>(vorn::clock::epochMs() / 1000), 3.0);
}

TEST_F(JpegWorkerTest, PicturesOverTheLimitAreDropped) {
  CameraRequests requests;
  JpegWorker w(requests, [this](const MediaFrameInfo& f) { sink(f); });
  w.setTarget(own());
  w.setSession(true);
  w.setMediaMode(1);
  web.setPicture(simcamera::Bytes(50001, 0x55));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(advanceUntil([&] { return fetches() >= 2; }, 10, 20000));
  EXPECT_EQ(count(), 0u);
  web.setPicture(simcamera::Bytes(50000, 0x66));
  ASSERT_TRUE(advanceUntil([&] { return count() >= 1; }, 10, 60000));
  w.stop();
  MediaFrameInfo info{};
  info.data = seen[0].bytes.data();
  ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
  EXPECT_EQ(info.payloadLength, 50000u);
}

TEST_F(JpegWorkerTest, StopEndsAHeldFetch) {
  CameraRequests requests;
  auto w = std::make_unique<JpegWorker>(requests, [this](const MediaFrameInfo& f) { sink(f); });
  w->setTarget(own());
  w->setSession(true);
  w->setMediaMode(1);
  web.hold("/cgi-bin/video.jpg");
  ASSERT_TRUE(w->start());
  ASSERT_TRUE(advanceUntil([&] { return web.heldNow() == 1; }, 10, 60000));
  w.reset();  // the destructor stops: the held fetch is aborted and the worker ends
  EXPECT_EQ(count(), 0u);
  web.release();
}

}  // namespace

// A stop ends the worker's waits while the clock stands (right after the start, and between
// pictures on a host so slow that each fetch outlasts the interval).
TEST_F(JpegWorkerTest, StopEndsTheWaitsWhileTheClockStands) {
  CameraRequests requests;
  JpegWorker w(requests, [this](const MediaFrameInfo& f) { sink(f); });
  w.setTarget(own());
  w.setSession(true);
  ASSERT_TRUE(w.start());
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    w.stop();
    done = true;
  });
  const bool prompt = vorn::testing::waitReal([&] { return done.load(); }, 5000);
  if (!prompt) advanceUntil([&] { return done.load(); }, 100, 3600000);  // let it end, then fail
  stopper.join();
  EXPECT_TRUE(prompt);
}
