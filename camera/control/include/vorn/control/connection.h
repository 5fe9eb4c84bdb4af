// Camera connections: the manager with the settings every connection's parts take, the
// connection record with its kind (1 to 4 the older camera protocol, 5 QSP), its parameters and
// their checks, the device profile and the codec offers, start, stop, commands and talk-back,
// the set-up steps between the HTTP request, the QSP control connection and the media channel,
// and the translation of the parts' events into connection events.
//
// Connection events reach the session through its event callback (user, connection, event,
// info). The negotiated media records belong to each connection.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "vorn/control/http.h"
#include "vorn/control/media_channel.h"
#include "vorn/control/qsp.h"

namespace vorn::control {

inline constexpr int32_t CONN_E_STATE = static_cast<int32_t>(0x80030000);
inline constexpr int32_t CONN_E_TARGET = static_cast<int32_t>(0x80030001);
inline constexpr int32_t CONN_E_NO_PARAMS = static_cast<int32_t>(0x80030002);
inline constexpr int32_t CONN_E_TALK = static_cast<int32_t>(0x80030003);
inline constexpr int32_t CONN_E_KIND = static_cast<int32_t>(0x80030004);
inline constexpr int32_t CONN_E_NOT_CONNECTED = static_cast<int32_t>(0x80030005);
inline constexpr int32_t CONN_E_NOT_QSP = static_cast<int32_t>(0x80000004);
inline constexpr int32_t CONN_W_STOPPED = 0x00030000;

// Connection states.
enum ConnectionState : int32_t {
  CONN_IDLE = 1,
  CONN_STARTED_OLDER = 2,
  CONN_STARTED = 3,
  CONN_STARTED_OLDER_PAGE = 4,
  CONN_CONNECTED = 5,
  CONN_CLOSING = 6,
};

// Channel states of a QSP connection.
enum ChannelState : int32_t { CHANNEL_IDLE = 1, CHANNEL_STARTING = 3, CHANNEL_STREAMING = 5 };

// What an event 5 carries: bit 0 audio codec given, bit 1 video codec given, bit 2 the
// upstream (talk-back) channel; kind 2 for a plain HTTP stream.
struct ConnectionMedia {
  uint32_t flags;
  int32_t transport;
  uint32_t audioCodec;
  uint32_t videoCodec;
  uint32_t upstreamCodec;
  int32_t kind;
};

// Event 22: the language first, then the page's "VSize", each at most 7 characters.
struct PageValues {
  char language[8];
  char videoSize[8];
};

struct CameraConnection;
struct ConnectionManager;

using ConnectionEventFn = int32_t (*)(void* user, CameraConnection* connection, int32_t event, intptr_t info);

// What the session hands over.
struct ConnectionParams {
  const char* host;
  uint16_t port;  // 80 when 0
  uint16_t value16;
  int32_t sessionId;
  const char* user;
  const char* password;
  const char* pagePath;
  const char* controlPath;
  const char* downstreamPath;
  const char* upstreamPath;
  const char* extra;
  int32_t deviceClass;
  int32_t transport;  // 0 HTTP tunnel, 2 UDP (1 a third kind)
  int32_t mediaType;  // 1 audio, 2 video, 3 both
  uint32_t audioCount;
  uint32_t videoCount;
  uint32_t upstreamCount;
  const CodecEntry* audioOffer;
  const CodecEntry* videoOffer;
  const CodecEntry* upstreamOffer;
  ConnectionEventFn onEvent;
  void* eventUser;
  GetReceiveBufferFn getReceiveBuffer;
  DeliverReceivedFn deliverReceived;
  void* receiveUser;
  GetSendBufferFn talkPull;
  ReleaseSendBufferFn talkRelease;
  void* talkUser;
};

// The built-in device profile (one block for every model; the model text is copied over it).
struct DeviceProfile {
  char model[20];
  uint32_t values[4];
  uint32_t videoBits;  // 1 JPEG, 2 H.263, 4 MPEG-4
  uint32_t audioBits;  // 0x100 G.722.1, 0x200 G.729, 0x400 AAC
  char controlPath[40];
  char downstreamPath[40];
  char upstreamPath[40];
  char furtherPath[40];
  char paths[5][40];
  char lastPath[40];
  uint32_t value;
  char videoSize[12];
  uint32_t transport;
  uint32_t mediaType;
  uint32_t values2[2];
};
// Fills the profile for the model (texts of 20 characters or more are cut to 19) and returns
// the device class: third character "2" 1, "3" 3 (2 without audio bits), "4" to "6" 4, else 0.
int32_t DeviceProfile_Read(const char* model, DeviceProfile* profile);

// Offer entries for the codecs of mask in the merged preference order (at most 5); the count.
uint32_t Codec_BuildOffer(const uint32_t order[5], const uint32_t* profileOrder, uint32_t mask, CodecEntry out[5]);

// Kind by device class and parameters (0: none). The offers may be replaced (older cameras).
int32_t Connection_KindFor(ConnectionParams* params, CodecEntry* replacement);

// Manager.
inline constexpr uint32_t kConnectionManagerVersion = 0x4000004;
struct ConnectionManagerDesc {
  uint32_t version;
  uint32_t connections;
};

enum ConnectionOptionBits : uint32_t {
  CONN_OPT_QSP_PRIORITY = 0x01,
  CONN_OPT_MEDIA_PRIORITY = 0x02,
  CONN_OPT_HTTP_PRIORITY = 0x04,
  CONN_OPT_QSP_TIMEOUT = 0x08,
  CONN_OPT_MEDIA_IDLE = 0x10,
  CONN_OPT_POOL_MODE = 0x20,
  CONN_OPT_POOL_PROXY = 0x40,
  CONN_OPT_POOL_VALUE = 0x80,
  CONN_OPT_POOL_LIST = 0x100,
  CONN_OPT_WININET_ON = 0x200,
  CONN_OPT_WININET_OFF = 0x400,
};

struct ConnectionOptions {
  uint32_t mask;
  uint32_t qspPriority;
  uint32_t mediaPriority;
  uint32_t httpPriority;
  uint32_t qspTimeoutS;
  uint32_t mediaIdleS;
  uint32_t poolMode;      // bypass list in use
  uint32_t poolValues[2]; // proxy in use, proxy port
  const char* poolText;   // proxy host
  uint32_t poolValue;
  uint32_t listCount;
  const char (*list)[128];
};

struct ConnectionManager {
  CameraConnection** table;
  uint32_t tableSize;
  uint32_t count;
  HttpRequestPool* pool;
  uint32_t qspPriority;
  uint32_t mediaPriority;
  uint32_t httpPriority;
  uint32_t poolMode;
  uint32_t poolValues[2];
  char poolText[128];
  uint32_t poolValue;
  uint32_t qspTimeoutS;
  uint32_t mediaIdleS;
  std::mutex* tableLock;
};

int32_t ConnectionManager_Create(ConnectionManager** out, const ConnectionManagerDesc* desc);
int32_t ConnectionManager_SetOptions(ConnectionManager* manager, const ConnectionOptions* options);
int32_t ConnectionManager_Destroy(ConnectionManager** manager);

// The connection record.
struct CameraConnection {
  ConnectionManager* manager;
  void* olderMedia;    // older-protocol media receivers (not built here)
  void* olderControl;  // older-protocol control connection (not built here)
  HttpRequest* request;
  QspControl* qsp;
  MediaChannel* channel;
  std::atomic<int32_t> kind;  // written by a reconnect while a stop may read it
  std::atomic<int32_t> state;
  int32_t sessionId;
  int32_t mediaType;
  uint16_t value16;
  uint16_t port;
  int32_t transport;
  int32_t olderTalk;
  std::atomic<uint32_t> pending;  // bit 0 audio, bit 1 video, bit 2 upstream
  CodecEntry* codecBlock;         // upstream, audio, video: 3 entries each
  uint32_t upstreamCount, audioCount, videoCount;
  char host[128];
  char controlPath[128];
  char pagePath[128];
  char user[40];
  char password[40];
  char extra[256];
  uint8_t* page;  // the 16 KB receive area (page text, zero-terminated)
  uint32_t pageBytes;
  std::atomic<int32_t> httpDone, controlDone, olderMediaDone;
  std::atomic<int32_t> upstreamStart;
  ConnectionEventFn onEvent;
  void* eventUser;
  GetReceiveBufferFn getReceiveBuffer;
  DeliverReceivedFn deliverReceived;
  void* receiveUser;
  GetSendBufferFn talkPull;
  ReleaseSendBufferFn talkRelease;
  void* talkUser;
  char downstreamPath[128];
  char upstreamPath[128];
  uint32_t address;  // IPv4, network order
  std::atomic<int32_t> upState, downState;
  // The negotiated media of this connection.
  ConnectionMedia upMedia;
  ConnectionMedia downMedia;
  std::mutex* closeLock;  // the closed check and the tunnel start
  // Older protocol: the media moved to HTTP, audio packets of ten frames.
  std::atomic<int32_t> movedToHttp;
  int32_t multiFrame;
  // The connection's own receive buffer of the HTTP request (16 KB).
  uint8_t* receiveArea;
  MediaBuffer ownBuffer;
};

CameraConnection* Connection_Create(ConnectionManager* manager);
int32_t Connection_Delete(ConnectionManager* manager, CameraConnection* connection);
int32_t Connection_SetParams(ConnectionManager* manager, CameraConnection* connection, const ConnectionParams* params);
int32_t Connection_Start(ConnectionManager* manager, CameraConnection* connection);
int32_t Connection_Stop(ConnectionManager* manager, CameraConnection* connection);
// Command: 16-bit code and three option bytes.
struct ConnectionCommand {
  uint16_t code;
  uint8_t options[3];
};
int32_t Connection_Command(ConnectionManager* manager, CameraConnection* connection, const ConnectionCommand* command);
int32_t Connection_StartTalk(ConnectionManager* manager, CameraConnection* connection, int32_t argument);
int32_t Connection_StopTalk(ConnectionManager* manager, CameraConnection* connection);

// Set-up steps.
void Connection_CloseTransport(CameraConnection* connection);
void Connection_CheckClosed(CameraConnection* connection);
int32_t Connection_StartQsp(CameraConnection* connection, win::SOCKET socket);
int32_t Connection_CreateMediaChannel(CameraConnection* connection);
void Connection_RequestChannels(CameraConnection* connection);
void Connection_MarkChannelIdle(CameraConnection* connection, int32_t direction);
int32_t Connection_StartOlderProtocol(CameraConnection* connection, uint32_t mask);
int32_t Connection_StartOlderMedia(CameraConnection* connection, const void* first, const void* second);
// The older protocol's handlers.
void Connection_OnOlderControl(void* owner, int32_t event, intptr_t value1, intptr_t value2, intptr_t extra);
// Releases the older protocol's objects (stopped first).
void Connection_FreeOlder(CameraConnection* connection);
// Raises a connection event to the session.
int32_t Connection_Raise(CameraConnection* connection, int32_t event, intptr_t info);

// The HTTP request's callbacks of a connection (registered by Connection_Create).
void Connection_OnHttpEvent(void* user, int32_t code);
void Connection_OnHttpHandOver(const HttpHandOver* record, void* user);
MediaBuffer* Connection_OnHttpGetBuffer(void* user);
void Connection_OnHttpDeliver(void* user, MediaBuffer* buffer);
void Connection_OnHttpLanguage(void* user, const char language[8]);
// The QSP control's and the media channel's handlers.
int32_t Connection_OnQspEvent(void* user, int32_t event, intptr_t value);
void Connection_OnMediaEvent(void* user, int32_t event, int32_t direction);

// Camera page values. 0; -1 when "RemotePort" or "RemoteID" (or its value) is missing.
int32_t CameraPage_GetRemote(const char* page, int32_t* id, uint16_t* port);
void CameraPage_GetSizeAndLanguage(const char* page, char size[8], char language[8]);

}  // namespace vorn::control
