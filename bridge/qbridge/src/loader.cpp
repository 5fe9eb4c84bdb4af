// qbridge's library loader: Windows library names mapped to shared objects in known folders.
#include "loader.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <string>

#include "win/error.h"

namespace vorn::qbridge {

namespace {
constexpr win::DWORD kModNotFound = 126, kProcNotFound = 127;

std::string ownFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "x.dll" (any case of the suffix) as "libx.so"; a name with a folder part is refused.
bool soName(const char* name, std::string& out) {
  std::string n = name ? name : "";
  if (n.empty() || n.find('/') != std::string::npos || n.find('\\') != std::string::npos) return false;
  if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".dll") == 0) n.resize(n.size() - 4);
  out = "lib" + n + ".so";
  return true;
}
}  // namespace

void* loadLibrary(const char* name) {
  std::string so;
  if (!soName(name, so)) {
    win::SetLastError(kModNotFound);
    return nullptr;
  }
  const char* env = std::getenv("VORN_DLL_PATH");
  std::string folders = env ? env : ownFolder();
  size_t at = 0;
  while (at <= folders.size()) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(at, end - at);
    if (!folder.empty()) {
      if (void* h = dlopen((folder + "/" + so).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    at = end + 1;
  }
  win::SetLastError(kModNotFound);
  return nullptr;
}

void* procAddress(void* module, const char* name) {
  void* p = module && name ? dlsym(module, name) : nullptr;
  if (!p) win::SetLastError(kProcNotFound);
  return p;
}

void freeLibrary(void* module) {
  if (module) dlclose(module);
}

}  // namespace vorn::qbridge
