// qaim-recover: simulates a 7300 tracker with known aim parameter errors, generates the
// measurements of each calibration step from the forward and inverse model, runs the
// calibration from the nominal values and prints true, start and recovered values.
//
// Usage: qaim-recover [seed]
// The step reports and archives go to the temporary folder ($TMPDIR).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Qaim32.h"
#include "qaim/targets.h"

namespace {

using namespace vorn::qaim_targets;

int progress(const char*) { return 0; }

double table(const std::string& title, const std::vector<int>& set, const double* truth, const double* start,
             const double* result) {
  std::printf("\n%s\n", title.c_str());
  std::printf("  %3s %-28s %16s %16s %16s %10s\n", "#", "parameter", "true", "start", "recovered", "error");
  double worst = 0;
  for (int i : set) {
    double err = result[i] - truth[i];
    worst = std::fmax(worst, std::fabs(err));
    std::printf("  %3d %-28s %16.9e %16.9e %16.9e %10.2e\n", i, qamParameterTag[i], truth[i], start[i], result[i], err);
  }
  std::printf("  largest error %.2e\n", worst);
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seed = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1;
  setModelGlobals(7300, nullptr);
  double worst = 0;

  {  // Step 1: backsight pairs.
    double truth[QAM_NPRM] = {}, start[QAM_NPRM] = {}, prm[QAM_NPRM] = {};
    perturb(kAimFree, seed, truth);
    Backsight b = makeBacksight(30, truth, seed + 1);
    int rc = calcAimCalPrms(7300, progress, b.get(), prm);
    worst = std::fmax(worst, table("aim calibration (step 1): 30 backsight pairs, result " + std::to_string(rc),
                                   kAimFree, truth, start, prm));
  }
  double map[QAM_NPRM] = {};
  perturb(kMapFree, seed + 2, map);
  {  // Step 2: off-axis quadcell readings (every other parameter nominal).
    double start[QAM_NPRM] = {}, prm[QAM_NPRM] = {};
    OffAxis o = makeOffAxis(12, map, seed + 3);
    calBacksightStru noB{};
    calTestPathStru noT{};
    int rc = calcOnAxisPrms(7300, progress, &noB, &noT, o.get(), prm);
    worst = std::fmax(worst, table("quadcell map (step 2): " + std::to_string(o.get()->n) +
                                       " off-axis readings, result " + std::to_string(rc),
                                   kMapFree, map, start, prm));
  }
  {  // Step 3: backsight pairs and the axis-mounted test path, quadcell map known.
    double truth[QAM_NPRM], start[QAM_NPRM] = {}, prm[QAM_NPRM] = {};
    std::memcpy(truth, map, sizeof truth);
    perturb(kOnAxisFree, seed + 4, truth);
    Backsight b = makeBacksight(30, truth, seed + 5);
    TestPath t = makeTestPath(12, truth, seed + 6);
    for (int i : kMapFree) start[i] = prm[i] = map[i];
    calOffAxisStru noO{};
    int rc = calcOnAxisPrms(7300, progress, b.get(), t.get(), &noO, prm);
    worst = std::fmax(worst, table("on-axis (step 3): 30 backsight pairs, " + std::to_string(t.get()->n) +
                                       " test-path points, result " + std::to_string(rc),
                                   kOnAxisFree, truth, start, prm));
  }
  std::printf("\nlargest error of all steps %.2e\n", worst);
  return worst < 1e-8 ? 0 : 1;
}
