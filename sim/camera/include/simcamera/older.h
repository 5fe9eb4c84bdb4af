// The simulated older camera: the 10-byte little-endian control dialogue on its own TCP port,
// audio and video data sockets over UDP or TCP carrying packets behind the 8-byte media header
// (TCP: each behind a 16-bit big-endian length that counts itself), a small HTTP listener with
// the page "/main.html" and a plain stream of pictures, and a log of what it received.
//
// Media material in the camera's own forms: JPEG pictures with the camera data in an APP0
// segment, G.722.1 and G.729 audio packets, the 8-byte header. Written from the wire formats
// alone; shares nothing with the client. Runs on its own threads with blocking sockets.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simcamera/wire.h"

namespace vorn::simcamera {

struct OlderOptions {
  std::string address = "127.0.0.1";
  uint32_t sid = 0x01020304;
  // Answer to the request: 0 none, 2 the reply (type 2), or another type byte sent instead.
  uint8_t replyType = 2;
  uint8_t replyFlags = 0x12;  // byte 9 of the reply (G.729 chosen, H.263 chosen)
  // Answer to the UDP data messages: 3 accepted, 4 use TCP, 5 use HTTP, 0 none.
  uint8_t udpAnswer = 3;
  // Answer to the TCP data messages: 3 accepted, 5 use HTTP, 0 none.
  uint8_t tcpAnswer = 3;
  // Page values of "/main.html" (empty: the key is left out).
  std::string remotePort;  // default: the control port
  std::string remoteId;    // default: the sid
  std::string vsize = "CIF";
  std::string language = "en";
  // The pictures of a body request's stream (e.g. jpegWithCameraData of a clip's pictures);
  // empty: three small stand-ins from start marker to end marker.
  std::vector<Bytes> streamPictures;
  std::function<uint64_t()> clockMs;  // clock of the log (ms); default the real steady clock
};

// One control message as received.
struct OlderMessage {
  uint64_t atMs = 0;
  Bytes bytes;  // 10 bytes
  uint8_t type() const { return bytes.empty() ? 0 : bytes[0]; }
};

class OlderCamera {
 public:
  explicit OlderCamera(OlderOptions options = {});
  ~OlderCamera();
  OlderCamera(const OlderCamera&) = delete;
  OlderCamera& operator=(const OlderCamera&) = delete;

  bool start();  // listens on ephemeral ports; false when they cannot be had
  void stop();
  uint16_t controlPort() const { return controlPort_; }
  uint16_t audioPort() const { return audioPort_; }
  uint16_t videoPort() const { return videoPort_; }
  uint16_t httpPort() const { return httpPort_; }
  // The options, to be changed before start(); the answers can change while it runs (below).
  OlderOptions& options() { return opt_; }
  // The answers to the request and to UDP data messages from the next message on.
  void setAnswers(uint8_t replyType, uint8_t replyFlags, uint8_t udpAnswer);

  // Control messages received so far (all sessions), and the data messages (type 8) with the
  // data connection they came on ("udp-audio", "tcp-video", ...).
  std::vector<OlderMessage> messages() const;
  std::vector<std::string> dataLog() const;
  int sessions() const { return sessions_.load(); }
  // True once the client sent "media may start" (type 6) in the current session.
  bool mediaReady() const { return mediaReady_.load(); }
  bool waitMediaReady(int realMs = 5000) const;
  // Closes the current control connection (the client sees the camera go).
  void dropControl();
  // Sends a close message (type 7) on the control connection.
  void sendClose();

  // One media packet (8-byte header included) on the audio (kind 1) or video (kind 2) data
  // connection: a datagram, or behind its length on TCP. False without the connection.
  bool sendPacket(int kind, const Bytes& packet);
  // Raw bytes on a TCP data connection (length fields of the test's choice).
  bool sendRaw(int kind, const Bytes& bytes);

 private:
  void controlLoop();
  void session(int fd);
  bool dataHellos(int fd, bool tcp);
  void httpLoop();
  void log(const Bytes& m);
  uint64_t now() const;

