// QLINKServs: the command engine of one connection to a tracker controller. Every operation is
// asynchronous: a method checks the engine's state, starts an exchange on the command
// connection and returns a QLINK_RC at once; the outcome arrives later, while the caller's
// thread pumps window messages, in the caller's asyncS record and through its callback.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Qlink32.h"
#include "net/command_connection.h"
#include "net/completion.h"
#include "qlinkproto/measure_blocks.h"
#include "net/message_port.h"
#include "qlinkproto/transfer_buffer.h"
#include "vorn/assert.h"

// Result of every engine method.
typedef int QLINK_RC;
constexpr QLINK_RC QLINK_OK = 0;
constexpr QLINK_RC QLINK_NOT_CONNECTED = 1;
constexpr QLINK_RC QLINK_NO_INSTANCE = 4;
constexpr QLINK_RC QLINK_NOTHING_TO_ABORT = 5;
constexpr QLINK_RC QLINK_BAD_ARGUMENT = 7;  // a name not in its list, or a text that cannot be sent
constexpr QLINK_RC QLINK_DONE_WITH_DATA = 15;
constexpr QLINK_RC QLINK_BUSY = 16;
constexpr QLINK_RC QLINK_ALREADY_CONNECTED = 17;

#pragma pack(push, 1)
typedef struct ASYNC_RESULT {
  int16_t reason;   // CB_REASON
  int16_t code;     // TKR_STATUS
  uint16_t count;   // records
} ASYNC_RESULT;
#pragma pack(pop)

typedef struct ASYNC_BLOCK {
  ASYNC_RESULT* result;
  uint8_t* records;            // record buffer, or the caller's PARM_VALUE list
  int16_t recordSize;
  int16_t recordsPerCallback;
} ASYNC_BLOCK;

struct asyncS;
typedef void (*ASYNC_CALLBACK)(asyncS* completion);
// The completion record of an operation; the caller keeps it alive until the completion.
typedef struct asyncS {
  ASYNC_CALLBACK callback;
  ASYNC_BLOCK* block;
  void* user;
} asyncS;

// States of the engine (its busy word).
enum BUSY_STATE : int32_t {
  BUSY_IDLE = 0,      // no operation
  BUSY_RUNNING = 1,   // an operation is in progress
  BUSY_ABORTING = 2,  // an abort of the operation in progress was requested
};

// Codes of the operation in progress.
enum C_COMMANDS : int32_t {
  CMD_NONE = 0,
  CMD_SERVO = 2,
  CMD_BACKSIGHT = 3,
  CMD_FIND_RETRO = 4,
  CMD_HOME = 5,
  CMD_SET_DISTANCE = 6,
  CMD_TARGET = 7,
  CMD_WAKEUP = 8,
  CMD_DISPLAY_SIMPLE = 10,
  CMD_DATA_RETRIEVE = 11,
  CMD_SHUTTER = 12,
  CMD_LASER = 13,   // also time and moveto
  CMD_FILE_TRANSFER = 15,
  CMD_MESSAGE_PORT = 23,
  CMD_CALIBRATE = 24,
  CMD_CONFIG = 25,
  CMD_LEVEL = 27,
  CMD_SLEW = 28,
  CMD_HILIGHT = 29,
  CMD_ADM_OP = 30,
  CMD_ADM_FIND_RETRO = 32,
};

// Enumerated command arguments: positions in their name lists.
enum CAL_TYPE : int32_t { CAL_STARTUP = 0, CAL_DARKLEV = 1 };
enum SERVO_MODE : int32_t { SERVO_OFF = 0, SERVO_ON, SERVO_TRACK, SERVO_NOTRACK, SERVO_SLEW };
enum SHUT_STATE : int32_t { SHUT_CLOSE = 0, SHUT_OPEN = 1 };
enum LASER_STATE : int32_t { LASER_OFF = 0, LASER_ON, LASER_FORCE };
enum LEV_STATE : int32_t { LEV_OFF = 0, LEV_ON, LEV_RUN };
enum ADM_OP : int32_t { ADM_BEAMIN = 0, ADM_BEAMOUT, ADM_FIND, ADM_PEAK, ADM_ADJUST };
enum CFG_OPERATION : int32_t { CFG_SAVE = 0 };
enum TARGET_TYPE : int32_t { TARGET_SMR = 0, TARGET_MIRROR, TARGET_SMR_1_2, TARGET_SMR_7_8, TARGET_SMR_USER, TARGET_SPHERE };
enum SIGHT_MODE : int32_t { SIGHT_FRONT = 0, SIGHT_BACK = 1 };

