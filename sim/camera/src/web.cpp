// The camera's web side (simcamera/web.h).
#include "simcamera/web.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "vorn/simnet/net.h"

namespace vorn::simcamera {

namespace {

// Answers HTTP requests to the camera from scripted state: answer() records the request, picks a
// body by path, and then sends it at once, holds it until release(), or streams what push()
// queues. m_ guards the shared state and cv_ announces changes; the lock is dropped around socket
// calls so that a slow client does not stall the setters or other requests. After each answer,
// serve() drains leftover input before the connection is closed. Motion windows link two paths: an
// accepted save changes what the next read returns.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The five-second limit is checked only when nothing is arriving. On failure, whatever came so far
// stays in out.
bool readBody(int fd, size_t n, std::string& out) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      continue;
    }
    char buf[2048];
    // Asking for no more than the remainder leaves bytes beyond the body for peerGone() or
    // drain().
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// True when the client has closed (or reset) the connection. What it sent beyond its request
// (an extra blank line) is read and dropped on the way.
bool peerGone(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The zero timeout makes this a quick check; silence counts as a client still there.
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  // A read of 0 is an orderly close, and "would block" only means that there is no data yet.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

WebSide::WebSide() = default;

WebSide::~WebSide() {
  // The hold and stream loops test this flag on each pass, so they end once it is set.
  ending_ = true;
  cv_.notify_all();
}

void WebSide::attach(Camera& camera) {
  camera.setWebHandler([this](int fd, const HttpRequest& r) { serve(fd, r); });
}

void WebSide::setPicture(Bytes jpeg) {
  std::lock_guard<std::mutex> g(m_);
  picture_ = std::move(jpeg);
}
void WebSide::setMotionData(std::string body) {
  std::lock_guard<std::mutex> g(m_);
  motion_ = std::move(body);
}
void WebSide::setMotionSaveReply(std::string body) {
  std::lock_guard<std::mutex> g(m_);
  motionSaveReply_ = std::move(body);
}
void WebSide::setMotionWindow(int index, const MotionSetting& window) {
  std::lock_guard<std::mutex> g(m_);
  // Indexes count from 0 here but from 1 in requests and replies; an index outside 0 to 2 is
  // ignored.
  if (index >= 0 && index < 3) windows_[index] = window;
}
MotionSetting WebSide::motionWindow(int index) {
  std::lock_guard<std::mutex> g(m_);
  return index >= 0 && index < 3 ? windows_[index] : MotionSetting{};
}
// Lists each save in order of arrival, including those whose reply reported a failure.
std::vector<std::string> WebSide::motionSaves() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> out;
  for (const WebRecord& r : records_)
    if (r.path == "/cgi-bin/admin/setmd.cgi") out.push_back(r.method == "POST" ? r.body : r.query);
  return out;
}

// Under the lock.
std::string WebSide::motionReply() {
  // A body set with setMotionData() hides the windows, including those changed by later saves.
  if (motion_) return *motion_;
  std::string out = "MotionData\r\n";
  for (int i = 0; i < 3; ++i) {
    const MotionSetting& w = windows_[i];
    if (!w.present) continue;
    // Keys count from 1 while the i value counts from 0, so the first window begins "i1=0". An
    // absent window leaves a gap: if only the third is present, just the keys ending in 3 appear.
    const std::string j = std::to_string(i + 1);
    out += "i" + j + "=" + std::to_string(i) + "\n" + "n" + j + "=" + w.name + "\n" + "x" + j + "=" + std::to_string(w.x) +
           "\n" + "y" + j + "=" + std::to_string(w.y) + "\n" + "w" + j + "=" + std::to_string(w.w) + "\n" + "h" + j + "=" +
           std::to_string(w.h) + "\n" + "p" + j + "=" + std::to_string(w.percentage) + "\n" + "t" + j + "=" +
           std::to_string(w.sensitivity) + "\n";
  }
  return out;
}

// Under the lock: i1..t3 of a save; "%xx" escapes of the names decoded.
void WebSide::storeMotion(const std::string& query) {
  // "a%20b" becomes "a b"; a '%' without two hex digits after it is copied unchanged, as is '+'.
  auto decode = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  MotionSetting next[3];
  bool named[3] = {};
  size_t at = 0;
  // For the last pair amp is query.size(), so at moves one past it and the loop ends.
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    at = amp + 1;
    const size_t eq = pair.find('=');
    // A key needs a letter and a number, so "x=5" is skipped. In "x2=40" the letter is x and j is
    // 2, which sets next[1].x to 40.
    if (eq == std::string::npos || eq < 2) continue;
    const char key = pair[0];
    const int j = std::atoi(pair.substr(1, eq - 1).c_str());
    if (j < 1 || j > 3) continue;
    MotionSetting& w = next[j - 1];
    const std::string value = pair.substr(eq + 1);
    const int n = std::atoi(value.c_str());
    switch (key) {
      // The name field is what marks a window as part of the save; without it the window's other
      // values are discarded.
      case 'n': w.name = decode(value), named[j - 1] = true; break;
      case 'x': w.x = n; break;
      case 'y': w.y = n; break;
      case 'w': w.w = n; break;
      case 'h': w.h = n; break;
      case 'p': w.percentage = n; break;
      case 't': w.sensitivity = n; break;
      default: break;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!named[i]) continue;  // a save that leaves a window out keeps it
    // An empty name with no positive width clears the window. Since next starts out fresh, fields
    // missing from the save take their defaults, not the window's old values.
    next[i].present = !next[i].name.empty() || next[i].w > 0;
    windows_[i] = next[i].present ? next[i] : MotionSetting{};
  }
}
void WebSide::setContentLength(bool send) {
  std::lock_guard<std::mutex> g(m_);
  contentLength_ = send;
}
void WebSide::setStatus(int status) {
  std::lock_guard<std::mutex> g(m_);
  status_ = status;
}
// The path "*" holds requests for every path.
void WebSide::hold(const std::string& path) {
  std::lock_guard<std::mutex> g(m_);
  held_.push_back(path);
}
void WebSide::release() {
  {
    std::lock_guard<std::mutex> g(m_);
    held_.clear();
    // Waiting requests compare this counter with the value they saw on entry, so a hold() right
    // after the release does not trap them again.
    ++releases_;
  }
  cv_.notify_all();
}
// Also discards chunks and the end mark of an earlier stream, so it has to come before push().
void WebSide::setStreamed(const std::string& path) {
  std::lock_guard<std::mutex> g(m_);
  streamed_ = path;
  streamEnded_ = false;
  chunks_.clear();
}
void WebSide::push(const Bytes& bytes) {
  {
    std::lock_guard<std::mutex> g(m_);
    chunks_.push_back(bytes);
  }
  cv_.notify_all();
}
// Chunks already queued are still sent, because the end mark is looked at only when the queue is
// empty.
void WebSide::endStream() {
  {
    std::lock_guard<std::mutex> g(m_);
    streamEnded_ = true;
  }
  cv_.notify_all();
}

