// Point-set best-fit transformation: the frame (and scale) that places set B's coordinate
// system inside set A's.
#include <cmath>
#include <memory>
#include <new>

#include "coverage.h"
#include "shapes_internal.h"

using namespace qshape;

namespace {

// Fits the frame, and optionally a scale, that relates n paired points of sets A and B by least
// squares. Set-up matches a triangle of B to the same triangle of A for a start, keeps a base
// frame W and a centroid frame K on the heap, and passes them to the later calls through the fit's
// argument list. The evaluator measures three deviations per pair for small moves of W, and each
// improve step folds the solved move into W and rebuilds the caller's frame from W and K. The free
// call must come last, as it deletes both frames.
constexpr int kPointFitPrm = 7;

// Modes 1 and 3 scale A, 2 and 4 scale B, 0 neither. Modes 1 and 2 estimate and fit the scale; 3
// and 4 take the caller's value and hold it.
bool scalesA(unsigned mode) { return mode == 1 || mode == 3; }
bool scalesB(unsigned mode) { return mode == 2 || mode == 4; }

// Context: n, the scale mode, a, b, W (base frame), K (centroid frame).
struct PointFitContext {
  unsigned n = 0;
  unsigned scaleMode = 0;
  const point* a = nullptr;
  const point* b = nullptr;
  xfrm* w = nullptr;
  xfrm* k = nullptr;
};

void pushPointFitContext(fitStru* fit, const PointFitContext& c) {
  // The order here must match readPointFitContext item for item.
  pushItems(&fit->args, c.n, c.scaleMode, c.a, c.b, c.w, c.k);
}

bool readPointFitContext(fitStru* fit, PointFitContext& c) {
  return readItems(&fit->args, c.n, c.scaleMode, c.a, c.b, c.w, c.k);
}

// m = W' o inverse(K'): W' has its origin times s in modes 1 and 3, K' in modes 2 and 4.
void formResult(unsigned mode, const xfrm& w, const xfrm& k, double s, xfrm* m) {
  // Only origins carry length, so the rotations stay unscaled. In mode 2 the result takes s*b to
  // R(s*b - s*centroid) + t, which is where the evaluator expects A's point.
  xfrm wp = w, kp = k;
  if (scalesA(mode)) wp.t = scale(s, wp.t);
  if (scalesB(mode)) kp.t = scale(s, kp.t);
  xfrmInvert(&kp);
  xfrmMultiply(&wp, &kp, m);
}

int pointFitEvaluate(fitStru* fit) {
  PointFitContext c;
  if (!readPointFitContext(fit, c)) return -1;
  const double* prm = fit->prm;
  const double s = prm[6];
  xfrm t, v;
  xfrmFromParameters(prm, &t);
  // The trial move is applied in W's own axes, the same product that pointFitImprove later stores
  // in W.
  xfrmMultiply(c.w, &t, &v);
  const point centre = c.k->t;
  for (unsigned i = 0; i < c.n; ++i) {
    point ap = c.a[i];
    pointResolve(0, &v, &ap);
    if (scalesA(c.scaleMode)) ap = scale(s, ap);
    // K keeps the axes it was initialized with, so subtracting its origin is the whole change into
    // the centroid frame.
    point bp = sub(c.b[i], centre);
    if (scalesB(c.scaleMode)) bp = scale(s, bp);
    const point d = sub(bp, ap);
    fit->dev[3 * i] = d.x;
    fit->dev[3 * i + 1] = d.y;
    fit->dev[3 * i + 2] = d.z;
  }
  return 0;
}

bool indicesInRange(const int* idx, unsigned n) {
  for (int j = 0; j < 3; ++j)
    if (idx[j] < 0 || static_cast<unsigned>(idx[j]) >= n) return false;
  return true;
}

// Frame of three chosen points: -1 gives -2, -2 or -3 gives -3.
int triangleFrame(const point& o, const point& p1, const point& p2, xfrm& x) {
  const int rc = xfrmFromOriginPointPoint(&o, &p1, &p2, &x);
  if (rc == -1) return -2;
  return rc < 0 ? -3 : 0;
}

// The chosen indices (idx or the extremes of B) with B's centroid: 0, -2 or -3.
int choosePoints(unsigned n, const point* b, const int* idx, point& centroid, int chosen[3]) {
  // Runs even when idx is given, because the centroid is needed either way; its failures therefore
  // also reach callers who chose their own points.
  const int rc = pointExtremes(n, b, &centroid, chosen);
  if (rc == -1) return -2;
  if (rc < 0) return -3;
  if (idx)
    for (int j = 0; j < 3; ++j) chosen[j] = idx[j];
  return 0;
}

}  // namespace

