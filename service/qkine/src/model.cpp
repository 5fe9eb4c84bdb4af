// The kinematic model's table, conversions, list lines and model file.
#include "vorn/qkine/model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::qkine {

namespace {
// Holds the working model in controller units and converts only where a file is read or written.
// ReadModelFile passes file values through FileToController, ModelFileText sends them back through
// ControllerToFile, and WriteModelFile puts that text on disk. The parameter table ties a row
// number to its label, file key and controller number, so one index serves the table, the value
// and loaded arrays and the list.
constexpr double kArcSecondsPerRadian = 206264.80624709636;
constexpr double kRadiansPerArcSecond = 4.84813681109536e-6;
constexpr double kOffsetShift = 5.428;
constexpr double kOffsetFloor = 4.0;  // controller values below it hold no offset

constexpr const char* kZeroKeys[28] = {
    "upstream_quadcell_sc",    "downstream_quadcell_tz",     "downstream_quadcell_sc",
    "diff_downstream_quadcell_tx", "diff_downstream_quadcell_ty", "axis_mounted_target_tx",
    "axis_mounted_target_ty",  "axis_mounted_target_rx",     "axis_mounted_target_ry",
    "tmr_error_az",            "tmr_error_el",               "tmm_error_az",
    "tmm_error_el",            "cal_beam_retrace_u",         "cal_beam_retrace_v",
    "azry_temp_coeff_1",       "azry_temp_coeff_2",          "azry_break_temp",
    "qutx_temp_coeff_1",       "qutx_temp_coeff_2",          "qutx_break_temp",
    "ry_temp_coeff_1",         "ry_temp_coeff_2",            "ry_break_temp",
    "outgoing_beam_usqc_u",    "outgoing_beam_usqc_v",       "outgoing_beam_dsqc_u",
    "outgoing_beam_dsqc_v"};
}  // namespace

// Position is the row number everywhere, so a moved entry moves its list line too. Keep the count
// equal to kRows: missing entries would leave null labels and keys, which ReadModelFile compares.
// Keys must be unique, since the first match wins.
const std::array<ParamRow, kRows> kParamTable = {{
    {"Az Beam TX", "azimuth_beam_tx", 292, Conversion::None},
    {"Az Beam TY", "azimuth_beam_ty", 293, Conversion::None},
    {"Az Beam RX", "azimuth_beam_rx", 294, Conversion::None},
    {"Az Beam RY", "azimuth_beam_ry", 295, Conversion::None},
    {"El Beam TX", "elevation_beam_tx", 296, Conversion::None},
    {"El Beam TZ", "elevation_beam_tz", 297, Conversion::None},
    {"El Beam RX", "elevation_beam_rx", 298, Conversion::None},
    {"El Beam RZ", "elevation_beam_rz", 299, Conversion::None},
    {"Upstream TX", "upstream_quadcell_tx", 300, Conversion::None},
    {"Upstream TY", "upstream_quadcell_ty", 301, Conversion::None},
    {"Upstream TZ", "upstream_quadcell_tz", 369, Conversion::Offset},
    {"Upstream RZ", "upstream_quadcell_rz", 111, Conversion::Angle},
    {"Downstream TX", "downstream_quadcell_tx", 325, Conversion::None},
    {"Downstream TY", "downstream_quadcell_ty", 326, Conversion::None},
    {"Downstream RZ", "downstream_quadcell_rz", 112, Conversion::Angle},
    {"Axis Offset", "axis_offset", 302, Conversion::None},
    {"Axis Non-squareness", "axis_nonsquareness", 303, Conversion::None},
    {"TX", "tx", 304, Conversion::None},
    {"TY", "ty", 305, Conversion::None},
    {"RX", "rx", 306, Conversion::None},
    {"RY", "ry", 307, Conversion::None},
    {"AST", "ast", 308, Conversion::None},
    {"ACT", "act", 309, Conversion::None},
    {"Cal Temp", "cal_temp", 327, Conversion::None},
    {"Diff AZ TX", "diff_azimuth_beam_tx", 310, Conversion::None},
    {"Diff AZ TY", "diff_azimuth_beam_ty", 311, Conversion::None},
    {"Diff AZ RX", "diff_azimuth_beam_rx", 312, Conversion::None},
    {"Diff AZ RY", "diff_azimuth_beam_ry", 313, Conversion::None},
    {"Diff EL TX", "diff_elevation_beam_tx", 314, Conversion::None},
    {"Diff EL TZ", "diff_elevation_beam_tz", 315, Conversion::None},
    {"Diff EL RX", "diff_elevation_beam_rx", 316, Conversion::None},
    {"Diff EL RZ", "diff_elevation_beam_rz", 317, Conversion::None},
    {"Diff Upstream TX", "diff_upstream_quadcell_tx", 318, Conversion::None},
    {"Diff Upstream TY", "diff_upstream_quadcell_ty", 319, Conversion::None},
    {"Diff Axis Non-squareness", "diff_axis_nonsquareness", 320, Conversion::None},
    {"Diff TX", "diff_tx", 321, Conversion::None},
    {"Diff TY", "diff_ty", 322, Conversion::None},
    {"Diff RX", "diff_rx", 323, Conversion::None},
    {"Diff RY", "diff_ry", 324, Conversion::None},
}};

