// A viewer-control stand-in for stream client tests: the session parameters as the control fills
// them, a record of status reports and frames, and the simulated camera with its QSP dialogue on
// loopback, on the virtual clock moved by a pump.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "simcamera/camera.h"
#include "simcamera/media.h"
#include "simcamera/qsp.h"
#include "vorn/control/stream_client.h"
#include "vorn_testing/clock_pump.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"

namespace vorn::control::testing {

namespace sc = vorn::simcamera;
using vorn::testing::waitReal;

// Runs a stream client against the simulated camera and records what the client tells its viewer.
// ClientTest starts the camera and creates the client with the Viewer's two callbacks; start()
// then creates, fills in and starts a session whose user pointers are that Viewer. Status reports
// and frames are copied into lists under the Viewer's mutex, and tests wait on those lists in real
// time while the pump moves the virtual clock. Tests may set answer and take to choose what the
// callbacks return; left empty, they give 0.
struct Report {
  int32_t type;
  intptr_t info;
  intptr_t value;
  std::string text;        // report 8
  SetupRecord setup{};     // report 0
  uint64_t atMs = 0;       // virtual clock at the report
};

struct Frame {
  std::vector<uint8_t> bytes;  // header and payload as delivered
  uint32_t codec;
  uint32_t headerLength;
  uint64_t atMs;               // virtual clock at the offer
};

struct Viewer {
  std::mutex mutex;
  std::vector<Report> reports;
  std::vector<Frame> frames;    // taken frames, in order
  std::vector<Frame> offers;    // every offer, taken or not
  // Answers: to the status reports by type, to frame offers.
  std::function<int32_t(const Report&)> answer;
  std::function<int32_t(const Frame&)> take;

  static int32_t onStatus(void* user, int32_t type, intptr_t info, intptr_t value) {
    auto* v = static_cast<Viewer*>(user);
    // Type 0 carries a setup record and type 8 a text behind info. Both are copied during the
    // call, so tests do not depend on the client's memory afterwards.
    Report r{type, info, value, {}, {}, vorn::clock::nowMs()};
    if (type == 8 && info) r.text = reinterpret_cast<const char*>(info);
    if (type == 0 && info) r.setup = *reinterpret_cast<const SetupRecord*>(info);
    std::function<int32_t(const Report&)> answer;
    {
      std::lock_guard<std::mutex> g(v->mutex);
      v->reports.push_back(r);
      answer = v->answer;
    }
    // Called on a copy with the mutex released, so an answer may itself use types(), has() or
    // all(), which take the same mutex.
    return answer ? answer(r) : 0;
  }
  static int32_t onFrame(FrameRecord* record, void* user) {
    auto* v = static_cast<Viewer*>(user);
    const MediaFrameInfo& i = record->info;
    // The payload follows the header directly at i.data, so one range covers both.
    Frame f{std::vector<uint8_t>(i.data, i.data + i.headerLength + i.payloadLength), i.codec, i.headerLength,
            vorn::clock::nowMs()};
    std::function<int32_t(const Frame&)> take;
    {
      std::lock_guard<std::mutex> g(v->mutex);
      take = v->take;
    }
    const int32_t r = take ? take(f) : 0;
    std::lock_guard<std::mutex> g(v->mutex);
    v->offers.push_back(f);
    // Each offer is recorded, but only SESSION_W_FRAME_LATER keeps it out of frames. A frame put
    // off and offered again thus appears several times in offers and once in frames when taken.
    if (r != SESSION_W_FRAME_LATER) v->frames.push_back(f);
    return r;
  }
  std::vector<int32_t> types() {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<int32_t> t;
    for (auto& r : reports) t.push_back(r.type);
    return t;
  }
  bool has(int32_t type) {
    for (int32_t t : types())
      if (t == type) return true;
    return false;
  }
  // The limit is in real milliseconds, since virtual time runs at the pump's pace.
  bool waitReport(int32_t type, int realMs = 30000) { return waitReal([&] { return has(type); }, realMs); }
  std::vector<Report> all(int32_t type) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<Report> out;
    for (auto& r : reports)
      if (r.type == type) out.push_back(r);
    return out;
  }
  std::vector<Frame> got(uint32_t kindMask) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<Frame> out;
    // A frame matches if its codec shares at least one bit with the mask.
    for (auto& f : frames)
      if (f.codec & kindMask) out.push_back(f);
    return out;
  }
};

// The check byte as the player computes it, written independently.
inline uint8_t checkByte(const std::vector<uint8_t>& f, uint32_t headerLength) {
  const size_t payload = f.size() - headerLength;
  // With a 32-byte header and 100 payload bytes, m is 82, and bytes 82, 84, 77 and 18 are
  // combined. The payload needs at least 5 bytes, or m + 2 runs past the end.
  const size_t m = headerLength + payload / 2;
  return static_cast<uint8_t>(f[m] ^ f[m + 2] ^ f[m - 5] ^ f[18]);
}

inline SessionParams controlParams(uint16_t port, int32_t transport, int32_t mediaType, void* user,
                                   const char* password = "admin") {
  SessionParams p{};
  p.port = port;
  p.transport = transport;
  p.mediaType = mediaType;
  p.upstreamCodec = 512;
  // The same object receives status, frames and talk, so a test has one record to look at.
  p.statusUser = user;
  p.frameUser = user;
  p.talkUser = user;
  std::strcpy(p.model, "KX6390-ZQRB");
  std::strcpy(p.host, "127.0.0.1");
  std::strcpy(p.user, "admin");
  std::strcpy(p.password, password);
  p.options = 0x3E18;
  return p;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Attached before the camera starts, so the first connection already finds the dialogue.
    dialogue.attach(camera);
    ASSERT_TRUE(camera.start());
    ASSERT_EQ(StreamClient_Create(&client, 2, Viewer::onStatus, Viewer::onFrame, 0x307, 0x40, kStreamClientVersion), 0);
  }
  void TearDown() override {
    // Google Test runs TearDown even after a failed SetUp, hence the null checks. Session and
    // client close while the pump still moves the clock, so time-outs they wait for can run out;
    // the camera stops last.
    if (session) {
      EXPECT_EQ(StreamClient_DestroySession(client, &session), 0);
    }
    if (client) {
      EXPECT_EQ(StreamClient_Destroy(&client), 0);
    }
    pump.reset();
    camera.stop();
  }
  // Creates, parameterises and starts the session.
  void start(int32_t transport, int32_t mediaType = 3, uint16_t port = 0, const char* password = "admin") {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(StreamClient_CreateSession(client, &session), 0);
    // Port 0 means the simulated camera's own port; another value lets a test aim elsewhere.
    SessionParams p = controlParams(port ? port : camera.port(), transport, mediaType, &viewer, password);
    ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
    ASSERT_EQ(StreamClient_StartSession(session), 0);
  }
  std::vector<std::string> requests(const std::string& method) {
    std::vector<std::string> out;
    for (const sc::QspMessage& m : dialogue.requests())
      if (m.method == method) out.push_back(m.text);
    return out;
  }

  // Declared first and so destroyed last, after the pump that moves it.
  vorn::clock::VirtualClock clock;
  std::unique_ptr<vorn::testing::ClockPump> pump = std::make_unique<vorn::testing::ClockPump>(10, 1);
  sc::QspDialogue dialogue;
  sc::Camera camera;
  Viewer viewer;
  StreamClient* client = nullptr;
  StreamSession* session = nullptr;
  vorn::testing::TempDir dir;
};

}  // namespace vorn::control::testing
