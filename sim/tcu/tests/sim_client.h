// Plain blocking loopback client of the simulated controller for its tests: command lines,
// active-mode RETR and STOR.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace simtcu_test {

// Gives the tests a small blocking client with one command connection and a fresh listener for
// each transfer. retrieve() and store() open the listener first, announce its port with PORT, send
// the request, and accept the controller's connection once a 150 line arrives. The closing reply
// is read after the data connection is done. Waits for input are bounded by poll, so a silent
// controller yields a marker or short data instead of a hang.
inline int listenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 2), 0);
  // The port was left at 0, so the system chose a free one at bind; reading the address back
  // reveals it.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

inline std::string hostPort(uint16_t port) {
  // The port goes out as high and low byte: 50000 becomes 195,80, since 195 * 256 + 80 = 50000.
  return "127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
}

// Accepts one connection within the time-out; -1 when none came.
inline int acceptWithin(int listener, int ms = 2000) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

// Reads until the peer closes.
inline std::string readAll(int fd) {
  std::string out;
  char b[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 2 s limit applies to each wait, not to the whole read. A time-out, a close and an error
    // all return what has arrived so far.
    if (::poll(&p, 1, 2000) != 1) break;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    out.append(b, static_cast<size_t>(n));
  }
  return out;
}

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded; a test that cares asks connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into a failed check instead of a SIGPIPE that ends
  // the process. The ASSERT leaves only this function, not the calling test.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // One CR LF-terminated line, or "<timeout>" / "<closed>".
  std::string line(int ms = 2000) {
    for (;;) {
      // One receive may hold several replies or part of one. Given "200 a\r\n150 b\r\n", this call
      // returns "200 a" and the next returns "150 b" without touching the socket.
      const size_t e = buf_.find("\r\n");
      if (e != std::string::npos) {
        std::string l = buf_.substr(0, e);
        buf_.erase(0, e + 2);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return "<timeout>";
      char b[512];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return "<closed>";
      if (n < 0) return errno == ECONNRESET ? "<reset>" : "<error>";
      ++receives_;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // The caller supplies the line ending. Exactly one line is read, so any further reply stays
  // queued for the next line() or ask().
  std::string ask(const std::string& cmd) {
    send(cmd);
    return line();
  }
  int receives() const { return receives_; }
  void login(const std::string& user = "SUPERVIS") {
    // The greeting must be consumed first, or each later ask() would return the reply before its
    // own.
    EXPECT_EQ(line().substr(0, 4), "210 ");
    EXPECT_EQ(ask("USER " + user + "\n").substr(0, 4), "230 ");
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  int receives_ = 0;
};

// Retrieves a path over an active data connection; returns the file and the final line.
inline std::pair<std::string, std::string> retrieve(Client& c, const std::string& path) {
  uint16_t port;
  const int l = listenLoopback(port);
  EXPECT_EQ(c.ask("PORT " + hostPort(port) + "\r\n"), "200 PORT command successful");
  c.send("RETR " + path + "\r\n\r\n");
  const std::string first = c.line();
  if (first.substr(0, 3) != "150") {
    ::close(l);
    // Without a 150 there is no data connection to wait for; the refusal itself takes the place of
    // the final line.
    return {"", first};
  }
  const int d = acceptWithin(l);
  std::string data = d >= 0 ? readAll(d) : "<no connection>";
  if (d >= 0) ::close(d);
  ::close(l);
  return {data, c.line()};
}

inline std::string store(Client& c, const std::string& path, const std::string& data) {
  uint16_t port;
  const int l = listenLoopback(port);
  EXPECT_EQ(c.ask("PORT " + hostPort(port) + "\r\n"), "200 PORT command successful");
  c.send("STOR " + path + "\r\n\r\n");
  const std::string first = c.line();
  if (first.substr(0, 3) != "150") {
    ::close(l);
    return first;
  }
  // The file has no length or end mark: closing this connection after the send ends it, and the
  // final reply is read only then.
  const int d = acceptWithin(l);
  EXPECT_GE(d, 0);
  ::send(d, data.data(), data.size(), MSG_NOSIGNAL);
  ::close(d);
  ::close(l);
  return c.line();
}

}  // namespace simtcu_test