std::vector<WebRecord> WebSide::requests() {
  std::lock_guard<std::mutex> g(m_);
  return records_;
}

std::vector<std::string> WebSide::commands() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> out;
  for (const WebRecord& r : records_)
    if (r.path == "/cgi-bin/camctrl.cgi") out.push_back(r.query);
  return out;
}

// Counts all requests recorded so far. A request is recorded before it is held or answered, so
// held ones count too.
bool WebSide::waitRequests(size_t n, int realMs) {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, std::chrono::milliseconds(realMs), [&] { return records_.size() >= n; });
}

size_t WebSide::heldNow() {
  std::lock_guard<std::mutex> g(m_);
  return heldNow_;
}

// Returns true after a release, and false if the client left or the object is ending.
bool WebSide::waitReleaseOrClose(int fd) {
  std::unique_lock<std::mutex> g(m_);
  const uint64_t seen = releases_;
  ++heldNow_;
  cv_.notify_all();
  bool released = false;
  while (!ending_.load()) {
    if (releases_ != seen) {
      released = true;
      break;
    }
    g.unlock();
    const bool gone = peerGone(fd);
    g.lock();
    if (gone) break;
    // A closing socket does not signal cv_, so the wait is cut to 5 ms and peerGone() is asked
    // again.
    cv_.wait_for(g, std::chrono::milliseconds(5));
  }
  --heldNow_;
  return released;
}

