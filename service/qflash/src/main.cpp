// qflash: the firmware loader of the older tracker generation.
#include "vorn/qflash/app.h"

vorn::qflash::CQflashApp theApp;

int main(int argc, char** argv) { return vorn::ui::AfxWinMain(argc, argv); }
