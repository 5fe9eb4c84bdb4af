// CQthermApp: loads the resource library beside the program and runs the main dialog.
#include <cstdio>
#include <string>

#include "dialogs.h"
#include "win/resources.h"

namespace vorn::qtherm {

using namespace win;

// Loads the resource library, shows the main dialog modally and undoes both in reverse order; the
// FALSE it returns on every path keeps CWinApp from starting a message loop of its own.
BOOL CQthermApp::InitInstance() {
  const std::string library = std::string("QthermRes") + kLibrarySuffix;
  HMODULE resources = LoadLibraryEx(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!resources) {
    std::fprintf(stderr, "Qtherm: cannot load %s: %s\n", library.c_str(), vorn::ui::lastLoadError().c_str());
    m_exitCode = 1;
    return FALSE;
  }
  AfxSetResourceHandle(resources);
  AfxEnableControlContainer();
  Enable3dControls();
  {
    // The block destroys the dialog before its resource library is freed.
    CTempInputDlg dlg(m_lpCmdLine);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  AfxSetResourceHandle(nullptr);
  FreeLibrary(resources);
  return FALSE;
}

}  // namespace vorn::qtherm
