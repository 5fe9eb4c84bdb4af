// qflash: the firmware loader of the older tracker generation.
//
// One modal dialog (CLoaderDlg) run by CQflashApp::InitInstance, with its template, icon and
// texts from "qflashRes.so" beside the program. "Install Firmware" runs a step machine through
// qdrive (supervisor command set): connect, read the tracker's state and revision, load and
// check the image, close the shutter when a target is in the beam, store the image, reopen
// the shutter, disconnect. After a load that lifts the tracker from below 2.6 to 2.6 or above
// it offers to configure the temperature inputs: "Qtherm" from the folder that was current at
// start replaces qflash's process, with the tracker's dotted address as its only argument.
//
// Command line: "-n" (a token of its own) switches the offer off.
// Settings: the default address as Qtherm reads it (WIN.INI [VornKestrova] "Config File Path",
// "kestrova.ini" [Trackers] IP; built-in default "127.0.0.1").
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "win/afx.h"

namespace vorn::qflash {

// The revision of a firmware image, from the first 19 bytes of the image read as text:
// "2.6", "2 6 1 B" (up to three numbers separated by "." or blanks, then optionally a token
// starting with a letter) or the old style "A52" / "A5.2" (major 1, minor and third digit).
// Major 0: not identified.
struct ImageRevision {
  int major = 0, minor = 0, third = 0;
  std::string text;  // the revision text as shown (up to the first NUL, without trailing blanks)
};
ImageRevision ParseImageRevision(const char* image, size_t size);

// The image buffer (largest file read) and the one size an image must have.
constexpr size_t kImageBufferSize = 786432;
constexpr size_t kImageSize = 742500;

// Replaces qflash's process with `path` and the argument vector `argv` (argv[0] is `path`);
// returns only when that failed. Tests install their own (null restores execv).
using HandOff = std::function<void(const std::string& path, const std::vector<std::string>& argv)>;
void SetHandOff(HandOff handOff);

class CQflashApp : public win::CWinApp {
 public:
  CQflashApp() : CWinApp("qflash") {}
  // Loads the resources and runs the loader dialog; always FALSE (the program ends with it).
  win::BOOL InitInstance() override;
  // 1 when the resource library could not be loaded, else 0.
  int ExitInstance() override { return m_exitCode; }

 private:
  int m_exitCode = 0;
};

}  // namespace vorn::qflash
