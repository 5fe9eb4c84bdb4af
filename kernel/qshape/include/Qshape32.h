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
//    fits return the fit status codes (0..4 of the framework, 5 failed update).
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
// start estimate's next axis; -10 a start scale that is not positive.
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
