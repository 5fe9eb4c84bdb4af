// The folder browse request: one per call, run on a thread of its own that joins COM, its initial
// folder carried by the request itself.
#pragma once
#include <functional>
#include <string>

#include "win/com.h"

namespace vorn::qbridge {

constexpr unsigned kBifReturnOnlyFsDirs = 1;

struct BrowseInfo {
  unsigned owner = 0;  // window handle
  const char* title = nullptr;
  unsigned flags = 0;
  // Called once the dialog is up, with data; select(path) selects a folder by its path.
  void (*initialized)(void* data, const std::function<void(const std::string&)>& select) = nullptr;
  void* data = nullptr;
};
// Shows the dialog: true with the chosen folder's path, false when cancelled.
using FolderDialog = std::function<bool(const BrowseInfo& info, std::string& path)>;

struct FolderResult {
  win::HRESULT hr = win::S_OK;
  std::string path;  // "" when cancelled
};

// Runs the dialog on a new thread (CoInitializeEx apartment-threaded there; its failure is the
// result) and waits for it. title and initialFolder may be null.
FolderResult browseForFolder(unsigned owner, const std::string* title, const std::string* initialFolder,
                             const FolderDialog& dialog);

}  // namespace vorn::qbridge
