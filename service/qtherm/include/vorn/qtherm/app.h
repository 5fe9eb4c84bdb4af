// Qtherm: the temperature-input configuration program of the older tracker generation.
//
// The program is one modal dialog (CTempInputDlg) run by CQthermApp::InitInstance; it loads its
// templates, pictures and texts from "QthermRes.so" beside the program, reads the tracker's
// address from the measurement software's "kestrova.ini" or its command line, and talks to the
// controller only through qdrive as the factory account.
//
// Settings (WIN.INI in the Windows folder, section "VornKestrova"):
//   "Config File Path"  folder of "kestrova.ini" (default "c:\vorn\kestrova"); its [Trackers] IP
//                       is the default tracker address (built-in default "127.0.0.1")
//   "FactoryPassword"   password of the factory account (default "5071"); never shown or logged
#pragma once

#include <array>
#include <optional>
#include <string>

#include "win/afx.h"

namespace vorn::qtherm {

// The four bytes of a dotted address as the dialogs hold them (fields may hold any number
// until they are validated).
using AddressBytes = std::array<int, 4>;

// Parses a dotted address of exactly four parts, each 1 to 3 decimal digits with a value of
// 0 to 255 ("10.0.0.1"); blanks around the whole text are allowed. Nothing otherwise.
std::optional<AddressBytes> ParseDottedAddress(const std::string& text);
// "%d.%d.%d.%d".
std::string FormatAddress(const AddressBytes& ip);
// The default tracker address: "kestrova.ini" [Trackers] IP (28-character buffer) split at
// ".", or "127.0.0.1" when the file or key is missing.
AddressBytes DefaultTrackerAddress();
// The factory account's password setting (default "5071").
std::string FactoryPassword();

class CQthermApp : public win::CWinApp {
 public:
  CQthermApp() : CWinApp("Qtherm") {}
  // Loads the resources and runs the main dialog; always FALSE (the program ends with it).
  win::BOOL InitInstance() override;
  // 1 when the resource library could not be loaded, else 0.
  int ExitInstance() override { return m_exitCode; }

 private:
  int m_exitCode = 0;
};

}  // namespace vorn::qtherm
