// Qlink32: client of the tracker controller's TCP/IP protocol and its session-based function
// interface.
//
// Calling order: qlinkvbInit once per process; qlinkCreateSession; qlinkLogin; commands, each
// followed by qlinkWaitTillComplete (or polling qlinkGetStatus / qlinkGetLastError);
// measurements (a first-point setter, qlinkSetMeasNthARGS, an Nth-sequence setter, qlinkMeasure,
// a wait, then qlinkDataCount / qlinkGetData); qlinkLogout and a wait; qlinkCloseSession;
// qlinkvbTerm after the last session. Everything runs on the caller's thread; completions and
// callbacks arrive while that thread pumps window messages, which every wait of the library does.
//
// Results: 0 success; small session codes (QLINK_ERR_...); a command-engine failure as its
// QLINK_RC + 999 (1000 not connected, 1003 no engine / unknown session handle, 1015 send failed,
// 1016 already connected ...); a controller error as its code + 999; a socket failure as its
// WinSock number (10054 reset, 10060 time-out, 10061 refused, ...). The functions noted "raw"
// return the engine's QLINK_RC without the offset.
#pragma once
#include <cstddef>
#include <cstdint>

// The controller's own parameter number.
typedef uint32_t PARMIDENT;

#pragma pack(push, 1)
// One entry of a parameter list: number, value type, 12-byte value (a double in the first
// 8 bytes for type 2, a 32-bit integer in the first 4 for type 5). A list ends with id 0.
typedef struct PARM_VALUE {
  uint32_t id;
  uint32_t type;
  uint8_t value[12];
} PARM_VALUE;

// A binary measurement record as qlinkGetData hands it out (little-endian, packed). Records are
// QLINK_RECORD_SIZE bytes, or QLINK_RECORD_SIZE_LONG with compensation level QLINK_LEVEL_LONG,
// plus QLINK_DISPLAY_VALUE_SIZE bytes per display parameter.
typedef struct QLINK_MEAS_RECORD {
  uint16_t kind;       // observation kind: QLINK_OBS_RAW or QLINK_OBS_CORRECTED
  uint16_t status;     // observation status from the controller (0 good)
  uint8_t carried[8];  // carried unchanged
  double azimuth;      // radians
  double elevation;    // angle from the zenith, radians
  double distance;     // metres
} QLINK_MEAS_RECORD;
#pragma pack(pop)

// Compensation levels of a measurement (qlinkSet...NthARGS): the observation kind of its records.
enum {
  QLINK_LEVEL_LONG = 1,       // QLINK_RECORD_SIZE_LONG-byte records
  QLINK_LEVEL_RAW = 2,        // raw observations
  QLINK_LEVEL_CORRECTED = 3,  // observations corrected by the model (of the controller or of the session's slot)
};

// Observation kinds of a record (QLINK_MEAS_RECORD.kind) and of qlinkMoveTo's kind.
enum { QLINK_OBS_RAW = 2, QLINK_OBS_CORRECTED = 3 };

// Record sizes in bytes.
enum {
  QLINK_RECORD_SIZE = 36,        // a measurement record
  QLINK_RECORD_SIZE_LONG = 60,   // a measurement record of compensation level QLINK_LEVEL_LONG
  QLINK_DISPLAY_VALUE_SIZE = 12, // each display parameter's value (a display record holds only these)
};

static_assert(sizeof(PARM_VALUE) == 20, "PARM_VALUE is 20 bytes");
static_assert(offsetof(PARM_VALUE, id) == 0 && offsetof(PARM_VALUE, type) == 4 &&
                  offsetof(PARM_VALUE, value) == 8,
              "PARM_VALUE layout");
static_assert(sizeof(QLINK_MEAS_RECORD) == QLINK_RECORD_SIZE && offsetof(QLINK_MEAS_RECORD, azimuth) == 12 &&
                  offsetof(QLINK_MEAS_RECORD, elevation) == 20 &&
                  offsetof(QLINK_MEAS_RECORD, distance) == 28,
              "measurement record layout");

