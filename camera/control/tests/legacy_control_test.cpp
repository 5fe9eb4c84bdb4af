// The older cameras' control connection against the simulated older camera over loopback, on
// virtual time: the request bytes, the data connections over UDP and TCP, the camera's
// refusals and moves to HTTP, missing replies, the keep-alive with the intra request, the close
// message and a second session.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

#include "simcamera/older.h"
#include "vorn/control/legacy.h"
#include "vorn_testing/clock_pump.h"
#include "win/clock.h"
#include "win/winsock.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;
using vorn::testing::waitReal;

struct Recorder {
  std::mutex mutex;
  std::vector<std::tuple<int32_t, intptr_t, intptr_t>> events;
  std::vector<LegacySocket> sockets;  // audio, video of each event 81
  intptr_t extra = 0;

  static void on(void* user, int32_t event, intptr_t v1, intptr_t v2, intptr_t extra) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> g(r->mutex);
    r->extra = extra;
    if (event == LEGACY_EVENT_SOCKETS) {
      r->sockets.push_back(*reinterpret_cast<const LegacySocket*>(v1));
      r->sockets.push_back(*reinterpret_cast<const LegacySocket*>(v2));
      v1 = v2 = 0;
    }
    r->events.emplace_back(event, v1, v2);
  }
  std::vector<int32_t> codes() {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<int32_t> c;
    for (auto& e : events) c.push_back(std::get<0>(e));
    return c;
  }
  bool has(int32_t event) {
    for (int32_t c : codes())
      if (c == event) return true;
    return false;
  }
  int count(int32_t event) {
    int n = 0;
    for (int32_t c : codes()) n += c == event;
    return n;
  }
  bool wait(int32_t event, int n = 1) { return waitReal([&] { return count(event) >= n; }, 10000); }
  std::tuple<int32_t, intptr_t, intptr_t> find(int32_t event) {
    std::lock_guard<std::mutex> g(mutex);
    for (auto& e : events)
      if (std::get<0>(e) == event) return e;
    return {0, 0, 0};
  }
  ~Recorder() {
    for (auto& s : sockets) win::closesocket(s.socket);
  }
};

class LegacyControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam.options().clockMs = [] { return vorn::clock::nowMs(); };
    ASSERT_TRUE(cam.start());
    control = LegacyControl_Create();
    ASSERT_NE(control, nullptr);
    LegacyControl_Reset(control);
    LegacyControl_SetCallback(control, &rec, &Recorder::on, 77);
  }
  void TearDown() override {
    if (control) {
      EXPECT_EQ(LegacyControl_Destroy(control), 0);
    }
    cam.stop();
  }
  void configure(uint8_t transport, uint16_t port = 0, uint32_t optionFlag = 0) {
    LegacyControlOptions o{};
    o.mask = 0x1FF;
    o.host = "127.0.0.1";
    o.port = port ? port : cam.controlPort();
    o.videoCodecs = LEGACY_VIDEO_H263;
    o.audioCodecs = LEGACY_AUDIO_G729;
    o.transport = transport;
    o.optionFlag = optionFlag;
    o.sessionId = 0xA1B2C3D4;
    o.connectTries = 3;
    o.replyTries = 3;
    ASSERT_EQ(LegacyControl_SetOptions(control, &o), 0);
  }
  std::vector<sc::OlderMessage> ofType(uint8_t type) {
    std::vector<sc::OlderMessage> out;
    for (auto& m : cam.messages())
      if (m.type() == type) out.push_back(m);
    return out;
  }

  vorn::clock::VirtualClock clock;
  vorn::testing::ClockPump pump{10, 1};
  sc::OlderCamera cam;
  Recorder rec;
  LegacyControl* control = nullptr;
};

