// The QSP control connection: the object, its worker thread, its operations and the loss window.
#include <bit>
#include <cstdio>
#include <new>

#include "qsp_internal.h"
#include "vorn/engine/sync.h"
#include "win/winsock_select.h"

namespace vorn::control {

namespace {

constexpr int32_t kPollMs = 60;
constexpr int32_t kJoinMs = 3000;

bool stopOnly(void*) { return WorkerThread_StopRequested(); }
// During a pass the worker's waits also end once the connection is no longer started.
bool passAborted(void* user) {
  return WorkerThread_StopRequested() || !static_cast<QspControl*>(user)->started.load();
}

bool validChannel(int32_t ch) { return ch == 0 || ch == 1; }

// 1 readable, 0 time-out (or aborted), -1 failure.
int waitReadable(win::SOCKET s, int32_t ms) {
  win::fd_set set;
  win::FD_ZERO(&set);
  win::FD_SET(s, &set);
  // Splits milliseconds into seconds and microseconds: 60 becomes 0 and 60000, 1000 becomes 1 and
  // 0. Winsock ignores the first argument of select.
  const win::timeval tv{ms / 1000, (ms % 1000) * 1000L};
  const int r = win::select(0, &set, nullptr, nullptr, &tv);
  return r > 0 ? 1 : r == 0 ? 0 : -1;
}

enum class Received { kOk, kDropped, kEnd };

// A receive failure: the network down or a fault ends the worker (event 30), anything else
// drops the connection (event 28).
Received failed(QspControl* c, int error) {
  if (error == win::WSAENETDOWN || error == win::WSAEFAULT) {
    qsp::raise(c, QSP_EVENT_NET_DOWN, 0);
    return Received::kEnd;
  }
  if (c->started.load()) qsp::Drop(c, QSP_EVENT_FAILED);
  return Received::kDropped;
}

// Receives exactly n bytes; every byte refreshes the activity tick, a stall longer than the
// reply time-out drops the connection (event 26), the camera's close gives event 27.
Received receiveExact(QspControl* c, win::SOCKET s, uint8_t* p, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    // Checked before each receive, so that a Close or a stop request ends a half-read reply
    // without raising a further event.
    if (!c->started.load() || WorkerThread_StopRequested()) return Received::kDropped;
    const int r = win::recv(s, reinterpret_cast<char*>(p + got), static_cast<int>(n - got), 0);
    if (r > 0) {
      got += static_cast<uint32_t>(r);
      c->activityTick.store(qsp::now());
      continue;
    }
    if (r == 0) {
      if (c->started.load()) qsp::Drop(c, QSP_EVENT_CLOSED);
      return Received::kDropped;
    }
    const int error = win::WSAGetLastError();
    // On a non-blocking socket WSAEWOULDBLOCK just means that no data is there yet; it leads to
    // the time-out check and another short wait.
    if (error != win::WSAEWOULDBLOCK) return failed(c, error);
    const uint32_t last = c->activityTick.load();
    const uint32_t t = qsp::now();
    if (Tick_Diff(&last, &t) > c->replyTimeoutMs.load()) {
      if (c->started.load()) qsp::Drop(c, QSP_EVENT_TIMEOUT);
      return Received::kDropped;
    }
    // Waiting in slices of 60 ms lets the loop notice a stop or an expired time-out soon. A slice
    // that runs out is no failure; the loop goes round again.
    if (waitReadable(s, kPollMs) < 0) return failed(c, win::WSAGetLastError());
  }
  return Received::kOk;
}

// Runs on the worker. The public functions check the channel state when they queue a command, but
// it may have changed since, so the state is checked again here; of two queued opens the second
// finds a state other than 0 and does nothing.
void runCommand(QspControl* c, const qsp::Command& cmd) {
  const int32_t ch = cmd.channel;
  switch (cmd.op) {
    case 0:
      c->socket.store(win::INVALID_SOCKET);
      c->state[0].store(0);
      c->state[1].store(0);
      c->upValid = c->downValid = false;
      break;
    case 1:
      if (c->state[ch].load() != 0) break;
      // Remembers which channel was addressed last, because pass assigns the next reply to that
      // channel.
      c->lastChannel = ch;
      if (qsp::SendSetup(c, ch) != 0) {
        qsp::Drop(c, QSP_EVENT_FAILED);
        break;
      }
      c->state[ch].store(1);
      c->activityTick.store(qsp::now());
      break;
    case 2:
      if (c->state[ch].load() != 4) break;
      c->lastChannel = ch;
      // The state changes before the request goes out, so CloseChannel already sees 5 and does not
      // queue a second stop.
      c->state[ch].store(5);
      if (qsp::SendStreamRequest(c, ch, "STOP_STREAM ") != 0) {
        qsp::Drop(c, QSP_EVENT_FAILED);
        break;
      }
      c->activityTick.store(qsp::now());
      break;
    case 3: {
      const int32_t s = c->state[ch].load();
      if (s != 0 && s != 5) {
        c->lastChannel = ch;
        c->state[ch].store(0);
        if (qsp::SendStreamRequest(c, ch, "CLOSE_STREAM ") != 0) qsp::Drop(c, QSP_EVENT_FAILED);
      }
      c->activityTick.store(qsp::now());
      break;
    }
    case 4:
      if (c->state[ch].load() == 7) qsp::StartStep(c, ch);
      break;
    default: break;
  }
}

// One turn of the worker loop. False when the worker ends.
bool pass(QspControl* c) {
  qsp::Command cmd{};
  // Waiting here for up to 60 ms also paces the loop when there is nothing to do. At most one
  // command and one reply are handled in a pass.
  if (qsp::Queue_Take(c->queue, cmd, kPollMs) == 0) runCommand(c, cmd);
  const win::SOCKET s = c->socket.load();
  if (s != win::INVALID_SOCKET && c->started.load()) {
    const int w = waitReadable(s, kPollMs);
    if (w > 0) {
      uint8_t prefix[2];
      Received r = receiveExact(c, s, prefix, 2);
      if (r == Received::kEnd) return false;
      if (r == Received::kOk) {
        // A reply starts with its length in two bytes, high byte first: 0x01 0x2C means 300 bytes
        // follow.
        const uint32_t length = (uint32_t{prefix[0]} << 8) | prefix[1];
        // The length must stay below the size of the area, because a terminating zero is written
        // after the text. A longer reply is not skipped but drops the connection, as the stream
        // could not be followed past it.
        if (length >= qsp::kReceiveArea) {
          if (c->started.load()) qsp::Drop(c, QSP_EVENT_STATUS, 0);
        } else {
          r = receiveExact(c, s, c->receiveArea, length);
          if (r == Received::kEnd) return false;
          if (r == Received::kOk) {
            c->receiveArea[length] = 0;
            c->replyChannel = c->lastChannel;
            if (qsp::ParseReply(c, reinterpret_cast<const char*>(c->receiveArea)) && c->replyStatus != qsp::kNoStatus)
              qsp::HandleReply(c);
          }
        }
      }
    } else if (w < 0 && c->started.load()) {
      qsp::Drop(c, QSP_EVENT_FAILED);
    }
  }
  if (c->started.load()) qsp::KeepAliveStep(c, qsp::now());
  // In states 0 and 4 no reply is awaited, so silence there is no time-out. In other states a
  // channel waits for the camera, and activityTick tells how long nothing has happened.
  const auto waiting = [](int32_t st) { return st != 0 && st != 4; };
  const uint32_t last = c->activityTick.load();
  const uint32_t t = qsp::now();
  if ((waiting(c->state[0].load()) || waiting(c->state[1].load())) && Tick_Diff(&last, &t) > c->replyTimeoutMs.load() &&
      c->started.load())
    qsp::Drop(c, QSP_EVENT_TIMEOUT);
  return true;
}

// Waits at the gate while the connection is idle and runs one pass per turn while it is started.
// The mutex is held for a single pass at a time, which gives QspControl_Close its chance to get
// in.
int32_t workerMain(void* user) {
  auto* c = static_cast<QspControl*>(user);
  for (;;) {
    vorn::setWaitAbort(stopOnly, nullptr);
    Event_Wait(c->gate, -1);
    if (Event_Wait(c->stop, 0) == 0 || WorkerThread_StopRequested()) break;
    // The gate stays taken while the connection is not started.
    if (!c->started.load()) continue;
    // The wait above took the gate, so it is set again to let the next turn through. Without this
    // the worker would make one pass and then sleep.
    Event_Set(c->gate);
    vorn::setWaitAbort(passAborted, c);
    std::lock_guard<std::recursive_mutex> g(c->passMutex);
    if (!pass(c)) {
      vorn::setWaitAbort(nullptr, nullptr);
      return 0;
    }
  }
  vorn::setWaitAbort(nullptr, nullptr);
  qsp::raise(c, QSP_EVENT_THREAD_END, 0);
  return 0;
}

// The worker must have ended or not been started, since it uses the events and the control itself.
void freeControl(QspControl* c) {
  for (win::SOCKET& s : c->udp)
    if (s != win::INVALID_SOCKET) win::closesocket(s);
  Event_Close(c->gate);
  Event_Close(c->stop);
  delete c;
}

}  // namespace

