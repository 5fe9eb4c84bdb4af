// Socket and text helpers shared by the test doubles.
#include "vorn/simnet/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace vorn::simnet {

// Changes and trims text, and wraps the socket calls so that failure shows in the return value
// (false or -1). A descriptor of -1 means "no socket" throughout: connectTo returns it on failure,
// and closeFd and resetFd accept it and leave it behind.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  // The cast to unsigned char is required, as tolower is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void resetFd(int& fd) {
  if (fd < 0) return;
  // Linger switched on with a time of 0 makes close drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  fd = -1;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the data, so the pointer and the count advance by what it took.
    // Without MSG_NOSIGNAL, a vanished peer would raise SIGPIPE and by default end the process.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Blocking connect from `from` (network order, 0 = any) with a real time-out; -1 on failure.
int connectTo(uint32_t addrNet, uint16_t port, uint32_t fromNet, int timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (fromNet != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = fromNet;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addrNet;
  // The flags are kept so that the caller gets a blocking socket back; non-blocking mode serves
  // only to let poll limit the connect.
  const int fl = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) == 1) {
      // A failed connect also makes the socket writable, so SO_ERROR decides. On a time-out rc
      // stays -1 and the socket is closed below.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, fl);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// "h1,h2,h3,h4,p1,p2" into an address and port.
bool parseHostPort(const std::string& text, uint32_t& addrNet, uint16_t& port) {
  unsigned v[6];
  char tail = 0;
  // The extra %c catches trailing text: "1,2,3,4,5,6x" converts 7 items and is refused, as are
  // fewer than six numbers.
  if (std::sscanf(text.c_str(), "%u,%u,%u,%u,%u,%u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (unsigned x : v)
    if (x > 255) return false;
  addrNet = htonl((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
  // High byte first: "4,1" gives 4 * 256 + 1 = 1025.
  port = static_cast<uint16_t>((v[4] << 8) | v[5]);
  return true;
}

}  // namespace vorn::simnet
