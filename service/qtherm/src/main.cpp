// Qtherm: the temperature-input configuration program.
#include "vorn/cli/cli.h"
#include "vorn/qtherm/app.h"

// Checks the arguments and hands control to the application framework. The application object is
// global because AfxWinMain finds it through the framework and not as an argument, so it must be
// constructed before main() runs; its InitInstance then shows the dialogs.
vorn::qtherm::CQthermApp theApp;

namespace {

vorn::cli::Program usage() {
  vorn::cli::Program p;
  p.name = "Qtherm";
  p.synopsis = "[ADDRESS]";
  p.summary =
      "Configures the temperature inputs of the older tracker: which sensor style sits on the air\n"
      "and material input of each of the eight jacks; writes them to the controller and has it\n"
      "keep them.";
  p.maxOperands = 1;
  p.details = std::string(
                  "Argument:\n"
                  "  ADDRESS   a dotted address (four numbers 0 to 255) connects at once; anything else\n"
                  "            opens the connect dialog with the default address: kestrova.ini [Trackers]\n"
                  "            IP, else 127.0.0.1. The command port is 21, or $VORN_OTCU_PORT. Qtherm\n"
                  "            never starts a simulator.\n"
                  "Files:\n"
                  "  win.ini (Windows folder)     [VornKestrova] \"Config File Path\" (the folder of\n"
                  "                               kestrova.ini), FactoryPassword (default 5071)\n"
                  "  QthermRes.so beside it       the dialogs, pictures and texts\n"
                  "Qtherm writes no file; its changes go to the controller.\n") +
              vorn::cli::kFolderText + vorn::cli::kDisplayText;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // checkArguments answers with an exit code of 0 or more when the program is to stop here; a
  // negative value lets it go on to the dialogs.
  if (const int rc = vorn::cli::checkArguments(usage(), argc, argv); rc >= 0) return rc;
  return vorn::ui::AfxWinMain(argc, argv);
}
