// The TAC procedure dialog, the target list and the stability prompt.
#include "vorn/qtune/tac_dialog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "vorn/qtune/after_dialogs.h"
#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

using namespace tacid;

// One radian in arcseconds, 180 / pi * 3600. It scales mirror angle differences and the SMM
// tolerance alike, so both are compared in the same unit.
constexpr double kRadToArcSec = 206264.80624709636;
// COLORREF keeps red in the low byte and blue in the third, so 0x0000FF is red, 0x00FFFF yellow
// and 0x408000 a dark green.
constexpr win::COLORREF kGreen = 0x80FF80, kRed = 0x0000FF, kYellow = 0x00FFFF, kDarkGreen = 0x408000;
constexpr win::COLORREF kInfoBack = 0x80FF80, kInfoFore = 0x000000;
constexpr unsigned kPictureHome = 144, kPictureHor = 200, kPictureHorFar = 145, kPictureLow = 148,
                   kPictureHigh = 149, kPictureMirror1 = 146, kPictureMirror2 = 147;
constexpr int kMaxAttempts = 5;

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// The result indexes positions_.list directly. Stages 5 and 6 (mirror) and 10 (finished) have no
// list, so callers check for 1..4 first.
int kindOfStage(int s) { return s - 1; }  // stages 1..4 are the kinds Hor, HorFar, Low, High

}  // namespace

// Returns a reference to the one static function object, so a caller can assign a replacement.
// While it is empty, Complete runs RunItAfterTac instead.
AfterTacFn& AfterTacSeam() {
  static AfterTacFn fn;
  return fn;
}

// ---------------------------------------------------------------------------------------------
// CTacDlg

CTacDlg::CTacDlg(int mode, int racDone, int part, win::CWnd* parent)
    : CProcedureDialog(131, kInstruction, kBanner, gTrackerLink, parent, kProgress),
      mode_(mode),
      racDone_(racDone),
      part_(part) {
  // The run is a chain of steps, each handler choosing its successor. Start leads to Next(0),
  // which homes; Home posts Next with the current stage; Next guides the operator or waits for the
  // mirror; Measure stores a position and Advance picks the following stage. stage_, kindIndex_
  // and positionIndex_ carry the place in the run from one step to the next.
  OnStep(kStepStart, [this](win::WPARAM) { Start(); });
  OnStep(kStepNext, [this](win::WPARAM s) { Next(static_cast<int>(s)); });
  OnStep(kStepHome, [this](win::WPARAM) { Home(); });
  OnStep(kStepBeamLost, [this](win::WPARAM) { BeamLost(); });
  OnStep(kStepMeasure, [this](win::WPARAM) { Measure(); });
  OnStep(kStepEnd, [this](win::WPARAM) { End(); });
  // The button is enabled in the mirror stages by Next. The click disables it again so that a
  // second click cannot queue another measurement.
  OnClick(kContinue, [this] {
    PostStep(kStepMeasure);
    ShowInstruction(61251);
    ShowBanner(kGrey, kNavy, 61251);
    Item(kContinue).SetEnabled(false);
  });
  OnClick(kTargetList, [this] { ShowTargetList(); });
  IgnoreGridEvents(kGrid);
}

void CTacDlg::ReadSettings() {
  repeatTolSMR_ = CalReal(calkey::kRepeatToleranceSMR);
  // Converted to arcseconds here, while the SMR tolerance stays in metres until MeasurePosition
  // scales it.
  repeatTolSMM_ = CalReal(calkey::kRepeatToleranceSMM) * kRadToArcSec;
  stableTol_ = CalReal(calkey::kPointingStableTolerance);
  stableSamples_ = 15;  // whatever cal.ini says
  metric_ = CalInt(calkey::kMetricUnit);
  // Factor from metres to the displayed length: millimetres for metric, inches otherwise.
  display_ = metric_ == 1 ? 1000.0 : 39.37007874015748;
  gQtuneSettings.colorGrid = CalInt(calkey::kColorGrid);
}

