// Camera connections as tables: device classes, kinds and offers, the operations' state and
// kind codes, the QSP command texts, the camera page values, the channel request order; the
// manager's settings; events of a connected connection; a reply that comes before the starting
// thread goes on.
#include "vorn/control/connection.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <map>

#include "../channel_fixture.h"
#include "client_fixture.h"

namespace vorn::control {
namespace {

using namespace testing;

// A thread held up right after it starts a request: the request's thread runs to its end (the
// reply read, the socket handed over) before the starter goes on, as on a loaded host.
std::atomic<HttpRequest*> gHoldAfterStart{nullptr};
// Makes the hold happen once: the exchange in the hook lets the first matching signal through to
// the wait and turns later ones away. The test also reads it afterwards as proof that the hold
// took place.
std::atomic<bool> gHeld{false};
// A plain variable, so it has to be written before gHoldAfterStart is set. The hook reads it after
// it has seen a non-null request, and that atomic store and load order the two accesses.
pthread_t gHoldThread;

}  // namespace
}  // namespace vorn::control

// Every wake-up of a waiting thread passes here (the request thread waits for its start event).
extern "C" int pthread_cond_signal(pthread_cond_t* cond) {
  using Fn = int (*)(pthread_cond_t*);
  // Atomic because several threads may signal for the first time together. Each of them would look
  // up the same address, so a double lookup does no harm.
  static std::atomic<Fn> real{nullptr};
  Fn fn = real.load();
  if (!fn) {
    // RTLD_NEXT finds the definition that comes after this one in the search order. Calling
    // pthread_cond_signal by name here would call this function again without end.
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_cond_signal"));
    real.store(fn);
  }
  // The real signal goes out before any holding. Waiting first would leave the request thread
  // asleep, and the hold would then wait for a request that cannot finish.
  const int r = fn(cond);
  using namespace vorn::control;
  HttpRequest* request = gHoldAfterStart.load();
  // The exchange stands last, so gHeld is used up only by a signal from the armed thread while its
  // request is busy. Signals the starter sends before the request is under way pass by without
  // spending it. A signal sent from inside the wait finds gHeld already true and returns at once,
  // so the hook does not nest.
  if (request && pthread_equal(pthread_self(), gHoldThread) && HttpRequest_Busy(request) && !gHeld.exchange(true))
    vorn::testing::waitReal([&] { return !HttpRequest_Busy(request); }, 20000);
  return r;
}

