// Qrange: the distance-meter compensation program.
#include "vorn/qrange/app.h"

vorn::qrange::CQrangeApp theApp;

int main(int argc, char** argv) { return vorn::ui::AfxWinMain(argc, argv); }
