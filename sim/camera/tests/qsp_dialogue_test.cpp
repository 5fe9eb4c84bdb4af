// The camera's QSP dialogue against hand-written requests on a raw socket: codec choice,
// session ids, CSeq arithmetic, UDP ports, refusals, keep-alive log and camera messages.
#include "simcamera/qsp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn::simcamera {
namespace {

// Plays the client side of the dialogue by hand, so the tests compare the camera's replies byte
// for byte. A Client connects over loopback, sends an HTTP request for the control channel and
// reads the reply head; from then on the same socket carries text messages behind a two-byte
// length. Each test scripts one exchange with send() and receive(), sets refusals or the order of
// acknowledgements on the fixture's dialogue, then checks what that dialogue and the camera
// recorded. Such settings must be made before the message they are to affect.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string get = "GET /cgi-bin/control.cgi HTTP/1.0\r\nAuthorization: Basic " + base64Encode("admin:admin") +
                            "\r\n\r\n\r\n";
    ::send(fd_, get.data(), get.size(), MSG_NOSIGNAL);
    std::string head;
    while (ok_ && head.find("\r\n\r\n") == std::string::npos) {
      // Read one byte at a time, because anything taken beyond the blank line would belong to the
      // first framed message and be lost to receive().
      char c;
      if (!wait() || ::recv(fd_, &c, 1, 0) != 1) ok_ = false;
      head.push_back(c);
    }
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  void send(const std::string& text) {
    // The length is big-endian and excludes its own two bytes: a text of 300 bytes is sent as 0x01
    // 0x2C and then the text. Two bytes limit a message to 65535.
    std::string m{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)};
    m += text;
    ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL);
  }
  // One framed message, or "" after 2 s.
  std::string receive() {
    uint8_t p[2];
    if (!exact(p, 2)) return "";
    // Rebuilds the length from the high byte first, so 0x01 0x2C gives 300. An empty message also
    // comes back as "", just like a time-out.
    std::string t((p[0] << 8) | p[1], '\0');
    return exact(reinterpret_cast<uint8_t*>(t.data()), t.size()) ? t : "";
  }

 private:
  bool wait() {
    // The limit applies to each wait, so a message arriving in pieces gets a fresh 2 s per piece.
    // A hang-up also wakes poll, and recv then reports it.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 2000) > 0;
  }
  // TCP keeps no message boundaries, so one frame may take several recv calls; a closed peer (0)
  // or an error ends the read as a failure.
  bool exact(uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      if (!wait()) return false;
      const ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

class QspDialogueTest : public ::testing::Test {
 protected:
  // The dialogue is attached before start(), so it is in place before the first client connects.
  void SetUp() override {
    dialogue.attach(camera);
    ASSERT_TRUE(camera.start());
  }
  // Stops the camera while both members still exist. The test's own Client is a local of the test
  // body, so its socket has closed by then.
  void TearDown() override { camera.stop(); }
  Camera camera;
  QspDialogue dialogue;
};

// Four formats are offered and one audio and one video format come back. The replies to SETUP (5)
// and START_STREAM (7) repeat the request's CSeq, while the camera's own MEDIA_CH_ACK carries the
// SETUP's plus one, 6.
TEST_F(QspDialogueTest, SetupOverUdpChoosesOfferedMediaAndMirrorsTheCseq) {
  Client c(camera.port());
  ASSERT_TRUE(c.ok());
  c.send("SETUP QSP/1.0 \r\nCSeq: 5\r\nChDir: downstream\r\nChNo: avboth\r\n"
         "Accept: audio/g7221;bitrate=24000,audio/g729,video/h263,video/mp4v,\r\nTransport: UDP\r\n\r\n");
  const std::string reply = c.receive();
  EXPECT_EQ(reply, "SETUP_SYN_ACK QSP/1.0 200\r\nSession: 7000\r\nCSeq: 5\r\nSubmit: audio/g729,video/mp4v,\r\n"
                   "Transport: aport=" + std::to_string(camera.udpPort(1)) +
                       ",vport=" + std::to_string(camera.udpPort(2)) + "\r\n\r\n");
  EXPECT_NE(camera.udpPort(1), 0);
  EXPECT_EQ(c.receive(), "MEDIA_CH_ACK QSP/1.0 200\r\nSession: 7000\r\nCSeq: 6\r\nChDir: downstream\r\n\r\n");
  c.send("START_STREAM QSP/1.0 \r\nSession: 7000\r\nCSeq: 7\r\nChDir: downstream\r\n\r\n");
  EXPECT_EQ(c.receive(), "START_STREAM_ACK QSP/1.0 200\r\nSession: 7000\r\nCSeq: 7\r\nChDir: downstream\r\n\r\n");
  c.send("KEEP_ALIVE QSP/1.0 \r\nRecReport: plf=8\r\n\r\n");
  c.send("GET_LOCATION QSP/1.0 \r\n\r\n");
  // KEEP_ALIVE draws no reply, so the next message must be the location. Its arrival also shows
  // that the earlier keep-alive was read, which makes the checks below free of a race.
  EXPECT_EQ(c.receive(), "GET_LOCATION_ACK QSP/1.0 200\r\nLocation: Lab 3, north wall\r\n\r\n");
  EXPECT_EQ(dialogue.keepAlivePlfs(), std::vector<int>{8});
  const auto log = camera.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "QSP KEEP_ALIVE plf=8"), log.end());
}

