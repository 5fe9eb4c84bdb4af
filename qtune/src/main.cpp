// Qtune: the compensation and interim-test program.
#include "vorn/cli/cli.h"
#include "vorn/qtune/app.h"

// Holds the application object and the entry point of the program. The object is a global, so it
// is constructed before main runs. main lets the argument check go first and enters the window
// program only if that check does not end the run.
vorn::qtune::CPointApp theApp;

namespace {

// Describes the command line for checkArguments: at most one operand, plus the help text. File
// names, defaults and the port are written out by hand here, so a change in the code that uses
// them has to be repeated in this text.
vorn::cli::Program usage() {
  vorn::cli::Program p;
  p.name = "Qtune";
  p.synopsis = "[ADDRESS]";
  p.summary =
      "The tracker's compensation and interim-test program: start-up check, pointing menu (TAC,\n"
      "interim test, routine aim compensation through Qsight, R0, squareness), closing check and\n"
      "reports. It talks to the tracker controller through Qlink32.";
  p.maxOperands = 1;
  // Starting from a std::string makes + join the parts; two plain character arrays cannot be
  // added.
  p.details = std::string(
                  "Argument:\n"
                  "  ADDRESS   the tracker controller's address (at most 15 characters); without it\n"
                  "            win.ini [VornKestrova] IP, else 127.0.0.1. Qtune never starts a simulator.\n"
                  "            The command port is 21, or $VORN_TCU_PORT.\n"
                  "Files:\n"
                  "  cal.ini beside the program        settings: [Gen] SupervisorUser (default SUPERVIS),\n"
                  "                                    SupervisorPassword (default empty), DatabasePath;\n"
                  "                                    [Languages] SelectedLanguage (else the locale's)\n"
                  "  Qtune<Language>.so beside it      texts and dialogs\n"
                  "  qlink.ini (Windows folder)        [TRACKER] the configuration file of each tracker; a\n"
                  "                                    rewrite keeps the old file as <name>.cf0\n"
                  "  report database                   cal.ini [Gen] DatabasePath, else Qtune.mdb in the data\n"
                  "                                    folder; Qtune never creates it (QtuneMakeDb FILE does)\n"
                  "  Qtune.dat, Pt_IT.dat, ... beside  run log and result lines (appended)\n"
                  "  TacRaw.dat, ITRaw.dat, R0Raw.dat  raw measurements, in the current folder\n"
                  "  Qsight, Qtilt, VORNQTUNE.HLP      started or opened from beside the program\n") +
              vorn::cli::kFolderText + vorn::cli::kDisplayText;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // A result of 0 or more is the exit code and ends the program before AfxWinMain; a negative one
  // means carry on.
  if (const int rc = vorn::cli::checkArguments(usage(), argc, argv); rc >= 0) return rc;
  return vorn::ui::AfxWinMain(argc, argv);
}
