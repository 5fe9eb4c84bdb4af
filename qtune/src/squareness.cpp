// The squareness procedure dialog (IDD 103).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/squareness.h"
#include "vorn/qtune/squareness_dialogs.h"
#include "vorn/qtune/start_check.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/gdi.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

using namespace sqid;

constexpr win::COLORREF kRed = 255, kGood = 0x408000;
constexpr int kReadAttempts = 5;  // single reads of the home step while the target stays held

// The status is tested first, because rec is not initialised by the callers and may hold nothing
// usable after a failed call. A zero id in the first entry also counts as no reading.
bool goodRecord(int status, const PARM_VALUE* rec) { return status == 0 && rec[0].id != 0; }

}  // namespace

// Binds the step messages to their handlers. The handlers pass control on through steps_, which
// they tell to advance, go back or repost, or they send an end step, so the order of the procedure
// is not found here.
CSquarenessDlg::CSquarenessDlg(win::CWnd* parent) : CProcedureDialog(IDD, kInstruction, kStatus, gTrackerLink, parent) {
  using namespace sqmsg;
  guardBox_ = false;
  SquarenessNominalNests(CalReal(calkey::kLegLength), nominal_);
  OnStep(kStart, [this](win::WPARAM) { Start(); });
  OnStep(kStationStart, [this](win::WPARAM) { StationStart(); });
  OnStep(kHome, [this](win::WPARAM) { Home(); });
  OnStep(kNestHeight, [this](win::WPARAM) { StableWait(kNestHeight); });
  OnStep(kNestReading, [this](win::WPARAM) { StableWait(kNestReading); });
  OnStep(kReturnHome, [this](win::WPARAM) { StableWait(kReturnHome); });
  OnStep(kSweep, [this](win::WPARAM) { Sweep(); });
  OnStep(kAlign, [this](win::WPARAM) { Align(); });
  OnStep(kPositionCheck, [this](win::WPARAM) { PositionCheck(); });
  OnStep(kTwoFace, [this](win::WPARAM) { TwoFace(); });
  OnStep(kFaceChange, [this](win::WPARAM) { FaceChange(); });
  OnStep(kClosure, [this](win::WPARAM) { Closure(); });
  OnStep(kInterimResult, [this](win::WPARAM) { InterimResult(); });
  OnStep(kCompensation, [this](win::WPARAM) { Compensation(); });
  OnStep(kCompensationAlt, [this](win::WPARAM) { Compensation(); });
  OnStep(kEnd, [this](win::WPARAM) { End(); });
  OnStep(kEndStep, [this](win::WPARAM) { End(); });
  OnStep(kAbortEnd, [this](win::WPARAM) { AbortEnd(); });
  OnClick(kContinue, [this] { ContinueClicked(); });
  OnClick(kInstruction, [this] { ShowInstructionText("Stop clicking around and get back to work."); });
  OnChange(kVariant1, [this] { SetVariant(this, 1, variant_); });
  OnChange(kVariant0, [this] { SetVariant(this, 0, variant_); });
  OnPaint([this] { Paint(); });
}

win::BOOL CSquarenessDlg::OnInitDialog() {
  SetDefID(kContinue);
  Item(kVariant1).SetValue(1);
  Item(kStatus).SetBackColor(kGrey);
  Item(kStatus).SetForeColor(kNavy);
  return CProcedureDialog::OnInitDialog();  // posts the start step
}

void CSquarenessDlg::ShowStepTexts(const std::string& instruction, const std::string& status) {
  ShowInstructionText(instruction);
  SetDlgItemText(kStatus, status);
}

void CSquarenessDlg::ShowStepBox(unsigned stringId) { vorn::ui::MessageBoxRes(m_hWnd, stringId, 0, win::MB_OK); }

void CSquarenessDlg::OnGuardExpired() {
  // The face change's guard: everything stops; the interrupted commands fail.
  StopAll();
}

void CSquarenessDlg::RefreshStationLabel() {
  vorn::ui::SetDlgItemTextRes(m_hWnd, kStation, steps_.Station() == 2 ? 61378 : 61379);
  Invalidate();
}

