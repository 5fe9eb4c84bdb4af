// CTrackerLink: login road, commands, measurements, parameter transfers and error boxes.
#include "vorn/qtune/tracker_link.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/parm_groups.h"
#include "vorn/qtune/strings.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/profile.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

// Upper limit of one transfer. Arrays sized kChunk + 1 keep the extra entry for the terminator,
// whose id is 0.
constexpr int kChunk = 20;
constexpr int kLoginTries = 3;
constexpr win::DWORD kLoginPauseMs = 500;
constexpr win::DWORD kHomeGuardMs = 60000;
// Indexed by savedTargetType_; TargetFromSaved checks the index against a literal 6, so a longer
// table needs that bound changed with it.
constexpr const char* kTargetNames[] = {"SMR", "MIRROR", "SMR_1_2", "SMR_7_8", "SMR_USER", "SPHERE"};

// The list {ids..., 0} of type `type`.
template <size_t N>
std::array<PARM_VALUE, N + 1> listOf(const PARMIDENT (&ids)[N], uint32_t type = kParmDouble) {
  // Value-initialised, so the extra last entry keeps id 0 and ends the list without a separate
  // step.
  std::array<PARM_VALUE, N + 1> l{};
  for (size_t i = 0; i < N; ++i) l[i] = MakeParm(ids[i], type);
  return l;
}

// Clears a flag when the scope ends.
struct ClearOnExit {
  // A reference, so the flag has to outlive the guard. Login uses it to reset loggingIn_ on each
  // of its return paths.
  uint8_t& flag;
  ~ClearOnExit() { flag = 0; }
};

// Callers return -codeOf(r), which makes a failure negative whatever sign the library used: 5 and
// -5 both become -5. Chunked relies on this when it tests r < 0.
int codeOf(int r) { return r < 0 ? -r : r; }

}  // namespace

CTrackerLink::~CTrackerLink() {
  // A background measurement still running at the end: stop it and leave the tracker prepared.
  if (backgroundMeasure_ && loggedIn_) {
    Abort();
    WaitComplete();
    PrepareTracker(31);
  }
}

// ---------------------------------------------------------------------------------------------
// Session and state

int CTrackerLink::Login(const char* address) {
  // A repeated login succeeds at once and neither reads the model nor saves the tracker state
  // again; a second save would overwrite the user's settings with the ones made here.
  if (loggedIn_) return 0;
  loggingIn_ = 1;
  ClearOnExit clear{loggingIn_};
  if (!libraryStarted_) {
    // Success is 1 here, unlike the login and command calls, where 0 means success.
    if (qlinkvbInit() != 1) return 1;
    libraryStarted_ = true;
  }
  // One session for every login until CloseSession: a session per login would hold a model slot
  // each until the library runs out of them.
  if (session_ == 0) session_ = qlinkCreateSession();
  if (session_ == 0) return 1;
  const std::string user = CalText(calkey::kSupervisorUser);
  const std::string password = CalText(calkey::kSupervisorPassword);
  int r = 1;
  for (int i = 0; i < kLoginTries; ++i) {
    r = qlinkLogin(session_, address ? address : "", user.c_str(), password.c_str());
    if (r == 0) break;
    // The pause follows each failed try, the last one included, so three failures take at least
    // 1500 ms.
    win::Sleep(kLoginPauseMs);
  }
  if (r != 0) return r;
  // Must be set before the next two calls: WaitComplete and PrepareTracker return 0 without doing
  // anything while it is 0. A nonzero sum returned below does not undo the login.
  loggedIn_ = 1;
  const int model = ReadKinematicFromController();
  return model + SaveTrackerState();
}

int CTrackerLink::Logout() {
  if (!loggedIn_) return 0;
  // Needs the live connection, so it comes before qlinkLogout.
  const int restored = RestoreTrackerState();
  qlinkLogout(session_);
  // Waits while loggedIn_ is still 1; with the flag cleared first, WaitComplete would return at
  // once.
  const int waited = WaitComplete();
  loggedIn_ = 0;
  return restored + waited;
}

int CTrackerLink::CloseSession() {
  // Ends the session without restoring the tracker's settings; that is the work of Logout, which
  // has to run first. Clearing the fields afterwards lets a later Login start the library and
  // create a session again.
  if (session_ != 0) qlinkCloseSession(session_);
  if (libraryStarted_) qlinkvbTerm();
  session_ = 0;
  libraryStarted_ = false;
  loggedIn_ = 0;
  backgroundMeasure_ = false;
  return 0;
}

