// Qtune's application: start-up (settings, language library, tracker address), then the
// start-up tracker check and the main menu, after which the program ends.
#pragma once
#include <string>

#include "win/afx.h"

namespace vorn::qtune {

// The five languages in the order of their index, and their library names (without suffix).
constexpr const char* kLanguageNames[5] = {"English", "French", "German", "Spanish", "Italian"};
constexpr const char* kLanguageLibraries[5] = {"QtuneEnglish", "QtuneFrench", "QtuneGerman",
                                               "QtuneSpanish", "QtuneItalian"};

// The English name of the locale's language (LC_ALL, else LC_MESSAGES, else LANG): "de_DE.UTF-8"
// gives "German"; "C", "POSIX" or nothing give "English"; an unknown code is returned as it is.
std::string LocaleLanguageName();

class CPointApp : public win::CWinApp {
 public:
  CPointApp();
  ~CPointApp() override;

  // The start-up sequence; always FALSE, so the program ends once the main menu has closed.
  win::BOOL InitInstance() override;
  // Releases the language library while the dialog layer is still alive (the application object
  // is a global that outlives it). The exit code: 1 when the program ended before its main menu
  // (no language library, no report database, no login, a failed start-up check), else 0.
  int ExitInstance() override;
  // Chooses the language, loads its library into the resource search; true when loaded.
  bool LoadLanguageLibrary();

  win::HMODULE languageLibrary() const { return language_; }

 protected:
  // The start-up tracker check (IDD 212) and the main menu (IDD 164), shown modally; their
  // dialog results.
  virtual win::INT_PTR RunStartupCheck();
  virtual win::INT_PTR RunMainMenu();

 private:
  void ReadStartupSettings();
  void CheckLegLength();
  void TakeTrackerAddress();

  win::HMODULE language_ = nullptr;
  int exitCode_ = 0;
};

}  // namespace vorn::qtune
