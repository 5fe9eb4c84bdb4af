// The older cameras' media receivers: one worker per data connection reads packets (TCP behind
// a 16-bit length, or datagrams), decodes the 8-byte media header and hands the payload to the
// owner in a buffer the owner lends; multi-frame audio packets are cut into ten frames.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "vorn/control/legacy.h"
#include "vorn/control/transport.h"
#include "wait.h"
#include "win/clock.h"
#include "win/winsock_select.h"

namespace vorn::control {

namespace {
// Runs two receivers, video and audio, each on its own worker that sleeps until started, then
// borrows a buffer, reads a packet and delivers it until stopped or lost. The states below are the
// shared control: a start moves idle or stopped to running, a stop request moves running or paused
// to stop-requested, and the worker itself sets stopped once it has cleaned up. Callers create,
// set callback and sockets, start, stop, then destroy; destroy is refused before a stop.
constexpr int32_t kIdle = 1, kRunning = 2, kStopRequested = 3, kStopped = 4, kPaused = 5;
// Counted in waits of waitMs: at the default 100 ms, 333 empty waits are 33.3 s.
constexpr uint32_t kLateWaits = 333;
// waitMs is the time-out divided by 50, so 50 empty waits inside a packet add up to the whole
// time-out.
constexpr uint32_t kInPacketWaits = 50;
}  // namespace

// State, socket and destroy are atomic because callers and the worker both touch them; bytes is
// guarded by lock. The buffer and packet fields belong to the worker during a run.
struct LegacyReceiver {
  std::atomic<win::SOCKET> socket{win::INVALID_SOCKET};
  LegacyMedia* pair = nullptr;
  uint32_t waitMs = 100;
  WorkerThread* worker = nullptr;
  std::atomic<int32_t> state{kIdle};
  int32_t kind = 1;  // 1 video, 2 audio
  int32_t codec = LEGACY_CODEC_G729;
  int32_t framing = 0;
  TransportEvent* start = nullptr;
  TransportEvent* ended = nullptr;
  std::atomic<bool> destroy{false};
  int32_t multiFrame = 0;
  uint32_t bytes = 0;
  TransportLock* lock = nullptr;
  // The lent buffer not yet delivered. It survives dropped packets, so the owner is not asked
  // again until it has been handed over.
  LegacyBuffer* held = nullptr;
  // The two spare bytes let a datagram slightly over the limit arrive with its real size, so
  // readPacket can see that it is too long and drop it.
  uint8_t packet[kLegacyMaxPacket + 2] = {};
};

struct LegacyMedia {
  LegacyReceiver video;
  LegacyReceiver audio;
  void* owner = nullptr;
  LegacyMediaEventFn callback = nullptr;
  void* user = nullptr;
  std::atomic<bool> videoEnded{false}, audioEnded{false};
  uint32_t timeoutMs = 5000;
  std::atomic<int32_t> state{1};
  // Makes setting one ended flag and testing both a single step, so of two workers ending together
  // just the later one reports the end of the pair.
  std::mutex endMutex;
};

// Sizes include the type byte itself: cutFrames finds the next type byte exactly this far on. An
// unknown type gives 0.
uint32_t Legacy_G729FrameSize(uint8_t type) {
  switch (type) {
    case 0: case 3: return 1;
    case 1: case 4: return 11;
    case 2: case 5: return 3;
    default: return 0;
  }
}

// Needs 8 readable bytes. The year is a signed high byte and a low nibble: 126 and 8 give 126 * 16
// + 8 = 2024. The hour is split 3 + 2 bits: 3 and 1 give 13. Milliseconds come in tens and can
// reach 1270, which fillInfo carries into the seconds. The sequence is low byte first, unlike the
// TCP length.
LegacyMediaHeader LegacyMediaHeader_Decode(const uint8_t* p) {
  LegacyMediaHeader h{};
  h.first = p[0] >> 7;
  h.milliseconds = (p[0] & 0x7Fu) * 10;
  h.second = p[1] & 0x3F;
  h.year = static_cast<int8_t>(p[2]) * 16 + (p[3] >> 4);
  h.month = p[3] & 0xF;
  h.day = p[4] >> 3;
  h.hour = ((p[4] & 7) << 2) | (p[5] >> 6);
  h.minute = p[5] & 0x3F;
  h.sequence = static_cast<uint16_t>(p[6] | p[7] << 8);
  return h;
}

// Inverse of the decoder, with its losses: 457 ms is stored as 45 and comes back as 450. Fields
// are masked, not checked, and a year above 2047 would come back negative because the high byte is
// read as signed.
void LegacyMediaHeader_Encode(const LegacyMediaHeader& h, uint8_t* p) {
  p[0] = static_cast<uint8_t>((h.first ? 0x80 : 0) | ((h.milliseconds / 10) & 0x7F));
  p[1] = static_cast<uint8_t>(h.second & 0x3F);
  p[2] = static_cast<uint8_t>(h.year >> 4);
  p[3] = static_cast<uint8_t>(((h.year & 0xF) << 4) | (h.month & 0xF));
  p[4] = static_cast<uint8_t>(((h.day & 0x1F) << 3) | ((h.hour >> 2) & 7));
  p[5] = static_cast<uint8_t>(((h.hour & 3) << 6) | (h.minute & 0x3F));
  p[6] = static_cast<uint8_t>(h.sequence);
  p[7] = static_cast<uint8_t>(h.sequence >> 8);
}

uint32_t Legacy_LocalSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                             uint32_t fallback) {
  // February has 29 days here in every year; in a common year mktime carries the 29th over to 1
  // March.
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. Hour, minute and second are not tested; mktime
  // carries any excess into the next unit.
  if (year < 1970 || year > 2105 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return fallback;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // Negative lets the C library decide whether daylight saving applies on that date.
  t.tm_isdst = -1;
  std::time_t s;
  {
    // The C library serialises its zone settings with a lock of its own that a thread checker
    // does not see; the receivers call mktime one at a time.
    static std::mutex zoneLock;
    std::lock_guard<std::mutex> g(zoneLock);
    s = std::mktime(&t);
  }
  // Covers mktime's failure value of -1, local times before the epoch, and times past the 32-bit
  // range, which ends in early 2106.
  if (s < 0 || static_cast<uint64_t>(s) > 0xFFFFFFFFull) return fallback;
  return static_cast<uint32_t>(s);
}

namespace {

int32_t lateEvent(const LegacyReceiver* r) { return r->kind == 1 ? LEGACY_MEDIA_VIDEO_LATE : LEGACY_MEDIA_AUDIO_LATE; }
int32_t lostEvent(const LegacyReceiver* r) { return r->kind == 1 ? LEGACY_MEDIA_VIDEO_LOST : LEGACY_MEDIA_AUDIO_LOST; }
int32_t getEvent(const LegacyReceiver* r) { return r->kind == 1 ? LEGACY_MEDIA_GET_VIDEO : LEGACY_MEDIA_GET_AUDIO; }
int32_t deliverEvent(const LegacyReceiver* r) { return r->kind == 1 ? LEGACY_MEDIA_VIDEO : LEGACY_MEDIA_AUDIO; }

// Calls the owner on the current thread. The buffer goes by address so that a "get" event can fill
// it in.
int32_t raise(LegacyReceiver* r, int32_t event, LegacyBuffer** buffer = nullptr) {
  LegacyMedia* p = r->pair;
  if (!p->callback) return -1;
  return p->callback(p->owner, event, buffer, p->user);
}

// Checked around each wait, so a stop request is noticed after at most about one waitMs of
// silence.
bool runs(const LegacyReceiver* r) { return r->state.load() == kRunning && !WorkerThread_StopRequested(); }

bool receiverAborted(void* user) {
  auto* r = static_cast<LegacyReceiver*>(user);
  return r->state.load() != kRunning || WorkerThread_StopRequested();
}
bool workerStopped(void*) { return WorkerThread_StopRequested(); }

// 1 readable, 0 time-out, -1 failure.
int waitReadable(win::SOCKET s, uint32_t ms) {
  win::fd_set set;
  win::FD_ZERO(&set);
  win::FD_SET(s, &set);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  const win::timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  const int r = win::select(0, &set, nullptr, nullptr, &tv);
  return r > 0 ? 1 : r == 0 ? 0 : -1;
}

// Counts the empty waits before a packet: "late" after 333, "lost" (and the end) the third time.
struct Idle {
  uint32_t waits = 0;
  uint32_t lates = 0;
};
// False when the run ends.
bool idleWait(LegacyReceiver* r, Idle& idle) {
  if (++idle.waits < kLateWaits) return true;
  idle.waits = 0;
  if (++idle.lates >= 3) {
    raise(r, lostEvent(r));
    return false;
  }
  raise(r, lateEvent(r));
  return true;
}

enum class Read { Ok, Again, End };

// Reads exactly n bytes of a TCP packet. Before its first byte the idle rule counts the waits;
// inside a packet 50 empty waits end the run with "late" and "lost".
Read readStream(LegacyReceiver* r, uint8_t* out, uint32_t n, bool packetStart, Idle& idle) {
  uint32_t got = 0, empty = 0;
  while (got < n) {
    if (!runs(r)) return Read::End;
    const win::SOCKET s = r->socket.load();
    const int w = waitReadable(s, r->waitMs);
    if (w < 0) {
      raise(r, lostEvent(r));
      return Read::End;
    }
    if (w == 0) {
      if (!runs(r)) return Read::End;
      // Only silence before the first length byte is a normal gap between packets. Once one byte
      // is in, the stricter in-packet count applies; it is not reset by later bytes of the same
      // read.
      if (packetStart && got == 0) {
        if (!idleWait(r, idle)) return Read::End;
      } else if (++empty >= kInPacketWaits) {
        raise(r, lateEvent(r));
        raise(r, lostEvent(r));
        return Read::End;
      }
      continue;
    }
    const int k = win::recv(s, reinterpret_cast<char*>(out + got), static_cast<int>(n - got), 0);
    // Zero means the peer closed the connection. The socket is non-blocking, so "would block"
    // after a positive select just means waiting again.
    if (k <= 0) {
      if (k < 0 && win::WSAGetLastError() == win::WSAEWOULDBLOCK) continue;
      raise(r, lostEvent(r));
      return Read::End;
    }
    got += static_cast<uint32_t>(k);
    idle = Idle{};
  }
  return Read::Ok;
}

// One packet into r->packet. Its length, or 0 for a dropped datagram, -1 when the run ends.
int32_t readPacket(LegacyReceiver* r, Idle& idle) {
  if (r->framing == LEGACY_FRAMING_TCP) {
    uint8_t len[2];
    if (readStream(r, len, 2, true, idle) != Read::Ok) return -1;
    // High byte first: 0x01 0x02 is 258, so 256 bytes follow.
    const uint32_t length = (uint32_t(len[0]) << 8) | len[1];
    // The length counts its own two bytes: below 2 there is no packet, above 1462 too much.
    if (length < 2 || length - 2 > kLegacyMaxPacket || length - 2 < kLegacyMediaHeaderSize) {
      raise(r, lostEvent(r));
      return -1;
    }
    if (readStream(r, r->packet, length - 2, false, idle) != Read::Ok) return -1;
    return static_cast<int32_t>(length - 2);
  }
  for (;;) {
    if (!runs(r)) return -1;
    const win::SOCKET s = r->socket.load();
    const int w = waitReadable(s, r->waitMs);
    if (w < 0) {
      raise(r, lostEvent(r));
      return -1;
    }
    if (w == 0) {
      if (!runs(r)) return -1;
      if (!idleWait(r, idle)) return -1;
      continue;
    }
    const int k = win::recv(s, reinterpret_cast<char*>(r->packet), sizeof r->packet, 0);
    if (k < 0) {
      const int e = win::WSAGetLastError();
      // None of these ends a datagram run: nothing to read yet, a datagram larger than the buffer,
      // or a reset that reports an earlier send as undeliverable.
      if (e == win::WSAEWOULDBLOCK || e == win::WSAEMSGSIZE || e == win::WSAECONNRESET) continue;
      raise(r, lostEvent(r));
      return -1;
    }
    idle = Idle{};
    // Datagrams without a whole header or beyond the largest packet are dropped.
    if (static_cast<uint32_t>(k) < kLegacyMediaHeaderSize || static_cast<uint32_t>(k) > kLegacyMaxPacket) return 0;
    return k;
  }
}

// Null means the owner has no buffer to lend now; a held one is reused without asking.
LegacyBuffer* takeBuffer(LegacyReceiver* r) {
  if (r->held) return r->held;
  LegacyBuffer* b = nullptr;
  raise(r, getEvent(r), &b);
  r->held = b;
  return b;
}

void fillInfo(LegacyReceiver* r, LegacyBuffer* b, const LegacyMediaHeader& h, bool first, uint32_t addMs) {
  // Arrival time stands in when the header's date is unusable.
  const uint32_t arrival = static_cast<uint32_t>(win::time());
  uint32_t seconds = Legacy_LocalSeconds(h.year, h.month, h.day, h.hour, h.minute, h.second, arrival);
  // A header at 990 ms with 180 ms added gives 1170, stored as one more second and 170 ms.
  uint32_t ms = h.milliseconds + addMs;
  seconds += ms / 1000;
  ms %= 1000;
  b->info = PacketInfo{};
  b->info.firstOfPicture = first ? 1 : 0;
  b->info.seconds = seconds;
  b->info.milliseconds = ms;
  b->info.sequence = h.sequence;
  // The numbering is the reverse of the receiver's own: video is 2 here and audio 1.
  b->info.kind = static_cast<uint8_t>(r->kind == 1 ? 2 : 1);
}

// Copies a payload into a lent buffer and hands it over. False when no buffer came.
bool deliver(LegacyReceiver* r, const LegacyMediaHeader& h, bool first, uint32_t addMs, uint16_t sequence,
             const uint8_t* payload, uint32_t n) {
  LegacyBuffer* b = takeBuffer(r);
  if (!b) return false;
  // Testing reserved against capacity first keeps the unsigned subtraction from wrapping.
  if (b->reserved > b->capacity || b->capacity - b->reserved < n) return true;  // too small: dropped
  fillInfo(r, b, h, first, addMs);
  // Replaces the header's number set by fillInfo, since frames cut from one packet each carry
  // their own.
  b->info.sequence = sequence;
  b->data = b->memory + b->reserved;
  if (n) std::memcpy(b->data, payload, n);
  b->length = n;
  // Ownership passes with the event, so held is cleared first; otherwise the next packet would
  // overwrite a buffer the owner already has.
  r->held = nullptr;
  raise(r, deliverEvent(r), &b);
  return true;
}

// The ten frame sizes of a multi-frame packet; false when they do not fit the payload.
bool cutFrames(const LegacyReceiver* r, const uint8_t* p, uint32_t n, uint32_t* sizes) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < kLegacyMultiFrames; ++i) {
    uint32_t size = 60;
    if (r->codec != LEGACY_CODEC_G7221) {
      if (at >= n) return false;
      const uint32_t a = Legacy_G729FrameSize(p[at]);
      // The second part's type byte must lie inside the payload before it is read.
      if (at + a >= n) return false;
      const uint32_t b = Legacy_G729FrameSize(p[at + a]);
      size = a + b;
    }
    if (size > n - at) return false;
    sizes[i] = size;
    at += size;
  }
  return true;
}

