// Qsight: the routine aim compensation program. Its argument is the tracker's address.
#include "vorn/qsight/program.h"
#include "vorn/ui/backend.h"

int main(int argc, char** argv) {
  vorn::ui::RequireDisplay(argc > 0 ? argv[0] : "Qsight");
  return vorn::qsight::QsightMain(argc, argv);
}