void CSquarenessDlg::Start() {
  Item(kContinue).SetFocus();
  Item(kContinue).SetEnabled(false);
  SetVariant(this, 1, variant_);
  closureTol_ = CalReal(calkey::kSqClosureTolerance);
  stableTol_ = CalReal(calkey::kSqStableTolerance);
  repetitions_ = CalInt(calkey::kSqNumberMeasurements);
  positionTol_ = CalReal(calkey::kSqPositionToleranceProcedure);
  // The sign is forced, so 0.3 and -0.3 both give -0.3. refZ_ starts from it until TwoFace
  // measures the first nest.
  desiredHeight_ = -std::fabs(CalReal(calkey::kSqDesiredHeight));
  refZ_ = desiredHeight_;
  zNear_ = CalReal(calkey::kSqZDeviationToleranceNear);
  zFar_ = CalReal(calkey::kSqZDeviationToleranceFar);
  legLength_ = CalReal(calkey::kLegLength);
  steps_.SetRepetitions(repetitions_);
  steps_.Build();
  RefreshStationLabel();
  if (LoginStep(61254) != 0) {
    ShowMessage(61253);
    EndDialog(win::IDCANCEL);
    return;
  }
  if (link_.GetLastError() != 0) {
    link_.ReportError();
    ShowMessage(61269);
    EndDialog(win::IDCANCEL);
    return;
  }
  GetReferenceAimPrms(aim_);
  steps_.Start(*this);
}

// The step ends here without advancing; stationWait_ makes the next Continue click turn tracking
// on again and go on.
void CSquarenessDlg::StationStart() {
  link_.ServoNoTrack();
  RefreshStationLabel();
  stationWait_ = true;
  Item(kContinue).SetEnabled(true);
}

// Serves both the sweep and the station wait. The flag is cleared before Advance, so a second
// click cannot skip a step; without either flag the click is ignored.
void CSquarenessDlg::ContinueClicked() {
  if (sweeping_) {
    sweeping_ = false;
    StopPolling();
    link_.ServoTrack();
    steps_.Advance(*this);
    return;
  }
  if (stationWait_) {
    stationWait_ = false;
    link_.ServoTrack();
    steps_.Advance(*this);
  }
}

// Returns 1 with the distance and two angles in out, 0 when the read failed but the target is
// still held, and -1 when it is lost, after stopping everything. out is written on 1 only.
int CSquarenessDlg::Reading(double out[3]) {
  link_.MeasureOnce();
  link_.WaitComplete();
  PARM_VALUE rec[4];
  if (!goodRecord(link_.GetMeasurement(rec), rec)) {
    if (link_.GetStatusBit(kStatusOnTarget) != 0) return 0;
    StopAll();
    return -1;
  }
  double p[3] = {ParmDouble(rec[0]), ParmDouble(rec[1]), ParmDouble(rec[2])};
  // The same point can be written with different angle pairs; going through Cartesian and back
  // leaves the one form that CartToSphere gives.
  SphereToCart(p);
  CartToSphere(p);
  std::memcpy(out, p, sizeof p);
  return 1;
}

// Homes until a reading succeeds, then keeps the distance as the reference for Closure and the
// Cartesian point for PositionCheck. A target lost during the reading starts homing over; five
// failed reads with the target held send the step back.
void CSquarenessDlg::Home() {
  RefreshStationLabel();
  win::MessageBeep(win::MB_ICONEXCLAMATION);
  Item(kContinue).SetEnabled(false);
  const uint64_t since = vorn::clock::nowMs();
  for (;;) {
    link_.StopAndPrepare();
    (void)link_.HomeFront();
    if (link_.GetStatusBit(kStatusOnTarget) == 0) {
      // Homing goes on while the guard time lasts; then the step fails.
      if (vorn::clock::nowMs() - since > kGuardMs) return steps_.Back(*this);
      continue;
    }
    win::Sleep(1000);
    if (link_.HomeFront() != 0) return steps_.Back(*this);
    // A failed read with the target held is read again; no home distance is taken from it.
    int got = 0;
    double r[3];
    for (int attempt = 0; attempt < kReadAttempts && got == 0; ++attempt) {
      if (attempt > 0) win::Sleep(200);
      got = Reading(r);
    }
    if (got == 1) {
      StopAll();
      homeDistance_ = r[0];
      std::memcpy(homePoint_, r, sizeof r);
      SphereToCart(homePoint_);
      break;
    }
    if (got == 0) return steps_.Back(*this);
    win::MessageBeep(win::MB_ICONEXCLAMATION);
  }
  steps_.Advance(*this);
}

