// Blocking stream sockets of the worker whose every wait ends at a deadline on the platform
// clock. Failures are WinSock numbers (win/winsock.h), WSAETIMEDOUT for a deadline passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::qdrive {

// Milliseconds on the platform clock's tick scale (virtual in tests).
uint64_t nowMs();
// The WinSock number of an errno value.
int wsaFromErrno(int err);
inline constexpr int kWsaTimedOut = 10060;

class Socket {
 public:
  Socket() = default;
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  void close();

  // Each returns 0 or a WinSock error.
  int create();
  // Connects to host (dotted text or a name) and port within waitMs.
  int connect(const std::string& host, uint16_t port, uint64_t waitMs);
  // Binds any address, an ephemeral port, and listens with a backlog of 1.
  int listenAny();
  // Accepts into `out` a connection from `onlyFrom` (network order); connections from other
  // addresses are closed and the wait goes on. Within waitMs.
  int accept(Socket& out, uint32_t onlyFrom, uint64_t waitMs);
  // Sends everything; the wait ends after waitMs without progress.
  int sendAll(const char* data, size_t length, uint64_t waitMs);
  // Receives up to `length` bytes into *got (0 means the peer closed) within waitMs.
  int receive(char* buffer, size_t length, size_t* got, uint64_t waitMs);

  // Local and peer addresses (network order) and the local port (host order); 0 when unknown.
  uint32_t localAddress() const;
  uint32_t peerAddress() const;
  uint16_t localPort() const;

 private:
  // 0 when fd_ is ready for `events` before the deadline, else a WinSock error.
  int waitReady(short events, uint64_t deadline) const;
  int fd_ = -1;
};

}  // namespace vorn::qdrive
