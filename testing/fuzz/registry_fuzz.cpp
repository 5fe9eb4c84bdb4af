// Fuzz target: registry hive files. A hive that reads rewrites to the same bytes (a key made and
// deleted again), every key reads within the sizes RegQueryInfoKeyA gives; a hive that does not
// read is refused by writes and left as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "win/registry.h"

namespace {

using namespace win;

// Reads every key below k (at most budget keys) within the longest sizes the key reports.
void walk(HKEY k, int depth, int& budget) {
  DWORD subKeys = 0, maxKey = 0, values = 0, maxName = 0, maxData = 0;
  if (RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, &maxKey, nullptr, &values, &maxName, &maxData, nullptr,
                       nullptr) != ERROR_SUCCESS)
    fuzzutil::fail("a key of a hive that reads does not read");
  std::vector<char> name(std::max(maxKey, maxName) + 1);
  std::vector<BYTE> data(maxData + 1);
  for (DWORD i = 0; i < values; ++i) {
    DWORD n = DWORD(name.size()), size = maxData, type = 0;
    if (RegEnumValueA(k, i, name.data(), &n, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
      fuzzutil::fail("a value does not fit the longest sizes");
    DWORD again = maxData;
    std::vector<BYTE> byName(maxData + 1);
    if (RegQueryValueExA(k, name.data(), nullptr, nullptr, byName.data(), &again) != ERROR_SUCCESS || again != size ||
        !std::equal(data.begin(), data.begin() + size, byName.begin()))
      fuzzutil::fail("a value read by its name differs");
  }
  for (DWORD i = 0; i < subKeys && budget > 0 && depth < 64; ++i) {
    DWORD n = DWORD(name.size());
    if (RegEnumKeyExA(k, i, name.data(), &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      fuzzutil::fail("a subkey name does not fit the longest size");
    HKEY sub = 0;
    if (RegOpenKeyExA(k, name.data(), 0, KEY_READ, &sub) != ERROR_SUCCESS) fuzzutil::fail("a subkey does not open");
    --budget;
    walk(sub, depth + 1, budget);
    RegCloseKey(sub);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string hive = [] {
    setenv("VORN_WINDIR", fuzzutil::scratchDir().c_str(), 1);
    return vorn::registryMachineHive();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzzutil::writeFile(hive, text);
  const LONG r = RegQueryInfoKeyA(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
  if (r != ERROR_SUCCESS) {
    if (r != ERROR_BADDB) fuzzutil::fail("a hive that does not read gives another result than ERROR_BADDB");
    HKEY k = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_BADDB)
      fuzzutil::fail("a damaged hive is written");
    if (fuzzutil::readFile(hive) != text) fuzzutil::fail("a damaged hive changed");
    return 0;
  }
  int budget = 2000;
  walk(HKEY_LOCAL_MACHINE, 0, budget);
  // A root key the hive lacks, made and deleted: two rewrites that end at the same bytes.
  std::string probe;
  for (int i = 0;; ++i) {
    probe = "~probe" + std::to_string(i);
    HKEY k = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, probe.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) break;
    RegCloseKey(k);
  }
  HKEY k = 0;
  DWORD disposition = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, probe.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition) !=
          ERROR_SUCCESS ||
      disposition != REG_CREATED_NEW_KEY)
    fuzzutil::fail("a key is not made in a hive that reads");
  RegCloseKey(k);
  if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, probe.c_str()) != ERROR_SUCCESS) fuzzutil::fail("the made key is not deleted");
  if (fuzzutil::readFile(hive) != text) fuzzutil::fail("a hive that reads is not rewritten to the same bytes");
  return 0;
}