// Session-level result codes (not offset).
enum {
  QLINK_ERR_PARSE = 3,          // returned parameter file did not parse
  QLINK_ERR_REFUSED = 4,        // command refused without detail
  QLINK_ERR_RECORDS = 5,        // an internal measurement returned other than one record
  QLINK_ERR_BAD_LIST = 7,       // parameter list empty or without an end within 100 entries
  QLINK_ERR_ABORTED = 9,
  QLINK_ERR_NAME = 10,          // name not in its list (or a text that cannot be sent)
  QLINK_ERR_NOT_SET_UP = 11,    // measurement or display not set up
  QLINK_ERR_MOVETO = 12,        // bad move-to, or an internal move impossible
  QLINK_ERR_LEVEL = 13,         // level measurement not possible
  QLINK_ERR_BUSY = 16,          // session busy (qlinkCloseSession)
  QLINK_ERR_NO_SLOT = 20,       // no free model slot
  QLINK_ERR_NO_CONFIG = 21,     // no usable configuration
  QLINK_ERR_RANGE = 22,         // level or retrace reading out of range
  QLINK_ERR_OVERFLOW = 23,      // records did not fit into the session's data buffer
  QLINK_ERR_DATA = 24,          // the data file ended in part of a record, or held more
                                // records than the maximum observations asked for
  QLINK_ERR_ENGINE = 999,       // offset of engine and controller codes
  QLINK_ERR_BAD_SESSION = 1003, // unknown session handle (as "no engine")
  QLINK_ERR_TIMEOUT = 10060,    // WinSock time-out (also a login step that never completes)
};

// Reasons given to the operation callback.
enum { QLINK_OP_DONE = 0, QLINK_OP_RECORD = 1 };

// Operation callback (reason, user): 1 after each measurement record stored, 0 when a command,
// parameter transfer or measurement completes.
typedef void (*QLINK_OP_CALLBACK)(int reason, void* user);
// Message callback (message number, message ring, user): after each tracker message line is
// stored; the ring is the argument of the qlinkMessage... functions.
typedef void (*QLINK_MESSAGE_CALLBACK)(unsigned messageNumber, void* ring, void* user);

