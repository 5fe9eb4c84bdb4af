// The QSP control connection against the simulated camera's QSP dialogue over loopback, on
// virtual time: request texts, the channel flows over UDP and tunnels, refusals, failures,
// the keep-alive loss report and the loss window.
#include "vorn/control/qsp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "channel_fixture.h"
#include "simcamera/qsp.h"
#include "vorn/control/frame_builder.h"
#include "vorn/control/media_channel.h"
#include "vorn_testing/clock_pump.h"
#include "win/clock.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;
using vorn::testing::waitReal;

// Collects what the connection reports through its callback. The callback can run on the
// connection's own thread while the test reads, so the vectors share one mutex. events and
// startedAt grow together, one entry per event; the payload vectors grow only with their own kind
// of event.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<int32_t, intptr_t>> events;
  std::vector<QspNegotiated> negotiated;
  std::vector<QspAlert> alerts;
  std::vector<std::string> texts;
  std::vector<bool> startedAt;  // was the connection started when the event came
  // Returned to the connection for QSP_EVENT_NEED_TUNNEL; other events get 0. Atomic, because on()
  // reads it while the test's thread may set it.
  std::atomic<int32_t> tunnelAnswer{0};
  // A second copy of the fixture's handle. While it is null, on() notes false in startedAt instead
  // of asking a connection that does not exist.
  QspControl* control = nullptr;

  // For three kinds of event the value is a pointer to a payload. It is copied here, during the
  // call, and 0 is kept in its place, so events holds plain numbers and wait(event, 0) matches
  // those kinds as well.
  static int32_t on(void* user, int32_t event, intptr_t value) {
    auto* r = static_cast<Recorder*>(user);
    // Held from the payload's copy to the event's entry. A test that has seen an event through
    // count() or has() can therefore count on its payload, such as texts[0], being there.
    std::lock_guard<std::mutex> g(r->mutex);
    intptr_t kept = value;
    if (event == QSP_EVENT_NEGOTIATED) {
      r->negotiated.push_back(*reinterpret_cast<const QspNegotiated*>(value));
      kept = 0;
    } else if (event == QSP_EVENT_ALERT) {
      r->alerts.push_back(*reinterpret_cast<const QspAlert*>(value));
      kept = 0;
    } else if (event == QSP_EVENT_LOCATION) {
      r->texts.emplace_back(reinterpret_cast<const char*>(value));
      kept = 0;
    }
    r->events.emplace_back(event, kept);
    // Asked inside the callback, not later by the test: this tells whether the connection had
    // already been dropped at the moment it reported the event.
    r->startedAt.push_back(r->control && QspControl_IsStarted(r->control));
    return event == QSP_EVENT_NEED_TUNNEL ? r->tunnelAnswer.load() : 0;
  }
  int count(int32_t event) {
    std::lock_guard<std::mutex> g(mutex);
    int n = 0;
    for (auto& e : events) n += e.first == event ? 1 : 0;
    return n;
  }
  bool has(int32_t event, intptr_t value) {
    std::lock_guard<std::mutex> g(mutex);
    for (auto& e : events)
      if (e.first == event && e.second == value) return true;
    return false;
  }
  // A value of -1 stands for any value, so an event carrying -1 itself cannot be singled out. The
  // mutex is not recursive and count() and has() take it, so a caller must not hold it here.
  bool wait(int32_t event, intptr_t value = -1) {
    return waitReal([&] { return value == -1 ? count(event) > 0 : has(event, value); });
  }
  // Forgets earlier steps, since wait() also accepts an event that came long ago. The tunnel
  // answer and the connection's handle stay.
  void clear() {
    std::lock_guard<std::mutex> g(mutex);
    events.clear();
    negotiated.clear();
    alerts.clear();
    texts.clear();
    startedAt.clear();
  }
};

// The first number is the codec: 512 goes out as "audio/g729", and 1 below as "video/jpeg". The
// second is a bit rate, and 0 leaves it out of the text; with 8000 the entry reads
// "audio/g729;bitrate=8000".
const CodecEntry kG729{512, 0, 0, 0};
const CodecEntry kJpeg{1, 0, 0, 0};

