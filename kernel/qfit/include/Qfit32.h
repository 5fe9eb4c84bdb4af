// Qfit32: the Gauss-Newton fit framework with its termination criteria, linear least squares,
// LU, matrix and double-array operations, minimizers, statistics, angle records, splines,
// lookup maps, smoothing, roots and the byte scrambler.
//
// Conventions
// - Functions returning a status give 0 for success and small negative codes for bad input.
// - Callbacks return 0 for success; a non-zero code is passed back unchanged.
// - Matrices are row-major: element (i, j) of an m x n matrix is at index i*n + j.
// - 1-based arrays: the minimizers hand their objectives a point x with coordinates
//   x[1] .. x[n]; the spline routines take x[1..n], y[1..n], y2[1..n]. Pass a pointer one
//   element before the first (e.g. knots - 1).
// - The fatal numeric error hook (singular LU row, non-converging unbounded minimizer,
//   equal spline abscissae, bad generator index) posts the quit request with exit code -1
//   to the calling thread and returns; the routine goes on with the values it has.
#pragma once
#include "Qmem32.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Shared records

#ifndef VORN_POINT_DEFINED
#define VORN_POINT_DEFINED
// Three doubles x, y, z, byte-packed (the same record as Qshape32's point, vector, uector).
#pragma pack(push, 1)
typedef struct point {
  double x;
  double y;
  double z;
} point;
#pragma pack(pop)
#endif

// An angle with its cosine and sine. The function trig() shares the name: write
// "struct trig t = trig(a);" in C++ as in C.
struct trig {
  double angle;
  double cos;
  double sin;
};

// Summary of a set of values.
typedef struct statStru {
  double mean;
  double min;
  double max;
  double sdev;
} statStru;

// Per-parameter bounds of newSolveMinimization, entry i for parameter i+1.
typedef struct bounds {
  double lo;
  double hi;
} bounds;

// A lookup map: a uniform grid of float node values.
typedef struct mapStru {
  int nDim;        // number of dimensions
  int nVal;        // values per node
  int* nNode;      // nodes per dimension (at least 2 each)
  double* origin;  // grid origin per dimension
  void* extra1;    // a further per-map array, released by mapFree
  double* step;    // node spacing per dimension
  void* extra2;    // a further per-map array, released by mapFree
  float* value;    // node (i, j, k) at i + nNode[0]*(j + nNode[1]*k); vector maps store x, y, z per node
} mapStru;

// ---------------------------------------------------------------------------------------
// Fit framework and termination criteria

// Fit statuses: 0 to 4 from termCritCheck / fitTerminate; the fits built on the framework
// (Qshape32's shape and transform fits, Qaim32's calibration) return them from their set-up
// and step functions, with FIT_UPDATE_FAILED for a step that could not be made.
enum {
  FIT_CONTINUE = 0,      // some deviation is outside its tolerance
  FIT_MAX_ITER = 1,      // the iteration limit is reached
  FIT_DIVERGING = 2,     // the deviations are getting worse
  FIT_STALLED = 3,       // the change in the deviations is very small
  FIT_CONVERGED = 4,     // every deviation is within its tolerance
  FIT_UPDATE_FAILED = 5  // the least-squares update failed (or a transform fit's work frames
                         // could not be built); the estimate keeps its last values
};

typedef struct termCritStru {
  int iteration;  // iteration number given to the last check
  int maxIter;    // iteration limit
  int nDev;       // number of deviations
  double* cur;    // deviations at the last check
  double* prev;   // deviations at the check before
  double* tol;    // per-deviation tolerance
  int status;     // status code of the last check
} termCritStru;

typedef struct fitStru fitStru;
typedef int (*fitEvaluateFn)(fitStru* fit);
typedef void (*fitStatusFn)(fitStru* fit);

