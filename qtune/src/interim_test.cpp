// The pointing interim test dialog.
#include "vorn/qtune/interim_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/it_result.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tac_dialog.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

using namespace itid;

// Guides an operator through aiming at a list of positions, measures each in front and back face,
// and turns the face disagreement into an error length compared with a tolerance. Control moves by
// steps: Show displays a target, StartTracking polls TrackTick until the beam is steady,
// MeasurePoint measures, and AdvancePoint picks the next position. A lost beam or a failed
// measurement goes through Home and back to the same position. The steps share state_ (1, 3 and 4
// select the hor, low and high lists, 9 is free aiming), index_ and the result counters. Lengths
// are in metres and angles in radians until they are displayed.
constexpr double kRadToArcSec = 57.29577951308232 * 3600.0;
constexpr win::COLORREF kRed = 0x0000FF, kYellow = 0x00FFFF, kLiveGreen = 0x80FF80, kDarkGreen = 0x408000,
                        kBlack = 0x000000;
constexpr unsigned kPictureHome = 144, kPictureHor = 200, kPictureLow = 148, kPictureHigh = 149;
constexpr double kFaceDistance = 0.002;

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Brings an angle difference into the range -pi to pi, so that two sightings on either side of the
// cut compare as close. Azimuths 3.14 and -3.14 differ by 6.28, which becomes about -0.0032.
double wrap(double a) {
  while (a > M_PI) a -= 2 * M_PI;
  while (a < -M_PI) a += 2 * M_PI;
  return a;
}

// The round trip through Cartesian coordinates gives one direction one pair of angles, whichever
// face it was read in. MeasurePoint needs this before it subtracts back face angles from front
// face ones.
std::array<double, 3> normalised(const std::array<double, 3>& p) {
  double q[3] = {p[0], p[1], p[2]};
  SphereToCart(q);
  CartToSphere(q);
  return {q[0], q[1], q[2]};
}

const char* unitHeader(int metric) {
  return metric ? "Dist(mm) AZ(deg) EL(deg) dT(arcsec) dP(arcsec) Tol(mm)  Error(mm)\n"
                : "Dist(in) AZ(deg) EL(deg) dT(arcsec) dP(arcsec) Tol(in)  Error(in)\n";
}

// The date and the time of the result files' first line.
std::string dateLine() {
  // The clock is read once for both strings, so the date and the time cannot fall on different
  // sides of midnight.
  const std::time_t now = win::time();
  std::tm tm{};
  localtime_r(&now, &tm);
  char d[16], t[16];
  std::strftime(d, sizeof d, "%m/%d/%y", &tm);
  std::strftime(t, sizeof t, "%H:%M:%S", &tm);
  return std::string(d) + "  " + t + "\n";
}

// Lives as long as the program, so the warning about the sample count appears once even when the
// dialog is opened again.
bool stableSamplesCutShown = false;

}  // namespace

ItLists ReadItLists(int verticalMount, int userPositions) {
  ItLists l;
  // The built-in positions are distance in metres, azimuth and elevation in degrees. They apply
  // when the default test is switched on and no user positions are requested. AdvancePoint repeats
  // this condition, so the two must stay in step.
  if (CalInt(calkey::kDefaultIT) != 0 && userPositions == 0) {
    if (verticalMount) {
      l.hor = {{6, -90, 90}, {6, 0, 90}, {6, 90, 90}};
      l.low = {{2, 0, 135}};
    } else {
      l.hor = {{6, 0, 40}, {6, 0, 70}, {6, 0, 100}};
      l.low = {{2, -45, 90}};
    }
    return l;
  }
  const std::string section = verticalMount ? "USER_IT" : "SIDE_USER_IT";
  auto read = [&](const char* kind, std::vector<ItNominal>& out) {
    std::array<ItNominal, kItMaxList> slot{};
    int count = 0;
    for (int k = 1; k <= kItMaxList; ++k) {
      std::istringstream in(CalPositionText(section, kind + std::to_string(k)));
      std::string a, b, c;
      if (!(in >> a >> b >> c)) continue;
      slot[static_cast<size_t>(k - 1)] = {std::atof(a.c_str()), std::atof(b.c_str()), std::atof(c.c_str())};
      ++count;
    }
    out.assign(slot.begin(), slot.begin() + count);
  };
  read("Hor", l.hor);
  read("Low", l.low);
  read("High", l.high);
  return l;
}

