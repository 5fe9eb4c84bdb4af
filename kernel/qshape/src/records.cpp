// Shape records: build from components, default placement, resolve through a frame, mirror.
#include "geom_internal.h"

using namespace qshape;

namespace {

// Fills shape records, places them in a frame and mirrors them, changing only positions and
// directions. The build functions assign a whole record at once, and the Initialize ones put its
// axis on the line through the origin along +Z. Resolving and mirroring edit the record in place
// through two templates that take pointers to the point and direction members, so one body serves
// records with different layouts. Radii, angles and other sizes pass through these steps
// unchanged.
const line kZAxis{{0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}};

// Mirrors a point and a direction in the coordinate plane normal to axis |axis|;
// an axis number outside 1..3 leaves both as they were. Members are copied in and out, so a
// record embedded at any offset of a packed record is handled.
template <class R, point R::*P, point R::*U>
void reflectPair(int axis, R* rec) {
  // The range test runs on the wide value, so the cast to int below only ever sees 1, 2 or 3 and
  // yields a component index from 0 to 2.
  long long ax = absAxis(axis);
  if (ax < 1 || ax > 3) return;
  int k = static_cast<int>(ax) - 1;
  // Both are negated in the same component. With axis 3, point (1, 2, 3) and direction (0, 0, 1)
  // become (1, 2, -3) and (0, 0, -1).
  point p = rec->*P, u = rec->*U;
  set(p, k, -get(p, k));
  set(u, k, -get(u, k));
  rec->*P = p;
  rec->*U = u;
}

template <class R, point R::*P, point R::*U>
void resolvePair(int flag, const xfrm* frame, R* rec) {
  point p = rec->*P, u = rec->*U;
  pointResolve(flag, frame, &p);
  // Only the rotation is passed here, so a direction turns with the frame but is not shifted by
  // its origin. The same flag goes to both calls, which keeps point and direction in one
  // coordinate system.
  vectorResolve(flag, &frame->r, &u);
  rec->*P = p;
  rec->*U = u;
}

}  // namespace

extern "C" {

// The direction is stored as given, without normalizing, so its length is up to the caller.
void lineFromComponents(const point* p, const uector* u, line* out) { *out = line{*p, *u}; }
void planeFromComponents(const point* p, const uector* normal, plane* out) {
  *out = plane{*p, *normal};
}
void circleFromComponents(const point* centre, const uector* normal, double radius,
                          circle* out) {
  *out = circle{*centre, *normal, radius};
}
void sphereFromComponents(const point* centre, double radius, sphere* out) {
  *out = sphere{*centre, radius};
}
void tubeFromComponents(const point* p, const uector* axis, double radius, tube* out) {
  *out = tube{*p, *axis, radius};
}
void coneFromComponents(const line* axis, double angle, cone* out) { *out = cone{*axis, angle}; }
void ellipsoidFromComponents(const line* axis, double a, double b, ellipsoid* out) {
  *out = ellipsoid{*axis, a, b};
}
void hyperboloidFromComponents(const line* axis, double a, double b, hyperboloid* out) {
  *out = hyperboloid{*axis, a, b};
}
void paraboloidFromComponents(const line* axis, double focal, paraboloid* out) {
  *out = paraboloid{*axis, focal};
}

void coneInitialize(double angle, cone* out) { *out = cone{kZAxis, angle}; }
void ellipsoidInitialize(double a, double b, ellipsoid* out) { *out = ellipsoid{kZAxis, a, b}; }
void hyperboloidInitialize(double a, double b, hyperboloid* out) {
  *out = hyperboloid{kZAxis, a, b};
}
void paraboloidInitialize(double focal, paraboloid* out) { *out = paraboloid{kZAxis, focal}; }

void lineResolve(int flag, const xfrm* frame, line* ln) {
  resolvePair<line, &line::p, &line::u>(flag, frame, ln);
}
void planeResolve(int flag, const xfrm* frame, plane* pl) {
  resolvePair<plane, &plane::p, &plane::normal>(flag, frame, pl);
}
void circleResolve(int flag, const xfrm* frame, circle* c) {
  resolvePair<circle, &circle::centre, &circle::normal>(flag, frame, c);
}
// A sphere has no direction, so only the centre goes through the frame.
void sphereResolve(int flag, const xfrm* frame, sphere* s) {
  point c = s->centre;
  pointResolve(flag, frame, &c);
  s->centre = c;
}
void tubeResolve(int flag, const xfrm* frame, tube* t) {
  resolvePair<tube, &tube::p, &tube::axis>(flag, frame, t);
}

void lineReflect(int axis, line* ln) { reflectPair<line, &line::p, &line::u>(axis, ln); }
void planeReflect(int axis, plane* pl) {
  reflectPair<plane, &plane::p, &plane::normal>(axis, pl);
}
void circleReflect(int axis, circle* c) {
  reflectPair<circle, &circle::centre, &circle::normal>(axis, c);
}
void tubeReflect(int axis, tube* t) { reflectPair<tube, &tube::p, &tube::axis>(axis, t); }

}  // extern "C"
