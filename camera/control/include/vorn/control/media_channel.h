// Media channels: the downstream (camera packets over a tunnelled TCP socket, or UDP datagrams)
// and upstream (talk-back packets) directions of one camera connection, each on a worker
// thread, exchanging buffers with the session through five callbacks.
//
// Every packet starts with the 5-byte camera packet header: total length (big-endian 16 bits,
// read in stream mode only), sequence (big-endian 16 bits, per media kind), and a byte with the
// media kind in bits 5-4 (1 audio, 2 video) and the piece tag in bits 1-0 (0 whole, 1 first,
// 3 middle, 2 last). Bodies are at most 1455 bytes.
//
// A buffer that the channel gives back through DeliverReceived without a packet in it has data
// null and length 0 (a direction that halted or stopped meanwhile, a datagram dropped).
#pragma once
#include <cstdint>

#include "vorn/control/buffers.h"
#include "win/winsock.h"

namespace vorn::control {

inline constexpr uint32_t kPacketHeaderSize = 5;
inline constexpr uint32_t kPacketMaxBody = 1455;
inline constexpr uint32_t kPacketMaxSize = kPacketHeaderSize + kPacketMaxBody;

// The header's fields; Encode writes the 5 bytes.
struct PacketHeader {
  uint16_t length;  // including the 5 header bytes
  uint16_t sequence;
  uint8_t kind;
  uint8_t pieceTag;
};
PacketHeader PacketHeader_Decode(const uint8_t* p);
void PacketHeader_Encode(const PacketHeader& h, uint8_t* p);

// Result codes.
inline constexpr int32_t MEDIACH_E_ARGUMENT = static_cast<int32_t>(0x80041000);
inline constexpr int32_t MEDIACH_E_MEMORY = static_cast<int32_t>(0x80041001);
inline constexpr int32_t MEDIACH_E_VERSION = static_cast<int32_t>(0x80041002);
inline constexpr int32_t MEDIACH_E_UP_PRIORITY = static_cast<int32_t>(0x80041004);
inline constexpr int32_t MEDIACH_E_DOWN_PRIORITY = static_cast<int32_t>(0x80041005);
inline constexpr int32_t MEDIACH_E_EVENT = static_cast<int32_t>(0x80041006);
inline constexpr int32_t MEDIACH_E_THREAD_RECORD = static_cast<int32_t>(0x80041007);
inline constexpr int32_t MEDIACH_E_THREAD_START = static_cast<int32_t>(0x80041008);
inline constexpr int32_t MEDIACH_E_NO_SOCKET = static_cast<int32_t>(0x80041009);
inline constexpr int32_t MEDIACH_E_RUNNING = static_cast<int32_t>(0x8004100A);
inline constexpr int32_t MEDIACH_W_NOT_RUNNING = 0x00041000;

// Events (event, direction).
enum MediaChannelEvent : int32_t {
  MEDIACH_EVENT_IDLE = 0,        // downstream: no packet for longer than the idle threshold
  MEDIACH_EVENT_SLOW_SEND = 1,   // upstream: one buffer took at least the slow-send threshold
  MEDIACH_EVENT_TOO_LONG = 2,    // downstream stream mode: body above 1455 bytes; halted
  MEDIACH_EVENT_SOCKET = 3,      // receive or send failure, or the peer closed; halted
  MEDIACH_EVENT_THREAD_END = 4,  // the direction's thread ends
};
inline constexpr int32_t kDownstream = 0;
inline constexpr int32_t kUpstream = 1;

using MediaChannelEventFn = void (*)(void* user, int32_t event, int32_t direction);
using GetSendBufferFn = int32_t (*)(void* user, int32_t kind, MediaBuffer** out);
using ReleaseSendBufferFn = int32_t (*)(void* user, int32_t kind, MediaBuffer* buffer);
using GetReceiveBufferFn = int32_t (*)(void* user, int32_t kind, MediaBuffer** out);
using DeliverReceivedFn = int32_t (*)(void* user, int32_t kind, MediaBuffer* buffer);

// Version: byte 0 and byte 2 zero, byte 1 (minor) at most 8, byte 3 ignored.
inline constexpr uint32_t kMediaChannelVersion = 0x0800;
inline constexpr uint32_t kMediaChannelStackValid = 1;

struct MediaChannelDesc {
  uint32_t version;
  uint32_t flags;  // kMediaChannelStackValid: stackSize is valid
  uint32_t stackSize;
  MediaChannelEventFn onEvent;
  void* eventUser;
  void* upUser;
  GetSendBufferFn getSendBuffer;
  ReleaseSendBufferFn releaseSendBuffer;
  void* downUser;
  GetReceiveBufferFn getReceiveBuffer;
  DeliverReceivedFn deliverReceived;
};

enum MediaChannelOptionBits : uint32_t {
  MEDIACH_OPT_UP_PRIORITY = 0x02,
  MEDIACH_OPT_DOWN_PRIORITY = 0x04,
  MEDIACH_OPT_UP_SLOW_MS = 0x08,
  MEDIACH_OPT_DOWN_IDLE_MS = 0x10,
  MEDIACH_OPT_UP_SOCKET = 0x20,
  MEDIACH_OPT_DOWN_SOCKET = 0x40,
  MEDIACH_OPT_VIDEO_SOCKET = 0x80,   // second socket: downstream socket 2, flag bit 1
  MEDIACH_OPT_AUDIO_SOCKET = 0x100,  // socket: downstream socket 1, flag bit 0
};

struct MediaChannelOptions {
  uint32_t mask;
  uint32_t upPriority;
  uint32_t downPriority;
  uint32_t downIdleMs;
  uint32_t upSlowMs;
  win::SOCKET socket;
  win::SOCKET socket2;
};

struct MediaChannel;

int32_t MediaChannel_Create(MediaChannel** out, const MediaChannelDesc* desc);
// Ends both workers cooperatively and frees the channel (sockets are not closed). A worker that
// does not end is left running and the channel's memory with it (never freed under it).
int32_t MediaChannel_Destroy(MediaChannel** channel);
// direction 0 downstream with mode 0 (stream), 1 or 2 (datagrams); direction 1 upstream.
int32_t MediaChannel_Start(MediaChannel* channel, int32_t direction, int32_t mode);
int32_t MediaChannel_Stop(MediaChannel* channel, int32_t direction);
int32_t MediaChannel_SetOptions(MediaChannel* channel, const MediaChannelOptions* options);

// Observers (tests, statistics): payload bytes received per kind, under the lock.
void MediaChannel_GetByteCounts(MediaChannel* channel, uint32_t* audio, uint32_t* video);
bool MediaChannel_IsRunning(MediaChannel* channel, int32_t direction);
// Downstream socket 1 or 2 (index 1, 2), or the upstream socket (index 0).
win::SOCKET MediaChannel_GetSocket(MediaChannel* channel, int32_t index);

}  // namespace vorn::control