int ReadItMeasureNumber(win::HWND owner) {
  // MeasurePoint has room for three observations per position and compares the first two, so a
  // count other than 2 or 3 must not get past here.
  const int n = CalInt(calkey::kITMeasureNumber);
  if (n == 2 || n == 3) return n;
  win::MessageBox(owner,
                  "Invalid ITMeasureNumber detected.  Valid values are 2 or 3.  Resetting ITMeasureNumber to 2.",
                  "Qtune", win::MB_OK | win::MB_ICONWARNING);
  return 2;
}

// ---------------------------------------------------------------------------------------------

CInterimTestDlg::CInterimTestDlg(int followUp, win::CWnd* parent)
    : CProcedureDialog(150, kInstruction, kBanner, gTrackerLink, parent), followUp_(followUp) {
  stableTol_ = CalReal(calkey::kPointingStableTolerance);
  stableSamples_ = CalInt(calkey::kPointingStableSamples);
  userAllPoint_ = CalInt(calkey::kUserAllPoint);
  repeatTol_ = CalReal(calkey::kITRepeatTolerance);
  metric_ = CalInt(calkey::kMetricUnit) != 0 ? 1 : 0;
  // Factor from metres to the displayed unit: 6 m is shown as 6000 mm or about 236 inches.
  // Calculations and tolerances stay in metres.
  display_ = metric_ ? 1000.0 : 39.37007874015748;
  OnStep(kStepStart, [this](win::WPARAM) { Start(); });
  OnStep(kStepHome, [this](win::WPARAM) { Home(); });
  OnStep(kStepNext, [this](win::WPARAM w) { Show(static_cast<int>(w)); });
  OnStep(kStepBeamLost, [this](win::WPARAM) { Lost(); });
  OnStep(kStepMeasure, [this](win::WPARAM) { MeasurePoint(); });
  OnStep(kStepEnd, [this](win::WPARAM) { EndSession(); });
  OnStep(kStepAfterTest, [this](win::WPARAM) { AfterTest(); });
  // Tracking is stopped before the measuring step is posted, so TrackTick cannot act on the beam
  // while the observation is being prepared.
  OnClick(kMeasure, [this] {
    Stop();
    PostStep(kStepMeasure);
  });
  OnClick(kFinish, [this] { Finish(); });
  OnEvent(kBanner, win::DISPID_CLICK, [this](const win::AxEvent&) { Item(kFinish).SetFocus(); });
  OnEvent(kBanner, win::DISPID_DBLCLICK, [this](const win::AxEvent&) { Item(kFinish).SetFocus(); });
  IgnoreGridEvents(kGrid);
}

std::string CInterimTestDlg::fmtLen(const char* f, double metres) const { return fmt(f, metres * display_); }

void CInterimTestDlg::OnOK() {
  // The Enter key arrives here too. Home and MeasurePoint disable the Finish button while they
  // work, and this test keeps Enter from ending the test in that time.
  if (Item(kFinish).GetEnabled()) Finish();
}

void CInterimTestDlg::Cancel() {
  // The session must be closed before the dialog ends. EndSession remembers that it has run, so
  // several failing paths may call Cancel.
  SendStep(kStepEnd);
  EndDialog(win::IDCANCEL);
}

void CInterimTestDlg::ResetLabelColours() {
  for (int id : {kLabel1, kLabel2, kLabel3}) Item(id).SetForeColor(kBlack);
}

win::BOOL CInterimTestDlg::OnInitDialog() {
  n_ = ReadItMeasureNumber(m_hWnd);
  // TrackTick takes sample 1 as its reference and needs a count of at least 2. A setting of 0 or 1
  // becomes 2, and one at or above the maximum becomes the maximum less one.
  if (stableSamples_ < 2 || stableSamples_ >= kItMaxStableSamples) {
    const int cut = std::clamp(stableSamples_, 2, kItMaxStableSamples - 1);
    if (!stableSamplesCutShown) {
      stableSamplesCutShown = true;
      win::MessageBox(m_hWnd, ("StableSamples is out of range; " + std::to_string(cut) + " is used.").c_str(),
                      "Qtune", win::MB_OK | win::MB_ICONWARNING);
    }
    stableSamples_ = cut;
  }
  lists_ = ReadItLists(gVerticalMount, gUserPositions);
  // Without hor positions there is nothing to start with, so the dialog ends before the
  // CProcedureDialog initialisation runs.
  if (lists_.hor.empty()) {
    win::CDialog::OnInitDialog();
    vorn::ui::MessageBoxRes(m_hWnd, 61333, 61347, win::MB_OK | win::MB_ICONWARNING);
    EndDialog(win::IDCANCEL);
    return TRUE;
  }
  const std::string unit = metric_ ? "(mm)" : "(inch)";
  SetDlgItemText(kUnit1, unit);
  SetDlgItemText(kUnit2, unit);
  Item(kPicture).SetPicture(kPictureHome);
  win::CAxGrid g = Grid(kGrid);
  g.SetCols(5);
  g.SetRows(20);
  g.SetFixedRows(1);
  g.SetFixedCols(1);
  static const int kWidths[5] = {400, 760, 635, 635, 635};
  for (int c = 0; c < 5; ++c) g.SetColWidth(c, kWidths[c]);
  g.SetRowHeight(0, 500);
  g.SetTextMatrix(0, 0, "num");
  g.SetTextMatrix(0, 1, metric_ ? " Error\n(mm)" : " Error\n(inch)");
  g.SetTextMatrix(0, 2, metric_ ? " dist\n(mm)" : " dist\n(inch)");
  g.SetTextMatrix(0, 3, "  az\n(deg)");
  g.SetTextMatrix(0, 4, "  el\n(deg)");
  ResetLabelColours();
  // Positions are counted from 1; Show subtracts 1 when it reads the list.
  index_ = 1;
  return CProcedureDialog::OnInitDialog();
}

