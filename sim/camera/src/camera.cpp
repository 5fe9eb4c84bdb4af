// The simulated camera: HTTP listener, tunnels, UDP media, media source and talk-back sink.
#include "simcamera/camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "vorn/simnet/net.h"

namespace vorn::simcamera {

namespace {

// Accepts HTTP connections and serves each on its own thread, which checks the request and then
// answers it, hands the socket to a handler, or keeps it as a media tunnel. Outgoing media runs
// from the stream loop through frame building and cutting to one send routine, which picks the
// downstream tunnel or UDP; incoming talk-back is joined, checked and decoded. Shared state is
// guarded by mutex_, while sendMutex_ keeps writes to the tunnel whole; where both are held,
// sendMutex_ is taken first. State changes are followed by a log note, which also wakes the wait
// methods. Shutdown signals the threads, joins them and only then closes the listener and UDP
// sockets.
constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reads until the blank line that ends a request head (at most 8 KiB, 5 s).
bool readHead(int fd, std::string& head) {
  char c;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (head.size() < 8192) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      continue;
    }
    // One byte at a time, so nothing behind the blank line is consumed: those bytes belong to the
    // tunnel or handler that reads the socket next.
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

// Splits the request line at its first and last space, so spaces inside the target survive; a line
// with fewer than two spaces is refused.
bool parseRequest(const std::string& head, HttpRequest& r) {
  const size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  const size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || b == a) return false;
  r.method = line.substr(0, a);
  std::string target = line.substr(a + 1, b - a - 1);
  r.version = line.substr(b + 1);
  const size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  size_t at = eol + 2;
  while (at < head.size()) {
    const size_t e = head.find("\r\n", at);
    // An empty line (e == at) ends the headers.
    if (e == std::string::npos || e == at) break;
    const std::string h = head.substr(at, e - at);
    const size_t colon = h.find(':');
    // Names are stored in lower case so that lookups need only one spelling; a repeated header
    // keeps its last value.
    if (colon != std::string::npos) r.headers[simnet::lower(simnet::trim(h.substr(0, colon)))] = simnet::trim(h.substr(colon + 1));
    at = e + 2;
  }
  return true;
}

// The SID must be the first query parameter: "SID=7&x=1" gives 7, "x=1&SID=7" gives -1.
int32_t sidOf(const std::string& query) {
  if (query.rfind("SID=", 0) != 0) return -1;
  return static_cast<int32_t>(std::strtol(query.c_str() + 4, nullptr, 10));
}

// Fills exactly n bytes, polling in 50 ms slices so that a stop is noticed while the peer is
// quiet. False on stop, close or error; n of 0 succeeds unless the socket is needed, as for a
// packet without a body.
bool recvExact(int fd, uint8_t* p, size_t n, const std::atomic<bool>& stopping) {
  size_t got = 0;
  while (got < n) {
    if (stopping.load()) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string base64Encode(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits run off the top of v harmlessly, since just the lowest `bits` bits are still
    // pending.
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(v >> bits) & 63]);
    }
  }
  // Left-over bits are padded with zeros on the right: "M" (0x4D) gives 19 'T', then the two bits
  // 01 become 010000 = 16 'Q', and the padding makes "TQ==".
  if (bits) out.push_back(kB64[(v << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

std::string base64Decode(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // Decoding ends at '=' or any other character outside the alphabet, keeping what was decoded
    // so far. The test of c is needed because strchr also finds the terminating zero.
    if (!p || !c) break;
    v = (v << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  return out;
}

Camera::Camera(CameraOptions options) : opt_(std::move(options)) {}

Camera::~Camera() { stop(); }

uint64_t Camera::nowMs() const {
  // A clock from the options replaces the steady clock, so a test can control the times stamped on
  // talk frames.
  if (opt_.clockMs) return opt_.clockMs();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Must be called without mutex_ held, as it locks it. Callers change their state first and note
// afterwards, so the wake-up lets waitFor see the new state.
void Camera::note(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back(line);
  }
  cv_.notify_all();
}

std::vector<std::string> Camera::log() {
  std::lock_guard<std::mutex> g(mutex_);
  return log_;
}

// Threads collect here until stop() joins them; a finished one stays in the list until then.
void Camera::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mutex_);
  threads_.emplace_back(std::move(fn));
}

// The predicate runs with mutex_ held: it may read guarded members but must not lock or call
// note(). On a timeout the result is the predicate's last value.
bool Camera::waitFor(const std::function<bool()>& pred, int realMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(realMs), pred);
}

bool Camera::start() {
  if (::pipe(wakePipe_) != 0) return false;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opt_.port);
  a.sin_addr.s_addr = ::inet_addr(opt_.address.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0) {
    simnet::closeFd(listenFd_);
    return false;
  }
  // The port is read back because a configured port of 0 lets the system choose one.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  spawn([this] { acceptLoop(); });
  return true;
}

