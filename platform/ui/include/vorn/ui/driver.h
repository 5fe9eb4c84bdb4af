// Headless driver of the dialog layer. Tests run a dialog program in-process on one thread:
// the driver is the display backend, so whenever a modal loop finds the queue empty it runs
// the next scripted step whose dialog is active, or lets time pass (the virtual clock jumps to
// the next timer). Message boxes and file dialogs are answered by rule and logged.
//
//   vorn::ui::Driver drv;                    // installs the virtual clock and itself
//   drv.answerBox(61273, IDYES);
//   drv.on(164, [](DialogView& d) { d.click(1051); });
//   int code = vorn::ui::RunApp(app, argc, argv);
//   EXPECT_TRUE(drv.ok()) << drv.report();
//
// A step waits for its dialog at most stepTimeout of (virtual) time; then the driver records a
// failure and posts a quit with kDriverAbortCode, which ends every loop.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/ui/backend.h"
#include "win/clock.h"
#include "win/controls.h"

namespace vorn::ui {

constexpr int kDriverAbortCode = 86;

// Read and act on one dialog by control id.
class DialogView {
 public:
  DialogView() = default;
  explicit DialogView(win::HWND dlg) : dlg_(dlg) {}
  win::HWND hwnd() const { return dlg_; }
  bool valid() const;
  int templateId() const;
  std::string caption() const;
  unsigned captionStringId() const;
  int paintCount() const;

  // Reading a control.
  bool has(int id) const;
  std::string text(int id) const;
  unsigned stringId(int id) const;  // string id last shown, 0 after a literal
  win::COLORREF back(int id) const;
  win::COLORREF fore(int id) const;
  bool enabled(int id) const;
  bool visible(int id) const;
  bool focused(int id) const;
  bool isDefault(int id) const;
  std::string picture(int id) const;
  double value(int id) const;
  double min(int id) const;
  double max(int id) const;
  win::RECT rect(int id) const;
  win::ControlKind kind(int id) const;
  win::CAxGrid grid(int id) const { return win::CAxGrid(dlg_, id); }
  std::vector<std::string> items(int id) const;  // list and combo box items
  int selection(int id) const;
  int focusId() const;  // control id with the focus, 0 for none
  // Saves the dialog as the display shows it (PNG; see vorn/ui/display.h).
  bool savePng(const std::string& path) const;

  // Acting like a person. Each returns false (and records a failure) when the control is
  // missing, hidden or disabled. Events are posted and handled by the loop after the step.
  bool click(int id);
  bool click(int id, win::UINT keys);               // keys held: MK_SHIFT and/or MK_CONTROL
  bool dblclick(int id);
  bool hover(int id);
  void hoverDialog();
  bool change(int id);                              // option button selected / value changed
  bool type(int id, const std::string& text);       // replaces the text, then notifies
  bool select(int id, int index);                   // list or combo box selection
  bool fire(int id, int dispid, const std::vector<double>& args = {});  // any event of an outside control
  void key(win::UINT vk);                           // to the focused control (or the dialog)
  bool menu(int commandId);                         // a command of the dialog's menu
  void close();                                     // the window's close box

 private:
  win::HWND dlg_ = nullptr;
};

struct BoxLogEntry {
  MessageBoxRequest request;
  int answer = 0;
  bool ruled = false;  // false: no rule matched, the default button was taken
};

struct FolderLogEntry {
  FolderDialogRequest request;
  std::string answer;  // "" when cancelled
  bool ruled = false;
};

struct FileLogEntry {
  FileDialogRequest request;
  std::string answer;  // "" when cancelled
  bool ruled = false;
};

class Driver : public Backend {
 public:
  // With virtualClock, installs the virtual clock for the driver's life.
  explicit Driver(bool virtualClock = true);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Rules for boxes: by text string id, by a part of the text, or any; the first matching rule
  // with uses left answers (times < 0: unlimited). Without a match the default button answers.
  void answerBox(unsigned textId, int answer, int times = -1);
  void answerBoxText(const std::string& part, int answer, int times = -1);
  void answerAnyBox(int answer, int times = -1);
  // Boxes as windows: with `on`, each box is a "#32770" dialog (a "STATIC" text, "BUTTON"s with
  // the answer ids) that stays open while time passes; a matching rule answers it at the next
  // idle, else it waits for a step (on(0, ...) acts on it) or for the program to close it (a
  // WM_COMMAND with a button id). The log gets the answer it closed with.
  void keepBoxesOpen(bool on = true) { keepBoxesOpen_ = on; }
  // Rules for file dialogs: the path to choose ("" cancels).
  void answerFile(bool save, const std::string& path, int times = -1);
  // Rules for folder dialogs: the folder to choose ("" cancels).
  void answerFolder(const std::string& path, int times = -1);

