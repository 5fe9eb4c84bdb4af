// Connections of kinds 1 to 4 against the simulated older camera over loopback, on virtual time:
// the control dialogue and data sockets (kinds 3 and 4, the latter after the camera page), the
// plain HTTP stream (kind 2), the move to HTTP (kind 1), the intra request, closing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "../http_fixture.h"
#include "simcamera/older.h"
#include "vorn/control/connection.h"
#include "vorn/control/legacy.h"
#include "vorn/control/stream_client.h"
#include "vorn_testing/clock_pump.h"
#include "win/clock.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;
using vorn::testing::waitReal;

// Drives connections to older cameras through each of the kinds 1 to 4 and checks the order of
// their events and the media that arrives. Session lends 16 blocks to the connection, copies
// delivered packets and records event numbers; OlderKinds builds a connection whose kind follows
// from the parameters given to setUp. A test starts the connection, waits in real time for event 5
// (media ready) or 18 (closed), and then compares the records, taking the mutex where it reads
// them directly. The last test goes one layer higher, through a stream client with its own Reports
// record.
struct Session {
  std::mutex m;
  std::vector<std::pair<int32_t, intptr_t>> events;
  PageValues page{};
  ConnectionMedia media{};
  // blocks owns all the memory; free lists the ones not lent out at the moment.
  std::vector<MediaBuffer*> blocks, free;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> packets;

  Session() {
    for (int i = 0; i < 16; ++i) {
      MediaBuffer* b = nullptr;
      Block_Create(&b, sizeof(MediaPacketInfo), kPacketDataSize, kPacketTailSize);
      blocks.push_back(b);
      free.push_back(b);
    }
  }
  ~Session() {
    // Goes through blocks, not free, so lent blocks are released as well. The connection must be
    // finished with them by then.
    for (MediaBuffer*& b : blocks) Block_Destroy(&b);
  }
  static int32_t on(void* user, CameraConnection*, int32_t event, intptr_t info) {
    auto* s = static_cast<Session*>(user);
    std::lock_guard<std::mutex> g(s->m);
    // Page values and media are copied before the event is listed, all under one lock. A test that
    // sees event 22 or 5 therefore finds the matching record already filled.
    if (event == 22) s->page = *reinterpret_cast<const PageValues*>(info);
    if (event == 5) s->media = *reinterpret_cast<const ConnectionMedia*>(info);
    // The info pointer itself is not kept; 0 stands in its place.
    s->events.emplace_back(event, 0);
    return 0;
  }
  static int32_t get(void* user, int32_t, MediaBuffer** out) {
    auto* s = static_cast<Session*>(user);
    std::lock_guard<std::mutex> g(s->m);
    // Running dry is an ordinary answer here, not a test failure.
    if (s->free.empty()) return -1;
    *out = s->free.back();
    s->free.pop_back();
    return 0;
  }
  static int32_t deliver(void* user, int32_t kind, MediaBuffer* b) {
    auto* s = static_cast<Session*>(user);
    std::lock_guard<std::mutex> g(s->m);
    // A block without data was handed back unused: it returns to the free list but is not recorded
    // as a packet.
    if (b->data) s->packets.emplace_back(kind, std::vector<uint8_t>(b->data, b->data + b->length));
    s->free.push_back(b);
    return 0;
  }
  std::vector<int32_t> list() {
    std::lock_guard<std::mutex> g(m);
    std::vector<int32_t> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  bool has(int32_t event) {
    for (int32_t e : list())
      if (e == event) return true;
    return false;
  }
  size_t count(int32_t kind) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (auto& p : packets) n += p.first == kind ? 1 : 0;
    return n;
  }
};

class OlderKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera.start());
    const ConnectionManagerDesc d{kConnectionManagerVersion, 1};
    ASSERT_EQ(ConnectionManager_Create(&manager, &d), 0);
    ConnectionOptions o{};
    // The mask names the two fields filled in below; the others stay zero.
    o.mask = CONN_OPT_QSP_TIMEOUT | CONN_OPT_MEDIA_IDLE;
    o.qspTimeoutS = 5;
    o.mediaIdleS = 30;
    ASSERT_EQ(ConnectionManager_SetOptions(manager, &o), 0);
    connection = Connection_Create(manager);
    ASSERT_NE(connection, nullptr);
  }
  void TearDown() override {
    // The manager goes first, while the clock still moves and the camera still answers, so that
    // closing can finish.
    EXPECT_EQ(ConnectionManager_Destroy(&manager), 0);
    pump.reset();
    camera.stop();
  }
  // The kind follows from these arguments. For class 3, transport 2 gives kind 3 when a session id
  // and value are passed and kind 4 when both are 0, while transport 0 with an id gives kind 1.
  // Class 1 with transport 0 gives kind 2.
  int32_t setUp(int32_t deviceClass, int32_t transport, int32_t media, int32_t sid, uint16_t value, uint16_t port,
                const char* controlPath = "/cgi-bin/video.cgi") {
    ConnectionParams p{};
    p.host = "127.0.0.1";
    p.port = port;
    p.user = "admin";
    p.password = "admin";
    p.pagePath = "/main.html";
    p.controlPath = controlPath;
    p.extra = "";
    p.sessionId = sid;
    p.value16 = value;
    p.deviceClass = deviceClass;
    p.transport = transport;
    p.mediaType = media;
    p.audioCount = 1;
    // The offers point at members of the fixture, which outlive the connection.
    p.audioOffer = &g729;
    p.videoCount = 1;
    p.videoOffer = &mpeg4;
    p.onEvent = Session::on;
    p.eventUser = &session;
    p.getReceiveBuffer = Session::get;
    p.deliverReceived = Session::deliver;
    p.receiveUser = &session;
    return Connection_SetParams(manager, connection, &p);
  }
  std::string trace() {
    // The events in order, such as "22 3 23 5 ", for the message of a failed wait.
    std::string t;
    for (int32_t e : session.list()) t += std::to_string(e) + " ";
    return t;
  }
  void stopAndExpectClosed() {
    // Stop only begins the closing. Event 18 reports its end, and the state is checked after that
    // because it may not be idle earlier.
    EXPECT_EQ(Connection_Stop(manager, connection), CONN_W_STOPPED);
    ASSERT_TRUE(waitReal([&] { return session.has(18); }, 15000));
    EXPECT_EQ(connection->state.load(), CONN_IDLE);
  }

  vorn::clock::VirtualClock clock;
  std::unique_ptr<vorn::testing::ClockPump> pump = std::make_unique<vorn::testing::ClockPump>(10, 1);
  sc::OlderCamera camera;
  ConnectionManager* manager = nullptr;
  CameraConnection* connection = nullptr;
  Session session;
  // The first field is the codec bit: 512 for G.729 and 4 for MPEG-4.
  const CodecEntry g729{512, 0, 0, 0}, mpeg4{4, 0, 0, 0};
};

