// The R0 and axis-offset procedure, its alignment display and its target choice.
#include "vorn/qtune/r0_dialog.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/r0_result.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

// Leads an operator through laser tracker measurements of the R0 and axis offset sets, then shows
// the result dialog. CR0Dlg moves by steps: Home takes the reference distance, Phase starts a
// polled stream, the poll posts the reading step once the target is still, and Progress picks the
// next target, a closure check or the alignment display. A good closure moves on to another slot
// or to Results, while a lost beam leads back to Home. The readings table is indexed by target,
// slot and component (distance, then two angles in radians).
double gR0Readings[3][5][3] = {};
// Home stores its front home distance in element 0. ClosurePoll uses it to recognise a target back
// at home, and Closure subtracts the closing distance from it.
double gR0Pair[2] = {};
// Besides steering Progress and ShowMarks, this carries the outcome of the alignment display:
// Finish and Lost set it, and Display reads it after DoModal returns.
int gR0Phase = 0;
// The alignment reference point in the fitted frame, set by Progress when the third target is
// accepted. Tick needs it filled before the display opens, as it takes elements 1 and 2 as the
// horizontal and vertical goals.
double gR0Reference[3] = {};

namespace {

using namespace r0id;

constexpr double kDeg = 180.0 / M_PI;
constexpr win::COLORREF kLabelBack = 0xC0C0C0, kLabelFore = 0x800000, kRed = 0x0000FF, kOk = 0x408000;
constexpr win::COLORREF kBarNear = 0x80FF80, kBarFar = 0xFFFF, kScaleBack = 13630974;
constexpr unsigned kMarkWait = 137, kMarkCurrent = 162, kMarkDone = 136;
constexpr unsigned kRefWait = 138, kRefCurrent = 163, kRefDone = 140;
constexpr unsigned kOutsideBitmap = 164;

// fmod keeps the sign of its argument, so negative angles need the extra turn: -30 becomes 330 and
// 725 becomes 5.
double fold360(double deg) {
  deg = std::fmod(deg, 360.0);
  return deg < 0 ? deg + 360.0 : deg;
}

// A call can succeed and still deliver no measurement, so the first parameter must also carry a
// nonzero id before its values are used.
bool goodRecord(int status, const PARM_VALUE* rec) { return status == 0 && rec[0].id != 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

bool TcuVersionAtLeast(const std::string& text, int major, int minor) {
  // The parts are compared as integers, not as decimals, so "2.10" is at least 2.5. A bare "3"
  // counts as 3.0, and text without a leading number yields false, which makes Start take the
  // plain "SMR" branch.
  int ma = 0, mi = 0;
  const int n = std::sscanf(text.c_str(), "%d.%d", &ma, &mi);
  if (n < 1) return false;
  if (n < 2) mi = 0;
  return ma != major ? ma > major : mi >= minor;
}

double OutsideLimit(double x) {
  x = std::fabs(x);
  if (x <= 1.5) return 0.05;
  if (x <= 2.5) return 0.8;
  return 0.12;
}

// Writes the first two targets of slots 0 to 2, so the reference target and the higher slots do
// not reach the file. ReadR0Raw expects this same layout; change the two together.
bool WriteR0Raw(const char* path, const double table[3][5][3]) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  std::fputs("R0 Test:\n", f);
  std::fputs("point_num    dist\t\taz\t\tel\n", f);
  static const char* const kTitles[3] = {"Inside Frontsight:\n", "Inside Backsight:\n", "Outside:\n"};
  for (int s = 0; s < 3; ++s) {
    std::fputs(kTitles[s], f);
    for (int t = 0; t < 2; ++t) {
      std::fprintf(f, "Point%d:\t", t);
      for (int k = 0; k < 3; ++k) std::fprintf(f, "%.7f\t", table[t][s][k]);
      std::fputs("\n", f);
    }
  }
  const bool ok = std::ferror(f) == 0;
  // fclose stands first so that the file is closed even after a write error. Its own result counts
  // as well, because buffered data may fail only when it is flushed.
  return std::fclose(f) == 0 && ok;
}

bool ReadR0Raw(const char* path, double table[3][5][3]) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // The heading must match exactly, while the column line after it and the three set titles below
  // are read past without being compared.
  if (!std::getline(in, line) || line != "R0 Test:" || !std::getline(in, line)) return false;
  // Values are collected here first, so a short or malformed file returns false and leaves the
  // caller's table as it was.
  double got[2][3][3];
  for (int s = 0; s < 3; ++s) {
    if (!std::getline(in, line)) return false;
    for (int t = 0; t < 2; ++t) {
      if (!std::getline(in, line)) return false;
      std::istringstream ls(line);
      std::string name;
      ls >> name;
      if (name != "Point" + std::to_string(t) + ":") return false;
      for (int k = 0; k < 3; ++k)
        if (!(ls >> got[t][s][k])) return false;
    }
  }
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < 3; ++s)
      for (int k = 0; k < 3; ++k) table[t][s][k] = got[t][s][k];
  return true;
}

