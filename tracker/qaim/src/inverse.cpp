// Inverse solutions and quadcell helpers.
//
// The two inversions are small Gauss-Newton fits run as the fit framework runs them
// (numerical jacobian from the lowered point with steps of 1e-6, rank-revealing
// least-squares step, the same termination rules), kept local so that a conversion allocates
// nothing. The deviations must come within 1e-10 rather than within the jacobian step:
// stopping at 1e-6 would leave up to a micro-radian of pointing error in a 6300 solution
// (its readings are metres behind a 10x beam expander) and a nano-radian in a 7300 one, while
// one more step brings either to rounding level.
#include <cmath>
#include <cstdlib>
#include <utility>

#include "internal.h"
#include "vorn/assert.h"

namespace qaim {
namespace {

constexpr int kMaxIter = 10;
constexpr double kTol = 1e-6;        // jacobian step
constexpr double kDevTol = 1e-10;    // deviation tolerance

// Least squares of the m x n system A x = b (m, n <= 3) by Householder QR with column
// pivoting; columns beyond the numerical rank (|R(k,k)| <= n 1e-5 |R(0,0)|) get 0.
// Returns the rank.
int solveSmall(int m, int n, double A[3][3], const double b[3], double x[3]) {
  VORN_ASSERT(m >= 1 && m <= 3 && n >= 1 && n <= 3);
  double r[3] = {b[0], b[1], b[2]};
  int perm[3] = {0, 1, 2};
  int kmax = m < n ? m : n;
  int rank = 0;
  double r00 = 0;
  for (int k = 0; k < kmax; ++k) {
    // Pivot: the remaining column of largest norm.
    int best = k;
    double bestNorm = -1;
    for (int c = k; c < n; ++c) {
      double s = 0;
      for (int i = k; i < m; ++i) s += A[i][c] * A[i][c];
      if (s > bestNorm) {
        bestNorm = s;
        best = c;
      }
    }
    if (best != k) {
      for (int i = 0; i < m; ++i) std::swap(A[i][k], A[i][best]);
      std::swap(perm[k], perm[best]);
    }
    double norm = std::sqrt(bestNorm);
    if (k == 0) r00 = norm;
    if (norm == 0.0 || norm <= n * 1e-5 * r00) break;
    double alpha = A[k][k] > 0 ? -norm : norm;
    double v[3] = {0, 0, 0};
    for (int i = k; i < m; ++i) v[i] = A[i][k];
    v[k] -= alpha;
    double vv = 0;
    for (int i = k; i < m; ++i) vv += v[i] * v[i];
    if (vv > 0) {
      for (int c = k; c < n; ++c) {
        double s = 0;
        for (int i = k; i < m; ++i) s += v[i] * A[i][c];
        s = 2 * s / vv;
        for (int i = k; i < m; ++i) A[i][c] -= s * v[i];
      }
      double s = 0;
      for (int i = k; i < m; ++i) s += v[i] * r[i];
      s = 2 * s / vv;
      for (int i = k; i < m; ++i) r[i] -= s * v[i];
    }
    ++rank;
  }
  double y[3] = {0, 0, 0};
  for (int k = rank - 1; k >= 0; --k) {
    double s = r[k];
    for (int c = k + 1; c < rank; ++c) s -= A[k][c] * y[c];
    y[k] = s / A[k][k];
  }
  for (int c = 0; c < n; ++c) x[perm[c]] = y[c];
  return rank;
}

// A fit with n parameters and n deviations, all free and used.
template <class Eval>
struct SmallFit {
  int n;
  Eval eval;
  double prm[3] = {0, 0, 0};
  double dev[3] = {0, 0, 0};
  double cur[3] = {0, 0, 0};
  double prev[3] = {0, 0, 0};
  int iteration = 0;

  void evaluate() { eval(prm, dev); }

  int terminate() {
    double sPrev = 0, sCur = 0;
    for (int j = 0; j < n; ++j) {
      prev[j] = cur[j];
      cur[j] = dev[j];
      sPrev += std::fabs(prev[j]);
      sCur += std::fabs(cur[j]);
    }
    if (iteration >= kMaxIter) return FIT_MAX_ITER;
    if (iteration >= 2 && 2 * sPrev < sCur) return FIT_DIVERGING;
    if (iteration >= 1) {
      bool small = sCur == 0.0 ? sPrev == 0.0 : std::fabs(sPrev - sCur) / sCur < 0.0005;
      if (small) return FIT_STALLED;
    }
    for (int j = 0; j < n; ++j)
      if (std::fabs(dev[j]) > kDevTol) return FIT_CONTINUE;
    return FIT_CONVERGED;
  }

  void step() {
    double saved[3], base[3], jac[3][3] = {};
    for (int j = 0; j < n; ++j) saved[j] = dev[j];
    for (int i = 0; i < n; ++i) prm[i] -= kTol;
    evaluate();
    for (int j = 0; j < n; ++j) base[j] = dev[j];
    for (int i = 0; i < n; ++i) {
      prm[i] += 2 * kTol;
      evaluate();
      prm[i] -= 2 * kTol;
      for (int j = 0; j < n; ++j) jac[j][i] = (dev[j] - base[j]) * 0.5 / kTol;
    }
    for (int i = 0; i < n; ++i) prm[i] += kTol;
    for (int j = 0; j < n; ++j) dev[j] = saved[j];
    double delta[3] = {0, 0, 0};
    solveSmall(n, n, jac, dev, delta);
    for (int i = 0; i < n; ++i) prm[i] -= delta[i];
    ++iteration;
  }
};

template <class Eval>
SmallFit<Eval> makeFit(int n, Eval e) {
  return SmallFit<Eval>{n, std::move(e)};
}

}  // namespace
}  // namespace qaim

