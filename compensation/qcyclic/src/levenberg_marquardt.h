// Levenberg–Marquardt least squares on the normal equations, and the loop that runs it to rest.
//
// One fit holds the data (x, y, one standard deviation for every point), a model that gives the
// value and its derivatives at one x, and the current parameters with χ², λ and the normal
// equations (α, β) at those parameters. Each step solves (α + λ diag(α)) δ = β by Gauss–Jordan
// elimination with full pivoting, keeps a + δ when it lowers χ² (λ × 0.1) and refuses it
// otherwise (λ × 10).
#pragma once
#include <functional>
#include <span>
#include <vector>

namespace vorn::qcyclic {

// Model value at x for parameters a; writes the derivatives by each parameter into dyda.
using Model = std::function<double(double x, std::span<const double> a, std::span<double> dyda)>;

// Solves a z = b for the n x n row-major matrix a; b becomes z and a is destroyed. False when no
// non-zero pivot is left (a singular matrix).
bool GaussJordan(std::vector<double>& a, std::vector<double>& b);

class LevenbergMarquardt {
 public:
  enum class Step { kLowered, kRefused, kSingular };

  LevenbergMarquardt(std::span<const double> x, std::span<const double> y, double sigma, Model model);
  // The first call: parameters, λ = 0.001, χ² and the normal equations at the start.
  void start(std::span<const double> a);
  // One further call.
  Step step();

  const std::vector<double>& params() const { return a_; }
  double chi2() const { return chi2_; }
  // The residuals y - model(x) at the current parameters.
  std::vector<double> residuals() const;

 private:
  // χ², α and β at parameters a.
  double normalEquations(std::span<const double> a, std::vector<double>* alpha, std::vector<double>* beta) const;

  std::span<const double> x_, y_;
  double weight_;  // 1 / σ²
  Model model_;
  std::vector<double> a_, alpha_, beta_;
  double chi2_ = 0;
  double lambda_ = 0;
};

enum class Settled { kSettled, kLimit, kSingular };

// From a started fit: steps until χ² has four times fallen by less than 0.1 without rising in
// between (a rise resets the count, a fall of 0.1 or more leaves it), then one more step. Stops
// with its current values after maxSteps steps; kSingular when a step met a singular matrix.
Settled FitUntilSettled(LevenbergMarquardt& fit, int maxSteps);

}  // namespace vorn::qcyclic
