// PeerSocket: plain blocking loopback sockets for tests that play a peer by hand.
#include "simtcu/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace vorn::simtcu {

// Opens blocking TCP connections from a chosen local address to a loopback port and gives the
// descriptor one owner at a time: moving hands it over, and close leaves -1 behind. A failed
// connect returns a socket without a descriptor instead of throwing. The two free functions serve
// the same tests, one by finding a port number that nothing listens on, the other by reading a
// data port out of logged commands.
PeerSocket PeerSocket::connect(uint16_t port, const std::string& from) {
  PeerSocket s;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return s;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The local port stays 0, so the system picks one and only the address is fixed. The descriptor
  // is closed by hand on failure because s does not own it yet.
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return s;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return s;
  }
  s.fd_ = fd;
  return s;
}

PeerSocket::~PeerSocket() { close(); }

PeerSocket::PeerSocket(PeerSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must go first or it would leak. The self check matters because
    // closing would destroy the very descriptor to be kept.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool PeerSocket::send(const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the process. A partial write also counts as failure; the rest is not retried.
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void PeerSocket::shutdownWrite() {
  // Only the sending half ends, so the other side sees end of stream while this socket can still
  // read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PeerSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PeerSocket::closedByPeer(int ms) {
  if (fd_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    // Short waits of 20 ms let the deadline be checked again, so the call overruns ms by about one
    // slice at most.
    if (::poll(&p, 1, 20) != 1) continue;
    char b[256];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed.
    // Data that arrives first is read and dropped.
    if (n <= 0) return true;
  }
  return false;
}

uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Binding to port 0 made the system choose a free port, and getsockname reads that choice back
  // into sa.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

uint16_t portOfLastPortLine(const std::vector<std::string>& log) {
  // The search runs from the newest line back. With "PORT 127,0,0,1,4,1" the last two numbers give
  // 4 * 256 + 1 = 1025; a line with fewer than six numbers is passed over.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    unsigned v[6];
    if (std::sscanf(it->c_str(), "PORT %u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
      return static_cast<uint16_t>((v[4] << 8) | v[5]);
  }
  return 0;
}

}  // namespace vorn::simtcu
