// Qrange's settings file, results, pass rule, history record and report.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <vector>

namespace vorn::qrange {

// ---- "Qrange.ini" (a bare name: the Windows folder) ----
struct IniKey {
  const char* section;
  const char* key;  // exactly as written, trailing blanks included
  const char* def;
  int max;          // longest value read
};
inline constexpr const char* kIniFile = "Qrange.ini";
namespace ini {
inline constexpr IniKey kSelectedLanguage{"Languages", "SelectedLanguage", "", 1023};
inline constexpr IniKey kNumberPoints{"Settings", "NumberPoints", "12", 39};
inline constexpr IniKey kMinRange{"Settings", "MinRange", "5.0", 39};
inline constexpr IniKey kMaxRange{"Settings", "MaxRange", "6.0", 39};
inline constexpr IniKey kTolerance{"Settings", "Tolerance", ".1", 39};
inline constexpr IniKey kMinCoarseRange{"Settings", "MinAcceptableCoarseRange", "11.0", 39};
inline constexpr IniKey kStableSamples{"Settings", "StableSamples", "10", 39};
inline constexpr IniKey kStableTolerance{"Settings", "StableTolerance", ".000025", 39};
inline constexpr IniKey kAutoStableDetect{"Settings", "AutoStableDetect", "0", 39};
inline constexpr IniKey kClosureTolerance{"Settings", "ClosureTolerance", ".000010", 39};
inline constexpr IniKey kPtsBetweenClosure{"Settings", "PtsBetweenClosureCheck ", "7", 39};
inline constexpr IniKey kDiagMode{"Settings", "DiagMode", "0", 19};
inline constexpr IniKey kViewer{"Settings", "Viewer", "notepad.exe", 127};
inline constexpr IniKey kStdDev{"Settings", "StdDev", "20.0", 29};
inline constexpr IniKey kMaxDev{"Settings", "MaxDev", "60.0", 29};
inline constexpr IniKey kStdDevCoarse{"Settings", "StdDevCoarse", ".002", 29};
inline constexpr IniKey kMaxDevCoarse{"Settings", "MaxDevCoarse", ".005", 29};
inline constexpr IniKey kFirstOrdMult{"Settings", "FirstOrdMult", "75", 29};
inline constexpr IniKey kSecondOrdMult{"Settings", "SecondOrdMult", "200", 29};
// The account Qrange logs in with (never shown or logged).
inline constexpr IniKey kSupervisorUser{"Settings", "SupervisorUser", "SUPERVIS", 39};
inline constexpr IniKey kSupervisorPassword{"Settings", "SupervisorPassword", "", 39};
inline constexpr IniKey kCollect1{"Files", "collect1", "collect1.adm", 99};
inline constexpr IniKey kCollect2{"Files", "collect2", "collect2.adm", 99};
inline constexpr IniKey kCollect3{"Files", "collect3", "collect3.adm", 99};
inline constexpr IniKey kParms{"Files", "parms", "results.adm", 99};
inline constexpr IniKey kHistory{"Files", "history", "admhist.log", 99};
inline constexpr IniKey kViewFile{"Files", "viewfile", "admresults.log", 99};
inline constexpr IniKey kStartParms{"Files", "startparms ", "startp.adm", 99};
inline constexpr IniKey kQspread{"Files", "qspread", "qspread.adm", 99};
inline constexpr IniKey kWavelengthSelect{"RECOMMENDED", "WavelengthSelect ", "1", 29};
inline constexpr IniKey kAutoAdjust{"RECOMMENDED", "AutoAdjust ", "1", 29};
inline constexpr IniKey kMeasureTime{"RECOMMENDED", "MeasureTime ", "2000000", 39};
}  // namespace ini

// The value of a key (its default when the file or key is missing), cut to its length.
std::string IniText(const IniKey& key);
// The leading number of the value (0 when it starts with no number).
double IniNumber(const IniKey& key);
// The path of a file named in section Files, in the data folder.
std::string DataFile(const IniKey& key);

// ---- results ----
enum ResultIndex {
  kOffset, kFirstAmp, kFirstPhase, kSecondAmp, kSecondPhase, kCoarseOffset, kCoarseScale, kRelScaleError,
  kFineStdDev, kFineMaxRes, kAllowance, kClosureDiff, kCycleLength, kCoarseStdDev, kCoarseMaxRes, kMirrorDistance,
  kResultCount
};
using AdmResults = std::array<double, kResultCount>;

struct PassLimits {
  double stdDev = 20.0, maxDev = 60.0, stdDevCoarse = 0.002, maxDevCoarse = 0.005, firstOrd = 75, secondOrd = 200;
  static PassLimits FromIni();
};
bool Passes(const AdmResults& r, const PassLimits& limits);

// ---- the history record ----
class AdmHistory {
 public:
  // The target marker of a type ("&YADM& ", "&YADMMM& ", "&YADM12& ", "&YADM78& ", "&YADMUS& ");
  // an unknown type leaves the marker as it was.
  void SetTarget(int type);
  const std::string& targetMarker() const { return targetMarker_; }
  const std::string& endMarker() const { return endMarker_; }
  int targetType() const { return targetType_; }
  std::string path;

  // The record text: heading line, marker, address, date, four lines of four values, end marker.
  std::string RecordText(const std::string& heading, const std::string& address, const std::tm& when,
                         const AdmResults& r) const;
  // The last record of this marker and address in the file whose values pass; false when none.
  bool ReadStored(const std::string& address, const PassLimits& limits, AdmResults* results,
                  std::string* date) const;

 private:
  std::string endMarker_ = "&ZADM& ";
  std::string targetMarker_ = "&YADM& ";
  int targetType_ = 0;
};

// ---- the report ----
// Report strings R0..R19 are strings kReportFirst + i of the language library.
inline constexpr unsigned kReportFirst = 1100;
struct ReportRow {
  double distance, fineResidual, coarseResidual;
};
// One report block (both logs get the same text), from the strings of the resource library:
// R0 with month, day, year, hour and minute ("%d" each), R2 with the target name ("%s"), R5 and
// R6 with two values ("%f %f"), R7 and R9..R17 with one ("%f"), the others as they stand.
std::string ReportText(const std::tm& when, const std::string& targetName,
                       const AdmResults& r, const std::vector<ReportRow>& rows);

}  // namespace vorn::qrange
