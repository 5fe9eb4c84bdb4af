// Message boxes, beeps and file dialogs, put to the display backend.
#include "win/msgbox.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "ui_internal.h"
#include "vorn/ui/backend.h"
#include "vorn/ui/display.h"
#include "vorn/ui/driver.h"

namespace vorn::ui {

namespace {

// Boxes take their default button and go to stderr; file dialogs are cancelled; an idle modal
// loop waits for input.
class PlainBackend : public Backend {
 public:
  // Does not block: the answer is worked out from r.type alone, so an MB_YESNO box without a
  // default flag returns IDYES at once.
  int messageBox(const MessageBoxRequest& r) override {
    std::fprintf(stderr, "[%s] %s\n", r.caption.c_str(), r.text.c_str());
    return DefaultBoxAnswer(r.type);
  }
  bool fileDialog(const FileDialogRequest&, std::string&) override { return false; }
  void idle() override {
    // A modal loop calls idle again and again; the static flag keeps the hint to one line per
    // process.
    static bool told = false;
    if (!told) {
      told = true;
      std::fprintf(stderr, "no display: set VORN_UI_SCRIPT to run this program unattended\n");
    }
    // Blocks until a message arrives for this thread, so the modal loop does not spin while it has
    // nothing to do.
    win::WaitMessage();
  }
};

PlainBackend gPlain;
std::mutex gMu;
// Guarded by gMu, like gRequiredBy. Not owned here; null makes CurrentBackend fall back to gPlain.
Backend* gBackend = nullptr;
std::string gRequiredBy;  // the dialog program's name once RequireDisplay was called

// Every message box of this file ends here. The ids travel with the finished text, 0 meaning that
// it did not come from a string resource. CurrentBackend has released gMu before messageBox runs,
// so a backend may call SetBackend while its box is open.
int showBox(win::HWND owner, std::string text, std::string caption, win::UINT type, unsigned textId,
            unsigned captionId) {
  MessageBoxRequest r;
  r.owner = owner;
  r.ownerTemplateId = owner ? DialogTemplateId(owner) : 0;
  r.text = std::move(text);
  r.caption = std::move(caption);
  r.type = type;
  r.textId = textId;
  r.captionId = captionId;
  return CurrentBackend().messageBox(r);
}

}  // namespace

// The previous pointer goes back to the caller, who can install it again later; neither backend is
// destroyed.
Backend* SetBackend(Backend* b) {
  std::lock_guard<std::mutex> lk(gMu);
  Backend* old = gBackend;
  gBackend = b;
  return old;
}

Backend& CurrentBackend() {
  // A script named by the environment becomes the backend of a process that installed none.
  static std::once_flag scriptChecked;
  // Chosen once, at the first use: an installed backend, then the script, then the X display, then
  // exit or gPlain. A later SetBackend(nullptr) gives gPlain and does not search again.
  std::call_once(scriptChecked, [] {
    bool none;
    {
      // The lock covers just this look. SetBackend below takes gMu as well, and a std::mutex
      // locked twice by one thread would hang.
      std::lock_guard<std::mutex> lk(gMu);
      none = gBackend == nullptr;
    }
    if (!none || InstallScriptFromEnvironment()) return;
    // A display when there is one (on the thread that first shows something).
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
      // Kept to the end of the process (its descriptor watch lives with the thread's queue).
      static X11Backend* x11 = X11Backend::Open(display).release();
      if (x11) {
        SetBackend(x11);
        return;
      }
    }
    std::string program;
    {
      // RequireDisplay may run on another thread, so the name is copied under the lock.
      std::lock_guard<std::mutex> lk(gMu);
      program = gRequiredBy;
    }
    if (!program.empty()) {
      // A dialog program without a display would wait for ever: it ends now. Nothing runs
      // on (no destructors amid a half-built dialog); what was printed is flushed.
      std::string msg = NoDisplayMessage(program.c_str(), display);
      // _Exit need not flush stdio buffers; flushing first also puts the program's earlier output
      // ahead of the message.
      std::fflush(nullptr);
      std::fprintf(stderr, "%s\n", msg.c_str());
      std::fflush(stderr);
      std::_Exit(kNoDisplayExitCode);
    }
  });
  // The reference outlives the lock, so a backend must stay alive until calls on it have returned,
  // even after it was replaced.
  std::lock_guard<std::mutex> lk(gMu);
  return gBackend ? *gBackend : gPlain;
}

