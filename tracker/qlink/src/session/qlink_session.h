// QlinkSession: the object behind every session handle of the function interface. It owns one
// command engine, turns its asynchronous operations into calls that record a last error,
// offers waits that pump window messages, and keeps the login settings, the model slot, the
// measurement and display set-ups with their data, the tracker messages and the callbacks.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Qlink32.h"
#include "qlinkproto/measure_blocks.h"
#include "net/message_port.h"
#include "engine/qlink_servs.h"

namespace qlink {

// Records of one sort (measurement or display) held for the caller, oldest first.
class RecordStore {
 public:
  static constexpr size_t kInitialBytes = 16384;
  static constexpr size_t kMaxBytes = size_t{64} << 20;  // beyond this, records are refused

  explicit RecordStore(size_t initialBytes) : capacity_(initialBytes) {}
  void clear();
  void setRecordSize(int n) { recordSize_ = n; }
  int recordSize() const { return recordSize_; }
  // Appends count records from bytes (binary: recordSize each; ASCII: text slots of 100 bytes,
  // each kept up to its terminator). False when they do not fit (nothing is kept).
  bool append(const uint8_t* bytes, int count, bool ascii);
  int count() const { return static_cast<int>(records_.size()); }
  const std::vector<uint8_t>* front() const { return records_.empty() ? nullptr : &records_.front(); }
  void pop();

 private:
  std::deque<std::vector<uint8_t>> records_;
  size_t bytes_ = 0;
  size_t capacity_;  // grows by doubling up to kMaxBytes
  int recordSize_ = 0;
};

// Set-up of one sort of transfer.
struct TransferSetup {
  MEASURE_PAUSE first{};
  bool firstSet = false;
  MEASURE_SEQUENCE nth{};
  bool nthSet = false;
  PARMIDENT display[21] = {};
  int displayCount = 0;
  int ascii = 0;
  bool overflow = false;
};

class QlinkSession {
 public:
  QlinkSession();
  ~QlinkSession();
  QlinkSession(const QlinkSession&) = delete;
  QlinkSession& operator=(const QlinkSession&) = delete;

  // The session may be destroyed: not busy and not inside one of its own waits.
  bool closable() const;

  int login(const char* address, const char* user, const char* password);
  int logout();
  int lastError() const { return lastError_; }
  int status(unsigned* status) const;
  int abort();
  int waitTillComplete(unsigned* status);

  int parmRead(PARM_VALUE* list);
  int parmWrite(PARM_VALUE* list);
  int admPresent();
  int admAutoAdjustEnabled();
  int admEnableAutoAdjust(int flag);
  int version(char* buffer, unsigned length);
  int tempRead(double* temperature);
  int modelSerial(char* model, char* serial);

  // Commands (the start rule; names looked up case-sensitively, 10 when not in the list).
  int servo(const char* mode);
  int shutter(const char* state);
  int pinhole(const char* state);
  int retrace(const char* state);
  int laser(const char* state);
  int level(const char* state);
  int calibrate(const char* type);
  int home(const char* sight);
  int target(const char* name);
  int moveTo(bool adm, double azimuth, double elevation, double distance, int absolute, int kind);
  int admOp(const char* name, double value);
  int setDistance(bool adm, double distance);
  int findRetro(double radius);
  int admFindRetro(double radius, double distance);
  int slew(double a, double b);
  int calLevel(const double v[6]);
  int hilightBeam();
  int wakeup();
  int saveConfiguration();

  // Compensations, internal measurements and level.
  int tempComp();
  int tempCompDisable(char flag) { tempCompDisabled_ = flag != 0; return 0; }
  int retraceRead(double* u, double* v);
  int retraceComp();
  int darkLevelDisable(char flag) { darkLevelDisabled_ = flag != 0; return 0; }
  int backsight();
  int measureLevel(double* L);

  // Measurement and display set-up, start and records (display = true for the display sort).
  int set1stNone(bool display);
  int set1stTime(bool display, const char* date, const char* time);
  int set1stDigio(bool display);
  int setNthArgs(bool display, uint32_t maxObs, uint16_t filter, uint32_t samples, uint16_t level);
  int setNthNone(bool display);
  int setNthTime(bool display, double interval);
  int setNthDist(bool display, double interval);
  int setNthCurv(bool display, double angle, double maxDist);
  int setNthSpeed(bool display, const char* event, double rate, double delay);
  int setNthDigio(bool display);
  int setDisplayArgs(bool display, int n, const PARMIDENT* ids);
  int measure(const char* mode);
  int display(const char* mode);
  int dataCount(bool display) const { return (display ? dispData_ : measData_).count(); }
  int getData(bool display, void* buffer, int maxBytes);

  void setOpCallback(QLINK_OP_CALLBACK fn, void* user) { opCallback_ = fn; opUser_ = user; }
  void setMessageCallback(QLINK_MESSAGE_CALLBACK fn, void* user) { msgCallback_ = fn; msgUser_ = user; }