// Up to 10 the shift is proportional and reaches a third of the width at 10: with w 300, a value
// of 5 gives 50. Beyond 200 the bar is parked 5 pixels short of half the width, at 145 or -145.
// The cast drops the fraction toward zero, so both directions round alike.
int AlignmentBarShift(double value, int w) {
  const double s = value < 0 ? -1.0 : 1.0, a = std::fabs(value), wd = w;
  double shift;
  if (a > 200) shift = s * (wd / 2 - 5);
  else if (a > 10) shift = s * wd / 3 + (2 * wd / 3 - 13) * value / 180;
  else shift = (wd / 3) * value / 10;
  return static_cast<int>(shift);
}

// ---------------------------------------------------------------------------------------------
// CTargetChoiceDlg

CTargetChoiceDlg::CTargetChoiceDlg(win::CWnd* parent) : CDialog(IDD, parent) {
  // The codes 10 and 20 are what Start tests after DoModal: 10 selects "SMR_3_2", and 20 selects
  // "SMR_1_2" after a further question.
  OnEvent(1091, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(10); });
  OnEvent(1031, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(20); });
  OnEvent(1044, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(win::IDCANCEL); });
}

// ---------------------------------------------------------------------------------------------
// CAlignmentDisplayDlg

CAlignmentDisplayDlg::CAlignmentDisplayDlg(CTrackerLink& link, win::CWnd* parent) : CDialog(IDD, parent), link_(link) {
  OnTimer([this](win::UINT_PTR id) {
    if (id == kGuardTimer) Tick();
  });
  OnEvent(alignid::kDone, win::DISPID_CLICK, [this](const win::AxEvent&) { Finish(); });
}

win::BOOL CAlignmentDisplayDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  using namespace alignid;
  Item(kScaleH).SetBackColor(kBarNear);
  Item(kScaleV).SetBackColor(kBarNear);
  Item(kBarH).SetBackColor(kScaleBack);
  Item(kBarV).SetBackColor(kScaleBack);
  // The bar rectangles are taken once, before anything moves. MoveBar adds each shift to these
  // starting positions, so shifts do not pile up from tick to tick.
  scaleH_ = Item(kScaleH).GetRect();
  scaleV_ = Item(kScaleV).GetRect();
  barH_ = Item(kBarH).GetRect();
  barV_ = Item(kBarV).GetRect();
  // Whatever measurement was running is stopped and the count and argument are set before the
  // stream starts. The timer then drains the stream every 50 ms.
  link_.Abort();
  link_.SetMeasureCount(10);
  link_.SetMeasureArg1(-1);
  link_.MeasureTimed(0.3);
  SetTimer(kGuardTimer, 50);
  return TRUE;
}

// Aligned (still distances, or the button): the stream stops and the run goes on measuring.
void CAlignmentDisplayDlg::Finish() {
  KillTimer(kGuardTimer);
  link_.Abort();
  gR0Phase = kPhaseMeasure;
  EndDialog(win::IDOK);
}

// Leaving the phase at kPhaseDisplay tells CR0Dlg::Display that alignment was not reached, so it
// goes home and repeats the alignment slot.
void CAlignmentDisplayDlg::Lost() {
  KillTimer(kGuardTimer);
  link_.Abort();
  gR0Phase = kPhaseDisplay;
  EndDialog(win::IDCANCEL);
}

void CAlignmentDisplayDlg::MoveBar(int bar, int valueId, double value, bool vertical) {
  const win::RECT& scale = vertical ? scaleV_ : scaleH_;
  const win::RECT& start = vertical ? barV_ : barH_;
  const int w = scale.right - scale.left, shift = AlignmentBarShift(value, w);
  const int bw = start.right - start.left, bh = start.bottom - start.top;
  // Both scales are horizontal strips: each bar moves along its own scale.
  Item(bar).Move(start.left + shift, start.top, bw, bh);
  win::CAxControl b = Item(bar);
  b.SetBackColor(std::fabs(value) <= 10 ? kBarNear : kBarFar);
  char t[32];
  // Values from 100 upward lose their decimal: 123.4 is shown as 123, while 99.5 keeps its digit.
  std::snprintf(t, sizeof t, std::fabs(value) >= 100 ? "%.0f" : "%.1f", value);
  SetDlgItemText(valueId, t);
}

