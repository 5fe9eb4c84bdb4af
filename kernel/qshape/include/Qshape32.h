// Qshape32: vectors, rotations, transforms, analytic shapes, their constructions,
// closest points and least-squares fits.
//
// Conventions of every export:
//  - records are passed by pointer, scalars and the `trig` record by value;
//  - resolve flag 1 takes a record out of a frame (frame to parent), any other value into it;
//  - axis numbers 1, 2, 3 name X, Y, Z; a negative number reverses the axis where a function
//    takes a sign;
//  - lengths below 1e-14 count as zero;
//  - a function returning a double has a twin named `..._ref` that stores the result through a
//    trailing double* and returns nothing;
//  - an angle that cannot be formed is reported as the largest finite double;
//  - status results: 0 success, small negative codes for bad or degenerate input; the shape
//    fits return Qfit32's fit statuses (FIT_CONTINUE .. FIT_CONVERGED, FIT_UPDATE_FAILED).
#pragma once

#include <cstddef>
#include <cstdint>


// ---------------------------------------------------------------------------------------------
// Basic records. All are byte-packed arrays of IEEE doubles with no header.
// ---------------------------------------------------------------------------------------------
#pragma pack(push, 1)

// A position, a free vector or a unit vector: three doubles x, y, z. Byte-packed like every
// record here, so that a point may sit at any offset of a packed record (Qfit32.h defines the
// same record under the same guard).
#ifndef VORN_POINT_DEFINED
#define VORN_POINT_DEFINED
typedef struct point {
  double x;
  double y;
  double z;
} point;
#endif
typedef point vector;  // a free vector (difference of points, displacement)
typedef point uector;  // a vector of unit length (a direction)

// Rotation: row-major 3 x 3, element [i][j] is double 3i + j. Rows are the frame's X, Y, Z axes
// in parent coordinates.
struct rmat {
  double m[3][3];
};

// Frame: rotation followed by the origin, twelve doubles.
struct xfrm {
  rmat r;
  point t;
};

// Shape records.
struct line {
  point p;   // a point on the line
  uector u;  // unit direction
};
struct plane {
  point p;        // a point in the plane
  uector normal;  // unit normal
};
struct circle {
  point centre;
  uector normal;
  double radius;
};
struct sphere {
  point centre;
  double radius;
};
struct tube {
  point p;      // a point on the axis
  uector axis;  // unit axis direction
  double radius;
};
struct cone {
  line axis;
  double angle;
};
struct ellipsoid {
  line axis;
  double a;
  double b;
};
struct hyperboloid {
  line axis;
  double a;
  double b;
};
struct paraboloid {
  line axis;
  double focal;
};

#pragma pack(pop)

#include "Qfit32.h"  // struct trig, fitStru, argListStru (through Qmem32.h)

static_assert(sizeof(point) == 24 && alignof(point) == 1 && offsetof(point, y) == 8 &&
              offsetof(point, z) == 16);
static_assert(sizeof(rmat) == 72);
static_assert(sizeof(xfrm) == 96 && offsetof(xfrm, t) == 72);
static_assert(sizeof(line) == 48 && offsetof(line, u) == 24);
static_assert(sizeof(plane) == 48 && offsetof(plane, normal) == 24);
static_assert(sizeof(circle) == 56 && offsetof(circle, normal) == 24 &&
              offsetof(circle, radius) == 48);
static_assert(sizeof(sphere) == 32 && offsetof(sphere, radius) == 24);
static_assert(sizeof(tube) == 56 && offsetof(tube, axis) == 24 && offsetof(tube, radius) == 48);
static_assert(sizeof(cone) == 56 && offsetof(cone, angle) == 48);
static_assert(sizeof(ellipsoid) == 64 && offsetof(ellipsoid, a) == 48 &&
              offsetof(ellipsoid, b) == 56);
static_assert(sizeof(hyperboloid) == 64 && offsetof(hyperboloid, a) == 48 &&
              offsetof(hyperboloid, b) == 56);
static_assert(sizeof(paraboloid) == 56 && offsetof(paraboloid, focal) == 48);

