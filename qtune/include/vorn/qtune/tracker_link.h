// CTrackerLink: Qtune's one road to the tracker. It wraps one controller session: login and
// logout with the tracker's state kept and restored, commands, measurements and their records,
// chunked parameter transfers, the kinematic model between the controller and model slot 0, and
// the message boxes for tracker errors.
//
// Results: 0 for success or the session's error code, unless an operation says otherwise. Every
// wait pumps the thread's messages, so dialog timers and buttons run inside a call. Everything
// runs on the user-interface thread. The session is created at the first login and reused for
// every later login until CloseSession.
#pragma once
#include <cstdint>

#include "Qlink32.h"
#include "vorn/qtune/tracker_helpers.h"
#include "win/message.h"

namespace vorn::qtune {

// Tracker status bits that Qtune reads.
enum StatusBit : unsigned {
  kStatus01 = 0x1,
  kStatus02 = 0x2,
  kStatus04 = 0x4,
  kStatus08 = 0x8,
  kStatusOnTarget = 0x10,  // set by a successful home or find-retro: the beam is on the target
  kStatus20 = 0x20,
  kStatusBackSight = 0x40,
  kStatusTracking = 0x80,
  kStatus100 = 0x100,
};

// Controller parameter numbers CTrackerLink reads or writes.
enum TcuParm : PARMIDENT {
  kParmAz = 3, kParmEl = 4, kParmDist = 5,
  kParmAmbient = 65, kParmTarget = 68,
  kParmIntHome = 90, kParmIntHomeBs = 124,
  kParmLevelPos = 119, kParmLevelTemp = 120,
  kParmAdmPresent = 162, kParmAdmAutoAdjust = 225,
  kParmCorrAz = 331, kParmCorrEl = 332, kParmCorrDist = 333,
  kParmSmallHome = 399, kParmSmallHomeBs = 402, kParm403 = 403, kParm404 = 404,
  kParmKinematicMarker = 369,
};

constexpr double kKinematicMarker = 5.428;  // what the controller receives for aim parameter 10
constexpr double kArcSecond = 4.84813681109536e-6;

class CTrackerLink {
 public:
  CTrackerLink() = default;
  virtual ~CTrackerLink();
  CTrackerLink(const CTrackerLink&) = delete;
  CTrackerLink& operator=(const CTrackerLink&) = delete;

  // --- session and state ---
  // 0 at once when logged in. Else starts the library and creates the session when there is
  // none, then up to three logins with the supervisor account (cal.ini [Gen] SupervisorUser,
  // SupervisorPassword) 500 ms apart; the last try's code on failure (1 when the library does
  // not start). After success: the controller's kinematic model into slot 0, the tracker's state
  // saved and the tracker prepared; returns the sum of those two results.
  int Login(const char* address);
  int Logout();
  int CloseSession();  // closes the session and the library; 0
  int SaveTrackerState();
  int RestoreTrackerState();
  int PrepareTracker(int code);  // laser, servo on and tracking, shutter; code 31 also the SMR_3_2 target
  int StopAndPrepare();
  int IsIdle();
  int Abort();
  int GetLastError();
  int WaitComplete();
  unsigned GetStatusBit(unsigned mask);
  // Polls (pumping messages, never blocking) until every bit of mask is set (0) or 4 s of the
  // whole-second clock pass (1); a quit met on the way is posted again and gives 1.
  int WaitForStatus(unsigned mask);
  int GetTcuVersion(char* buffer);  // 10 bytes
  int IsTcuModelCapable();
  int IsUsingTcuModel();

  // --- tracker commands ---
  int HomeFront();
  int FindRetro();
  int SetRange(double d);
  int MoveTo(double distance, double azimuth, double elevation);
  int Backsight();
  int Servo(const char* name);
  int ServoTrack();
  int ServoNoTrack();
  int ServoOff();
  int SetTarget(const char* name);
  int MeasureOnce();
  int MeasureOnceRaw();
  int MeasureTimed(double interval);
  int32_t SetMeasureArg1(int32_t v);
  int32_t SetMeasureCount(int32_t v);
  int DataCount();
  // Takes one record into a 4-entry list {DIST, AZ, EL, 0}: 1 (first id 0) when none waits, else
  // the record's status word sign-extended (0 a good reading).
  int GetMeasurement(PARM_VALUE* list);

