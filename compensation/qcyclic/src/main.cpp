// Qcyclic's entry point.
#include "vorn/cli/cli.h"
#include "vorn/qcyclic/qcyclic.h"

// Fills in the name and help texts, lets the argument check decide whether the run goes ahead, and
// then hands over to the solver, whose return value becomes the exit code.
int main(int argc, char** argv) {
  vorn::cli::Program p;
  p.name = "Qcyclic";
  p.summary =
      "The cyclic-error solver of the distance-meter compensation; Qrange starts it. It takes no\n"
      "argument.";
  p.details = std::string(
                  "Files (data folder):\n"
                  "  reads    collect1.adm, collect2.adm, collect3.adm   the measured points, weather\n"
                  "                                                      and reference\n"
                  "  rewrites collect1.adm, collect2.adm                 with the residual tables\n"
                  "  writes   results.adm                                the 15 fitted values (a stale\n"
                  "                                                      one is removed first)\n"
                  "Exit code 0 when results.adm is written, else 1 with the reason on stderr.\n") +
              vorn::cli::kFolderText;
  // Zero or more is an exit code that ends the process here. This must come before the run, which
  // starts by deleting results.adm.
  if (const int rc = vorn::cli::checkArguments(p, argc, argv); rc >= 0) return rc;
  return vorn::qcyclic::qcyclicMain();
}
