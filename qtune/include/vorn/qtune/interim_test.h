// The pointing interim test: CInterimTestDlg (IDD 150) guides the operator to a series of target
// positions, measures each two or three times in front and back face and compares the average
// two-face transverse error with its tolerance; it writes "ITBks.txt" and "ITRaw.dat" and hands
// over to the result dialog and its follow-up.
#pragma once
#include <array>
#include <ctime>
#include <vector>

#include "vorn/qtune/procedure_dialog.h"
#include "vorn/qtune/tracker_helpers.h"

namespace vorn::qtune {

namespace itid {
constexpr int kLabel1 = 1001, kLabel2 = 1002, kLabel3 = 1003;
constexpr int kTargetAz = 1004, kTargetEl = 1005, kTargetDist = 1006;
constexpr int kInstruction = 1008, kLiveAz = 1012, kLiveEl = 1013, kLiveDist = 1014;
constexpr int kBanner = 1017, kPicture = 1022, kUnit1 = 1023, kUnit2 = 1036;
constexpr int kFinish = 1028, kMeasure = 1029, kGrid = 1031, kLastError = 1033;
}  // namespace itid

constexpr const char* kItBksFile = "ITBks.txt";
constexpr const char* kItBksOldFile = "ITBks0.txt";
constexpr const char* kItRawFile = "ITRaw.dat";
constexpr const char* kItRawWorkFile = "ITRaw0.dat";
constexpr int kItMaxPositions = 50;
constexpr int kItMaxList = 20;
constexpr int kItMaxStableSamples = 200;  // the stability buffer

// A position {distance m, azimuth deg, elevation deg} of a list.
using ItNominal = std::array<double, 3>;
struct ItLists {
  std::vector<ItNominal> hor, low, high;
};
// The position lists: built-in by mount (DefaultIT set, user positions off), else [USER_IT] or
// [SIDE_USER_IT] from cal.ini.
ItLists ReadItLists(int verticalMount, int userPositions);

// One measured position: the front and last back observation {d, az, el} (metres, radians),
// both normalised, and the average error (metres).
struct ItPosition {
  std::array<double, 3> front{}, back{};
  double average = 0;
};

// [Pointing] ITMeasureNumber checked: 2 or 3; otherwise the box and 2.
int ReadItMeasureNumber(win::HWND owner);

class CInterimTestDlg : public CProcedureDialog {
 public:
  CInterimTestDlg(int followUp, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  // Enter: Finish (while the button is enabled).
  void OnOK() override;

  // State for tests and the hand-over.
  int state() const { return state_; }
  int index() const { return index_; }
  int positionsDone() const { return done_; }
  int positionsMeasured() const { return measured_; }
  bool passed() const { return passed_; }
  bool testCompleted() const { return completed_; }
  int measureNumber() const { return n_; }
  int followUp() const { return followUp_; }
  int metric() const { return metric_; }
  const std::vector<ItPosition>& results() const { return results_; }
  const ItLists& lists() const { return lists_; }

 protected:
  void OnGuardExpired() override;

 private:
  void Start();
  void Show(int w);
  void Home();
  void Lost();
  void MeasurePoint();
  void EndSession();
  void AfterTest();
  void Finish();
  void StartTracking();
  bool TrackTick();
  void Stop();
  bool MeasureObservation(std::array<double, 3>& out);
  void CheckModelDifference();
  bool FlipFace(double distance);
  void AdvancePoint();
  void WritePointLines(int k, int n, const std::array<double, 3>* fs, const std::array<double, 3>* bs,
                       const double* err);
  void ShowPair(int firstRow, int i, const std::array<double, 3>& fs, double err, double tol);
  void BlankRows(int firstRow);
  void Cancel();
  void ResetLabelColours();
  std::string fmtLen(const char* f, double metres) const;

  int followUp_;
  ItLists lists_;
  int state_ = 1, index_ = 1;
  std::array<double, 3> target_{};
  std::array<double, kAimCount> ref_{};
  int done_ = 0, measured_ = 0, firstRow_ = 0;
  bool finishing_ = false, abort_ = false, passed_ = true, completed_ = false, ended_ = false;
  std::vector<ItPosition> results_;
  std::vector<double> samples_;
  bool firstSlow_ = true;
  std::time_t slowStart_ = 0, slowNow_ = 0;
  double lastDistance_ = 0;
  double stableTol_ = 0.000001, repeatTol_ = 0.000020;
  int stableSamples_ = 15, userAllPoint_ = 0, metric_ = 0, n_ = 2;
  double display_ = 39.37007874015748;
};

// The interim test with its hand-over: the dialog, then (test completed) the result dialog and
// the follow-up it chooses.
win::INT_PTR RunInterimTest(win::CWnd* parent, int followUp);

}  // namespace vorn::qtune