  // Flags and settings.
  int modelCapable() const { return modelCapable_; }
  int levelCapable() const { return levelCapable_; }
  int usingModel() const { return usingModel_; }
  int usingLevel() const { return usingLevel_; }
  int slot() const { return slot_; }
  int quadcell() const { return quadcell_; }
  const std::string& configPath() const { return configPath_; }
  MessageRing* ring() { return &ring_; }
  QLINKServs* engine() { return engine_.get(); }
  const TransferSetup& setup(bool display) const { return display ? disp_ : meas_; }
  int darkLevelPeriod() const { return darkPeriod_; }
  bool darkLevelEnabled() const { return darkEnabled_; }
  bool tempCompOn() const { return tempOn_; }

  // Time-out of each step of the login (connection, capability reads, message port).
  static constexpr uint32_t kLoginStepTimeoutMs = 30000;

  // Process-wide model slots.
  static void prepareSlots();
  static void releaseSlots();

 private:
  enum class Routine { Session, Wait, Measure, Display };

  static void completionThunk(asyncS* a);
  static void messageThunk(asyncS* a);
  void onCompletion();
  void onMessage();
  int completionRule() const;
  int startRule(QLINK_RC rc);
  // Starts an operation whose completion goes through routine r: the start rule, unless the
  // operation already completed inside the start.
  int started(QLINK_RC rc);
  // Installs the routine and prepares the block for a command.
  void prepare(Routine r, uint8_t* records = nullptr);
  // Pumps until the engine is idle (or, with a time-out, until it passes: false).
  bool pumpWhileBusy(uint32_t timeoutMs = 0);
  // Pumps until waiting is cleared; false when the time-out (ms, 0 none) passed first.
  bool waitLoop(uint32_t timeoutMs);
  // Wait of the login: the completion rule into the last error, or 10060 with the connection
  // dropped when the step never completes.
  int loginWait();
  void abandonLogin();
  int readCapabilities();
  int loadConfiguration(const std::string& serialEntry, bool entryTooLong);
  int parmReadInternal(PARM_VALUE* list, Routine r);
  int readParms(std::initializer_list<PARMIDENT> ids, PARM_VALUE* out);
  int darkLevelCheck();
  void tempCheck();
  template <class Start>
  int commandNamed(int list, const char* name, Start start);
  int measureOrDisplay(bool display, const char* mode);
  void storeRecords(bool display);
  // Waits for an internal measurement or display readout, at most the exchange time-out.
  void waitInternal();
  int internalPoint(double* azimuth, double* elevation, double* distance);
  int internalDisplay(int n, const PARMIDENT* ids, uint8_t* buffer);
  int levelCalibration(double* L);
  int levelConvert(double* L);
  void opCallback(int reason);
  void waitSeconds(int seconds);

  std::unique_ptr<QLINKServs> engine_;
  int lastError_ = 0;
  bool waiting_ = false;
  bool loginRunning_ = false;
  uint8_t usingModel_ = 0;
  uint8_t usingLevel_ = 0;
  int rememberedTarget_ = 0;
  int levelCapable_ = 0;
  int modelCapable_ = 0;
  std::string configPath_;
  int slot_ = -1;
  int quadcell_ = 0;
  bool darkEnabled_ = false;
  bool darkLevelDisabled_ = false;
  int darkPeriod_ = 240;
  int64_t lastDarkLevel_ = 0;
  bool tempOn_ = false;
  bool tempCompDisabled_ = false;
  int tempPeriod_ = 600;
  int64_t lastTempComp_ = 0;
  PARMIDENT tempChannel_ = 65;

  ASYNC_RESULT result_{};
  ASYNC_BLOCK block_{&result_, nullptr, 0, 1};
  asyncS completion_{&QlinkSession::completionThunk, &block_, this};
  Routine routine_ = Routine::Session;
  std::vector<uint8_t> recordBuffer_;

  TransferSetup meas_;
  TransferSetup disp_;
  RecordStore measData_{RecordStore::kInitialBytes};
  RecordStore dispData_{8192};

  char messageLine_[3664] = {};
  MessageRing ring_;
  ASYNC_RESULT messageResult_{};
  ASYNC_BLOCK messageBlock_{&messageResult_, nullptr, 0, 1};
  asyncS messageCompletion_{&QlinkSession::messageThunk, &messageBlock_, this};

  QLINK_MESSAGE_CALLBACK msgCallback_ = nullptr;
  void* msgUser_ = nullptr;
  QLINK_OP_CALLBACK opCallback_ = nullptr;
  void* opUser_ = nullptr;
  bool internal_ = false;
  int depth_ = 0;  // nesting of the session's own waits
  PARM_VALUE parms_[8] = {};  // lists of the session's own parameter reads
};

}  // namespace qlink