void CInterimTestDlg::Start() {
  if (LoginStep(61254) != 0) {
    ShowMessage(61253);
    return Cancel();
  }
  if (link_.GetLastError() != 0) {
    link_.ReportError();
    ShowMessage(61269);
    return Cancel();
  }
  // These parameters are kept for the whole test: CheckModelDifference and WritePointLines both
  // convert coordinates with them.
  GetReferenceAimPrms(ref_.data());
  // The error code overloads do not throw, so a missing earlier result file does not stop the
  // test. An existing one is kept under the old name before the new one is created.
  std::error_code ec;
  std::filesystem::remove(kItBksOldFile, ec);
  std::filesystem::rename(kItBksFile, kItBksOldFile, ec);
  const std::string date = dateLine();
  FILE* bks = std::fopen(kItBksFile, "w");
  // The raw file is opened only once the first file is open, so on failure the first is the only
  // one that can need closing.
  FILE* raw = bks ? std::fopen(kItRawWorkFile, "w") : nullptr;
  if (!bks || !raw) {
    if (bks) std::fclose(bks);
    ShowMessage(61336);
    return;  // idle
  }
  std::fprintf(bks, "%s%s \n%s%s\n", date.c_str(), "Interim Test Result:", unitHeader(metric_),
               std::string(66, '-').c_str());
  std::fprintf(raw, "%s%s \n%s%s\n", date.c_str(), "Interim Test Raw Data:",
               metric_ ? "Num         Dist(m)      AZ(radian)    EL(radian)   Err(mm)\n"
                       : "Num         Dist(m)      AZ(radian)    EL(radian)   Err(in)\n",
               std::string(60, '-').c_str());
  std::fclose(bks);
  std::fclose(raw);
  // With userAllPoint_ set the lists are passed over and the operator chooses the positions from
  // the start.
  state_ = userAllPoint_ ? 9 : 1;
  PostStep(kStepNext, 0);
}

// Runs twice after a start or a lost beam. With w equal to 0 it shows the home picture and sends
// the home step; Home then posts this step again with state_, and that second call shows the
// target and starts tracking.
void CInterimTestDlg::Show(int w) {
  const int s = w == 0 ? 0 : state_;
  // States 0 and 9 have no list. A null list or an index past its end leads to free aiming below,
  // so an empty list cannot be read.
  const std::vector<ItNominal>* list = s == 1 ? &lists_.hor : s == 3 ? &lists_.low : s == 4 ? &lists_.high : nullptr;
  bool free = false;
  if (s == 0) {
    Item(kPicture).SetPicture(kPictureHome);
    free = state_ == 9;
  } else if (list && index_ >= 1 && index_ <= static_cast<int>(list->size())) {
    Item(kPicture).SetPicture(s == 1 ? kPictureHor : s == 3 ? kPictureLow : kPictureHigh);
    target_ = (*list)[static_cast<size_t>(index_ - 1)];
  } else {
    state_ = 9;
    free = true;
    Item(kPicture).SetPicture(kPictureHor);
  }
  if (free || state_ == 9) {
    for (int id : {kTargetAz, kTargetEl, kTargetDist}) SetDlgItemText(id, "*");
  } else {
    SetDlgItemText(kTargetAz, std::to_string(static_cast<int>(target_[1])));
    SetDlgItemText(kTargetEl, std::to_string(static_cast<int>(target_[2])));
    SetDlgItemText(kTargetDist, fmtLen("%2.0f", target_[0]));
  }
  ResetLabelColours();
  if (w == 0) {
    Item(kMeasure).SetEnabled(false);
    SendStep(kStepHome);
    return;
  }
  if (measured_ >= kItMaxPositions) {
    // The test holds 50 positions: only Finish is left.
    Item(kMeasure).SetEnabled(false);
    Item(kFinish).SetEnabled(true);
    win::MessageBox(m_hWnd, "The interim test holds at most 50 positions; press Finish.", "Qtune",
                    win::MB_OK | win::MB_ICONWARNING);
    return;
  }
  // In free aiming the operator decides when to measure. With a listed target the button stays
  // disabled and TrackTick starts the measurement.
  if (state_ == 9) Item(kMeasure).SetEnabled(true);
  StartTracking();
}

