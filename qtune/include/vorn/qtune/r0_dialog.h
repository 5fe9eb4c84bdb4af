// The R0 and axis-offset procedure: CR0Dlg (IDD 174) measures two targets on a line from a
// station between them (front and back sight) and from one beyond them, with a home closure
// test after each set; CAlignmentDisplayDlg (IDD 130) shows the tracker's offset from the line
// live; CTargetChoiceDlg (IDD 202) picks the target kind. The results go to CR0ResultDlg.
#pragma once
#include <string>
#include <vector>

#include "vorn/qtune/procedure_dialog.h"
#include "win/afx.h"

namespace vorn::qtune {

// Control ids of the R0 dialog.
namespace r0id {
constexpr int kInstruction = 1001, kStatus = 1002, kContinue = 1028, kRepeat = 1008, kGrid = 1017;
constexpr int kOutsidePicture = 1029, kFarLabel = 1030, kDifference = 1040;
constexpr int kMark1 = 1050, kMark2 = 1051, kMark3 = 1052;
}  // namespace r0id
namespace alignid {
constexpr int kScaleH = 1060, kScaleV = 1061, kBarH = 1062, kBarV = 1063, kValueH = 1064, kValueV = 1065,
              kMessage = 1066, kDone = 1033;
}  // namespace alignid

// Reading slots.
enum R0Slot : int { kSlotInsideFront = 0, kSlotInsideBack = 1, kSlotOutside = 2, kSlotAlign = 4 };
// Run phases.
enum R0Phase : int { kPhaseHome = 0, kPhaseAlign = 1, kPhaseMeasure = 2, kPhaseClosure = 4, kPhaseDisplay = 6 };

// Program-wide: [target: Point1, Point2, reference][slot][distance, azimuth, zenith].
extern double gR0Readings[3][5][3];
// The R0 pair; its first value holds the home distance during the procedure.
extern double gR0Pair[2];
extern int gR0Phase;
// The reference point's position in the line frame (for the alignment display).
extern double gR0Reference[3];

constexpr const char* kR0RawFile = "R0Raw.dat";

// True when a controller version text "major.minor[...]" is at least major.minor, both compared
// as numbers ("2.10.0" is above 2.5).
bool TcuVersionAtLeast(const std::string& text, int major, int minor);
// The outside limit for a tracker at |x| metres along the line: up to 1.5 m 0.05, up to 2.5 m
// 0.8, beyond 0.12.
double OutsideLimit(double x);
// "R0Raw.dat" from the table; false when the file cannot be written.
bool WriteR0Raw(const char* path, const double table[3][5][3]);
// Reads the slots 0 to 2 of targets 1 and 2 back; false on a missing or malformed file.
bool ReadR0Raw(const char* path, double table[3][5][3]);
// The alignment display's bar movement in pixels for an offset in millimetres and a scale
// panel w pixels wide.
int AlignmentBarShift(double value, int w);

class CTargetChoiceDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 202;
  explicit CTargetChoiceDlg(win::CWnd* parent = nullptr);
};

class CAlignmentDisplayDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 130;
  CAlignmentDisplayDlg(CTrackerLink& link, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  double h() const { return h_; }
  double v() const { return v_; }

 private:
  void Tick();
  void Finish();
  void Lost();
  void MoveBar(int bar, int valueId, double value, bool vertical);

  CTrackerLink& link_;
  win::RECT scaleH_{}, scaleV_{}, barH_{}, barV_{};
  double h_ = 0, v_ = 0;
  std::vector<double> still_;
};

class CR0Dlg : public CProcedureDialog {
 public:
  static constexpr win::UINT IDD = 174;
  explicit CR0Dlg(win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}  // Enter does nothing
  void OnCancel() override;
  void OnClose() override;

  // State for tests.
  int slot() const { return slot_; }
  int target() const { return target_; }
  int kind() const { return kind_; }
  int resultFlag() const { return resultFlag_; }
  double outsideLimit() const { return outsideLimit_; }
  const double* trackerInFrame() const { return tracker_; }

  // Message steps of the R0 dialog beyond the frame's.
  static constexpr win::UINT kStepClosure = 0x47A, kStepDisplay = 0x47B;

 private:
  void Start();
  void EnterAlignment();
  void Continue();
  void Home();
  void BeamBroken();
  void Phase(int phase);
  void StartReadings(bool closure);
  bool ReadingPoll();
  bool ClosurePoll();
  void TakeReading();
  void Progress();
  void Closure();
  void Results();
  void End();
  void Display();
  void StopActivity();
  bool SingleReading(unsigned instruction, double out[3]);  // false: failed
  bool ToBacksight();
  bool Geometry(int slot, bool withReference, double q[3]);  // tracker_ and (with ref) q
  void ShowMarks();
  void ShowTexts(unsigned instruction, unsigned status);
  void Cancel(unsigned message);

  int slot_ = kSlotAlign, target_ = 0, kind_ = 0;
  int resultFlag_ = 1;
  win::INT_PTR endResult_ = win::IDOK;
  bool confirm1_ = false, confirm2_ = false, beamBroken_ = false, ended_ = false;
  double closureTol_ = 0.000007, stableTolSetting_ = 0.000006, stableTol_ = 0.000006;
  double outsideLimit_ = 0.05;
  static constexpr double kAlignLimit = 0.03;
  static constexpr int kStableSamples = 25;
  double tracker_[3] = {};
  std::vector<double> readings_, closure_;
};

}  // namespace vorn::qtune