// Joins a connection under test to a simulated camera on real loopback sockets, while the
// connection's waits run on a virtual clock that the pump moves. SetUp only creates the
// connection. A test calls connect() to start it, describes a channel with downstream() or
// upstream(), and then opens channel 0 or 1. Results are read in three places: the recorder's
// events, the channel's state and the request texts that reached the camera.
class QspControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialogue.attach(camera);
    ASSERT_TRUE(camera.start());
    const QspControlDesc d{kQspControlVersion, 0, 0, &recorder, Recorder::on};
    ASSERT_EQ(QspControl_Create(&control, &d), 0);
    recorder.control = control;
  }
  void TearDown() override {
    pump.reset();  // the worker ends on a standing clock
    // Still null when SetUp failed before creating it; GoogleTest runs TearDown in that case too.
    if (control) {
      EXPECT_EQ(QspControl_Destroy(&control), 0);
    }
    // Cleared only after Destroy, which still reports the worker's end through the recorder.
    // Destroy nulls the fixture's pointer, not this copy.
    recorder.control = nullptr;
    camera.stop();
  }
  // Opens the control tunnel, waits until the camera has taken it and hands the socket to the
  // connection with the camera's session id. From Start on the socket belongs to the connection,
  // so it is not closed here. A failed ASSERT leaves only this helper, not the test that called
  // it.
  void connect() {
    const win::SOCKET s = testing::openTunnel(camera.port(), "/cgi-bin/control.cgi");
    ASSERT_NE(s, win::INVALID_SOCKET);
    // The camera's count runs on through the test, so a second connect() has to wait for 2;
    // waiting for 1 would be met by the earlier connection.
    ASSERT_TRUE(dialogue.waitConnected(++connections));
    ASSERT_EQ(QspControl_Start(control, s, camera.options().sid), 0);
  }
  // Describes channel 0. Sets 0 to 3 mean none, audio, video and both; transport 2 is UDP and 0
  // the HTTP tunnel. A null list goes in with a count of 0. The options outlast a connection:
  // tests set them before connect(), or once for several connections.
  void downstream(int32_t set, int32_t transport, const CodecEntry* audio = &kG729, const CodecEntry* video = &kJpeg) {
    QspOptions o{};
    o.mask = QSP_OPT_CHANNEL | QSP_OPT_SERVER;
    // Opening the channel over UDP without a server address gives QSP_E_NO_SERVER, so
    // QSP_OPT_SERVER is part of the mask.
    o.serverAddress = win::htonl(win::INADDR_LOOPBACK);
    o.direction = 0;
    o.transport = transport;
    o.channelSet = set;
    o.audioList = audio;
    o.audioCount = audio ? 1 : 0;
    o.videoList = video;
    o.videoCount = video ? 1 : 0;
    ASSERT_EQ(QspControl_SetOptions(control, &o), 0);
  }
  // Describes channel 1 by the codecs it offers to send. An upstream without a list is refused
  // with QSP_E_PARAMS.
  void upstream(const CodecEntry* list, uint32_t n) {
    QspOptions o{};
    o.mask = QSP_OPT_CHANNEL;
    o.direction = 1;
    o.audioList = list;
    o.audioCount = n;
    ASSERT_EQ(QspControl_SetOptions(control, &o), 0);
  }
  // Waits for a channel state. In these tests 0 is idle, 1 waits for the SETUP reply, 2 for
  // MEDIA_CH_ACK, 7 for the tunnel socket, and 4 is streaming. Polling can miss a state that
  // passes quickly, so tests that look for 1 or 2 keep the camera silent or hold back its
  // acknowledgement.
  bool state(int32_t ch, int32_t s) {
    return waitReal([&] { return QspControl_ChannelState(control, ch) == s; });
  }
  // The newest request of that method, or an empty string if there was none. It does not wait:
  // first make sure the request has arrived, by waitMethod() or by a state that only the camera's
  // reply can bring.
  std::string last(const std::string& method) {
    std::string t;
    for (const sc::QspMessage& m : dialogue.requests())
      if (m.method == method) t = m.text;
    return t;
  }
  // Opens the media tunnel for a channel. The test closes the socket itself, even after
  // QspControl_ChannelSocket has accepted it.
  win::SOCKET tunnel(int32_t ch) {
    return testing::openTunnel(camera.port(), ch == 1 ? "/cgi-bin/upstream.cgi" : "/cgi-bin/downstream.cgi");
  }

  // Declared first, so the virtual clock exists before the pump, the camera and the recorder, and
  // is destroyed after them.
  vorn::clock::VirtualClock clock;
  // Moves the clock by 10 virtual ms per real ms or so. A reply time-out of 5 s then passes in
  // about half a second.
  std::unique_ptr<vorn::testing::ClockPump> pump = std::make_unique<vorn::testing::ClockPump>(10, 1);
  sc::Camera camera;
  sc::QspDialogue dialogue;
  Recorder recorder;
  QspControl* control = nullptr;
  size_t connections = 0;
};

TEST_F(QspControlTest, SetupTextsForEachChannelSetAndTransport) {
  struct Case {
    int32_t set, transport;
    const char* lines;
  };
  const Case cases[] = {
      {3, 2, "ChNo: avboth\r\nAccept: audio/g729,video/jpeg,\r\nTransport: UDP\r\n"},
      {1, 2, "ChNo: aonly\r\nAccept: audio/g729,\r\nTransport: UDP\r\n"},
      {2, 2, "ChNo: vonly\r\nAccept: video/jpeg,\r\nTransport: UDP\r\n"},
      {0, 2, "ChNo: none\r\nTransport: UDP\r\n"},
      {3, 0, "ChNo: avboth\r\nAccept: audio/g729,video/jpeg,\r\nTransport: HTTP\r\n"},
      {1, 0, "ChNo: aonly\r\nAccept: audio/g729,\r\nTransport: HTTP\r\n"},
      {2, 0, "ChNo: vonly\r\nAccept: video/jpeg,\r\nTransport: HTTP\r\n"},
      {0, 0, "ChNo: none\r\nTransport: HTTP\r\n"},
  };
  // With no reply to SETUP the channel stays in state 1, where its text can be compared and the
  // channel closed again.
  dialogue.setSilent(true);
  connect();
  int n = 0;
  for (const Case& c : cases) {
    downstream(c.set, c.transport);
    ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
    ASSERT_TRUE(dialogue.waitMethod("SETUP", static_cast<size_t>(++n)));
    // CLOSE_STREAM counts too: 1, 3, 5, ...
    EXPECT_EQ(last("SETUP"), "SETUP QSP/1.0 \r\nCSeq: " + std::to_string(2 * n - 1) + "\r\nChDir: downstream\r\n" + c.lines + "\r\n")
        << c.set << " " << c.transport;
    // The length sent along with a request is that of its whole text, closing empty line included.
    // back() is still the SETUP here, because the round's CLOSE_STREAM goes out further down.
    EXPECT_EQ(dialogue.requests().back().lengthField, last("SETUP").size());
    ASSERT_TRUE(state(0, 1));
    ASSERT_EQ(QspControl_CloseChannel(control, 0), 0);  // CLOSE_STREAM, state 0 at once
    ASSERT_TRUE(state(0, 0));
  }
}

