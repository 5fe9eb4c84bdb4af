// Qsight: the routine aim compensation program. Its argument is the tracker's address.
#include "vorn/cli/cli.h"
#include "vorn/qsight/program.h"
#include "vorn/ui/backend.h"

namespace {

// Describes the command line of the Qsight program and starts it. main hands that description to
// the argument checker and ends at once when the checker returns zero or more, so a negative
// result means "carry on". Only then does it require a display, and last it gives control to
// QsightMain, whose result becomes the exit code.
vorn::cli::Program usage() {
  vorn::cli::Program p;
  p.name = "Qsight";
  p.synopsis = "[ADDRESS]";
  p.summary =
      "The routine aim compensation: measures test paths, two-face backsights at the nests and\n"
      "off-axis quadcell maps, solves the aim parameters, rewrites the tracker's configuration\n"
      "file and, when the controller keeps the kinematic model, writes it there. Qtune starts it.";
  p.maxOperands = 1;
  // Starting from a std::string makes each + below append text; two plain string literals could
  // not be added.
  p.details = std::string(
                  "Argument:\n"
                  "  ADDRESS   the tracker controller's address; without it win.ini [VornKestrova] IP,\n"
                  "            else 127.0.0.1. Qsight never starts a simulator. The command port is 21,\n"
                  "            or $VORN_TCU_PORT.\n"
                  "Files:\n"
                  "  cal.ini (current folder)         [Parameters] the measurement settings; [Gen]\n"
                  "                                   SupervisorUser (default SUPERVIS), SupervisorPassword\n"
                  "  cal.in beside the program        the test paths (a count, then azimuth elevation pairs)\n"
                  "  QsightRes.so beside it           the dialogs\n"
                  "  RacRaw.dat (current folder)      the measurements (rewritten)\n"
                  "  qlink.ini (Windows folder)       [TRACKER] the configuration file, rewritten with the\n"
                  "                                   new aim parameters; the old file is kept as <name>.cf0\n") +
              vorn::cli::kFolderText + vorn::cli::kDisplayText;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // The check comes before the display is required, so a run that ends here needs no display.
  if (const int rc = vorn::cli::checkArguments(usage(), argc, argv); rc >= 0) return rc;
  vorn::ui::RequireDisplay(argc > 0 ? argv[0] : "Qsight");
  return vorn::qsight::QsightMain(argc, argv);
}
