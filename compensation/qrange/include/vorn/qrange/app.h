// Qrange: the distance-meter compensation program.
//
// CQrangeApp reads "Qrange.ini" (a bare name: the Windows folder), chooses and loads the
// language library beside the program ("QrangeEnglish" + kLibrarySuffix, ...), takes the
// tracker's address (the last command-line argument, at most 15 characters; else WIN.INI
// [VornKestrova] IP, default "127.0.0.1") and runs the procedure dialog CQrangeDlg modally.
// The solvers "Qspread" and "Qcyclic" are started from beside the program, in the folder that
// was current at start; the exchange files and logs lie in the data folder (vorn::dataDir()).
#pragma once

#include <string>

#include "win/afx.h"

namespace vorn::qrange {

inline constexpr const char* kLanguageNames[5] = {"English", "French", "German", "Spanish", "Italian"};
inline constexpr const char* kLanguageLibraries[5] = {"QrangeEnglish", "QrangeFrench", "QrangeGerman",
                                                      "QrangeSpanish", "QrangeItalian"};
inline constexpr size_t kAddressChars = 15;

// Strings 990..994, which live in the program: "Error (%i)", "Warning (%i)", ... (992 and 993
// take two texts, the others one number or nothing).
std::string ProgramText(unsigned id, int number = 0);
std::string ProgramText(unsigned id, const std::string& a, const std::string& b);
// The about box's text: product name and version, description, company, legal notice.
std::string VersionText();
// The English name of the locale's language ("English" when none is set).
std::string LocaleLanguageName();

class CQrangeApp : public win::CWinApp {
 public:
  CQrangeApp();
  ~CQrangeApp() override;
  // Language, address, then the procedure dialog; always FALSE (the program ends with it).
  win::BOOL InitInstance() override;
  // 1 when the program could not start (no current folder, no language library), else 0.
  int ExitInstance() override { return exitCode_; }

  const std::string& address() const { return address_; }
  const std::string& language() const { return language_; }
  bool dialogRan() const { return dialogRan_; }

 protected:
  // Runs the procedure dialog (tests may replace it).
  virtual void RunDialog();
  std::string address_;
  std::string startDir_;

 private:
  bool LoadLanguage();
  void TakeAddress();
  std::string language_;
  win::HMODULE library_ = nullptr;
  bool dialogRan_ = false;
  int exitCode_ = 0;
};

}  // namespace vorn::qrange
