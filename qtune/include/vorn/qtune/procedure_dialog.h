// The frame of every Qtune procedure dialog: a step machine on the user-interface thread.
//
// The cycle, written once here:
// - a step is a private message (0x46F..0x48E) the dialog posts to itself (PostStep); one
//   handler per message (OnStep); handlers that must finish first are sent (SendStep);
// - initialisation posts kStepStart; its handler logs in (LoginStep) and posts the first step;
// - while a command runs, timer 1 calls the polling slot (StartPolling): when the poll function
//   returns true the slot is cleared and the follow-up runs;
// - timer 2 guards operations that need the target (ArmGuard, 60 s): on expiry both timers stop,
//   a warning box (61328 / 61347) is shown, the tracker is prepared again and guardExpired()
//   holds, so the step that armed it fails;
// - kStepEnd stops everything and logs out; OK, Escape and the close box ask 61273 first, and a
//   close request during a login is ignored.
// Every wait pumps messages, so handlers run re-entrantly inside tracker calls.
#pragma once
#include <functional>
#include <string>

#include "win/afx.h"

namespace vorn::qtune {

class CTrackerLink;

// Step messages.
constexpr win::UINT kStepHome = 0x46F;      // home and acquire the target
constexpr win::UINT kStepBeamLost = 0x470;  // stop, prepare, home again
constexpr win::UINT kStepNext = 0x471;      // next position: guide the user to it
constexpr win::UINT kStepMeasure = 0x473;   // measure at the position
constexpr win::UINT kStepEnd = 0x475;       // stop everything and log out
constexpr win::UINT kStepStart = 0x476;     // log in and prepare
constexpr win::UINT kStepAfterTest = 0x477;
constexpr win::UINT kStepFirst = 0x46F, kStepLast = 0x48E;

constexpr win::UINT_PTR kPollTimer = 1;
constexpr win::UINT_PTR kGuardTimer = 2;
constexpr win::UINT kGuardMs = 60000;

// Banner colours (COLORREF 0x00BBGGRR).
constexpr win::COLORREF kGrey = 0xC0C0C0, kLight = 0xCFFDFE, kNavy = 0x800000;

class CProcedureDialog : public win::CDialog {
 public:
  // Control ids of the instruction line, the banner and the progress bar (0: the dialog has none).
  CProcedureDialog(win::UINT templateId, int instructionId, int bannerId, CTrackerLink& link,
                   win::CWnd* parent = nullptr, int progressId = 0);

  win::BOOL OnInitDialog() override;  // display units, then posts kStepStart
  void OnOK() override { AskStop(); }
  void OnCancel() override { AskStop(); }
  void OnClose() override { AskStop(); }

  bool guardExpired() const { return guardExpired_; }
  double unitFactor() const { return unitFactor_; }  // metres to the display unit
  const char* unitLabel() const { return unitLabel_; }

 protected:
  // One handler per step message.
  void OnStep(win::UINT msg, std::function<void(win::WPARAM stage)> handler);
  void PostStep(win::UINT msg, win::WPARAM stage = 0);
  void SendStep(win::UINT msg, win::WPARAM stage = 0);

  void StartPolling(win::UINT periodMs, std::function<bool()> poll, std::function<void()> followUp);
  void StopPolling();
  void ArmGuard(win::UINT ms = kGuardMs);
  void DisarmGuard();
  void StopAll();  // both timers, the slot, Abort, WaitComplete, PrepareTracker (31)

  void ShowInstruction(unsigned id);
  void ShowInstructionText(const std::string& text);
  void ShowBanner(win::COLORREF back, win::COLORREF fore, unsigned id);
  // A box with string id and OK, only while the tracker link reports errors.
  void ShowMessage(unsigned id);
  // The progress bar over the positions: 0..count, then the position reached.
  void SetProgressRange(int count);
  void SetProgress(int position);
  // Events of the outside controls by dispatch id: -600 click runs the control's action, -606
  // mouse move (help lines), -610 change (option buttons); grid events 5 and 6 do nothing.
  void OnClick(int id, std::function<void()> action);
  void OnHover(int id, std::function<void()> action);
  void OnChange(int id, std::function<void()> action);
  void IgnoreGridEvents(int gridId);

  // The start step: instruction 61255 with the address, the waiting banner, Login. 0 when
  // logged in, else the login's result.
  int LoginStep(unsigned waitBannerId);
  // The default end step: StopAll, closing texts (when given), Logout, WaitComplete.
  void EndStep(unsigned instructionId = 0, unsigned bannerId = 0);

  // After a guard expiry (the box shown, the tracker prepared).
  virtual void OnGuardExpired() {}

  CTrackerLink& link_;
  bool guardBox_ = true;  // the guard's expiry shows its warning box

 private:
  void AskStop();
  void OnTimerTick(win::UINT_PTR id);

  int instructionId_;
  int bannerId_;
  int progressId_;
  std::function<bool()> poll_;
  std::function<void()> followUp_;
  bool guardExpired_ = false;
  bool ending_ = false;
  double unitFactor_ = 39.37007874015748;
  const char* unitLabel_ = "(inch)";
};

}  // namespace vorn::qtune
