// Spheres: the sphere through four points and the least-squares sphere fit.
#include <cmath>

#include "shapes_internal.h"

using namespace qshape;

namespace {

constexpr int kSpherePrm = 4;

// Circumcentre of a, b, c: the point of the bisector of ab (in the plane with normal nrm)
// nearest the bisector of ac. eb and ec are the unit chord directions. False when the
// bisectors do not cross.
bool circumcentre(const point& a, const point& b, const point& c, const point& eb,
                  const point& ec, const point& nrm, point& out) {
  point mb = b, mc = c;
  pointBetween(&a, &mb);
  pointBetween(&a, &mc);
  point ub = cross(nrm, eb), uc = cross(nrm, ec);
  if (vectorNormalize(&ub) == 0.0 || vectorNormalize(&uc) == 0.0) return false;
  const line lb{mb, ub}, lc{mc, uc};
  return pointCpaTwoLines(&lb, &lc, &out) == 0;
}

// Translation of the work frame to the centre: the points relative to the centre.
void expressAboutCentre(const point& centre, int n, const point* pts, point* work) {
  xfrm frame;
  xfrmInitialize(&frame);
  frame.t = centre;
  expressPoints(frame, n, pts, work);
}

int sphereEvaluate(fitStru* fit) {
  FitContext ctx;
  if (!readContext(fit, ctx, false)) return -1;
  const double* prm = fit->prm;
  const point c{prm[0], prm[1], prm[2]};
  const double r = prm[3];
  centreDistances(ctx.n, ctx.work, c, r, fit->dev);
  return 0;
}

}  // namespace

extern "C" {

int sphereFromPoints(const point* a, const point* b, const point* c, const point* d,
                     sphere* out) {
  const point pa = *a, pb = *b, pc = *c, pd = *d;
  if (distBetweenPoints(&pa, &pd) < kTiny || distBetweenPoints(&pa, &pc) < kTiny ||
      distBetweenPoints(&pa, &pb) < kTiny)
    return -1;

  point e1 = sub(pb, pa), e2 = sub(pc, pa);
  vectorNormalize(&e1);
  vectorNormalize(&e2);
  const point n1 = cross(e1, e2);  // unnormalised
  if (lengthOfVector(&n1) < kTiny) return -2;
  point centre1;
  if (!circumcentre(pa, pb, pc, e1, e2, n1, centre1)) return -2;

  // d must lie off the plane of a, b, c.
  const plane s{centre1, n1};
  point q = pd;
  pointCpaPlane(&s, &q);
  if (distBetweenPoints(&pd, &q) < kTiny) return -2;

  point e3 = sub(pd, pa);
  vectorNormalize(&e3);
  const point n2 = cross(e2, e3);
  if (lengthOfVector(&n2) < kTiny) return -2;
  point centre2;
  if (!circumcentre(pa, pc, pd, e2, e3, n2, centre2)) return -2;

  // The axes of the two circles meet at the sphere's centre.
  point u1 = n1, u2 = n2;
  vectorNormalize(&u1);
  vectorNormalize(&u2);
  const line axis1{centre1, u1}, axis2{centre2, u2};
  point centre;
  if (pointCpaTwoLines(&axis1, &axis2, &centre) != 0) return -2;
  out->centre = centre;
  out->radius = distBetweenPoints(&centre, &pa);
  return 0;
}

int sphereFitInitialize(int fixRadius, int n, int maxIter, double tol, const point* pts,
                        fitStru* fit, sphere* sp) {
  const double r0 = sp->radius;
  sp->centre = point{0.0, 0.0, 0.0};
  if (n < 4) return -1;

  point centroid;
  int idx[3];
  switch (pointExtremes(static_cast<unsigned>(n), pts, &centroid, idx)) {
    case 0:
      break;
    case -1:
      return -2;
    default:
      return -4;
  }

  // The fourth point: the one farthest from the plane of the extreme points.
  plane base;
  if (planeFromPoints(&pts[idx[0]], &pts[idx[1]], &pts[idx[2]], &base) != 0) return -4;
  int fourth = -1;
  double best = 0.0;
  for (int i = 0; i < n; ++i) {
    double d = std::fabs(distBetweenPoints1D(&base.normal, &base.p, &pts[i]));
    if (d > best) {
      best = d;
      fourth = i;
    }
  }
  if (fourth < 0 || best < kTiny) return -4;

  sphere start;
  if (sphereFromPoints(&pts[idx[0]], &pts[idx[1]], &pts[idx[2]], &pts[fourth], &start) != 0)
    return -3;
  *sp = start;

  fitInitialize(kSpherePrm, n, maxIter, tol, sphereEvaluate, nullptr, fit);
  fit->prm[3] = r0;
  if (fixRadius != 0) holdParameter(fit, 3);

  FitContext ctx;
  ctx.n = n;
  ctx.work = allocWork(n);
  ctx.pts = pts;
  expressAboutCentre(start.centre, n, pts, ctx.work);
  pushContext(fit, ctx, false);
  setTags(fit, kSpherePrmTags, kSphereDevTags);
  return setupFinish(fit);
}

int sphereFitImprove(fitStru* fit, sphere* sp) {
  FitContext ctx;
  if (!readContext(fit, ctx, false)) return FIT_UPDATE_FAILED;
  const point* work = ctx.work;
  auto range = [work](const double* prm, int first, int count, double* dev) {
    centreDistances(count, work + first, point{prm[0], prm[1], prm[2]}, prm[3], dev);
    return true;
  };
  if (improveUpdate(fit, ctx.n, 1, range) != 0) return FIT_UPDATE_FAILED;

  const double* prm = fit->prm;
  sphere next = *sp;
  next.centre = add(next.centre, point{prm[0], prm[1], prm[2]});
  next.radius = prm[3];
  *sp = next;

  expressAboutCentre(next.centre, ctx.n, ctx.pts, ctx.work);
  zeroDisplacements(fit, 3);
  return improveFinish(fit);
}

void sphereFitFree(fitStru* fit) { releaseFit(fit, false); }

}  // extern "C"
