// The camera's side of the QSP/1.0 control dialogue on the control path's socket: SETUP with a
// codec choice and session ids, MEDIA_CH_ACK before or after the tunnel request, START_STREAM,
// STOP_STREAM and CLOSE_STREAM driving the media source, KEEP_ALIVE logged with its loss report,
// GET_LOCATION answered; ALERT_MSG, SVR_BROADCAST and VER_NOT_SUPPORT on command; refusals with
// any status, stale replies, raw messages, silence and a close as knobs. Every message is a
// 2-byte big-endian length and its text; every request is recorded.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simcamera/camera.h"

namespace vorn::simcamera {

struct QspMessage {
  std::string method;     // the first word
  std::string firstLine;  // without CR LF
  std::map<std::string, std::string> headers;  // as named, values trimmed
  std::string text;       // the whole text after the length prefix
  uint16_t lengthField = 0;
};

enum class MediaAckOrder {
  kBefore,       // right after the SETUP reply (or the talk-back SETUP_ACK)
  kAfterTunnel,  // once the channel's tunnel request has reached the camera
  kHeld,         // when the test calls releaseMediaAck()
};

class QspDialogue {
 public:
  QspDialogue();
  ~QspDialogue();
  QspDialogue(const QspDialogue&) = delete;
  QspDialogue& operator=(const QspDialogue&) = delete;

  // Serves the control path of the camera from now on (the dialogue must outlive the camera's stop).
  void attach(Camera& camera);

  // Session ids: downstream base, upstream base + 1 (default 7000).
  void setSessionBase(int32_t base);
  // Codecs the camera has media for (default G.729, JPEG, MPEG-4): the first offered one of each
  // kind is chosen.
  void setMedia(std::vector<uint32_t> codecs);
  // A scripted "Submit" (channel 0) or "Accept" (channel 1) value instead of the choice.
  void setChoice(int channel, const std::string& value);
  // Refuses a step ("SETUP", "MEDIA_CH_ACK", "START_STREAM", "STOP_STREAM") with a status; 0 clears.
  // "SETUP upstream" (or "... downstream") refuses SETUP, START_STREAM or STOP_STREAM on that
  // channel only.
  void refuse(const std::string& step, int status);
  void setMediaAckOrder(MediaAckOrder order);
  void releaseMediaAck();
  void setSilent(bool silent);
  // The next status reply carries CSeq and Session moved by these amounts.
  void staleNext(int cseqDelta, int sessionDelta);
  void setLocation(const std::string& location);
  // What START_STREAM on the downstream channel sends through the camera's media source.
  void setStream(int pictures, int audioUnits, int intervalMs = 0);

  // Commands: a framed text, raw bytes, and the camera's own messages.
  bool sendText(const std::string& text);
  bool sendRaw(const Bytes& bytes);
  bool sendAlert(const std::string& alertLine);  // the value after "AlertMsg: "
  bool sendBroadcast(const std::string& audioMode);
  bool sendVersionNotSupported();
  void closeControl();

  std::vector<QspMessage> requests();
  // Waits (real time) until `count` requests of the method have arrived.
  bool waitMethod(const std::string& method, size_t count = 1, int realMs = 5000);
  std::vector<int> keepAlivePlfs();
  // When each control connection was opened, on the clock given (ms; default the real steady
  // clock).
  void setClock(std::function<uint64_t()> clockMs);
  std::vector<uint64_t> connectionTimes();
  // Waits until the n-th control connection (counted from 1) is open.
  bool waitConnected(size_t n = 1, int realMs = 5000);
  bool waitClosed(int realMs = 5000);

 private:
  void serve(int fd);
  void answer(const QspMessage& m);
  void sendStatus(const std::string& name, int status, int channel, int cseq, const std::string& extra);
  void mediaAck(int channel, int cseq);
  void deliverAck(int channel, int cseq);
  std::string choose(const std::string& offered, bool wantVideo);

  Camera* camera_ = nullptr;
  std::mutex mutex_;
  std::mutex sendMutex_;
  std::condition_variable cv_;
  int fd_ = -1;
  size_t connections_ = 0;
  std::function<uint64_t()> clockMs_;
  std::vector<uint64_t> connectionTimes_;
  bool closed_ = false;
  std::vector<QspMessage> requests_;
  int32_t sessionBase_ = 7000;
  std::vector<uint32_t> media_ = {512, 1, 4};
  std::string choice_[2];
  std::map<std::string, int> refusals_;
  MediaAckOrder order_ = MediaAckOrder::kBefore;
  std::vector<std::pair<int, int>> heldAcks_;  // (channel, cseq)
  bool silent_ = false;
  int staleCseq_ = 0, staleSession_ = 0;
  std::string location_ = "Lab 3, north wall";
  int pictures_ = 0, audioUnits_ = 0, intervalMs_ = 0;
  int udpKinds_ = 0;  // bits 0 audio, 1 video: the ports punched before a UDP stream starts
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> helpers_;
};

}  // namespace vorn::simcamera
