// CQrangeApp: settings, language library, tracker address, then the procedure dialog.
#include "vorn/qrange/app.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "dialogs.h"
#include "texts.h"
#include "vorn/qrange/logs.h"
#include "win/profile.h"
#include "win/resources.h"

namespace vorn::qrange {

namespace {

// The address arguments: each replaces the address, cut to 15 characters; the last one wins.
class CAddressLine : public win::CCommandLineInfo {
 public:
  void ParseParam(const char* param, win::BOOL flag, win::BOOL last) override {
    win::CCommandLineInfo::ParseParam(param, flag, last);
    // Fifteen characters hold the longest dotted IPv4 address: four groups of three digits and
    // three dots. A null argument becomes an empty address but still counts as given.
    address = std::string(param ? param : "").substr(0, kAddressChars);
    given = true;
  }
  std::string address;
  bool given = false;
};

}  // namespace

// These texts are built in because LoadLanguage needs them before a language library is loaded, or
// when loading it fails.
std::string ProgramText(unsigned id, int number) {
  char b[128];
  switch (id) {
    case text::kErrorCaption: std::snprintf(b, sizeof b, "Error (%i)", number); return b;
    case text::kWarningCaption: std::snprintf(b, sizeof b, "Warning (%i)", number); return b;
    case text::kNoVersion: return "The version information could not be loaded.";
    default: return "";
  }
}

std::string ProgramText(unsigned id, const std::string& a, const std::string& b) {
  if (id == text::kLibraryMissing)
    return "The " + a + " library \"" + b + "\" could not be loaded.\nThe application must terminate.";
  if (id == text::kLanguageUnknown)
    return "The " + a + " language is not supported.\nThe default language, " + b + ", will be loaded instead.";
  return "";
}

std::string VersionText() {
  return "Qrange 1.0.0\nDistance-meter compensation\nVorn\nCopyright (C) Vorn\n";
}

std::string LocaleLanguageName() {
  const char* value = nullptr;
  // This is the usual POSIX precedence, and a variable that is set but empty is passed over.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      value = v;
      break;
    }
  }
  std::string code;
  // Reading stops at the first non-letter, so "de_DE.UTF-8" gives "de". The unsigned char casts
  // are needed because isalpha and tolower are undefined for negative char values.
  for (const char* p = value ? value : ""; *p && std::isalpha(static_cast<unsigned char>(*p)); ++p)
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  static const struct {
    const char* code;
    const char* name;
  } kNames[] = {{"en", "English"}, {"fr", "French"}, {"de", "German"}, {"es", "Spanish"}, {"it", "Italian"}};
  // The "C" and "POSIX" locales name no language.
  if (code.empty() || code == "c" || code == "posix") return "English";
  for (const auto& n : kNames)
    if (code == n.code) return n.name;
  // An unlisted code such as "nl" is returned as it is; LoadLanguage finds no match, names it in
  // the warning and goes on in English.
  return code;
}

CQrangeApp::CQrangeApp() : CWinApp("Qrange") {}

CQrangeApp::~CQrangeApp() {
  // InitInstance clears library_ after its normal end, so this frees the library only if that end
  // was not reached.
  if (library_) {
    if (win::AfxGetResourceHandle() == library_) win::AfxSetResourceHandle(nullptr);
    win::FreeLibrary(library_);
  }
}

win::BOOL CQrangeApp::InitInstance() {
  win::AfxEnableControlContainer();
  Enable3dControls();
  std::error_code ec;
  startDir_ = std::filesystem::current_path(ec).string();
  // Failure is assumed until the language library is loaded, so both early returns leave 1 for
  // ExitInstance.
  exitCode_ = 1;
  if (ec) {
    std::fprintf(stderr, "Qrange: the current folder cannot be read: %s\n", ec.message().c_str());
    return FALSE;
  }
  if (!LoadLanguage()) return FALSE;
  exitCode_ = 0;
  TakeAddress();
  RunDialog();
  // The end: the language library goes (before static destruction begins).
  win::AfxSetResourceHandle(nullptr);
  win::FreeLibrary(library_);
  // Without this the destructor would free the library a second time.
  library_ = nullptr;
  return FALSE;
}

bool CQrangeApp::LoadLanguage() {
  std::string name = IniText(ini::kSelectedLanguage);
  // The setting wins; the locale is asked only when the setting is empty.
  if (name.empty()) name = LocaleLanguageName();
  int index = -1;
  for (int i = 0; i < 5 && index < 0; ++i)
    if (name == kLanguageNames[i]) index = i;
  // An unsupported language is not fatal: the user is warned and English is used. Only a library
  // that cannot be loaded ends the start.
  if (index < 0) {
    vorn::ui::MessageBoxIds(nullptr, ProgramText(text::kLanguageUnknown, name, kLanguageNames[0]),
                            ProgramText(text::kWarningCaption, static_cast<int>(text::kLanguageUnknown)),
                            win::MB_OK | win::MB_ICONWARNING, text::kLanguageUnknown, 0);
    index = 0;
  }
  language_ = kLanguageNames[index];
  const std::string file = std::string(kLanguageLibraries[index]) + win::kLibrarySuffix;
  // Loading as a data file gives access to the resources without running code from the library.
  library_ = win::LoadLibraryEx(file.c_str(), nullptr, win::LOAD_LIBRARY_AS_DATAFILE);
  if (!library_) {
    vorn::ui::MessageBoxIds(nullptr, ProgramText(text::kLibraryMissing, language_, file),
                            ProgramText(text::kErrorCaption, static_cast<int>(text::kLibraryMissing)),
                            win::MB_OK | win::MB_ICONSTOP, text::kLibraryMissing, 0);
    return false;
  }
  // Must come before RunDialog, whose dialogs take their texts from this resource handle.
  win::AfxSetResourceHandle(library_);
  return true;
}

void CQrangeApp::TakeAddress() {
  CAddressLine line;
  ParseCommandLine(line);
  // An argument takes precedence over WIN.INI even when its text is empty.
  if (line.given) {
    address_ = line.address;
    return;
  }
  std::vector<char> buf(80, '\0');
  win::GetProfileString("VornKestrova", "IP", "127.0.0.1", buf.data(), 80);
  address_ = buf.data();
}

void CQrangeApp::RunDialog() {
  CQrangeDlg dlg(address_, startDir_);
  m_pMainWnd = &dlg;
  dialogRan_ = true;
  dlg.DoModal();
  // dlg is local to this function, so the pointer must be cleared before dlg is destroyed.
  m_pMainWnd = nullptr;
}

}  // namespace vorn::qrange
