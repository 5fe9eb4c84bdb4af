// The simulated older camera: control dialogue, data connections, page and picture stream, and
// its media material.
#include "simcamera/older.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vorn/simnet/net.h"

namespace vorn::simcamera {

namespace {

// Plays an older camera on real sockets: one thread serves the control connection, another the web
// requests, and media packets go out on the caller's thread. The control client sends ten-byte
// messages; a request is answered with the data port numbers, and the hellos that then arrive on
// those ports settle whether packets travel by UDP or TCP and where to. The session hands this
// result to the senders under sendMutex_, while mutex_ guards the logs. The functions at the end
// build headers, packets, pictures and the page in memory and need no running camera.
int listenOn(const std::string& address, uint16_t port, int type, uint16_t& bound) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // For TCP this allows binding a port that still has old connections in TIME_WAIT. For UDP, Linux
  // would let two sockets share the port, which would hide a clash.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ::inet_addr(address.c_str());
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the system has picked the number, so it is read back from the socket; on failure
  // bound keeps its old value.
  bound = ntohs(a.sin_port);
  return fd;
}

// Also true on a hang-up or error, so that the recv or accept that follows reports it.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Reads n bytes within ms of real time (slices of 50 ms while `run` holds). False on a close,
// an error or the time-out.
bool readExact(int fd, uint8_t* out, size_t n, const std::atomic<bool>& run, int ms = 5000) {
  size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got < n) {
    if (!run.load() || std::chrono::steady_clock::now() > end) return false;
    if (!readable(fd, 50)) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Waits in slices of 50 ms so that stop() is noticed soon. The caller owns the descriptor; -1
// means time-out or stop.
int acceptWithin(int listenFd, const std::atomic<bool>& run, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (run.load() && std::chrono::steady_clock::now() < end) {
    if (!readable(listenFd, 50)) continue;
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd >= 0) {
      // Without this, small packets could be held back until earlier ones are acknowledged, which
      // would upset the media timing.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
  }
  return -1;
}

// Low byte first: 0x01020304 becomes 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

OlderCamera::OlderCamera(OlderOptions options) : opt_(std::move(options)) {}
OlderCamera::~OlderCamera() { stop(); }

// Overrides the answers from the options. The flag is set last, so a session that sees it for the
// first time finds all three values in place; they count from the next message on.
void OlderCamera::setAnswers(uint8_t replyType, uint8_t replyFlags, uint8_t udpAnswer) {
  replyType_ = replyType;
  replyFlags_ = replyFlags;
  udpAnswer_ = udpAnswer;
  answersSet_ = true;
}

// A clock from the options sets only the times in the message log; time-outs keep to real time.
uint64_t OlderCamera::now() const {
  if (opt_.clockMs) return opt_.clockMs();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool OlderCamera::start() {
  controlListen_ = listenOn(opt_.address, 0, SOCK_STREAM, controlPort_);
  httpListen_ = listenOn(opt_.address, 0, SOCK_STREAM, httpPort_);
  // The data ports serve UDP and TCP under the same numbers.
  for (int tries = 0; tries < 20 && audioUdp_ < 0; ++tries) {
    // TCP takes a free number first, then UDP tries to bind the same one. If another socket holds
    // it, the pair is given up and a new number drawn, up to 20 times.
    simnet::closeFd(audioListen_);
    audioListen_ = listenOn(opt_.address, 0, SOCK_STREAM, audioPort_);
    if (audioListen_ >= 0) audioUdp_ = listenOn(opt_.address, audioPort_, SOCK_DGRAM, audioPort_);
  }
  for (int tries = 0; tries < 20 && videoUdp_ < 0; ++tries) {
    simnet::closeFd(videoListen_);
    videoListen_ = listenOn(opt_.address, 0, SOCK_STREAM, videoPort_);
    if (videoListen_ >= 0) videoUdp_ = listenOn(opt_.address, videoPort_, SOCK_DGRAM, videoPort_);
  }
  // The two TCP data listeners need no test, since their UDP partners are opened only after them.
  // stop() closes whatever did open.
  if (controlListen_ < 0 || httpListen_ < 0 || audioUdp_ < 0 || videoUdp_ < 0) {
    stop();
    return false;
  }
  // Must come before the threads start, as their loops end at once while it is false.
  run_ = true;
  control_ = std::thread([this] { controlLoop(); });
  http_ = std::thread([this] { httpLoop(); });
  return true;
}

// The order matters: the flag ends the loops, the joins wait for them, and only then are the
// sockets closed. Closing earlier could leave a thread using a descriptor number that had been
// given out again.
void OlderCamera::stop() {
  run_ = false;
  if (control_.joinable()) control_.join();
  if (http_.joinable()) http_.join();
  for (int* fd : {&controlListen_, &audioListen_, &videoListen_, &httpListen_, &audioUdp_, &videoUdp_, &audioTcp_,
                  &videoTcp_, &controlFd_})
    simnet::closeFd(*fd);
}

std::vector<OlderMessage> OlderCamera::messages() const {
  std::lock_guard<std::mutex> l(mutex_);
  return messages_;
}
std::vector<std::string> OlderCamera::dataLog() const {
  std::lock_guard<std::mutex> l(mutex_);
  return dataLog_;
}

// Ready means that the client's message of type 6 has arrived in the current session; the flag is
// cleared when a session starts and when it ends.
bool OlderCamera::waitMediaReady(int realMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!mediaReady_.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void OlderCamera::log(const Bytes& m) {
  std::lock_guard<std::mutex> l(mutex_);
  messages_.push_back({now(), m});
}

void OlderCamera::dropControl() {
  std::lock_guard<std::mutex> l(sendMutex_);
  // Shuts down but does not close: the session thread still uses the descriptor, sees the end of
  // the stream and closes it itself.
  if (controlFd_ >= 0) ::shutdown(controlFd_, SHUT_RDWR);
}

// Only sends the message of type 7; the session goes on until the client closes or sends a 7 of
// its own.
void OlderCamera::sendClose() {
  uint8_t m[10] = {7};
  put32(m + 1, opt_.sid);
  std::lock_guard<std::mutex> l(sendMutex_);
  if (controlFd_ >= 0) simnet::sendAll(controlFd_, reinterpret_cast<const char*>(m), sizeof m);
}

void OlderCamera::controlLoop() {
  while (run_.load()) {
    if (!readable(controlListen_, 50)) continue;
    const int fd = ::accept(controlListen_, nullptr, nullptr);
    if (fd < 0) continue;
    // Runs the session on this thread, so a second client waits in the listen queue until the
    // first has gone.
    session(fd);
  }
}

// Waits for one ten-byte hello on the audio port and one on the video port. False after a
// time-out, a stop or a failed read, and then the transport in use is not switched.
bool OlderCamera::dataHellos(int fd, bool tcp) {
  auto record = [this](const char* what, const uint8_t* m) {
    std::lock_guard<std::mutex> l(mutex_);
    // A UDP audio hello with first byte 1 and sixth byte 'P' is logged as "udp-audio:1:80".
    dataLog_.push_back(std::string(what) + ":" + std::to_string(m[0]) + ":" + std::to_string(m[5]));
  };
  uint8_t m[10];
  if (tcp) {
    simnet::closeFd(audioTcp_);
    simnet::closeFd(videoTcp_);
    // The client may connect in either order, as the listen queue holds the video connection while
    // audio is awaited.
    int a = acceptWithin(audioListen_, run_), v = acceptWithin(videoListen_, run_);
    if (a < 0 || v < 0) {
      simnet::closeFd(a);
      simnet::closeFd(v);
      return false;
    }
    if (!readExact(a, m, 10, run_)) return false;
    record("tcp-audio", m);
    if (!readExact(v, m, 10, run_)) return false;
    record("tcp-video", m);
    // Both sockets and the flag change under one lock, so sendPacket cannot switch to TCP with
    // only one of them set.
    std::lock_guard<std::mutex> l(sendMutex_);
    audioTcp_ = a;
    videoTcp_ = v;
    tcpData_ = true;
    return true;
  }
  for (int which = 0; which < 2; ++which) {
    const int s = which == 0 ? audioUdp_ : videoUdp_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool got = false;
    while (!got && run_.load() && std::chrono::steady_clock::now() < end) {
      if (!readable(s, 50)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // A shorter datagram is ignored and the wait goes on; a longer one is cut to the buffer and
      // passes as ten bytes.
      if (::recvfrom(s, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&from), &len) != 10) continue;
      record(which == 0 ? "udp-audio" : "udp-video", m);
      std::lock_guard<std::mutex> l(sendMutex_);
      // Packets go back to where the hello came from. The address stays in network order and the
      // port is kept in host order, so sendPacket converts only the port.
      clientAddr_ = from.sin_addr.s_addr;
      (which == 0 ? clientAudioPort_ : clientVideoPort_) = ntohs(from.sin_port);
      got = true;
    }
    if (!got) return false;
  }
  (void)fd;
  std::lock_guard<std::mutex> l(sendMutex_);
  tcpData_ = false;
  return true;
}

// Handles one control connection to its end: type 1 asks for the ports and opens the data
// channels, 6 reports the client ready for media, 7 ends the session. Other types are logged and
// otherwise ignored.
void OlderCamera::session(int fd) {
  {
    std::lock_guard<std::mutex> l(sendMutex_);
    controlFd_ = fd;
  }
  ++sessions_;
  mediaReady_ = false;
  auto answer = [&](uint8_t type) {
    uint8_t r[10] = {type};
    put32(r + 1, opt_.sid);
    std::lock_guard<std::mutex> l(sendMutex_);
    simnet::sendAll(fd, reinterpret_cast<const char*>(r), sizeof r);
  };
  uint8_t m[10];
  while (run_.load()) {
    if (!readable(fd, 50)) continue;
    if (!readExact(fd, m, 10, run_)) break;
    log(Bytes(m, m + 10));
    // Read anew for each message, so that setAnswers can change the behaviour within a session.
    const bool set = answersSet_.load();
    const uint8_t replyType = set ? replyType_.load() : opt_.replyType;
    const uint8_t replyFlags = set ? replyFlags_.load() : opt_.replyFlags;
    const uint8_t udpAnswer = set ? udpAnswer_.load() : opt_.udpAnswer;
    if (m[0] == 1) {
      // Type 0 stands for a camera that stays silent; other types but 2 go out as a bare answer
      // without ports, and the client may ask again.
      if (replyType == 0) continue;
      if (replyType != 2) {
        answer(replyType);
        continue;
      }
      uint8_t r[10] = {2};
      put32(r + 1, opt_.sid);
      // Port numbers go low byte first: 8080 is 0x1F90 and is sent as 90 1F.
      r[5] = static_cast<uint8_t>(audioPort_);
      r[6] = static_cast<uint8_t>(audioPort_ >> 8);
      r[7] = static_cast<uint8_t>(videoPort_);
      r[8] = static_cast<uint8_t>(videoPort_ >> 8);
      r[9] = replyFlags;
      {
        std::lock_guard<std::mutex> l(sendMutex_);
        simnet::sendAll(fd, reinterpret_cast<const char*>(r), sizeof r);
      }
      // With either of the top two bits set the exchange stops at the reply, and no hellos are
      // awaited.
      if (replyFlags & 0xC0) continue;
      const uint8_t transport = m[5];
      // 'P' tries UDP first and goes on to TCP only if the UDP answer is 4; 'Q' goes straight to
      // TCP. During the hellos the control connection is not read, so a close from the client is
      // noticed only afterwards.
      if (transport == 'P') {
        if (!dataHellos(fd, false)) continue;
        if (udpAnswer) answer(udpAnswer);
        if (udpAnswer != 4) continue;
      } else if (transport != 'Q') {
        continue;
      }
      if (!dataHellos(fd, true)) continue;
      if (opt_.tcpAnswer) answer(opt_.tcpAnswer);
    } else if (m[0] == 6) {
      mediaReady_ = true;
    } else if (m[0] == 7) {
      break;
    }
  }
  mediaReady_ = false;
  std::lock_guard<std::mutex> l(sendMutex_);
  // Closed under the lock, so that dropControl and sendClose cannot act on the descriptor while it
  // goes away.
  simnet::closeFd(controlFd_);
}

// Kind 1 is audio, any other value video. False if the channel has no client yet or the send
// fails.
bool OlderCamera::sendPacket(int kind, const Bytes& packet) {
  std::lock_guard<std::mutex> l(sendMutex_);
  if (tcpData_) {
    const int fd = kind == 1 ? audioTcp_ : videoTcp_;
    if (fd < 0) return false;
    Bytes framed(2);
    // The length counts its own two bytes and goes high byte first: a packet of 1000 bytes is led
    // by 1002, or 03 EA. A packet may thus hold at most 65533 bytes.
    const size_t n = packet.size() + 2;
    framed[0] = static_cast<uint8_t>(n >> 8);
    framed[1] = static_cast<uint8_t>(n);
    framed.insert(framed.end(), packet.begin(), packet.end());
    return simnet::sendAll(fd, reinterpret_cast<const char*>(framed.data()), framed.size());
  }
  const int s = kind == 1 ? audioUdp_ : videoUdp_;
  const uint16_t port = kind == 1 ? clientAudioPort_ : clientVideoPort_;
  if (s < 0 || port == 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = clientAddr_;
  return ::sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(packet.size());
}

// Writes to the TCP data connection with no length in front, so the caller must supply the
// framing, and can send it in pieces.
bool OlderCamera::sendRaw(int kind, const Bytes& bytes) {
  std::lock_guard<std::mutex> l(sendMutex_);
  const int fd = kind == 1 ? audioTcp_ : videoTcp_;
  return fd >= 0 && simnet::sendAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void OlderCamera::httpLoop() {
  while (run_.load()) {
    if (!readable(httpListen_, 50)) continue;
    int fd = ::accept(httpListen_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      // Reads single bytes to stop right at the blank line. A client silent for 2 s is answered on
      // what has come so far.
      if (!readable(fd, 2000) || ::recv(fd, &c, 1, 0) != 1) break;
      head += c;
    }
    // In "GET /main.html HTTP/1.0" the spaces are at 3 and 14, which gives the 10 characters
    // between. Without a second space the path runs to the end; without any it is empty and gets
    // the picture stream.
    const size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
    const std::string path = sp == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
    std::string body;
    std::string type = "text/html";
    if (path == "/main.html") {
      body = olderMainPage(opt_.remotePort.empty() ? std::to_string(controlPort_) : opt_.remotePort,
                           opt_.remoteId.empty() ? std::to_string(opt_.sid) : opt_.remoteId, opt_.vsize,
                           opt_.language);
    } else {
      // A body request: a plain stream of small pictures, then the end of the connection.
      type = "application/octet-stream";
      for (const Bytes& picture : opt_.streamPictures) body.append(picture.begin(), picture.end());
      if (opt_.streamPictures.empty())
        for (int i = 0; i < 3; ++i) body += std::string("\xFF\xD8picture ") + char('0' + i) + "\xFF\xD9";
    }
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    simnet::sendAll(fd, reply.data(), reply.size());
    // The request may end with one blank line more than HTTP asks for: read what is left, so
    // that the close is orderly and not a reset that loses the reply.
    ::shutdown(fd, SHUT_WR);
    while (readable(fd, 200) && ::recv(fd, &c, 1, 0) == 1) {
    }
    simnet::closeFd(fd);
  }
}

// ---- Media material ----

Bytes olderMediaHeader(bool first, int hundredths, const CameraTime& t, uint16_t sequence) {
  Bytes h(8, 0);
  h[0] = static_cast<uint8_t>((first ? 0x80 : 0) | (hundredths & 0x7F));
  h[1] = static_cast<uint8_t>(t.second & 0x3F);
  // The year takes 12 bits across two bytes, with the month below: 2024 is 0x7E8, so May 2024
  // gives 7E 85.
  h[2] = static_cast<uint8_t>(t.year >> 4);
  h[3] = static_cast<uint8_t>(((t.year & 0xF) << 4) | (t.month & 0xF));
  // The hour is split 3 and 2 bits: day 17, 13:45 gives 8B 6D.
  h[4] = static_cast<uint8_t>(((t.day & 0x1F) << 3) | ((t.hour >> 2) & 0x7));
  h[5] = static_cast<uint8_t>(((t.hour & 0x3) << 6) | (t.minute & 0x3F));
  h[6] = static_cast<uint8_t>(sequence);
  h[7] = static_cast<uint8_t>(sequence >> 8);
  return h;
}

// Puts a 16-byte APP0 segment with the camera data behind the start marker. The input needs at
// least these two marker bytes.
Bytes jpegWithCameraData(const Bytes& jpeg, const JpegCameraData& d) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  // Where copying resumes. A segment's length counts its own two bytes but not the marker, so a
  // JFIF length of 16 makes this 20.
  size_t rest = 2;
  // A JFIF APP0 right behind the start marker is replaced.
  if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) rest = 4 + ((size_t(jpeg[4]) << 8) | jpeg[5]);
  const uint32_t level = d.level & 0xF;
  Bytes app(16, 0);  // marker, length, then the camera data from q[4] on
  app[0] = 0xFF;
  app[1] = 0xE0;
  app[2] = 0;
  // Two length bytes plus twelve of data; the marker is not counted.
  app[3] = 14;
  app[4] = static_cast<uint8_t>(d.time.year >> 4);
  app[5] = static_cast<uint8_t>(((d.time.year & 0xF) << 4) | (d.time.month & 0xF));
  app[6] = static_cast<uint8_t>(((d.time.day & 0x1F) << 3) | ((d.time.hour >> 2) & 0x7));
  app[7] = static_cast<uint8_t>(((d.time.hour & 0x3) << 6) | (d.time.minute & 0x3F));
  // The interval has 10 bits, the top two beside the seconds: 1000 (0x3E8) at second 30 gives 7B
  // E8. Values from 1024 on lose their upper bits.
  app[8] = static_cast<uint8_t>(((d.time.second & 0x3F) << 2) | ((d.interval >> 8) & 0x3));
  app[9] = static_cast<uint8_t>(d.interval);
  // The trailer bit is inverted: it is set when there is no trailer. The four input bits are
  // split, the lower two here and the upper two in the next byte.
  app[10] = static_cast<uint8_t>(((d.inputBits & 0x3) << 2) | (d.trailer ? 0 : 2) | (d.motion ? 1 : 0));
  app[11] = static_cast<uint8_t>((((d.inputBits >> 2) & 0x3) << 4) | ((d.outputBits & 0x3) << 6) | level);
  app[12] = 'Z';
  app[13] = 'C';
  app[14] = 'A';
  app[15] = 'M';
  out.insert(out.end(), app.begin(), app.end());
  out.insert(out.end(), jpeg.begin() + static_cast<ptrdiff_t>(rest), jpeg.end());
  return out;
}

// Looks for the baseline frame header FF C0, where the height comes before the width. A
// progressive picture has FF C2 instead, so it gives false and leaves both values untouched.
bool jpegSize(const Bytes& jpeg, uint32_t& width, uint32_t& height) {
  for (size_t i = 0; i + 9 <= jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      height = (uint32_t(jpeg[i + 5]) << 8) | jpeg[i + 6];
      width = (uint32_t(jpeg[i + 7]) << 8) | jpeg[i + 8];
      return true;
    }
  return false;
}

// Sizes include the type byte, so speech is 1 + 10 and a silence description 1 + 2. An unknown
// type gives 0, which a caller stepping through a packet must treat as the end.
size_t olderG729FrameSize(uint8_t type) {
  switch (type) {
    case 0: case 3: return 1;
    case 1: case 4: return 11;
    case 2: case 5: return 3;
    default: return 0;
  }
}

// Adds no count or length; a reader finds the frame borders from the type byte of each frame.
Bytes olderAudioPacket(const Bytes& header, const std::vector<Bytes>& frames) {
  Bytes p = header;
  for (const Bytes& f : frames) p.insert(p.end(), f.begin(), f.end());
  return p;
}

// The clock reading ms milliseconds after t (within the day), and its hundredths.
static CameraTime later(const CameraTime& t, long ms, int& hundredths) {
  CameraTime when = t;
  // Carries upward from seconds to hours: 23:59:59 plus 1250 ms becomes 00:00:00 with 25
  // hundredths, and the date stays as it was.
  long s = when.second + ms / 1000;
  when.second = static_cast<int>(s % 60);
  s = when.minute + s / 60;
  when.minute = static_cast<int>(s % 60);
  when.hour = static_cast<int>((when.hour + s / 60) % 24);
  hundredths = static_cast<int>(ms % 1000) / 10;
  return when;
}

std::vector<Bytes> olderG729Packets(const std::vector<Bytes>& frames, bool multiFrame, uint16_t sequence,
                                    const CameraTime& t) {
  const size_t per = multiFrame ? 20 : 2;
  std::vector<Bytes> packets;
  // A group that is not full at the end is left out: 50 frames give two packets of 20, and the
  // last 10 are dropped.
  for (size_t at = 0; at + per <= frames.size(); at += per) {
    int hundredths = 0;
    const CameraTime when = later(t, static_cast<long>(packets.size() * per * 10), hundredths);
    const std::vector<Bytes> group(frames.begin() + static_cast<long>(at), frames.begin() + static_cast<long>(at + per));
    packets.push_back(olderAudioPacket(olderMediaHeader(false, hundredths, when, sequence), group));
    // Counts in steps of 20 ms, not packets: 1 for a packet of two frames, 10 for one of twenty.
    // It wraps after 65535.
    sequence = static_cast<uint16_t>(sequence + per / 2);
  }
  return packets;
}

std::vector<Bytes> olderVideoPackets(const std::vector<Bytes>& pictures, uint16_t sequence, const CameraTime& t,
                                     int intervalMs, size_t payload) {
  std::vector<Bytes> packets;
  // A zero payload would never move the inner loop forward.
  if (payload == 0) return packets;
  for (size_t i = 0; i < pictures.size(); ++i) {
    int hundredths = 0;
    const CameraTime when = later(t, static_cast<long>(i) * intervalMs, hundredths);
    for (size_t at = 0; at < pictures[i].size(); at += payload) {
      // All packets of a picture share its time and only the first is flagged: 2500 bytes at a
      // payload of 1000 give 1000, 1000 and 500. An empty picture yields no packet and uses no
      // sequence number.
      Bytes p = olderMediaHeader(at == 0, hundredths, when, sequence++);
      const size_t n = std::min(payload, pictures[i].size() - at);
      p.insert(p.end(), pictures[i].begin() + static_cast<long>(at), pictures[i].begin() + static_cast<long>(at + n));
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

std::string olderMainPage(const std::string& remotePort, const std::string& remoteId, const std::string& vsize,
                          const std::string& language) {
  std::string page = "<HTML><HEAD><TITLE>Camera</TITLE></HEAD><BODY>\r\n<SCRIPT>\r\n";
  // Each parameter is written by a script line, so its quotes appear in the page with backslashes
  // before them, and a reader must cope with that. Empty values are left out altogether.
  auto param = [&](const char* key, const std::string& value) {
    page += "document.write(\"<PARAM NAME=\\\"" + std::string(key) + "\\\" VALUE=\\\"" + value + "\\\">\");\r\n";
  };
  if (!remotePort.empty()) param("RemotePort", remotePort);
  if (!remoteId.empty()) param("RemoteID", remoteId);
  if (!vsize.empty()) param("VSize", vsize);
  if (!language.empty()) param("Language", language);
  page += "</SCRIPT>\r\n</BODY></HTML>\r\n";
  return page;
}

}  // namespace vorn::simcamera
