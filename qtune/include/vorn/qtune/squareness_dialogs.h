// The dialogs around the squareness procedure and its reports: the menu (218), the nest set-up
// (216) with its height picture (217), the station alignment (224), the layout picture (225),
// the interim-test Z deviations (222), the result (223), the reports [SQ_IT] ("Sq_IT.dat") and
// [SQ_Comp] ("Sq_Comp.dat"), and the station and nest picture they share.
#pragma once
#include <functional>
#include <string>

#include "vorn/qtune/reports.h"
#include "vorn/qtune/squareness.h"
#include "win/afx.h"

namespace vorn::qtune {

constexpr const char* kSqItFile = "Sq_IT.dat";
constexpr const char* kSqCompFile = "Sq_Comp.dat";

// --- pictures ---
struct PixelRect {
  int left, top, right, bottom;
};
// The station and nest picture: bitmap 139 (variant 1, labels at the top) or 150 (variant 0,
// labels at the bottom), the labels, the current nest and station framed in green.
struct SquarenessPicture {
  int variant = 1;
  double legLength = 6.0;
  bool metric = true;
  bool highlight = false;
  int station = 0;  // 0..2
  int nest = -1;    // 0..4, -1 none
};
// Rectangles in the picture (origin at its top left; the picture sits at (18, 60) in the dialog).
const PixelRect& SquarenessNestRect(int variant, int nest);
const PixelRect& SquarenessStationRect(int variant, int station);
// Label k (0..3: the first short distance, the second, the leg length, the unit).
PixelRect SquarenessLabelRect(int variant, int k);
// The four label texts.
void SquarenessLabels(double legLength, bool metric, std::string out[4]);
constexpr int kPictureX = 18, kPictureY = 60, kPictureW = 765, kPictureH = 205;
void DrawSquarenessPicture(win::HWND dlg, const SquarenessPicture& pic);
// The picture choice of option buttons 1023 (variant 1) and 1024 (variant 0): both buttons
// follow it and the dialog draws again.
void SetVariant(win::CDialog* dlg, int variant, int& current);
// The height picture's three labels and their rectangles.
void HeightLabels(double legLength, bool metric, std::string out[3]);
PixelRect HeightLabelRect(int k);

// --- reports ---
class CSqITReport : public CCompReport {
 public:
  using CCompReport::CCompReport;
  void Write(const SquarenessResults& r);
};

class CSqCompReport : public CCompReport {
 public:
  using CCompReport::CCompReport;
  void Write(const SquarenessResults& r);
};
// The values of the two result lines in their order (80 and 75).
std::vector<double> SqItValues(const SquarenessResults& r);
std::vector<double> SqCompValues(const SquarenessResults& r);

// --- dialogs ---
// The result dialogs move the focus once they are shown.
constexpr win::UINT kFocusMsg = 0x0400 + 0x176;
class CSquarenessMenuDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 218;
  explicit CSquarenessMenuDlg(win::CWnd* parent = nullptr);
};

class CHeightPictureDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 217;
  explicit CHeightPictureDlg(win::CWnd* parent = nullptr);
};

class CLayoutPictureDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 225;
  explicit CLayoutPictureDlg(win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  int variant() const { return variant_; }

 private:
  int variant_ = 1;
};

// Readout ids of the set-up dialogs.
namespace setupid {
constexpr int kInstruction = 1008, kStatus = 1017, kAccept = 1029, kFinish = 1028, kLayout = 1030, kAlignLayout = 1031;
constexpr int kX = 1011, kY = 1012, kZ = 1013, kNomX = 1004, kNomY = 1005, kNomZ = 1006, kUnit = 1023;
}  // namespace setupid

// The frame of the two set-up dialogs that guide the operator with live readouts: one handler
// per step message, the readout timer (timer 1, 500 ms, over a 0.4 s timed measurement), the
// beam-lost step 0x470 (beep, stop, home again with 0x46F), the home road and the labels.
class CSetUpDialog : public win::CDialog {
 public:
  CSetUpDialog(win::UINT templateId, CTrackerLink& link, win::CWnd* parent);
  win::BOOL OnInitDialog() override;  // unit label, blank readouts

 protected:
  void Step(win::UINT msg, std::function<void()> handler);
  virtual void Tick() = 0;  // timer 1
  void Texts(unsigned instruction, unsigned status, int number = 0);
  void ShowReadout(int id, double metres);
  void BlankReadouts();
  void StartStream();
  void StopAll();  // timers, Abort, WaitComplete, PrepareTracker (31)
  // Homes until the target is held, then once more; false when the dialog has ended.
  bool HomeTwice();
  // Timer 1's reading of the live stream: a lost target, a stopped measurement or a failed read
  // stops it (false); each record in cartesian form goes to each, which returns false to stop.
  bool ReadLive(const std::function<bool(double distance, const double p[3])>& each);
  // Shows p against nominal in the band colours; true when all three are inside.
  bool ShowLive(const double p[3], const double nominal[3], double band, bool heightOnly, double maxHeight);

  CTrackerLink& link_;
  double factor_ = 1000.0;  // metres to the display unit
};

class CNestSetupDlg : public CSetUpDialog {
 public:
  static constexpr win::UINT IDD = 216;
  explicit CNestSetupDlg(win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}  // Enter does nothing
  void OnCancel() override { Closing(); }
  void OnClose() override { Closing(); }
  int point() const { return point_; }
  bool heightOnly() const { return heightOnly_; }
  // The colour of a live coordinate against its nominal.
  static win::COLORREF Colour(double value, double nominal, double halfBand, bool heightOnly, double maxHeight,
                              bool isZ);

 private:
  void Start();
  void Home();
  void ShowPoint(bool next);
  void Tick() override;
  void Accept();
  void EndSetup();
  void FinishEarly();
  void Closing();

  double nominal_[5][3] = {};
  int point_ = 0;
  double halfBand_ = 0.05, maxHeight_ = 1.6;
  bool heightOnly_ = true, haveLive_ = false;
  double live_[3] = {};
};

class CStationAlignDlg : public CSetUpDialog {
 public:
  static constexpr win::UINT IDD = 224;
  CStationAlignDlg(int station, CTrackerLink& link, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnCancel() override;
  int side() const { return side_; }
  int accepted() const { return count_; }
  // The nominal (x, y) of a side (0 nest 1, 1 nest 4) at a station for leg length L.
  static void Nominal(double legLength, int side, int station, double xy[2]);

 private:
  void Home();
  void Track();
  void Tick() override;
  void Check();

  int station_;
  int side_ = 0, count_ = 0;
  double legLength_ = 6.0, z_ = -1.5, tol_ = 0.075;
  double ref_ = 0, held_[3] = {};
  bool first_ = true;
  StableReadingRing ring_;
};

class CZDeviationDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 222;
  static constexpr int kGrid = 1049;
  CZDeviationDlg(const double z[5], const double tol[5], const bool passed[5], win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;

 private:
  double z_[5], tol_[5];
  bool passed_[5];
  int focus_ = 1047;
};

class CSquarenessResultDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 223;
  CSquarenessResultDlg(const SquarenessResults& r, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  bool allPassed() const { return passed_; }
  bool improved() const { return improved_; }

 private:
  const SquarenessResults& r_;
  bool passed_ = false, improved_ = false;
  int focus_ = 1028;
};

}  // namespace vorn::qtune
