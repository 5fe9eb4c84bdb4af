// The simulated network camera: an HTTP/1.0 listener with Basic credentials that hands the
// control path's socket to a control handler and turns the downstream and upstream paths into
// tunnels, a media source that sends MJPEG or MPEG-4 pictures and G.729 speech as tagged
// packets (over the downstream tunnel, or as UDP datagrams once the client has punched its
// ports), and a talk-back sink that joins, checks and decodes what the client sends up.
//
// It runs on its own threads with blocking sockets on loopback and links nothing of the client.
// The QSP control dialogue, the web requests and the older camera's protocol are added beside
// this core (the control handler is their hook).
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simcamera/media.h"
#include "simcamera/wire.h"

namespace vorn::simcamera {

struct CameraOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  std::string user = "admin";  // empty: no credentials asked
  std::string password = "admin";
  int32_t sid = 1234;
  std::string audioMode = "Full Duplex";
  int32_t privilege = 7;
  std::string language = "en";
  int status = 200;               // 404 or 503 answer every request with that status
  bool closeAfterHeader = false;  // close every connection right after the reply header
  // Clock of the sink's pacing record (ms); default the real steady clock.
  std::function<uint64_t()> clockMs;
};

// One HTTP request as the listener read it.
struct HttpRequest {
  std::string method, path, query, version;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string head;    // the request head as received, up to its blank line
  std::string target;  // the request line's target as sent (an absolute URL through a proxy)
};

// Faults the media source puts into what it sends.
struct MediaKnobs {
  int dropEvery = 0;            // drop every n-th packet (0: none)
  bool reorder = false;         // swap each pair of packets
  bool duplicate = false;       // send every packet twice
  int shortDatagrams = 0;       // datagrams of 3 bytes sent before the next frame
  int oversizedDatagrams = 0;   // datagrams of 2000 bytes sent before the next frame
  int badLength = -1;           // stream mode: the next packet's length field (one shot)
  int badKind = -1;             // one packet of 100 bytes with these kind bits before the next frame (one shot)
  bool silence = false;         // send nothing
};

// One talk-back frame as the sink received it.
struct TalkFrame {
  uint64_t atMs = 0;       // sink clock at arrival
  bool valid = false;      // header as the talk-back path writes it
  std::string problem;     // why not
  size_t frameBytes = 0;
  Bytes bytes;             // the joined frame as received
  std::vector<int16_t> pcm;  // decoded speech (valid frames)
};

class Camera {
 public:
  explicit Camera(CameraOptions options = {});
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  bool start();  // listens; false when the port cannot be had
  void stop();
  uint16_t port() const { return port_; }
  const CameraOptions& options() const { return opt_; }
  // The user's rights and the audio mode the reply header reports from the next request on.
  void setRights(int32_t privilege, const std::string& audioMode);

  // The control path's socket (after the reply header), owned by the handler from then on;
  // runs on the connection's thread. Without a handler the socket is read until it closes.
  using ControlHandler = std::function<void(int fd, const HttpRequest& request)>;
  void setControlHandler(ControlHandler handler);
  // Every other path but "/" and the tunnels (after the credential check and the status knob)
  // goes to the web handler (simcamera/web.h), which answers on the socket; without one, 404.
  using WebHandler = std::function<void(int fd, const HttpRequest& request)>;
  void setWebHandler(WebHandler handler);

  // Media source.
  void setVideo(std::vector<MediaUnit> pictures);
  void setAudio(std::vector<Bytes> g729Frames, int framesPerUnit = 5);
  void setWindows(const MotionWindow windows[3]);
  // Motion levels that change: picture k carries script[k mod size] (empty: the set windows).
  void setWindowScript(std::vector<std::array<MotionWindow, 3>> script);
  void setTimestamp(uint32_t seconds, bool localTime);
  void setKnobs(const MediaKnobs& knobs);
  // Sends `pictures` pictures and `audioUnits` speech units (interleaved, in a loop over the
  // media) over the downstream tunnel, or as datagrams when UDP is punched and no tunnel is
  // open; on the camera's own thread.
  void startStreaming(int pictures, int audioUnits, int intervalMs = 0);
  // Waits (real time) until a stream has been started (by a test or by the dialogue's PLAY) and
  // none is running.
  bool waitStreamed(int realMs = 5000);
  // Ends a running stream after the frame being sent.
  void stopStreaming();
  // The frames sent, as built (header and payload), per kind (1 audio, 2 video).
  std::vector<Bytes> framesSent(int kind);

  // Downstream tunnel.
  bool waitDownstream(int realMs = 5000);
  bool sendRaw(const Bytes& bytes);  // on the open tunnel
  void closeDownstream();            // orderly close by the camera

  // UDP: the camera's audio and video ports; punches are 4-byte big-endian SIDs, three each.
  bool openUdp();
  uint16_t udpPort(int kind) const;
  bool waitPunched(int kind, int realMs = 5000);
  bool sendDatagram(int kind, const Bytes& bytes);

  // Talk-back sink.
  bool waitUpstream(int realMs = 5000);
  void setSinkStalled(bool stalled);
  std::vector<TalkFrame> talkFrames();
  bool waitTalkFrames(size_t n, int realMs = 5000);
  // Mean time between the valid talk frames received (sink clock, ms); -1 with fewer than two.
  double talkMeanIntervalMs();

  std::vector<std::string> log();
  void note(const std::string& line);

 private:
  void acceptLoop();
  void serve(int fd);
  void runDownstream(int fd);
  void runSink(int fd);
  void udpLoop();
  void streamLoop(int pictures, int audioUnits, int intervalMs);
  bool sendPacket(int kind, const Bytes& packet);
  void spawn(std::function<void()> fn);
  bool waitFor(const std::function<bool()>& pred, int realMs);
  uint64_t nowMs() const;

  CameraOptions opt_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::vector<int> connections_;  // open connection sockets (shut down at stop)
  ControlHandler controlHandler_;
  WebHandler webHandler_;
  std::vector<std::string> log_;

  std::vector<MediaUnit> video_;
  std::vector<Bytes> audio_;
  int audioPerUnit_ = 5;
  MotionWindow windows_[3];
  std::vector<std::array<MotionWindow, 3>> windowScript_;
  uint32_t seconds_ = 1767225600;
  bool localTime_ = false;
  MediaKnobs knobs_;
  uint16_t sequence_[3] = {0, 0, 0};
  std::map<int, std::vector<Bytes>> sent_;
  bool streaming_ = false;
  int streamsStarted_ = 0;
  std::atomic<bool> streamStop_{false};

  // Held over a send on the downstream tunnel and while the tunnel is given up, so that its
  // socket is never closed under a send (taken before mutex_).
  std::mutex sendMutex_;
  int downFd_ = -1;
  int upFd_ = -1;
  int udpFd_[3] = {-1, -1, -1};  // [1] audio, [2] video
  uint16_t udpPort_[3] = {0, 0, 0};
  int punches_[3] = {0, 0, 0};
  bool peerKnown_[3] = {false, false, false};
  uint8_t peer_[3][16] = {};  // the client's sockaddr_in per kind
  std::atomic<bool> sinkStalled_{false};
  std::vector<TalkFrame> talk_;
};

// Basic credentials: "user:password" in base64.
std::string base64Encode(const std::string& text);
std::string base64Decode(const std::string& text);

}  // namespace vorn::simcamera