TEST_F(OlderKinds, Kind3ControlDialogueAndUdpMedia) {
  // Passing the session id and value directly spares the camera page, so the connection goes
  // straight to the control port.
  ASSERT_EQ(setUp(3, 2, 3, static_cast<int32_t>(camera.options().sid), 1, camera.controlPort()), 0);
  EXPECT_EQ(connection->kind, 3);
  ASSERT_EQ(Connection_Start(manager, connection), 0);
  EXPECT_EQ(connection->state.load(), CONN_STARTED_OLDER_PAGE);
  ASSERT_TRUE(waitReal([&] { return session.has(5); }, 10000));
  EXPECT_EQ(connection->state.load(), CONN_CONNECTED);
  ASSERT_TRUE(camera.waitMediaReady());
  {
    std::lock_guard<std::mutex> g(session.m);
    // The flags match the media type asked for: 3 is audio and video, while the kind 1 test asks
    // for 2 and gets video alone.
    EXPECT_EQ(session.media.flags, 3u);
    EXPECT_EQ(session.media.kind, 3);
    EXPECT_EQ(session.media.transport, 2);
    EXPECT_EQ(session.media.audioCodec, 512u);  // reply flags 0x12: G.729 and H.263
    // MPEG-4 (4) was offered, yet H.263 (2) is reported: the camera's reply decides, not the
    // offer.
    EXPECT_EQ(session.media.videoCodec, 2u);
  }
  EXPECT_TRUE(session.has(23));
  // The request: transport P, the codec bits of the offers.
  const auto messages = camera.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].type(), 1);
  // Byte 5 carries the transport letter; the kind 1 test finds R in the same place.
  EXPECT_EQ(messages[0].bytes[5], 'P');
  EXPECT_EQ(messages[0].bytes[8], LEGACY_AUDIO_G729 | LEGACY_VIDEO_MPEG4);
  // Media packets reach the session's buffers without their 8-byte header.
  const sc::Bytes header = sc::olderMediaHeader(true, 3, sc::CameraTime{}, 7);
  // 8 header bytes and 300 payload bytes go out, and the session must see the 300 alone.
  sc::Bytes video = header;
  video.insert(video.end(), 300, 0x42);
  ASSERT_TRUE(camera.sendPacket(2, video));
  ASSERT_TRUE(waitReal([&] { return session.count(2) == 1; }));
  {
    std::lock_guard<std::mutex> g(session.m);
    EXPECT_EQ(session.packets[0].second, std::vector<uint8_t>(300, 0x42));
  }
  // The intra request rides on the next keep-alive.
  const ConnectionCommand intra{1, {0, 0, 0}};
  // The 0 means only that the command was accepted, so the test has to watch the camera's messages
  // for a type 10 with 9 in byte 5.
  EXPECT_EQ(Connection_Command(manager, connection, &intra), 0);
  ASSERT_TRUE(waitReal([&] {
    for (const auto& m : camera.messages())
      if (m.type() == 10 && m.bytes[5] == 9) return true;
    return false;
  }));
  const ConnectionCommand where{2, {0, 0, 0}};
  // Command 2 needs a QSP connection and talk needs another kind; both are refused while the
  // connection stays up.
  EXPECT_EQ(Connection_Command(manager, connection, &where), CONN_E_NOT_QSP);
  EXPECT_EQ(Connection_StartTalk(manager, connection, 4), CONN_E_KIND);
  stopAndExpectClosed();
}

TEST_F(OlderKinds, Kind4ReadsTheCameraPageFirst) {
  // Session id and value are 0 and the port is the HTTP one, so the connection has to learn the
  // rest from the page.
  ASSERT_EQ(setUp(3, 2, 3, 0, 0, camera.httpPort()), 0);
  EXPECT_EQ(connection->kind, 4);
  ASSERT_EQ(Connection_Start(manager, connection), 0);
  ASSERT_TRUE(waitReal([&] { return session.has(5); }, 10000)) << trace();
  const auto events = session.list();
  // Page values, then the older protocol connected, then its ports and the media.
  std::vector<int32_t> order;
  // Other events may come in between; only these four have a fixed order here.
  for (int32_t e : events)
    if (e == 22 || e == 3 || e == 23 || e == 5) order.push_back(e);
  EXPECT_EQ(order, (std::vector<int32_t>{22, 3, 23, 5}));
  {
    std::lock_guard<std::mutex> g(session.m);
    EXPECT_STREQ(session.page.videoSize, "CIF");
    EXPECT_STREQ(session.page.language, "en");
    EXPECT_EQ(session.media.kind, 4);
  }
  // The page's values have replaced the parameters: the id was 0 and the port was the HTTP port.
  EXPECT_EQ(connection->sessionId, static_cast<int32_t>(camera.options().sid));
  EXPECT_EQ(connection->port, camera.controlPort());
  stopAndExpectClosed();
}

