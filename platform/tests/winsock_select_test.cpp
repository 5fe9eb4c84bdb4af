// WinSock's select on the platform clock, the long-datagram error, the version granted and the
// name look-ups.
#include "win/winsock_select.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "win/clock.h"

namespace {

// Checks the WinSock calls that work without a window: the version handshake, name look-ups,
// select and the abort hook for waits. udpBound gives the select tests a UDP socket on a free
// loopback port by binding port 0 and reading the number back; the caller closes it. In the clock
// test select runs on a second thread so that the test thread can advance the virtual clock under
// it, and the same sockets then carry datagrams. The abort test runs in real time.
win::SOCKET udpBound(uint16_t& port) {
  win::SOCKET s = win::socket(win::AF_INET, win::SOCK_DGRAM, 0);
  win::sockaddr_in a{};
  a.sin_family = win::AF_INET;
  a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
  win::bind(s, reinterpret_cast<win::sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  win::getsockname(s, reinterpret_cast<win::sockaddr*>(&a), &len);
  port = win::ntohs(a.sin_port);
  return s;
}

TEST(WinSock, StartupGrantsTwoPointZeroAndNamesResolve) {
  win::WSADATA data{};
  ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 0), &data), 0);
  EXPECT_EQ(data.wVersion, win::MAKEWORD(2, 0));
  ASSERT_EQ(win::WSAStartup(win::MAKEWORD(3, 1), &data), 0);
  EXPECT_EQ(data.wVersion, win::MAKEWORD(2, 2));  // at most the highest offered
  // Start-ups are counted, so each of the two successful calls needs its own cleanup.
  win::WSACleanup();
  win::WSACleanup();

  win::hostent* h = win::gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_length, 4);
  uint32_t addr;
  // Copied rather than cast, as the list holds char pointers with no promised alignment for a
  // uint32_t.
  std::memcpy(&addr, h->h_addr_list[0], 4);
  EXPECT_EQ(win::ntohl(addr), win::INADDR_LOOPBACK);
  EXPECT_EQ(win::gethostbyname("no-such-host.invalid"), nullptr);
  EXPECT_EQ(win::gethostbyname(nullptr), nullptr);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEFAULT);
  win::servent* s = win::getservbyname("http", "tcp");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(win::ntohs(static_cast<uint16_t>(s->s_port)), 80);
  EXPECT_EQ(win::getservbyname("no-such-service", nullptr), nullptr);
  win::protoent* p = win::getprotobyname("tcp");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->p_proto, win::IPPROTO_TCP);
}

TEST(WinSock, SelectWaitsOnThePlatformClockAndLongDatagramsFail) {
  vorn::clock::VirtualClock clock;
  uint16_t portA, portB;
  win::SOCKET a = udpBound(portA), b = udpBound(portB);
  // Nothing readable: the wait ends when the clock passes its deadline, not before.
  std::atomic<int> r{99};
  std::thread t([&] {
    win::fd_set set;
    win::FD_ZERO(&set);
    win::FD_SET(a, &set);
    win::FD_SET(b, &set);
    // 100000 microseconds are 100 ms, the amount the clock is advanced below.
    const win::timeval tv{0, 100000};
    r = win::select(0, &set, nullptr, nullptr, &tv);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // select cannot answer 99 for two sockets, so the thread is still waiting: 30 ms of real time do
  // not move its deadline.
  EXPECT_EQ(r.load(), 99);
  vorn::clock::advance(100);
  t.join();
  EXPECT_EQ(r.load(), 0);

  // A datagram arriving wakes the wait at once; only the ready socket stays in the set.
  win::sockaddr_in to{};
  to.sin_family = win::AF_INET;
  to.sin_port = win::htons(portB);
  to.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
  char big[2000] = {};
  ASSERT_EQ(win::sendto(a, big, 2000, 0, reinterpret_cast<win::sockaddr*>(&to), sizeof to), 2000);
  win::fd_set set;
  win::FD_ZERO(&set);
  win::FD_SET(a, &set);
  win::FD_SET(b, &set);
  const win::timeval tv{1, 0};
  ASSERT_EQ(win::select(0, &set, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(win::FD_ISSET(b, &set));
  EXPECT_FALSE(win::FD_ISSET(a, &set));
  char buf[1460];
  // The 2000 bytes do not fit in 1460, and the call reports an error instead of returning a cut
  // datagram as a success.
  EXPECT_EQ(win::recv(b, buf, sizeof buf, 0), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEMSGSIZE);
  // The long datagram is gone; a fitting one is read whole.
  ASSERT_EQ(win::sendto(a, big, 100, 0, reinterpret_cast<win::sockaddr*>(&to), sizeof to), 100);
  // The last select left only b in the set, so it can be passed again without a refill.
  ASSERT_EQ(win::select(0, &set, nullptr, nullptr, &tv), 1);
  EXPECT_EQ(win::recv(b, buf, sizeof buf, 0), 100);
  win::fd_set empty;
  win::FD_ZERO(&empty);
  // Without a single socket select is an error at once, not a sleep of one second.
  EXPECT_EQ(win::select(0, &empty, nullptr, nullptr, &tv), win::SOCKET_ERROR);
  EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
  win::closesocket(a);
  win::closesocket(b);
}

TEST(WinSock, AbortTestEndsAWaitEarly) {
  uint16_t port;
  win::SOCKET a = udpBound(port);
  static std::atomic<bool> abort{false};
  vorn::setWaitAbort([](void*) { return abort.load(); }, nullptr);
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    abort = true;
  });
  win::fd_set set;
  win::FD_ZERO(&set);
  win::FD_SET(a, &set);
  const auto start = std::chrono::steady_clock::now();
  // An aborted wait answers 0 just like a time-out; waitAborted() tells the two apart.
  EXPECT_EQ(win::select(0, &set, nullptr, nullptr, nullptr), 0);  // no limit, but aborted
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  t.join();
  EXPECT_TRUE(vorn::waitAborted());
  // The flag stays true, so a hook left in place would end later waits as well.
  vorn::setWaitAbort(nullptr, nullptr);
  EXPECT_FALSE(vorn::waitAborted());
  win::closesocket(a);
}

}  // namespace