// Takes channel 0 through a full stream, then closes it from two different states, and last closes
// the connection. The CSeq numbers run on through all of it, so an added or dropped request
// changes the texts expected further down.
TEST_F(QspControlTest, DownstreamOverUdpStartsStopsAndCloses) {
  connect();
  downstream(3, 2);
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  ASSERT_TRUE(state(0, 4));
  // Three big-endian SIDs reached each UDP port.
  EXPECT_TRUE(camera.waitPunched(1));
  EXPECT_TRUE(camera.waitPunched(2));
  // Over UDP the connection makes its own sockets, so the test is not asked for a tunnel.
  EXPECT_EQ(recorder.count(QSP_EVENT_NEED_TUNNEL), 0);
  EXPECT_TRUE(recorder.has(QSP_EVENT_STARTED, 0));
  uint16_t ap = 0, vp = 0;
  QspControl_GetUdpPorts(control, &ap, &vp);
  EXPECT_EQ(ap, camera.udpPort(1));
  EXPECT_EQ(vp, camera.udpPort(2));
  {
    // The scope ends the lock before the next wait, which takes the same mutex.
    std::lock_guard<std::mutex> g(recorder.mutex);
    ASSERT_EQ(recorder.negotiated.size(), 1u);
    const QspNegotiated& n = recorder.negotiated[0];
    EXPECT_EQ(n.channel, 0);
    EXPECT_EQ(n.transport, 2);
    EXPECT_EQ(n.setOrFlag, 3);
    // first holds the audio codec and second the video codec the two sides settled on: 512 for
    // G.729 and 1 for JPEG.
    EXPECT_EQ(n.first[0], 512u);
    EXPECT_EQ(n.second[0], 1u);
    EXPECT_NE(n.audioSocket, win::INVALID_SOCKET);
    EXPECT_NE(n.videoSocket, win::INVALID_SOCKET);
    // Event 3 comes before START_STREAM, event 4 after its reply.
    std::vector<int32_t> order;
    for (auto& e : recorder.events) order.push_back(e.first);
    EXPECT_EQ(order, (std::vector<int32_t>{QSP_EVENT_NEGOTIATED, QSP_EVENT_STARTED}));
  }
  // SETUP carried 1, MEDIA_CH_ACK 2 (SETUP's + 1), START_STREAM counts on to 3.
  EXPECT_EQ(last("START_STREAM"), "START_STREAM QSP/1.0 \r\nSession: 7000\r\nCSeq: 3\r\nChDir: downstream\r\n\r\n");

  EXPECT_EQ(QspControl_CloseChannel(control, 0), 0);  // streaming: STOP_STREAM
  ASSERT_TRUE(recorder.wait(QSP_EVENT_STOPPED, 0));
  // Read without waiting: the channel must already be idle when the stop is reported.
  EXPECT_EQ(QspControl_ChannelState(control, 0), 0);
  EXPECT_EQ(last("STOP_STREAM"), "STOP_STREAM QSP/1.0 \r\nSession: 7000\r\nCSeq: 4\r\nChDir: downstream\r\n\r\n");

  // CLOSE_STREAM from a waiting state sets 0 at once.
  dialogue.setMediaAckOrder(sc::MediaAckOrder::kHeld);
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  ASSERT_TRUE(state(0, 2));
  // A channel that is still being set up counts as open, so a second open is refused and the first
  // goes on.
  EXPECT_EQ(QspControl_OpenChannel(control, 0), QSP_E_BUSY);
  EXPECT_EQ(QspControl_CloseChannel(control, 0), 0);
  ASSERT_TRUE(dialogue.waitMethod("CLOSE_STREAM"));
  EXPECT_EQ(QspControl_ChannelState(control, 0), 0);
  // The second SETUP took 5 and the awaited MEDIA_CH_ACK has 6 reserved, which makes this 7. A
  // channel closed before the SETUP reply reserves nothing, and its CLOSE_STREAM follows the SETUP
  // directly, as 2 follows 1.
  EXPECT_EQ(last("CLOSE_STREAM"), "CLOSE_STREAM QSP/1.0 \r\nSession: 7000\r\nCSeq: 7\r\nChDir: downstream\r\n\r\n");
  dialogue.releaseMediaAck();  // a late MEDIA_CH_ACK finds channel 0 idle: nothing happens
  EXPECT_EQ(QspControl_CloseChannel(control, 0), QSP_W_IDLE_CHANNEL);
  EXPECT_EQ(QspControl_Close(control), 0);
  EXPECT_TRUE(dialogue.waitMethod("CLOSE"));
  EXPECT_EQ(last("CLOSE"), "CLOSE QSP/1.0 \r\n\r\n");
  EXPECT_EQ(QspControl_Close(control), QSP_W_NOT_STARTED);
}

// The camera's acknowledgement comes first and the socket second: START_STREAM must wait for both.
// The next test covers the opposite order.
TEST_F(QspControlTest, MediaAckBeforeTheTunnelSocketWaitsInState7) {
  connect();
  downstream(2, 0);
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  ASSERT_TRUE(recorder.wait(QSP_EVENT_NEED_TUNNEL, 0));
  ASSERT_TRUE(state(0, 7));
  // Passing means that nothing came within 100 ms. Without a socket the stream must not be
  // started.
  EXPECT_EQ(dialogue.waitMethod("START_STREAM", 1, 100), false);
  const win::SOCKET s = tunnel(0);
  ASSERT_NE(s, win::INVALID_SOCKET);
  EXPECT_EQ(QspControl_ChannelSocket(control, 0, s), 0);
  ASSERT_TRUE(state(0, 4));
  EXPECT_TRUE(recorder.wait(QSP_EVENT_STARTED, 0));  // reported on the connection's thread
  EXPECT_EQ(QspControl_ChannelSocket(control, 0, s), -1);  // streaming: refused
  win::closesocket(s);
}

TEST_F(QspControlTest, MediaAckAfterTheTunnelSocketStartsAtOnce) {
  dialogue.setMediaAckOrder(sc::MediaAckOrder::kHeld);
  connect();
  downstream(3, 0);
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  ASSERT_TRUE(recorder.wait(QSP_EVENT_NEED_TUNNEL, 0));
  // The tunnel is asked for on the SETUP reply, before MEDIA_CH_ACK, so the request for it has
  // come while the channel is still in state 2.
  ASSERT_TRUE(state(0, 2));
  const win::SOCKET s = tunnel(0);
  ASSERT_NE(s, win::INVALID_SOCKET);
  EXPECT_EQ(QspControl_ChannelSocket(control, 0, s), 0);  // stored only
  EXPECT_EQ(dialogue.waitMethod("START_STREAM", 1, 100), false);
  dialogue.releaseMediaAck();
  ASSERT_TRUE(state(0, 4));
  {
    std::lock_guard<std::mutex> g(recorder.mutex);
    ASSERT_EQ(recorder.negotiated.size(), 1u);
    EXPECT_EQ(recorder.negotiated[0].transport, 0);
    // Over the tunnel no UDP sockets are made; the media socket is the one the test handed in.
    EXPECT_EQ(recorder.negotiated[0].audioSocket, win::INVALID_SOCKET);
  }
  win::closesocket(s);
}