namespace vorn::control {
namespace {

// The digit behind "KX" picks the class: 2 gives 1, 3 gives 3, and 4, 5 and 6 give 4. Other
// digits, a missing digit or a letter in that place give 0. The default bits, paths and transport
// are expected for class 0 as well, so an unknown model still gets a filled profile.
TEST(DeviceProfile, ClassesFromModelTexts) {
  struct Case {
    const char* model;
    int32_t deviceClass;
  };
  const Case cases[] = {{"KX6390-ZQRB", 4}, {"KX2190", 1}, {"KX3190", 3}, {"KX4000", 4}, {"KX5x", 4},
                        {"KX7390", 0},      {"KX1390", 0}, {"KX", 0},     {"", 0},       {"KXA6", 0}};
  for (const Case& c : cases) {
    DeviceProfile p{};
    EXPECT_EQ(DeviceProfile_Read(c.model, &p), c.deviceClass) << c.model;
    EXPECT_EQ(p.videoBits, 5u);
    EXPECT_EQ(p.audioBits, 0x300u);
    EXPECT_STREQ(p.controlPath, "/cgi-bin/control.cgi");
    EXPECT_STREQ(p.downstreamPath, "/cgi-bin/downstream.cgi");
    EXPECT_STREQ(p.upstreamPath, "/cgi-bin/upstream.cgi");
    EXPECT_STREQ(p.videoSize, "0");
    EXPECT_EQ(p.mediaType, 2u);
    EXPECT_EQ(p.transport, 0u);
  }
  // The model is copied over the pattern; 20 characters or more are cut to 19.
  DeviceProfile p{};
  EXPECT_EQ(DeviceProfile_Read("KX6390-ZQRB", &p), 4);
  EXPECT_STREQ(p.model, "KX6390-ZQRB");
  // The same profile is used again on purpose: the shorter text has to end properly over the
  // longer one, or "KX6390-ZQRB" would show through behind "KX6".
  EXPECT_EQ(DeviceProfile_Read("KX6", &p), 4);
  EXPECT_STREQ(p.model, "KX6");
  EXPECT_EQ(DeviceProfile_Read("KX6390-ABCDEFGHIJKLMNOPQRSTUVWXYZ", &p), 4);
  // "KX6390-" is 7 characters, so 12 letters, A to L, fit before the cut at 19.
  EXPECT_STREQ(p.model, "KX6390-ABCDEFGHIJKL");
  EXPECT_EQ(std::strlen(p.model), 19u);
}

TEST(CodecOffer, PreferenceOrderAndMask) {
  const uint32_t video[5] = {1, 4, 2, 0, 0}, audio[5] = {256, 512, 1024, 0, 0};
  CodecEntry out[5];
  // The mask works out to 5, bits 1 and 4, so codec 2 drops out and the order of the list is kept.
  // In the audio call below the mask is 0x300, which admits 256 and 512 and drops 1024.
  ASSERT_EQ(Codec_BuildOffer(video, nullptr, 0x307 & 5, out), 2u);
  EXPECT_EQ(out[0].codec, 1u);  // JPEG before MPEG-4
  EXPECT_EQ(out[1].codec, 4u);
  // The output array starts uninitialised, so these zeros must have been written by the call.
  EXPECT_EQ(out[0].bitrate + out[0].frequency + out[0].channels, 0u);
  ASSERT_EQ(Codec_BuildOffer(audio, nullptr, 0x307 & 0x300, out), 2u);
  EXPECT_EQ(out[0].codec, 256u);
  EXPECT_EQ(out[1].codec, 512u);
  EXPECT_EQ(Codec_BuildOffer(video, nullptr, 0x300, out), 0u);
  // Empty places are filled from a profile order, without repeats.
  const uint32_t partial[5] = {4, 0, 0, 0, 0}, profile[5] = {4, 2, 1, 0, 0};
  // The 4 is already placed, so the profile's own 4 is skipped and its 2 and 1 follow. Mask 7
  // admits all three.
  ASSERT_EQ(Codec_BuildOffer(partial, profile, 7, out), 3u);
  EXPECT_EQ(out[0].codec, 4u);
  EXPECT_EQ(out[1].codec, 2u);
  EXPECT_EQ(out[2].codec, 1u);
}

TEST(ConnectionKind, ByDeviceClassAndParameters) {
  const CodecEntry two[2] = {{256, 0, 0, 0}, {512, 0, 0, 0}};
  const CodecEntry video[2] = {{1, 0, 0, 0}, {4, 0, 0, 0}};
  const CodecEntry four[4] = {{1, 0, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}, {1, 0, 0, 0}};
  struct Case {
    int32_t cls, transport, media, sid;
    uint16_t value;
    uint32_t audioN, videoN;
    int32_t kind;
    uint32_t replacedVideo;  // 0: offers kept
  };
  // Classes 1 and 2 take transport 0 with media type 2 and get kind 2, their video offer cut to
  // codec 1 or 2. Class 3 gets kind 1 there if both sid and value are set, as with 5 and 6; with
  // value 0 it falls back to kind 2. With media type 3 its transport 2 gives kind 3 and transport
  // 1 kind 4. Class 4 gives kind 5. Four video entries are refused with kind 0 for classes 3 and
  // 4.
  const Case cases[] = {
      {1, 0, 2, 0, 0, 2, 2, 2, 1},     {1, 0, 3, 0, 0, 2, 2, 0, 0},     {1, 2, 2, 0, 0, 2, 2, 0, 0},
      {2, 0, 2, 0, 0, 2, 2, 2, 2},     {3, 0, 2, 5, 6, 2, 2, 1, 2},     {3, 0, 2, 5, 0, 2, 2, 2, 2},
      {3, 2, 3, 5, 6, 2, 2, 3, 0},     {3, 1, 3, 0, 6, 2, 2, 4, 0},     {3, 2, 3, 5, 6, 2, 4, 0, 0},
      {4, 0, 3, 0, 0, 2, 2, 5, 0},     {4, 2, 1, 0, 0, 0, 2, 5, 0},     {4, 0, 3, 0, 0, 2, 4, 0, 0},
      {0, 0, 2, 0, 0, 2, 2, 0, 0},
  };
  for (const Case& c : cases) {
    ConnectionParams p{};
    p.deviceClass = c.cls;
    p.transport = c.transport;
    p.mediaType = c.media;
    p.sessionId = c.sid;
    p.value16 = c.value;
    p.audioCount = c.audioN;
    p.audioOffer = c.audioN ? two : nullptr;
    p.videoCount = c.videoN;
    p.videoOffer = c.videoN > 2 ? four : video;
    // Storage for a replaced video offer. It is declared beside p because p.videoOffer is still
    // read after the call, and the shared offer arrays are const.
    CodecEntry replacement{};
    EXPECT_EQ(Connection_KindFor(&p, &replacement), c.kind) << c.cls << " " << c.transport << " " << c.media;
    if (c.replacedVideo) {
      EXPECT_EQ(p.videoCount, 1u);
      EXPECT_EQ(p.videoOffer[0].codec, c.replacedVideo);
      EXPECT_EQ(p.audioCount, 0u);
    }
  }
}

TEST(CameraPage, RemoteValuesSizeAndLanguage) {
  struct Case {
    const char* page;
    int32_t result;
    int32_t id;
    uint16_t port;
    const char* size;
    const char* language;
  };
  // In these literals each escaped group stands for a backslash and a quote in the page itself, so
  // a value starts behind VALUE=\" and not behind a bare quote.
  const Case cases[] = {
      {"<p RemotePort VALUE=\\\"6001\\\"> <p RemoteID VALUE=\\\"4242\\\"> VSize VALUE=\\\"CIF\\\"> "
       "Language VALUE=\\\"de\\\">",
       0, 4242, 6001, "CIF", "de"},
      // RemoteID without RemotePort.
      {"RemoteID VALUE=\\\"4242\\\">", -1, 0, 0, "", ""},
      {"RemotePort VALUE=\\\"6001\\\">", -1, 0, 0, "", ""},
      // A key without the start pattern behind it.
      {"RemotePort=6001 RemoteID=1", -1, 0, 0, "", ""},
      // Values cut to 15 and 7 characters; missing size and language give empty texts.
      {"RemotePort VALUE=\\\"0000000000000123456\\\"> RemoteID VALUE=\\\"1234567890123456789\\\">", 0, 1234567890, 12,
       "", ""},
      {"RemotePort VALUE=\\\"80\\\"> RemoteID VALUE=\\\"7\\\"> VSize VALUE=\\\"QCIF2XYZW\\\"> Language "
       "VALUE=\\\"english-uk\\\">",
       0, 7, 80, "QCIF2XY", "english"},
  };
  for (const Case& c : cases) {
    int32_t id = 0;
    uint16_t port = 0;
    EXPECT_EQ(CameraPage_GetRemote(c.page, &id, &port), c.result) << c.page;
    if (c.result == 0) {
      EXPECT_EQ(port, c.port) << c.page;
      // This id marks the row whose value is not compared: cut to 15 digits it is 123456789012345,
      // which does not fit in 32 bits. The port of that row is still checked: 13 zeros and "12"
      // survive the cut, giving 12.
      if (c.id != 1234567890) {
        EXPECT_EQ(id, c.id) << c.page;
      }
    }
    // Room for 7 characters and the terminator, hence "QCIF2XY" and "english". The arrays are left
    // uninitialised, so the empty texts expected for missing keys must come from the call, also on
    // pages where the remote values were refused.
    char size[8], language[8];
    CameraPage_GetSizeAndLanguage(c.page, size, language);
    EXPECT_STREQ(size, c.size) << c.page;
    EXPECT_STREQ(language, c.language) << c.page;
  }
  // The 15-character cut of the id: "123456789012345".
  int32_t id = 0;
  uint16_t port = 0;
  ASSERT_EQ(CameraPage_GetRemote("RemotePort VALUE=\\\"1\\\"> RemoteID VALUE=\\\"000000000000012345678\\\">", &id, &port), 0);
  EXPECT_EQ(id, 12);  // "000000000000012" read as decimal
}

// Collects the events of a connection. The test polls has() while events may still be arriving, so
// both sides take the mutex. The info value is kept for event 36 and stored as 0 for the others.
struct Events {
  std::mutex m;
  std::vector<std::pair<int32_t, intptr_t>> list;
  static int32_t on(void* user, CameraConnection*, int32_t event, intptr_t info) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard<std::mutex> g(e->m);
    e->list.emplace_back(event, event == 36 ? info : 0);
    return 0;
  }
  bool has(int32_t event) {
    std::lock_guard<std::mutex> g(m);
    for (auto& e : list)
      if (e.first == event) return true;
    return false;
  }
};

// Runs a manager against a simulated camera on the loopback address, with a pump moving the
// virtual clock. The camera answers QSP through the dialogue, which is attached before the camera
// starts so that the first connection already finds it.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 2 is the size of the connection table; a third Connection_Create gives null.
    const ConnectionManagerDesc d{kConnectionManagerVersion, 2};
    ASSERT_EQ(ConnectionManager_Create(&manager, &d), 0);
    dialogue.attach(camera);
    ASSERT_TRUE(camera.start());
  }
  void TearDown() override {
    // The manager goes first, while the clock still moves and the camera still answers, because
    // some tests leave their connection up. The events and offers it was given live in the fixture
    // and so are still there.
    EXPECT_EQ(ConnectionManager_Destroy(&manager), 0);
    pump.reset();
    camera.stop();
  }
  // A set of parameters that is accepted as it stands; tests change single fields of it. The
  // offers and eventUser point into the fixture, so a copy of the result stays usable for the
  // whole test.
  ConnectionParams params(int32_t transport = 0, int32_t media = 3) {
    ConnectionParams p{};
    p.host = "127.0.0.1";
    p.port = camera.port();
    p.user = "admin";
    p.password = "admin";
    p.pagePath = "/main.html";
    p.controlPath = "/cgi-bin/control.cgi";
    p.downstreamPath = "/cgi-bin/downstream.cgi";
    p.upstreamPath = "/cgi-bin/upstream.cgi";
    p.extra = "";
    p.deviceClass = 4;
    p.transport = transport;
    p.mediaType = media;
    p.audioCount = 1;
    p.audioOffer = &g729;
    p.videoCount = 1;
    p.videoOffer = &jpeg;
    p.upstreamCount = 1;
    p.upstreamOffer = &g729;
    p.onEvent = Events::on;
    p.eventUser = &events;
    return p;
  }

  vorn::clock::VirtualClock clock;
  std::unique_ptr<vorn::testing::ClockPump> pump = std::make_unique<vorn::testing::ClockPump>(10, 1);
  sc::QspDialogue dialogue;
  sc::Camera camera;
  ConnectionManager* manager = nullptr;
  Events events;
  const CodecEntry g729{512, 0, 0, 0}, jpeg{1, 0, 0, 0};
};