struct fitStru {
  int iteration;           // completed fitUpdatePrm steps
  fitEvaluateFn evaluate;  // computes dev from prm
  fitEvaluateFn jacobian;  // fills jac analytically; null selects the numerical jacobian
  argListStru args;        // the caller's context for the callbacks
  double** jac;            // nDev x nPrm, row pointers over one block; jac[j][i] = d dev_j / d prm_i
  double* prm;             // nPrm parameter values
  int nPrm;
  int nFree;               // count of prmState entries equal to 1 (kept by the caller)
  int* prmState;           // 1 free, 0 fixed
  const char** prmTag;     // labels for reports (the caller's strings, never freed)
  double* prmStep;         // step of the numerical jacobian
  double* dev;             // nDev deviations
  int nDev;
  int nUsed;               // count of devUse entries equal to 1 (kept by the caller)
  int* devUse;             // 1 used, 0 ignored by the step
  const char** devTag;     // labels for reports
  double* weight;          // per-deviation weights or null; owned by the caller
  termCritStru term;
  fitStatusFn status;      // progress callback or null
  int phase;               // 1 in fitJacobean, 2 in fitUpdatePrm
  int percent;             // progress of the phase, 0 to 100
};

void fitInitialize(int nPrm, int nDev, int maxIter, double tol, fitEvaluateFn evaluate,
                   fitEvaluateFn jacobian, fitStru* fit);
int fitEvaluate(fitStru* fit);
int fitJacobean(fitStru* fit);
// 0, or -1 when the step's rank is below nFree (the step is applied in both cases).
int fitUpdatePrm(fitStru* fit);
int fitTerminate(fitStru* fit);
fitStru* fitStatus(fitStatusFn fn, fitStru* fit);
int fitSynopsis(const fitStru* src, fitStru* dst);
void fitSynopsisFree(fitStru* syn);
void fitFree(fitStru* fit);

void termCritInitialize(termCritStru* tc, int maxIter, int nDev, double tol);
int termCritCheck(termCritStru* tc, int iteration, const double* dev);
void termCritFree(termCritStru* tc);

// ---------------------------------------------------------------------------------------
// Linear least squares, LU

// QR least squares of the m x n row-major A (m >= n); A is destroyed. b[0..n) = x,
// b[n..m) = 0, r[0..m) = b - A x. 0; -1 when R has a zero diagonal; -2 when m < n.
int solveSystemLS(unsigned m, unsigned n, double* A, double* b, double* r);
// Rank-revealing QR least squares with column pivoting, rank tolerance n*1e-5 relative to
// |R(1,1)|; A is destroyed. b (at least max(m, n) entries) holds the right-hand side in
// b[0..m) and receives x in b[0..n), in input column order (0 for the columns beyond the
// rank); r[0..m) = residuals b - A x; pivot[0..n) = 0-based input column at each pivot
// position. Any m (also m < n). Returns the numerical rank.
int solveSystemLSD(unsigned m, unsigned n, double* A, double* b, double* r, int* pivot);
// Solves the n x n A x = b; A becomes its LU factors, b becomes x. Returns b.
double* solveSystemLU(unsigned n, double* A, double* b);
// Replaces the n x n A by its inverse. Returns A.
double* matInvertLU(unsigned n, double* A);

// ---------------------------------------------------------------------------------------
// Matrices (row-major)

double* matMult(unsigned m, unsigned n, unsigned p, const double* A, const double* B, double* D);
double* matTranspose(unsigned n, double* A);
double* matTranspose1(unsigned m, unsigned n, double* A);
double* matZero(unsigned m, unsigned n, double* A);
double* matCopy(unsigned m, unsigned n, const double* A, double* B);
double* matIdentity(unsigned m, unsigned n, double* A);

// ---------------------------------------------------------------------------------------
// Double arrays of n elements (strides where given)

double* sdaSet(unsigned n, double v, double* a);
double* sdaCopy(unsigned n, const double* src, double* dst);
double* sdaScale(unsigned n, double s, double* a);
double* sdaPlusEquals(unsigned n, const double* b, double* a);
double* sdaMinusEquals(unsigned n, const double* b, double* a);
double* sdaAdd(unsigned n, const double* a, const double* b, double* c);
double* sdaSubtract(unsigned n, const double* a, const double* b, double* c);
double sdaDot(unsigned n, int sa, const double* a, int sb, const double* b);
void sdaDot_ref(unsigned n, int sa, const double* a, int sb, const double* b, double* out);
double sdaNorm(unsigned n, int s, const double* a);
void sdaNorm_ref(unsigned n, int s, const double* a, double* out);
// -1 (a unchanged) when the norm is below 1e-14, else 0.
int sdaNormalize(unsigned n, int s, double* a);
double* sdaCompress(unsigned n, const int* flags, const double* src, double* dst);
double* sdaExpand(unsigned n, const int* flags, const double* src, double* dst);