// For an upstream the camera picks from the offered codecs and the connection answers with a
// SETUP_ACK of its own: 200 if the choice was on offer, 430 if not. The CSeq runs as in a
// downstream: SETUP 1, MEDIA_CH_ACK 2, START_STREAM 3. SETUP_ACK repeats the 1.
TEST_F(QspControlTest, UpstreamSetupAnsweredWith200And430) {
  const CodecEntry talk[] = {{512, 8000, 0, 0}};
  connect();
  upstream(talk, 1);
  ASSERT_EQ(QspControl_OpenChannel(control, 1), 0);
  ASSERT_TRUE(recorder.wait(QSP_EVENT_NEED_TUNNEL, 1));
  EXPECT_EQ(last("SETUP"), "SETUP QSP/1.0 \r\nCSeq: 1\r\nChDir: upstream\r\nSubmit: audio/g729;bitrate=8000,\r\n\r\n");
  ASSERT_TRUE(dialogue.waitMethod("SETUP_ACK"));
  EXPECT_EQ(last("SETUP_ACK"),
            "SETUP_ACK  QSP/1.0  200\r\nSession: 7001\r\nCSeq: 1\r\nSubmit: audio/g729;bitrate=8000,\r\n\r\n");
  ASSERT_TRUE(state(1, 7));
  const win::SOCKET s = tunnel(1);
  ASSERT_NE(s, win::INVALID_SOCKET);
  EXPECT_EQ(QspControl_ChannelSocket(control, 1, s), 0);
  ASSERT_TRUE(state(1, 4));
  EXPECT_EQ(last("START_STREAM"), "START_STREAM QSP/1.0 \r\nSession: 7001\r\nCSeq: 3\r\nChDir: upstream\r\n\r\n");
  {
    std::lock_guard<std::mutex> g(recorder.mutex);
    ASSERT_EQ(recorder.negotiated.size(), 1u);
    EXPECT_EQ(recorder.negotiated[0].channel, 1);
    EXPECT_EQ(recorder.negotiated[0].setOrFlag, 1);
    EXPECT_EQ(recorder.negotiated[0].first[0], 512u);
    EXPECT_EQ(recorder.negotiated[0].first[1], 8000u);
  }
  win::closesocket(s);
  ASSERT_EQ(QspControl_CloseChannel(control, 1), 0);
  ASSERT_TRUE(recorder.wait(QSP_EVENT_STOPPED, 1));

  // The camera names G.722.1 while only G.729 was offered.
  dialogue.setChoice(1, "audio/g7221,");
  // Needed for the last check below: the first half of the test has already recorded a
  // QSP_EVENT_NEED_TUNNEL.
  recorder.clear();
  ASSERT_EQ(QspControl_OpenChannel(control, 1), 0);
  ASSERT_TRUE(recorder.wait(QSP_EVENT_CODEC, 1));
  ASSERT_TRUE(dialogue.waitMethod("SETUP_ACK", 2));
  EXPECT_EQ(last("SETUP_ACK"), "SETUP_ACK  QSP/1.0  430\r\n\r\n");
  EXPECT_EQ(QspControl_ChannelState(control, 1), 0);
  EXPECT_EQ(recorder.count(QSP_EVENT_NEED_TUNNEL), 0);
}

TEST_F(QspControlTest, StaleCseqOrSessionChangesNothing) {
  dialogue.setMediaAckOrder(sc::MediaAckOrder::kHeld);
  connect();
  downstream(2, 2);
  dialogue.staleNext(1, 0);
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  ASSERT_TRUE(dialogue.waitMethod("SETUP"));
  // The SETUP reply's CSeq is off by one: ignored, the channel waits on until the time-out.
  vorn::testing::waitReal([] { return false; }, 200);
  // The 200 real ms are about 2 s on the pumped clock. That must stay below the reply time-out, or
  // the state would be 0 by now.
  EXPECT_EQ(QspControl_ChannelState(control, 0), 1);
  EXPECT_EQ(recorder.count(QSP_EVENT_NEED_TUNNEL) + recorder.count(QSP_EVENT_UNEXPECTED), 0);
  ASSERT_TRUE(recorder.wait(QSP_EVENT_TIMEOUT));
  dialogue.releaseMediaAck();  // to the closed connection
  recorder.clear();
  // The MEDIA_CH_ACK with the right CSeq but another session.
  connect();
  // The options set at the start still hold on the new connection, so channel 0 opens without
  // another downstream().
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  ASSERT_TRUE(state(0, 2));
  // The first number shifts the CSeq of the camera's next reply and the second its session. Here
  // only the session is wrong, and that alone must make the connection ignore the message.
  dialogue.staleNext(0, 5);
  dialogue.releaseMediaAck();
  vorn::testing::waitReal([] { return false; }, 200);
  EXPECT_EQ(QspControl_ChannelState(control, 0), 2);
  EXPECT_EQ(recorder.count(QSP_EVENT_NEGOTIATED), 0);
}

// Each row has the camera refuse one step with a status and names the event that must follow.
// Event 18 serves the statuses without one of their own, such as 499 and 404, and the 5xx ones. In
// these rows a 5xx also drops the connection, while a 4xx leaves it started with the channel idle.
TEST_F(QspControlTest, RefusalsGiveTheirEventsAndStateZero) {
  struct Case {
    const char* step;
    int status;
    int32_t event;
    intptr_t value;
    bool dropped;
  };
  const Case cases[] = {
      {"SETUP", 400, 23, 0, false},   {"SETUP", 401, 22, 0, false},   {"SETUP", 402, 24, 0, false},
      {"SETUP", 410, 6, 0, false},    {"SETUP", 411, 10, 0, false},   {"SETUP", 412, 7, 0, false},
      {"SETUP", 413, 8, 0, false},    {"SETUP", 414, 9, 0, false},    {"SETUP", 420, 13, 0, false},
      {"SETUP", 430, 11, 0, false},   {"SETUP", 431, 12, 0, false},   {"SETUP", 499, 18, 0, false},
      {"SETUP", 500, 18, 0, true},    {"SETUP", 501, 18, 0, true},    {"MEDIA_CH_ACK", 421, 16, 0, false},
      {"MEDIA_CH_ACK", 422, 15, 0, false}, {"MEDIA_CH_ACK", 440, 19, 0, false}, {"MEDIA_CH_ACK", 404, 18, 0, false},
      {"MEDIA_CH_ACK", 500, 18, 0, true},  {"START_STREAM", 403, 20, 0, false}, {"START_STREAM", 501, 18, 0, true},
      {"STOP_STREAM", 500, 18, 0, true},
  };
  downstream(2, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.status));
    // Only a row that dropped the connection makes a new one necessary.
    if (!QspControl_IsStarted(control)) connect();
    // Neighbouring rows can expect the same event: SETUP with 499, 500 and 501 all give 18, and an
    // old entry would satisfy the wait.
    recorder.clear();
    dialogue.refuse(c.step, c.status);
    ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
    // This request goes out only when a streaming channel is closed. The other steps are refused
    // while the channel is opening.
    if (std::string(c.step) == "STOP_STREAM") {
      ASSERT_TRUE(state(0, 4));
      ASSERT_EQ(QspControl_CloseChannel(control, 0), 0);
    }
    ASSERT_TRUE(recorder.wait(c.event, c.value));
    EXPECT_TRUE(state(0, 0));
    EXPECT_EQ(QspControl_IsStarted(control), !c.dropped);
    // Status 0 takes the refusal back. Otherwise a later row meant for MEDIA_CH_ACK would already
    // fail at its SETUP.
    dialogue.refuse(c.step, 0);
  }
}