#pragma pack(push, 1)
typedef struct MOVETO_ARG {
  double azimuth;
  double elevation;
  double distance;
  uint32_t kind;             // observation kind, printed last
  uint8_t absolute;          // 'a' when set, 'r' when not
  uint8_t controllerModel;   // selects the "c%d" form
} MOVETO_ARG;
typedef struct SEARCH_AREA {
  double radius;
} SEARCH_AREA;
typedef struct QLINK_DISTANCE {
  double distance;
} QLINK_DISTANCE;
typedef struct TIME_DATE_STRUCT {
  uint8_t b0, b1;  // printed as day and month
  uint16_t w2;     // year
  uint8_t b4, b5, b6;  // hours, minutes, seconds
} TIME_DATE_STRUCT;
#pragma pack(pop)
static_assert(sizeof(MOVETO_ARG) == 30 && offsetof(MOVETO_ARG, kind) == 24 && offsetof(MOVETO_ARG, absolute) == 28);
static_assert(sizeof(TIME_DATE_STRUCT) == 7 && offsetof(TIME_DATE_STRUCT, w2) == 2 && offsetof(TIME_DATE_STRUCT, b4) == 4);

class QLINKServs {
 public:
  static constexpr int kInstances = 5;
  static constexpr int kUserSize = 10;      // longest user name or password accepted
  static constexpr int kFieldSize = 25;     // model and serial texts
  static constexpr uint32_t kNoStatus = 0x80000000u;
  static constexpr uint32_t kParmBufferSize = 10000;
  static constexpr int kMessageLineSize = 200;

  // Clears the instance table and the control owner.
  static void qlinkServsInit();
  // Low byte: instance slot; high byte: event for processEvent. -1 for an empty slot, else 0.
  static short routeQLINKEvent(short event, void* data);

  QLINKServs();
  ~QLINKServs();
  QLINKServs(const QLINKServs&) = delete;
  QLINKServs& operator=(const QLINKServs&) = delete;

  // Creates the command connection. Call once before any other method.
  void setEnvironment(unsigned kind, void* environment);

  char isBusy() const {
    VORN_ASSERT(busy_ == BUSY_IDLE || busy_ == BUSY_RUNNING || busy_ == BUSY_ABORTING);
    return busy_ != BUSY_IDLE;
  }
  unsigned long getTrackerStatus() const { return trackerStatus_; }
  // Copies model and serial (at most 25 characters and a terminator each, so buffers of 26
  // bytes): 4, 1, or 15.
  QLINK_RC getModelSerial(char* model, char* serial);
  int instanceIndex() const { return index_; }
  bool connectedFlag() const { return connected_ != 0; }
  int busyState() const { return busy_; }
  C_COMMANDS currentCommand() const { return command_; }
  uint16_t dataPort() const { return dataPort_; }
  qlink::CommandConnection* commandConnection() const { return cmd_.get(); }
  qlink::MessagePort* messagePort() const { return port_.get(); }

  // Connection.
  QLINK_RC connect(const char* address, const char* user, const char* password, asyncS& done);
  QLINK_RC disconnect();
  QLINK_RC messagePortON(char* addressText, asyncS& done);
  QLINK_RC messagePortOFF();
  QLINK_RC abortCurrentCmd();

