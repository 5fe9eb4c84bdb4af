// AdmTracker: the Qlink32 session and the operations of the distance-meter compensation.
#include "vorn/qrange/adm_tracker.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vorn::qrange {

namespace {
constexpr double kPi = 3.14159265358979323846;
// Half a turn is 180 * 3600 = 648000 arcseconds, so a value times kPi over this constant is in
// radians: 324000 gives pi/2.
constexpr double kArcSecondsPerPi = 648000.0;
// A record is a 36-byte head followed by 12-byte extra values. The largest one read has ten of
// them: 36 + 10 * 12 = 156.
constexpr int kRecordHead = 36, kRecordMax = 156, kValueSize = 12;

struct TargetRow {
  const char* name;
  PARMIDENT flag;    // compensation flag parameter (0: none)
  PARMIDENT offset;  // offset parameter (0: none)
};
constexpr TargetRow kTargets[kTargetTypes] = {
    {"SMR_3_2", 149, 143}, {"MIRROR", 0, 0}, {"SMR_1_2", 378, 370}, {"SMR_7_8", 387, 379}, {"SMR_USER", 396, 388}};

// Copying the bytes avoids an unaligned read: record fields sit at offsets such as 12 and 28,
// where a cast pointer to double would not be valid.
double readDouble(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

const char* TargetName(int type) { return type >= 0 && type < kTargetTypes ? kTargets[type].name : nullptr; }

// Integer entries are widened through ParmInt, so callers can do arithmetic without looking at the
// type. Any other type is taken as the raw bytes of a double.
double ParmDouble(const PARM_VALUE& p) {
  if (p.type == kTypeInt) return ParmInt(p);
  return readDouble(p.value);
}

int32_t ParmInt(const PARM_VALUE& p) {
  // Types 2 and 3 are both held as a double and lose their fraction here: 2.9 becomes 2. The
  // number must fit an int32_t.
  if (p.type == kTypeDouble || p.type == 3) return static_cast<int32_t>(readDouble(p.value));
  int32_t v;
  std::memcpy(&v, p.value, sizeof v);
  return v;
}

PARM_VALUE ParmOfDouble(PARMIDENT id, double v) {
  PARM_VALUE p{id, kTypeDouble, {}};
  std::memcpy(p.value, &v, sizeof v);
  return p;
}

PARM_VALUE ParmOfInt(PARMIDENT id, int32_t v) {
  // The empty braces zero the whole value array, so the bytes after the four copied below are 0.
  PARM_VALUE p{id, kTypeInt, {}};
  std::memcpy(p.value, &v, sizeof v);
  return p;
}

std::vector<PARM_VALUE> ParmList(const std::vector<PARMIDENT>& ids) {
  std::vector<PARM_VALUE> list;
  for (PARMIDENT id : ids) list.push_back(PARM_VALUE{id, kTypeDouble, {}});
  // The value-initialized entry has id 0 and ends the list. This is why ReadParms and WriteParms
  // need only list.data() and no count.
  list.push_back(PARM_VALUE{});
  return list;
}

AdmTracker::AdmTracker() {
  // The library is started before the session is created. The destructor undoes both in reverse
  // order.
  qlinkvbInit();
  session_ = qlinkCreateSession();
}

AdmTracker::~AdmTracker() {
  // Session 0 counts as none and is not closed, but the library is still ended, since the
  // constructor started it in either case.
  if (session_ != 0) qlinkCloseSession(session_);
  qlinkvbTerm();
}

// A result of 0 means idle. The null pointer leaves out the status word, which TestStatus fetches
// when bits are wanted.
bool AdmTracker::GetStatus() { return qlinkGetStatus(session_, nullptr) == 0; }
int AdmTracker::Abort() { return qlinkAbort(session_); }
int AdmTracker::GetLastError() { return qlinkGetLastError(session_); }
int AdmTracker::WaitTillComplete() { return qlinkWaitTillComplete(session_, nullptr); }

int AdmTracker::waitResult(int immediate) {
  if (immediate != 0) return immediate;
  WaitTillComplete();
  return GetLastError();
}

int AdmTracker::Login(const std::string& address, const std::string& user, const std::string& password) {
  // A repeated login reports success without calling the controller, so a new address or user has
  // no effect until Logout has cleared the flag.
  if (loggedIn_) return 0;
  const int rc = qlinkLogin(session_, address.c_str(), user.c_str(), password.c_str());
  if (rc != 0) return rc;
  loggedIn_ = true;
  // One byte more than the 30 passed below, so the text stays zero-terminated for strtod.
  char version[31] = {};
  // An unreadable version counts as 1.0, which is below 2.5: the login still succeeds, but the
  // per-target functions stay off.
  double v = 1.0;
  if (qlinkGetTCUVersion(session_, version, 30) == 0) v = std::strtod(version, nullptr);
  // "2.5.0": the leading number is 2.5.
  perTargetCapable_ = v >= 2.5 - 1e-9;
  return 0;
}

int AdmTracker::Logout() {
  const int immediate = qlinkLogout(session_);
  if (immediate != 0) return immediate;
  WaitTillComplete();
  const int rc = GetLastError();
  // Only a logout that ends with last error 0 clears the flag. After a failure the session still
  // counts as logged in.
  loggedIn_ = rc != 0;
  return rc;
}

unsigned AdmTracker::TestStatus(unsigned mask) {
  // Starting from 0 makes a query that writes nothing read as no bits set.
  unsigned status = 0;
  qlinkGetStatus(session_, &status);
  return status & mask;
}

int AdmTracker::ReadParms(PARM_VALUE* list) { return qlinkReadParmsData(session_, list); }
int AdmTracker::WriteParms(PARM_VALUE* list) { return qlinkWriteParmsData(session_, list); }
int AdmTracker::ReadParmsWait(PARM_VALUE* list) { return waitResult(ReadParms(list)); }
int AdmTracker::WriteParmsWait(PARM_VALUE* list) { return waitResult(WriteParms(list)); }

int AdmTracker::SetMeasureTime(int value) {
  const int old = measureTime_;
  // The value is only stored here and reaches the controller with the next StartMeasure. The
  // returned old value lets a caller put it back afterwards.
  measureTime_ = value;
  return old;
}

int AdmTracker::SetSampleCount(int value) {
  const int old = sampleCount_;
  sampleCount_ = value;
  return old;
}

int AdmTracker::SetDisplayArgs(int n, const PARMIDENT* ids) { return qlinkSetMeasDisplayARGS(session_, n, ids); }

// The conditions are sent again before each measurement, which is how earlier SetSampleCount and
// SetMeasureTime calls take effect. They must precede qlinkMeasure, which starts the measurement.
int AdmTracker::StartMeasure(double time) {
  qlinkSetMeas1stNONE(session_);
  qlinkSetMeasNthARGS(session_, static_cast<uint32_t>(sampleCount_), 1, static_cast<uint32_t>(measureTime_),
                      QLINK_LEVEL_RAW);
  qlinkSetMeasNthNONE(session_);
  qlinkSetMeasNthTIME(session_, time);
  return qlinkMeasure(session_, "BIN");
}

int AdmTracker::DataCount() { return qlinkDataCount(session_); }

int AdmTracker::GetRecord(PARM_VALUE* list) { return GetRecordWithSignals(list, 3); }

// The list needs room for n + 1 entries and for at least four, because a smaller n is raised to 3.
// A return of 1 alone is ambiguous; an id of 0 in list[0] tells that no record was read.
int AdmTracker::GetRecordWithSignals(PARM_VALUE* list, int n) {
  if (n < 3) n = 3;
  if (DataCount() <= 0) {
    list[0] = PARM_VALUE{};
    return 1;
  }
  uint8_t rec[kRecordMax] = {};
  // The extra values are requested only when the caller has entries for them; GetRecord passes 3
  // and so reads just the head.
  const int size = n > 3 ? kRecordMax : kRecordHead;
  const int got = qlinkGetData(session_, rec, size);
  // The distance fills bytes 28 to 35, so anything shorter than 36 bytes lacks a full position and
  // is treated as no record.
  if (got < kRecordHead) {
    list[0] = PARM_VALUE{};
    return 1;
  }
  int16_t status;
  std::memcpy(&status, rec + 2, sizeof status);
  // The record stores azimuth, elevation, distance, but the list starts with the distance.
  list[0] = ParmOfDouble(parm::kDist, readDouble(rec + 28));
  list[1] = ParmOfDouble(parm::kAz, readDouble(rec + 12));
  list[2] = ParmOfDouble(parm::kEl, readDouble(rec + 20));
  for (int i = 3; i < n; ++i) {
    // Entry 3 starts at byte 36, entry 4 at 48, and entry 12 at 144, ending exactly at 156.
    const int at = kRecordHead + (i - 3) * kValueSize;
    PARM_VALUE& p = list[i];
    // Only type and value are set. The id stays as the caller left it, so ids must be filled in
    // beforehand.
    p.type = kTypeDouble;
    // A value that did not arrive whole is zeroed rather than copied in part.
    if (at + kValueSize <= got) std::memcpy(p.value, rec + at, kValueSize);
    else std::memset(p.value, 0, sizeof p.value);
  }
  list[n] = PARM_VALUE{};
  return status;
}

int AdmTracker::AssignDistance(double d) { return qlinkSD(session_, d); }
// The home distance is 0 until MoveToHome has read it, so MoveToHome must have succeeded once
// before this call.
int AdmTracker::AssignHomeDistance() { return AssignDistance(homeDistance_); }
int AdmTracker::MoveTo(double az, double el, double dist) { return qlinkMoveTo(session_, az, el, dist, 1, 2); }

int AdmTracker::MoveToHome() {
  // The home position is read once and kept. A failed read leaves homeRead_ false, so the next
  // call tries again.
  if (!homeRead_) {
    std::vector<PARM_VALUE> list = ParmList({parm::kZmAz, parm::kZmEl, parm::kZmDist});
    if (const int rc = ReadParmsWait(list.data()); rc != 0) return rc;
    homeRead_ = true;
    homeAzimuth_ = ParmDouble(list[0]) * kPi / kArcSecondsPerPi;
    homeElevation_ = ParmDouble(list[1]) * kPi / kArcSecondsPerPi;
    // The parameter is scaled down by a million: 1500000 becomes 1.5.
    homeDistance_ = ParmDouble(list[2]) / 1e6;
  }
  return MoveTo(homeAzimuth_, homeElevation_, homeDistance_);
}

int AdmTracker::Home() { return qlinkHome(session_, "FRONT"); }
int AdmTracker::FindRetro() { return qlinkFR(session_, 0.04); }
int AdmTracker::BeamIn() { return qlinkADMOP(session_, "BEAMIN", 0.0); }
int AdmTracker::Servo(const char* name) { return qlinkServo(session_, name); }
int AdmTracker::SetTarget(const char* name) { return qlinkTarget(session_, name); }

int AdmTracker::SelectTarget(int type) {
  // The check comes before the table lookup; an unknown type returns -1 and sends nothing.
  if (type < 0 || type >= kTargetTypes) return -1;
  return SetTarget(kTargets[type].name);
}

bool AdmTracker::IsTargetCompensated(int type) {
  // MIRROR has no flag parameter and answers false without a read. A failed read also answers
  // false, so false does not prove the target uncompensated.
  if (type < 0 || type >= kTargetTypes || kTargets[type].flag == 0) return false;
  std::vector<PARM_VALUE> list = ParmList({kTargets[type].flag});
  if (ReadParmsWait(list.data()) != 0) return false;
  return ParmDouble(list[0]) != 0.0;
}

int AdmTracker::AddToOffset(int type, double delta) {
  PARMIDENT id = 0;
  if (type >= 0 && type < kTargetTypes) id = kTargets[type].offset;
  else if (type == kAllTargets) id = parm::kZmDist;
  if (id != 0) {
    std::vector<PARM_VALUE> list = ParmList({id});
    if (ReadParmsWait(list.data()) == 0) {
      // The sum is built on the value just read from the controller: 100 with a delta of 5 is
      // written as 105, and repeating the call adds 5 again.
      list[0] = ParmOfDouble(id, ParmDouble(list[0]) + delta);
      WriteParmsWait(list.data());
    }
  }
  return GetLastError();
}

int AdmTracker::ReadTargetType() {
  std::vector<PARM_VALUE> list = ParmList({parm::kTarget});
  // ParmList marks entries as double, but this parameter is requested as an integer.
  list[0].type = kTypeInt;
  // 5 stands for unknown: it is neither a row of kTargets (0 to 4) nor kAllTargets (6).
  if (ReadParmsWait(list.data()) != 0) return 5;
  return ParmInt(list[0]);
}

int AdmTracker::IsAdmPresent() { return qlinkIsADMPresent(session_); }
int AdmTracker::IsAutoAdjustEnabled() { return qlinkIsADMAutoAdjustEnabled(session_); }
int AdmTracker::EnableAutoAdjust(int flag) { return qlinkADMEnableAutoAdjust(session_, flag); }
int AdmTracker::SaveConfig() { return qlinkSaveCFG(session_); }

int AdmTracker::PrepareBeam(int flags) {
  const unsigned status = TestStatus(0xFFFF);
  int rc = 0;
  // Starts one command and waits for it, so the next begins only after this one has ended. Either
  // failure lands in rc and makes PrepareBeam return at once.
  auto step = [&](int immediate) {
    rc = immediate;
    if (rc != 0) return false;
    rc = WaitTillComplete();
    return rc == 0;
  };
  // The command is skipped only when the laser is both on and wanted. "OFF" is sent even if it is
  // already off. Servo and tracking follow the same rule.
  if (!((status & kStatusLaser) && (flags & kBeamLaser)))
    if (!step(qlinkLaser(session_, (flags & kBeamLaser) ? "ON" : "OFF"))) return rc;
  if (!((status & kStatusServo) && (flags & kBeamServo)))
    if (!step(qlinkServo(session_, (flags & kBeamServo) ? "ON" : "OFF"))) return rc;
  if (!((status & kStatusTracking) && (flags & kBeamTracking)))
    if (!step(qlinkServo(session_, (flags & kBeamTracking) ? "TRACK" : "NOTRACK"))) return rc;
  if (!step(qlinkShutter(session_, (flags & kBeamShutter) ? "OPEN" : "CLOSE"))) return rc;
  if (flags & kBeamTargetSmr)
    if (!step(qlinkTarget(session_, "SMR"))) return rc;
  // With both target flags set, both commands run and the mirror, sent last, remains selected.
  if (flags & kBeamTargetMirror)
    if (!step(qlinkTarget(session_, "MIRROR"))) return rc;
  return rc;
}

}  // namespace vorn::qrange
