// qkine: the kinematic-model tool of the current tracker generation.
#include "vorn/qkine/app.h"

vorn::qkine::CQkineApp theApp;

int main(int argc, char** argv) { return vorn::ui::AfxWinMain(argc, argv); }