int CTrackerLink::SaveTrackerState() {
  const bool adm = qlinkIsADMPresent(session_) == 1;
  int adjustRead = 0;
  // If the read below fails, 0 remains and RestoreTrackerState will leave the automatic adjustment
  // off.
  savedAdmAutoAdjust_ = 0;
  if (adm) {
    auto l = listOf({kParmAdmAutoAdjust}, kParmInt);
    adjustRead = ReadParmsAndWait(l.data());
    if (adjustRead == 0) savedAdmAutoAdjust_ = ParmInt(l[0]);
  }
  auto t = listOf({kParmTarget}, kParmInt);
  const int targetRead = ReadParmsAndWait(t.data());
  // On a failed read the earlier value stays in place.
  if (targetRead == 0) savedTargetType_ = ParmInt(t[0]);
  int adjustOff = 0;
  if (adm) {
    auto l = listOf({kParmAdmAutoAdjust}, kParmInt);
    // Switched off only after the old value has been read, otherwise the saved value would be this
    // 0.
    SetParmInt(l[0], 0);
    adjustOff = WriteParmsAndWait(l.data());
  }
  const int prepared = PrepareTracker(31);
  return adjustRead + targetRead + adjustOff + prepared + WaitComplete();
}

int CTrackerLink::TargetFromSaved() {
  // Only 0 to 5 index the table; -1 or 6 gives an empty name instead of a read outside it.
  const char* name = savedTargetType_ >= 0 && savedTargetType_ < 6 ? kTargetNames[savedTargetType_] : "";
  return qlinkTarget(session_, name);
}

int CTrackerLink::RestoreTrackerState() {
  // Runs before TargetFromSaved because code 31 selects SMR_3_2 itself and would replace the
  // restored target.
  int r = PrepareTracker(31);
  if (qlinkIsADMPresent(session_) == 1) {
    auto l = listOf({kParmAdmAutoAdjust}, kParmInt);
    // Any nonzero saved value is written back as 1.
    SetParmInt(l[0], savedAdmAutoAdjust_ != 0 ? 1 : 0);
    r += WriteParmsAndWait(l.data());
  }
  r += TargetFromSaved();
  return r + WaitComplete();
}

// Brings laser, servo, tracking and shutter up in this order, waiting after each command. Failures
// are taken from the waits, not from the commands' own results, and the first one ends the
// sequence. Only code 31 goes on to select a target. Without a login it returns 0 and sends
// nothing.
int CTrackerLink::PrepareTracker(int code) {
  if (!loggedIn_) return 0;
  qlinkLaser(session_, "ON");
  if (const int r = WaitComplete(); r != 0) return r;
  qlinkServo(session_, "ON");
  if (const int r = WaitComplete(); r != 0) return r;
  qlinkServo(session_, "TRACK");
  if (const int r = WaitComplete(); r != 0) return r;
  qlinkShutter(session_, "OPEN");
  if (const int r = WaitComplete(); r != 0) return r;
  if (code != 31) return 0;
  qlinkTarget(session_, "SMR_3_2");
  return WaitComplete();
}

int CTrackerLink::StopAndPrepare() {
  Abort();
  // The result is dropped so that an error left by the aborted command does not keep the
  // preparation from running.
  WaitComplete();
  return PrepareTracker(31);
}

int CTrackerLink::IsIdle() { return qlinkGetStatus(session_, nullptr) == 0 ? 1 : 0; }

int CTrackerLink::Abort() { return loggedIn_ ? qlinkAbort(session_) : 0; }

int CTrackerLink::GetLastError() { return qlinkGetLastError(session_); }

// Returns 0 without a login too, so 0 alone does not prove that a command has run.
int CTrackerLink::WaitComplete() { return loggedIn_ ? qlinkWaitTillComplete(session_, nullptr) : 0; }

unsigned CTrackerLink::GetStatusBit(unsigned mask) {
  // Starts at 0, so a status call that writes nothing reads as no bits set. The result is the
  // masked bits themselves, not 0 or 1.
  unsigned word = 0;
  qlinkGetStatus(session_, &word);
  return word & mask;
}

