// Minimizers without derivatives: Powell's direction set (unbounded and bounded) and a
// bounded one-dimensional search, on closures (qfit/minimize.h); the exported functions are
// adapters. The line state travels along the calls, so the minimizers are re-entrant.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "Qfit32.h"
#include "qfit/minimize.h"
#include "qfit_internal.h"
#include "vorn/assert.h"

using namespace qfit;

namespace {

constexpr double kGold = 1.618034;
constexpr double kCGold = 0.381966;
constexpr double kGLimit = 100.0;
constexpr double kTiny = 1.0e-20;
constexpr double kZeps = 1.0e-10;
constexpr double kLineTol = 2.0e-4;
constexpr int kBracketLimit = 100;
constexpr int kBrentLimit = 100;
constexpr int kPowellLimit = 200;

// (a, b, c) <- (b, c, d).
void shift(double& a, double& b, double& c, double d) {
  a = b;
  b = c;
  c = d;
}

// f(t) along a line; returns 0 or the objective's code.
using LineFn = FunctionRef<int(double t, double* value)>;
// Moves a trial t back inside the allowed range (identity for the unbounded family).
using ClampFn = FunctionRef<double(double t)>;

struct Failure {
  int code = 0;  // -1 for a limit, else the objective's code
};

// Relative change of the direction-set pass, with a tiny absolute floor so that a minimum
// value of exactly 0 can be recognised.
bool converged(double fp, double fret, double ftol) {
  return 2.0 * std::fabs(fp - fret) <= ftol * (std::fabs(fp) + std::fabs(fret)) + 1.0e-25;
}

double signOf(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// Bracketing from (a, b). With limited set, gives up after kBracketLimit steps.
// Returns the steps taken, or -1 with fail set.
int bracket(LineFn f, ClampFn clamp, bool limited, double& ax, double& bx,
            double& cx, double& fa, double& fb, double& fc, Failure& fail) {
  auto eval = [&](double t, double& v) {
    const int rc = f(t, &v);
    if (rc) fail.code = rc;
    return rc == 0;
  };
  ax = clamp(ax);
  bx = clamp(bx);
  if (!eval(ax, fa) || !eval(bx, fb)) return -1;
  if (fb > fa) {
    std::swap(ax, bx);
    std::swap(fa, fb);
  }
  cx = clamp(bx + kGold * (bx - ax));
  if (!eval(cx, fc)) return -1;
  int steps = 0;
  while (fb > fc) {
    if (limited && steps >= kBracketLimit) {
      fail.code = -1;
      return -1;
    }
    ++steps;
    const double r = (bx - ax) * (fb - fc);
    const double q = (bx - cx) * (fb - fa);
    double u = bx - ((bx - cx) * q - (bx - ax) * r) / (2.0 * signOf(std::max(std::fabs(q - r), kTiny), q - r));
    u = clamp(u);
    const double ulim = clamp(bx + kGLimit * (cx - bx));
    double fu;
    if ((bx - u) * (u - cx) > 0.0) {
      if (!eval(u, fu)) return -1;
      if (fu < fc) {
        ax = bx;
        bx = u;
        fa = fb;
        fb = fu;
        return steps;
      }
      if (fu > fb) {
        cx = u;
        fc = fu;
        return steps;
      }
      u = clamp(cx + kGold * (cx - bx));
      if (!eval(u, fu)) return -1;
    } else if ((cx - u) * (u - ulim) > 0.0) {
      if (!eval(u, fu)) return -1;
      if (fu < fc) {
        bx = cx;
        cx = u;
        u = clamp(cx + kGold * (cx - bx));
        fb = fc;
        fc = fu;
        if (!eval(u, fu)) return -1;
      }
    } else if ((u - ulim) * (ulim - cx) >= 0.0) {
      u = ulim;
      if (!eval(u, fu)) return -1;
    } else {
      u = clamp(cx + kGold * (cx - bx));
      if (!eval(u, fu)) return -1;
    }
    shift(ax, bx, cx, u);
    shift(fa, fb, fc, fu);
  }
  return steps;
}

enum class BrentEnd { Converged, Limit, Failed };

// Brent's parabolic minimizer on the bracket (ax, bx, cx) with f(bx) = fbx. xmin and fmin
// get the best point also when the limit is reached.
BrentEnd brent(LineFn f, double ax, double bx, double cx, double fbx, double tol,
               double& xmin, double& fmin, int& iterations, Failure& fail) {
  double a = std::min(ax, cx), b = std::max(ax, cx);
  double x = bx, w = bx, v = bx;
  double fx = fbx, fw = fbx, fv = fbx;
  double d = 0.0, e = 0.0;
  for (int iter = 1; iter <= kBrentLimit; ++iter) {
    const double xm = 0.5 * (a + b);
    const double tol1 = tol * std::fabs(x) + kZeps;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) {
      xmin = x;
      fmin = fx;
      iterations = iter;
      return BrentEnd::Converged;
    }
    if (std::fabs(e) > tol1) {
      const double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::fabs(q);
      const double etemp = e;
      e = d;
      if (std::fabs(p) >= std::fabs(0.5 * q * etemp) || p <= q * (a - x) || p >= q * (b - x)) {
        e = x >= xm ? a - x : b - x;
        d = kCGold * e;
      } else {
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2) d = signOf(tol1, xm - x);
      }
    } else {
      e = x >= xm ? a - x : b - x;
      d = kCGold * e;
    }
    const double u = std::fabs(d) >= tol1 ? x + d : x + signOf(tol1, d);
    double fu;
    const int rc = f(u, &fu);
    if (rc) {
      fail.code = rc;
      xmin = x;
      fmin = fx;
      return BrentEnd::Failed;
    }
    if (fu <= fx) {
      if (u >= x)
        a = x;
      else
        b = x;
      shift(v, w, x, u);
      shift(fv, fw, fx, fu);
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || w == x) {
        v = w;
        w = u;
        fv = fw;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  xmin = x;
  fmin = fx;
  iterations = kBrentLimit;
  return BrentEnd::Limit;
}

// ---------------------------------------------------------------------------------------
// Unbounded family

struct UnboundedProblem {
  MinObjective f;
  int n;
  std::vector<double> scratch;  // 1-based point handed to f
};

double evalAt(UnboundedProblem& pr, const double* p1) {
  for (int j = 1; j <= pr.n; ++j) pr.scratch[j] = p1[j];
  return pr.f(pr.scratch.data());
}

// Line search from p along xi (both 1-based); xi becomes the step taken, p the new point.
void lineSearchUnbounded(UnboundedProblem& pr, double* p, double* xi, double& fret) {
  const int n = pr.n;
  auto f1 = [&](double t, double* value) {
    for (int j = 1; j <= n; ++j) pr.scratch[j] = p[j] + t * xi[j];
    *value = pr.f(pr.scratch.data());
    return 0;
  };
  auto none = [](double t) { return t; };
  double ax = 0.0, xx = 1.0, bx = 0.0, fa, fx, fb;
  Failure fail;
  bracket(f1, none, false, ax, xx, bx, fa, fx, fb, fail);
  double xmin = xx, fmin = fx;
  int iters = 0;
  if (brent(f1, ax, xx, bx, fx, kLineTol, xmin, fmin, iters, fail) == BrentEnd::Limit)
    fatalNumericError("too many iterations in line minimization");
  fret = fmin;
  for (int j = 1; j <= n; ++j) {
    xi[j] *= xmin;
    p[j] += xi[j];
  }
}

// ---------------------------------------------------------------------------------------
// Status family

struct BoundedProblem {
  MinBoundedObjective f;
  int n;
  const bounds* box;            // entry k-1 for coordinate k
  std::vector<double> scratch;  // 1-based point handed to f
  // The best point evaluated strictly inside the box.
  std::vector<double> best;
  double bestValue = DBL_MAX;
  bool haveBest = false;

  bool inside(const double* p1) const {
    for (int k = 1; k <= n; ++k)
      if (!(box[k - 1].lo < p1[k] && p1[k] < box[k - 1].hi)) return false;
    return true;
  }

  int evalScratch(double* value) {
    const int rc = f(scratch.data(), value);
    if (rc == 0 && *value < bestValue && inside(scratch.data())) {
      best = scratch;
      bestValue = *value;
      haveBest = true;
    }
    return rc;
  }
};

// Largest step along xi from p that keeps every moving coordinate inside its own bounds.
double clampLine(const BoundedProblem& pr, const double* p, const double* xi, double t) {
  for (int k = 1; k <= pr.n; ++k) {
    if (std::fabs(xi[k]) < kTiny) continue;  // this coordinate does not move along the line
    const double lo = pr.box[k - 1].lo, hi = pr.box[k - 1].hi;
    if (p[k] + t * xi[k] > hi) t = (hi - p[k]) / xi[k];
    if (p[k] + t * xi[k] < lo) t = (lo - p[k]) / xi[k];
  }
  return t;
}

// Line search within the bounds dirBounds of the direction. 0, or a failure code.
int lineSearchBounded(BoundedProblem& pr, double* p, double* xi, const bounds& dirBounds,
                      double& fret) {
  const int n = pr.n;
  auto f1 = [&](double t, double* value) {
    for (int j = 1; j <= n; ++j) pr.scratch[j] = p[j] + t * xi[j];
    return pr.evalScratch(value);
  };
  auto clamp = [&](double t) { return clampLine(pr, p, xi, t); };
  // The bracket starts at the current point with a first step of a tenth of the half-width
  // of the bounds (for bounds centred on 0: a = lo / 10, b = 0).
  const double half = 0.5 * (dirBounds.hi - dirBounds.lo);
  double ax = -0.1 * half, bx = 0.0, cx = 0.1 * half;
  double fa, fb, fc;
  Failure fail;
  if (bracket(f1, clamp, true, ax, bx, cx, fa, fb, fc, fail) < 0) return fail.code;
  double xmin = bx, fmin = fb;
  int iters = 0;
  const BrentEnd end = brent(f1, ax, bx, cx, fb, kLineTol, xmin, fmin, iters, fail);
  if (end == BrentEnd::Failed) return fail.code;
  if (end == BrentEnd::Limit) return -1;
  fret = fmin;
  for (int j = 1; j <= n; ++j) {
    xi[j] *= xmin;
    p[j] += xi[j];
  }
  return 0;
}

}  // namespace

namespace qfit {

int minimize(MinObjective f, double ftol, int n, double* x, double* fmin) {
  if (n < 1) return 0;
  UnboundedProblem pr{f, n, std::vector<double>(static_cast<std::size_t>(n) + 1)};
  std::vector<double> p(n + 1), pt(n + 1), ptt(n + 1), xit(n + 1);
  Mat1 xi(1, n, 1, n);
  for (int i = 1; i <= n; ++i) {
    p[i] = x[i - 1];
    for (int j = 1; j <= n; ++j) xi[i][j] = i == j ? 1.0 : 0.0;
  }
  double fret = evalAt(pr, p.data());
  pt = p;
  int iter = 1;
  for (;; ++iter) {
    const double fp = fret;
    int ibig = 0;
    double del = 0.0;
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= n; ++j) xit[j] = xi[j][i];
      const double fptt = fret;
      lineSearchUnbounded(pr, p.data(), xit.data(), fret);
      if (std::fabs(fptt - fret) > del) {
        del = std::fabs(fptt - fret);
        ibig = i;
      }
    }
    if (converged(fp, fret, ftol)) break;
    if (iter >= kPowellLimit) {
      // Not converging: report it and end with the current point.
      fatalNumericError("too many iterations in Powell minimization");
      break;
    }
    for (int j = 1; j <= n; ++j) {
      ptt[j] = 2.0 * p[j] - pt[j];
      xit[j] = p[j] - pt[j];
      pt[j] = p[j];
    }
    const double fptt = evalAt(pr, ptt.data());
    if (fptt < fp && ibig > 0) {
      const double t = 2.0 * (fp - 2.0 * fret + fptt) * (fp - fret - del) * (fp - fret - del) -
                       del * (fp - fptt) * (fp - fptt);
      if (t < 0.0) {
        lineSearchUnbounded(pr, p.data(), xit.data(), fret);
        for (int j = 1; j <= n; ++j) xi[j][ibig] = xit[j];
      }
    }
  }
  for (int i = 1; i <= n; ++i) x[i - 1] = p[i];
  *fmin = fret;
  return iter;
}

