// Qcyclic's run: read the collect files, fit, write the results and the residual tables.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "solver.h"
#include "vorn/admfiles/files.h"
#include "vorn/qcyclic/qcyclic.h"

namespace vorn::qcyclic {
namespace {

namespace files = vorn::admfiles;

// Everything up to the written files; false with a message.
bool run(std::string* error) {
  const std::string c1 = files::dataPath(files::kPointFile), c2 = files::dataPath(files::kWeatherFile),
                    c3 = files::dataPath(files::kReferenceFile), out = files::dataPath(files::kResultsFile);
  if (out.empty()) {
    *error = files::dataFolderError();
    return false;
  }
  files::CollectInput in;
  if (!files::readCollectInput(c1, c2, c3, &in, error)) return false;
  const size_t n = in.points.size();
  const double wavelength = in.header[0];

  // Fine errors from each point's own cycle length; the results use point 1's.
  std::vector<double> x(n), y(n), distances(n);
  for (size_t i = 0; i < n; ++i) {
    const files::WeatherRow& w = in.weather[i];
    const double k = kVacuumCycle / GroupIndex(wavelength, w.temperature, w.pressure, w.humidity) /
                     (2 * std::numbers::pi);
    x[i] = in.points[i].phase;
    y[i] = in.points[i].distance * 1e6 - x[i] * k;
    distances[i] = in.points[i].distance;
  }
  const files::WeatherRow& w1 = in.weather[0];
  const double cycle = kVacuumCycle / GroupIndex(wavelength, w1.temperature, w1.pressure, w1.humidity);
  const double k = cycle / (2 * std::numbers::pi);
  if (!std::isfinite(cycle) || cycle <= 0) {
    *error = c2 + ": the weather of point 1 gives no cycle length";
    return false;
  }

  FitResult fine;
  if (!FitCyclicModel(x, y, &fine)) {
    *error = "every start of the fine fit met a singular matrix";
    return false;
  }
  std::vector<double>& a = fine.params;
  NormalisePhase(&a[2], &a[3]);
  NormalisePhase(&a[4], &a[5]);
  // Whole cycles in one step: adding one cycle at a time never ends for a huge offset.
  if (a[1] < 0 && std::isfinite(a[1])) {
    a[1] = std::fmod(a[1], cycle) + cycle;  // (0, cycle]; a rounded-up cycle is 0
    if (a[1] >= cycle) a[1] = 0;
  }

  std::vector<double> g(n), d = distances;
  for (size_t i = 0; i < n; ++i) g[i] = in.points[i].coarse;
  if (in.coarse.distance > 0) {
    g.push_back(in.coarse.reading);
    d.push_back(in.coarse.distance);
  }
  FitResult coarse;
  if (!FitCoarse(g, d, &coarse)) {
    *error = "the coarse fit met a singular matrix";
    return false;
  }

  const double xm = in.mirrorPhase;
  files::Results r{};
  r[files::kCycleLength] = cycle;
  r[files::kFineOffset] = a[1];
  r[files::kFirstOrderAmp] = a[2];
  r[files::kFirstOrderPhase] = a[3];
  r[files::kSecondOrderAmp] = a[4];
  r[files::kSecondOrderPhase] = a[5];
  r[files::kCoarseScale] = coarse.params[0] * 1e6;
  r[files::kCoarseOffset] = coarse.params[1] * 1e6;
  r[files::kRelativeScaleError] = -a[0] / k;
  r[files::kFineMaxResidual] = fine.maxResidual;
  r[files::kFineStdDev] = fine.stdDev;
  r[files::kAllowance] = Allowance(distances);
  r[files::kCoarseStdDev] = coarse.stdDev;
  r[files::kCoarseMaxResidual] = coarse.maxResidual;
  r[files::kMirrorDistance] = a[2] * std::sin(xm - a[3]) + a[4] * std::sin(2 * xm - a[5]) + xm * k - a[1];

  // Input values out of range can overflow the fit or the mirror distance: such a run writes
  // nothing rather than results the controller would take.
  const auto finite = [](std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
  };
  if (!finite(r) || !finite(fine.residuals) || !finite(coarse.residuals)) {
    *error = "the results are no finite numbers (an input value is out of range)";
    return false;
  }

  // The tables first and the results last: a caller that finds "results.adm" finds them all.
  return files::writeReplacing(c1, files::rewrittenCollect1Text(wavelength, in.coarse, in.points, fine.residuals),
                               error) &&
         files::writeReplacing(c2, files::rewrittenCollect2Text(in.weather, coarse.residuals), error) &&
         files::writeReplacing(out, files::listText(r), error);
}

}  // namespace

int qcyclicMain() {
  // A stale "results.adm" would be read as this run's.
  const std::string out = files::dataPath(files::kResultsFile);
  if (!out.empty()) std::remove(out.c_str());
  std::string error;
  if (run(&error)) return 0;
  std::fprintf(stderr, "Qcyclic: %s\n", error.c_str());
  return 1;
}

}  // namespace vorn::qcyclic
