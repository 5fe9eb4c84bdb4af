// Camera connections: the manager and its settings, the connection record, parameters and
// their checks, the device profile and codec offers, start, stop, commands, talk-back, and the
// translation of QSP and media-channel events into connection events.
#include "vorn/control/connection.h"


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "connection_internal.h"
#include "util.h"
#include "vorn/control/legacy.h"
#include "vorn/control/transport.h"

namespace vorn::control {

namespace {

// Keeps a fixed table of camera connections and takes each from parameters to streaming.
// Connection_SetParams derives a kind; Connection_Start then runs the older protocol for kinds 1
// and 3, or an HTTP request for 2, 4 and 5. For kind 5, QSP events start the media channel's
// directions and become numbered events for the owner's callback, while media buffers pass through
// small adapters. Calls that take a manager and a connection first look the connection up under
// tableLock. closeLock keeps the start of a request and the state change together. Parameters can
// change only in CONN_IDLE.
constexpr int32_t kBadArgument = static_cast<int32_t>(0x80000003);
constexpr int32_t kNoMemory = static_cast<int32_t>(0x80000002);
constexpr int32_t kVersion = static_cast<int32_t>(0x80000005);
constexpr uint32_t kPageSize = 16384;

// The profile that DeviceProfile_Read copies for every model before it puts the caller's model
// text in.
const DeviceProfile kProfile = [] {
  DeviceProfile p{};
  std::strcpy(p.model, "KX63x9");
  for (uint32_t& v : p.values) v = 1;
  p.videoBits = 5;
  p.audioBits = 0x300;
  std::strcpy(p.controlPath, "/cgi-bin/control.cgi");
  std::strcpy(p.downstreamPath, "/cgi-bin/downstream.cgi");
  std::strcpy(p.upstreamPath, "/cgi-bin/upstream.cgi");
  const char* const paths[5] = {"/cgi-bin/camctrl.cgi", "/cgi-bin/recall.cgi", "/cgi-bin/preset.cgi",
                                "/cgi-bin/getdi.cgi", "/cgi-bin/setdo.cgi"};
  for (int i = 0; i < 5; ++i) std::strcpy(p.paths[i], paths[i]);
  p.value = 3;
  std::strcpy(p.videoSize, "0");
  p.transport = 0;
  p.mediaType = 2;
  p.values2[0] = 3;
  p.values2[1] = 5;
  return p;
}();

// Compares pointers and does not look inside c, so a pointer to a deleted connection can be
// tested. It takes tableLock, which is not recursive, so callers must not hold it.
bool inTable(ConnectionManager* m, CameraConnection* c) {
  if (!m || !c) return false;
  std::lock_guard<std::mutex> g(*m->tableLock);
  for (uint32_t i = 0; i < m->tableSize; ++i)
    if (m->table[i] == c) return true;
  return false;
}

// Null counts as fitting. The test is strict to leave room for the terminator: size 128 admits 127
// characters.
bool fitsText(const char* s, size_t size) { return !s || std::strlen(s) < size; }

using detail::copyText;

// Sends the manager's settings to whichever of the two objects exists. The settings are in seconds
// and the options in milliseconds, so the default 15 becomes 15000.
void applySettings(ConnectionManager* m, CameraConnection* c) {
  if (c->qsp) {
    QspOptions o{};
    o.mask = QSP_OPT_PRIORITY | QSP_OPT_TIMEOUT;
    o.priority = m->qspPriority;
    o.replyTimeoutMs = m->qspTimeoutS * 1000;
    QspControl_SetOptions(c->qsp, &o);
  }
  if (c->channel) {
    MediaChannelOptions o{};
    o.mask = MEDIACH_OPT_UP_PRIORITY | MEDIACH_OPT_DOWN_PRIORITY | MEDIACH_OPT_UP_SLOW_MS | MEDIACH_OPT_DOWN_IDLE_MS;
    o.upPriority = o.downPriority = m->mediaPriority;
    o.downIdleMs = o.upSlowMs = m->mediaIdleS * 1000;
    MediaChannel_SetOptions(c->channel, &o);
  }
}

// Also used on a half-built connection, where some members are null and delete ignores them. The
// request, QSP object and media channel have to be gone before, as they are not released here.
void freeConnection(CameraConnection* c) {
  delete[] c->page;
  delete[] c->receiveArea;
  delete[] c->codecBlock;
  delete c->closeLock;
  delete c;
}

}  // namespace

// Fills the profile and returns a device class taken from the third character of the model.
// "KX63x9" has '6' there and gives 4; a '3' gives 3 because the profile has audio bits. A null or
// shorter text gives 0, though the profile is still filled.
int32_t DeviceProfile_Read(const char* model, DeviceProfile* profile) {
  if (!profile) return 0;
  *profile = kProfile;
  if (!model) return 0;
  // A model text longer than the pattern field is cut to it.
  const size_t n = std::min(std::strlen(model), sizeof profile->model - 1);
  std::memcpy(profile->model, model, n);
  profile->model[n] = 0;
  if (n < 3) return 0;
  switch (profile->model[2]) {
    case '2': return 1;
    case '3': return profile->audioBits != 0 ? 3 : 2;
    case '4':
    case '5':
    case '6': return 4;
    default: return 0;
  }
}

// Fills the zero places of order from profileOrder, skipping codecs already listed, then keeps
// those the mask allows. Example: order 2,0,0,0,0 with profileOrder 1,2,4,0,0 merges to 2,1,4,0,0;
// mask 5 drops 2, so the offer is 1,4 and the result 2.
uint32_t Codec_BuildOffer(const uint32_t order[5], const uint32_t* profileOrder, uint32_t mask, CodecEntry out[5]) {
  uint32_t merged[5];
  for (int i = 0; i < 5; ++i) merged[i] = order[i];
  if (profileOrder) {
    int from = 0;
    for (int i = 0; i < 5; ++i) {
      if (merged[i] != 0) continue;
      // from is not reset between places, so each profile entry is tried once.
      while (from < 5) {
        const uint32_t codec = profileOrder[from++];
        // Zero is treated as present so that an empty profile entry is skipped.
        bool present = codec == 0;
        for (int k = 0; k < 5 && !present; ++k) present = merged[k] == codec;
        if (!present) {
          merged[i] = codec;
          break;
        }
      }
    }
  }
  uint32_t n = 0;
  for (int i = 0; i < 5 && n < 5; ++i) {
    const uint32_t codec = merged[i];
    if (codec != 0 && (mask & codec) == codec) {
      out[n++] = CodecEntry{codec, 0, 0, 0};
      // Clears the codec's bits, so a codec listed twice in order is offered once.
      mask &= ~codec;
    }
  }
  return n;
}

// Returns the connection kind, or 0 for a combination that is not supported. It may rewrite p: in
// the video-alone cases p->videoOffer points to replacement, which must then live as long as p is
// used.
int32_t Connection_KindFor(ConnectionParams* p, CodecEntry* replacement) {
  const bool ids = p->sessionId != 0 && p->value16 != 0;
  auto videoAlone = [&](uint32_t codec) {
    *replacement = CodecEntry{codec, 0, 0, 0};
    p->videoOffer = replacement;
    p->videoCount = 1;
    p->audioCount = 0;
    p->audioOffer = nullptr;
  };
  switch (p->deviceClass) {
    case 1:
      if (p->transport == 0 && p->mediaType == 2) {
        videoAlone(1);
        return 2;
      }
      return 0;
    case 2:
    case 3:
      if (p->transport == 0 && p->mediaType == 2) {
        videoAlone(2);
        // The two ids choose between the older protocol and plain HTTP: class 3 with both set
        // gives kind 1, otherwise kind 2.
        return p->deviceClass == 2 ? 2 : (ids ? 1 : 2);
      }
      if (p->deviceClass == 3 && (p->transport == 1 || p->transport == 2) && p->mediaType == 3 &&
          p->audioCount <= 2 && p->videoCount <= 2)
        return ids ? 3 : 4;
      return 0;
    case 4:
      if (p->audioCount > 3 || p->videoCount > 3 || p->upstreamCount > 3) return 0;
      // A count without a list is refused here, before the lists are copied.
      if ((p->audioCount && !p->audioOffer) || (p->videoCount && !p->videoOffer) ||
          (p->upstreamCount && !p->upstreamOffer))
        return 0;
      return 5;
    default: return 0;
  }
}

int32_t ConnectionManager_Create(ConnectionManager** out, const ConnectionManagerDesc* desc) {
  if (!out || !desc) return kBadArgument;
  *out = nullptr;
  Net_CheckWinSock();
  const uint32_t v = desc->version;
  // The low byte must be 4 and the next 16 bits zero; the top byte is not checked. So 4 passes and
  // 0x104 does not.
  if ((v & 0xFFu) != 4 || ((v >> 8) & 0xFFFFu) != 0) return kVersion;
  auto* m = new (std::nothrow) ConnectionManager{};
  if (!m) return kNoMemory;
  m->tableSize = desc->connections;
  // At least one element is allocated even for a table of size 0. The trailing parentheses set the
  // entries to null, which marks them free.
  m->table = new (std::nothrow) CameraConnection*[m->tableSize ? m->tableSize : 1]();
  m->tableLock = new (std::nothrow) std::mutex;
  // The pool is created last, so when this branch is taken there is no pool to destroy.
  if (!m->table || !m->tableLock || HttpRequestPool_Create(&m->pool, m->tableSize ? m->tableSize : 1) != 0) {
    delete[] m->table;
    delete m->tableLock;
    delete m;
    return kNoMemory;
  }
  m->qspPriority = m->mediaPriority = m->httpPriority = 128;
  m->qspTimeoutS = 15;
  m->mediaIdleS = 15;
  *out = m;
  return 0;
}

// Both checks come before the first assignment, so a refused call changes nothing. The new values
// are kept for later connections and also sent to the existing ones.
int32_t ConnectionManager_SetOptions(ConnectionManager* m, const ConnectionOptions* o) {
  if (!m || !o) return kBadArgument;
  if ((o->mask & CONN_OPT_POOL_PROXY) && o->poolText && std::strlen(o->poolText) > 127) return kBadArgument;
  if ((o->mask & CONN_OPT_POOL_LIST) && (o->listCount < 1 || o->listCount > 10 || !o->list)) return kBadArgument;
  if (o->mask & CONN_OPT_QSP_PRIORITY) m->qspPriority = o->qspPriority;
  if (o->mask & CONN_OPT_MEDIA_PRIORITY) m->mediaPriority = o->mediaPriority;
  if (o->mask & CONN_OPT_HTTP_PRIORITY) m->httpPriority = o->httpPriority;
  if (o->mask & CONN_OPT_QSP_TIMEOUT) m->qspTimeoutS = o->qspTimeoutS;
  if (o->mask & CONN_OPT_MEDIA_IDLE) m->mediaIdleS = o->mediaIdleS;
  if (o->mask & CONN_OPT_POOL_MODE) m->poolMode = o->poolMode;
  if (o->mask & CONN_OPT_POOL_PROXY) {
    m->poolValues[0] = o->poolValues[0];
    m->poolValues[1] = o->poolValues[1];
    copyText(m->poolText, o->poolText, sizeof m->poolText);
  }
  if (o->mask & CONN_OPT_POOL_VALUE) m->poolValue = o->poolValue;
  // The proxy call takes the stored mode, values and text together, so a change of one resends the
  // others. The list is not stored: without its bit the call passes a count of 0.
  if (o->mask & (CONN_OPT_POOL_MODE | CONN_OPT_POOL_PROXY | CONN_OPT_POOL_LIST))
    HttpRequestPool_SetProxy(m->pool, static_cast<int32_t>(m->poolValues[0]), m->poolText,
                             static_cast<uint16_t>(m->poolValues[1]), static_cast<int32_t>(m->poolMode),
                             (o->mask & CONN_OPT_POOL_LIST) ? o->listCount : 0,
                             (o->mask & CONN_OPT_POOL_LIST) ? o->list : nullptr);
  if (o->mask & CONN_OPT_WININET_ON) HttpPool_SetWinInet(m->pool, 1);
  // Runs after the ON case, so OFF wins if both bits are set.
  if (o->mask & CONN_OPT_WININET_OFF) HttpPool_SetWinInet(m->pool, 0);
  // Held over the whole walk, so that Connection_Delete cannot take a connection out of the table
  // and free it meanwhile.
  std::lock_guard<std::mutex> g(*m->tableLock);
  for (uint32_t i = 0; i < m->tableSize; ++i) {
    CameraConnection* c = m->table[i];
    if (!c) continue;
    // Every request that exists now takes the HTTP settings, whatever the mask.
    if (c->request) HttpRequest_SetTimes(c->request, m->httpPriority, m->qspTimeoutS, m->mediaIdleS);
    applySettings(m, c);
  }
  return 0;
}

int32_t ConnectionManager_Destroy(ConnectionManager** manager) {
  if (!manager || !*manager) return static_cast<int32_t>(0x80000001);
  ConnectionManager* m = *manager;
  // tableLock is not held here because Connection_Delete takes it itself. The connections must go
  // before the pool their requests came from.
  for (uint32_t i = 0; i < m->tableSize; ++i)
    if (m->table[i]) Connection_Delete(m, m->table[i]);
  HttpRequestPool_Destroy(&m->pool);
  delete[] m->table;
  delete m->tableLock;
  delete m;
  *manager = nullptr;
  return 0;
}

// Takes the first free place in the table, or returns null when it is full. The connection enters
// the table as the last step, so the other calls cannot find a half-built one.
CameraConnection* Connection_Create(ConnectionManager* m) {
  if (!m) return nullptr;
  std::lock_guard<std::mutex> g(*m->tableLock);
  if (m->count >= m->tableSize) return nullptr;
  uint32_t slot = 0;
  while (slot < m->tableSize && m->table[slot]) ++slot;
  if (slot == m->tableSize) return nullptr;
  auto* c = new (std::nothrow) CameraConnection{};
  if (!c) return nullptr;
  // The extra byte leaves room for a terminator after a full page.
  c->page = new (std::nothrow) uint8_t[kPageSize + 1]();
  c->receiveArea = new (std::nothrow) uint8_t[kPageSize]();
  // Only a view of receiveArea; freeConnection frees the memory through receiveArea.
  c->ownBuffer = MediaBuffer{c->receiveArea, c->receiveArea, nullptr, kPageSize, 0};
  // Nine entries for three lists of three: upstream from 0, audio from 3, video from 6.
  c->codecBlock = new (std::nothrow) CodecEntry[9]();
  c->closeLock = new (std::nothrow) std::mutex;
  // The request is asked for last, so if anything here fails there is no request to give back.
  if (!c->page || !c->receiveArea || !c->codecBlock || !c->closeLock || HttpRequestPool_NewRequest(m->pool, &c->request) != 0) {
    freeConnection(c);
    return nullptr;
  }
  c->manager = m;
  HttpRequest_SetEvent(c->request, Connection_OnHttpEvent, c);
  HttpRequest_SetHandOver(c->request, Connection_OnHttpHandOver, c);
  HttpRequest_SetGetBuffer(c->request, Connection_OnHttpGetBuffer, c);
  HttpRequest_SetDeliver(c->request, Connection_OnHttpDeliver, c);
  HttpRequest_SetReplyInfo(c->request, Connection_OnHttpLanguage, c);
  c->state = CONN_IDLE;
  // The parts count as done until they are started.
  c->httpDone = c->controlDone = c->olderMediaDone = 1;
  c->upState = c->downState = CHANNEL_IDLE;
  m->table[slot] = c;
  ++m->count;
  return c;
}

// The order matters: close the transport, end the request and its thread, destroy the objects that
// call back into c, and only then leave the table and free the memory.
int32_t Connection_Delete(ConnectionManager* m, CameraConnection* c) {
  if (!inTable(m, c)) return -1;
  if (c->state.load() != CONN_IDLE) Connection_CloseTransport(c);
  // The request thread ends before anything it calls back into goes.
  HttpRequest_AbortWait(c->request);
  HttpRequestPool_ReleaseRequest(m->pool, &c->request);
  if (c->qsp) QspControl_Destroy(&c->qsp);
  if (c->channel) MediaChannel_Destroy(&c->channel);
  Connection_FreeOlder(c);
  {
    std::lock_guard<std::mutex> g(*m->tableLock);
    for (uint32_t i = 0; i < m->tableSize; ++i)
      if (m->table[i] == c) m->table[i] = nullptr;
    --m->count;
  }
  freeConnection(c);
  return 0;
}

// Everything is checked, including the kind, before the first field is stored, so a kBadArgument
// result leaves the old parameters in place. Strings and codec lists are copied, but the callback
// pointers and their user values are kept as given.
int32_t Connection_SetParams(ConnectionManager* m, CameraConnection* c, const ConnectionParams* given) {
  if (!inTable(m, c)) return -1;
  if (c->state.load() != CONN_IDLE) return CONN_E_STATE;
  if (!given || !given->host || !given->host[0] || !fitsText(given->host, 128) || !fitsText(given->user, 40) ||
      !fitsText(given->password, 40) || !fitsText(given->pagePath, 128) || !fitsText(given->controlPath, 128) ||
      !fitsText(given->downstreamPath, 128) || !fitsText(given->upstreamPath, 128) || !fitsText(given->extra, 256))
    return kBadArgument;
  // Works on a copy because Connection_KindFor may rewrite the offers; the caller's structure
  // stays untouched.
  ConnectionParams p = *given;
  CodecEntry replacement{};
  const int32_t kind = Connection_KindFor(&p, &replacement);
  if (kind == 0) return kBadArgument;
  copyText(c->host, p.host, sizeof c->host);
  c->kind = kind;
  c->sessionId = p.sessionId;
  c->value16 = p.value16;
  c->port = p.port ? p.port : 80;
  c->mediaType = p.mediaType;
  c->transport = p.transport;
  c->onEvent = p.onEvent;
  c->eventUser = p.eventUser;
  c->getReceiveBuffer = p.getReceiveBuffer;
  c->deliverReceived = p.deliverReceived;
  c->receiveUser = p.receiveUser;
  c->talkPull = p.talkPull;
  c->talkRelease = p.talkRelease;
  c->talkUser = p.talkUser;
  // Copies at most three entries and zeroes the rest, so nothing from earlier parameters remains.
  // With two audio codecs, entries 3 and 4 are filled and entry 5 is zero.
  auto copyList = [](CodecEntry* to, const CodecEntry* from, uint32_t n) {
    for (uint32_t i = 0; i < 3; ++i) to[i] = (from && i < n) ? from[i] : CodecEntry{};
    return n < 3 ? n : 3;
  };
  c->upstreamCount = copyList(c->codecBlock, p.upstreamOffer, p.upstreamCount);
  c->audioCount = copyList(c->codecBlock + 3, p.audioOffer, p.audioCount);
  c->videoCount = copyList(c->codecBlock + 6, p.videoOffer, p.videoCount);
  copyText(c->user, p.user, sizeof c->user);
  copyText(c->password, p.password, sizeof c->password);
  copyText(c->extra, p.extra, sizeof c->extra);
  copyText(c->controlPath, p.controlPath, sizeof c->controlPath);
  // The page path is kept for kind 4 alone, and the two stream paths below for kind 5 alone; for
  // other kinds they are cleared.
  copyText(c->pagePath, kind == 4 ? p.pagePath : "", sizeof c->pagePath);
  copyText(c->downstreamPath, kind == 5 ? p.downstreamPath : "", sizeof c->downstreamPath);
  copyText(c->upstreamPath, kind == 5 ? p.upstreamPath : "", sizeof c->upstreamPath);
  if (HttpRequest_SetAll(c->request, c->host, c->port, c->user, c->password, kind == 4 ? c->pagePath : c->controlPath,
                         c->extra) != 0)
    return CONN_E_TARGET;
  return 0;
}

// Returns once the older protocol or the HTTP request has been started; for kind 5 the channels
// follow later through QSP events.
int32_t Connection_Start(ConnectionManager* m, CameraConnection* c) {
  if (!inTable(m, c)) return -1;
  if (c->kind == 0) return CONN_E_NO_PARAMS;
  if (c->state.load() != CONN_IDLE) return CONN_E_STATE;
  switch (c->kind) {
    case 1:
    case 3:
      if (Connection_StartOlderProtocol(c, 0x1F7) != 0) return -1;
      c->state = c->kind == 1 ? CONN_STARTED_OLDER : CONN_STARTED_OLDER_PAGE;
      return 0;
    case 4:
      HttpRequest_SetTarget(c->request, nullptr, 0, nullptr, nullptr, c->pagePath, c->extra);
      break;
    case 2: break;
    case 5: {
      // The media channel is made first, so it already exists when QSP events arrive. It is reused
      // on later starts.
      if (Connection_CreateMediaChannel(c) != 0) return kNoMemory;
      uint32_t address = 0;
      if (!Net_ResolveHost(c->host, &address)) {
        // Nothing is sent anywhere for a host that does not resolve.
        Connection_Raise(c, 21, 0);
        return -1;
      }
      c->address = address;
      c->upState = CHANNEL_IDLE;
      c->downState = CHANNEL_IDLE;
      HttpRequest_SetTarget(c->request, nullptr, 0, nullptr, nullptr, c->controlPath, c->extra);
      // The low two bits of the media type are the work still to be done; media type 3 sets both.
      // Connection_StartTalk refuses until pending is back at zero.
      c->pending = static_cast<uint32_t>(c->mediaType) & 3u;
      break;
    }
    default: return CONN_E_NO_PARAMS;
  }
  {
    std::lock_guard<std::mutex> g(*c->closeLock);
    c->pageBytes = 0;
    c->page[0] = 0;
    // The request is started only under this lock, so one that is not busy now starts below.
    if (HttpRequest_Busy(c->request)) return -1;
    // Started before the request runs: its thread may take the reply (and the control socket)
    // before this one goes on, and only a started connection takes them.
    const int32_t wasDone = c->httpDone.load();
    c->httpDone = 0;
    c->state = CONN_STARTED;
    if (HttpRequest_Start(c->request, c->kind == 5 ? 0 : 1) != 0) {
      c->state = CONN_IDLE;
      // Puts back the earlier value, because no request is running that would set it later.
      c->httpDone = wasDone;
      return -1;
    }
  }
  return 0;
}

// Returns 0 if the connection was idle already, and CONN_W_STOPPED if this call closed it.
int32_t Connection_Stop(ConnectionManager* m, CameraConnection* c) {
  if (!inTable(m, c)) return -1;
  if (c->state.load() == CONN_IDLE) return 0;
  const int32_t kind = c->kind;  // before the close: once idle, a reconnect may set new parameters
  Connection_CloseTransport(c);
  if (kind == 5) {
    c->upState = CHANNEL_IDLE;
    c->downState = CHANNEL_IDLE;
  }
  return CONN_W_STOPPED;
}

// Code 1 asks for an intra frame and also works for kinds 3 and 4. The other codes need a
// connected kind-5 connection.
int32_t Connection_Command(ConnectionManager* m, CameraConnection* c, const ConnectionCommand* command) {
  if (!inTable(m, c)) return -1;
  if (!command) return kBadArgument;
  const uint16_t code = command->code;
  const bool connected = c->state.load() == CONN_CONNECTED;
  if (code == 1) {
    if (c->kind == 5 && connected && c->qsp) return QspControl_SendRequest(c->qsp, QSP_REQ_FORCE_INTRA);
    if ((c->kind == 3 || c->kind == 4) && connected && c->olderControl)
      return LegacyControl_RequestIntra(static_cast<LegacyControl*>(c->olderControl));
    return kBadArgument;
  }
  if (c->kind != 5) return CONN_E_NOT_QSP;
  if (!connected || !c->qsp) return CONN_E_NOT_CONNECTED;
  switch (code) {
    case 2: return QspControl_SendRequest(c->qsp, QSP_REQ_GET_LOCATION);
    case 4: return QspControl_SendRequest(c->qsp, QSP_REQ_STOP_ALERT);
    case 5: return QspControl_SendRequest(c->qsp, QSP_REQ_PACKET_LOSS);
    default: break;
  }
  // Tests the two low bits, so 3 and 0x1003 both start alerts, but with bit 0x1000 the options are
  // left as they are. Example: code 3 with options 1,0,5 gives flags 5, inputs 0 and windows 5.
  if ((code & 3u) == 3u) {
    if (!(code & 0x1000u)) {
      uint32_t flags = 0, inputs = 0, windows = 0;
      if (command->options[0] == 1) flags |= 4;
      if (command->options[1] != 0) {
        flags |= 2;
        inputs = command->options[1];
      }
      if (command->options[2] != 0) {
        flags |= 1;
        windows = command->options[2];
      }
      QspControl_SetAlertOptions(c->qsp, flags, inputs, windows);
    }
    return QspControl_SendRequest(c->qsp, QSP_REQ_START_ALERT);
  }
  return kBadArgument;
}

// Talk starts only on a connected kind-5 connection with no channel pending, the upstream idle and
// the downstream either streaming or idle. QSP_EVENT_STARTED for channel 1 later completes the
// start.
int32_t Connection_StartTalk(ConnectionManager* m, CameraConnection* c, int32_t argument) {
  if (!inTable(m, c)) return -1;
  if (c->kind != 5) return CONN_E_KIND;
  if (c->state.load() != CONN_CONNECTED) return CONN_E_NOT_CONNECTED;
  if (c->pending.load() != 0) return CONN_E_TALK;
  if (c->upState.load() != CHANNEL_IDLE) return CONN_E_STATE;
  const int32_t down = c->downState.load();
  if (down != CHANNEL_STREAMING && down != CHANNEL_IDLE) return CONN_E_TALK;
  if (argument != 4) return kBadArgument;
  if (Connection_CreateMediaChannel(c) != 0) return kNoMemory;
  c->olderTalk = 0;
  c->upstreamStart = 1;
  // Set before the channel is opened, so that events arriving during the call find the direction
  // starting. It is set back if the open fails.
  c->upState = CHANNEL_STARTING;
  detail::setUpstreamOptions(c);
  const int32_t r = QspControl_OpenChannel(c->qsp, 1);
  if (r != 0) c->upState = CHANNEL_IDLE;
  return r;
}

// Has no state check, so it can be called when talk is not running; the objects that exist are
// told to stop and the upstream becomes idle.
int32_t Connection_StopTalk(ConnectionManager* m, CameraConnection* c) {
  if (!inTable(m, c)) return -1;
  if (c->kind != 5) return CONN_E_KIND;
  if (c->qsp) QspControl_CloseChannel(c->qsp, 1);
  if (c->channel) MediaChannel_Stop(c->channel, kUpstream);
  c->upState = CHANNEL_IDLE;
  return 0;
}

// Returns the owner's answer, or 0 when no callback is set.
int32_t Connection_Raise(CameraConnection* c, int32_t event, intptr_t info) {
  return c->onEvent ? c->onEvent(c->eventUser, c, event, info) : 0;
}

// QSP events of a kind-5 connection.
int32_t Connection_OnQspEvent(void* user, int32_t event, intptr_t value) {
  auto* c = static_cast<CameraConnection*>(user);
  // value holds a channel number for some events and a pointer for others, so channel has meaning
  // only in the cases that use it.
  const auto channel = static_cast<int32_t>(value);
  auto channelIdle = [&] { Connection_MarkChannelIdle(c, channel); };
  // Shared end for a lost control connection: both media directions stop, the control part is
  // marked done and then Connection_CheckClosed looks at the whole.
  auto dropped = [&] {
    if (c->channel) {
      MediaChannel_Stop(c->channel, kDownstream);
      MediaChannel_Stop(c->channel, kUpstream);
    }
    c->controlDone = 1;
    Connection_CheckClosed(c);
    c->upState = CHANNEL_IDLE;
    c->downState = CHANNEL_IDLE;
  };
  switch (event) {
    // Reuses the connection's one HTTP request for the stream path, with the session id as its
    // query. Returns 1 if the tunnel cannot be started.
    case QSP_EVENT_NEED_TUNNEL: {
      char sid[32];
      std::snprintf(sid, sizeof sid, "?SID=%d", c->sessionId);
      c->upstreamStart = channel == 1 ? 1 : 0;
      // The control request hands its socket over before it finishes: wait for it to be idle.
      for (int i = 0; i < 5000 && HttpRequest_Busy(c->request); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> g(*c->closeLock);
      // The wait above can last several seconds, and the connection may have been stopped in that
      // time. Hence the state is read again under closeLock.
      if (c->state.load() != CONN_CONNECTED) return 1;
      if (HttpRequest_SetTarget(c->request, nullptr, 0, nullptr, nullptr,
                                channel == 1 ? c->upstreamPath : c->downstreamPath, sid) != 0 ||
          HttpRequest_Start(c->request, 0) != 0)
        return 1;
      c->httpDone = 0;
      return 0;
    }
    case QSP_EVENT_LOCATION: return Connection_Raise(c, 0, value);
    case QSP_EVENT_ALERT: return Connection_Raise(c, 1, value);
    case QSP_EVENT_NEGOTIATED: {
      const auto* n = reinterpret_cast<const QspNegotiated*>(value);
      if (n->channel == 1) {
        c->upMedia = ConnectionMedia{4, n->transport, 0, 0, n->first[0], 5};
      } else {
        // Starts with no flags and adds 1 for audio and 2 for video by the codecs agreed. With
        // both, flags is 3.
        ConnectionMedia md{0, n->transport, 0, 0, 0, 5};
        if (n->first[0]) {
          md.flags |= 1;
          md.audioCodec = n->first[0];
        }
        if (n->second[0]) {
          md.flags |= 2;
          md.videoCodec = n->second[0];
        }
        c->downMedia = md;
        if (n->transport == 2 && c->channel) {
          // Only the sockets granted: a direction of one kind starts without the other's.
          MediaChannelOptions o{};
          if (n->audioSocket != win::INVALID_SOCKET) o.mask |= MEDIACH_OPT_AUDIO_SOCKET;
          if (n->videoSocket != win::INVALID_SOCKET) o.mask |= MEDIACH_OPT_VIDEO_SOCKET;
          o.socket = n->audioSocket;
          o.socket2 = n->videoSocket;
          MediaChannel_SetOptions(c->channel, &o);
        }
      }
      return 0;
    }
    case QSP_EVENT_STARTED:
      if (channel == 1) {
        c->upState = CHANNEL_STREAMING;
        if (c->channel) MediaChannel_Start(c->channel, kUpstream, 0);
        return Connection_Raise(c, 5, reinterpret_cast<intptr_t>(&c->upMedia));
      }
      if (c->downMedia.transport == 2) {
        // The array is local, so the receiver of event 23 has to read the ports during the call.
        uint16_t ports[2] = {0, 0};
        QspControl_GetUdpPorts(c->qsp, &ports[0], &ports[1]);
        Connection_Raise(c, 23, reinterpret_cast<intptr_t>(ports));
      }
      c->downState = CHANNEL_STREAMING;
      {
        // The session makes its receive queues on event 5: the downstream thread, their reader,
        // starts after them (unless the connection was stopped meanwhile).
        const int32_t r = Connection_Raise(c, 5, reinterpret_cast<intptr_t>(&c->downMedia));
        if (c->channel && c->state.load() == CONN_CONNECTED)
          MediaChannel_Start(c->channel, kDownstream, c->downMedia.transport == 2 ? 2 : 0);
        // Comes after the start of the downstream thread, so the owner has been told of this
        // channel before further ones are requested.
        Connection_RequestChannels(c);
        return r;
      }
    case QSP_EVENT_STOPPED: return Connection_Raise(c, 24, channel);
    case QSP_EVENT_REFUSED_410:
      // In the refusal cases the channel is marked idle before the event is raised, so a callback
      // that looks at the state sees the final one.
      channelIdle();
      return Connection_Raise(c, 28, channel);
    case QSP_EVENT_REFUSED_412:
    case QSP_EVENT_REFUSED_413:
    case QSP_EVENT_REFUSED_414:
      channelIdle();
      // Packs the channel in the low byte and the reason above it. QSP_EVENT_REFUSED_412 gives 3,
      // so channel 1 is sent as 1 + 768 = 769. The sum relies on the three event values being
      // consecutive.
      return Connection_Raise(c, 38, channel | ((event - QSP_EVENT_REFUSED_412 + 3) << 8));
    case QSP_EVENT_REFUSED_411:
      channelIdle();
      return Connection_Raise(c, 39, channel);
    case QSP_EVENT_CODEC:
    case QSP_EVENT_REFUSED_431:
      channelIdle();
      return Connection_Raise(c, event == QSP_EVENT_CODEC ? 29 : 30, channel);
    case QSP_EVENT_REFUSED_420:
    case QSP_EVENT_UDP:
    case QSP_EVENT_MEDIA_422:
      channelIdle();
      return Connection_Raise(c, 31, channel);
    case QSP_EVENT_MEDIA_421:
      channelIdle();
      return Connection_Raise(c, 32, channel);
    case QSP_EVENT_UNEXPECTED:
    case QSP_EVENT_STATUS:
    case QSP_EVENT_MEDIA_440:
    case QSP_EVENT_START_REFUSED:
    case QSP_EVENT_REFUSED_401:
    case QSP_EVENT_REFUSED_400:
    // These events end the whole connection, not just one channel. The owner is told first, and
    // then the transport is closed and the states are reset.
    case QSP_EVENT_REFUSED_402: {
      const int32_t r = Connection_Raise(c, 33, channel);
      Connection_CloseTransport(c);
      c->state = CONN_IDLE;
      c->upState = CHANNEL_IDLE;
      c->downState = CHANNEL_IDLE;
      c->controlDone = 1;
      return r;
    }
    case QSP_EVENT_VERSION: {
      const int32_t r = Connection_Raise(c, 37, 0);
      dropped();
      return r;
    }
    case QSP_EVENT_AUDIO_MODE: return Connection_Raise(c, 36, value);
    case QSP_EVENT_TIMEOUT: {
      const int32_t r = Connection_Raise(c, 25, 0);
      dropped();
      return r;
    }
    case QSP_EVENT_CLOSED:
    case QSP_EVENT_FAILED: {
      const int32_t r = Connection_Raise(c, 7, 0);
      dropped();
      // Set here in addition to the shared steps, so the connection can take new parameters or
      // start again.
      c->state = CONN_IDLE;
      return r;
    }
    default: return 0;
  }
}

// Events from the media channel. A slow send is only reported; the other events handled here also
// close the transport.
void Connection_OnMediaEvent(void* user, int32_t event, int32_t direction) {
  auto* c = static_cast<CameraConnection*>(user);
  switch (event) {
    case MEDIACH_EVENT_IDLE: {
      // The receiver is read before the close: once idle, the connection may get new parameters.
      const ConnectionEventFn onEvent = c->onEvent;
      void* const user = c->eventUser;
      Connection_CloseTransport(c);
      if (onEvent) onEvent(user, c, 26, direction);
      break;
    }
    case MEDIACH_EVENT_SLOW_SEND: Connection_Raise(c, 27, direction); break;
    case MEDIACH_EVENT_TOO_LONG:
      // The QSP side is told to close the downstream channel before the transport is closed.
      if (c->qsp) QspControl_CloseChannel(c->qsp, 0);
      Connection_Raise(c, 35, direction);
      Connection_CloseTransport(c);
      break;
    case MEDIACH_EVENT_SOCKET:
      if (direction == kDownstream && c->qsp) QspControl_CloseChannel(c->qsp, 0);
      // Event 34 stands for a failed upstream socket and 35 for a downstream one.
      Connection_Raise(c, direction == kUpstream ? 34 : 35, direction);
      Connection_CloseTransport(c);
      break;
    default: break;
  }
}

namespace {

// This and the next three functions are given to the media channel. They pass buffers on to the
// owner's callbacks with the owner's user value, and return -1 when the callback is not set.
int32_t getReceive(void* user, int32_t kind, MediaBuffer** out) {
  auto* c = static_cast<CameraConnection*>(user);
  return c->getReceiveBuffer ? c->getReceiveBuffer(c->receiveUser, kind, out) : -1;
}
int32_t deliverReceived(void* user, int32_t kind, MediaBuffer* b) {
  auto* c = static_cast<CameraConnection*>(user);
  // Counted before delivery, because afterwards the buffer is in the receiver's hands and its info
  // may be reused. Only kind 2 is counted.
  if (kind == 2 && b && b->data && b->info && c->qsp) QspControl_CountPacket(c->qsp, b->info->sequence);
  return c->deliverReceived ? c->deliverReceived(c->receiveUser, kind, b) : -1;
}
int32_t getSend(void* user, int32_t kind, MediaBuffer** out) {
  auto* c = static_cast<CameraConnection*>(user);
  return c->talkPull ? c->talkPull(c->talkUser, kind, out) : -1;
}
int32_t releaseSend(void* user, int32_t kind, MediaBuffer* b) {
  auto* c = static_cast<CameraConnection*>(user);
  return c->talkRelease ? c->talkRelease(c->talkUser, kind, b) : -1;
}

}  // namespace

// Does nothing if the channel exists, so both Connection_Start and Connection_StartTalk can call
// it.
int32_t Connection_CreateMediaChannel(CameraConnection* c) {
  if (c->channel) return 0;
  MediaChannelDesc d{};
  d.version = kMediaChannelVersion;
  d.onEvent = Connection_OnMediaEvent;
  d.eventUser = c;
  d.upUser = c;
  d.getSendBuffer = getSend;
  d.releaseSendBuffer = releaseSend;
  d.downUser = c;
  d.getReceiveBuffer = getReceive;
  d.deliverReceived = deliverReceived;
  if (MediaChannel_Create(&c->channel, &d) != 0) {
    c->channel = nullptr;
    return -1;
  }
  // ConnectionManager_SetOptions reaches only the objects that exist at that moment, so a new
  // channel has to be given the current settings here.
  applySettings(c->manager, c);
  return 0;
}

}  // namespace vorn::control