TEST_F(QspDialogueTest, UpstreamWaitsForSetupAckAndRefusalsCarryTheStatus) {
  Client c(camera.port());
  ASSERT_TRUE(c.ok());
  c.send("SETUP QSP/1.0 \r\nCSeq: 1\r\nChDir: upstream\r\nSubmit: audio/g729;bitrate=8000,\r\n\r\n");
  // Session 7001 on a fresh camera, where the downstream SETUP of the other tests gets 7000: the
  // id goes with the channel, not with a count of sessions.
  EXPECT_EQ(c.receive(), "SETUP_SYN_ACK QSP/1.0 200\r\nSession: 7001\r\nCSeq: 1\r\nAccept: audio/g729;bitrate=8000,\r\n\r\n");
  c.send("SETUP_ACK  QSP/1.0  200\r\nSession: 7001\r\nCSeq: 1\r\nSubmit: audio/g729;bitrate=8000,\r\n\r\n");
  EXPECT_EQ(c.receive(), "MEDIA_CH_ACK QSP/1.0 200\r\nSession: 7001\r\nCSeq: 2\r\nChDir: upstream\r\n\r\n");
  // Set only after the upstream exchange is complete, so it meets the next SETUP. The refusal then
  // repeats the CSeq but carries no Session.
  dialogue.refuse("SETUP", 413);
  c.send("SETUP QSP/1.0 \r\nCSeq: 9\r\nChDir: downstream\r\nChNo: vonly\r\nAccept: video/jpeg,\r\nTransport: HTTP\r\n\r\n");
  EXPECT_EQ(c.receive(), "SETUP_SYN_ACK QSP/1.0 413\r\nCSeq: 9\r\n\r\n");
  ASSERT_TRUE(dialogue.sendBroadcast("halfduplex"));
  EXPECT_EQ(c.receive(), "SVR_BROADCAST QSP/1.0\r\nAudioMode: halfduplex\r\n\r\n");
  dialogue.closeControl();
  EXPECT_TRUE(dialogue.waitClosed());
  // SETUP, SETUP_ACK and the refused SETUP: a refused request is still recorded, and the opening
  // HTTP request is not counted.
  EXPECT_EQ(dialogue.requests().size(), 3u);
}

// A refusal named with a channel answers that channel's step only.
TEST_F(QspDialogueTest, ChannelRefusalAnswersThatChannelOnly) {
  Client c(camera.port());
  ASSERT_TRUE(c.ok());
  dialogue.refuse("SETUP upstream", 411);
  c.send("SETUP QSP/1.0 \r\nCSeq: 1\r\nChDir: upstream\r\nSubmit: audio/g729;bitrate=8000,\r\n\r\n");
  EXPECT_EQ(c.receive(), "SETUP_SYN_ACK QSP/1.0 411\r\nCSeq: 1\r\n\r\n");
  c.send("SETUP QSP/1.0 \r\nCSeq: 2\r\nChDir: downstream\r\nChNo: vonly\r\nAccept: video/jpeg,\r\nTransport: HTTP\r\n\r\n");
  // Only the start of the reply is compared, since the status alone shows that the downstream
  // SETUP escaped the refusal.
  EXPECT_EQ(c.receive().rfind("SETUP_SYN_ACK QSP/1.0 200\r\n", 0), 0u);
  const auto log = camera.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "QSP refused SETUP 411 on 1"), log.end());
}

TEST_F(QspDialogueTest, MediaAckAfterTheTunnelRequest) {
  // Must precede the SETUP, whose acknowledgement it holds back.
  dialogue.setMediaAckOrder(MediaAckOrder::kAfterTunnel);
  Client c(camera.port());
  ASSERT_TRUE(c.ok());
  c.send("SETUP QSP/1.0 \r\nCSeq: 1\r\nChDir: downstream\r\nChNo: vonly\r\nAccept: video/jpeg,\r\nTransport: HTTP\r\n\r\n");
  EXPECT_EQ(c.receive(), "SETUP_SYN_ACK QSP/1.0 200\r\nSession: 7000\r\nCSeq: 1\r\nSubmit: video/jpeg,\r\n\r\n");
  // Nothing more until the tunnel request reaches the camera.
  const int t = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(camera.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string get = "GET /cgi-bin/downstream.cgi?SID=1234 HTTP/1.0\r\nAuthorization: Basic " +
                          base64Encode("admin:admin") + "\r\n\r\n";
  ::send(t, get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_EQ(c.receive(), "MEDIA_CH_ACK QSP/1.0 200\r\nSession: 7000\r\nCSeq: 2\r\nChDir: downstream\r\n\r\n");
  const auto log = camera.log();
  const auto tunnel = std::find(log.begin(), log.end(), "downstream tunnel");
  const auto ack = std::find(log.begin(), log.end(), "QSP MEDIA_CH_ACK 0");
  // The log proves the order, since the receive() above would also accept an early
  // acknowledgement. A missing tunnel entry fails too: find would return end(), which is not below
  // ack.
  EXPECT_TRUE(tunnel < ack && ack != log.end());
  ::close(t);
}

}  // namespace
}  // namespace vorn::simcamera
