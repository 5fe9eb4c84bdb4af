// The sample dialog program as a process (for the script form of the driver).
#include "sample_app.h"

sample::CSampleApp theApp;

int main(int argc, char** argv) { return vorn::ui::AfxWinMain(argc, argv); }
