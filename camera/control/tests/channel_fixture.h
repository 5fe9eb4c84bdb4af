// A session stand-in for media-channel tests: packet blocks in a queue pair, the five callbacks,
// a record of deliveries and events, and tunnels and UDP sockets opened to the simulated camera
// with the platform's sockets (the HTTP client and the protocol layer come later).
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simcamera/camera.h"
#include "vorn/control/buffers.h"
#include "vorn/control/media_channel.h"
#include "win/winsock_select.h"

namespace vorn::control::testing {

// Gives media-channel tests a session to plug into the channel and ways to reach the simulated
// camera. Receive blocks start in the free queue, are lent out by getReceive, and come back
// through deliver, which copies their contents into a Delivery before requeueing them. Upstream
// buffers are queued by the test, handed out by getSend and counted by releaseSend. One mutex
// guards the records and the upstream list, so tests can read them while the channel is running.
// The free functions open HTTP tunnels and UDP sockets on loopback.
struct Delivery {
  int32_t kind;
  MediaPacketInfo info;
  bool filled;
  std::vector<uint8_t> body;
};

// Owns the queues and all 20 blocks, and its address is the user pointer of every callback. The
// channel must therefore have stopped calling back before the session is destroyed.
struct Session {
  MsgQueue* full = nullptr;
  MsgQueue* free = nullptr;
  MediaBuffer* blocks[20] = {};
  // Clearing this makes getReceive refuse, which plays a session that has run out of buffers.
  std::atomic<bool> giveBuffers{true};
  std::atomic<int> asked{0};
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  std::vector<std::pair<int32_t, int32_t>> events;  // (event, direction)
  // Upstream: buffers queued to send and those given back.
  std::vector<MediaBuffer*> toSend;
  size_t released = 0;

  Session() { QueuePair_Setup(&full, &free, nullptr, 20, 20, 0, blocks, false); }
  ~Session() {
    Queue_Destroy(&full);
    Queue_Destroy(&free);
    for (MediaBuffer*& b : blocks) Block_Destroy(&b);
  }

  static int32_t getReceive(void* user, int32_t, MediaBuffer** out) {
    auto* s = static_cast<Session*>(user);
    // Counted before the refusal, so tests can see requests that got no buffer.
    ++s->asked;
    if (!s->giveBuffers.load()) return -1;
    return Queue_GetBlock(s->free, out, 0) == 0 ? 0 : -1;
  }
  static int32_t deliver(void* user, int32_t kind, MediaBuffer* b) {
    auto* s = static_cast<Session*>(user);
    // Info and body are copied while the block is still ours. A null data pointer marks a block
    // handed back without a packet, recorded with filled false and an empty body.
    Delivery d{kind, *b->info, b->data != nullptr, {}};
    if (b->data) d.body.assign(b->data, b->data + b->length);
    {
      std::lock_guard<std::mutex> g(s->mutex);
      s->deliveries.push_back(std::move(d));
    }
    // Must come last: once in the free queue, the block can be lent again and overwritten.
    Queue_PutBlock(s->free, b);
    return 0;
  }
  static void onEvent(void* user, int32_t event, int32_t direction) {
    auto* s = static_cast<Session*>(user);
    std::lock_guard<std::mutex> g(s->mutex);
    s->events.emplace_back(event, direction);
  }
  static int32_t getSend(void* user, int32_t, MediaBuffer** out) {
    auto* s = static_cast<Session*>(user);
    std::lock_guard<std::mutex> g(s->mutex);
    // Buffers go out in the order the test queued them; -1 means there is nothing to send.
    if (s->toSend.empty()) return -1;
    *out = s->toSend.front();
    s->toSend.erase(s->toSend.begin());
    return 0;
  }
  static int32_t releaseSend(void* user, int32_t, MediaBuffer*) {
    auto* s = static_cast<Session*>(user);
    std::lock_guard<std::mutex> g(s->mutex);
    // Only the count is kept; the buffer itself stays with the test that queued it.
    ++s->released;
    return 0;
  }