  // Commands.
  QLINK_RC calLevel(double a, double b, double c, double d, double e, double f, asyncS& done);
  QLINK_RC calStart(CAL_TYPE type, asyncS& done);
  QLINK_RC setTime(const TIME_DATE_STRUCT* when, asyncS& done);
  QLINK_RC setServoMode(SERVO_MODE mode, asyncS& done);
  QLINK_RC slew(double a, double b, asyncS& done);
  QLINK_RC hilightBeam(asyncS& done);
  QLINK_RC admOP(ADM_OP op, double value, asyncS& done);
  QLINK_RC cfgOp(CFG_OPERATION op, asyncS& done);
  QLINK_RC setShutter(SHUT_STATE state, asyncS& done);
  QLINK_RC setPinhole(SHUT_STATE state, asyncS& done);
  QLINK_RC setRetrace(SHUT_STATE state, asyncS& done);
  QLINK_RC setLaser(LASER_STATE state, asyncS& done);
  QLINK_RC setLevel(LEV_STATE state, asyncS& done);
  QLINK_RC moveTo(const MOVETO_ARG* arg, asyncS& done);
  QLINK_RC admMoveTo(const MOVETO_ARG* arg, asyncS& done);
  QLINK_RC backsight(asyncS& done);
  QLINK_RC findRetro(SEARCH_AREA& area, asyncS& done);
  QLINK_RC admFindRetro(SEARCH_AREA& area, double distance, asyncS& done);
  QLINK_RC gotoHome(SIGHT_MODE sight, asyncS& done);
  QLINK_RC setDistance(QLINK_DISTANCE& distance, asyncS& done);
  QLINK_RC admSetDistance(QLINK_DISTANCE& distance, asyncS& done);
  QLINK_RC setTargetType(TARGET_TYPE type, asyncS& done);
  QLINK_RC wakeUp(asyncS& done);

  // Parameters; the caller's PARM_VALUE list is the records pointer of done's block.
  QLINK_RC dataParmsRead(const PARMIDENT* ids, asyncS& done);
  QLINK_RC dataParmsWrite(asyncS& done);

  // Measurement and display transfers: the argument files whose content changed since the last
  // transfer are stored, then the data file is retrieved record by record into the block's
  // records (reason 3 per batch of records per callback). ascii: lines of at most 100 bytes.
  QLINK_RC measure(int ascii, const MEASURE_PAUSE* first, const MEASURE_SEQUENCE* nth,
                   const PARMIDENT* display, asyncS& done);
  QLINK_RC display(int ascii, const MEASURE_PAUSE* first, const MEASURE_SEQUENCE* nth,
                   const PARMIDENT* display, asyncS& done);
  // Marks a simple display as running (command 10); no exchange with the controller.
  QLINK_RC displaySimple(unsigned long a, unsigned long b, const PARMIDENT* ids, asyncS& done);
  void displaySimpleCB(CB_REASON reason, TKR_STATUS code);
  QLINK_RC displaySimpleABORT() { return QLINK_OK; }
  // True when the next start of this sort would store the argument file (tests).
  bool resendFlags(bool& first, bool& nth, bool& display) const {
    first = resendFirst_ != 0;
    nth = resendNth_ != 0;
    display = resendDisplay_ != 0;
    return lastWasMeasurement_ != 0;
  }
  // Drops the connection at once (a peer that stopped answering): the socket is closed, the
  // engine counts as disconnected, and an operation in progress completes with (8190, error).
  void dropConnection(int wsaError);

  // Makes this engine the control owner.
  void markControlStart();
  static QLINKServs* controlOwner();

  // Completion routines.
  void connectCB(CB_REASON reason, TKR_STATUS code);
  void disconnectCB(CB_REASON reason, TKR_STATUS code);
  void stdCB(CB_REASON reason, TKR_STATUS code);
  void errorCB(CB_REASON reason, TKR_STATUS code);
  void messagePortCB(int reason, int code);
  void sequenceCB(CB_REASON reason, TKR_STATUS code);
  void dataParmsReadCB(CB_REASON reason, TKR_STATUS code);
  void dataParmsRead2CB(CB_REASON reason, TKR_STATUS code);
  void dataParmsWriteCB(CB_REASON reason, TKR_STATUS code);
  void statconnCB(CB_REASON reason, TKR_STATUS code);
  void mcb1stDone(CB_REASON reason, TKR_STATUS code);
  void mcbnthDone(CB_REASON reason, TKR_STATUS code);
  void mcbdisplayDone(CB_REASON reason, TKR_STATUS code);
  void mcbData(CB_REASON reason, TKR_STATUS code);

