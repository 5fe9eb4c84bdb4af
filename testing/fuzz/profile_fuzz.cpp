// Fuzz target: private profile files. A write of one key keeps every other entry's value and
// the written value reads back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

#include "fuzz_util.h"
#include "win/profile.h"

namespace {

using win::DWORD;

constexpr DWORD kBuf = 1 << 16;

// NUL-separated list as GetPrivateProfileString returns it.
std::vector<std::string> splitList(const std::vector<char>& buf, DWORD n) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < n; ++i)
    if (buf[i] == '\0') {
      out.emplace_back(buf.data() + start, i - start);
      start = i + 1;
    }
  if (start < n) out.emplace_back(buf.data() + start, n - start);
  return out;
}

// Every (section, key) -> value the reader sees, lower-cased names.
std::map<std::pair<std::string, std::string>, std::string> snapshot(const std::string& file) {
  std::map<std::pair<std::string, std::string>, std::string> all;
  std::vector<char> buf(kBuf);
  const std::vector<std::string> sections =
      splitList(buf, win::GetPrivateProfileString(nullptr, nullptr, "", buf.data(), kBuf, file.c_str()));
  for (const auto& s : sections) {
    const std::vector<std::string> keys =
        splitList(buf, win::GetPrivateProfileString(s.c_str(), nullptr, "", buf.data(), kBuf, file.c_str()));
    for (const auto& k : keys) {
      const DWORD n = win::GetPrivateProfileString(s.c_str(), k.c_str(), "\x01", buf.data(), kBuf, file.c_str());
      std::string ls = s, lk = k;
      for (char& c : ls) c = char(tolower((unsigned char)c));
      for (char& c : lk) c = char(tolower((unsigned char)c));
      all.emplace(std::make_pair(ls, lk), std::string(buf.data(), n));
    }
  }
  return all;
}

// A plain name or value from the input: letters and digits only, so that it means the same in
// any file.
std::string word(const uint8_t*& p, const uint8_t* end, size_t max) {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string w;
  size_t n = p < end ? (*p++ % max) + 1 : 1;
  while (n-- && p < end) w += kAlnum[*p++ % (sizeof kAlnum - 1)];
  if (w.empty()) w = "k";
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  // Header: section, key, value; the rest is the file.
  const std::string section = word(p, end, 8), key = word(p, end, 8), value = word(p, end, 16);
  const std::string text(reinterpret_cast<const char*>(p), size_t(end - p));
  const std::string file = fuzzutil::scratchDir() + "/fuzz.ini";
  fuzzutil::writeFile(file, text);

  const auto before = snapshot(file);
  if (!win::WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), file.c_str()))
    fuzzutil::fail("write refused");
  std::vector<char> buf(kBuf);
  const DWORD n = win::GetPrivateProfileString(section.c_str(), key.c_str(), "\x01", buf.data(), kBuf, file.c_str());
  if (std::string(buf.data(), n) != value) fuzzutil::fail("written value does not read back");

  std::string ls = section, lk = key;
  for (char& c : ls) c = char(tolower((unsigned char)c));
  for (char& c : lk) c = char(tolower((unsigned char)c));
  const auto after = snapshot(file);
  for (const auto& [name, v] : before) {
    if (name.first == ls && name.second == lk) continue;
    auto it = after.find(name);
    if (it == after.end()) fuzzutil::fail("an entry vanished");
    if (it->second != v) fuzzutil::fail("an entry changed its value");
  }
  return 0;
}