void handlePacket(LegacyReceiver* r, uint32_t n) {
  Lock_Enter(r->lock);
  // readPacket lets through no packet shorter than the header, so this cannot wrap below zero.
  // Payloads dropped later are counted too.
  r->bytes += n - kLegacyMediaHeaderSize;
  Lock_Leave(r->lock);
  const LegacyMediaHeader h = LegacyMediaHeader_Decode(r->packet);
  const uint8_t* payload = r->packet + kLegacyMediaHeaderSize;
  const uint32_t length = n - kLegacyMediaHeaderSize;
  if (r->kind == 1) {
    deliver(r, h, h.first != 0, 0, h.sequence, payload, length);
    return;
  }
  if (!r->multiFrame) {
    deliver(r, h, true, 0, h.sequence, payload, length);
    return;
  }
  uint32_t sizes[kLegacyMultiFrames];
  if (!cutFrames(r, payload, length, sizes)) return;  // malformed: dropped
  uint32_t at = 0;
  for (uint32_t i = 0; i < kLegacyMultiFrames; ++i) {
    // Frames are 20 ms apart: the third gets 40 ms and sequence + 2, wrapping from 65535 to 0.
    // Without a buffer the rest of the packet is lost.
    if (!deliver(r, h, true, 20 * i, static_cast<uint16_t>(h.sequence + i), payload + at, sizes[i])) return;
    at += sizes[i];
  }
}