// The positions of a part; the measured tables hold every measurement the run can make.
int CTacDlg::SetUp(int part) {
  // Also called by Complete to begin part 2, so whatever counts within a part is reset here.
  mirrorMode_ = 0;
  positionIndex_ = 1;
  if (SetUpPositions(part, positions_, m_hWnd) != 0) return 1;
  // positionIndex_ starts at 1 and slot 0 stays unused, hence the extra row. Six measurements need
  // seven rows.
  const size_t n = static_cast<size_t>(positions_.measurementCount()) + 1;
  front_.assign(n, TacFront{});
  back_.assign(n, TacBack{});
  return 0;
}

win::BOOL CTacDlg::OnInitDialog() {
  ReadSettings();
  // On a failed setup the plain CDialog initialisation is called, not that of CProcedureDialog,
  // because the latter would launch the start step of a run that is being cancelled.
  if (SetUp(part_) != 0) {
    win::CDialog::OnInitDialog();
    EndDialog(win::IDCANCEL);
    return TRUE;
  }
  ShowStage(0);
  // Parts 0 and 1 begin a new raw file and keep the previous one under the old name; part 2 goes
  // on adding to the existing file. Errors of remove and rename are ignored, so a missing earlier
  // file does not stop the run, but a file that cannot be created does.
  if (part_ == 0 || part_ == 1) {
    std::error_code ec;
    std::filesystem::remove(kTacRawOldFile, ec);
    std::filesystem::rename(kTacRawFile, kTacRawOldFile, ec);
    FILE* f = std::fopen(kTacRawFile, "w");
    if (!f) {
      win::CDialog::OnInitDialog();
      ShowMessage(61268);
      EndDialog(win::IDCANCEL);
      return TRUE;
    }
    std::fclose(f);
  }
  for (int id : {kReadDist, kReadAz, kReadZen, kErrT, kErrP, kAttempt}) SetDlgItemText(id, "");
  SetDlgItemText(kErrUnitT, "um");
  SetDlgItemText(kErrUnitP, "um");
  kindIndex_ = 1;
  const win::BOOL r = CProcedureDialog::OnInitDialog();  // units, then the start step
  SetDlgItemText(kLengthUnit, unitLabel());
  SetProgressRange(positions_.progressRange());
  return r;
}

// Ends the run as cancelled; message 0 shows no box. The end step goes out before EndDialog
// because End still writes to the dialog. Callers must return at once afterwards.
void CTacDlg::Fail(unsigned message) {
  if (message) ShowMessage(message);
  SendStep(kStepEnd);
  EndDialog(win::IDCANCEL);
}

void CTacDlg::Start() {
  Item(kContinue).SetEnabled(false);
  if (LoginStep(61254) != 0) return Fail(61253);
  GetReferenceAimPrms(work_.data());
  double u = 0, v = 0, t = 0;
  // A failed compensation read is not fatal: the slots in work_ keep what they held and the run
  // goes on, with a warning if error reporting is on.
  if (link_.ReadRetraceComp(&u, &v) == 0) {
    work_[51] = u;
    work_[52] = v;
  } else if (link_.reportErrors()) {
    vorn::ui::MessageBoxRes(m_hWnd, 61340, 61335, win::MB_OK | win::MB_ICONWARNING);
  }
  if (link_.ReadTempComp(&t) == 0) work_[53] = t;
  else if (link_.reportErrors()) vorn::ui::MessageBoxRes(m_hWnd, 61341, 61335, win::MB_OK | win::MB_ICONWARNING);
  // The stage is set first because step 0 only homes; Home then posts whatever stage_ holds.
  stage_ = 1;
  PostStep(kStepNext, 0);
}

// Nominal angles are in degrees and distances in metres. A distance of 6 appears as 6000 in
// millimetres or 236 in inches.
void CTacDlg::ShowNominal(const TacNominal& n) {
  SetDlgItemText(kNominalAz, std::to_string(static_cast<int>(n[1])));
  SetDlgItemText(kNominalZen, std::to_string(static_cast<int>(n[2])));
  SetDlgItemText(kNominalDist, fmt("%2.0f", n[0] * display_));
}