int minimizeBounded(MinBoundedObjective f, double ftol, int n, const bounds* b, double* x,
                    double* fmin) {
  if (n < 1) return -1;
  BoundedProblem pr{f, n, b, std::vector<double>(static_cast<std::size_t>(n) + 1), {}, DBL_MAX, false};
  std::vector<double> p(n + 1), pt(n + 1), ptt(n + 1), xit(n + 1);
  Mat1 xi(1, n, 1, n);
  for (int i = 1; i <= n; ++i) {
    p[i] = x[i - 1];
    for (int j = 1; j <= n; ++j) xi[i][j] = i == j ? 1.0 : 0.0;
  }

  double fret = 0.0;
  int result = 0;
  pr.scratch = p;
  result = pr.evalScratch(&fret);
  pt = p;
  for (int iter = 1; result == 0; ++iter) {
    const double fp = fret;
    int ibig = 0;
    double del = 0.0;
    for (int i = 1; i <= n && result == 0; ++i) {
      for (int j = 1; j <= n; ++j) xit[j] = xi[j][i];
      const double fptt = fret;
      result = lineSearchBounded(pr, p.data(), xit.data(), b[i - 1], fret);
      if (result == 0 && std::fabs(fptt - fret) > del) {
        del = std::fabs(fptt - fret);
        ibig = i;
      }
    }
    if (result != 0) break;
    if (converged(fp, fret, ftol)) {
      result = iter;
      break;
    }
    if (iter >= kPowellLimit) {
      result = -1;
      break;
    }
    for (int j = 1; j <= n; ++j) {
      // The extrapolated point is kept inside each coordinate's bounds.
      ptt[j] = std::clamp(2.0 * p[j] - pt[j], b[j - 1].lo, std::max(b[j - 1].lo, b[j - 1].hi));
      xit[j] = p[j] - pt[j];
      pt[j] = p[j];
    }
    double fptt = 0.0;
    pr.scratch = ptt;
    result = pr.evalScratch(&fptt);
    if (result != 0) break;
    if (fptt < fp && ibig > 0) {
      const double t = 2.0 * (fp - 2.0 * fret + fptt) * (fp - fret - del) * (fp - fret - del) -
                       del * (fp - fptt) * (fp - fptt);
      if (t < 0.0) {
        result = lineSearchBounded(pr, p.data(), xit.data(), b[ibig - 1], fret);
        if (result != 0) break;
        for (int j = 1; j <= n; ++j) xi[j][ibig] = xit[j];
      }
    }
  }

  const bool inside = pr.inside(p.data());
  VORN_ASSERT(!pr.haveBest || pr.inside(pr.best.data()));
  if (result >= 0 && !inside) result = -1;
  if (inside) {
    for (int i = 1; i <= n; ++i) x[i - 1] = p[i];
    *fmin = fret;
  } else if (pr.haveBest) {
    // Never hand back a point outside the bounds: the best point seen inside them instead.
    for (int i = 1; i <= n; ++i) x[i - 1] = pr.best[i];
    *fmin = pr.bestValue;
  }
  return result;
}

