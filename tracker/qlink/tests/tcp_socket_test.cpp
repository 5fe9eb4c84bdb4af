// TcpSocket and its events through a hidden window, over loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "net/hidden_window.h"
#include "net/tcp_socket.h"
#include "win/clock.h"

using namespace qlink;

namespace {

struct Event {
  win::UINT msg;
  win::WPARAM wParam;
  win::LPARAM lParam;
};

// An object behind a hidden window that records what reaches it.
class Recorder : public HiddenWindow {
 public:
  std::vector<Event> events;
  int timerTicks = 0;

 protected:
  win::LRESULT onMessage(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) override {
    if (m == win::WM_TIMER) {
      ++timerTicks;
      return 0;
    }
    if (m == kMsgSocketEvent || (m >= kMsgStoreAccepted && m <= kMsgRetrieveData)) {
      events.push_back({m, w, l});
      return 0;
    }
    return HiddenWindow::onMessage(h, m, w, l);
  }
};

class Classes : public ::testing::Test {
 protected:
  void SetUp() override {
    winsockStart();
    for (auto c : {HiddenClass::Command, HiddenClass::FileTransfer, HiddenClass::MessagePort})
      ASSERT_EQ(registerHiddenClass(c), 0);
  }
  void TearDown() override {
    for (auto c : {HiddenClass::Command, HiddenClass::FileTransfer, HiddenClass::MessagePort})
      unregisterHiddenClass(c);
    winsockCleanup();
  }
};

// Pumps until pred holds or about two seconds have passed.
template <class Pred>
bool pumpUntil(win::HWND guardWindow, Pred pred) {
  win::SetTimer(guardWindow, 77, 20, nullptr);
  const auto start = win::GetTickCount64();
  win::MSG msg;
  while (!pred()) {
    if (win::GetTickCount64() - start > 2000) break;
    if (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
      win::DispatchMessage(&msg);
    } else {
      win::WaitMessage();
    }
  }
  win::KillTimer(guardWindow, 77);
  return pred();
}

bool has(const std::vector<Event>& ev, win::LONG code) {
  for (const auto& e : ev)
    if (e.msg == kMsgSocketEvent && win::WSAGETSELECTEVENT(e.lParam) == code) return true;
  return false;
}

}  // namespace

TEST(TcpSocket, TextsAndClosedSockets) {
  winsockStart();
  char text[32];
  TcpSocket::portText(',', 2047, text);
  EXPECT_STREQ(text, ",7,255");
  TcpSocket::portText(',', 1125, text);
  EXPECT_STREQ(text, ",4,101");
  TcpSocket::portText('.', 0, text);
  EXPECT_STREQ(text, ".0.0");

  TcpSocket fresh;
  EXPECT_NE(fresh.handle(), win::INVALID_SOCKET);
  std::strcpy(text, "untouched");
  EXPECT_EQ(fresh.localAddressText(',', text), -1);  // neither bound nor connected
  EXPECT_EQ(protocolAddressText(fresh, 1125, text), -1);

  // Closing a socket that is not open returns 0 and leaves the handle alone.
  const win::SOCKET h = fresh.handle();
  EXPECT_FALSE(fresh.isOpen());
  EXPECT_EQ(fresh.close(), 0);
  EXPECT_EQ(fresh.handle(), h);
  // A fresh handle in its place; the old one was never opened and is not leaked.
  EXPECT_NE(fresh.create(), win::INVALID_SOCKET);

  fresh.setAddress("10.0.0.5");
  EXPECT_EQ(fresh.address().sin_family, win::AF_INET);
  EXPECT_EQ(fresh.address().sin_addr.s_addr, win::inet_addr("10.0.0.5"));
  fresh.setAnyAddress();
  EXPECT_EQ(fresh.address().sin_addr.s_addr, 0u);
  winsockCleanup();
}

// Sockets that were made but never opened do not leak their descriptors.
TEST(TcpSocket, UnopenedHandlesAreNotLeaked) {
  winsockStart();
  auto openFds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = openFds();
  for (int i = 0; i < 40; ++i) {
    TcpSocket s;
    s.create();
    s.create();
  }
  EXPECT_EQ(openFds(), before);
  winsockCleanup();
}

TEST_F(Classes, RegistrationAndTheWindowPattern) {
  EXPECT_EQ(registerHiddenClass(HiddenClass::Command), -1);  // already registered
  EXPECT_STREQ(hiddenClassName(HiddenClass::Command), "XPRTCMD");
  EXPECT_STREQ(hiddenClassName(HiddenClass::FileTransfer), "FILEXFER");
  EXPECT_STREQ(hiddenClassName(HiddenClass::MessagePort), "MESSPORT");

  vorn::clock::VirtualClock clock;
  Recorder cmd, xfer;
  ASSERT_TRUE(cmd.createWindow(HiddenClass::Command));
  ASSERT_TRUE(xfer.createWindow(HiddenClass::FileTransfer));
  EXPECT_FALSE(win::IsWindowVisible(cmd.window()));
  EXPECT_EQ(win::GetWindowLong(cmd.window(), 0) != 0, true);

  win::PostMessage(cmd.window(), kMsgRetrieveClosed, 0, 10054);
  win::MSG msg;
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
  ASSERT_EQ(cmd.events.size(), 1u);
  EXPECT_EQ(cmd.events[0].msg, kMsgRetrieveClosed);
  EXPECT_EQ(cmd.events[0].lParam, 10054);

  // The file-transfer window polls every 2000 ms from its creation; the command window does not.
  const auto t0 = win::GetTickCount64();
  while (xfer.timerTicks < 2 && win::GetMessage(&msg, nullptr, 0, 0) > 0) win::DispatchMessage(&msg);
  EXPECT_EQ(xfer.timerTicks, 2);
  EXPECT_EQ(cmd.timerTicks, 0);
  EXPECT_GE(win::GetTickCount64() - t0, 4000u);

  // A message that reaches a window after its object went away is not delivered to it.
  const win::HWND w = cmd.window();
  win::PostMessage(w, kMsgStoreAccepted, 0, 0);
  cmd.destroyWindow();
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
  EXPECT_EQ(cmd.events.size(), 1u);
}

