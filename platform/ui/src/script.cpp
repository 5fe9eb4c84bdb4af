// The script form of the driver, selected by $VORN_UI_SCRIPT.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ui_internal.h"
#include "vorn/ui/driver.h"
#include "win/msgbox.h"

namespace vorn::ui {

namespace {

// Plays a script against dialogs and logs what happens. InstallScriptFromEnvironment() reads all
// lines first, because the clock mode must be known when the driver is constructed, then goes
// through them again, registering answers directly and wrapping dialog actions in closures. Those
// closures run later through act(), which logs new failures and asks the program to quit. The
// overrides leave decisions to Driver and add a log line. The driver is kept only if the whole
// script could be read.
class ScriptDriver : public Driver {
 public:
  ScriptDriver(bool virtualClock, std::FILE* log) : Driver(virtualClock), log_(log) {}
  int messageBox(const MessageBoxRequest& req) override {
    // The base call comes first: it supplies the answer, and the log line then reads the last
    // entry of boxes() to mark an answer that no rule gave.
    int a = Driver::messageBox(req);
    std::fprintf(log_, "box %u [%s] \"%s\" -> %d%s\n", req.textId, req.caption.c_str(), req.text.c_str(), a,
                 boxes().back().ruled ? "" : " (default)");
    std::fflush(log_);
    return a;
  }
  bool fileDialog(const FileDialogRequest& req, std::string& path) override {
    bool ok = Driver::fileDialog(req, path);
    // Logged after the base call so that the chosen path is included.
    std::fprintf(log_, "%s file dialog ext=%s filter=%s -> \"%s\"\n", req.save ? "save" : "open", req.defExt.c_str(),
                 req.filter.c_str(), path.c_str());
    std::fflush(log_);
    return ok;
  }
  bool folderDialog(const FolderDialogRequest& req, std::string& path) override {
    bool ok = Driver::folderDialog(req, path);
    std::fprintf(log_, "folder dialog title=%s initial=%s -> \"%s\"\n", req.title.c_str(), req.initialFolder.c_str(),
                 path.c_str());
    std::fflush(log_);
    return ok;
  }
  // Runs one scripted action; a failure ends the program.
  void act(const std::function<void(DialogView&)>& fn, DialogView& v) {
    // Failures accumulate, so only entries beyond this count belong to the action being run.
    size_t before = failures().size();
    fn(v);
    if (failures().size() > before) {
      for (size_t i = before; i < failures().size(); ++i) std::fprintf(log_, "script failure: %s\n", failures()[i].c_str());
      std::fflush(log_);
      win::PostQuitMessage(kDriverAbortCode);
    }
  }
  void idle() override {
    // Same counting as in act(), but failures found here are only logged; no quit is posted.
    size_t before = failures().size();
    Driver::idle();
    for (size_t i = before; i < failures().size(); ++i) std::fprintf(log_, "script failure: %s\n", failures()[i].c_str());
  }
  std::FILE* log_;
};

// Splits on space, tab and CR, so files with CRLF line ends read the same. '#' starts a comment
// only where a token would begin: a#b is one word. ok turns false only for a missing closing
// quote.
std::vector<std::string> tokens(const std::string& line, bool& ok) {
  std::vector<std::string> out;
  ok = true;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '#') break;
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::string t;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          // \n becomes a line break; any other escaped character stands for itself, which covers
          // \" and \\.
          t += line[i] == 'n' ? '\n' : line[i];
        } else {
          t += line[i];
        }
        ++i;
      }
      if (i >= line.size()) ok = false;
      ++i;
      // The mark keeps quoted text apart from keywords and numbers: box "5" matches by text while
      // box 5 matches by string id, and file open "cancel" names a file instead of cancelling. It
      // also keeps an empty quoted string as a non-empty token.
      t = "\x01" + t;  // marks a quoted token
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') t += line[i++];
    }
    out.push_back(t);
  }
  return out;
}

// Refuses quoted tokens even if they hold digits. Base 0 accepts decimal, 0x and leading-zero
// octal, and the whole token must be used up.
bool num(const std::string& s, long long& v) {
  if (s.empty() || s[0] == '\x01') return false;
  char* e = nullptr;
  v = std::strtoll(s.c_str(), &e, 0);
  return e && *e == '\0';
}
std::string unq(const std::string& s) { return !s.empty() && s[0] == '\x01' ? s.substr(1) : s; }

// Returns 0 for an unknown word, which the caller reports as a script error.
int answerOf(const std::string& w) {
  using namespace win;
  if (w == "ok") return IDOK;
  if (w == "cancel") return IDCANCEL;
  if (w == "yes") return IDYES;
  if (w == "no") return IDNO;
  if (w == "abort") return IDABORT;
  if (w == "retry") return IDRETRY;
  if (w == "ignore") return IDIGNORE;
  return 0;
}

}  // namespace