void CTacDlg::ShowStage(int s) {
  win::CAxControl picture = Item(kPicture);
  if (s == 0) {
    ShowInstruction(61210);
    ShowBanner(kLight, kNavy, 61206);
    picture.SetPicture(kPictureHome);
    for (int id : {kNominalDist, kNominalAz, kNominalZen, kReadDist, kReadAz, kReadZen}) SetDlgItemText(id, "");
    return;
  }
  if (s >= 1 && s <= 4) {
    static const unsigned kPictures[4] = {kPictureHor, kPictureHorFar, kPictureLow, kPictureHigh};
    picture.SetPicture(kPictures[s - 1]);
    // The index can lie outside the list, as kindIndex_ is 1-based and runs one past the end when
    // a kind is finished. The nominal fields are then left as they are.
    const auto& list = positions_.list[static_cast<size_t>(kindOfStage(s))];
    if (kindIndex_ >= 1 && kindIndex_ <= static_cast<int>(list.size()))
      ShowNominal(list[static_cast<size_t>(kindIndex_ - 1)]);
  } else if (s == 5 || s == 6) {
    picture.SetPicture(s == 5 ? kPictureMirror1 : kPictureMirror2);
    ShowInstruction(61209);
    ShowBanner(kLight, kNavy, 61207);
  }
}

void CTacDlg::Next(int s) {
  ShowStage(s);
  if (s == 0) return SendStep(kStepHome);
  // A mirror stage does no guiding. Tracking is switched off and the run waits for the Continue
  // button, whose click posts the measure step; mirrorMode_ tells that step how to aim and which
  // units to use.
  if (s == 5 || s == 6) {
    link_.Servo("NOTRACK");
    link_.WaitComplete();
    Item(kContinue).SetEnabled(true);
    Item(kContinue).SetFocus();
    mirrorMode_ = 1;
    return;
  }
  mirrorMode_ = 0;
  StartGuiding();
}

// The timed measurement must be running before polling starts, since GuidePoll takes an idle
// tracker for a failure. Clearing the samples and the unsteady flag gives each position a fresh
// stability check and a fresh 30 second limit.
void CTacDlg::StartGuiding() {
  StopPolling();
  link_.SetMeasureCount(10);
  link_.SetMeasureArg1(-1);
  link_.MeasureTimed(0.2);
  samples_.clear();
  firstUnsteady_ = true;
  StartPolling(100, [this] { return GuidePoll(); }, nullptr);
}

void CTacDlg::StopTracker() {
  // The timer goes before the abort: a poll that found the aborted tracker idle would end the
  // whole run.
  KillTimer(kPollTimer);
  DisarmGuard();
  link_.Abort();
  link_.WaitComplete();
  link_.PrepareTracker(31);
}

