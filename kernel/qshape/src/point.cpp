// Point moves, coordinate conversions, closest points and point-set reductions.
#include <cmath>

#include "geom_internal.h"

using namespace qshape;

extern "C" {

// Moves and converts points in place, finds closest points on simple shapes, and reduces point
// sets to a centroid or three spread-out points. The larger constructions rest on the smaller
// ones: rotation uses the foot on a line, the circle uses the foot on its plane, and the tube uses
// the closest points of two lines, which in turn cut a line with a plane. Directions must have
// unit length, since projections divide by no length. Negative returns mark degenerate input.
void pointTranslate(double d, const uector* u, point* p) { *p = axpy(*p, d, *u); }

// Moves b to the midpoint: with a at 0 and b at 10, b gets 10 + 0.5 * (0 - 10) = 5.
void pointBetween(const point* a, point* b) { *b = add(*b, scale(0.5, sub(*a, *b))); }

void pointRotate(struct trig t, const point* c, const uector* u, point* p) {
  const line axis{*c, *u};
  point q = *p;
  // Only the part w across the axis turns; the foot q stays. With w along X and the axis along Z,
  // a quarter turn gives Z x X, that is Y.
  pointCpaLine(&axis, &q);
  point w = sub(*p, q);
  *p = add(q, add(scale(t.cos, w), scale(t.sin, cross(axis.u, w))));
}

// The angle is in radians and z is kept. Points on the Z axis have no angle: they get radius and
// angle 0 and return -2, or -1 at the origin.
int pointCartToPolar(point* p) {
  if (std::fabs(p->x) < kTiny && std::fabs(p->y) < kTiny) {
    if (std::fabs(p->z) >= kTiny) {
      *p = point{0.0, 0.0, p->z};
      return -2;
    }
    *p = point{0.0, 0.0, 0.0};
    return -1;
  }
  double r = std::sqrt(p->x * p->x + p->y * p->y);
  double a = std::atan2(p->y, p->x);
  p->x = r;
  p->y = a;
  return 0;
}

void pointPolarToCart(point* p) {
  double r = p->x, a = p->y;
  p->x = r * std::cos(a);
  p->y = r * std::sin(a);
}

// Stores range, azimuth and zenith in x, y and z. On the Z axis the azimuth is set to 0 and the
// code tells the side: -2 above, -3 below, -1 at the origin.
int pointCartToSphere(point* p) {
  if (std::fabs(p->x) < kTiny && std::fabs(p->y) < kTiny) {
    if (std::fabs(p->z) < kTiny) {
      *p = point{0.0, 0.0, 0.0};
      return -1;
    }
    if (p->z > 0.0) {
      *p = point{p->z, 0.0, 0.0};
      return -2;
    }
    *p = point{-p->z, 0.0, -kPi};
    return -3;
  }
  double range = lengthOfVector(p);
  double zenith = std::acos(p->z / range);
  double azimuth = std::atan2(p->y, p->x);
  *p = point{range, azimuth, zenith};
  return 0;
}

void pointSphereToCart(point* p) {
  double range = p->x, az = p->y, zen = p->z;
  double s = std::sin(zen);
  *p = point{range * std::cos(az) * s, range * std::sin(az) * s, range * std::cos(zen)};
}

void pointCpaLine(const line* l, point* p) {
  *p = axpy(l->p, dot(sub(*p, l->p), l->u), l->u);
}

void pointCpaPlane(const plane* s, point* p) {
  *p = axpy(*p, -dot(sub(*p, s->p), s->normal), s->normal);
}

int pointCpaCircle(const circle* c, point* p) {
  // Tested first, so a circle shrunk to a point succeeds even for p on its axis.
  if (c->radius < kTiny) {
    *p = c->centre;
    return 0;
  }
  const plane pl{c->centre, c->normal};
  point q = *p;
  pointCpaPlane(&pl, &q);
  point v = sub(q, c->centre);
  double len = lengthOfVector(&v);
  // Above the centre all points of the circle are equally near; p stays as it was.
  if (len < kTiny) return -1;
  *p = axpy(c->centre, c->radius / len, v);
  return 0;
}

int pointCpaSphere(const sphere* s, point* p) {
  // Scales the offset from the centre to the radius: length 4 and radius 10 give the factor 2.5,
  // so inner points move outwards.
  point v = sub(*p, s->centre);
  double len = lengthOfVector(&v);
  if (len < kTiny) return -1;  // p at the centre: no nearest point; p stays as it was
  *p = axpy(s->centre, s->radius / len, v);
  return 0;
}

int pointCpaLineAndPlane(const line* l, const plane* s, point* out) {
  // q is the progress along the normal per unit of line, so a gap of 6 with q = 0.5 needs 12 along
  // the line.
  double q = dot(l->u, s->normal);
  double d = distBetweenPoints1D(&s->normal, &l->p, &s->p);
  if (std::fabs(q) < kTiny) return -1;  // parallel: out stays as it was
  *out = axpy(l->p, d / q, l->u);
  return 0;
}

// The result lies on line a, so the order of the arguments matters. Parallel lines give a's own
// point and -1.
int pointCpaTwoLines(const line* a, const line* b, point* out) {
  const line la = *a, lb = *b;
  point m = cross(la.u, lb.u);
  if (lengthOfVector(&m) < kTiny) {
    *out = la.p;
    return -1;
  }
  // This plane holds b and the common perpendicular; line a pierces it at the point nearest b.
  plane s{lb.p, cross(lb.u, m)};
  vectorNormalize(&s.normal);
  if (pointCpaLineAndPlane(&la, &s, out) != 0) {
    // Nearly parallel beyond what the plane intersection can resolve.
    *out = la.p;
    return -1;
  }
  return 0;
}

// Returns 2 with the piercing points in order along the line, 1 with the nearest tube point in
// both entries, or -1 for a parallel line, leaving out untouched.
int pointCpaLineAndTube(const line* l, const tube* c, point out[2]) {
  const line ln = *l;
  const tube cyl = *c;
  point m = cross(cyl.axis, ln.u);
  if (vectorNormalize(&m) == 0.0) return -1;
  double d = dot(m, sub(ln.p, cyl.p));
  // Turns m to point from the tube axis towards the line, as the miss case below needs.
  if (d < 0.0) {
    d = -d;
    m = neg(m);
  }
  const line axisLine{cyl.p, cyl.axis};
  if (cyl.radius - kTiny >= d) {
    double h = std::sqrt(std::fabs(cyl.radius * cyl.radius - d * d));
    double phi = angleBetweenUectors(&cyl.axis, &ln.u);
    if (phi > kPi / 2.0) phi = kPi - phi;
    // Stretches the half chord of the cross-section to the slanted line: radius 5 and d = 3 give
    // 4, and at 30 degrees to the axis 8.
    h /= std::sin(phi);
    point f;
    pointCpaTwoLines(&ln, &axisLine, &f);
    out[1] = axpy(f, h, ln.u);
    out[0] = axpy(f, -h, ln.u);
    return 2;
  }
  point g;
  // The axis comes first here, so g lies on the axis and one radius along m reaches the surface.
  pointCpaTwoLines(&axisLine, &ln, &g);
  out[0] = axpy(g, cyl.radius, m);
  out[1] = out[0];
  return 1;
}

void pointCentroid(unsigned int n, const point* pts, point* c) {
  if (n == 0) {
    *c = point{0.0, 0.0, 0.0};
    return;
  }
  // The stride of 3 relies on a point being three adjacent doubles.
  const double* base = &pts[0].x;
  point r;
  r.x = statMean(0, n, 3, base);
  r.y = statMean(0, n, 3, base + 1);
  r.z = statMean(0, n, 3, base + 2);
  *c = r;
}

// Picks the point farthest from the centroid, the one farthest from that, and the one farthest
// from the line through both; ties go to the lower index. Coincident points return -1, collinear
// ones -2, and two distinct points -4 with the first two indices set.
int pointExtremes(unsigned int n, const point* pts, point* centroid, int idx[3]) {
  if (n < 2) return -3;
  point c;
  pointCentroid(n, pts, &c);
  *centroid = c;

  // distBetweenPoints and distBetweenPoints2D inline (same arithmetic).
  double best = 0.0;
  for (unsigned int i = 0; i < n; ++i) {
    double d = distance(c, pts[i]);
    if (d > best) {
      best = d;
      idx[0] = static_cast<int>(i);
    }
  }
  if (best < kTiny) return -1;

  const point p0 = pts[idx[0]];
  best = 0.0;
  for (unsigned int i = 0; i < n; ++i) {
    double d = distance(p0, pts[i]);
    if (d > best) {
      best = d;
      idx[1] = static_cast<int>(i);
    }
  }
  if (n < 3) return -4;

  point u = sub(pts[idx[1]], p0);
  vectorNormalize(&u);
  best = 0.0;
  for (unsigned int i = 0; i < n; ++i) {
    const point v = sub(pts[i], p0);
    double d = lengthOf(axpy(v, -dot(u, v), u));
    if (d > best) {
      best = d;
      idx[2] = static_cast<int>(i);
    }
  }
  return best < kTiny ? -2 : 0;
}

}  // extern "C"