// False covers no script requested, one already installed, and a script that could not be read;
// only the last prints a message.
bool InstallScriptFromEnvironment() {
  // Static, so the driver and the pointers to it held by the registered closures last until the
  // program exits.
  static std::unique_ptr<ScriptDriver> installed;
  const char* path = std::getenv("VORN_UI_SCRIPT");
  if (!path || !*path || installed) return false;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "VORN_UI_SCRIPT: cannot read %s\n", path);
    return false;
  }
  std::vector<std::vector<std::string>> lines;
  std::vector<int> lineNos;
  std::string line;
  bool virtualClock = false;
  for (int n = 1; std::getline(in, line); ++n) {
    bool ok;
    auto t = tokens(line, ok);
    if (!ok) {
      std::fprintf(stderr, "%s:%d: unterminated string\n", path, n);
      return false;
    }
    if (t.empty()) continue;
    // Handled in this first pass, so it applies to the whole run wherever it stands in the script.
    if (t[0] == "clock" && t.size() == 2 && t[1] == "virtual") virtualClock = true;
    else {
      lines.push_back(t);
      lineNos.push_back(n);
    }
  }
  std::FILE* log = stderr;
  if (const char* l = std::getenv("VORN_UI_LOG"); l && *l) {
    // Opened for appending, so earlier logs are kept. If it cannot be opened, the log stays on
    // stderr.
    if (std::FILE* f = std::fopen(l, "a")) log = f;
  }
  auto d = std::make_unique<ScriptDriver>(virtualClock, log);
  // The closures capture this pointer; it stays valid when d is moved into installed, because only
  // ownership moves.
  ScriptDriver* drv = d.get();
  // Target of the actions that follow; it is 0 until the first wait line.
  int dialog = 0;
  int until = 0;  // the next action waits until this control is enabled
  for (size_t k = 0; k < lines.size(); ++k) {
    auto& t = lines[k];
    const std::string& cmd = t[0];
    long long a = 0, b = 0;
    // Returning its result leaves the function, and d then destroys the partly filled driver.
    auto bad = [&] {
      std::fprintf(stderr, "%s:%d: cannot read \"%s\"\n", path, lineNos[k], cmd.c_str());
      return false;
    };
    // Registers one action for the current dialog. fn and drv are captured by value because the
    // closure runs after this loop has ended.
    auto step = [&](std::function<void(DialogView&)> fn) {
      if (until != 0) {
        const int id = until;
        // Cleared at once, so the condition applies to one action only: after "until 1051
        // enabled", the next click waits for control 1051 and the one after it does not. id keeps
        // the value for the closure.
        until = 0;
        drv->onWhen(dialog, [id](DialogView& v) { return v.enabled(id); }, [drv, fn](DialogView& v) { drv->act(fn, v); });
        return;
      }
      drv->on(dialog, [drv, fn](DialogView& v) { drv->act(fn, v); });
    };
    // Needs a fourth token, as in "box 61273 yes once". Only the box command uses this; file and
    // folder test their own position.
    bool once = t.size() > 3 && t.back() == "once";
    if (cmd == "box" && t.size() >= 3) {
      int ans = answerOf(t[2]);
      if (!ans) return bad();
      // Tried in this order: * for any box, a number for a string id, and anything else as text to
      // match.
      if (t[1] == "*") drv->answerAnyBox(ans, once ? 1 : -1);
      else if (num(t[1], a)) drv->answerBox(unsigned(a), ans, once ? 1 : -1);
      else drv->answerBoxText(unq(t[1]), ans, once ? 1 : -1);
    } else if (cmd == "file" && t.size() >= 3 && (t[1] == "open" || t[1] == "save")) {
      // Cancelling is expressed as an empty path.
      drv->answerFile(t[1] == "save", t[2] == "cancel" ? "" : unq(t[2]), t.size() > 3 && t[3] == "once" ? 1 : -1);
    } else if (cmd == "folder" && t.size() >= 2) {
      drv->answerFolder(t[1] == "cancel" ? "" : unq(t[1]), t.size() > 2 && t[2] == "once" ? 1 : -1);
    } else if (cmd == "timeout" && t.size() == 2 && num(t[1], a)) {
      drv->setStepTimeout(uint64_t(a));
    } else if (cmd == "wait" && t.size() == 2 && num(t[1], a)) {
      // Registers nothing itself; it only redirects the actions on later lines.
      dialog = int(a);
    } else if (cmd == "until" && t.size() == 3 && num(t[1], a) && t[2] == "enabled") {
      until = int(a);
    } else if (cmd == "click" && t.size() == 3 && num(t[1], a) &&
               (t[2] == "shift" || t[2] == "ctrl" || t[2] == "shift+ctrl")) {
      int id = int(a);
      // Each key is left out only when the other is named alone: "ctrl" drops MK_SHIFT, "shift"
      // drops MK_CONTROL, and "shift+ctrl" keeps both.
      win::UINT keys = (t[2] == "ctrl" ? 0 : win::MK_SHIFT) | (t[2] == "shift" ? 0 : win::MK_CONTROL);
      step([id, keys](DialogView& v) { v.click(id, keys); });
    } else if ((cmd == "click" || cmd == "dblclick" || cmd == "hover" || cmd == "change") && t.size() == 2 &&
               num(t[1], a)) {
      // Copied into a local of this branch so that the closure carries its own value, as in the
      // branches below.
      int id = int(a);
      if (cmd == "click") step([id](DialogView& v) { v.click(id); });
      else if (cmd == "dblclick") step([id](DialogView& v) { v.dblclick(id); });
      else if (cmd == "hover") step([id](DialogView& v) { v.hover(id); });
      else step([id](DialogView& v) { v.change(id); });
    } else if (cmd == "type" && t.size() == 3 && num(t[1], a)) {
      int id = int(a);
      std::string text = unq(t[2]);
      step([id, text](DialogView& v) { v.type(id, text); });
    } else if (cmd == "select" && t.size() == 3 && num(t[1], a) && num(t[2], b)) {
      int id = int(a), idx = int(b);
      step([id, idx](DialogView& v) { v.select(id, idx); });
    } else if (cmd == "fire" && t.size() == 3 && num(t[1], a) && num(t[2], b)) {
      int id = int(a), disp = int(b);
      step([id, disp](DialogView& v) { v.fire(id, disp); });
    } else if (cmd == "key" && t.size() == 2) {
      win::UINT vk = t[1] == "enter" ? win::VK_RETURN : t[1] == "escape" ? win::VK_ESCAPE
                   : t[1] == "tab"   ? win::VK_TAB    : t[1] == "space"  ? win::VK_SPACE : 0;
      // An unknown key name is caught while reading the script, not when the action runs.
      if (!vk) return bad();
      step([vk](DialogView& v) { v.key(vk); });
    } else if (cmd == "menu" && t.size() == 2 && num(t[1], a)) {
      int id = int(a);
      step([id](DialogView& v) { v.menu(id); });
    } else if (cmd == "close" && t.size() == 1) {
      step([](DialogView& v) { v.close(); });
    } else if (cmd == "png" && t.size() == 2) {
      std::string path = unq(t[1]);
      step([drv, path](DialogView& v) {
        // Reported from inside act(), which compares the failure count before and after the
        // action.
        if (!v.savePng(path)) drv->fail("cannot save " + path);
      });
    } else if (cmd == "hoverdialog" && t.size() == 1) {
      step([](DialogView& v) { v.hoverDialog(); });
    } else if (cmd == "advance" && t.size() == 2 && num(t[1], a)) {
      uint64_t ms = uint64_t(a);
      // The clock moves when the action's turn comes, not while the script is being read.
      step([ms](DialogView&) { clock::advance(ms); });
    } else if (cmd == "expect" && t.size() == 4 && num(t[1], a)) {
      int id = int(a);
      std::string what = t[2], want = unq(t[3]);
      // Every property is turned into text and compared as text.
      step([drv, id, what, want](DialogView& v) {
        std::string got;
        char buf[32];
        // An unknown property name is not refused when the script is read; it yields "?" here,
        // which then fails against any other expected value.
        if (what == "text") got = v.text(id);
        else if (what == "string") got = std::to_string(v.stringId(id));
        else if (what == "back" || what == "fore") {
          std::snprintf(buf, sizeof buf, "0x%06X", unsigned(what == "back" ? v.back(id) : v.fore(id)));
          got = buf;
        } else if (what == "enabled") got = v.enabled(id) ? "1" : "0";
        else if (what == "visible") got = v.visible(id) ? "1" : "0";
        else got = "?";
        std::string w = want;
        // Colours are brought to one form, so an expected 255 becomes "0x0000FF" and matches
        // however it was written. An empty expectation is left alone, since strtoul() would turn
        // it into 0 and match black.
        if ((what == "back" || what == "fore") && !w.empty()) {
          std::snprintf(buf, sizeof buf, "0x%06X", unsigned(std::strtoul(w.c_str(), nullptr, 0)));
          w = buf;
        }
        if (got != w)
          drv->fail("expect " + std::to_string(id) + " " + what + " \"" + w + "\", found \"" + got + "\"");
      });
    } else {
      // Also reached by a known command with the wrong number of arguments or a malformed number.
      return bad();
    }
  }
  // Set only after the last line was accepted, so a script with an error leaves no driver
  // installed and a later call may try again.
  installed = std::move(d);
  return true;
}

}  // namespace vorn::ui
