// Qshape32: spheres, circles, tubes and cones with their constructions and fits; the point-set
// best-fit transformation; compound frame constructions and the screw form; transform fits
// from point sets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Qshape32.h"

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
