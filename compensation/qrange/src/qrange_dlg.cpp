// CQrangeDlg: the distance-meter compensation procedure as a step machine of posted messages
// and timer callbacks on the dialog's thread.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "dialogs.h"
#include "vorn/admfiles/files.h"
#include "vorn/admfiles/unwrap.h"
#include "vorn/qrange/app.h"
#include "win/clock.h"
#include "win/paths.h"
#include "win/process.h"
#include "win/resources.h"

namespace vorn::qrange {

using namespace win;

namespace {
// Runs the compensation from login to logout as a chain of posted messages, with a timer callback
// polling the tracker between them. OnStart logs in, lets the user choose a target, prepares the
// points and homes; then the home point and the mirror's reference phase are measured. After that,
// OnMeasurePoint, PointPolling and OnPointStable take the points in turn, with closure checks of
// the home distance in between. A lost beam or a bad closure sets current back to restartIndex,
// the first point not yet confirmed. Once the last closure is good, OnSolve, OnResults and
// OnFinish follow. Every way out passes through EndProcedure, which sets ended_ so that messages
// still queued do nothing.
constexpr UINT_PTR kTimer = 1;
constexpr UINT kPollMs = 50;
// PointPolling scales the signal ratio by 1000, so the bar shows ratios from 0.8 to 1.0. Progress
// maps its steps onto the same range.
constexpr int kBarMin = 800, kBarMax = 1000;
constexpr COLORREF kGreen = 0x0000FF00, kRed = 0x000000FF, kBlack = 0;
constexpr PARMIDENT kSignals[4] = {parm::kAU, parm::kBU, parm::kCU, parm::kDU};

constexpr double kMostPoints = 1000;  // Qcyclic fits at most this many points

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// NumberPoints as a count, or -1 when it lies outside 0..kMostPoints (or is no finite number).
int NumberPointsSetting() {
  // NaN fails both comparisons and ends up as -1. The range is tested before the cast, so the cast
  // cannot overflow; a fraction is cut off, 12.7 giving 12.
  const double v = IniNumber(ini::kNumberPoints);
  return v >= 0 && v <= kMostPoints ? static_cast<int>(v) : -1;
}
}  // namespace

// The message handlers test Alive() because a message posted before EndProcedure can still arrive
// after it.
CQrangeDlg::CQrangeDlg(std::string address, std::string startDir)
    : CDialog(ids::kMainDialog), address_(std::move(address)), startDir_(std::move(startDir)) {
  OnMessage(UM_BEAM_LOST, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnBeamLost(); return 0; });
  OnMessage(UM_MEASURE_POINT, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnMeasurePoint(); return 0; });
  OnMessage(UM_POINT_STABLE, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnPointStable(); return 0; });
  OnMessage(UM_SOLVE, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnSolve(); return 0; });
  OnMessage(UM_RESULTS, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnResults(); return 0; });
  OnMessage(UM_FINISH, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnFinish(); return 0; });
  OnMessage(UM_CLOSURE_CHECK, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnClosureCheck(); return 0; });
  OnMessage(UM_REFERENCE, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnReference(); return 0; });
  OnMessage(UM_START, [this](WPARAM, LPARAM) -> LRESULT { if (Alive()) OnStart(); return 0; });
  OnTimer([this](UINT_PTR id) {
    if (id != kTimer || closing || !Alive() || !timerCallback) return;
    const TimerCallback cb = timerCallback;
    // A callback returns true when its polling is finished. The timer is removed only if the same
    // callback is still installed, so one that stopped or replaced it during the call is not
    // undone here.
    if ((this->*cb)() && timerCallback == cb) {
      KillTimer(kTimer);
      timerCallback = nullptr;
    }
  });
  OnCommand(ids::kClosure, [this] {
    // Polling stops before the check is posted; otherwise PointPolling could take the closure
    // measurement's records.
    timerCallback = nullptr;
    KillTimer(kTimer);
    PostMessage(UM_CLOSURE_CHECK);
  });
  OnCommand(ids::kInterrupt, [this] { OnInterrupt(); });
  OnCommand(ids::kAboutCommand, [this] {
    CAboutDlg about(this);
    about.DoModal();
  });
}

// ---- helpers ----

void CQrangeDlg::Status(UINT id) {
  if (id == 0) Item(ids::kStatus).SetCaption("");
  else Item(ids::kStatus).SetCaptionRes(id);
}

void CQrangeDlg::StatusPoint() {
  std::string s;
  // Point 0 is the home point and is not counted: with total 11, the third point is shown with the
  // numbers 3 and 10.
  vorn::ui::FormatRes(s, text::kStatusPoint, "%d %d", current, total - 1);
  Item(ids::kStatus).SetCaption(s);
}

