// Tubes: the least-squares cylinder fit.
#include "repeats.h"
#include "shapes_internal.h"

using namespace qshape;

namespace {

constexpr int kTubePrm = 5;
// Parameters 0..3 move the work frame (kAxisMoves); parameter 4 is the radius.

// The deviations of count work points for the parameters prm.
void tubeRange(const point* work, const double* prm, int first, int count, double* dev) {
  const point p{0.0, prm[0], prm[1]};
  const point u = spunX(prm[2], prm[3]);
  const double r = prm[4];
  radialDistances(count, work + first, p, u, r, dev);
}

int tubeEvaluate(fitStru* fit) {
  FitContext ctx;
  if (!readContext(fit, ctx, true)) return -1;
  tubeRange(ctx.work, fit->prm, 0, ctx.n, fit->dev);
  return 0;
}

}  // namespace

extern "C" {

int tubeFitInitialize(int fixRadius, int n, int maxIter, double tol, const point* points,
                      fitStru* fit, tube* t) {
  if (n < 5) return -1;
  if (n - countRepeats(n, points) < 5) return -1;

  // Start direction: from the first point to the first later point apart from it.
  point v{0.0, 0.0, 0.0};
  bool found = false;
  for (int i = 1; i <= n - 4 && !found; ++i) {
    v = sub(points[i], points[0]);
    found = lengthOfVector(&v) >= kTiny;
  }
  if (!found) return -1;
  vectorNormalize(&v);

  // The points projected onto the plane through the first point normal to v (a scoped copy
  // whose block the work copy below takes over from the work cache).
  plane base;
  planeFromComponents(&points[0], &v, &base);
  circle section;
  {
    const WorkCopy proj(n);
    for (int i = 0; i < n; ++i) {  // pointCpaPlane inline
      const point& q = points[i];
      proj[i] = axpy(q, -dot(sub(q, base.p), base.normal), base.normal);
    }
    if (const int rc = circleFromExtremes(n, proj.data(), &section)) return rc;
  }

  tube start;
  tubeFromComponents(&section.centre, &section.normal, t->radius, &start);
  if (dot(start.axis, v) < 0.0) start.axis = neg(start.axis);
  *t = start;

  fitInitialize(kTubePrm, n, maxIter, tol, tubeEvaluate, nullptr, fit);
  fit->prm[4] = start.radius;
  if (fixRadius != 0) holdParameter(fit, 4);

  FitContext ctx;
  ctx.n = n;
  ctx.refAxis = 3;
  ctx.pts = points;
  const xfrm frame = axisWorkFrame(ctx.refAxis, start.p, start.axis);
  return finishFrameSetup(fit, frame, ctx, true, kTubePrmTags, kTubeDevTags);
}

int tubeFitImprove(fitStru* fit, tube* t) {
  FitContext ctx;
  if (!readContext(fit, ctx, true)) return FIT_UPDATE_FAILED;
  const point* work = ctx.work;
  auto range = [work](const double* prm, int first, int count, double* dev) {
    tubeRange(work, prm, first, count, dev);
    return true;
  };
  if (improveUpdate(fit, ctx.n, 1, range) != 0) return FIT_UPDATE_FAILED;

  const double* prm = fit->prm;
  const tube cur = *t;
  int refAxis = ctx.refAxis;
  xfrm frame = axisWorkFrame(refAxis, cur.p, cur.axis);
  moveWorkFrame(frame, kAxisMoves, prm);
  point axis = row(frame.r, 0);
  vectorNormalize(&axis);
  tubeFromComponents(&frame.t, &axis, prm[4], t);
  return finishFrameImprove(fit, frame, ctx, 4);
}

void tubeFitFree(fitStru* fit) { releaseFit(fit, true); }

}  // extern "C"