int32_t QspControl_Create(QspControl** out, const QspControlDesc* desc) {
  if (!out || !desc) return QSP_E_PARAMS;
  // The lowest and third bytes must be 0 and the second at most 8: 0x0800 passes, 0x0801 and
  // 0x0900 do not.
  if ((desc->version & 0xFFu) != 0 || ((desc->version >> 16) & 0xFFu) != 0 || ((desc->version >> 8) & 0xFFu) > 8)
    return QSP_E_VERSION;
  if (!desc->onEvent) return QSP_E_PARAMS;
  auto* c = new (std::nothrow) QspControl;
  if (!c) return QSP_E_MEMORY;
  c->user = desc->user;
  c->onEvent = desc->onEvent;
  if ((desc->flags & 1u) && desc->stackSize) c->stackSize = desc->stackSize;
  if (Event_Create(&c->gate, 0) != 0 || Event_Create(&c->stop, 0) != 0) {
    freeControl(c);
    return QSP_E_EVENT;
  }
  const WorkerThreadDesc wd{c->stackSize, c, c->priority, workerMain};
  if (WorkerThread_Create(&c->thread, &wd) != 0) {
    c->thread = nullptr;
    freeControl(c);
    return QSP_E_THREAD_RECORD;
  }
  // The worker receives the control as its argument, so the fields it needs are filled in before
  // it starts. A failure from here on has to release the thread record as well as the control.
  if (WorkerThread_Start(c->thread) != 0) {
    WorkerThread_Destroy(&c->thread);
    freeControl(c);
    return QSP_E_THREAD_START;
  }
  *out = c;
  return 0;
}