extern "C" {

// ---------------------------------------------------------------------------------------------
// Vectors, uectors, lengths and distances
// ---------------------------------------------------------------------------------------------
void vectorCross(const vector* a, const vector* b, vector* out);  // out may alias a or b
double vectorTriple(const vector* a, const vector* b, const vector* c);
void vectorTriple_ref(const vector* a, const vector* b, const vector* c, double* out);
double vectorNormalize(vector* v);
void vectorNormalize_ref(vector* v, double* out);
int vectorIsTiny(const vector* v);
int vectorMinorIndex(const vector* v);
int vectorBetween(const uector* a, uector* b);
double vectorProjectOntoUector(const uector* u, vector* v);
void vectorProjectOntoUector_ref(const uector* u, vector* v, double* out);
double vectorProjectUector(const uector* u, vector* v, vector* across);
void vectorProjectUector_ref(const uector* u, vector* v, vector* across, double* out);
double vectorProjectAcrossUector(const uector* u, vector* v);
void vectorProjectAcrossUector_ref(const uector* u, vector* v, double* out);
void vectorRotate(struct trig t, const uector* axis, vector* v);
void vectorSpin1(int axis, struct trig t, vector* v);

double lengthOfVector(const vector* v);
void lengthOfVector_ref(const vector* v, double* out);
double lengthOfVector1D(const uector* u, vector* v);
void lengthOfVector1D_ref(const uector* u, vector* v, double* out);
double lengthOfVector2D(const uector* u, vector* v);
void lengthOfVector2D_ref(const uector* u, vector* v, double* out);

double distBetweenPoints(const point* a, const point* b);
void distBetweenPoints_ref(const point* a, const point* b, double* out);
double distBetweenPoints1D(const uector* u, const point* a, const point* b);
void distBetweenPoints1D_ref(const uector* u, const point* a, const point* b, double* out);
double distBetweenPoints2D(const uector* u, const point* a, const point* b);
void distBetweenPoints2D_ref(const uector* u, const point* a, const point* b, double* out);

// ---------------------------------------------------------------------------------------------
// Angles and low-order polynomials (Newton divided-difference form)
// ---------------------------------------------------------------------------------------------
double angleBetweenUectors(const uector* a, const uector* b);
void angleBetweenUectors_ref(const uector* a, const uector* b, double* out);
double angleBetweenUectors2D(const uector* n, const uector* a, const uector* b);
void angleBetweenUectors2D_ref(const uector* n, const uector* a, const uector* b, double* out);
void angleNormalize(double* a);
void angleCoerce(double ref, double* a);

void poly2Coeffs(const double y[3], const double x[3], double c[3]);
double poly2Solve(const double x[3], const double c[3], double t);
void poly2Solve_ref(const double x[3], const double c[3], double t, double* out);
double poly2Slope(const double x[3], const double c[3], double t);
void poly2Slope_ref(const double x[3], const double c[3], double t, double* out);
double poly2Extreme(const double x[3], const double c[3]);
void poly2Extreme_ref(const double x[3], const double c[3], double* out);
int poly2Roots(const double x[3], const double c[3], double roots[2]);
void poly3Coeffs(const double y[4], const double x[4], double c[4]);
double poly3Solve(const double x[4], const double c[4], double t);
void poly3Solve_ref(const double x[4], const double c[4], double t, double* out);
double poly3Slope(const double x[4], const double c[4], double t);
void poly3Slope_ref(const double x[4], const double c[4], double t, double* out);

// ---------------------------------------------------------------------------------------------
// Rotation matrices
// ---------------------------------------------------------------------------------------------
void rmatInitialize(rmat* r);
void rmatCopy(const rmat* src, rmat* dst);
void rmatFromParameters(const double p[3], rmat* r);
void rmatToParameters(const rmat* r, double p[3]);
void rmatFromScrew(double angle, const uector* axis, rmat* r);
int rmatToScrew(const rmat* r, double* angle, uector* axis);
void rmatFromUector(int* axisIndex, const uector* u, rmat* r);
int rmatFromUectorUector(const uector* a, const vector* b, rmat* r);
int rmatNormalize(rmat* r);
void rmatInvert(rmat* r);
void rmatMultiply(const rmat* a, const rmat* b, rmat* out);  // out = b . a; may alias a or b
void rmatTimesEquals(int order, const rmat* a, rmat* b);
void vectorResolve(int flag, const rmat* r, vector* v);
double angleFromRmat(const rmat* r);
void angleFromRmat_ref(const rmat* r, double* out);

// ---------------------------------------------------------------------------------------------
// Transforms and basic frame constructions
// ---------------------------------------------------------------------------------------------
void xfrmInitialize(xfrm* x);
void xfrmCopy(const xfrm* src, xfrm* dst);
void xfrmFromParameters(const double p[6], xfrm* x);
void xfrmToParameters(const xfrm* x, double p[6]);
void xfrmInvert(xfrm* x);
void xfrmMultiply(const xfrm* a, const xfrm* b, xfrm* c);  // c = a o b; may alias a or b
void xfrmTimesEquals(int order, const xfrm* a, xfrm* b);
void xfrmResolve(int flag, const xfrm* a, xfrm* x);
void pointResolve(int flag, const xfrm* x, point* p);

void xfrmSlide(int flag, int axis, double d, xfrm* x);
void xfrmSpin(int flag, int axis, struct trig t, xfrm* x);
void xfrmSwapAxes(int a, int b, xfrm* x);
void xfrmReflect(int axis, xfrm* x);

void xfrmFromOriginUector(int* axisIndex, const point* o, const uector* u, xfrm* x);
int xfrmFromOriginUectorUector(const point* o, const uector* a, const vector* b, xfrm* x);
int xfrmFromOriginUectorPoint(const point* o, const uector* u, const point* p, xfrm* x);
int xfrmFromOriginPointPoint(const point* o, const point* p1, const point* p2, xfrm* x);
int xfrmFromOriginPointUector(const point* o, const point* p, const uector* u, xfrm* x);

// ---------------------------------------------------------------------------------------------
// Point moves, coordinate conversions, closest points, point sets
// ---------------------------------------------------------------------------------------------
void pointTranslate(double d, const uector* u, point* p);
void pointBetween(const point* a, point* b);
void pointRotate(struct trig t, const point* c, const uector* u, point* p);

int pointCartToPolar(point* p);   // (x, y, z) -> (r, a, z)
void pointPolarToCart(point* p);  // (r, a, z) -> (x, y, z)
int pointCartToSphere(point* p);  // (x, y, z) -> (range, azimuth, zenith)
void pointSphereToCart(point* p);

void pointCpaLine(const line* l, point* p);
void pointCpaPlane(const plane* s, point* p);
int pointCpaCircle(const circle* c, point* p);
int pointCpaSphere(const sphere* s, point* p);
int pointCpaTwoLines(const line* a, const line* b, point* out);
int pointCpaLineAndPlane(const line* l, const plane* s, point* out);
int pointCpaLineAndTube(const line* l, const tube* c, point out[2]);

void pointCentroid(unsigned int n, const point* pts, point* c);
int pointExtremes(unsigned int n, const point* pts, point* centroid, int idx[3]);

// ---------------------------------------------------------------------------------------------
// Shape records: from components, default placement, resolve, reflect
// ---------------------------------------------------------------------------------------------
void lineFromComponents(const point* p, const uector* u, line* out);
void planeFromComponents(const point* p, const uector* normal, plane* out);
void circleFromComponents(const point* centre, const uector* normal, double radius, circle* out);
void sphereFromComponents(const point* centre, double radius, sphere* out);
void tubeFromComponents(const point* p, const uector* axis, double radius, tube* out);
void coneFromComponents(const line* axis, double angle, cone* out);
void ellipsoidFromComponents(const line* axis, double a, double b, ellipsoid* out);
void hyperboloidFromComponents(const line* axis, double a, double b, hyperboloid* out);
void paraboloidFromComponents(const line* axis, double focal, paraboloid* out);

void coneInitialize(double angle, cone* out);
void ellipsoidInitialize(double a, double b, ellipsoid* out);
void hyperboloidInitialize(double a, double b, hyperboloid* out);
void paraboloidInitialize(double focal, paraboloid* out);

void lineResolve(int flag, const xfrm* frame, line* ln);
void planeResolve(int flag, const xfrm* frame, plane* pl);
void circleResolve(int flag, const xfrm* frame, circle* c);
void sphereResolve(int flag, const xfrm* frame, sphere* s);
void tubeResolve(int flag, const xfrm* frame, tube* t);

void lineReflect(int axis, line* ln);
void planeReflect(int axis, plane* pl);
void circleReflect(int axis, circle* c);
void tubeReflect(int axis, tube* t);

// ---------------------------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------------------------
int lineFromPoints(const point* a, const point* b, line* out);
int lineFromTwoLines(const line* a, const line* b, line* out);
int lineFromTwoPlanes(const plane* a, const plane* b, line* out);
int lineFromPointAndTube(const point* p, const tube* t, line out[2]);
int lineProjectPlane(const plane* pl, line* ln);
int lineFitInitialize(int n, int maxIter, double tol, const point* pts, fitStru* fit, line* ln);
int lineFitImprove(fitStru* fit, line* ln);
void lineFitFree(fitStru* fit);

// ---------------------------------------------------------------------------------------------
// Planes
// ---------------------------------------------------------------------------------------------
int planeFromPoints(const point* a, const point* b, const point* c, plane* out);
int planeFromTwoPlanes(const plane* a, const plane* b, plane* out);
int planeFitInitialize(int n, int maxIter, double tol, const point* pts, fitStru* fit,
                       plane* pl);
int planeFitImprove(fitStru* fit, plane* pl);
void planeFitFree(fitStru* fit);

}  // extern "C"