// Only records the name; the check happens in the first CurrentBackend call, so this has to come
// before it to have an effect.
void RequireDisplay(const char* program) {
  std::string name = program && *program ? program : "program";
  size_t slash = name.rfind('/');
  // "/opt/bin/plan" becomes "plan"; a name ending in a slash is kept whole, as nothing would be
  // left of it.
  if (slash != std::string::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
  std::lock_guard<std::mutex> lk(gMu);
  gRequiredBy = name;
}

std::string NoDisplayMessage(const char* program, const char* display) {
  std::string p = program && *program ? program : "program";
  if (!display || !*display)
    return p + ": cannot open display: DISPLAY is not set; set DISPLAY to a running X server, or "
               "VORN_UI_SCRIPT to a driver script to run unattended";
  return p + ": cannot open display \"" + display + "\" (DISPLAY): no X server answers there; set DISPLAY to a "
         "running X server, or VORN_UI_SCRIPT to a driver script to run unattended";
}

int DefaultBoxAnswer(win::UINT type) {
  using namespace win;
  // Zero marks a button the box does not have; the ID constants are all nonzero.
  int buttons[3] = {IDOK, 0, 0};
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons[0] = IDOK, buttons[1] = IDCANCEL; break;
    case MB_ABORTRETRYIGNORE: buttons[0] = IDABORT, buttons[1] = IDRETRY, buttons[2] = IDIGNORE; break;
    case MB_YESNOCANCEL: buttons[0] = IDYES, buttons[1] = IDNO, buttons[2] = IDCANCEL; break;
    case MB_YESNO: buttons[0] = IDYES, buttons[1] = IDNO; break;
    case MB_RETRYCANCEL: buttons[0] = IDRETRY, buttons[1] = IDCANCEL; break;
    default: break;
  }
  // The default button is held in bits 8 to 11. MB_YESNO with MB_DEFBUTTON2 (0x100) gives idx 1
  // and IDNO; MB_OK with the same flag finds a 0 there and falls back to IDOK.
  int idx = int((type & MB_DEFMASK) >> 8);
  if (idx > 2 || buttons[idx] == 0) idx = 0;
  return buttons[idx];
}

int MessageBoxRes(win::HWND owner, unsigned textId, unsigned captionId, win::UINT type) {
  // "Error" stays the caption when captionId is 0.
  std::string text, caption = "Error";
  detail::findString(nullptr, textId, text);
  if (captionId) detail::findString(nullptr, captionId, caption);
  return showBox(owner, text, caption, type, textId, captionId);
}

int MessageBoxResF(win::HWND owner, unsigned textId, unsigned captionId, win::UINT type, const char* expected,
                   ...) {
  std::string fmt, caption = "Error";
  detail::findString(nullptr, textId, fmt);
  if (captionId) detail::findString(nullptr, captionId, caption);
  std::string text = fmt;
  // The variable arguments are read only when the loaded format agrees with the one the caller's
  // arguments were written for. Otherwise the format itself is shown, since a mismatched
  // conversion would read arguments that are not there.
  if (FormatMatches(fmt.c_str(), expected)) {
    va_list ap;
    va_start(ap, expected);
    // Longer text is cut to 4095 characters; vsnprintf still ends it with a NUL.
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt.c_str(), ap);
    va_end(ap);
    text = buf;
  }
  return showBox(owner, text, caption, type, textId, captionId);
}

int MessageBoxIds(win::HWND owner, const std::string& text, const std::string& caption, win::UINT type,
                  unsigned textId, unsigned captionId) {
  return showBox(owner, text, caption, type, textId, captionId);
}

}  // namespace vorn::ui

namespace win {

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  return vorn::ui::showBox(owner, text ? text : "", caption ? caption : "Error", type, 0, 0);
}

BOOL MessageBeep(UINT type) {
  vorn::ui::CurrentBackend().beep(type);
  return TRUE;
}

namespace {

// lpstrFile works both ways: it supplies the initial name and receives the chosen path, so it must
// hold a valid string on entry.
BOOL fileDialog(OPENFILENAME* ofn, bool save) {
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return FALSE;
  vorn::ui::FileDialogRequest r;
  r.save = save;
  r.owner = ofn->hwndOwner;
  r.defExt = ofn->lpstrDefExt ? ofn->lpstrDefExt : "";
  // The filter is a run of NUL-terminated strings closed by an empty one: "Text\0*.txt\0\0"
  // becomes "Text|*.txt".
  if (const char* f = ofn->lpstrFilter) {
    while (*f) {
      if (!r.filter.empty()) r.filter += '|';
      r.filter += f;
      f += std::strlen(f) + 1;
    }
  }
  r.initialName = ofn->lpstrFile;
  r.initialDir = ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "";
  r.title = ofn->lpstrTitle ? ofn->lpstrTitle : "";
  r.flags = ofn->Flags;
  std::string path;
  if (!vorn::ui::CurrentBackend().fileDialog(r, path) || path.empty()) return FALSE;
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the last path component is searched for a dot: with defExt "txt", "/a.b/plan" becomes
  // "/a.b/plan.txt" while "/a.b/plan.dat" stays.
  if (!r.defExt.empty() && base.find('.') == std::string::npos) path += "." + r.defExt;
  // Counts the closing NUL. A path that does not fit is refused, and the caller's buffer keeps its
  // old content.
  if (path.size() + 1 > ofn->nMaxFile) return FALSE;
  std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  return TRUE;
}

}  // namespace

BOOL GetOpenFileName(OPENFILENAME* ofn) { return fileDialog(ofn, false); }
BOOL GetSaveFileName(OPENFILENAME* ofn) { return fileDialog(ofn, true); }

}  // namespace win
