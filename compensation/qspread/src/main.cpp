// Qspread's entry point.
#include "vorn/cli/cli.h"
#include "vorn/qspread/qspread.h"

// Passes the command line to checkArguments first and starts the generator only when that leaves
// the run open, so a command line settled there never reaches qspreadMain.
int main(int argc, char** argv) {
  vorn::cli::Program p;
  p.name = "Qspread";
  p.summary =
      "The set-distance generator of the distance-meter compensation; Qrange starts it. It takes no\n"
      "argument.";
  p.details = std::string(
                  "Files (data folder):\n"
                  "  reads  startp.adm    the count, the first and the last distance\n"
                  "  writes qspread.adm   the set distances, one a line (removed when the input is bad)\n"
                  "Exit code 0 when qspread.adm is written, else 1 with the reason on stderr.\n") +
              vorn::cli::kFolderText;
  // Zero or more is a final exit code; a negative value means carry on.
  if (const int rc = vorn::cli::checkArguments(p, argc, argv); rc >= 0) return rc;
  return vorn::qspread::qspreadMain();
}