// Qshape32: spheres, circles, tubes and cones with their constructions and fits; the point-set
// best-fit transformation; compound frame constructions and the screw form; transform fits
// from point sets.

#pragma pack(push, 1)

// Set-up record of coneFit.
struct coneFitStru {
  xfrm frame;        // start frame in the points' coordinates; its origin is the start apex
  int32_t axisSel;   // frame axis along which the cone opens: 1, 2, 3 = +X, +Y, +Z;
                     // -1, -2, -3 = -X, -Y, -Z; any other value = +Z
  int32_t fixAngle;      // non-zero: the half-angle is held
  int32_t fixDirection;  // non-zero: the axis direction is held
  int32_t fixX;          // non-zero: the apex is held along the work frame's X axis
  int32_t fixY;          // non-zero: the apex is held along the work frame's Y axis
  int32_t fixZ;          // non-zero: the apex is held along the work frame's Z axis
  double offset;         // distance of the points from the surface along its outward normal
  uint32_t n;            // number of points
  const point* points;   // the measured points
};

// Point-set record of the transform fits.
struct xfrmPointsStru {
  double scale;          // held scale (scaleFixed), start scale of xfrmFromPointsAndFrame
  int32_t scaleFixed;    // 0: the scale is fitted; other: held at scale
  uint32_t n;            // number of point pairs
  const point* parentPts;  // n measured points, parent coordinates
  const point* localPts;   // n nominal points, local coordinates
  const vector* weights;   // NULL, or n weight vectors along the local axes
};

