// Qaim32: the tracker's kinematic aim model. The 67-parameter vector with its tables and
// model selection, the forward solution (beam through prisms, relays, lenses and target onto
// a quadcell), the inverse solutions, the quadcell helpers, the temperature and retrace
// compensations, the aim calibration fit and the calibration procedures with their reports.
//
// Conventions
// - Lengths are metres, angles radians. An observation is {distance, azimuth, elevation},
//   elevation being the angle from the zenith.
// - prm is always a vector of QAM_NPRM doubles in the order of qamParameterTag. The model
//   functions take it as an argument, so any vector (not only the exported tables) may be
//   used; the model code is the one in qamModel (set it, or call setModelGlobals, first).
// - Everything here runs on the caller's thread. The tables and qamModel are process-wide
//   and unguarded; the forward solution's stored state (elevation axis, return beam) is kept
//   per thread.
#pragma once
#include <stdint.h>

#include "Qfit32.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QAM_NPRM 67
#define QAM_TAGLEN 41

// ---------------------------------------------------------------------------------------
// Parameters and model selection

// Current model code: 6300 or 7300; any other value selects no forward solution.
extern int qamModel;
// Labels, kinds (0 angle, 1 length, 2 dimensionless, 3 temperature), default states in the
// calibration fits (1 free, 0 fixed) and start values of the calibration fits.
extern char qamParameterTag[QAM_NPRM][QAM_TAGLEN];
extern int qamParameterType[QAM_NPRM];
extern int qamParameterState[QAM_NPRM];
extern double qamPrmInitValue[QAM_NPRM];

// Stores model, sets the start values from init (67 doubles) or to 0.0 when init is null,
// fills the labels, and for 6300 / 7300 sets the kinds and default states of that model.
void setModelGlobals(int model, const double* init);

// ---------------------------------------------------------------------------------------
// Forward and inverse solutions

#pragma pack(push, 1)
// The target handed to the model (36 bytes, the doubles unaligned at offset 12).
typedef struct qamTargetStru {
  int32_t kind;      // 0 retroreflector (a point), 2 mirror (a plane)
  int32_t mode;      // 0 target given in base coordinates; 1 axis-mounted target (7300), output
  int32_t quadcell;  // 0 upstream, 1 downstream (7300)
  double target[3];  // see mode; for a mirror a point of it, normal towards the base origin
} qamTargetStru;
#pragma pack(pop)

// Quadcell reading (out[0], out[1]) for the angles {azimuth, elevation}. Does nothing when
// qamModel is neither 6300 nor 7300. The 7300 body writes prm[63..66].
void qamOpenLoopSolution(qamTargetStru* target, double* prm, const double* angles, double* out);
// Machine angles locked on the target, starting from the angles in obs; obs receives
// {distance, azimuth, elevation}. Returns the number of update steps made (at most 10).
int qamMachFromTarget(qamTargetStru* target, double* prm, double* obs);
// Target point of a raw observation, starting from target->target. Returns the number of
// update steps made (at most 10).
int qamTargetFromMach(const double* obs, double* prm, qamTargetStru* target);

// Linearised quadcell map around the current angles: five pairs of angles and readings,
// readings (0,0), (r,0), (0,r), (-r,0), (0,-r). *mapAngles and *mapReadings are calloc'ed
// (release both with free). sweetRadius is not used. On an allocation failure or a singular
// jacobian *count is 0 and both pointers are null.
void qamMakeQuadcellMap(qamTargetStru* target, double* prm, const double* angles, const double* uv0,
                        double sweetRadius, double radius, double step, double** mapAngles,
                        double** mapReadings, int* count);
// u = (a - c)/(a + c), v = (b - d)/(b + d). Returns uv; returns null and leaves uv unchanged
// when a + c or b + d is zero or the reading is not finite.
double* convertABCDtoQuad(double a, double b, double c, double d, double* uv);
// 1 when u^2 + v^2 <= r^2, else 0.
int isQuadInSweetSpot(const double* uv, double r);
// Front-sight angles {azimuth, elevation} to the back-sight angles of the same direction.
void sightFrontToBack(const double* in, double* out);