  OlderOptions opt_;
  int controlListen_ = -1, audioListen_ = -1, videoListen_ = -1, httpListen_ = -1;
  int audioUdp_ = -1, videoUdp_ = -1;
  int audioTcp_ = -1, videoTcp_ = -1, controlFd_ = -1;
  bool tcpData_ = false;
  uint32_t clientAddr_ = 0;
  uint16_t clientAudioPort_ = 0, clientVideoPort_ = 0;
  uint16_t controlPort_ = 0, audioPort_ = 0, videoPort_ = 0, httpPort_ = 0;
  std::atomic<bool> run_{false};
  std::atomic<bool> mediaReady_{false};
  std::atomic<int> sessions_{0};
  // The answers the session reads (options() until setAnswers()).
  std::atomic<bool> answersSet_{false};
  std::atomic<uint8_t> replyType_{0}, replyFlags_{0}, udpAnswer_{0};
  mutable std::mutex mutex_;
  std::mutex sendMutex_;
  std::vector<OlderMessage> messages_;
  std::vector<std::string> dataLog_;
  std::thread control_, http_;
};

// ---- Media material ----

// The camera's clock reading carried by media headers and pictures.
struct CameraTime {
  int year = 2026, month = 3, day = 14, hour = 9, minute = 26, second = 53;
};

// The 8-byte media header: first-of-picture flag, hundredths of the second, date and time,
// sequence.
Bytes olderMediaHeader(bool first, int hundredths, const CameraTime& t, uint16_t sequence);

// The camera data of a JPEG picture's APP0 segment.
struct JpegCameraData {
  CameraTime time;
  uint32_t interval = 0;  // 10 bits
  uint8_t inputBits = 0;  // 4 bits
  uint8_t outputBits = 0; // 2 bits
  bool trailer = false;   // carried inverted
  bool motion = false;
  uint8_t level = 0;      // 4 bits; the window's level is (level + 1) x 6
};
// A JPEG picture with an APP0 segment carrying the camera data inserted behind its start marker
// (replacing a JFIF APP0 when there is one).
Bytes jpegWithCameraData(const Bytes& jpeg, const JpegCameraData& d);
// Width and height from the picture's first SOF0 segment; false when there is none.
bool jpegSize(const Bytes& jpeg, uint32_t& width, uint32_t& height);

// G.729 frame size of the older cameras from its type byte (type byte included).
size_t olderG729FrameSize(uint8_t type);
// Audio packets behind the 8-byte header: a G.729 packet of two type-prefixed frames, a
// multi-frame packet of ten such pairs, a G.722.1 packet of one 60-byte frame (or ten).
Bytes olderAudioPacket(const Bytes& header, const std::vector<Bytes>& frames);
// The camera's G.729 packets of type-prefixed frames (as encodeG729 gives them): two frames a
// packet, or ten pairs a packet when `multiFrame`; sequences from `sequence` on, one per pair,
// each packet's header 20 ms (multi-frame: 200 ms) behind the previous one from `t` on. Frames
// that do not fill a last packet are left out.
std::vector<Bytes> olderG729Packets(const std::vector<Bytes>& frames, bool multiFrame, uint16_t sequence,
                                    const CameraTime& t);
// Video packets of whole pictures (JPEG, or the camera's H.263 of simcamera/h263_variant.h):
// each picture in payloads of at most `payload` bytes behind the 8-byte header, the first with
// the first-of-picture flag; one sequence a packet from `sequence` on; picture i stamped
// `t` + i x intervalMs.
std::vector<Bytes> olderVideoPackets(const std::vector<Bytes>& pictures, uint16_t sequence, const CameraTime& t,
                                     int intervalMs = 100, size_t payload = 1452);

// The page "/main.html" with its values in the page's VALUE=\"…\"> form.
std::string olderMainPage(const std::string& remotePort, const std::string& remoteId, const std::string& vsize,
                          const std::string& language);

}  // namespace vorn::simcamera