// Start record of xfrmFromPointsAndFrame.
struct xfrmPointsFrameStru {
  xfrm parentFrame;    // a frame in parent coordinates
  xfrm localFrame;     // the frame in local coordinates that coincides with it at the start
  int32_t prmFixed[6]; // tx, ty, tz, rx, ry, rz: non-zero holds the parameter at 0
};

#pragma pack(pop)

static_assert(sizeof(coneFitStru) == 96 + 6 * 4 + 8 + 4 + sizeof(void*));
static_assert(offsetof(coneFitStru, axisSel) == 96 && offsetof(coneFitStru, offset) == 120 &&
              offsetof(coneFitStru, n) == 128 && offsetof(coneFitStru, points) == 132);
static_assert(offsetof(xfrmPointsStru, n) == 12 && offsetof(xfrmPointsStru, parentPts) == 16);
static_assert(sizeof(xfrmPointsFrameStru) == 216 &&
              offsetof(xfrmPointsFrameStru, prmFixed) == 192);

extern "C" {

// ---------------------------------------------------------------------------------------------
// Spheres
// ---------------------------------------------------------------------------------------------
// The sphere through four points: 0; -1 b, c or d within 1e-14 of a; -2 d in the plane of
// a, b, c or a, b, c collinear. out is written only on success.
int sphereFromPoints(const point* a, const point* b, const point* c, const point* d,
                     sphere* out);
// sp->radius is the start radius (fixRadius 0) or the radius to hold. 0 or 4; -1 fewer than
// 4 points; -2 all points coincide; -3 no sphere through the four chosen points; -4 all
// points on one line or in one plane.
int sphereFitInitialize(int fixRadius, int n, int maxIter, double tol, const point* pts,
                        fitStru* fit, sphere* sp);
int sphereFitImprove(fitStru* fit, sphere* sp);
void sphereFitFree(fitStru* fit);

// ---------------------------------------------------------------------------------------------
// Circles
// ---------------------------------------------------------------------------------------------
// The circle through three points, normal so that p1, p2, p3 run counterclockwise: 0; -1 p2 or
// p3 within 1e-14 of p1; -2 collinear. out is written only on success.
int circleFromPoints(const point* p1, const point* p2, const point* p3, circle* out);
// Circle of the given radius tangent to two lines in quadrant 1 to 4: 0, or -1 (parallel or
// degenerate lines, quadrant out of range) with the default circle in out.
int circle_2LiRad1(int quadrant, const line* l1, const line* l2, double radius, circle* out);
// Circle tangent to two lines through p, sel 0 the smaller, 1 the larger: 0; -1 parallel or
// degenerate lines or sel out of range; -2 p projects onto the crossing point; -3 no circle.
// The default circle in out on every failure.
int circle_2LiPo1(int sel, const line* l1, const line* l2, const point* p, circle* out);
// c->radius is the start radius (fixRadius 0) or the radius to hold. 0 or 4; -1 fewer than 3
// points or no point apart from the first; -2 all points coincide; -3 collinear points.
int circleFitInitialize(int fixRadius, int n, int maxIter, double tol, const point* points,
                        fitStru* fit, circle* c);
int circleFitImprove(fitStru* fit, circle* c);
void circleFitFree(fitStru* fit);

// ---------------------------------------------------------------------------------------------
// Tubes
// ---------------------------------------------------------------------------------------------
// t->radius is the start radius (fixRadius 0) or the radius to hold. 0 or 4; -1 fewer than 5
// distinct points; -2 all points project onto one point; -3 the projected points collinear.
int tubeFitInitialize(int fixRadius, int n, int maxIter, double tol, const point* points,
                      fitStru* fit, tube* t);
int tubeFitImprove(fitStru* fit, tube* t);
void tubeFitFree(fitStru* fit);

// ---------------------------------------------------------------------------------------------
// Cones
// ---------------------------------------------------------------------------------------------
// p becomes its closest point on the cone, normal the unit outward surface normal there.
void pointCpaCone(const cone* c, point* p, vector* normal);
// One-shot cone fit: -1 no memory (or a NULL record), else the final status 1 to 5; c holds the
// fitted cone (its angle is the start angle on entry), residuals n signed distances less the
// offset.
int coneFit(const coneFitStru* setup, cone* c, double* residuals);

// ---------------------------------------------------------------------------------------------
// Point-set best-fit transformation
// ---------------------------------------------------------------------------------------------
// 0 ready to step; 4 already converged; -1 fewer than 3 points; -2 coincident points; -3
// collinear points; -4 the weights fail the coverage check; -6 no memory; -7 a mode above 4;
// -8 a NULL record or an index in idx outside 0 to n - 1; -9 the held axis parallel to the
// start estimate's next axis; -10 a negative start scale, or (once the chosen triangles
// are sound) a start scale of 0 or not finite.
int pointFitInitialize(unsigned int scaleMode, unsigned int axisMode, unsigned int n,
                       int maxIter, double tol, const point* a, const point* b,
                       const double* weights, const int* idx, fitStru* fit, xfrm* m,
                       double* scale);
int pointFitImprove(fitStru* fit, xfrm* m, double* scale);
void pointFitFree(fitStru* fit);
// *axisIndex = B's axis (0, 1, 2) nearest the direction axis of A. 0; -1, -2, -3 as above;
// -8 an index in idx outside 0 to n - 1.
int pointFitFixedAxis(unsigned int n, const point* a, const point* b, const int* idx,
                      const vector* axis, int* axisIndex);

// ---------------------------------------------------------------------------------------------
// Compound frame constructions and the screw form
// ---------------------------------------------------------------------------------------------
int xfrmFromPlaneLinePoint(const plane* s, const line* l, const point* p, xfrm* x);
int xfrmFromSixPoints(const point* p1, const point* p2, const point* p3, const point* p4,
                      const point* p5, const point* p6, xfrm* x);
int xfrmFromThreeCommonPoints(int scaleMode, const point* a1, const point* a2, const point* a3,
                              const point* b1, const point* b2, const point* b3, xfrm* x,
                              double* scale);
void xfrmFromScrew(double angle, double distance, const line* axis, xfrm* x);
int xfrmToScrew(const xfrm* x, double* angle, double* distance, line* axis);

// ---------------------------------------------------------------------------------------------
// Transform fits from point sets: parent point = pointResolve(1, frame, scale * local point).
// Status: -1 no memory; 1 to 4 the termination status (2 also when the scale stops being
// positive); 5 the work frames cannot be built (also for sets whose extreme points are not
// defined, and a lock axis outside 1 to 3) or an update failed. The residuals are written
// in every case.
// ---------------------------------------------------------------------------------------------
int xfrmFromPoints(const xfrmPointsStru* set, xfrm* frame, double* scale, point* residuals);
int xfrmFromPointsAndFrame(const xfrmPointsFrameStru* start, const xfrmPointsStru* set,
                           xfrm* frame, double* scale, point* residuals);
int xfrmFromPointsAndLockVector(const xfrmPointsStru* set, const uector* lockVector,
                                int lockAxis, xfrm* frame, double* scale, point* residuals);

}  // extern "C"

