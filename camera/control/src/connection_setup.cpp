// Connection set-up: the HTTP request's callbacks of a connection, the QSP control connection
// and media channel start, the channel requests one after the other, the tunnel sockets, the
// camera page values, closing and the closed check.
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "connection_internal.h"
#include "vorn/control/connection.h"
#include "vorn/control/legacy.h"

namespace vorn::control {

namespace {
// Bound for the collected camera page including its terminating zero, which leaves 16383
// characters of text.
constexpr uint32_t kPageSize = 16384;
}  // namespace

// Called from every place where a part may have ended. The last part to finish moves the state to
// CONN_IDLE, and since test and change share the lock, only one caller raises 18. The raise comes
// after the lock is released, because a handler that leads back here would otherwise block on the
// same non-recursive mutex.
void Connection_CheckClosed(CameraConnection* c) {
  bool raise = false;
  {
    std::lock_guard<std::mutex> g(*c->closeLock);
    if (c->httpDone.load() && c->controlDone.load() && c->olderMediaDone.load() && c->state.load() != CONN_IDLE) {
      c->state = CONN_IDLE;
      raise = true;
    }
  }
  if (raise) Connection_Raise(c, 18, 0);
}

void Connection_CloseTransport(CameraConnection* c) {
  // Set before anything is stopped, so that the end events this causes are taken as expected and
  // not reported as a lost connection.
  c->state = CONN_CLOSING;
  HttpRequest_Abort(c->request);
  if (c->kind != 5) {
    // The older parts report their end one by one.
    if (c->olderControl) LegacyControl_Stop(static_cast<LegacyControl*>(c->olderControl));
    if (c->olderMedia) LegacyMedia_Stop(static_cast<LegacyMedia*>(c->olderMedia));
    Connection_CheckClosed(c);
    return;
  }
  if (c->qsp) {
    QspControl_CloseChannel(c->qsp, 0);
    QspControl_CloseChannel(c->qsp, 1);
  }
  if (c->channel) {
    MediaChannel_Stop(c->channel, kDownstream);
    MediaChannel_Stop(c->channel, kUpstream);
  }
  if (c->qsp) QspControl_Close(c->qsp);
  // For kind 5 the control counts as done once it is closed here. The older kinds wait for
  // LEGACY_EVENT_ENDED and LEGACY_MEDIA_ENDED to set their flags. An HTTP request still running
  // holds back the closed event in both cases.
  c->controlDone = 1;
  Connection_CheckClosed(c);
}

// Returns 0 once the control runs on the socket. After a failure the socket stays with the caller,
// and c->qsp tells the two failures apart: null means creation failed and 21 was already raised,
// non-null means the start failed and nothing was reported yet.
int32_t Connection_StartQsp(CameraConnection* c, win::SOCKET socket) {
  if (!c->qsp) {
    const QspControlDesc d{kQspControlVersion, 0, 0, c, Connection_OnQspEvent};
    if (QspControl_Create(&c->qsp, &d) != 0) {
      c->qsp = nullptr;
      Connection_Raise(c, 21, 0);
      c->state = CONN_IDLE;
      return -1;
    }
  }
  QspOptions o{};
  o.mask = QSP_OPT_PRIORITY | QSP_OPT_TIMEOUT;
  o.priority = c->manager->qspPriority;
  // The manager keeps seconds and the option takes milliseconds, so 10 becomes 10000.
  o.replyTimeoutMs = c->manager->qspTimeoutS * 1000;
  QspControl_SetOptions(c->qsp, &o);
  const int32_t r = QspControl_Start(c->qsp, socket, c->sessionId);
  if (r == 0) c->controlDone = 0;
  return r;
}

// Opens at most one channel per call, downstream first. Bits 1 and 2 of pending select the
// downstream set, bit 4 the upstream channel. With pending = 7 the first call opens downstream
// with set 3 and leaves 4; the next call opens upstream and leaves 0.
void Connection_RequestChannels(CameraConnection* c) {
  if (!c->qsp) return;
  const uint32_t pending = c->pending.load();
  if (pending & 3u) {
    const int32_t set = (pending & 3u) == 3u ? 3 : (pending & 2u) ? 2 : 1;
    c->downState = CHANNEL_STARTING;
    // Connection_OnHttpHandOver reads this flag to decide which channel a tunnel socket belongs
    // to, so it has to be set before the channel is opened.
    c->upstreamStart = 0;
    QspOptions o{};
    o.mask = QSP_OPT_SERVER | QSP_OPT_CHANNEL;
    o.serverAddress = c->address;
    o.direction = 0;
    o.transport = c->transport;
    o.channelSet = set;
    o.audioList = c->codecBlock + 3;
    o.audioCount = c->audioCount;
    o.videoList = c->codecBlock + 6;
    o.videoCount = c->videoCount;
    QspControl_SetOptions(c->qsp, &o);
    QspControl_OpenChannel(c->qsp, 0);
    // Only the downstream bits go; a waiting upstream request survives for the next call.
    c->pending &= ~3u;
    return;
  }
  if (pending & 4u) {
    c->upState = CHANNEL_STARTING;
    c->upstreamStart = 1;
    detail::setUpstreamOptions(c);
    QspControl_OpenChannel(c->qsp, 1);
    c->pending = 0;
  }
}

void Connection_MarkChannelIdle(CameraConnection* c, int32_t direction) {
  // Direction 1 is upstream; any other value counts as downstream.
  if (direction == 1)
    c->upState = CHANNEL_IDLE;
  else
    c->downState = CHANNEL_IDLE;
}

void Connection_OnHttpEvent(void* user, int32_t code) {
  auto* c = static_cast<CameraConnection*>(user);
  switch (code) {
    case kHttpRefused:
      // The failure cases set CONN_CLOSING before they raise their event. They do not run the
      // closed check themselves; that follows with kHttpFinished.
      c->state = CONN_CLOSING;
      Connection_Raise(c, 4, 0);
      break;
    case kHttpNoConnection:
    case kHttpSendFailed:
      c->state = CONN_CLOSING;
      Connection_Raise(c, 14, 0);
      break;
    case kHttpFailed:
      c->state = CONN_CLOSING;
      Connection_Raise(c, 13, 0);
      break;
    case kHttpFinished: {
      {
        std::lock_guard<std::mutex> g(*c->closeLock);
        // A tunnel request started meanwhile keeps the flag clear.
        if (!HttpRequest_Busy(c->request)) c->httpDone = 1;
      }
      Connection_CheckClosed(c);
      break;
    }
    case kHttpTimedOut: Connection_Raise(c, 10, 0); break;
    case kHttpUnavailable:
      c->state = CONN_CLOSING;
      Connection_Raise(c, 41, 0);
      break;
    case kHttpEnded:
      if (c->kind == 1 || c->kind == 2) {
        c->state = CONN_CLOSING;
        Connection_Raise(c, 6, 0);
      } else if (c->kind == 4 && c->state.load() == CONN_STARTED) {
        // For kind 4 the ended response is the camera page, collected by Connection_OnHttpDeliver.
        // It supplies the session id and port needed to start the older control.
        const char* page = reinterpret_cast<const char*>(c->page);
        if (c->pageBytes == 0) {
          c->state = CONN_CLOSING;
          Connection_Raise(c, 6, 0);
          break;
        }
        int32_t id = 0;
        uint16_t port = 0;
        if (CameraPage_GetRemote(page, &id, &port) != 0) {
          c->state = CONN_CLOSING;
          Connection_Raise(c, 17, 0);
          HttpRequest_Abort(c->request);
          break;
        }
        // Id and port must be stored before Connection_StartOlderProtocol, which copies both into
        // the control's options.
        c->sessionId = id;
        c->port = port;
        PageValues v{};
        CameraPage_GetSizeAndLanguage(page, v.videoSize, v.language);
        Connection_Raise(c, 22, reinterpret_cast<intptr_t>(&v));
        if (Connection_StartOlderProtocol(c, 0x1F7) == 0) {
          Connection_Raise(c, 3, 0);
          // The control runs by now and its callback may already have set CONN_CONNECTED or
          // CONN_CLOSING. The exchange replaces CONN_STARTED only, so such a newer state is kept.
          int32_t expected = CONN_STARTED;
          c->state.compare_exchange_strong(expected, CONN_STARTED_OLDER_PAGE);
        } else {
          Connection_Raise(c, 21, 0);
        }
      }
      break;
    case kHttpOk:
      if (c->kind == 1 || c->kind == 2) {
        if (!c->movedToHttp.load()) {
          Connection_Raise(c, 3, 0);
          ConnectionMedia md{2, c->transport, 0, c->videoCount ? c->codecBlock[6].codec : 0, 0, 2};
          Connection_Raise(c, 5, reinterpret_cast<intptr_t>(&md));
        }
        // Moves any state but CONN_CLOSING to CONN_CONNECTED. A failed exchange reloads s, so a
        // close that comes in between ends the loop instead of being overwritten.
        int32_t s = c->state.load();
        while (s != CONN_CLOSING && !c->state.compare_exchange_weak(s, CONN_CONNECTED)) {
        }
      }
      break;
    default: break;
  }
}

// The socket in the record must end up with one owner: the QSP control, a media channel, or
// closesocket here. The state tells its use: in CONN_STARTED it is the control connection, in
// CONN_CONNECTED a tunnel for the channel being opened.
void Connection_OnHttpHandOver(const HttpHandOver* record, void* user) {
  auto* c = static_cast<CameraConnection*>(user);
  if (c->kind != 5) {
    win::closesocket(record->socket);
    return;
  }
  const int32_t state = c->state.load();
  if (state == CONN_STARTED) {
    Connection_Raise(c, 2, 0);
    c->sessionId = record->sid;
    if (record->audioMode != 0) Connection_Raise(c, 36, record->audioMode);
    int32_t privilege = record->privilege;
    Connection_Raise(c, 40, reinterpret_cast<intptr_t>(&privilege));
    if (Connection_StartQsp(c, record->socket) != 0) {
      win::closesocket(record->socket);
      // A control that exists means only its start failed, so 21 is still to be raised. After a
      // failed creation Connection_StartQsp has done that and set CONN_IDLE.
      if (c->qsp) {
        Connection_Raise(c, 21, 0);
        c->state = CONN_CLOSING;
      }
      return;
    }
    int32_t expected = CONN_STARTED;
    c->state.compare_exchange_strong(expected, CONN_CONNECTED);
    Connection_RequestChannels(c);
    return;
  }
  if (state == CONN_CONNECTED && c->qsp && c->channel) {
    const bool up = c->upstreamStart.load() != 0;
    MediaChannelOptions o{};
    o.mask = up ? MEDIACH_OPT_UP_SOCKET : MEDIACH_OPT_DOWN_SOCKET;
    o.socket = record->socket;
    // The media channel gets the socket before the QSP control is asked, so a refusal has to be
    // undone in the channel as well.
    MediaChannel_SetOptions(c->channel, &o);
    if (QspControl_ChannelSocket(c->qsp, up ? 1 : 0, record->socket) == 0) return;
    // Refused: the channel forgets the socket, which is closed here.
    o.socket = win::INVALID_SOCKET;
    MediaChannel_SetOptions(c->channel, &o);
  }
  win::closesocket(record->socket);
}

MediaBuffer* Connection_OnHttpGetBuffer(void* user) {
  auto* c = static_cast<CameraConnection*>(user);
  // Once connected, an older camera's HTTP data is video and goes straight into a session buffer
  // of kind 2. Before that, and for kind 5, the connection's own buffer is lent and rewound each
  // time.
  if (c->state.load() == CONN_CONNECTED && c->kind != 5 && c->getReceiveBuffer) {
    MediaBuffer* b = nullptr;
    if (c->getReceiveBuffer(c->receiveUser, 2, &b) == 0 && b) return b;
    return nullptr;
  }
  c->ownBuffer.data = c->ownBuffer.start;
  c->ownBuffer.length = 0;
  return &c->ownBuffer;
}

void Connection_OnHttpDeliver(void* user, MediaBuffer* b) {
  auto* c = static_cast<CameraConnection*>(user);
  if (!b) return;
  // The pointer shows where the buffer came from. Own buffers stay here and only feed the page
  // text; session buffers go back through deliverReceived.
  if (b == &c->ownBuffer) {
    if (c->kind == 4 && c->state.load() == CONN_STARTED) {
      // The page text is kept zero-terminated; bytes beyond the area are dropped.
      const uint32_t room = kPageSize - 1 - c->pageBytes;
      // With 16000 bytes collected the room is 383, so a 1000 byte buffer adds 383 and the zero
      // lands at index 16383. After that the room is 0 and further data is dropped.
      const uint32_t n = b->data ? std::min(room, b->length) : 0;
      if (n) std::memcpy(c->page + c->pageBytes, b->data, n);
      c->pageBytes += n;
      c->page[c->pageBytes] = 0;
    }
    return;
  }
  if (c->deliverReceived) c->deliverReceived(c->receiveUser, 2, b);
}

void Connection_OnHttpLanguage(void* user, const char language[8]) {
  auto* c = static_cast<CameraConnection*>(user);
  PageValues v{};
  // Seven characters at most are taken; the eighth byte stays zero from the initialisation and
  // ends the text.
  std::memcpy(v.language, language, 7);
  Connection_Raise(c, 22, reinterpret_cast<intptr_t>(&v));
}

namespace {

// The value of a key: behind `VALUE=\"` up to `\">`, cut to `limit` characters. False when the
// key or its start pattern is missing.
bool pageValue(const char* page, const char* key, size_t limit, char* out) {
  // Emptied first, so a missing key leaves an empty string. The caller's array needs limit + 1
  // bytes.
  out[0] = 0;
  const char* at = std::strstr(page, key);
  if (!at) return false;
  const char* start = std::strstr(at, "VALUE=\\");
  if (!start) return false;
  // The pattern has 7 characters and the eighth is the quote behind it. The next line rejects a
  // page that ends before that quote. For VALUE=\"5060\"> the value starts at 5, the end is found
  // behind the last 0, and n is 4.
  const char* value = start + 8;
  if (static_cast<size_t>(value - start) > std::strlen(start)) return false;
  const char* end = std::strstr(value, "\\\">");
  // Without an end pattern the rest of the page counts as the value, until limit cuts it.
  size_t n = end ? static_cast<size_t>(end - value) : std::strlen(value);
  if (n > limit) n = limit;
  std::memcpy(out, value, n);
  out[n] = 0;
  return true;
}

}  // namespace

// Both values are required and -1 means one is missing. The port is written before the id is
// looked up, so outputs count only when 0 is returned.
int32_t CameraPage_GetRemote(const char* page, int32_t* id, uint16_t* port) {
  if (!page) return -1;
  char text[16];
  if (!pageValue(page, "RemotePort", 15, text)) return -1;
  if (port) *port = static_cast<uint16_t>(std::strtoul(text, nullptr, 10));
  if (!pageValue(page, "RemoteID", 15, text)) return -1;
  if (id) *id = static_cast<int32_t>(std::strtol(text, nullptr, 10));
  return 0;
}

void CameraPage_GetSizeAndLanguage(const char* page, char size[8], char language[8]) {
  std::memset(size, 0, 8);
  std::memset(language, 0, 8);
  if (!page) return;
  // Both values are optional: the results are ignored and a missing one stays empty. The limit of
  // 7 leaves room for the zero in 8 bytes.
  pageValue(page, "VSize", 7, size);
  pageValue(page, "Language", 7, language);
}

void detail::setUpstreamOptions(CameraConnection* c) {
  QspOptions o{};
  o.mask = QSP_OPT_CHANNEL;
  o.direction = 1;
  o.transport = 0;
  // The upstream codecs are the entries from codecBlock[0], ahead of the downstream audio at 3 and
  // video at 6. No video list is given.
  o.audioList = c->codecBlock;
  o.audioCount = c->upstreamCount;
  QspControl_SetOptions(c->qsp, &o);
}

}  // namespace vorn::control
