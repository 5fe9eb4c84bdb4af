// The viewer control's camera requests: the address split, the synchronous GET and the
// fire-and-forget GET over AsyncHttp, and the finished requests released on the owner's thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/control/async_http.h"

namespace vorn::control {

// The control's own camera: host, credentials and web port.
struct CameraTarget {
  std::string host, user, password;
  uint16_t port = 80;
};

// Where one request goes.
struct CameraAddress {
  std::string host, user, password, path;
  uint16_t port = 80;
};

// Splits a request text: a path goes to the control's camera; a text beginning with "http://"
// names its own host, port, path and (optionally) credentials. The control's credentials go only
// to the control's own host. "%xx" escapes of user and password are decoded.
CameraAddress CameraRequest_Split(const CameraTarget& own, const std::string& text);
// Every byte but letters, digits and "-._~" as "%XX".
std::string CameraRequest_Encode(const std::string& text);

class CameraRequests {
 public:
  CameraRequests() = default;
  ~CameraRequests();  // ends every request (cancelled and joined) before anything is freed
  CameraRequests(const CameraRequests&) = delete;
  CameraRequests& operator=(const CameraRequests&) = delete;

  // Synchronous GET into buffer: the body's byte count, or -1 (no client), -2 (no slot),
  // -3 (no host), -4 (refused request), -5 (failed start or aborted), -6 (a body over size - 1
  // bytes, dropped whole), -7 (cancelled).
  int32_t get(const CameraTarget& own, const std::string& text, char* buffer, uint32_t size);
  // From another thread: on aborts the synchronous GET in flight and refuses new ones (-7)
  // until it is turned off.
  void cancelGets(bool on);
  // Fire-and-forget GET: true when it went out.
  bool send(const CameraTarget& own, const std::string& text);
  // Stops and releases the requests that finished (the owner's thread).
  void reap();
  int pending();

 private:
  static void onDone(AsyncHttpSlot* slot, int32_t code, void* user);
  bool client();
  bool prepare(const CameraTarget& own, const std::string& text, AsyncHttpSlot* slot, bool callback);

  AsyncHttp* http_ = nullptr;
  std::mutex m_;
  AsyncHttpSlot* getSlot_ = nullptr;
  bool cancelled_ = false;
  std::vector<AsyncHttpSlot*> running_, finished_;
};

}  // namespace vorn::control