// One poll while guiding: true stops the polling (the next step has been posted).
bool CTacDlg::GuidePoll() {
  // A lost target is checked before an idle tracker because it is recoverable: the run homes and
  // returns to the same position. A tracker that is idle while still on target ends the run.
  if (link_.GetStatusBit(kStatusOnTarget) == 0) {
    StopTracker();
    PostStep(kStepBeamLost);
    return true;
  }
  if (link_.IsIdle()) {
    StopTracker();
    ShowMessage(61271);
    SendStep(kStepEnd);
    EndDialog(win::IDCANCEL);
    return true;
  }
  if (stage_ < 1 || stage_ > 4) return false;
  const auto& list = positions_.list[static_cast<size_t>(kindOfStage(stage_))];
  if (kindIndex_ < 1 || kindIndex_ > static_cast<int>(list.size())) return false;
  const TacNominal& nominal = list[static_cast<size_t>(kindIndex_ - 1)];
  // Several records may have queued up since the last poll, so all that were waiting are worked
  // through. The readouts show the newest one handled.
  for (int waiting = link_.DataCount(); waiting > 0; --waiting) {
    PARM_VALUE rec[4];
    if (link_.GetMeasurement(rec) != 0 || rec[0].id == 0) {
      StopTracker();
      PostStep(kStepBeamLost);
      return true;
    }
    double r[3] = {ParmDouble(rec[0]), ParmDouble(rec[1]), ParmDouble(rec[2])};
    // The trip through Cartesian coordinates puts the angles into the one form CartToSphere gives,
    // so they can be compared with the nominal ones.
    SphereToCart(r);
    CartToSphere(r);
    const double d = r[0], az = r[1] * 180.0 / M_PI, zen = r[2] * 180.0 / M_PI;
    double dAz = std::fabs(az - nominal[1]);
    // Takes the short way round the circle. A reading of 178 against a nominal of -178 differs by
    // 356, which becomes 4 and passes the 5 degree limit.
    if (dAz > 180.0) dAz = 360.0 - dAz;
    const bool azIn = dAz < 5.0, zenIn = std::fabs(zen - nominal[2]) < 5.0;
    const double dd = d - nominal[0];
    const bool dIn = std::fabs(dd) < 0.2;
    Item(kReadAz).SetBackColor(azIn ? kGreen : kRed);
    Item(kReadZen).SetBackColor(zenIn ? kGreen : kRed);
    // Distance has three colours: green within 0.2 m, yellow when the target is too far out, red
    // when it is too near.
    Item(kReadDist).SetBackColor(dIn ? kGreen : dd > 0 ? kYellow : kRed);
    SetDlgItemText(kReadAz, std::to_string(static_cast<int>(az)));
    SetDlgItemText(kReadZen, std::to_string(static_cast<int>(zen)));
    SetDlgItemText(kReadDist, fmt("%2.0lf", d * display_));
    if (!(azIn && zenIn && dIn)) {
      ShowInstruction(kindIndex_ == 1 ? 61211 : 61212);
      ShowBanner(kLight, kNavy, kindIndex_ == 1 ? 61213 : 61214);
      continue;
    }
    ShowInstruction(61235);
    ShowBanner(kInfoBack, kInfoFore, 61235);
    // A sample is distance times azimuth in radians, an arc length in metres, so movement is
    // judged as a length: 0.00001 rad at 6 m counts as 60 um.
    if (d > 0.3 && d < 5e10 && samples_.size() < 100) samples_.push_back(d * r[1]);
    if (static_cast<int>(samples_.size()) <= stableSamples_) continue;
    int still = 0;
    // Sixteen samples are on hand here. Samples 1 to 14 are compared with sample 1, which
    // trivially matches itself; sample 0 is left out.
    for (int i = 1; i < stableSamples_; ++i) {
      const double diff = std::fabs(samples_[static_cast<size_t>(i)] - samples_[1]);
      if (diff < stableTol_) {
        ++still;
      } else if (diff < 0.001) {
        if (firstUnsteady_) {
          firstUnsteady_ = false;
          unsteadySince_ = win::time();
        } else if (win::time() - unsteadySince_ > 30) {
          StopTracker();
          CStabilityPromptDlg prompt(this);
          if (prompt.DoModal() == win::IDOK) {
            PostStep(kStepNext, static_cast<win::WPARAM>(stage_));
          } else {
            SendStep(kStepEnd);
            EndDialog(win::IDCANCEL);
          }
          return true;
        }
      }
    }
    // With 15 samples configured this asks for more than 13, so all 14 compared samples must be
    // within tolerance.
    if (still > stableSamples_ - 2) {
      StopTracker();
      lastDistance_ = d;
      PostStep(kStepMeasure);
      return true;
    }
    // An unsteady batch is dropped whole; the next decision needs 16 new samples.
    samples_.clear();
  }
  return false;
}

void CTacDlg::Home() {
  ShowInstruction(61210);
  ShowBanner(kLight, kNavy, 61206);
  // Coming from a mirror stage, the tracker is prepared again for the ordinary target before
  // homing.
  if (mirrorMode_) {
    mirrorMode_ = 0;
    link_.PrepareTracker(31);
  }
  if (link_.GetStatusBit(kStatusTracking) == 0) {
    link_.Servo("TRACK");
    link_.Servo("ON");
  }
  // Repeats until the tracker reports the target. The ways out without it are a failed homing call
  // or a pending tracker error, both of which end the run.
  do {
    link_.Abort();
    link_.WaitComplete();
    link_.PrepareTracker(31);
    if (link_.HomeFront() != 0) return Fail(61342);
    if (link_.GetStatusBit(kStatusOnTarget) == 0) {
      ShowInstruction(61210);
      ShowBanner(kLight, kNavy, 61206);
      if (link_.GetLastError() != 0) {
        link_.ReportError();
        return Fail(61269);
      }
    }
  } while (link_.GetStatusBit(kStatusOnTarget) == 0);
  win::Sleep(1000);
  if (link_.HomeFront() != 0) return Fail(61342);
  // After a failed mirror measurement the run falls back to the kind measured just before it:
  // stage 5 to horizontal, stage 6 to low. Measure has already moved the indices back to match.
  if (stage_ == 5) stage_ = 1;
  if (stage_ == 6) stage_ = 3;
  // Complete sets stage 10 to home the tracker without starting another step.
  if (stage_ != 10) PostStep(kStepNext, static_cast<win::WPARAM>(stage_));
}