void Camera::stop() {
  // Later calls, such as the destructor's after an explicit stop, return at once.
  if (stopping_.exchange(true)) return;
  if (wakePipe_[1] >= 0) {
    // The byte is not read by the loops, so the pipe stays readable and this one write wakes both
    // the accept loop and the UDP loop.
    const char c = 1;
    (void)!::write(wakePipe_[1], &c, 1);
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Shutdown ends blocked reads and writes but leaves the descriptor open, so the serving thread
    // can still close it itself.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Joined outside the lock, because the threads need mutex_ to finish. The loop repeats because a
  // thread being joined may have added another one meanwhile.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> g(mutex_);
      ts.swap(threads_);
    }
    if (ts.empty()) break;
    for (std::thread& t : ts) t.join();
  }
  // Closed only after the joins; earlier, a loop could poll a descriptor number already reused for
  // something else.
  simnet::closeFd(listenFd_);
  for (int k = 1; k <= 2; ++k) simnet::closeFd(udpFd_[k]);
  simnet::closeFd(wakePipe_[0]);
  simnet::closeFd(wakePipe_[1]);
}

void Camera::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) break;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Connection and thread are registered under one lock, so stop() finds both or neither.
      std::lock_guard<std::mutex> g(mutex_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
}

void Camera::serve(int fd) {
  int own = fd;
  auto forget = [this, &own] {
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Removed from the list before closing, so stop() cannot shut down a reused descriptor
      // number.
      std::erase(connections_, own);
    }
    simnet::closeFd(own);
  };
  std::string head;
  HttpRequest r;
  if (!readHead(fd, head) || !parseRequest(head, r)) {
    forget();
    return;
  }
  r.head = head;
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  // Acting as a proxy: an absolute URL is served as the path it names.
  if (r.path.rfind("http://", 0) == 0) {
    note("proxied " + r.target);
    const size_t slash = r.path.find('/', 7);
    r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
  }
  note("GET " + r.path + (r.query.empty() ? "" : "?" + r.query));
  auto reply = [&](const std::string& text) { simnet::sendAll(fd, text.data(), text.size()); };
  // An empty user turns authentication off. The check comes before the path and status checks, so
  // a request without the right credentials gets 401 even for an unknown path.
  if (!opt_.user.empty()) {
    const auto it = r.headers.find("authorization");
    const std::string expected = opt_.user + ":" + opt_.password;
    const bool ok = it != r.headers.end() && it->second.rfind("Basic ", 0) == 0 &&
                    base64Decode(simnet::trim(it->second.substr(6))) == expected;
    if (!ok) {
      note("401");
      reply("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"camera\"\r\n\r\n");
      forget();
      return;
    }
  }
  const bool tunnel = r.path == "/cgi-bin/downstream.cgi" || r.path == "/cgi-bin/upstream.cgi";
  int status = opt_.status;
  WebHandler web;
  if (!tunnel && r.path != "/cgi-bin/control.cgi" && r.path != "/") {
    std::lock_guard<std::mutex> g(mutex_);
    // Copied under the lock and called later without it, so a slow handler does not hold up the
    // camera. Tunnels, the control path and "/" do not reach it.
    web = webHandler_;
  }
  // Only a status of 200 is replaced here, so a scripted refusal such as 503 wins over the 404 of
  // a wrong SID or unknown path.
  if (status == 200 && tunnel && sidOf(r.query) != opt_.sid) status = 404;
  if (status == 200 && !tunnel && !web && r.path != "/cgi-bin/control.cgi" && r.path != "/") status = 404;
  if (status != 200) {
    note(std::to_string(status));
    reply("HTTP/1.0 " + std::to_string(status) + (status == 503 ? " Service Unavailable" : " Not Found") + "\r\n\r\n");
    forget();
    return;
  }
  if (web) {
    web(fd, r);
    forget();
    return;
  }
  if (r.path == "/") {
    reply("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>");
    forget();
    return;
  }
  // The whole reply header in one write, and nothing after it until the client speaks.
  std::string audioMode;
  int32_t privilege;
  {
    // Read under the lock because setRights() can change both while the camera runs; a change
    // shows from the next reply header on.
    std::lock_guard<std::mutex> g(mutex_);
    audioMode = opt_.audioMode;
    privilege = opt_.privilege;
  }
  reply("HTTP/1.0 200 OK\r\nSID: " + std::to_string(opt_.sid) + "\r\nAudio Mode: " + audioMode +
        "\r\nPrivilege: " + std::to_string(privilege) + "\r\nContent-Language: " + opt_.language + "\r\n\r\n");
  if (opt_.closeAfterHeader) {
    note("closed after header");
    forget();
    return;
  }
  if (r.path == "/cgi-bin/control.cgi") {
    ControlHandler handler;
    {
      std::lock_guard<std::mutex> g(mutex_);
      handler = controlHandler_;
    }
    if (handler) {
      handler(fd, r);
      // The handler may have closed the socket already, so it is only taken off the list here and
      // not closed again.
      std::lock_guard<std::mutex> g(mutex_);
      std::erase(connections_, own);
      return;  // the handler owns the socket
    }
    char buf[512];
    // Without a handler the control connection stays open, its input discarded, until the client
    // closes it or stop() shuts it down.
    while (!stopping_.load() && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  } else if (r.path == "/cgi-bin/downstream.cgi") {
    runDownstream(fd);
  } else {
    runSink(fd);
  }
  forget();
}

