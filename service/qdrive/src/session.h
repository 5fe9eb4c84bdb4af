// Sessions with the older controller: the shared command and transfer machinery
// (CTrackerSession) and the two command sets (CUserSession, CSupervisorSession). Used only by
// the worker thread.
//
// A session whose command connection failed (closed, reset, silent past its time-out, or an
// over-long reply) is "lost": its command socket is closed and every later operation but
// Disconnect answers 39 without sending anything; Disconnect ends it with 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qdrive.h"
#include "socket.h"

namespace vorn::qdrive {

// Waits on the controller: without progress in general, and while the firmware image is stored.
inline constexpr uint64_t kWaitMs = 30000;
inline constexpr uint64_t kImageWaitMs = 240000;
// Longest reply line, line feed included.
inline constexpr size_t kReplyMax = 80;
// Longest value or point name, host, user and password; longest measurement argument text.
inline constexpr size_t kNameMax = 80;
inline constexpr size_t kHostMax = 15;
inline constexpr size_t kAccountMax = 20;
inline constexpr size_t kMeasureArgsMax = 4096;

// Protocol reply codes.
enum ReplyCode : int {
  kReplyStarting = 150,
  kReplyOk = 200,
  kReplyReady = 210,
  kReplyTransferDone = 226,
  kReplyLoggedIn = 230,
  kReplyPasswordWanted = 331,
};

// Reply code to result (unlisted codes give 8); WinSock error to result.
long MapReplyCode(int code);
long MapSocketError(int wsaError);
// The command port: $VORN_OTCU_PORT when it holds a port number, else 21.
uint16_t commandPort();
// True when text has at most `max` characters and no control characters.
bool fitsSlot(const std::string& text, size_t max);

class CTrackerSession {
 public:
  CTrackerSession() = default;
  CTrackerSession(const CTrackerSession&) = delete;
  CTrackerSession& operator=(const CTrackerSession&) = delete;

  // Does what Disconnect does, then closes the sockets.
  virtual ~CTrackerSession();
  virtual long Login(const std::string& host, const std::string& user, const std::string& password) = 0;
  // Sends "QUIT" (failures ignored) and closes the connections; always 0.
  virtual long Disconnect();
  // `size` is the byte size of `records` throughout.
  virtual long ReadOneTime(const std::vector<std::string>& names, TRACKER_DATA_REC* records, size_t size) = 0;
  virtual long WriteOneTime(const std::vector<std::string>& names, const TRACKER_DATA_REC* records,
                            size_t size) = 0;
  // One block of a measurement: 37 when a block was read (the transfer stays open), else the
  // outcome of the whole measurement (0 after the normal end of the data).
  virtual long MeasureBlock(const std::vector<std::string>& points, const TRACKER_MEASURE_CFG_STRUCT& cfg,
                            TRACKER_DATA_REC* records, uint32_t* first, uint32_t* second, size_t size) = 0;
  virtual long MoveTo(double azimuth, double elevation, double distance, bool relative);
  virtual long LoadFirmware(const char* image, size_t size);
  // Number of values of the groups, or 42 for a group other than 0 or 1.
  virtual long CountGroups(const std::vector<long>& groups, size_t* total) const;
  virtual long ReadGroups(const std::vector<long>& groups, TRACKER_DATA_REC* records, size_t size) = 0;
  virtual long Shutter(bool open);
  virtual long SaveConfiguration();

 protected:
  // Final reply of a transfer, and reply to "moveto" and "shutter", of the command set.
  virtual bool isFinalReply(int code) const = 0;
  virtual int doneReply() const = 0;
  // Members of group 0 or 1 in the command set's table.
  virtual size_t groupSize(long group) const = 0;