void CAlignmentDisplayDlg::Tick() {
  // The stream should keep the link busy while this dialog is open, so an idle link is treated as
  // a failure that ends the message loop as well as the dialog.
  if (link_.IsIdle()) {
    KillTimer(kGuardTimer);
    vorn::ui::MessageBoxRes(m_hWnd, 61271, 0, win::MB_OK);
    win::PostQuitMessage(1);
    EndDialog(win::IDCANCEL);
    return;
  }
  if (link_.GetStatusBit(kStatusOnTarget) == 0) return Lost();
  for (int waiting = link_.DataCount(); waiting > 0; --waiting) {
    PARM_VALUE rec[4];
    if (!goodRecord(link_.GetMeasurement(rec), rec)) {
      link_.Abort();
      vorn::ui::MessageBoxRes(m_hWnd, 61271, 0, win::MB_OK);
      return Lost();
    }
    const double d = ParmDouble(rec[0]), z = ParmDouble(rec[2]);
    // cos(pi/2 - z) equals sin(z), so this is the horizontal distance, and the next line gives the
    // height. The factor 1000 scales the offset: with d 5, z at 90 degrees and a goal of 5.004, h_
    // becomes 4.
    h_ = (gR0Reference[1] - d * std::cos(M_PI / 2 - z)) * 1000.0;
    v_ = (gR0Reference[2] - d * std::sin(M_PI / 2 - z)) * 1000.0;
    MoveBar(alignid::kBarH, alignid::kValueH, h_, false);
    MoveBar(alignid::kBarV, alignid::kValueV, v_, true);
    // Both offsets must lie within 10 and the distance must be plausible before a sample can count
    // toward the stillness test.
    if (std::fabs(h_) > 10 || std::fabs(v_) > 10 || !(d > 0 && d < 5e10)) continue;
    vorn::ui::SetDlgItemTextRes(m_hWnd, alignid::kMessage, 61313);
    if (d > 0.3) still_.push_back(d);
    // Fifty samples are compared with the first one, and a spread below 5e-6 finishes the dialog.
    // Otherwise the whole batch is dropped and a new one begins.
    if (still_.size() < 50) continue;
    bool still = true;
    for (double x : still_) still = still && std::fabs(x - still_[0]) < 5e-6;
    if (still) return Finish();
    still_.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// CR0Dlg

CR0Dlg::CR0Dlg(win::CWnd* parent) : CProcedureDialog(IDD, kInstruction, kStatus, gTrackerLink, parent) {
  OnStep(kStepStart, [this](win::WPARAM) { Start(); });
  OnStep(kStepHome, [this](win::WPARAM) { Home(); });
  OnStep(kStepBeamLost, [this](win::WPARAM) { BeamBroken(); });
  OnStep(kStepNext, [this](win::WPARAM p) { Phase(static_cast<int>(p)); });
  OnStep(kStepMeasure, [this](win::WPARAM) { TakeReading(); });
  OnStep(kStepClosure, [this](win::WPARAM) { Closure(); });
  OnStep(kStepDisplay, [this](win::WPARAM) { Display(); });
  OnStep(kStepEnd, [this](win::WPARAM) { End(); });
  OnClick(kContinue, [this] { Continue(); });
  OnClick(kRepeat, [] {});  // the repeat button has no state to follow
  OnEvent(kGrid, 5, [this](const win::AxEvent&) { Item(kContinue).SetFocus(); });
  OnEvent(kGrid, 6, [this](const win::AxEvent&) { Item(kContinue).SetFocus(); });
}

win::BOOL CR0Dlg::OnInitDialog() {
  for (int id : {kInstruction, kStatus}) {
    Item(id).SetBackColor(kLabelBack);
    Item(id).SetForeColor(kLabelFore);
  }
  SetDlgItemText(kFarLabel, "");
  Item(kOutsidePicture).SetVisible(false);
  ShowMarks();
  return CProcedureDialog::OnInitDialog();  // posts the start step
}

void CR0Dlg::OnCancel() {
  // Escape: at once, without a question; a running measurement is stopped so that the session
  // is left idle for whoever uses it next.
  StopPolling();
  link_.Abort();
  link_.WaitComplete();
  EndDialog(win::IDCANCEL);
}

// Closing is ignored while a login is in progress and otherwise needs a yes. Error reports are off
// during the abort and logout and come back on afterwards, because the link is the shared
// gTrackerLink and outlives this dialog.
void CR0Dlg::OnClose() {
  win::Sleep(1000);
  if (link_.loggingIn()) return;
  if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO) != win::IDYES) return;
  link_.setReportErrors(false);
  link_.Abort();
  link_.WaitComplete();
  link_.Logout();
  link_.setReportErrors(true);
  StopPolling();
  EndDialog(win::IDOK);
}

void CR0Dlg::ShowTexts(unsigned instruction, unsigned status) {
  ShowInstruction(instruction);
  vorn::ui::SetDlgItemTextRes(m_hWnd, kStatus, status);
}

void CR0Dlg::ShowMarks() {
  // Marks of the target being read (target_ during a reading phase), else all waiting.
  const bool reading = gR0Phase == kPhaseAlign || gR0Phase == kPhaseMeasure;
  for (int t = 0; t < 3; ++t) {
    const bool ref = t == 2;
    unsigned b = ref ? kRefWait : kMarkWait;
    if (reading && t < target_) b = ref ? kRefDone : kMarkDone;
    if (reading && t == target_) b = ref ? kRefCurrent : kMarkCurrent;
    Item(kMark1 + t).SetPicture(b);
  }
}

