// The seam between the dialog layer and a display. The headless driver (tests, scripted runs)
// is one backend, the X11 display (vorn/ui/display.h) another. A process that installs none
// gets, at its first use: the script of $VORN_UI_SCRIPT when set, else the X11 display when
// $DISPLAY names one that opens, else a plain backend: boxes go to stderr and take their
// default button, file dialogs are cancelled. A dialog program (RequireDisplay) gets no plain
// backend: it says it cannot open the display and exits instead.
#pragma once
#include <string>

#include "win/dialog.h"

namespace vorn::ui {

struct MessageBoxRequest {
  win::HWND owner = nullptr;
  int ownerTemplateId = 0;  // template id of the owner dialog, 0 for none
  std::string text;
  std::string caption;
  win::UINT type = 0;
  unsigned textId = 0;      // string ids the text and caption came from (0: literal)
  unsigned captionId = 0;
};

struct FileDialogRequest {
  bool save = false;
  win::HWND owner = nullptr;
  std::string defExt;
  std::string filter;       // pairs joined with '|': "Data|*.dat"
  std::string initialName;
  std::string initialDir;
  std::string title;
  win::DWORD flags = 0;
};

struct FolderDialogRequest {
  win::HWND owner = nullptr;
  std::string title;
  std::string initialFolder;  // selected when the dialog comes up ("": none)
  win::UINT flags = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Returns the button chosen (IDOK, IDYES, ...).
  virtual int messageBox(const MessageBoxRequest& req) = 0;
  // True with the chosen path, false when cancelled.
  virtual bool fileDialog(const FileDialogRequest& req, std::string& path) = 0;
  // The folder browse dialog: true with the chosen folder, false when cancelled (the default:
  // a backend without one cancels).
  virtual bool folderDialog(const FolderDialogRequest& req, std::string& path) {
    (void)req;
    (void)path;
    return false;
  }
  virtual void beep(win::UINT type) { (void)type; }
  // A dialog was shown or hidden; a control's or dialog's property changed; a window painted.
  virtual void dialogShown(win::HWND dlg) { (void)dlg; }
  virtual void dialogHidden(win::HWND dlg) { (void)dlg; }
  virtual void changed(win::HWND hwnd) { (void)hwnd; }
  // A modal loop found the queue empty: act (driver) or wait for input (WaitMessage).
  virtual void idle() = 0;
};

// Installs a backend for the process (nullptr: the plain one); returns the previous one.
Backend* SetBackend(Backend* backend);
Backend& CurrentBackend();

// Marks the process a dialog program: when its first use of a backend finds no script and no
// display that opens, it writes "<program>: cannot open display ..." (naming DISPLAY and
// VORN_UI_SCRIPT) to stderr and exits with kNoDisplayExitCode at once. AfxWinMain calls it.
constexpr int kNoDisplayExitCode = 1;
void RequireDisplay(const char* program);
// The message RequireDisplay writes for a display name (null or empty: DISPLAY unset).
std::string NoDisplayMessage(const char* program, const char* display);

// Default button of a box type (IDOK, IDYES, ... by MB_DEFBUTTONn).
int DefaultBoxAnswer(win::UINT type);

}  // namespace vorn::ui