TEST_F(ConnectionTest, ManagerVersionTableAndSettings) {
  ConnectionManager* m = nullptr;
  for (uint32_t bad : {0x4000005u, 0x4000104u, 0x4010004u}) {
    const ConnectionManagerDesc d{bad, 1};
    EXPECT_EQ(ConnectionManager_Create(&m, &d), static_cast<int32_t>(0x80000005)) << bad;
  }
  EXPECT_EQ(manager->qspPriority, 128u);
  EXPECT_EQ(manager->qspTimeoutS, 15u);
  EXPECT_EQ(manager->mediaIdleS, 15u);
  CameraConnection* a = Connection_Create(manager);
  CameraConnection* b = Connection_Create(manager);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Connection_Create(manager), nullptr);  // table full
  EXPECT_EQ(a->state.load(), CONN_IDLE);
  ConnectionOptions o{};
  // The mask says which options a call sets: five bits here for the five fields filled below.
  // Later calls set one bit each, so the values left in the struct from before do not matter.
  o.mask = 0x1F;
  o.qspPriority = 120;
  o.mediaPriority = 200;
  o.httpPriority = 180;
  o.qspTimeoutS = 25;
  o.mediaIdleS = 30;
  EXPECT_EQ(ConnectionManager_SetOptions(manager, &o), 0);
  EXPECT_EQ(manager->qspPriority, 120u);
  EXPECT_EQ(manager->mediaPriority, 200u);
  EXPECT_EQ(manager->qspTimeoutS, 25u);
  o.mask = CONN_OPT_POOL_LIST;
  o.listCount = 11;
  const char list[11][128] = {};
  o.list = list;
  EXPECT_EQ(ConnectionManager_SetOptions(manager, &o), static_cast<int32_t>(0x80000003));
  o.mask = CONN_OPT_POOL_PROXY;
  // 128 characters need 129 bytes with the terminator. The list bit is no longer in the mask, so
  // the refusal comes from this text and not from the count of 11 still in the struct.
  const std::string longText(128, 'h');
  o.poolText = longText.c_str();
  EXPECT_EQ(ConnectionManager_SetOptions(manager, &o), static_cast<int32_t>(0x80000003));
  // The first delete frees the place, which the create below takes again; a second delete of the
  // same pointer is answered with -1.
  EXPECT_EQ(Connection_Delete(manager, b), 0);
  EXPECT_EQ(Connection_Delete(manager, b), -1);
  EXPECT_NE(Connection_Create(manager), nullptr);
}

