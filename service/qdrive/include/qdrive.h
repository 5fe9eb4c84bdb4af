// qdrive: the driver of the older tracker generation. Two exported classes: CTracker, one
// connection to one controller, and CTrackerAsync, the callbacks through which results return.
//
// Conventions:
//  - Every CTracker operation copies its arguments, hands the request to the CTracker's own
//    worker thread and returns at once with a TRACKER_RESULT: 2 (accepted; exactly one
//    OnCommandComplete follows) or 1, 3, 4 (refused; no callback follows).
//  - Callbacks run in the thread that constructed the CTracker, from its message loop, one at a
//    time, in the order the requests were made; the data callbacks of a request come before its
//    OnCommandComplete. That thread must run a message loop (win/message.h).
//  - Record arrays handed to callbacks are valid only during the call.
//  - Every wait on the controller ends after 30 s without progress (240 s while the firmware
//    image is stored) with 6, measured on the platform clock (win/clock.h).
//  - The command port is 21, or $VORN_OTCU_PORT when set.
#pragma once

#include <cstdint>
#include <memory>

#define QDRIVE_API __attribute__((visibility("default")))

// The command set the controller speaks (argument of Connect).
enum TRACKER_TYPE : int32_t {
  TRACKER_TYPE_SUPERVISOR = 0,  // supervisor command set (firmware loader)
  TRACKER_TYPE_USER = 1,        // user/password command set (temperature-input configuration)
};

// One value of the controller, 8 bytes as the controller stores them. Integer outputs (".INT_OUTPUT",
// ".COMP_TYPE") hold their integer in l[0]; "FIRMWARE_REV.INT_OUTPUT" packs major, minor, third
// number and revision letter (0 for none) into b[0..3].
union TRACKER_DATA_REC {
  int32_t l[2];
  uint32_t ul[2];
  double d;
  uint8_t b[8];
};
static_assert(sizeof(TRACKER_DATA_REC) == 8);

// Measurement configuration; its field names are the keys of the measurement argument file.
struct TRACKER_MEASURE_CFG_STRUCT {
  int32_t start_type;     // 0 "nopause", 1 "time", 2 "digio"
  int32_t start_date[3];  // used with start_type 1
  int32_t start_time[4];  // hour, minute, second, microseconds; used with start_type 1
  int32_t nth_type;       // 0 "noseq", 1 "time", 2 "digio", 3 "distance"
  double obsrate;         // used with nth_type 1
  double distance;        // used with nth_type 3
  int32_t maxobs;
  int32_t nsamps;
  int32_t filter;         // 0 "none", 1 "firstorder", 2 "stddev" (two records per point)
};

// Result and completion codes.
enum TRACKER_RESULT : int32_t {
  TRACKER_OK = 0,                 // success (completion only)
  TRACKER_POST_FAILED = 1,        // the request could not be posted to the worker
  TRACKER_PENDING = 2,            // accepted; the outcome follows through OnCommandComplete
  TRACKER_NO_MEMORY = 3,          // out of memory (caller or worker)
  TRACKER_NO_THREAD = 4,          // the worker thread is not running
  TRACKER_BAD_ADDRESS = 5,        // WinSock error 10047 or 10051
  TRACKER_NO_RESPONSE = 6,        // WinSock error 10060, or a wait on the controller timed out
  TRACKER_REFUSED = 7,            // WinSock error 10061
  TRACKER_COMM_ERROR = 8,         // any other WinSock error, or an unlisted reply code
  TRACKER_CONNECTED = 9,          // Connect while a session is open
  TRACKER_RESOURCE = 10,          // not produced by the driver
  TRACKER_NO_PORT = 11,           // the command socket could not be created
  TRACKER_OVERFLOW = 12,          // an 80-byte reply without line feed, a buffer too small, or an
                                  // argument that does not fit its slot or holds control characters
  TRACKER_NOT_CONNECTED = 13,     // an operation other than Connect without a session
  TRACKER_RESET = 14,             // WinSock error 10054
  TRACKER_NO_SESSION_START = 15,  // reply 421
  TRACKER_NO_DATA_CONN = 16,      // reply 425
  TRACKER_TRANSFER_FAILED = 17,   // reply 426, or a binary read that delivered fewer bytes than asked
  TRACKER_MSGPORT_ERRORS = 18,    // reply 428
  TRACKER_NO_MSGPORT = 19,        // reply 429
  TRACKER_FILE_UNAVAILABLE = 20,  // reply 450
  TRACKER_TKR_NO_MEMORY = 21,     // reply 452
  TRACKER_STORAGE_FAILED = 22,    // reply 453
  TRACKER_MEAS_NOT_READY = 23,    // reply 454
  TRACKER_MEAS_NOT_STARTED = 24,  // reply 455
  TRACKER_DB_FAILED = 25,         // reply 456
  TRACKER_UNKNOWN_COMMAND = 26,   // reply 500
  TRACKER_SYNTAX = 27,            // reply 501
  TRACKER_SEQUENCE = 28,          // reply 503
  TRACKER_CMD_PORT = 29,          // reply 520
  TRACKER_NOT_LOGGED_IN = 30,     // reply 530
  TRACKER_FILE_ACCESS = 31,       // reply 550
  TRACKER_FILE_TOO_LARGE = 32,    // reply 552
  TRACKER_CMD_NOT_STARTED = 33,   // reply 555
  TRACKER_CMD_FAILED = 34,        // reply 556
  TRACKER_CMD_FORMAT = 35,        // reply 557
  TRACKER_WRITE_FAILED = 36,      // reply 558
  TRACKER_MORE_BLOCKS = 37,       // internal: one measurement block read, more may follow
  TRACKER_BAD_CONFIG = 38,        // a TRACKER_MEASURE_CFG_STRUCT enumeration out of range
  TRACKER_CLOSED = 39,            // the peer closed the connection
  TRACKER_NOT_SUPPORTED = 40,     // not in the session's command set
  TRACKER_BAD_TYPE = 41,          // TRACKER_TYPE other than 0 or 1
  TRACKER_BAD_GROUP = 42,         // a group number other than 0 or 1
};

