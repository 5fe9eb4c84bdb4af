// Qtune: the compensation and interim-test program.
#include "vorn/qtune/app.h"

vorn::qtune::CPointApp theApp;

int main(int argc, char** argv) { return vorn::ui::AfxWinMain(argc, argv); }