void CInterimTestDlg::StartTracking() {
  KillTimer(kPollTimer);
  DisarmGuard();
  StopPolling();
  link_.SetMeasureCount(10);
  link_.SetMeasureArg1(-1);
  link_.MeasureTimed(0.4);
  // Filling and then clearing the vector leaves room for a whole window of samples, so TrackTick
  // can add them without a new allocation.
  samples_.assign(static_cast<size_t>(stableSamples_) + 1, 0.0);
  samples_.clear();
  firstSlow_ = true;
  StartPolling(500, [this] { return TrackTick(); }, nullptr);
}

void CInterimTestDlg::Stop() {
  StopPolling();
  KillTimer(kPollTimer);
  DisarmGuard();
  link_.StopAndPrepare();
}

// Repeats homing until the on-target bit is set. There is no limit on the attempts; a failed
// HomeFront or a link error ends the loop by cancelling the test.
void CInterimTestDlg::Home() {
  Item(kFinish).SetEnabled(false);
  Item(kMeasure).SetEnabled(false);
  for (int id : {kLiveAz, kLiveEl, kLiveDist, kTargetAz, kTargetEl, kTargetDist, kLastError}) SetDlgItemText(id, "");
  ShowInstruction(61210);
  ShowBanner(kLight, kNavy, 61206);
  for (;;) {
    link_.Abort();
    link_.WaitComplete();
    link_.PrepareTracker(31);
    if (link_.HomeFront() != 0) {
      ShowMessage(61342);
      return Cancel();
    }
    win::Sleep(2000);
    if (link_.GetStatusBit(kStatusOnTarget) != 0) break;
    ShowInstruction(61210);
    ShowBanner(kLight, kNavy, 61206);
    if (link_.GetLastError() != 0) {
      link_.ReportError();
      ShowMessage(61269);
      return Cancel();
    }
  }
  win::Sleep(1000);
  if (link_.HomeFront() != 0) {
    ShowMessage(61342);
    return Cancel();
  }
  // Finish also sends the home step. Posting the next position then would restart tracking while
  // the test is being closed.
  if (finishing_) return;
  Item(kFinish).SetEnabled(done_ > 0);
  Item(kMeasure).SetEnabled(false);
  PostStep(kStepNext, static_cast<win::WPARAM>(state_));
}

void CInterimTestDlg::Lost() {
  win::MessageBeep(win::MB_OK);
  Stop();
  // state_ and index_ are left alone, so after homing the operator is asked for the same position
  // again.
  PostStep(kStepNext, 0);
}

