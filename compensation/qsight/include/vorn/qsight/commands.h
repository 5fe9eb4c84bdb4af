// Qsight's tracker command layer: one wrapper per tracker command on the engine's session, each
// announcing a command code whose text the status dialog shows; the procedure engine that turns
// step codes into prompts and messages through one callback; single measurements with the
// quadcell signals attached; the quadcell selection; the nest positions; block-wise parameter
// lists and the controller's kinematic parameters.
//
// Wrapper results: 0 success; -(rc + 100) when the call refused at once with rc; -1 when the
// completed command failed. Wrappers never show a message: the caller asks ReportError.
// Everything runs on the user-interface thread; every wait pumps its messages, and a quit met
// in a wait is posted again and ends that wait.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Qlink32.h"
#include "win/message.h"

namespace vorn::qsight {

#pragma pack(push, 1)
// One measurement record with the ten display parameters of kDisplayParams (156 bytes).
struct AimRecord {
  uint16_t kind;
  uint16_t status;
  uint8_t carried[8];
  double azimuth;
  double elevation;
  double distance;
  struct Value {
    double value;
    uint8_t rest[4];
  } display[10];
};
#pragma pack(pop)
static_assert(sizeof(AimRecord) == 156, "AimRecord is 156 bytes");
static_assert(offsetof(AimRecord, status) == 2 && offsetof(AimRecord, azimuth) == 12 &&
                  offsetof(AimRecord, elevation) == 20 && offsetof(AimRecord, distance) == 28 &&
                  offsetof(AimRecord, display) == 36 && sizeof(AimRecord::Value) == 12,
              "AimRecord layout");

// AU BU CU DU (upstream quadcell), AD BD CD DD (downstream), POS 1 and 2 (encoder arc-seconds).
constexpr PARMIDENT kDisplayParams[10] = {7, 8, 9, 10, 97, 98, 99, 100, 1, 2};
enum DisplaySlot { kAU = 0, kAD = 4, kPosAz = 8, kPosEl = 9 };

// Command codes (the status text of each: CommandText).
enum Command {
  kCmdNone = 0, kCmdMeasure = 1, kCmdBacksight = 2, kCmdAim = 3, kCmdFind = 4, kCmdTrackOff = 5,
  kCmdTrackOn = 6, kCmdMotorsOn = 7, kCmdMotorsOff = 8, kCmdLaserOn = 9, kCmdOpenShutter = 11,
  kCmdCloseShutter = 12, kCmdGetData = 13, kCmdSetDistance = 14, kCmdTarget = 15, kCmdHome = 17,
  kCmdWriteParms = 18, kCmdAimMapPoint = 19, kCmdReadParms = 22,
};
// The status text of a command code; null for an unknown code (and for 0).
const char* CommandText(int code);

// Step codes of prompts and messages (see EngineCallback in program.h).
enum Step {
  kStepStart = 1, kStepMirrorNest0 = 2, kStepMirrorNest1 = 3, kStepHome = 5, kStepPlaceAmm = 6,
  kStepPlaceAmr = 7, kStepRemoveTarget = 8, kStepMirrorMapCentre = 9, kStepMirrorMap = 10,
  kStepRetroMapCentre = 11, kStepRetroMap = 12, kStepAzEncoder = 22, kStepElEncoder = 23,
  kStepIfmHardware = 24, kStepAzInvalid = 25, kStepElInvalid = 26, kStepIfmInvalid = 27,
  kStepIntensity = 36,
};
// The step code of a bad record status (0 for status 0).
int StepOfRecordStatus(uint16_t status);

// The engine's link to the user interface: kind 0 status text of `command`, 1 step prompt or
// message of `step`, 2 error of the session (the failed command's code in `command`).
using EngineCallback = int (*)(int kind, int step, int command, win::HWND status);

constexpr int kNests = 4;
struct NestPosition {
  double front[3];  // azimuth, elevation (radians), distance (metres)
  double back[3];
};
extern const NestPosition kDefaultNests[kNests];

struct EngineState {
  int session = 0;
  EngineCallback callback = nullptr;
  win::HWND status = nullptr;
  int step = 0;
  int command = 0, previousCommand = 0;
  bool tracking = true;
  int quadcell = -1;  // selected quadcell: 0 upstream, 1 downstream, -1 unknown
  double searchRadius = 0.06;
  int samples = 1000;
  NestPosition nests[kNests]{};
  bool nestsRead = false;
  double mirrorIntensity = -1.0, retroIntensity = -1.0;
  double reacquireDistance = 0.0;
  bool modelAngles = true;
};
EngineState& Engine();

// Stores the session, callback and status window; step 1; sends the measurement set-up; reads
// the nest positions; marks both beam intensities unknown.
void StartProcedureEngine(int session, EngineCallback callback, win::HWND status);
int SendMeasurementSetup();
int SetSampleCount(int samples);  // sends the set-up again
void SetSearchRadius(double radius);

// Asks the engine's callback: the prompt or message of `step` (kind 1), with the current
// command code; the error of the last command (kind 2), with the previous command code.
int AskStep(int step);
int ReportError();

// Command wrappers.
int MeasureRecord(AimRecord* out);
int BacksightCommand();
int Aim(double azimuth, double elevation, double distance);
int AimMapPoint(double azimuth, double elevation, double distance);
int FindTarget();
int TrackingOff();
int TrackingOn();
int MotorsOn();
int MotorsOff();
int LaserOn();
int OpenShutter();
int CloseShutter();
int SetDistance(double distance);
int SetTarget(const char* type);
int GoHome();
int WriteParameters(PARM_VALUE* list);
int ReadParameters(PARM_VALUE* list);

// Measures and synchronises: MeasureRecord, then the distance set to the record's.
int MeasureAndSynchronise();
// One reading {distance, azimuth, elevation} on quadcell q (re-acquiring first when asked).
int Reading(int quadcell, double reading[3], int* status, bool reacquire);
// An encoder position (arc-seconds) as an angle: reduced modulo a full circle, folded.
double EncoderAngle(double arcSeconds);
// Selects the quadcell (QUADUSE 1 upstream, 0 downstream) and pauses 2 s; nothing when selected.
int SelectQuadcell(int quadcell);
// 0 and *downstream = 1 when QUADUSE reads 0 (the downstream quadcell is in use).
int ReadQuadUse(int* downstream);
// Pumps until the status has every bit of mask or 4 clock seconds passed: 0 locked, 1 not.
int WaitForLock(int session, unsigned mask = 0x12);
// Pumps messages for ms clock milliseconds (a window timer ends it); false on a quit.
bool PumpFor(unsigned ms);
void ReadNestPositions();
// Laser, motors, tracking, shutter and target by bits 1, 4, 2, 8, 16/32; the first error.
int SetTrackerState(int session, unsigned bits);
// 1 when no target returns the beam at the aperture (after asking to remove one), 2 otherwise.
int CheckAperture(win::HWND owner);

// Parameter lists ending with id 0, in blocks of 20: 0 success, else the first block's failure.
int ReadParmList(PARM_VALUE* list);
int WriteParmList(PARM_VALUE* list);
// Model slot 0's reference parameters from the controller's 37 kinematic parameters: 0 done (or
// nothing to do), 1 read failed.
int ReadTcuKinematics(int session);
// The block's kinematic parameters to the controller (369 = 5.428), then "savecfg": 0 success.
int WriteTcuKinematics(int session, double* block);
// ADM parameter 225: 0 at once without an ADM.
int ReadAdmParameter(int session, int* value);
int WriteAdmParameter(int session, int value);

}  // namespace vorn::qsight
