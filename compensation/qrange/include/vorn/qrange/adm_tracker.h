// AdmTracker: Qrange's only path to the tracker controller, over one Qlink32 session.
//
// Most operations only start a controller command and return Qlink32's immediate result; the
// caller then calls WaitTillComplete (which returns the last error). The "...Wait" variants
// start, return an immediate failure, else wait and return the last error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Qlink32.h"

namespace vorn::qrange {

// The four operations every tracker object offers, in this slot order.
class AdmTrackerBase {
 public:
  virtual ~AdmTrackerBase() = default;
  virtual bool GetStatus() = 0;  // true when no command runs
  virtual int Abort() = 0;
  virtual int GetLastError() = 0;
  virtual int WaitTillComplete() = 0;
};

// PrepareBeam flags.
enum : int {
  kBeamLaser = 1,
  kBeamTracking = 2,
  kBeamServo = 4,
  kBeamShutter = 8,
  kBeamTargetSmr = 16,
  kBeamTargetMirror = 32,
};

// Status bits of the tracker status word.
constexpr unsigned kStatusTarget = 0x0002, kStatusLaser = 0x0004, kStatusLocked = 0x0010, kStatusTracking = 0x0080,
                   kStatusServo = 0x0100;

// Controller parameter numbers.
namespace parm {
constexpr PARMIDENT kPressure = 6, kAU = 7, kBU = 8, kCU = 9, kDU = 10, kHumidity = 40, kAmbient = 65, kTarget = 68,
                    kDist = 5, kAz = 3, kEl = 4, kAdmCoarse = 138, kAdmFine = 139, kAdmWavSel = 141,
                    kAdmMeasTim = 142, kAdmFdOff = 143, kAdmCds = 149, kAdmLmr = 155, kAdmLrr = 156, kAdmMi = 157,
                    kAdmRi = 158, kZmAz = 163, kZmEl = 164, kZmDist = 165;
}

constexpr uint32_t kTypeDouble = 2, kTypeInt = 5;

// Number of target types with a controller name (0..4); 6 stands for all targets in AddToOffset.
constexpr int kTargetTypes = 5;
constexpr int kAllTargets = 6;
const char* TargetName(int type);  // "SMR_3_2", "MIRROR", ...; nullptr above 4

double ParmDouble(const PARM_VALUE& p);
int32_t ParmInt(const PARM_VALUE& p);
PARM_VALUE ParmOfDouble(PARMIDENT id, double v);
PARM_VALUE ParmOfInt(PARMIDENT id, int32_t v);
// A list of the numbers (value type double) ended by the 0 entry.
std::vector<PARM_VALUE> ParmList(const std::vector<PARMIDENT>& ids);

class AdmTracker : public AdmTrackerBase {
 public:
  AdmTracker();
  ~AdmTracker() override;
  AdmTracker(const AdmTracker&) = delete;
  AdmTracker& operator=(const AdmTracker&) = delete;

  bool GetStatus() override;
  int Abort() override;
  int GetLastError() override;
  int WaitTillComplete() override;

  // The supervisor account ("SUPERVIS", no password) unless the settings name another.
  int Login(const std::string& address, const std::string& user = "SUPERVIS", const std::string& password = "");
  int Logout();
  unsigned TestStatus(unsigned mask);
  int ReadParms(PARM_VALUE* list);
  int WriteParms(PARM_VALUE* list);
  int ReadParmsWait(PARM_VALUE* list);
  int WriteParmsWait(PARM_VALUE* list);
  int SetMeasureTime(int value);  // returns the old one
  int SetSampleCount(int value);
  int SetDisplayArgs(int n, const PARMIDENT* ids);
  int StartMeasure(double time);
  int DataCount();
  // Fills DIST (5), AZ (3), EL (4) and the end entry; 1 with the list empty when no record
  // waits, else the record's status word.
  int GetRecord(PARM_VALUE* list);
  // As GetRecord; entries 3..n-1 receive the extra parameters' values, entry n the end.
  int GetRecordWithSignals(PARM_VALUE* list, int n);
  int AssignDistance(double d);
  int AssignHomeDistance();
  int MoveTo(double az, double el, double dist);
  int MoveToHome();
  int Home();
  int FindRetro();
  int BeamIn();
  int Servo(const char* name);
  int SetTarget(const char* name);
  int SelectTarget(int type);
  bool IsTargetCompensated(int type);
  int AddToOffset(int type, double delta);
  int ReadTargetType();
  int IsAdmPresent();
  int IsAutoAdjustEnabled();
  int EnableAutoAdjust(int flag);
  int SaveConfig();
  int PrepareBeam(int flags);

  bool perTargetCapable() const { return perTargetCapable_; }
  bool loggedIn() const { return loggedIn_; }
  int session() const { return session_; }

 private:
  int waitResult(int immediate);

  int session_ = 0;
  int sampleCount_ = 1;
  int measureTime_ = 1000;
  double homeDistance_ = 0, homeElevation_ = 0, homeAzimuth_ = 0;
  bool perTargetCapable_ = false;
  bool loggedIn_ = false;
  bool homeRead_ = false;
};

}  // namespace vorn::qrange
