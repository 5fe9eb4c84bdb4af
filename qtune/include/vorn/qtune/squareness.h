// The squareness procedure: CSquarenessSteps, its script (one entry per step, built once per
// run), and CSquarenessDlg (IDD 103), which measures five floor nests from three stations in
// front and back sight, shows the interim-test Z deviations after the second station and derives
// new ELRX (aim index 6) and AXNS (19) after the third.
//
// Station frames (metres): x along the nest line at stations 1 and 3, z up; station 2 stands in
// the middle of the line with the line along its y axis. L is cal.ini [SQ] LegLength.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Qshape32.h"
#include "vorn/qtune/procedure_dialog.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_helpers.h"
#include "win/afx.h"

namespace vorn::qtune {

// Step messages of the squareness procedure beyond the frame's.
namespace sqmsg {
constexpr win::UINT kHome = 0x46F, kTwoFace = 0x473, kAbortEnd = 0x480, kEnd = 0x475, kStart = 0x476;
constexpr win::UINT kAlign = 0x47B, kStationStart = 0x47C, kNestReading = 0x47D, kEndStep = 0x47E;
constexpr win::UINT kCompensationAlt = 0x47F, kFaceChange = 0x481, kReturnHome = 0x482, kPositionCheck = 0x483;
constexpr win::UINT kClosure = 0x484, kInterimResult = 0x48B, kCompensation = 0x48C, kSweep = 0x48D;
constexpr win::UINT kNestHeight = 0x48E;
}  // namespace sqmsg

// Control ids of the squareness dialog.
namespace sqid {
constexpr int kInstruction = 1008, kStatus = 1017, kContinue = 1028, kStation = 1038;
constexpr int kVariant1 = 1023, kVariant0 = 1024;
}  // namespace sqid

// One step of the script.
struct SquarenessStep {
  int32_t message = 0;
  int32_t back = -1;  // index Back goes to, -1 none
  int32_t station = 0;
  int32_t nest = -1;  // -1: no nest
  int32_t repetition = 0;
  // [0] status and [1] instruction at the start, [2] and [3] on success, [4] and [5] on failure.
  std::string text[6];
};

// What the step list does to its dialog.
class SquarenessStepView {
 public:
  virtual ~SquarenessStepView() = default;
  virtual void PostStepMessage(win::UINT msg) = 0;
  virtual void SendStepMessage(win::UINT msg) = 0;
  virtual void ShowStepTexts(const std::string& instruction, const std::string& status) = 0;
  virtual void ShowStepBox(unsigned stringId) = 0;
};

class CSquarenessSteps {
 public:
  static constexpr int kPoints = 5, kStations = 3;

  // Repetitions per station (cal.ini [SQ] NumberMeasurements, at least 1); set before Build.
  void SetRepetitions(int n) { repetitions_ = n < 1 ? 1 : n; }
  int repetitions() const { return repetitions_; }
  // Builds the whole list (20 + 39 N entries); the entry count.
  int Build();

  void Start(SquarenessStepView& view);
  void Advance(SquarenessStepView& view);
  void Back(SquarenessStepView& view);
  void AbortRun(SquarenessStepView& view);
  void Repost(SquarenessStepView& view);

  int current() const { return current_; }
  int count() const { return static_cast<int>(steps_.size()); }
  bool aborted() const { return abort_ != 0; }
  void setAborted() { abort_ = 1; }
  const SquarenessStep& step(int i) const { return steps_.at(static_cast<size_t>(i)); }
  // The current step's station, nest and repetition (0, -1, 0 outside the list).
  int Station() const;
  int Nest() const;
  int Repetition() const;

 private:
  SquarenessStep& add(win::UINT message, int back, int nest);
  void addHome();
  void show(SquarenessStepView& view, int index, int first);  // texts [first + 1] and [first]

  int repetitions_ = 1;
  int32_t current_ = 0;
  int station_ = 0, repetition_ = 0;
  int lastHome_ = -1;
  uint8_t abort_ = 0;
  std::vector<SquarenessStep> steps_;
};

// The ring of distances of a stability poll: 100 entries, the index wrapping from 99 to 0.
class StableReadingRing {
 public:
  static constexpr int kSize = 100;
  void Clear() { count_ = 0, index_ = 0; }
  void Push(double d);
  int Count() const { return count_; }
  // Once samples + 1 entries are in: 1 when the samples after the first all lie strictly within
  // tolerance of the first, else -1 (the ring is emptied either way); 0 while too few.
  int Check(int samples, double tolerance);

