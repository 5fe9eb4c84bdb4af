// Failures and reconnection of a session against the simulated camera's knobs: refused
// credentials, a refused port, 503, VER_NOT_SUPPORT, SETUP refusals answered either way, the
// HTTP fallback after 420, a camera refusing every SETUP, a silent camera, a packet of no media
// kind, an unresolvable host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "client_fixture.h"
#include "../http_fixture.h"
#include "win/winsock.h"

namespace vorn::control {
namespace {

using namespace testing;

// The reports of the given types, in order.
std::vector<Report> only(Viewer& v, std::initializer_list<int32_t> types) {
  std::lock_guard<std::mutex> g(v.mutex);
  std::vector<Report> out;
  for (const Report& r : v.reports)
    for (int32_t t : types)
      if (r.type == t) out.push_back(r);
  return out;
}

using Failures = ClientTest;

TEST_F(Failures, RefusedCredentialsReport1ThenClosed) {
  start(0, 3, 0, "wrong");
  ASSERT_TRUE(viewer.waitReport(11));
  const auto r = only(viewer, {1, 10, 11, 0});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 1);
  EXPECT_EQ(r[1].type, 11);
}

TEST_F(Failures, RefusedPortReports10WithConnectFailure) {
  start(0, 3, refusedPort());
  ASSERT_TRUE(viewer.waitReport(11));
  const auto r = only(viewer, {1, 10, 11});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 10);
  EXPECT_EQ(static_cast<uint32_t>(r[0].info), 0x80060006u);
  EXPECT_EQ(r[1].type, 11);
}

TEST_F(Failures, UnavailableCameraReports21) {
  sc::CameraOptions o;
  o.status = 503;
  sc::Camera busy(o);
  ASSERT_TRUE(busy.start());
  start(0, 3, busy.port());
  ASSERT_TRUE(viewer.waitReport(11));
  const auto r = only(viewer, {1, 10, 11, 21});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 21);
  EXPECT_EQ(r[1].type, 11);
  busy.stop();
}

TEST_F(Failures, UnresolvableHostFailsTheStartWithoutConnecting) {
  ASSERT_EQ(StreamClient_CreateSession(client, &session), 0);
  SessionParams p = controlParams(camera.port(), 0, 3, &viewer);
  std::strcpy(p.host, "no-such-host.invalid");
  ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
  EXPECT_EQ(StreamClient_StartSession(session), -1);
  const auto r = only(viewer, {10});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(r[0].info), 0x80000002u);
  EXPECT_TRUE(camera.log().empty() || requests("SETUP").empty());
  // The connection stayed idle: the session can be given other parameters and started.
  std::strcpy(p.host, "127.0.0.1");
  EXPECT_EQ(StreamClient_SetSessionParams(session, &p), 0);
  EXPECT_EQ(StreamClient_StartSession(session), 0);
  EXPECT_TRUE(viewer.waitReport(2));
}

TEST_F(Failures, VersionNotSupportedReports10ThenClosed) {
  start(0, 2);
  ASSERT_TRUE(viewer.waitReport(2));
  ASSERT_TRUE(dialogue.sendVersionNotSupported());
  ASSERT_TRUE(viewer.waitReport(11));
  const auto r = only(viewer, {10, 11});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 10);
  EXPECT_EQ(static_cast<uint32_t>(r[0].info), 0x80060009u);
  EXPECT_EQ(r[1].type, 11);
  EXPECT_EQ(StreamSession_ReconnectState(session), 0);
}

TEST_F(Failures, AudioRefusedAnswered0ReconnectsWithVideoOnly) {
  dialogue.refuse("SETUP", 410);
  viewer.answer = [&](const Report& r) {
    if (r.type == 13) dialogue.refuse("SETUP", 0);
    return 0;
  };
  start(0, 3);
  ASSERT_TRUE(viewer.waitReport(2));
  const auto r = only(viewer, {13, 11, 0});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 13);
  EXPECT_EQ(r[0].info, 0);
  EXPECT_EQ(r[1].type, 0);  // no 11: the closed connection reconnected
  EXPECT_EQ(r[1].setup.mediaType, 2);
  const auto setups = requests("SETUP");
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_NE(setups[0].find("ChNo: avboth"), std::string::npos);
  EXPECT_NE(setups[1].find("ChNo: vonly"), std::string::npos);
  EXPECT_EQ(dialogue.requests().size() > 0, true);
  EXPECT_EQ(StreamSession_ReconnectState(session), 0);
  EXPECT_EQ(StreamSession_MediaType(session), 2);
}

