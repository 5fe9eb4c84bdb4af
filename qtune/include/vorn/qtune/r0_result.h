// The R0 result dialog CR0ResultDlg (IDD 175): from the inside front-sight, inside back-sight and
// outside readings of the R0 procedure it fits the new axis offset (AXOF) and home distances
// (the R0 pair), shows old and new values against their tolerances, saves them into the
// controller and the tracker's model, and writes the R0 report.
#pragma once
#include <array>

#include "vorn/qtune/tac_compute.h"
#include "win/afx.h"

namespace vorn::qtune {

class CTrackerLink;

// Control ids of the result dialog.
namespace r0resid {
constexpr int kGrid = 1022, kMessage = 1008, kSave = 1038, kReport = 1039;
}

// The R0 data record of the fit from the reading table ([target][slot][d, az, zenith]): the
// inside front sights of targets 1 and 2 at points 0 and 1, the outside readings at 12 and 13,
// the inside back sights at 18 and 19 (cartesian).
R0Data PackR0Data(const double table[3][5][3]);

struct R0Computed {
  std::array<double, kAimCount> aim{};  // the new aim parameters
  double devBefore[3] = {}, devAfter[3] = {};
  double oldR0 = 0, newR0 = 0, newPair[2] = {};
  double oldAxof = 0, newAxof = 0;
};
// Fits the table's readings. pair: the R0 pair of the target kind in metres; angle: pi minus the
// home position's third value; kind 1 keeps AXOF and the reference ELTX.
R0Computed ComputeR0Result(int kind, const double pair[2], double angle, const double table[3][5][3]);

class CR0ResultDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 175;
  explicit CR0ResultDlg(int kind, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;

  bool computed() const { return computed_; }
  bool passed() const { return passed_ != 0; }
  const R0Computed& result() const { return result_; }

 private:
  bool Compute();  // false after a failure box (the program has been asked to quit)
  void Fail(unsigned id);
  void ShowGrid();
  void Save();
  void Report();

  CTrackerLink& link_;
  int kind_;
  R0Computed result_;
  double axofTol_ = 0.00001, r0Tol_ = 0.0000254;
  unsigned char passed_ = 0;
  int focus_ = 0;
  static constexpr win::UINT kFocusMsg = 0x0400 + 0x175;
  bool computed_ = false, saved_ = false;
};

}  // namespace vorn::qtune