int32_t QspControl_Destroy(QspControl** control) {
  if (!control || !*control) return QSP_E_PARAMS;
  QspControl* c = *control;
  *control = nullptr;
  // Stop is set before the gate, so that a worker woken by the gate finds it. The other way round,
  // an idle worker could pass the gate, see no stop and go back to waiting.
  Event_Set(c->stop);
  Event_Set(c->gate);
  WorkerThread_RequestStop(c->thread);  // its waits end at once
  if (WorkerThread_Join(c->thread, kJoinMs, nullptr) == -1) WorkerThread_Stop(c->thread);
  // Must be read before WorkerThread_Destroy takes the record. A worker that is still running
  // keeps using the control, so in that case the control is leaked on purpose instead of freed.
  const bool leftRunning = c->thread->detached;
  WorkerThread_Destroy(&c->thread);
  if (leftRunning) {
    std::fprintf(stderr, "[QspControl] the worker did not end; its control is left to it\n");
    return 0;
  }
  const win::SOCKET s = c->socket.exchange(win::INVALID_SOCKET);
  if (s != win::INVALID_SOCKET) win::closesocket(s);
  freeControl(c);
  return 0;
}

// Applies just the parts named in mask, in this order. The channel part comes last and can still
// be refused, in which case the earlier parts stay applied.
int32_t QspControl_SetOptions(QspControl* c, const QspOptions* o) {
  if (!c || !o) return QSP_E_PARAMS;
  if (o->mask & QSP_OPT_SERVER) c->serverAddress = o->serverAddress;
  if (o->mask & QSP_OPT_TIMEOUT) c->replyTimeoutMs.store(o->replyTimeoutMs);
  if (o->mask & QSP_OPT_PRIORITY) {
    c->priority = o->priority > 255 ? 255 : o->priority;
    WorkerThread_SetPriority(c->thread, c->priority);
  }
  if (o->mask & QSP_OPT_FURTHER)
    for (int i = 0; i < 3; ++i) c->further[i] = o->further[i];
  if (o->mask & QSP_OPT_CHANNEL) {
    auto copy = [c](int index, const CodecEntry* list, uint32_t n) {
      // Each list holds three entries; a longer one is cut, not refused. List 0 is audio for
      // direction 1, lists 1 and 2 are audio and video for direction 0.
      n = n > 3 ? 3 : n;
      for (uint32_t i = 0; i < n; ++i) c->lists[index][i] = list[i];
      c->listLength[index] = n;
    };
    const bool audio = o->audioList && o->audioCount >= 1;
    const bool video = o->videoList && o->videoCount >= 1;
    if (o->direction == 1) {
      if (!audio) return QSP_E_PARAMS;
      copy(0, o->audioList, o->audioCount);
      c->upTransport = o->transport;
      c->upValid = true;
      c->upFlag = 1;
    } else if (o->direction == 0) {
      // A channelSet of 1 needs an audio list, 2 a video list and 3 both. The check comes before
      // the copying, so a refused call leaves the lists as they were.
      if (((o->channelSet == 1 || o->channelSet == 3) && !audio) || ((o->channelSet == 2 || o->channelSet == 3) && !video))
        return QSP_E_PARAMS;
      if (audio) copy(1, o->audioList, o->audioCount);
      if (video) copy(2, o->videoList, o->videoCount);
      c->downTransport = o->transport;
      c->downSet = o->channelSet;
      c->downValid = true;
    } else {
      return QSP_E_PARAMS;
    }
  }
  return 0;
}