// Steps of a run: set-up 1, point 0 2, the three mirror phases 3..5, point k (k >= 1) 5 + k,
// the fit total + 5, the report total + 6 (the end).
void CQrangeDlg::Progress(int done) {
  const int steps = ProgressSteps();
  done = std::clamp(done, 0, steps);
  // With 10 points total is 11 and a run has 17 steps, so step 4 puts the bar at 800 + 200 * 4 /
  // 17 = 847.
  const int pos = kBarMin + (kBarMax - kBarMin) * done / steps;
  SendDlgItemMessage(m_hWnd, ids::kSignal, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void CQrangeDlg::Message(const std::string& t, unsigned id) {
  // The string resource is used only when the text is empty; an empty text with id 0 clears the
  // line.
  if (id != 0 && t.empty()) Item(ids::kMessage).SetCaptionRes(id);
  else Item(ids::kMessage).SetCaption(t);
}

void CQrangeDlg::Enable(int id, bool on) { win::EnableWindow(GetDlgItem(id), on ? TRUE : FALSE); }

// The number is hidden by drawing it in the background colour; its caption stays as it was.
void CQrangeDlg::Blank(bool blank) { Item(ids::kNumber).SetForeColor(blank ? secondColour : textColour); }

void CQrangeDlg::ShowNumber(const std::string& t, COLORREF colour) {
  Item(ids::kNumber).SetForeColor(colour);
  Item(ids::kNumber).SetCaption(t);
}

void CQrangeDlg::InstallTimer(TimerCallback cb, UINT period) {
  timerCallback = cb;
  SetTimer(kTimer, period);
}

void CQrangeDlg::StopTimer() {
  KillTimer(kTimer);
  timerCallback = nullptr;
}

// Takes the return value of a command just issued. A non-zero value means it was refused, and
// there is nothing to wait for; otherwise the result is the tracker's error after completion.
// Callers thus have one value to test for both kinds of failure.
int CQrangeDlg::Wait(int immediate) {
  if (immediate != 0) return immediate;
  admTracker.WaitTillComplete();
  return admTracker.GetLastError();
}

// The procedure is over when this returns, so the caller must leave without posting another step.
int CQrangeDlg::Error(unsigned id, const std::string& t) {
  ShowError(m_hWnd, id, t);
  EndProcedure();
  return -1;
}

// ---- start ----

BOOL CQrangeDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Both colours are read before the first Blank call, which already needs secondColour.
  textColour = Item(ids::kNumber).GetForeColor();
  secondColour = Item(ids::kNumber).GetBackColor();
  Blank(true);
  SendDlgItemMessage(m_hWnd, ids::kSignal, PBM_SETRANGE32, kBarMin, kBarMax);
  // The first step is posted, not called, so it runs from the message loop after initialisation
  // has returned.
  PostMessage(UM_START);
  return TRUE;
}

void CQrangeDlg::OnStart() {
  diagMode = static_cast<int>(IniNumber(ini::kDiagMode));
  current = 0;
  // Stays false until the controller's auto-adjust state has been saved, so an early failure does
  // not make EndProcedure write back settings that were never read.
  restoreSettings = false;
  Enable(ids::kClosure, false);
  Enable(ids::kInterrupt, false);
  Enable(IDCANCEL, false);
  Status(text::kStatusStart);
  // A point count the run cannot hold is refused before the controller is touched.
  if (NumberPointsSetting() < 0) {
    Error(text::kSetupFailed);
    return;
  }
  if (const int rc = admTracker.Login(address_, IniText(ini::kSupervisorUser), IniText(ini::kSupervisorPassword));
      rc != 0) {
    // The program's text, then what failed and which settings to change.
    Error(text::kLoginFailed, TextWith(text::kLoginFailed, address_) + "\n\n" + qlink::errorText(rc) + " (code " +
                                  std::to_string(rc) +
                                  ").\nCheck the address (the argument, else win.ini [VornKestrova] IP) and the "
                                  "account (Qrange.ini [Settings] SupervisorUser, SupervisorPassword).");
    return;
  }
  if (admTracker.IsAdmPresent() != 1) {
    Error(text::kNoAdm);
    return;
  }
  Enable(IDCANCEL, true);
  // The choice comes up again after stored results have been shown (result 4). Cancel or a dialog
  // that fails to open ends the procedure; other results go on to the measurement.
  for (;;) {
    Status(0);
    CTargetDlg target(admTracker, this);
    const INT_PTR r = target.DoModal();
    if (!Alive()) return;
    targetType = target.m_chosen;
    history.SetTarget(targetType);
    if (r == IDCANCEL || r < 0) {
      EndProcedure();
      return;
    }
    if (r == 4) {
      ShowStored();
      if (!Alive()) return;
      continue;
    }
    break;
  }
  Status(text::kStatusTarget);
  if (Wait(admTracker.SelectTarget(targetType)) != 0) {
    Error(text::kSetupFailed);
    return;
  }
  if (!CheckRecommended()) {
    if (Alive()) Error(text::kSetupFailed);
    return;
  }
  // The state is saved after CheckRecommended, so it includes a change the user agreed to there.
  // It must be read before auto-adjust is switched off for the run, and from then on EndProcedure
  // restores it.
  savedAutoAdjust = admTracker.IsAutoAdjustEnabled();
  admTracker.EnableAutoAdjust(0);
  restoreSettings = true;
  // SetUpRun has already shown its error and ended the procedure, so there is nothing to add here.
  if (!SetUpRun()) return;
  Progress(1);
  admTracker.SetMeasureTime(2000);
  if (admTracker.PrepareBeam(kBeamLaser | kBeamTracking | kBeamServo | kBeamShutter) != 0) {
    Error(text::kSetupFailed);
    return;
  }
  measuring = true;
  homeRetries = 0;
  Status(text::kStatusHoming);
  admTracker.Home();
  InstallTimer(&CQrangeDlg::HomePolling, kPollMs);
  displaySize = fontSize;
  Enable(ids::kClosure, false);
  Enable(ids::kInterrupt, false);
}

// Compares the controller's settings with the recommended ones and returns false when a read,
// write or save fails. A different wavelength selection only gives a warning.
bool CQrangeDlg::CheckRecommended() {
  std::vector<PARM_VALUE> list = ParmList({parm::kAdmWavSel});
  list[0].type = kTypeInt;
  if (admTracker.ReadParmsWait(list.data()) != 0) return false;
  if (ParmInt(list[0]) != static_cast<int>(IniNumber(ini::kWavelengthSelect))) ShowWarning(m_hWnd, text::kWavelength);
  const int recommendedAuto = static_cast<int>(IniNumber(ini::kAutoAdjust));
  const int autoOn = admTracker.IsAutoAdjustEnabled();
  if ((autoOn != 0) != (recommendedAuto != 0) &&
      AskApp(m_hWnd, text::kAutoAdjust, MB_YESNO | MB_ICONQUESTION) == IDYES) {
    if (admTracker.EnableAutoAdjust(1) != 0) return false;
  }
  // -1 means there is no earlier measure time to restore.
  savedMeasureTime = -1;
  list = ParmList({parm::kAdmMeasTim});
  list[0].type = kTypeInt;
  if (admTracker.ReadParmsWait(list.data()) != 0) return false;
  const int measureTime = ParmInt(list[0]);
  const int recommended = static_cast<int>(IniNumber(ini::kMeasureTime));
  if (measureTime != recommended) {
    std::string q;
    vorn::ui::FormatRes(q, text::kMeasureTime, "%f %f", measureTime / 1e6, recommended / 1e6);
    // The answer does not change the run, which uses the recommended time either way. No only
    // remembers the earlier time, so that EndProcedure writes it back.
    if (AskApp(m_hWnd, text::kMeasureTime, MB_YESNO | MB_ICONQUESTION, q) == IDNO)
      savedMeasureTime = measureTime;
  }
  list[0] = ParmOfInt(parm::kAdmMeasTim, recommended);
  // A failed write fails the check (the controller would go on with an unknown measure time).
  if (admTracker.WriteParmsWait(list.data()) != 0) return false;
  return Wait(admTracker.SaveConfig()) == 0;
}

bool CQrangeDlg::SetUpRun() {
  Status(text::kStatusSetup);
  numberPoints = NumberPointsSetting();
  if (numberPoints < 0) {
    Error(text::kSetupFailed);
    return false;
  }
  // One more than the set points, because entry 0 is the home point.
  total = numberPoints + 1;
  minRange = IniNumber(ini::kMinRange);
  maxRange = IniNumber(ini::kMaxRange);
  tolerance = IniNumber(ini::kTolerance);
  minCoarseRange = IniNumber(ini::kMinCoarseRange);
  stableSamples = static_cast<int>(IniNumber(ini::kStableSamples));
  stableTolerance = IniNumber(ini::kStableTolerance);
  autoStableDetect = static_cast<int>(IniNumber(ini::kAutoStableDetect));
  closureTolerance = IniNumber(ini::kClosureTolerance);
  ptsBetweenClosure = static_cast<int>(IniNumber(ini::kPtsBetweenClosure));
  // Room for the home point, the set points, a possible coarse point and the scratch entry of
  // MirrorPhase. With 10 points that is 13 entries: 0, 1 to 10, 11 and 12.
  const int room = numberPoints + 3;
  points.assign(static_cast<size_t>(room), AdmPoint{});
  current = 0;
  restartIndex = 1;
  sinceClosure = 0;
  const std::string start = DataFile(ini::kStartParms);
  std::string err;
  if (!admfiles::writeReplacing(start, admfiles::startParamsText(numberPoints, minRange, maxRange), &err)) {
    Error(text::kStartFile, TextWith(text::kStartFile, start));
    return false;
  }
  // A solver that writes nothing must not leave the last run's answer to be read as new.
  const std::string spread = DataFile(ini::kQspread);
  std::error_code ec;
  std::filesystem::remove(spread, ec);
  if (!RunSolver("Qspread")) return false;
  std::vector<double> v;
  // With no set points there is nothing to read, and the file is not required.
  if (numberPoints > 0 && !admfiles::scanValues(spread, static_cast<size_t>(numberPoints), &v, &err)) {
    Error(text::kSpreadFile, TextWith(text::kSpreadFile, spread));
    return false;
  }
  for (int i = 0; i < numberPoints && i < static_cast<int>(v.size()); ++i)
    points[static_cast<size_t>(i + 1)].setDistance = v[static_cast<size_t>(i)];
  // An extra point is added only when the coarse range lies beyond the longest set distance. It
  // comes last: with 10 points it is entry 11, and total grows from 11 to 12, so it is found at
  // total - 1.
  coarseIncluded = minCoarseRange > maxRange;
  if (coarseIncluded) {
    points[static_cast<size_t>(numberPoints + 1)].setDistance = minCoarseRange;
    ++total;
  }
  return true;
}

// Only a failed start is reported here. Whether the solver gave an answer shows in its output
// file, which the callers delete before the start and which is read afterwards.
bool CQrangeDlg::RunSolver(const char* program) {
  const std::string path = vorn::programDir() + "/" + program;
  int exitCode = 0;
  if (vorn::ui::SpawnProgram(path, {}, true, &exitCode, nullptr, startDir_) != 0) {
    Error(text::kSolverStart, TextWith(text::kSolverStart, program));
    return false;
  }
  return true;
}

// ---- homing and points ----

bool CQrangeDlg::HomePolling() {
  if (!admTracker.GetStatus()) return false;
  if (admTracker.TestStatus(kStatusTarget | kStatusLocked) == (kStatusTarget | kStatusLocked)) {
    // The first homing leads to point 0, which OnPointStable measures without waiting for a steady
    // distance.
    PostMessage(current >= total ? UM_CLOSURE_CHECK : UM_POINT_STABLE);
    return true;
  }
  // The first 41 polls that find the command done but no locked target only wait; from the next
  // one on, Home is sent again.
  if (homeRetries++ > 40) admTracker.Home();
  return false;
}

void CQrangeDlg::OnMeasurePoint() {
  Blank(false);
  // Steps already completed: the home point still has only the set-up behind it, while point 1
  // follows step 5, the third mirror phase.
  Progress(current == 0 ? 1 : 4 + current);
  admTracker.SetMeasureTime(50);
  // This measurement is meant to run until Abort, which is why PointPolling treats one that has
  // ended as an error.
  admTracker.SetSampleCount(-1);
  admTracker.SetDisplayArgs(4, kSignals);
  StatusPoint();
  admTracker.StartMeasure(0.2);
  InstallTimer(&CQrangeDlg::PointPolling, kPollMs);
  Enable(ids::kClosure, false);
  Enable(ids::kInterrupt, true);
}

// Reads the running measurement and decides whether the target stands still at the set distance.
// True ends the polling, and in those cases the next step has been posted.
bool CQrangeDlg::PointPolling() {
  if (measuring && admTracker.TestStatus(kStatusLocked) == 0) {
    measuring = false;
    admTracker.Abort();
    PostMessage(UM_BEAM_LOST);
    return true;
  }
  if (admTracker.GetStatus()) {
    // The timer goes first, so that no tick polls again while the error box is open.
    StopTimer();
    Error(text::kStopped);
    return false;
  }
  PARM_VALUE rec[8];
  bool any = false;
  double dist = 0, signal = 0;
  // Takes the waiting records until an empty one (id 0) comes. Only the newest distance, angles
  // and signal sum count in the rest of the poll.
  for (;;) {
    const int st = admTracker.GetRecordWithSignals(rec, 7);
    if (rec[0].id == 0) break;
    if (st != 0) {
      admTracker.Abort();
      measuring = false;
      PostMessage(UM_BEAM_LOST);
      return true;
    }
    any = true;
    dist = ParmDouble(rec[0]);
    lastAz = ParmDouble(rec[1]);
    lastEl = ParmDouble(rec[2]);
    signal = 0;
    for (int i = 3; i < 7; ++i) signal += ParmDouble(rec[i]);
  }
  if (!any) return false;
  if (signal > peakSignal) peakSignal = signal;
  double r = peakSignal > 0 ? signal / peakSignal : 0;
  const bool signalOk = r >= 0.85;
  // Below 0.85 the bar drops to its lower end. With a peak of 100, a signal of 90 shows as 900 and
  // one of 84 as 800.
  if (r < 0.85) r = 0.8;
  if (r > 1) r = 1;
  r *= 1000;
  SendDlgItemMessage(m_hWnd, ids::kSignal, PBM_SETPOS, static_cast<WPARAM>(static_cast<int>(r)), 0);
  const AdmPoint& p = points[static_cast<size_t>(current)];
  const double dev = dist - p.setDistance;
  // With at least one point taken since the last closure, a distance under a third of the set one
  // is read as the target being brought back home. For a set distance of 30 this starts below 10,
  // and the display changes to the difference from the home distance.
  if (sinceClosure > 0 && dist < p.setDistance / 3) {
    sizeMode = 6;
    fontSize = displaySize * 0.75;
    ShowNumber(fmt("%#7.6lf", points[0].distance - dist), kBlack);
    Status(text::kStatusClosure);
    return false;
  }
  sizeMode = 3;
  fontSize = displaySize;
  StatusPoint();
  COLORREF colour = kGreen;
  if (std::fabs(dev) > tolerance) {
    // Outside the tolerance, red means the target is too far away and black that it is too near.
    colour = dev >= 0 ? kRed : kBlack;
    stableCount = 0;
    // The comparison is with the distance at the last reset, not with the previous poll, so a slow
    // creep is noticed too. With a tolerance of 0.01 and 0.004 of movement per poll, the third
    // poll is 0.012 away and the count starts again. A signal change of more than 30 on the bar's
    // scale of 1000 does the same.
    lastDistance = dist;
  } else if (std::fabs(lastDistance - dist) > stableTolerance || std::fabs(lastSignal - r) > 30) {
    stableCount = 0;
    lastDistance = dist;
    lastSignal = r;
  } else {
    ++stableCount;
    // A weak signal keeps the point from being taken, and the polling goes on.
    if (stableCount >= stableSamples && autoStableDetect != 0 && signalOk) {
      PostMessage(UM_POINT_STABLE);
      return true;
    }
  }
  ShowNumber(fmt("%15.10lf", dev), colour);
  return false;
}

void CQrangeDlg::OnPointStable() {
  // The continuous measurement has to end before SingleMeasurement can start its own.
  admTracker.Abort();
  if (current >= total) return;
  if (admTracker.TestStatus(kStatusLocked) == 0) {
    measuring = false;
    PostMessage(UM_BEAM_LOST);
    return;
  }
  // A point that could not be measured is not kept: the segment starts again.
  if (!MeasureThePoint()) return;
  const int old = current;
  current = old + 1;
  Progress(old == 0 ? 2 : 4 + current);
  // The home point is followed by the mirror's reference phase, not by the next point.
  if (old == 0) {
    KillTimer(kTimer);
    PostMessage(UM_REFERENCE);
    return;
  }
  ++sinceClosure;
  // With 5 points between closures, the prompt comes after the fifth point of a segment, or
  // earlier when the last point of the run is done.
  if (current >= total || sinceClosure >= ptsBetweenClosure) {
    ClosurePrompt();
  } else {
    Blank(false);
    PostMessage(UM_MEASURE_POINT);
  }
}

// Posts no message: the procedure rests here until the closure button is pressed, and its handler
// posts the check.
void CQrangeDlg::ClosurePrompt() {
  Item(ids::kNumber).SetCaption("*******");
  Progress(4 + current);
  Status(text::kStatusClosurePrompt);
  Message("", text::kClosurePrompt);
  Enable(ids::kClosure, true);
  win::SetFocus(GetDlgItem(ids::kClosure));
  Enable(ids::kInterrupt, false);
}

// False means the procedure has already ended or the lost-beam step has been posted, so the caller
// just returns. One retry is offered. If that fails too, an unlocked beam restarts the segment,
// while a locked one ends the run.
bool CQrangeDlg::MeasureThePoint() {
  Enable(ids::kClosure, false);
  Status(text::kStatusMeasuring);
  Progress(current == 0 ? 1 : 4 + current);
  Blank(true);
  if (current == 0) {
    points[0].distance = 0;
    points[0].reference = 0;
  }
  int rc = SingleMeasurement(current);
  if (!Alive()) return false;
  if (rc != 0) {
    if (ShowWarning(m_hWnd, text::kPointRetry, MB_RETRYCANCEL) == IDRETRY) {
      rc = SingleMeasurement(current);
      if (!Alive()) return false;
      if (rc != 0) {
        if (admTracker.TestStatus(kStatusLocked) == 0) {
          measuring = false;
          PostMessage(UM_BEAM_LOST);
        } else {
          Error(text::kPointTwice);
        }
        return false;
      }
    } else {
      // Cancelled: the segment starts again, as after a lost beam.
      measuring = false;
      PostMessage(UM_BEAM_LOST);
      return false;
    }
  }
  Blank(false);
  Enable(ids::kClosure, true);
  return true;
}

// Measures one entry of points: first the distance and angles, then, with tracking off, the phase,
// coarse and weather values. Returns 0, or a negative number when no valid record came or the
// parameters could not be read.
int CQrangeDlg::SingleMeasurement(int index) {
  AdmPoint& p = points[static_cast<size_t>(index)];
  admTracker.SetMeasureTime(2000);
  admTracker.SetDisplayArgs(0, nullptr);
  admTracker.SetSampleCount(1);
  Wait(admTracker.StartMeasure(3.0));
  PARM_VALUE rec[4];
  const int st = admTracker.GetRecord(rec);
  if (rec[0].id == 0 || st != 0) return -1;
  const double dist = ParmDouble(rec[0]), az = ParmDouble(rec[1]), el = ParmDouble(rec[2]);
  lastAz = az;
  lastEl = el;
  p.distance = dist;
  Wait(admTracker.Servo("NOTRACK"));
  Wait(admTracker.BeamIn());
  std::vector<PARM_VALUE> list = ParmList({parm::kAdmFine, parm::kAdmRi, parm::kAdmMi, parm::kAdmLrr,
                                           parm::kAdmCoarse, parm::kAdmLmr, parm::kAmbient, parm::kHumidity,
                                           parm::kPressure});
  if (admTracker.ReadParmsWait(list.data()) != 0) return -2;
  const double fine = ParmDouble(list[0]), mi = ParmDouble(list[2]), lrr = ParmDouble(list[3]),
               coarse = ParmDouble(list[4]);
  if (diagMode != 0) Message(fmt("%#14.9lf", mi));
  p.reference = lrr;
  p.coarse = coarse;
  p.temperature = ParmDouble(list[6]);
  p.pressure = ParmDouble(list[8]);
  p.humidity = ParmDouble(list[7]);
  if (points[0].distance == 0.0) {
    p.phase = fine;
    points[0].distance = dist;
    points[0].reference = fine;
  } else {
    // The phase is unwrapped against the home point's distance and reference, which ties the
    // points of a run to one origin.
    p.phase = admfiles::AdmUnwrapPhase(points[0].distance, points[0].reference, dist, fine);
  }
  Wait(admTracker.Servo("TRACK"));
  // Sends the beam back to the position just measured, with tracking on again, and gives it time
  // to settle.
  Wait(admTracker.MoveTo(az, el, dist));
  win::Sleep(1500);
  return 0;
}

// ---- reference ----

void CQrangeDlg::OnReference() {
  KillTimer(kTimer);
  // Cleared while the beam is away on the mirror and set again once the target's signals have been
  // read.
  measuring = false;
  Status(text::kStatusReference);
  mirrorPhase = 0;
  bool failed = false;
  for (int i = 0; i < 3 && !failed; ++i) {
    double phase = 0;
    if (MirrorPhase(&phase) != 0) failed = true;
    else mirrorPhase += phase;
    if (!Alive()) return;
    if (!failed) Progress(3 + i);
  }
  // The reference is the mean of three rounds; a single failed round ends the run, so a partial
  // mean is never used.
  mirrorPhase /= 3;
  if (failed) {
    Error(text::kReferenceFailed);
    return;
  }
  std::vector<PARM_VALUE> list = ParmList({parm::kAU, parm::kBU, parm::kCU, parm::kDU});
  if (admTracker.ReadParmsWait(list.data()) != 0) {
    Error(text::kSignalRead);
    return;
  }
  // The peak starts from the signals at the home point, so the first poll of a point has something
  // to be compared with. PointPolling raises it when a stronger signal comes.
  peakSignal = 0;
  for (int i = 0; i < 4; ++i) peakSignal += ParmDouble(list[static_cast<size_t>(i)]);
  measuring = true;
  PostMessage(UM_MEASURE_POINT);
}

// Measures the phase on the home mirror, target type 1, and then goes back to the run's target.
// After the first failed step the remaining mirror steps are skipped, but the run's target is
// still selected and homed.
int CQrangeDlg::MirrorPhase(double* phase) {
  if (Wait(admTracker.SelectTarget(1)) != 0) return -1;
  bool failed = Wait(admTracker.MoveToHome()) != 0;
  if (!failed) failed = Wait(admTracker.FindRetro()) != 0;
  if (!failed) failed = Wait(admTracker.AssignHomeDistance()) != 0;
  if (!failed) {
    win::Sleep(1000);
    // The mirror's point: a scratch entry after the run's points.
    const size_t scratch = points.size() - 1;
    // The entry is put back afterwards, so the mirror's values do not stay among the points.
    const AdmPoint keep = points[scratch];
    if (SingleMeasurement(static_cast<int>(scratch)) != 0) failed = true;
    else *phase = points[scratch].phase;
    points[scratch] = keep;
  }
  Wait(admTracker.Servo("TRACK"));
  Wait(admTracker.SelectTarget(targetType));
  Wait(admTracker.Home());
  win::Sleep(2000);
  return failed ? -1 : 0;
}

// ---- lost beam, interrupt, closure ----

void CQrangeDlg::OnBeamLost() {
  // Keeps a second message from starting another recovery while the warning is open or the tracker
  // is homing.
  if (stopping) return;
  stopping = true;
  StopTimer();
  admTracker.Abort();
  Status(text::kStatusStopping);
  ShowWarning(m_hWnd, text::kBeamLost);
  if (!Alive()) return;
  // The points since the last good closure are measured again. If it was made with current at 6
  // and the beam is lost at 8, points 6 and 7 are repeated. restartIndex starts at 1, so the home
  // point itself is not.
  current = restartIndex;
  Wait(admTracker.Home());
  stopping = false;
  sinceClosure = 0;
  PostMessage(UM_MEASURE_POINT);
  measuring = true;
}

// Leaves current alone: the interrupted point has not been taken and comes next after a good
// closure.
void CQrangeDlg::OnInterrupt() {
  KillTimer(kTimer);
  timerCallback = nullptr;
  admTracker.Abort();
  ClosurePrompt();
  Enable(ids::kInterrupt, false);
}

// Measures the home point again and compares it with the stored home distance. A difference within
// the tolerance confirms the points taken since the last closure; a larger one has them measured
// again.
void CQrangeDlg::OnClosureCheck() {
  Status(text::kStatusClosure);
  Message("", text::kClosureMeasuring);
  Blank(true);
  admTracker.SetMeasureTime(2000);
  admTracker.SetDisplayArgs(0, nullptr);
  admTracker.SetSampleCount(1);
  Wait(admTracker.StartMeasure(3.0));
  if (!Alive()) return;
  PARM_VALUE rec[4];
  const int st = admTracker.GetRecord(rec);
  double measured, diff;
  if (rec[0].id == 0 || st != 0) {
    ShowWarning(m_hWnd, text::kClosureFailed);
    if (!Alive()) return;
    measured = points[0].distance;
    // A failed measurement must count as a bad closure, and twice the tolerance does that: with
    // 0.01 the difference becomes 0.02, which is over the limit.
    diff = 2 * closureTolerance;
  } else {
    measured = ParmDouble(rec[0]);
    lastAz = ParmDouble(rec[1]);
    lastEl = ParmDouble(rec[2]);
    diff = points[0].distance - measured;
  }
  results[kClosureDiff] = diff;
  std::string msg;
  if (std::fabs(diff) > closureTolerance) {
    vorn::ui::FormatRes(msg, text::kClosureBad, "%f", diff);
    current = restartIndex;
    // After a bad closure the old home distance stays in force; the deviating value must not
    // become the new origin.
    measured = points[0].distance;
  } else {
    vorn::ui::FormatRes(msg, text::kClosureGood, "%f", diff);
    // The segment is accepted, so later restarts begin at the next point.
    restartIndex = current;
  }
  sinceClosure = 0;
  Message(msg);
  // A bad closure after the last point does not get here, because it has just set current back
  // below total.
  if (current >= total) {
    PostMessage(UM_SOLVE);
  } else {
    // After a good closure the new home distance replaces the old one, so small drifts are
    // followed and do not add up across segments.
    points[0].distance = measured;
    Wait(admTracker.MoveTo(lastAz, lastEl, measured));
    PostMessage(UM_MEASURE_POINT);
  }
  Enable(ids::kInterrupt, true);
}

// ---- solve, results, finish ----

void CQrangeDlg::OnSolve() {
  // Leaves out the home point and, when present, the coarse point. With 10 points and a coarse
  // one, total is 12 and last is 10; entry 11 goes into its own files' fields.
  const int last = total - 1 - (coarseIncluded ? 1 : 0);
  std::vector<admfiles::PointRow> rows;
  std::vector<admfiles::WeatherRow> weather;
  for (int i = 1; i <= last; ++i) {
    const AdmPoint& p = points[static_cast<size_t>(i)];
    rows.push_back({p.distance, p.phase, p.coarse});
    weather.push_back({p.temperature, p.pressure, p.humidity});
  }
  std::optional<double> coarseRange;
  std::optional<admfiles::CoarsePoint> coarse;
  if (coarseIncluded) {
    const AdmPoint& c = points[static_cast<size_t>(total - 1)];
    coarseRange = minCoarseRange;
    coarse = admfiles::CoarsePoint{c.distance, c.coarse};
  }
  const std::pair<const IniKey*, std::string> files[] = {
      {&ini::kCollect1, admfiles::collect1Text(coarseRange, rows)},
      {&ini::kCollect2, admfiles::collect2Text(weather)},
      {&ini::kCollect3, admfiles::collect3Text(mirrorPhase, coarse)}};
  for (const auto& [key, body] : files) {
    const std::string path = DataFile(*key);
    std::string err;
    if (!admfiles::writeReplacing(path, body, &err)) {
      Error(text::kCollectFile, TextWith(text::kCollectFile, path));
      return;
    }
  }
  std::error_code ec;
  // A result file from an earlier run must not be there when OnResults looks for the new one.
  std::filesystem::remove(DataFile(ini::kParms), ec);
  if (!RunSolver("Qcyclic")) return;
  Progress(total + 5);
  PostMessage(UM_RESULTS);
}

void CQrangeDlg::OnResults() {
  win::Sleep(1000);
  const std::string path = DataFile(ini::kParms);
  std::vector<double> v;
  std::string err;
  if (!admfiles::scanValues(path, 15, &v, &err)) {
    Error(text::kResultsFile, TextWith(text::kResultsFile, path));
    return;
  }
  // File lines 1..15 into the result block.
  const int line[kResultCount] = {2, 3, 4, 5, 6, 8, 7, 9, 11, 10, 12, 0, 1, 13, 14, 15};
  for (int i = 0; i < kResultCount; ++i) results[static_cast<size_t>(i)] = line[i] ? v[static_cast<size_t>(line[i] - 1)] : 0;
  results[kClosureDiff] = 0;
  // Values that are no finite numbers would be shown and written to the controller.
  for (double r : results) {
    if (!std::isfinite(r)) {
      Error(text::kResultsFile, TextWith(text::kResultsFile, path));
      return;
    }
  }
  // Whole cycles in one step: adding one at a time never ends for a huge negative distance.
  double& mirror = results[kMirrorDistance];
  const double cycle = results[kCycleLength];
  // For example, -7.5 with a cycle of 3 gives fmod -1.5 and then 1.5. Without a positive cycle the
  // distance stays as it is.
  if (mirror < 0 && cycle > 0) {
    mirror = std::fmod(mirror, cycle) + cycle;  // (0, cycle]; -0 and a rounded-up cycle are 0
    if (mirror >= cycle) mirror = 0;
  }
  // The report is stored before the results are shown, so it exists whatever the user decides in
  // the dialog.
  if (!WriteReport()) return;
  Progress(ProgressSteps());
  CResultsDlg dlg(results, false, "", targetType, this);
  if (dlg.DoModal() == IDOK && Alive()) {
    Status(text::kStatusWriting);
    Enable(ids::kClosure, false);
    if (WriteParameters() != 0) {
      Error(text::kWriteParams);
      return;
    }
  }
  if (!Alive()) return;
  std::FILE* f = std::fopen(history.path.c_str(), "a");
  if (!f) {
    Error(text::kHistoryFile, TextWith(text::kHistoryFile, history.path));
    return;
  }
  std::string line2 = "\n" + vorn::ui::LoadStr(paramsWritten ? text::kWritten : text::kNotWritten);
  // The record that ReadStored can find is added only when the parameters reached the controller;
  // otherwise just the note is written.
  if (paramsWritten) line2 += history.RecordText(vorn::ui::LoadStr(text::kHistoryHeading), address_, runTime, results);
  const bool ok = std::fwrite(line2.data(), 1, line2.size(), f) == line2.size();
  // Buffered text may fail only on closing, so fclose is tested too. It stands first so that the
  // file is closed after a short write as well.
  if (std::fclose(f) != 0 || !ok) {
    Error(text::kHistoryFile, TextWith(text::kHistoryFile, history.path));
    return;
  }
  PostMessage(UM_FINISH);
}

bool CQrangeDlg::WriteReport() {
  Status(text::kStatusReport);
  history.path = DataFile(ini::kHistory);
  const std::time_t now = win::time(nullptr);
  runTime = *win::localtime(&now);
  const int rows = total - 1;
  std::vector<double> c1, c2;
  std::string err;
  // Opening for appending tests early that the history can be written, before the report file is
  // replaced. It creates a missing file and leaves the contents of an existing one alone.
  std::FILE* hist = std::fopen(history.path.c_str(), "a");
  if (!hist) {
    Error(text::kHistoryFile, TextWith(text::kHistoryFile, history.path));
    return false;
  }
  std::fclose(hist);
  // collect1 holds three leading numbers and four per row, collect2 four per row: 43 and 40
  // numbers for 10 rows.
  if (!admfiles::scanValues(DataFile(ini::kCollect1), static_cast<size_t>(3 + 4 * rows), &c1, &err) ||
      !admfiles::scanValues(DataFile(ini::kCollect2), static_cast<size_t>(4 * rows), &c2, &err)) {
    Error(text::kReadCollect);
    return false;
  }
  std::vector<ReportRow> table;
  for (int i = 0; i < rows; ++i) {
    const size_t a = static_cast<size_t>(3 + 4 * i), b = static_cast<size_t>(4 * i);
    // For i = 2 this takes c1[11], c1[14] and c2[11], the first and fourth number of the collect1
    // row and the fourth of the collect2 row.
    table.push_back({c1[a], c1[a + 3], c2[b + 3]});
  }
  const std::string report = ReportText(runTime, TargetDisplayName(targetType), results, table);
  if (!admfiles::writeReplacing(DataFile(ini::kViewFile), report, &err)) {
    Error(text::kResultsLog);
    return false;
  }
  hist = std::fopen(history.path.c_str(), "a");
  const bool ok = hist && std::fwrite(report.data(), 1, report.size(), hist) == report.size();
  if (!hist || std::fclose(hist) != 0 || !ok) {
    Error(text::kHistoryFile, TextWith(text::kHistoryFile, history.path));
    return false;
  }
  return true;
}

// Writes the results into the parameters of the chosen target type and saves the controller's
// configuration. Returns 0, or -1 on the first failure.
int CQrangeDlg::WriteParameters() {
  static const PARMIDENT kRows[5][10] = {
      {143, 144, 145, 146, 147, 220, 227, 148, 149, 165},
      {0},
      {370, 373, 374, 375, 376, 372, 371, 377, 378, 165},
      {379, 382, 383, 384, 385, 381, 380, 386, 387, 165},
      {388, 391, 392, 393, 394, 390, 389, 395, 396, 165}};
  std::vector<PARM_VALUE> list;
  if (targetType >= 0 && targetType < 5 && kRows[targetType][0] != 0)
    list = ParmList(std::vector<PARMIDENT>(kRows[targetType], kRows[targetType] + 10));
  else
    list.push_back(PARM_VALUE{});
  // Ten parameters and the closing empty entry make 11. A type without parameters of its own has
  // only the empty entry and is refused here.
  if (admTracker.ReadParmsWait(list.data()) != 0 || list.size() != 11) return -1;
  // The list was read first because it is written back whole: entries not replaced below keep the
  // controller's present values.
  for (size_t i = 0; i < 5; ++i) list[i] = ParmOfDouble(list[i].id, results[i]);
  list[7] = ParmOfDouble(list[7].id, results[kCoarseOffset]);
  list[8] = ParmOfDouble(list[8].id, results[kCoarseScale]);
  if (targetType == 0) list[9] = ParmOfDouble(list[9].id, results[kMirrorDistance]);
  if (admTracker.WriteParmsWait(list.data()) != 0) return -1;
  if (Wait(admTracker.SaveConfig()) != 0) return -1;
  // Set only after the configuration has been saved; OnResults chooses the history text by it.
  paramsWritten = true;
  return 0;
}

// Errors are shown here without ending the procedure, so OnStart can offer the target choice
// again.
void CQrangeDlg::ShowStored() {
  history.path = DataFile(ini::kHistory);
  if (!history.ReadStored(address_, PassLimits::FromIni(), &results, &resultDate)) {
    ShowError(m_hWnd, text::kNoStored);
    return;
  }
  CResultsDlg dlg(results, true, resultDate, targetType, this);
  if (dlg.DoModal() != IDOK || !Alive()) return;
  Status(text::kStatusWriting);
  Enable(ids::kClosure, false);
  Enable(ids::kInterrupt, false);
  if (WriteParameters() != 0) ShowError(m_hWnd, text::kWriteParams);
}

void CQrangeDlg::OnFinish() {
  Status(text::kStatusDone);
  win::Sleep(1000);
  EndProcedure();
}

// ---- the end ----

void CQrangeDlg::OnCancel() {
  if (!Alive()) return;
  if (AskApp(m_hWnd, text::kConfirmCancel, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  if (closing) return;
  // Stops the timer callbacks from doing more work while the procedure is being ended.
  closing = true;
  EndProcedure();
}

void CQrangeDlg::EndProcedure() {
  if (ended_) return;
  // Set first, so that messages handled during the clean-up start no further step and a second
  // call returns at once.
  ended_ = true;
  Status(text::kStatusEnd);
  KillTimer(kTimer);
  timerCallback = nullptr;
  admTracker.Abort();
  // Restoring needs the session, so it comes before the logout. It is skipped when the run ended
  // before the settings were saved.
  if (restoreSettings) {
    if (savedMeasureTime != -1) {
      std::vector<PARM_VALUE> list = {ParmOfInt(parm::kAdmMeasTim, savedMeasureTime), PARM_VALUE{}};
      admTracker.WriteParmsWait(list.data());
    }
    admTracker.EnableAutoAdjust(savedAutoAdjust);
    admTracker.PrepareBeam(kBeamLaser | kBeamTracking | kBeamServo | kBeamShutter);
  }
  if (admTracker.loggedIn()) admTracker.Logout();
  Status(0);
  EndDialog(IDCANCEL);
}

}  // namespace vorn::qrange