void runOnce(LegacyReceiver* r) {
  vorn::setWaitAbort(receiverAborted, r);
  Idle idle;
  for (;;) {
    const int32_t st = r->state.load();
    if (st == kPaused) {
      Transport_Sleep(100);
      continue;
    }
    if (st != kRunning || WorkerThread_StopRequested()) break;
    // The buffer is obtained before reading, so while the owner has none, packets wait in the
    // socket.
    if (!takeBuffer(r)) {
      Transport_Sleep(10);
      continue;
    }
    const int32_t n = readPacket(r, idle);
    if (n < 0) break;
    if (n > 0) handlePacket(r, static_cast<uint32_t>(n));
  }
  // The state may no longer be running, which receiverAborted would report as an abort; during the
  // clean-up only a stop of the thread itself counts.
  vorn::setWaitAbort(workerStopped, nullptr);
  // An unused buffer goes back through the normal delivery event, marked by null data and length
  // 0.
  if (r->held) {
    LegacyBuffer* b = r->held;
    r->held = nullptr;
    b->data = nullptr;
    b->length = 0;
    raise(r, deliverEvent(r), &b);
  }
  // The exchange lets just one party take the socket, so it is not closed twice.
  win::SOCKET s = r->socket.exchange(win::INVALID_SOCKET);
  if (s != win::INVALID_SOCKET) win::closesocket(s);
  LegacyMedia* p = r->pair;
  bool both = false;
  {
    std::lock_guard<std::mutex> g(p->endMutex);
    (r->kind == 1 ? p->videoEnded : p->audioEnded) = true;
    both = p->videoEnded.load() && p->audioEnded.load();
  }
  // Set only after buffer and socket are given up, because endReceiver and startReceiver take it
  // as the sign that the run is over.
  r->state = kStopped;
  if (both) raise(r, LEGACY_MEDIA_ENDED);
}

