// The routine aim compensation: its settings, the collected data set, the measurement steps,
// "RacRaw.dat", the solve and the saving of the parameters.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Qaim32.h"
#include "win/message.h"

namespace vorn::qsight {

// Section [Parameters] of the ini file.
struct Settings {
  double searchRadius = 0.01;
  int samples = 2000;
  double sweetRadius[2][2] = {{0.3, 0.3}, {0.3, 0.3}};  // [mirror, retro][upstream, downstream]
  double sweetStep[2][2] = {{0.05, 0.05}, {0.05, 0.05}};
  double intensityRatio = 1.05;
  int automatedOps = 127;
};
Settings ReadSettings(const char* iniPath);

// AutomatedOps bits.
enum Ops : int {
  kOpHomeBacksight = 1, kOpNest0Backsight = 2, kOpNest1Backsight = 4, kOpMirrorPath = 8,
  kOpRetroPath = 16, kOpMirrorMaps = 32, kOpRetroMaps = 64,
};

// The data of one collection attempt. Each block reaches Qaim32 as its cal...Stru record (see
// backsight(), testPath(), offAxis()), pointing into the vectors here.
struct AimDataSet {
  // Off-axis block: per reading its map header, angles {azimuth, elevation} and {u, v}.
  std::vector<qamTargetStru> offAxisHeaders;
  std::vector<double> offAxisAngles, offAxisReadings;
  // Backsight block: per record the retroreflector flag, the upstream flag and {front distance,
  // azimuth, elevation, back distance, azimuth, elevation}.
  std::vector<int> backsightRetro, backsightUpstream;
  std::vector<double> backsightObs;
  // Test path: per target {azimuth, elevation} and {retro up u, v, mirror up u, v, retro down
  // u, v, mirror down u, v}.
  std::vector<double> pathAngles, pathReadings;
  int automatedOps = 0;
  double temperature = 0.0;
  double retraceU = 0.0, retraceV = 0.0;

  int offAxisCount() const { return static_cast<int>(offAxisHeaders.size()); }
  int backsightCount() const { return static_cast<int>(backsightRetro.size()); }
  int pathCount() const { return static_cast<int>(pathAngles.size() / 2); }
  calBacksightStru backsight();
  calTestPathStru testPath();
  calOffAxisStru offAxis();
  void clear() { *this = AimDataSet{}; }
};

// Test-path directions of "cal.in" beside the program: false when missing or short.
bool ReadTestPath(std::vector<double>& angles);
// The path of "cal.in": the program's directory (cut after its last '/', '\\' or ':') plus the
// name, or "?" when that would not fit in 260 characters.
std::string TestPathFile();

// The steps; each returns 0 on success, non-zero when the collection fails.
int TestPathPass(bool mirror, const std::vector<double>& directions, double intensityRatio, AimDataSet& data);
int BacksightStep(int step, AimDataSet& data);
int OffAxisMaps(bool mirror, const Settings& settings, AimDataSet& data);

// One collection attempt: 1 success, 2 failure or cancel.
int CollectAimData(win::HWND owner, AimDataSet& data, const Settings& settings);
// "RacRaw.dat" in the current directory: false (nothing left of an old file) when not written.
bool WriteRacRaw(const AimDataSet& data);
// The text of "RacRaw.dat".
std::string FormatRacRaw(const AimDataSet& data);
// Rewrites the configuration file with the 67 parameters: 1 saved, 2 not.
int SaveAimParameters(win::HWND owner, const double* block);
// Lower-case tag with '_' for blanks.
std::string ConfigKey(const char* tag);
void RunAimCompensation(win::HWND owner, const char* iniPath);

}  // namespace vorn::qsight
