// Connections of kinds 1 to 4: the older cameras' control connection and media receivers, and
// the translation of their events into connection events.
#include <cstring>
#include <new>

#include "vorn/control/connection.h"
#include "vorn/control/legacy.h"

namespace vorn::control {

namespace {

LegacyControl* control(CameraConnection* c) { return static_cast<LegacyControl*>(c->olderControl); }
LegacyMedia* media(CameraConnection* c) { return static_cast<LegacyMedia*>(c->olderMedia); }

// The session's packet buffers lent to the receivers: a buffer record per packet.
int32_t onOlderMedia(void* owner, int32_t event, LegacyBuffer** buffer, void*) {
  // owner is the connection given to LegacyMedia_SetCallback in Connection_StartOlderMedia. Every
  // path returns 0, so a missing buffer shows only as a null *buffer.
  auto* c = static_cast<CameraConnection*>(owner);
  switch (event) {
    case LEGACY_MEDIA_GET_AUDIO:
    case LEGACY_MEDIA_GET_VIDEO: {
      *buffer = nullptr;
      MediaBuffer* b = nullptr;
      const int32_t kind = event == LEGACY_MEDIA_GET_AUDIO ? 1 : 2;
      // Kind 1 asks for an audio buffer, kind 2 for a video one. With no callback, a failing one
      // or no buffer, *buffer keeps the null set above.
      if (!c->getReceiveBuffer || c->getReceiveBuffer(c->receiveUser, kind, &b) != 0 || !b) return 0;
      auto* lb = new (std::nothrow) LegacyBuffer{};
      if (!lb) {
        b->data = nullptr;
        b->length = 0;
        c->deliverReceived(c->receiveUser, kind, b);
        return 0;
      }
      lb->memory = b->start;
      lb->capacity = b->capacity;
      // The tag carries the session's buffer through the receiver, so the delivery event can find
      // it again and fill in its data and length.
      lb->tag = b;
      *buffer = lb;
      return 0;
    }
    case LEGACY_MEDIA_AUDIO:
    case LEGACY_MEDIA_VIDEO: {
      LegacyBuffer* lb = buffer ? *buffer : nullptr;
      if (!lb) return 0;
      auto* b = static_cast<MediaBuffer*>(lb->tag);
      const int32_t kind = event == LEGACY_MEDIA_AUDIO ? 1 : 2;
      // An empty packet is delivered with null data and length 0, which still gives the session
      // its buffer back.
      b->data = lb->length ? lb->data : nullptr;
      b->length = lb->length;
      if (b->info) {
        b->info->sequence = lb->info.sequence;
        b->info->kind = static_cast<uint8_t>(kind);
        b->info->pieceTag = 0;
      }
      // The record made for the get event ends here. The caller's pointer is cleared too, so the
      // deleted record cannot be used again, while the MediaBuffer itself goes on to the session.
      delete lb;
      *buffer = nullptr;
      if (c->deliverReceived) c->deliverReceived(c->receiveUser, kind, b);
      return 0;
    }
    case LEGACY_MEDIA_AUDIO_LOST:
    case LEGACY_MEDIA_VIDEO_LOST:
      Connection_Raise(c, event == LEGACY_MEDIA_AUDIO_LOST ? 8 : 9, 0);
      Connection_CloseTransport(c);
      return 0;
    case LEGACY_MEDIA_AUDIO_LATE: Connection_Raise(c, 11, 0); return 0;
    case LEGACY_MEDIA_VIDEO_LATE: Connection_Raise(c, 12, 0); return 0;
    case LEGACY_MEDIA_ENDED:
      // One of the three flags Connection_CheckClosed waits for. The receivers' end alone does not
      // close the connection.
      c->olderMediaDone = 1;
      Connection_CheckClosed(c);
      return 0;
    default: return 0;
  }
}

}  // namespace

int32_t Connection_StartOlderProtocol(CameraConnection* c, uint32_t mask) {
  // The control object is created once and kept for later starts. Its callback is set only then,
  // while options and flags are renewed on each call.
  if (!c->olderControl) {
    c->olderControl = LegacyControl_Create();
    if (!c->olderControl) return -1;
    LegacyControl_SetCallback(control(c), c, Connection_OnOlderControl, 0);
  }
  LegacyControlOptions o{};
  o.mask = mask;
  o.host = c->host;
  o.port = c->port;
  o.sessionId = static_cast<uint32_t>(c->sessionId);
  // Downstream audio codecs start at codecBlock[3] and video codecs at codecBlock[6]. Each known
  // value adds a bit, so audio entries 256 and 512 together offer both G.722.1 and G.729; other
  // values add nothing.
  for (uint32_t i = 0; i < c->audioCount; ++i) {
    if (c->codecBlock[3 + i].codec == 256) o.audioCodecs |= LEGACY_AUDIO_G7221;
    if (c->codecBlock[3 + i].codec == 512) o.audioCodecs |= LEGACY_AUDIO_G729;
  }
  for (uint32_t i = 0; i < c->videoCount; ++i) {
    if (c->codecBlock[6 + i].codec == 4) o.videoCodecs |= LEGACY_VIDEO_MPEG4;
    if (c->codecBlock[6 + i].codec == 2) o.videoCodecs |= LEGACY_VIDEO_H263;
  }
  o.transport = c->transport == 2 ? LEGACY_TRANSPORT_UDP : c->transport == 1 ? LEGACY_TRANSPORT_TCP
                                                                             : LEGACY_TRANSPORT_HTTP;
  // The manager's timeout figure serves here as a number of tries for both connecting and replies,
  // whereas Connection_StartQsp turns the same figure into milliseconds.
  o.connectTries = o.replyTries = c->manager->qspTimeoutS;
  c->multiFrame = 0;
  c->movedToHttp = 0;
  LegacyControl_Reset(control(c));
  if (LegacyControl_SetOptions(control(c), &o) != 0) return -1;
  if (LegacyControl_Start(control(c), static_cast<int32_t>(c->manager->qspPriority)) != 0) return -1;
  // Cleared only after a successful start: with the flag clear, Connection_CheckClosed waits for
  // LEGACY_EVENT_ENDED, which a control that never started would not be expected to send.
  c->controlDone = 0;
  return 0;
}

int32_t Connection_StartOlderMedia(CameraConnection* c, const void* first, const void* second) {
  const auto* audio = static_cast<const LegacySocket*>(first);
  const auto* video = static_cast<const LegacySocket*>(second);
  if (!audio || !video) return -1;
  if (!c->olderMedia) {
    c->olderMedia = LegacyMedia_Create();
    if (!c->olderMedia) return -1;
    LegacyMedia_SetCallback(media(c), c, onOlderMedia, nullptr);
  }
  LegacyMedia_SetTimeout(media(c), c->manager->mediaIdleS * 1000);
  LegacyMedia_Reset(media(c));
  if (LegacyMedia_SetSockets(media(c), audio->socket, audio->kind, video->socket, video->kind) != 0) return -1;
  // Only the first audio entry decides. Without audio, or with any codec other than 256, the
  // receiver is started for G.729.
  const int32_t audioKind = c->audioCount && c->codecBlock[3].codec == 256 ? LEGACY_CODEC_G7221 : LEGACY_CODEC_G729;
  const auto priority = static_cast<int32_t>(c->manager->mediaPriority);
  // multiFrame is read at this moment, so LEGACY_EVENT_MULTI_FRAME has an effect only if it comes
  // before the sockets event that leads here.
  if (LegacyMedia_Start(media(c), c->multiFrame, audioKind, priority, priority) != 0) return -1;
  c->olderMediaDone = 0;
  c->state = CONN_CONNECTED;
  return 0;
}

void Connection_OnOlderControl(void* owner, int32_t event, intptr_t value1, intptr_t value2, intptr_t) {
  auto* c = static_cast<CameraConnection*>(owner);
  switch (event) {
    case LEGACY_EVENT_ENDED:
      c->controlDone = 1;
      // A stream moved to HTTP goes on without the control connection.
      if (c->movedToHttp.load() && c->state.load() != CONN_CLOSING) {
        Connection_CheckClosed(c);
        return;
      }
      if (c->state.load() != CONN_CLOSING) {
        // An end nobody asked for is reported as 7 before closing starts.
        // Connection_CloseTransport may already bring the state to CONN_IDLE; the check that
        // follows then finds it idle and does not raise 18 twice.
        Connection_Raise(c, 7, 0);
        Connection_CloseTransport(c);
      }
      Connection_CheckClosed(c);
      return;
    case LEGACY_EVENT_SOCKETS: {
      if (Connection_StartOlderMedia(c, reinterpret_cast<const void*>(value1), reinterpret_cast<const void*>(value2)) !=
          0) {
        Connection_Raise(c, 21, 0);
        return;
      }
      // The record lives on this stack frame, so its address is good only while Connection_Raise
      // runs. Its codecs come from the first entries, which LEGACY_EVENT_CODECS may have changed
      // before.
      ConnectionMedia md{3, c->transport, c->audioCount ? c->codecBlock[3].codec : 0,
                         c->videoCount ? c->codecBlock[6].codec : 0, 0, c->kind};
      md.flags |= c->olderTalk ? 4u : 0u;
      Connection_Raise(c, 5, reinterpret_cast<intptr_t>(&md));
      return;
    }
    case LEGACY_EVENT_MOVED_TO_HTTP: {
      // Set before anything else, so that the control's end no longer closes the connection and
      // kHttpOk does not announce the stream a second time.
      c->movedToHttp = 1;
      if (c->olderTalk)
        c->olderTalk = 0;
      else
        Connection_Raise(c, 3, 0);
      ConnectionMedia md{2, 0, 0, c->videoCount ? c->codecBlock[6].codec : 0, 0, c->kind};
      Connection_Raise(c, 5, reinterpret_cast<intptr_t>(&md));
      // The lock pairs with kHttpFinished in Connection_OnHttpEvent. Either the finish of the
      // earlier request sees this one busy and leaves httpDone alone, or it sets the flag first
      // and the line after the start clears it again.
      std::lock_guard<std::mutex> g(*c->closeLock);
      HttpRequest_SetTarget(c->request, nullptr, 0, nullptr, nullptr, c->controlPath, c->extra);
      if (HttpRequest_Start(c->request, 1) == 0) c->httpDone = 0;
      return;
    }
    case LEGACY_EVENT_MULTI_FRAME: c->multiFrame = 1; return;
    case LEGACY_EVENT_USE_TCP: Connection_Raise(c, 15, 0); return;
    case LEGACY_EVENT_DATA_REFUSED:
      Connection_Raise(c, 7, 0);
      Connection_CloseTransport(c);
      return;
    case LEGACY_EVENT_CODECS:
      // The answer overwrites the first entry of each list. With value1 = 1 and value2 = 0x30, bit
      // 0 gives audio codec 256 and bit 0x10 gives video codec 2; with both values 0 the result is
      // 512 and 4.
      if (c->audioCount) c->codecBlock[3].codec = (value1 & 1) ? 256 : 512;
      if (c->videoCount) c->codecBlock[6].codec = (value2 & 0x10) ? 2 : 4;
      return;
    case LEGACY_EVENT_CONNECT_FAILED: Connection_Raise(c, 19, 0); return;
    case LEGACY_EVENT_NO_REPLY: Connection_Raise(c, 20, 0); return;
    case LEGACY_EVENT_PORTS: {
      // Both values are cut to 16 bits. The array is local, so a handler has to copy the ports
      // before it returns.
      uint16_t ports[2] = {static_cast<uint16_t>(value1), static_cast<uint16_t>(value2)};
      Connection_Raise(c, 23, reinterpret_cast<intptr_t>(ports));
      return;
    }
    default: return;
  }
}

void Connection_FreeOlder(CameraConnection* c) {
  if (c->olderControl) {
    LegacyControl_Destroy(control(c));
    c->olderControl = nullptr;
  }
  if (c->olderMedia) {
    LegacyMedia_Stop(media(c));
    // The pointer is dropped only when the destroy succeeds; otherwise it stays, and a later call
    // stops and destroys the receivers again.
    if (LegacyMedia_Destroy(media(c)) == 0) c->olderMedia = nullptr;
  }
}

}  // namespace vorn::control
