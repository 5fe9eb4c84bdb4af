// Rotation matrices: parameters, screw form, frames from directions, products, resolving.
#include <algorithm>
#include <cmath>

#include "geom_internal.h"

using namespace qshape;

extern "C" {

// Builds, converts, combines and applies 3x3 rotations whose rows are the axes of the turned
// frame, written in parent coordinates. This row convention links all the functions: the parameter
// and screw forms produce such rows, the direction-based builders set them one by one, and
// vectorResolve reads them to go either way between frame and parent. Most of the algebra relies
// on the rows being orthonormal, which rmatNormalize restores.
void rmatInitialize(rmat* r) {
  *r = rmat{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
}

void rmatCopy(const rmat* src, rmat* dst) { *dst = *src; }

// The turns p[0], p[1], p[2] are about X, Y and Z. With p = (0, 0, pi/2), row 0 becomes (0, 1, 0)
// and row 1 (-1, 0, 0): the X axis has turned onto Y.
void rmatFromParameters(const double p[3], rmat* r) {
  double cx = std::cos(p[0]), sx = std::sin(p[0]);
  double cy = std::cos(p[1]), sy = std::sin(p[1]);
  double cz = std::cos(p[2]), sz = std::sin(p[2]);
  rmat o;
  o.m[0][0] = cz * cy;
  o.m[0][1] = sz * cy;
  o.m[0][2] = -sy;
  o.m[1][0] = cz * sy * sx - sz * cx;
  o.m[1][1] = sz * sy * sx + cz * cx;
  o.m[1][2] = cy * sx;
  o.m[2][0] = cz * sy * cx + sz * sx;
  o.m[2][1] = sz * sy * cx - cz * sx;
  o.m[2][2] = cy * cx;
  *r = o;
}

void rmatToParameters(const rmat* r, double p[3]) {
  const auto& m = r->m;
  double rz, sz, cz;
  // At this pole m[0][0] and m[0][1] vanish and only a combination of the X and Z turns can be
  // recovered. Z is set to 0 and X takes it all: (0.5, pi/2, 0.2) comes back as (0.3, pi/2, 0).
  if (std::fabs(m[0][2]) == 1.0) {
    rz = 0.0;
    sz = 0.0;
    cz = 1.0;
  } else {
    rz = std::atan2(m[0][1], m[0][0]);
    sz = std::sin(rz);
    cz = std::cos(rz);
  }
  // The second argument is the length of (m[0][0], m[0][1]), not negative, so the Y angle stays
  // within -pi/2..pi/2.
  double ry = std::atan2(-m[0][2], cz * m[0][0] + sz * m[0][1]);
  // Undoing the Z turn leaves the plain sine and cosine of the X angle, with no division by the
  // cosine of Y.
  double rx = std::atan2(sz * m[2][0] - cz * m[2][1], cz * m[1][1] - sz * m[1][0]);
  p[0] = rx;
  p[1] = ry;
  p[2] = rz;
}

// The axis must have unit length, or the rows will not be orthonormal.
void rmatFromScrew(double angle, const uector* axis, rmat* r) {
  double c = std::cos(angle), s = std::sin(angle), k = 1.0 - c;
  double ux = axis->x, uy = axis->y, uz = axis->z;
  rmat o;
  o.m[0][0] = ux * ux * k + c;
  o.m[0][1] = ux * uy * k + uz * s;
  o.m[0][2] = ux * uz * k - uy * s;
  o.m[1][0] = ux * uy * k - uz * s;
  o.m[1][1] = uy * uy * k + c;
  o.m[1][2] = uy * uz * k + ux * s;
  o.m[2][0] = ux * uz * k + uy * s;
  o.m[2][1] = uy * uz * k - ux * s;
  o.m[2][2] = uz * uz * k + c;
  *r = o;
}

int rmatToScrew(const rmat* r, double* angle, uector* axis) {
  const auto& m = r->m;
  // The trace of a rotation is 1 + 2 cos(angle). Rounding can push c past 1 or -1, where acos
  // would give NaN, hence the cases below.
  double c = (m[0][0] + m[1][1] + m[2][2] - 1.0) / 2.0;
  double a;
  if (c >= 1.0) {
    a = 0.0;
  } else if (c <= -1.0) {
    a = kPi;
  } else {
    a = std::acos(c);
  }
  // These differences equal 2 sin(angle) times the axis. A symmetric matrix makes them zero and
  // leaves no axis to read, so the call returns -1.
  point u{m[1][2] - m[2][1], m[2][0] - m[0][2], m[0][1] - m[1][0]};
  if (vectorNormalize(&u) == 0.0) {
    *angle = 0.0;
    *axis = point{0.0, 0.0, 0.0};
    return -1;
  }
  *angle = a;
  *axis = u;
  return 0;
}

void rmatFromUector(int* axisIndex, const uector* u, rmat* r) {
  int idx = *axisIndex;
  // The value 3 asks for a reference axis to be picked; the pick is written back so a later call
  // can reuse it.
  if (idx == 3) {
    idx = vectorMinorIndex(u);
  } else if (idx < 0 || idx > 3) {
    return;  // no such reference axis: the record stays as it was
  }
  *axisIndex = idx;
  point e{0.0, 0.0, 0.0};
  set(e, idx, 1.0);
  point r0 = *u;
  // With u = (0, 0, 1) and index 0, row 2 is (0, 1, 0) and row 1 is (1, 0, 0), a right-handed set.
  // A u parallel to the reference axis would make this product zero.
  point r2 = cross(r0, e);
  vectorNormalize(&r2);
  point r1 = cross(r2, r0);
  setRow(*r, 0, r0);
  setRow(*r, 1, r1);
  setRow(*r, 2, r2);
}

// Row 0 is a itself, and b only chooses the side of row 1: a = (1, 0, 0) with b = (1, 1, 0) gives
// row 1 = (0, 1, 0). For parallel inputs the result is -1 and row 1 holds b unchanged.
int rmatFromUectorUector(const uector* a, const vector* b, rmat* r) {
  point r0 = *a;
  point r1 = *b;
  point r2 = cross(r0, r1);
  double len = vectorNormalize(&r2);
  setRow(*r, 0, r0);
  setRow(*r, 1, r1);
  setRow(*r, 2, r2);
  if (len == 0.0) return -1;
  setRow(*r, 1, cross(r2, r0));
  return 0;
}

// Row 0 keeps its direction, row 1 is bent square to it, and the old row 2 is discarded for their
// cross product, so the result is right-handed. Rows are written as they are formed, so a negative
// return leaves the matrix partly changed.
int rmatNormalize(rmat* r) {
  point r0 = row(*r, 0);
  double l0 = vectorNormalize(&r0);
  setRow(*r, 0, r0);
  if (l0 == 0.0) return -1;
  point r1 = row(*r, 1);
  double l1 = vectorNormalize(&r1);
  setRow(*r, 1, r1);
  if (l1 == 0.0) return -2;
  point r2 = cross(r0, r1);
  double l2 = vectorNormalize(&r2);
  setRow(*r, 2, r2);
  if (l2 == 0.0) return -3;
  setRow(*r, 1, cross(r2, r0));
  return 0;
}

// Transposing gives the inverse only while the rows are orthonormal.
void rmatInvert(rmat* r) {
  std::swap(r->m[0][1], r->m[1][0]);
  std::swap(r->m[0][2], r->m[2][0]);
  std::swap(r->m[1][2], r->m[2][1]);
}

void rmatMultiply(const rmat* a, const rmat* b, rmat* out) {
  // out = b . a, formed in a temporary so that out may be a or b.
  rmat o;
  // Each row of b is taken as weights on the rows of a: axes given in a's frame come out in a's
  // parent.
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i)
      o.m[j][i] = b->m[j][0] * a->m[0][i] + b->m[j][1] * a->m[1][i] + b->m[j][2] * a->m[2][i];
  *out = o;
}

void rmatTimesEquals(int order, const rmat* a, rmat* b) {
  rmat o;
  if (order == 1) {
    rmatMultiply(b, a, &o);  // a . b
  } else {
    rmatMultiply(a, b, &o);  // b . a
  }
  *b = o;
}

// Flag 1 goes from frame to parent, any other value from parent to frame. With rows (0, 1, 0),
// (-1, 0, 0), (0, 0, 1), the vector (1, 0, 0) becomes (0, 1, 0) with flag 1 and (0, -1, 0) with
// flag 0.
void vectorResolve(int flag, const rmat* r, vector* v) {
  const point in = *v;
  if (flag == 1) {
    *v = add(add(scale(in.x, row(*r, 0)), scale(in.y, row(*r, 1))), scale(in.z, row(*r, 2)));
  } else {
    *v = point{dot(row(*r, 0), in), dot(row(*r, 1), in), dot(row(*r, 2), in)};
  }
}

double angleFromRmat(const rmat* r) {
  double c = (r->m[0][0] + r->m[1][1] + r->m[2][2] - 1.0) * 0.5;
  // Rounding can put the trace just beyond its limits; keep the cosine in range.
  c = std::clamp(c, -1.0, 1.0);
  return std::fabs(std::acos(c));
}
void angleFromRmat_ref(const rmat* r, double* out) {
  double v = angleFromRmat(r);
  if (out) *out = v;
}

}  // extern "C"
