// CQkineApp and the settings: loads the resource library beside the program, runs the main dialog.
#include <cstdio>
#include <string>
#include <vector>

#include "dialogs.h"
#include "vorn/qkine/app.h"
#include "win/paths.h"
#include "win/profile.h"
#include "win/resources.h"

namespace vorn::qkine {

using namespace win;

namespace {
// Runs the program: InitInstance loads the dialog resources, shows CKineDlg until it ends, and
// then unloads them. Small functions beside it read the settings afresh from the ini file at each
// call, with a default for an absent key.
constexpr const char* kIni = "qkine.ini";
constexpr const char* kSection = "USER";

std::string userText(const char* key, const char* def) {
  std::vector<char> buf(256, '\0');
  // A value longer than 255 characters is cut to fit the buffer with its end mark.
  GetPrivateProfileString(kSection, key, def, buf.data(), static_cast<DWORD>(buf.size()), kIni);
  return buf.data();
}
}  // namespace

int FactorySetting() { return static_cast<int>(GetPrivateProfileInt(kSection, "FACTORY", 0, kIni)); }
std::string SerialKey() { return userText("SERIAL", "S10234"); }
std::string MasterCode() { return userText("MASTERCODE", "5071"); }
std::string DefaultModelPath() { return vorn::windowsFilePath("tc7310.cfg"); }

BOOL CQkineApp::InitInstance() {
  const std::string library = std::string("QkineRes") + kLibrarySuffix;
  HMODULE resources = LoadLibraryEx(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!resources) {
    std::fprintf(stderr, "qkine: cannot load %s: %s (it belongs beside the program)\n", library.c_str(),
                 vorn::ui::lastLoadError().c_str());
    exitCode_ = 1;
    return FALSE;
  }
  AfxSetResourceHandle(resources);
  AfxEnableControlContainer();
  Enable3dControls();
  {
    // The inner block destroys the dialog before its resource library is unloaded.
    CKineDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  AfxSetResourceHandle(nullptr);
  FreeLibrary(resources);
  // FALSE after success too: the dialog has already run, so no message loop is wanted.
  return FALSE;
}

}  // namespace vorn::qkine