// One poll. Returning true means tracking has been stopped and another step or the end of the
// dialog is under way; false keeps the poll going. Queued records are drained so that the live
// values follow the beam.
bool CInterimTestDlg::TrackTick() {
  if (link_.GetStatusBit(kStatusOnTarget) == 0) {
    Stop();
    link_.Abort();
    PostStep(kStepBeamLost);
    return true;
  }
  // Tracking should keep the link busy until it is stopped here, so an idle link is treated as a
  // failure and cancels the test.
  if (link_.IsIdle()) {
    Stop();
    ShowMessage(61271);
    Cancel();
    return true;
  }
  while (link_.DataCount() != 0) {
    PARM_VALUE rec[4];
    if (link_.GetMeasurement(rec) != 0 || rec[0].id == 0) {
      Stop();
      link_.Abort();
      PostStep(kStepBeamLost);
      return true;
    }
    double r[3] = {ParmDouble(rec[0]), ParmDouble(rec[1]), ParmDouble(rec[2])};
    SphereToCart(r);
    CartToSphere(r);
    const double d = r[0], az = r[1] * 180.0 / M_PI, el = r[2] * 180.0 / M_PI;
    SetDlgItemText(kLiveAz, std::to_string(static_cast<int>(az)));
    SetDlgItemText(kLiveEl, std::to_string(static_cast<int>(el)));
    SetDlgItemText(kLiveDist, fmtLen("%2.0f", d));
    // Free aiming has no target to compare with, so one record is shown per poll and measuring
    // waits for the Measure button.
    if (state_ == 9) {
      for (int id : {kLiveAz, kLiveEl, kLiveDist}) Item(id).SetBackColor(kLiveGreen);
      ShowInstruction(61232);
      ShowBanner(kLight, kNavy, 61213);
      lastDistance_ = d;
      return false;
    }
    double dAz = std::fabs(az - target_[1]);
    // Takes the shorter way round the circle: azimuths 179 and -179 differ by 358 degrees, which
    // becomes 2 and lies within the 5 degree window.
    if (dAz > 180.0) dAz = 360.0 - dAz;
    const bool azIn = dAz < 5.0, elIn = std::fabs(el - target_[2]) < 5.0;
    const double dd = d - target_[0];
    const bool dIn = std::fabs(dd) < 0.2;
    Item(kLiveAz).SetBackColor(azIn ? kLiveGreen : kRed);
    Item(kLiveEl).SetBackColor(elIn ? kLiveGreen : kRed);
    // The colour tells the operator which way to move: with a 6 m target, 6.5 m is yellow for too
    // far and 5.5 m is red for too near.
    Item(kLiveDist).SetBackColor(dIn ? kLiveGreen : dd > 0 ? kYellow : kRed);
    if (!(azIn && elIn && dIn)) {
      ShowInstruction(index_ == 1 ? 61211 : 61212);
      ShowBanner(kLight, kNavy, index_ == 1 ? 61213 : 61214);
      continue;
    }
    ShowInstruction(61235);
    ShowBanner(kGrey, kNavy, 61235);
    // The sample is distance times azimuth in radians, an arc length in metres. This lets one
    // length tolerance serve near and far targets.
    if (d > 0.3 && d < 5e10) samples_.push_back(d * r[1]);
    if (static_cast<int>(samples_.size()) <= stableSamples_) continue;
    int steady = 0;
    // Compares the samples with sample 1; the first one collected is left out. With a count of 5
    // the window fills at six samples, and samples 1 to 4 must all lie within the tolerance.
    for (int k = 1; k < stableSamples_; ++k) {
      const double diff = std::fabs(samples_[static_cast<size_t>(k)] - samples_[1]);
      if (diff < stableTol_) {
        ++steady;
      } else if (diff < 0.001) {
        if (firstSlow_) {
          firstSlow_ = false;
          slowStart_ = win::time();
        } else {
          slowNow_ = win::time();
          if (slowNow_ - slowStart_ > 30) {
            // Polling stops before the modal prompt, whose message loop could otherwise let
            // further ticks in.
            Stop();
            CStabilityPromptDlg prompt(this);
            if (prompt.DoModal() == win::IDOK) PostStep(kStepNext, static_cast<win::WPARAM>(state_));
            else Cancel();
            return true;
          }
        }
      }
    }
    if (steady > stableSamples_ - 2) {
      Stop();
      lastDistance_ = d;
      PostStep(kStepMeasure);
      return true;
    }
    // A window that was not steady is dropped whole, so the next decision rests on new samples.
    samples_.clear();
  }
  return false;
}

// Raises a flag and nothing more. FlipFace and MeasurePoint look at it after their blocking calls
// and then give up the position.
void CInterimTestDlg::OnGuardExpired() { abort_ = true; }

// Leaves the observation in out as the link delivered it, with angles not yet normalised. On
// failure it also sets abort_ and stops tracking, so the caller has only to abandon the position.
bool CInterimTestDlg::MeasureObservation(std::array<double, 3>& out) {
  ShowInstruction(61256);
  ShowBanner(kGrey, kNavy, 61215);
  link_.MeasureOnce();
  ShowInstruction(61215);
  link_.WaitComplete();
  PARM_VALUE rec[4];
  if (link_.GetMeasurement(rec) != 0 || rec[0].id == 0) {
    ShowMessage(61332);
    abort_ = true;
    Stop();
    return false;
  }
  out = {ParmDouble(rec[0]), ParmDouble(rec[1]), ParmDouble(rec[2])};
  if (gQtuneSettings.mithCheck && link_.IsUsingTcuModel() != 0) CheckModelDifference();
  return true;
}

void CInterimTestDlg::CheckModelDifference() {
  double raw[3], corrected[3];
  if (link_.ReadObservationPair(raw, corrected) != 0) return;
  // The raw observation is converted with ref_ before the comparison, while the corrected one is
  // used as read. The distance between them is in metres, so 0.000025 is reported as 25.000
  // micrometers. The operator is warned, but the measurement itself is not changed.
  TargetFromMach(raw, ref_.data());
  SphereToCart(raw);
  SphereToCart(corrected);
  const double dist = std::hypot(raw[0] - corrected[0], raw[1] - corrected[1], raw[2] - corrected[2]);
  if (dist > gQtuneSettings.mithThreshold) {
    const std::string text =
        "Qtune has detected a model difference of " + fmt("%.3f", dist * 1e6) + " micrometers.";
    win::MessageBox(m_hWnd, text.c_str(), "Qtune", win::MB_OK | win::MB_ICONWARNING);
  }
}