// One wait serves three steps; msg decides the preparation here and what StablePoll does at the
// end. ring_ and pollFirst_ are reset before polling starts, so samples of an earlier wait cannot
// count towards a stable target.
void CSquarenessDlg::StableWait(win::UINT msg) {
  if (msg == sqmsg::kNestReading) {
    link_.Abort();
    link_.WaitComplete();
    link_.PrepareTracker(31);
  } else if (msg == sqmsg::kReturnHome) {
    link_.WaitComplete();
  }
  RefreshStationLabel();
  win::MessageBeep(win::MB_ICONEXCLAMATION);
  StopPolling();
  link_.SetMeasureCount(10);
  link_.SetMeasureArg1(-1);
  link_.MeasureTimed(0.1);
  ring_.Clear();
  pollFirst_ = true;
  StartPolling(50, [this, msg] { return StablePoll(msg); }, nullptr);
}

// Returns true to end the polling and false to be called again. A lost target, an idle tracker or
// a bad record sends the step back.
bool CSquarenessDlg::StablePoll(win::UINT msg) {
  if (link_.GetStatusBit(kStatusOnTarget) == 0 || link_.IsIdle()) {
    StopAll();
    steps_.Back(*this);
    return true;
  }
  for (int waiting = link_.DataCount(); waiting > 0; --waiting) {
    PARM_VALUE rec[4];
    if (!goodRecord(link_.GetMeasurement(rec), rec)) {
      StopAll();
      steps_.Back(*this);
      return true;
    }
    const double d = ParmDouble(rec[0]);
    if (pollFirst_) {
      pollRef_ = d;
      pollFirst_ = false;
    }
    double p[3] = {d, ParmDouble(rec[1]), ParmDouble(rec[2])};
    SphereToCart(p);
    std::memcpy(current_, p, sizeof p);
    // Distances enter the ring only when they differ from the first one seen, so a target left
    // where it was is not taken as placed. With a first distance of 2.0000, 2.0004 is ignored and
    // 2.0020 is pushed.
    if (std::fabs(d - pollRef_) > 0.001) ring_.Push(d);
    if (ring_.Check(kStableSamples, stableTol_) != 1) continue;
    StopAll();
    ring_.Clear();
    // The height is kept for the sweep angles; the other two steps must first pass PositionCheck,
    // which compares current_.
    if (msg == sqmsg::kNestHeight) {
      nestHeight_ = current_[2];
      steps_.Advance(*this);
    } else {
      PostStep(sqmsg::kPositionCheck);
    }
    return true;
  }
  return false;
}

void CSquarenessDlg::Sweep() {
  link_.ServoNoTrack();
  sweeping_ = true;
  sweepLeg_ = 0;
  Item(kContinue).SetEnabled(true);
  // The beam swings between the two zenith angles, one leg per 2250 ms, until Continue; the
  // dialog's loop runs between the legs.
  SweepLeg();
  if (sweeping_) StartPolling(2250, [this] { return SweepLeg(); }, nullptr);
}

bool CSquarenessDlg::SweepLeg() {
  if (!sweeping_) return true;
  // A tick that arrives while a move is still being waited for must not start a second one.
  if (sweepMoving_) return false;
  const double az = steps_.Station() == 1 ? -M_PI / 2 : 0.0;
  const double h = std::fabs(nestHeight_);
  // PI/2 is level, and larger angles point downwards. With a height of 0.5 and a leg of 1.5 the
  // first angle is 90 + atan(0.5 / 1.5), about 108.4 degrees, and the other 90 + atan(0.5 / 3),
  // about 99.5.
  const double z = sweepLeg_ == 0 ? M_PI / 2 + std::atan(h / 1.5) : M_PI / 2 + std::atan(h / (legLength_ + 1.5));
  sweepLeg_ ^= 1;
  sweepMoving_ = true;
  link_.MoveTo(5.0, az, z);
  link_.WaitComplete();
  sweepMoving_ = false;
  return !sweeping_;
}

