// The older cameras' protocol: a control connection exchanging fixed 10-byte little-endian
// messages (LegacyControl), then two data connections, audio and video, over UDP or TCP, read
// by a pair of receivers (LegacyMedia) that hand each media packet to the owner.
//
// Control messages: byte 0 type, bytes 1-4 session identifier, bytes 5-9 type-specific.
// Media packets: over UDP one per datagram; over TCP each behind a 16-bit big-endian length
// that counts its own two bytes (a packet is at most 1460 bytes). Every packet starts with the
// 8-byte media header (first-of-picture flag, date and time to the hundredth of a second,
// 16-bit sequence).
//
// Every operation on a missing object returns -1. Workers end cooperatively (see transport.h).
#pragma once
#include <cstdint>

#include "vorn/control/frame_builder.h"
#include "win/winsock.h"

namespace vorn::control {

// ---------------------------------------------------------------------------------------------
// Control connection

// Message types.
inline constexpr uint8_t LEGACY_MSG_REQUEST = 1;
inline constexpr uint8_t LEGACY_MSG_REPLY = 2;
inline constexpr uint8_t LEGACY_MSG_DATA_ACCEPTED = 3;
inline constexpr uint8_t LEGACY_MSG_USE_TCP = 4;
inline constexpr uint8_t LEGACY_MSG_USE_HTTP = 5;
inline constexpr uint8_t LEGACY_MSG_MEDIA_START = 6;
inline constexpr uint8_t LEGACY_MSG_CLOSE = 7;
inline constexpr uint8_t LEGACY_MSG_DATA_HELLO = 8;
inline constexpr uint8_t LEGACY_MSG_KEEP_ALIVE = 10;
inline constexpr uint32_t kLegacyMessageSize = 10;

// Transport letters of the request.
inline constexpr uint8_t LEGACY_TRANSPORT_UDP = 'P';
inline constexpr uint8_t LEGACY_TRANSPORT_TCP = 'Q';
inline constexpr uint8_t LEGACY_TRANSPORT_HTTP = 'R';

// Request codec bits (byte 8 of the request = audio bits | video bits).
inline constexpr uint32_t LEGACY_AUDIO_G7221 = 0x01;  // codec 256
inline constexpr uint32_t LEGACY_AUDIO_G729 = 0x02;   // codec 512
inline constexpr uint32_t LEGACY_VIDEO_H263 = 0x10;   // codec 2
inline constexpr uint32_t LEGACY_VIDEO_MPEG4 = 0x20;  // codec 4

// Reply flags (byte 9 of the reply).
inline constexpr uint32_t LEGACY_FLAG_MULTI_FRAME = 0x08;  // audio packets carry ten frames
inline constexpr uint32_t LEGACY_FLAG_REFUSED = 0x40;      // refuses the stream, asks for HTTP
inline constexpr uint32_t LEGACY_FLAG_HTTP = 0x80;         // HTTP is to be used

// Data socket kinds.
inline constexpr int32_t LEGACY_SOCKET_TCP = 1;
inline constexpr int32_t LEGACY_SOCKET_UDP = 2;

// Events of the control connection.
enum LegacyControlEvent : int32_t {
  LEGACY_EVENT_ENDED = 80,           // the session ended (control connection closed)
  LEGACY_EVENT_SOCKETS = 81,         // value 1, value 2: const LegacySocket* audio, video
  LEGACY_EVENT_MOVED_TO_HTTP = 82,   // the camera moved the media to HTTP
  LEGACY_EVENT_STARTING = 83,        // a session is starting
  LEGACY_EVENT_MULTI_FRAME = 84,     // audio packets carry ten frames each
  LEGACY_EVENT_USE_TCP = 85,         // the camera asked for TCP data connections
  LEGACY_EVENT_ASK_HTTP = 86,        // the camera asked for HTTP
  LEGACY_EVENT_DATA_REFUSED = 87,    // the data connections were refused or not answered
  LEGACY_EVENT_REFUSED = 88,         // the camera refused the stream
  LEGACY_EVENT_CODECS = 89,          // value 1 = reply flags & 3, value 2 = reply flags & 0x30
  LEGACY_EVENT_CONNECT_FAILED = 90,  // the control connection did not open in time
  LEGACY_EVENT_NO_REPLY = 91,        // the reply did not come in time
  LEGACY_EVENT_PORTS = 92,           // value 1 = audio port, value 2 = video port
};

// A data socket as event 81 reports it (kind LEGACY_SOCKET_TCP or LEGACY_SOCKET_UDP). The
// receiver that takes it owns it from then on.
struct LegacySocket {
  win::SOCKET socket;
  int32_t kind;
};

// (user, event, value 1, value 2, extra value given with the callback).
using LegacyControlEventFn = void (*)(void* user, int32_t event, intptr_t value1, intptr_t value2,
                                      intptr_t extra);

// Option mask bits.
enum LegacyOptionBits : uint32_t {
  LEGACY_OPT_VIDEO_CODECS = 0x001,
  LEGACY_OPT_AUDIO_CODECS = 0x002,
  LEGACY_OPT_TRANSPORT = 0x004,
  LEGACY_OPT_OPTION_FLAG = 0x008,
  LEGACY_OPT_SESSION_ID = 0x010,
  LEGACY_OPT_CONNECT_TRIES = 0x020,
  LEGACY_OPT_REPLY_TRIES = 0x040,
  LEGACY_OPT_HOST = 0x080,  // dotted address when it begins with a digit, else a host name
  LEGACY_OPT_PORT = 0x100,
};

struct LegacyControlOptions {
  uint32_t mask;
  const char* host;
  uint16_t port;
  uint32_t videoCodecs;  // LEGACY_VIDEO_* bits
  uint32_t audioCodecs;  // LEGACY_AUDIO_* bits
  uint8_t transport;     // LEGACY_TRANSPORT_*
  uint32_t optionFlag;   // non-zero: byte 6 of the request is 0x40
  uint32_t sessionId;
  uint32_t connectTries;  // 1 s writability waits
  uint32_t replyTries;    // 1 s read waits
};

struct LegacyControl;

// Null on failure. The worker waits for a start.
LegacyControl* LegacyControl_Create();
// Clears sockets, ports, address, session identifier and intra request; idle.
int32_t LegacyControl_Reset(LegacyControl* control);
int32_t LegacyControl_SetCallback(LegacyControl* control, void* owner, LegacyControlEventFn callback,
                                  intptr_t extra);
// 0; -2 for an empty host, a host that does not resolve to an IPv4 address, or port 0.
int32_t LegacyControl_SetOptions(LegacyControl* control, const LegacyControlOptions* options);
// Runs one session on the worker. 0; -2 when the control socket cannot be made; -3 without a
// callback; -4 while a session runs. Priority -1000 keeps the worker's priority.
int32_t LegacyControl_Start(LegacyControl* control, int32_t priority);
int32_t LegacyControl_Stop(LegacyControl* control);
// As Stop, then waits (200 ms steps, at most 100) for the session to end. 0; -2 on time-out.
int32_t LegacyControl_StopAndWait(LegacyControl* control);
// The next keep-alive asks for an intra picture.
int32_t LegacyControl_RequestIntra(LegacyControl* control);
// Stops, ends the worker and frees the object.
int32_t LegacyControl_Destroy(LegacyControl* control);

// Observers (tests): run flag (1 idle, 2 running, 3 stop requested, 4 stopped) and step.
int32_t LegacyControl_GetRunFlag(const LegacyControl* control);
int32_t LegacyControl_GetStep(const LegacyControl* control);

// ---------------------------------------------------------------------------------------------
// Media receivers

// One packet buffer lent by the owner (events 3 and 4) and handed back with a packet (events
// 1 and 2) or empty (length 0) at the end of a run.
struct LegacyBuffer {
  uint8_t* memory;    // the owner's memory
  uint32_t capacity;  // bytes at memory
  uint32_t reserved;  // bytes kept free in front of the payload
  uint8_t* data;      // the payload (memory + reserved) on delivery
  uint32_t length;    // payload bytes, without the 8-byte media header
  PacketInfo info;    // first flag, seconds since 1970 (local reading), milliseconds, sequence, kind
  void* tag;          // the owner's own
};

// Events to the owner.
enum LegacyMediaEvent : int32_t {
  LEGACY_MEDIA_AUDIO = 1,          // an audio packet; the buffer goes to the owner
  LEGACY_MEDIA_VIDEO = 2,          // a video packet; the buffer goes to the owner
  LEGACY_MEDIA_GET_AUDIO = 3,      // the owner stores a buffer (or null) in *buffer
  LEGACY_MEDIA_GET_VIDEO = 4,
  LEGACY_MEDIA_AUDIO_LOST = 5,
  LEGACY_MEDIA_VIDEO_LOST = 6,
  LEGACY_MEDIA_AUDIO_LATE = 8,
  LEGACY_MEDIA_VIDEO_LATE = 9,
  LEGACY_MEDIA_ENDED = 10,         // both receivers ended their run
};

// (owner, event, buffer, user value given with the callback). Runs on the receiver threads.
using LegacyMediaEventFn = int32_t (*)(void* owner, int32_t event, LegacyBuffer** buffer, void* user);

inline constexpr uint32_t kLegacyMaxPacket = 1460;
inline constexpr uint32_t kLegacyMediaHeaderSize = 8;
inline constexpr uint32_t kLegacyMultiFrames = 10;

// Receiver framing.
inline constexpr int32_t LEGACY_FRAMING_TCP = 1;       // 16-bit length prefix
inline constexpr int32_t LEGACY_FRAMING_DATAGRAM = 2;  // any other value: datagrams too

// Audio codec of the receiver.
inline constexpr int32_t LEGACY_CODEC_G7221 = 1;
inline constexpr int32_t LEGACY_CODEC_G729 = 2;

struct LegacyMedia;

// Null on failure.
LegacyMedia* LegacyMedia_Create();
int32_t LegacyMedia_SetCallback(LegacyMedia* pair, void* owner, LegacyMediaEventFn callback, void* user);
// Each receiver waits ms / 50 milliseconds per empty wait.
int32_t LegacyMedia_SetTimeout(LegacyMedia* pair, uint32_t ms);
int32_t LegacyMedia_Reset(LegacyMedia* pair);
// framing: LEGACY_FRAMING_TCP, or datagrams (a LegacySocket kind can be passed as it is).
int32_t LegacyMedia_SetSockets(LegacyMedia* pair, win::SOCKET audio, int32_t audioFraming, win::SOCKET video,
                               int32_t videoFraming);
// 0; -4 without both sockets; -5 without a callback.
int32_t LegacyMedia_Start(LegacyMedia* pair, int32_t multiFrame, int32_t audioCodec, int32_t audioPriority,
                          int32_t videoPriority);
int32_t LegacyMedia_Stop(LegacyMedia* pair);
// Only when stopped (else -3): ends both workers, closes the sockets and frees the pair.
int32_t LegacyMedia_Destroy(LegacyMedia* pair);

// Observers (tests): bytes received (without media headers) of kind 1 video or 2 audio, and a
// receiver's state (1 idle, 2 running, 3 stop requested, 4 stopped, 5 paused).
uint32_t LegacyMedia_GetByteCount(LegacyMedia* pair, int32_t kind);
int32_t LegacyMedia_GetState(LegacyMedia* pair, int32_t kind);

// ---------------------------------------------------------------------------------------------
// Shared helpers

// Size of a G.729 frame of the older cameras from its type byte (type byte included): 1 for
// types 0 and 3, 11 for 1 and 4, 3 for 2 and 5, 0 for any other.
uint32_t Legacy_G729FrameSize(uint8_t typeByte);

// The 8-byte media header.
struct LegacyMediaHeader {
  uint32_t first;       // first packet of a picture
  uint32_t milliseconds;
  int32_t year, month, day, hour, minute, second;
  uint16_t sequence;
};
LegacyMediaHeader LegacyMediaHeader_Decode(const uint8_t* p);
void LegacyMediaHeader_Encode(const LegacyMediaHeader& h, uint8_t* p);

// Seconds since 1970 of a camera's clock reading taken as local time; `fallback` when the
// calendar cannot represent the date (year below 1970, month or day out of range).
uint32_t Legacy_LocalSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                             int32_t second, uint32_t fallback);

}  // namespace vorn::control