// Polls until every bit of the mask is set, handling window messages meanwhile so the program's
// windows keep responding. Returns 0 when the bits are set and 1 on timeout or when the program is
// quitting.
int CTrackerLink::WaitForStatus(unsigned mask) {
  const std::time_t start = win::time();
  for (;;) {
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
      if (msg.message == win::WM_QUIT) {
        // PeekMessage has removed the quit message, so it is posted again; otherwise the outer
        // message loop would never see it and the program would not end.
        win::PostQuitMessage(static_cast<int>(msg.wParam));
        return 1;
      }
      win::TranslateMessage(&msg);
      win::DispatchMessage(&msg);
    }
    // Compared with the whole mask: for mask 6 a word of 2 keeps waiting, while 6 or 7 ends it.
    if (GetStatusBit(mask) == mask) return 0;
    // With a clock of whole seconds the limit is coarse: a start at 10.9 s counts as 10 and times
    // out at 14.0, after 3.1 s.
    if (win::time() - start >= 4) return 1;
    // A short pause between polls; it also moves a virtual clock on.
    win::Sleep(10);
  }
}

int CTrackerLink::GetTcuVersion(char* buffer) { return qlinkGetTCUVersion(session_, buffer, 10); }
int CTrackerLink::IsTcuModelCapable() { return qlinkTCUModelCapable(session_); }
int CTrackerLink::IsUsingTcuModel() { return qlinkAreUsingTCUModel(session_); }

// ---------------------------------------------------------------------------------------------
// Tracker commands

int CTrackerLink::HomeFront() {
  qlinkHome(session_, "FRONT");
  WaitComplete();
  win::Sleep(500);
  // The result is ReportError's 0 or 1, not the code of the home command, and a message box may
  // appear on the way.
  return ReportError();
}

int CTrackerLink::FindRetro() { return qlinkFR(session_, 0.08); }
int CTrackerLink::SetRange(double d) { return qlinkSD(session_, d); }

int CTrackerLink::MoveTo(double distance, double azimuth, double elevation) {
  // The library takes the distance after the two angles, while this method takes it first.
  return qlinkMoveTo(session_, azimuth, elevation, distance, 1, 2);
}

int CTrackerLink::Backsight() {
  const int r = qlinkBacksight(session_);
  win::Sleep(500);
  return r;
}

int CTrackerLink::Servo(const char* name) { return qlinkServo(session_, name); }

int CTrackerLink::ServoTrack() {
  const int r = qlinkServo(session_, "TRACK");
  // Waits only for a command that was accepted; a refused one returns its own code at once. The
  // other servo methods follow the same pattern.
  return r == 0 ? WaitComplete() : r;
}

int CTrackerLink::ServoNoTrack() {
  const int r = qlinkServo(session_, "NOTRACK");
  return r == 0 ? WaitComplete() : r;
}

int CTrackerLink::ServoOff() {
  const int r = qlinkServo(session_, "OFF");
  return r == 0 ? WaitComplete() : r;
}

int CTrackerLink::ServoOn() {
  const int r = qlinkServo(session_, "ON");
  return r == 0 ? WaitComplete() : r;
}

int CTrackerLink::SetTarget(const char* name) { return qlinkTarget(session_, name); }

// Sets the measuring conditions one by one, stops at the first refusal, and then only starts the
// measurement. The records are fetched later through DataCount and GetMeasurement.
int CTrackerLink::MeasureOnce() {
  if (const int r = qlinkSetMeas1stNONE(session_); r != 0) return r;
  if (const int r = qlinkSetMeasNthARGS(session_, 1, 1, 1500, 3); r != 0) return r;
  if (const int r = qlinkSetMeasNthNONE(session_); r != 0) return r;
  return qlinkMeasure(session_, "BIN");
}

int CTrackerLink::MeasureOnceRaw() {
  if (const int r = qlinkSetMeas1stNONE(session_); r != 0) return r;
  // The last argument, 2 instead of 3, is the only difference from MeasureOnce.
  if (const int r = qlinkSetMeasNthARGS(session_, 1, 1, 1500, 2); r != 0) return r;
  if (const int r = qlinkSetMeasNthNONE(session_); r != 0) return r;
  return qlinkMeasure(session_, "BIN");
}

int CTrackerLink::MeasureTimed(double interval) {
  if (const int r = qlinkSetMeas1stNONE(session_); r != 0) return r;
  // The fields are signed but passed as unsigned: the -1 set by StartTimedInBackground reaches the
  // library as 4294967295.
  if (const int r = qlinkSetMeasNthARGS(session_, static_cast<uint32_t>(measureArg1_), 1,
                                        static_cast<uint32_t>(measureCount_), 3);
      r != 0)
    return r;
  if (const int r = qlinkSetMeasNthNONE(session_); r != 0) return r;
  if (const int r = qlinkSetMeasNthTIME(session_, interval); r != 0) return r;
  return qlinkMeasure(session_, "BIN");
}