int32_t receiverWorker(void* user) {
  auto* r = static_cast<LegacyReceiver*>(user);
  for (;;) {
    if (Event_Wait(r->start, -1) != 0) {
      if (WorkerThread_StopRequested()) break;
      continue;
    }
    // The start event also serves to wake the worker for its end, so destroy is tested before a
    // run begins.
    if (r->destroy.load() || WorkerThread_StopRequested()) break;
    runOnce(r);
  }
  Event_Set(r->ended);
  return 0;
}

// On failure it leaves what it made so far; the caller cleans up with endReceiver, which copes
// with a half-built receiver.
bool createReceiver(LegacyReceiver* r, LegacyMedia* p, int32_t kind) {
  r->pair = p;
  r->kind = kind;
  if (Event_Create(&r->start, 0) != 0 || Event_Create(&r->ended, 0) != 0 || Lock_Create(&r->lock) != 0) return false;
  const WorkerThreadDesc d{1u << 20, r, 100, receiverWorker};
  return WorkerThread_Create(&r->worker, &d) == 0 && WorkerThread_Start(r->worker) == 0;
}

// True when the receiver's thread has ended and its record may go.
bool endReceiver(LegacyReceiver* r) {
  if (r->worker) {
    int32_t st = kRunning;
    r->state.compare_exchange_strong(st, kStopRequested);
    // A failed exchange overwrites st with the actual state, so it is set again before the second
    // try.
    st = kPaused;
    r->state.compare_exchange_strong(st, kStopRequested);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    detail::waitOnClock(cv, lock, 100, [r] {
      const int32_t s = r->state.load();
      return s == kIdle || s == kStopped;
    });
    // Must precede the event, or the worker could wake, see no destroy flag and begin another run.
    r->destroy = true;
    Event_Set(r->start);
    WorkerThread_Stop(r->worker);
    // A detached thread may still use the record, so nothing is closed and the caller must not
    // free it.
    if (r->worker->detached) return false;
    WorkerThread_Destroy(&r->worker);
  }
  win::SOCKET s = r->socket.exchange(win::INVALID_SOCKET);
  if (s != win::INVALID_SOCKET) win::closesocket(s);
  if (r->start) Event_Close(r->start);
  if (r->ended) Event_Close(r->ended);
  if (r->lock) Lock_Delete(&r->lock);
  return true;
}