void CSquarenessDlg::Align() {
  const int station = steps_.Station();
  // Alignment can be declined at station 0 alone, and the procedure then goes on; leaving the
  // alignment dialog without OK ends it.
  if (station == 0 &&
      QuestionBoxRes(m_hWnd, 61374, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) {
    steps_.Advance(*this);
    return;
  }
  CStationAlignDlg align(station, link_, this);
  if (align.DoModal() == win::IDOK) steps_.Advance(*this);
  else SendStep(sqmsg::kEnd);
}

void CSquarenessDlg::PositionCheck() {
  const int station = steps_.Station(), nest = steps_.Nest();
  double x0, y0, z0;
  if (nest < 0) {
    x0 = homePoint_[0], y0 = homePoint_[1], z0 = homePoint_[2];
  } else {
    x0 = nominal_[station][nest][0], y0 = nominal_[station][nest][1], z0 = refZ_;
  }
  if (std::fabs(current_[0] - x0) < positionTol_ && std::fabs(current_[1] - y0) < positionTol_ &&
      std::fabs(current_[2] - z0) < positionTol_) {
    steps_.Advance(*this);
    return;
  }
  win::MessageBeep(win::MB_ICONEXCLAMATION);
  std::string text;
  if (!vorn::ui::FormatRes(text, 61376, "%d", nest + 1)) text = vorn::ui::LoadStr(61376);
  SetDlgItemText(kStatus, text);
  ShowInstruction(61377);
  steps_.Repost(*this);
}

// Turns to the other face and finds the target again, using the distance taken before the turn.
// Separate guards limit the turn and the search. Expiry stops the tracker through OnGuardExpired,
// so guardExpired() is asked along with the command results.
bool CSquarenessDlg::FaceChange() {
  double r[3];
  if (Reading(r) != 1) return false;
  MachFromTarget(r, aim_);
  const double distance = r[0];
  ArmGuard(6000);
  int rc = link_.Backsight();
  if (rc == 0 && !guardExpired()) rc = link_.WaitComplete();
  if (rc == 0 && !guardExpired()) {
    win::Sleep(200);
    rc = link_.WaitForStatus(kStatusOnTarget);
  }
  DisarmGuard();
  if (rc != 0 || guardExpired()) return false;
  ArmGuard(7000);
  do {
    rc = link_.FindRetro();
    if (rc == 0 && !guardExpired()) rc = link_.WaitComplete();
    if (rc == 0 && !guardExpired()) rc = link_.SetRange(distance);
    if (rc == 0 && !guardExpired()) rc = link_.WaitComplete();
    if (rc == 0 && !guardExpired()) rc = link_.WaitForStatus(kStatusOnTarget);
    if (rc != 0 || guardExpired()) {
      DisarmGuard();
      return false;
    }
  } while (link_.GetStatusBit(kStatusOnTarget) == 0);
  DisarmGuard();
  return true;
}

void CSquarenessDlg::TwoFace() {
  const int station = steps_.Station(), nest = steps_.Nest(), rep = steps_.Repetition();
  // An attempt measures, changes face, measures and changes back, so the next one starts on the
  // same face. A lost target or failed face change sends the step back; a failed read or poor
  // match is tried again, five attempts in all.
  for (int attempt = 0; attempt < 5; ++attempt) {
    double f[3], k[3];
    // A read that fails with the target held counts as a failed attempt.
    int got = Reading(f);
    if (got < 0) return steps_.Back(*this);
    if (!FaceChange()) return steps_.Back(*this);
    const int gotK = Reading(k);
    if (gotK < 0) return steps_.Back(*this);
    if (!FaceChange()) return steps_.Back(*this);
    if (got == 0 || gotK == 0) continue;
    const double e = AngularError(f, k), limit = TransverseTolerance(f[0]);
    // The negated test refuses a NaN error too. Both readings are still spherical here and are
    // converted after passing.
    if (!(e < limit)) continue;
    SphereToCart(f);
    SphereToCart(k);
    // Later repetitions are measured and checked but not stored. The first three values belong to
    // the first face, the next three to the other.
    if (rep == 0 && station >= 0 && station < 3 && nest >= 0 && nest < 5) {
      std::memcpy(r_.store[station][nest], f, sizeof f);
      std::memcpy(r_.store[station][nest] + 3, k, sizeof k);
    }
    // The measured height of the first nest replaces the desired one in the position checks that
    // follow.
    if (nest == 0) refZ_ = f[2];
    steps_.Advance(*this);
    return;
  }
  vorn::ui::MessageBoxRes(m_hWnd, 61375, 0, win::MB_OK);
  steps_.AbortRun(*this);
}

void CSquarenessDlg::Closure() {
  StopAll();
  if (link_.GetStatusBit(kStatusOnTarget) == 0) return steps_.Back(*this);
  double r[3];
  // A failed read, with the target held or not, is a failed closure.
  if (Reading(r) != 1) return steps_.Back(*this);
  // A reading of 2.000012 against a home distance of 2.000000 shows 0.000012; a difference equal
  // to the tolerance still passes.
  const double diff = r[0] - homeDistance_;
  char t[48];
  std::snprintf(t, sizeof t, "%.6f ", diff);
  SetDlgItemText(kStatus, t);
  const bool outside = std::fabs(diff) > closureTol_;
  Item(kStatus).SetForeColor(outside ? kRed : kGood);
  win::Sleep(5000);
  Item(kStatus).SetForeColor(kNavy);
  if (outside) steps_.Back(*this);
  else steps_.Advance(*this);
}

// The dialog and the report both draw on r_ as SquarenessInterim leaves it. The report is written
// before the choice is acted on, so a cancelled run has one too.
void CSquarenessDlg::InterimResult() {
  SquarenessInterim(r_, zNear_, zFar_);
  double z[5];
  for (int p = 0; p < 5; ++p) z[p] = r_.dev[p].z;
  CZDeviationDlg zdlg(z, r_.zTol, r_.itPassed, this);
  const win::INT_PTR result = zdlg.DoModal();
  CSqITReport(link_, m_hWnd).Write(r_);
  if (result == win::IDCANCEL) SendStep(sqmsg::kEndStep);
  else steps_.Advance(*this);
}

// The end check runs on OK alone; the report is written either way, before the end step closes the
// session.
void CSquarenessDlg::Compensation() {
  double oldAim[kAimCount], newAim[kAimCount];
  GetReferenceAimPrms(oldAim);
  SquarenessCompensation(r_, oldAim, newAim, zNear_, zFar_);
  CSquarenessResultDlg result(r_, this);
  if (result.DoModal() == win::IDOK) {
    CEndCheckDlg check(link_, newAim, this);
    check.DoModal();
  }
  std::memcpy(aim_, newAim, sizeof aim_);
  CSqCompReport(link_, m_hWnd).Write(r_);
  SendStep(sqmsg::kEndStep);
}

// kEnd and kEndStep both come here, so ended_ lets the work run once. Homing has to come before
// the logout, and the pause gives the operator time to follow the instruction.
void CSquarenessDlg::End() {
  if (ended_) return;
  ended_ = true;
  ShowInstruction(61258);
  vorn::ui::SetDlgItemTextRes(m_hWnd, kStatus, 61283);
  sweeping_ = false;
  Item(kContinue).SetEnabled(false);
  StopAll();
  ShowStepTexts("Move SMR to home position", "Home");
  win::Sleep(2000);
  link_.HomeFront();
  link_.Logout();
  link_.WaitComplete();
  SetDlgItemText(kStatus, "");
  link_.CloseSession();
  EndDialog(win::IDOK);
}

void CSquarenessDlg::AbortEnd() {
  if (ended_) return;
  ended_ = true;
  sweeping_ = false;
  StopPolling();
  // Errors of the commands being aborted are expected here and should not be reported to the
  // operator.
  link_.setReportErrors(false);
  link_.Abort();
  link_.WaitComplete();
  link_.Logout();
  EndDialog(win::IDCANCEL);
}

// Returns without closing while a login is running or once an end is under way. After a Yes,
// ended_ is set before the tracker calls, so an end step that still arrives returns at once.
void CSquarenessDlg::Closing() {
  win::Sleep(1000);
  if (link_.loggingIn() || ended_) return;
  if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO | win::MB_ICONQUESTION) !=
      win::IDYES)
    return;
  ended_ = true;
  sweeping_ = false;
  steps_.setAborted();
  StopPolling();
  link_.setReportErrors(false);
  link_.Abort();
  link_.WaitComplete();
  ShowStepTexts("Move SMR to home position", "Home");
  win::Sleep(1000);
  link_.HomeFront();
  link_.Logout();
  EndDialog(win::IDCANCEL);
}

// Draws from the current state, so a change of station or nest shows after an Invalidate, as in
// RefreshStationLabel.
void CSquarenessDlg::Paint() {
  SquarenessPicture pic;
  pic.variant = variant_;
  pic.legLength = legLength_;
  pic.metric = gQtuneSettings.metricUnit == 1;
  pic.station = steps_.Station();
  pic.nest = steps_.Nest();
  pic.highlight = true;
  DrawSquarenessPicture(m_hWnd, pic);
}

}  // namespace vorn::qtune