// stage_ and kindIndex_ are left alone, so homing leads back to the position that was being guided
// to.
void CTacDlg::BeamLost() {
  StopAll();
  link_.PrepareTracker(31);
  ShowStage(0);
  PostStep(kStepHome);
}

void CTacDlg::Measure() {
  for (;;) {
    // Results: 0 stored, 3 failed, 4 measure again, 5 stop the run.
    const int r = MeasurePosition();
    if (r == 0) return Advance();
    if (r == 5) {
      SendStep(kStepEnd);
      EndDialog(win::IDCANCEL);
      return;
    }
    if (r == 4) {
      if (mirrorMode_) continue;  // the mirror is measured again at once
      PostStep(kStepNext, static_cast<win::WPARAM>(stage_));  // guided to the same position again
      return;
    }
    // Failed: home, then the same position again (after a mirror stage, the kind's last one).
    if (mirrorMode_) {
      StopAll();
      // Advance left kindIndex_ one past the list. With four horizontal positions it is 5 in stage
      // 5; it returns to 4, and positionIndex_ with it, so the new reading overwrites that
      // position's slot.
      --kindIndex_;
      --positionIndex_;
    }
    win::MessageBeep(win::MB_ICONEXCLAMATION);
    SendStep(kStepNext, 0);
    return;
  }
}

// Turns the tracker to its other face and finds the target again at the given distance. The flip
// and the search each get a guard period of their own; the search repeats until the target is
// reported or the guard expires. Returns 0 when on target, 1 otherwise.
int CTacDlg::FlipAndAcquire(double distance) {
  timedOut_ = 0;
  ArmGuard();
  link_.Backsight();
  link_.WaitComplete();
  win::Sleep(200);
  if (guardExpired()) return 1;
  DisarmGuard();
  ArmGuard();
  for (;;) {
    if (link_.FindRetro() != 0 || link_.WaitComplete() != 0 || link_.SetRange(distance) != 0 ||
        link_.WaitComplete() != 0) {
      DisarmGuard();
      return 1;
    }
    if (guardExpired()) return 1;
    if (link_.WaitForStatus(kStatusOnTarget) == 0) break;
    if (guardExpired()) return 1;
  }
  DisarmGuard();
  return 0;
}

bool CTacDlg::ReadRaw(std::array<double, 3>& out) {
  ShowInstruction(61256);
  ShowBanner(kGrey, kNavy, 61215);
  link_.MeasureOnceRaw();
  ShowInstruction(61215);
  const int status = link_.WaitComplete();
  PARM_VALUE rec[4];
  // The record is fetched even when the wait failed, and both results are then judged together. On
  // failure out stays unchanged and the tracker is stopped.
  const int got = link_.GetMeasurement(rec);
  if (status != 0 || got != 0 || rec[0].id == 0) {
    ShowMessage(61332);
    timedOut_ = 1;
    StopAll();
    return false;
  }
  out = {ParmDouble(rec[0]), FoldAngle(ParmDouble(rec[1])), FoldAngle(ParmDouble(rec[2]))};
  return true;
}

