// The stream client end to end against the simulated camera over loopback, on virtual time:
// sessions as the viewer control fills them, over HTTP tunnels and UDP, MJPEG and MPEG-4 with
// G.729; the reports of a set-up; delivery with refused frames.
#include "vorn/control/stream_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "client_fixture.h"
#include "vorn/control/connection.h"
#include "vorn/control/media_channel.h"

namespace vorn::control {
namespace {

using namespace testing;

// Every frame the camera sent arrives once, in order per direction, identical but for the
// check byte (which equals the player's formula) and the length word.
void expectSame(Viewer& viewer, sc::Camera& camera, int kind, uint32_t mask) {
  const std::vector<sc::Bytes> sent = camera.framesSent(kind);
  const std::vector<Frame> got = viewer.got(mask);
  // The fatal check on the counts comes first because the loop indexes both lists by the same
  // position. It leaves only this helper, not the calling test.
  ASSERT_EQ(got.size(), sent.size()) << "kind " << kind;
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(got[i].bytes.size(), sent[i].size()) << i;
    // Byte 9 is checked against the formula and then replaced by the camera's own value, so that
    // the whole-frame comparison below covers every other byte exactly.
    EXPECT_EQ(got[i].bytes[9], checkByte(got[i].bytes, got[i].headerLength)) << i;
    std::vector<uint8_t> same = got[i].bytes;
    same[9] = sent[i][9];
    EXPECT_TRUE(same == sent[i]) << "kind " << kind << " frame " << i;
  }
}

class StreamClientTest : public ClientTest {
 protected:
  // Runs one complete session for a transport and a video codec: stream eight frames of each
  // medium, compare them, then check the reports, the requests and the stop. The MJPEG branch
  // leaves the dialogue's media answer at its default, which the set-up record below shows to be
  // codecs 512 and 1.
  void streamAndCheck(int32_t transport, bool mpeg4) {
    if (mpeg4) {
      camera.setVideo(sc::makeMpeg4Clip(dir.path().string(), 6, 352, 288));
      dialogue.setMedia({512, 4});
    } else {
      camera.setVideo(sc::makeMjpegClip(dir.path().string(), 4, 352, 288));
    }
    camera.setAudio(sc::encodeG729(sc::makeSpeech(dir.path().string(), 0.5)));
    dialogue.setStream(8, 8, 40);
    start(transport);
    ASSERT_TRUE(viewer.waitReport(2));
    ASSERT_TRUE(camera.waitStreamed(20000));
    // The counts are taken only after the camera has finished sending, so they are final. The
    // client may still be delivering then, hence the second wait.
    const size_t video = camera.framesSent(2).size(), audio = camera.framesSent(1).size();
    ASSERT_EQ(video, 8u);
    ASSERT_EQ(audio, 8u);
    ASSERT_TRUE(waitReal([&] { return viewer.got(0x7).size() == video && viewer.got(0x700).size() == audio; }, 20000))
        << viewer.got(0x7).size() << " " << viewer.got(0x700).size();
    expectSame(viewer, camera, 2, 0x7);
    expectSame(viewer, camera, 1, 0x700);
    for (const Frame& f : viewer.got(0x7)) EXPECT_EQ(f.codec, mpeg4 ? 4u : 1u);
    for (const Frame& f : viewer.got(0x700)) EXPECT_EQ(f.codec, 512u);

    // Reports: audio mode and privilege from the reply header, then the set-up record and 2,
    // then the location.
    ASSERT_TRUE(viewer.waitReport(8));
    // Only the five types whose order is fixed are kept; other reports may fall between them
    // without failing the test.
    std::vector<int32_t> order;
    for (int32_t t : viewer.types())
      if (t == 12 || t == 16 || t == 0 || t == 2 || t == 8) order.push_back(t);
    EXPECT_EQ(order, (std::vector<int32_t>{12, 16, 0, 2, 8}));
    EXPECT_EQ(viewer.all(12).at(0).info, 1);  // "Full Duplex"
    EXPECT_EQ(viewer.all(16).at(0).info, 7);
    const SetupRecord r = viewer.all(0).at(0).setup;
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_STREQ(r.language, "en");
    EXPECT_EQ(r.audioCodec, 512u);
    EXPECT_EQ(r.videoCodec, mpeg4 ? 4u : 1u);
    EXPECT_EQ(r.mediaType, 3);
    EXPECT_EQ(r.transport, transport);
    EXPECT_EQ(viewer.all(8).at(0).text, "Lab 3, north wall");
    EXPECT_FALSE(viewer.has(9));  // the profile's size name "0" reports no size
    EXPECT_FALSE(viewer.has(10));
    EXPECT_FALSE(viewer.has(6));

    // The offers in the preference order; the credential probe went first.
    const std::vector<std::string> setups = requests("SETUP");
    ASSERT_FALSE(setups.empty());
    EXPECT_NE(setups[0].find("Accept: audio/g7221,audio/g729,video/jpeg,video/mp4v,\r\n"), std::string::npos)
        << setups[0];
    EXPECT_NE(setups[0].find(transport == 2 ? "Transport: UDP" : "Transport: HTTP"), std::string::npos);
    bool probed = false;
    for (const std::string& line : camera.log()) probed = probed || line == "GET /";
    EXPECT_TRUE(probed);

    // The stop answers with a warning code instead of 0, and report 11 follows as the sign that
    // the session has ended.
    EXPECT_EQ(StreamClient_StopSession(session), CONN_W_STOPPED);
    ASSERT_TRUE(viewer.waitReport(11));
  }
};

TEST_F(StreamClientTest, MjpegAndG729OverHttpTunnels) { streamAndCheck(0, false); }
TEST_F(StreamClientTest, Mpeg4AndG729OverUdp) { streamAndCheck(2, true); }
TEST_F(StreamClientTest, MjpegOverUdp) { streamAndCheck(2, false); }
TEST_F(StreamClientTest, Mpeg4OverHttpTunnels) { streamAndCheck(0, true); }

// The receive queues are made before their reader, the downstream direction, starts.
TEST_F(StreamClientTest, ReceiveQueuesComeBeforeTheDownstreamStarts) {
  // -1 means that the set-up report was never seen, which keeps a silent failure apart from a
  // measured 0.
  std::atomic<int> runningAtSetup{-1}, freeAtSetup{-1};
  // The state is sampled inside the callback for report 0, the moment of interest: the queues must
  // be there and the downstream must not be running yet. Reading it after the report would race
  // with the start.
  viewer.answer = [&](const Report& r) {
    if (r.type == 0) {
      runningAtSetup = MediaChannel_IsRunning(StreamSession_Connection(session)->channel, kDownstream) ? 1 : 0;
      freeAtSetup = StreamSession_FreeBlocks(session, 2);
    }
    return 0;
  };
  for (int32_t transport : {0, 2}) {
    // Both values are reset on each pass, otherwise the results of the first transport could
    // satisfy the checks for the second.
    runningAtSetup = freeAtSetup = -1;
    if (!session) {
      start(transport, 2);
    } else {
      ASSERT_EQ(StreamClient_StopSession(session), CONN_W_STOPPED);
      // Parameters are refused while the session is connected, so the second pass waits for the
      // end report before it sets new ones on the same session.
      ASSERT_TRUE(viewer.waitReport(11));
      SessionParams p = controlParams(camera.port(), transport, 2, &viewer);
      ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
      ASSERT_EQ(StreamClient_StartSession(session), 0);
    }
    // The viewer keeps its reports across the restart, so the second pass has to see two reports
    // of type 2, not one.
    ASSERT_TRUE(waitReal([&] { return viewer.all(2).size() == (transport == 0 ? 1u : 2u); })) << transport;
    // The downstream was not running, and all 20 video blocks were already free to take packets.
    EXPECT_EQ(runningAtSetup.load(), 0) << transport;
    EXPECT_EQ(freeAtSetup.load(), 20) << transport;
    EXPECT_TRUE(waitReal([&] { return MediaChannel_IsRunning(StreamSession_Connection(session)->channel, kDownstream); }))
        << transport;
  }
}

// Video only over UDP: the channel is given the video socket alone and starts.
TEST_F(StreamClientTest, VideoOnlyOverUdp) {
  camera.setVideo(sc::makeMjpegClip(dir.path().string(), 3, 176, 144));
  dialogue.setStream(3, 0);
  start(2, 2);
  ASSERT_TRUE(viewer.waitReport(2));
  ASSERT_TRUE(camera.waitStreamed(20000));
  // Report 11 also ends the wait, so a session that breaks off fails at once in the comparison
  // below instead of using up the 20 seconds.
  ASSERT_TRUE(waitReal([&] { return viewer.got(0x7).size() == 3 || viewer.has(11); }, 20000));
  expectSame(viewer, camera, 2, 0x7);
  EXPECT_EQ(viewer.all(0).at(0).setup.transport, 2);
  EXPECT_FALSE(viewer.has(11));
}

TEST_F(StreamClientTest, RefusedFrameComesAgainNoSoonerThan10msAndNothingOvertakesIt) {
  camera.setVideo(sc::makeMjpegClip(dir.path().string(), 4, 176, 144));
  dialogue.setStream(6, 0, 5);
  std::atomic<int> refusals{0};
  viewer.take = [&](const Frame&) {
    // The second frame is refused three times.
    std::lock_guard<std::mutex> g(viewer.mutex);
    // Counts accepted frames, not offers: one accepted frame means that the second is on offer.
    // The list does not grow on a refusal, so the condition stays true until three refusals are
    // used up. The callback locks the viewer's mutex itself, so it must be called without that
    // lock held.
    if (viewer.frames.size() == 1 && refusals < 3) {
      ++refusals;
      return SESSION_W_FRAME_LATER;
    }
    return 0;
  };
  start(0, 2);
  ASSERT_TRUE(camera.waitStreamed(20000));
  ASSERT_TRUE(waitReal([&] { return viewer.got(0x7).size() == 6; }, 20000));
  expectSame(viewer, camera, 2, 0x7);
  std::vector<Frame> offers;
  {
    std::lock_guard<std::mutex> g(viewer.mutex);
    offers = viewer.offers;
  }
  // Six frames plus three refusals make nine offers. Index 0 is the first frame, 1 to 4 are the
  // second frame, refused three times and then taken, and 5 is the third.
  ASSERT_EQ(offers.size(), 9u);
  // Offers 1..4 are the same frame, each at least 10 ms after the one before.
  for (size_t i = 2; i <= 4; ++i) {
    EXPECT_TRUE(offers[i].bytes == offers[1].bytes);
    EXPECT_GE(offers[i].atMs - offers[i - 1].atMs, 10u) << i;
  }
  // Once the second frame is taken, the next offer must move on to another frame.
  EXPECT_FALSE(offers[5].bytes == offers[1].bytes);
}

TEST_F(StreamClientTest, AudioPacketOfFourteensNeverReachesTheBuilder) {
  camera.setAudio(sc::encodeG729(sc::makeSpeech(dir.path().string(), 0.2)));
  dialogue.setStream(0, 1);
  start(0, 3);
  ASSERT_TRUE(camera.waitStreamed(20000));
  ASSERT_TRUE(waitReal([&] { return viewer.got(0x700).size() == 1; }));
  const sc::Bytes frame = camera.framesSent(1).at(0);
  // Sequence 5 would count four lost packets and make sequence 1 late, if it were fed.
  const sc::Bytes fourteens(10, 0x14);
  // Ten bytes of 0x14 go out as a whole audio packet, with tag 0. The real frame follows with
  // sequence 1, the number that continues the stream after its single frame.
  ASSERT_TRUE(camera.sendRaw(sc::packet(5, 1, 0, fourteens.data(), fourteens.size())));
  ASSERT_TRUE(camera.sendRaw(sc::packet(1, 1, 0, frame.data(), frame.size())));
  ASSERT_TRUE(waitReal([&] { return viewer.got(0x700).size() == 2; }));
  // The check waits for the second frame, which was sent after the packet of fourteens. A loss
  // counted for sequence 5 would therefore have been reported by now.
  EXPECT_FALSE(viewer.has(6));
  const std::vector<Frame> got = viewer.got(0x700);
  std::vector<uint8_t> second = got[1].bytes;
  second[9] = frame[9];
  EXPECT_TRUE(second == frame);
}

TEST_F(StreamClientTest, FullPacketQueueAsksForAnIntraPicture) {
  camera.setVideo(sc::makeMjpegClip(dir.path().string(), 1, 176, 144));
  dialogue.setStream(1, 0);
  // Every frame is refused, so the pump keeps offering the first picture and takes no further
  // packets off the queue. Without that, the packets added below could drain away and the queue
  // would never be full.
  viewer.take = [](const Frame&) { return SESSION_W_FRAME_LATER; };  // the video pump stands
  start(0, 2);
  ASSERT_TRUE(waitReal([&] {
    std::lock_guard<std::mutex> g(viewer.mutex);
    return !viewer.offers.empty();
  }, 20000));
  // The picture's packets go back to the free queue once built; all 20 are free again.
  ASSERT_TRUE(waitReal([&] { return StreamSession_FreeBlocks(session, 2) == 20; }));
  const sc::Bytes picture = camera.framesSent(2).at(0);
  // Twenty packets use up the 20 free blocks. Their tag 3 marks middle pieces, so none of them
  // starts or ends a picture. Reading 200 bytes from offset 100 needs a picture of at least 300
  // bytes.
  for (uint16_t i = 0; i < 20; ++i)
    ASSERT_EQ(StreamSession_Receive(session, 2, picture.data() + 100, 200, MediaPacketInfo{uint16_t(100 + i), 2, 3}), 0);
  // Filling the queue exactly must not cause a request yet; only the next packet, which finds no
  // room, may do so.
  EXPECT_FALSE(dialogue.waitMethod("FORCE_INTRA", 1, 50));
  // The session has no free block left, so the twenty-first packet needs a block made by the test.
  // It is handed to the delivery step directly, past the step that would take a free one.
  MediaBuffer* extra = nullptr;
  ASSERT_EQ(Block_Create(&extra, sizeof(MediaPacketInfo), kPacketDataSize, kPacketTailSize), 0);
  extra->data = extra->start;
  extra->length = 10;
  *extra->info = MediaPacketInfo{200, 2, 3};
  // Delivery still answers 0 when the queue is full; the overflow shows only in the request sent
  // to the camera.
  EXPECT_EQ(StreamSession_DeliverBuffer(session, 2, extra), 0);
  EXPECT_TRUE(dialogue.waitMethod("FORCE_INTRA"));
  EXPECT_EQ(requests("FORCE_INTRA").at(0), "FORCE_INTRA QSP/1.0 \r\n\r\n");
  // The session goes first, so that nothing in it can still use the extra block when that is
  // destroyed.
  EXPECT_EQ(StreamClient_DestroySession(client, &session), 0);
  Block_Destroy(&extra);
}

TEST_F(StreamClientTest, SessionParameterCodes) {
  ASSERT_EQ(StreamClient_CreateSession(client, &session), 0);
  // These are the values a new session holds before it is given parameters; the size changes to
  // "0" once a set is accepted below.
  EXPECT_STREQ(StreamSession_VideoSize(session), "2");
  EXPECT_STREQ(StreamSession_Language(session), "EN");
  EXPECT_EQ(StreamClient_StartSession(session), SESSION_E_NO_PARAMS);
  struct Case {
    const char* what;
    std::function<void(SessionParams&)> change;
    int32_t result;
  };
  // Each case spoils one thing in a set that is otherwise accepted, so the code returned belongs
  // to that change alone. The set is built afresh for each case, which keeps the changes from
  // adding up.
  const Case cases[] = {
      {"H.263 alone cannot be offered", [](SessionParams& p) { p.options |= 0x20; p.videoCodecs = 2; },
       static_cast<int32_t>(0x80000003)},
      {"transport 1", [](SessionParams& p) { p.transport = 1; }, SESSION_E_TRANSPORT},
      {"a 50-character password", [](SessionParams& p) { std::memset(p.password, 'p', 50); p.password[50] = 0; }, -1},
      {"no class for the model", [](SessionParams& p) { std::strcpy(p.model, "KX9"); }, -1},
      {"device class 1 with both media", [](SessionParams& p) { std::strcpy(p.model, "KX2190"); }, -1},
  };
  for (const Case& c : cases) {
    SessionParams p = controlParams(camera.port(), 0, 3, &viewer);
    c.change(p);
    EXPECT_EQ(StreamClient_SetSessionParams(session, &p), c.result) << c.what;
  }
  SessionParams p = controlParams(camera.port(), 0, 2, &viewer);
  // The same session takes a good set after all the refusals, so a refused set does not leave it
  // unusable.
  ASSERT_EQ(StreamClient_SetSessionParams(session, &p), 0);
  EXPECT_STREQ(StreamSession_VideoSize(session), "0");  // the profile's default
  EXPECT_EQ(StreamSession_DeviceClass(session), 4);
  ASSERT_EQ(StreamClient_StartSession(session), 0);
  EXPECT_EQ(StreamClient_StartSession(session), SESSION_E_BUSY);
  // Parameters while connected are refused and change nothing.
  SessionParams other = controlParams(camera.port(), 2, 3, &viewer);
  EXPECT_EQ(StreamClient_SetSessionParams(session, &other), SESSION_E_BUSY);
  ASSERT_TRUE(viewer.waitReport(2));
  // The refused set asked for media 3 over transport 2. Media 2 and transport 0 show that none of
  // it was taken over.
  EXPECT_EQ(viewer.all(0).at(0).setup.mediaType, 2);
  EXPECT_EQ(StreamSession_Transport(session), 0);
}

TEST_F(StreamClientTest, SessionBeyondTheSlotsIsRefused) {
  StreamSession* a = nullptr;
  StreamSession* b = nullptr;
  StreamSession* c = nullptr;
  ASSERT_EQ(StreamClient_CreateSession(client, &a), 0);
  ASSERT_EQ(StreamClient_CreateSession(client, &b), 0);
  // The client has two slots here. The third create fails and leaves the pointer null, and
  // destroying one session is enough to make it succeed.
  EXPECT_EQ(StreamClient_CreateSession(client, &c), SESSION_E_NO_SLOT);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(StreamClient_DestroySession(client, &b), 0);
  ASSERT_EQ(StreamClient_CreateSession(client, &c), 0);  // the slot and the connection came back
  EXPECT_EQ(StreamClient_DestroySession(client, &a), 0);
  EXPECT_EQ(StreamClient_DestroySession(client, &c), 0);
}

TEST(StreamClientApi, VersionsAndCodes) {
  int32_t v[4] = {};
  StreamClient_GetVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 4);
  StreamClient* c = nullptr;
  // Each value differs from the accepted 0x4000103 in one byte only, so a check that ignored one
  // of these bytes would let its value through.
  for (uint32_t bad : {0x4000104u, 0x4000203u, 0x4010103u})
    EXPECT_EQ(StreamClient_Create(&c, 1, nullptr, nullptr, 0x307, 0, bad), static_cast<int32_t>(0x80000005)) << bad;
  EXPECT_EQ(c, nullptr);
  SessionMedia* m = nullptr;
  EXPECT_EQ(SessionMedia_Create(&m, 0x4000203), static_cast<int32_t>(0x80000005));
  ASSERT_EQ(SessionMedia_Create(&m, 0x4000103), 0);
  EXPECT_EQ(SessionMedia_Destroy(&m), 0);
  // Destroy takes the address of the pointer and clears it, so the caller is not left with a stale
  // one.
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(StreamClient_SendTalkFrame(nullptr, nullptr), static_cast<int32_t>(0x80000001));
  EXPECT_EQ(StreamClient_StopTalk(nullptr), static_cast<int32_t>(0x80000001));
}

