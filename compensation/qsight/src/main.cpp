// Qsight: the routine aim compensation program. Its argument is the tracker's address.
#include "vorn/qsight/program.h"

int main(int argc, char** argv) { return vorn::qsight::QsightMain(argc, argv); }
