// Plain blocking loopback sockets for tests that play a peer by hand (a foreign host on the
// data port, a controller that sends message lines byte by byte). The header keeps the system's
// socket headers out, so it mixes with code that uses the platform's socket names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::simtcu {

class PeerSocket {
 public:
  PeerSocket() = default;
  // Connects to 127.0.0.1:port from the loopback address `from` (e.g. "127.0.0.2").
  static PeerSocket connect(uint16_t port, const std::string& from = "127.0.0.1");
  ~PeerSocket();
  PeerSocket(PeerSocket&& other) noexcept;
  PeerSocket& operator=(PeerSocket&& other) noexcept;
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  void shutdownWrite();
  void close();
  // True when the peer closed or reset the connection within ms (data that arrive are read
  // and dropped).
  bool closedByPeer(int ms = 1000);

 private:
  int fd_ = -1;
};

// A loopback port on which nothing listens (it was just free).
uint16_t closedPort();
// The port of the last "PORT h1,h2,h3,h4,p1,p2" line of a command log; 0 when none.
uint16_t portOfLastPortLine(const std::vector<std::string>& log);

}  // namespace vorn::simtcu