// endResult_ has to be set before the end step, since End passes it to EndDialog. A message of 0
// means the caller has already told the operator or needs no notice.
void CR0Dlg::Cancel(unsigned message) {
  if (message) vorn::ui::MessageBoxRes(m_hWnd, message, 0, win::MB_OK);
  endResult_ = win::IDCANCEL;
  SendStep(kStepEnd);
  EndDialog(win::IDCANCEL);
}

// Brings the tracker to rest before a new command: polling stops first so that no poll reads from
// the stream being aborted, and the wait lets the abort complete before the tracker is prepared
// again.
void CR0Dlg::StopActivity() {
  StopPolling();
  link_.Abort();
  link_.WaitComplete();
  link_.PrepareTracker(15);
}

void CR0Dlg::Start() {
  Item(kContinue).SetFocus();
  Item(kContinue).SetEnabled(false);
  closureTol_ = CalReal(calkey::kR0ClosureTolerance);
  // The setting is kept apart from the working value because Phase replaces the latter with 2e-5
  // for the reference target and restores it from here on every call.
  stableTolSetting_ = stableTol_ = CalReal(calkey::kR0StableTolerance);
  (void)CalInt(calkey::kR0StableSamples);  // the procedure always uses 25 stable samples
  // A failed login closes the dialog directly, whereas later failures go through Cancel and the
  // end step, which logs out and closes the session.
  if (LoginStep(61254) != 0) {
    vorn::ui::MessageBoxRes(m_hWnd, 61253, 0, win::MB_OK);
    EndDialog(win::IDCANCEL);
    return;
  }
  link_.PrepareTracker(15);
  if (link_.GetLastError() != 0) {
    link_.ReportError();
    return Cancel(61269);
  }
  char version[16] = {};
  if (link_.GetTcuVersion(version) != 0) {
    vorn::ui::MessageBoxRes(m_hWnd, 61348, 61335, win::MB_OK);
    return Cancel(0);
  }
  // kind_ stays 0 unless the "SMR_1_2" target is confirmed. Results passes it on to the result
  // dialog, where kind 1 leaves the axis offset unchanged.
  kind_ = 0;
  if (!TcuVersionAtLeast(version, 2, 5)) {
    link_.SetTarget("SMR");
  } else {
    int32_t p404 = 0;
    link_.ReadParm404(&p404);
    if (p404 == 0) {
      link_.SetTarget("SMR");
    } else {
      CTargetChoiceDlg choice(this);
      const win::INT_PTR r = choice.DoModal();
      if (r == 10) {
        link_.SetTarget("SMR_3_2");
      } else if (r == 20 && QuestionBoxRes(m_hWnd, 61350, win::MB_OKCANCEL) == win::IDOK) {
        link_.SetTarget("SMR_1_2");
        kind_ = 1;
      } else {
        return Cancel(0);
      }
    }
  }
  link_.WaitComplete();
  EnterAlignment();
}

void CR0Dlg::EnterAlignment() {
  // The phase is kPhaseHome just while the marks are drawn, so ShowMarks shows them as waiting.
  // The last line then sets the phase the procedure really continues in.
  gR0Phase = kPhaseHome;
  ShowMarks();
  Item(kContinue).SetEnabled(true);
  Item(kContinue).SetCaptionRes(61285);
  ShowTexts(61346, 61242);
  // Tracking is off while the operator gets ready. Continue turns it on again for kSlotAlign
  // before it sends the home step.
  link_.Servo("NOTRACK");
  link_.WaitComplete();
  confirm1_ = false;
  slot_ = kSlotAlign;
  gR0Phase = kPhaseAlign;
}

void CR0Dlg::Continue() {
  win::CAxControl button = Item(kContinue);
  // The caption doubles as the button's state. With text 61284 a press asks whether to stop; with
  // any other caption it resumes the waiting slot. The two strings must therefore stay different.
  if (button.GetCaption() == vorn::ui::LoadStr(61284)) {
    if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO) == win::IDYES) {
      SendStep(kStepEnd);
    }
    return;
  }
  if (slot_ == kSlotAlign) {
    link_.Servo("TRACK");
    link_.WaitComplete();
    button.SetCaptionRes(61284);
    SendStep(kStepHome);
  } else if (slot_ == kSlotOutside) {
    // The outside set takes two presses. The first hides the picture and turns tracking on; the
    // second sets confirm2_, which lets Phase read the targets, and goes home.
    if (!confirm1_) {
      confirm1_ = true;
      SetDlgItemText(kFarLabel, "");
      Item(kOutsidePicture).SetVisible(false);
      link_.Servo("TRACK");
      link_.WaitComplete();
      ShowTexts(61233, 61286);
      Item(kMark1).SetPicture(kMarkCurrent);
    } else {
      confirm2_ = true;
      button.SetCaptionRes(61284);
      SendStep(kStepHome);
    }
  }
}

// The wait must precede GetMeasurement so that the single measurement has completed. On a bad
// record the result is false and out is left untouched, which lets callers keep earlier values.
bool CR0Dlg::SingleReading(unsigned instruction, double out[3]) {
  link_.MeasureOnce();
  ShowInstruction(instruction);
  link_.WaitComplete();
  PARM_VALUE rec[4];
  if (!goodRecord(link_.GetMeasurement(rec), rec)) return false;
  out[0] = ParmDouble(rec[0]);
  out[1] = ParmDouble(rec[1]);
  out[2] = ParmDouble(rec[2]);
  return true;
}