int minimize1D(Min1DObjective f, double* step, double* tol, double lo, double hi, double* x,
               double* fx) {
  *step = std::max(std::fabs(*step), 1.0e-6);
  *step = std::max(*step, *x * 1.0e-6);
  *tol = std::max(std::fabs(*tol), 1.0e-6);
  double a = *x - *step;
  if (a <= lo) a = lo;
  double b = *x;
  double c = *x + *step;
  if (c >= hi) c = hi;

  auto clamp = [&](double t) {
    if (t > hi) t = hi;
    if (t < lo) t = lo;
    return t;
  };
  double fa, fb, fc;
  Failure fail;
  const int steps = bracket(f, clamp, true, a, b, c, fa, fb, fc, fail);
  if (steps < 0) return fail.code;
  *step = std::min(std::fabs(c - b), std::fabs(b - a)) / kGold;

  double xmin = b, fmin = fb;
  int iters = 0;
  switch (brent(f, a, b, c, fb, *tol, xmin, fmin, iters, fail)) {
    case BrentEnd::Converged:
      *x = xmin;
      *fx = fmin;
      return steps + iters;
    case BrentEnd::Limit:
      *x = xmin;
      *fx = fmin;
      return -2;
    case BrentEnd::Failed:
    default:
      *x = DBL_MAX;
      *fx = DBL_MAX;
      return fail.code;
  }
}

}  // namespace qfit

extern "C" {

int solveMinimization(minFunctionFn f, double ftol, int n, double* x, double* fmin) {
  return qfit::minimize([f](const double* p) { return f(p); }, ftol, n, x, fmin);
}

int newSolveMinimization(minBoundedFn f, double ftol, int n, const bounds* b, double* x,
                         double* fmin) {
  return qfit::minimizeBounded([f](const double* p, double* v) { return f(p, v); }, ftol, n, b, x,
                               fmin);
}

int solveMin1D(min1DFn f, double* step, double* tol, double lo, double hi, double* x, double* fx) {
  return qfit::minimize1D([f](double t, double* v) { return f(t, v); }, step, tol, lo, hi, x, fx);
}

}  // extern "C"