  // --- parameter transfer ---
  int ReadParms(PARM_VALUE* list);
  int WriteParms(PARM_VALUE* list);
  // At most 20 entries: the count, or minus the failure code.
  int ReadParmChunk(PARM_VALUE* list);
  int WriteParmChunk(PARM_VALUE* list);
  // The 0-ended ids into list (cleared by the caller), read in chunks of 20; 1 on any failure.
  int ReadParmsByIds(PARM_VALUE* list, const PARMIDENT* ids);
  int WriteParmList(PARM_VALUE* list);
  int SaveConfigAndWait();
  int ReadAmbientTemperature(double* out);
  int ReadHomeDistances(int smallTarget, double out[2]);
  int WriteHomeDistances(int smallTarget, const double in[2]);
  int ReadHomePositions(double out[2][3]);
  int ReadLevelParameters(double out[12]);
  int ReadParm404(int32_t* out);
  int ReadObservationPair(double first[3], double second[3]);
  int ReadRetraceComp(double* u, double* v);
  int ReadTempComp(double* t);

  // --- kinematic model ---
  int ReadKinematicFromController();
  int WriteKinematicToController(double aim[kAimCount]);

  // --- error boxes ---
  int ReportError();
  int ShowStatusProblem(win::HWND owner);
  void ShowStringBox(unsigned id);

  // --- further operations ---
  int AdmPeak();
  int AdmFind();
  int AdmBeamOut();
  int AdmBeamIn();
  int AdmAdjust();
  int AdmFindRetro(double radius, double distance);
  int AdmSetRange(double d);
  int AdmMoveTo(double distance, double azimuth, double elevation);
  int MoveToAngles(double distance, double azimuth, double elevation);
  int MeasureTimedRaw(double interval);
  int ServoOn();
  int IsAdmAutoAdjustEnabled();
  int EnableAdmAutoAdjust(int flag);
  int ReadParmsAndWait(PARM_VALUE* list);
  int WriteParmsAndWait(PARM_VALUE* list);
  int ReadParmIds(PARM_VALUE* list, const PARMIDENT* ids);
  // Homes until bit 0x10 is set; 0, or 1 when it is still clear after the 60 s guard.
  int HomeUntilSet();
  int LevelOn();
  int LevelOff();
  int MeasureLevel(double level[10]);
  int ReadLevelPosTemp(double out[2]);
  int ReadLevelPair(double out[2]);
  int ReadLevelPairDirect(double out[2]);
  int StartLevelDisplay(PARMIDENT first, PARMIDENT second);
  int DisplayDataCount();
  int StartDisplay();
  int GetDisplayData(double out[2]);
  int ReadLevelTriple(double out[3]);
  int ReadLevelSix(double out[6]);
  int WriteLevelSix(const double in[6]);
  int CalibrateLevel(const double v[6]);
  int WriteHomePositions(const double in[2][3]);
  int ReadParm403(double* out);
  int ReadKinematicInto(double aim[kAimCount]);
  int IsUsingTcuLevel();
  int IsTcuLevelCapable();
  bool IsTcuKinematicEnabled();
  bool IsTcuLevelEnabled();
  // Starts an endless timed measurement (0.1 s, corrected records) whose records and completion
  // reach the session while this thread pumps its messages (no worker thread: a session belongs
  // to its thread); true when started, false when one runs already or it did not start.
  bool StartTimedInBackground();

  // --- state ---
  int session() const { return session_; }
  bool loggedIn() const { return loggedIn_ != 0; }
  bool loggingIn() const { return loggingIn_ != 0; }
  bool reportErrors() const { return reportErrors_ != 0; }
  void setReportErrors(bool on) { reportErrors_ = on ? 1 : 0; }

 private:
  int ReadDoubles(const PARMIDENT* ids, int n, double* out);  // one list, type 2, waited
  int Chunked(PARM_VALUE* list, int count, bool write);
  int TargetFromSaved();

  int32_t measureArg1_ = 1;
  int32_t measureCount_ = 1000;
  int session_ = 0;
  uint8_t reportErrors_ = 1;
  uint8_t loggingIn_ = 0;
  uint8_t loggedIn_ = 0;
  int32_t savedTargetType_ = 0;
  int32_t savedAdmAutoAdjust_ = 0;
  bool libraryStarted_ = false;
  bool backgroundMeasure_ = false;
};

}  // namespace vorn::qtune