void setSocket(LegacyReceiver* r, win::SOCKET s, int32_t framing) {
  win::u_long one = 1;
  // Non-blocking, so that recv cannot hang if select's answer no longer holds.
  if (s != win::INVALID_SOCKET) win::ioctlsocket(s, win::FIONBIO, &one);
  int32_t running = kRunning;
  if (r->state.compare_exchange_strong(running, kPaused)) {
    r->socket.store(s);
    r->framing = framing;
    Transport_Sleep(5);
    int32_t paused = kPaused;
    r->state.compare_exchange_strong(paused, kRunning);
    return;
  }
  r->socket.store(s);
  r->framing = framing;
}

int32_t startReceiver(LegacyReceiver* r, int32_t priority) {
  // Starting a receiver that is already active does nothing and still returns 0.
  if (r->state.load() != kIdle && r->state.load() != kStopped) return 0;
  if (priority >= 0) WorkerThread_SetPriority(r->worker, static_cast<uint32_t>(priority));
  // Must precede the event: runOnce leaves at once if it finds any state but running or paused.
  r->state = kRunning;
  Event_Set(r->start);
  return 0;
}

}  // namespace

LegacyMedia* LegacyMedia_Create() {
  auto* p = new (std::nothrow) LegacyMedia{};
  if (!p) return nullptr;
  if (!createReceiver(&p->video, p, 1) || !createReceiver(&p->audio, p, 2)) {
    // Both are ended before the results are combined; a direct && would skip audio if video failed
    // to end.
    const bool v = endReceiver(&p->video), a = endReceiver(&p->audio);
    if (v && a) delete p;
    return nullptr;
  }
  p->video.waitMs = p->audio.waitMs = p->timeoutMs / 50;
  return p;
}

