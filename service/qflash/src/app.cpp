// CQflashApp: loads the resource library beside the program and runs the loader dialog.
#include <cstdio>
#include <string>

#include "loader_dlg.h"
#include "win/resources.h"

namespace vorn::qflash {

using namespace win;

// Brackets the modal loader dialog with the loading and release of its resource library; if
// loading fails, no dialog opens and the exit code becomes 1.
BOOL CQflashApp::InitInstance() {
  const std::string library = std::string("qflashRes") + kLibrarySuffix;
  HMODULE resources = LoadLibraryEx(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!resources) {
    std::fprintf(stderr, "qflash: cannot load %s: %s\n", library.c_str(), vorn::ui::lastLoadError().c_str());
    m_exitCode = 1;
    return FALSE;
  }
  AfxSetResourceHandle(resources);
  Enable3dControls();
  {
    // The block destroys the dialog before the library that holds its resources is released.
    CLoaderDlg dlg(m_lpCmdLine);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  AfxSetResourceHandle(nullptr);
  FreeLibrary(resources);
  return FALSE;
}

}  // namespace vorn::qflash