TEST(StreamClientApi, VideoSizeTables) {
  struct Case {
    const char* name;
    int32_t w, h;
  };
  // Names are matched by case, so "cif" gets the 352 by 240 given to unknown names and not the 352
  // by 288 of "CIF". "SIF" has that same size as its own.
  const Case table[] = {{"1", 176, 144},     {"2", 352, 288},   {"3", 704, 576},   {"4", 352, 288},
                        {"5", 704, 576},     {"CIF", 352, 288}, {"QCIF2", 352, 288}, {"SIF", 352, 240},
                        {"QSIF2", 352, 240}, {"QCIF", 176, 144}, {"QSIF", 176, 120}, {"CIF2", 704, 576},
                        {"SIF2", 704, 480},  {"CMS", 320, 240}, {"QCMS2", 320, 240}, {"CMS2", 640, 480},
                        {"QCMS", 160, 120},  {"XYZ", 352, 240}, {"cif", 352, 240},  {"", 352, 240}};
  for (const Case& c : table) {
    int32_t w = 0, h = 0;
    VideoSize_Lookup(c.name, &w, &h);
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
  }
  struct ClassCase {
    int32_t cls;
    const char* name;
    int32_t w, h;
  };
  // The class decides which names count. Class 1 knows the digits and gives 0 by 0 for "CIF";
  // classes 2 and 3 know the letter names and fall back to 352 by 240, even for "2"; class 4 gives
  // 0 by 0 for both names tried.
  const ClassCase byClass[] = {{1, "1", 176, 144}, {1, "4", 352, 288}, {1, "5", 704, 576}, {1, "CIF", 0, 0},
                               {2, "CIF", 352, 288}, {3, "QCMS", 160, 120}, {2, "2", 352, 240},
                               {3, "odd", 352, 240}, {4, "CIF", 0, 0}, {4, "2", 0, 0}};
  for (const ClassCase& c : byClass) {
    // Starting from -1 shows that a result of 0 was really written and not just left over.
    int32_t w = -1, h = -1;
    VideoSize_ForClass(c.cls, c.name, &w, &h);
    EXPECT_EQ(w, c.w) << c.cls << " " << c.name;
    EXPECT_EQ(h, c.h) << c.cls << " " << c.name;
  }
}

}  // namespace
}  // namespace vorn::control
