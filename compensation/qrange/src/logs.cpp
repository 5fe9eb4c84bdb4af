// Qrange's settings file, pass rule, history record and report.
#include "vorn/qrange/logs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "win/paths.h"
#include "win/profile.h"
#include "win/resources.h"

namespace vorn::qrange {

// Turns the settings file into text, numbers, data file paths and pass limits, and turns fit
// results into history records and a printed report. IniText is the base: IniNumber, DataFile and
// PassLimits::FromIni all go through it. AdmHistory writes and reads the same token order: target
// marker, address, date, sixteen values. SetTarget picks the marker that both directions use, so
// it comes before RecordText or ReadStored.
std::string IniText(const IniKey& key) {
  std::vector<char> buf(static_cast<size_t>(key.max) + 1, '\0');
  win::GetPrivateProfileString(key.section, key.key, key.def, buf.data(), static_cast<win::DWORD>(buf.size()),
                               kIniFile);
  return buf.data();
}

// Text that does not start with a number gives 0, so a bad setting reads as zero and not as an
// error.
double IniNumber(const IniKey& key) { return std::strtod(IniText(key).c_str(), nullptr); }

std::string DataFile(const IniKey& key) {
  const std::string dir = vorn::dataDir();
  const std::string name = IniText(key);
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

PassLimits PassLimits::FromIni() {
  PassLimits l;
  l.stdDev = IniNumber(ini::kStdDev);
  l.maxDev = IniNumber(ini::kMaxDev);
  l.stdDevCoarse = IniNumber(ini::kStdDevCoarse);
  l.maxDevCoarse = IniNumber(ini::kMaxDevCoarse);
  l.firstOrd = IniNumber(ini::kFirstOrdMult);
  l.secondOrd = IniNumber(ini::kSecondOrdMult);
  return l;
}

// The limits are inclusive and apply to magnitudes. A NaN fails its comparison, so a result
// holding one in a tested field does not pass.
bool Passes(const AdmResults& r, const PassLimits& l) {
  return std::fabs(r[kFineStdDev]) <= l.stdDev && std::fabs(r[kFineMaxRes]) <= l.maxDev &&
         std::fabs(r[kCoarseStdDev]) <= l.stdDevCoarse && std::fabs(r[kCoarseMaxRes]) <= l.maxDevCoarse &&
         std::fabs(r[kFirstAmp]) <= l.firstOrd && std::fabs(r[kSecondAmp]) <= l.secondOrd;
}

void AdmHistory::SetTarget(int type) {
  static const char* const kMarkers[] = {"&YADM& ", "&YADMMM& ", "&YADM12& ", "&YADM78& ", "&YADMUS& "};
  // An unknown type leaves the former target and marker in place.
  if (type < 0 || type > 4) return;
  targetType_ = type;
  targetMarker_ = kMarkers[type];
}

namespace {
// The date holds no blank, so ReadStored gets it back as one token: 3 July 2024, 9:05 becomes
// 07/03/2024(09:05).
std::string dateText(const std::tm& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%.02d/%.02d/%.02d(%.02d:%.02d)", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour,
                t.tm_min);
  return b;
}
}  // namespace

std::string AdmHistory::RecordText(const std::string& heading, const std::string& address, const std::tm& when,
                                   const AdmResults& r) const {
  std::string out = heading + "\n";
  out += targetMarker_ + address + " " + dateText(when) + "\n";
  char b[400];  // the widest finite double in %.9f, whole
  for (size_t line = 0; line < 4; ++line) {
    for (size_t i = 0; i < 4; ++i) {
      std::snprintf(b, sizeof b, "%.9f", r[line * 4 + i]);
      out += b;
      out += i < 3 ? " " : "\n";
    }
  }
  out += endMarker_ + "\n\n";
  return out;
}

// The scan goes on to the end of the file, so the last complete, passing record for this address
// wins. When none is found, the outputs stay untouched.
bool AdmHistory::ReadStored(const std::string& address, const PassLimits& limits, AdmResults* results,
                            std::string* date) const {
  std::ifstream in(path);
  if (!in) return false;
  // Tokens of any length.
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(std::move(t));
  // Tokens carry no white space, so the marker's trailing blank is dropped. Its closing & stays
  // and keeps "&YADM&" from matching "&YADM12&".
  const std::string marker = targetMarker_.substr(0, targetMarker_.size() - 1);
  auto startsWith = [](const std::string& t, const std::string& p) { return t.compare(0, p.size(), p) == 0; };
  bool found = false;
  size_t i = 0;
  // A record cut short ends at the next marker: the record after it is read whole.
  auto isMarker = [&](const std::string& t) { return startsWith(t, marker) || startsWith(t, "&ZAD"); };
  while (i < tokens.size()) {
    if (!startsWith(tokens[i++], marker)) continue;
    if (i + 2 > tokens.size()) break;
    // The index is not moved here, so the marker found early is looked at again as the start of
    // its own record.
    if (isMarker(tokens[i]) || isMarker(tokens[i + 1])) continue;
    const std::string& addr = tokens[i++];
    const std::string& when = tokens[i++];
    AdmResults values{};
    size_t n = 0;
    while (n < values.size() && i < tokens.size() && !isMarker(tokens[i]))
      values[n++] = std::strtod(tokens[i++].c_str(), nullptr);
    // A record with fewer than sixteen values is skipped, not padded with zeros.
    if (n == values.size() && addr == address && Passes(values, limits)) {
      *results = values;
      *date = when;
      found = true;
    }
  }
  return found;
}

namespace {
std::string res(unsigned i) { return vorn::ui::LoadStr(kReportFirst + i); }
// When the string cannot be formatted with the value, the raw string is used, so the report keeps
// its line.
std::string res1(unsigned i, double v) {
  std::string s;
  if (!vorn::ui::FormatRes(s, kReportFirst + i, "%f", v)) s = res(i);
  return s;
}
std::string res2(unsigned i, double a, double b) {
  std::string s;
  if (!vorn::ui::FormatRes(s, kReportFirst + i, "%f %f", a, b)) s = res(i);
  return s;
}
}  // namespace

std::string ReportText(const std::tm& when, const std::string& targetName, const AdmResults& r,
                       const std::vector<ReportRow>& rows) {
  const std::string stars(66, '*');
  std::string out = "\n\n" + stars + "\n";
  std::string s;
  if (!vorn::ui::FormatRes(s, kReportFirst + 0, "%d %d %d %d %d", when.tm_mon + 1, when.tm_mday, when.tm_year + 1900,
                           when.tm_hour, when.tm_min))
    s = res(0);
  out += s + "\n";
  if (!vorn::ui::FormatRes(s, kReportFirst + 2, "%s", targetName.c_str())) s = res(2);
  out += s;
  out += stars + "\n\n";
  out += res(3) + res(4);
  out += res2(5, r[kFineStdDev], r[kCoarseStdDev]);
  out += res2(6, r[kFineMaxRes], r[kCoarseMaxRes]);
  out += res1(7, r[kAllowance]);
  out += "\n\n" + res(8);
  const ResultIndex values[] = {kOffset,       kFirstAmp,    kFirstPhase,     kSecondAmp,   kSecondPhase,
                                kCoarseOffset, kCoarseScale, kMirrorDistance, kRelScaleError};
  // The order of the array is the order of the strings: entry 0 goes with string 9, entry 8 with
  // string 17.
  for (unsigned i = 0; i < 9; ++i) out += res1(9 + i, r[values[i]]);
  out += "\n\n" + res(18) + res(19);
  char b[128];
  for (const ReportRow& row : rows) {
    std::snprintf(b, sizeof b, " %#15.6lf        %#15.6lf       %#15.6lf\n", row.distance, row.fineResidual,
                  row.coarseResidual);
    out += b;
  }
  return out;
}

}  // namespace vorn::qrange