bool CR0Dlg::ToBacksight() {
  ShowTexts(61204, 61205);
  link_.Backsight();
  link_.WaitComplete();
  return link_.WaitForStatus(kStatusOnTarget) == 0;
}

// Takes the home distance that the closure of this set is compared with, then posts the phase
// fitting the slot. Since each set starts here, a lost beam or a failed closure makes the set
// repeat from its first target, apart from the reference target kept below.
void CR0Dlg::Home() {
  ShowTexts(61210, 61206);
  for (int id : {kMark1, kMark2, kMark3}) Item(id).SetPicture(id == kMark3 ? kRefWait : kMarkWait);
  Item(kContinue).SetEnabled(false);
  for (;;) {
    link_.Abort();
    link_.WaitComplete();
    link_.PrepareTracker(15);
    if (link_.HomeFront() != 0) {
      vorn::ui::MessageBoxRes(m_hWnd, 61342, 0, win::MB_OK);
      return Cancel(0);
    }
    if (link_.GetStatusBit(kStatusOnTarget) == 0) {
      ShowTexts(61210, 61206);
      continue;
    }
    win::Sleep(1000);
    link_.HomeFront();
    double r[3];
    const bool good = SingleReading(61210, r);
    if (good) {
      // This becomes the start value for the closure: ClosurePoll accepts distances below it plus
      // 0.15, and Closure checks the difference.
      gR0Pair[0] = r[0];
      break;
    }
    if (link_.GetStatusBit(kStatusOnTarget) != 0) break;
    StopActivity();
    win::MessageBeep(win::MB_ICONEXCLAMATION);
  }
  // Undoes the red status label that BeamBroken left behind.
  if (beamBroken_) {
    for (int id : {kInstruction, kStatus}) {
      Item(id).SetBackColor(kLabelBack);
      Item(id).SetForeColor(kLabelFore);
    }
  }
  // A repeat of the alignment reference keeps target_ at 2, since targets 0 and 1 of that slot are
  // already stored. In other cases the set begins again at target 0.
  if (!(slot_ == kSlotAlign && target_ == 2)) target_ = 0;
  // The home distance above is taken in the front position, so the change to backsight comes after
  // it and before the targets are read.
  if (slot_ == kSlotInsideBack && !ToBacksight()) {
    StopActivity();
    win::MessageBeep(win::MB_ICONEXCLAMATION);
    SendStep(kStepNext, kPhaseHome);
    return;
  }
  const int phase = slot_ == kSlotAlign ? kPhaseAlign : kPhaseMeasure;
  Item(kContinue).SetEnabled(true);
  PostStep(kStepNext, static_cast<win::WPARAM>(phase));
}

// Both polls post this step when the on-target bit drops. It leaves slot_ alone, so Home resumes
// the interrupted set.
void CR0Dlg::BeamBroken() {
  StopActivity();
  ShowInstructionText("Beam is Broken!");
  Item(kStatus).SetBackColor(kRed);
  beamBroken_ = true;
  for (int id : {kMark1, kMark2, kMark3}) Item(id).SetPicture(id == kMark3 ? kRefWait : kMarkWait);
  PostStep(kStepHome);
}

// Both sample lists are emptied so that distances from the previous target cannot count toward the
// stillness of the next one.
void CR0Dlg::StartReadings(bool closure) {
  StopPolling();
  link_.SetMeasureCount(10);
  link_.SetMeasureArg1(-1);
  link_.MeasureTimed(0.1);
  readings_.clear();
  closure_.clear();
  if (closure) StartPolling(50, [this] { return ClosurePoll(); }, nullptr);
  else StartPolling(50, [this] { return ReadingPoll(); }, nullptr);
}

void CR0Dlg::Phase(int phase) {
  // Drops the tighter value a reference target may have left, so that closures and ordinary
  // targets use the configured tolerance.
  stableTol_ = stableTolSetting_;
  auto readTarget = [this] {
    if (target_ == 2) {
      ShowTexts(61277, 61276);
      stableTol_ = 2e-5;
    } else {
      ShowInstructionText(vorn::ui::LoadStr(61278) + " " + std::to_string(target_ + 1));
      SetDlgItemText(kStatus, vorn::ui::LoadStr(61279) + " " + std::to_string(target_ + 1));
    }
    ShowMarks();
    StartReadings(false);
  };
  switch (phase) {
    case kPhaseHome:
      ShowTexts(61210, 61206);
      PostStep(kStepHome);
      break;
    case kPhaseAlign:
      gR0Phase = kPhaseAlign;
      readTarget();
      break;
    case kPhaseMeasure:
      gR0Phase = kPhaseMeasure;
      // Before the first outside target the operator has to move the equipment, so nothing is
      // posted here and tracking is off. The procedure rests until Continue has set confirm2_.
      if (target_ == 0 && slot_ == kSlotOutside && !confirm2_) {
        link_.Servo("NOTRACK");
        link_.WaitComplete();
        Item(kOutsidePicture).SetVisible(true);
        Item(kOutsidePicture).SetPicture(kOutsideBitmap);
        SetDlgItemText(kFarLabel, "|-- >2 m--|");
        Item(kContinue).SetCaptionRes(61285);
        ShowTexts(61346, 61242);
        return;
      }
      readTarget();
      break;
    case kPhaseClosure:
      gR0Phase = kPhaseClosure;
      ShowMarks();
      ShowTexts(61280, 61206);
      StartReadings(true);
      break;
    case kPhaseDisplay:
      gR0Phase = kPhaseDisplay;
      PostStep(kStepDisplay);
      break;
    default:
      break;
  }
}

