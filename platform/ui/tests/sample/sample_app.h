// A small dialog program on the dialog layer, shaped like the project's dialog programs:
// language library chosen at start-up, nested modal dialogs, a modeless dialog, a step machine
// on timers, data exchange, message and file boxes.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "win/afx.h"

namespace sample {

// What the program did, in order (the tests compare it).
std::vector<std::string>& Trace();
// Events received by the controls dialog: "id:dispid" or "id:cmd:<code>".
std::vector<std::string>& Events();
void Reset();

// Step message numbers of the step-machine dialog.
constexpr win::UINT kStepHome = 0x46F;
constexpr win::UINT kStepNext = 0x471;
constexpr win::UINT kStepMeasure = 0x473;
constexpr win::UINT kStepEnd = 0x475;
constexpr win::UINT kStepStart = 0x476;

class CSampleApp : public win::CWinApp {
 public:
  CSampleApp() : CWinApp("Sample") {}
  win::BOOL InitInstance() override;
  int ExitInstance() override;
  bool LoadLanguageLibrary();
  win::HMODULE language = nullptr;
  std::string address = "127.0.0.1";
};

}  // namespace sample
