// The worker's blocking sockets: non-blocking descriptors polled in short real slices against
// a deadline on the platform clock, so that a virtual clock decides every time-out.
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "win/clock.h"

namespace vorn::qdrive {

namespace {
// Each operation on the descriptor follows one pattern: try the system call, and when it would
// block, let waitReady poll until the socket is ready or the deadline passes. That works only
// because create and accept make each descriptor non-blocking. A Socket owns one descriptor, with
// -1 for none. An outgoing connection needs create before connect; an incoming one goes through
// listenAny, then localPort to learn the port, then accept into a second Socket.
constexpr int kWsaHostNotFound = 11001;
// Real length of one poll slice: the deadline is checked between slices.
constexpr int kSliceMs = 10;

// A blocking call would sit in the kernel past the deadline, which is checked only between polls.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }
}  // namespace

uint64_t nowMs() { return vorn::clock::nowMs(); }

// Numbers without an entry of their own are shifted by 10000, so errno 1 gives 10001 and a failure
// never turns into 0.
int wsaFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10000 + err;
  }
}

// Resetting fd_ makes a second close harmless, which the destructor, create and accept rely on.
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Socket::create() {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return wsaFromErrno(errno);
  setNonBlocking(fd_);
  return 0;
}

// The poll comes before the clock check, so even a deadline already passed gets one slice of up to
// 10 ms. An interrupted poll counts as an empty slice.
int Socket::waitReady(short events, uint64_t deadline) const {
  for (;;) {
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, kSliceMs);
    if (r > 0) return 0;  // errors and hang-ups show in the call that follows
    if (r < 0 && errno != EINTR) return wsaFromErrno(errno);
    if (nowMs() >= deadline) return kWsaTimedOut;
  }
}

int Socket::connect(const std::string& host, uint16_t port, uint64_t waitMs) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return kWsaHostNotFound;
    // The first address found is the only one tried.
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  const uint64_t deadline = nowMs() + waitMs;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINPROGRESS) return wsaFromErrno(errno);
  // The socket turns writable when the attempt ends, whether it succeeded or failed; SO_ERROR
  // below tells which.
  if (const int e = waitReady(POLLOUT, deadline)) return e;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return wsaFromErrno(err);
  // Switches off Nagle's algorithm, so short command lines are not held back waiting for an
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 0;
}

int Socket::listenAny() {
  if (const int e = create()) return e;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in sa is still 0, so the system picks a free one.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0) {
    // Read errno before close, which may overwrite it.
    const int e = wsaFromErrno(errno);
    close();
    return e;
  }
  return 0;
}

int Socket::accept(Socket& out, uint32_t onlyFrom, uint64_t waitMs) {
  // Set once for the whole wait: connections turned away below do not extend it.
  const uint64_t deadline = nowMs() + waitMs;
  for (;;) {
    if (const int e = waitReady(POLLIN, deadline)) return e;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The pending connection can vanish between poll and accept, so these errors mean waiting
      // again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return wsaFromErrno(errno);
    }
    if (from.sin_addr.s_addr != onlyFrom) {
      ::close(fd);  // not the controller
      continue;
    }
    out.close();
    out.fd_ = fd;
    return 0;
  }
}

// The deadline restarts whenever bytes go out, so a long transfer may last far beyond waitMs as
// long as it keeps moving. A length of 0 succeeds at once.
int Socket::sendAll(const char* data, size_t length, uint64_t waitMs) {
  uint64_t deadline = nowMs() + waitMs;
  while (length > 0) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // process; this way it returns EPIPE, reported as 10058.
    const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      deadline = nowMs() + waitMs;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return wsaFromErrno(errno);
    if (const int e = waitReady(POLLOUT, deadline)) return e;
  }
  return 0;
}

// Returns after the first successful read, which may bring fewer bytes than asked; a caller that
// needs an exact count must loop. Data already waiting is returned without looking at the
// deadline.
int Socket::receive(char* buffer, size_t length, size_t* got, uint64_t waitMs) {
  const uint64_t deadline = nowMs() + waitMs;
  *got = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, length, 0);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return wsaFromErrno(errno);
    if (const int e = waitReady(POLLIN, deadline)) return e;
  }
}

uint32_t Socket::localAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? sa.sin_addr.s_addr : 0;
}

// A connection that was reset has no peer any more and gives 0, so take the address while the
// connection is up.
uint32_t Socket::peerAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  return ::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? sa.sin_addr.s_addr : 0;
}

uint16_t Socket::localPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohs(sa.sin_port) : 0;
}

}  // namespace vorn::qdrive
