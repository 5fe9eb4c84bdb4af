// Readers of Qtune's settings file "cal.ini" (beside the program): one key descriptor per key,
// read as text into a buffer of the key's size (longer values are cut), then converted. An
// integer is the value's leading number (0 when there is none); a real its leading number
// (0.0 when there is none), so "6.0       ;meters" reads as 6.0. A missing file or key gives
// the default. Every call reads the file again, so an edit takes effect at the next read.
#pragma once
#include <string>

namespace vorn::qtune {

struct CalKey {
  const char* section;
  const char* key;
  const char* def;
  unsigned size = 40;  // buffer size (value cut at size - 1)
};

// Every fixed key of cal.ini.
namespace calkey {
// [Gen]
inline constexpr CalKey kMetricUnit{"Gen", "MetricUnit", "0"};
inline constexpr CalKey kTransverseAccuracy0{"Gen", "TransverseAccuracy0", "0.000018"};
inline constexpr CalKey kTransverseAccuracyScale{"Gen", "TransverseAccuracyScale", "0.000004"};
inline constexpr CalKey kTransverseRepeatability0{"Gen", "TransverseRepeatability0", "0.000003"};
inline constexpr CalKey kTransverseRepeatabilityScale{"Gen", "TransverseRepeatabilityScale", "0.000001"};
inline constexpr CalKey kTNum{"Gen", "TNum", "0"};
inline constexpr CalKey kUser{"Gen", "User", "0"};
inline constexpr CalKey kPromptUser{"Gen", "PromptUser", "0"};
inline constexpr CalKey kMITHCheck{"Gen", "MITHCheck", "0"};
inline constexpr CalKey kMITHThreshold{"Gen", "MITHThreshold", "1.0e-6"};
inline constexpr CalKey kDatabasePath{"Gen", "DatabasePath", "", 260};
// The controller's supervisor account used for every login; never shown or logged.
inline constexpr CalKey kSupervisorUser{"Gen", "SupervisorUser", "SUPERVIS", 260};
inline constexpr CalKey kSupervisorPassword{"Gen", "SupervisorPassword", "", 260};
// [Pointing]
inline constexpr CalKey kColorGrid{"Pointing", "ColorGrid", "1"};
inline constexpr CalKey kMenuOption{"Pointing", "MenuOption", "2"};
inline constexpr CalKey kPointingStableTolerance{"Pointing", "StableTolerance", "0.000001"};
inline constexpr CalKey kPointingStableSamples{"Pointing", "StableSamples", "15"};
inline constexpr CalKey kUserAllPoint{"Pointing", "UserAllPoint", "0"};
inline constexpr CalKey kITRepeatTolerance{"Pointing", "ITRepeatTolerance", "0.000020"};
inline constexpr CalKey kITMeasureNumber{"Pointing", "ITMeasureNumber", "2"};
inline constexpr CalKey kITMeasureNumberLong{"Pointing", "ITMeasureNumber", "2", 200};  // the result dialog's read
inline constexpr CalKey kDefaultIT{"Pointing", "DefaultIT", "1"};
inline constexpr CalKey kRepeatToleranceSMR{"Pointing", "RepeatToleranceSMR", "0.000025"};
inline constexpr CalKey kRepeatToleranceSMM{"Pointing", "RepeatToleranceSMM", "0.000007"};
inline constexpr CalKey kMeasFarPoint{"Pointing", "MeasFarPoint", "0"};
inline constexpr CalKey kDefaultTAC{"Pointing", "DefaultTAC", "1"};
// [SQ]
inline constexpr CalKey kLegLength{"SQ", "LegLength", "6.0"};
inline constexpr CalKey kMaxTimeSinceTac2{"SQ", "MaxTimeSinceTac2", "30"};
inline constexpr CalKey kLastTAC2{"SQ", "LastTAC2", ""};
inline constexpr CalKey kSqClosureTolerance{"SQ", "ClosureTolerance", "0.000007"};
inline constexpr CalKey kSqStableTolerance{"SQ", "StableTolerance", "0.000002"};
inline constexpr CalKey kSqNumberMeasurements{"SQ", "NumberMeasurements", "1"};
inline constexpr CalKey kSqPositionToleranceProcedure{"SQ", "PositionTolerance", "0.4"};  // the squareness procedure
inline constexpr CalKey kSqPositionToleranceSetUp{"SQ", "PositionTolerance", "0.1"};      // its set-up dialogs
inline constexpr CalKey kSqDesiredHeight{"SQ", "DesiredHeight", "1.5"};
inline constexpr CalKey kSqMaximumHeight{"SQ", "MaximumHeight", "1.6"};
inline constexpr CalKey kSqZDeviationToleranceNear{"SQ", "ZDeviationToleranceNear", "0.0000762"};
inline constexpr CalKey kSqZDeviationToleranceFar{"SQ", "ZDeviationToleranceFar", "0.000127"};
// [R0]
inline constexpr CalKey kR0ClosureTolerance{"R0", "ClosureTolerance", "0.000007"};
inline constexpr CalKey kR0StableTolerance{"R0", "StableTolerance", "0.000006"};
inline constexpr CalKey kR0StableSamples{"R0", "StableSamples", "20"};
inline constexpr CalKey kR0AxofTolerance{"R0", "AxofTolerance", "0.000010", 10};
inline constexpr CalKey kR0R0Tolerance{"R0", "R0Tolerance", "0.0000254", 10};
// [Languages]
inline constexpr CalKey kSelectedLanguage{"Languages", "SelectedLanguage", "", 1024};
}  // namespace calkey

// Leading numbers of a text, as the program converts every value.
int LeadingInt(const std::string& text);
double LeadingReal(const std::string& text);

// The value of a key in the file at `path` (default: the program's cal.ini).
std::string CalText(const CalKey& key, const std::string& path);
int CalInt(const CalKey& key, const std::string& path);
double CalReal(const CalKey& key, const std::string& path);
std::string CalText(const CalKey& key);
int CalInt(const CalKey& key);
double CalReal(const CalKey& key);

// Keys with a variable name.
// A nominal position line of [TAC_PART_n], [SIDE_TAC_PART_n], [USER_IT] or [SIDE_USER_IT]
// (three reals in 100 characters, default "0.0").
std::string CalPositionText(const std::string& section, const std::string& key);
// [TRACKER] <serial>: the tracker configuration file name (default "tc7310.cfg").
std::string CalTrackerConfigName(const std::string& serial);

// Writes key = value into the program's cal.ini, keeping every other line; false on failure.
bool CalWrite(const char* section, const char* key, const std::string& value);

}  // namespace vorn::qtune
