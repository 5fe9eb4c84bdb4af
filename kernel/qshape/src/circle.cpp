// Circles: through three points, tangent to two lines, and the least-squares circle fit.
#include <cmath>

#include "shapes_internal.h"

using namespace qshape;

namespace {

constexpr int kCirclePrm = 6;
// Parameters 0..4 move the work frame: along X' (the normal), Y', Z', about Y', about Z';
// parameter 5 is the radius.
constexpr FrameMove kCircleMoves[5] = {
    {FrameMove::Slide, 1}, {FrameMove::Slide, 2}, {FrameMove::Slide, 3}, {FrameMove::Spin, 2},
    {FrameMove::Spin, 3}};

const circle kDefaultCircle{{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, 1.0};

int failDefault(circle* out, int code) {
  *out = kDefaultCircle;
  return code;
}

// The crossing point x of two lines and their unit common normal n: false when they are
// parallel or degenerate.
bool crossingOfLines(const line& l1, const line& l2, point& x, point& n) {
  if (pointCpaTwoLines(&l1, &l2, &x) != 0) return false;
  n = cross(l1.u, l2.u);
  if (lengthOfVector(&n) < kTiny) return false;
  vectorNormalize(&n);
  return true;
}

int circleEvaluate(fitStru* fit) {
  FitContext ctx;
  if (!readContext(fit, ctx, false)) return -1;
  const double* prm = fit->prm;
  const point c{prm[0], prm[1], prm[2]};
  circleDeviations(ctx.n, ctx.work, c, spunX(prm[3], prm[4]), prm[5], fit->dev);
  return 0;
}

// The work frame of a circle: origin at the centre, X along the normal, the first point in
// the XY plane.
xfrm circleFrame(const circle& c, const point& first) {
  xfrm frame;
  frameFromOriginUectorPoint(c.centre, c.normal, first, frame);
  return frame;
}

}  // namespace

extern "C" {

int circleFromPoints(const point* p1, const point* p2, const point* p3, circle* out) {
  const point q1 = *p1, q2 = *p2, q3 = *p3;
  point a = sub(q2, q1), b = sub(q3, q1);
  if (lengthOfVector(&a) < kTiny || lengthOfVector(&b) < kTiny) return -1;
  point n = cross(a, b);
  if (lengthOfVector(&n) < kTiny) return -2;
  vectorNormalize(&n);
  vectorNormalize(&a);
  vectorNormalize(&b);
  point d1 = cross(n, a), d2 = cross(n, b);
  vectorNormalize(&d1);
  vectorNormalize(&d2);
  point m1 = q2, m2 = q3;
  pointBetween(&q1, &m1);
  pointBetween(&q1, &m2);
  line l1, l2;
  lineFromComponents(&m1, &d1, &l1);
  lineFromComponents(&m2, &d2, &l2);
  point centre;
  if (pointCpaTwoLines(&l1, &l2, &centre) != 0) return -2;
  circleFromComponents(&centre, &n, distBetweenPoints(&q1, &centre), out);
  return 0;
}

int circle_2LiRad1(int quadrant, const line* l1, const line* l2, double radius, circle* out) {
  if (quadrant < 1 || quadrant > 4) return failDefault(out, -1);
  const line a = *l1, b = *l2;
  point x, n;
  if (!crossingOfLines(a, b, x, n)) return failDefault(out, -1);

  double theta = angleBetweenUectors2D(&n, &a.u, &b.u);
  if (quadrant == 2 || quadrant == 4) theta = kPi - theta;
  point bis = add(a.u, b.u);
  if (vectorNormalize(&bis) == 0.0) return failDefault(out, -1);
  vectorRotate(trig((quadrant - 1) * kPi / 2.0), &n, &bis);

  const point centre = axpy(x, radius / std::sin(theta / 2.0), bis);
  circleFromComponents(&centre, &n, radius, out);
  return 0;
}

int circle_2LiPo1(int sel, const line* l1, const line* l2, const point* p, circle* out) {
  if (sel != 0 && sel != 1) return failDefault(out, -1);
  const line a = *l1, b = *l2;
  const point pp = *p;
  point x, n;
  if (!crossingOfLines(a, b, x, n)) return failDefault(out, -1);

  point m = cross(n, sub(pp, x));
  if (vectorNormalize(&m) == 0.0) return failDefault(out, -2);
  const point w = cross(m, n);  // in-plane direction from x towards p
  const double d = distBetweenPoints2D(&n, &x, &pp);
  if (d < kTiny) return failDefault(out, -2);

  // Both line directions on the counterclockwise side of w.
  point dir[2] = {a.u, b.u};
  double alpha[2];
  for (int k = 0; k < 2; ++k) {
    alpha[k] = angleBetweenUectors2D(&n, &w, &dir[k]);
    if (alpha[k] < 0.0) {
      alpha[k] += kPi;
      dir[k] = neg(dir[k]);
    }
  }
  // The sector bounded by the two directions that holds w.
  if (alpha[0] < alpha[1]) {
    alpha[1] = std::fabs(alpha[1] - kPi);
    dir[1] = neg(dir[1]);
  } else {
    alpha[0] = std::fabs(alpha[0] - kPi);
    dir[0] = neg(dir[0]);
  }
  point bis = add(dir[0], dir[1]);
  if (vectorNormalize(&bis) == 0.0) return failDefault(out, -1);

  const double beta = std::fabs(angleBetweenUectors2D(&n, &w, &bis));
  const double gamma = std::fabs(angleBetweenUectors2D(&n, &bis, &dir[0]));
  const double cg = std::cos(gamma);
  double roots[2];
  int rc = rootQuadratic(cg * cg, -2.0 * d * std::cos(beta), d * d, roots);
  if (rc == -3 || rc == -1) return failDefault(out, -3);
  const double t = sel == 0 ? std::fmin(roots[0], roots[1]) : std::fmax(roots[0], roots[1]);

  const point centre = axpy(x, t, bis);
  circleFromComponents(&centre, &n, t * std::sin(gamma), out);
  return 0;
}

int circleFitInitialize(int fixRadius, int n, int maxIter, double tol, const point* points,
                        fitStru* fit, circle* c) {
  if (n < 3) return -1;
  circle start;
  if (const int rc = circleFromExtremes(n, points, &start)) return rc;
  start.radius = c->radius;
  *c = start;

  int i = 1;
  while (i <= n - 2 && !(distBetweenPoints(&points[i], &points[0]) > kTiny)) ++i;
  if (i > n - 2) return -1;

  // The normal points so that, seen from its tip, the centre lies left of points[0] -> points[i].
  xfrm turn;
  if (xfrmFromOriginPointPoint(&points[0], &points[i], &start.centre, &turn) == 0 &&
      dot(start.normal, row(turn.r, 2)) < 0.0)
    start.normal = neg(start.normal);
  *c = start;

  fitInitialize(kCirclePrm, 2 * n, maxIter, tol, circleEvaluate, nullptr, fit);
  fit->prm[5] = start.radius;
  if (fixRadius != 0) holdParameter(fit, 5);

  FitContext ctx;
  ctx.n = n;
  ctx.pts = points;
  return finishFrameSetup(fit, circleFrame(start, points[0]), ctx, false, kCirclePrmTags,
                          kCircleDevTags);
}

int circleFitImprove(fitStru* fit, circle* c) {
  FitContext ctx;
  if (!readContext(fit, ctx, false)) return FIT_UPDATE_FAILED;
  if (improveUpdate(fit) != 0) return FIT_UPDATE_FAILED;

  const double* prm = fit->prm;
  xfrm frame = circleFrame(*c, ctx.pts[0]);
  moveWorkFrame(frame, kCircleMoves, prm);
  point normal = row(frame.r, 0);
  vectorNormalize(&normal);
  circleFromComponents(&frame.t, &normal, prm[5], c);
  return finishFrameImprove(fit, frame, ctx, 5);
}

void circleFitFree(fitStru* fit) { releaseFit(fit, false); }

}  // extern "C"
