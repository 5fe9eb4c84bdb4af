// Planes: constructions and the least-squares plane fit.
#include <cmath>

#include "shapes_internal.h"

using namespace qshape;

namespace {

constexpr int kPlanePrm = 3;
// Parameters 0..2 move the work frame: along X' (the normal), about Y', about Z'.
constexpr FrameMove kPlaneMoves[kPlanePrm] = {
    {FrameMove::Slide, 1}, {FrameMove::Spin, 2}, {FrameMove::Spin, 3}};

// The deviations of count work points for the parameters prm.
void planeRange(const point* work, const double* prm, int first, int count, double* dev) {
  // Trial plane in work coordinates: p = (prm0, 0, 0), normal = X' turned about Y' by prm1
  // and then about Z' by prm2.
  const point p{prm[0], 0.0, 0.0};
  point normal{1.0, 0.0, 0.0};
  vectorSpin1(2, trig(prm[1]), &normal);
  vectorSpin1(3, trig(prm[2]), &normal);
  planeDistances(count, work + first, p, normal, dev);
}

int planeEvaluate(fitStru* fit) {
  FitContext ctx;
  if (!readContext(fit, ctx, true)) return -1;
  planeRange(ctx.work, fit->prm, 0, ctx.n, fit->dev);
  return 0;
}

}  // namespace

extern "C" {

int planeFromPoints(const point* a, const point* b, const point* c, plane* out) {
  const point pa = *a, pb = *b, pc = *c;
  const point sum = add(add(pa, pb), pc);
  out->p = point{sum.x / 3.0, sum.y / 3.0, sum.z / 3.0};
  point ab = sub(pa, pb);
  point ac = sub(pa, pc);
  if (vectorNormalize(&ab) == 0.0 || vectorNormalize(&ac) == 0.0) return -1;
  point n = cross(ab, ac);
  double len = vectorNormalize(&n);
  out->normal = n;
  return len == 0.0 ? -2 : 0;
}

int planeFromTwoPlanes(const plane* a, const plane* b, plane* out) {
  point op, on;
  int rc = meanOfTwo(a->p, a->normal, b->p, b->normal, op, on);
  *out = plane{op, on};
  return rc;
}

int planeFitInitialize(int n, int maxIter, double tol, const point* pts, fitStru* fit,
                       plane* pl) {
  int refAxis = 3;
  if (n < 3) return -1;

  point centroid;
  int idx[3];
  switch (pointExtremes(static_cast<unsigned>(n), pts, &centroid, idx)) {
    case -1:
      return -2;
    case -2:
      return -4;
    default:
      break;
  }

  plane start;
  int rc = planeFromPoints(&pts[idx[0]], &pts[idx[1]], &pts[idx[2]], pl);
  if (rc != 0) return -2;
  start = *pl;

  // Flatness: no point farther from the start plane than a third of the extreme span.
  double limit = distBetweenPoints(&pts[idx[0]], &pts[idx[1]]) / 3.0;
  for (int i = 0; i < n; ++i) {
    // pointCpaPlane and distBetweenPoints inline.
    const point q = axpy(pts[i], -dot(sub(pts[i], start.p), start.normal), start.normal);
    if (distance(pts[i], q) > limit) return -3;
  }

  // Orientation: the normal points to the side from which pts[0], pts[i], the centre run
  // counterclockwise, pts[i] being the first point apart from pts[0].
  int i = 1;
  while (i < n - 1 && !(distBetweenPoints(&pts[i], &pts[0]) > kTiny)) ++i;
  xfrm turn;
  if (xfrmFromOriginPointPoint(&pts[0], &pts[i], &start.p, &turn) == 0 &&
      dot(start.normal, row(turn.r, 2)) < 0.0) {
    start.normal = neg(start.normal);
  }
  *pl = start;

  const xfrm frame = axisWorkFrame(refAxis, start.p, start.normal);

  fitInitialize(kPlanePrm, n, maxIter, tol, planeEvaluate, nullptr, fit);

  FitContext ctx;
  ctx.n = n;
  ctx.refAxis = refAxis;
  ctx.pts = pts;
  return finishFrameSetup(fit, frame, ctx, true, kPlanePrmTags, kPlaneDevTags);
}

int planeFitImprove(fitStru* fit, plane* pl) {
  return improveAxisShape(fit, pl, &plane::normal, kPlaneMoves, planeRange);
}

void planeFitFree(fitStru* fit) { releaseFit(fit, true); }

}  // extern "C"
