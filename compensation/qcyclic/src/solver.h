// The two fits of Qcyclic and what it derives from them.
#pragma once
#include <array>
#include <span>
#include <vector>

namespace vorn::qcyclic {

// Most Levenberg–Marquardt steps of one start; the start then ends with its current values.
inline constexpr int kMaxStepsPerStart = 1000;

// A fit's parameters with the residual statistics (standard deviation with N - 1, 0 for N = 1;
// the largest residual with its sign, the first of equal magnitudes).
struct FitResult {
  std::vector<double> params;
  std::vector<double> residuals;
  double stdDev = 0;
  double maxResidual = 0;
};

// The fine fit y(x) = A1 x - A2 + A3 sin(x - A4) + A5 sin(2x - A6) from the 324 starts; the best
// is the first start with the smallest standard deviation. Starts that meet a singular matrix are
// abandoned (one line on stderr each); false when every start was.
bool FitCyclicModel(std::span<const double> x, std::span<const double> y, FitResult* best);

// The coarse fit D = B1 G - B2 from B1 = 24300000, B2 = 1240000; false when singular.
bool FitCoarse(std::span<const double> g, std::span<const double> d, FitResult* fit);

}  // namespace vorn::qcyclic