TEST_F(Failures, AudioRefusedAnswered1StopsAndReports11AfterTheClose) {
  dialogue.refuse("SETUP", 412);
  viewer.answer = [](const Report& r) { return r.type == 13 ? 1 : 0; };
  start(0, 3);
  ASSERT_TRUE(viewer.waitReport(11));
  const auto r = only(viewer, {13, 11, 0});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 13);
  EXPECT_EQ(r[0].info, 1);  // refused with 412
  EXPECT_EQ(r[1].type, 11);
  EXPECT_EQ(requests("SETUP").size(), 1u);
  EXPECT_EQ(StreamSession_ReconnectState(session), 0);
}

TEST_F(Failures, UdpRefusedWith420FallsBackToHttp) {
  dialogue.refuse("SETUP", 420);
  viewer.answer = [&](const Report& r) {
    if (r.type == 5) dialogue.refuse("SETUP", 0);
    return 0;
  };
  start(2, 3);
  ASSERT_TRUE(viewer.waitReport(2));
  const auto r = only(viewer, {5, 11, 0});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 5);
  EXPECT_EQ(r[0].info, 2);  // the transport it was on
  EXPECT_EQ(r[1].type, 0);
  EXPECT_EQ(r[1].setup.transport, 0);
  const auto setups = requests("SETUP");
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_NE(setups[0].find("Transport: UDP"), std::string::npos);
  EXPECT_NE(setups[1].find("Transport: HTTP"), std::string::npos);
  EXPECT_EQ(StreamSession_Transport(session), 0);
}

// A camera that refuses every SETUP: each fallback is taken once per start by the caller, then
// the session ends with the Part's reports; the next try is the viewer's, after its reconnection
// wait. Connections are counted on the virtual clock.
class RefusingCamera : public ClientTest {
 protected:
  void refusedEverySetup(int status, int32_t transport, int32_t report) {
    constexpr uint64_t kReconnectionWait = 15000;  // the viewer's default
    dialogue.setClock([] { return vorn::clock::nowMs(); });
    dialogue.refuse("SETUP", status);
    const uint64_t t0 = vorn::clock::nowMs();
    start(transport, 3);
    ASSERT_TRUE(waitReal([&] { return vorn::clock::nowMs() >= t0 + 5000; }));
    std::vector<uint64_t> times = dialogue.connectionTimes();
    const auto by5s = std::count_if(times.begin(), times.end(), [&](uint64_t t) { return t <= t0 + 5000; });
    // The start and its one fallback at most (a slow host may see the fallback later on the
    // pumped clock); a storm would be hundreds.
    ASSERT_LE(by5s, 2);
    ASSERT_TRUE(viewer.waitReport(11));
    ASSERT_EQ(dialogue.connectionTimes().size(), 2u);
    auto reports = only(viewer, {report, 11, 0});
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].type, report);
    EXPECT_EQ(reports[1].type, report);
    EXPECT_EQ(reports[2].type, 11);

    // The viewer's close follow-up: nothing more until its wait has passed, then one more round.
    const uint64_t closed = reports[2].atMs;
    ASSERT_TRUE(waitReal([&] { return vorn::clock::nowMs() >= closed + kReconnectionWait; }));
    EXPECT_EQ(dialogue.connectionTimes().size(), 2u);
    SessionParams p = controlParams(camera.port(), transport, 3, &viewer);
    ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
    ASSERT_EQ(StreamClient_StartSession(session), 0);
    ASSERT_TRUE(waitReal([&] { return viewer.all(11).size() == 2; }));
    times = dialogue.connectionTimes();
    ASSERT_EQ(times.size(), 4u);
    EXPECT_GE(times[2], closed + kReconnectionWait);
    EXPECT_EQ(only(viewer, {report, 11, 0}).size(), 6u);
    EXPECT_EQ(StreamSession_ReconnectState(session), 0);
  }
};

TEST_F(RefusingCamera, EveryAudioSetupRefusedIsAskedOnceWithVideoOnly) {
  refusedEverySetup(410, 0, 13);
  if (HasFatalFailure()) return;
  const auto setups = requests("SETUP");
  ASSERT_EQ(setups.size(), 4u);
  for (size_t i = 0; i < setups.size(); ++i)
    EXPECT_NE(setups[i].find(i % 2 ? "ChNo: vonly" : "ChNo: avboth"), std::string::npos) << i;
}

