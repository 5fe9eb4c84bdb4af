// qbridge's library loader: Windows library names mapped to shared objects in known folders.
#include "loader.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "win/error.h"
#include "win/registry.h"

namespace vorn::qbridge {

namespace {
constexpr win::DWORD kModNotFound = 126, kProcNotFound = 127;

// The libraries the platform answers itself, and their entries (in the platform's own convention).
struct Entry {
  const char* name;
  void* address;
};
const Entry kAdvapi[] = {{"RegOverridePredefKey", reinterpret_cast<void*>(&win::RegOverridePredefKey)}};
struct BuiltIn {
  const char* name;
  const Entry* entries;
  size_t count;
};
// Both spellings share one entry table, so a handle obtained through either name resolves the same
// procedures.
const BuiltIn kBuiltIns[] = {{"advapi32.dll", kAdvapi, std::size(kAdvapi)}, {"advapi32", kAdvapi, std::size(kAdvapi)}};

// A built-in handle is the address of its row in kBuiltIns, not something dlopen returned, so it
// is recognised by address and must never reach dlsym or dlclose.
const BuiltIn* builtIn(const void* module) {
  for (const BuiltIn& b : kBuiltIns)
    if (module == &b) return &b;
  return nullptr;
}

// "x.dll" (any case of the suffix) as "libx.so"; other names stay as they are.
std::string soName(std::string n) {
  // The length test leaves a bare ".dll" as it is; "Foo.DLL" becomes "libFoo.so", with the case of
  // the base name kept.
  if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".dll") == 0) return "lib" + n.substr(0, n.size() - 4) + ".so";
  return n;
}
}  // namespace

std::string ownFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void* loadLibrary(const char* name) {
  if (!name || !*name) {
    win::SetLastError(kModNotFound);
    return nullptr;
  }
  // The whole given name is compared, so "d/advapi32.dll" is no built-in and goes on to the folder
  // branch.
  for (const BuiltIn& b : kBuiltIns)
    if (strcasecmp(name, b.name) == 0) return const_cast<BuiltIn*>(&b);
  std::string given = name;
  size_t slash = given.find_last_of("/\\");
  if (slash != std::string::npos) {  // a path: the mapped file in that folder only
    std::string path = given.substr(0, slash) + "/" + soName(given.substr(slash + 1));
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    win::SetLastError(kModNotFound);
    return nullptr;
  }
  std::string so = soName(given);
  const char* env = std::getenv("VORN_DLL_PATH");
  // A variable that is set but empty still replaces ownFolder(): it yields no folder and the load
  // fails.
  std::string folders = env ? env : ownFolder();
  size_t at = 0;
  // With "a::b" the loop tries a, skips the empty middle part, tries b, and stops when at is 5,
  // past the size of 4.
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
  if (const BuiltIn* b = builtIn(module)) {
    for (size_t i = 0; name && i < b->count; ++i)
      if (std::strcmp(b->entries[i].name, name) == 0) return b->entries[i].address;
    win::SetLastError(kProcNotFound);
    return nullptr;
  }
  // A null module is kept from dlsym, where a null handle can mean the default search scope.
  void* p = module && name ? dlsym(module, name) : nullptr;
  if (!p) win::SetLastError(kProcNotFound);
  return p;
}

void freeLibrary(void* module) {
  // Built-in rows are static data, so there is nothing to close for them.
  if (module && !builtIn(module)) dlclose(module);
}

}  // namespace vorn::qbridge
