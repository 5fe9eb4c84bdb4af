// The QspControl record, shared by the protocol (texts, replies, handlers, keep-alive, UDP
// opening, command queue) and the connection object (worker, operations, loss window).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vorn/control/qsp.h"
#include "vorn/control/transport.h"

namespace vorn::control::qsp {

inline constexpr uint32_t kSendArea = 514;
inline constexpr uint32_t kReceiveArea = 1024;
inline constexpr uint32_t kQueueSize = 12;
inline constexpr int32_t kNoStatus = 999;

struct Command {
  int32_t op;
  int32_t channel;
};

// A ring of commands with a lock and a counting wake-up.
struct CommandQueue {
  std::mutex mutex;
  std::condition_variable cv;
  Command ring[kQueueSize]{};
  uint32_t count = 0;
  uint32_t take = 0;
  uint32_t put = 0;
};
int32_t Queue_Put(CommandQueue& q, Command c);       // 0; -1 full
int32_t Queue_Take(CommandQueue& q, Command& c, int32_t ms);  // 0; -1 time-out or stop

// Reply types (index in the reply table); -1 none.
enum ReplyType : int32_t {
  kSetupSynAck = 0,
  kMediaChAck = 1,
  kStartAck = 2,
  kStopAck = 3,
  kAlertMsg = 4,
  kLocationAck = 5,
  kBroadcast = 6,
  kVersion = 7,
};

}  // namespace vorn::control::qsp

namespace vorn::control {

struct QspControl {
  WorkerThread* thread = nullptr;
  TransportEvent* gate = nullptr;
  TransportEvent* stop = nullptr;
  qsp::CommandQueue queue;
  int32_t sessionId = 0;
  std::atomic<bool> started{false};
  std::atomic<int32_t> state[2]{0, 0};
  std::atomic<win::SOCKET> socket{win::INVALID_SOCKET};
  std::atomic<win::SOCKET> channelSocket{win::INVALID_SOCKET};
  bool upValid = false;
  bool downValid = false;
  uint32_t serverAddress = 0;
  int32_t upTransport = 0;
  int32_t downTransport = 0;
  int32_t downSet = 0;
  int32_t upFlag = 0;
  uint32_t further[3] = {};
  CodecEntry lists[3][3] = {};  // upstream, audio, video
  uint32_t listLength[3] = {};
  int32_t replyType = -1;
  int32_t replyStatus = qsp::kNoStatus;
  int32_t replyChannel = 0;
  uint16_t cameraPort[2] = {};  // audio, video (from "Transport")
  int32_t lastChannel = 0;
  uint8_t sendArea[qsp::kSendArea] = {};
  uint8_t receiveArea[qsp::kReceiveArea + 1] = {};
  std::atomic<uint32_t> activityTick{0};
  std::atomic<uint32_t> replyTimeoutMs{12000};
  uint32_t keepAliveTick = 0;
  void* user = nullptr;
  QspEventFn onEvent = nullptr;
  // Loss window (under lossMutex).
  std::mutex lossMutex;
  bool lossFirst = true;
  uint16_t lossBase = 0;
  uint16_t lossLastReport = 0;
  uint32_t lossCount = 0;
  uint32_t lossMask = 0;
  uint16_t cseq[2] = {0, 0};

  // Fields of the last reply.
  int32_t replySession = 0;
  uint16_t replyCseq = 0;
  int32_t replyDirection = 0;
  CodecEntry choiceUp{};
  CodecEntry choiceAudio{};
  CodecEntry choiceVideo{};
  int32_t sessionOf[2] = {0, 0};
  // Alert options.
  uint32_t alertFlags = 0;
  uint32_t inputMask = 0;
  uint32_t windowMask = 0;
  // UDP sockets of channel 0 (audio, video).
  win::SOCKET udp[2] = {win::INVALID_SOCKET, win::INVALID_SOCKET};
  uint32_t stackSize = 16384;
  uint32_t priority = 180;

  // One lock around building and sending a message.
  std::recursive_mutex sendMutex;
  // Held by the worker for one pass of its loop; Close waits on it before it closes sockets.
  std::recursive_mutex passMutex;
};

namespace qsp {

void raise(QspControl* c, int32_t event, intptr_t value);
uint32_t now();

// Builds a request in the send area and sends it, under the send lock. 0; QSP_E_SEND;
// QSP_E_NO_SOCKET without control socket.
int32_t SendSetup(QspControl* c, int32_t channel);
int32_t SendStreamRequest(QspControl* c, int32_t channel, const char* name);  // START_/STOP_/CLOSE_STREAM
int32_t SendSetupAck(QspControl* c, int32_t code, int32_t index);
int32_t SendAlertStart(QspControl* c);
int32_t SendOneLine(QspControl* c, const char* name);
int32_t SendKeepAlive(QspControl* c, uint32_t plf);

// Parses the zero-terminated reply in the receive area. True when it parsed and named a reply.
bool ParseReply(QspControl* c, const char* text);
// The handler of the reply channel's state.
void HandleReply(QspControl* c);
// START step for a channel; 0 or -1.
int32_t StartStep(QspControl* c, int32_t channel);
// The disconnect step.
void Disconnect(QspControl* c);
// Disconnect and raise the event.
void Drop(QspControl* c, int32_t event, intptr_t value = 0);
// Every 25 s: KEEP_ALIVE with the loss fraction. 0 or the send's failure.
int32_t KeepAliveStep(QspControl* c, uint32_t tick);
// The loss fraction from the window, then resets the report.
uint32_t LossFraction(QspControl* c);
// Opens the UDP ports of channel 0. 0; QSP_E_UDP_SOCKET; QSP_E_UDP_WRITABLE; QSP_E_SEND.
int32_t OpenUdp(QspControl* c);

}  // namespace qsp
}  // namespace vorn::control
