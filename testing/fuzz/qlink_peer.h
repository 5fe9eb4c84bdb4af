// The controller's side of Qlink32's dialogue, played by the fuzz target's own thread: the
// platform set up once (virtual clock, hidden window classes, a listener the command
// connection reaches), message pumping bounded in real time, and the login dialogue.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "engine/qlink_servs.h"
#include "fuzz_util.h"
#include "loopback_peer.h"
#include "net/command_connection.h"
#include "net/data_connection.h"
#include "net/message_port.h"
#include "net/tcp_socket.h"
#include "win/clock.h"
#include "win/message.h"

namespace qlinkpeer {

// The last line of the login: model, serial number and status word 0x0016.
inline const char kLoginLine[] = "230 User logged in FUZZ 4711 0016";
constexpr int kLoginStatus = 0x16;
// Real-time bound of every wait: a reader that does not reach its end by then hangs.
constexpr int kRealMs = 5000;

// The controller's listener (VORN_TCU_PORT points the command connection at it).
inline int listener() {
  static const int fd = [] {
    uint16_t port = 0;
    const int l = fuzzpeer::listenLoopback(&port);
    if (l < 0) fuzzutil::fail("no loopback listener");
    setenv("VORN_TCU_PORT", std::to_string(port).c_str(), 1);
    vorn::clock::useVirtual();
    vorn::clock::setGraceMs(1);  // the peer is this thread: there is nobody to wait for
    qlink::winsockStart();
    if (qlink::CommandConnection::registerClass() != 0 || qlink::DataConnection::registerClass() != 0 ||
        qlink::MessagePort::registerClass() != 0)
      fuzzutil::fail("no window classes");
    QLINKServs::qlinkServsInit();
    return l;
  }();
  return fd;
}

// Dispatches this thread's messages until done() holds; step() runs between messages (the
// peer's part). False when the bound passes first. An idle loop reaches its timers on the
// virtual clock (win/clock.h), so time-outs of seconds end at once.
inline bool pumpUntil(const std::function<bool()>& done, const std::function<void()>& step = {}) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    win::MSG m;
    if (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) {
      win::TranslateMessage(&m);
      win::DispatchMessage(&m);
    }
    if (step) step();
  }
  return true;
}

// Dispatches what n looks at the queue find (fewer than the platform's run of empty looks after
// which the virtual clock moves by itself).
inline void pumpIdle(int n) {
  for (int i = 0; i < n; ++i) {
    win::MSG m;
    if (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) {
      win::TranslateMessage(&m);
      win::DispatchMessage(&m);
    }
  }
}

// Sends a line of the controller and waits until it is in the reader's socket.
inline void say(fuzzpeer::Peer& peer, const std::string& line) {
  if (!peer.send(line + "\r\n") || !peer.delivered(kRealMs)) fuzzutil::fail("the peer could not send");
}

// Pumps until the peer has received text containing what (the input so far in *got).
inline bool hear(fuzzpeer::Peer& peer, const std::string& what, std::string* got) {
  bool open = true;
  return pumpUntil([&] { return got->find(what) != std::string::npos || !open; },
                   [&] { open = peer.receiveWaiting(*got); }) &&
         got->find(what) != std::string::npos;
}

// After the client's connect: accepts it as peer, greets, waits for "USER " and answers with
// the login line; loggedIn() then holds once the client has taken it.
inline void playLogin(fuzzpeer::Peer& peer, const std::function<bool()>& loggedIn, std::string* heard) {
  if (!peer.accept(listener(), kRealMs)) fuzzutil::fail("the client did not connect");
  say(peer, "210 Controller ready");
  if (!hear(peer, "\n", heard) || heard->rfind("USER ", 0) != 0) fuzzutil::fail("no USER line after the greeting");
  say(peer, kLoginLine);
  if (!pumpUntil(loggedIn)) fuzzutil::fail("the login line was not taken");
}

// A fuzz input as both targets read it: the first byte gives how the stream ends (its low two
// bits) and where it is cut in two (the rest, in 64ths of the stream); the other bytes are the
// stream. False for an input outside 1 to 4097 bytes.
struct Input {
  int ending = 0;
  std::string stream;
  size_t cut = 0;
};
inline bool readInput(const uint8_t* data, size_t size, Input& out) {
  if (size < 1 || size > 4097) return false;
  out.ending = data[0] & 3;
  out.stream.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  out.cut = out.stream.size() * (data[0] >> 2) / 64;
  return true;
}

}  // namespace qlinkpeer