int CTrackerLink::MeasureTimedRaw(double interval) {
  if (const int r = qlinkSetMeas1stNONE(session_); r != 0) return r;
  if (const int r = qlinkSetMeasNthARGS(session_, static_cast<uint32_t>(measureArg1_), 1,
                                        static_cast<uint32_t>(measureCount_), 2);
      r != 0)
    return r;
  if (const int r = qlinkSetMeasNthNONE(session_); r != 0) return r;
  if (const int r = qlinkSetMeasNthTIME(session_, interval); r != 0) return r;
  return qlinkMeasure(session_, "BIN");
}

// Returns the previous value, so a caller can put it back after its own measurement.
int32_t CTrackerLink::SetMeasureArg1(int32_t v) { return std::exchange(measureArg1_, v); }
int32_t CTrackerLink::SetMeasureCount(int32_t v) { return std::exchange(measureCount_, v); }
int CTrackerLink::DataCount() { return qlinkDataCount(session_); }

// Takes one record off the library and turns it into a terminated parameter list; the caller must
// provide room for four entries. Without a complete record it returns 1 and leaves the list empty,
// because the first id is cleared beforehand.
int CTrackerLink::GetMeasurement(PARM_VALUE* list) {
  list[0].id = 0;
  if (qlinkDataCount(session_) <= 0) return 1;
  QLINK_MEAS_RECORD rec{};
  // A record shorter than the structure counts as no data, so half-filled values are never handed
  // on.
  if (qlinkGetData(session_, &rec, static_cast<int>(sizeof rec)) < static_cast<int>(sizeof rec)) return 1;
  list[0] = MakeParm(kParmDist);
  SetParmDouble(list[0], rec.distance);
  list[1] = MakeParm(kParmAz);
  SetParmDouble(list[1], rec.azimuth);
  list[2] = MakeParm(kParmEl);
  SetParmDouble(list[2], rec.elevation);
  list[3] = PARM_VALUE{};
  // Narrowed to 16 bits with sign: a status of 65535 comes back as -1.
  return static_cast<int16_t>(rec.status);
}

// ---------------------------------------------------------------------------------------------
// Parameter transfer

int CTrackerLink::ReadParms(PARM_VALUE* list) { return qlinkReadParmsData(session_, list); }
int CTrackerLink::WriteParms(PARM_VALUE* list) { return qlinkWriteParmsData(session_, list); }

// Reads up to kChunk entries, starting at list, through a local copy. Returns the number read, or
// a negative code on failure, in which case the caller's list is unchanged.
int CTrackerLink::ReadParmChunk(PARM_VALUE* list) {
  const int n = std::min(kChunk, CountParmList(list));
  PARM_VALUE local[kChunk + 1];
  std::copy(list, list + n, local);
  // Ends the copy after n entries. A longer list has no terminator at this place, and the library
  // would read on past the copy.
  local[n] = PARM_VALUE{};
  if (const int r = ReadParms(local); r != 0) return -codeOf(r);
  // A read the controller refused has no values to hand back.
  if (const int r = WaitComplete(); r != 0) return -codeOf(r);
  // Only the entries read go back: the caller's list keeps its own end.
  std::copy(local, local + n, list);
  return n;
}

int CTrackerLink::WriteParmChunk(PARM_VALUE* list) {
  const int n = std::min(kChunk, CountParmList(list));
  PARM_VALUE local[kChunk + 1];
  std::copy(list, list + n, local);
  local[n] = PARM_VALUE{};
  // Lets a command still in progress finish before the write is sent; its result does not matter
  // here.
  WaitComplete();
  if (const int r = WriteParms(local); r != 0) return -codeOf(r);
  if (const int r = WaitComplete(); r != 0) return -codeOf(r);
  return n;
}

int CTrackerLink::Chunked(PARM_VALUE* list, int count, bool write) {
  // Rounds up: 45 entries give (45 + 19) / 20 = 3 chunks of 20, 20 and 5. An empty list gives no
  // chunk and returns 0.
  const int chunks = (count + kChunk - 1) / kChunk;
  for (int k = 0; k < chunks; ++k) {
    const int r = write ? WriteParmChunk(list + k * kChunk) : ReadParmChunk(list + k * kChunk);
    // Stops at the first failure; chunks already transferred stay transferred.
    if (r < 0) return 1;
  }
  return 0;
}

int CTrackerLink::ReadParmsByIds(PARM_VALUE* list, const PARMIDENT* ids) {
  int count = 0;
  // Only the ids are set, so the caller must have given the entries their type already, and the
  // list needs room for all ids plus the terminator.
  for (; ids[count] != 0; ++count) list[count].id = ids[count];
  list[count].id = 0;
  return Chunked(list, count, false);
}

