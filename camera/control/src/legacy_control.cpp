// The older cameras' control connection: one session of 10-byte messages per start, run by the
// control's worker through its steps (connect, request, reply, data connections, keep-alive),
// then the close message and a short drain.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "vorn/control/legacy.h"
#include "util.h"
#include "vorn/control/transport.h"
#include "wait.h"
#include "win/winsock_select.h"

namespace vorn::control {

// The caller's functions and one long-lived worker thread share this object. LegacyControl_Start
// opens the control socket, sets runFlag to 2 and signals start. The worker then runs step after
// step, each choosing its successor, until runFlag leaves 2, and closeSession ends the session
// with 4. The plain fields have no lock, so options and callback are to be set while no session
// runs. Events are raised on the worker's thread, so a slow callback holds up the session.
struct LegacyControl {
  std::atomic<win::SOCKET> control{win::INVALID_SOCKET};
  win::SOCKET audio = win::INVALID_SOCKET;
  win::SOCKET video = win::INVALID_SOCKET;
  uint16_t audioPort = 0, videoPort = 0;
  int32_t audioKind = 0, videoKind = 0;
  WorkerThread* worker = nullptr;
  TransportEvent* wake = nullptr;
  TransportEvent* start = nullptr;
  TransportEvent* ended = nullptr;
  std::atomic<bool> destroy{false};
  uint32_t address = 0;  // network order
  uint16_t port = 0;
  // 1 is idle, 2 running, 3 stopping and 4 ended. LegacyControl_Start accepts only 1 and 4.
  std::atomic<int32_t> runFlag{1};
  // The next step for runStep: 1 connect, 2 request, 3 reply, 4 UDP, 5 data answer, 6 media start,
  // 7 TCP, 8 keep-alive, 9 end, 10 move to HTTP.
  std::atomic<int32_t> step{0};
  uint32_t sessionId = 0;
  LegacyControlEventFn callback = nullptr;
  void* owner = nullptr;
  intptr_t extra = 0;
  uint32_t audioCodecs = 0, videoCodecs = 0;
  uint8_t transport = LEGACY_TRANSPORT_UDP;
  uint32_t optionFlag = 0;
  uint32_t connectTries = 5, replyTries = 5;
  std::atomic<bool> intra{false};
  // What event 81 points to.
  LegacySocket audioRecord{win::INVALID_SOCKET, 0};
  // The records live in the object, not on the stack, so the pointers given to the callback
  // outlast the call, until the next media start rewrites them or the object is freed.
  LegacySocket videoRecord{win::INVALID_SOCKET, 0};
  // Bytes of a control message read so far.
  uint8_t in[kLegacyMessageSize] = {};
  // TCP may split a message: after a read of 4 bytes the next one asks for the other 6 and puts
  // them behind the first. The count has to survive between calls.
  uint32_t inCount = 0;
};

namespace {

void raise(LegacyControl* c, int32_t event, intptr_t v1 = 0, intptr_t v2 = 0) {
  if (c->callback) c->callback(c->owner, event, v1, v2, c->extra);
}

// Least significant byte first, whatever the host's order: 0x01020304 goes out as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Byte 0 is the type and bytes 1 to 4 the session id. The rest is zero until the caller fills it
// in, so unused bytes never carry stack contents.
void message(LegacyControl* c, uint8_t type, uint8_t* m) {
  std::memset(m, 0, kLegacyMessageSize);
  m[0] = type;
  put32(m + 1, c->sessionId);
}

using detail::waitSocket;

// Becomes false for a requested stop as well as for a finished session. Steps test it between
// waits, and test it before reporting a failure, so that a stop isn't reported as one.
bool running(const LegacyControl* c) { return c->runFlag.load() == 2 && !WorkerThread_StopRequested(); }

// Waits for writability in 1 s steps, at most `tries` of them.
bool waitWritable(LegacyControl* c, win::SOCKET s, uint32_t tries, bool whileRunning = true) {
  // A setting of 0 tries still gets one wait.
  if (tries == 0) tries = 1;
  for (uint32_t i = 0; i < tries; ++i) {
    if (whileRunning && !running(c)) return false;
    const int r = waitSocket(s, true, 1000);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

// Being writable doesn't prove that a connect succeeded, so the outcome is read from SO_ERROR.
bool connected(win::SOCKET s) {
  int error = 0;
  int length = sizeof error;
  if (win::getsockopt(s, win::SOL_SOCKET, win::SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return false;
  return error == 0;
}

// Connects s to the camera's address and port (1 s writability waits up to the connect tries).
bool connectTo(LegacyControl* c, win::SOCKET s, uint16_t port) {
  win::sockaddr_in to{};
  to.sin_family = win::AF_INET;
  to.sin_port = win::htons(port);
  to.sin_addr.s_addr = c->address;
  // On a non-blocking socket WSAEWOULDBLOCK only means that the connect is under way. The wait
  // below then decides.
  if (win::connect(s, reinterpret_cast<const win::sockaddr*>(&to), sizeof to) != 0 &&
      win::WSAGetLastError() != win::WSAEWOULDBLOCK)
    return false;
  return waitWritable(c, s, c->connectTries) && connected(s);
}

// send may take only part of the message, so the loop goes on from the first unsent byte. A full
// send buffer on a non-blocking socket counts as failure here, which is why callers wait for
// writability first.
bool sendAll(win::SOCKET s, const uint8_t* m, uint32_t n) {
  uint32_t sent = 0;
  while (sent < n) {
    const int r = win::send(s, reinterpret_cast<const char*>(m + sent), static_cast<int>(n - sent), 0);
    if (r <= 0) return false;
    sent += static_cast<uint32_t>(r);
  }
  return true;
}

// Reads one 10-byte message within `tries` 1 s waits. 1 read, 0 nothing in time, -1 failure or
// the peer closed.
int readMessage(LegacyControl* c, uint32_t tries, uint8_t* out) {
  if (tries == 0) tries = 1;
  // Only waits that bring nothing use up a try. A partial read leaves i alone, so a message
  // arriving in pieces may take longer than `tries` seconds.
  for (uint32_t i = 0; i < tries;) {
    // A stop gives 0, the same as a timeout, so stepReply asks running again before it raises the
    // no-reply event.
    if (!running(c)) return 0;
    const int w = waitSocket(c->control, false, 1000);
    if (w < 0) return -1;
    if (w == 0) {
      ++i;
      continue;
    }
    const int r = win::recv(c->control, reinterpret_cast<char*>(c->in + c->inCount),
                            static_cast<int>(kLegacyMessageSize - c->inCount), 0);
    if (r <= 0) return -1;
    c->inCount += static_cast<uint32_t>(r);
    if (c->inCount == kLegacyMessageSize) {
      std::memcpy(out, c->in, kLegacyMessageSize);
      c->inCount = 0;
      return 1;
    }
  }
  return 0;
}

// Takes the handle by reference and marks it invalid, so closing twice does no harm.
void closeSocket(win::SOCKET& s) {
  if (s != win::INVALID_SOCKET) win::closesocket(s);
  s = win::INVALID_SOCKET;
}

void closeData(LegacyControl* c) {
  closeSocket(c->audio);
  closeSocket(c->video);
}

void stepConnect(LegacyControl* c) {
  if (connectTo(c, c->control.load(), c->port)) {
    c->step = 2;
  } else {
    // Step 9 has no case of its own in runStep: it lands in the default branch, which ends the
    // session. The step is stored before the event, so a callback that asks for it sees 9.
    c->step = 9;
    raise(c, LEGACY_EVENT_CONNECT_FAILED);
  }
}

void stepRequest(LegacyControl* c) {
  if (!waitWritable(c, c->control.load(), c->connectTries)) {
    c->step = 9;
    return;
  }
  uint8_t m[kLegacyMessageSize];
  message(c, LEGACY_MSG_REQUEST, m);
  m[5] = c->transport;
  m[6] = c->optionFlag ? 0x40 : 0;
  m[7] = 0x0B;
  // Audio and video codecs share one byte, so only the low 8 bits of each are sent: audio 0x01
  // with video 0x10 gives 0x11.
  m[8] = static_cast<uint8_t>(c->audioCodecs | c->videoCodecs);
  c->step = sendAll(c->control.load(), m, sizeof m) ? 3 : 9;
}

void stepReply(LegacyControl* c) {
  uint8_t m[kLegacyMessageSize];
  const int r = readMessage(c, c->replyTries, m);
  if (r == 0 && running(c)) raise(c, LEGACY_EVENT_NO_REPLY);
  // Short-circuiting matters here: m is filled only when r is 1.
  if (r <= 0 || m[0] != LEGACY_MSG_REPLY) {
    c->step = 9;
    return;
  }
  // The camera's id replaces the one sent in the request, and message puts it into all that
  // follows.
  c->sessionId = get32(m + 1);
  // Ports are little-endian: bytes 0x88 0x13 give 0x1388, port 5000.
  c->audioPort = get16(m + 5);
  c->videoPort = get16(m + 7);
  const uint8_t flags = m[9];
  if (flags & LEGACY_FLAG_REFUSED) {
    // The transport outlives the session, and neither a start nor LegacyControl_Reset restores it.
    // The next request asks for HTTP unless the options set it again.
    c->transport = LEGACY_TRANSPORT_HTTP;
    raise(c, LEGACY_EVENT_REFUSED);
    c->step = 9;
    return;
  }
  raise(c, LEGACY_EVENT_CODECS, flags & 3, flags & 0x30);
  if (flags & LEGACY_FLAG_HTTP) {
    c->transport = LEGACY_TRANSPORT_HTTP;
    raise(c, LEGACY_EVENT_ASK_HTTP);
  }
  if (flags & LEGACY_FLAG_MULTI_FRAME) raise(c, LEGACY_EVENT_MULTI_FRAME);
  // An HTTP flag in the reply has already overwritten the transport, so it wins over the one asked
  // for. Any value other than HTTP or TCP takes the UDP path.
  c->step = c->transport == LEGACY_TRANSPORT_HTTP ? 10 : c->transport == LEGACY_TRANSPORT_TCP ? 7 : 4;
}

// Tells the camera which stream a socket is for: 1 audio, 2 video. The port matters only for
// datagrams, since a TCP socket is already connected. A datagram counts as sent only if all 10
// bytes went in one call.
bool hello(LegacyControl* c, win::SOCKET s, uint8_t which, uint16_t port, bool datagram) {
  uint8_t m[kLegacyMessageSize];
  message(c, LEGACY_MSG_DATA_HELLO, m);
  m[5] = which;
  if (!waitWritable(c, s, c->connectTries)) return false;
  if (!datagram) return sendAll(s, m, sizeof m);
  win::sockaddr_in to{};
  to.sin_family = win::AF_INET;
  to.sin_port = win::htons(port);
  to.sin_addr.s_addr = c->address;
  return win::sendto(s, reinterpret_cast<const char*>(m), sizeof m, 0, reinterpret_cast<const win::sockaddr*>(&to),
                     sizeof to) == static_cast<int>(sizeof m);
}

void stepUdp(LegacyControl* c) {
  // Sockets from an earlier attempt must go before the fields are overwritten, or their handles
  // would leak.
  closeData(c);
  c->audio = win::socket(win::AF_INET, win::SOCK_DGRAM, win::IPPROTO_UDP);
  c->video = win::socket(win::AF_INET, win::SOCK_DGRAM, win::IPPROTO_UDP);
  c->audioKind = c->videoKind = LEGACY_SOCKET_UDP;
  c->transport = LEGACY_TRANSPORT_UDP;
  if (c->audio == win::INVALID_SOCKET || c->video == win::INVALID_SOCKET ||
      !hello(c, c->audio, 1, c->audioPort, true) || !hello(c, c->video, 2, c->videoPort, true)) {
    if (running(c)) raise(c, LEGACY_EVENT_DATA_REFUSED);
    c->step = 9;
    return;
  }
  c->step = 5;
}

void stepTcp(LegacyControl* c) {
  // When the camera answers the UDP attempt with a switch to TCP, this closes the two UDP sockets.
  closeData(c);
  c->audio = win::socket(win::AF_INET, win::SOCK_STREAM, win::IPPROTO_TCP);
  c->video = win::socket(win::AF_INET, win::SOCK_STREAM, win::IPPROTO_TCP);
  c->audioKind = c->videoKind = LEGACY_SOCKET_TCP;
  c->transport = LEGACY_TRANSPORT_TCP;
  const int one = 1;
  bool ok = c->audio != win::INVALID_SOCKET && c->video != win::INVALID_SOCKET;
  if (ok) {
    win::setsockopt(c->audio, win::IPPROTO_TCP, win::TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    win::setsockopt(c->video, win::IPPROTO_TCP, win::TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // Both connections must stand before either hello is sent. The first failure skips the rest,
    // and closeSession later closes what was opened.
    ok = connectTo(c, c->audio, c->audioPort) && connectTo(c, c->video, c->videoPort) &&
         hello(c, c->audio, 1, 0, false) && hello(c, c->video, 2, 0, false);
  }
  if (!ok) {
    if (running(c)) raise(c, LEGACY_EVENT_DATA_REFUSED);
    c->step = 9;
    return;
  }
  c->step = 5;
}

void stepDataAnswer(LegacyControl* c) {
  uint8_t m[kLegacyMessageSize];
  // The verdict on the data sockets comes over the control connection. A switch to TCP leads
  // through step 7 and back here for a second answer.
  const int r = readMessage(c, c->replyTries, m);
  if (r == 1 && m[0] == LEGACY_MSG_DATA_ACCEPTED) {
    c->step = 6;
  } else if (r == 1 && m[0] == LEGACY_MSG_USE_TCP) {
    c->step = 7;
    raise(c, LEGACY_EVENT_USE_TCP);
  } else if (r == 1 && m[0] == LEGACY_MSG_USE_HTTP) {
    c->step = 10;
    raise(c, LEGACY_EVENT_ASK_HTTP);
  } else {
    c->step = 9;
    if (running(c)) raise(c, LEGACY_EVENT_DATA_REFUSED);
  }
}

void stepMediaStart(LegacyControl* c) {
  raise(c, LEGACY_EVENT_PORTS, c->audioPort, c->videoPort);
  c->audioRecord = {c->audio, c->audioKind};
  c->videoRecord = {c->video, c->videoKind};
  // The data sockets belong to whoever takes them from here on.
  c->audio = c->video = win::INVALID_SOCKET;
  // The sockets are handed over before the media start message, so the receiver has them before
  // the camera is told to begin. With the fields above now invalid, closeData leaves them alone at
  // the end of the session.
  raise(c, LEGACY_EVENT_SOCKETS, reinterpret_cast<intptr_t>(&c->audioRecord),
        reinterpret_cast<intptr_t>(&c->videoRecord));
  Transport_Sleep(20);
  uint8_t m[kLegacyMessageSize];
  message(c, LEGACY_MSG_MEDIA_START, m);
  c->step = sendAll(c->control.load(), m, sizeof m) ? 8 : 9;
}

void stepKeepAlive(LegacyControl* c) {
  const win::SOCKET s = c->control.load();
  // A zero timeout only polls. An error also enters the branch, where recv then fails and ends the
  // session.
  if (waitSocket(s, false, 0) != 0) {
    const int r = win::recv(s, reinterpret_cast<char*>(c->in + c->inCount),
                            static_cast<int>(kLegacyMessageSize - c->inCount), 0);
    if (r <= 0) {
      c->step = 9;
      return;
    }
    c->inCount += static_cast<uint32_t>(r);
    if (c->inCount == kLegacyMessageSize) {
      // Only a close message matters in this state, and other types are dropped. Resetting the
      // count leaves the bytes in place, so the type can still be read below.
      c->inCount = 0;
      if (c->in[0] == LEGACY_MSG_CLOSE) {
        c->step = 9;
        return;
      }
    }
  }
  uint8_t m[kLegacyMessageSize];
  message(c, LEGACY_MSG_KEEP_ALIVE, m);
  // exchange takes the request and clears it in one step, so one arriving meanwhile is kept for
  // the next message and none is sent twice.
  if (c->intra.exchange(false)) m[5] = 9;
  bool sent = false;
  for (int i = 0; i < 5 && !sent && running(c); ++i)
    sent = waitSocket(s, true, 1000) > 0 && sendAll(s, m, sizeof m);
  if (!sent) {
    c->step = 9;
    return;
  }
  // Paces the messages at about one a second. LegacyControl_Stop sets wake, so a stop doesn't have
  // to sit out the pause.
  Event_Wait(c->wake, 1000);
}

void runStep(LegacyControl* c) {
  switch (c->step.load()) {
    case 1: stepConnect(c); break;
    case 2: stepRequest(c); break;
    case 3: stepReply(c); break;
    case 4: stepUdp(c); break;
    case 5: stepDataAnswer(c); break;
    case 6: stepMediaStart(c); break;
    case 7: stepTcp(c); break;
    case 8: stepKeepAlive(c); break;
    // Falls through to the default branch, so moving to HTTP also ends this control session.
    case 10:
      raise(c, LEGACY_EVENT_MOVED_TO_HTTP);
      c->transport = LEGACY_TRANSPORT_HTTP;
      [[fallthrough]];
    default: {
      int32_t two = 2;
      // Only 2 may become 3. If LegacyControl_Stop has already changed the flag, the exchange
      // fails and its value stands.
      c->runFlag.compare_exchange_strong(two, 3);
      break;
    }
  }
}

bool sessionAborted(void* user) {
  auto* c = static_cast<LegacyControl*>(user);
  return c->runFlag.load() != 2 || WorkerThread_StopRequested();
}
bool workerStopped(void*) { return WorkerThread_StopRequested(); }

void closeSession(LegacyControl* c) {
  win::SOCKET s = c->control.load();
  if (s != win::INVALID_SOCKET) {
    uint8_t m[kLegacyMessageSize];
    message(c, LEGACY_MSG_CLOSE, m);
    // At most two waits of 1 s: a camera that is gone must not hold up the close.
    for (int i = 0; i < 2; ++i)
      if (waitSocket(s, true, 1000) > 0 && sendAll(s, m, sizeof m)) break;
    // Ends only the sending side, so what the camera still sends can be read and discarded before
    // the socket is closed.
    win::shutdown(s, win::SD_SEND);
    // At most three rounds of up to 800 ms, 2.4 s in all. It ends sooner once the peer closes or
    // the read fails.
    for (int i = 0; i < 3; ++i) {
      if (waitSocket(s, false, 800) <= 0) continue;
      char drain[4];
      if (win::recv(s, drain, sizeof drain, 0) <= 0) break;
    }
    win::closesocket(s);
    c->control.store(win::INVALID_SOCKET);
  }
  closeData(c);
  c->inCount = 0;
  // Stored only after the sockets are closed and the count is cleared, because from 4 on
  // LegacyControl_Start may put a new socket into control. It comes before the event, so the
  // callback may itself start the next session.
  c->runFlag.store(4);
  raise(c, LEGACY_EVENT_ENDED);
}

int32_t worker(void* user) {
  auto* c = static_cast<LegacyControl*>(user);
  for (;;) {
    // Between sessions the worker sleeps here without limit. LegacyControl_Destroy therefore
    // signals the same event, and the destroy flag tells the two wake-ups apart.
    if (Event_Wait(c->start, -1) != 0) {
      if (WorkerThread_StopRequested()) break;
      continue;
    }
    if (c->destroy.load() || WorkerThread_StopRequested()) break;
    c->step = 1;
    raise(c, LEGACY_EVENT_STARTING);
    // During the session a stop request counts as a reason to abandon waits.
    vorn::setWaitAbort(sessionAborted, c);
    while (running(c)) {
      WorkerThread_Yield();
      runStep(c);
    }
    // runFlag is no longer 2 by now, so sessionAborted would be true throughout the close. Only a
    // stop of the thread itself counts from here, which leaves closeSession time to send its
    // message.
    vorn::setWaitAbort(workerStopped, nullptr);
    closeSession(c);
  }
  Event_Set(c->ended);
  return 0;
}

// Copes with a half-built object, where events not yet created are still null. The worker must be
// gone, or never have started.
void freeControl(LegacyControl* c) {
  if (c->wake) Event_Close(c->wake);
  if (c->start) Event_Close(c->start);
  if (c->ended) Event_Close(c->ended);
  delete c;
}

}  // namespace

LegacyControl* LegacyControl_Create() {
  auto* c = new (std::nothrow) LegacyControl{};
  if (!c) return nullptr;
  // Creation stops at the first failure, and the handles after it stay null for freeControl.
  if (Event_Create(&c->wake, 0) != 0 || Event_Create(&c->start, 0) != 0 || Event_Create(&c->ended, 0) != 0) {
    freeControl(c);
    return nullptr;
  }
  const WorkerThreadDesc d{1u << 20, c, 100, worker};
  if (WorkerThread_Create(&c->worker, &d) != 0 || WorkerThread_Start(c->worker) != 0) {
    if (c->worker) WorkerThread_Destroy(&c->worker);
    freeControl(c);
    return nullptr;
  }
  return c;
}

// Keeps the callback, codecs, transport and tries, but host and port must be set again before
// LegacyControl_Start accepts. Call it only while no session runs, since it overwrites the state
// the worker uses.
int32_t LegacyControl_Reset(LegacyControl* c) {
  if (!c) return -1;
  c->control.store(win::INVALID_SOCKET);
  c->audio = c->video = win::INVALID_SOCKET;
  c->audioPort = c->videoPort = 0;
  c->address = 0;
  c->port = 0;
  c->sessionId = 0;
  c->intra = false;
  c->runFlag = 1;
  c->step = 0;
  return 0;
}

int32_t LegacyControl_SetCallback(LegacyControl* c, void* owner, LegacyControlEventFn callback, intptr_t extra) {
  if (!c) return -1;
  c->owner = owner;
  c->callback = callback;
  c->extra = extra;
  return 0;
}

// Only fields named in the mask are touched, and only host and port are checked. They are applied
// in order: with a good host and port 0 the result is -2, yet the new host stays.
int32_t LegacyControl_SetOptions(LegacyControl* c, const LegacyControlOptions* o) {
  if (!c || !o) return -1;
  if (o->mask & LEGACY_OPT_HOST) {
    if (!o->host || !o->host[0]) return -2;
    uint32_t address = 0;
    // A host that gives no address would leave the camera at 0.0.0.0, this machine.
    if (!Net_ResolveHost(o->host, &address)) return -2;
    c->address = address;
  }
  if (o->mask & LEGACY_OPT_PORT) {
    if (o->port == 0) return -2;
    c->port = o->port;
  }
  if (o->mask & LEGACY_OPT_VIDEO_CODECS) c->videoCodecs = o->videoCodecs;
  if (o->mask & LEGACY_OPT_AUDIO_CODECS) c->audioCodecs = o->audioCodecs;
  if (o->mask & LEGACY_OPT_TRANSPORT) c->transport = o->transport;
  if (o->mask & LEGACY_OPT_OPTION_FLAG) c->optionFlag = o->optionFlag;
  if (o->mask & LEGACY_OPT_SESSION_ID) c->sessionId = o->sessionId;
  if (o->mask & LEGACY_OPT_CONNECT_TRIES) c->connectTries = o->connectTries;
  if (o->mask & LEGACY_OPT_REPLY_TRIES) c->replyTries = o->replyTries;
  return 0;
}

int32_t LegacyControl_Start(LegacyControl* c, int32_t priority) {
  if (!c) return -1;
  const int32_t flag = c->runFlag.load();
  // In state 3 the worker is still closing and using the old socket, so a new start has to wait
  // for 4.
  if (flag == 2 || flag == 3) return -4;
  if (Net_CheckWinSock() != 0) return -2;
  if (c->address == 0 || c->port == 0) return -2;
  if (!c->callback) return -3;
  win::SOCKET old = c->control.exchange(win::INVALID_SOCKET);
  if (old != win::INVALID_SOCKET) win::closesocket(old);
  const win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, win::IPPROTO_TCP);
  if (s == win::INVALID_SOCKET) return -2;
  c->control.store(s);
  // -1000 leaves the priority as it is. Other negative values become 0, so -5 is set as 0.
  if (priority != -1000) WorkerThread_SetPriority(c->worker, static_cast<uint32_t>(priority < 0 ? 0 : priority));
  c->inCount = 0;
  c->step = 0;
  // The socket, count and flag must be in place before the event is set, because the worker tests
  // running as soon as it wakes.
  c->runFlag = 2;
  Event_Set(c->start);
  return 0;
}

int32_t LegacyControl_Stop(LegacyControl* c) {
  if (!c) return -1;
  int32_t flag = c->runFlag.load();
  for (;;) {
    if (flag == 4) return 0;
    // With no session, nothing would carry 3 on to 4, so idle goes straight to ended. A running
    // session goes to 3 and the worker completes it. If the flag changes meanwhile, the failed
    // exchange reloads it and the choice is made again.
    const int32_t next = flag == 1 ? 4 : 3;
    if (c->runFlag.compare_exchange_weak(flag, next)) break;
  }
  Event_Set(c->wake);
  return 0;
}

// Gives -2 if the flag hasn't reached 4 within the limit. Don't call it from the event callback
// during a session: the worker would be waiting for itself and couldn't reach 4.
int32_t LegacyControl_StopAndWait(LegacyControl* c) {
  if (!c) return -1;
  LegacyControl_Stop(c);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  return detail::waitOnClock(cv, lock, 100 * 200, [c] { return c->runFlag.load() == 4; }) ? 0 : -2;
}

int32_t LegacyControl_RequestIntra(LegacyControl* c) {
  if (!c) return -1;
  // Sent with the next keep-alive message. Nothing wakes the worker for it, so it may wait out the
  // current pause. Several requests before that message merge into one.
  c->intra = true;
  return 0;
}

// The session is ended first so that the camera gets its close message, and only then is the
// thread stopped. As with LegacyControl_StopAndWait, it must not be called from the callback.
int32_t LegacyControl_Destroy(LegacyControl* c) {
  if (!c) return -1;
  LegacyControl_StopAndWait(c);
  // Set before the event, since the worker reads it right after waking and would otherwise begin
  // another round.
  c->destroy = true;
  Event_Set(c->start);
  WorkerThread_Stop(c->worker);
  if (c->worker->detached) {
    // The worker still runs: it keeps the object (nothing is freed or closed under it).
    return 0;
  }
  // From here on no other thread uses the object, so the remaining sockets and the events can be
  // released.
  WorkerThread_Destroy(&c->worker);
  win::SOCKET s = c->control.exchange(win::INVALID_SOCKET);
  closeSocket(s);
  closeData(c);
  freeControl(c);
  return 0;
}

int32_t LegacyControl_GetRunFlag(const LegacyControl* c) { return c ? c->runFlag.load() : -1; }
int32_t LegacyControl_GetStep(const LegacyControl* c) { return c ? c->step.load() : -1; }

}  // namespace vorn::control
