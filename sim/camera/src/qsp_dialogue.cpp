// The camera's side of the QSP/1.0 control dialogue.
#include "simcamera/qsp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "vorn/simnet/net.h"

namespace vorn::simcamera {

namespace {

// Plays the camera's end of a text control dialogue: serve() reads messages carrying a two-byte
// length prefix, records them in requests_ and passes them to answer(), which replies and starts
// or stops the camera's stream. Setters script the replies in advance (refusals, codec choices,
// stale numbers, acknowledgement order), and the wait functions let another thread follow progress
// through cv_. mutex_ guards the settings and the record, while sendMutex_ keeps messages from
// interleaving on the socket; where both are held, sendMutex_ is taken first. attach() has to come
// before a connection is served, because serve() uses camera_ unchecked.
struct CodecText {
  const char* name;
  uint32_t codec;
  bool video;
};
constexpr CodecText kCodecs[] = {{"jpeg", kJpeg, true},   {"h263", kH263, true},  {"mp4v", kMpeg4, true},
                                 {"g7221", kG7221, false}, {"g729", kG729, false}, {"aac", kAac, false}};

// Returns true only once all n bytes have arrived; a stop, a closed peer or a receive error gives
// false. There is no overall deadline, so a quiet peer is simply waited for.
bool readExact(int fd, uint8_t* p, size_t n, const std::atomic<bool>& stopping) {
  size_t got = 0;
  while (got < n) {
    if (stopping.load()) return false;
    pollfd pf{fd, POLLIN, 0};
    // The 50 ms limit bounds how long a raised stopping flag can go unnoticed.
    if (::poll(&pf, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Headers end at the first blank line or at a line with no CRLF, which is dropped. A repeated
// header keeps its last value, and the full text stays in m.text.
QspMessage parse(const std::string& text) {
  QspMessage m;
  m.text = text;
  size_t eol = text.find("\r\n");
  m.firstLine = text.substr(0, eol);
  m.method = m.firstLine.substr(0, m.firstLine.find(' '));
  size_t at = eol == std::string::npos ? text.size() : eol + 2;
  while (at < text.size()) {
    const size_t e = text.find("\r\n", at);
    if (e == std::string::npos || e == at) break;
    const std::string line = text.substr(at, e - at);
    const size_t colon = line.find(':');
    // The split is at the first colon, so a value may itself contain colons.
    if (colon != std::string::npos) m.headers[simnet::trim(line.substr(0, colon))] = simnet::trim(line.substr(colon + 1));
    at = e + 2;
  }
  return m;
}

// A missing header gives -1 and one without leading digits gives 0, so a request lacking CSeq is
// answered with "CSeq: -1".
int number(const QspMessage& m, const std::string& name) {
  const auto it = m.headers.find(name);
  return it == m.headers.end() ? -1 : static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}

std::string header(const QspMessage& m, const std::string& name) {
  const auto it = m.headers.find(name);
  return it == m.headers.end() ? std::string() : it->second;
}

}  // namespace

QspDialogue::QspDialogue() = default;

// The flag goes up first so that readers and helpers leave their loops, and the shutdown wakes a
// blocked reader. Joining comes last because the helpers use this object's members until they
// return.
QspDialogue::~QspDialogue() {
  stopping_.store(true);
  closeControl();
  cv_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void QspDialogue::attach(Camera& camera) {
  camera_ = &camera;
  // The handler holds a bare this, so the dialogue has to outlive the camera's calls to it.
  camera.setControlHandler([this](int fd, const HttpRequest&) { serve(fd); });
}

void QspDialogue::setSessionBase(int32_t base) {
  std::lock_guard<std::mutex> g(mutex_);
  sessionBase_ = base;
}
void QspDialogue::setMedia(std::vector<uint32_t> codecs) {
  std::lock_guard<std::mutex> g(mutex_);
  media_ = std::move(codecs);
}
void QspDialogue::setChoice(int channel, const std::string& value) {
  std::lock_guard<std::mutex> g(mutex_);
  // The mask keeps the index inside the two-element array: 0 is downstream, 1 is upstream. An
  // empty value hands the decision back to choose().
  choice_[channel & 1] = value;
}
// A step may carry a direction, as in "SETUP upstream", which answer() prefers to plain "SETUP".
// Status 0 removes the refusal.
void QspDialogue::refuse(const std::string& step, int status) {
  std::lock_guard<std::mutex> g(mutex_);
  if (status == 0)
    refusals_.erase(step);
  else
    refusals_[step] = status;
}
void QspDialogue::setMediaAckOrder(MediaAckOrder order) {
  std::lock_guard<std::mutex> g(mutex_);
  order_ = order;
}
void QspDialogue::setSilent(bool silent) {
  std::lock_guard<std::mutex> g(mutex_);
  silent_ = silent;
}
// The deltas apply to the next sendStatus() only, which then clears them.
void QspDialogue::staleNext(int cseqDelta, int sessionDelta) {
  std::lock_guard<std::mutex> g(mutex_);
  staleCseq_ = cseqDelta;
  staleSession_ = sessionDelta;
}
void QspDialogue::setLocation(const std::string& location) {
  std::lock_guard<std::mutex> g(mutex_);
  location_ = location;
}
void QspDialogue::setStream(int pictures, int audioUnits, int intervalMs) {
  std::lock_guard<std::mutex> g(mutex_);
  pictures_ = pictures;
  audioUnits_ = audioUnits;
  intervalMs_ = intervalMs;
}

// sendMutex_ is held for the whole send, and serve() needs it before closing the descriptor, so
// the number cannot be closed and reused halfway through. mutex_ covers just the read of fd_, so a
// slow peer does not block the setters. With no connection the result is false.
bool QspDialogue::sendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> s(sendMutex_);
  int fd;
  {
    std::lock_guard<std::mutex> g(mutex_);
    fd = fd_;
  }
  return fd >= 0 && simnet::sendAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool QspDialogue::sendText(const std::string& text) {
  // The length goes high byte first: 300 bytes become 0x01 0x2C. Text must stay within 65535 bytes
  // for the prefix to match it.
  Bytes b{static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
  b.insert(b.end(), text.begin(), text.end());
  return sendRaw(b);
}

bool QspDialogue::sendAlert(const std::string& line) {
  return sendText("ALERT_MSG QSP/1.0\r\nAlertMsg: " + line + "\r\n\r\n");
}
bool QspDialogue::sendBroadcast(const std::string& mode) {
  return sendText("SVR_BROADCAST QSP/1.0\r\nAudioMode: " + mode + "\r\n\r\n");
}
bool QspDialogue::sendVersionNotSupported() { return sendText("VER_NOT_SUPPORT QSP/1.0\r\n\r\n"); }

void QspDialogue::closeControl() {
  std::lock_guard<std::mutex> g(mutex_);
  // Shutting down rather than closing wakes the reader and leaves the close to serve(), the one
  // owner of the descriptor.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::vector<QspMessage> QspDialogue::requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

// Matches are counted over the whole record and not consumed, so a second wait for the same method
// needs a higher count. It returns as soon as the message is recorded, which may be before its
// reply is sent.
bool QspDialogue::waitMethod(const std::string& method, size_t count, int realMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(realMs), [&] {
    size_t n = 0;
    for (const QspMessage& m : requests_) n += m.method == method ? 1 : 0;
    return n >= count;
  });
}

std::vector<int> QspDialogue::keepAlivePlfs() {
  std::vector<int> out;
  for (const QspMessage& m : requests()) {
    if (m.method != "KEEP_ALIVE") continue;
    const std::string r = header(m, "RecReport");
    const size_t at = r.find("plf=");
    // The 4 skips "plf=", and atoi stops at the first non-digit: "plf=12;x" gives 12. A report
    // without the field gives -1, so the result keeps one entry per KEEP_ALIVE.
    out.push_back(at == std::string::npos ? -1 : std::atoi(r.c_str() + at + 4));
  }
  return out;
}

// n is the total number of connections so far, and one must also be open at this moment.
bool QspDialogue::waitConnected(size_t n, int realMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(realMs), [&] { return connections_ >= n && fd_ >= 0; });
}

bool QspDialogue::waitClosed(int realMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(realMs), [&] { return closed_; });
}

// serve() calls this clock with mutex_ held, so it must not call back into methods that lock it.
// Without a clock, steady-clock milliseconds are used.
void QspDialogue::setClock(std::function<uint64_t()> clockMs) {
  std::lock_guard<std::mutex> g(mutex_);
  clockMs_ = std::move(clockMs);
}

std::vector<uint64_t> QspDialogue::connectionTimes() {
  std::lock_guard<std::mutex> g(mutex_);
  return connectionTimes_;
}

// Runs for the life of one connection and closes fd at the end, whichever way the loop is left.
void QspDialogue::serve(int fd) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    fd_ = fd;
    ++connections_;
    connectionTimes_.push_back(clockMs_ ? clockMs_()
                                        : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                                                    .count()));
    closed_ = false;
  }
  cv_.notify_all();
  camera_->note("QSP connected");
  bool first = true;
  for (;;) {
    uint8_t prefix[2];
    // The prefix is read one byte at a time so that a skipped CR or LF can be replaced without
    // swallowing part of the length.
    if (!readExact(fd, prefix, 1, stopping_)) break;
    // The HTTP request may end with one blank line more than HTTP asks for: CR and LF before
    // the first message are skipped (no request is long enough to start with those bytes).
    bool ended = false;
    while (first && (prefix[0] == '\r' || prefix[0] == '\n'))
      if (!readExact(fd, prefix, 1, stopping_)) {
        ended = true;
        break;
      }
    // After the first message 0x0D or 0x0A is a valid high byte, for example 0x0A 0x00 for 2560
    // bytes, so skipping has to end here.
    first = false;
    if (ended || !readExact(fd, prefix + 1, 1, stopping_)) break;
    const uint16_t length = static_cast<uint16_t>((prefix[0] << 8) | prefix[1]);
    std::string text(length, '\0');
    if (length && !readExact(fd, reinterpret_cast<uint8_t*>(text.data()), length, stopping_)) break;
    QspMessage m = parse(text);
    m.lengthField = length;
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(m);
    }
    cv_.notify_all();
    std::string note = "QSP " + m.method;
    if (m.method == "KEEP_ALIVE") note += " " + header(m, "RecReport");
    camera_->note(note);
    answer(m);
  }
  {
    std::lock_guard<std::mutex> s(sendMutex_);
    std::lock_guard<std::mutex> g(mutex_);
    // A newer connection may have replaced fd_ already; its state is then left alone and only this
    // descriptor is closed.
    if (fd_ == fd) {
      fd_ = -1;
      closed_ = true;
    }
  }
  cv_.notify_all();
  ::close(fd);
  camera_->note("QSP closed");
}

// Takes the first entry, in the client's order, whose codec is in media_, and returns it with its
// parameters and a trailing comma so that two results can be joined. With only kAac available,
// "audio/g729, audio/aac" gives "audio/aac,". No match gives an empty string.
std::string QspDialogue::choose(const std::string& offered, bool wantVideo) {
  std::vector<uint32_t> media;
  {
    std::lock_guard<std::mutex> g(mutex_);
    media = media_;
  }
  std::stringstream in(offered);
  std::string entry;
  while (std::getline(in, entry, ',')) {
    entry = simnet::trim(entry);
    const std::string kind = wantVideo ? "video/" : "audio/";
    if (entry.rfind(kind, 0) != 0) continue;
    // Both prefixes are six characters long. In "video/jpeg;a" the semicolon is at 10, so 10 - 6 =
    // 4 characters, "jpeg", are taken.
    const std::string name = entry.substr(6, entry.find(';') == std::string::npos ? std::string::npos : entry.find(';') - 6);
    for (const CodecText& c : kCodecs)
      if (c.video == wantVideo && name == c.name)
        for (uint32_t have : media)
          if (have == c.codec) return entry + ",";
  }
  return "";
}

// The session number is the base plus the channel: base 100 gives 100 downstream and 101 upstream.
// Lines in extra must bring their own CRLF, since the blank line that ends the message follows
// directly.
void QspDialogue::sendStatus(const std::string& name, int status, int channel, int cseq, const std::string& extra) {
  int session;
  {
    std::lock_guard<std::mutex> g(mutex_);
    cseq += staleCseq_;
    session = sessionBase_ + channel + staleSession_;
    staleCseq_ = staleSession_ = 0;
  }
  std::string t = name + " QSP/1.0 " + std::to_string(status) + "\r\n";
  t += "Session: " + std::to_string(session) + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
  sendText(t);
}

void QspDialogue::deliverAck(int channel, int cseq) {
  int refusal = 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The refusal is looked up at delivery, so one set while the acknowledgement was held still
    // takes effect.
    if (refusals_.count("MEDIA_CH_ACK")) refusal = refusals_["MEDIA_CH_ACK"];
  }
  camera_->note("QSP MEDIA_CH_ACK " + std::to_string(channel));
  sendStatus("MEDIA_CH_ACK", refusal ? refusal : 200, channel, cseq,
             channel == 1 ? "ChDir: upstream\r\n" : "ChDir: downstream\r\n");
}

