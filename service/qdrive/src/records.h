// Request records, the worker's and the notify window's message numbers, and the mailbox
// through which the worker reaches the notify window.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdrive.h"
#include "win/message.h"

namespace vorn::qdrive {

// Thread messages to the worker; lParam carries the request record, whose owner the worker
// becomes.
enum WorkerMessage : unsigned {
  kSetNotify = win::WM_USER + 1,  // the notify target is given at construction; ignored
  kQuit = win::WM_USER + 2,
  kConnect = win::WM_USER + 3,
  kDisconnect = win::WM_USER + 4,
  kReadNames = win::WM_USER + 5,
  kWriteNames = win::WM_USER + 6,
  kMeasure = win::WM_USER + 7,
  kMoveTo = win::WM_USER + 8,
  kLoadFirmware = win::WM_USER + 9,
  kReadGroups = win::WM_USER + 10,
  kShutter = win::WM_USER + 11,  // wParam: the open flag
  kSaveConfiguration = win::WM_USER + 12,
};

// Window messages to the notify window.
enum NotifyMessage : unsigned {
  kComplete = win::WM_USER + 1,  // wParam: the result code
  kOneTimeData = win::WM_USER + 2,  // lParam: the TRACKER_ONETIME_REQ of a successful read
  kMeasureData = win::WM_USER + 3,  // lParam: a TRACKER_MEASURE_BLOCK
};

// Base of every record that travels between threads.
struct Request {
  virtual ~Request() = default;
};

// Arguments are kept whole: the worker refuses what does not fit its slot rather than cut it.
// A null text pointer of the caller is kept as a text holding one NUL, which no slot accepts.
struct TRACKER_CONNECT_REQ : Request {
  int32_t type = 0;
  std::string host, user, password;
};

struct TRACKER_ONETIME_REQ : Request {
  std::vector<std::string> names;        // reads and writes by name
  std::vector<long> groups;              // reads by group
  std::vector<TRACKER_DATA_REC> records;  // filled by the worker (reads), copied from the caller (writes)
};

struct TRACKER_MEASURE_REQ : Request {
  std::vector<std::string> points;
  TRACKER_MEASURE_CFG_STRUCT cfg{};
};

struct TRACKER_MOVETO_REQ : Request {
  double azimuth = 0, elevation = 0, distance = 0;
  uint8_t relative = 0;
};

struct TRACKER_FIRMWARE_REQ : Request {
  const char* image = nullptr;  // the caller's, not copied
  int32_t size = 0;
};

struct TRACKER_MEASURE_BLOCK : Request {
  uint32_t first = 0, second = 0;
  int32_t count = 0;
  std::vector<TRACKER_DATA_REC> records;
};

// Shared by the notify window and the worker, so that either may go first. The worker posts
// through it; once the window is gone (close()), posts are dropped and what they carried is
// freed. Records in flight are owned here until the window takes them.
class Mailbox {
 public:
  explicit Mailbox(win::HWND hwnd) : hwnd_(hwnd) {}

  // Posts a completion; dropped when the window is gone.
  void complete(long code);
  // Posts a data message carrying `record`; dropped (and freed) when the window is gone or the
  // post fails.
  void deliver(NotifyMessage message, std::unique_ptr<Request> record);
  // The record a data message carried; null when it was freed by close().
  std::unique_ptr<Request> take(win::LPARAM carried);
  // The window is going: later posts are dropped, records in flight are freed.
  void close();

 private:
  std::mutex m_;
  win::HWND hwnd_;
  std::map<Request*, std::unique_ptr<Request>> inFlight_;
};

}  // namespace vorn::qdrive
