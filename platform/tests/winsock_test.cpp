// Sockets through the message queue: events in order, refused and reset connections, options.
#include "win/winsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "win/clock.h"
#include "win/message.h"

using namespace win;

namespace {

// Drives TCP sockets over loopback and checks the notices that reach a window: their order, their
// error codes and when they come again. A test points the static handler of EventWindow at a local
// function and calls pumpUntil or its own message loop; dispatching leads to proc, which unpacks a
// kSockMsg into an Ev and calls the handler on the pumping thread. The handler then accepts, reads
// or records until the test has what it waits for. Threads that play the peer switch their socket
// to blocking, so simple loops suffice there.
constexpr UINT kSockMsg = 1124;

// One notice as the message carries it: the socket in wParam, the event in the low half of lParam
// and the error, 0 for success, in the high half.
struct Ev {
  SOCKET s;
  WORD event;
  WORD error;
};

// A hidden window whose socket events go to a handler of the test.
struct EventWindow {
  // Not owned: it points at a function object on the test's stack. It is static because proc gets
  // no user pointer, so one handler serves at a time, and while it is null socket notices are
  // dropped.
  static std::function<void(const Ev&)>* handler;
  static LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kSockMsg && handler) (*handler)(Ev{w, WSAGETSELECTEVENT(l), WSAGETSELECTERROR(l)});
    return DefWindowProc(h, m, w, l);
  }
  EventWindow() {
    WSADATA d;
    WSAStartup(MAKEWORD(1, 1), &d);
    WNDCLASS wc{};
    wc.lpfnWndProc = proc;
    wc.cbWndExtra = 8;
    wc.lpszClassName = "SockEvents";
    RegisterClass(&wc);
    hwnd = CreateWindowEx(0, "SockEvents", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  ~EventWindow() {
    // Each test declares its function after the window, so it is already destroyed when this runs;
    // the pointer must be cleared before another message can reach proc.
    handler = nullptr;
    DestroyWindow(hwnd);
    // A class can be unregistered only once its window is gone, and the next EventWindow registers
    // the same name again.
    UnregisterClass("SockEvents", nullptr);
    WSACleanup();
  }
  // Pumps until done() or the limit of messages.
  void pumpUntil(const std::function<bool()>& done, int limit = 100000) {
    MSG m;
    // done() is asked before each fetch because GetMessage blocks on an empty queue. The limit
    // counts messages, not time, so a condition that is never met can still hang here.
    for (int i = 0; i < limit && !done(); ++i) {
      // GetMessage answers 0 for WM_QUIT and -1 for an error; both end the pump.
      if (GetMessage(&m, nullptr, 0, 0) <= 0) break;
      DispatchMessage(&m);
    }
  }
  HWND hwnd;
};
std::function<void(const Ev&)>* EventWindow::handler = nullptr;

sockaddr_in loopback(u_short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  return a;
}

// A listener on a free loopback port.
SOCKET listenAny(u_short* port) {
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets bind pick a free port, which getsockname reads back below.
  sockaddr_in a = loopback(0);
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(l, 1), 0);
  int len = sizeof a;
  EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  *port = ntohs(a.sin_port);
  return l;
}

// Passes connect's result on unchanged: 0 on a blocking socket, but SOCKET_ERROR with
// WSAEWOULDBLOCK as the normal start on a non-blocking one.
int connectTo(SOCKET s, u_short port) {
  sockaddr_in a = loopback(port);
  return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Expects a single event bit, as a notice carries; a combination of bits would give "?".
std::string name(WORD e) {
  switch (e) {
    case FD_READ: return "read";
    case FD_WRITE: return "write";
    case FD_ACCEPT: return "accept";
    case FD_CONNECT: return "connect";
    case FD_CLOSE: return "close";
  }
  return "?";
}

}  // namespace

