// Vectors, uectors, lengths and distances.
#include <cmath>

#include "geom_internal.h"

using namespace qshape;

extern "C" {

// Does the vector arithmetic behind the fits: products, lengths, projections, turns and point
// distances. Many functions overwrite their vector argument, so a caller that still needs it must
// copy it first. vectorNormalize signals failure by returning 0.0 and clearing a vector shorter
// than kTiny, which vectorBetween reports as -1. Directions passed as uectors must already have
// unit length, as the projections do not divide by it. The _ref forms store the same result
// through out unless out is null.
void vectorCross(const vector* a, const vector* b, vector* out) {
  // Formed in a temporary so that out may be a or b.
  *out = cross(*a, *b);
}

double vectorTriple(const vector* a, const vector* b, const vector* c) {
  return dot(cross(*a, *b), *c);
}
void vectorTriple_ref(const vector* a, const vector* b, const vector* c, double* out) {
  double v = vectorTriple(a, b, c);
  if (out) *out = v;
}

double lengthOfVector(const vector* v) {
  double s = v->x * v->x + v->y * v->y + v->z * v->z;
  // A NaN sum fails this test too, so it gives length 0 and vectorNormalize then clears the
  // vector.
  return s > 0.0 ? std::sqrt(s) : 0.0;
}
void lengthOfVector_ref(const vector* v, double* out) {
  double r = lengthOfVector(v);
  if (out) *out = r;
}

double vectorNormalize(vector* v) {
  double len = lengthOfVector(v);
  if (len >= kTiny) {
    v->x /= len;
    v->y /= len;
    v->z /= len;
    return len;
  }
  *v = point{0.0, 0.0, 0.0};
  return 0.0;
}
void vectorNormalize_ref(vector* v, double* out) {
  double r = vectorNormalize(v);
  if (out) *out = r;
}

int vectorIsTiny(const vector* v) {
  if (std::fabs(v->x) > kTiny) return 0;
  if (std::fabs(v->y) > kTiny) return 0;
  if (std::fabs(v->z) > kTiny) return 0;
  return 1;
}

// Index 0 to 2 of the component smallest in size, the lower index on a tie: (3, -1, 2) gives 1.
int vectorMinorIndex(const vector* v) {
  int k = 0;
  if (std::fabs(v->x) > std::fabs(v->y)) k = 1;
  if (std::fabs(get(*v, k)) > std::fabs(v->z)) k = 2;
  return k;
}

int vectorBetween(const uector* a, uector* b) {
  *b = add(*a, *b);
  return vectorNormalize(b) == 0.0 ? -1 : 0;
}

double vectorProjectOntoUector(const uector* u, vector* v) {
  double d = dot(*u, *v);
  *v = scale(d, *u);
  return d;
}
void vectorProjectOntoUector_ref(const uector* u, vector* v, double* out) {
  double r = vectorProjectOntoUector(u, v);
  if (out) *out = r;
}

double vectorProjectUector(const uector* u, vector* v, vector* across) {
  // Both inputs are copied first because across is written before v and may share storage with
  // either.
  const point uu = *u;
  const point vv = *v;
  double d = dot(uu, vv);
  *across = axpy(vv, -d, uu);
  *v = scale(d, uu);
  return d;
}
void vectorProjectUector_ref(const uector* u, vector* v, vector* across, double* out) {
  double r = vectorProjectUector(u, v, across);
  if (out) *out = r;
}

double vectorProjectAcrossUector(const uector* u, vector* v) {
  double d = dot(*u, *v);
  *v = axpy(*v, -d, *u);
  return d;
}
void vectorProjectAcrossUector_ref(const uector* u, vector* v, double* out) {
  double r = vectorProjectAcrossUector(u, v);
  if (out) *out = r;
}

// Only the part across the axis turns, towards axis x across. A quarter turn of (1, 0, 5) about Z
// keeps (0, 0, 5) and takes (1, 0, 0) to (0, 1, 0), giving (0, 1, 5).
void vectorRotate(struct trig t, const uector* axis, vector* v) {
  const point ax = *axis;
  point along = *v;
  point across;
  vectorProjectUector(&ax, &along, &across);
  point w = cross(ax, across);
  *v = add(along, add(scale(t.cos, across), scale(t.sin, w)));
}

void vectorSpin1(int axis, struct trig t, vector* v) {
  long long a = axis;
  if (a < 0) {
    a = -a;
    t = trig(-t.angle);
  }
  // Axis 1 to 3 modulo 3 is the zero-based index of the next axis, so axis 3 turns x towards y and
  // axis 1 turns y towards z.
  int i = static_cast<int>(a % 3);
  int j = static_cast<int>((a + 1) % 3);
  double vi = get(*v, i);
  double vj = get(*v, j);
  set(*v, i, t.cos * vi - t.sin * vj);
  set(*v, j, t.sin * vi + t.cos * vj);
}

double lengthOfVector1D(const uector* u, vector* v) { return vectorProjectOntoUector(u, v); }
void lengthOfVector1D_ref(const uector* u, vector* v, double* out) {
  double r = lengthOfVector1D(u, v);
  if (out) *out = r;
}

// Leaves in v its part across u, whereas lengthOfVector1D leaves the part along u.
double lengthOfVector2D(const uector* u, vector* v) {
  vectorProjectAcrossUector(u, v);
  return lengthOfVector(v);
}
void lengthOfVector2D_ref(const uector* u, vector* v, double* out) {
  double r = lengthOfVector2D(u, v);
  if (out) *out = r;
}

double distBetweenPoints(const point* a, const point* b) {
  point d = sub(*b, *a);
  return lengthOfVector(&d);
}
void distBetweenPoints_ref(const point* a, const point* b, double* out) {
  double r = distBetweenPoints(a, b);
  if (out) *out = r;
}

// Signed: positive when b lies ahead of a along u.
double distBetweenPoints1D(const uector* u, const point* a, const point* b) {
  return dot(*u, sub(*b, *a));
}
void distBetweenPoints1D_ref(const uector* u, const point* a, const point* b, double* out) {
  double r = distBetweenPoints1D(u, a, b);
  if (out) *out = r;
}

double distBetweenPoints2D(const uector* u, const point* a, const point* b) {
  point d = sub(*b, *a);
  return lengthOfVector2D(u, &d);
}
void distBetweenPoints2D_ref(const uector* u, const point* a, const point* b, double* out) {
  double r = distBetweenPoints2D(u, a, b);
  if (out) *out = r;
}

}  // extern "C"
