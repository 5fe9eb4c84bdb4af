// Media channels: the downstream and upstream workers, their gates, and start, stop and options.
#include "vorn/control/media_channel.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "util.h"
#include "vorn/control/transport.h"
#include "vorn/engine/sync.h"
#include "win/winsock_select.h"

namespace vorn::control {

namespace {
constexpr uint32_t kDefaultStack = 4096;
constexpr uint32_t kDefaultPriority = 128;
constexpr uint32_t kDefaultThresholdMs = 5000;
constexpr int32_t kDownWaitMs = 100;
constexpr int32_t kUpWaitMs = 1000;
constexpr int32_t kJoinMs = 3000;
}  // namespace

// The gate is open while it is set: the worker takes it and sets it again on each turn, and it
// parks once MediaChannel_Stop or halt has taken the gate away. running is what a pass tests, and
// it is cleared before the gate is taken.
struct Direction {
  WorkerThread* thread = nullptr;
  TransportEvent* gate = nullptr;
  TransportEvent* stop = nullptr;
  std::atomic<uint32_t> priority{kDefaultPriority};
  std::atomic<bool> running{false};
  std::atomic<uint32_t> thresholdMs{kDefaultThresholdMs};
  std::atomic<bool> inPass{false};  // the thread is in a pass and may use the direction's sockets
};

// Callers and the two workers share this state, hence the atomics. downSocket1 carries the byte
// stream in mode 0 and the audio datagrams in the other modes; downSocket2 serves the datagram
// modes.
struct MediaChannel {
  TransportLock* lock = nullptr;  // guards the byte counters
  uint32_t audioBytes = 0;
  uint32_t videoBytes = 0;
  Direction up;
  std::atomic<win::SOCKET> upSocket{win::INVALID_SOCKET};
  Direction down;
  std::atomic<win::SOCKET> downSocket1{win::INVALID_SOCKET};
  std::atomic<win::SOCKET> downSocket2{win::INVALID_SOCKET};
  std::atomic<uint32_t> socketFlags{0};
  std::atomic<int32_t> mode{0};
  uint32_t stackSize = kDefaultStack;
  std::atomic<uint32_t> lastPacketTick{0};
  uint8_t* scratch = nullptr;
  MediaChannelDesc desc{};
};

namespace {

uint32_t now() {
  uint32_t t;
  Tick_Get(&t);
  return t;
}

// Runs the handler on the calling worker's thread, so a slow handler holds up that worker, and a
// handler called inside a pass may itself call MediaChannel_Stop (see tPassOf).
void raise(MediaChannel* c, int32_t event, int32_t direction) { c->desc.onEvent(c->desc.eventUser, event, direction); }

// While a pass runs, the worker's waits also end when its direction stops running.
struct PassAbort {
  Direction* d;
};
bool passAborted(void* user) {
  auto* a = static_cast<PassAbort*>(user);
  return WorkerThread_StopRequested() || !a->d->running.load();
}
// Used while the worker is parked at the gate: the direction is normally not running then, and
// passAborted would end the wait at once.
bool stopOnly(void*) { return WorkerThread_StopRequested(); }

// The direction whose pass the calling thread runs, if any.
thread_local const Direction* tPassOf = nullptr;

bool runs(const Direction& d) { return d.running.load() && !WorkerThread_StopRequested(); }

using detail::waitSocket;

// A buffer got from getReceiveBuffer goes back through deliverReceived even when nothing usable
// was read; null data with length 0 marks that case.
void giveBackUnfilled(MediaChannel* c, int32_t kind, MediaBuffer* b) {
  b->data = nullptr;
  b->length = 0;
  c->desc.deliverReceived(c->desc.downUser, kind, b);
}

// Halting, by the direction's own thread: the gate it has just re-armed is taken away and the
// sockets are forgotten (the protocol layer closes them).
void halt(MediaChannel* c, int32_t direction) {
  Direction& d = direction == kDownstream ? c->down : c->up;
  // The exchange settles a race with MediaChannel_Stop: whichever clears running takes the gate,
  // and the other leaves it alone.
  if (!d.running.exchange(false)) return;
  Event_Wait(d.gate, 0);
  if (direction == kDownstream) {
    c->downSocket1.store(win::INVALID_SOCKET);
    c->downSocket2.store(win::INVALID_SOCKET);
  } else {
    c->upSocket.store(win::INVALID_SOCKET);
  }
}

void countBytes(MediaChannel* c, int32_t kind, uint32_t n) {
  Lock_Enter(c->lock);
  if (kind == 2)
    c->videoBytes += n;
  else
    c->audioBytes += n;
  Lock_Leave(c->lock);
}

// The event moves the mark to now, so a silent peer brings one event per threshold rather than one
// per pass. With a threshold of 5000 and the mark at tick 1000, tick 6000 is still quiet and 6001
// raises the event.
void idleCheck(MediaChannel* c) {
  const uint32_t last = c->lastPacketTick.load();
  const uint32_t t = now();
  if (Tick_Diff(&last, &t) > c->down.thresholdMs.load()) {
    raise(c, MEDIACH_EVENT_IDLE, kDownstream);
    c->lastPacketTick.store(t);
  }
}

// Receives exactly n bytes into p while the direction runs; false after a failure (event 3
// raised and the direction halted) or when the direction stopped.
bool receiveExact(MediaChannel* c, win::SOCKET s, uint8_t* p, uint32_t n, bool body) {
  uint32_t got = 0;
  while (runs(c->down) && got < n) {
    if (body) {
      const int w = waitSocket(s, false, kDownWaitMs);
      if (w < 0) {
        std::printf("[MediaChannel] downstream body socket error, iError = %d\r\n", win::WSAGetLastError());
        std::fflush(stdout);
        raise(c, MEDIACH_EVENT_SOCKET, kDownstream);
        halt(c, kDownstream);
        return false;
      }
      if (w == 0) continue;
    }
    // recv may return fewer bytes than asked for, and got keeps the place. A result of 0, the
    // peer's orderly close, is handled below as a failure.
    const int r = win::recv(s, reinterpret_cast<char*>(p + got), static_cast<int>(n - got), 0);
    if (r > 0) {
      got += static_cast<uint32_t>(r);
      continue;
    }
    if (r < 0 && win::WSAGetLastError() == win::WSAEWOULDBLOCK) {
      if (!body) waitSocket(s, false, kDownWaitMs);  // retried once the socket is readable
      continue;
    }
    // A stop that closed the socket under the receive is no failure of the peer.
    if (c->down.running.load()) {
      raise(c, MEDIACH_EVENT_SOCKET, kDownstream);
      halt(c, kDownstream);
    }
    return false;
  }
  return got == n;
}

// Reads at most one packet per pass: header, then a media buffer, then the body. The body must
// come off the socket even when it cannot be delivered, or the next pass would read its bytes as a
// header.
void streamPass(MediaChannel* c) {
  const win::SOCKET s = c->downSocket1.load();
  if (s == win::INVALID_SOCKET || waitSocket(s, false, kDownWaitMs) <= 0) {
    idleCheck(c);
    return;
  }
  uint8_t header[kPacketHeaderSize];
  if (!receiveExact(c, s, header, kPacketHeaderSize, false)) return;
  if (!runs(c->down)) return;
  const PacketHeader h = PacketHeader_Decode(header);
  // The length word counts the 5 header bytes too: 105 means a body of 100, while 3 gives 65534.
  const auto bodyLength = static_cast<uint16_t>(h.length - kPacketHeaderSize);  // a length below 5 wraps
  if (bodyLength > kPacketMaxBody) {
    halt(c, kDownstream);
    raise(c, MEDIACH_EVENT_TOO_LONG, kDownstream);
    return;
  }
  MediaBuffer* buffer = nullptr;
  // A kind that is neither audio nor video has no buffer to wait for: its body is read into the
  // scratch buffer and dropped.
  const bool media = h.kind == 1 || h.kind == 2;
  // The body stays queued on the socket while the owner has no buffer. The loop ends with a
  // buffer, a stop or the idle threshold; in the last case the packet is read into scratch and
  // dropped.
  while (media && runs(c->down)) {
    MediaBuffer* b = nullptr;
    if (c->desc.getReceiveBuffer(c->desc.downUser, h.kind, &b) == 0 && b) {
      buffer = b;
      break;
    }
    const uint32_t last = c->lastPacketTick.load();
    const uint32_t t = now();
    if (Tick_Diff(&last, &t) > c->down.thresholdMs.load()) {
      raise(c, MEDIACH_EVENT_IDLE, kDownstream);
      c->lastPacketTick.store(t);
      break;
    }
    WorkerThread_Yield();
  }
  // A buffer too small for the body is given back and the body dropped.
  if (buffer && buffer->capacity < bodyLength) {
    giveBackUnfilled(c, h.kind, buffer);
    buffer = nullptr;
  }
  uint8_t* into = c->scratch;
  if (buffer) {
    buffer->info->sequence = h.sequence;
    buffer->info->kind = h.kind;
    buffer->info->pieceTag = h.pieceTag;
    into = buffer->start;
  }
  // The result needs no test: false means the direction stopped or was halted, which the next
  // check sees. That check also gives back a body that arrived whole if a stop came meanwhile.
  receiveExact(c, s, into, bodyLength, true);
  if (!runs(c->down)) {
    if (buffer) giveBackUnfilled(c, h.kind, buffer);
    return;
  }
  if (buffer) {
    buffer->data = buffer->start;
    buffer->length = bodyLength;
    countBytes(c, h.kind, bodyLength);  // counted before the hand-on, as a datagram is
    c->desc.deliverReceived(c->desc.downUser, h.kind, buffer);
    // Of the packets read, only one handed on moves the idle mark, so a channel whose owner never
    // has a buffer still reports idle.
    c->lastPacketTick.store(now());
  }
  idleCheck(c);
}

// One datagram from s, delivered as kind (1 audio socket, 2 video socket).
void receiveDatagram(MediaChannel* c, win::SOCKET s, int32_t kind) {
  MediaBuffer* b = nullptr;
  if (c->desc.getReceiveBuffer(c->desc.downUser, kind, &b) != 0 || !b) return;  // stays queued
  const int r = win::recv(s, reinterpret_cast<char*>(b->start), static_cast<int>(b->capacity), 0);
  if (r < 0) {
    // The error is read before the buffer is given back, because that callback may make socket
    // calls that replace it.
    const int err = win::WSAGetLastError();
    giveBackUnfilled(c, kind, b);
    // A datagram longer than the buffer is dropped; the direction runs on.
    if (err == win::WSAEMSGSIZE || err == win::WSAEWOULDBLOCK) return;
    raise(c, MEDIACH_EVENT_SOCKET, kDownstream);
    halt(c, kDownstream);
    return;
  }
  if (static_cast<uint32_t>(r) < kPacketHeaderSize) {
    // Too short for the packet header: dropped, the direction runs on.
    giveBackUnfilled(c, kind, b);
    return;
  }
  // The body size comes from the datagram itself, 105 bytes received giving 100; the header's
  // length field is not consulted.
  const uint32_t body = static_cast<uint32_t>(r) - kPacketHeaderSize;
  countBytes(c, kind, body);
  const PacketHeader h = PacketHeader_Decode(b->start);
  b->info->sequence = h.sequence;
  // The header's kind goes into info only; counting and delivery go by the socket the datagram
  // came in on.
  b->info->kind = h.kind;
  b->info->pieceTag = h.pieceTag;
  b->data = b->start + kPacketHeaderSize;
  b->length = body;
  c->desc.deliverReceived(c->desc.downUser, kind, b);
  c->lastPacketTick.store(now());
}

void datagramPass(MediaChannel* c) {
  const uint32_t flags = c->socketFlags.load();
  const win::SOCKET s1 = c->downSocket1.load();
  const win::SOCKET s2 = c->downSocket2.load();
  win::fd_set set;
  win::FD_ZERO(&set);
  if ((flags & 1u) && s1 != win::INVALID_SOCKET) win::FD_SET(s1, &set);
  if ((flags & 2u) && s2 != win::INVALID_SOCKET && s2 != s1) win::FD_SET(s2, &set);
  if (set.fd_count == 0) {
    // Winsock's select fails at once on an empty set, so the pass sleeps here instead of spinning.
    Transport_Sleep(kDownWaitMs);
    idleCheck(c);
    return;
  }
  const win::timeval tv{0, kDownWaitMs * 1000L};
  const int r = win::select(0, &set, nullptr, nullptr, &tv);
  if (r > 0) {
    if ((flags & 1u) && win::FD_ISSET(s1, &set)) receiveDatagram(c, s1, 1);
    // The first receive may have halted the direction, so running is tested again before the
    // second socket is read.
    if ((flags & 2u) && s2 != s1 && win::FD_ISSET(s2, &set) && runs(c->down)) receiveDatagram(c, s2, 2);
  }
  idleCheck(c);
}

// Sends one buffer per pass, in as many turns as the socket needs. Whatever ends the loop, the
// buffer is released, also when only part of it went out.
void upstreamPass(MediaChannel* c) {
  MediaBuffer* b = nullptr;
  if (c->desc.getSendBuffer(c->desc.upUser, 1, &b) != 0 || !b) {
    Transport_Sleep(10);
    return;
  }
  const uint32_t start = now();
  uint32_t last = start;
  uint32_t sent = 0;
  while (runs(c->up) && sent < b->length) {
    last = now();
    const win::SOCKET s = c->upSocket.load();
    if (s != win::INVALID_SOCKET && waitSocket(s, true, kUpWaitMs) > 0) {
      const int n = win::send(s, reinterpret_cast<const char*>(b->data + sent), static_cast<int>(b->length - sent), 0);
      if (n >= 0) {
        sent += static_cast<uint32_t>(n);
      } else if (win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
        raise(c, MEDIACH_EVENT_SOCKET, kUpstream);
        halt(c, kUpstream);
      }
    } else {
      Transport_Sleep(20);
    }
  }
  // last is the start of the latest turn, so the time runs from the first turn to the beginning of
  // the final one. Turns begun at 0, 2000 and 5000 ms measure 5000, which meets a threshold of
  // 5000 and raises the event.
  if (Tick_Diff(&start, &last) >= c->up.thresholdMs.load()) raise(c, MEDIACH_EVENT_SLOW_SEND, kUpstream);
  c->desc.releaseSendBuffer(c->desc.upUser, 1, b);
}

// Thread body for either direction. Each turn waits at the gate, checks for the end, then runs one
// pass. The thread outlives MediaChannel_Stop and parks for the next start; it ends on the stop
// event or a stop request.
template <int32_t kDirection>
int32_t workerMain(void* user) {
  auto* c = static_cast<MediaChannel*>(user);
  Direction& d = kDirection == kDownstream ? c->down : c->up;
  PassAbort abort{&d};
  for (;;) {
    vorn::setWaitAbort(stopOnly, nullptr);
    // Taking the gate consumes it, so it is set again for the next turn; otherwise a start would
    // bring a single pass.
    if (Event_Wait(d.gate, -1) == 0) Event_Set(d.gate);
    if (Event_Wait(d.stop, 0) == 0 || WorkerThread_StopRequested()) break;
    // Reached when running is already cleared but the gate has not yet been taken; the loop goes
    // round until it has.
    if (!d.running.load()) continue;
    vorn::setWaitAbort(passAborted, &abort);
    tPassOf = &d;
    d.inPass.store(true);
    if (kDirection == kUpstream)
      upstreamPass(c);
    else if (c->mode.load() == 0)
      streamPass(c);
    else
      datagramPass(c);
    d.inPass.store(false);
    tPassOf = nullptr;
  }
  vorn::setWaitAbort(stopOnly, nullptr);
  raise(c, MEDIACH_EVENT_THREAD_END, kDirection);
  return 0;
}

// Makes and starts the direction's thread on first use.
int32_t ensureThread(MediaChannel* c, int32_t direction) {
  Direction& d = direction == kDownstream ? c->down : c->up;
  // The thread is kept over stops, so a later start just opens the gate again.
  if (d.thread) return 0;
  WorkerThreadDesc wd{c->stackSize, c, d.priority.load(),
                      direction == kDownstream ? &workerMain<kDownstream> : &workerMain<kUpstream>};
  if (WorkerThread_Create(&d.thread, &wd) != 0) {
    d.thread = nullptr;
    return MEDIACH_E_THREAD_RECORD;
  }
  if (WorkerThread_Start(d.thread) != 0) {
    WorkerThread_Destroy(&d.thread);
    return MEDIACH_E_THREAD_START;
  }
  return 0;
}

// Waits until the direction's thread has left the pass it is in (a stopped pass ends within its
// socket wait), so that no receive or send of it runs on a socket while it is closed (the number
// could already name another socket). Not from the pass itself; a pass held up for 10 s elsewhere
// is not waited for.
void waitPassEnd(const Direction& d) {
  // A handler that stops its own direction runs inside the pass, and waiting here would hold it up
  // for the full 10 s.
  if (tPassOf == &d) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (d.inPass.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Shuts the socket down (which ends the direction's receive or send), waits for its pass to end,
// reads what is left (two turns at most) and closes it.
void shutdownAndClose(win::SOCKET s, const Direction& d) {
  const bool shut = win::shutdown(s, win::SD_BOTH) == 0;
  waitPassEnd(d);
  if (shut) {
    for (int turn = 0; turn < 2; ++turn) {
      // A turn without data still counts, so a silent socket delays the close by about two seconds
      // at most.
      if (waitSocket(s, false, 1000) <= 0) continue;
      char buf[4];
      if (win::recv(s, buf, sizeof buf, 0) <= 0) break;
    }
  }
  win::closesocket(s);
}

// No worker may still use the channel. MediaChannel_Create also calls this for a half-built one,
// so the lock can be null.
void freeChannel(MediaChannel* c) {
  Event_Close(c->down.gate);
  Event_Close(c->down.stop);
  Event_Close(c->up.gate);
  Event_Close(c->up.stop);
  if (c->lock) Lock_Delete(&c->lock);
  Alloc_Free(&c->scratch);
  delete c;
}

}  // namespace

// The fields are big-endian: the bytes 00 69 12 34 21 give length 105, sequence 0x1234, kind 2 and
// pieceTag 1.
PacketHeader PacketHeader_Decode(const uint8_t* p) {
  PacketHeader h;
  h.length = static_cast<uint16_t>((p[0] << 8) | p[1]);
  h.sequence = static_cast<uint16_t>((p[2] << 8) | p[3]);
  h.kind = static_cast<uint8_t>((p[4] >> 4) & 3u);
  h.pieceTag = static_cast<uint8_t>(p[4] & 3u);
  return h;
}

// The inverse of PacketHeader_Decode. kind and pieceTag are cut to two bits, so a kind of 5 goes
// out as 1.
void PacketHeader_Encode(const PacketHeader& h, uint8_t* p) {
  p[0] = static_cast<uint8_t>(h.length >> 8);
  p[1] = static_cast<uint8_t>(h.length);
  p[2] = static_cast<uint8_t>(h.sequence >> 8);
  p[3] = static_cast<uint8_t>(h.sequence);
  p[4] = static_cast<uint8_t>(((h.kind & 3u) << 4) | (h.pieceTag & 3u));
}

int32_t MediaChannel_Create(MediaChannel** out, const MediaChannelDesc* desc) {
  if (!out || !desc) return MEDIACH_E_ARGUMENT;
  // The lowest byte and bits 16 to 23 must be zero and bits 8 to 15 at most 8: 0x0800 passes,
  // 0x0900 is refused, and the top byte is not looked at.
  if ((desc->version & 0xFFu) != 0 || ((desc->version >> 16) & 0xFFu) != 0 || ((desc->version >> 8) & 0xFFu) > 8)
    return MEDIACH_E_VERSION;
  if (!desc->onEvent || !desc->getSendBuffer || !desc->releaseSendBuffer || !desc->getReceiveBuffer ||
      !desc->deliverReceived)
    return MEDIACH_E_ARGUMENT;
  auto* c = new (std::nothrow) MediaChannel;
  if (!c) return MEDIACH_E_MEMORY;
  c->desc = *desc;
  if ((desc->flags & kMediaChannelStackValid) && desc->stackSize) c->stackSize = desc->stackSize;
  c->scratch = static_cast<uint8_t*>(Alloc_Zeroed(kPacketMaxSize));
  if (!c->scratch) {
    freeChannel(c);
    return MEDIACH_E_MEMORY;
  }
  if (Event_Create(&c->down.gate, 0) != 0 || Event_Create(&c->down.stop, 0) != 0 ||
      Event_Create(&c->up.gate, 0) != 0 || Event_Create(&c->up.stop, 0) != 0 || Lock_Create(&c->lock) != 0) {
    freeChannel(c);
    return MEDIACH_E_EVENT;
  }
  *out = c;
  return 0;
}

int32_t MediaChannel_Destroy(MediaChannel** channel) {
  if (!channel || !*channel) return MEDIACH_E_ARGUMENT;
  MediaChannel* c = *channel;
  bool leftRunning = false;
  for (Direction* d : {&c->down, &c->up}) {
    if (!d->thread) continue;
    // stop is set before the gate, so a worker woken by the gate finds it and leaves rather than
    // starting another pass.
    Event_Set(d->stop);
    Event_Set(d->gate);
    WorkerThread_RequestStop(d->thread);  // its waits end at once
    if (WorkerThread_Join(d->thread, kJoinMs, nullptr) == -1) WorkerThread_Stop(d->thread);
    // Read before WorkerThread_Destroy takes the record. One worker left behind is enough to keep
    // the whole channel, since both directions live in it.
    if (d->thread->detached) leftRunning = true;
    WorkerThread_Destroy(&d->thread);
  }
  *channel = nullptr;
  if (leftRunning) {
    // A worker that would not end still uses the channel: it is left to it.
    std::fprintf(stderr, "[MediaChannel] a worker did not end; its channel is left to it\n");
    return 0;
  }
  freeChannel(c);
  return 0;
}

int32_t MediaChannel_Start(MediaChannel* c, int32_t direction, int32_t mode) {
  if (!c) return MEDIACH_E_ARGUMENT;
  if (direction == kDownstream) {
    if (c->down.running.load()) return MEDIACH_E_RUNNING;
    if (mode < 0 || mode > 2) return MEDIACH_E_ARGUMENT;
    c->mode.store(mode);
    const uint32_t flags = c->socketFlags.load();
    if (mode == 0 && c->downSocket1.load() == win::INVALID_SOCKET) return MEDIACH_E_NO_SOCKET;
    // Mode 2 insists on a socket for each flag that is set; mode 1 makes no check, and
    // datagramPass just sleeps while it has no socket.
    if (mode == 2 && (((flags & 1u) && c->downSocket1.load() == win::INVALID_SOCKET) ||
                      ((flags & 2u) && c->downSocket2.load() == win::INVALID_SOCKET)))
      return MEDIACH_E_NO_SOCKET;
    if (const int32_t rc = ensureThread(c, kDownstream)) return rc;
    // Idle time counts from this start, not from the last packet of an earlier run.
    c->lastPacketTick.store(now());
    c->down.running.store(true);
    Event_Set(c->down.gate);
    return 0;
  }
  if (direction == kUpstream) {
    if (c->up.running.load()) return MEDIACH_E_RUNNING;
    if (c->upSocket.load() == win::INVALID_SOCKET) return MEDIACH_E_NO_SOCKET;
    if (const int32_t rc = ensureThread(c, kUpstream)) return rc;
    c->up.running.store(true);
    Event_Set(c->up.gate);
    return 0;
  }
  return MEDIACH_E_ARGUMENT;
}

int32_t MediaChannel_Stop(MediaChannel* c, int32_t direction) {
  if (!c) return MEDIACH_E_ARGUMENT;
  if (direction == kDownstream) {
    if (!c->down.running.exchange(false)) {
      if (c->mode.load() == 0) {
        // Taking the socket out of the slot by exchange leaves one caller to close it. After a
        // halt the slot is already empty; a socket that was set but never started is closed here.
        const win::SOCKET s = c->downSocket1.exchange(win::INVALID_SOCKET);
        if (s != win::INVALID_SOCKET) {
          waitPassEnd(c->down);
          win::closesocket(s);
        }
      }
      return MEDIACH_W_NOT_RUNNING;
    }
    // Takes the gate the worker keeps setting, which parks it. running is cleared first, so a
    // worker that gets past the gate meanwhile finds it false.
    Event_Wait(c->down.gate, -1);
    if (c->mode.load() == 0) {
      const win::SOCKET s = c->downSocket1.exchange(win::INVALID_SOCKET);
      if (s != win::INVALID_SOCKET) shutdownAndClose(s, c->down);
    }
    // Datagram sockets are neither closed nor removed from their slots here; with the flags
    // cleared they are not served until MediaChannel_SetOptions sets the flags again.
    c->socketFlags.store(0);
    return 0;
  }
  if (direction == kUpstream) {
    if (!c->up.running.exchange(false)) {
      const win::SOCKET s = c->upSocket.exchange(win::INVALID_SOCKET);
      if (s != win::INVALID_SOCKET) {
        waitPassEnd(c->up);
        win::closesocket(s);
      }
      return MEDIACH_W_NOT_RUNNING;
    }
    Event_Wait(c->up.gate, -1);
    const win::SOCKET s = c->upSocket.exchange(win::INVALID_SOCKET);
    if (s != win::INVALID_SOCKET) shutdownAndClose(s, c->up);
    return 0;
  }
  return MEDIACH_E_ARGUMENT;
}

// Options are applied in order and a refused priority returns at once: with a valid downPriority
// and an upPriority of 0, the first is already in force and the rest is untouched.
int32_t MediaChannel_SetOptions(MediaChannel* c, const MediaChannelOptions* o) {
  if (!c || !o) return MEDIACH_E_ARGUMENT;
  if (o->mask & MEDIACH_OPT_DOWN_PRIORITY) {
    if (o->downPriority < 1 || o->downPriority > 231) return MEDIACH_E_DOWN_PRIORITY;
    c->down.priority.store(o->downPriority);
    if (c->down.thread) WorkerThread_SetPriority(c->down.thread, o->downPriority);
  }
  if (o->mask & MEDIACH_OPT_UP_PRIORITY) {
    if (o->upPriority < 1 || o->upPriority > 231) return MEDIACH_E_UP_PRIORITY;
    c->up.priority.store(o->upPriority);
    if (c->up.thread) WorkerThread_SetPriority(c->up.thread, o->upPriority);
  }
  if (o->mask & MEDIACH_OPT_UP_SLOW_MS) c->up.thresholdMs.store(o->upSlowMs);
  if (o->mask & MEDIACH_OPT_DOWN_IDLE_MS) c->down.thresholdMs.store(o->downIdleMs);
  if (o->mask & MEDIACH_OPT_UP_SOCKET) c->upSocket.store(o->socket);
  if (o->mask & MEDIACH_OPT_DOWN_SOCKET) c->downSocket1.store(o->socket);
  if (o->mask & MEDIACH_OPT_AUDIO_SOCKET) {
    c->downSocket1.store(o->socket);
    c->socketFlags.fetch_or(1u);
  }
  if (o->mask & MEDIACH_OPT_VIDEO_SOCKET) {
    c->downSocket2.store(o->socket2);
    c->socketFlags.fetch_or(2u);
  }
  return 0;
}

// One lock covers both reads, giving a matching pair. Start and stop do not reset the counters,
// which wrap at 2^32 bytes.
void MediaChannel_GetByteCounts(MediaChannel* c, uint32_t* audio, uint32_t* video) {
  if (!c) return;
  Lock_Enter(c->lock);
  if (audio) *audio = c->audioBytes;
  if (video) *video = c->videoBytes;
  Lock_Leave(c->lock);
}

bool MediaChannel_IsRunning(MediaChannel* c, int32_t direction) {
  if (!c) return false;
  return direction == kDownstream ? c->down.running.load() : c->up.running.load();
}

win::SOCKET MediaChannel_GetSocket(MediaChannel* c, int32_t index) {
  if (!c) return win::INVALID_SOCKET;
  return index == 0 ? c->upSocket.load() : index == 1 ? c->downSocket1.load() : c->downSocket2.load();
}

}  // namespace vorn::control