int CTrackerLink::WriteParmList(PARM_VALUE* list) { return Chunked(list, CountParmList(list), true); }

int CTrackerLink::SaveConfigAndWait() {
  // An error already pending keeps the configuration from being saved.
  if (GetLastError() == 0) {
    qlinkSaveCFG(session_);
    WaitComplete();
  }
  return GetLastError();
}

// Reads n parameters as doubles in a single transfer. n must not exceed kChunk, since the local
// list is not split or checked. out is written only when the whole read succeeds.
int CTrackerLink::ReadDoubles(const PARMIDENT* ids, int n, double* out) {
  PARM_VALUE list[kChunk + 1];
  for (int i = 0; i < n; ++i) list[i] = MakeParm(ids[i]);
  list[n] = PARM_VALUE{};
  if (const int r = ReadParms(list); r != 0) return r;
  const int r = WaitComplete();
  if (r == 0)
    for (int i = 0; i < n; ++i) out[i] = ParmDouble(list[i]);
  return r;
}

// Sends the list in one piece, without splitting it as Chunked does. The result is the code of a
// refused call or, after the wait, the last error.
int CTrackerLink::ReadParmsAndWait(PARM_VALUE* list) {
  if (const int r = ReadParms(list); r != 0) return r;
  WaitComplete();
  return GetLastError();
}

int CTrackerLink::WriteParmsAndWait(PARM_VALUE* list) {
  if (const int r = WriteParms(list); r != 0) return r;
  WaitComplete();
  return GetLastError();
}

int CTrackerLink::ReadAmbientTemperature(double* out) {
  const PARMIDENT ids[] = {kParmAmbient};
  double v = 0;
  const int r = ReadDoubles(ids, 1, &v);
  if (r == 0 && out) *out = v;
  return r == 0 ? GetLastError() : r;
}

int CTrackerLink::ReadHomeDistances(int smallTarget, double out[2]) {
  const PARMIDENT ids[2] = {smallTarget ? kParmSmallHome : kParmIntHome,
                            smallTarget ? kParmSmallHomeBs : kParmIntHomeBs};
  double v[2];
  // out keeps its old contents when the read fails; the caller learns of it through ReportError's
  // 1.
  if (ReadDoubles(ids, 2, v) == 0) std::copy(v, v + 2, out);
  return ReportError();
}

int CTrackerLink::WriteHomeDistances(int smallTarget, const double in[2]) {
  PARM_VALUE list[3] = {MakeParm(smallTarget ? kParmSmallHome : kParmIntHome),
                        MakeParm(smallTarget ? kParmSmallHomeBs : kParmIntHomeBs), PARM_VALUE{}};
  SetParmDouble(list[0], in[0]);
  SetParmDouble(list[1], in[1]);
  if (WriteParms(list) == 0) WaitComplete();
  return ReportError();
}

int CTrackerLink::ReadHomePositions(double out[2][3]) {
  if (ReadParmGroup(session_, kGroupHome, out[0]) == 0) ReadParmGroup(session_, kGroupHomeBacksight, out[1]);
  return ReportError();
}

int CTrackerLink::WriteHomePositions(const double in[2][3]) {
  // The configuration is saved only after both groups were written, so a half-finished pair is not
  // made permanent here.
  if (WriteParmGroup(session_, kGroupHome, in[0]) == 0 && WriteParmGroup(session_, kGroupHomeBacksight, in[1]) == 0) {
    qlinkSaveCFG(session_);
    WaitComplete();
  }
  return ReportError();
}

int CTrackerLink::ReadLevelParameters(double out[12]) {
  // The order fixes the places in out: parameter 403 lands at index 5, between 340 and 343.
  const PARMIDENT ids[12] = {336, 337, 338, 339, 340, 403, 343, 344, 345, 346, 347, 348};
  if (ReadDoubles(ids, 12, out) != 0) std::fill(out, out + 12, 0.0);
  return GetLastError();
}

int CTrackerLink::ReadParm404(int32_t* out) {
  auto l = listOf({kParm404}, kParmInt);
  if (const int r = ReadParms(l.data()); r != 0) return r;
  WaitComplete();
  if (GetLastError() == 0 && out) *out = ParmInt(l[0]);
  return GetLastError();
}

int CTrackerLink::ReadParm403(double* out) {
  const PARMIDENT ids[] = {kParm403};
  double v = 0;
  const int r = ReadDoubles(ids, 1, &v);
  if (r == 0 && out) *out = v;
  return r == 0 ? GetLastError() : r;
}