TEST_F(OlderKinds, Kind2PlainHttpStream) {
  ASSERT_EQ(setUp(1, 0, 2, 0, 0, camera.httpPort()), 0);
  EXPECT_EQ(connection->kind, 2);
  ASSERT_EQ(Connection_Start(manager, connection), 0);
  // Stop is not called: the connection closes by itself after the stream ends, so the test can
  // wait for 18 directly.
  ASSERT_TRUE(waitReal([&] { return session.has(18); }, 10000));
  std::vector<int32_t> order;
  for (int32_t e : session.list())
    if (e == 3 || e == 5 || e == 6 || e == 18) order.push_back(e);
  EXPECT_EQ(order, (std::vector<int32_t>{3, 5, 6, 18})) << trace();
  std::lock_guard<std::mutex> g(session.m);
  EXPECT_EQ(session.media.kind, 2);
  EXPECT_EQ(session.media.videoCodec, 1u);  // class 1 streams JPEG alone
}

TEST_F(OlderKinds, Kind1MovesTheMediaToHttp) {
  ASSERT_EQ(setUp(3, 0, 2, static_cast<int32_t>(camera.options().sid), 1, camera.controlPort()), 0);
  EXPECT_EQ(connection->kind, 1);
  ASSERT_EQ(Connection_Start(manager, connection), 0);
  // Kinds 1 and 3 use the same control port but start in different states.
  EXPECT_EQ(connection->state.load(), CONN_STARTED_OLDER);
  ASSERT_TRUE(waitReal([&] { return session.has(5); }, 10000));
  const auto messages = camera.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].bytes[5], 'R');
  // The control dialogue comes first, and the media then travel over HTTP instead of a data
  // socket.
  EXPECT_EQ(connection->movedToHttp.load(), 1);
  {
    std::lock_guard<std::mutex> g(session.m);
    EXPECT_EQ(session.media.flags, 2u);
    EXPECT_EQ(session.media.kind, 1);
  }
  // As with kind 2, the closing comes without a call to Stop.
  ASSERT_TRUE(waitReal([&] { return session.has(18); }, 15000));
}