// Measures front, back and front again, and accepts the position when both front readings agree.
// Nothing is stored unless 0 is returned.
int CTacDlg::MeasurePosition() {
  timedOut_ = 0;
  if (static_cast<size_t>(positionIndex_) >= front_.size()) {
    front_.resize(static_cast<size_t>(positionIndex_) + 1);
    back_.resize(static_cast<size_t>(positionIndex_) + 1);
  }
  if (mirrorMode_) {
    // positionIndex_ already points to the mirror's own slot, so the one before it is the last
    // target position. The tracker is aimed there to find the mirror.
    const TacFront& k = front_[static_cast<size_t>(positionIndex_ - 1)];
    link_.SetTarget("MIRROR");
    link_.WaitComplete();
    link_.Servo("TRACK");
    link_.WaitComplete();
    link_.MoveTo(k[0], k[1], k[2]);
    link_.WaitComplete();
    ArmGuard();
    link_.FindRetro();
    link_.WaitComplete();
    link_.SetRange(k[0]);
    link_.WaitComplete();
    if (guardExpired()) return 3;
    DisarmGuard();
  }
  // Target errors are angle times distance, in micrometres; mirror errors stay pure angles, in
  // arcseconds. A difference of 0.00001 rad is 60 um at 6 m, or about 2.06 arcsec on a mirror.
  const double factor = mirrorMode_ ? kRadToArcSec : 1e6;
  const char* label = mirrorMode_ ? "arcsec." : "um";
  SetDlgItemText(kErrUnitT, label);
  SetDlgItemText(kErrUnitP, label);
  const double repeatTolerance = repeatTolSMR_ * factor;
  ShowInstruction(61234);
  ShowBanner(kGrey, kNavy, 61215);
  std::array<double, 3> f0, b, f1;
  if (!ReadRaw(f0)) return 3;
  for (attempt_ = 1;; ++attempt_) {
    ShowInstruction(61204);
    ShowBanner(kGrey, kNavy, 61205);
    if (FlipAndAcquire(f0[0]) != 0) return 3;
    if (!ReadRaw(b)) return 3;
    // The faces must agree in distance to 1 mm here and 2 mm below. A larger gap counts as a
    // failed measurement, not as a poor repeat, so the run homes.
    if (std::fabs(b[0] - f0[0]) > 0.001) return 3;
    ShowInstruction(61218);
    ShowBanner(kGrey, kNavy, 61217);
    if (FlipAndAcquire(f0[0]) != 0) return 3;
    if (!ReadRaw(f1)) return 3;
    if (std::fabs(b[0] - f1[0]) > 0.002) return 3;
    double dT = std::fabs(f1[1] - f0[1]) * factor, dP = std::fabs(f1[2] - f0[2]) * factor;
    if (!mirrorMode_) {
      dT *= f0[0];
      dP *= f0[0];
    }
    double tolA = repeatTolerance, tolB = repeatTolerance;
    // The tolerance depends on the stage: 25 um becomes 40 for the far positions and 20 for low
    // and high. Mirrors use their own limit in arcseconds.
    if (stage_ == 2) tolA = tolB = repeatTolerance * 1.6;
    if (stage_ == 3 || stage_ == 4) tolA = tolB = repeatTolerance * 0.8;
    if (mirrorMode_) tolA = tolB = repeatTolSMM_;
    SetDlgItemText(kErrT, fmt("%5.1lf", dT));
    SetDlgItemText(kErrP, fmt("%5.1lf", dP));
    Item(kErrT).SetForeColor(dT > tolA ? kRed : kDarkGreen);
    Item(kErrP).SetForeColor(dP > tolB ? kRed : kDarkGreen);
    SetDlgItemText(kAttempt, std::to_string(attempt_));
    if (dT <= tolA && dP <= tolB) break;
    // The last front reading opens the next attempt, so a retry needs two more flips but no new
    // first reading.
    f0 = f1;
    if (attempt_ >= kMaxAttempts) {
      if (QuestionBoxRes(m_hWnd, 61468, win::MB_YESNO | win::MB_ICONQUESTION) == win::IDYES) return 4;
      return 5;
    }
  }
  // Store: the mean of both front readings, and the back reading in its own face.
  TacFront& fr = front_[static_cast<size_t>(positionIndex_)];
  // The fourth element marks a mirror reading; AppendTacRaw and the target list rely on it.
  fr = {(f0[0] + f1[0]) / 2, (f0[1] + f1[1]) / 2, (f0[2] + f1[2]) / 2, mirrorMode_ ? 1.0 : 0.0};
  double bk[3] = {b[0], b[1], b[2]};
  double fn[3] = {fr[0], fr[1], fr[2]};
  SphereToCart(fn);
  CartToSphere(fn);
  fr = {fn[0], fn[1], fn[2], fr[3]};
  SphereToCart(bk);
  CartToSphere(bk);
  // Turns the normalised direction into back-face angles: half a turn in azimuth and a negated
  // zenith. Azimuth 0.5 and zenith 1.2 become about -2.64 and -1.2. AppendTacRaw reverses exactly
  // this.
  bk[1] += bk[1] > 0 ? -M_PI : M_PI;
  bk[2] = -bk[2];
  back_[static_cast<size_t>(positionIndex_)] = {bk[0], bk[1], bk[2]};
  AppendTacRaw();
  win::MessageBeep(win::MB_ICONEXCLAMATION);
  return 0;
}

