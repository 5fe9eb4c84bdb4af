// Gauss–Jordan elimination with full pivoting and the Levenberg–Marquardt iteration.
#include "levenberg_marquardt.h"

#include <cmath>

#include "vorn/assert.h"

namespace vorn::qcyclic {

// Fits a model's parameters by damped least squares. LevenbergMarquardt keeps the accepted
// parameters together with their chi-square and normal equations; start must set these before step
// is called. step damps a copy of the equations, has GaussJordan solve it, and takes the trial
// parameters only if chi-square falls. FitUntilSettled repeats step until the gains stay small.
// GaussJordan overwrites both arguments: b ends as the solution, but after a false return neither
// is usable.
bool GaussJordan(std::vector<double>& a, std::vector<double>& b) {
  const size_t n = b.size();
  VORN_ASSERT(a.size() == n * n);
  std::vector<bool> rowDone(n, false), colDone(n, false);
  std::vector<size_t> pivotRow(n), pivotCol(n);
  for (size_t k = 0; k < n; ++k) {
    // The largest element among the rows and columns not yet pivoted; NaN never qualifies.
    double big = 0;
    size_t r = n, c = n;
    for (size_t i = 0; i < n; ++i) {
      if (rowDone[i]) continue;
      for (size_t j = 0; j < n; ++j) {
        if (colDone[j]) continue;
        double v = std::fabs(a[i * n + j]);
        if (v > big) {
          big = v;
          r = i;
          c = j;
        }
      }
    }
    if (r == n) return false;
    rowDone[r] = colDone[c] = true;
    pivotRow[k] = r;
    pivotCol[k] = c;
    const double inv = 1 / a[r * n + c];
    for (size_t j = 0; j < n; ++j) a[r * n + j] *= inv;
    b[r] *= inv;
    for (size_t i = 0; i < n; ++i) {
      if (i == r) continue;
      const double f = a[i * n + c];
      if (f == 0) continue;
      for (size_t j = 0; j < n; ++j) a[i * n + j] -= f * a[r * n + j];
      b[i] -= f * b[r];
    }
  }
  // Row pivotRow[k] now reads "unknown pivotCol[k] = b[pivotRow[k]]".
  std::vector<double> z(n);
  for (size_t k = 0; k < n; ++k) z[pivotCol[k]] = b[pivotRow[k]];
  b = std::move(z);
  return true;
}

LevenbergMarquardt::LevenbergMarquardt(std::span<const double> x, std::span<const double> y, double sigma,
                                       Model model)
    : x_(x), y_(y), weight_(1 / (sigma * sigma)), model_(std::move(model)) {
  VORN_ASSERT(x.size() == y.size());
}

double LevenbergMarquardt::normalEquations(std::span<const double> a, std::vector<double>* alpha,
                                           std::vector<double>* beta) const {
  const size_t m = a.size();
  alpha->assign(m * m, 0.0);
  beta->assign(m, 0.0);
  std::vector<double> d(m);
  double chi2 = 0;
  for (size_t i = 0; i < x_.size(); ++i) {
    // The model returns its value and also fills d with the derivatives for the parameters, which
    // the sums below use.
    const double r = y_[i] - model_(x_[i], a, d);
    for (size_t k = 0; k < m; ++k) {
      const double wd = d[k] * weight_;
      // Only the lower triangle is summed; the loop after the points mirrors it.
      for (size_t l = 0; l <= k; ++l) (*alpha)[k * m + l] += wd * d[l];
      (*beta)[k] += r * wd;
    }
    chi2 += r * r * weight_;
  }
  for (size_t k = 1; k < m; ++k)
    for (size_t l = 0; l < k; ++l) (*alpha)[l * m + k] = (*alpha)[k * m + l];
  return chi2;
}

void LevenbergMarquardt::start(std::span<const double> a) {
  a_.assign(a.begin(), a.end());
  lambda_ = 0.001;
  chi2_ = normalEquations(a_, &alpha_, &beta_);
}

LevenbergMarquardt::Step LevenbergMarquardt::step() {
  const size_t m = a_.size();
  std::vector<double> lhs = alpha_, delta = beta_;
  // Only the diagonal of the copy is scaled, by 1.001 at the starting lambda_, so alpha_ stays
  // undamped for the next try.
  for (size_t k = 0; k < m; ++k) lhs[k * m + k] *= 1 + lambda_;
  if (!GaussJordan(lhs, delta)) return Step::kSingular;
  std::vector<double> trial(m);
  for (size_t k = 0; k < m; ++k) trial[k] = a_[k] + delta[k];
  std::vector<double> alpha, beta;
  const double chi2 = normalEquations(trial, &alpha, &beta);
  // A NaN chi-square fails this comparison too, so such a trial is refused. Parameters, sums and
  // chi-square are replaced together, or they would no longer match.
  if (chi2 < chi2_) {
    lambda_ *= 0.1;
    a_ = std::move(trial);
    alpha_ = std::move(alpha);
    beta_ = std::move(beta);
    chi2_ = chi2;
    return Step::kLowered;
  }
  // More damping makes the next trial step shorter.
  lambda_ *= 10;
  return Step::kRefused;
}

std::vector<double> LevenbergMarquardt::residuals() const {
  std::vector<double> r(x_.size()), d(a_.size());
  // d is only scratch space here; the residual is data minus model, without the weight.
  for (size_t i = 0; i < x_.size(); ++i) r[i] = y_[i] - model_(x_[i], a_, d);
  return r;
}

Settled FitUntilSettled(LevenbergMarquardt& fit, int maxSteps) {
  int smallFalls = 0;
  for (int steps = 0; smallFalls < 4; ++steps) {
    // Tested before the step, so a limit of 0 returns without taking one.
    if (steps == maxSteps) return Settled::kLimit;
    const double before = fit.chi2();
    if (fit.step() == LevenbergMarquardt::Step::kSingular) return Settled::kSingular;
    if (fit.chi2() > before) {
      smallFalls = 0;
    } else if (before - fit.chi2() < 0.1) {
      // A refused step leaves chi-square unchanged, so its fall of 0 counts as well. A fall of 0.1
      // or more leaves the count as it is.
      ++smallFalls;
    }
  }
  // One more step follows the fourth small fall and may still improve the parameters; only a
  // singular result changes the answer.
  return fit.step() == LevenbergMarquardt::Step::kSingular ? Settled::kSingular : Settled::kSettled;
}

}  // namespace vorn::qcyclic
