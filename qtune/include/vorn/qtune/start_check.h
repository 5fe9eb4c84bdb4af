// The start-up check (212), the closing check (215) and the user entry (151).
#pragma once
#include <vector>

#include "vorn/qtune/tracker_helpers.h"
#include "win/afx.h"

namespace vorn::qtune {

class CTrackerLink;

constexpr int kBannerId = 1097;

// Runs once before the main menu: the report database must open, the tracker must log in; reads
// the controller's version and ambient temperature and makes the controller's kinematic model
// agree with Qtune's. Ends with OK (passed, after 500 ms) or Cancel (after 2000 ms, or at once
// when the database or the login failed).
class CStartCheckDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 212;
  explicit CStartCheckDlg(CTrackerLink& link, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}
  // The banner strings in the order shown.
  const std::vector<unsigned>& banners() const { return banners_; }

 private:
  void Check();
  void Banner(unsigned id);
  void Finish(bool passed);

  CTrackerLink& link_;
  std::vector<unsigned> banners_;
  int result_ = win::IDCANCEL;
};

// Stores new aim parameters after a procedure: into model slot 0, to the controller (when it can
// hold the model) and into the tracker configuration file; the banner tells which succeeded.
// Ends with OK after 5 s.
class CEndCheckDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 215;
  CEndCheckDlg(CTrackerLink& link, const double aim[kAimCount], win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}
  unsigned banner() const { return banner_; }
  bool controllerWritten() const { return controller_; }
  bool fileWritten() const { return file_; }

 private:
  void Store();
  void Finish();

  CTrackerLink& link_;
  double aim_[kAimCount];
  bool loggedInHere_ = false;
  bool controller_ = false;
  bool file_ = false;
  unsigned banner_ = 0;
};

// The user, the tracker number (0 to 9999) and a comment. Opens with cal.ini's [Gen] TNum and
// User; OK takes the fields into the program-wide values and writes TNum and User to cal.ini.
class CUserDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 151;
  explicit CUserDlg(win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  void DoDataExchange(win::CDataExchange* dx) override;

 private:
  int tNum_ = 0;
  std::string user_;
  std::string comment_;
};

// The user entry when cal.ini's PromptUser is set: true when it is not set or the dialog ended
// with OK.
bool AskForUser(win::CWnd* parent);

}  // namespace vorn::qtune