int32_t QspControl_Start(QspControl* c, win::SOCKET socket, int32_t sessionId) {
  if (!c) return QSP_E_PARAMS;
  if (c->started.load()) return QSP_E_BUSY;
  c->socket.store(socket);
  c->sessionId = sessionId;
  c->keepAliveTick = qsp::now();
  c->activityTick.store(qsp::now());
  // Set after the socket and the ticks, so that the worker does not begin with old values, and
  // before the gate, because a worker that passes the gate unstarted goes back to sleep.
  c->started.store(true);
  Event_Set(c->gate);
  return 0;
}

// Channel 0 uses the settings for direction 0 and channel 1 those for direction 1. A result of 0
// means that the opening is queued; the request itself is sent by the worker.
int32_t QspControl_OpenChannel(QspControl* c, int32_t ch) {
  if (!c || !validChannel(ch)) return QSP_E_PARAMS;
  if (c->socket.load() == win::INVALID_SOCKET) return QSP_E_NO_SOCKET;
  if (ch == 0 && c->downTransport == 2 && c->serverAddress == 0) return QSP_E_NO_SERVER;
  if (c->state[ch].load() != 0) return QSP_E_BUSY;
  if (!(ch == 0 ? c->downValid : c->upValid)) return QSP_E_NOT_SET;
  return qsp::Queue_Put(c->queue, {1, ch});
}

int32_t QspControl_CloseChannel(QspControl* c, int32_t ch) {
  if (!c || !validChannel(ch)) return QSP_E_PARAMS;
  // A channel in state 4 is asked to stop with command 2, and one in state 5 is already stopping.
  // Other states except 0 are broken off with command 3.
  switch (c->state[ch].load()) {
    case 0: return QSP_W_IDLE_CHANNEL;
    case 4: return qsp::Queue_Put(c->queue, {2, ch});
    case 5: return 0;
    default: return qsp::Queue_Put(c->queue, {3, ch});
  }
}

int32_t QspControl_ChannelSocket(QspControl* c, int32_t ch, win::SOCKET socket) {
  if (!c || !validChannel(ch)) return -1;
  const int32_t s = c->state[ch].load();
  if (s == 2) {
    c->channelSocket.store(socket);
    return 0;
  }
  // In state 7 the worker is waiting for this socket, so command 4 makes it go on. In state 2
  // storing the socket is enough.
  if (s == 7) {
    c->channelSocket.store(socket);
    return qsp::Queue_Put(c->queue, {4, ch});
  }
  return -1;
}

int32_t QspControl_SendRequest(QspControl* c, int32_t kind) {
  if (!c) return QSP_E_PARAMS;
  if (kind < 0 || kind > 4) return QSP_E_KIND;
  if (c->socket.load() == win::INVALID_SOCKET) return QSP_E_NO_SOCKET;
  static const char* const kNames[] = {nullptr, "STOP_ALERT_MSG ", "FORCE_INTRA ", "GET_LOCATION ", "PACKET_LOSS "};
  // Kind 0 has a sender of its own, so the null at the head of the table is not read.
  return kind == 0 ? qsp::SendAlertStart(c) : qsp::SendOneLine(c, kNames[kind]);
}

