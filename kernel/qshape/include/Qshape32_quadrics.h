// Qshape32: ellipsoids, hyperboloids and paraboloids (closest points, normals, one-shot fits),
// free-form curve pieces (frag) and surface patches (patch), and the conic of revolution with a
// profile (pbloid) with its least-squares fit.
//
// Radius tables: arrays of pairs of doubles {radius, value}, radii strictly increasing from 0,
// read by linear interpolation on the segment that holds the radius and extended along the
// last segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Qshape32.h"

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
struct frag {
  xfrm frame;         // origin at the first point, X axis along the chord
  double curvY[265];  // second derivatives of y over x, one per knot
  double curvZ[265];  // second derivatives of z over x, one per knot (records of the older
                      // layout kept them at offset 112, overlapping curvY: fragRebuild)
  double knotX[265];  // local x of the knots (the parameters)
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
// project's handle table (kind Profile) that names the caller's array of profileCount pairs
// {radius, axial offset}; the record does not own the array.
struct pbloid {
  line axis;              // p: vertex; u: unit opening direction
  double focal;           // distance from the vertex to the near focus, > 0
  double eccentricity;    // < 1 ellipsoid, 1 paraboloid, > 1 hyperboloid
  uint16_t profileCount;  // number of profile stations; 0: no profile
  uint32_t profile;       // handle of the profile array
};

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
static_assert(offsetof(frag, curvY) == 96 && offsetof(frag, curvZ) == 2216 &&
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
// Recomputes both splines of a record from its stored knots (frame and knots kept), e.g. for
// records written by an older layout: 0; -1 count outside 2..265; -4 knots not increasing.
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
