// Fuzz target: Qtune's settings file "cal.ini" (`CalText`, `CalInt`, `CalReal`, `CalWrite`). The
// first byte chooses the key, the rest is the file. A key's text is the profile's value cut to
// the key's buffer (size - 1 characters); its integer and real are the leading numbers of that
// text (an integer beyond the int range held at the range's end); a value written with
// `CalWrite` reads back (cut likewise) and every other key of the file keeps its text.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/program.h"
#include "win/profile.h"

using namespace vorn::qtune;

namespace {

const CalKey kKeys[] = {
    calkey::kMetricUnit,          calkey::kTransverseAccuracy0, calkey::kTNum,
    calkey::kMITHThreshold,       calkey::kDatabasePath,        calkey::kSupervisorUser,
    calkey::kColorGrid,           calkey::kPointingStableSamples, calkey::kITMeasureNumber,
    calkey::kITMeasureNumberLong, calkey::kLegLength,           calkey::kLastTAC2,
    calkey::kR0AxofTolerance,     calkey::kR0R0Tolerance,       calkey::kSelectedLanguage,
    calkey::kSqPositionToleranceProcedure,
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

std::string profileText(const CalKey& k, const std::string& path) {
  std::vector<char> buf(70000, '\0');
  win::GetPrivateProfileString(k.section, k.key, k.def, buf.data(), static_cast<win::DWORD>(buf.size() - 1),
                               path.c_str());
  return std::string(buf.data());
}

int leadingIntOracle(const std::string& text) {
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool sameReal(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::string path = fuzzutil::scratchDir() + "/cal.ini";
  const CalKey& k = kKeys[data[0] % kKeyCount];
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzutil::writeFile(path, file);

  const std::string text = CalText(k, path);
  const std::string whole = profileText(k, path);
  if (text != whole.substr(0, k.size - 1)) fuzzutil::fail("a key's text is not its value cut to the key's buffer");
  if (CalInt(k, path) != leadingIntOracle(text)) fuzzutil::fail("the integer is not the text's leading number");
  if (!sameReal(CalReal(k, path), std::strtod(text.c_str(), nullptr)))
    fuzzutil::fail("the real is not the text's leading number");

  // A value written for the key (from the file's own bytes, one line) reads back; the others keep theirs.
  std::string value;
  for (char c : file.substr(0, 300))
    if (c != '\n' && c != '\r' && c != '\0') value += c;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return 0;  // a quoted value reads back without its quotes
  std::vector<std::string> before;
  for (const CalKey& o : kKeys) before.push_back(profileText(o, path));
  gCalIniPath = path;
  if (!CalWrite(k.section, k.key, value)) return 0;  // a file the writer will not rewrite
  if (CalText(k, path) != value.substr(0, k.size - 1)) fuzzutil::fail("a written value does not read back");
  for (size_t i = 0; i < kKeyCount; ++i) {
    const CalKey& o = kKeys[i];
    if (std::strcmp(o.section, k.section) == 0 && std::strcmp(o.key, k.key) == 0) continue;
    if (profileText(o, path) != before[i]) fuzzutil::fail("writing one key changed another");
  }
  return 0;
}