// Walks one connection through its life, without parameters, idle, started, connected, talking and
// stopped, and checks the code that each operation gives at each stage. The order of the steps
// matters, since each stage builds on the one before.
TEST_F(ConnectionTest, OperationStateAndKindCodes) {
  CameraConnection* c = Connection_Create(manager);
  ASSERT_NE(c, nullptr);
  const ConnectionCommand intra{1, {0, 0, 0}}, where{2, {0, 0, 0}};
  EXPECT_EQ(Connection_Start(manager, c), CONN_E_NO_PARAMS);
  EXPECT_EQ(Connection_Command(manager, c, &where), CONN_E_NOT_QSP);
  EXPECT_EQ(Connection_StartTalk(manager, c, 4), CONN_E_KIND);
  EXPECT_EQ(Connection_StopTalk(manager, c), CONN_E_KIND);
  EXPECT_EQ(Connection_Stop(manager, c), 0);  // idle
  // A connection that is not in the manager's table. The null parameters below show that this is
  // answered with -1 before the parameters are looked at.
  CameraConnection foreign{};
  EXPECT_EQ(Connection_SetParams(manager, &foreign, nullptr), -1);
  EXPECT_EQ(Connection_Start(manager, &foreign), -1);
  EXPECT_EQ(Connection_Stop(manager, &foreign), -1);
  EXPECT_EQ(Connection_Command(manager, &foreign, &intra), -1);
  // Parameter checks.
  ConnectionParams p = params();
  const std::string host128(128, 'h'), user40(40, 'u'), path128(128, '/'), extra256(256, 'x');
  // Each check starts from good parameters and changes one field, so the code can be put down to
  // that field. The accepted call further down shows that the refusals left the connection usable.
  auto refused = [&](auto change) {
    ConnectionParams q = params();
    change(q);
    return Connection_SetParams(manager, c, &q);
  };
  EXPECT_EQ(refused([&](ConnectionParams& q) { q.host = ""; }), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(refused([&](ConnectionParams& q) { q.host = host128.c_str(); }), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(refused([&](ConnectionParams& q) { q.user = user40.c_str(); }), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(refused([&](ConnectionParams& q) { q.password = user40.c_str(); }), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(refused([&](ConnectionParams& q) { q.controlPath = path128.c_str(); }), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(refused([&](ConnectionParams& q) { q.extra = extra256.c_str(); }), static_cast<int32_t>(0x80000003));
  // "2" (device class 1) with media type 3 gives no kind.
  EXPECT_EQ(refused([&](ConnectionParams& q) { q.deviceClass = 1; }), static_cast<int32_t>(0x80000003));
  // This name passes the length checks, and so gets a code of its own instead of the general
  // parameter code.
  EXPECT_EQ(refused([&](ConnectionParams& q) { q.host = "bad host"; }), CONN_E_TARGET);
  ASSERT_EQ(Connection_SetParams(manager, c, &p), 0);
  EXPECT_EQ(c->kind, 5);
  EXPECT_EQ(Connection_Command(manager, c, &where), CONN_E_NOT_CONNECTED);
  // Command 1 gets the parameter code here, while command 2 gets the not-connected code in the
  // same state. CommandTexts, with media type 2 and a running stream, has command 1 accepted.
  EXPECT_EQ(Connection_Command(manager, c, &intra), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(Connection_StartTalk(manager, c, 4), CONN_E_NOT_CONNECTED);
  ASSERT_EQ(Connection_Start(manager, c), 0);
  // Holds however far the other threads have got, because a start is refused while connecting as
  // well as when connected.
  EXPECT_EQ(Connection_Start(manager, c), CONN_E_STATE);
  EXPECT_EQ(Connection_SetParams(manager, c, &p), CONN_E_STATE);
  ASSERT_TRUE(waitReal([&] { return c->state.load() == CONN_CONNECTED && c->downState.load() == CHANNEL_STREAMING; }));
  EXPECT_EQ(Connection_Start(manager, c), CONN_E_STATE);
  EXPECT_EQ(Connection_StartTalk(manager, c, 3), static_cast<int32_t>(0x80000003));
  // Set by hand to stand for an upstream request still waiting its turn, the bit that
  // ChannelRequestsOneAfterTheOther sees left for the second SETUP. It must be cleared again, or
  // the real StartTalk below would be refused too.
  c->pending = 4;
  EXPECT_EQ(Connection_StartTalk(manager, c, 4), CONN_E_TALK);
  c->pending = 0;
  const ConnectionCommand unknown{6, {0, 0, 0}};
  EXPECT_EQ(Connection_Command(manager, c, &unknown), static_cast<int32_t>(0x80000003));
  ASSERT_EQ(Connection_StartTalk(manager, c, 4), 0);
  EXPECT_EQ(Connection_StartTalk(manager, c, 4), CONN_E_STATE);  // upstream not idle
  // Stopping an active connection gives CONN_W_STOPPED, not the 0 of an idle one. The states are
  // read only after event 18 has arrived, as the close may still be running when the call returns.
  EXPECT_EQ(Connection_Stop(manager, c), CONN_W_STOPPED);
  ASSERT_TRUE(waitReal([&] { return events.has(18); }));
  EXPECT_EQ(c->state.load(), CONN_IDLE);
  EXPECT_EQ(c->upState.load(), CHANNEL_IDLE);
  EXPECT_EQ(c->downState.load(), CHANNEL_IDLE);
  EXPECT_TRUE(events.has(2));
  EXPECT_TRUE(events.has(40));
  EXPECT_TRUE(events.has(5));
}

TEST_F(ConnectionTest, CommandTexts) {
  CameraConnection* c = Connection_Create(manager);
  ConnectionParams p = params(0, 2);
  ASSERT_EQ(Connection_SetParams(manager, c, &p), 0);
  ASSERT_EQ(Connection_Start(manager, c), 0);
  ASSERT_TRUE(waitReal([&] { return c->downState.load() == CHANNEL_STREAMING; }));
  struct Case {
    ConnectionCommand command;
    const char* method;
    const char* text;
  };
  // The order of the rows counts, since the 0x1003 row repeats the options of the row before it.
  // There the first argument 1 gives "md;1", the second, 0x5, has bits 0 and 2 and gives "di;0;2",
  // and the third, 0x2, gives "nosignal". In the last row 0x8 is bit 3, hence "di;3", and the zero
  // arguments add nothing.
  const Case cases[] = {
      {{1, {0, 0, 0}}, "FORCE_INTRA", "FORCE_INTRA QSP/1.0 \r\n\r\n"},
      {{2, {0, 0, 0}}, "GET_LOCATION", "GET_LOCATION QSP/1.0 \r\n\r\n"},
      {{4, {0, 0, 0}}, "STOP_ALERT_MSG", "STOP_ALERT_MSG QSP/1.0 \r\n\r\n"},
      {{5, {0, 0, 0}}, "PACKET_LOSS", "PACKET_LOSS QSP/1.0 \r\n\r\n"},
      {{3, {1, 0x5, 0x2}}, "START_ALERT_MSG", "START_ALERT_MSG QSP/1.0 \r\nAlertMsg: md;1,di;0;2,nosignal\r\n\r\n"},
      // Bit 0x1000 keeps the options set before.
      {{0x1003, {0, 0, 0}}, "START_ALERT_MSG", "START_ALERT_MSG QSP/1.0 \r\nAlertMsg: md;1,di;0;2,nosignal\r\n\r\n"},
      {{7, {0, 0x8, 0}}, "START_ALERT_MSG", "START_ALERT_MSG QSP/1.0 \r\nAlertMsg: di;3,\r\n\r\n"},
  };
  // Counts the sends per method. START_ALERT_MSG comes three times, and waiting for just one would
  // be met by an earlier message, whose text would then be compared.
  std::map<std::string, size_t> seen;
  for (const Case& k : cases) {
    EXPECT_EQ(Connection_Command(manager, c, &k.command), 0) << k.method;
    ASSERT_TRUE(dialogue.waitMethod(k.method, ++seen[k.method])) << k.method;
    std::string last;
    for (const sc::QspMessage& m : dialogue.requests())
      if (m.method == k.method) last = m.text;
    EXPECT_EQ(last, k.text);
  }
}

TEST_F(ConnectionTest, ChannelRequestsOneAfterTheOther) {
  CameraConnection* c = Connection_Create(manager);
  ConnectionParams p = params(0, 3);
  ASSERT_EQ(Connection_SetParams(manager, c, &p), 0);
  // A QSP control on the camera's control socket, as the hand-over starts it.
  dialogue.setSilent(true);
  const win::SOCKET s = openTunnel(camera.port(), "/cgi-bin/control.cgi");
  ASSERT_NE(s, win::INVALID_SOCKET);
  ASSERT_TRUE(dialogue.waitConnected());
  ASSERT_EQ(Connection_StartQsp(c, s), 0);
  EXPECT_EQ(c->controlDone.load(), 0);
  // No Connection_Start runs in this test, so the address it would work with is filled in by hand,
  // in network byte order.
  c->address = win::htonl(win::INADDR_LOOPBACK);
  // Three bits for two requests: the first call takes 1 and 2 together for downstream and leaves
  // 4, the second takes 4 for upstream and leaves 0.
  c->pending = 7;
  Connection_RequestChannels(c);
  ASSERT_TRUE(dialogue.waitMethod("SETUP", 1));
  // The silent camera never answers the SETUP, so the channel stays in this state and can be
  // checked without a race.
  EXPECT_EQ(c->downState.load(), CHANNEL_STARTING);
  EXPECT_EQ(c->pending.load(), 4u);
  EXPECT_EQ(c->upstreamStart.load(), 0);
  Connection_RequestChannels(c);
  ASSERT_TRUE(dialogue.waitMethod("SETUP", 2));
  EXPECT_EQ(c->upState.load(), CHANNEL_STARTING);
  EXPECT_EQ(c->upstreamStart.load(), 1);
  EXPECT_EQ(c->pending.load(), 0u);
  Connection_RequestChannels(c);  // nothing pending: nothing sent
  EXPECT_FALSE(dialogue.waitMethod("SETUP", 3, 100));
  const auto r = dialogue.requests();
  std::vector<std::string> setups;
  for (const auto& m : r)
    if (m.method == "SETUP") setups.push_back(m.text);
  EXPECT_NE(setups[0].find("ChDir: downstream\r\nChNo: avboth\r\nAccept: audio/g729,video/jpeg,\r\nTransport: HTTP"),
            std::string::npos)
      << setups[0];
  EXPECT_NE(setups[1].find("ChDir: upstream\r\nSubmit: audio/g729,"), std::string::npos) << setups[1];
  // No answer will come to move the channels on, so both are put back to idle by hand.
  Connection_MarkChannelIdle(c, 1);
  Connection_MarkChannelIdle(c, 0);
  EXPECT_EQ(c->upState.load(), CHANNEL_IDLE);
  EXPECT_EQ(c->downState.load(), CHANNEL_IDLE);
}

TEST_F(ConnectionTest, MediaIdleClosesAndRaises18) {
  ConnectionOptions o{};
  // Set before the connection is created and started, so that the short idle time is in force from
  // the beginning instead of the default 15 s.
  o.mask = CONN_OPT_MEDIA_IDLE;
  o.mediaIdleS = 2;
  ASSERT_EQ(ConnectionManager_SetOptions(manager, &o), 0);
  CameraConnection* c = Connection_Create(manager);
  ConnectionParams p = params(0, 2);
  ASSERT_EQ(Connection_SetParams(manager, c, &p), 0);
  ASSERT_EQ(Connection_Start(manager, c), 0);
  // Event 18 also follows an ordinary stop, so 26 is awaited on its own to tell that the idle time
  // caused this close.
  ASSERT_TRUE(waitReal([&] { return events.has(26); }, 10000));
  ASSERT_TRUE(waitReal([&] { return events.has(18); }));
  EXPECT_EQ(c->state.load(), CONN_IDLE);
}

// The request's thread may read the control reply and hand its socket over before the starting
// thread goes on: the connection takes the socket all the same and sets its channel up.
TEST_F(ConnectionTest, ReplyBeforeTheStarterGoesOnIsTaken) {
  CameraConnection* c = Connection_Create(manager);
  ConnectionParams p = params(0, 1);
  ASSERT_EQ(Connection_SetParams(manager, c, &p), 0);
  gHoldThread = pthread_self();
  gHeld = false;
  // Arms the hook, and so comes after the thread and the flag are set: from here on any signalling
  // thread may read both.
  gHoldAfterStart = c->request;
  const int32_t started = Connection_Start(manager, c);
  // Disarmed before the first ASSERT, which may leave the test early. The hook would otherwise
  // keep a pointer to a request that TearDown destroys with its manager. The start's result is
  // kept in a variable for the same reason.
  gHoldAfterStart = nullptr;
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(gHeld.load());  // the starter waited for the request's end
  // Waits for either outcome, so a dropped socket shows up as event 18 at once and not as a wait
  // that runs out.
  ASSERT_TRUE(waitReal([&] { return events.has(2) || events.has(18); }));
  EXPECT_TRUE(events.has(2)) << "the handed-over socket was dropped";
  EXPECT_TRUE(dialogue.waitMethod("SETUP", 1));
  EXPECT_FALSE(events.has(18));
  EXPECT_EQ(c->state.load(), CONN_CONNECTED);
}

}  // namespace
}  // namespace vorn::control