// Qshape32: ellipsoids, hyperboloids and paraboloids (closest points, normals, one-shot fits),
// free-form curve pieces (frag) and surface patches (patch), and the conic of revolution with a
// profile (pbloid) with its least-squares fit.
//
// Radius tables: arrays of pairs of doubles {radius, value}, radii strictly increasing from 0,
// read by linear interpolation on the segment that holds the radius and extended along the
// last segment.

#pragma pack(push, 1)

// Set-up record of ellipsoidFit and hyperboloidFit (in memory only).
struct quadricFitStru {
  xfrm frame;            // start frame: the start pole (ellipsoid) or vertex (hyperboloid)
  int32_t axisSel;       // frame axis of the start axis (1, 2, 3; negative reverses)
  int32_t fixA;          // non-zero: a is held
  int32_t fixB;          // non-zero: b is held
  int32_t fixDirection;  // non-zero: the axis direction is held
  int32_t fixX;          // non-zero: no move along the work frame's X axis
  int32_t fixY;
  int32_t fixZ;
  double offset;        // distance of the points off the surface along its normal
  uint32_t n;           // number of points
  const point* points;  // the points, in the parent coordinates of frame
};

// Set-up record of paraboloidFit (in memory only).
struct paraboloidFitStru {
  xfrm frame;            // start frame: the start vertex lies at its origin
  int32_t axisSel;       // frame axis along which the paraboloid opens at the start
  int32_t fixFocal;      // non-zero: the focal length is held
  int32_t fixDirection;  // non-zero: the axis direction is held
  int32_t fixX;
  int32_t fixY;
  int32_t fixZ;
  double offset;          // distance of the points off the surface along its normal
  uint32_t n;             // number of points
  const point* points;    // the points, in the parent coordinates of frame
  uint16_t profileCount;  // number of profile pairs
  const double* profile;  // radius table of axial corrections, or null
  uint16_t weightCount;   // number of weight pairs; 0: unweighted
  const double* weights;  // radius table of weights
  line weightAxis;        // line from which the weight table's radius is measured
};