int32_t QspControl_Close(QspControl* c) {
  if (!c) return QSP_E_PARAMS;
  // The exchange lets one caller through when several close at once; the others get the warning.
  // Clearing the flag also makes passAborted true, which ends the worker's waits.
  if (!c->started.exchange(false)) return QSP_W_NOT_STARTED;
  Event_Wait(c->gate, 0);
  // The worker's current pass ends at once now; the sockets are not closed under it.
  std::lock_guard<std::recursive_mutex> pass(c->passMutex);
  // Taken after passMutex, so that the worker is out of its pass and no other sender is at work
  // when the sockets go. Both mutexes are recursive, so a call made from within the worker's own
  // pass does not block itself.
  std::lock_guard<std::recursive_mutex> send(c->sendMutex);
  qsp::SendOneLine(c, "CLOSE ");
  const win::SOCKET s = c->socket.exchange(win::INVALID_SOCKET);
  if (s != win::INVALID_SOCKET) {
    if (win::shutdown(s, win::SD_BOTH) == 0) {
      // After the shutdown, gives the camera up to three waits of one second to finish. Arriving
      // data is read and thrown away; the end of the stream or an error ends the loop early.
      for (int turn = 0; turn < 3; ++turn) {
        if (waitReadable(s, 1000) <= 0) continue;
        char buf[4];
        if (win::recv(s, buf, sizeof buf, 0) <= 0) break;
      }
    }
  }
  const win::SOCKET cs = c->channelSocket.exchange(win::INVALID_SOCKET);
  if (cs != win::INVALID_SOCKET) win::closesocket(cs);
  if (s != win::INVALID_SOCKET) win::closesocket(s);
  c->state[0].store(0);
  c->state[1].store(0);
  return 0;
}

int32_t QspControl_GetUdpPorts(QspControl* c, uint16_t* audioPort, uint16_t* videoPort) {
  if (!c) return QSP_E_PARAMS;
  if (audioPort) *audioPort = c->cameraPort[0];
  if (videoPort) *videoPort = c->cameraPort[1];
  return 0;
}

// Keeps a window of 32 packets in which bit i of lossMask stands for sequence lossBase + i. A
// packet counts as lost once the window has moved past its empty bit, so late packets inside the
// window are still accepted.
int32_t QspControl_CountPacket(QspControl* c, uint16_t sequence) {
  if (!c) return QSP_E_PARAMS;
  std::lock_guard<std::mutex> g(c->lossMutex);
  if (c->lossFirst) {
    c->lossMask = 1;
    c->lossBase = sequence;
    c->lossLastReport = sequence;
    c->lossCount = 0;
    c->lossFirst = false;
    return 0;
  }
  // Modulo 2^16: a wrap past 65535 moves the window on; a packet behind the base is ignored.
  const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(sequence - c->lossBase));
  if (d < 0) return 0;
  if (d < 32) {
    c->lossMask |= 1u << d;
  } else if (d < 64) {
    // Moves the window just far enough for the packet to take the top bit. For d 40 it moves by 9,
    // counting the empty bits that fall out, and 40 - 9 = 31 is the bit set below.
    const int32_t s = d - 31;
    c->lossBase = static_cast<uint16_t>(c->lossBase + s);
    for (int32_t i = 0; i < s; ++i) {
      if (!(c->lossMask & 1u)) ++c->lossCount;
      c->lossMask >>= 1;
    }
    c->lossMask |= 1u << 31;
  } else {
    // The packet is too far ahead to keep any of the window. For d 70 with 30 bits set, 38 packets
    // between window and packet and 2 gaps inside it are lost, 40 together.
    c->lossCount += static_cast<uint32_t>(d - 32) + static_cast<uint32_t>(32 - std::popcount(c->lossMask));
    c->lossBase = sequence;
    c->lossMask = 1;
  }
  return 0;
}

int32_t QspControl_SetAlertOptions(QspControl* c, uint32_t flags, uint32_t inputMask, uint32_t windowMask) {
  if (!c) return QSP_E_PARAMS;
  // The three values are changed under the send lock, so that a sender holding it does not see a
  // mixture of old and new ones.
  std::lock_guard<std::recursive_mutex> g(c->sendMutex);
  c->alertFlags = flags & 7u;
  c->inputMask = inputMask & 0xFu;
  c->windowMask = windowMask & 0xFu;
  return 0;
}

int32_t QspControl_ChannelState(QspControl* c, int32_t ch) {
  return c && validChannel(ch) ? c->state[ch].load() : -1;
}

QspLossWindow QspControl_GetLossWindow(QspControl* c) {
  // The lock makes the four values belong together even while packets are being counted. The
  // caller must pass a control, as null is not checked for here.
  std::lock_guard<std::mutex> g(c->lossMutex);
  return {c->lossBase, c->lossLastReport, c->lossCount, c->lossMask};
}

bool QspControl_IsStarted(QspControl* c) { return c && c->started.load(); }

}  // namespace vorn::control