void CTacDlg::AppendTacRaw() {
  const TacFront& fr = front_[static_cast<size_t>(positionIndex_)];
  const TacBack& bk = back_[static_cast<size_t>(positionIndex_)];
  double f[3] = {fr[0], fr[1], fr[2]};
  double b[3] = {bk[0], bk[1] + M_PI, -bk[2]};
  SphereToCart(f);
  CartToSphere(f);
  SphereToCart(b);
  CartToSphere(b);
  // Both faces are converted with the parameters in work_ before they are compared, but the group
  // written to the file holds the stored, unconverted readings.
  TargetFromMach(f, work_.data());
  TargetFromMach(b, work_.data());
  double dT = f[1] - b[1], dP = f[2] - b[2];
  // Keeps the difference within half a turn when the faces fall on either side of the seam: 3.1
  // against -3.1 gives 6.2, which becomes about -0.083.
  if (dT > M_PI) dT -= 2 * M_PI;
  if (dT < -M_PI) dT += 2 * M_PI;
  if (fr[3] == 0.0) {
    dT *= f[0];
    dP *= f[0];
  }
  const double error = std::sqrt(dT * dT + dP * dP) * display_;
  const double front[3] = {fr[0], fr[1], fr[2]}, back[3] = {bk[0], bk[1], bk[2]};
  if (!WriteTacRawGroup(kTacRawFile, fr[3] != 0.0, front, back, error)) ShowMessage(61272);
}

void CTacDlg::Advance() {
  SetProgress(positionIndex_);
  ++positionIndex_;
  int next = stage_;
  bool home = false;
  const int horCount = positions_.count(kKindHor), farCount = positions_.count(kKindHorFar),
            lowCount = positions_.count(kKindLow), highCount = positions_.count(kKindHigh);
  // Part 1 runs stages 1 and 3. The other parts run 1, 5, 2 if far points are wanted, 3, 6 and 4,
  // with homing after each mirror stage.
  switch (stage_) {
    case 1:
      ++kindIndex_;
      if (kindIndex_ > horCount) {
        if (part_ == 1) {
          kindIndex_ = 1;
          next = 3;
        } else {
          // kindIndex_ is deliberately left past the end here; Measure counts it back if the
          // mirror measurement fails, and stage 5 resets it on success.
          next = 5;
        }
      }
      break;
    case 2:
      if (++kindIndex_ > farCount) {
        kindIndex_ = 1;
        next = 3;
      }
      break;
    case 3:
      if (++kindIndex_ > lowCount) {
        if (part_ == 1) return Complete();
        next = 6;
      }
      break;
    case 4:
      if (++kindIndex_ > highCount) return Complete();
      break;
    case 5:
      kindIndex_ = 1;
      next = positions_.measFarPoint && farCount > 0 ? 2 : 3;
      home = true;
      break;
    case 6:
      kindIndex_ = 1;
      next = highCount > 0 ? 4 : 0;
      home = true;
      if (next == 0) return Complete();
      break;
    default:
      return;
  }
  stage_ = next;
  // stage_ must be set before this, because step 0 only homes and Home then continues with stage_.
  PostStep(kStepNext, home ? 0 : static_cast<win::WPARAM>(stage_));
}