int CTrackerLink::ReadObservationPair(double first[3], double second[3]) {
  const PARMIDENT ids[6] = {kParmDist, kParmAz, kParmEl, kParmCorrDist, kParmCorrAz, kParmCorrEl};
  double v[6];
  const int r = ReadDoubles(ids, 6, v);
  if (r != 0) return r;
  // Distances are scaled by 1e-6, so a raw 2500000 becomes 2.5; angles are multiplied by
  // kArcSecond. The first three values go to one triple and the last three to the other.
  first[0] = v[0] * 1e-6, first[1] = v[1] * kArcSecond, first[2] = v[2] * kArcSecond;
  second[0] = v[3] * 1e-6, second[1] = v[4] * kArcSecond, second[2] = v[5] * kArcSecond;
  return GetLastError();
}

int CTrackerLink::ReadRetraceComp(double* u, double* v) {
  qlinkRetraceCompRead(session_, u, v);
  return ReportError();
}

int CTrackerLink::ReadTempComp(double* t) {
  qlinkTempCompRead(session_, t);
  return ReportError();
}

// ---------------------------------------------------------------------------------------------
// Kinematic model

int CTrackerLink::ReadKinematicInto(double aim[kAimCount]) {
  // Without the controller's model this returns 0 and leaves both aim and the reference parameters
  // untouched.
  if (IsUsingTcuModel() == 0) return 0;
  PARM_VALUE list[kKinematicCount + 1];
  // Gives all entries their type, which ReadParmsByIds does not set.
  std::fill(list, list + kKinematicCount + 1, MakeParm(0));
  if (const int r = ReadParmsByIds(list, kKinematicList.data()); r != 0) return r;
  double merged[kAimCount] = {};
  // Starts from the current reference, so a parameter with no counterpart in the controller's list
  // keeps its value.
  GetReferenceAimPrms(merged);
  for (int i = 0; i < kAimCount; ++i) {
    PARMIDENT id;
    double v;
    if (AimIndexToParmIdent(i, &id) && FindParmValue(&v, list, id)) merged[i] = v;
  }
  // On the way to the controller this slot carries kKinematicMarker, so it is cleared here instead
  // of being kept as a model value.
  merged[10] = 0.0;
  SetReferenceAimPrms(merged);
  if (aim) std::copy(merged, merged + kAimCount, aim);
  return 0;
}

int CTrackerLink::ReadKinematicFromController() { return ReadKinematicInto(nullptr); }

int CTrackerLink::WriteKinematicToController(double aim[kAimCount]) {
  // Changes the caller's array while the list is built. The slot is set to 0 before the transfer,
  // so the marker does not remain even if the write fails.
  aim[10] = kKinematicMarker;
  PARM_VALUE list[kKinematicCount + 1];
  // Runs to kKinematicCount inclusive to copy the terminating 0 as well, which WriteParmList needs
  // to count the entries.
  for (int i = 0; i <= kKinematicCount; ++i) {
    list[i] = MakeParm(kKinematicList[static_cast<size_t>(i)]);
    int index;
    if (list[i].id != 0 && ParmIdentToAimIndex(list[i].id, &index)) SetParmDouble(list[i], aim[index]);
  }
  aim[10] = 0.0;
  const int r = WriteParmList(list);
  // Saved only when every chunk went through.
  return r == 0 ? SaveConfigAndWait() : r;
}

// ---------------------------------------------------------------------------------------------
// Error boxes

int CTrackerLink::ReportError() {
  const int e = GetLastError();
  if (e == 0) return 0;
  if (reportErrors_) {
    unsigned id;
    switch (e) {
      case 4:
      case 1005: id = kStrErrRefused; break;
      case 9: id = kStrErrAborted; break;
      case 1001: id = kStrErrNotConnected; break;
      case 1002: id = kStrErrConnection; break;
      case 1015: id = kStrErrSendFailed; break;
      default: id = GetStatusBit(kStatus02) ? kStrErrWithStatus : kStrErrOther; break;
    }
    const std::string text = vorn::ui::LoadStr(id) + "\n\n" + vorn::ui::LoadStr(kStrTrackerAdvice);
    vorn::ui::MessageBoxIds(nullptr, text, "Qtune", win::MB_OK, id, 0);
  }
  return 1;
}

