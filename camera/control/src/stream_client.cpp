// The stream client: creation and the two delivery threads, sessions and their parameters,
// the session's reactions to connection events (status reports and reconnection).
#include "vorn/control/stream_client.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "stream_client_internal.h"
#include "util.h"

namespace vorn::control {

namespace {

constexpr int32_t kNullHandle = static_cast<int32_t>(0x80000001);
constexpr int32_t kNoMemory = static_cast<int32_t>(0x80000002);
constexpr int32_t kBadArgument = static_cast<int32_t>(0x80000003);
constexpr int32_t kVersion = static_cast<int32_t>(0x80000005);

// The lowest byte must be 3, the next 0 or 1 and the third 0, while the top byte is ignored. So
// 0x0103 passes and 0x0203 is refused.
bool versionOk(uint32_t v) { return (v & 0xFFu) == 3 && ((v >> 8) & 0xFFu) <= 1 && ((v >> 16) & 0xFFu) == 0; }

using detail::copyText;

// A session without a status callback answers 0, which the event handler takes as consent to a
// fallback.
int32_t report(StreamSession* s, int32_t type, intptr_t info = 0, intptr_t value = 0) {
  return s->status ? s->status(s->statusUser, type, info, value) : 0;
}

// Builds the connection parameters from the stored session parameters and hands them over.
int32_t handParams(StreamSession* s) {
  StreamClient* client = s->client;
  SessionParams& p = s->params;
  // The model, class, codec bits and port of the session are overwritten before the checks that
  // can refuse the set. StreamClient_SetSessionParams saves them beforehand for that reason.
  DeviceProfile profile{};
  const int32_t deviceClass = DeviceProfile_Read(p.model, &profile);
  copyText(s->model, p.model, sizeof s->model);
  s->deviceClass = deviceClass;
  s->audioBits = profile.audioBits;
  s->videoBits = profile.videoBits;
  s->port = (p.options & 0x08u) && p.port ? p.port : 80;
  int32_t transport, mediaType;
  if (p.options & 0x10u) {
    transport = p.transport;
    mediaType = p.mediaType;
  } else {
    transport = static_cast<int32_t>(profile.transport);
    mediaType = static_cast<int32_t>(profile.mediaType);
    // The profile's transport is stored back because the video-only fallback later sets option
    // 0x10 and changes only the media type. The next call then takes the transport from these
    // parameters, so it must already be there.
    p.transport = transport;
  }
  // A codec is offered only if the client, the device profile and the caller all have its bit.
  // With client 0x7, profile 0x6 and caller 0x5, only 0x4 remains. An empty video offer refuses
  // the set, an empty audio offer does not.
  const uint32_t videoBits = (p.options & 0x20u) ? (p.videoCodecs & 0x7u) : profile.videoBits;
  s->videoCount = Codec_BuildOffer(client->videoOrder, nullptr, client->codecMask & profile.videoBits & videoBits,
                                   s->videoOffer);
  if (s->videoCount == 0) return kBadArgument;
  const uint32_t audioBits = (p.options & 0x40u) ? (p.audioCodecs & 0x700u) : profile.audioBits;
  s->audioCount = Codec_BuildOffer(client->audioOrder, nullptr, client->codecMask & profile.audioBits & audioBits,
                                   s->audioOffer);
  if (transport == 1) return SESSION_E_TRANSPORT;
  ConnectionParams cp{};
  cp.host = p.host;
  cp.port = s->port;
  cp.user = p.user;
  cp.password = p.password;
  cp.pagePath = "/main.html";
  cp.controlPath = profile.controlPath;
  cp.downstreamPath = profile.downstreamPath;
  cp.upstreamPath = profile.upstreamPath;
  cp.extra = "";
  cp.deviceClass = deviceClass;
  cp.transport = transport;
  cp.mediaType = mediaType;
  cp.audioCount = s->audioCount;
  cp.videoCount = s->videoCount;
  cp.audioOffer = s->audioOffer;
  cp.videoOffer = s->videoOffer;
  // Cleared on each call, so that an upstream offer from earlier parameters does not survive a
  // change of device class or options.
  s->upstreamCount = 0;
  if (deviceClass == 4 && (p.options & 0x2000u)) {
    s->upstreamOffer[0] = CodecEntry{p.upstreamCodec, 0, 0, 0};
    s->upstreamCount = 1;
    cp.upstreamOffer = s->upstreamOffer;
    cp.upstreamCount = 1;
    cp.talkPull = Talk_Pull;
    cp.talkRelease = Talk_Release;
    cp.talkUser = s;
  }
  cp.onEvent = Session_OnConnectionEvent;
  cp.eventUser = s;
  cp.getReceiveBuffer = Session_GetReceiveBuffer;
  cp.deliverReceived = Session_DeliverReceived;
  cp.receiveUser = s;
  const int32_t r = Connection_SetParams(client->manager, s->connection, &cp);
  if (r == CONN_E_STATE) return SESSION_E_BUSY;
  if (r != 0) return -1;
  // These three change only once the connection has accepted the parameters, so the restore in
  // StreamClient_SetSessionParams need not cover them.
  copyText(s->videoSize, profile.videoSize, sizeof s->videoSize);
  s->transport = transport;
  s->mediaType = mediaType;
  return 0;
}

// Marks the delivery threads. The event handler reads it to choose between emptying the packet
// queues itself and waiting for these threads to do so; a delivery thread that waited would be
// waiting for its own work.
thread_local bool tlClientThread = false;

int32_t startSession(StreamSession* s, bool reconnect);

// Context 0 delivers video and also carries out the reconnect steps; context 1 only delivers
// audio. Keeping the steps on one thread means no two threads stop or start a session for the same
// state.
template <int kContext>
int32_t deliveryThread(void* user) {
  auto* c = static_cast<StreamClient*>(user);
  tlClientThread = true;
  TransportEvent* stop = kContext == 0 ? c->controlStop : c->audioStop;
  uint32_t passes = 0;
  for (;;) {
    if (Event_Wait(stop, 0) == 0 || WorkerThread_StopRequested()) return 0;
    for (uint32_t i = 0; i < c->slotCount; ++i) {
      if (Event_Wait(stop, 0) == 0 || WorkerThread_StopRequested()) return 0;
      // Held for the whole work on a slot. StreamClient_DestroySession clears the slot under this
      // lock before it frees anything, so a session found here stays alive until the lock is left.
      Lock_Enter(c->lock);
      StreamSession* s = c->slots[i];
      if (s) {
        const int32_t state = s->reconnect.load();
        if (kContext == 0 && (state == 1 || state == 10)) {
          // The state moves on before the stop, because connection event 18 looks for 2 to go on
          // to 3 and a restart. From 11 the same event ends the session with a report instead.
          s->reconnect = state == 1 ? 2 : 11;
          StreamClient_StopSession(s);
        } else if (kContext == 0 && state == 3) {
          // State 3 means the old connection has ended. The parameters are built anew because a
          // fallback may have changed them, and startSession then moves the state to 4. If they
          // are refused, the state returns to 0 and no start follows.
          if (handParams(s) == 0) startSession(s, true);
          else s->reconnect = 0;
        } else if (s->media) {
          Session_Pump(s->media, kContext);
        }
      }
      Lock_Leave(c->lock);
    }
    // The processor is given up for a moment every eighth pass.
    if (++passes % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The sender goes first because its callbacks work on this session's blocks, then the queues that
// refer to the blocks, and the blocks last. Sessions without talk-back have null entries, which
// are skipped.
void freeTalk(StreamSession* s) {
  if (s->sender) TalkSender_Destroy(&s->sender);
  Queue_Destroy(&s->talkFull);
  Queue_Destroy(&s->talkFree);
  for (MediaBuffer*& b : s->talkBlocks)
    if (b) Block_Destroy(&b);
}

}  // namespace

int32_t StreamClient_GetVersion(int32_t* major, int32_t* minor, int32_t* revision, int32_t* tag) {
  if (major) *major = 3;
  if (minor) *minor = 1;
  if (revision) *revision = 0;
  if (tag) *tag = 4;
  return 0;
}

int32_t StreamClient_Create(StreamClient** out, uint32_t sessions, StreamStatusCallback status,
                            MediaFrameCallback frame, uint32_t codecMask, uint32_t optionFlags, uint32_t version) {
  if (!out) return kNullHandle;
  *out = nullptr;
  if (!versionOk(version)) return kVersion;
  ConnectionManager* manager = nullptr;
  const ConnectionManagerDesc md{kConnectionManagerVersion, 2 * sessions};
  if (ConnectionManager_Create(&manager, &md) != 0) return -1;
  ConnectionOptions o{};
  o.mask = (optionFlags & 0x40u) ? 0x21Fu : 0x1Fu;
  o.qspPriority = 120;
  o.mediaPriority = 200;
  o.httpPriority = 180;
  o.qspTimeoutS = 25;
  o.mediaIdleS = 30;
  ConnectionManager_SetOptions(manager, &o);
  // The braces set every pointer to null, which lets the clean-up below tell what has been made so
  // far.
  auto* c = new (std::nothrow) StreamClient{};
  if (!c) {
    ConnectionManager_Destroy(&manager);
    return kNoMemory;
  }
  c->manager = manager;
  c->status = status;
  c->frame = frame;
  c->slotCount = sessions;
  // The trailing parentheses clear the slots. A null entry means free, both to the delivery
  // threads and to StreamClient_CreateSession.
  c->slots = new (std::nothrow) StreamSession*[sessions ? sessions : 1]();
  // Each code is a single bit, matching the masks in handParams: 1, 2 and 4 make up 0x7, and 256,
  // 512 and 1024 make up 0x700. Their sequence here is the order passed on when an offer is built.
  const uint32_t video[5] = {1, 4, 2, 0, 0}, audio[5] = {256, 512, 1024, 0, 0};
  std::memcpy(c->videoOrder, video, sizeof video);
  std::memcpy(c->audioOrder, audio, sizeof audio);
  c->codecMask = codecMask;
  c->optionFlags = optionFlags;
  // Undoes a partial creation: threads first, since they use the events, the lock and the slots.
  // The result is kNoMemory whichever step failed.
  auto fail = [&] {
    if (c->controlThread) WorkerThread_Destroy(&c->controlThread);
    if (c->audioThread) WorkerThread_Destroy(&c->audioThread);
    if (c->audioStop) Event_Close(c->audioStop);
    if (c->controlStop) Event_Close(c->controlStop);
    if (c->lock) Lock_Delete(&c->lock);
    delete[] c->slots;
    ConnectionManager_Destroy(&c->manager);
    delete c;
    return kNoMemory;
  };
  // These must all exist before a thread starts, as deliveryThread uses its stop event, the slots
  // and the lock from its first pass on.
  if (!c->slots || Event_Create(&c->audioStop, 0) != 0 || Event_Create(&c->controlStop, 0) != 0 ||
      Lock_Create(&c->lock) != 0)
    return fail();
  const WorkerThreadDesc audioDesc{0, c, 128, deliveryThread<1>};
  const WorkerThreadDesc controlDesc{0, c, 128, deliveryThread<0>};
  if (WorkerThread_Create(&c->audioThread, &audioDesc) != 0 || WorkerThread_Start(c->audioThread) != 0 ||
      WorkerThread_Create(&c->controlThread, &controlDesc) != 0 || WorkerThread_Start(c->controlThread) != 0)
    return fail();
  WorkerThread_SetPriority(c->controlThread, 160);  // above normal
  *out = c;
  return 0;
}

// The sessions in the slots are not deleted here. StreamClient_DestroySession needs the client's
// lock and manager, so the caller has to destroy its sessions before the client.
int32_t StreamClient_Destroy(StreamClient** client) {
  if (!client || !*client) return kNullHandle;
  StreamClient* c = *client;
  // Set before the threads go: from here on an event 18 on any thread empties the packet queues
  // itself, as the delivery threads may no longer be there to do it.
  c->stopping = true;
  // The threads stop first, so that none is inside a connection that goes with the manager.
  // Cooperative stop: a thread that does not end in 500 ms is left running with the client.
  bool leftRunning = false;
  for (WorkerThread** t : {&c->audioThread, &c->controlThread}) {
    Event_Set(*t == c->audioThread ? c->audioStop : c->controlStop);
    WorkerThread_Stop(*t);
    // Has to be read before the next line, which destroys the thread record.
    leftRunning = leftRunning || (*t)->detached;
    WorkerThread_Destroy(t);
  }
  ConnectionManager_Destroy(&c->manager);
  *client = nullptr;
  // A thread still running may yet touch its stop event, the lock and the slots, so these and the
  // client are left allocated. The caller still gets 0 and a null handle.
  if (leftRunning) return 0;
  Event_Close(c->audioStop);
  Event_Close(c->controlStop);
  Lock_Delete(&c->lock);
  delete[] c->slots;
  delete c;
  return 0;
}

int32_t StreamClient_CreateSession(StreamClient* c, StreamSession** out) {
  if (!c || !out) return kNullHandle;
  *out = nullptr;
  CameraConnection* connection = Connection_Create(c->manager);
  if (!connection) return -1;
  auto* s = new (std::nothrow) StreamSession{};
  Credentials* credentials = new (std::nothrow) Credentials{};
  // Both allocations are tested together; deleting the one that is null does nothing.
  if (!s || !credentials) {
    delete s;
    delete credentials;
    Connection_Delete(c->manager, connection);
    return kNoMemory;
  }
  s->connection = connection;
  s->client = c;
  s->credentials = credentials;
  std::strcpy(s->videoSize, "2");
  std::strcpy(s->language, "EN");
  s->flags[0] = s->flags[1] = 1;
  s->status = c->status;
  s->frame = c->frame;
  s->connectionResult = -1;
  // The session is entered only when its fields are filled in, because a delivery thread may pick
  // it up as soon as the lock is left. Its media is still null then, so there is nothing to pump
  // until parameters are set.
  Lock_Enter(c->lock);
  uint32_t i = 0;
  while (i < c->slotCount && c->slots[i]) ++i;
  if (i < c->slotCount) {
    c->slots[i] = s;
    s->slot = i;
  }
  Lock_Leave(c->lock);
  // Every slot was taken. The session was never visible to the threads and can be deleted without
  // the lock.
  if (i == c->slotCount) {
    Connection_Delete(c->manager, connection);
    delete credentials;
    delete s;
    return SESSION_E_NO_SLOT;
  }
  *out = s;
  return 0;
}

int32_t StreamClient_SetSessionParams(StreamSession* s, const SessionParams* given) {
  if (!s) return kNullHandle;
  if (!given) return kBadArgument;
  StreamClient* c = s->client;
  // Held to the end, so the delivery threads neither pump media that is being replaced nor
  // reconnect with half-written parameters.
  Lock_Enter(c->lock);
  // A refused set leaves the session as it was.
  const SessionParams before = s->params;
  const int32_t classBefore = s->deviceClass;
  const uint32_t audioBefore = s->audioBits, videoBefore = s->videoBits;
  const uint16_t portBefore = s->port;
  char modelBefore[sizeof s->model];
  std::memcpy(modelBefore, s->model, sizeof modelBefore);
  s->params = SessionParams{};
  s->params = *given;
  // The caller's arrays may be filled to the last byte. The terminators have to be in place before
  // handParams uses these fields as strings.
  s->params.model[sizeof s->params.model - 1] = 0;
  s->params.host[sizeof s->params.host - 1] = 0;
  s->params.user[sizeof s->params.user - 1] = 0;
  s->params.password[sizeof s->params.password - 1] = 0;
  const int32_t r = handParams(s);
  if (r != 0) {
    s->params = before;
    s->deviceClass = classBefore;
    s->audioBits = audioBefore;
    s->videoBits = videoBefore;
    s->port = portBefore;
    std::memcpy(s->model, modelBefore, sizeof modelBefore);
    Lock_Leave(c->lock);
    return r;
  }
  const SessionParams& p = s->params;
  // Each callback and each user pointer has its own option bit, and those without a bit keep their
  // earlier value. A caller that replaces a callback with 0x80 alone therefore still gets the old
  // user pointer.
  if (p.options & 0x80u) s->status = p.statusCallback;
  if (p.options & 0x100u) s->frame = p.frameCallback;
  if (p.options & 0x800u) s->talk = p.talkCallback;
  if (p.options & 0x200u) s->statusUser = p.statusUser;
  if (p.options & 0x400u) s->frameUser = p.frameUser;
  if (p.options & 0x1000u) s->talkUser = p.talkUser;
  int32_t result = 0;
  // From here on a failure returns kNoMemory, but the new parameters stay, since the connection
  // has already accepted them. The sender is made once and kept over later calls.
  if (s->deviceClass == 4) {
    if (!s->sender && TalkSender_Create(&s->sender, kTalkSenderVersion, Talk_GetBlock, s, Talk_SendBlock, s) != 0)
      result = kNoMemory;
    if (result == 0 && QueuePair_Setup(&s->talkFull, &s->talkFree, nullptr, 20, 20, 0, s->talkBlocks, false) != 0)
      result = kNoMemory;
  }
  SessionMedia* media = nullptr;
  if (result == 0 && SessionMedia_Create(&media, kStreamClientVersion) != 0) result = kNoMemory;
  if (result == 0) {
    // The old media goes only after the new one was created, so a failed creation leaves the
    // session with what it had. startSession later makes the receive queues where they are
    // missing.
    if (s->media) SessionMedia_Destroy(&s->media);
    media->repack = (p.options & 0x80000000u) ? 1 : 0;
    media->session = s;
    s->media = media;
    copyText(s->credentials->user, p.user, sizeof s->credentials->user);
    copyText(s->credentials->host, p.host, sizeof s->credentials->host);
    copyText(s->credentials->password, p.password, sizeof s->credentials->password);
  }
  Lock_Leave(c->lock);
  return result;
}

int32_t StreamClient_StartSession(StreamSession* s) { return startSession(s, false); }

namespace {

// A start by the caller allows each fallback once more; a reconnect keeps what was taken.
int32_t startSession(StreamSession* s, bool reconnect) {
  if (!s) return kNullHandle;
  if (!reconnect) s->fallbacks = 0;
  if (SessionMedia* m = s->media) {
    std::lock_guard<std::mutex> g(m->lock);
    for (ReceiveContext& ctx : m->context) ctx.pending = 0;
    // The receive queues exist before any receiver of the connection can ask them for a buffer;
    // the set-up refills them (and adds the UDP block queues).
    if (!m->context[0].full)
      QueuePair_Setup(&m->context[0].full, &m->context[0].free, nullptr, 20, 20, 20, m->videoBlocks, false);
    if (!m->context[1].full)
      QueuePair_Setup(&m->context[1].full, &m->context[1].free, nullptr, 10, 10, 10, m->audioBlocks, false);
    // The codec is filled in by event 5, so media that has not yet seen that event skips this.
    // After an earlier run the builder is reset before new packets can arrive.
    if (m->videoCodec && m->context[0].slots && m->context[0].slots->builder)
      FrameBuilder_Reset(m->context[0].slots->builder, static_cast<uint32_t>(m->types[0]));
    if (m->audioCodec && m->context[1].slots && m->context[1].slots->builder)
      FrameBuilder_Reset(m->context[1].slots->builder, static_cast<uint32_t>(m->types[1]));
  }
  // Cleared before the connection starts, since event 40 may store a result while Connection_Start
  // is still running.
  s->connectionResult = -1;
  s->flags[0] = s->flags[1] = 1;
  const int32_t r = Connection_Start(s->client->manager, s->connection);
  // Turns a reconnect from 3 into 4, also when the start failed. The test keeps a 0 that events 4
  // or 5 may have set during the start.
  if (s->reconnect.load() != 0) s->reconnect = 4;
  if (r == CONN_E_STATE) return SESSION_E_BUSY;
  if (r == CONN_E_NO_PARAMS) return SESSION_E_NO_PARAMS;
  return r == 0 ? 0 : -1;
}

// Takes the fallback of the given bit unless it was taken since the caller's start: a camera
// that refuses again ends the session instead of being asked again at once.
bool takeFallback(StreamSession* s, uint32_t bit) { return (s->fallbacks.fetch_or(bit) & bit) == 0; }

}  // namespace

int32_t StreamClient_StopSession(StreamSession* s) {
  if (!s) return kNullHandle;
  // Talk goes first, while the connection it sends over is still up. The control thread also comes
  // through here for a reconnect, and then holds the client's lock.
  StreamClient_StopTalk(s);
  return Connection_Stop(s->client->manager, s->connection);
}

int32_t StreamClient_DestroySession(StreamClient* c, StreamSession** session) {
  if (!c || !session || !*session) return kNullHandle;
  StreamSession* s = *session;
  Lock_Enter(c->lock);
  // Once the slot is empty and the lock is left, no delivery thread can reach the session. The
  // connection is deleted next because its callbacks carry the session as their user pointer; only
  // then do the talk queues, the media and the session go.
  if (s->slot < c->slotCount && c->slots[s->slot] == s) c->slots[s->slot] = nullptr;
  Lock_Leave(c->lock);
  s->talkRunning = 0;
  Connection_Delete(c->manager, s->connection);
  freeTalk(s);
  if (s->media) SessionMedia_Destroy(&s->media);
  delete s->credentials;
  delete s;
  *session = nullptr;
  return 0;
}

int32_t StreamClient_RequestIntra(StreamSession* s) {
  if (!s) return kNullHandle;
  const ConnectionCommand command{1, {0, 0, 0}};
  return Connection_Command(s->client->manager, s->connection, &command);
}

// Connection events of a session: status reports and the reconnect states.
int32_t Session_OnConnectionEvent(void* user, CameraConnection*, int32_t event, intptr_t info) {
  auto* s = static_cast<StreamSession*>(user);
  auto resetReconnect = [&] {
    if (s->reconnect.load() != 0) s->reconnect = 0;
  };
  switch (event) {
    case 0: return report(s, 8, info);
    case 4:
      resetReconnect();
      return report(s, 1);
    case 5: {
      const auto* m = reinterpret_cast<const ConnectionMedia*>(info);
      // The answer to the last event 16 decides here: with SESSION_W_NO_REPORT neither the set-up
      // nor a report takes place.
      if (s->lastAnswer5.load() == SESSION_W_NO_REPORT) return 0x30001;
      if (m->flags & 4u) return report(s, 17, info);
      s->reconnect = 0;
      SessionMedia* media = s->media;
      if (!media) return 0;
      media->audioCodec = (m->flags & 1u) ? m->audioCodec : 0;
      media->videoCodec = (m->flags & 2u) ? m->videoCodec : 0;
      media->transport = m->transport;
      // The receive side is set up before reports 0 and 2 go out, so a callback that reacts to
      // them finds it ready.
      SessionMedia_Setup(s);
      const ConnectionCommand where{2, {0, 0, 0}};
      Connection_Command(s->client->manager, s->connection, &where);
      SetupRecord record{};
      VideoSize_ForClass(s->deviceClass, s->videoSize, &record.width, &record.height);
      std::memcpy(record.language, s->language, 8);
      record.audioCodec = media->audioCodec;
      record.videoCodec = media->videoCodec;
      record.mediaType = s->mediaType.load();
      record.transport = m->transport;
      // The record lives on this stack, so the callback has to copy what it wants to keep. Its
      // answer is ignored; the one to report 2 is returned.
      report(s, 0, reinterpret_cast<intptr_t>(&record));
      return report(s, 2);
    }
    case 7: return report(s, 19);
    case 8:
    // The two events share one report and differ in its value: 8 gives 0 and 9 gives 1. Events 11
    // and 12 work the same way with report 4.
    case 9: return report(s, 3, event - 8);
    case 11:
    case 12: return report(s, 4, event - 11);
    // Unlike events 14, 19, 20 and 21, this one leaves the reconnect state alone.
    case 13: return report(s, 10, static_cast<intptr_t>(0x80060005));
    case 14:
      resetReconnect();
      return report(s, 10, static_cast<intptr_t>(0x80060006));
    case 19:
      resetReconnect();
      return report(s, 10, static_cast<intptr_t>(0x80060007));
    case 20:
      resetReconnect();
      return report(s, 10, static_cast<intptr_t>(0x80060008));
    case 21:
      resetReconnect();
      return report(s, 10, static_cast<intptr_t>(0x80000002));
    case 15: {
      // The report carries the transport used so far, so it has to come before the change, with
      // the new one as its last value.
      const int32_t r = report(s, 5, s->transport.load(), 1);
      s->transport = 1;
      return r;
    }
    case 16: {
      const int32_t r = report(s, 5, s->transport.load(), 0);
      // Kept for event 5, which reads it to decide whether to go on.
      s->lastAnswer5 = r;
      s->transport = 0;
      return r;
    }
    case 18: {
      Session_DrainFull(s, tlClientThread || s->client->stopping.load());
      int32_t expected = 2;
      // Only a stop made for a reconnect, state 2, moves on to 3, where the control thread
      // restarts the session and the caller hears nothing. In any other state, such as 11 or 0,
      // the end is final and is reported. The exchange is atomic because other threads change the
      // state too.
      if (s->reconnect.compare_exchange_strong(expected, 3)) return 0;
      s->reconnect = 0;
      return report(s, 11);
    }
    case 22: {
      const auto* v = reinterpret_cast<const PageValues*>(info);
      if (v->language[0]) copyText(s->language, v->language, sizeof s->language);
      // A reply without a size names none: the size name stays.
      if (v->videoSize[0]) copyText(s->videoSize, v->videoSize, sizeof s->videoSize);
      return 0;
    }
    case 24:
      if (info == 1) return report(s, 18);
      return 0;
    case 28:
    case 38: {
      // The channel is in the low byte and a further value in the next: 0x0301 with event 38 is
      // channel 1 and reports 3.
      const auto channel = static_cast<int32_t>(info & 0xFF);
      if (event == 38 && channel == 1) return report(s, 22, (info >> 8) & 0xFF);
      if (channel != 0) return 0;
      const int32_t which = event == 28 ? 0 : 1;
      if (s->mediaType.load() == 1) return report(s, 14, which);
      const int32_t r = report(s, 13, which);
      // Falls back to video only if the callback answers 0 and bit 1 was not yet taken. The first
      // time fetch_or returns 0 and the session reconnects; the second time it returns 1 and state
      // 10 ends it. A refusal by the callback does not use up the bit.
      if (r != 0 || !takeFallback(s, 1u)) {
        s->reconnect = 10;
      } else {
        s->params.mediaType = 2;
        s->params.options |= 0x10u;
        // Set last, since the control thread acts on state 1 as soon as it sees it and needs the
        // changed parameters by then.
        s->reconnect = 1;
      }
      return r;
    }
    case 31: {
      const int32_t r = report(s, 5, s->transport.load(), 0);
      if (r != 0 || !takeFallback(s, 2u)) {
        s->reconnect = 10;
      } else {
        s->params.transport = 0;
        // Option 0x10 makes handParams take both the transport and the media type from the
        // parameters. The current media type is copied so that only the transport changes.
        s->params.mediaType = s->mediaType.load();
        s->params.options |= 0x10u;
        s->reconnect = 1;
      }
      return r;
    }
    case 32: {
      const int32_t r = report(s, 10, static_cast<intptr_t>(0x80060006));
      // State 10 leads to a stop without a restart: the control thread sets 11, and event 18 then
      // clears it and reports the end.
      s->reconnect = 10;
      return r;
    }
    case 36: return report(s, 12, info);
    case 37: {
      const int32_t r = report(s, 10, static_cast<intptr_t>(0x80060009));
      s->reconnect = 10;
      return r;
    }
    case 39: return report(s, 15);
    case 40: {
      s->connectionResult = info;
      // The information is the address of the value, so the number is copied into the session
      // before it is reported.
      s->privilege = *reinterpret_cast<const int32_t*>(info);
      return report(s, 16, s->privilege);
    }
    case 41: return report(s, 21);
    default: return 0;
  }
}

StreamClient* StreamSession_Client(StreamSession* s) { return s ? s->client : nullptr; }
CameraConnection* StreamSession_Connection(StreamSession* s) { return s ? s->connection : nullptr; }
int32_t StreamSession_ReconnectState(StreamSession* s) { return s ? s->reconnect.load() : -1; }
int32_t StreamSession_MediaType(StreamSession* s) { return s ? s->mediaType.load() : -1; }
int32_t StreamSession_Transport(StreamSession* s) { return s ? s->transport.load() : -1; }
int32_t StreamSession_DeviceClass(StreamSession* s) { return s ? s->deviceClass : -1; }
// The text belongs to the session: event 22 can change it, and it is gone once the session is
// destroyed. A caller that keeps it needs a copy.
const char* StreamSession_VideoSize(StreamSession* s) { return s ? s->videoSize : ""; }
const char* StreamSession_Language(StreamSession* s) { return s ? s->language : ""; }
ConnectionManager* StreamClient_Manager(StreamClient* c) { return c ? c->manager : nullptr; }

}  // namespace vorn::control
