// Qsight's tracker command layer.
#include "vorn/qsight/commands.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "vorn/qsight/program.h"
#include "vorn/qtune/tracker_helpers.h"
#include "win/clock.h"

namespace vorn::qsight {

using qtune::MakeParm;
using qtune::ParmDouble;
using qtune::ParmInt;
using qtune::SetParmDouble;
using qtune::SetParmInt;

namespace {

// Radians in one arc-second, pi / 648000. The full circle below is 360 * 3600 arc-seconds.
constexpr double kArcSecond = 4.84813681109536e-06;
constexpr double kFullCircleArcSeconds = 1296000.0;
constexpr PARMIDENT kQuadUse = 110, kAdm = 225, kModelMarker = 369;
constexpr unsigned kBlock = 20;

EngineState g_engine;

// Sets the current command code; the status dialog shows its text.
void announce(int code) {
  g_engine.command = code;
  if (g_engine.callback && code != kCmdNone) g_engine.callback(0, g_engine.step, code, g_engine.status);
}

// Moves the finished code to previousCommand, which is where ReportError looks for the command
// that failed. Each announce therefore needs its done before the caller can ask for the error
// text.
void done() {
  g_engine.previousCommand = g_engine.command;
  g_engine.command = kCmdNone;
}

// The common result of a wrapper: the call's immediate rc, then the wait.
int complete(int rc) {
  // Keeps refusals and failed completions apart: an immediate rc of 3 becomes -103, while a
  // command that started and then failed gives -1. Waiting after a refusal would make no sense, so
  // only rc 0 leads to the wait. The command code is retired on both paths.
  int result;
  if (rc != 0) {
    result = -(rc + 100);
  } else {
    result = qtune::WaitForTracker(g_engine.session) != 0 ? -1 : 0;
  }
  done();
  return result;
}

// Announces before the call, so the status text is visible while the command runs and complete()
// waits for it. The callable must only start the command and return its immediate rc.
template <typename F>
int wrap(int code, F call) {
  announce(code);
  return complete(call());
}

// Pumps pending messages; false when a quit was met (posted again).
bool pumpPending() {
  win::MSG msg;
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    if (msg.message == win::WM_QUIT) {
      win::PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    // The status dialog gets the message first. What it takes must not be translated and
    // dispatched a second time.
    if (IsStatusDialogMessage(&msg)) continue;
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  return true;
}

// Each block: a copy of up to 20 entries with a closing 0.
template <typename F>
int inBlocks(PARM_VALUE* list, F transfer) {
  // The transfer works on a copy because each block needs its own closing entry, which would
  // overwrite the next block's first entry in the caller's list. For example, 37 entries go as 20
  // and 17. The copy back delivers the values read. On a failure the result is 1, whatever code
  // the transfer gave; earlier blocks stay transferred and later ones are not tried.
  const int n = qtune::CountParmList(list);
  for (int first = 0; first < n; first += static_cast<int>(kBlock)) {
    const int count = std::min<int>(static_cast<int>(kBlock), n - first);
    std::vector<PARM_VALUE> block(list + first, list + first + count);
    block.push_back(PARM_VALUE{});
    if (transfer(block.data()) != 0) return 1;
    std::memcpy(list + first, block.data(), static_cast<size_t>(count) * sizeof(PARM_VALUE));
  }
  return 0;
}

}  // namespace

// Angles are in radians and distances in metres. In each row the back elevation is the negated
// front elevation and the distance is the same for both faces. ReadNestPositions installs these
// before it asks the controller.
const NestPosition kDefaultNests[kNests] = {
    {{M_PI, M_PI / 2, 0.1095}, {0.0, -M_PI / 2, 0.1095}},
    {{M_PI, 2.3552248628301258, 0.1144}, {0.0, -2.3552248628301258, 0.1144}},
    {{0.0, 2.5028021473598687, 0.143}, {M_PI, -2.5028021473598687, 0.143}},
    {{0.0, 2.5028021473598687, 0.143}, {0.0, -2.5028021473598687, 0.143}},
};

const char* CommandText(int code) {
  switch (code) {
    case kCmdMeasure: return "Measuring...";
    case kCmdBacksight: return "Backsighting...";
    case kCmdAim:
    case kCmdAimMapPoint: return "Aiming...";
    case kCmdFind: return "Searching...";
    case kCmdTrackOff: return "Turning off tracking...";
    case kCmdTrackOn: return "Turning on tracking...";
    case kCmdMotorsOn: return "Turning motors on...";
    case kCmdMotorsOff: return "Turning motors off...";
    case kCmdLaserOn: return "Turning laser on...";
    case kCmdOpenShutter: return "Opening shutter...";
    case kCmdCloseShutter: return "Closing shutter...";
    case kCmdGetData: return "Getting data...";
    case kCmdSetDistance: return "Setting distance...";
    case kCmdTarget: return "Setting target type...";
    case kCmdHome: return "Resetting at HOME position...";
    case kCmdWriteParms: return "Writing parameters...";
    case kCmdReadParms: return "Reading parameters...";
    default: return nullptr;
  }
}

// Several bits can be set at once, but only one step is reported, so the order of the tests is the
// priority: distance, then azimuth, then elevation, and within each the invalid bit before the
// hardware or encoder bit. Status 0x03 gives kStepAzInvalid, not kStepAzEncoder.
int StepOfRecordStatus(uint16_t status) {
  if (status & 0x20) return kStepIfmInvalid;
  if (status & 0x10) return kStepIfmHardware;
  if (status & 0x02) return kStepAzInvalid;
  if (status & 0x01) return kStepAzEncoder;
  if (status & 0x08) return kStepElInvalid;
  if (status & 0x04) return kStepElEncoder;
  return 0;
}

EngineState& Engine() { return g_engine; }

// Stops at the first refused call and returns its code. The ten display parameters must match
// AimRecord::display in number and order, because MeasureRecord copies the raw bytes into that
// structure and rejects a shorter record.
int SendMeasurementSetup() {
  const int s = g_engine.session;
  int rc = qlinkSetMeas1stNONE(s);
  if (rc == 0) rc = qlinkSetMeasNthARGS(s, 1, 1, static_cast<uint32_t>(g_engine.samples), QLINK_LEVEL_RAW);
  if (rc == 0) rc = qlinkSetMeasNthNONE(s);
  if (rc == 0) rc = qlinkSetMeasDisplayARGS(s, 10, kDisplayParams);
  return rc;
}

void StartProcedureEngine(int session, EngineCallback callback, win::HWND status) {
  // Resetting the whole state also sets quadcell to -1, so the first SelectQuadcell after a start
  // does write. Session and callback have to be stored before the calls below, which use them.
  g_engine = EngineState{};
  g_engine.session = session;
  g_engine.callback = callback;
  g_engine.status = status;
  g_engine.step = kStepStart;
  SendMeasurementSetup();
  ReadNestPositions();
  g_engine.mirrorIntensity = g_engine.retroIntensity = -1.0;
}

int SetSampleCount(int samples) {
  g_engine.samples = samples;
  return SendMeasurementSetup();
}

void SetSearchRadius(double radius) { g_engine.searchRadius = radius; }

// The step is remembered, so later status texts and errors carry it too. Without a callback the
// answer is 0.
int AskStep(int step) {
  g_engine.step = step;
  return g_engine.callback ? g_engine.callback(1, step, g_engine.command, g_engine.status) : 0;
}

int ReportError() {
  return g_engine.callback ? g_engine.callback(2, g_engine.step, g_engine.previousCommand, g_engine.status) : -2;
}

// Does not go through wrap because one reading has two phases with their own status texts,
// measuring and getting the data. The measurement counts only when the session reports no error
// and holds exactly one record. After a failure previousCommand names the phase that failed. out
// is written only on success and may be null.
int MeasureRecord(AimRecord* out) {
  const int s = g_engine.session;
  announce(kCmdMeasure);
  const int rc = qlinkMeasure(s, "BIN");
  if (rc != 0) {
    done();
    return -(rc + 100);
  }
  qlinkWaitTillComplete(s, nullptr);
  if (qlinkGetLastError(s) != 0 || qlinkDataCount(s) != 1) {
    done();
    return -1;
  }
  done();
  announce(kCmdGetData);
  AimRecord r{};
  const int got = qlinkGetData(s, &r, sizeof r);
  done();
  if (got < static_cast<int>(sizeof r)) return -1;
  if (out) *out = r;
  return 0;
}

int BacksightCommand() { return wrap(kCmdBacksight, [] { return qlinkBacksight(g_engine.session); }); }
int Aim(double az, double el, double d) {
  return wrap(kCmdAim, [=] { return qlinkMoveTo(g_engine.session, az, el, d, 1, 2); });
}
int AimMapPoint(double az, double el, double d) {
  return wrap(kCmdAimMapPoint, [=] { return qlinkMoveTo(g_engine.session, az, el, d, 1, 100); });
}
int FindTarget() { return wrap(kCmdFind, [] { return qlinkFR(g_engine.session, g_engine.searchRadius); }); }
// The flag is set before the command is sent and holds the state asked for. Reading chooses its
// way of re-acquiring by it.
int TrackingOff() {
  g_engine.tracking = false;
  return wrap(kCmdTrackOff, [] { return qlinkServo(g_engine.session, "NOTRACK"); });
}
int TrackingOn() {
  g_engine.tracking = true;
  return wrap(kCmdTrackOn, [] { return qlinkServo(g_engine.session, "TRACK"); });
}
int MotorsOn() { return wrap(kCmdMotorsOn, [] { return qlinkServo(g_engine.session, "ON"); }); }
int MotorsOff() { return wrap(kCmdMotorsOff, [] { return qlinkServo(g_engine.session, "OFF"); }); }
int LaserOn() { return wrap(kCmdLaserOn, [] { return qlinkLaser(g_engine.session, "ON"); }); }
int OpenShutter() { return wrap(kCmdOpenShutter, [] { return qlinkShutter(g_engine.session, "OPEN"); }); }
int CloseShutter() { return wrap(kCmdCloseShutter, [] { return qlinkShutter(g_engine.session, "CLOSE"); }); }
int SetDistance(double d) { return wrap(kCmdSetDistance, [=] { return qlinkSD(g_engine.session, d); }); }
int SetTarget(const char* type) {
  g_engine.quadcell = -1;  // the controller chooses its quadcell again
  return wrap(kCmdTarget, [=] { return qlinkTarget(g_engine.session, type); });
}
int GoHome() { return wrap(kCmdHome, [] { return qlinkHome(g_engine.session, "FRONT"); }); }
int WriteParameters(PARM_VALUE* list) {
  return wrap(kCmdWriteParms, [=] { return qlinkWriteParmsData(g_engine.session, list); });
}
int ReadParameters(PARM_VALUE* list) {
  return wrap(kCmdReadParms, [=] { return qlinkReadParmsData(g_engine.session, list); });
}

// The measured distance is set only after a successful measurement; otherwise that error is
// returned and no distance is sent.
int MeasureAndSynchronise() {
  AimRecord r;
  if (const int rc = MeasureRecord(&r); rc != 0) return rc;
  return SetDistance(r.distance);
}

int Reading(int quadcell, double reading[3], int* status, bool reacquire) {
  SelectQuadcell(quadcell);
  if (reacquire) {
    // Without tracking, the distance cannot be taken from a beam that follows the target, so after
    // the search the stored reacquireDistance is set.
    if (!g_engine.tracking) {
      if (const int rc = FindTarget(); rc != 0) return rc;
      if (const int rc = SetDistance(g_engine.reacquireDistance); rc != 0) return rc;
      WaitForLock(g_engine.session);
    } else {
      unsigned st = 0;
      qlinkGetStatus(g_engine.session, &st);
      // With tracking on, the search runs only when one of the two lock bits is missing. A status
      // with 0x10 but not 0x02 therefore searches, measures and sets the distance again.
      if ((st & 0x12) != 0x12) {
        if (const int rc = FindTarget(); rc != 0) return rc;
        if (const int rc = MeasureAndSynchronise(); rc != 0) return rc;
        WaitForLock(g_engine.session);
      }
    }
  }
  AimRecord r;
  if (const int rc = MeasureRecord(&r); rc != 0) return rc;
  double az = r.azimuth, el = r.elevation;
  // Encoder positions come as arc-seconds and may exceed one turn. fmod removes whole turns before
  // the conversion: 1296010 becomes 10 arc-seconds, about 4.85e-5 radians. fmod keeps the sign, so
  // negative positions stay negative until FoldAngle.
  if (!g_engine.modelAngles) {
    az = r.display[kPosAz].value;
    el = r.display[kPosEl].value;
    az = std::fmod(az, kFullCircleArcSeconds) * kArcSecond;
    el = std::fmod(el, kFullCircleArcSeconds) * kArcSecond;
  }
  reading[0] = r.distance;
  reading[1] = qtune::FoldAngle(az);
  reading[2] = qtune::FoldAngle(el);
  if (status) *status = r.status;
  return 0;
}

double EncoderAngle(double arcSeconds) {
  return qtune::FoldAngle(std::fmod(arcSeconds, kFullCircleArcSeconds) * kArcSecond);
}

int SelectQuadcell(int quadcell) {
  if (quadcell == g_engine.quadcell) return 0;
  PARM_VALUE list[2] = {MakeParm(kQuadUse, qtune::kParmInt), PARM_VALUE{}};
  SetParmInt(list[0], quadcell != 1 ? 1 : 0);
  const int rc = WriteParmList(list);
  // Remembered only after a successful write, so a failed selection is sent again at the next call
  // instead of being taken as done.
  if (rc == 0) g_engine.quadcell = quadcell;
  PumpFor(2000);
  return rc;
}

int ReadQuadUse(int* downstream) {
  PARM_VALUE list[2] = {MakeParm(kQuadUse, qtune::kParmInt), PARM_VALUE{}};
  const int rc = ReadParmList(list);
  if (rc == 0 && downstream) *downstream = ParmInt(list[0]) == 0 ? 1 : 0;
  return rc;
}

bool PumpFor(unsigned ms) {
  const uint64_t start = win::GetTickCount64();
  // WaitMessage sleeps until a message comes, so without this timer a quiet queue could hold the
  // loop past its time. The clock, not the timer message, decides when the pause is over; other
  // messages only cause another pass.
  const win::UINT_PTR timer = win::SetTimer(nullptr, 0, ms, nullptr);
  bool quit = false;
  while (!quit && win::GetTickCount64() - start < ms) {
    qlinkPumpMessages();
    if (!pumpPending()) {
      quit = true;
      break;
    }
    if (win::GetTickCount64() - start >= ms) break;
    win::WaitMessage();
  }
  win::KillTimer(nullptr, timer);
  return !quit;
}

int WaitForLock(int session, unsigned mask) {
  const uint64_t start = win::GetTickCount64();
  const win::UINT_PTR timer = win::SetTimer(nullptr, 0, 4000, nullptr);
  int result = 1;
  // The status is tested before the time, so a lock that arrives with the last wake-up still
  // counts. A quit leaves the result at 1, the same as running out of time.
  for (;;) {
    if (!pumpPending()) break;
    unsigned st = 0;
    qlinkGetStatus(session, &st);
    if ((st & mask) == mask) {
      result = 0;
      break;
    }
    if (win::GetTickCount64() - start >= 4000) break;
    win::WaitMessage();
  }
  win::KillTimer(nullptr, timer);
  return result;
}

void ReadNestPositions() {
  // Each row lists front azimuth, elevation and distance, then the same for the back. There are
  // three rows for four nests, so the last nest keeps its default.
  static const PARMIDENT kGroups[3][6] = {
      {163, 164, 165, 169, 170, 171}, {166, 167, 168, 172, 173, 174}, {88, 89, 90, 122, 123, 124}};
  for (int k = 0; k < kNests; ++k) g_engine.nests[k] = kDefaultNests[k];
  g_engine.nestsRead = true;
  for (int g = 0; g < 3; ++g) {
    PARM_VALUE list[7];
    for (int i = 0; i < 6; ++i) list[i] = MakeParm(kGroups[g][i]);
    list[6] = PARM_VALUE{};
    // A group that cannot be read keeps its defaults and clears nestsRead, but the remaining
    // groups are still tried.
    if (ReadParameters(list) != 0) {
      g_engine.nestsRead = false;
      continue;
    }
    NestPosition& n = g_engine.nests[g];
    n.front[0] = ParmDouble(list[0]) * kArcSecond;
    n.front[1] = ParmDouble(list[1]) * kArcSecond;
    // The controller holds distances in micrometres: 109500 becomes 0.1095 m.
    n.front[2] = ParmDouble(list[2]) / 1e6;
    n.back[0] = ParmDouble(list[3]) * kArcSecond;
    n.back[1] = ParmDouble(list[4]) * kArcSecond;
    n.back[2] = ParmDouble(list[5]) / 1e6;
  }
}

int SetTrackerState(int session, unsigned bits) {
  // Sends and waits on the session passed in, without announcing a command code. A refusal is
  // returned at once, otherwise the session's last error after completion.
  auto step = [session](int rc) {
    if (rc != 0) return rc;
    qlinkWaitTillComplete(session, nullptr);
    return qlinkGetLastError(session);
  };
  unsigned st = 0;
  qlinkGetStatus(session, &st);
  int rc = 0;
  // A command is skipped only when the state is wanted on and the status already shows it on;
  // switching off is sent regardless. With status 0x184 and bits 15, only the shutter command goes
  // out. Bits 40 send laser OFF, servo OFF, NOTRACK, shutter OPEN and target MIRROR. The shutter
  // command has no such test.
  if (!((st & 0x04) && (bits & 1))) rc = step(qlinkLaser(session, (bits & 1) ? "ON" : "OFF"));
  if (rc == 0 && !((st & 0x100) && (bits & 4))) rc = step(qlinkServo(session, (bits & 4) ? "ON" : "OFF"));
  if (rc == 0 && !((st & 0x80) && (bits & 2))) rc = step(qlinkServo(session, (bits & 2) ? "TRACK" : "NOTRACK"));
  if (rc == 0) rc = step(qlinkShutter(session, (bits & 8) ? "OPEN" : "CLOSE"));
  if (rc == 0 && (bits & 16)) rc = step(qlinkTarget(session, "SMR"));
  if (rc == 0 && (bits & 32)) rc = step(qlinkTarget(session, "MIRROR"));
  return rc;
}

int CheckAperture(win::HWND owner) {
  const int s = g_engine.session;
  unsigned st = 0;
  qlinkGetStatus(s, &st);
  if (!(st & 0x02)) return 1;
  int rc = MotorsOn();
  if (rc == 0) rc = Aim(0.0, 0.0, 1.0);
  if (rc == 0) rc = MotorsOff();
  if (rc != 0) {
    ShowErrorF(owner, "Tracker command error %d", rc);
    return 2;
  }
  for (;;) {
    // Empties the pending tracker messages before the status is read again, so the answer to the
    // prompt is judged by the newest state.
    while (qlinkPumpMessages()) {
    }
    qlinkGetStatus(s, &st);
    if (!(st & 0x02)) break;
    if (AskUser(owner, "Remove the target from the laser aperture.", 0) == win::IDCANCEL) return 2;
  }
  MotorsOn();
  return 1;
}

int ReadParmList(PARM_VALUE* list) { return inBlocks(list, [](PARM_VALUE* b) { return ReadParameters(b); }); }

int WriteParmList(PARM_VALUE* list) {
  return inBlocks(list, [](PARM_VALUE* b) {
    // The write waits for the session to be idle first.
    if (qtune::WaitForTracker(g_engine.session) != 0) return -1;
    return WriteParameters(b);
  });
}

int ReadTcuKinematics(int session) {
  if (!qlinkAreUsingTCUModel(session)) return 0;
  PARM_VALUE list[qtune::kKinematicCount + 1];
  for (int i = 0; i < qtune::kKinematicCount; ++i) list[i] = MakeParm(qtune::kKinematicList[static_cast<size_t>(i)]);
  list[qtune::kKinematicCount] = PARM_VALUE{};
  // ReadParmList works on the engine's session, so the given one is put in its place for the call
  // and the old one restored before any return.
  const int saved = g_engine.session;
  g_engine.session = session;
  const int rc = ReadParmList(list);
  g_engine.session = saved;
  if (rc != 0) return 1;
  double block[qtune::kAimCount];
  // Starts from the present reference values, so a parameter that has no matching identifier or is
  // not in the list keeps its value.
  if (!qtune::GetReferenceAimPrms(block)) return 1;
  for (int i = 0; i < qtune::kAimCount; ++i) {
    PARMIDENT id;
    double v;
    if (qtune::AimIndexToParmIdent(i, &id) && qtune::FindParmValue(&v, list, id)) block[i] = v;
  }
  block[10] = 0.0;
  qtune::SetReferenceAimPrms(block);
  return 0;
}

int WriteTcuKinematics(int session, double* block) {
  // Entry 10 carries the marker value only while the list is filled from the block. It is set to 0
  // afterwards, so the caller's block comes back with 0 there whatever it held before.
  block[10] = 5.428;
  PARM_VALUE list[qtune::kKinematicCount + 1];
  for (int i = 0; i < qtune::kKinematicCount; ++i) {
    const PARMIDENT id = qtune::kKinematicList[static_cast<size_t>(i)];
    list[i] = MakeParm(id);
    int index;
    if (qtune::ParmIdentToAimIndex(id, &index)) SetParmDouble(list[i], block[index]);
  }
  list[qtune::kKinematicCount] = PARM_VALUE{};
  block[10] = 0.0;
  const int saved = g_engine.session;
  g_engine.session = session;
  int rc = WriteParmList(list);
  g_engine.session = saved;
  // The configuration is saved after a successful write, and also after a failed one when the
  // controller is not capable of the model. In that case the write error stays the result, because
  // the save's outcome replaces rc only when rc is 0.
  if (rc == 0 || !qlinkTCUModelCapable(session)) {
    const int r = qlinkSaveCFG(session);
    const int w = r == 0 ? qtune::WaitForTracker(session) : r;
    if (rc == 0) rc = w;
  }
  return rc == 0 ? 0 : 1;
}

int ReadAdmParameter(int session, int* value) {
  // Success is returned here without touching *value, so the caller must have given it a value
  // beforehand.
  if (!qlinkIsADMPresent(session)) return 0;
  PARM_VALUE list[2] = {MakeParm(kAdm, qtune::kParmInt), PARM_VALUE{}};
  int rc = qlinkReadParmsData(session, list);
  if (rc == 0) rc = qtune::WaitForTracker(session);
  if (rc == 0 && value) *value = ParmInt(list[0]);
  return rc;
}

int WriteAdmParameter(int session, int value) {
  if (!qlinkIsADMPresent(session)) return 0;
  PARM_VALUE list[2] = {MakeParm(kAdm, qtune::kParmInt), PARM_VALUE{}};
  SetParmInt(list[0], value);
  int rc = qlinkWriteParmsData(session, list);
  if (rc == 0) rc = qtune::WaitForTracker(session);
  return rc;
}

}  // namespace vorn::qsight