// A listener and a client over loopback: accept, connect, read and close reach the windows as
// message 1124 with the event codes; the address text of the connected socket names loopback.
TEST_F(Classes, LoopbackEventsReachTheWindows) {
  Recorder listenerWin, clientWin;
  ASSERT_TRUE(listenerWin.createWindow(HiddenClass::MessagePort));
  ASSERT_TRUE(clientWin.createWindow(HiddenClass::Command));

  TcpSocket listener;
  uint16_t port = nextLocalPort();
  ASSERT_EQ(listener.listenOnFreePort(&port, 1), 0);
  EXPECT_TRUE(listener.isOpen());
  EXPECT_EQ(listener.selectEvents(kEventAccept, listenerWin.window()), 0);

  TcpSocket client;
  client.setAddress("127.0.0.1");
  EXPECT_EQ(client.selectEvents(kEventRead | kEventWrite | kEventConnect | kEventClose,
                                clientWin.window()),
            0);
  const int rc = client.connect(port);
  EXPECT_TRUE(rc == 0 || win::WSAGetLastError() == win::WSAEWOULDBLOCK);

  ASSERT_TRUE(pumpUntil(clientWin.window(), [&] {
    return has(listenerWin.events, kEventAccept) && has(clientWin.events, kEventConnect);
  }));
  for (const auto& e : clientWin.events)
    if (win::WSAGETSELECTEVENT(e.lParam) == kEventConnect) {
      EXPECT_EQ(win::WSAGETSELECTERROR(e.lParam), 0);
      EXPECT_EQ(e.wParam, client.handle());
    }
  client.setOpen(true);

  TcpSocket served(listener.accept());
  ASSERT_NE(served.handle(), win::INVALID_SOCKET);
  EXPECT_TRUE(served.isOpen());

  char text[32];
  ASSERT_EQ(client.localAddressText(',', text), 0);
  EXPECT_STREQ(text, "127,0,0,1");
  ASSERT_EQ(protocolAddressText(client, 1125, text), 0);
  EXPECT_STREQ(text, "127,0,0,1,4,101");

  EXPECT_EQ(served.send("210 ready\r\n", 11), 11);
  ASSERT_TRUE(pumpUntil(clientWin.window(), [&] { return has(clientWin.events, kEventRead); }));
  char buf[32] = {};
  EXPECT_EQ(client.peek(buf, sizeof buf), 11);
  EXPECT_EQ(client.receive(buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "210 ready\r\n");

  EXPECT_EQ(served.close(), 0);
  EXPECT_FALSE(served.isOpen());
  ASSERT_TRUE(pumpUntil(clientWin.window(), [&] { return has(clientWin.events, kEventClose); }));
  EXPECT_EQ(client.close(), 0);
  EXPECT_EQ(listener.close(), 0);
}

TEST_F(Classes, ARefusedConnectArrivesAsAConnectEventWithItsError) {
  Recorder w;
  ASSERT_TRUE(w.createWindow(HiddenClass::Command));
  // A port that was listening and is closed again refuses connections.
  TcpSocket probe;
  uint16_t port = nextLocalPort();
  ASSERT_EQ(probe.listenOnFreePort(&port, 1), 0);
  probe.close();

  TcpSocket client;
  client.setAddress("127.0.0.1");
  client.selectEvents(kEventConnect | kEventClose, w.window());
  client.connect(port);
  ASSERT_TRUE(pumpUntil(w.window(), [&] { return has(w.events, kEventConnect); }));
  EXPECT_EQ(win::WSAGETSELECTERROR(w.events[0].lParam), win::WSAECONNREFUSED);
  EXPECT_FALSE(client.isOpen());
}

// A port in use is skipped: the counter's next value is taken, across the wrap as well.
TEST_F(Classes, ListeningSkipsPortsInUse) {
  TcpSocket first;
  setNextLocalPort(2047);
  uint16_t p1 = nextLocalPort();
  ASSERT_EQ(first.listenOnFreePort(&p1, 1), 0);

  // Ask for the port the first socket holds.
  TcpSocket second;
  uint16_t p2 = p1;
  setNextLocalPort(p1 == kLastLocalPort ? kFirstLocalPort : static_cast<uint16_t>(p1 + 1));
  ASSERT_EQ(second.listenOnFreePort(&p2, 1), 0);
  EXPECT_NE(p2, p1);
  EXPECT_TRUE(second.isOpen());

  // Both really listen: connections to each port are accepted by the right socket.
  for (auto [sock, port] : {std::pair<TcpSocket*, uint16_t>{&first, p1}, {&second, p2}}) {
    Recorder w;
    ASSERT_TRUE(w.createWindow(HiddenClass::FileTransfer));
    sock->selectEvents(kEventAccept, w.window());
    TcpSocket c;
    c.setAddress("127.0.0.1");
    c.connect(port);
    ASSERT_TRUE(pumpUntil(w.window(), [&] { return has(w.events, kEventAccept); })) << port;
    TcpSocket a(sock->accept());
    EXPECT_NE(a.handle(), win::INVALID_SOCKET);
    a.close();
    c.setOpen(true);
    c.close();
  }
  first.close();
  second.close();
}