// The text with which a client shows each code; null where the code has none (clients show
// "Unknown failure" then).
inline constexpr const char* kTrackerResultText[43] = {
    nullptr,
    "Cannot post message",
    nullptr,
    "Memory allocation failure",
    "Thread not running",
    "Invalid address",
    "Tracker did not respond",
    "Tracker refused connection",
    "Unknown communication error",
    "Tracker already connected",
    "Resource failure",
    "Cannot create port",
    "Buffer overflow",
    "Tracker not connected",
    "Connection reset by tracker",
    "Could not start session",
    "Could not open data connection",
    "Data transfer failed",
    "Async message port opened with errors",
    "Could not open async message port",
    "File unavailable",
    "Tracker memory allocation failed",
    "Tracker storage failed",
    "Measurement not ready",
    "Could not start measurement",
    "Tracker database access failed",
    "Unknown tracker command",
    "Tracker syntax error",
    "Command sequence error",
    "Command port error",
    "Not logged in",
    "Cannot access file on tracker",
    "File too large",
    "Could not start command",
    "Tracker command failed",
    "Tracker command format error",
    "Data write failed",
    nullptr,
    nullptr,
    "Connection closed",
    "Operation not supported",
    "Invalid tracker type",
    "Point group not supported",
};

// The text of a code, or null (codes without a text and codes outside 0..42).
inline const char* TrackerResultText(long code) {
  return code >= 0 && code <= 42 ? kTrackerResultText[code] : nullptr;
}

// Callbacks of a CTracker. The default bodies do nothing.
class QDRIVE_API CTrackerAsync {
 public:
  CTrackerAsync() = default;
  CTrackerAsync(const CTrackerAsync&) = default;
  CTrackerAsync& operator=(const CTrackerAsync&) = default;
  virtual ~CTrackerAsync();
  // An accepted operation has ended with `code` (0 = success); in the order of acceptance.
  virtual void OnCommandComplete(long code);
  // The values of a successful read: one record per name or group member, in request order.
  virtual void OnOneTimeData(TRACKER_DATA_REC* records);
  // One measurement block: its two header words and its records (one per point, two with the
  // "stddev" filter).
  virtual void OnMeasureData(unsigned long first, unsigned long second, TRACKER_DATA_REC* records);
};

namespace vorn::qdrive {
class CTrackerThread;
class CTrackerWnd;
struct Request;
}  // namespace vorn::qdrive

// One connection to one controller of the older generation. Used from the thread that
// constructed it.
class QDRIVE_API CTracker {
 public:
  // Creates the notify window in the calling thread and starts the worker; when either fails,
  // every operation returns 4.
  explicit CTracker(CTrackerAsync* async = nullptr);
  // Tells the worker to quit (it ends a session still open with QUIT) and destroys the notify
  // window; results of requests still running are dropped.
  virtual ~CTracker();
  CTracker(const CTracker&) = delete;
  CTracker& operator=(const CTracker&) = delete;

  // Installs another callback object (or none) and returns the one it replaces; later
  // callbacks, also of requests already running, go to the new one. Without a notify window:
  // nothing changes, returns null.
  CTrackerAsync* ChangeAsync(CTrackerAsync* async);

  // Opens a session with the controller at `host` (dotted address or host name, at most 15
  // characters). `user` and `password` (at most 20 characters each) serve the user set only.
  long Connect(TRACKER_TYPE type, const char* host, const char* user, const char* password);
  // Ends the session: the controller is told to quit and the connection closed.
  long Disconnect();
  // Reads `count` named values (names of at most 80 characters). User set only.
  long ReadOneTime(const char** names, long count);
  // Reads predefined groups: 0 the seven state values, 1 the firmware revision. Both sets.
  long ReadOneTime(long group);
  long ReadOneTime(const long* groups, long count);
  // Writes `count` named values; names and records are copied. User set only.
  long WriteOneTime(const char** names, const TRACKER_DATA_REC* records, long count);
  // Measures the named points; each block through OnMeasureData. User set only.
  long Measure(const char** points, long count, TRACKER_MEASURE_CFG_STRUCT cfg);
  // Moves the beam: angles in arc-seconds, distance in micrometres; `relative` moves by them.
  long MoveTo(double azimuth, double elevation, double distance, bool relative);
  // Stores a firmware image; the image is not copied and must stay unchanged until completion.
  long LoadFirmware(const char* image, long size);
  // Nonzero opens the laser shutter, 0 closes it.
  long ShutterCtrl(long open);
  // Makes the controller keep its current parameters.
  long SaveConfiguration();

 private:
  // Posts a request to the worker; takes `record` (may be null) and frees it when refused.
  long post(unsigned message, vorn::qdrive::Request* record, uintptr_t parameter = 0);

  std::shared_ptr<vorn::qdrive::CTrackerThread> m_thread;  // null: no worker
  vorn::qdrive::CTrackerWnd* m_wnd = nullptr;               // null: no notify window
};
