// The main menu (164), the pointing menu (155), the sequence dialog (162), the small prompts
// (163 servo off, 165 squareness, 232 old TAC2, 104 two choices) and the launchers of the
// programs beside Qtune ("Qsight", "Qtilt").
#pragma once
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "win/afx.h"

namespace vorn::qtune {

class CTrackerLink;

// Starts a program beside Qtune with the tracker address as its one argument (an argument
// vector, no shell), without waiting. True when it started.
bool LaunchBesideProgram(const char* name);

// The TAC2 age check's decision: the age of a LastTAC2 text in minutes at `now` (1,000,000
// when the text is no local date and time).
double Tac2AgeMinutes(const std::string& lastTac2, std::time_t now);

class CMainMenuDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 164;
  explicit CMainMenuDlg(CTrackerLink& link);
  win::BOOL OnInitDialog() override;
  // Enter, Escape and the close box ask as Exit does.
  void OnOK() override { Exit(); }
  void OnCancel() override { Exit(); }

  // The menu's actions (also reached by the buttons).
  void StartPointing();
  void Tac2AgeCheck();
  void OpenResultFile();

 private:
  void Hover(int id, unsigned stringId);
  void Exit();

  CTrackerLink& link_;
};

class CPointingMenuDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 155;
  CPointingMenuDlg(win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override { Exit(); }
  void OnCancel() override { Exit(); }
  int action() const { return action_; }
  int choice() const { return choice_; }
  // The choice 1 to 4 with which Run ended the menu (its result), 0 when it ended otherwise.
  int runChoice() const { return runChoice_; }

 private:
  void Select(int choice);
  void PickRunType(int action, const char* label);
  void Run();
  void Exit();

  int action_ = 1;
  int choice_ = 1;
  int runChoice_ = 0;
};

class CSequenceDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 162;
  CSequenceDlg(win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override { Exit(); }
  void OnCancel() override { Exit(); }
  // The choice its interim-test step hands to the interim-test dialog (0 unless set).
  void setInterimChoice(int c) { itChoice_ = c; }
  int index() const { return index_; }
  const std::vector<int>& steps() const { return steps_; }

 private:
  void SetSequence(bool withRac);
  void ShowSteps();
  void RunStep();
  void Exit();

  std::vector<int> steps_;
  int index_ = 1;
  bool rac_ = true;
  bool stop_ = false;
  int itChoice_ = 0;
};

// Logs in and switches the servo off on opening; OK and Cancel log out and close the session.
class CServoOffDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 163;
  CServoOffDlg(CTrackerLink& link, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  void End(int result);
  CTrackerLink& link_;
};

// Squareness without a time limit: OK, a TAC2 first, or the squareness menu.
class CSquarenessPromptDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 165;
  // startPointing: the main menu's "start pointing".
  CSquarenessPromptDlg(std::function<void()> startPointing, win::CWnd* parent = nullptr);

 private:
  std::function<void()> startPointing_;
};

class COldTac2Dlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 232;
  explicit COldTac2Dlg(win::CWnd* parent = nullptr);
};

// The two-choice prompt (104): ends with 1036, or with 1023 after the stop question.
class CTwoChoiceDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 104;
  explicit CTwoChoiceDlg(win::CWnd* parent = nullptr);
};

}  // namespace vorn::qtune