void QspDialogue::mediaAck(int channel, int cseq) {
  MediaAckOrder order;
  {
    std::lock_guard<std::mutex> g(mutex_);
    order = order_;
  }
  if (order == MediaAckOrder::kBefore) {
    deliverAck(channel, cseq);
  } else if (order == MediaAckOrder::kHeld) {
    std::lock_guard<std::mutex> g(mutex_);
    heldAcks_.emplace_back(channel, cseq);
  } else {
    std::lock_guard<std::mutex> g(mutex_);
    helpers_.emplace_back([this, channel, cseq] {
      // Up to 100 waits of 50 ms, about five seconds, split up so that the destructor's join is
      // not kept waiting. If the channel never comes up, no acknowledgement is sent.
      for (int i = 0; i < 100 && !stopping_.load(); ++i)
        if (channel == 1 ? camera_->waitUpstream(50) : camera_->waitDownstream(50)) {
          deliverAck(channel, cseq);
          return;
        }
    });
  }
}

void QspDialogue::releaseMediaAck() {
  std::vector<std::pair<int, int>> acks;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Swapping empties the list, so each held acknowledgement goes out once, and lets deliverAck()
    // take mutex_ itself without deadlock.
    acks.swap(heldAcks_);
  }
  for (auto [channel, cseq] : acks) deliverAck(channel, cseq);
}