// ---------------------------------------------------------------------------------------
// Minimization

typedef double (*minFunctionFn)(const double* x);             // x[1..n]
typedef int (*minBoundedFn)(const double* x, double* value);  // x[1..n]; 0 or a negative code
typedef int (*min1DFn)(double x, double* value);

// Powell's method; x[0..n) start and result. Returns the direction-set iterations.
int solveMinimization(minFunctionFn f, double ftol, int n, double* x, double* fmin);
// Bounded Powell. Iterations; -1 on the iteration limit or a result outside the bounds;
// the objective's negative code. x never leaves the bounds: when the search ends outside
// them, x and fmin get the best point evaluated strictly inside.
int newSolveMinimization(minBoundedFn f, double ftol, int n, const bounds* b, double* x,
                         double* fmin);
// Bounded 1-D minimization (golden bracketing, Brent). Iterations; -1 bracketing failed,
// -2 Brent's limit, or the objective's code. step and tol are written back.
int solveMin1D(min1DFn f, double* step, double* tol, double lo, double hi, double* x, double* fx);

// ---------------------------------------------------------------------------------------
// Statistics (n values at x[0], x[s], ...; abs non-zero selects absolute values).
// With n = 0 every result field is 0.0.

double statMean(int abs, unsigned n, int s, const double* x);
void statMean_ref(int abs, unsigned n, int s, const double* x, double* out);
double statMin(int abs, unsigned n, int s, const double* x);
void statMin_ref(int abs, unsigned n, int s, const double* x, double* out);
double statMax(int abs, unsigned n, int s, const double* x);
void statMax_ref(int abs, unsigned n, int s, const double* x, double* out);
statStru statMinMax(int abs, unsigned n, int s, const double* x);
statStru statistics(int abs, unsigned n, int s, const double* x);
double statMeanRunning(int abs, double v, unsigned* count, double* mean);
double* statMeanRunning_ref(int abs, double v, unsigned* count, double* mean);
statStru statSRSS(unsigned n, unsigned dim, const double* x);
statStru statBestfit(unsigned n, unsigned dim, const double* flags, const double* x);

// ---------------------------------------------------------------------------------------
// Angle records, splines, lookup maps, smoothing

struct trig trig(double angle);
struct trig trigSmallAngle(double angle);

// Cubic spline second derivatives (1-based arrays); yp1 / ypn above 0.99e30 select natural ends.
void spline(const double* x, const double* y, int n, double yp1, double ypn, double* y2);
void splint(const double* xa, const double* ya, const double* y2a, int n, double x, double* y);

int mapSize(const mapStru* m);
double mapEval(const mapStru* m, double x);
const mapStru* mapEval_ref(const mapStru* m, double x, double* out);
point* mapEval1(const mapStru* m, const point* p, point* out);
void mapFree(mapStru* m);

// Low-pass filter of y[0..n) in place with a cut-off of about pts samples.
void smooth(unsigned n, double* y, double pts);

// ---------------------------------------------------------------------------------------
// Roots, scrambling

typedef int (*rootFn)(double x, double* value);

// 0 two roots; -1 no equation; -2 linear; -3 complex roots.
int rootQuadratic(double a, double b, double c, double roots[2]);
// Iteration of the stop; -1 not bracketed; -2 limit reached; or f's code.
int rootBisection(unsigned maxIter, rootFn f, double x1, double x2, double tol, double* root);
// Iteration of the sign change; -1 equal ends; -2 limit reached; or f's code.
int rootBracket(unsigned maxIter, rootFn f, double* x1, double* x2);
void encode(int len, char* buf);
void decode(int len, char* buf);

#ifdef __cplusplus
}
#endif
