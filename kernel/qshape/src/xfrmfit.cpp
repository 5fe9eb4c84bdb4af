// Transform fits from point sets: the frame F and scale s with
// parent point = pointResolve(1, F, s * local point), by least squares over all coordinates.
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "shapes_internal.h"

using namespace qshape;

namespace {

constexpr int kXfrmFitPrm = 7;
constexpr int kXfrmFitMaxIter = 10;
constexpr double kXfrmFitTol = 5e-7;
constexpr int kStatusNoMemory = -1;
constexpr int kStatusNoFrames = FIT_UPDATE_FAILED;  // also for work frames that cannot be built

// Context, in this order: the point-set record, the work parent copy, the work local copy,
// T, PF and LF by value, the caller's output frame and scale.
struct XfrmFitContext {
  const xfrmPointsStru* set = nullptr;
  point* parent = nullptr;
  point* local = nullptr;
  xfrm* t = nullptr;
  xfrm pf{};
  xfrm lf{};
  xfrm* frame = nullptr;
  double* scale = nullptr;
};

void pushXfrmFitContext(fitStru* fit, const XfrmFitContext& c) {
  pushItems(&fit->args, c.set, c.parent, c.local, c.t, c.pf, c.lf, c.frame, c.scale);
}

bool readXfrmFitContext(fitStru* fit, XfrmFitContext& c) {
  return readItems(&fit->args, c.set, c.parent, c.local, c.t, c.pf, c.lf, c.frame, c.scale);
}

// F = PF o T o S, S = inverse(LF) with its translation times the scale.
xfrm composeFrame(const xfrm& pf, const xfrm& t, const xfrm& lf, double s) {
  xfrm sf = lf;
  xfrmInvert(&sf);
  sf.t = qshape::scale(s, sf.t);
  xfrm f;
  xfrmMultiply(&pf, &t, &f);
  xfrmTimesEquals(0, &sf, &f);
  return f;
}

int xfrmFitEvaluate(fitStru* fit) {
  XfrmFitContext c;
  if (!readXfrmFitContext(fit, c)) return -1;
  const double* prm = fit->prm;
  xfrm d, m;
  xfrmFromParameters(prm, &d);
  xfrmMultiply(c.t, &d, &m);
  const double s = prm[6];
  if (!(s > 0.0)) return FIT_DIVERGING;  // the trial left the valid shapes
  for (unsigned i = 0; i < c.set->n; ++i) {
    point p = c.parent[i];
    pointResolve(0, &m, &p);
    const point dv = sub(qshape::scale(1.0 / s, p), c.local[i]);
    fit->dev[3 * i] = dv.x;
    fit->dev[3 * i + 1] = dv.y;
    fit->dev[3 * i + 2] = dv.z;
  }
  return 0;
}

int xfrmFitStep(fitStru* fit) {
  if (improveUpdate(fit) != 0) return FIT_UPDATE_FAILED;
  XfrmFitContext c;
  if (!readXfrmFitContext(fit, c)) return FIT_UPDATE_FAILED;
  xfrm d;
  xfrmFromParameters(fit->prm, &d);
  xfrmTimesEquals(0, &d, c.t);
  const double s = fit->prm[6];
  if (!(s > 0.0)) return FIT_DIVERGING;
  *c.scale = s;
  *c.frame = composeFrame(c.pf, *c.t, c.lf, s);
  zeroDisplacements(fit, 6);
  return improveFinish(fit);
}

// The work state of one call; the vectors are released when the call returns.
struct XfrmFitWork {
  std::vector<point> parent, local;
  std::vector<double> weights;
  xfrm t{};
};

// Reserves the work copies: false when memory runs out.
bool reserveWork(const xfrmPointsStru& set, XfrmFitWork& work) {
  try {
    work.parent.resize(set.n);
    work.local.resize(set.n);
    if (set.weights) work.weights.resize(3 * static_cast<std::size_t>(set.n));
  } catch (const std::bad_alloc&) {
    return false;
  }
  xfrmInitialize(&work.t);
  return true;
}

// Fills the work copies, sets up the fit and pushes the context; outputs as the start state.
// The caller has set PF, LF and the start scale; holds lists the held motion parameters.
int setupFit(const xfrmPointsStru& set, const xfrm& pf, const xfrm& lf, double s,
             const int* holds, XfrmFitWork& work, fitStru* fit, xfrm* frame, double* scale) {
  const int n = static_cast<int>(set.n);
  expressPoints(pf, n, set.parentPts, work.parent.data());
  expressPoints(lf, n, set.localPts, work.local.data());
  for (int i = 0; set.weights && i < n; ++i) {
    point w = set.weights[i];
    vectorResolve(0, &lf.r, &w);
    work.weights[3 * i] = w.x;
    work.weights[3 * i + 1] = w.y;
    work.weights[3 * i + 2] = w.z;
  }
  fitInitialize(kXfrmFitPrm, 3 * n, kXfrmFitMaxIter, kXfrmFitTol, xfrmFitEvaluate, nullptr,
                fit);
  for (int i = 0; i < 6; ++i)
    if (holds[i]) holdParameter(fit, i);
  fit->prm[6] = s;
  if (set.scaleFixed != 0) holdParameter(fit, 6);
  if (set.weights) fit->weight = work.weights.data();

  *scale = s;
  *frame = composeFrame(pf, work.t, lf, s);

  XfrmFitContext c;
  c.set = &set;
  c.parent = work.parent.data();
  c.local = work.local.data();
  c.t = &work.t;
  c.pf = pf;
  c.lf = lf;
  c.frame = frame;
  c.scale = scale;
  pushXfrmFitContext(fit, c);
  return setupFinish(fit);
}

// Residual of each pair from the output frame and scale.
void writeResiduals(const xfrmPointsStru& set, const xfrm& frame, double s, point* residuals) {
  for (unsigned i = 0; i < set.n; ++i) {
    point p = set.parentPts[i];
    pointResolve(0, &frame, &p);
    residuals[i] = sub(qshape::scale(1.0 / s, p), set.localPts[i]);
  }
}

// The common sequence: set-up, steps while 0, release, residuals. setup returns the set-up
// status and sets up fit only when that status is 0 or 4.
template <class Setup>
int runXfrmFit(const xfrmPointsStru* set, xfrm* frame, double* scale, point* residuals,
               Setup&& setup) {
  if (!set || !frame || !scale || !residuals ||
      (set->n > 0 && (!set->parentPts || !set->localPts)))
    return kStatusNoFrames;
  XfrmFitWork work;
  fitStru fit;
  int status = setup(work, &fit);
  if (status == FIT_CONTINUE || status == FIT_CONVERGED) {
    while (status == FIT_CONTINUE) status = xfrmFitStep(&fit);
    fitFree(&fit);
  }
  writeResiduals(*set, *frame, *scale, residuals);
  return status;
}

// The start of the free and lock-vector fits: the parent centroid and extreme indices and the
// local centroid. False when the extremes are not all defined or the local set is degenerate
// at them.
bool extremes(const xfrmPointsStru& set, point& parentCentre, point& localCentre, int idx[3]) {
  if (pointExtremes(set.n, set.parentPts, &parentCentre, idx) != 0) return false;
  pointCentroid(set.n, set.localPts, &localCentre);
  for (int j = 0; j < 3; ++j)
    if (distBetweenPoints(&set.localPts[idx[j]], &set.localPts[idx[(j + 1) % 3]]) < kTiny)
      return false;
  return true;
}

// Start scale of the free and lock-vector fits: the mean ratio of the extreme distances.
double startScale(const xfrmPointsStru& set, const int idx[3]) {
  if (set.scaleFixed != 0) return set.scale;
  double sum = 0.0;
  for (int j = 0; j < 3; ++j) {
    const int i0 = idx[j], i1 = idx[(j + 1) % 3];
    sum += distBetweenPoints(&set.parentPts[i0], &set.parentPts[i1]) /
           distBetweenPoints(&set.localPts[i0], &set.localPts[i1]);
  }
  return sum / 3.0;
}

void startOutputs(xfrm* frame, double* scale) {
  *scale = 1.0;
  xfrmInitialize(frame);
}

}  // namespace