 private:
  double d_[kSize] = {};
  int count_ = 0, index_ = 0;
};

// The nominal nests of the three stations for leg length L: [station][nest] = (x, y, -1.5).
void SquarenessNominalNests(double legLength, double table[3][5][3]);
// The Z tolerance at d metres from station 2: Near + (d - 1.5) (Far - Near) / 6.
double ZToleranceAt(double d, double nearTol, double farTol);
// Centres five z deviations on the mean of nests 2 and 3.
void CentreZ(point dev[5]);

// Everything the result dialogs and reports take from a run.
struct SquarenessResults {
  // [repetition 0][station][nest][front x, y, z, back x, y, z]
  double store[3][5][6] = {};
  point dev[20] = {};  // 0-4 A old, 5-9 A new, 10-14 B old, 15-19 B new
  double zTol[5] = {};
  bool itPassed[5] = {};
  bool itPass = false, compPass = false;
  double elrxBefore = 0, elrxAfter = 0, axnsBefore = 0, axnsAfter = 0;
};

// Set A (stations 1 and 2) and set B (stations 3 and 2) from the store.
void SquarenessSets(const double store[3][5][6], SquarenessData& a, SquarenessData& b);
// The interim-test deviations of set A (centred) into dev[0..4], tolerances and pass flags.
void SquarenessInterim(SquarenessResults& r, double nearTol, double farTol);
// The compensation from the store: the new aim set from the reference old one, deviations,
// pass flag; newAim receives the full new parameter set.
void SquarenessCompensation(SquarenessResults& r, const double oldAim[kAimCount], double newAim[kAimCount],
                            double nearTol, double farTol);

class CSquarenessDlg : public CProcedureDialog, public SquarenessStepView {
 public:
  static constexpr win::UINT IDD = 103;
  explicit CSquarenessDlg(win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}  // Enter does nothing
  void OnCancel() override { Closing(); }
  void OnClose() override { Closing(); }

  // SquarenessStepView.
  void PostStepMessage(win::UINT msg) override { PostStep(msg); }
  void SendStepMessage(win::UINT msg) override { SendStep(msg); }
  void ShowStepTexts(const std::string& instruction, const std::string& status) override;
  void ShowStepBox(unsigned stringId) override;

  // State for tests and the result dialogs.
  const CSquarenessSteps& steps() const { return steps_; }
  const SquarenessResults& results() const { return r_; }
  const double* aim() const { return aim_; }
  double homeDistance() const { return homeDistance_; }
  double nestHeight() const { return nestHeight_; }
  double legLength() const { return legLength_; }
  int variant() const { return variant_; }
  const double (*nominal() const)[5][3] { return nominal_; }

 protected:
  void OnGuardExpired() override;

 private:
  void Start();
  void StationStart();
  void ContinueClicked();
  void Home();
  void StableWait(win::UINT msg);
  bool StablePoll(win::UINT msg);
  void Sweep();
  bool SweepLeg();  // one move of the sweep; true once the sweep has ended
  void Align();
  void PositionCheck();
  void TwoFace();
  bool FaceChange();
  // One single reading normalised to {distance, azimuth, zenith}: 1 good, 0 failed with the
  // target held, -1 failed with the target lost (everything stopped).
  int Reading(double out[3]);
  void Closure();
  void InterimResult();
  void Compensation();
  void End();
  void AbortEnd();
  void Closing();
  void Paint();
  void RefreshStationLabel();

  CSquarenessSteps steps_;
  double aim_[kAimCount] = {};
  double nominal_[3][5][3] = {};
  double homePoint_[3] = {}, homeDistance_ = 0, nestHeight_ = 0, refZ_ = -1.5;
  double current_[3] = {};
  SquarenessResults r_;
  double closureTol_ = 0.000007, stableTol_ = 0.000002, positionTol_ = 0.4, desiredHeight_ = -1.5;
  double zNear_ = 0.0000762, zFar_ = 0.000127, legLength_ = 6.0;
  int repetitions_ = 1;
  static constexpr int kStableSamples = 25;
  bool sweeping_ = false, sweepMoving_ = false, stationWait_ = false, ended_ = false, pollFirst_ = true;
  int sweepLeg_ = 0;
  double pollRef_ = 0;
  int variant_ = 1;
  StableReadingRing ring_;
};

}  // namespace vorn::qtune