extern "C" {

// axisMode 0 to 2 keeps that axis of the incoming m, 3 keeps its whole rotation, 4 leaves the
// rotation free. So m is input as well as output for modes below 4, and scale is input for scale
// modes 3 and 4.
int pointFitInitialize(unsigned int scaleMode, unsigned int axisMode, unsigned int n,
                       int maxIter, double tol, const point* a, const point* b,
                       const double* weights, const int* idx, fitStru* fit, xfrm* m,
                       double* scale) {
  if (scaleMode > 4 || axisMode > 4) return -7;
  if (!a || !b || !fit || !m || !scale) return -8;
  if (n < 3) return -1;
  if (idx && !indicesInRange(idx, n)) return -8;
  if (weights && !coverageOk(n, b, weights)) return -4;
  if (idx) {
    xfrm test;
    const int rc = triangleFrame(b[idx[0]], b[idx[1]], b[idx[2]], test);
    if (rc != 0) return rc;
  }

  point centroid;
  int chosen[3];
  int rc = choosePoints(n, b, idx, centroid, chosen);
  if (rc != 0) return rc;
  const point a0 = a[chosen[0]], a1 = a[chosen[1]], a2 = a[chosen[2]];
  const point b0 = b[chosen[0]], b1 = b[chosen[1]], b2 = b[chosen[2]];

  if (scaleMode <= 2) {
    // Mean ratio of the triangle sides, A over B. If A is twice as large, q = 2: mode 1 shrinks A
    // by 0.5, mode 2 enlarges B by 2.
    const double q = (distBetweenPoints(&a0, &a1) / distBetweenPoints(&b0, &b1) +
                      distBetweenPoints(&a1, &a2) / distBetweenPoints(&b1, &b2) +
                      distBetweenPoints(&a0, &a2) / distBetweenPoints(&b0, &b2)) *
                     0.3333333333333333;
    *scale = scaleMode == 0 ? 1.0 : (scaleMode == 1 ? 1.0 / q : q);
  }
  const double s = *scale;
  if (s < 0.0) return -10;

  xfrm fa, fb;
  if ((rc = triangleFrame(a0, a1, a2, fa)) != 0) return rc;
  if ((rc = triangleFrame(b0, b1, b2, fb)) != 0) return rc;
  // A scale of zero (or not a number) cannot relate the two sets. Tested after the frames:
  // coincident A points give q = 0, which is their fault (-2), not the scale's.
  if (!(s > 0.0) || !std::isfinite(s)) return -10;

  // Owned here until the context takes them, so the early returns below free both.
  std::unique_ptr<xfrm> kf, wf;
  try {
    kf = std::make_unique<xfrm>();
    wf = std::make_unique<xfrm>();
  } catch (const std::bad_alloc&) {
    return -6;
  }
  xfrmInitialize(kf.get());
  kf->t = centroid;

  // B's centroid frame carried into A by the correspondence of the two triangles.
  xfrm x = *kf;
  xfrmResolve(0, &fb, &x);
  // A is divided by s here because the evaluator multiplies it by s. The name is qualified since
  // the parameter scale hides the function.
  if (scalesA(scaleMode)) x.t = qshape::scale(1.0 / s, x.t);
  if (scalesB(scaleMode)) x.t = qshape::scale(s, x.t);
  xfrmTimesEquals(1, &fa, &x);

  xfrm& w = *wf;
  if (axisMode < 3) {
    const int k = static_cast<int>(axisMode);
    const point held = row(m->r, k);
    const point next = row(x.r, (k + 1) % 3);
    if (xfrmFromOriginUectorUector(&x.t, &held, &next, &w) != 0) return -9;
    // The rotation left free below is the one about axis k, so the held direction has to be W's
    // axis k.
    xfrmSwapAxes(k + 1, ((k + 1) % 3) + 1, &w);
  } else if (axisMode == 3) {
    w.r = m->r;
    rmatNormalize(&w.r);
    w.t = x.t;
  } else {
    w = x;
  }

  fitInitialize(kPointFitPrm, static_cast<int>(3 * n), maxIter, tol, pointFitEvaluate, nullptr,
                fit);
  fit->prm[6] = s;
  if (scaleMode == 0 || scaleMode >= 3) holdParameter(fit, 6);
  if (axisMode < 3) {
    // Parameters 3 to 5 are the rotations: axisMode 1 holds 5 and 3 and leaves 4 free.
    holdParameter(fit, 3 + static_cast<int>((axisMode + 1) % 3));
    holdParameter(fit, 3 + static_cast<int>((axisMode + 2) % 3));
  } else if (axisMode == 3) {
    for (int i = 3; i < 6; ++i) holdParameter(fit, i);
  }

  // First write to m; the axis modes above still read the caller's rotation from it.
  formResult(scaleMode, w, *kf, s, m);

  PointFitContext c;
  c.n = n;
  c.scaleMode = scaleMode;
  c.a = a;
  c.b = b;
  // Released only after the last failing return of the checks; from here pointFitFree deletes
  // them.
  c.w = wf.release();
  c.k = kf.release();
  pushPointFitContext(fit, c);
  setTags(fit, kPointFitPrmTags, kPointFitDevTags);
  fit->weight = const_cast<double*>(weights);  // read only by the framework
  return setupFinish(fit);
}

int pointFitImprove(fitStru* fit, xfrm* m, double* scale) {
  PointFitContext c;
  if (!readPointFitContext(fit, c)) return FIT_UPDATE_FAILED;
  if (improveUpdate(fit) != 0) return FIT_UPDATE_FAILED;
  double* prm = fit->prm;
  *scale = prm[6];
  xfrm t;
  xfrmFromParameters(prm, &t);
  // W lives on the heap, so the move accumulates from one call to the next.
  xfrmTimesEquals(0, &t, c.w);
  formResult(c.scaleMode, *c.w, *c.k, prm[6], m);
  // The move is now part of W and would count twice if kept. The scale, parameter 6, is an
  // absolute value and stays.
  zeroDisplacements(fit, 6);
  int status = improveFinish(fit);
  // A negative scale overrides whatever status the step earned, though m and scale are already
  // written.
  if (prm[6] < 0.0) status = FIT_DIVERGING;
  return status;
}

void pointFitFree(fitStru* fit) {
  PointFitContext c;
  if (readPointFitContext(fit, c)) {
    // Taking ownership back deletes both frames at the end of this block, before fitFree runs.
    std::unique_ptr<xfrm> w(c.w), k(c.k);
  }
  fitFree(fit);
}

int pointFitFixedAxis(unsigned int n, const point* a, const point* b, const int* idx,
                      const vector* axis, int* axisIndex) {
  if (n < 3) return -1;
  if (idx && !indicesInRange(idx, n)) return -8;
  point centroid;
  int chosen[3];
  int rc = choosePoints(n, b, idx, centroid, chosen);
  if (rc != 0) return rc;
  xfrm fa, fb;
  if ((rc = triangleFrame(a[chosen[0]], a[chosen[1]], a[chosen[2]], fa)) != 0) return rc;
  if ((rc = triangleFrame(b[chosen[0]], b[chosen[1]], b[chosen[2]], fb)) != 0) return rc;

  xfrm r = fb;
  xfrmInvert(&r);
  xfrmTimesEquals(1, &fa, &r);  // FA o inverse(FB)
  point v = *axis;
  // Brings the direction from A's coordinates into B's, so its components compare directly with
  // B's axes.
  vectorResolve(0, &r.r, &v);
  int best = 0;
  for (int k = 1; k < 3; ++k)
    if (std::fabs(get(v, k)) > std::fabs(get(v, best))) best = k;
  *axisIndex = best;
  return 0;
}

}  // extern "C"
