// Qrange's dialogs: the procedure (CQrangeDlg), the target choice and pickers, the offset
// adjustment, the save wait, the results and the about box.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "texts.h"
#include "vorn/qrange/adm_tracker.h"
#include "vorn/qrange/logs.h"
#include "win/afx.h"

namespace vorn::qrange {

// The display name of a target type (string 1050 + type).
std::string TargetDisplayName(int type);

// Boxes of the procedure: caption "Error (%i)" / "Warning (%i)" with the text's number.
int ShowError(win::HWND owner, unsigned textId, const std::string& text = "");
int ShowWarning(win::HWND owner, unsigned textId, win::UINT buttons = win::MB_OK, const std::string& text = "");
// A box of string `textId` (or `text`) with the application's name as caption.
std::string AppName();
int AskApp(win::HWND owner, unsigned textId, win::UINT type, const std::string& text = "");
// Text `id` formatted with one text argument (the unformatted string when it does not take one).
std::string TextWith(unsigned id, const std::string& arg);

// A combo box of target types 0, 3, 2, 4 (never the mirror), each item carrying its type.
class CTargetCombo {
 public:
  CTargetCombo(win::HWND dlg, int id) : dlg_(dlg), id_(id) {}
  // Fills the list; selects `current` when it is listed, else the first item.
  void Fill(int current);
  int Selection() const;  // the selected item's type

 private:
  win::HWND dlg_;
  int id_;
};

class CTargetPickDlg : public win::CDialog {
 public:
  CTargetPickDlg(win::UINT templateId, int type, win::CWnd* parent) : CDialog(templateId, parent), m_type(type) {}
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  int m_type;
};

class COffsetDlg : public win::CDialog {
 public:
  COffsetDlg(int current, bool perTarget, win::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  int m_choice;
  double m_value = 0;

 private:
  bool perTarget_;
};

class CSaveWaitDlg : public win::CDialog {
 public:
  CSaveWaitDlg(AdmTracker& tracker, win::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}

 private:
  AdmTracker& tracker_;
};

class CTargetDlg : public win::CDialog {
 public:
  CTargetDlg(AdmTracker& tracker, win::CWnd* parent);
  win::BOOL OnInitDialog() override;
  int m_chosen = 0;

 private:
  void Refresh();
  void OnCompensate(win::UINT templateId, int result);
  void OnSetTarget();
  void OnAdjustOffset();
  AdmTracker& tracker_;
  int current_ = 5;
};

class CResultsDlg : public win::CDialog {
 public:
  CResultsDlg(const AdmResults& results, bool stored, std::string date, int targetType, win::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnCancel() override;

 private:
  AdmResults results_;
  bool stored_;
  std::string date_;
  int type_;
};

class CAboutDlg : public win::CDialog {
 public:
  explicit CAboutDlg(win::CWnd* parent) : CDialog(ids::kAboutDialog, parent) {}
  win::BOOL OnInitDialog() override;
};

// One measured point, 64 bytes.
struct AdmPoint {
  double setDistance;
  double distance;
  double phase;
  double coarse;
  double temperature;
  double pressure;
  double humidity;
  double reference;
};
static_assert(sizeof(AdmPoint) == 64, "AdmPoint is 64 bytes");

class CQrangeDlg : public win::CDialog {
 public:
  enum : win::UINT {
    UM_BEAM_LOST = 0x402, UM_MEASURE_POINT = 0x403, UM_POINT_STABLE = 0x404, UM_SOLVE = 0x405, UM_RESULTS = 0x406,
    UM_FINISH = 0x408, UM_CLOSURE_CHECK = 0x409, UM_REFERENCE = 0x40a, UM_START = 0x40b
  };
  CQrangeDlg(std::string address, std::string startDir);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override;

 private:
  using TimerCallback = bool (CQrangeDlg::*)();
  void InstallTimer(TimerCallback cb, win::UINT period);
  void StopTimer();

  // Steps.
  void OnStart();
  void OnMeasurePoint();
  void OnPointStable();
  void OnSolve();
  void OnResults();
  void OnFinish();
  void OnClosureCheck();
  void OnReference();
  void OnBeamLost();
  void OnInterrupt();
  bool HomePolling();
  bool PointPolling();

  // Parts of the steps.
  bool CheckRecommended();
  bool SetUpRun();
  bool RunSolver(const char* program);
  bool MeasureThePoint();
  int SingleMeasurement(int index);
  int MirrorPhase(double* phase);
  void ClosurePrompt();
  bool WriteReport();
  int WriteParameters();
  void ShowStored();
  void EndProcedure();
  int Error(unsigned id, const std::string& text = "");  // shows it and ends

  // Small helpers.
  void Status(unsigned id);
  void StatusPoint();
  // Where the run is, on the signal bar while no signal is polled: `done` of ProgressSteps().
  void Progress(int done);
  int ProgressSteps() const { return total + 6; }
  void Message(const std::string& text, unsigned id = 0);
  void Enable(int id, bool on);
  void Blank(bool blank);
  void ShowNumber(const std::string& text, win::COLORREF colour);
  int Wait(int immediate);
  bool Alive() const { return !ended_; }

  AdmTracker admTracker;
  AdmHistory history;
  std::vector<AdmPoint> points;
  AdmResults results{};
  std::string address_;
  std::string startDir_;

  int total = 0;
  double minRange = 0, maxRange = 0, tolerance = 0, minCoarseRange = 0, stableTolerance = 0, closureTolerance = 0;
  int numberPoints = 0, stableSamples = 0, autoStableDetect = 0, ptsBetweenClosure = 0, diagMode = 0;
  int current = 0, restartIndex = 1, sinceClosure = 0, stableCount = 0;
  double lastDistance = 0, lastSignal = 0, peakSignal = 0, mirrorPhase = 0;
  double lastAz = 0, lastEl = 0;
  bool coarseIncluded = false, measuring = false, stopping = false, closing = false, paramsWritten = false,
       restoreSettings = false;
  int savedMeasureTime = -1, savedAutoAdjust = 1, homeRetries = 0, targetType = 0;
  std::string resultDate;
  std::tm runTime{};
  TimerCallback timerCallback = nullptr;
  win::COLORREF textColour = 0, secondColour = 0;
  double fontSize = 1.0, displaySize = 1.0;
  int sizeMode = 3;
  bool ended_ = false;
};

}  // namespace vorn::qrange
