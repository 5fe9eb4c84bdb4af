// comsrv-register: registers (or, with --unregister, removes) in-process servers by their
// DllRegisterServer in the registry of $VORN_WINDIR; --user writes to the user's classes by
// mapping HKEY_CLASSES_ROOT there for the calls.
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win/com.h"
#include "win/registry.h"

using namespace win;

// Sorts the arguments into options and module paths, then loads each module and calls its exported
// entry point. A module that fails is reported and counted while the loop goes on. The exit code
// is 2 without modules, 1 when the user's classes cannot be opened or a module failed, and
// otherwise 0. With --user the classes root is remapped before the loop and restored after it.
int main(int argc, char** argv) {
  bool user = false, unregister = false;
  std::vector<std::string> modules;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--user")) user = true;
    else if (!std::strcmp(argv[i], "--unregister")) unregister = true;
    else modules.push_back(argv[i]);
  }
  if (modules.empty()) {
    std::fprintf(stderr, "usage: comsrv-register [--user] [--unregister] module...\n");
    return 2;
  }
  CoInitialize(nullptr);
  HKEY userClasses = 0;
  if (user) {
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &userClasses, nullptr) != ERROR_SUCCESS ||
        RegOverridePredefKey(HKEY_CLASSES_ROOT, userClasses) != ERROR_SUCCESS) {
      std::fprintf(stderr, "comsrv-register: the user's classes cannot be opened\n");
      return 1;
    }
  }
  int failures = 0;
  for (const auto& m : modules) {
    char path[PATH_MAX];
    // The absolute path contains a slash, which keeps dlopen from searching the library folders
    // for a bare name.
    if (!realpath(m.c_str(), path)) {
      std::fprintf(stderr, "comsrv-register: %s: no such module\n", m.c_str());
      ++failures;
      continue;
    }
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "comsrv-register: %s: %s\n", path, dlerror());
      ++failures;
      continue;
    }
    using Fn = HRESULT(STDMETHODCALLTYPE*)();
    auto fn = reinterpret_cast<Fn>(dlsym(h, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
    // A module without the export counts as failed and is reported as 0x80004001.
    HRESULT hr = fn ? fn() : E_NOTIMPL;
    if (FAILED(hr)) {
      std::fprintf(stderr, "comsrv-register: %s: 0x%08X\n", path, static_cast<unsigned>(hr));
      ++failures;
    }
    dlclose(h);
  }
  if (user) {
    // Passing 0 ends the mapping, before the handle it was made from is closed.
    RegOverridePredefKey(HKEY_CLASSES_ROOT, 0);
    RegCloseKey(userClasses);
  }
  CoUninitialize();
  return failures ? 1 : 0;
}
