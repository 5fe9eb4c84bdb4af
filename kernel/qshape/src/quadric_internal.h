// Helpers shared by the quadric closest points and fits, the free-form pieces and the pbloids:
// radius tables, the meridian stepping search, the local frame of a query point, and the
// trial axis of the one-shot fits.
#pragma once

#include <cmath>
#include <limits>

#include "Qshape32.h"
#include "geom_internal.h"

namespace qshape {

// Radius table of count pairs {radius, value}: linear interpolation on the segment whose end
// is the first station beyond r (a station at r does not end the scan), extended along the
// last segment. A single station gives its value; count 0 gives empty.
double radiusTableAt(int count, const double* pairs, double r, double empty = 0.0);

// Local frame of a query point: origin c, Z axis u, X axis from the axis towards q, so that q
// reads (rho, 0, h) with rho >= 1e-14. False when q lies within 1e-14 of the axis line.
bool queryFrame(const point& c, const uector& u, const point& q, xfrm& frame);

// Stepping search for the zero of a meridian residual R(t) (the part of q - S(t) along the
// meridian tangent at S(t)): anchor P (R(P) not below -tol), probe P + s; an overshoot
// (R < -tol) quarters the step, an accepted probe becomes the anchor. keepSide keeps every
// probe on the anchor's side of 0; grow doubles the step after a probe accepted without
// quartering (so that a march from a tiny start step reaches a far foot). The number of
// residual evaluations is bounded; at the bound the best parameter found (least |R|) is
// returned. A final Newton polish drives |R| far below the stepping tolerance, within
// [lo, hi].
struct StepSearch {
  double anchor = 0.0;
  double probe = 0.0;
  double step = 0.0;
  bool keepSide = false;
  bool grow = false;
  double lo = -std::numeric_limits<double>::max();
  double hi = std::numeric_limits<double>::max();
  double scaleLength = 1.0;  // length scale of the parameter (for the polish's difference step)
};

inline constexpr double kStepFactor = 0.25;
inline constexpr double kStepTol = 1e-6;
inline constexpr int kMaxStepEvaluations = 10000;

template <class Residual>
double polishRoot(double t, double r, const StepSearch& cfg, Residual&& R) {
  const double h = 1e-7 * std::fmax(std::fabs(t), cfg.scaleLength);
  for (int k = 0; k < 8 && std::fabs(r) > 1e-14 * cfg.scaleLength; ++k) {
    const double d = (R(std::fmin(t + h, cfg.hi)) - R(std::fmax(t - h, cfg.lo))) /
                     (std::fmin(t + h, cfg.hi) - std::fmax(t - h, cfg.lo));
    if (!(std::fabs(d) > 0.0) || !std::isfinite(d)) break;
    const double tn = std::fmin(std::fmax(t - r / d, cfg.lo), cfg.hi);
    const double rn = R(tn);
    if (!(std::fabs(rn) < std::fabs(r))) break;
    t = tn;
    r = rn;
  }
  return t;
}

template <class Residual>
double stepSearch(const StepSearch& cfg, Residual&& R) {
  double P = cfg.anchor, probe = cfg.probe, s = cfg.step;
  int evals = 0;
  double bestT = P, bestR = std::numeric_limits<double>::infinity();
  auto eval = [&](double t) {
    double r = R(t);
    ++evals;
    if (std::fabs(r) < bestR) {
      bestR = std::fabs(r);
      bestT = t;
    }
    return r;
  };
  auto crossed = [&]() { return cfg.keepSide && probe * P < 0.0; };
  double r = eval(probe);
  while (evals < kMaxStepEvaluations) {
    bool quartered = false;
    while (r < -kStepTol && evals < kMaxStepEvaluations) {
      s *= kStepFactor;
      probe = P + s;
      while (crossed()) {
        s *= kStepFactor;
        probe = P + s;
      }
      r = eval(probe);
      quartered = true;
    }
    if (r < -kStepTol) break;  // bound reached while overshooting
    P = probe;
    if (std::fabs(r) <= kStepTol) return polishRoot(P, r, cfg, R);
    if (cfg.grow && !quartered) s *= 2.0;
    probe = P + s;
    while (crossed()) {
      s *= kStepFactor;
      probe = P + s;
    }
    if (!std::isfinite(probe)) break;
    r = eval(probe);
  }
  return bestR < std::numeric_limits<double>::infinity() ? polishRoot(bestT, R(bestT), cfg, R) : P;
}

// Trial axis of the one-shot fits, expressed in the work frame: the frame's origin moved by
// prm[0..2] along its axes, its Z axis turned by prm[3] about its X axis and then by prm[4]
// about its Y axis.
line trialAxis(const xfrm& frame, const double* prm);
// Moves a one-shot fit's work frame by the accepted step: slides by prm[0..2] and spins by
// prm[3], prm[4] on its own axes.
void moveWorkFrame(const double* prm, xfrm& frame);

}  // namespace qshape
