// HKEY_CLASSES_ROOT access of the COM library: values by key path, and whole-tree deletes.
#include <vector>

#include "com_internal.h"
#include "win/registry.h"

namespace vorn::com {
using namespace win;

// Asks for the size first, then for the data, and accepts text types alone. On false, out is left
// as it was.
bool classesRead(const std::string& key, const std::string& value, std::string* out) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool ok = false;
  if (RegQueryValueExA(k, value.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // The spare byte keeps the buffer non-empty even for a value of zero bytes.
    std::vector<BYTE> data(size + 1, 0);
    DWORD got = size;
    if (RegQueryValueExA(k, value.c_str(), nullptr, &type, data.data(), &got) == ERROR_SUCCESS) {
      // The stored size may count the terminator ("abc" can be 4 bytes), so trailing NULs are
      // stripped below.
      std::string s(reinterpret_cast<const char*>(data.data()), got);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      *out = s;
      ok = true;
    }
  }
  RegCloseKey(k);
  return ok;
}

bool classesWrite(const std::string& key, const std::string& value, const std::string& data) {
  HKEY k = 0;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return false;
  // An empty name means the key's default value, passed as null. The size counts the closing NUL,
  // as REG_SZ data should.
  LONG r = RegSetValueExA(k, value.empty() ? nullptr : value.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()), static_cast<DWORD>(data.size() + 1));
  RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

// Deletes depth first, because RegDeleteKeyA refuses a key that still has subkeys.
static LONG deleteTree(HKEY parent, const std::string& name) {
  HKEY k = 0;
  LONG r = RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, &k);
  if (r != ERROR_SUCCESS) return r;
  // All names are collected before the first delete, since deleting while enumerating would shift
  // the indexes and skip keys.
  std::vector<std::string> subs;
  for (DWORD i = 0;; ++i) {
    char buf[512];
    DWORD n = sizeof buf;
    if (RegEnumKeyExA(k, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.emplace_back(buf, n);
  }
  for (const auto& s : subs) deleteTree(k, s);
  RegCloseKey(k);
  return RegDeleteKeyA(parent, name.c_str());
}

// A key that is already missing counts as deleted, so repeating the call succeeds.
bool classesDeleteTree(const std::string& key) {
  LONG r = deleteTree(HKEY_CLASSES_ROOT, key);
  return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

}  // namespace vorn::com