extern "C" {

int xfrmFromPoints(const xfrmPointsStru* set, xfrm* frame, double* scale, point* residuals) {
  return runXfrmFit(set, frame, scale, residuals, [&](XfrmFitWork& work, fitStru* fit) {
    startOutputs(frame, scale);
    if (!reserveWork(*set, work)) return kStatusNoMemory;
    point pc, lc;
    int idx[3];
    if (!extremes(*set, pc, lc, idx)) return kStatusNoFrames;
    xfrm pf, lf;
    if (xfrmFromOriginPointPoint(&pc, &set->parentPts[idx[0]], &set->parentPts[idx[2]], &pf) !=
            0 ||
        xfrmFromOriginPointPoint(&lc, &set->localPts[idx[0]], &set->localPts[idx[2]], &lf) != 0)
      return kStatusNoFrames;
    const int holds[6] = {0, 0, 0, 0, 0, 0};
    return setupFit(*set, pf, lf, startScale(*set, idx), holds, work, fit, frame, scale);
  });
}

int xfrmFromPointsAndLockVector(const xfrmPointsStru* set, const uector* lockVector,
                                int lockAxis, xfrm* frame, double* scale, point* residuals) {
  return runXfrmFit(set, frame, scale, residuals, [&](XfrmFitWork& work, fitStru* fit) {
    startOutputs(frame, scale);
    if (!reserveWork(*set, work)) return kStatusNoMemory;
    // The lock axis must name a local axis.
    if (!lockVector || lockAxis == 0 || std::abs(lockAxis) > 3) return kStatusNoFrames;
    point pc, lc;
    int idx[3];
    if (!extremes(*set, pc, lc, idx)) return kStatusNoFrames;
    point e{0.0, 0.0, 0.0};
    qshape::set(e, std::abs(lockAxis) - 1, lockAxis < 0 ? -1.0 : 1.0);
    xfrm pf, lf;
    if (xfrmFromOriginUectorPoint(&pc, lockVector, &set->parentPts[idx[0]], &pf) != 0 ||
        xfrmFromOriginUectorPoint(&lc, &e, &set->localPts[idx[0]], &lf) != 0)
      return kStatusNoFrames;
    const int holds[6] = {0, 0, 0, 0, 1, 1};
    return setupFit(*set, pf, lf, startScale(*set, idx), holds, work, fit, frame, scale);
  });
}

int xfrmFromPointsAndFrame(const xfrmPointsFrameStru* start, const xfrmPointsStru* set,
                           xfrm* frame, double* scale, point* residuals) {
  return runXfrmFit(set, frame, scale, residuals, [&](XfrmFitWork& work, fitStru* fit) {
    if (!start) {
      startOutputs(frame, scale);
      return kStatusNoFrames;
    }
    *scale = set->scale;
    xfrm t;
    xfrmInitialize(&t);
    *frame = composeFrame(start->parentFrame, t, start->localFrame, set->scale);
    if (!reserveWork(*set, work)) return kStatusNoMemory;
    return setupFit(*set, start->parentFrame, start->localFrame, set->scale, start->prmFixed,
                    work, fit, frame, scale);
  });
}

}  // extern "C"