// The request carries the transport letter, the option flag, 0x0B and the codec bits; the data
// connections go as the letter says; the session runs until stopped, with keep-alives a second
// apart, the intra request in one of them, and the close message at the end.
TEST_F(LegacyControlTest, SessionOverUdpAndTcpFromRequestToClose) {
  struct Case {
    uint8_t transport;
    uint32_t optionFlag;
    int32_t kind;
    const char* audioLog;
  };
  for (const Case& k : {Case{'P', 1, LEGACY_SOCKET_UDP, "udp-audio:8:1"}, Case{'Q', 0, LEGACY_SOCKET_TCP, "tcp-audio:8:1"}}) {
    SCOPED_TRACE(std::string(1, char(k.transport)));
    configure(k.transport, 0, k.optionFlag);
    const size_t before = cam.messages().size();
    const size_t alivesBefore = ofType(10).size();
    ASSERT_EQ(LegacyControl_Start(control, 120), 0);
    ASSERT_TRUE(cam.waitMediaReady());
    ASSERT_TRUE(rec.wait(LEGACY_EVENT_SOCKETS));
    auto msgs = cam.messages();
    ASSERT_GT(msgs.size(), before);
    const sc::Bytes& req = msgs[before].bytes;
    const sc::Bytes expected{1, 0xD4, 0xC3, 0xB2, 0xA1, k.transport, uint8_t(k.optionFlag ? 0x40 : 0), 0x0B, 0x12, 0};
    EXPECT_EQ(req, expected);
    // The reply's session identifier is used from then on.
    EXPECT_EQ(ofType(6).back().bytes, (sc::Bytes{6, 4, 3, 2, 1, 0, 0, 0, 0, 0}));
    const auto codecs = rec.find(LEGACY_EVENT_CODECS);
    EXPECT_EQ(std::get<1>(codecs), 0x02);
    EXPECT_EQ(std::get<2>(codecs), 0x10);
    const auto ports = rec.find(LEGACY_EVENT_PORTS);
    EXPECT_EQ(std::get<1>(ports), cam.audioPort());
    EXPECT_EQ(std::get<2>(ports), cam.videoPort());
    {
      std::lock_guard<std::mutex> g(rec.mutex);
      ASSERT_EQ(rec.sockets.size() % 2, 0u);
      EXPECT_EQ(rec.sockets[rec.sockets.size() - 2].kind, k.kind);
      EXPECT_EQ(rec.sockets.back().kind, k.kind);
      EXPECT_EQ(rec.extra, 77);
    }
    const auto log = cam.dataLog();
    EXPECT_NE(std::find(log.begin(), log.end(), k.audioLog), log.end());

    // Keep-alives about a second apart; the intra request goes out in one and only one.
    ASSERT_TRUE(waitReal([&] { return ofType(10).size() >= alivesBefore + 3; }, 10000));
    LegacyControl_RequestIntra(control);
    const size_t kept = ofType(10).size();
    ASSERT_TRUE(waitReal([&] { return ofType(10).size() >= kept + 3; }, 10000));
    auto alive = ofType(10);
    alive.erase(alive.begin(), alive.begin() + static_cast<ptrdiff_t>(alivesBefore));
    // The camera stamps what it reads on the virtual clock, which runs ten times faster than real
    // time here: a late read on a loaded machine shifts single stamps, so the median gap counts,
    // and a sender kept off the processor for 10 ms of real time sends 100 ms late, so the upper
    // bound leaves room for that (a period of 1.5 s still fails).
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < alive.size(); ++i) gaps.push_back(alive[i].atMs - alive[i - 1].atMs);
    std::sort(gaps.begin(), gaps.end());
    ASSERT_FALSE(gaps.empty());
    EXPECT_GE(gaps[gaps.size() / 2], 900u);
    EXPECT_LE(gaps[gaps.size() / 2], 1400u);
    int intra = 0;
    for (auto& m : alive) intra += m.bytes[5] == 9;
    EXPECT_EQ(intra, 1);

    EXPECT_EQ(LegacyControl_StopAndWait(control), 0);
    EXPECT_EQ(LegacyControl_GetRunFlag(control), 4);
    EXPECT_TRUE(rec.has(LEGACY_EVENT_ENDED));
    ASSERT_TRUE(waitReal([&] { return !ofType(7).empty(); }));
    EXPECT_EQ(rec.codes().front(), LEGACY_EVENT_STARTING);
    EXPECT_EQ(rec.codes().back(), LEGACY_EVENT_ENDED);
    std::lock_guard<std::mutex> g(rec.mutex);
    rec.events.clear();
  }
  EXPECT_EQ(cam.sessions(), 2);
}

