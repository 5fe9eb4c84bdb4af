// The simulated camera on its own: its frame and packet code, its HTTP listener and its media.
#include "simcamera/camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "loopback.h"
#include "vorn_testing/temp_dir.h"

namespace vorn::simcamera {
namespace {

using loopback::connectLoopback;

// What arrives within ms of real time after the request (until the camera closes or goes quiet).
std::string talk(int fd, const std::string& request, int quietMs = 200, bool* closed = nullptr) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  // Cleared first, so a call that ends in silence reports the connection as still open.
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // quietMs limits each wait, not the whole call: it starts again after each chunk.
    if (::poll(&p, 1, quietMs) <= 0) break;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends the request and reads until the text ends with `end` (or 10 s pass): a loaded host may
// answer later than a quiet spell.
std::string talkUntil(int fd, const std::string& request, const std::string& end) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  // The size test comes first because got.size() - end.size() would wrap while got is still
  // shorter.
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    pollfd p{fd, POLLIN, 0};
    // The 10 s start again for each byte.
    if (::poll(&p, 1, 10000) <= 0) break;
    // Reading one byte at a time leaves whatever follows the end text in the socket for the next
    // call.
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    got.push_back(c);
  }
  return got;
}

// The last header line's own line break plus the two added here make the blank line that ends the
// header and one more, which a control handler then finds first on its socket. An empty user
// leaves out the Authorization line.
std::string get(const std::string& path, const std::string& user = "admin:admin") {
  return "GET " + path + " HTTP/1.0\r\nUser-Agent: Mozilla/3.0 (compatible)\r\nAccept: */*\r\nHost: 127.0.0.1\r\n" +
         (user.empty() ? std::string() : "Authorization: Basic " + base64Encode(user) + "\r\n") + "\r\n\r\n";
}

TEST(SimCameraWire, FrameRoundTripsAudioAndVideo) {
  FrameHeader a;
  a.codec = kG729;
  a.sizes = {11, 11, 11, 11, 11};
  a.sampleRate = 8000;
  a.channels = 1;
  a.seconds = 1000;
  a.milliseconds = 999;
  // 55 payload bytes match the five sizes of 11; a smaller payload would fail the sum check in
  // parseFrame.
  const Bytes fa = buildFrame(a, Bytes(55, 7));
  // The extension is 2 bytes of flags and count, 10 of sizes and 4 of format: 16 bytes or 4 words,
  // after 20 of fixed header.
  ASSERT_EQ(fa.size(), 36u + 55u);
  EXPECT_EQ(fa[19], 4);
  auto pa = parseFrame(fa.data(), fa.size());
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->header.sizes, a.sizes);
  EXPECT_EQ(pa->header.sampleRate, 8000u);
  EXPECT_EQ(pa->header.milliseconds, 999);

  FrameHeader v;
  v.codec = kMpeg4;
  v.frameType = 1;
  v.windows[1] = MotionWindow{true, true, 99, {1, 1023, 512, 7}};
  v.trailer = true;
  const Bytes fv = buildFrame(v, Bytes(3000, 1));
  EXPECT_EQ(fv[19], 2);  // 4 + 49 bits
  auto pv = parseFrame(fv.data(), fv.size());
  ASSERT_TRUE(pv);
  EXPECT_TRUE(pv->header.windows[1].enabled);
  EXPECT_EQ(pv->header.windows[1].coords[1], 1023);
  EXPECT_EQ(pv->header.windows[1].level, 99);
  EXPECT_TRUE(pv->header.trailer);
  EXPECT_EQ(pv->header.frameType, 1);
  // A length word that does not match the bytes is refused.
  Bytes bad = fv;
  bad[3] ^= 1;
  EXPECT_FALSE(parseFrame(bad.data(), bad.size()));
}