void Camera::setWebHandler(WebHandler handler) {
  std::lock_guard<std::mutex> g(mutex_);
  webHandler_ = std::move(handler);
}

void Camera::runDownstream(int fd) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Publishes the tunnel to the senders; a newer tunnel takes the place of an older one.
    downFd_ = fd;
  }
  note("downstream tunnel");
  cv_.notify_all();
  char buf[256];
  while (!stopping_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // Input on this tunnel is discarded; reading serves to notice the close.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  {
    // Waits for a send in progress, so the caller does not close the descriptor while another
    // thread is writing to it.
    std::lock_guard<std::mutex> s(sendMutex_);
    std::lock_guard<std::mutex> g(mutex_);
    if (downFd_ == fd) downFd_ = -1;  // a newer tunnel may have taken its place
  }
  note("downstream closed");
}

void Camera::runSink(int fd) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    upFd_ = fd;
  }
  note("upstream tunnel");
  Reassembler joiner;
  bool first = true;
  for (;;) {
    while (sinkStalled_.load() && !stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint8_t h[kPacketHeader];
    // The first byte is read alone so that it can be tested for a stray line end before the rest
    // of the header is read.
    if (!recvExact(fd, h, 1, stopping_)) break;
    // The request may end with one blank line more than HTTP asks for: CR and LF before the
    // first packet are skipped (no packet length starts with those bytes).
    while (first && (h[0] == '\r' || h[0] == '\n'))
      if (!recvExact(fd, h, 1, stopping_)) break;
    first = false;
    if (!recvExact(fd, h + 1, sizeof h - 1, stopping_)) break;
    const PacketFields f = packetFields(h);
    // Valid lengths are 5 to 1460. Any other ends the tunnel, since the start of the next packet
    // could no longer be found.
    if (f.length < kPacketHeader || f.length > kPacketHeader + kMaxBody) {
      note("upstream bad length " + std::to_string(f.length));
      break;
    }
    Bytes body(f.length - kPacketHeader);
    if (!recvExact(fd, body.data(), body.size(), stopping_)) break;
    auto frame = joiner.feed(f.tag, body.data(), body.size());
    // No frame yet: more pieces are needed, or this one was dropped as out of order.
    if (!frame) continue;
    TalkFrame t;
    // Stamped when the frame's last piece has arrived, before decoding.
    t.atMs = nowMs();
    t.frameBytes = frame->size();
    t.bytes = *frame;
    const auto parsed = parseFrame(frame->data(), frame->size());
    if (!parsed) {
      t.problem = "header does not parse";
    } else {
      const FrameHeader& fh = parsed->header;
      size_t sum = 0;
      for (uint16_t s : fh.sizes) sum += s;
      // The first failing check names the problem. A good talk frame holds five G.729 frames (50
      // ms) of 8 kHz mono whose sizes add up to the payload.
      if (fh.codec != kG729) t.problem = "codec";
      else if (fh.sizes.size() != 5) t.problem = "frame count";
      else if (fh.sampleRate != 8000 || fh.channels != 1) t.problem = "format";
      else if (sum != parsed->payloadLength) t.problem = "sizes";
      if (t.problem.empty()) {
        std::vector<Bytes> frames;
        // Cuts the payload by the size table, starting behind the header; the sum check above
        // keeps the slices inside the frame.
        size_t at = parsed->headerLength;
        for (uint16_t s : fh.sizes) {
          frames.emplace_back(frame->begin() + static_cast<long>(at), frame->begin() + static_cast<long>(at + s));
          at += s;
        }
        t.pcm = decodeG729(frames);
        t.valid = true;
      }
    }
    // Built before the move below empties t.
    const std::string line = t.valid ? "talk frame" : "talk frame refused: " + t.problem;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Refused frames are kept too, with their problem, so a test can inspect them.
      talk_.push_back(std::move(t));
    }
    note(line);
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    upFd_ = -1;
  }
  note("upstream closed");
}