// The settings are copied once, so a setter running meanwhile cannot change them between the
// refusal check and the reply. Methods without a branch, such as KEEP_ALIVE, get no reply.
void QspDialogue::answer(const QspMessage& m) {
  bool silent;
  std::map<std::string, int> refusals;
  std::string choice[2];
  {
    std::lock_guard<std::mutex> g(mutex_);
    silent = silent_;
    refusals = refusals_;
    choice[0] = choice_[0];
    choice[1] = choice_[1];
  }
  if (silent) return;
  const int cseq = number(m, "CSeq");
  const int channel = header(m, "ChDir") == "upstream" ? 1 : 0;
  // Sends the refusal and returns true if one is set. It goes through sendText(), so pending stale
  // deltas are left for a later status.
  auto refused = [&](const std::string& step, const std::string& name, int ch) {
    auto it = refusals.find(step + (ch == 1 ? " upstream" : " downstream"));
    if (it == refusals.end()) it = refusals.find(step);
    if (it == refusals.end()) return false;
    sendText(name + " QSP/1.0 " + std::to_string(it->second) + "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
    camera_->note("QSP refused " + step + " " + std::to_string(it->second) + " on " + std::to_string(ch));
    return true;
  };
  if (m.method == "SETUP") {
    if (refused("SETUP", "SETUP_SYN_ACK", channel)) return;
    if (channel == 1) {
      const std::string accept = choice[1].empty() ? choose(header(m, "Submit"), false) : choice[1];
      sendStatus("SETUP_SYN_ACK", 200, 1, cseq, "Accept: " + accept + "\r\n");
      return;  // MEDIA_CH_ACK follows the client's SETUP_ACK
    }
    std::string submit = choice[0];
    // Audio comes before video, giving for example "audio/aac,video/jpeg,".
    if (submit.empty()) submit = choose(header(m, "Accept"), false) + choose(header(m, "Accept"), true);
    std::string extra = "Submit: " + submit + "\r\n";
    {
      const std::string chNo = header(m, "ChNo");
      std::lock_guard<std::mutex> g(mutex_);
      // A bit mask: 1 for audio, 2 for video, 3 for both, 0 when the transport is not UDP.
      // START_STREAM tests it to decide which ports to wait for.
      udpKinds_ = header(m, "Transport") != "UDP" ? 0 : chNo == "avboth" ? 3 : chNo == "aonly" ? 1 : chNo == "vonly" ? 2 : 0;
    }
    if (header(m, "Transport") == "UDP") {
      // Ports already open are kept, so a repeated SETUP announces the same ones.
      if (camera_->udpPort(1) == 0) camera_->openUdp();
      extra += "Transport: aport=" + std::to_string(camera_->udpPort(1)) + ",vport=" + std::to_string(camera_->udpPort(2)) + "\r\n";
    }
    sendStatus("SETUP_SYN_ACK", 200, 0, cseq, extra);
    // A SETUP with CSeq 5 gets SETUP_SYN_ACK 5 and then MEDIA_CH_ACK 6.
    mediaAck(0, cseq + 1);
  } else if (m.method == "SETUP_ACK") {
    // "SETUP_ACK  QSP/1.0  200": the code is the last word of the first line.
    const int code = std::atoi(m.firstLine.substr(m.firstLine.find_last_of(' ') + 1).c_str());
    if (code == 200) mediaAck(1, cseq + 1);
  } else if (m.method == "START_STREAM") {
    if (refused("START_STREAM", "START_STREAM_ACK", channel)) return;
    sendStatus("START_STREAM_ACK", 200, channel, cseq, channel == 1 ? "ChDir: upstream\r\n" : "ChDir: downstream\r\n");
    int pictures, audio, interval, kinds;
    {
      std::lock_guard<std::mutex> g(mutex_);
      pictures = pictures_;
      audio = audioUnits_;
      interval = intervalMs_;
      kinds = udpKinds_;
    }
    if (channel == 0 && (pictures > 0 || audio > 0)) {
      // Over UDP the stream goes to the ports the client has punched.
      for (int k = 1; k <= 2; ++k)
        if (kinds & k) camera_->waitPunched(k, 2000);
      // The results of the punch waits are ignored, so streaming starts even if a port was not
      // punched in time. Until then this connection reads no further messages.
      camera_->startStreaming(pictures, audio, interval);
    }
  } else if (m.method == "STOP_STREAM") {
    if (refused("STOP_STREAM", "STOP_STREAM_ACK", channel)) return;
    if (channel == 0) camera_->stopStreaming();
    sendStatus("STOP_STREAM_ACK", 200, channel, cseq, channel == 1 ? "ChDir: upstream\r\n" : "ChDir: downstream\r\n");
  } else if (m.method == "CLOSE_STREAM") {
    // Unlike STOP_STREAM, this gets no reply.
    if (channel == 0) camera_->stopStreaming();
  } else if (m.method == "GET_LOCATION") {
    std::string location;
    {
      std::lock_guard<std::mutex> g(mutex_);
      location = location_;
    }
    sendText("GET_LOCATION_ACK QSP/1.0 200\r\nLocation: " + location + "\r\n\r\n");
  }
}

}  // namespace vorn::simcamera