double FileToController(Conversion c, double v) {
  switch (c) {
    case Conversion::Angle:
      // Radians to arc-seconds, times 1000: a file value of 0.001 becomes about 206264.806.
      return v * 1000.0 * kArcSecondsPerRadian;
    case Conversion::Offset:
      return v + kOffsetShift;
    case Conversion::None:
      break;
  }
  return v;
}

double ControllerToFile(Conversion c, double v) {
  switch (c) {
    case Conversion::Angle:
      return v * kRadiansPerArcSecond * 0.001;
    case Conversion::Offset:
      // 5.928 is written as 0.5. 3.9 lies below the floor and is written as 0, which reads back as
      // 5.428.
      return v >= kOffsetFloor ? v - kOffsetShift : 0.0;
    case Conversion::None:
      break;
  }
  return v;
}

// Goes by the flags, not the values: a loaded row holding 0 still counts.
bool WorkingModel::Cleared() const {
  for (bool l : loaded)
    if (l) return false;
  return true;
}

void WorkingModel::Clear() {
  value.fill(0.0);
  loaded.fill(false);
}

std::string ListLine(const WorkingModel& m, int row) {
  const ParamRow& r = kParamTable[static_cast<size_t>(row)];
  if (!m.loaded[static_cast<size_t>(row)]) return std::string(r.label) + "\tNOT LOADED";
  char b[400];
  // 400 bytes suffice: the largest double takes 309 digits, a sign, a point and ten decimals, and
  // the longest label 24 characters. The caller keeps row within 0 to 38.
  std::snprintf(b, sizeof b, "%s\t%-.10f", r.label, m.value[static_cast<size_t>(row)]);
  return b;
}

std::string ModelFileText(const WorkingModel& m) {
  std::string t = "configfile = file.cfg\nmodel = 7300\n; Kinematic model parameters set to 0.0\n";
  for (const char* k : kZeroKeys) t += std::string(k) + " = 0.0\n";
  t += "; level sensor parameters\nlevel_resolution = 16\nlevel_scale = 0.0\nlevel_scale_coeffC = 0.0\n"
       "level_scale_tempC = 20.0\n; Kinematic model parameters that exist in the TCU\n";
  for (int i = 0; i < kRows; ++i) {
    const size_t k = static_cast<size_t>(i);
    // A row that is not loaded goes out as 0 and is marked loaded when the file is read back. Ten
    // decimals of a radian resolve about 0.02 milli-arc-seconds in the angle rows.
    const double v = m.loaded[k] ? ControllerToFile(kParamTable[k].conversion, m.value[k]) : 0.0;
    char b[400];
    std::snprintf(b, sizeof b, "%s = %-.10lf\n", kParamTable[k].key, v);
    t += b;
  }
  return t;
}

bool WriteModelFile(const std::string& path, const WorkingModel& m) {
  // mkstemp replaces the six X in place, hence the writable copy with its end mark. The same
  // folder keeps the rename within one file system, where it replaces the old file in one step.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    ::unlink(name.data());
    return false;
  }
  const std::string text = ModelFileText(m);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The call stands before && ok so that it runs even after an earlier failure; fclose below must
  // run to release the file.
  ok = std::fflush(f) == 0 && ok;
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ::fsync(::fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(name.data(), path.c_str()) == 0;
  if (!ok) ::unlink(name.data());
  return ok;
}

bool ReadModelFile(const std::string& path, WorkingModel& m) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    // strtok_r writes into its input, so it works on a copy. The carriage return among the
    // separators drops the end of DOS lines.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    char* save = nullptr;
    const char* first = ::strtok_r(buf.data(), " =\t\r", &save);
    if (!first || first[0] == ';') continue;
    const char* second = ::strtok_r(nullptr, " =\t\r", &save);
    if (!second) continue;
    char* end = nullptr;
    const double v = std::strtod(second, &end);
    // Not a finite number (before or after the conversion): the row keeps its state.
    if (end == second || !std::isfinite(v)) continue;
    // Whole keys are compared, so diff_tx does not set tx. With a key given twice, the last usable
    // line wins.
    for (int i = 0; i < kRows; ++i) {
      const size_t k = static_cast<size_t>(i);
      if (std::strcmp(first, kParamTable[k].key) != 0) continue;
      const double converted = FileToController(kParamTable[k].conversion, v);
      // 1e304 in an angle row is finite in the file but overflows when multiplied.
      if (!std::isfinite(converted)) break;
      m.value[k] = converted;
      m.loaded[k] = true;
      break;
    }
  }
  return true;
}

}  // namespace vorn::qkine