void Camera::setControlHandler(ControlHandler handler) {
  std::lock_guard<std::mutex> g(mutex_);
  controlHandler_ = std::move(handler);
}

void Camera::setVideo(std::vector<MediaUnit> pictures) {
  std::lock_guard<std::mutex> g(mutex_);
  video_ = std::move(pictures);
}

void Camera::setAudio(std::vector<Bytes> frames, int framesPerUnit) {
  std::lock_guard<std::mutex> g(mutex_);
  audio_ = std::move(frames);
  // At least one frame a unit; with none the stream loop would build empty payloads and send no
  // audio.
  audioPerUnit_ = framesPerUnit < 1 ? 1 : framesPerUnit;
}

void Camera::setWindows(const MotionWindow windows[3]) {
  std::lock_guard<std::mutex> g(mutex_);
  for (int i = 0; i < 3; ++i) windows_[i] = windows[i];
}

// Entry v modulo the script's length goes with picture v; an empty script falls back to the
// windows of setWindows().
void Camera::setWindowScript(std::vector<std::array<MotionWindow, 3>> script) {
  std::lock_guard<std::mutex> g(mutex_);
  windowScript_ = std::move(script);
}

// The base time of a stream: streamLoop() adds 100 ms per round to it.
void Camera::setTimestamp(uint32_t seconds, bool localTime) {
  std::lock_guard<std::mutex> g(mutex_);
  seconds_ = seconds;
  localTime_ = localTime;
}

void Camera::setRights(int32_t privilege, const std::string& audioMode) {
  std::lock_guard<std::mutex> g(mutex_);
  opt_.privilege = privilege;
  opt_.audioMode = audioMode;
}

// Replaces the whole set, including one-shot faults that have not been used yet.
void Camera::setKnobs(const MediaKnobs& knobs) {
  std::lock_guard<std::mutex> g(mutex_);
  knobs_ = knobs;
}

// Whole frames as built, before cutting, so those hit by the drop or silence knobs are listed too.
// The kind must be 1 (audio) or 2 (video), as it is used as an index.
std::vector<Bytes> Camera::framesSent(int kind) {
  std::lock_guard<std::mutex> g(mutex_);
  return sent_[kind];
}