// One poll while a target is read: true stops the polling (the next step has been posted).
bool CR0Dlg::ReadingPoll() {
  if (link_.GetStatusBit(kStatusOnTarget) == 0) {
    KillTimer(kPollTimer);
    link_.Abort();
    PostStep(kStepBeamLost);
    return true;
  }
  // These come from target 0 of the same slot and matter when target_ is 1, where the second
  // target is recognised by its position relative to the first.
  const double d0 = gR0Readings[0][slot_][0], a0 = fold360(gR0Readings[0][slot_][1] * kDeg);
  for (int waiting = link_.DataCount(); waiting > 0; --waiting) {
    PARM_VALUE rec[4];
    if (!goodRecord(link_.GetMeasurement(rec), rec)) continue;
    const double d = ParmDouble(rec[0]);
    double a = fold360(ParmDouble(rec[1]) * kDeg), z = fold360(ParmDouble(rec[2]) * kDeg);
    if (target_ == 0 || target_ == 2) {
      // Mirrors the angles into 0 to 180 so that either side of the tracker passes the same test:
      // 270 becomes 90, and 340 becomes 20. Target 1 keeps its full angle because it is compared
      // with a0.
      if (a > 180) a = 360 - a;
      if (z > 180) z = 360 - z;
    }
    const bool inside = slot_ == kSlotAlign || slot_ == kSlotInsideFront || slot_ == kSlotInsideBack;
    const bool outside = slot_ == kSlotOutside || slot_ == 3;
    bool counts = false;
    // The first inside target must lie within 30 degrees of 90 in both angles.
    if (inside && target_ == 0 && d > 0.3 && a > 60 && a < 120 && z > 60 && z < 120) counts = true;
    // The second inside target must lie roughly opposite the first: with a0 at 90, an angle of 265
    // differs by 175 and counts, while 200 differs by 110 and does not. This keeps the first
    // target from being read twice.
    if (inside && target_ == 1 && d > 0.3 && std::fabs(a - a0) > 140 && std::fabs(a - a0) < 220) counts = true;
    if (slot_ == kSlotAlign && target_ == 2 && d > 0.3 && a > -30 && a < 30 && z > 60 && z < 120) counts = true;
    if (outside && target_ == 0 && d > 0.3) counts = true;
    // Outside, the second target is told apart by distance: with d0 at 3, it counts below 2.5 or
    // above 3.5.
    if (outside && target_ == 1 && (d < d0 - 0.5 || d > d0 + 0.5)) counts = true;
    if (!counts || !(d > 0.3 && d < 5e10)) continue;
    readings_.push_back(d);
    if (readings_.size() < static_cast<size_t>(kStableSamples + 1)) continue;
    bool still = true;
    // The oldest sample just fills the list; later ones are compared with sample 1. A failed test
    // discards the whole batch, so stillness must hold over a fresh run of samples.
    for (int i = 1; i < kStableSamples; ++i)
      still = still && std::fabs(readings_[static_cast<size_t>(i)] - readings_[1]) < stableTol_;
    if (still) {
      KillTimer(kPollTimer);
      link_.Abort();
      link_.WaitComplete();
      link_.PrepareTracker(15);
      PostStep(kStepMeasure);
      return true;
    }
    readings_.clear();
  }
  return false;
}

// Waits for the target to come back to the home position. The upper bound rejects distances still
// far out: with a home distance of 0.2, samples from 0.35 upward are ignored.
bool CR0Dlg::ClosurePoll() {
  if (link_.GetStatusBit(kStatusOnTarget) == 0) {
    KillTimer(kPollTimer);
    link_.Abort();
    PostStep(kStepBeamLost);
    return true;
  }
  for (int waiting = link_.DataCount(); waiting > 0; --waiting) {
    PARM_VALUE rec[4];
    if (!goodRecord(link_.GetMeasurement(rec), rec)) continue;
    const double d = ParmDouble(rec[0]);
    if (!(d < gR0Pair[0] + 0.15 && d > 0 && d < 5e10)) continue;
    closure_.push_back(d);
    if (closure_.size() < 16) continue;
    bool still = true;
    for (size_t i = 1; i < 15; ++i) still = still && std::fabs(closure_[i] - closure_[1]) < stableTol_;
    if (still) {
      KillTimer(kPollTimer);
      link_.Abort();
      link_.WaitComplete();
      link_.PrepareTracker(15);
      PostStep(kStepClosure);
      return true;
    }
    closure_.clear();
  }
  return false;
}

