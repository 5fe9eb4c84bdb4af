// The camera's web side: the CGI paths of pan, tilt, zoom and focus with a request log, the still
// picture "video.jpg", the motion-window paths with scripted bodies, POST bodies, bodies streamed
// at the test's pace, replies with or without Content-Length, and replies held back (a silent or
// slow camera). It answers on the listener's threads (Camera::setWebHandler).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simcamera/camera.h"

namespace vorn::simcamera {

// One of the camera's three motion-detection windows as its motion CGI keeps it.
struct MotionSetting {
  bool present = false;
  std::string name;
  int x = 0, y = 0, w = 0, h = 0;
  int percentage = 0, sensitivity = 0;
};

struct WebRecord {
  std::string method;  // "GET" or "POST"
  std::string target;  // as on the request line
  std::string path, query, body;
  std::string authorization;  // the header's value, empty without one
  std::string head;
};

class WebSide {
 public:
  WebSide();
  ~WebSide();  // ends held replies and streams
  WebSide(const WebSide&) = delete;
  WebSide& operator=(const WebSide&) = delete;

  // Serves the camera's web paths from now on (the web side must outlive the camera's stop).
  void attach(Camera& camera);

  void setPicture(Bytes jpeg);
  // The motion CGI: "admin/getmd.cgi" answers "MotionData" and the present windows (i, n, x, y,
  // w, h, p, t lines), "admin/setmd.cgi" takes i1..t3 from its query (or POST body), stores
  // them (a window with an empty name and no width goes) and answers "Set Motion OK".
  void setMotionWindow(int index, const MotionSetting& window);
  MotionSetting motionWindow(int index);
  void setMotionData(std::string body);  // a scripted "getmd" reply in place of the windows
  void setMotionSaveReply(std::string body);  // the "setmd" reply (default "Set Motion OK\r\n")
  std::vector<std::string> motionSaves();     // the "setmd" queries (or bodies), in order
  void setContentLength(bool send);      // default true; without it the body ends at the close
  void setStatus(int status);            // answer every web path with this status (default 200)
  // Held replies: a request of a held path is read and logged, and its reply waits for
  // release() (or the client's close). "*" holds every path.
  void hold(const std::string& path);
  void release();
  // A streamed path: its reply header goes out at once, then what push() gives, until endStream().
  void setStreamed(const std::string& path);
  void push(const Bytes& bytes);
  void endStream();

  std::vector<WebRecord> requests();
  // The CGI log: "move=left", "x=10&y=20", "speedpan=3", ... one entry per query of
  // "/cgi-bin/camctrl.cgi", in order.
  std::vector<std::string> commands();
  bool waitRequests(size_t n, int realMs = 5000);
  size_t heldNow();

 private:
  void serve(int fd, const HttpRequest& r);
  void answer(int fd, const HttpRequest& r);
  static void drain(int fd);
  bool waitReleaseOrClose(int fd);

  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> ending_{false};
  Bytes picture_;
  std::optional<std::string> motion_;
  std::string motionSaveReply_ = "Set Motion OK\r\n";
  MotionSetting windows_[3];
  std::string motionReply();
  void storeMotion(const std::string& query);
  bool contentLength_ = true;
  int status_ = 200;
  std::vector<std::string> held_;
  uint64_t releases_ = 0;
  size_t heldNow_ = 0;
  std::string streamed_;
  std::deque<Bytes> chunks_;
  bool streamEnded_ = false;
  std::vector<WebRecord> records_;
};

}  // namespace vorn::simcamera
