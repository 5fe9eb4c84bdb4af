// The folder browse request on a thread of its own, its initial folder per request.
#include "folderdlg.h"

#include <system_error>
#include <thread>

namespace vorn::qbridge {

namespace {
struct Request {
  std::string initialFolder;
  BrowseInfo info;
  FolderResult result;
};

void selectInitial(void* data, const std::function<void(const std::string&)>& select) {
  auto* r = static_cast<Request*>(data);
  if (!r->initialFolder.empty()) select(r->initialFolder);
}
}  // namespace

FolderResult browseForFolder(unsigned owner, const std::string* title, const std::string* initialFolder,
                             const FolderDialog& dialog) {
  Request r;
  if (initialFolder) r.initialFolder = *initialFolder;
  r.info.owner = owner;
  r.info.title = title ? title->c_str() : nullptr;
  r.info.flags = kBifReturnOnlyFsDirs;  // the shell reports no version: no new dialog style
  r.info.initialized = &selectInitial;
  r.info.data = &r;
  try {
    std::thread t([&r, &dialog] {
      r.result.hr = win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
      if (win::FAILED(r.result.hr)) return;
      r.result.hr = win::S_OK;
      std::string chosen;
      if (dialog(r.info, chosen)) r.result.path = chosen;
      win::CoUninitialize();
    });
    t.join();
  } catch (const std::system_error&) {
    r.result.hr = win::E_FAIL;
  }
  if (win::FAILED(r.result.hr)) r.result.path.clear();
  return r.result;
}

}  // namespace vorn::qbridge