// Free-form curve piece through 2 to 265 points (10,706 bytes, stored whole by other
// libraries). The curve point at parameter t is (t, y(t), z(t)) in frame, y and z natural
// cubic splines over the knots.
// The second derivatives of y are split: knots 0 and 1 in curvY, the others in curvYTail
// (the record's reserved bytes); curvZ keeps offset 112. Records whose y derivatives ran on
// through curvZ, and records with curvZ at 2216, read right after fragRebuild.
struct frag {
  xfrm frame;             // origin at the first point, X axis along the chord
  double curvY[2];        // second derivatives of y over x at knots 0 and 1
  double curvZ[265];      // second derivatives of z over x, one per knot
  double curvYTail[263];  // second derivatives of y over x at knots 2 .. 264
  double knotX[265];      // local x of the knots (the parameters)
  double knotY[265];  // local y of the knots
  double knotZ[265];  // local z of the knots
  uint16_t count;     // number of knots
  double length;      // chord length
};

// Free-form surface patch: a thin-plate spline height field over the frame's X-Y plane through
// up to 81 knots, with a circular footprint (3,994 bytes, stored whole by other libraries).
struct patch {
  xfrm frame;        // Z axis is the height direction; origin on the surface
  double coef[243];  // knot weights w[0..n), then a0, a1, a2
  point knot[81];    // knots in frame coordinates
  uint16_t count;    // number of knots; 0: empty patch
  double radius;     // footprint radius in the frame's X-Y plane
};

// Conic of revolution with a profile (70 bytes). The profile slot holds a handle of the
// project's handle table (kind QSHAPE_PROFILE_HANDLE_KIND) that names the caller's array of
// profileCount pairs {radius, axial offset}; the record does not own the array.
struct pbloid {
  line axis;              // p: vertex; u: unit opening direction
  double focal;           // distance from the vertex to the near focus, > 0
  double eccentricity;    // < 1 ellipsoid, 1 paraboloid, > 1 hyperboloid
  uint16_t profileCount;  // number of profile stations; 0: no profile
  uint32_t profile;       // handle of the profile array
};