using namespace qaim;

extern "C" int qamMachFromTarget(qamTargetStru* target, double* prm, double* obs) {
  if (!target || !prm || !obs) return 0;
  ModelState& st = lastState();
  auto fit = makeFit(2, [&](const double* p, double* dev) {
    double angles[2] = {obs[1] + p[0], obs[2] + p[1]};
    openLoop(qamModel, *target, prm, angles, dev, st);
  });
  fit.evaluate();
  while (fit.terminate() == FIT_CONTINUE) {
    fit.step();
    obs[1] += fit.prm[0];
    obs[2] += fit.prm[1];
    fit.prm[0] = fit.prm[1] = 0;
    fit.evaluate();
  }
  obs[0] = returnDistance(st);
  return fit.iteration;
}

extern "C" int qamTargetFromMach(const double* obs, double* prm, qamTargetStru* target) {
  if (!target || !prm || !obs) return 0;
  ModelState& st = lastState();
  auto fit = makeFit(3, [&](const double* p, double* dev) {
    qamTargetStru copy = *target;
    point t = targetPoint(copy);
    setTargetPoint(copy, point{t.x + p[0], t.y + p[1], t.z + p[2]});
    double angles[2] = {obs[1], obs[2]};
    dev[2] = 0;
    if (openLoop(qamModel, copy, prm, angles, dev, st)) dev[2] = returnDistance(st) - obs[0];
  });
  fit.evaluate();
  while (fit.terminate() == FIT_CONTINUE) {
    fit.step();
    point t = targetPoint(*target);
    setTargetPoint(*target, point{t.x + fit.prm[0], t.y + fit.prm[1], t.z + fit.prm[2]});
    fit.prm[0] = fit.prm[1] = fit.prm[2] = 0;
    fit.evaluate();
  }
  return fit.iteration;
}

extern "C" void qamMakeQuadcellMap(qamTargetStru* target, double* prm, const double* angles,
                                   const double* uv0, double /*sweetRadius*/, double radius,
                                   double step, double** mapAngles, double** mapReadings,
                                   int* count) {
  if (!mapAngles || !mapReadings || !count) return;
  *mapAngles = nullptr;
  *mapReadings = nullptr;
  *count = 0;
  if (!target || !prm || !angles || !uv0) return;

  // Central differences of the reading with respect to the two angles.
  double r[4][2] = {};
  const double shifts[4][2] = {{step, 0}, {-step, 0}, {0, step}, {0, -step}};
  for (int k = 0; k < 4; ++k) {
    double a[2] = {angles[0] + shifts[k][0], angles[1] + shifts[k][1]};
    qamOpenLoopSolution(target, prm, a, r[k]);
  }
  double j00 = (r[0][0] - r[1][0]) / (2 * step), j10 = (r[0][1] - r[1][1]) / (2 * step);
  double j01 = (r[2][0] - r[3][0]) / (2 * step), j11 = (r[2][1] - r[3][1]) / (2 * step);
  double det = j00 * j11 - j10 * j01;
  if (!(std::isfinite(det) && det != 0.0)) return;
  double i00 = j11 / det, i01 = -j01 / det, i10 = -j10 / det, i11 = j00 / det;

  auto* ang = static_cast<double*>(std::calloc(10, sizeof(double)));
  auto* rd = static_cast<double*>(std::calloc(10, sizeof(double)));
  if (!ang || !rd) {
    std::free(ang);
    std::free(rd);
    return;
  }
  const double readings[5][2] = {{0, 0}, {radius, 0}, {0, radius}, {-radius, 0}, {0, -radius}};
  for (int k = 0; k < 5; ++k) {
    double du = readings[k][0] - uv0[0], dv = readings[k][1] - uv0[1];
    rd[2 * k] = readings[k][0];
    rd[2 * k + 1] = readings[k][1];
    ang[2 * k] = angles[0] + i00 * du + i01 * dv;
    ang[2 * k + 1] = angles[1] + i10 * du + i11 * dv;
  }
  *mapAngles = ang;
  *mapReadings = rd;
  *count = 5;
}

extern "C" double* convertABCDtoQuad(double a, double b, double c, double d, double* uv) {
  if (!uv) return nullptr;
  double ac = a + c, bd = b + d;
  if (ac == 0.0 || bd == 0.0) return nullptr;
  double u = (a - c) / ac, v = (b - d) / bd;
  if (!std::isfinite(u) || !std::isfinite(v)) return nullptr;
  uv[0] = u;
  uv[1] = v;
  return uv;
}

extern "C" int isQuadInSweetSpot(const double* uv, double r) {
  if (!uv) return 0;
  return uv[0] * uv[0] + uv[1] * uv[1] <= r * r ? 1 : 0;
}

extern "C" void sightFrontToBack(const double* in, double* out) {
  if (!in || !out) return;
  double az = in[0], el = in[1];
  out[0] = az > 0 ? az - M_PI : az + M_PI;
  out[1] = -el;
}