// ---------------------------------------------------------------------------------------
// Parameter compensations (in/out: 67-double vectors; out starts as a copy of in; in may be
// an unaligned block such as a configuration record's)

// Temperature model of parameters 3, 8 and 23. Returns in.
const double* KMTempComp7300(double temperature, const double* in, double* out);
// Moves the azimuth beam by the retrace reading's offset from the calibrated one. Returns
// out; returns null and leaves out unchanged when uv is not finite.
double* KMRetraceComp7300(const double* uv, const double* in, double* out);
// prm[23] = value - (temperature - prm[53]) * prm[60]. Returns prm.
double* KMRecalcRY7300(double value, double temperature, double* prm);
// inout[24..40] (partly) = minuend[i] - inout[i] for the routine-compensated parameters;
// inout[51..53] = minuend[51..53]. Returns inout.
double* KMCalcFullAimCompDiff(const double* minuend, double* inout);
// Rebuilds the routine parameters from a full vector and the stored differences.
void KMCalcRoutineAimComp(const double* full, double* routine);

// ---------------------------------------------------------------------------------------
// Aim calibration fit

// Front-sight / back-sight pairs.
typedef struct calBacksightStru {
  int n;        // number of targets
  int* kind;    // per target: 1 retroreflector ("R"), 0 mirror ("M")
  int* face;    // per target: 1 measured on the upstream quadcell ("U"), 0 downstream ("D")
  double* obs;  // per target: distance, azimuth, elevation of face 1, then of face 2
} calBacksightStru;

// Axis-mounted targets along a path of machine angles.
typedef struct calTestPathStru {
  int n;             // number of path points
  double* angles;    // per point azimuth, elevation
  double* readings;  // per point 8: retro up, mirror up, retro down, mirror down (u, v each)
} calTestPathStru;

// Quadcell readings of off-axis targets.
typedef struct calOffAxisStru {
  int n;                   // number of readings
  qamTargetStru* targets;  // per reading: kind 0 / 2, mode, quadcell, point in base coordinates
  double* angles;          // per reading azimuth, elevation
  double* readings;        // per reading u, v
} calOffAxisStru;

// Sets up fit (67 parameters, 2 nB + 8 nT + 2 nO deviations) from qamPrmInitValue and
// qamParameterState and evaluates it. 1 when already finished, else 0. The records must live
// until calFitFree.
int calFitInitialize(int maxIter, double tol, calBacksightStru* b, calTestPathStru* t,
                     calOffAxisStru* o, fitStru* fit);
// Jacobian, update, evaluation; returns the termination status.
int calFitImprove(fitStru* fit);
// Releases what calFitInitialize allocated, then fitFree.
void calFitFree(fitStru* fit);
// Archives the inputs as text ("a" when append is non-zero, else "w"). -1 when the file
// cannot be opened, else the result of closing it (0, or EOF on a write error).
int CalInWrite(const char* path, int append, int model, const double* prm, calBacksightStru* b,
               calTestPathStru* t, calOffAxisStru* o);

// ---------------------------------------------------------------------------------------
// Calibration procedures. Reports and archives go to the temporary folder.

// Progress callback: a result of 1 cancels the running step.
typedef int (*calProgressFn)(const char* text);

// Step results: -1 cancelled, 1 stopped because the deviations got worse, 0 otherwise.
int calcAimCalPrms(int model, calProgressFn cb, calBacksightStru* b, double* prm);
int calcTicCalPrms(int model, calProgressFn cb, calBacksightStru* b, double* prm);
int calcOnAxisPrms(int model, calProgressFn cb, calBacksightStru* b, calTestPathStru* t,
                   calOffAxisStru* o, double* prm);
int calcFullAimCompPrms(int model, calProgressFn cb, calBacksightStru* b1, calBacksightStru* b3,
                        calTestPathStru* t, calOffAxisStru* o, double* prm);
int calcRoutineAimCompPrms(int model, calProgressFn cb, calBacksightStru* b, calTestPathStru* t,
                           calOffAxisStru* o, double* prm);

#ifdef __cplusplus
}
#endif
