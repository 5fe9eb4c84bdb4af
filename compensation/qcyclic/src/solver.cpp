// The fine cyclic-error fit from its grid of starts, the coarse fit and their statistics.
#include "solver.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "levenberg_marquardt.h"
#include "vorn/qcyclic/qcyclic.h"

namespace vorn::qcyclic {
namespace {

// Fits the two models by least squares and turns raw fit output into reported figures. The cyclic
// model can settle in a wrong valley, so it is run from a grid of starts that share one fit
// object, and the smallest spread wins; the linear coarse model needs a single start. Both pass
// through the same settling loop and the same residual statistics. The phase and allowance helpers
// keep no state and work only on what they are given.
constexpr double kPi = std::numbers::pi;
// The weight 1/σ² is 1e6, so the settling threshold of 0.1 in χ² means a fall of 1e-7 in the sum
// of squared residuals.
constexpr double kSigma = 0.001;  // every point weighs the same

// An amplitude of zero makes the derivative by its phase zero at every point and the matrix
// singular, so the starts use non-zero amplitudes.
double cyclicModel(double x, std::span<const double> a, std::span<double> d) {
  const double s1 = std::sin(x - a[3]), c1 = std::cos(x - a[3]);
  const double s2 = std::sin(2 * x - a[5]), c2 = std::cos(2 * x - a[5]);
  d[0] = x;
  d[1] = -1;
  d[2] = s1;
  d[3] = -a[2] * c1;
  d[4] = s2;
  d[5] = -a[4] * c2;
  return a[0] * x - a[1] + a[2] * s1 + a[4] * s2;
}

double coarseModel(double g, std::span<const double> b, std::span<double> d) {
  d[0] = g;
  d[1] = -1;
  return b[0] * g - b[1];
}

void statistics(LevenbergMarquardt& fit, FitResult* out) {
  out->params = fit.params();
  out->residuals = fit.residuals();
  const size_t n = out->residuals.size();
  double sum = 0, largest = 0;
  for (double r : out->residuals) {
    sum += r * r;
    // A NaN residual fails this test, but with two or more points it still shows as a NaN stdDev.
    if (std::fabs(r) > std::fabs(largest)) largest = r;
  }
  out->stdDev = n > 1 ? std::sqrt(sum / static_cast<double>(n - 1)) : 0.0;
  out->maxResidual = largest;
}

}  // namespace

bool FitCyclicModel(std::span<const double> x, std::span<const double> y, FitResult* best) {
  LevenbergMarquardt fit(x, y, kSigma, cyclicModel);
  bool found = false;
  int start = 0;
  for (int i4 = 0; i4 < 6; ++i4) {
    for (int i6 = 0; i6 < 6; ++i6) {
      for (int i3 = 0; i3 < 3; ++i3) {
        for (int i5 = 0; i5 < 3; ++i5) {
          // The number is 54 i4 + 9 i6 + 3 i3 + i5 + 1: i6 = 2 with the others 0 is start 19.
          ++start;
          const double a[6] = {0, 277000, 6 + 16.6667 * i3, i4 * kPi / 3, 35 + 30.0 * i5, i6 * kPi / 3};
          fit.start(a);
          if (FitUntilSettled(fit, kMaxStepsPerStart) == Settled::kSingular) {
            std::fprintf(stderr, "Qcyclic: singular matrix in gaussj; start %d abandoned\n", start);
            continue;
          }
          FitResult r;
          statistics(fit, &r);
          // A NaN kept as the first best would never be replaced, since no comparison with it is
          // true.
          if (!std::isfinite(r.stdDev)) continue;
          if (!found || r.stdDev < best->stdDev) {
            *best = std::move(r);
            found = true;
          }
        }
      }
    }
  }
  return found;
}

bool FitCoarse(std::span<const double> g, std::span<const double> d, FitResult* out) {
  LevenbergMarquardt fit(g, d, kSigma, coarseModel);
  const double b[2] = {24300000, 1240000};
  fit.start(b);
  // Reaching the step limit still counts as a fit; its current values are used.
  if (FitUntilSettled(fit, kMaxStepsPerStart) == Settled::kSingular) {
    std::fprintf(stderr, "Qcyclic: singular matrix in gaussj; coarse fit abandoned\n");
    return false;
  }
  statistics(fit, out);
  return true;
}

void NormalisePhase(double* amplitude, double* phase) {
  constexpr double kTwoPi = 2 * kPi;
  // sin(x - p - π) = -sin(x - p), so flipping the sign and adding π leaves the model unchanged.
  if (*amplitude < 0) {
    *amplitude = -*amplitude;
    *phase += kPi;
  }
  // Phase -7 has one whole turn, so two are added, giving 5.566; 0 becomes 2π.
  const double turns = std::fabs(std::trunc(*phase / kTwoPi));
  if (*phase <= 0) {
    *phase += (turns + 1) * kTwoPi;
  } else {
    *phase -= turns * kTwoPi;
  }
}

double Allowance(std::span<const double> distances) {
  const size_t n = distances.size();
  if (n < 2) return 0;
  double sum = 0;
  for (double d : distances) {
    // The limits sit where the branches meet (0.8 × 2.5 = 2, 1.1 × 20/1.1 = 20). A distance of 10
    // gives a = 8, b = 20 and adds 336.
    const double a = d >= 2.5 ? 0.8 * d : 2.0;
    const double b = d >= 20 / 1.1 ? 1.1 * d : 20.0;
    sum += b * b - a * a;
  }
  return std::sqrt(sum / static_cast<double>(n - 1));
}

}  // namespace vorn::qcyclic