TEST(WinSock, ListenAcceptConnectWriteReadCloseEventsInOrder) {
  EventWindow win;
  u_short port;
  SOCKET l = listenAny(&port);
  ASSERT_EQ(WSAAsyncSelect(l, win.hwnd, kSockMsg, FD_ACCEPT), 0);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(c, win.hwnd, kSockMsg, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
  // WSAAsyncSelect has made the socket non-blocking, so the outcome arrives later as FD_CONNECT.
  ASSERT_EQ(connectTo(c, port), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  SOCKET srv = INVALID_SOCKET;
  std::vector<std::string> client, server, listener;
  std::string clientGot, serverGot;
  bool done = false;
  std::function<void(const Ev&)> h = [&](const Ev& e) {
    char buf[64];
    if (e.s == l) {
      listener.push_back(name(e.event));
      srv = accept(l, nullptr, nullptr);
      ASSERT_NE(srv, INVALID_SOCKET);
      // Under WinSock an accepted socket starts with the listener's selection, here FD_ACCEPT
      // alone, so its own events have to be chosen.
      WSAAsyncSelect(srv, win.hwnd, kSockMsg, FD_READ | FD_WRITE | FD_CLOSE);
    } else if (e.s == c) {
      // An error is appended to the name, so a refused connect would read "connect10061"; the
      // plain names expected below also prove that the errors were 0.
      client.push_back(name(e.event) + (e.error ? std::to_string(e.error) : ""));
      if (e.event == FD_WRITE) send(c, "hello", 5, 0);
      if (e.event == FD_READ) {
        int n = recv(c, buf, sizeof buf, 0);
        if (n > 0) clientGot.append(buf, static_cast<size_t>(n));
      }
      if (e.event == FD_CLOSE) {
        closesocket(c);
        done = true;
      }
    } else if (e.s == srv) {
      server.push_back(name(e.event));
      if (e.event == FD_READ) {
        int n = recv(srv, buf, sizeof buf, 0);
        if (n > 0) serverGot.append(buf, static_cast<size_t>(n));
        // TCP may deliver the five bytes in pieces, so the answer waits until all are there.
        // Closing right after the send must still let "ping" arrive ahead of the close.
        if (serverGot == "hello") {
          send(srv, "ping", 4, 0);
          closesocket(srv);
        }
      }
    }
  };
  EventWindow::handler = &h;
  win.pumpUntil([&] { return done; });
  EXPECT_EQ(listener, (std::vector<std::string>{"accept"}));
  EXPECT_EQ(client, (std::vector<std::string>{"connect", "write", "read", "close"}));
  // There is no "close" here, because the server side closed its socket itself and a closed socket
  // reports nothing more.
  EXPECT_EQ(server, (std::vector<std::string>{"write", "read"}));
  EXPECT_EQ(serverGot, "hello");
  EXPECT_EQ(clientGot, "ping");
  closesocket(l);
}

TEST(WinSock, NoByteLostWhenThePeerSendsAndClosesAtOnce) {
  EventWindow win;
  u_short port;
  SOCKET l = listenAny(&port);
  WSAAsyncSelect(l, win.hwnd, kSockMsg, FD_ACCEPT);
  constexpr int kTotal = 300000;
  std::thread peer([port] {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    // Blocking mode lets send wait for room, so the loop below needs no would-block case.
    win::u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    ASSERT_EQ(connectTo(s, port), 0);
    std::vector<char> data(kTotal);
    // Since 7 is odd, the pattern passes through all 256 byte values before it repeats; index 37
    // gives 259, stored as 3. A shift shows at its index, and a gap of a multiple of 256 bytes
    // shows in the size check.
    for (int i = 0; i < kTotal; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    int off = 0;
    while (off < kTotal) {
      int n = send(s, data.data() + off, kTotal - off, 0);
      ASSERT_GT(n, 0);
      off += n;
    }
    closesocket(s);
  });
  SOCKET srv = INVALID_SOCKET;
  std::vector<char> got;
  int reads = 0, closes = 0, readsAfterClose = 0;
  // Starts at a value other than 0, so the check for 0 proves that the close notice set it.
  WORD closeError = 0xFFFF;
  std::function<void(const Ev&)> h = [&](const Ev& e) {
    if (e.s == l) {
      srv = accept(l, nullptr, nullptr);
      WSAAsyncSelect(srv, win.hwnd, kSockMsg, FD_READ | FD_CLOSE);
      return;
    }
    if (e.event == FD_READ) {
      ++reads;
      if (closes) ++readsAfterClose;
      char buf[4096];  // one receive per notice: the rest must be announced again
      int n = recv(srv, buf, sizeof buf, 0);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    } else if (e.event == FD_CLOSE) {
      ++closes;
      closeError = e.error;
    }
  };
  EventWindow::handler = &h;
  win.pumpUntil([&] { return closes > 0; });
  // Joined only after pumping: the peer's sends may block until this thread has read enough of the
  // 300000 bytes.
  peer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], static_cast<char>(i * 7)) << i;
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(closeError, 0);
  EXPECT_EQ(readsAfterClose, 0);
  // A read takes at most 4096 bytes, so 300000 bytes need at least 74 reads; the integer division
  // gives 73 as the lower bound.
  EXPECT_GE(reads, kTotal / 4096);
  closesocket(srv);
  closesocket(l);
}

TEST(WinSock, RefusedConnectGivesConnectEventWith10061) {
  EventWindow win;
  u_short port;
  SOCKET l = listenAny(&port);
  closesocket(l);  // nobody listens there now
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  // All four events are selected though one is expected, so that a stray write or close would be
  // noticed.
  WSAAsyncSelect(c, win.hwnd, kSockMsg, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE);
  EXPECT_EQ(connectTo(c, port), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  std::vector<Ev> evs;
  std::function<void(const Ev&)> h = [&](const Ev& e) { evs.push_back(e); };
  EventWindow::handler = &h;
  win.pumpUntil([&] { return !evs.empty(); });
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].event, FD_CONNECT);
  EXPECT_EQ(evs[0].error, WSAECONNREFUSED);
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));  // no write or close after it
  closesocket(c);
}

