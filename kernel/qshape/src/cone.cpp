// Cones: the closest point with its surface normal, and the one-shot least-squares cone fit.
#include <cmath>
#include <new>
#include <vector>

#include "quadric_internal.h"
#include "shapes_internal.h"

using namespace qshape;

namespace {

constexpr int kConePrm = 6;

// The frame of a point p about the cone: origin at the apex, Z along the axis, X from the
// axis towards p. False when p lies on the axis line.
bool coneFrame(const cone& c, const point& p, xfrm& frame) {
  if (xfrmFromOriginUectorPoint(&c.axis.p, &c.axis.u, &p, &frame) != 0) return false;
  xfrmSwapAxes(3, 1, &frame);
  return true;
}

point coneSurfaceNormal(const cone& c, const point& q) {
  xfrm frame;
  if (!coneFrame(c, q, frame)) return neg(c.axis.u);
  point nrm{std::cos(c.angle), 0.0, -std::sin(c.angle)};
  vectorResolve(1, &frame.r, &nrm);
  return nrm;
}

bool angleInRange(double a) { return a > 0.0 && a < 2.0 * std::atan(1.0); }

// Context of coneFit: the caller's set-up record, the work frame, the caller's cone record and
// the work copy of the points.
struct ConeContext {
  const coneFitStru* setup = nullptr;
  xfrm* frame = nullptr;
  cone* shape = nullptr;
  point* work = nullptr;
};

bool readConeContext(fitStru* fit, ConeContext& ctx) {
  return readItems(&fit->args, ctx.setup, ctx.frame, ctx.shape, ctx.work);
}

// The cone of the work frame: apex at its origin, axis along its Z axis.
void coneOfFrame(double angle, const xfrm& frame, cone* c) {
  coneInitialize(angle, c);
  lineResolve(1, &frame, &c->axis);
}

int coneEvaluate(fitStru* fit) {
  ConeContext ctx;
  if (!readConeContext(fit, ctx)) return -1;
  const double* prm = fit->prm;
  cone trial;
  trial.axis = trialAxis(*ctx.frame, prm);
  trial.angle = ctx.shape->angle + prm[5];
  const int nDev = fit->nDev;
  if (!angleInRange(trial.angle)) {
    sdaSet(static_cast<unsigned>(nDev), 0.0, fit->dev);
    return FIT_DIVERGING;  // the trial left the valid shapes
  }
  const double offset = ctx.setup->offset;
  for (int i = 0; 3 * i + 2 < nDev; ++i) {
    const point w = ctx.work[i];
    point q = w, nrm;
    pointCpaCone(&trial, &q, &nrm);
    pointTranslate(offset, &nrm, &q);
    fit->dev[3 * i] = w.x - q.x;
    fit->dev[3 * i + 1] = w.y - q.y;
    fit->dev[3 * i + 2] = w.z - q.z;
  }
  return 0;
}

int coneImprove(fitStru* fit) {
  ConeContext ctx;
  if (!readConeContext(fit, ctx)) return FIT_UPDATE_FAILED;
  if (improveUpdate(fit) != 0) return FIT_UPDATE_FAILED;

  const double* prm = fit->prm;
  xfrm& f = *ctx.frame;
  moveWorkFrame(prm, f);
  const double angle = ctx.shape->angle + prm[5];
  if (!angleInRange(angle)) return FIT_DIVERGING;

  expressPoints(f, static_cast<int>(ctx.setup->n), ctx.setup->points, ctx.work);
  coneOfFrame(angle, f, ctx.shape);
  zeroDisplacements(fit, kConePrm);
  return improveFinish(fit);
}

}  // namespace

extern "C" {

void pointCpaCone(const cone* c, point* p, vector* normal) {
  const cone k = *c;
  const point pp = *p;
  xfrm frame;
  if (!coneFrame(k, pp, frame)) {
    *p = k.axis.p;
    *normal = neg(k.axis.u);
    return;
  }
  // The surface ray on p's side, in the frame.
  point local = pp;
  pointResolve(0, &frame, &local);
  point ray{0.0, 0.0, 1.0};
  vectorSpin1(2, trig(k.angle), &ray);
  const line rayLine{{0.0, 0.0, 0.0}, ray};
  pointCpaLine(&rayLine, &local);
  point q = local;
  pointResolve(1, &frame, &q);

  if (distBetweenPoints1D(&k.axis.u, &k.axis.p, &q) < 0.0) {
    point v = sub(pp, k.axis.p);
    vectorNormalize(&v);
    *normal = v;
    *p = k.axis.p;
    return;
  }
  *p = q;
  *normal = coneSurfaceNormal(k, q);
}

int coneFit(const coneFitStru* setup, cone* c, double* residuals) {
  if (!setup || !c || (setup->n > 0 && (!setup->points || !residuals))) return -1;
  const int n = static_cast<int>(setup->n);

  xfrm frame;
  std::vector<point> work;
  try {
    work.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return -1;
  }

  fitStru fit;
  auto init = [&]() {
    fitInitialize(kConePrm, 3 * n, kOneShotMaxIterCone, kOneShotTol, coneEvaluate, nullptr,
                  &fit);
    holdFixedMoves(*setup, &fit);
    if (setup->fixAngle) holdParameter(&fit, 5);

    xfrmCopy(&setup->frame, &frame);
    applyAxisSel(setup->axisSel, &frame);
    expressPoints(frame, n, setup->points, work.data());
    coneOfFrame(c->angle, frame, c);

    pushItems(&fit.args, setup, &frame, c, work.data());
    return setupFinish(&fit);
  };
  const int status = iterateFit(init, [&]() { return coneImprove(&fit); });
  fitFree(&fit);

  for (int i = 0; i < n; ++i) {
    const point pt = setup->points[i];
    point q = pt, nrm;
    pointCpaCone(c, &q, &nrm);
    residuals[i] = dot(sub(pt, q), nrm) - setup->offset;
  }
  return status;
}

}  // extern "C"
