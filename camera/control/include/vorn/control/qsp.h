// The "QSP/1.0" control protocol and the QSP control connection: request texts, the media
// description grammar, the reply parser and handlers, the keep-alive report, and the
// QspControl object with its worker thread, command queue and loss window.
//
// Every message in both directions is a 2-byte big-endian length followed by that many bytes of
// text. Channel 0 is downstream (camera to viewer), channel 1 upstream (talk-back).
//
// Time-outs and waits run on the platform clock. The worker is stopped cooperatively (see
// transport.h); every send (worker, SendRequest, Close, keep-alive) builds and writes its
// message under one send lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/winsock.h"

namespace vorn::control {

// One entry of a codec list: codec 1 JPEG, 2 H.263, 4 MPEG-4, 256 G.722.1, 512 G.729, 1024 AAC.
struct CodecEntry {
  uint32_t codec;
  uint32_t bitrate;
  uint16_t frequency;
  uint16_t channels;
};

// Media description: writes the entries of a list as the client sends them (every entry ends
// with ","); audio selects the audio form.
std::string Qsp_WriteMediaList(const CodecEntry* list, uint32_t count, bool audio);
// Reads a media description list up to the end of the line; `kinds` gets 1 audio, 2 video for
// each entry read. Entries that do not parse are skipped.
void Qsp_ReadMediaList(const char* text, std::vector<CodecEntry>& entries, std::vector<int>& kinds);

// Result codes.
inline constexpr int32_t QSP_E_PARAMS = static_cast<int32_t>(0x80031000);
inline constexpr int32_t QSP_E_MEMORY = static_cast<int32_t>(0x80031001);
inline constexpr int32_t QSP_E_VERSION = static_cast<int32_t>(0x80031002);
inline constexpr int32_t QSP_E_EVENT = static_cast<int32_t>(0x80031005);
inline constexpr int32_t QSP_E_THREAD_RECORD = static_cast<int32_t>(0x80031006);
inline constexpr int32_t QSP_E_THREAD_START = static_cast<int32_t>(0x80031007);
inline constexpr int32_t QSP_E_NOT_SET = static_cast<int32_t>(0x80031009);
inline constexpr int32_t QSP_E_SEND = static_cast<int32_t>(0x8003100A);
inline constexpr int32_t QSP_E_BUSY = static_cast<int32_t>(0x8003100B);
inline constexpr int32_t QSP_E_UDP_SOCKET = static_cast<int32_t>(0x8003100C);
inline constexpr int32_t QSP_E_NO_SERVER = static_cast<int32_t>(0x8003100D);
inline constexpr int32_t QSP_E_UDP_WRITABLE = static_cast<int32_t>(0x8003100E);
inline constexpr int32_t QSP_E_KIND = static_cast<int32_t>(0x8003100F);
inline constexpr int32_t QSP_E_NO_SOCKET = static_cast<int32_t>(0x80031010);
inline constexpr int32_t QSP_W_IDLE_CHANNEL = 0x00031000;
inline constexpr int32_t QSP_W_NOT_STARTED = 0x00031001;

// Events (user, event, value). Value: the channel, 0, a text (const char*), a QspAlert*,
// a QspNegotiated* or the audio mode, as listed. Only event 0's answer is read.
enum QspEvent : int32_t {
  QSP_EVENT_NEED_TUNNEL = 0,       // channel; non-zero answer: state 0
  QSP_EVENT_LOCATION = 1,          // text
  QSP_EVENT_ALERT = 2,             // QspAlert*
  QSP_EVENT_NEGOTIATED = 3,        // QspNegotiated*, before START_STREAM
  QSP_EVENT_STARTED = 4,           // channel
  QSP_EVENT_STOPPED = 5,           // channel
  QSP_EVENT_REFUSED_410 = 6,
  QSP_EVENT_REFUSED_412 = 7,
  QSP_EVENT_REFUSED_413 = 8,
  QSP_EVENT_REFUSED_414 = 9,
  QSP_EVENT_REFUSED_411 = 10,
  QSP_EVENT_CODEC = 11,            // SETUP 430, or no offered upstream codec chosen (1)
  QSP_EVENT_REFUSED_431 = 12,
  QSP_EVENT_REFUSED_420 = 13,
  QSP_EVENT_UDP = 14,              // 0
  QSP_EVENT_MEDIA_422 = 15,
  QSP_EVENT_MEDIA_421 = 16,
  QSP_EVENT_UNEXPECTED = 17,       // a reply of another type than the state expects
  QSP_EVENT_STATUS = 18,           // 500/501 (0, dropped), another status (channel), reply too long (0)
  QSP_EVENT_MEDIA_440 = 19,
  QSP_EVENT_START_REFUSED = 20,
  QSP_EVENT_VERSION = 21,          // VER_NOT_SUPPORT, after the drop
  QSP_EVENT_REFUSED_401 = 22,
  QSP_EVENT_REFUSED_400 = 23,
  QSP_EVENT_REFUSED_402 = 24,
  QSP_EVENT_AUDIO_MODE = 25,       // 1..5
  QSP_EVENT_TIMEOUT = 26,
  QSP_EVENT_CLOSED = 27,
  QSP_EVENT_FAILED = 28,
  QSP_EVENT_THREAD_END = 29,
  QSP_EVENT_NET_DOWN = 30,
};
using QspEventFn = int32_t (*)(void* user, int32_t event, intptr_t value);

// The record of event 3.
struct QspNegotiated {
  int32_t channel;
  int32_t transport;   // 2 for channel 0 over UDP, else 0
  int32_t setOrFlag;   // channel 0: the downstream channel set; channel 1: the upstream flag
  uint32_t first[4];   // codec, bitrate, frequency, channels: upstream choice or audio codec
  uint32_t second[4];  // channel 0: the video codec
  win::SOCKET audioSocket;  // channel 0 over UDP
  win::SOCKET videoSocket;
};

// The record of event 2: input states 1 on, 2 off, 3 rising, 4 falling (0 not given).
struct QspAlert {
  uint8_t inputs[4];
  uint8_t windows[4];
  uint32_t signalLoss;
};

// Version: bytes 0 and 2 zero, minor byte at most 8.
inline constexpr uint32_t kQspControlVersion = 0x0800;
struct QspControlDesc {
  uint32_t version;
  uint32_t flags;  // bit 0: stackSize given
  uint32_t stackSize;
  void* user;
  QspEventFn onEvent;
};

enum QspOptionBits : uint32_t {
  QSP_OPT_PRIORITY = 0x02,
  QSP_OPT_SERVER = 0x04,
  QSP_OPT_CHANNEL = 0x08,
  QSP_OPT_FURTHER = 0x10,
  QSP_OPT_TIMEOUT = 0x20,
};

struct QspOptions {
  uint32_t mask;
  uint32_t priority;
  uint32_t serverAddress;  // IPv4, network order
  uint32_t replyTimeoutMs;
  uint32_t further[3];
  // Channel parameters: direction 1 upstream (list = audioList), 0 downstream.
  int32_t direction;
  int32_t transport;  // 2 UDP, else HTTP
  int32_t channelSet; // 1 audio, 2 video, 3 both
  const CodecEntry* audioList;
  uint32_t audioCount;
  const CodecEntry* videoList;
  uint32_t videoCount;
};

// Requests of QspControl_SendRequest.
enum QspRequestKind : int32_t {
  QSP_REQ_START_ALERT = 0,
  QSP_REQ_STOP_ALERT = 1,
  QSP_REQ_FORCE_INTRA = 2,
  QSP_REQ_GET_LOCATION = 3,
  QSP_REQ_PACKET_LOSS = 4,
};

struct QspControl;

int32_t QspControl_Create(QspControl** out, const QspControlDesc* desc);
// Ends the worker cooperatively (event 29) and frees the control; a worker that does not end
// is left running with the control's memory.
int32_t QspControl_Destroy(QspControl** control);
int32_t QspControl_SetOptions(QspControl* control, const QspOptions* options);
int32_t QspControl_Start(QspControl* control, win::SOCKET socket, int32_t sessionId);
int32_t QspControl_OpenChannel(QspControl* control, int32_t channel);
int32_t QspControl_CloseChannel(QspControl* control, int32_t channel);
int32_t QspControl_ChannelSocket(QspControl* control, int32_t channel, win::SOCKET socket);
int32_t QspControl_SendRequest(QspControl* control, int32_t kind);
int32_t QspControl_Close(QspControl* control);
int32_t QspControl_GetUdpPorts(QspControl* control, uint16_t* audioPort, uint16_t* videoPort);
int32_t QspControl_CountPacket(QspControl* control, uint16_t sequence);
// Alert options of START_ALERT_MSG: flags bit 0 motion windows, bit 1 digital inputs, bit 2
// signal loss; masks of 4 bits.
int32_t QspControl_SetAlertOptions(QspControl* control, uint32_t flags, uint32_t inputMask, uint32_t windowMask);

// Observers (tests, statistics).
int32_t QspControl_ChannelState(QspControl* control, int32_t channel);
struct QspLossWindow {
  uint16_t base;
  uint16_t lastReport;
  uint32_t lost;
  uint32_t mask;
};
QspLossWindow QspControl_GetLossWindow(QspControl* control);
bool QspControl_IsStarted(QspControl* control);

}  // namespace vorn::control