TEST(WinSock, PeerResetGivesCloseEventWith10054) {
  EventWindow win;
  u_short port;
  SOCKET l = listenAny(&port);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  connectTo(c, port);
  SOCKET srv = INVALID_SOCKET;
  // The connection is completed in the background, so accept is tried up to 1000 times with a
  // pause of 1 ms between tries.
  for (int i = 0; i < 1000 && srv == INVALID_SOCKET; ++i) {
    srv = accept(l, nullptr, nullptr);
    if (srv == INVALID_SOCKET) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(srv, INVALID_SOCKET);
  std::vector<Ev> evs;
  std::function<void(const Ev&)> h = [&](const Ev& e) { evs.push_back(e); };
  EventWindow::handler = &h;
  ASSERT_EQ(WSAAsyncSelect(srv, win.hwnd, kSockMsg, FD_READ | FD_CLOSE), 0);
  // Switched on with a time of 0, which makes the close drop the connection instead of shutting it
  // down in order; an orderly close would be reported with error 0.
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg), 0);
  closesocket(c);  // abortive: the peer sees a reset
  win.pumpUntil([&] { return !evs.empty(); });
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].event, FD_CLOSE);
  EXPECT_EQ(evs[0].error, WSAECONNRESET);
  closesocket(srv);
  closesocket(l);
}

TEST(WinSock, WriteEventReturnsOnlyAfterAWouldBlockSend) {
  EventWindow win;
  u_short port;
  SOCKET l = listenAny(&port);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  // A small send buffer makes the fill loop below reach would-block sooner.
  int small = 4096;
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  WSAAsyncSelect(c, win.hwnd, kSockMsg, FD_CONNECT | FD_WRITE);
  connectTo(c, port);
  int writes = 0;
  bool connected = false;
  std::function<void(const Ev&)> h = [&](const Ev& e) {
    if (e.event == FD_CONNECT) connected = true;
    if (e.event == FD_WRITE) ++writes;
  };
  EventWindow::handler = &h;
  win.pumpUntil([&] { return writes == 1; });
  EXPECT_TRUE(connected);
  SOCKET srv = accept(l, nullptr, nullptr);
  ASSERT_NE(srv, INVALID_SOCKET);
  // Successful sends bring no further write event.
  ASSERT_EQ(send(c, "abc", 3, 0), 3);
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  // Fill the pipe until WinSock says would-block, then drain the other end.
  std::vector<char> chunk(65536, 'x');
  int sent = 0;
  for (;;) {
    // A send may take just part of the chunk, so sent adds what was really accepted. Only
    // SOCKET_ERROR ends the loop, as it is the would-block that makes a further write event due.
    int n = send(c, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n == SOCKET_ERROR) break;
    sent += n;
  }
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  std::thread drain([srv, sent] {
    win::u_long blocking = 0;
    ioctlsocket(srv, FIONBIO, &blocking);
    std::vector<char> buf(65536);
    int total = 0;
    // The "abc" sent earlier is still unread ahead of the bulk data, hence the 3 extra bytes.
    while (total < sent + 3) {
      int n = recv(srv, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) break;
      total += n;
    }
  });
  // Pumps while the other thread drains, since the second notice can come only once the send
  // buffer has room again.
  win.pumpUntil([&] { return writes == 2; });
  drain.join();
  EXPECT_EQ(writes, 2);
  closesocket(srv);
  closesocket(c);
  closesocket(l);
}