 protected:
  using Step = void (QLINKServs::*)(CB_REASON, TKR_STATUS);

  static QLINK_RC interpTKRRC(int tkrRc);
  QLINK_RC runOK(asyncS& done);
  // Appends CR LF, starts the command with its completion routine.
  QLINK_RC startXmitReq(Step routine, std::string text, C_COMMANDS code, asyncS& done);
  QLINK_RC sendNamed(const char* verb, int list, int value, C_COMMANDS code, asyncS& done);
  int executeCallback();
  void writeResult(CB_REASON reason, TKR_STATUS code);
  void setRoutine(Step routine);
  void finish(CB_REASON reason, TKR_STATUS code);  // idle, then the caller's callback
  void retirePort();
  void processEvent(int event, void* data);
  QLINK_RC measureDisplayStart(bool measurement, int ascii, const MEASURE_PAUSE* first,
                               const MEASURE_SEQUENCE* nth, const PARMIDENT* display, asyncS& done);
  void setReTransFlags(bool force, const MEASURE_PAUSE* first, const MEASURE_SEQUENCE* nth,
                       const PARMIDENT* display);
  // Moves whole records from the transfer buffer to the write position; true when a batch of
  // records per callback is complete. final: the transfer has ended (an ASCII line without
  // its line end counts as a line).
  bool userDataLoaded(bool final = false);
  // Starts a store of the transfer buffer; a start that fails completes the step with (0, 4).
  void storeStep(Step next, const char* path);
  // Starts a parameter file transfer with a store of the transfer buffer; a refused start frees
  // the buffer and returns the refusal.
  QLINK_RC startParmStore(Step next, const char* path);

  // Forwarding functions (reason, code, argument = the engine's instance handle).
  static void fwdRoutine(CB_REASON reason, TKR_STATUS code, intptr_t argument);
  static void fwdError(CB_REASON reason, TKR_STATUS code, intptr_t argument);
  static void fwdMessage(int kind, int code, intptr_t argument);

  int8_t index_ = -1;
  // Blocks last stored on the controller (measurement and display transfers).
  MEASURE_PAUSE firstSent_{};
  MEASURE_SEQUENCE nthSent_{};
  PARMIDENT displaySent_[100] = {};
  asyncS* current_ = nullptr;
  asyncS* messageDone_ = nullptr;
  uint8_t* recordWrite_ = nullptr;
  int16_t recordsLeft_ = 0;
  uint32_t recordsTaken_ = 0;  // records of the data file handed on so far
  bool surplusRecords_ = false;  // the file held more records than the maximum observations
  int32_t busy_ = BUSY_IDLE;  // a BUSY_STATE
  C_COMMANDS command_ = CMD_NONE;
  uint8_t connected_ = 0;
  std::string user_, password_;
  int32_t asciiTransfer_ = 0;
  void* environment_ = nullptr;
  uint32_t trackerStatus_ = kNoStatus;
  std::unique_ptr<qlink::TransferBuffer> transfer_;
  uint16_t dataPort_ = 0;
  std::string model_, serial_;
  uint8_t resendFirst_ = 1, resendNth_ = 1, resendDisplay_ = 1;
  uint8_t lastWasMeasurement_ = 0;
  uint8_t transferMeasurement_ = 0;  // sort of the transfer in progress
  std::unique_ptr<qlink::CommandConnection> cmd_;
  std::unique_ptr<qlink::MessagePort> port_;
  std::unique_ptr<qlink::MessagePort> retiredPort_;  // closed by an event of its own; deleted later
  Step nextStep_ = nullptr;
  Step routine_ = nullptr;  // the command connection's current completion
  uint32_t self_ = 0;        // handle in the project's handle table
  char messageLine_[kMessageLineSize] = {};
};