int CTrackerLink::ShowStatusProblem(win::HWND owner) {
  const unsigned word = GetStatusBit(0xFFFFFFFFu);
  unsigned id = 0;
  // One text is chosen, so the order ranks the bits: with kStatus02 and kStatus01 both set, the
  // text for kStatus02 appears. kStatus20 goes first and has a text of its own for the case that
  // kStatus08 is set too.
  if (word & kStatus20) id = GetStatusBit(kStatus08) ? kStrStatusBit20And08 : kStrStatusBit20;
  else if (word & kStatusOnTarget) id = kStrStatusBit10;
  else if (word & kStatus02) id = kStrStatusBit02;
  else if (word & kStatus01) id = kStrStatusBit01;
  else if (word & kStatus08) id = kStrStatusBit08;
  else if (word & kStatus04) id = kStrStatusBit04;
  if (id == 0) return 0;
  const std::string text = vorn::ui::LoadStr(id) + "\n\n" + vorn::ui::LoadStr(kStrTrackerAdvice);
  vorn::ui::MessageBoxIds(owner, text, "Qtune", win::MB_OK, id, 0);
  return 1;
}

void CTrackerLink::ShowStringBox(unsigned id) { vorn::ui::MessageBoxRes(nullptr, id, 0, win::MB_OK); }

// ---------------------------------------------------------------------------------------------
// Further operations

int CTrackerLink::AdmPeak() { return qlinkADMOP(session_, "PEAK", 0.008); }
int CTrackerLink::AdmFind() { return qlinkADMOP(session_, "FIND", 0.01); }
int CTrackerLink::AdmBeamOut() { return qlinkADMOP(session_, "BEAMOUT", 0.0); }
int CTrackerLink::AdmBeamIn() { return qlinkADMOP(session_, "BEAMIN", 0.0); }
int CTrackerLink::AdmAdjust() { return qlinkADMOP(session_, "ADJUST", 0.0); }
int CTrackerLink::AdmFindRetro(double radius, double distance) { return qlinkADMFR(session_, radius, distance); }
int CTrackerLink::AdmSetRange(double d) { return qlinkADMSD(session_, d); }

int CTrackerLink::AdmMoveTo(double distance, double azimuth, double elevation) {
  return qlinkADMMoveTo(session_, azimuth, elevation, distance, 1, 3);
}

int CTrackerLink::MoveToAngles(double distance, double azimuth, double elevation) {
  // Differs from MoveTo only in the fifth argument, 0 instead of 1.
  return qlinkMoveTo(session_, azimuth, elevation, distance, 0, 2);
}

int CTrackerLink::IsAdmAutoAdjustEnabled() { return qlinkIsADMAutoAdjustEnabled(session_); }
int CTrackerLink::EnableAdmAutoAdjust(int flag) { return qlinkADMEnableAutoAdjust(session_, flag); }

int CTrackerLink::ReadParmIds(PARM_VALUE* list, const PARMIDENT* ids) {
  int n = 0;
  // Stops after kChunk ids, so the list needs at most 21 entries, terminator included.
  for (; n < kChunk && ids[n] != 0; ++n) list[n].id = ids[n];
  list[n].id = 0;
  if (ReadParms(list) == 0) WaitComplete();
  return ReportError();
}

// Repeats homing until the status bit appears; the bit decides, not the result of HomeFront. The
// limit is checked after a full round, so the call can last longer than kHomeGuardMs.
int CTrackerLink::HomeUntilSet() {
  const win::DWORD start = win::GetTickCount();
  for (;;) {
    HomeFront();
    WaitComplete();
    win::Sleep(1000);
    if (GetStatusBit(kStatusOnTarget)) return 0;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100
    // gives 512.
    if (win::GetTickCount() - start >= kHomeGuardMs) return 1;
  }
}

int CTrackerLink::LevelOn() {
  // Kept in a statement of its own because the operands of + may be evaluated in either order, and
  // the wait must follow the command.
  const int r = qlinkLevel(session_, "ON");
  return r + WaitComplete();
}

int CTrackerLink::LevelOff() {
  const int r = qlinkLevel(session_, "OFF");
  return r + WaitComplete();
}

int CTrackerLink::MeasureLevel(double level[10]) {
  const int on = LevelOn();
  const int measured = qlinkMeasureLevel(session_, level);
  // The level is switched off even when the measurement failed.
  return on + measured + LevelOff();
}

int CTrackerLink::ReadLevelPosTemp(double out[2]) {
  LevelOn();
  const PARMIDENT ids[2] = {kParmLevelPos, kParmLevelTemp};
  double v[2];
  if (ReadDoubles(ids, 2, v) == 0) std::copy(v, v + 2, out);
  return LevelOff();
}

int CTrackerLink::ReadLevelPair(double out[2]) {
  LevelOn();
  const PARMIDENT ids[2] = {334, 335};
  double v[2];
  if (ReadDoubles(ids, 2, v) == 0) std::copy(v, v + 2, out);
  return LevelOff();
}