// The camera's answers that end the session, each with its events in order.
TEST_F(LegacyControlTest, RefusalsMovesToHttpAndMissingReplies) {
  struct Case {
    const char* name;
    uint8_t replyType, replyFlags, udpAnswer;
    std::vector<int32_t> events;
  };
  const std::vector<Case> cases{
      {"refused", 2, 0x52, 3, {83, 88, 80}},
      {"use TCP", 2, 0x12, 4, {83, 89, 85}},
      {"use HTTP", 2, 0x12, 5, {83, 89, 86, 82, 80}},
      {"HTTP flag", 2, 0x92, 3, {83, 89, 86, 82, 80}},
      {"no reply", 0, 0, 3, {83, 91, 80}},
      {"other answer", 7, 0, 3, {83, 80}},
      {"no data answer", 2, 0x1A, 0, {83, 89, 84, 87, 80}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cam.setAnswers(k.replyType, k.replyFlags, k.udpAnswer);
    configure('P');
    ASSERT_EQ(LegacyControl_Start(control, -1000), 0);
    if (k.udpAnswer == 4) {
      // Type 4 leads to TCP data connections and the session runs.
      ASSERT_TRUE(cam.waitMediaReady());
      ASSERT_TRUE(rec.wait(LEGACY_EVENT_SOCKETS));
      {
        std::lock_guard<std::mutex> g(rec.mutex);
        EXPECT_EQ(rec.sockets.back().kind, LEGACY_SOCKET_TCP);
      }
      const auto log = cam.dataLog();
      EXPECT_NE(std::find(log.begin(), log.end(), "tcp-video:8:2"), log.end());
      EXPECT_EQ(LegacyControl_StopAndWait(control), 0);
    } else {
      ASSERT_TRUE(rec.wait(LEGACY_EVENT_ENDED));
    }
    auto codes = rec.codes();
    if (k.udpAnswer == 4) {
      codes.erase(std::remove_if(codes.begin(), codes.end(), [](int32_t c) { return c == 81 || c == 92 || c == 80; }), codes.end());
    }
    EXPECT_EQ(codes, k.events);
    EXPECT_EQ(LegacyControl_GetRunFlag(control), 4);
    std::lock_guard<std::mutex> g(rec.mutex);
    rec.events.clear();
  }
}

TEST_F(LegacyControlTest, ClosedPortEndsWithConnectFailure) {
  // A port nothing listens on: take one and give it back.
  sc::OlderCamera other;
  ASSERT_TRUE(other.start());
  const uint16_t port = other.controlPort();
  other.stop();
  configure('P', port);
  ASSERT_EQ(LegacyControl_Start(control, -1000), 0);
  ASSERT_TRUE(rec.wait(LEGACY_EVENT_ENDED));
  EXPECT_EQ(rec.codes(), (std::vector<int32_t>{83, 90, 80}));
}

TEST_F(LegacyControlTest, CameraCloseEndsTheSession) {
  configure('P');
  ASSERT_EQ(LegacyControl_Start(control, -1000), 0);
  ASSERT_TRUE(cam.waitMediaReady());
  cam.sendClose();
  ASSERT_TRUE(rec.wait(LEGACY_EVENT_ENDED));
  EXPECT_EQ(LegacyControl_GetRunFlag(control), 4);
  // Started again, it runs a new session; a dropped control connection ends that one.
  ASSERT_EQ(LegacyControl_Start(control, -1000), 0);
  ASSERT_TRUE(waitReal([&] { return cam.sessions() == 2 && cam.mediaReady(); }, 10000));
  cam.dropControl();
  ASSERT_TRUE(rec.wait(LEGACY_EVENT_ENDED, 2));
}

TEST_F(LegacyControlTest, OptionsAndStartRefusals) {
  LegacyControlOptions o{};
  o.mask = LEGACY_OPT_HOST;
  for (const char* host : {"", "no-such-host.invalid", "1.2.3"}) {
    o.host = host;
    EXPECT_EQ(LegacyControl_SetOptions(control, &o), -2) << host;
  }
  o.host = nullptr;
  EXPECT_EQ(LegacyControl_SetOptions(control, &o), -2);
  o.host = "localhost";
  EXPECT_EQ(LegacyControl_SetOptions(control, &o), 0);
  o.mask = LEGACY_OPT_PORT;
  o.port = 0;
  EXPECT_EQ(LegacyControl_SetOptions(control, &o), -2);
  // Without a port the camera address is incomplete.
  EXPECT_EQ(LegacyControl_Start(control, -1000), -2);
  configure('P');
  LegacyControl_SetCallback(control, nullptr, nullptr, 0);
  EXPECT_EQ(LegacyControl_Start(control, -1000), -3);
  EXPECT_EQ(LegacyControl_Reset(nullptr), -1);
  EXPECT_EQ(LegacyControl_Start(nullptr, 0), -1);
  EXPECT_EQ(LegacyControl_Stop(nullptr), -1);
  EXPECT_EQ(LegacyControl_Destroy(nullptr), -1);
  // Stop while idle: run flag 4 at once.
  EXPECT_EQ(LegacyControl_StopAndWait(control), 0);
  EXPECT_EQ(LegacyControl_GetRunFlag(control), 4);
}

TEST_F(LegacyControlTest, DestroyDuringASession) {
  configure('Q');
  ASSERT_EQ(LegacyControl_Start(control, -1000), 0);
  ASSERT_TRUE(cam.waitMediaReady());
  EXPECT_EQ(LegacyControl_Destroy(control), 0);
  control = nullptr;
  EXPECT_TRUE(rec.has(LEGACY_EVENT_ENDED));
  ASSERT_TRUE(waitReal([&] { return !ofType(7).empty(); }));
}

}  // namespace
}  // namespace vorn::control
