// Usage texts and the argument check of the programs.
#include "vorn/cli/cli.h"

#include <cstdio>

namespace vorn::cli {

namespace {

// Builds the usage and version texts and checks argv against a Program's option table. The check
// reads argv twice: first for a request for help or the version, which wins over bad arguments
// beside it, then argument by argument, where the first mistake ends it through refuse. Accepted
// options are not stored anywhere: the caller gets only -1 and reads argv itself.
const Option* findOption(const Program& p, const std::string& a) {
  for (const Option& o : p.options)
    if (o.name == a) return &o;
  return nullptr;
}

int refuse(const Program& p, const std::string& why) {
  // Text already written to stdout comes out before the message when both streams go to one
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for the arguments, files and settings.\n", p.name.c_str(),
               why.c_str(), p.name.c_str());
  return 2;
}

}  // namespace

// The extern declaration in cli.h gives this external linkage; without it a const pointer at
// namespace scope would be local to this file and the programs would not link.
const char* const kFolderText =
    "Folders:\n"
    "  Windows folder   bare-named settings files (qlink.ini, win.ini, ...): $VORN_WINDIR,\n"
    "                   else $XDG_CONFIG_HOME/vorn (default ~/.config/vorn)\n"
    "  data folder      exchange files and logs: $VORN_DATADIR, else $XDG_DATA_HOME/vorn\n"
    "                   (default ~/.local/share/vorn), made 0700 when missing\n"
    "  beside program   the folder of the executable ($VORN_PROGDIR overrides it)\n"
    "  temporary files  $TMPDIR, else /tmp/vorn-<uid> (0700)\n";

const char* const kDisplayText =
    "Display:\n"
    "  The dialogs open on the X11 display named by $DISPLAY; $VORN_UI_SCRIPT runs them\n"
    "  unattended from a driver script instead (its log: $VORN_UI_LOG).\n";

std::string usageText(const Program& p) {
  std::string t = "usage: " + p.name;
  if (!p.options.empty()) t += " [OPTIONS]";
  if (!p.synopsis.empty()) t += " " + p.synopsis;
  t += "\n       " + p.name + " --help | --version\n";
  if (!p.summary.empty()) t += "\n" + p.summary + "\n";
  if (!p.options.empty()) {
    t += "\nOptions:\n";
    for (const Option& o : p.options) {
      std::string head = "  " + o.name + (o.value.empty() ? "" : " " + o.value);
      // Help starts at column 24: "  --password-file FILE" has 22 characters and gets two spaces,
      // while a head of 24 or more puts its help on the next line.
      if (head.size() < 24) head.resize(24, ' ');
      else head += "\n" + std::string(24, ' ');
      t += head + o.help + "\n";
    }
  }
  if (!p.details.empty()) t += "\n" + p.details;
  if (!t.empty() && t.back() != '\n') t += '\n';
  return t;
}

// VORN_VERSION has to expand to a string literal, as it is joined to its neighbours at compile
// time.
std::string versionText(const Program& p) { return p.name + " (vorn) " VORN_VERSION "\n"; }

int checkArguments(const Program& p, int argc, char** argv) {
  int operands = 0;
  bool onlyOperands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i] ? argv[i] : "";
    if (!onlyOperands && (a == "--help" || a == "-h" || a == "-?")) {
      std::fputs(usageText(p).c_str(), stdout);
      std::fflush(stdout);
      return 0;
    }
    if (!onlyOperands && a == "--version") {
      std::fputs(versionText(p).c_str(), stdout);
      std::fflush(stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i] ? argv[i] : "";
    if (!onlyOperands && a == "--") {
      onlyOperands = true;
      continue;
    }
    // A lone "-" counts as an operand, since an option needs at least two characters.
    if (!onlyOperands && a.size() > 1 && a[0] == '-') {
      std::string name = a, inlineValue;
      bool hasInline = false;
      // Only a double-dash option splits at "=": "--password-file=f" is looked up as
      // "--password-file", "-n=1" as a whole.
      if (a.rfind("--", 0) == 0) {
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
          name = a.substr(0, eq);
          hasInline = true;
        }
      }
      const Option* o = findOption(p, name);
      if (!o) return refuse(p, "unknown option '" + a + "'");
      if (o->value.empty() && hasInline) return refuse(p, "option '" + name + "' takes no value");
      if (!o->value.empty() && !hasInline) {
        if (i + 1 >= argc) return refuse(p, "option '" + name + "' wants " + o->value);
        // This pass steps over the value unread, so it is neither looked up as an option nor
        // counted as an operand.
        ++i;
      }
      continue;
    }
    if (++operands > p.maxOperands) {
      if (p.maxOperands == 0) return refuse(p, "takes no argument ('" + a + "' given)");
      return refuse(p, "too many arguments ('" + a + "' is one more than " + std::to_string(p.maxOperands) + ")");
    }
  }
  return -1;
}

}  // namespace vorn::cli