TEST(SimCameraWire, CutAndJoinByTags) {
  // The sizes sit on both sides of one and two full bodies of 1455 bytes: 1455 fits one packet,
  // 1456 needs two, 2911 needs three.
  for (size_t n : {1u, 1455u, 1456u, 2910u, 2911u, 5000u}) {
    Bytes frame(n);
    for (size_t i = 0; i < n; ++i) frame[i] = static_cast<uint8_t>(i * 7);
    // Starting here makes the 16-bit counter wrap: the three packets of 2911 bytes get 65534,
    // 65535 and 0.
    uint16_t seq = 65534;
    const auto packets = cutFrame(frame, 2, seq);
    EXPECT_EQ(packets.size(), (n + 1454) / 1455) << n;
    Reassembler r;
    std::optional<Bytes> out;
    uint16_t expectSeq = 65534;
    for (const Bytes& p : packets) {
      const PacketFields f = packetFields(p.data());
      EXPECT_EQ(f.length, p.size());
      EXPECT_EQ(f.sequence, expectSeq++);
      EXPECT_EQ(f.kind, 2);
      EXPECT_LE(p.size(), 1460u);
      // Skips the 5-byte packet header. Each call overwrites out, so the check after the loop sees
      // the last packet's result.
      out = r.feed(f.tag, p.data() + 5, p.size() - 5);
    }
    ASSERT_TRUE(out) << n;
    EXPECT_EQ(*out, frame);
  }
}

