// Compound frame constructions (plane-line-point, six points, three common points) and the
// screw form of a frame.
#include <cmath>

#include "shapes_internal.h"

using namespace qshape;

extern "C" {

// X is the plane normal, Z the normal crossed with the line, and Y the line's direction laid into
// the plane: normal (0,0,1) and a line along (1,0,1) give Z = (0,1,0), Y = (1,0,0). A line
// parallel to the normal returns -1, with rows 0 and 2 already overwritten.
int xfrmFromPlaneLinePoint(const plane* s, const line* l, const point* p, xfrm* x) {
  const plane pl = *s;
  const line ln = *l;
  const point pp = *p;
  const point ax = pl.normal;
  point az = cross(ax, ln.u);
  const double len = vectorNormalize(&az);
  setRow(x->r, 0, ax);
  setRow(x->r, 2, az);
  if (len == 0.0) return -1;
  const point ay = cross(az, ax);
  setRow(x->r, 1, ay);

  // The point goes first to the line's trace direction, then to the plane; the plane comes last so
  // that the origin ends up in it.
  point t = pp;
  const line trace{ln.p, ay};
  pointCpaLine(&trace, &t);
  pointCpaPlane(&pl, &t);
  x->t = t;
  return 0;
}

int xfrmFromSixPoints(const point* p1, const point* p2, const point* p3, const point* p4,
                      const point* p5, const point* p6, xfrm* x) {
  plane pl;
  if (planeFromPoints(p1, p2, p3, &pl) < 0) return -1;
  line ln;
  if (lineFromPoints(p4, p5, &ln) < 0) return -2;
  if (xfrmFromPlaneLinePoint(&pl, &ln, p6, x) != 0) return -3;
  return 0;
}

int xfrmFromThreeCommonPoints(int scaleMode, const point* a1, const point* a2, const point* a3,
                              const point* b1, const point* b2, const point* b3, xfrm* x,
                              double* scale) {
  const point pa[3] = {*a1, *a2, *a3};
  point pb[3] = {*b1, *b2, *b3};
  int rc = xfrmFromOriginPointPoint(&pa[0], &pa[1], &pa[2], x);
  if (rc != 0) return rc;

  xfrm f;
  double s = 1.0;
  if (scaleMode != 0) {
    // The b triangle must be a triangle before its sides can give a ratio.
    if ((rc = xfrmFromOriginPointPoint(&pb[0], &pb[1], &pb[2], &f)) != 0) return rc;
    // The mean ratio of a's sides to b's: sides 3, 4, 5 against 6, 8, 10 give 0.5. Mode 1 then
    // reports 2, other nonzero modes 0.5.
    s = (distBetweenPoints(&pa[0], &pa[1]) / distBetweenPoints(&pb[0], &pb[1]) +
         distBetweenPoints(&pa[1], &pa[2]) / distBetweenPoints(&pb[1], &pb[2]) +
         distBetweenPoints(&pa[0], &pa[2]) / distBetweenPoints(&pb[0], &pb[2])) /
        3.0;
    for (point& q : pb) q = qshape::scale(s, q);
  }
  // In the scaled modes this replaces the frame formed above, since scaling about the world origin
  // has moved b's points.
  if ((rc = xfrmFromOriginPointPoint(&pb[0], &pb[1], &pb[2], &f)) != 0) return rc;
  xfrmInvert(&f);
  xfrmTimesEquals(0, &f, x);

  if (scaleMode == 0) {
    *scale = 1.0;
  } else if (scaleMode == 1) {
    *scale = 1.0 / s;
    // The translation was found with b brought to a's size; dividing by s restates it at b's own
    // size.
    x->t = qshape::scale(1.0 / s, x->t);
  } else {
    *scale = s;
  }
  return 0;
}

void xfrmFromScrew(double angle, double distance, const line* axis, xfrm* x) {
  const line ax = *axis;
  const struct trig t = trig(angle);
  xfrmInitialize(x);
  for (int i = 0; i < 3; ++i) {
    point r = row(x->r, i);
    vectorRotate(t, &ax.u, &r);
    setRow(x->r, i, r);
  }
  // The translation is where the origin lands: for an axis through (1,0,0) along z, half a turn
  // and a slide of 3 take it to (2,0,3).
  point o{0.0, 0.0, 0.0};
  pointRotate(t, &ax.p, &ax.u, &o);
  pointTranslate(distance, &ax.u, &o);
  x->t = o;
}

int xfrmToScrew(const xfrm* x, double* angle, double* distance, line* axis) {
  const xfrm f = *x;
  point u;
  if (rmatToScrew(&f.r, angle, &u) != 0) {
    // No turn axis: a pure slide along the origin's direction.
    axis->p = point{0.0, 0.0, 0.0};
    u = f.t;
    *distance = vectorNormalize(&u);
    if (*distance == 0.0) {
      axis->u = point{0.0, 0.0, 0.0};
      // Neither a turn nor a slide: the axis direction is left zero.
      return -1;
    }
    axis->u = u;
    return 0;
  }
  axis->u = u;
  const double d = dot(u, f.t);
  *distance = d;
  // What remains of the translation across the axis comes from the turn alone; if it is zero, the
  // axis passes through the origin.
  point v = axpy(f.t, -d, u);
  const double len = vectorNormalize(&v);
  if (len == 0.0) {
    axis->p = point{0.0, 0.0, 0.0};
    return 0;
  }
  // The origin, its image and the axis point form an isosceles triangle with base len and apex
  // angle *angle. half is its base angle and h its equal side: a 90 degree turn gives 45 degrees
  // and h = 0.707 len.
  const double half = (kPi - *angle) / 2.0;
  const double h = len * std::sin(half) / std::sin(*angle);
  point p = qshape::scale(h, v);
  vectorRotate(trig(half), &u, &p);
  axis->p = p;
  return 0;
}

}  // extern "C"