bool Camera::waitDownstream(int realMs) {
  return waitFor([this] { return downFd_ >= 0; }, realMs);
}

bool Camera::sendRaw(const Bytes& bytes) {
  // Held for the whole write so that these bytes do not mix with a packet's. mutex_ is held only
  // to read the descriptor, so logging goes on while the send blocks.
  std::lock_guard<std::mutex> s(sendMutex_);
  int fd;
  {
    std::lock_guard<std::mutex> g(mutex_);
    fd = downFd_;
  }
  return fd >= 0 && simnet::sendAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Camera::closeDownstream() {
  int fd;
  {
    std::lock_guard<std::mutex> g(mutex_);
    fd = downFd_;
    // Done before taking sendMutex_, which a blocked sender holds: waiting for it first could hang
    // until the client reads.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // ends a send in progress
  }
  std::lock_guard<std::mutex> s(sendMutex_);
  std::lock_guard<std::mutex> g(mutex_);
  if (downFd_ == fd) downFd_ = -1;  // the next tunnel is waited for, not this one
}

bool Camera::openUdp() {
  for (int k = 1; k <= 2; ++k) {
    // Index 1 is audio and 2 is video, each with its own socket on a port the system chooses.
    // Sockets opened before a failure stay for stop() to close.
    udpFd_[k] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udpFd_[k] < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::inet_addr(opt_.address.c_str());
    if (::bind(udpFd_[k], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(udpFd_[k], reinterpret_cast<sockaddr*>(&a), &len);
    udpPort_[k] = ntohs(a.sin_port);
  }
  spawn([this] { udpLoop(); });
  return true;
}

uint16_t Camera::udpPort(int kind) const { return kind == 1 || kind == 2 ? udpPort_[kind] : 0; }

void Camera::udpLoop() {
  while (!stopping_.load()) {
    pollfd p[3] = {{udpFd_[1], POLLIN, 0}, {udpFd_[2], POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(p, 3, 100) <= 0) continue;
    if (p[2].revents) break;
    for (int k = 1; k <= 2; ++k) {
      if (!p[k - 1].revents) continue;
      uint8_t buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udpFd_[k], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A punch is exactly the 4-byte big-endian SID: 01 02 03 04 is 0x01020304. The buffer is
      // larger so that a longer datagram is not cut down to look like one.
      if (n != 4) continue;
      const int32_t sid = static_cast<int32_t>((uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) |
                                               (uint32_t{buf[2]} << 8) | buf[3]);
      if (sid != opt_.sid) {
        note("punch with a wrong SID");
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mutex_);
        ++punches_[k];
        // The third punch fixes the peer address; later ones are counted but do not move it.
        if (punches_[k] == 3) {
          std::memcpy(peer_[k], &from, sizeof from);
          peerKnown_[k] = true;
        }
      }
      note(std::string(k == 1 ? "audio" : "video") + " punch " + std::to_string(punches_[k]));
    }
  }
}

bool Camera::waitPunched(int kind, int realMs) {
  return waitFor([this, kind] { return peerKnown_[kind]; }, realMs);
}

// Does not take sendMutex_, because sendPacket() already holds it when calling here.
bool Camera::sendDatagram(int kind, const Bytes& bytes) {
  sockaddr_in to;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!peerKnown_[kind]) return false;
    std::memcpy(&to, peer_[kind], sizeof to);
  }
  return ::sendto(udpFd_[kind], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

// An open tunnel has priority; UDP is used only without one and once the kind's peer is known.
bool Camera::sendPacket(int kind, const Bytes& p) {
  std::lock_guard<std::mutex> s(sendMutex_);
  int fd;
  bool udp;
  {
    std::lock_guard<std::mutex> g(mutex_);
    fd = downFd_;
    udp = fd < 0 && peerKnown_[kind];
  }
  if (udp) return sendDatagram(kind, p);
  return fd >= 0 && simnet::sendAll(fd, reinterpret_cast<const char*>(p.data()), p.size());
}

void Camera::startStreaming(int pictures, int audioUnits, int intervalMs) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set before the thread starts, so a waitStreamed() right after this call does not take an
    // earlier stream's end for this one's.
    streaming_ = true;
    ++streamsStarted_;
    streamStop_.store(false);
  }
  spawn([this, pictures, audioUnits, intervalMs] { streamLoop(pictures, audioUnits, intervalMs); });
}

void Camera::stopStreaming() {
  // Only a signal: the loop sees it between rounds, so packets of the current round may still go
  // out.
  streamStop_.store(true);
  note("stream stopped");
}

bool Camera::waitStreamed(int realMs) {
  return waitFor([this] { return streamsStarted_ > 0 && !streaming_; }, realMs);
}

void Camera::streamLoop(int pictures, int audioUnits, int intervalMs) {
  int packetNo = 0;
  Bytes held;  // a packet kept back to be swapped with the next one
  int heldKind = 0;
  auto emit = [&](int kind, Bytes p) {
    MediaKnobs k;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Copied for each packet, so knobs changed during a stream act from the next packet on.
      k = knobs_;
      // Used once: the next packet gets this value as its big-endian length field, and the knob is
      // cleared.
      if (knobs_.badLength >= 0) {
        p[0] = static_cast<uint8_t>(knobs_.badLength >> 8);
        p[1] = static_cast<uint8_t>(knobs_.badLength);
        knobs_.badLength = -1;
      }
    }
    // Sequence numbers were given out when the frame was cut, so silence leaves a gap in them.
    if (k.silence) return;
    ++packetNo;
    // With dropEvery 3, packets 3, 6, 9 and so on are lost, counted over audio and video together.
    if (k.dropEvery > 0 && packetNo % k.dropEvery == 0) return;
    // Swaps neighbours: packets 1 2 3 4 go out as 2 1 4 3. Duplication does not apply in this
    // mode.
    if (k.reorder) {
      if (held.empty()) {
        held = std::move(p);
        heldKind = kind;
        return;
      }
      sendPacket(kind, p);
      sendPacket(heldKind, held);
      held.clear();
      return;
    }
    sendPacket(kind, p);
    if (k.duplicate) sendPacket(kind, p);
  };
  auto faults = [&](int kind) {
    int shortN, bigN, badKind;
    {
      std::lock_guard<std::mutex> g(mutex_);
      shortN = knobs_.shortDatagrams;
      bigN = knobs_.oversizedDatagrams;
      badKind = knobs_.badKind;
      // Read and cleared under one lock, so each injected fault happens once.
      knobs_.shortDatagrams = knobs_.oversizedDatagrams = 0;
      knobs_.badKind = -1;
    }
    if (badKind >= 0) {
      const Bytes body(100, 0x3C);
      sendPacket(kind, packet(0x7777, badKind, 0, body.data(), body.size()));
    }
    // Three bytes, shorter than the 5-byte packet header. These and the oversized ones go as
    // datagrams only, so nothing is sent without a known peer.
    for (int i = 0; i < shortN; ++i) sendDatagram(kind, Bytes{0x00, 0x08, 0x00});
    for (int i = 0; i < bigN; ++i) {
      uint16_t seq = 0xEEEE;
      Bytes big(2000, 0x5A);
      // The header claims a length of 5 while the datagram has 2000 bytes, more than the largest
      // packet of 1460.
      Bytes h = packet(seq, kind, 0, nullptr, 0);
      std::copy(h.begin(), h.end(), big.begin());
      sendDatagram(kind, big);
    }
  };
  // Without a tunnel the client's punches tell where datagrams go; a PLAY that a loaded host
  // delivered before them waits for them a little.
  waitFor(
      [&] {
        // Only the kinds that will be sent need a peer. The result is ignored: after 2 s streaming
        // goes on regardless.
        return stopping_.load() || downFd_ >= 0 ||
               ((audioUnits == 0 || peerKnown_[1]) && (pictures == 0 || peerKnown_[2]));
      },
      2000);
  int v = 0, a = 0;
  uint32_t ms = 0;
  // Each round sends at most one picture and one audio unit; the loop ends when both counts are
  // reached.
  while (!stopping_.load() && !streamStop_.load() && (v < pictures || a < audioUnits)) {
    if (v < pictures) {
      FrameHeader h;
      MediaUnit unit;
      {
        std::lock_guard<std::mutex> g(mutex_);
        // Without pictures the whole stream ends here, audio included.
        if (video_.empty()) break;
        unit = video_[static_cast<size_t>(v) % video_.size()];
        h.codec = unit.codec;
        h.frameType = unit.frameType;
        // At ms = 1300 the stamp is the base plus 1 second and 300 milliseconds.
        h.seconds = seconds_ + ms / 1000;
        h.milliseconds = static_cast<uint16_t>(ms % 1000);
        h.localTime = localTime_;
        for (int i = 0; i < 3; ++i)
          h.windows[i] = windowScript_.empty() ? windows_[i] : windowScript_[static_cast<size_t>(v) % windowScript_.size()][i];
        h.trailer = true;
      }
      const Bytes frame = buildFrame(h, unit.bytes);
      std::vector<Bytes> packets;
      {
        std::lock_guard<std::mutex> g(mutex_);
        sent_[2].push_back(frame);
        // The counter is a member, so numbering continues from one stream to the next.
        packets = cutFrame(frame, 2, sequence_[2]);
      }
      faults(2);
      for (Bytes& p : packets) emit(2, std::move(p));
      ++v;
    }
    if (a < audioUnits) {
      FrameHeader h;
      Bytes payload;
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (!audio_.empty()) {
          h.codec = kG729;
          h.seconds = seconds_ + ms / 1000;
          h.milliseconds = static_cast<uint16_t>(ms % 1000);
          h.localTime = localTime_;
          h.sampleRate = 8000;
          h.channels = 1;
          for (int i = 0; i < audioPerUnit_; ++i) {
            // Runs on through the clip and wraps: with 8 frames and 5 a unit, unit 1 takes frames
            // 5, 6, 7, 0, 1.
            const Bytes& f = audio_[(static_cast<size_t>(a) * audioPerUnit_ + i) % audio_.size()];
            h.sizes.push_back(static_cast<uint16_t>(f.size()));
            payload.insert(payload.end(), f.begin(), f.end());
          }
        }
      }
      if (!payload.empty()) {
        const Bytes frame = buildFrame(h, payload);
        std::vector<Bytes> packets;
        {
          std::lock_guard<std::mutex> g(mutex_);
          sent_[1].push_back(frame);
          packets = cutFrame(frame, 1, sequence_[1]);
        }
        faults(1);
        for (Bytes& p : packets) emit(1, std::move(p));
      }
      // Counted even when there is no audio to send, so the loop still ends.
      ++a;
    }
    // Media time moves 100 ms a round whatever intervalMs is; an interval of 0 sends as fast as
    // the sockets take it.
    ms += 100;
    if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  // With an odd number of packets the last one has no partner to swap with and is sent here.
  if (!held.empty()) sendPacket(heldKind, held);
  {
    std::lock_guard<std::mutex> g(mutex_);
    streaming_ = false;
  }
  note("streamed");
}

bool Camera::waitUpstream(int realMs) {
  return waitFor([this] { return upFd_ >= 0; }, realMs);
}

// While set, the sink stops reading between packets, so the client's sends back up in the socket
// buffers.
void Camera::setSinkStalled(bool stalled) { sinkStalled_.store(stalled); }

std::vector<TalkFrame> Camera::talkFrames() {
  std::lock_guard<std::mutex> g(mutex_);
  return talk_;
}

double Camera::talkMeanIntervalMs() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<uint64_t> at;
  for (const TalkFrame& t : talk_)
    if (t.valid) at.push_back(t.atMs);
  if (at.size() < 2) return -1;
  // The mean of the gaps is the span over their number: arrivals at 1000, 1050 and 1110 give 110 /
  // 2 = 55. Refused frames do not count, and fewer than two valid ones give -1.
  return static_cast<double>(at.back() - at.front()) / static_cast<double>(at.size() - 1);
}

bool Camera::waitTalkFrames(size_t n, int realMs) {
  // Counts refused frames as well as valid ones.
  return waitFor([this, n] { return talk_.size() >= n; }, realMs);
}

}  // namespace vorn::simcamera
