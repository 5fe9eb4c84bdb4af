// After an interim test: the result dialog CItResultDlg (IDD 159), the procedure sequence
// CProcedureSequenceDlg (IDD 157) and the hand-over to the chosen follow-up.
#pragma once
#include <vector>

#include "vorn/qtune/interim_test.h"
#include "win/afx.h"

namespace vorn::qtune {

class CItResultDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 159;
  CItResultDlg(bool passed, int followUp, int metric, std::vector<ItPosition> positions, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}

 private:
  void WriteReport();
  bool passed_;
  int followUp_, metric_;
  double display_;
  std::vector<ItPosition> positions_;
  unsigned finishCaption_ = 0;
};

class CProcedureSequenceDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 157;
  CProcedureSequenceDlg(int mode, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  int index() const { return index_; }
  const std::vector<int>& steps() const { return steps_; }

 private:
  void ShowSteps();
  void RunNext();
  int mode_;
  std::vector<int> steps_;  // 5 IT, 6 RAC, 7 TAC
  int index_ = 1;
  bool stop_ = false, tacFollowsRac_ = false;
};

// Copies "ITBks.txt" to a file the user picks (the copy gets the current time); nothing when the
// save dialog is cancelled.
void SaveResultText(win::HWND owner);

// The follow-up of a test the result dialog let go on: 1 and 3 the sequence dialog, 4 the
// RAC/TAC choice, 2 the TAC in mode 2.
void RunItFollowUp(win::CWnd* parent, int followUp);

}  // namespace vorn::qtune