// Reads the same pair as ReadLevelPair but does not switch the level on or off, so it leaves the
// level's state as it is.
int CTrackerLink::ReadLevelPairDirect(double out[2]) {
  const PARMIDENT ids[2] = {334, 335};
  double v[2];
  const int r = ReadDoubles(ids, 2, v);
  if (r == 0) std::copy(v, v + 2, out);
  return r == 0 ? GetLastError() : r;
}

int CTrackerLink::StartLevelDisplay(PARMIDENT first, PARMIDENT second) {
  const PARMIDENT ids[2] = {first, second};
  return LevelOn() + qlinkSetDisp1stNONE(session_) + qlinkSetDispNthARGS(session_, 1, 1, 1, 0) +
         qlinkSetDispNthNONE(session_) + qlinkSetDispNthTIME(session_, 0.01) +
         qlinkSetDispDisplayARGS(session_, 2, ids);
}

int CTrackerLink::DisplayDataCount() { return qlinkDisplayDataCount(session_); }

int CTrackerLink::StartDisplay() {
  qlinkDisplay(session_, "BIN");
  return WaitComplete();
}

int CTrackerLink::GetDisplayData(double out[2]) {
  if (qlinkDisplayDataCount(session_) <= 0) return 1;
  // The record holds two entries of 12 bytes, each starting with a double, hence offsets 0 and 12.
  // memcpy is needed because offset 12 is not aligned for a double.
  uint8_t rec[24] = {};
  if (qlinkDisplayGetData(session_, rec, 24) < 24) return 1;
  std::memcpy(&out[0], rec, 8);
  std::memcpy(&out[1], rec + 12, 8);
  return 0;
}

int CTrackerLink::ReadLevelTriple(double out[3]) {
  const PARMIDENT ids[3] = {336, 339, 340};
  double v[3];
  const int r = ReadDoubles(ids, 3, v);
  if (r == 0) std::copy(v, v + 3, out);
  return r == 0 ? GetLastError() : r;
}

int CTrackerLink::ReadLevelSix(double out[6]) {
  const PARMIDENT ids[6] = {343, 344, 345, 346, 347, 348};
  double v[6];
  const int r = ReadDoubles(ids, 6, v);
  if (r == 0) std::copy(v, v + 6, out);
  return r == 0 ? GetLastError() : r;
}

int CTrackerLink::WriteLevelSix(const double in[6]) {
  PARM_VALUE list[7];
  for (int i = 0; i < 6; ++i) {
    // Ids 343 to 348 in the order of ReadLevelSix, so values read there can be passed back
    // unchanged.
    list[i] = MakeParm(static_cast<PARMIDENT>(343 + i));
    SetParmDouble(list[i], in[i]);
  }
  list[6] = PARM_VALUE{};
  if (WriteParmsAndWait(list) == 0) {
    qlinkSaveCFG(session_);
    WaitComplete();
  }
  return ReportError();
}

int CTrackerLink::CalibrateLevel(const double v[6]) {
  // The library's argument order differs from the array's: v[3] goes first, then v[1], v[5], v[0],
  // v[4] and v[2].
  qlinkCalLevel(session_, v[3], v[1], v[5], v[0], v[4], v[2]);
  WaitComplete();
  return ReportError();
}

int CTrackerLink::IsUsingTcuLevel() { return qlinkAreUsingTCULevel(session_); }
int CTrackerLink::IsTcuLevelCapable() { return qlinkTCULevelCapable(session_); }

bool CTrackerLink::IsTcuKinematicEnabled() {
  // A missing entry counts as 0, that is, not enabled.
  return win::GetPrivateProfileInt("TRACKER", "TCUKinematicEnabled", 0, "qlink.ini") != 0;
}

bool CTrackerLink::IsTcuLevelEnabled() {
  return win::GetPrivateProfileInt("TRACKER", "TCULevelEnabled", 0, "qlink.ini") != 0;
}

bool CTrackerLink::StartTimedInBackground() {
  // Refuses only while an earlier background measurement is still running; a finished one may be
  // followed by a new start.
  if (backgroundMeasure_ && !IsIdle()) return false;
  // This count and the -1 below stay in the object and also apply to later timed measurements
  // until they are set again.
  SetMeasureCount(10);
  SetMeasureArg1(-1);
  if (MeasureTimed(0.1) != 0) return false;
  // Set only once the measurement has started; the destructor uses it to decide whether to abort
  // and prepare the tracker.
  backgroundMeasure_ = true;
  return true;
}

}  // namespace vorn::qtune
