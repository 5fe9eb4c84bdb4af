// Qrange: the distance-meter compensation program.
#include "vorn/cli/cli.h"
#include "vorn/qrange/app.h"

// Starts the distance-meter compensation program. The global application object is constructed
// before main runs, so it exists when AfxWinMain takes over. main first checks the command line
// against the description that usage() builds, and AfxWinMain's result becomes the exit code.
vorn::qrange::CQrangeApp theApp;

namespace {

vorn::cli::Program usage() {
  vorn::cli::Program p;
  p.name = "Qrange";
  p.synopsis = "[ADDRESS]";
  p.summary =
      "The distance-meter compensation program: measures the home point, the home mirror and one\n"
      "point per set distance along the bench, fits with Qspread and Qcyclic, writes the fitted\n"
      "parameters to the tracker controller and logs the result.";
  // A second operand is more than the description allows; the one permitted is the controller's
  // address.
  p.maxOperands = 1;
  p.details = std::string(
                  "Argument:\n"
                  "  ADDRESS   the tracker controller's address (at most 15 characters); without it\n"
                  "            win.ini [VornKestrova] IP, else 127.0.0.1. Qrange never starts a simulator.\n"
                  "            The command port is 21, or $VORN_TCU_PORT.\n"
                  "Files:\n"
                  "  Qrange.ini (Windows folder)      settings: [Settings] SupervisorUser (default SUPERVIS),\n"
                  "                                   SupervisorPassword (default empty), the language\n"
                  "  QrangeEnglish.so beside it       texts and dialogs\n"
                  "  data folder                      startp.adm, qspread.adm, collect1.adm .. collect3.adm,\n"
                  "                                   results.adm (exchanged with Qspread and Qcyclic),\n"
                  "                                   admresults.log (rewritten), admhist.log (appended)\n"
                  "  Qspread, Qcyclic beside it       started and waited for\n") +
              vorn::cli::kFolderText + vorn::cli::kDisplayText;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // A result of 0 or more ends the program here with that exit code, before a window is opened. A
  // negative one means the arguments are fine and the program goes on.
  if (const int rc = vorn::cli::checkArguments(usage(), argc, argv); rc >= 0) return rc;
  return vorn::ui::AfxWinMain(argc, argv);
}