TEST(SimCameraHttp, CredentialsStatusKnobsAndOneWriteHeader) {
  Camera cam;
  ASSERT_TRUE(cam.start());
  {
    int fd = connectLoopback(cam.port());
    bool closed = false;
    // The longer wait gives the close time to arrive, as closed is set only when recv reports it.
    const std::string reply = talk(fd, get("/cgi-bin/control.cgi", "admin:wrong"), 500, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.0 401", 0), 0u) << reply;
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  {
    int fd = connectLoopback(cam.port());
    bool closed = false;
    const std::string reply = talk(fd, get("/cgi-bin/downstream.cgi?SID=1234"), 200, &closed);
    // An exact match also shows that no body follows the header.
    EXPECT_EQ(reply,
              "HTTP/1.0 200 OK\r\nSID: 1234\r\nAudio Mode: Full Duplex\r\nPrivilege: 7\r\nContent-Language: en\r\n\r\n");
    EXPECT_FALSE(closed);  // a tunnel stays open
    EXPECT_TRUE(cam.waitDownstream());
    EXPECT_TRUE(cam.sendRaw(Bytes{1, 2, 3}));
    // An empty request sends no bytes, so this call only listens.
    EXPECT_EQ(talk(fd, ""), std::string("\1\2\3"));
    cam.closeDownstream();
    talk(fd, "", 500, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  {
    int fd = connectLoopback(cam.port());
    EXPECT_EQ(talk(fd, get("/cgi-bin/downstream.cgi?SID=99")).rfind("HTTP/1.0 404", 0), 0u);
    ::close(fd);
  }
  {
    cam.setRights(3, "Listen Only");  // from the next request on
    int fd = connectLoopback(cam.port());
    EXPECT_EQ(talk(fd, get("/cgi-bin/control.cgi"), 200),
              "HTTP/1.0 200 OK\r\nSID: 1234\r\nAudio Mode: Listen Only\r\nPrivilege: 3\r\nContent-Language: en\r\n\r\n");
    ::close(fd);
  }
  cam.stop();
  for (int status : {404, 503}) {
    CameraOptions o;
    o.status = status;
    Camera c(o);
    ASSERT_TRUE(c.start());
    int fd = connectLoopback(c.port());
    EXPECT_EQ(talk(fd, get("/cgi-bin/control.cgi")).rfind("HTTP/1.0 " + std::to_string(status), 0), 0u);
    ::close(fd);
  }
  CameraOptions o;
  o.closeAfterHeader = true;
  Camera c(o);
  ASSERT_TRUE(c.start());
  int fd = connectLoopback(c.port());
  bool closed = false;
  EXPECT_EQ(talk(fd, get("/cgi-bin/control.cgi"), 500, &closed).rfind("HTTP/1.0 200 OK\r\nSID: 1234", 0), 0u);
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST(SimCameraHttp, ControlSocketGoesToTheHandler) {
  Camera cam;
  std::atomic<bool> handled{false};
  cam.setControlHandler([&](int fd, const HttpRequest& r) {
    EXPECT_EQ(r.path, "/cgi-bin/control.cgi");
    // The client's extra blank line arrives first; the handler answers the client's "x".
    char c = 0;
    // Skips bytes up to the x; a close or error ends the loop too, leaving c different from x, and
    // then no answer is sent.
    while (c != 'x' && ::recv(fd, &c, 1, 0) == 1) {
    }
    if (c == 'x') ::send(fd, "Q", 1, MSG_NOSIGNAL);
    handled = true;
    ::close(fd);
  });
  ASSERT_TRUE(cam.start());
  int fd = connectLoopback(cam.port());
  const std::string head = talkUntil(fd, get("/cgi-bin/control.cgi"), "\r\n\r\n");
  EXPECT_NE(head.find("SID: 1234"), std::string::npos);
  EXPECT_EQ(talkUntil(fd, "x", "Q"), "Q");
  ::close(fd);
  // The handler sends Q before it sets handled, so the flag is checked only after stop().
  cam.stop();
  EXPECT_TRUE(handled);
}

TEST(SimCameraMedia, ClipsAndSpeechMadeAtTestTime) {
  vorn::testing::TempDir dir;
  const auto jpegs = makeMjpegClip(dir.path().string(), 3);
  ASSERT_EQ(jpegs.size(), 3u);
  for (const MediaUnit& u : jpegs) {
    // FF D8 opens a JPEG picture and FF D9 closes it.
    EXPECT_EQ(u.bytes[0], 0xFF);
    EXPECT_EQ(u.bytes[1], 0xD8);
    EXPECT_EQ(u.bytes[u.bytes.size() - 1], 0xD9);
  }
  const auto vops = makeMpeg4Clip(dir.path().string(), 6);
  ASSERT_EQ(vops.size(), 6u);
  EXPECT_EQ(vops[0].frameType, 0);  // the first picture is intra
  EXPECT_EQ(vops[1].frameType, 1);
  EXPECT_EQ(vops[5].frameType, 0);  // a group of 5
  const auto pcm = makeSpeech(dir.path().string(), 1.0);
  ASSERT_GE(pcm.size(), 4000u);
  const auto frames = encodeG729(pcm);
  // 80 samples make one frame, 10 ms at 8000 Hz; integer division drops a partial frame at the
  // end.
  ASSERT_EQ(frames.size(), pcm.size() / 80);
  for (const Bytes& f : frames) ASSERT_EQ(f.size(), 11u);
  const auto back = decodeG729(frames);
  ASSERT_EQ(back.size(), frames.size() * 80);
  double e1 = 0, e2 = 0;
  for (size_t i = 0; i < back.size(); ++i) {
    e1 += double(pcm[i]) * pcm[i];
    e2 += double(back[i]) * back[i];
  }
  // The codec is lossy, so total energies are compared, not samples: a factor of 4 either way is a
  // factor of 2 in amplitude.
  EXPECT_GT(e2, e1 * 0.25);  // speech comes back as speech, not silence
  EXPECT_LT(e2, e1 * 4);
}

TEST(SimCameraSink, JoinsChecksDecodesAndTimesTalkFrames) {
  // The clock lambda refers to this variable, so it is declared before cam and outlives it.
  uint64_t fakeNow = 0;
  CameraOptions o;
  o.clockMs = [&] { return fakeNow; };
  Camera cam(o);
  ASSERT_TRUE(cam.start());
  int fd = connectLoopback(cam.port());
  ASSERT_NE(talk(fd, get("/cgi-bin/upstream.cgi?SID=1234")).find("SID: 1234"), std::string::npos);
  ASSERT_TRUE(cam.waitUpstream());
  vorn::testing::TempDir dir;
  const auto speech = encodeG729(makeSpeech(dir.path().string(), 0.2));
  ASSERT_GE(speech.size(), 15u);
  uint16_t seq = 0;
  for (int f = 0; f < 3; ++f) {
    FrameHeader h;
    h.codec = kG729;
    h.sampleRate = 8000;
    h.channels = 1;
    Bytes payload;
    for (int i = 0; i < 5; ++i) {
      h.sizes.push_back(11);
      payload.insert(payload.end(), speech[f * 5 + i].begin(), speech[f * 5 + i].end());
    }
    // The sizes still add up to 55, which parseFrame accepts; the camera itself reports the
    // mismatch. With the 36 header bytes the frame has 3036, cut into 1455, 1455 and 126.
    if (f == 2) payload.resize(3000, 0);  // a frame of three pieces whose sizes do not add up
    for (const Bytes& p : cutFrame(buildFrame(h, payload), 1, seq)) ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    // The clock moves only after the camera has counted the frame, which puts arrivals at 0, 60
    // and 120 ms.
    ASSERT_TRUE(cam.waitTalkFrames(static_cast<size_t>(f + 1)));
    fakeNow += 60;
  }
  const auto frames = cam.talkFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].valid);
  EXPECT_EQ(frames[0].pcm.size(), 400u);
  EXPECT_TRUE(frames[1].valid);
  EXPECT_FALSE(frames[2].valid);
  EXPECT_EQ(frames[2].problem, "sizes");
  EXPECT_DOUBLE_EQ(cam.talkMeanIntervalMs(), 60.0);
  ::close(fd);
}

TEST(SimCameraServer, ServesAndPrintsItsPort) {
  // out carries the server's output to the test; in keeps its input open until the test closes it.
  int out[2], in[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  // The child closes its copy of in[1], since otherwise its own input would never end. If exec
  // fails, it exits and the output ends without a port line.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(SIMCAMERA_SERVER, SIMCAMERA_SERVER, "--user", "u", "--password", "p", "--sid", "77", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  // With the parent's copy of out[1] closed, a server that dies early ends the read loop and fails
  // here instead of hanging.
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  const auto port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  int fd = connectLoopback(port);
  EXPECT_NE(talk(fd, get("/cgi-bin/downstream.cgi?SID=77", "u:p")).find("SID: 77"), std::string::npos);
  ::close(fd);
  ::close(in[1]);  // stdin ends: the server stops
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is ruled out first, as the exit code means nothing then.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
}

// With --qsp the dialogue answers on the control path and the web side logs the CGI commands;
// the password comes from the environment; at its end the server prints what it received.
TEST(SimCameraServer, QspAndWebSideReportWhatTheyReceived) {
  int out[2], in[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    // execle replaces the whole environment, so the server gets this one variable and nothing from
    // the test's own.
    char* env[] = {const_cast<char*>("VORN_CAMERA_PASSWORD=p"), nullptr};
    ::execle(SIMCAMERA_SERVER, SIMCAMERA_SERVER, "--user", "u", "--qsp", nullptr, env);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  const auto port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  int fd = connectLoopback(port);
  EXPECT_NE(talk(fd, get("/cgi-bin/control.cgi", "u:p")).find("200"), std::string::npos);
  const std::string location = "GET_LOCATION QSP/1.0 \r\n\r\n";
  // The message goes behind a two-byte length, high byte first: 25 characters give 00 19 in hex.
  // The braces build a two-character string, so the zero byte is kept.
  const std::string framed = std::string{0, static_cast<char>(location.size())} + location;
  EXPECT_NE(talk(fd, framed).find("GET_LOCATION_ACK QSP/1.0 200"), std::string::npos);
  ::close(fd);
  fd = connectLoopback(port);
  EXPECT_NE(talk(fd, get("/cgi-bin/camctrl.cgi?move=up", "u:wrong")).find("401"), std::string::npos);
  ::close(fd);
  fd = connectLoopback(port);
  EXPECT_NE(talk(fd, get("/cgi-bin/camctrl.cgi?move=up", "u:p")).find("200"), std::string::npos);
  ::close(fd);
  ::close(in[1]);  // stdin ends: the server stops and reports
  // Reading to the end comes before waitpid, because a server blocked on a full pipe would never
  // exit.
  std::string rest;
  while (::read(out[0], &c, 1) == 1) rest.push_back(c);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(rest.find("qsp requests: GET_LOCATION\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("talk-back frames: 0 (0 valid)\n"), std::string::npos) << rest;
  // Matching from the label to the line break means that a second entry on the line, such as the
  // refused command, would fail here.
  EXPECT_NE(rest.find("cgi commands: move=up\n"), std::string::npos) << rest;
  ::close(out[0]);
}

}  // namespace
}  // namespace vorn::simcamera