void CR0Dlg::TakeReading() {
  link_.Abort();
  // The beam may have been lost between the last poll and this step, so the bit is checked again
  // before a measurement is started.
  if (link_.GetStatusBit(kStatusOnTarget) == 0) return PostStep(kStepBeamLost);
  ShowTexts(61234, 61215);
  Item(kContinue).SetEnabled(false);
  double r[3];
  if (SingleReading(61216, r)) {
    for (int k = 0; k < 3; ++k) gR0Readings[target_][slot_][k] = r[k];
  } else if (link_.GetStatusBit(kStatusOnTarget) == 0) {
    StopActivity();
    win::MessageBeep(win::MB_ICONEXCLAMATION);
    SendStep(kStepNext, kPhaseHome);
    return;
  }
  Item(kContinue).SetEnabled(true);
  Progress();
}

// Fits a frame through two targets of a slot plus a third point and leaves the tracker's position
// in tracker_. Without a reference, target 1 is entered twice to fill the third row. q receives
// the third point as it stands after the fit.
bool CR0Dlg::Geometry(int slot, bool withReference, double q[3]) {
  double pts[3][3];
  for (int k = 0; k < 3; ++k) {
    pts[0][k] = gR0Readings[0][slot][k];
    pts[1][k] = gR0Readings[1][slot][k];
    pts[2][k] = gR0Readings[withReference ? 2 : 1][slot][k];
  }
  FitFrameFromThree(pts, tracker_);
  if (q)
    for (int k = 0; k < 3; ++k) q[k] = pts[2][k];
  return true;
}

// Decides what follows a stored reading. target_ is raised first, so it now counts the readings
// taken: after the second one it is 2, and the set's geometry can be tested.
void CR0Dlg::Progress() {
  win::MessageBeep(win::MB_ICONEXCLAMATION);
  int phase = gR0Phase;
  ++target_;
  if (phase == kPhaseAlign) {
    if (target_ == 2) {
      Geometry(kSlotAlign, false, nullptr);
      if (std::fabs(tracker_[1]) <= kAlignLimit && std::fabs(tracker_[2]) <= kAlignLimit) {
        // The tracker already stands within kAlignLimit of the line, so the alignment readings
        // serve as the inside front set and the procedure goes straight to its closure.
        for (int t = 0; t < 2; ++t)
          for (int k = 0; k < 3; ++k) gR0Readings[t][kSlotInsideFront][k] = gR0Readings[t][kSlotAlign][k];
        target_ = 0;
        slot_ = kSlotInsideFront;
        phase = kPhaseClosure;
      }
    } else if (target_ == 3) {
      double q[3];
      Geometry(kSlotAlign, true, q);
      const double dy = std::fabs(q[1] - tracker_[1]);
      // The reference must lie nearly square to the line: an x offset of 0.05 over a y offset of 1
      // passes, but 0.1 does not. The zero test comes first to avoid dividing by it. On failure
      // just the reference is read again.
      if (dy == 0 || std::fabs(q[0] - tracker_[0]) / dy > 0.08) {
        vorn::ui::MessageBoxRes(m_hWnd, 61281, 0, win::MB_OK);
        target_ = 2;
        gR0Phase = kPhaseAlign;
        slot_ = kSlotAlign;
        SendStep(kStepHome);
        return;
      }
      for (int k = 0; k < 3; ++k) gR0Reference[k] = q[k];
      KillTimer(kPollTimer);
      PostStep(kStepNext, kPhaseDisplay);
      return;
    }
  } else if (phase == kPhaseMeasure && target_ == 2) {
    if (slot_ == kSlotInsideBack) {
      target_ = 0;
      phase = kPhaseClosure;
    } else if (slot_ == kSlotInsideFront) {
      Geometry(kSlotInsideFront, false, nullptr);
      // An inside front set out of limits returns to the alignment slot at target 2, so the
      // reference point is read next.
      if (std::fabs(tracker_[1]) > kAlignLimit || std::fabs(tracker_[2]) > kAlignLimit) {
        slot_ = kSlotAlign;
        target_ = 2;
        phase = kPhaseAlign;
      } else {
        target_ = 0;
        phase = kPhaseClosure;
      }
    } else if (slot_ == kSlotOutside) {
      Geometry(kSlotOutside, false, nullptr);
      outsideLimit_ = OutsideLimit(tracker_[0]);
      target_ = 0;
      if (std::fabs(tracker_[1]) <= outsideLimit_ && std::fabs(tracker_[2]) <= outsideLimit_) {
        phase = kPhaseClosure;
      } else {
        Item(kContinue).SetCaptionRes(61285);
        ShowTexts(61233, 61282);
        // No step is posted here, so the procedure rests until the operator presses Continue.
        return;
      }
    }
  }
  PostStep(kStepNext, static_cast<win::WPARAM>(phase));
}