// Turns to the other face and finds the target again, using the given distance as the range. The
// turn and the search each get their own guard period. MeasurePoint calls this twice per
// observation, so each one ends in the face it began in.
bool CInterimTestDlg::FlipFace(double distance) {
  ArmGuard();
  link_.Backsight();
  link_.WaitComplete();
  win::Sleep(200);
  DisarmGuard();
  if (abort_) return false;
  ArmGuard();
  for (;;) {
    // The steps run in order and the first nonzero result skips the rest, so the range is not set
    // unless the search succeeded.
    if (link_.FindRetro() != 0 || link_.WaitComplete() != 0 || link_.SetRange(distance) != 0 ||
        link_.WaitComplete() != 0 || link_.WaitForStatus(kStatusOnTarget) != 0 || abort_) {
      DisarmGuard();
      return false;
    }
    if (link_.GetStatusBit(kStatusOnTarget) != 0) break;
  }
  DisarmGuard();
  return true;
}

void CInterimTestDlg::ShowPair(int firstRow, int i, const std::array<double, 3>& fs, double err, double tol) {
  SetDlgItemText(kLastError, fmt("%5.4lf", err * display_));
  Item(kLastError).SetForeColor(err < tol ? kDarkGreen : kRed);
  win::CAxGrid g = Grid(kGrid);
  // Each position owns n_ observation rows and one average row below the header. With n_ of 2, the
  // first observation of the second position is in row 4 and carries number 3.
  const int row = firstRow * (n_ + 1) + i + 1;
  // Rows are added ahead of need, leaving room for the average row. With 20 rows and n_ of 2,
  // writing row 17 enlarges the grid to 23.
  if (row + n_ + 1 >= g.GetRows()) g.SetRows(row + 2 * n_ + 2);
  g.SetTextMatrix(row, 0, FormatInt(firstRow * n_ + i + 1));
  g.SetTextMatrix(row, 1, FormatReal(err * display_, 4));
  g.SetTextMatrix(row, 2, FormatReal(fs[0] * display_, 0));
  g.SetTextMatrix(row, 3, FormatReal(fs[1] * 180.0 / M_PI, 0));
  g.SetTextMatrix(row, 4, FormatReal(fs[2] * 180.0 / M_PI, 0));
  if (gQtuneSettings.colorGrid) g.SetCellBackColor(row, 1, err < tol ? kDarkGreen : kRed);
}

void CInterimTestDlg::BlankRows(int firstRow) {
  win::CAxGrid g = Grid(kGrid);
  // Clears the observation rows and the average row together: rows 4 to 6 for the second position
  // when n_ is 2.
  for (int r = firstRow * (n_ + 1) + 1; r <= firstRow * (n_ + 1) + n_ + 1 && r < g.GetRows(); ++r)
    for (int c = 0; c < 5; ++c) g.SetTextMatrix(r, c, "");
}

