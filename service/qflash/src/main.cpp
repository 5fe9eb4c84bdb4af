// qflash: the firmware loader of the older tracker generation.
#include "vorn/cli/cli.h"
#include "vorn/qflash/app.h"

// Checks the command line before any window comes up, then passes it on to the framework's
// start-up, which runs the dialog application. The application object is a global because main
// hands over only argc and argv and the object has to exist by then.
vorn::qflash::CQflashApp theApp;

namespace {

vorn::cli::Program usage() {
  vorn::cli::Program p;
  p.name = "qflash";
  p.summary =
      "Loads a firmware image into the older tracker's controller: connect, check the image and the\n"
      "tracker's state, store the image, reopen the shutter, then reboot the tracker. After a load\n"
      "to revision 2.6 or above it offers to configure the temperature inputs with Qtherm.";
  p.options = {{"-n", "", "do not offer Qtherm after the load"}};
  p.details = std::string(
                  "The controller's address is entered in the dialog: default kestrova.ini [Trackers]\n"
                  "IP, else 127.0.0.1; the command port is 21, or $VORN_OTCU_PORT. qflash never starts a\n"
                  "simulator.\n"
                  "Files:\n"
                  "  image.dat (chosen in the dialog)   the firmware image, 742,500 bytes (read)\n"
                  "  win.ini (Windows folder)           [VornKestrova] \"Config File Path\" (the folder\n"
                  "                                     of kestrova.ini)\n"
                  "  qflashRes.so beside it             the dialogs and texts\n"
                  "  Qtherm (the folder current at start)  run in qflash's place after the offer\n") +
              vorn::cli::kFolderText + vorn::cli::kDisplayText;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // A result of zero or above is already the exit code, so the program ends here without a dialog;
  // a negative one lets it start. Unknown arguments are described by usage(), which is built
  // afresh for this call.
  if (const int rc = vorn::cli::checkArguments(usage(), argc, argv); rc >= 0) return rc;
  return vorn::ui::AfxWinMain(argc, argv);
}
