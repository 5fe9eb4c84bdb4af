// Angles between directions, angle folding, and quadratics and cubics in Newton form.
#include <cmath>

#include "geom_internal.h"

using namespace qshape;

extern "C" {

// Measures angles between directions, folds angles into one turn, and builds and evaluates
// quadratics and cubics through three or four points. The polynomials stay in Newton form, so a
// coefficient array has meaning only together with the abscissas it was computed from, and the two
// are passed on as a pair. The _ref variants hand the same result back through a pointer and skip
// a null one.
double angleBetweenUectors(const uector* a, const uector* b) {
  double d = dot(*a, *b);
  if (d >= 1.0) return 0.0;
  if (d <= -1.0) return kPi;
  return std::acos(d);
}
void angleBetweenUectors_ref(const uector* a, const uector* b, double* out) {
  double r = angleBetweenUectors(a, b);
  if (out) *out = r;
}

double angleBetweenUectors2D(const uector* n, const uector* a, const uector* b) {
  point a1 = *a;
  vectorProjectAcrossUector(n, &a1);
  if (vectorNormalize(&a1) == 0.0) return kNoValue;
  point b1 = *b;
  vectorProjectAcrossUector(n, &b1);
  if (vectorNormalize(&b1) == 0.0) return kNoValue;
  // The unprojected a and b serve for the sign, since their parts along n drop out of the triple
  // product. An s of exactly 0 takes the minus branch, so opposite directions then give -pi.
  double s = vectorTriple(a, b, n);
  double theta = angleBetweenUectors(&a1, &b1);
  return s > 0.0 ? theta : -theta;
}
void angleBetweenUectors2D_ref(const uector* n, const uector* a, const uector* b, double* out) {
  double r = angleBetweenUectors2D(n, a, b);
  if (out) *out = r;
}

void angleNormalize(double* a) {
  double turns = *a / kTwoPi;
  double k;
  if (std::fabs(turns) < 2147483647.0) {
    // Truncation towards zero leaves less than a full turn on either side, so one correction is
    // enough: 4.0 gives k = 0, exceeds pi and becomes -2.283.
    k = static_cast<double>(static_cast<int32_t>(turns));
  } else {
    // Beyond a 32-bit count of turns: the same truncation, without the integer overflow.
    k = std::trunc(turns);
  }
  double v = *a - k * kTwoPi;
  if (v > kPi) {
    v -= kTwoPi;
  } else if (v < -kPi) {
    v += kTwoPi;
  }
  *a = v;
}

void angleCoerce(double ref, double* a) {
  // Folding the difference puts the result within half a turn of ref: ref 6.0 and 0.5 give -5.5,
  // folded to 0.783, hence 6.783.
  double v = *a - ref;
  angleNormalize(&v);
  *a = v + ref;
}

void poly2Coeffs(const double y[3], const double x[3], double c[3]) {
  // Divided differences; the abscissas must differ pairwise. x = {0, 1, 2} with y = {1, 3, 7}
  // gives c = {1, 2, 1}.
  c[0] = y[0];
  c[1] = (y[1] - c[0]) / (x[1] - x[0]);
  c[2] = ((y[2] - y[1]) / (x[2] - x[1]) - c[1]) / (x[2] - x[0]);
}

double poly2Solve(const double x[3], const double c[3], double t) {
  return c[0] + (t - x[0]) * (c[1] + c[2] * (t - x[1]));
}
void poly2Solve_ref(const double x[3], const double c[3], double t, double* out) {
  double r = poly2Solve(x, c, t);
  if (out) *out = r;
}

double poly2Slope(const double x[3], const double c[3], double t) {
  return c[1] + c[2] * (2.0 * t - x[0] - x[1]);
}
void poly2Slope_ref(const double x[3], const double c[3], double t, double* out) {
  double r = poly2Slope(x, c, t);
  if (out) *out = r;
}

double poly2Extreme(const double x[3], const double c[3]) {
  // Zero of poly2Slope; c[2] must not be 0.
  return (x[0] + x[1] - c[1] / c[2]) / 2.0;
}
void poly2Extreme_ref(const double x[3], const double c[3], double* out) {
  double r = poly2Extreme(x, c);
  if (out) *out = r;
}

int poly2Roots(const double x[3], const double c[3], double roots[2]) {
  double q2 = c[2];
  double q1 = c[1] - c[2] * (x[0] + x[1]);
  double q0 = c[0] - c[1] * x[0] + c[2] * x[0] * x[1];
  return rootQuadratic(q2, q1, q0, roots);
}

void poly3Coeffs(const double y[4], const double x[4], double c[4]) {
  poly2Coeffs(y, x, c);
  c[3] = (((y[3] - y[2]) / (x[3] - x[2]) - (y[2] - y[1]) / (x[2] - x[1])) / (x[3] - x[1]) - c[2]) /
         (x[3] - x[0]);
}

double poly3Solve(const double x[4], const double c[4], double t) {
  return c[0] + (t - x[0]) * (c[1] + (t - x[1]) * (c[2] + c[3] * (t - x[2])));
}
void poly3Solve_ref(const double x[4], const double c[4], double t, double* out) {
  double r = poly3Solve(x, c, t);
  if (out) *out = r;
}

double poly3Slope(const double x[4], const double c[4], double t) {
  return c[1] + c[2] * (2.0 * t - x[0] - x[1]) +
         c[3] * (3.0 * t * t - 2.0 * t * (x[0] + x[1] + x[2]) + x[0] * x[1] + x[1] * x[2] +
                 x[0] * x[2]);
}
void poly3Slope_ref(const double x[4], const double c[4], double t, double* out) {
  double r = poly3Slope(x, c, t);
  if (out) *out = r;
}

}  // extern "C"