TEST_F(OlderKinds, PageWithoutRemotePortGives17) {
  // The page gives an id and a video size but no remote port. The literal puts a backslash before
  // each quote in the bytes sent.
  const std::string page = "<html>RemoteID VALUE=\\\"4242\\\"> VSize VALUE=\\\"CIF\\\"></html>";
  testing::RawServer server("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + page);
  ASSERT_EQ(setUp(3, 2, 3, 0, 0, server.port()), 0);
  ASSERT_EQ(Connection_Start(manager, connection), 0);
  ASSERT_TRUE(waitReal([&] { return session.has(18); }, 10000)) << trace();
  std::vector<int32_t> order;
  for (int32_t e : session.list())
    if (e == 17 || e == 22 || e == 3 || e == 18) order.push_back(e);
  // Neither 22 nor 3 appears: without a port no page values are reported and no control connection
  // is made.
  EXPECT_EQ(order, (std::vector<int32_t>{17, 18}));
  // Shows that the page was really requested, so event 17 comes from its contents and not from a
  // failed connection.
  EXPECT_NE(server.received().find("GET /main.html HTTP/1.0"), std::string::npos);
}

TEST_F(OlderKinds, RefusedControlPortReports19) {
  ASSERT_EQ(setUp(3, 2, 3, 5, 1, 1), 0);  // nothing listens on port 1
  ASSERT_EQ(Connection_Start(manager, connection), 0);
  // The failure is reported as 19, and the connection still has to finish with 18 although it was
  // never up.
  ASSERT_TRUE(waitReal([&] { return session.has(19); }, 15000));
  ASSERT_TRUE(waitReal([&] { return session.has(18); }, 15000));
}

// A session for an older camera (device class 3): set up without frame builders, its packets
// go back to the free queue and no frame is delivered.
struct Reports {
  std::mutex m;
  std::vector<int32_t> types;
  SetupRecord setup{};
  std::atomic<int> frames{0};
  static int32_t status(void* user, int32_t type, intptr_t info, intptr_t) {
    auto* r = static_cast<Reports*>(user);
    std::lock_guard<std::mutex> g(r->m);
    r->types.push_back(type);
    // Only type 0 has a setup record behind info; reading it for another type would misuse the
    // pointer. The copy shares the lock with the type list, so a reader sees both together.
    if (type == 0) r->setup = *reinterpret_cast<const SetupRecord*>(info);
    return 0;
  }
  static int32_t frame(FrameRecord*, void* user) {
    // Counted without the mutex, which is why frames is atomic.
    ++static_cast<Reports*>(user)->frames;
    return 0;
  }
  bool has(int32_t t) {
    std::lock_guard<std::mutex> g(m);
    for (int32_t x : types)
      if (x == t) return true;
    return false;
  }
};

TEST_F(OlderKinds, SessionOfAnOlderCameraReturnsItsPackets) {
  Reports reports;
  StreamClient* client = nullptr;
  ASSERT_EQ(StreamClient_Create(&client, 1, Reports::status, Reports::frame, 0x307, 0, kStreamClientVersion), 0);
  StreamSession* s = nullptr;
  ASSERT_EQ(StreamClient_CreateSession(client, &s), 0);
  SessionParams p{};
  // The HTTP port makes the session start from the camera page, which supplies the size and
  // language checked below.
  p.port = camera.httpPort();
  p.transport = 2;
  p.mediaType = 3;
  p.statusUser = p.frameUser = &reports;
  std::strcpy(p.model, "KX3190");
  std::strcpy(p.host, "127.0.0.1");
  p.options = 0x0618;
  ASSERT_EQ(StreamClient_SetSessionParams(s, &p), 0);
  EXPECT_EQ(StreamSession_DeviceClass(s), 3);
  ASSERT_EQ(StreamClient_StartSession(s), 0);
  ASSERT_TRUE(waitReal([&] { return reports.has(2); }, 10000));
  {
    std::lock_guard<std::mutex> g(reports.m);
    EXPECT_EQ(reports.setup.width, 352);  // the page's "CIF" for class 3
    EXPECT_EQ(reports.setup.height, 288);
    EXPECT_STREQ(reports.setup.language, "en");
  }
  EXPECT_STREQ(StreamSession_VideoSize(s), "CIF");
  ASSERT_TRUE(camera.waitMediaReady());
  sc::Bytes video = sc::olderMediaHeader(true, 0, sc::CameraTime{}, 0);
  video.insert(video.end(), 300, 0x42);
  // The receiver keeps one block lent for its next packet; every other block comes back.
  for (uint16_t i = 0; i < 50; ++i) {
    // Bytes 6 and 7 of the header number the packets, high byte first: packet 49 gets 00 31.
    video[6] = static_cast<uint8_t>(i >> 8);
    video[7] = static_cast<uint8_t>(i);
    ASSERT_TRUE(camera.sendPacket(2, video));
    // Pausing after each ten packets keeps a burst well below the number of free blocks, so a
    // shortage cannot hide a block that failed to return.
    if (i % 10 == 9) {
      ASSERT_TRUE(waitReal([&] { return StreamSession_FreeBlocks(s, 2) >= 19; })) << i;
    }
  }
  auto* media = static_cast<LegacyMedia*>(StreamSession_Connection(s)->olderMedia);
  // 50 packets of 300 bytes make 15000. The 8-byte headers are not counted, and a lost packet
  // would leave the total short.
  ASSERT_TRUE(waitReal([&] { return LegacyMedia_GetByteCount(media, 1) == 50u * 300u; }));
  // Waited for again because the byte count may be complete before the last block is back.
  ASSERT_TRUE(waitReal([&] { return StreamSession_FreeBlocks(s, 2) >= 19; }));
  // Checked only after all packets are through, since a zero before that would prove nothing.
  EXPECT_EQ(reports.frames.load(), 0);
  // The session goes before the client that created it.
  EXPECT_EQ(StreamClient_DestroySession(client, &s), 0);
  EXPECT_EQ(StreamClient_Destroy(&client), 0);
}

}  // namespace
}  // namespace vorn::control