TEST_F(QspControlTest, RepliesOf1023BytesAreReadAnd1024Dropped) {
  connect();
  const std::string head = "GET_LOCATION_ACK QSP/1.0 200\r\nLocation: ";
  // Pads the message to exactly 1023 bytes: the head is 40 and the closing line ends are 4, which
  // leaves 979 for the location.
  const std::string text = head + std::string(1023 - head.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(text.size(), 1023u);
  ASSERT_TRUE(dialogue.sendText(text));
  ASSERT_TRUE(recorder.wait(QSP_EVENT_LOCATION));
  EXPECT_EQ(recorder.texts[0].size(), 1023 - head.size() - 4);
  ASSERT_TRUE(dialogue.sendText(text + " "));
  // One byte more, 1024 in all, ends the connection: it is reported as QSP_EVENT_STATUS, and the
  // connection is already stopped when the event comes.
  ASSERT_TRUE(recorder.wait(QSP_EVENT_STATUS, 0));
  EXPECT_FALSE(QspControl_IsStarted(control));
  EXPECT_FALSE(recorder.startedAt.back());
  EXPECT_TRUE(dialogue.waitClosed());
}

TEST_F(QspControlTest, SilenceTimesOutAfterTheReplyTimeOut) {
  QspOptions o{};
  o.mask = QSP_OPT_TIMEOUT;
  o.replyTimeoutMs = 5000;
  ASSERT_EQ(QspControl_SetOptions(control, &o), 0);
  dialogue.setSilent(true);
  connect();
  downstream(1, 0);
  const uint64_t start = vorn::clock::nowMs();
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  ASSERT_TRUE(recorder.wait(QSP_EVENT_TIMEOUT, 0));
  // Only a lower bound: the pump keeps moving the clock while the worker notices the time-out and
  // the test sees the event.
  EXPECT_GE(vorn::clock::nowMs() - start, 5000u);
  EXPECT_EQ(QspControl_ChannelState(control, 0), 0);
  EXPECT_FALSE(QspControl_IsStarted(control));
}

TEST_F(QspControlTest, CameraCloseVersionAudioModeAlertAndLocation) {
  connect();
  ASSERT_TRUE(dialogue.sendBroadcast("talkonly"));
  ASSERT_TRUE(recorder.wait(QSP_EVENT_AUDIO_MODE, 3));
  ASSERT_TRUE(dialogue.sendBroadcast("stereo"));  // fails the reply: no event
  ASSERT_TRUE(dialogue.sendAlert("di;0=on;2=falling,nosignal"));
  // Messages on one connection are handled in order. Once the alert has arrived, "stereo" has been
  // dealt with, and the count below can prove that it gave no event.
  ASSERT_TRUE(recorder.wait(QSP_EVENT_ALERT));
  EXPECT_EQ(recorder.count(QSP_EVENT_AUDIO_MODE), 1);
  {
    std::lock_guard<std::mutex> g(recorder.mutex);
    const QspAlert& a = recorder.alerts[0];
    // "0=on" gives 1 and "2=falling" gives 4 at their own indexes; inputs not named in the alert
    // stay 0.
    EXPECT_EQ(std::vector<int>(a.inputs, a.inputs + 4), (std::vector<int>{1, 0, 4, 0}));
    EXPECT_EQ(a.signalLoss, 1u);
  }
  ASSERT_TRUE(dialogue.sendAlert("md;7=3"));  // index above 3: no event
  ASSERT_TRUE(dialogue.sendText("HELLO QSP/1.0 200\r\n\r\n"));  // names no reply: ignored
  // The answer to this request comes after the two messages above, so its arrival shows that both
  // were read without giving an event.
  ASSERT_EQ(QspControl_SendRequest(control, QSP_REQ_GET_LOCATION), 0);
  ASSERT_TRUE(recorder.wait(QSP_EVENT_LOCATION));
  EXPECT_EQ(recorder.texts[0], "Lab 3, north wall");
  EXPECT_EQ(recorder.count(QSP_EVENT_ALERT), 1);

  ASSERT_TRUE(dialogue.sendVersionNotSupported());
  ASSERT_TRUE(recorder.wait(QSP_EVENT_VERSION, 0));
  EXPECT_FALSE(recorder.startedAt.back());  // dropped before the event

  recorder.clear();
  connect();
  dialogue.closeControl();
  ASSERT_TRUE(recorder.wait(QSP_EVENT_CLOSED, 0));
  EXPECT_FALSE(QspControl_IsStarted(control));
}

// The camera stays silent and the test writes the replies by hand. Each text must therefore carry
// the CSeq of the SETUP it answers: 1 for the first open, 2 for the second.
TEST_F(QspControlTest, ScriptedRepliesToSetup) {
  dialogue.setSilent(true);
  connect();
  downstream(1, 2);
  // A reply of another type than the state expects: event 17, state 0.
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  // The reply may be sent only once the SETUP is outstanding; before that there is nothing it
  // could answer.
  ASSERT_TRUE(state(0, 1));
  ASSERT_TRUE(dialogue.sendText("STOP_STREAM_ACK QSP/1.0 200\r\nCSeq: 1\r\n\r\n"));
  ASSERT_TRUE(recorder.wait(QSP_EVENT_UNEXPECTED, 0));
  EXPECT_TRUE(state(0, 0));
  // A "Transport" item other than aport and vport fails the reply: nothing changes.
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);  // CSeq 2
  ASSERT_TRUE(state(0, 1));
  ASSERT_TRUE(dialogue.sendText("SETUP_SYN_ACK QSP/1.0 200\r\nSession: 9\r\nCSeq: 2\r\nSubmit: audio/g729,\r\n"
                                "Transport: aport=4000,xport=4002\r\n\r\n"));
  // A GET_LOCATION_ACK in any state is only its Location.
  ASSERT_TRUE(dialogue.sendText("GET_LOCATION_ACK QSP/1.0 200\r\nLocation: here\r\n\r\n"));
  ASSERT_TRUE(recorder.wait(QSP_EVENT_LOCATION));
  // The location was read after the broken reply, so state 1 shows that the broken one was passed
  // over and the SETUP is still waiting.
  EXPECT_EQ(QspControl_ChannelState(control, 0), 1);
  EXPECT_EQ(recorder.count(QSP_EVENT_UNEXPECTED), 1);
  // Ports the punches cannot go to: event 14, state 0.
  ASSERT_TRUE(dialogue.sendText("SETUP_SYN_ACK QSP/1.0 200\r\nSession: 9\r\nCSeq: 2\r\nSubmit: audio/g729,\r\n"
                                "Transport: aport=0,vport=0\r\n\r\n"));
  ASSERT_TRUE(recorder.wait(QSP_EVENT_UDP, 0));
  EXPECT_EQ(QspControl_ChannelState(control, 0), 0);
  // Failed punches cost only the channel, not the control connection.
  EXPECT_TRUE(QspControl_IsStarted(control));
}