int32_t LegacyMedia_SetCallback(LegacyMedia* p, void* owner, LegacyMediaEventFn callback, void* user) {
  if (!p) return -1;
  p->owner = owner;
  p->callback = callback;
  p->user = user;
  return 0;
}

int32_t LegacyMedia_SetTimeout(LegacyMedia* p, uint32_t ms) {
  if (!p) return -1;
  p->timeoutMs = ms;
  // Below 50 ms the division gives 0, which would make the waits return at once, so 1 ms is the
  // floor.
  const uint32_t w = ms / 50 ? ms / 50 : 1;
  p->video.waitMs = p->audio.waitMs = w;
  return 0;
}

int32_t LegacyMedia_Reset(LegacyMedia* p) {
  if (!p) return -1;
  for (LegacyReceiver* r : {&p->video, &p->audio}) {
    const int32_t st = r->state.load();
    if (st == kRunning || st == kPaused || st == kStopRequested) continue;  // a running receiver is left alone
    r->socket.store(win::INVALID_SOCKET);
    r->framing = 0;
    r->state = kIdle;
  }
  p->state = 1;
  p->videoEnded = p->audioEnded = false;
  return 0;
}

int32_t LegacyMedia_SetSockets(LegacyMedia* p, win::SOCKET audio, int32_t audioFraming, win::SOCKET video,
                               int32_t videoFraming) {
  if (!p) return -1;
  setSocket(&p->audio, audio, audioFraming);
  setSocket(&p->video, video, videoFraming);
  return 0;
}