TEST(WinSock, SilentPeerAndSevenSecondTimerOnTheVirtualClock) {
  vorn::clock::VirtualClock vc;
  EventWindow win;
  u_short port;
  SOCKET l = listenAny(&port);  // accepts in the kernel, never answers
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  WSAAsyncSelect(c, win.hwnd, kSockMsg, FD_CONNECT | FD_READ | FD_CLOSE);
  connectTo(c, port);
  bool connected = false;
  std::function<void(const Ev&)> h = [&](const Ev& e) { connected |= e.event == FD_CONNECT && !e.error; };
  EventWindow::handler = &h;
  DWORD t0 = GetTickCount();
  auto realStart = std::chrono::steady_clock::now();
  SetTimer(win.hwnd, 1, 7000, nullptr);
  MSG m;
  for (;;) {
    ASSERT_GT(GetMessage(&m, nullptr, 0, 0), 0);
    // The timer message ends the loop undispatched; the others go on to the window, so the connect
    // notice still reaches the handler.
    if (m.message == WM_TIMER) break;
    DispatchMessage(&m);
  }
  EXPECT_TRUE(connected);
  EXPECT_EQ(GetTickCount() - t0, 7000u);
  // Less than the timer's 7 s, so the clock must have jumped rather than run.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  KillTimer(win.hwnd, 1);
  closesocket(c);
  closesocket(l);
}