void WebSide::serve(int fd, const HttpRequest& r) {
  answer(fd, r);
  drain(fd);
}

void WebSide::answer(int fd, const HttpRequest& r) {
  WebRecord rec{r.method, r.target, r.path, r.query, {}, {}, r.head};
  if (const auto it = r.headers.find("authorization"); it != r.headers.end()) rec.authorization = it->second;
  if (const auto it = r.headers.find("content-length"); it != r.headers.end()) {
    const long n = std::strtol(it->second.c_str(), nullptr, 10);
    // Bodies of 1 to 1048576 bytes are read; with any other length rec.body stays empty. A body
    // cut short is recorded as far as it came.
    if (n > 0 && n <= 1 << 20) readBody(fd, static_cast<size_t>(n), rec.body);
  }
  bool held, streamed, withLength;
  int status;
  std::string body;
  {
    std::lock_guard<std::mutex> g(m_);
    records_.push_back(rec);
    held = std::find(held_.begin(), held_.end(), r.path) != held_.end() ||
           std::find(held_.begin(), held_.end(), "*") != held_.end();
    streamed = !streamed_.empty() && r.path == streamed_;
    withLength = contentLength_;
    status = status_;
    if (r.path == "/cgi-bin/video.jpg") body.assign(picture_.begin(), picture_.end());
    else if (r.path == "/cgi-bin/admin/getmd.cgi") body = motionReply();
    else if (r.path == "/cgi-bin/admin/setmd.cgi") {
      body = motionSaveReply_;
      // A save takes effect only with status 200 and a reply starting "Set Motion OK", so a
      // scripted failure leaves the windows as they were.
      if (status_ == 200 && body.rfind("Set Motion OK", 0) == 0) storeMotion(r.method == "POST" ? rec.body : r.query);
    }
    else body = "OK\r\n";
  }
  cv_.notify_all();
  auto send = [fd](const std::string& text) { return simnet::sendAll(fd, text.data(), text.size()); };
  // The hold comes before the status check, so error replies can be delayed too. If the client
  // leaves first, nothing is sent.
  if (held && !waitReleaseOrClose(fd)) return;
  if (status != 200) {
    send("HTTP/1.0 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::string type = r.path == "/cgi-bin/video.jpg" ? "image/jpeg" : "text/plain";
  if (streamed) {
    send("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    std::unique_lock<std::mutex> g(m_);
    while (!ending_.load()) {
      if (!chunks_.empty()) {
        // The chunk is moved out before the lock is dropped, so push() can change the queue during
        // the send. Each chunk goes to one client only.
        Bytes c = std::move(chunks_.front());
        chunks_.pop_front();
        g.unlock();
        const bool ok = simnet::sendAll(fd, reinterpret_cast<const char*>(c.data()), c.size());
        g.lock();
        if (!ok) break;
        continue;
      }
      if (streamEnded_) break;
      g.unlock();
      const bool gone = peerGone(fd);  // the client went, or the camera stops
      g.lock();
      if (gone) break;
      cv_.wait_for(g, std::chrono::milliseconds(5));
    }
    return;
  }
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n";
  if (withLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  send(head + "\r\n" + body);
  // Without a Content-Length the close ends the body (the listener closes on return).
}

void WebSide::drain(int fd) {
  // What the client sent beyond the request (its extra blank line) is read before the close, so
  // that the close is orderly rather than a reset.
  char buf[256];
  // MSG_DONTWAIT takes only what has already arrived, so a client that keeps its connection open
  // does not block the close.
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace vorn::simcamera