// Measures one position as n_ pairs of front and back sightings, followed by a closing front
// sighting. Nothing is stored or written to the files until the whole set is accepted, so a failed
// attempt leaves only grid rows to clear.
void CInterimTestDlg::MeasurePoint() {
  Item(kMeasure).SetEnabled(false);
  if (measured_ >= kItMaxPositions) return Show(state_);
  Item(kFinish).SetEnabled(false);
  ShowInstruction(61256);
  ShowBanner(kGrey, kNavy, 61215);
  // Chooses the block of grid rows. In free aiming it moves on by one unless nothing has been
  // measured yet, and a failure moves it back so the next attempt reuses the block. Listed
  // positions take it straight from done_.
  if (state_ == 9) {
    if (done_ > 0 || measured_ > 0) ++firstRow_;
  } else {
    firstRow_ = done_;
  }
  abort_ = false;
  std::array<std::array<double, 3>, 3> fs{}, bs{};
  std::array<double, 3> err{};
  double sum = 0, tol = 0;
  auto fail = [this] {
    if (state_ == 9 && firstRow_ > 0) {
      BlankRows(firstRow_);
      --firstRow_;
    } else {
      BlankRows(firstRow_);
    }
    win::MessageBeep(win::MB_ICONWARNING);
    // Step 0 goes through home to the same position, since the counters have not been advanced.
    SendStep(kStepNext, 0);
  };
  for (bool again = true; again;) {
    again = false;
    sum = 0;
    for (int i = 0; i < n_; ++i) {
      ResetLabelColours();
      auto& f = fs[static_cast<size_t>(i)];
      auto& b = bs[static_cast<size_t>(i)];
      if (!MeasureObservation(f) || abort_) return fail();
      ShowInstruction(61204);
      ShowBanner(kGrey, kNavy, 61205);
      if (!FlipFace(fs[0][0])) return fail();
      if (!MeasureObservation(b) || abort_) return fail();
      // Both faces must see the target at the same range. A difference of more than 2 mm from the
      // first front sighting rejects the position.
      if (std::fabs(b[0] - fs[0][0]) > kFaceDistance) return fail();
      ShowInstruction(61218);
      ShowBanner(kGrey, kNavy, 61217);
      if (!FlipFace(fs[0][0])) return fail();
      f = normalised(f);
      b = normalised(b);
      const double dT = wrap(f[1] - b[1]), dP = f[2] - b[2];
      // The combined angle difference times the distance gives a length across the beam.
      // Differences of 10 microradians in both angles at 6 m give about 0.085 mm.
      err[static_cast<size_t>(i)] = std::sqrt(dT * dT + dP * dP) * f[0];
      tol = TransverseTolerance(f[0]);
      ShowPair(firstRow_, i, f, err[static_cast<size_t>(i)], tol);
      sum += err[static_cast<size_t>(i)];
      // If the first two errors disagree, the older is discarded, the newer takes its place and
      // the second observation is repeated. With a tolerance of 0.05 mm, errors of 0.10 and 0.16
      // keep 0.16 as the first. The sum restarts from that value, so the average covers just the
      // pairs kept.
      if (i == 1 && std::fabs(err[0] - err[1]) > repeatTol_) {
        fs[0] = fs[1];
        bs[0] = bs[1];
        err[0] = err[1];
        sum = err[0];
        ShowPair(firstRow_, 0, fs[0], err[0], tol);
        win::CAxGrid g = Grid(kGrid);
        const int row1 = firstRow_ * (n_ + 1) + 2;
        for (int c = 0; c < 5; ++c) g.SetTextMatrix(row1, c, "");
        i = 0;  // the loop goes on with i = 1
      }
    }
    std::array<double, 3> last{};
    if (!MeasureObservation(last) || abort_) return fail();
    // The closing front sighting shows whether the target is still at the range where the set
    // began.
    if (std::fabs(last[0] - fs[0][0]) > kFaceDistance) return fail();
    // With three observations the third must also agree with the second, within one and a half
    // times the tolerance; otherwise the whole set is measured again.
    if (n_ == 3 && std::fabs(err[2] - err[1]) > 1.5 * repeatTol_) {
      BlankRows(firstRow_);
      again = true;
    }
  }
  const double average = sum / n_;
  tol = TransverseTolerance(fs[0][0]);
  ItPosition p;
  p.front = fs[0];
  // The stored position pairs the first front sighting with the last back sighting, while the
  // average covers all n_ pairs.
  p.back = bs[static_cast<size_t>(n_ - 1)];
  p.average = average;
  const int k = static_cast<int>(results_.size());
  results_.push_back(p);
  WritePointLines(k, n_, fs.data(), bs.data(), err.data());
  win::CAxGrid g = Grid(kGrid);
  const int aveRow = firstRow_ * (n_ + 1) + n_ + 1;
  if (aveRow >= g.GetRows()) g.SetRows(aveRow + 1);
  g.SetTextMatrix(aveRow, 0, "ave.");
  g.SetTextMatrix(aveRow, 1, FormatReal(average * display_, 4));
  if (gQtuneSettings.colorGrid) g.SetCellBackColor(aveRow, 1, average < tol ? kDarkGreen : kRed);
  // One position above its tolerance fails the whole test; a later good position does not restore
  // the result.
  if (average > tol) passed_ = false;
  Item(kFinish).SetEnabled(true);
  win::MessageBeep(win::MB_ICONWARNING);
  ++measured_;
  AdvancePoint();
}

