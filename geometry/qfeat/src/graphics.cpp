// Graphics data of features: the graphics local frame and sizes behind the shape, filled from
// the feature's points or from the process-wide default sizes.
#include <cmath>

#include "geom.h"

using namespace qfeat;

namespace {

// Rebuilds the local frame and the display sizes that sit behind a shape in its packed data.
// setGraphicsData picks a routine by type number; the routine builds the frame from the point at
// offset 0 and the axis at offset 24, then measures sizes by projecting the caller's points, or
// fills zero sizes from the shared defaults when there are none. Other types with a frame only
// have it initialised while it is all zero. The frame takes 96 bytes and the measured sizes follow
// it. At version 0 the data is left alone.
struct Defaults {
  // In radians; this is pi/4, whose tangent is 1 within rounding.
  double coneAngle = 0.7853981633974483;
  double coneTopRadius = 0.0;
  double coneBaseRadius = 0.2;
  double ellipsoidHeight = 0.2;
  double ellipsoidMajor = 0.2;
  double ellipsoidMinor = 0.2;
  double hyperboloidHeight = 0.2;
  double hyperboloidTransverse = 0.2;
  double hyperboloidConjugate = 0.2;
  double lineLength = 0.2;
  double paraboloidHeight = 0.2;
  double paraboloidFocal = 0.2;
  double planeLength = 0.2;
  double planeWidth = 0.2;
  double tubeLength = 0.2;
};
// Fills consult it only when called without points; a change through a setter leaves sizes already
// stored alone.
Defaults g_defaults;

// Zero and negative values are ignored without telling the caller.
void setIfPositive(double& slot, double v) {
  if (v > 0.0) slot = v;  // NaN fails the comparison
}

// Offset of the graphics local frame by type, 0 for none.
uint32_t frameOffset(uint8_t type) {
  // For types 8, 40, 63, 66, 94, 120, 141 and 142 these offsets repeat the ones written into the
  // setGraphics routines; change both together.
  switch (type) {
    case 8: case 63: case 94: case 120: return 56;
    case 40: case 66: return 48;
    case 141: case 142: case 113: case 125: return 64;
    case 69: case 116: return 28;
    case 112: return 96;
    case 114: case 121: case 123: return 32;
    case 115: return 8;
    case 117: case 122: return 24;
    case 118: return 16;
    case 119: return 36;
    default: return 0;
  }
}

// Offset of the curve-block word of a graphics curve, 0 for other types.
uint32_t curveWordOffset(uint8_t type) {
  switch (type) {
    case 8: return 200;
    case 40: return 184;
    case 113: return 192;
    case 114: case 121: case 123: return 160;
    case 122: return 152;
    default: return 0;
  }
}

point& pt(void* data, uint32_t off) { return *ptAt(data, off); }
xfrm& frameAt(void* data, uint32_t off) { return *xfAt(data, off); }

bool isZero(double v) { return v == 0.0 || std::isnan(v); }

// A stored size that counts as zero (0.0 or NaN) takes the default.
void defaultIfZero(void* data, uint32_t off, double def) {
  if (isZero(rdD(data, off))) wrD(data, off, def);
}

// The axis frame of a routine: X along u at origin o.
void axisFrame(const point& o, const uector& u, xfrm& x) {
  int hint = 3;
  xfrmFromOriginUector(&hint, &o, &u, &x);
}

// Null axis at offset 24 becomes (0, 0, 1); returns a normalised copy.
uector unitAxis(void* data) {
  // Reads bytes 24 to 47 and may write them, so callers check room first. An axis of (0, 0, 5)
  // stays stored while (0, 0, 1) is returned.
  uector& a = pt(data, 24);
  if (vectorIsNull(&a)) uectorSetZ(&a);
  uector u = a;
  vectorNormalize(&u);
  return u;
}

double proj(const uector& u, const point& origin, const point& q) {
  return distBetweenPoints1D(&u, &origin, &q);
}

// Minimum and maximum of proj over the points.
void projRange(uint32_t n, const point* pts, const uector& u, const point& o, double& lo,
               double& hi) {
  // Reads pts[0] before any test, so n must be at least 1; callers make sure through active().
  lo = hi = proj(u, o, pts[0]);
  for (uint32_t i = 1; i < n; ++i) {
    double v = proj(u, o, pts[i]);
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
}

bool active(uint32_t n, const point* pts) { return n > 0 && pts; }

double dot(const vector& a, const vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vector diff(const point& a, const point& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// The ellipsoid and hyperboloid routine: the axis frame and a height from the points, or the
// three defaults.
void quadricGraphics(uint32_t n, const point* pts, void* data, double height, double len48,
                     double len56) {
  // The frame spans bytes 64 to 159 and the height sits at 160 to 167, hence 168.
  if (!room(data, 168)) return;
  uector u = unitAxis(data);
  xfrm& f = frameAt(data, 64);
  if (!active(n, pts)) {
    defaultIfZero(data, 160, height);
    defaultIfZero(data, 48, len48);
    defaultIfZero(data, 56, len56);
    axisFrame(pt(data, 0), u, f);
    return;
  }
  axisFrame(pt(data, 0), u, f);
  double lo, hi;
  projRange(n, pts, u, pt(data, 0), lo, hi);
  // With points only the height is measured; the sizes at 48 and 56 stay as stored.
  wrD(data, 160, hi - lo);
}

}  // namespace

extern "C" {

// Compares all twelve doubles, so -0.0 counts as zero and a single NaN makes the transform
// non-null. A null pointer gives 0.
int xfrmIsNull(const xfrm* x) {
  if (!x) return 0;
  double d[12];
  std::memcpy(d, x, sizeof d);
  for (double v : d)
    if (v != 0.0) return 0;
  return 1;
}

int vectorIsNull(const vector* v) { return v && v->x == 0.0 && v->y == 0.0 && v->z == 0.0; }

void uectorSetZ(uector* u) {
  if (u) *u = {0.0, 0.0, 1.0};
}

// Returns a pointer into data itself, so writes through it change the stored frame. Null covers
// version 0, a type without a frame, a block too small and a curve word that is not zero.
xfrm* aliasGraphicsLocalFrame(uint8_t type, void* data) {
  if (!data || version() < 1) return nullptr;
  uint32_t off = frameOffset(type);
  if (!off) return nullptr;
  if (uint32_t w = curveWordOffset(type)) {
    if (!room(data, w + 4) || rdU32(data, w) != 0) return nullptr;
  }
  if (!room(data, off + sizeof(xfrm))) return nullptr;
  return &frameAt(data, off);
}

void setGraphicsCircle(uint32_t, const point*, void* data) {
  if (!data || version() == 0 || !room(data, 152)) return;
  uector u = unitAxis(data);
  xfrm& f = frameAt(data, 56);
  axisFrame(pt(data, 0), u, f);
  // axisFrame puts the axis on X; the swap makes it the third axis and leaves the first two in the
  // plane of the circle.
  xfrmSwapAxes(3, 1, &f);
}

void setGraphicsLine(uint32_t n, const point* pts, void* data) {
  if (!data || version() == 0 || !room(data, 152)) return;
  uector u = unitAxis(data);
  xfrm& f = frameAt(data, 48);
  const point& p = pt(data, 0);
  if (!active(n, pts)) {
    defaultIfZero(data, 144, g_defaults.lineLength);
    axisFrame(p, u, f);
    return;
  }
  double lo, hi;
  projRange(n, pts, u, p, lo, hi);
  // The frame starts at the lowest projected point, while the stored point p stays where it is.
  // With projections 1 to 4 the origin moves by 1, and the second pass measures from there, giving
  // length 3.
  point origin = p;
  pointTranslate(lo, &u, &origin);
  axisFrame(origin, u, f);
  projRange(n, pts, u, origin, lo, hi);
  wrD(data, 144, hi);
}

void setGraphicsCone(uint32_t n, const point* pts, void* data) {
  if (!data || version() == 0 || !room(data, 176)) return;
  uector u = unitAxis(data);
  xfrm& f = frameAt(data, 56);
  const point& p = pt(data, 0);
  if (!active(n, pts)) {
    defaultIfZero(data, 48, g_defaults.coneAngle);
    defaultIfZero(data, 152, g_defaults.coneTopRadius);
    defaultIfZero(data, 160, g_defaults.coneBaseRadius);
    // Needs the three values above already defaulted. With all defaults it gives (0.2 - 0.0) /
    // tan(pi/4), about 0.2; a height already stored is kept.
    defaultIfZero(data, 168, (rdD(data, 160) - rdD(data, 152)) / std::tan(rdD(data, 48)));
    axisFrame(p, u, f);
    xfrmSwapAxes(-3, 1, &f);
    return;
  }
  double lo, hi;
  projRange(n, pts, u, p, lo, hi);
  axisFrame(p, u, f);
  xfrmSwapAxes(-3, 1, &f);
  // p acts as the apex: a radius is the distance along the axis times the tangent of the stored
  // angle. With tangent 1 and projections 1 to 3 the height is 2, the top radius 1 and the base
  // radius 3.
  const double t = std::tan(rdD(data, 48));
  wrD(data, 168, hi - lo);
  wrD(data, 152, t * lo);
  wrD(data, 160, t * hi);
}

void setGraphicsEllipsoid(uint32_t n, const point* pts, void* data) {
  if (!data || version() == 0) return;
  quadricGraphics(n, pts, data, g_defaults.ellipsoidHeight, g_defaults.ellipsoidMajor,
                  g_defaults.ellipsoidMinor);
}

void setGraphicsHyperboloid(uint32_t n, const point* pts, void* data) {
  if (!data || version() == 0) return;
  quadricGraphics(n, pts, data, g_defaults.hyperboloidHeight, g_defaults.hyperboloidTransverse,
                  g_defaults.hyperboloidConjugate);
}

void setGraphicsParaboloid(uint32_t n, const point* pts, void* data) {
  if (!data || version() == 0 || !room(data, 160)) return;
  uector u = unitAxis(data);
  xfrm& f = frameAt(data, 56);
  const point& p = pt(data, 0);
  if (!active(n, pts)) {
    defaultIfZero(data, 152, g_defaults.paraboloidHeight);
    defaultIfZero(data, 48, g_defaults.paraboloidFocal);
    axisFrame(p, u, f);
    return;
  }
  axisFrame(p, u, f);
  double lo, hi;
  projRange(n, pts, u, p, lo, hi);
  // The height runs from p to the farthest projection; the focal length at 48 is left as stored.
  wrD(data, 152, hi);
}

void setGraphicsPlane(uint32_t n, const point* pts, void* data) {
  if (!data || version() == 0 || !room(data, 160)) return;
  xfrm& f = frameAt(data, 48);
  point& p = pt(data, 0);
  if (!active(n, pts)) {
    defaultIfZero(data, 144, g_defaults.planeLength);
    defaultIfZero(data, 152, g_defaults.planeWidth);
    const double length = rdD(data, 144), width = rdD(data, 152);
    uector u = unitAxis(data);
    axisFrame(p, u, f);
    xfrmSwapAxes(3, 1, &f);
    uector x{f.r.m[0][0], f.r.m[0][1], f.r.m[0][2]};
    uector y{f.r.m[1][0], f.r.m[1][1], f.r.m[1][2]};
    // The stored point is the centre of the plane, but the frame sits in a corner: half a length
    // back along x and half a width back along y. p itself does not move.
    pointTranslate(-length / 2.0, &x, &f.t);
    pointTranslate(-width / 2.0, &y, &f.t);
    return;
  }
  const uector normal = pt(data, 24);
  axisFrame(p, normal, f);
  xfrmSwapAxes(3, 1, &f);
  const uector x{f.r.m[0][0], f.r.m[0][1], f.r.m[0][2]};
  const uector y{f.r.m[1][0], f.r.m[1][1], f.r.m[1][2]};
  // Largest signed distance along axis, from the frame origin to the points or the other way
  // round. f is captured by reference, so a call sees the origin as last moved. The first point
  // sets best because the distances may all be negative.
  auto maxOver = [&](const uector& axis, bool fromOrigin) {
    double best = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      double v = fromOrigin ? dot(diff(pts[i], f.t), axis) : dot(diff(f.t, pts[i]), axis);
      if (i == 0 || v > best) best = v;
    }
    return best;
  };
  // Measured from the points to the origin, the largest distance marks the lowest point. For x
  // projections 1 and 5 it is -1, so the origin moves +1 and the length becomes 4. x and y are
  // perpendicular, so the second move does not disturb the first.
  pointTranslate(-maxOver(x, false), &x, &f.t);
  pointTranslate(-maxOver(y, false), &y, &f.t);
  const double length = maxOver(x, true), width = maxOver(y, true);
  wrD(data, 144, length);
  wrD(data, 152, width);
  // The stored point becomes the centre of the measured rectangle, so a later call without points
  // puts the corner back in the same place.
  p = f.t;
  pointTranslate(length / 2.0, &x, &p);
  pointTranslate(width / 2.0, &y, &p);
}

void setGraphicsTube(uint32_t n, const point* pts, void* data) {
  if (!data || version() == 0 || !room(data, 160)) return;
  xfrm& f = frameAt(data, 56);
  point& p = pt(data, 0);
  if (!active(n, pts)) {
    defaultIfZero(data, 152, g_defaults.tubeLength);
    uector u = unitAxis(data);
    axisFrame(p, u, f);
    xfrmSwapAxes(3, 1, &f);
    return;
  }
  const uector axis = pt(data, 24);
  double lo, hi;
  projRange(n, pts, axis, p, lo, hi);
  // Unlike the line, the tube's stored point itself moves to the near end, so the frame must be
  // built after it and the length measured again from there.
  pointTranslate(lo, &axis, &p);
  axisFrame(p, axis, f);
  xfrmSwapAxes(3, 1, &f);
  projRange(n, pts, axis, p, lo, hi);
  wrD(data, 152, hi);
}

void setGraphicsData(uint8_t type, uint32_t n, const point* pts, void* data) {
  if (!data || version() == 0) return;
  switch (type) {
    case 8: setGraphicsCircle(n, pts, data); return;
    case 40: setGraphicsLine(n, pts, data); return;
    case 63: setGraphicsParaboloid(n, pts, data); return;
    case 66: setGraphicsPlane(n, pts, data); return;
    case 94: setGraphicsTube(n, pts, data); return;
    case 120: setGraphicsCone(n, pts, data); return;
    case 141: setGraphicsEllipsoid(n, pts, data); return;
    case 142: setGraphicsHyperboloid(n, pts, data); return;
    default: break;
  }
  // Types without a routine: a frame that already holds something is kept.
  if (xfrm* f = aliasGraphicsLocalFrame(type, data); f && xfrmIsNull(f)) xfrmInitialize(f);
}

// The getters write nothing for a null out; the setters go through setIfPositive.
void getDefaultConeAngle(double* out) { if (out) *out = g_defaults.coneAngle; }
void setDefaultConeAngle(double v) { setIfPositive(g_defaults.coneAngle, v); }
void getDefaultConeTopRadius(double* out) { if (out) *out = g_defaults.coneTopRadius; }
void setDefaultConeTopRadius(double v) { setIfPositive(g_defaults.coneTopRadius, v); }
void getDefaultConeBaseRadius(double* out) { if (out) *out = g_defaults.coneBaseRadius; }
void setDefaultConeBaseRadius(double v) { setIfPositive(g_defaults.coneBaseRadius, v); }
void getDefaultEllipsoidHeight(double* out) { if (out) *out = g_defaults.ellipsoidHeight; }
void setDefaultEllipsoidHeight(double v) { setIfPositive(g_defaults.ellipsoidHeight, v); }
void getDefaultEllipsoidMajorLength(double* out) { if (out) *out = g_defaults.ellipsoidMajor; }
void setDefaultEllipsoidMajorLength(double v) { setIfPositive(g_defaults.ellipsoidMajor, v); }
void getDefaultEllipsoidMinorLength(double* out) { if (out) *out = g_defaults.ellipsoidMinor; }
void setDefaultEllipsoidMinorLength(double v) { setIfPositive(g_defaults.ellipsoidMinor, v); }
void getDefaultHyperboloidHeight(double* out) { if (out) *out = g_defaults.hyperboloidHeight; }
void setDefaultHyperboloidHeight(double v) { setIfPositive(g_defaults.hyperboloidHeight, v); }
void getDefaultHyperboloidTransverseLength(double* out) {
  if (out) *out = g_defaults.hyperboloidTransverse;
}
void setDefaultHyperboloidTransverseLength(double v) {
  setIfPositive(g_defaults.hyperboloidTransverse, v);
}
void getDefaultHyperboloidConjugateLength(double* out) {
  if (out) *out = g_defaults.hyperboloidConjugate;
}
void setDefaultHyperboloidConjugateLength(double v) {
  setIfPositive(g_defaults.hyperboloidConjugate, v);
}
void getDefaultLineLength(double* out) { if (out) *out = g_defaults.lineLength; }
void setDefaultLineLength(double v) { setIfPositive(g_defaults.lineLength, v); }
void getDefaultParaboloidHeight(double* out) { if (out) *out = g_defaults.paraboloidHeight; }
void setDefaultParaboloidHeight(double v) { setIfPositive(g_defaults.paraboloidHeight, v); }
void getDefaultParaboloidFocalLength(double* out) {
  if (out) *out = g_defaults.paraboloidFocal;
}
void setDefaultParaboloidFocalLength(double v) { setIfPositive(g_defaults.paraboloidFocal, v); }
void getDefaultPlaneLength(double* out) { if (out) *out = g_defaults.planeLength; }
void setDefaultPlaneLength(double v) { setIfPositive(g_defaults.planeLength, v); }
void getDefaultPlaneWidth(double* out) { if (out) *out = g_defaults.planeWidth; }
void setDefaultPlaneWidth(double v) { setIfPositive(g_defaults.planeWidth, v); }
void getDefaultTubeLength(double* out) { if (out) *out = g_defaults.tubeLength; }
void setDefaultTubeLength(double v) { setIfPositive(g_defaults.tubeLength, v); }

}  // extern "C"