TEST_F(RefusingCamera, EveryUdpSetupRefusedIsAskedOnceOverHttp) {
  refusedEverySetup(420, 2, 5);
  if (HasFatalFailure()) return;
  const auto setups = requests("SETUP");
  ASSERT_EQ(setups.size(), 4u);
  for (size_t i = 0; i < setups.size(); ++i)
    EXPECT_NE(setups[i].find(i % 2 ? "Transport: HTTP" : "Transport: UDP"), std::string::npos) << i;
}

TEST_F(Failures, RefusalsAsReports) {
  // SETUP refused with 411: report 15, the session stays connected.
  dialogue.refuse("SETUP", 411);
  start(0, 2);
  ASSERT_TRUE(viewer.waitReport(15));
  EXPECT_FALSE(viewer.has(13));
  EXPECT_FALSE(viewer.has(11));
  // Talk-back SETUP refused with 412, 413, 414: report 22 with 3, 4, 5; talk-back can be asked again.
  ASSERT_EQ(StreamClient_StopSession(session), CONN_W_STOPPED);
  ASSERT_TRUE(viewer.waitReport(11));
  dialogue.refuse("SETUP", 0);
  ASSERT_EQ(StreamClient_StartSession(session), 0);
  ASSERT_TRUE(viewer.waitReport(2));
  for (int status : {412, 413, 414}) {
    dialogue.refuse("SETUP", status);
    ASSERT_EQ(StreamClient_StartTalk(session), 0);
    ASSERT_TRUE(waitReal([&] { return viewer.all(22).size() == static_cast<size_t>(status - 411); })) << status;
    EXPECT_EQ(viewer.all(22).back().info, status - 409);
    EXPECT_EQ(StreamClient_StopTalk(session), 0);
    EXPECT_EQ(StreamSession_Connection(session)->upState.load(), CHANNEL_IDLE);
  }
  EXPECT_FALSE(viewer.has(13));
  EXPECT_FALSE(viewer.has(17));
}

TEST_F(Failures, SilentCameraGivesTheIdleCloseAfter30s) {
  sc::MediaKnobs k;
  k.silence = true;
  camera.setKnobs(k);
  dialogue.setStream(5, 0);
  const uint64_t asked = vorn::clock::nowMs();
  const auto realStart = std::chrono::steady_clock::now();
  start(0, 2);
  ASSERT_TRUE(viewer.waitReport(2));
  ASSERT_TRUE(viewer.waitReport(11, 30000));
  const uint64_t ended = viewer.all(11).front().atMs;
  // The idle time runs from the media start, after the start was asked for; the fixture's pump
  // steps 10 ms.
  EXPECT_GE(ended - asked, 30000u);
  EXPECT_LT(ended - asked, vorn::testing::pumpedBound(40000, 10, realStart));
  EXPECT_FALSE(viewer.has(10));
}

TEST_F(Failures, APacketOfNoMediaKindIsDroppedAndTheStreamGoesOn) {
  camera.setVideo(sc::makeMjpegClip(dir.path().string(), 3, 176, 144));
  sc::MediaKnobs k;
  k.badKind = 0;
  camera.setKnobs(k);
  dialogue.setStream(3, 0);
  start(0, 2);
  ASSERT_TRUE(viewer.waitReport(2));
  const uint64_t streaming = viewer.all(2).front().atMs;
  ASSERT_TRUE(camera.waitStreamed(20000));
  ASSERT_TRUE(waitReal([&] { return viewer.got(0x7).size() == 3 || viewer.has(11); }, 20000));
  // Kind bits 3, from a stream the test starts.
  k.badKind = 3;
  camera.setKnobs(k);
  camera.startStreaming(3, 0);
  ASSERT_TRUE(camera.waitStreamed(20000));
  ASSERT_TRUE(waitReal([&] { return viewer.got(0x7).size() == 6 || viewer.has(11); }, 20000));
  const std::vector<sc::Bytes> sent = camera.framesSent(2);
  const std::vector<Frame> got = viewer.got(0x7);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    std::vector<uint8_t> same = got[i].bytes;
    same[9] = sent[i][9];  // the check byte
    EXPECT_TRUE(same == sent[i]) << i;
  }
  // Well before the media idle time (30 s): nothing waited for a buffer.
  EXPECT_LT(got.back().atMs - streaming, 30000u);
  EXPECT_FALSE(viewer.has(11));
  EXPECT_FALSE(viewer.has(10));
}

}  // namespace
}  // namespace vorn::control
