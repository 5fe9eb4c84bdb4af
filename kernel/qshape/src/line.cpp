// Lines: constructions, projection into a plane, and the least-squares line fit.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "shapefit_internal.h"

using namespace qshape;

namespace qshape {

// Mean of two (point, direction) pairs; shared by lineFromTwoLines and planeFromTwoPlanes,
// whose records have the same layout.
int meanOfTwo(point ap, point au, point bp, point bu, point& op, point& ou) {
  point mid = ap;
  pointBetween(&bp, &mid);
  op = mid;
  ou = au;
  point c = cross(au, bu);
  if (vectorNormalize(&c) == 0.0) {
    // Parallel: the same sense keeps a's direction, the opposite sense has no mean.
    return dot(au, bu) < 0.0 ? -1 : 0;
  }
  double theta = angleBetweenUectors(&au, &bu);
  vectorRotate(trig(theta / 2.0), &c, &ou);
  return 0;
}

}  // namespace qshape

namespace {

constexpr int kLinePrm = 4;
// Parameters 0..3 move the work frame (kAxisMoves): along Y', along Z', about Y', about Z'.
static_assert(std::size(kAxisMoves) == kLinePrm);

// The trial line of the parameters in work coordinates: p = (0, prm0, prm1), u = X' turned
// about Y' by prm2 and then about Z' by prm3.
void trialLine(const double* prm, point& p, point& u) {
  p = point{0.0, prm[0], prm[1]};
  u = point{1.0, 0.0, 0.0};
  vectorSpin1(2, trig(prm[2]), &u);
  vectorSpin1(3, trig(prm[3]), &u);
}

int lineEvaluate(fitStru* fit) {
  FitContext ctx;
  if (!readContext(fit, ctx, true)) return -1;
  point p, u;
  trialLine(fit->prm, p, u);
  for (int i = 0; i < ctx.n; ++i) {
    const point w = ctx.work[i];
    point q = axpy(p, dot(sub(w, p), u), u);
    fit->dev[2 * i] = q.y - w.y;
    fit->dev[2 * i + 1] = q.z - w.z;
  }
  return 0;
}

int lineJacobian(fitStru* fit) {
  FitContext ctx;
  if (!readContext(fit, ctx, true)) return -1;
  for (int i = 0; i < ctx.n; ++i) {
    double x = ctx.work[i].x;
    fit->jac[2 * i][3] = x;
    fit->jac[2 * i + 1][2] = -x;
  }
  return 0;
}

}  // namespace

extern "C" {

int lineFromPoints(const point* a, const point* b, line* out) {
  const point pa = *a;
  point u = sub(*b, pa);
  if (vectorNormalize(&u) == 0.0) {
    *out = line{{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
    return -1;
  }
  *out = line{pa, u};
  return 0;
}

int lineFromTwoLines(const line* a, const line* b, line* out) {
  point op, ou;
  int rc = meanOfTwo(a->p, a->u, b->p, b->u, op, ou);
  *out = line{op, ou};
  return rc;
}

int lineFromTwoPlanes(const plane* a, const plane* b, line* out) {
  const plane pa = *a, pb = *b;
  point u = cross(pa.normal, pb.normal);
  if (vectorNormalize(&u) == 0.0) {
    out->u = u;  // parallel planes: zero direction, point unchanged
    return -1;
  }
  const line l1{pa.p, cross(pa.normal, u)};
  const line l2{pb.p, cross(pb.normal, u)};
  point p;
  pointCpaTwoLines(&l1, &l2, &p);
  *out = line{p, u};
  return 0;
}

int lineFromPointAndTube(const point* p, const tube* t, line out[2]) {
  const point pp = *p;
  const tube cyl = *t;
  const line axis{cyl.p, cyl.axis};
  point q = pp;
  pointCpaLine(&axis, &q);
  point v = sub(pp, q);
  double d = lengthOfVector(&v);
  if (d < cyl.radius - kTiny) return -1;  // inside: out unchanged
  out[0].p = pp;
  if (vectorNormalize(&v) == 0.0) {
    out[0].u = v;
    return -2;
  }
  out[0].u = v;
  out[1] = out[0];
  double alpha = std::acos(std::min(cyl.radius / d, 1.0));
  point u0 = out[0].u, u1 = out[1].u;
  vectorRotate(trig(alpha + kPi / 2.0), &cyl.axis, &u0);
  vectorRotate(trig(-alpha - kPi / 2.0), &cyl.axis, &u1);
  out[0].u = u0;
  out[1].u = u1;
  return d >= cyl.radius + kTiny ? 0 : 1;
}

int lineProjectPlane(const plane* pl, line* ln) {
  const plane s = *pl;
  point p = ln->p;
  pointCpaPlane(&s, &p);
  point u = ln->u;
  vectorProjectAcrossUector(&s.normal, &u);
  double len = vectorNormalize(&u);
  ln->p = p;
  ln->u = u;
  return len == 0.0 ? -1 : 0;
}

int lineFitInitialize(int n, int maxIter, double tol, const point* pts, fitStru* fit, line* ln) {
  *ln = line{{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
  int refAxis = 3;
  if (n < 2) return -1;

  point centroid;
  int idx[3];
  if (pointExtremes(static_cast<unsigned>(n), pts, &centroid, idx) == -1) return -2;

  point dir{0.0, 0.0, 0.0};
  bool found = false;
  for (int i = 1; i < n && !found; ++i) {
    if (distBetweenPoints(&pts[0], &pts[i]) > kTiny) {
      dir = sub(pts[i], pts[0]);
      found = vectorNormalize(&dir) != 0.0;
    }
  }
  if (!found) return -2;
  const line start{centroid, dir};
  *ln = start;

  const xfrm frame = axisWorkFrame(refAxis, start.p, start.u);

  fitInitialize(kLinePrm, 2 * n, maxIter, tol, lineEvaluate, lineJacobian, fit);
  for (int i = 0; i < n; ++i) {
    fit->jac[2 * i][0] = 1.0;
    fit->jac[2 * i + 1][1] = 1.0;
  }

  FitContext ctx;
  ctx.n = n;
  ctx.refAxis = refAxis;
  ctx.pts = pts;
  return finishFrameSetup(fit, frame, ctx, true, kLinePrmTags, kLineDevTags);
}

int lineFitImprove(fitStru* fit, line* ln) {
  return improveAxisShape(fit, ln, &line::u, kAxisMoves);
}

void lineFitFree(fitStru* fit) { releaseFit(fit, true); }

}  // extern "C"
