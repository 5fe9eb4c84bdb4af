// Transforms: algebra, application to points, moves, axis exchange, basic constructions.
#include <cmath>

#include "geom_internal.h"

using namespace qshape;

extern "C" {

// Builds, combines and moves frames whose rotation rows are the frame's axes and whose t is its
// origin, both in parent coordinates. pointResolve defines the mapping: flag 1 takes frame
// coordinates to the parent, flag 0 goes back, and inversion and multiplication follow from it. In
// slides and spins, flag 1 means the parent's axes and other values the frame's own. Axes are
// numbered from 1, and a negative number reverses a slide or spin. The constructions at the end
// set the origin and derive the rows from directions or points.
void xfrmInitialize(xfrm* x) {
  rmatInitialize(&x->r);
  x->t = point{0.0, 0.0, 0.0};
}

void xfrmCopy(const xfrm* src, xfrm* dst) { *dst = *src; }

void xfrmFromParameters(const double p[6], xfrm* x) {
  x->t = point{p[0], p[1], p[2]};
  rmatFromParameters(p + 3, &x->r);
}

void xfrmToParameters(const xfrm* x, double p[6]) {
  double r[3];
  rmatToParameters(&x->r, r);
  p[0] = x->t.x;
  p[1] = x->t.y;
  p[2] = x->t.z;
  p[3] = r[0];
  p[4] = r[1];
  p[5] = r[2];
}

void xfrmInvert(xfrm* x) {
  point t = x->t;
  // The inverse origin is the old one, negated and seen along the frame's axes, so it must be
  // resolved before the rotation is inverted.
  vectorResolve(0, &x->r, &t);
  x->t = neg(t);
  rmatInvert(&x->r);
}

// The product applies b first and then a, so its origin is b's origin carried through a.
void xfrmMultiply(const xfrm* a, const xfrm* b, xfrm* c) {
  // Formed in a temporary so that c may be a or b.
  xfrm o;
  rmatMultiply(&a->r, &b->r, &o.r);
  point t = b->t;
  vectorResolve(1, &a->r, &t);
  o.t = add(t, a->t);
  *c = o;
}

// Order 1 puts a on the left, as a move in the parent; any other order puts it on the right, as a
// move in b's own axes.
void xfrmTimesEquals(int order, const xfrm* a, xfrm* b) {
  xfrm o;
  if (order == 1) {
    xfrmMultiply(a, b, &o);
  } else {
    xfrmMultiply(b, a, &o);
  }
  *b = o;
}

void pointResolve(int flag, const xfrm* x, point* p) {
  if (flag == 1) {
    point v = *p;
    vectorResolve(1, &x->r, &v);
    *p = add(v, x->t);
  } else {
    point v = sub(*p, x->t);
    vectorResolve(0, &x->r, &v);
    *p = v;
  }
}

// Flag 0 re-expresses x, given in the same parent as a, relative to a; flag 1 undoes that. Other
// flags leave x unchanged.
void xfrmResolve(int flag, const xfrm* a, xfrm* x) {
  if (flag == 0) {
    const xfrm frame = *a;  // a may be x itself
    for (int i = 0; i < 3; ++i) {
      point r = row(x->r, i);
      vectorResolve(0, &frame.r, &r);
      setRow(x->r, i, r);
    }
    pointResolve(0, &frame, &x->t);
  } else if (flag == 1) {
    xfrmTimesEquals(1, a, x);
  }
}

void xfrmSlide(int flag, int axis, double d, xfrm* x) {
  long long ax = axis;
  if (ax < 0) {
    ax = -ax;
    d = -d;
  }
  if (ax < 1 || ax > 3) return;  // no such axis: the frame stays as it was
  int k = static_cast<int>(ax) - 1;
  if (flag == 1) {
    set(x->t, k, get(x->t, k) + d);
  } else {
    x->t = axpy(x->t, d, row(x->r, k));
  }
}

void xfrmSpin(int flag, int axis, struct trig t, xfrm* x) {
  long long ax = axis;
  if (ax < 0) {
    ax = -ax;
    t = trig(-t.angle);
  }
  if (flag == 1) {
    // The number wraps instead of being rejected as in xfrmSlide: 0 and 3 both mean Z, and 4 means
    // X.
    int a = static_cast<int>(ax % 3 == 0 ? 3 : ax % 3);
    for (int i = 0; i < 3; ++i) {
      point r = row(x->r, i);
      vectorSpin1(a, t, &r);
      setRow(x->r, i, r);
    }
    // The turn is about the parent's origin, so the frame's origin swings round with it; a spin
    // about an own axis leaves t alone.
    vectorSpin1(a, t, &x->t);
  } else {
    int i = static_cast<int>(ax % 3);
    int j = static_cast<int>((ax + 1) % 3);
    for (int k = 0; k < 3; ++k) {
      // The old entry of row i is kept because row j still needs it after row i is overwritten.
      double a = x->r.m[i][k];
      x->r.m[i][k] = t.cos * a + t.sin * x->r.m[j][k];
      x->r.m[j][k] = -t.sin * a + t.cos * x->r.m[j][k];
    }
  }
}

// Old X becomes axis |a| and old Y axis |b|, each with the sign of its number; the origin stays.
void xfrmSwapAxes(int a, int b, xfrm* x) {
  long long ia = absAxis(a), ib = absAxis(b);
  // Two different axis numbers of 1 to 3 are needed; otherwise the frame stays as it was.
  if (ia < 1 || ia > 3 || ib < 1 || ib > 3 || ia == ib) return;
  double sa = a < 0 ? -1.0 : 1.0;
  double sb = b < 0 ? -1.0 : 1.0;
  int i = static_cast<int>(ia) - 1;
  int j = static_cast<int>(ib) - 1;
  int k = 3 - i - j;
  // The sign of old Z keeps the handedness. With a = 2 and b = 1 the new rows are Y, X and -Z,
  // since Y x X = -Z.
  double sc = (j == (i + 1) % 3) ? sa * sb : -sa * sb;
  rmat o;
  setRow(o, i, scale(sa, row(x->r, 0)));
  setRow(o, j, scale(sb, row(x->r, 1)));
  setRow(o, k, scale(sc, row(x->r, 2)));
  x->r = o;
}

// Mirrors the frame in the parent plane normal to the axis, which flips its handedness; the sign
// of axis has no effect.
void xfrmReflect(int axis, xfrm* x) {
  long long ax = absAxis(axis);
  if (ax < 1 || ax > 3) return;  // no such axis: the frame stays as it was
  int k = static_cast<int>(ax) - 1;
  for (int i = 0; i < 3; ++i) x->r.m[i][k] = -x->r.m[i][k];
  set(x->t, k, -get(x->t, k));
}

void xfrmFromOriginUector(int* axisIndex, const point* o, const uector* u, xfrm* x) {
  const point origin = *o;
  rmatFromUector(axisIndex, u, &x->r);
  x->t = origin;
}

int xfrmFromOriginUectorUector(const point* o, const uector* a, const vector* b, xfrm* x) {
  const point origin = *o;
  const point da = *a, db = *b;
  x->t = origin;
  return rmatFromUectorUector(&da, &db, &x->r);
}

int xfrmFromOriginUectorPoint(const point* o, const uector* u, const point* p, xfrm* x) {
  const point origin = *o;
  point b = sub(*p, origin);
  const point du = *u;
  return xfrmFromOriginUectorUector(&origin, &du, &b, x);
}

// X points at p1 and Y lies in the plane on p2's side. Returns -1 or -2 when p1 or p2 falls on the
// origin and -3 when the three are in line, with x then partly written.
int xfrmFromOriginPointPoint(const point* o, const point* p1, const point* p2, xfrm* x) {
  const point origin = *o, q1 = *p1, q2 = *p2;
  x->t = origin;
  point ax = sub(q1, origin);
  if (vectorNormalize(&ax) == 0.0) return -1;
  setRow(x->r, 0, ax);
  point ay = sub(q2, origin);
  if (vectorNormalize(&ay) == 0.0) return -2;
  setRow(x->r, 1, ay);
  point az = cross(ax, ay);
  if (vectorNormalize(&az) == 0.0) return -3;
  setRow(x->r, 2, az);
  // Replaces the raw direction to p2 by one square to X: with o at zero, p1 (2, 0, 0) and p2 (3,
  // 4, 0), row 1 goes from (0.6, 0.8, 0) to (0, 1, 0).
  setRow(x->r, 1, cross(az, ax));
  return 0;
}

int xfrmFromOriginPointUector(const point* o, const point* p, const uector* u, xfrm* x) {
  const point origin = *o, q = *p, dir = *u;
  x->t = origin;
  point ax = sub(q, origin);
  if (vectorNormalize(&ax) == 0.0) return -1;
  setRow(x->r, 0, ax);
  // Only the part of u across X matters, so u need not be square to it; a u parallel to X leaves
  // no Z and gives -2.
  point az = cross(ax, dir);
  if (vectorNormalize(&az) == 0.0) return -2;
  setRow(x->r, 2, az);
  setRow(x->r, 1, cross(az, ax));
  return 0;
}

}  // extern "C"
