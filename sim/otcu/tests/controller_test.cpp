// The simulated older controller, driven with plain blocking sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "simotcu/controller.h"

using namespace vorn::simotcu;

namespace {

// A failed connect only records a test failure; the descriptor is returned either way, and the
// caller closes it.
int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// One reply line without its line end; "<closed>" or "<timeout>".
std::string line(int fd, int ms = 2000) {
  // Reading one byte at a time leaves the start of a following reply in the socket for the next
  // call. The wait of `ms` applies to each byte, not to the whole line, and a partial line is
  // dropped on timeout or close.
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "<timeout>";
    char c;
    if (::recv(fd, &c, 1, 0) <= 0) return "<closed>";
    if (c == '\n') break;
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// Returns only the first reply line, so a transfer's closing 226 has to be read with a separate
// line() call.
std::string ask(int fd, const std::string& cmd) {
  const std::string bytes = cmd + "\r\n";
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return line(fd);
}

// The port in `sa` stays 0, so the system picks a free one, which getsockname then reads back for
// the caller.
int listenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 2);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// The port goes out as high byte, then low byte: 50000 gives "port 127,0,0,1,195,80", since 195 *
// 256 + 80 = 50000.
std::string portLine(uint16_t port) {
  return "port 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
}

// Each test gets its own controller, so logs and stored files don't carry over; a failed start
// skips the test body.
class SimOtcu : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(otcu.start()) << otcu.error(); }
  Controller otcu;
};

}  // namespace

TEST_F(SimOtcu, LoginsAndMaskedPassword) {
  const int fd = connectLoopback(otcu.port());
  EXPECT_EQ(line(fd), "210 Controller ready");
  EXPECT_EQ(ask(fd, "savecfg"), "530 Not logged in");
  EXPECT_EQ(ask(fd, "USER factory"), "331 Password required");
  EXPECT_EQ(ask(fd, "PASS 9999"), "530 Login incorrect");
  // The refused password leaves the login pending, so PASS works here without a second USER.
  EXPECT_EQ(ask(fd, "PASS 5071"), "230 User logged in");
  EXPECT_EQ(ask(fd, "moveto 0.1 0.2 0.3 a c3"), "200 Ok");
  EXPECT_EQ(ask(fd, "QUIT"), "221 Goodbye");
  EXPECT_EQ(line(fd), "<closed>");
  ::close(fd);
  // The refused password is masked in the log as well as the accepted one.
  const std::vector<std::string> want = {"savecfg", "USER factory", "PASS ****", "PASS ****",
                                         "moveto 0.1 0.2 0.3 a c3", "QUIT"};
  EXPECT_EQ(otcu.log(), want);

  const int sup = connectLoopback(otcu.port());
  line(sup);
  EXPECT_EQ(ask(sup, "user supervis"), "230 Supervisor logged in");
  EXPECT_EQ(ask(sup, "shutter open"), "210 Ok");
  EXPECT_TRUE(otcu.shutterOpen());
  ::close(sup);
}

TEST_F(SimOtcu, StoreNamesThenRetrieveTheirValues) {
  const int fd = connectLoopback(otcu.port());
  line(fd);
  ask(fd, "USER factory");
  ask(fd, "PASS 5071");
  uint16_t port = 0;
  const int lst = listenLoopback(port);
  EXPECT_EQ(ask(fd, portLine(port)), "200 Port ok");
  EXPECT_EQ(ask(fd, "stor \\data\\single.arg"), "150 Opening data connection");
  // The test is the listening side of the data connection, and the controller connects to the port
  // announced before the transfer.
  int data = ::accept(lst, nullptr, nullptr);
  const std::string names = "LASER.INT_OUTPUT\r\nFIRMWARE_REV.INT_OUTPUT\r\n";
  ::send(data, names.data(), names.size(), MSG_NOSIGNAL);
  ::close(data);
  EXPECT_EQ(line(fd), "226 Transfer complete");
  // Stored under a lower-case path and looked up in upper case, so this also checks that case
  // doesn't matter.
  EXPECT_EQ(otcu.storedFile("\\DATA\\SINGLE.ARG"), names);

  EXPECT_EQ(ask(fd, portLine(port)), "200 Port ok");
  EXPECT_EQ(ask(fd, "retr \\data\\singlbin.dat"), "150 Opening data connection");
  data = ::accept(lst, nullptr, nullptr);
  std::string got;
  char b[64];
  // The end of the data is marked by the controller closing the connection, so recv returning 0
  // ends the loop.
  ssize_t n;
  while ((n = ::recv(data, b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
  ::close(data);
  EXPECT_EQ(line(fd), "226 Transfer complete");
  // Two stored names at 8 bytes per value make 16; values follow the order of the names, so the
  // second starts at offset 8.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(std::memcmp(got.data() + 8, kFirmwareRevision.data(), 8), 0);
  ::close(lst);
  ::close(fd);
}
