// qkine: the kinematic-model tool of the current tracker generation.
//
// The program is one modal dialog (the main dialog, template 102) run by CQkineApp; its
// templates and texts come from "QkineRes.so" beside the program. It talks to the controller
// only through Qlink32's session functions, logging in as the supervisor account.
//
// Settings ("qkine.ini" in the Windows folder, section "USER"):
//   "FACTORY"     non-zero shows the "Test Tracker" button (default 0)
//   "SERIAL"      the key under which the model file's path is written to "qlink.ini" [TRACKER]
//                 before each login: the serial number of the tracker (default "S10234")
//   "MASTERCODE"  the service lock's master code (default "5071"); never shown or logged
// The default model file is "tc7310.cfg" in the Windows folder; the default address
// "127.0.0.1". qkine never starts a simulator.
#pragma once

#include <string>

#include "win/afx.h"

namespace vorn::qkine {

int FactorySetting();
std::string SerialKey();
std::string MasterCode();
std::string DefaultModelPath();

class CQkineApp : public win::CWinApp {
 public:
  CQkineApp() : CWinApp("qkine") {}
  // Loads the resources and runs the main dialog; always FALSE (the program ends with it).
  win::BOOL InitInstance() override;
  // 1 when the resource library did not load, else 0.
  int ExitInstance() override { return exitCode_; }

 private:
  int exitCode_ = 0;
};

}  // namespace vorn::qkine
