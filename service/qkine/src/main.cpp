// qkine: the kinematic-model tool of the current tracker generation.
#include "vorn/cli/cli.h"
#include "vorn/qkine/app.h"

// Starts the tool: main lets the command-line check answer first and otherwise hands over to the
// framework, which runs this application object. The object is global because AfxWinMain is given
// no application and has to find it already built.
vorn::qkine::CQkineApp theApp;

namespace {

vorn::cli::Program usage() {
  vorn::cli::Program p;
  p.name = "qkine";
  p.summary =
      "The kinematic-model tool: reads the 39 kinematic parameters from the tracker controller or\n"
      "a model file, changes single values behind a service lock, writes them to the controller\n"
      "(and has it keep them) or to a model file; for factory use the Test Tracker checks. It takes\n"
      "no argument: the controller's address is entered in its dialog (default 127.0.0.1; the\n"
      "command port is 21, or $VORN_TCU_PORT). qkine never starts a simulator.";
  // Starting from a std::string makes each following + join text; two plain literals could not be
  // added.
  p.details = std::string(
                  "Files:\n"
                  "  qkine.ini (Windows folder)   [USER] FACTORY (non-zero shows Test Tracker), SERIAL\n"
                  "                               (default S10234), MASTERCODE (the service lock's code)\n"
                  "  qlink.ini (Windows folder)   [TRACKER] SERIAL=model file, written before each login\n"
                  "  model files                  read and written where chosen; default tc7310.cfg in the\n"
                  "                               Windows folder; a rewrite keeps the old file until done\n"
                  "  measure.csv (current folder) the Test Tracker's results (appended)\n"
                  "  QkineRes.so beside it        the dialogs and texts\n") +
              vorn::cli::kFolderText + vorn::cli::kDisplayText;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Zero or more is a final exit code, for which no window is opened; a negative result means go
  // on.
  if (const int rc = vorn::cli::checkArguments(usage(), argc, argv); rc >= 0) return rc;
  return vorn::ui::AfxWinMain(argc, argv);
}