  MediaChannelDesc desc() {
    MediaChannelDesc d{};
    d.version = kMediaChannelVersion;
    d.onEvent = onEvent;
    d.eventUser = this;
    d.upUser = this;
    d.getSendBuffer = getSend;
    d.releaseSendBuffer = releaseSend;
    d.downUser = this;
    d.getReceiveBuffer = getReceive;
    d.deliverReceived = deliver;
    return d;
  }

  std::vector<Delivery> got() {
    // Returns a copy, so the caller can go through it while further deliveries arrive.
    std::lock_guard<std::mutex> g(mutex);
    return deliveries;
  }
  size_t filledCount() {
    std::lock_guard<std::mutex> g(mutex);
    size_t n = 0;
    // Blocks handed back without a packet are left out, so this can be smaller than the number of
    // deliveries.
    for (const Delivery& d : deliveries) n += d.filled ? 1 : 0;
    return n;
  }
  int count(int32_t event, int32_t direction) {
    std::lock_guard<std::mutex> g(mutex);
    int n = 0;
    for (auto& e : events) n += (e.first == event && e.second == direction) ? 1 : 0;
    return n;
  }
};

inline win::sockaddr_in loopback(uint16_t port) {
  win::sockaddr_in a{};
  a.sin_family = win::AF_INET;
  a.sin_port = win::htons(port);
  a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
  return a;
}

// Opens a tunnel ("/cgi-bin/downstream.cgi" or "/cgi-bin/upstream.cgi") and returns its socket
// after the reply header, or INVALID_SOCKET.
inline win::SOCKET openTunnel(uint16_t port, const std::string& path, int32_t sid = 1234,
                              const std::string& user = "admin:admin", std::string* header = nullptr) {
  win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
  const win::sockaddr_in a = loopback(port);
  win::connect(s, reinterpret_cast<const win::sockaddr*>(&a), sizeof a);
  win::fd_set w;
  win::FD_ZERO(&w);
  win::FD_SET(s, &w);
  const win::timeval tv{5, 0};
  // Writability signals that the connection is made. Winsock ignores the first argument of select,
  // hence 0.
  if (win::select(0, nullptr, &w, nullptr, &tv) != 1) return win::INVALID_SOCKET;
  const std::string req = "GET " + path + "?SID=" + std::to_string(sid) +
                          " HTTP/1.0\r\nUser-Agent: Mozilla/3.0 (compatible)\r\nAccept: */*\r\nHost: 127.0.0.1\r\n"
                          "Authorization: Basic " + vorn::simcamera::base64Encode(user) + "\r\n\r\n\r\n";
  win::send(s, req.data(), static_cast<int>(req.size()), 0);
  std::string got;
  // Reads up to the blank line that ends the header. Bytes after it in the same read land in got
  // too and can no longer be received from the socket.
  while (got.find("\r\n\r\n") == std::string::npos) {
    win::fd_set r;
    win::FD_ZERO(&r);
    win::FD_SET(s, &r);
    // The 5 seconds apply to each wait anew, not to the whole reply.
    if (win::select(0, &r, nullptr, nullptr, &tv) != 1) break;
    char buf[512];
    const int n = win::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // Handed over before the status check, so a test can also examine a refusal.
  if (header) *header = got;
  // rfind from position 0 tests for a prefix: the reply must begin with exactly this version and
  // status.
  if (got.rfind("HTTP/1.0 200", 0) != 0) {
    win::closesocket(s);
    return win::INVALID_SOCKET;
  }
  return s;
}

// A UDP socket on loopback that has sent the three SID punches to the camera's port.
inline win::SOCKET punchedUdp(uint16_t cameraPort, int32_t sid) {
  win::SOCKET s = win::socket(win::AF_INET, win::SOCK_DGRAM, 0);
  // Port 0 lets the system choose a free port.
  win::sockaddr_in a = loopback(0);
  win::bind(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a);
  const win::sockaddr_in to = loopback(cameraPort);
  // Most significant byte first: SID 1234 is 0x04D2 and goes out as 00 00 04 D2.
  const uint8_t punch[4] = {uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid)};
  for (int i = 0; i < 3; ++i)
    win::sendto(s, reinterpret_cast<const char*>(punch), 4, 0, reinterpret_cast<const win::sockaddr*>(&to), sizeof to);
  return s;
}

}  // namespace vorn::control::testing
