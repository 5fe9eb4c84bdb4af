// Helpers of the HTTP tests: a request's event and delivery record, and a raw scripted server on
// loopback (the platform's sockets) for replies the camera double never sends.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/control/buffers.h"
#include "vorn/control/http.h"
#include "win/winsock_select.h"

namespace vorn::control::testing {

// Records events, deliveries and hand-overs of one request; hands out buffers of 1460 bytes.
struct Recorder {
  // Held by the callbacks and by got, finished and body, so a test can poll while a request is
  // still reporting.
  std::mutex m;
  std::vector<int32_t> events;
  std::vector<std::string> bodies;  // one per delivery ("" for an empty buffer)
  // Holds all the buffers for as long as the recorder lives; free holds those of them that are not
  // out with the request.
  std::vector<MediaBuffer*> blocks;
  std::vector<MediaBuffer*> free;
  bool handedOver = false;
  HttpHandOver record{};
  char language[8] = {};
  bool infoSeen = false;

  explicit Recorder(int n = 8) {
    for (int i = 0; i < n; ++i) {
      MediaBuffer* b = nullptr;
      Block_Create(&b, sizeof(MediaPacketInfo), kPacketDataSize, kPacketTailSize);
      blocks.push_back(b);
      free.push_back(b);
    }
  }
  ~Recorder() {
    // A handed-over socket is the recorder's to close, so a test that uses record.socket must
    // leave it open.
    if (handedOver) win::closesocket(record.socket);
    // Goes through blocks and not free, so buffers still out with the request are destroyed too.
    // The request must therefore be done with them by now.
    for (MediaBuffer*& b : blocks) Block_Destroy(&b);
  }
  // The request keeps a plain pointer to this recorder. A test that attaches a shorter-lived one
  // has to attach another before that one goes out of scope.
  void attach(HttpRequest* r) {
    HttpRequest_SetEvent(r, onEvent, this);
    HttpRequest_SetDeliver(r, onDeliver, this);
    HttpRequest_SetGetBuffer(r, onGet, this);
    HttpRequest_SetHandOver(r, onHandOver, this);
    HttpRequest_SetReplyInfo(r, onInfo, this);
  }
  static void onEvent(void* u, int32_t code) {
    auto* s = static_cast<Recorder*>(u);
    std::lock_guard<std::mutex> g(s->m);
    s->events.push_back(code);
  }
  static void onDeliver(void* u, MediaBuffer* b) {
    auto* s = static_cast<Recorder*>(u);
    std::lock_guard<std::mutex> g(s->m);
    // The bytes are copied by length before the buffer returns to free, since the next onGet may
    // hand the same buffer out again.
    s->bodies.emplace_back(reinterpret_cast<const char*>(b->data), b->length);
    s->free.push_back(b);
  }
  static MediaBuffer* onGet(void* u) {
    auto* s = static_cast<Recorder*>(u);
    std::lock_guard<std::mutex> g(s->m);
    // With all buffers out the request gets null instead of a wait.
    if (s->free.empty()) return nullptr;
    MediaBuffer* b = s->free.back();
    s->free.pop_back();
    return b;
  }
  static void onHandOver(const HttpHandOver* rec, void* u) {
    auto* s = static_cast<Recorder*>(u);
    std::lock_guard<std::mutex> g(s->m);
    s->handedOver = true;
    // Copied by value, so the test can read the socket and the reply's fields after the callback
    // has returned.
    s->record = *rec;
  }
  static void onInfo(void* u, const char lang[8]) {
    auto* s = static_cast<Recorder*>(u);
    std::lock_guard<std::mutex> g(s->m);
    // Copies all eight bytes, terminator included; the tests then read language as a C string.
    std::copy(lang, lang + 8, s->language);
    s->infoSeen = true;
  }
  std::vector<int32_t> got() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  bool finished() {
    std::lock_guard<std::mutex> g(m);
    // Looks through the whole list, so the answer stays true once the event has come.
    return std::find(events.begin(), events.end(), kHttpFinished) != events.end();
  }
  std::string body() {
    std::lock_guard<std::mutex> g(m);
    std::string all;
    // Joined in order of delivery; an empty buffer adds nothing here and can be seen just in
    // bodies.
    for (auto& b : bodies) all += b;
    return all;
  }
};

// Accepts one connection, keeps what the client sends and answers with `reply` once the request
// head has come (nothing when reply is empty); closes after `reply` when closeAfter.
class RawServer {
 public:
  RawServer(std::string reply, bool closeAfter = true) : reply_(std::move(reply)), closeAfter_(closeAfter) {
    listen_ = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind lets the system choose a free one, and
    // getsockname then tells which.
    win::sockaddr_in a{};
    a.sin_family = win::AF_INET;
    a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
    win::bind(listen_, reinterpret_cast<win::sockaddr*>(&a), sizeof a);
    win::listen(listen_, 4);
    int len = sizeof a;
    win::getsockname(listen_, reinterpret_cast<win::sockaddr*>(&a), &len);
    port_ = win::ntohs(a.sin_port);
    // Started last, when the socket already listens and port_ is set, so a client may connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    // The order matters: both loops of run() test stop_, and the listener may be closed once the
    // thread that accepts on it has ended.
    stop_ = true;
    thread_.join();
    win::closesocket(listen_);
  }
  uint16_t port() const { return port_; }
  std::string received() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }

 private:
  void run() {
    win::SOCKET c = win::INVALID_SOCKET;
    while (!stop_ && c == win::INVALID_SOCKET) {
      c = win::accept(listen_, nullptr, nullptr);
      if (c == win::INVALID_SOCKET) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool replied = false;
    while (!stop_) {
      char buf[1024];
      const int n = win::recv(c, buf, sizeof buf, 0);
      // Zero means the client has closed its side; a negative result is taken as nothing there yet
      // and tried again after a short sleep.
      if (n == 0) break;
      if (n > 0) {
        std::lock_guard<std::mutex> g(m_);
        got_.append(buf, static_cast<size_t>(n));
      }
      bool headDone;
      {
        std::lock_guard<std::mutex> g(m_);
        // Searches all that has come so far, so a blank line split over two receives is still
        // found.
        headDone = got_.find("\r\n\r\n") != std::string::npos;
      }
      if (headDone && !replied && !reply_.empty()) {
        // The head stays in got_, so without this flag the reply would go out again on each pass.
        replied = true;
        win::send(c, reply_.data(), static_cast<int>(reply_.size()), 0);
        // Without closeAfter the loop reads on, and whatever the client sends after its head is
        // recorded as well.
        if (closeAfter_) break;
      }
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (c != win::INVALID_SOCKET) win::closesocket(c);
  }

  std::string reply_;
  bool closeAfter_;
  win::SOCKET listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string got_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
inline uint16_t refusedPort() {
  win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
  win::sockaddr_in a{};
  a.sin_family = win::AF_INET;
  a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
  win::bind(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  win::getsockname(s, reinterpret_cast<win::sockaddr*>(&a), &len);
  // The socket was bound but never listened, so once it is closed a connect to its port is
  // refused.
  win::closesocket(s);
  return win::ntohs(a.sin_port);
}

}  // namespace vorn::control::testing