TEST_F(QspControlTest, RequestTexts) {
  connect();
  // The first number picks the kinds of alert: 7 names md, di and nosignal. The second is the bit
  // mask of inputs, where 0x5 gives "di;0;2". The last is the mask for md, where 0 is written as
  // "all".
  QspControl_SetAlertOptions(control, 7, 0x5, 0);
  ASSERT_EQ(QspControl_SendRequest(control, QSP_REQ_START_ALERT), 0);
  ASSERT_EQ(QspControl_SendRequest(control, QSP_REQ_STOP_ALERT), 0);
  ASSERT_EQ(QspControl_SendRequest(control, QSP_REQ_FORCE_INTRA), 0);
  ASSERT_EQ(QspControl_SendRequest(control, QSP_REQ_PACKET_LOSS), 0);
  // Only md this time: mask 0xA has bits 1 and 3 set, which gives "md;1;3,".
  QspControl_SetAlertOptions(control, 1, 0, 0xA);
  ASSERT_EQ(QspControl_SendRequest(control, QSP_REQ_START_ALERT), 0);
  EXPECT_EQ(QspControl_SendRequest(control, 5), QSP_E_KIND);
  // The second START_ALERT_MSG was sent last, so the earlier requests have arrived too. The kind
  // refused above must not add a sixth.
  ASSERT_TRUE(dialogue.waitMethod("START_ALERT_MSG", 2));
  const auto r = dialogue.requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].text, "START_ALERT_MSG QSP/1.0 \r\nAlertMsg: md;all,di;0;2,nosignal\r\n\r\n");
  EXPECT_EQ(r[1].text, "STOP_ALERT_MSG QSP/1.0 \r\n\r\n");
  EXPECT_EQ(r[2].text, "FORCE_INTRA QSP/1.0 \r\n\r\n");
  EXPECT_EQ(r[3].text, "PACKET_LOSS QSP/1.0 \r\n\r\n");
  EXPECT_EQ(r[4].text, "START_ALERT_MSG QSP/1.0 \r\nAlertMsg: md;1;3,\r\n\r\n");
}