void CTacDlg::Complete() {
  stage_ = 10;
  ShowStage(0);
  SendStep(kStepHome);
  ShowInstruction(61230);
  ShowBanner(kGrey, kNavy, 61231);
  if (mode_ == 5) racDone_ = 0;
  // A failed evaluation ends the run: nothing is offered as new parameters.
  if (TacCompute(work_.data(), racDone_, part_) != 0) return Fail(61253);
  computed_ = true;
  // Runs after TacCompute, so it works from the raw file with work_ as the evaluation left it. A
  // failure to write is reported but does not end the run.
  if (!WriteBacksightErrors(kBksErrFile, kTacRawFile, work_.data(), metric_)) ShowMessage(61253);
  const AfterTacFn& after = AfterTacSeam();
  const int itIncluded = mode_ != 5 ? 1 : 0;
  continueWithPart2_ = (after ? after(this, work_.data(), itIncluded, part_, metric_)
                              : RunItAfterTac(this, work_.data(), itIncluded, part_, metric_)) == win::IDOK;
  ShowInstructionText("");
  SetDlgItemText(kBanner, "");
  if (!continueWithPart2_) {
    SendStep(kStepEnd);
    EndDialog(win::IDOK);
    return;
  }
  // An IDOK from the follow-up carries on with part 2 in the same dialog. The tracker is logged
  // out and in again, the parameters are reloaded into work_, and the raw file is not emptied, so
  // later groups join the earlier ones.
  StopAll();
  link_.Logout();
  link_.WaitComplete();
  part_ = 2;
  if (SetUp(2) != 0) {
    SendStep(kStepEnd);
    EndDialog(win::IDCANCEL);
    return;
  }
  if (link_.Login(gTrackerAddress.c_str()) != 0) return Fail(61270);
  if (link_.GetLastError() != 0) return Fail(61269);
  GetReferenceAimPrms(work_.data());
  SetProgressRange(positions_.progressRange());
  SetProgress(0);
  kindIndex_ = 1;
  stage_ = 1;
  PostStep(kStepNext, 0);
}

void CTacDlg::End() {
  // The end step can be sent from several places; the flag, set before the work begins, lets the
  // closing steps run once.
  if (ended_) return;
  ended_ = true;
  ShowInstruction(61257);
  EndStep(61258, 61283);
}

void CTacDlg::ShowTargetList() {
  // The tables are passed by value, so the list shows a snapshot of the run.
  CTargetListDlg list(positionIndex_, front_, back_, this);
  list.DoModal();
}

// ---------------------------------------------------------------------------------------------
// CTargetListDlg

CTargetListDlg::CTargetListDlg(int count, std::vector<TacFront> front, std::vector<TacBack> back, win::CWnd* parent)
    : CDialog(102, parent), count_(count), front_(std::move(front)), back_(std::move(back)) {}

win::BOOL CTargetListDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  win::CAxGrid g = Grid(1022);
  // Positions measured so far: those below the running number.
  const int n = std::clamp(count_ - 1, 0, static_cast<int>(std::min(front_.size(), back_.size())) - 1);
  g.SetCols(5);
  // One heading row plus two rows per position, front above back.
  g.SetRows(1 + 2 * std::max(n, 0));
  g.SetFixedRows(1);
  static const int kWidths[5] = {600, 1000, 1600, 1600, 1600};
  static const char* const kHeads[5] = {"num", "  Type", "         dist", "          az", "          el"};
  for (int c = 0; c < 5; ++c) {
    g.SetColWidth(c, kWidths[c]);
    g.SetTextMatrix(0, c, kHeads[c]);
  }
  for (int i = 1; i <= n; ++i) {
    const TacFront& f = front_[static_cast<size_t>(i)];
    const TacBack& b = back_[static_cast<size_t>(i)];
    // Position 3 takes rows 5 and 6. Values appear as stored, in metres and radians, not in the
    // display unit.
    const int row = 2 * i - 1;
    g.SetTextMatrix(row, 0, std::to_string(i));
    g.SetTextMatrix(row, 1, f[3] != 0.0 ? " SMM" : " SMR");
    for (int c = 0; c < 3; ++c) {
      g.SetTextMatrix(row, 2 + c, fmt("%15.7lf", f[static_cast<size_t>(c)]));
      g.SetTextMatrix(row + 1, 2 + c, fmt("%15.7lf", b[static_cast<size_t>(c)]));
    }
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// CStabilityPromptDlg

CStabilityPromptDlg::CStabilityPromptDlg(win::CWnd* parent) : CDialog(198, parent) {
  OnEvent(1090, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(win::IDOK); });
  // Stopping needs a confirmation; any answer but Yes leaves the prompt open. GuidePoll ends the
  // run on IDCANCEL and guides again on IDOK.
  OnEvent(1028, win::DISPID_CLICK, [this](const win::AxEvent&) {
    if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO | win::MB_ICONQUESTION) ==
        win::IDYES)
      EndDialog(win::IDCANCEL);
  });
}

}  // namespace vorn::qtune
