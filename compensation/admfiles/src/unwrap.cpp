// Phase unwrapping of the fine distance meter.
#include "vorn/admfiles/unwrap.h"

#include <cmath>
#include <numbers>

namespace vorn::admfiles {

double AdmUnwrapPhase(double d0, double p0, double d1, double p1) {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  constexpr double kNominalCycle = 500000;  // µm per 2π
  double displacement = d1 * 1e6 - d0 * 1e6;
  double q = displacement / kNominalCycle;
  // Whole cycles are kept as doubles: std::trunc is the integer truncation without its overflow.
  double n = std::trunc(q);
  double phi = (q - n) * kTwoPi + p0;
  n += std::trunc(phi / kTwoPi);
  phi = std::fmod(phi, kTwoPi);
  n += std::trunc((phi - p1) / std::numbers::pi);
  return kTwoPi * n + p1;
}

}  // namespace vorn::admfiles
