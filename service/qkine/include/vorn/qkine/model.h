// The kinematic model qkine edits: the 39-row parameter table, its conversions between file and
// controller values, the working model, its list lines and the model file.
//
// The working model holds controller values. Model files hold file values: the "angle" rows
// are radians in files and milli-arc-seconds on the controller, the "offset" row is shifted by
// 5.428 (a controller value below 4 is written as 0).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vorn::qkine {

enum class Conversion { None, Offset, Angle };

struct ParamRow {
  const char* label;  // shown in the list
  const char* key;    // model file key
  uint32_t id;        // the controller's parameter number
  Conversion conversion;
};

constexpr int kRows = 39;
extern const std::array<ParamRow, kRows> kParamTable;

double FileToController(Conversion c, double fileValue);
double ControllerToFile(Conversion c, double controllerValue);

struct WorkingModel {
  std::array<double, kRows> value{};  // controller units
  std::array<bool, kRows> loaded{};
  bool Cleared() const;  // no row loaded
  void Clear();
};

// The list line of a row: "%s\t%-.10f" (label, controller value) or "%s\tNOT LOADED".
std::string ListLine(const WorkingModel& m, int row);

// The model file's text: header, the 28 zero keys, the level lines and the 39 rows
// "%s = %-.10lf" with file values (0 for rows not loaded).
std::string ModelFileText(const WorkingModel& m);

// Writes the model file through a temporary file in the same folder renamed over `path`; every
// write, the flush and the close are checked. False on any failure (an old file stays as it was).
bool WriteModelFile(const std::string& path, const WorkingModel& m);

// Reads a model file line by line (whole lines): lines split at blank, '=' and tab; lines
// without a first token or starting with ';' are skipped; a first token equal to one of the
// 39 keys (case-sensitive) with a finite number as second token, finite after the conversion
// too, sets that row (converted to the controller value) and marks it loaded; anything else
// (NaN, infinity, an overflow) is ignored and leaves the row as it was. False when the file cannot
// be opened (the model is unchanged).
bool ReadModelFile(const std::string& path, WorkingModel& m);

}  // namespace vorn::qkine