  // Connects the command socket to host and reads the greeting (210).
  long open(const std::string& host);
  // One reply line: 0 with its code, or the failure (the session is then lost).
  long ReadReply(int* code, uint64_t waitMs = kWaitMs);
  // Sends one command line (CR LF added).
  long sendLine(const std::string& line);
  // Sends a command and reads its reply: 0 when it is `want` (or `orWant`), else the mapped code.
  long expect(const std::string& line, int want, int orWant = -1);
  // Sends a command and reads its reply code.
  long command(const std::string& line, int* code);

  long OpenTransfer(const char* path, bool store);
  long EndTransfer(uint64_t waitMs = kWaitMs);
  long StoreFile(const char* path, const char* data, size_t length, uint64_t waitMs = kWaitMs);
  // Retrieves at most `length` bytes; *got tells how many arrived.
  long RetrieveFile(const char* path, char* buffer, size_t length, size_t* got);
  // Stores the names (each followed by CR LF) as "\data\single.arg", then retrieves exactly
  // `size` bytes of "\data\singlbin.dat" (fewer give 17).
  long readNamed(const std::vector<std::string>& names, TRACKER_DATA_REC* records, size_t size);
  // Reads into the data socket until length bytes arrived or the controller closed it (*got
  // short, 0 returned); a WinSock error otherwise.
  int receiveAll(char* buffer, size_t length, size_t* got);
  // A failed wait on the data connection: a time-out also gives up the command connection, whose
  // final reply would come out of step.
  long dataFailure(int wsaError);
  void loseCommand();

  Socket cmd_;
  Socket data_;  // open only during a transfer
  // Addresses of the command connection (network order), taken once it is up: a connection
  // reset later must not turn the controller's address into "any".
  uint32_t localAddr_ = 0, controllerAddr_ = 0;
  bool lost_ = false;
};

class CUserSession final : public CTrackerSession {
 public:
  long Login(const std::string& host, const std::string& user, const std::string& password) override;
  long ReadOneTime(const std::vector<std::string>& names, TRACKER_DATA_REC* records, size_t size) override;
  long WriteOneTime(const std::vector<std::string>& names, const TRACKER_DATA_REC* records, size_t size) override;
  long MeasureBlock(const std::vector<std::string>& points, const TRACKER_MEASURE_CFG_STRUCT& cfg,
                    TRACKER_DATA_REC* records, uint32_t* first, uint32_t* second, size_t size) override;
  long ReadGroups(const std::vector<long>& groups, TRACKER_DATA_REC* records, size_t size) override;

 protected:
  bool isFinalReply(int code) const override { return code == kReplyTransferDone; }
  int doneReply() const override { return kReplyOk; }
  size_t groupSize(long group) const override;
};

class CSupervisorSession final : public CTrackerSession {
 public:
  long Login(const std::string& host, const std::string& user, const std::string& password) override;
  long ReadOneTime(const std::vector<std::string>&, TRACKER_DATA_REC*, size_t) override { return TRACKER_NOT_SUPPORTED; }
  long WriteOneTime(const std::vector<std::string>&, const TRACKER_DATA_REC*, size_t) override {
    return TRACKER_NOT_SUPPORTED;
  }
  long MeasureBlock(const std::vector<std::string>&, const TRACKER_MEASURE_CFG_STRUCT&, TRACKER_DATA_REC*,
                    uint32_t*, uint32_t*, size_t) override {
    return TRACKER_NOT_SUPPORTED;
  }
  long ReadGroups(const std::vector<long>& groups, TRACKER_DATA_REC* records, size_t size) override;

 protected:
  bool isFinalReply(int code) const override { return code == kReplyOk || code == kReplyReady; }
  int doneReply() const override { return kReplyReady; }
  size_t groupSize(long group) const override;
};

// Measurement argument text of a configuration and its points: 38 for an enumeration out of
// range, 12 for a point name that does not fit its slot or a text over 4096 bytes.
long buildMeasureArgs(const std::vector<std::string>& points, const TRACKER_MEASURE_CFG_STRUCT& cfg,
                      std::string& out);

}  // namespace vorn::qdrive