void CR0Dlg::Closure() {
  StopActivity();
  if (link_.GetStatusBit(kStatusOnTarget) == 0) return PostStep(kStepBeamLost);
  ShowTexts(61236, 61237);
  Item(kContinue).SetEnabled(false);
  double r[3];
  if (!SingleReading(61280, r)) {
    StopActivity();
    win::MessageBeep(win::MB_ICONEXCLAMATION);
    // With the target still held, the set is measured again as after a closure out of tolerance.
    SendStep(kStepNext, kPhaseHome);
    return;
  }
  const double diff = gR0Pair[0] - r[0];
  char t[32];
  std::snprintf(t, sizeof t, "%.6f ", diff);
  SetDlgItemText(kDifference, t);
  // Out of tolerance, slot_ stays as it is and the home phase is posted, so the same set is
  // measured again from target 0.
  if (std::fabs(diff) > closureTol_) {
    Item(kDifference).SetForeColor(kRed);
    ShowInstruction(61238);
    win::Sleep(2000);
    PostStep(kStepNext, kPhaseHome);
    return;
  }
  Item(kDifference).SetForeColor(kOk);
  ShowInstruction(61239);
  win::Sleep(2000);
  // With resultFlag_ 1 a run ends after the outside set; with 0 it goes from outside through
  // alignment to inside back and ends there. Flipping the flag makes the next run go the other way
  // round.
  if ((resultFlag_ == 1 && slot_ == kSlotOutside) || (resultFlag_ == 0 && slot_ == kSlotInsideBack)) {
    resultFlag_ ^= 1;
    return Results();
  }
  if (resultFlag_ == 0 && slot_ == kSlotOutside) return EnterAlignment();
  // Relies on the slot constants being consecutive: inside front is followed by inside back, and
  // that by outside.
  ++slot_;
  gR0Phase = kPhaseMeasure;
  PostStep(kStepNext, kPhaseHome);
  Item(kContinue).SetEnabled(true);
  win::MessageBeep(win::MB_ICONEXCLAMATION);
}

void CR0Dlg::Results() {
  if (link_.GetStatusBit(kStatusBackSight) == 0 && !ToBacksight()) {
    StopActivity();
    win::MessageBeep(win::MB_ICONEXCLAMATION);
  }
  ShowTexts(61240, 61231);
  if (!WriteR0Raw(kR0RawFile, gR0Readings)) vorn::ui::MessageBoxRes(m_hWnd, 61272, 0, win::MB_OK);
  {
    CR0ResultDlg result(kind_, this);
    result.DoModal();
  }
  ShowInstructionText("");
  SetDlgItemText(kStatus, "");
  // Any answer but yes ends the procedure. After yes, the flipped flag picks the first set, and
  // the session is logged out and in again before Home.
  if (QuestionBoxRes(m_hWnd, 61287, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) {
    SendStep(kStepEnd);
    return;
  }
  if (resultFlag_ == 1) {
    slot_ = kSlotInsideFront;
    confirm2_ = false;
  } else {
    slot_ = kSlotOutside;
    confirm1_ = false;  // the outside set is read again without waiting for Continue
  }
  beamBroken_ = false;
  gR0Phase = kPhaseMeasure;
  link_.Logout();
  link_.WaitComplete();
  if (link_.Login(gTrackerAddress.c_str()) != 0) {
    vorn::ui::MessageBoxRes(m_hWnd, 61253, 0, win::MB_OK);
    EndDialog(win::IDCANCEL);
    return;
  }
  link_.PrepareTracker(15);
  if (link_.GetLastError() != 0) return Cancel(61269);
  link_.SetTarget(kind_ == 1 ? "SMR_1_2" : "SMR_3_2");
  link_.WaitComplete();
  SendStep(kStepHome);
}

void CR0Dlg::Display() {
  {
    // The block destroys the display dialog before the next step uses the link. Its outcome
    // arrives through gR0Phase, not through the DoModal result.
    CAlignmentDisplayDlg display(link_, this);
    display.DoModal();
  }
  for (int id : {kMark1, kMark2, kMark3}) Item(id).SetPicture(id == kMark3 ? kRefWait : kMarkWait);
  ShowTexts(61210, 61206);
  if (gR0Phase == kPhaseMeasure) {
    target_ = 0;
    slot_ = kSlotInsideFront;
    SendStep(kStepHome);
  } else {
    target_ = 0;
    PostStep(kStepNext, kPhaseHome);
  }
}

void CR0Dlg::End() {
  // Several paths can send the end step, among them Cancel and Continue, so the guard keeps the
  // logout and session close from running twice.
  if (ended_) return;
  ended_ = true;
  ShowTexts(61258, 61283);
  Item(kContinue).SetEnabled(false);
  StopActivity();
  link_.Logout();
  link_.WaitComplete();
  SetDlgItemText(kStatus, "");
  link_.CloseSession();
  EndDialog(endResult_);
}

}  // namespace vorn::qtune
