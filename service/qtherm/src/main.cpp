// Qtherm: the temperature-input configuration program.
#include "vorn/qtherm/app.h"

vorn::qtherm::CQthermApp theApp;

int main(int argc, char** argv) { return vorn::ui::AfxWinMain(argc, argv); }
