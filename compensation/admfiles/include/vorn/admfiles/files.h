// The ".adm" exchange files between Qrange, Qspread and Qcyclic: names, layouts, readers, writers.
//
// Every file lies in the data folder (vorn::dataDir()) under its fixed name. Qrange's side writes
// with printf layouts and reads with "%lf"; the solvers' side reads list-directed (listio.h) and
// writes one value per line or the fixed-width residual tables.
//
// Writers build the file's whole text; writeReplacing puts it in place through a temporary file
// in the same folder renamed over the old one, so a reader never sees half a file. Readers and
// writers return false with a message naming the file; they never throw.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::admfiles {

inline constexpr const char* kStartParamsFile = "startp.adm";
inline constexpr const char* kSetDistancesFile = "qspread.adm";
inline constexpr const char* kPointFile = "collect1.adm";
inline constexpr const char* kWeatherFile = "collect2.adm";
inline constexpr const char* kReferenceFile = "collect3.adm";
inline constexpr const char* kResultsFile = "results.adm";

// Most points (set distances, collected rows) the solvers take.
inline constexpr int kMaxPoints = 1000;

// The 15 lines of "results.adm", in file order.
enum ResultLine {
  kCycleLength,         // fine cycle length in air at point 1's weather (µm)
  kFineOffset,          // A2 (µm)
  kFirstOrderAmp,       // A3 (µm)
  kFirstOrderPhase,     // A4 (rad, (0, 2π])
  kSecondOrderAmp,      // A5 (µm)
  kSecondOrderPhase,    // A6 (rad, (0, 2π])
  kCoarseScale,         // B1 × 1e6
  kCoarseOffset,        // B2 × 1e6
  kRelativeScaleError,  // -A1 / (µm per radian)
  kFineMaxResidual,     // signed (µm)
  kFineStdDev,          // (µm)
  kAllowance,           // (µm)
  kCoarseStdDev,        // (m)
  kCoarseMaxResidual,   // signed (m)
  kMirrorDistance,      // compensated home-mirror distance (µm)
  kResultLines
};
using Results = std::array<double, kResultLines>;

// One collected point: interferometer distance (m), unwrapped fine phase (rad), coarse reading.
struct PointRow {
  double distance = 0;
  double phase = 0;
  double coarse = 0;
};
// The weather of one point: temperature (°C), pressure (mmHg), humidity (fraction).
struct WeatherRow {
  double temperature = 0;
  double pressure = 0;
  double humidity = 0;
};
// The coarse-range point: interferometer distance (m) and coarse reading.
struct CoarsePoint {
  double distance = 0;
  double reading = 0;
};

// The path of a fixed name in the data folder; "" when the data folder cannot be made.
std::string dataPath(const char* name);
// What to say when it cannot: the folder that was wanted and the setting that moves it.
std::string dataFolderError();
// Writes text to path through "<path>.XXXXXX" renamed over it; nothing is left behind on failure.
bool writeReplacing(const std::string& path, const std::string& text, std::string* error);

// ---- Qrange's writers ----
// "startp.adm": "%d\n%g\n%g\n".
std::string startParamsText(int count, double first, double last);
// "collect1.adm": header "1.55 %15.9g -1.0\n" (or "1.55 -1.0 -1.0\n" without the coarse-range
// point), rows "%15.9g %15.9g %15.9g 0.0\n", terminator "-1.0 -1.0 -1.0 -1.0\n".
std::string collect1Text(std::optional<double> coarseRange, std::span<const PointRow> rows);
// "collect2.adm": rows "%15.9g %15.9g %15.9g 0.0\n", then the terminator.
std::string collect2Text(std::span<const WeatherRow> rows);
// "collect3.adm": "%15.9g  %15.9g  %15.9g\n" (or "%15.9g  -1.0 -1.0\n"), then "-1.0 -1.0 -1.0 \n".
std::string collect3Text(double mirrorPhase, std::optional<CoarsePoint> coarse);

// ---- Qrange's reader ----
// The first `count` values of a file read one after another with "%lf" (blanks and line ends
// between them): "qspread.adm" (N values), "results.adm" (15), the rewritten "collect1.adm"
// (3 header values, then 4 per row) and "collect2.adm" (4 per row). False when the file cannot
// be opened or holds fewer numbers.
bool scanValues(const std::string& path, size_t count, std::vector<double>* values, std::string* error);

// ---- The solvers' side ----
struct StartParams {
  int count = 0;
  double first = 0;
  double last = 0;
};
// "startp.adm": one list-directed read of a whole number and two reals.
bool readStartParams(const std::string& path, StartParams* params, std::string* error);

struct CollectInput {
  std::array<double, 3> header{};  // wavelength (µm) and two values not used
  std::vector<PointRow> points;    // N rows before the terminator row
  std::vector<WeatherRow> weather; // N rows
  double mirrorPhase = 0;
  CoarsePoint coarse;              // distance <= 0: no coarse-range point
};
// Reads the three collect files as Qcyclic does: the header, then rows of four values until one
// whose first value is negative; N rows of weather; the reference line. The fourth value of each
// row is read and not kept. Refused: a missing file, a row short of values, a text that is no
// number, no terminator row, no point, more than kMaxPoints points, too few weather rows.
bool readCollectInput(const std::string& pointPath, const std::string& weatherPath,
                      const std::string& referencePath, CollectInput* input, std::string* error);

// List-directed values, one per line.
std::string listText(std::span<const double> values);
// One row of a rewritten table: " " E16.10 "  " E16.10 "  " E16.10 "  " F15.2 "\n".
std::string residualRow(double a, double b, double c, double residual);
// The rewritten "collect1.adm": list-directed wavelength, coarse-range distance and reading, the
// rows with their fine residuals (µm), a row of zeros.
std::string rewrittenCollect1Text(double wavelength, CoarsePoint coarse, std::span<const PointRow> rows,
                                  std::span<const double> fineResiduals);
// The rewritten "collect2.adm": the weather rows with their coarse residuals (m), a row of zeros.
std::string rewrittenCollect2Text(std::span<const WeatherRow> rows, std::span<const double> coarseResiduals);

}  // namespace vorn::admfiles