// A peer thread that computes before it answers is waited for: the clock does not jump past its
// answer to the timer while the thread is still ready to run. A thread that never rests delays
// the jump only for a bounded time.
TEST(WinSock, BusyPeerThreadIsWaitedForBeforeTheClockJumps) {
  vorn::clock::VirtualClock vc;
  const int grace = vorn::clock::graceMs();
  // Far shorter than the peer's 300 ms of work, so the grace time alone would not cover the wait
  // for its answer.
  vorn::clock::setGraceMs(5);
  EventWindow win;
  u_short port;
  SOCKET l = listenAny(&port);
  WSAAsyncSelect(l, win.hwnd, kSockMsg, FD_ACCEPT);
  std::atomic<bool> spinning{true};
  std::thread peer([port] {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    win::u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    ASSERT_EQ(connectTo(s, port), 0);
    // Measured in real time, while the timer below is 100 ms of virtual time: a clock that jumped
    // during this work would deliver WM_TIMER first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // volatile keeps the compiler from removing the loop, which has to keep the thread busy.
    volatile unsigned sum = 0;
    while (std::chrono::steady_clock::now() < until) sum = sum + 1;
    send(s, "x", 1, 0);
    closesocket(s);
  });
  SOCKET srv = INVALID_SOCKET;
  bool got = false, closed = false;
  std::function<void(const Ev&)> h = [&](const Ev& e) {
    if (e.s == l) {
      srv = accept(l, nullptr, nullptr);
      WSAAsyncSelect(srv, win.hwnd, kSockMsg, FD_READ | FD_CLOSE);
    } else if (e.event == FD_READ) {
      char b;
      got |= recv(srv, &b, 1, 0) == 1;
    } else if (e.event == FD_CLOSE) {
      closed = true;
    }
  };
  EventWindow::handler = &h;
  const DWORD t0 = GetTickCount();
  SetTimer(win.hwnd, 1, 100, nullptr);
  MSG m;
  while (!closed) {
    ASSERT_GT(GetMessage(&m, nullptr, 0, 0), 0);
    if (m.message == WM_TIMER) break;
    DispatchMessage(&m);
  }
  EXPECT_TRUE(got);
  // Less than 100 ms have passed on the virtual clock, so the timer never came due before the
  // answer.
  EXPECT_LT(GetTickCount() - t0, 100u);
  peer.join();

  // A spinning thread: the silent socket still reaches its timer.
  std::thread spinner([&] {
    volatile unsigned sum = 0;
    while (spinning.load()) sum = sum + 1;
  });
  const auto realStart = std::chrono::steady_clock::now();
  const DWORD t1 = GetTickCount();
  // The same window and id replace the 100 ms timer, which was not killed and would otherwise end
  // this loop too early.
  SetTimer(win.hwnd, 1, 2000, nullptr);
  for (;;) {
    ASSERT_GT(GetMessage(&m, nullptr, 0, 0), 0);
    if (m.message == WM_TIMER) break;
    DispatchMessage(&m);
  }
  spinning = false;
  spinner.join();
  EXPECT_EQ(GetTickCount() - t1, 2000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
  KillTimer(win.hwnd, 1);
  closesocket(srv);
  closesocket(l);
  vorn::clock::setGraceMs(grace);
}

TEST(WinSock, AddressesOptionsAndErrors) {
  // inet_addr answers in network byte order, so the host value 0x0A000005 has to go through htonl
  // first.
  EXPECT_EQ(inet_addr("10.0.0.5"), htonl(0x0A000005));
  // Covers an empty string, too few and too many parts, a part above 255, trailing text, letters
  // and an empty part. The classic function also takes short forms such as 1.2.3; this one refuses
  // them.
  for (const char* bad : {"", "1.2.3", "256.1.1.1", "1.2.3.4x", "a.b.c.d", "1..2.3", "1.2.3.4.5"})
    EXPECT_EQ(inet_addr(bad), INADDR_NONE) << bad;
  in_addr a{inet_addr("192.168.1.20")};
  EXPECT_STREQ(inet_ntoa(a), "192.168.1.20");
  // The swapped value holds on a little-endian host.
  EXPECT_EQ(htons(0x1234), 0x3412);

  // Several errno values share one WinSock number: EWOULDBLOCK and EINPROGRESS both give 10035, so
  // a pending connect looks like any other would-block, and EPIPE gives 10054 just as ECONNRESET
  // does.
  struct {
    int err, wsa;
  } table[] = {{EWOULDBLOCK, 10035}, {EINPROGRESS, 10035}, {EALREADY, 10037}, {ENOTSOCK, 10038},
               {EBADF, 10038},       {EINVAL, 10022},      {EMFILE, 10024},   {EADDRINUSE, 10048},
               {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {ECONNABORTED, 10053},
               {ECONNRESET, 10054}, {EPIPE, 10054},       {ENOBUFS, 10055},  {EISCONN, 10056},
               {ENOTCONN, 10057},    {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}};
  for (auto& t : table) EXPECT_EQ(vorn::wsaErrorFromErrno(t.err), t.wsa) << t.err;

  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in n{};
  int len = sizeof n;
  // WinSock refuses this on an unbound socket, where POSIX systems succeed with an empty address.
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&n), &len), SOCKET_ERROR);  // unbound
  int one = 1, v = 0, vlen = sizeof v;
  EXPECT_EQ(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one), 0);
  EXPECT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &vlen), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&v), &vlen), 0);
  EXPECT_EQ(v, SOCK_STREAM);
  EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);  // not connected, and no SIGPIPE
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // The length is 0, so the null buffer is not at issue: the closed socket makes the call fail.
  EXPECT_EQ(recv(s, nullptr, 0, 0), SOCKET_ERROR);

  // The error number belongs to the thread.
  WSASetLastError(10061);
  // A new thread starts at 0 and does not see the 10061 set by this one.
  std::thread([] { EXPECT_EQ(WSAGetLastError(), 0); }).join();
  EXPECT_EQ(WSAGetLastError(), 10061);
}

TEST(WinSock, ListenerPortCanBeBoundAgainAtOnce) {
  u_short port;
  SOCKET l = listenAny(&port);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  win::u_long blocking = 0;
  // Blocking, so that connectTo can answer 0 once the connection stands.
  ioctlsocket(c, FIONBIO, &blocking);
  ASSERT_EQ(connectTo(c, port), 0);
  SOCKET s = INVALID_SOCKET;
  for (int i = 0; i < 1000 && s == INVALID_SOCKET; ++i) s = accept(l, nullptr, nullptr);
  ASSERT_NE(s, INVALID_SOCKET);
  closesocket(l);
  closesocket(s);  // the workstation side closes first: its port sits in TIME_WAIT
  closesocket(c);
  SOCKET again = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  // The test sets no reuse option, so the socket layer must allow this by itself; POSIX systems by
  // default refuse to bind a port that sits in TIME_WAIT.
  EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
  EXPECT_EQ(listen(again, 1), 0);
  closesocket(again);
}
