// cal.ini readers: text into a sized buffer, then the leading number.
#include "vorn/qtune/cal_ini.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "vorn/qtune/program.h"
#include "win/profile.h"

namespace vorn::qtune {

// A number beyond the int range is held at the range's end (atoi's result would be undefined).
int LeadingInt(const std::string& text) {
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

double LeadingReal(const std::string& text) { return std::atof(text.c_str()); }

namespace {

std::string readText(const char* section, const char* key, const char* def, unsigned size,
                     const std::string& path) {
  // An empty path would name the Windows folder itself: no file, so the default.
  if (path.empty()) return std::string(def).substr(0, size > 0 ? size - 1 : 0);
  std::vector<char> buf(size + 1, '\0');
  win::GetPrivateProfileString(section, key, def, buf.data(), size, path.c_str());
  return std::string(buf.data());
}

}  // namespace

std::string CalText(const CalKey& k, const std::string& path) {
  return readText(k.section, k.key, k.def, k.size, path);
}
int CalInt(const CalKey& k, const std::string& path) { return LeadingInt(CalText(k, path)); }
double CalReal(const CalKey& k, const std::string& path) { return LeadingReal(CalText(k, path)); }
std::string CalText(const CalKey& k) { return CalText(k, gCalIniPath); }
int CalInt(const CalKey& k) { return CalInt(k, gCalIniPath); }
double CalReal(const CalKey& k) { return CalReal(k, gCalIniPath); }

std::string CalPositionText(const std::string& section, const std::string& key) {
  return readText(section.c_str(), key.c_str(), "0.0", 100, gCalIniPath);
}

std::string CalTrackerConfigName(const std::string& serial) {
  return readText("TRACKER", serial.c_str(), "tc7310.cfg", 40, gCalIniPath);
}

bool CalWrite(const char* section, const char* key, const std::string& value) {
  if (gCalIniPath.empty()) return false;
  return win::WritePrivateProfileString(section, key, value.c_str(), gCalIniPath.c_str()) != 0;
}

}  // namespace vorn::qtune