// Handle kind of pbloid::profile: vorn::HandleKind User + 2 (win/handles.h lists the kinds). A
// library that fills a pbloid record itself registers the profile array with this kind.
constexpr uint32_t QSHAPE_PROFILE_HANDLE_KIND = 102;

// Control record of pbloidFitInitialize (10 bytes).
struct pbloidFitControl {
  uint8_t startMode;        // 0: start from start[] in a work frame; 1: from a circle of points
  uint8_t eccentricity;     // 0 held; 2 fitted from 1.0; other: fitted from the record's value
  uint8_t focal;            // 0 held; 2 fitted from a tenth of the first point's largest distance
  uint8_t fit[5];           // start mode 0: 0 holds TX', TY', TZ', RX', RY'
  uint8_t deviationKind;    // 0 normal distances, other: axial distances
  uint8_t parametrisation;  // 0 radius search; other: chosen per point by the slope
};

#pragma pack(pop)

static_assert(sizeof(quadricFitStru) == 96 + 7 * 4 + 8 + 4 + sizeof(void*));
static_assert(offsetof(quadricFitStru, offset) == 124 && offsetof(quadricFitStru, n) == 132 &&
              offsetof(quadricFitStru, points) == 136);
static_assert(offsetof(paraboloidFitStru, offset) == 120 && offsetof(paraboloidFitStru, n) == 128 &&
              offsetof(paraboloidFitStru, points) == 132 &&
              offsetof(paraboloidFitStru, profileCount) == 132 + sizeof(void*));
static_assert(sizeof(frag) == 10706);
static_assert(offsetof(frag, curvY) == 96 && offsetof(frag, curvZ) == 112 &&
              offsetof(frag, curvYTail) == 2232 &&
              offsetof(frag, knotX) == 4336 && offsetof(frag, knotY) == 6456 &&
              offsetof(frag, knotZ) == 8576 && offsetof(frag, count) == 10696 &&
              offsetof(frag, length) == 10698);
static_assert(sizeof(patch) == 3994);
static_assert(offsetof(patch, coef) == 96 && offsetof(patch, knot) == 2040 &&
              offsetof(patch, count) == 3984 && offsetof(patch, radius) == 3986);
static_assert(sizeof(pbloid) == 70);
static_assert(offsetof(pbloid, focal) == 48 && offsetof(pbloid, eccentricity) == 56 &&
              offsetof(pbloid, profileCount) == 64 && offsetof(pbloid, profile) == 66);
static_assert(sizeof(pbloidFitControl) == 10 && offsetof(pbloidFitControl, deviationKind) == 8);

