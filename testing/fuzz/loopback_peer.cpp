// Plain POSIX loopback sockets of the fuzz targets' peer.
#include "loopback_peer.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace fuzzpeer {

namespace {

// Connection states of TCP_INFO.
constexpr int kCloseWait = 8;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Tests the condition before the clock, so one that already holds succeeds even with ms at 0. The
// zero-timeout poll returns at once, which makes this a busy loop bounded by the steady clock.
template <class Done>
bool spinUntil(Done done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    ::poll(nullptr, 0, 0);
  }
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor of this process whose connection is fd's, seen from the other end.
int otherEnd(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return -1;
  // Probes descriptor numbers directly. A closed number or a non-socket fails getsockname and is
  // passed over. Both addresses must match crosswise: the local address alone would also fit a
  // listener on that port or another connection accepted from it.
  for (int other = 0; other < 4096; ++other) {
    if (other == fd) continue;
    sockaddr_in a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (::getsockname(other, reinterpret_cast<sockaddr*>(&a), &la) == 0 && sameAddress(a, theirs) &&
        ::getpeername(other, reinterpret_cast<sockaddr*>(&b), &lb) == 0 && sameAddress(b, mine))
      return other;
  }
  return -1;
}

}  // namespace

int listenLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel pick a free port; getsockname then overwrites the address with the one
  // chosen.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Drops any earlier connection first, even if none arrives in time. The listener stays open and
// remains the caller's to close.
bool Peer::accept(int listener, int ms) {
  reset();
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  fd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return fd_ >= 0;
}

bool Peer::connect(uint16_t port) {
  // A few tries: a local port whose last connection to this port is still in TIME_WAIT on the
  // other side may be refused; the next try takes another.
  for (int tries = 0; tries < 5; ++tries) {
    reset();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const sockaddr_in a = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    std::fprintf(stderr, "peer: connect to port %u: %s\n", port, std::strerror(errno));
  }
  reset();
  return false;
}

bool Peer::send(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    // Counted per partial send, so the total matches what the kernel took even when a later round
    // fails.
    sent_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool Peer::readerState(int& state, uint64_t& received) {
  // The lookup is repeated on each call until it succeeds, since the reader may not have accepted
  // yet; after that the descriptor is kept until reset.
  if (reader_ < 0) reader_ = otherEnd(fd_);
  if (reader_ < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(reader_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  state = info.tcpi_state;
  received = info.tcpi_bytes_received;
  return true;
}

bool Peer::delivered(int ms) {
  return spinUntil(
      [this] {
        int state = 0;
        uint64_t received = 0;
        // With 100 bytes sent and 60 received the wait goes on; at 100 it ends, whether or not the
        // reader has read them.
        return readerState(state, received) && received >= sent_;
      },
      ms);
}

bool Peer::finish(int ms) {
  if (::shutdown(fd_, SHUT_WR) != 0) return false;
  return spinUntil(
      [this] {
        int state = 0;
        uint64_t received = 0;
        // CLOSE_WAIT means the FIN has arrived and the reader has not closed its own side, so the
        // reader must keep its socket open during this wait.
        return readerState(state, received) && received >= sent_ && state == kCloseWait;
      },
      ms);
}

bool Peer::receiveWaiting(std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A return of 0 is the reader's orderly close and gives false, though bytes appended earlier
    // in the loop stay in the string.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

void Peer::reset() {
  if (fd_ >= 0) {
    // Linger on with zero seconds makes close send a reset and discard unsent data, so no
    // TIME_WAIT remains.
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
  }
  fd_ = -1;
  // Descriptor numbers are reused, so a kept one could name an unrelated socket on the next
  // connection.
  reader_ = -1;
  sent_ = 0;
}

}  // namespace fuzzpeer
