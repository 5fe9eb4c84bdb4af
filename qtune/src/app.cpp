// Qtune's start-up: cal.ini, the language library, the tracker address, then the dialogs.
#include "vorn/qtune/app.h"

#include <vector>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/menus.h"
#include "vorn/qtune/path_helper.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/start_check.h"
#include "win/profile.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

constexpr const char* kLegLengthReset =
    "Error detected in cal.ini:  Invalid Squareness leg length.  Value must be in the range 3.5 to "
    "6.0 meters.  Resetting to default value of 6.0 meters.";
// The text after the number is an ini remark. It does no harm on the next start because CalReal
// takes just the leading number, 6.0.
constexpr const char* kLegLengthLine = "6.0       ;meters";

// The parameter handler: each parameter's first 15 characters become the address; the last wins.
class CAddressLine : public win::CCommandLineInfo {
 public:
  // Switches arrive here as well as plain parameters, and each call overwrites the address: "one
  // two" leaves "two". A null parameter gives an empty address that still counts as given.
  void ParseParam(const char* param, win::BOOL flag, win::BOOL last) override {
    win::CCommandLineInfo::ParseParam(param, flag, last);
    address = std::string(param ? param : "").substr(0, kAddressChars);
    given = true;
  }
  std::string address;
  bool given = false;
};

}  // namespace

CPointApp::CPointApp() : CWinApp("Qtune") {}

// ExitInstance may already have run by now; it clears language_, so the second call frees nothing.
CPointApp::~CPointApp() { ExitInstance(); }

int CPointApp::ExitInstance() {
  if (language_) {
    // The resource handle is reset before the library is freed, so it does not point at an
    // unloaded module, and a handle set by someone else is left alone.
    if (win::AfxGetResourceHandle() == language_) win::AfxSetResourceHandle(nullptr);
    win::FreeLibrary(language_);
    language_ = nullptr;
  }
  return exitCode_;
}

// The order matters: the cal.ini path comes before the language and the settings, which are read
// from it, and the leg length is checked after it is read. Both dialogs run modally in here, so
// FALSE is returned even after a normal session and no main message loop starts.
win::BOOL CPointApp::InitInstance() {
  ResetProgramState();
  exitCode_ = 1;  // until the main menu is reached
  win::AfxEnableControlContainer();
  Enable3dControls();
  gCalIniPath = CPathHelper().GetPathBesideProgram("cal.ini");
  if (!LoadLanguageLibrary()) return FALSE;
  ReadStartupSettings();
  CheckLegLength();
  TakeTrackerAddress();
  if (RunStartupCheck() != win::IDOK) return FALSE;
  exitCode_ = 0;
  RunMainMenu();
  return FALSE;
}

bool CPointApp::LoadLanguageLibrary() {
  std::string name = CalText(calkey::kSelectedLanguage);
  if (name.empty()) name = LocaleLanguageName();
  int index = -1;
  // The 5 has to match the length of the language name and library tables, which share one index.
  for (int i = 0; i < 5 && index < 0; ++i)
    if (name == kLanguageNames[i]) index = i;
  if (index < 0) {
    const std::string text = "The " + name + " language is not supported.\nThe default language, " +
                             kLanguageNames[0] + ", will be loaded instead.";
    win::AfxMessageBox(text.c_str(), win::MB_OK);
    index = 0;
  }
  const std::string file = std::string(kLanguageLibraries[index]) + win::kLibrarySuffix;
  // Loaded as data: its resources can be read, but none of its code runs.
  language_ = win::LoadLibraryEx(file.c_str(), nullptr, win::LOAD_LIBRARY_AS_DATAFILE);
  if (!language_) {
    const std::string text = std::string("The ") + kLanguageNames[index] + " library " + file +
                             " could not be loaded.\nThe application must terminate.";
    win::AfxMessageBox(text.c_str(), win::MB_OK);
    return false;
  }
  win::AfxSetResourceHandle(language_);
  return true;
}

void CPointApp::ReadStartupSettings() {
  QtuneSettings& s = gQtuneSettings;
  s.colorGrid = CalInt(calkey::kColorGrid);
  s.metricUnit = CalInt(calkey::kMetricUnit);
  s.transverseAccuracy0 = CalReal(calkey::kTransverseAccuracy0);
  s.transverseAccuracyScale = CalReal(calkey::kTransverseAccuracyScale);
  s.transverseRepeatability0 = CalReal(calkey::kTransverseRepeatability0);
  s.transverseRepeatabilityScale = CalReal(calkey::kTransverseRepeatabilityScale);
  s.tNum = CalInt(calkey::kTNum);
  s.user = CalText(calkey::kUser);
  s.promptUser = CalInt(calkey::kPromptUser);
  s.mithCheck = CalInt(calkey::kMITHCheck);
  s.mithThreshold = CalReal(calkey::kMITHThreshold);
  s.legLength = CalReal(calkey::kLegLength);
}

void CPointApp::CheckLegLength() {
  // Both limits are allowed. Text without a leading number reads as 0 and is therefore reset too.
  if (gQtuneSettings.legLength >= 3.5 && gQtuneSettings.legLength <= 6.0) return;
  win::AfxMessageBox(kLegLengthReset, win::MB_OK);
  // Corrected in memory for this run and in the file, so a successful write keeps the message from
  // returning at the next start.
  gQtuneSettings.legLength = 6.0;
  CalWrite(calkey::kLegLength.section, calkey::kLegLength.key, kLegLengthLine);
}

void CPointApp::TakeTrackerAddress() {
  CAddressLine line;
  ParseCommandLine(line);
  // An address on the command line takes precedence, and the profile entry is then not read.
  if (line.given) {
    gTrackerAddress = line.address;
    return;
  }
  // One byte more than the size passed on, and zeroed, so the text is terminated even when it
  // fills the buffer.
  std::vector<char> buf(81, '\0');
  win::GetProfileString("VornKestrova", "IP", "127.0.0.1", buf.data(), 80);
  gTrackerAddress = std::string(buf.data()).substr(0, kAddressChars);
}

win::INT_PTR CPointApp::RunStartupCheck() {
  CStartCheckDlg check(gTrackerLink);
  return check.DoModal();
}

win::INT_PTR CPointApp::RunMainMenu() {
  CMainMenuDlg menu(gTrackerLink);
  m_pMainWnd = &menu;
  const win::INT_PTR r = menu.DoModal();
  // menu is a local object, so the pointer is cleared before it goes out of scope.
  m_pMainWnd = nullptr;
  return r;
}

}  // namespace vorn::qtune