// Returns -4 when either socket is missing and -5 without a callback; both connections are
// required.
int32_t LegacyMedia_Start(LegacyMedia* p, int32_t multiFrame, int32_t audioCodec, int32_t audioPriority,
                          int32_t videoPriority) {
  if (!p) return -1;
  if (p->audio.socket.load() == win::INVALID_SOCKET || p->video.socket.load() == win::INVALID_SOCKET) return -4;
  if (!p->callback) return -5;
  // Cleared before the workers start, or the first to end would find the other's old flag and
  // report the end of both.
  p->videoEnded = p->audioEnded = false;
  // Plain fields that the worker reads while handling packets, so they change only while it is not
  // running.
  if (p->audio.state.load() == kIdle || p->audio.state.load() == kStopped) {
    p->audio.codec = audioCodec;
    p->audio.multiFrame = multiFrame;
  }
  startReceiver(&p->audio, audioPriority);
  startReceiver(&p->video, videoPriority);
  p->state = 2;
  return 0;
}

// Only asks: it returns without waiting, and the workers clean up on their own threads. Destroy
// does the waiting.
int32_t LegacyMedia_Stop(LegacyMedia* p) {
  if (!p) return -1;
  for (LegacyReceiver* r : {&p->video, &p->audio}) {
    int32_t st = kRunning;
    if (!r->state.compare_exchange_strong(st, kStopRequested)) {
      st = kPaused;
      r->state.compare_exchange_strong(st, kStopRequested);
    }
  }
  p->state = 4;
  return 0;
}

// Returns -3 unless a stop came first. A result of 0 does not prove that the memory was freed.
int32_t LegacyMedia_Destroy(LegacyMedia* p) {
  if (!p) return -1;
  if (p->state.load() != 4) return -3;
  const bool v = endReceiver(&p->video);
  const bool a = endReceiver(&p->audio);
  // A receiver that did not end keeps the pair (nothing is freed under it).
  if (v && a) delete p;
  return 0;
}

// Any kind other than 1 means audio. The count is payload bytes without headers, in 32 bits that
// wrap, and a reset does not clear it.
uint32_t LegacyMedia_GetByteCount(LegacyMedia* p, int32_t kind) {
  if (!p) return 0;
  LegacyReceiver* r = kind == 1 ? &p->video : &p->audio;
  Lock_Enter(r->lock);
  const uint32_t n = r->bytes;
  Lock_Leave(r->lock);
  return n;
}

int32_t LegacyMedia_GetState(LegacyMedia* p, int32_t kind) {
  if (!p) return -1;
  return (kind == 1 ? p->video : p->audio).state.load();
}

}  // namespace vorn::control