void CInterimTestDlg::WritePointLines(int k, int n, const std::array<double, 3>* fs, const std::array<double, 3>* bs,
                                      const double* err) {
  // The files are opened for appending and closed again for each position, so finished positions
  // are on disk if the test ends early. If one cannot be opened, the other still receives its
  // lines.
  FILE* bks = std::fopen(kItBksFile, "a");
  FILE* raw = std::fopen(kItRawWorkFile, "a");
  if (!bks || !raw) ShowMessage(61268);
  for (int i = 0; i < n; ++i) {
    const auto& f = fs[i];
    const auto& b = bs[i];
    const double dT = wrap(f[1] - b[1]), dP = f[2] - b[2];
    if (bks)
      std::fprintf(bks, "%5.0f%8.0f%8.0f%11.1f%11.1f%11.5f%10.5f\n", f[0] * display_, f[1] * 180.0 / M_PI,
                   f[2] * 180.0 / M_PI, std::fabs(dT) * kRadToArcSec, std::fabs(dP) * kRadToArcSec,
                   TransverseTolerance(f[0]) * display_, err[i] * display_);
    if (raw) {
      double mf[3] = {f[0], f[1], f[2]};
      // The back sighting is written as azimuth plus pi and elevation negated: 0.5 and 1.2 become
      // about 3.6416 and -1.2 before the conversion with ref_.
      double mb[3] = {b[0], b[1] + M_PI, -b[2]};
      MachFromTarget(mf, ref_.data());
      MachFromTarget(mb, ref_.data());
      std::fprintf(raw, "%2d  %15.8f%15.8f%15.8f\n", k, mf[0], mf[1], mf[2]);
      std::fprintf(raw, "    %15.8f%15.8f%15.8f%10.5f\n", mb[0], mb[1], mb[2], err[i] * display_);
    }
  }
  if (bks) std::fclose(bks);
  if (raw) std::fclose(raw);
}

// Runs after an accepted position. With the built-in lists, three hor positions and one low
// position are followed by state 9, where the operator may add more.
void CInterimTestDlg::AdvancePoint() {
  ++done_;
  const bool builtIn = CalInt(calkey::kDefaultIT) != 0 && gUserPositions == 0;
  const int hor = static_cast<int>(lists_.hor.size()), low = static_cast<int>(lists_.low.size()),
            high = static_cast<int>(lists_.high.size());
  switch (state_) {
    case 1:
      if (index_ < hor) {
        ++index_;
      } else {
        index_ = 1;
        state_ = 3;
      }
      if (low == 0) state_ = 9;
      break;
    case 3:
      if (index_ < low) {
        ++index_;
      } else if (builtIn) {
        state_ = 9;
      } else {
        index_ = 1;
        state_ = 4;
      }
      if (high == 0) state_ = 9;
      break;
    case 4:
      if (index_ < high) ++index_;
      else state_ = 9;
      break;
    default:
      state_ = 9;
  }
  PostStep(kStepNext, static_cast<win::WPARAM>(state_));
}

void CInterimTestDlg::Finish() {
  if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO | win::MB_ICONQUESTION) !=
      win::IDYES) {
    // Tracking has not been stopped at this point, so answering no lets the test carry on where it
    // was.
    finishing_ = false;
    return;
  }
  // Must be set before the home step is sent, because Home reads it to decide whether to post
  // another position.
  finishing_ = true;
  Item(kFinish).SetEnabled(false);
  Item(kMeasure).SetEnabled(true);
  win::MessageBeep(win::MB_OK);
  Stop();
  SendStep(kStepHome);
  // The previous raw result is replaced only if at least one position was completed; otherwise it
  // stays and the session simply closes.
  if (done_ > 0) {
    std::error_code ec;
    std::filesystem::remove(kItRawFile, ec);
    std::filesystem::rename(kItRawWorkFile, kItRawFile, ec);
    SendStep(kStepAfterTest);
  } else {
    SendStep(kStepEnd);
    EndDialog(win::IDOK);
  }
}

void CInterimTestDlg::EndSession() {
  // Cancel, Finish and AfterTest can all lead here, and the session must be closed only once.
  if (ended_) return;
  ended_ = true;
  ShowInstruction(61257);
  EndStep(61258, 61283);
  ShowInstructionText("");
  link_.CloseSession();
}

void CInterimTestDlg::AfterTest() {
  SendStep(kStepEnd);
  completed_ = true;
  EndDialog(win::IDOK);
}

// ---------------------------------------------------------------------------------------------

win::INT_PTR RunInterimTest(win::CWnd* parent, int followUp) {
  CInterimTestDlg dlg(followUp, parent);
  const win::INT_PTR r = dlg.DoModal();
  // Finishing without a single position also returns IDOK, so the return value cannot tell whether
  // there are results. The completed flag is set in AfterTest alone.
  if (!dlg.testCompleted()) return r;
  std::vector<ItPosition> results = dlg.results();
  CItResultDlg result(dlg.passed(), dlg.followUp(), dlg.metric(), results, parent);
  if (result.DoModal() != win::IDOK) return r;
  RunItFollowUp(parent, dlg.followUp());
  return r;
}

}  // namespace vorn::qtune