TEST_F(QspControlTest, KeepAliveReportsTheLossEvery25Seconds) {
  // Only the test moves the clock here: a running pump turns every real delay of the worker or
  // of the delivery into virtual time. On a standing clock the worker ends each wait (60 ms,
  // two per pass) only when the test steps the clock, so the times below are exact virtual
  // times however slow the host is; real time only bounds the waits for a delivery.
  pump.reset();
  uint64_t lastAt = vorn::clock::nowMs();
  connect();
  ASSERT_EQ(vorn::clock::nowMs(), lastAt);
  size_t sent = 0;
  // Exactly 25 s after the last keep-alive nothing is sent; the worker's next passes send one.
  const auto nextKeepAlive = [&] {
    // Lands exactly on 25 s. The clock stands since the last keep-alive, so now is not past that
    // point and the unsigned subtraction cannot wrap.
    vorn::clock::advance(lastAt + 25000 - vorn::clock::nowMs());
    EXPECT_FALSE(dialogue.waitMethod("KEEP_ALIVE", sent + 1, 300)) << "sent 25 s after the last";
    // Ten steps of 60 ms cover several of the worker's passes. After each one the real wait gives
    // the worker time to act before the clock moves again.
    for (int step = 0; step < 10; ++step) {
      vorn::clock::advance(60);
      if (dialogue.waitMethod("KEEP_ALIVE", sent + 1, 2000)) {
        ++sent;
        // The clock has not moved since the step that let the worker send, so this is the virtual
        // time of the keep-alive and the start of the next 25 s.
        lastAt = vorn::clock::nowMs();
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(nextKeepAlive());
  EXPECT_EQ(last("KEEP_ALIVE"), "KEEP_ALIVE QSP/1.0 \r\nRecReport: plf=8\r\n\r\n");
  // The window example: 0, 1, 2, 35 then 200 → 196 lost of 200.
  for (uint16_t s : {0, 1, 2, 35}) QspControl_CountPacket(control, s);
  // The window covers the newest 32 numbers, so 35 puts its base at 35 - 31 = 4. Of the numbers
  // pushed out, 0, 1 and 2 were seen and 3 was not: 1 lost.
  EXPECT_EQ(QspControl_GetLossWindow(control).base, 4);
  EXPECT_EQ(QspControl_GetLossWindow(control).lost, 1u);
  QspControl_CountPacket(control, 200);
  // 200 lies 196 past the base. 196 - 32 = 164 numbers were skipped beyond the window, and 31 of
  // its 32 places were still unseen; with the 1 from before that makes 196.
  EXPECT_EQ(QspControl_GetLossWindow(control).lost, 196u);
  ASSERT_TRUE(nextKeepAlive());
  // Loss in 256ths, rounded to the nearest by adding half the divisor: 50276 / 200 gives 251.
  EXPECT_EQ(dialogue.keepAlivePlfs()[1], (196 * 256 + 100) / 200);
  // Everything lost: 256/256 is reported as 255, not 0.
  QspControl_CountPacket(control, 1200);
  ASSERT_TRUE(nextKeepAlive());
  EXPECT_EQ(dialogue.keepAlivePlfs()[2], 255);
  // Across the wrap: 65530 .. 65535, 0 .. 40 without loss.
  for (uint32_t s = 1201; s <= 65535 + 41; ++s) QspControl_CountPacket(control, static_cast<uint16_t>(s));
  ASSERT_TRUE(nextKeepAlive());
  // A report of 0 also shows that the count starts afresh after a keep-alive; the heavy losses
  // above would show here otherwise.
  EXPECT_EQ(dialogue.keepAlivePlfs()[3], 0);
}

// Two threads write to one control socket: this test's and the connection's worker. Each message
// must go out whole, since bytes of one inside another would give a text that matches neither form
// below.
TEST_F(QspControlTest, SendRequestRacingTheKeepAliveLeavesWholeMessages) {
  connect();
  pump = std::make_unique<vorn::testing::ClockPump>(2000, 1);  // a keep-alive every ~13 ms
  std::thread t([&] {
    for (int i = 0; i < 400; ++i) QspControl_SendRequest(control, QSP_REQ_FORCE_INTRA);
  });
  t.join();
  ASSERT_TRUE(dialogue.waitMethod("FORCE_INTRA", 400));
  ASSERT_TRUE(dialogue.waitMethod("KEEP_ALIVE", 2, 10000));
  for (const sc::QspMessage& m : dialogue.requests()) {
    EXPECT_TRUE(m.text == "FORCE_INTRA QSP/1.0 \r\n\r\n" ||
                m.text.rfind("KEEP_ALIVE QSP/1.0 \r\nRecReport: plf=", 0) == 0)
        << m.text;
  }
  EXPECT_TRUE(QspControl_IsStarted(control));
}

TEST(QspLossWindow, WrapsAndIgnoresWhatIsBehindTheBase) {
  QspControl* c = nullptr;
  // Create refuses a missing callback, so an empty one is passed. The loss window needs no started
  // connection.
  const QspControlDesc d{kQspControlVersion, 0, 0, nullptr, [](void*, int32_t, intptr_t) -> int32_t { return 0; }};
  ASSERT_EQ(QspControl_Create(&c, &d), 0);
  // The counter is wider than the sequence so that it can pass 65535; the cast wraps it to 0 ..
  // 40. The newest number is then 40 and the base 40 - 31 = 9.
  for (uint32_t s = 65530; s <= 65535 + 41; ++s) QspControl_CountPacket(c, static_cast<uint16_t>(s));
  QspLossWindow w = QspControl_GetLossWindow(c);
  EXPECT_EQ(w.lost, 0u);
  EXPECT_EQ(w.base, static_cast<uint16_t>(65535 + 41 - 31));
  QspControl_CountPacket(c, 65000);  // behind the base
  QspControl_CountPacket(c, 5);
  EXPECT_EQ(QspControl_GetLossWindow(c).lost, 0u);
  EXPECT_EQ(QspControl_GetLossWindow(c).base, w.base);
  QspControl_CountPacket(c, 200);  // a jump: d - 32 + the clear bits of the window
  // 200 is 191 past base 9, and 191 - 32 = 159 numbers, 41 to 199, were skipped. The window was
  // fully seen and adds nothing.
  EXPECT_EQ(QspControl_GetLossWindow(c).lost, static_cast<uint32_t>(200 - 9 - 32));  // base 9, all seen
  EXPECT_EQ(QspControl_Destroy(&c), 0);
}

// Checks the return codes without a camera. One QspOptions is changed step by step, so a later
// call still carries the fields set before it: the audio list given for set 3 is what makes set 1
// valid further down.
TEST(QspControlCodes, CreateOptionsAndOperations) {
  QspControl* c = nullptr;
  auto cb = [](void*, int32_t, intptr_t) -> int32_t { return 0; };
  for (uint32_t v : {0x0900u, 0x0001u, 0x010000u}) {
    const QspControlDesc d{v, 0, 0, nullptr, cb};
    EXPECT_EQ(QspControl_Create(&c, &d), QSP_E_VERSION) << v;
  }
  const QspControlDesc none{kQspControlVersion, 0, 0, nullptr, nullptr};
  EXPECT_EQ(QspControl_Create(&c, &none), QSP_E_PARAMS);
  const QspControlDesc d{0x01000800u, 1, 65536, nullptr, cb};
  ASSERT_EQ(QspControl_Create(&c, &d), 0);
  EXPECT_EQ(QspControl_OpenChannel(c, 0), QSP_E_NO_SOCKET);
  EXPECT_EQ(QspControl_Close(c), QSP_W_NOT_STARTED);
  EXPECT_EQ(QspControl_CloseChannel(c, 1), QSP_W_IDLE_CHANNEL);
  EXPECT_EQ(QspControl_ChannelSocket(c, 2, 5), -1);
  EXPECT_EQ(QspControl_ChannelSocket(c, 0, 5), -1);
  QspOptions o{};
  o.mask = QSP_OPT_CHANNEL;
  o.direction = 1;
  EXPECT_EQ(QspControl_SetOptions(c, &o), QSP_E_PARAMS);
  o.direction = 0;
  o.channelSet = 3;
  o.audioList = &kG729;
  o.audioCount = 1;
  EXPECT_EQ(QspControl_SetOptions(c, &o), QSP_E_PARAMS);  // no video list for set 3
  o.direction = 2;
  EXPECT_EQ(QspControl_SetOptions(c, &o), QSP_E_PARAMS);
  // A socket of our own that nothing answers on.
  win::SOCKET s = win::socket(win::AF_INET, win::SOCK_DGRAM, 0);
  ASSERT_EQ(QspControl_Start(c, s, 1), 0);
  EXPECT_EQ(QspControl_Start(c, s, 1), QSP_E_BUSY);
  // The upstream options were refused above, so channel 1 has none, even though the connection is
  // now started.
  EXPECT_EQ(QspControl_OpenChannel(c, 1), QSP_E_NOT_SET);
  o.direction = 0;
  o.channelSet = 1;
  o.transport = 2;
  EXPECT_EQ(QspControl_SetOptions(c, &o), 0);
  // The mask lacks QSP_OPT_SERVER, and UDP needs an address to send to.
  EXPECT_EQ(QspControl_OpenChannel(c, 0), QSP_E_NO_SERVER);
  EXPECT_EQ(QspControl_SendRequest(c, -1), QSP_E_KIND);
  EXPECT_EQ(QspControl_Destroy(&c), 0);  // closes the socket it was started on
  EXPECT_EQ(c, nullptr);
}

// No pump runs here, so the worker's wait on the virtual clock cannot run out by itself. Destroy
// has to wake the worker, and must return only after its end was reported.
TEST(QspControlCodes, DestroyEndsTheWorkerOnAStandingClock) {
  vorn::clock::VirtualClock clock;
  std::atomic<int> ended{0};
  const QspControlDesc d{kQspControlVersion, 0, 0, &ended, [](void* u, int32_t e, intptr_t) -> int32_t {
                           if (e == QSP_EVENT_THREAD_END) ++*static_cast<std::atomic<int>*>(u);
                           return 0;
                         }};
  QspControl* c = nullptr;
  ASSERT_EQ(QspControl_Create(&c, &d), 0);
  win::SOCKET s = win::socket(win::AF_INET, win::SOCK_DGRAM, 0);
  ASSERT_EQ(QspControl_Start(c, s, 1), 0);  // the worker now waits 60 ms at a time on the clock
  // Real time for the worker to reach its wait, which is the case this test is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QspControl_Destroy(&c), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace vorn::control

namespace vorn::control {
namespace {

// The whole downstream road over UDP: negotiated sockets into a media channel, video sequences
// into the loss window, packets into frame builders; the frames equal what the camera sent.
TEST_F(QspControlTest, StreamOverUdpAssemblesTheCamerasFrames) {
  // Pictures of 1000, 2500, 4000 and 5500 bytes, so that they need different numbers of packets.
  // Each is filled with a value of its own, so a piece put into the wrong picture shows in the
  // comparison.
  std::vector<sc::MediaUnit> pictures;
  for (int i = 0; i < 4; ++i) {
    sc::MediaUnit u;
    u.codec = sc::kJpeg;
    u.bytes.assign(1000 + 1500 * static_cast<size_t>(i), static_cast<uint8_t>(i + 1));
    pictures.push_back(u);
  }
  camera.setVideo(pictures);
  camera.setAudio(std::vector<sc::Bytes>(5, sc::Bytes(10, 0x21)), 5);
  dialogue.setStream(4, 4);
  testing::Session session;
  MediaChannelDesc md = session.desc();
  MediaChannel* channel = nullptr;
  ASSERT_EQ(MediaChannel_Create(&channel, &md), 0);
  connect();
  downstream(3, 2);
  ASSERT_EQ(QspControl_OpenChannel(control, 0), 0);
  ASSERT_TRUE(state(0, 4));
  QspNegotiated n;
  {
    std::lock_guard<std::mutex> g(recorder.mutex);
    n = recorder.negotiated.at(0);
  }
  const MediaChannelOptions o{MEDIACH_OPT_AUDIO_SOCKET | MEDIACH_OPT_VIDEO_SOCKET, 0, 0, 0, 0, n.audioSocket, n.videoSocket};
  ASSERT_EQ(MediaChannel_SetOptions(channel, &o), 0);
  ASSERT_EQ(MediaChannel_Start(channel, kDownstream, 2), 0);
  ASSERT_TRUE(camera.waitStreamed());
  // A frame travels in pieces of up to 1455 bytes, rounded up: 2500 bytes make (2500 + 1454) /
  // 1455 = 2 packets. The sum tells when the whole stream has arrived.
  size_t packets = 0;
  for (int kind : {1, 2})
    for (const sc::Bytes& f : camera.framesSent(kind)) packets += (f.size() + 1454) / 1455;
  ASSERT_TRUE(waitReal([&] { return session.filledCount() == packets; }));
  // Ends the channel before its deliveries are read below, so the list no longer grows meanwhile.
  EXPECT_EQ(MediaChannel_Destroy(&channel), 0);

  struct Out {
    // Gives the builder a zeroed buffer of 65536 bytes, well above the largest picture. The vector
    // behind it is used again for the next frame of that kind.
    static uint8_t* get(void* user, int32_t, uint32_t* capacity, uint32_t* offset) {
      auto* b = static_cast<std::vector<uint8_t>*>(user);
      b->assign(1 << 16, 0);
      *capacity = 1 << 16;
      *offset = 0;
      return b->data();
    }
  };
  struct Frames {
    std::vector<uint8_t> buffer;
    std::vector<sc::Bytes> frames;
    // Copies the frame, because its buffer is reused. Incomplete and empty frames are left out, so
    // a damaged one shows up as missing when the lists are compared.
    static int32_t emit(void* user, uint32_t size, uint8_t* data, uint32_t lost, int32_t complete) {
      auto* f = static_cast<Frames*>(user);
      EXPECT_EQ(lost, 0u);
      if (complete && size) f->frames.emplace_back(data, data + size);
      return 0;
    }
  };
  // Indexed by the packet kind, 1 for audio and 2 for video; place 0 stays empty.
  Frames got[3];
  FrameBuilder* builders[3] = {};
  for (int kind : {1, 2}) {
    const FrameBuilderDesc d{kFrameBuilderVersion, nullptr};
    ASSERT_EQ(FrameBuilder_Create(&builders[kind], &d), 0);
    FrameBuilder_SetGetFrameBuffer(builders[kind], Out::get, &got[kind].buffer);
    FrameBuilder_SetEmitFrame(builders[kind], Frames::emit, &got[kind]);
    FrameBuilder_Reset(builders[kind], 5);
  }
  for (const testing::Delivery& d : session.got()) {
    if (!d.filled) continue;
    if (d.kind == 2) QspControl_CountPacket(control, d.info.sequence);
    const FramePacket p{d.body.data(), static_cast<uint32_t>(d.body.size()),
                        PacketInfo{0, 0, 0, d.info.pieceTag, d.info.sequence, d.info.kind}};
    // The same call takes video packets as well: the kind chooses the builder and is passed along
    // in the packet's info.
    EXPECT_EQ(FrameBuilder_AddAudio(builders[d.kind], &p), 0);
  }
  EXPECT_EQ(got[2].frames, camera.framesSent(2));
  EXPECT_EQ(got[1].frames, camera.framesSent(1));
  EXPECT_EQ(QspControl_GetLossWindow(control).lost, 0u);
  for (int kind : {1, 2}) FrameBuilder_Destroy(&builders[kind]);
}

}  // namespace
}  // namespace vorn::control