#ifdef __cplusplus
extern "C" {
#endif

// Library and session.
int qlinkvbInstance(void);                   // 1
int qlinkvbInit(void);                       // 1; prepares once
int qlinkvbTerm(void);                       // 0; releases once after an init
int qlinkCreateSession(void);                // handle, or 0
// 16 while busy (also from inside the session's own callbacks and waits), else 0; 0 for a null
// handle, 1003 for an unknown one.
int qlinkCloseSession(int session);
int qlinkLogin(int session, const char* address, const char* user, const char* password);
int qlinkLogout(int session);                // raw
int qlinkAbort(int session);                 // last error; 9 after a successful abort
int qlinkGetLastError(int session);
int qlinkGetStatus(int session, unsigned* status);          // 1 busy, 0 idle
int qlinkWaitTillComplete(int session, unsigned* status);   // last error
int qlinkPumpMessages(void);                 // 1 when a message was taken
int qlinkPumpMessagesWait(void);             // 1
int qlinkDownload(void);                     // 2
int qlinkBurnIn(void);                       // 2
int qlinkSetOpCallback(int session, QLINK_OP_CALLBACK callback, void* user);
int qlinkSetMessageCB(int session, QLINK_MESSAGE_CALLBACK callback, void* user);

// Controller information.
// model and serial: caller buffers of at least 26 bytes. Raw: 15 when copied, 1, 4.
int qlinkGetModelSerial(int session, char* model, char* serial);
int qlinkGetTCUVersion(int session, char* buffer, unsigned length);  // always terminated
int qlinkIsADMPresent(int session);
int qlinkIsADMAutoAdjustEnabled(int session);
int qlinkADMEnableAutoAdjust(int session, int flag);
int qlinkTCUModelCapable(int session);
int qlinkTCULevelCapable(int session);
int qlinkAreUsingTCUModel(int session);
int qlinkAreUsingTCULevel(int session);
// The list must live until the transfer completes. 7 for a bad list, else raw.
int qlinkReadParmsData(int session, PARM_VALUE* list);
int qlinkWriteParmsData(int session, PARM_VALUE* list);  // raw

// Commands (names are compared case-sensitively; a name not in its list gives 10).
int qlinkServo(int session, const char* mode);        // OFF ON TRACK NOTRACK SLEW
int qlinkShutter(int session, const char* state);     // CLOSE OPEN
int qlinkPinhole(int session, const char* state);     // CLOSE OPEN
int qlinkRetrace(int session, const char* state);     // CLOSE OPEN
int qlinkLaser(int session, const char* state);       // OFF ON FORCE
int qlinkLevel(int session, const char* state);       // OFF ON RUN
int qlinkCalibrate(int session, const char* type);    // STARTUP DARKLEV
int qlinkTarget(int session, const char* type);       // SMR MIRROR SMR_1_2 SMR_7_8 SMR_USER SPHERE, "SMR_3_2"
int qlinkHome(int session, const char* sight);        // 'B'/'b' back sight, else front
int qlinkADMOP(int session, const char* op, double value);  // BEAMIN BEAMOUT FIND PEAK ADJUST
int qlinkSD(int session, double distance);
int qlinkADMSD(int session, double distance);
int qlinkFR(int session, double radius);
int qlinkADMFR(int session, double radius, double distance);
int qlinkSlew(int session, double a, double b);
int qlinkMoveTo(int session, double azimuth, double elevation, double distance, int absolute, int kind);
int qlinkADMMoveTo(int session, double azimuth, double elevation, double distance, int absolute, int kind);
int qlinkCalLevel(int session, double a, double b, double c, double d, double e, double f);
int qlinkHilightBeam(int session);
int qlinkWakeup(int session);
int qlinkSaveCFG(int session);
int qlinkBacksight(int session);
int qlinkSetTime(int session, void* when);  // 0; nothing is sent

// Compensations and level.
int qlinkTempComp(int session);
int qlinkTempCompRead(int session, double* temperature);
int qlinkTempCompDisable(int session, char flag);     // flag != 0 stops the periodic temperature compensation
int qlinkRetraceComp(int session);
int qlinkRetraceCompRead(int session, double* u, double* v);
int qlinkRetraceCompDisable(int session, char flag);  // flag != 0 stops the periodic dark-level calibration
int qlinkMeasureLevel(int session, double* levelObservation /* [10] */);

// Observation model conversions with a Qconf32 model slot; both return 1.
int makePrecise(int slot, double* azimuth, double* elevation, double* distance, int mode, int quadcell);
int makeRaw(int slot, double* azimuth, double* elevation, double* distance, int mode, int quadcell);

// Measurement set-up, start and records.
int qlinkSetMeas1stNONE(int session);
int qlinkSetMeas1stTIME(int session, const char* date, const char* time);
int qlinkSetMeas1stCONTACT(int session);
int qlinkSetMeas1stDIGIO(int session);
int qlinkSetMeasNthARGS(int session, uint32_t maxObservations, uint16_t filter, uint32_t samples,
                        uint16_t compensationLevel);
int qlinkSetMeasNthNONE(int session);
int qlinkSetMeasNthTIME(int session, double interval);
int qlinkSetMeasNthDIST(int session, double interval);
int qlinkSetMeasNthCURV(int session, double angle, double maxDistance);
int qlinkSetMeasNthSPEED(int session, const char* event, double rate, double delay);  // RISING FALLING
int qlinkSetMeasNthGRID(int session, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                        uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);  // always 10
int qlinkSetMeasNthCONTACT(int session);
int qlinkSetMeasNthDIGIO(int session);
int qlinkSetMeasDisplayARGS(int session, int n, const PARMIDENT* ids);  // n outside 1..20 ignored
int qlinkGetMeas1stARGS(void);                         // 0; nothing is filled
int qlinkGetMeasNthARGS(int session, void* out);       // 0; nothing is filled
int qlinkMeasure(int session, const char* mode);       // "BIN"; 'A'/'a' asks for ASCII
int qlinkDataCount(int session);
int qlinkGetData(int session, void* buffer, int maxBytes);  // bytes copied, 0 when none

// Display readouts: the same set for lists of controller parameters.
int qlinkSetDisp1stNONE(int session);
int qlinkSetDisp1stTIME(int session, const char* date, const char* time);
int qlinkSetDisp1stCONTACT(int session);
int qlinkSetDisp1stDIGIO(int session);
int qlinkSetDispNthARGS(int session, uint32_t maxObservations, uint16_t filter, uint32_t samples,
                        uint16_t compensationLevel);
int qlinkSetDispNthNONE(int session);
int qlinkSetDispNthTIME(int session, double interval);
int qlinkSetDispNthDIST(int session, double interval);
int qlinkSetDispNthCURV(int session, double angle, double maxDistance);
int qlinkSetDispNthSPEED(int session, const char* event, double rate, double delay);
int qlinkSetDispNthGRID(int session, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                        uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
int qlinkSetDispNthCONTACT(int session);
int qlinkSetDispNthDIGIO(int session);
int qlinkSetDispDisplayARGS(int session, int n, const PARMIDENT* ids);
int qlinkGetDisp1stARGS(void);
int qlinkGetDispNthARGS(int session, void* out);
int qlinkDisplay(int session, const char* mode);
int qlinkDisplayDataCount(int session);
int qlinkDisplayGetData(int session, void* buffer, int maxBytes);

// Message ring (the ring pointer given to the message callback). Numbers are 0xFFFFFFFF when
// there is no such message; the text is null when the number is not held or the ring unknown.
unsigned qlinkMessageFirst(void* ring);
unsigned qlinkMessageLast(void* ring);
unsigned qlinkMessageNext(void* ring, unsigned number);
unsigned qlinkMessagePrev(void* ring, unsigned number);
const char* qlinkMessageGetText(void* ring, unsigned number);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

namespace qlink {
// The text of a result code of the functions above: "success" for 0, the meaning of a session,
// engine or socket code, "controller error N" for a controller's code N, else "error".
std::string errorText(int code);
}  // namespace qlink
#endif