extern "C" {

// ---------------------------------------------------------------------------------------------
// Ellipsoids and hyperboloids. a and b are full lengths; the closest-point functions never
// fail: p becomes its closest point on the surface, normal the unit normal there (ellipsoid:
// away from the centre; hyperboloid: away from the region that holds the near focus).
// ---------------------------------------------------------------------------------------------
void pointCpaEllipsoid(const ellipsoid* e, point* p, uector* normal);
void pointCpaHyperboloid(const hyperboloid* h, point* p, uector* normal);
// One-shot fits: -1 when memory cannot be reserved, else the final status 1 to 5; the shape's
// a and b are the start values; residuals (n) are written on success.
int ellipsoidFit(const quadricFitStru* setup, ellipsoid* e, double* residuals);
int hyperboloidFit(const quadricFitStru* setup, hyperboloid* h, double* residuals);

// ---------------------------------------------------------------------------------------------
// Paraboloids, with an optional radius table of axial corrections (applied when profileCount
// is at least 2 and profile is not null).
// ---------------------------------------------------------------------------------------------
void pointCpaParaboloid(const paraboloid* par, uint16_t profileCount, const double* profile,
                        point* p, uector* normal);
int paraboloidFit(const paraboloidFitStru* setup, paraboloid* par, double* residuals);

// ---------------------------------------------------------------------------------------------
// Curve pieces. Searches return the minimizer's iteration count (not negative) or a negative
// code.
// ---------------------------------------------------------------------------------------------
// 0; -1 fewer than 2 points; -2 more than 265; -3 first and last point closer than 1e-14;
// -4 the points do not advance strictly along the chord (the record is left as it was).
int fragCreate(int n, const point* points, frag* piece);
// Recomputes both splines of a record from its stored knots (frame and knots kept), for
// records written in an older layout: 0; -1 count outside 2..265; -4 knots not increasing.
int fragRebuild(frag* piece);
void fragClone(const frag* source, frag* target);
void fragKnot(int i, const frag* piece, point* out);
void fragSolve(const frag* piece, double t, point* out);
void fragTangentFromPrm(const frag* piece, double t, uector* out);
int fragPrmFromUector(const frag* piece, const uector* u, double* t);
int pointCpaFrag(const frag* piece, double* t, double* dist, point* p);
int lineCpaFrag(const frag* piece, const line* ln, double prm[2], double* dist);
int planeCpaFrag(const frag* piece, const plane* pl, double* t, double* dist);
int pointProxFrag(double tol, const frag* piece, const point* p);
// side 0 along the surface normal, 1 along tangent x normal, 2 along normal x tangent.
// Status of fragCreate; -4 when the surface search returned 15.
int fragOffset(double distance, int side, const patch* surface, double tol, frag* piece);

// ---------------------------------------------------------------------------------------------
// Surface patches. prm pairs are {u, v}: the local x and y of a surface point.
// ---------------------------------------------------------------------------------------------
// 0; -1 fewer than 3 points; -2 more than 81; -3 all points on the axis line; -4 axis shorter
// than 1e-14 (the axis is normalised in place).
int patchCreate(int n, const point* centre, uector* axis, const point* points, patch* pt);
// 0; -1 fewer than 16 points; -2 more than 81; -3 radius not above 0.
int patchCreate2(const xfrm* frame, double radius, int n, const point* points, patch* pt);
int patchIsNull(const patch* pt);
int patchClone(const patch* source, patch* target);
void patchKnot(int i, const patch* pt, point* out);
void patchSolve(const patch* pt, const double prm[2], point* out);
void patchNormalFromPrm(const patch* pt, const double prm[2], uector* out);
void patchScale(double factor, patch* pt);
int patchOffset(double distance, patch* pt);
double patchCoverage(double scale, const patch* pt);
void patchCoverage_ref(double scale, const patch* pt, double* out);
int pointInPatch(const patch* pt, const point* p);
int pointProxPatch(double tol, const patch* pt, const point* p, double* dist);
// Iteration count, or -1: no foot point in the parameter box, or the foot is not inside.
int pointCpaPatch(const patch* pt, double prm[2], double* dist, point* p);
int ptCpaPatch(const patch* pt, double prm[2], double* dist, point* p);
int pointOffsetPatch(double distance, const patch* pt, point* p);
// Iteration count; -3 the extreme point is not inside the patch; the minimizer's codes.
int patchPrmFromUector(const patch* pt, const uector* u, double prm[2]);
int planeCpaPatch(const patch* pt, const plane* pl, point* out);
int lineCpaPatch(const patch* pt, const line* ln, double prm[3], double* dist);

// ---------------------------------------------------------------------------------------------
// Pbloids
// ---------------------------------------------------------------------------------------------
// 0; -1 bad profile; -2 negative eccentricity; -3 focal not above 0. The profile array is not
// copied and must outlive every use of the record.
int pbloidFromComponents(const line* axis, double focal, double eccentricity, int profileCount,
                         double* profile, pbloid* out);
double pbloidShapeOffset(const pbloid* pb, double r);
void pbloidShapeOffset_ref(const pbloid* pb, double r, double* out);
// mode 0 searches over the radius, other modes over the axial position. prm = {parameter,
// step} (parameter 0 asks for a computed start), updated in place. Iteration count; 0 for a
// point on the axis; -2 no valid start; -3 the search failed.
int pointCpaPbloid(const pbloid* pb, double tol, uint8_t mode, double prm[2], double* dist,
                   point* p);
// 0; -1 no foot point; -2 the axial relation fails at the foot.
int pbloidNormal(const pbloid* pb, const point* p, uector* out);
void pbloidWorkFrameAlign(int axisCode, int* a, int* b);

// Fit: -1 fewer than 6 points; -2 no start circle; -3 work frame missing, given in start mode
// 1, or no point off the axis; -4 bad weight table; -5 null fit record or no memory; -6 a point
// without a valid start parameter; -7 slope-chosen parametrisation with weights or a profile;
// else 0 or 4. start (start mode 0): vertex x, y, z in the work frame and two angles.
int pbloidFitInitialize(const pbloidFitControl* control, int axisCode, const xfrm* workFrame,
                        const double start[5], double offset, int maxIter, double tol, int n,
                        const point* points, int weightCount, const double* weightTable,
                        const pbloid* reference, fitStru* fit, pbloid* shape);
int pbloidFitImprove(fitStru* fit, pbloid* shape);
void pbloidFitFree(fitStru* fit);

}  // extern "C"
