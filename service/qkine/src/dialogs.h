// qkine's dialogs: the main dialog, the service lock, Modify Item and Test Tracker.
//
// Every Qlink32 operation that starts a command is a "waiting call": a refusal is shown at
// once; otherwise the dialog's buttons are disabled while qlinkWaitTillComplete pumps the
// thread's messages, then a non-zero completion is shown as "%04x" with the caption
// "<operation> failed".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vorn/qkine/model.h"
#include "win/afx.h"

namespace vorn::qkine {

namespace ids {
constexpr int kAboutDialog = 100, kMainDialog = 102, kTestDialog = 130, kLockDialog = 134, kModifyDialog = 135;
constexpr int kAboutCommand = 16;
// Main dialog.
constexpr int kAddress = 1002;  // .. 1005
constexpr int kLogin = 1007, kLoginText = 1010, kLogout = 1011, kPath = 1037, kReadTcu = 1038, kReadFile = 1039,
              kWriteFile = 1040, kList = 1041, kWriteTcu = 1042, kClearModel = 1043, kTestTracker = 1049,
              kSaveTcu = 1063, kQuit = 2;
// Password Entry and Modify Item.
constexpr int kPassword = 1070, kKey = 1071, kValue = 1072, kItem = 1073;
// Test Tracker.
constexpr int kSaveFile = 1045, kCheckOffCenter = 1046, kCheckBacksight = 1047, kMeasure = 1048, kStartup = 1049;
constexpr int kEncoderAz = 1050;  // 1050..1057: the eight value texts
constexpr int kHome = 1058, kOffCenterError = 1059, kBacksightError = 1060, kTrackingOn = 1062;
constexpr int kUnits0 = 1065;  // 1065..1067
constexpr int kPoints = 1069;
}  // namespace ids

// Shows a Qlink32 failure: "%04x" as text, "<name> failed" as caption.
void ShowQlinkFailure(win::HWND owner, int code, const char* name, win::UINT icon);

// "Password Entry": ends with OK when the master code or the four answer digits are entered.
class CPasswordDlg : public win::CDialog {
 public:
  explicit CPasswordDlg(std::string masterCode);
  win::BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  std::string m_master;
  std::string m_answer;
  int m_wrong = 0;
};

// "Modify Item": the row's label and a floating-point value.
class CModifyDlg : public win::CDialog {
 public:
  CModifyDlg(std::string label, double value);
  void DoDataExchange(win::CDataExchange* dx) override;
  double m_value;

 private:
  std::string m_label;
};

// "Test Tracker": measurements after a model change, appended to a comma-separated file.
class CTestTrackerDlg : public win::CDialog {
 public:
  explicit CTestTrackerDlg(int session);
  win::BOOL OnInitDialog() override;
  void DoDataExchange(win::CDataExchange* dx) override;
  void OnOK() override {}
  void OnCancel() override;

 private:
  struct Reading {
    double model[3];    // azimuth, elevation (radians), distance (metres)
    double encoder[2];  // radians
    double target[3];   // radians, metres
    double quad[4];
  };
  int Wait(int immediate, const char* name);
  void EnableButtons(bool on);
  bool SetUp();
  bool MeasureOnce(Reading& r);
  void Show(const Reading& r);
  void WriteLine(std::FILE* f, const char* kind, const Reading& r);
  std::string AngleText(double radians) const;
  std::string DistanceText(double metres) const;
  void OnMeasure();
  void OnUnits(int units);
  void ClearTexts();

  int m_session;
  std::string m_saveFile = "measure.csv";
  std::string m_lastFile;
  int m_units = 0, m_lastUnits = 0;
  int m_offCenter = 0, m_backsight = 0;
  int m_points = 2000;
  double m_keptModel[3] = {0, 0, 0};
  bool m_waiting = false;
};

// The main dialog (caption "qkine").
class CKineDlg : public win::CDialog {
 public:
  CKineDlg();
  win::BOOL OnInitDialog() override;
  void DoDataExchange(win::CDataExchange* dx) override;
  void OnOK() override {}
  void OnCancel() override;  // Quit, Escape and the close box

 private:
  int Wait(int immediate, const char* name);
  void UpdateButtons();
  void RefreshList();
  bool AskContinueReading();
  void OnLogin();
  // False when the engineer kept the session.
  bool Logout();
  void OnReadTcu();
  void OnReadFile();
  void OnWriteTcu();
  void OnSaveTcu();
  void OnWriteFile();
  void OnClearModel();
  void OnListDblClk();
  void OnTestTracker();

  std::array<int, 4> m_address{127, 0, 0, 1};
  std::string m_path;
  WorkingModel m_model;
  int m_session = 0;
  bool m_loggedIn = false, m_unlocked = false, m_writtenNotSaved = false, m_changed = false;
  bool m_waiting = false;
};

}  // namespace vorn::qkine
