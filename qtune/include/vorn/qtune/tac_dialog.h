// The TAC procedure (pointing compensation): CTacDlg (IDD 131) guides the user to nominal
// positions around the tracker, measures a spherical target (and at two stages the mirror) in
// front and back sight, appends each position to "TacRaw.dat", evaluates the file into new aim
// parameters, writes "bksErr.dat" and hands the parameters to the follow-up dialog; when that
// ends with OK, part 2 runs in the same dialog. CTargetListDlg (IDD 102) lists the positions
// measured so far; CStabilityPromptDlg (IDD 198) asks whether to go on with an unsteady target.
#pragma once
#include <array>
#include <ctime>
#include <functional>
#include <vector>

#include "vorn/qtune/procedure_dialog.h"
#include "vorn/qtune/tac_positions.h"
#include "vorn/qtune/tracker_helpers.h"

namespace vorn::qtune {

// Control ids of the TAC dialog.
namespace tacid {
constexpr int kInstruction = 1001, kBanner = 1002;
constexpr int kNominalDist = 1003, kNominalAz = 1004, kNominalZen = 1005;
constexpr int kReadDist = 1010, kReadAz = 1011, kReadZen = 1012;
constexpr int kErrT = 1013, kErrP = 1014, kAttempt = 1015;
constexpr int kGrid = 1017, kErrUnitT = 1020, kErrUnitP = 1034, kPicture = 1022, kTargetList = 1023;
constexpr int kProgress = 1025, kContinue = 1031, kLengthUnit = 1037;
}  // namespace tacid

// The follow-up of a completed TAC: it receives the new parameters, whether an interim test is
// included (mode other than 5), the TAC part and MetricUnit; OK starts part 2. Empty (the
// program): CItAfterTacDlg (IDD 173); tests may set it.
using AfterTacFn =
    std::function<win::INT_PTR(win::CWnd* parent, const double aim[kAimCount], int itIncluded, int tacMode, int metricUnit)>;
AfterTacFn& AfterTacSeam();

// A measured frontsight record {distance, azimuth, zenith, mirror flag} and backsight record.
using TacFront = std::array<double, 4>;
using TacBack = std::array<double, 3>;

class CTacDlg : public CProcedureDialog {
 public:
  CTacDlg(int mode, int racDone, int part, win::CWnd* parent = nullptr);

  win::BOOL OnInitDialog() override;

  // State for tests.
  int stage() const { return stage_; }
  int positionIndex() const { return positionIndex_; }
  int part() const { return part_; }
  const TacPositions& positions() const { return positions_; }
  const std::array<double, kAimCount>& workingSet() const { return work_; }
  bool computed() const { return computed_; }

 protected:
  void OnGuardExpired() override { timedOut_ = 1; }

 private:
  void Start();
  void Next(int s);
  void Home();
  void BeamLost();
  void Measure();
  void End();
  void Complete();
  void Advance();
  void ShowStage(int s);
  void StartGuiding();
  bool GuidePoll();
  void ShowNominal(const TacNominal& n);
  void StopTracker();  // timers, Abort, WaitComplete, PrepareTracker (31), keeping the poll slot
  // 0 stored, 3 failed, 4 measure again (the user said Yes after five attempts), 5 the user said No.
  int MeasurePosition();
  int FlipAndAcquire(double distance);
  bool ReadRaw(std::array<double, 3>& out);
  void AppendTacRaw();
  int SetUp(int part);
  void ReadSettings();
  void Fail(unsigned message);  // the message, the end step, Cancel
  void ShowTargetList();

  int mode_, racDone_, part_;
  int stage_ = 0, kindIndex_ = 1, positionIndex_ = 1;
  TacPositions positions_;
  std::vector<TacFront> front_;  // index 0 unused; sized from the set-up
  std::vector<TacBack> back_;
  std::array<double, kAimCount> work_{};
  double repeatTolSMR_ = 0.000025, repeatTolSMM_ = 0.000007 / 4.84813681109536e-6;
  double stableTol_ = 0.000001;
  int stableSamples_ = 15;
  int metric_ = 0;
  double display_ = 39.37007874015748;
  int mirrorMode_ = 0, timedOut_ = 0;
  bool continueWithPart2_ = false, computed_ = false, ended_ = false;
  std::vector<double> samples_;
  bool firstUnsteady_ = true;
  std::time_t unsteadySince_ = 0;
  double lastDistance_ = 0;
  int attempt_ = 0;
};

class CTargetListDlg : public win::CDialog {
 public:
  CTargetListDlg(int count, std::vector<TacFront> front, std::vector<TacBack> back, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;

 private:
  int count_;
  std::vector<TacFront> front_;
  std::vector<TacBack> back_;
};

class CStabilityPromptDlg : public win::CDialog {
 public:
  explicit CStabilityPromptDlg(win::CWnd* parent = nullptr);
};

}  // namespace vorn::qtune