  // Steps, in order: each runs once its dialog can be used (see dialog()); templateId 0: at the
  // next idle, on the dialog on top. Do one action per step: the action's events are handled
  // by the loop after the step returns.
  void on(int templateId, std::function<void(DialogView&)> action);
  // As on(), once `ready` also holds for the dialog (e.g. a button became enabled); time passes
  // (timers fire) while it waits.
  void onWhen(int templateId, std::function<bool(DialogView&)> ready, std::function<void(DialogView&)> action);
  void setStepTimeout(uint64_t ms) { stepTimeoutMs_ = ms; }
  size_t pendingSteps() const { return steps_.size(); }

  // What happened.
  const std::vector<BoxLogEntry>& boxes() const { return boxes_; }
  const std::vector<FileLogEntry>& files() const { return files_; }
  const std::vector<FolderLogEntry>& folders() const { return folders_; }
  const std::vector<win::UINT>& beeps() const { return beeps_; }
  std::vector<unsigned> boxTextIds() const;
  const std::vector<std::string>& failures() const { return failures_; }
  bool ok() const { return failures_.empty(); }
  std::string report() const;
  void fail(const std::string& why);

  // The dialog on top (modal or modeless), or the newest one with a template id that a person
  // could use now (visible, not ended, not disabled under a modal child); invalid when none.
  win::HWND activeDialog() const;
  DialogView active() const { return DialogView(activeDialog()); }
  DialogView dialog(int templateId) const;
  // Moves the virtual clock forward.
  void advance(uint64_t ms);

  // The pointer and keys on any window, at (x, y) in `hwnd`'s client coordinates. The pointer
  // moves there (confined by ClipCursor); the capture, else the window under it, gets the
  // message (posted, in its own client coordinates); a window that tracks the leave gets
  // WM_MOUSELEAVE once the pointer is over another. Keys go to `hwnd` (TranslateMessage in the
  // loop makes the WM_CHAR).
  void pointerDown(win::HWND hwnd, int x, int y, win::UINT keys = 0);
  void pointerMove(win::HWND hwnd, int x, int y, win::UINT keys = 0);
  void pointerUp(win::HWND hwnd, int x, int y, win::UINT keys = 0);
  // The second press of a double click (WM_LBUTTONDBLCLK), after a pointerDown/pointerUp.
  void pointerDoubleDown(win::HWND hwnd, int x, int y, win::UINT keys = 0);
  void keyDown(win::HWND hwnd, win::UINT vk);

  // Backend.
  int messageBox(const MessageBoxRequest& req) override;
  bool fileDialog(const FileDialogRequest& req, std::string& path) override;
  bool folderDialog(const FolderDialogRequest& req, std::string& path) override;
  void beep(win::UINT type) override;
  void idle() override;

 private:
  struct BoxRule {
    unsigned id;
    std::string part;
    bool any;
    int answer;
    int times;
  };
  struct FileRule {
    bool save;
    std::string path;
    int times;
  };
  struct Step {
    int templateId;
    std::function<void(DialogView&)> action;
    std::function<bool(DialogView&)> ready;
  };
  std::unique_ptr<clock::VirtualClock> clock_;
  Backend* previous_ = nullptr;
  std::vector<BoxRule> boxRules_;
  std::vector<FileRule> fileRules_;
  std::vector<FileRule> folderRules_;
  std::deque<Step> steps_;
  std::vector<BoxLogEntry> boxes_;
  std::vector<FileLogEntry> files_;
  std::vector<FolderLogEntry> folders_;
  std::vector<win::UINT> beeps_;
  std::vector<std::string> failures_;
  struct OpenBox {
    int answer;
    bool ruled;
    bool answered;
  };
  bool ruleAnswer(const MessageBoxRequest& req, int& answer);
  void pointer(win::HWND hwnd, int x, int y, win::UINT msg, win::UINT keys);
  bool buttonDown_ = false;
  bool keepBoxesOpen_ = false;
  std::vector<OpenBox> openBoxes_;
  uint64_t stepTimeoutMs_ = 30 * 60 * 1000;
  uint64_t waitSince_ = 0;
  bool waiting_ = false;
  win::UINT_PTR watchdog_ = 0;
  bool aborted_ = false;
};

// Runs the script named by $VORN_UI_SCRIPT (when set) as the backend of this process; returns
// false when the variable is unset or the script cannot be read (reason on stderr). The dialog
// layer calls it once, at its first use of a backend, when none is installed.
//
// Script lines ('#' starts a comment):
//   box <textId>|"<part>"|* ok|cancel|yes|no|abort|retry|ignore [once]
//   file open|save "<path>"|cancel [once]
//   folder "<path>"|cancel [once]
//   wait <templateId>        the following actions go to that dialog once it is active
//   until <id> enabled       the next action waits (time passing) until that control is enabled
//   click|dblclick|hover|change <id>     type <id> "<text>"     select <id> <index>
//   click <id> shift|ctrl|shift+ctrl     a click with those keys held
//   fire <id> <dispid>       key enter|escape|tab     menu <id>     close     hoverdialog
//   expect <id> text|string|back|fore|enabled|visible <value>
//   png "<path>"             saves the dialog as a PNG picture
//   advance <ms>
// Every asked box, file and folder dialog is written to $VORN_UI_LOG (default: stderr).
bool InstallScriptFromEnvironment();

}  // namespace vorn::ui
