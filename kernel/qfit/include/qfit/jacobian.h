// The numerical jacobian in one pass over the points: every perturbed parameter set evaluated
// block by block, for fits whose deviations come point by point.
#pragma once

#include "Qfit32.h"
#include "qfit/minimize.h"

namespace qfit {

// Writes the deviations of the points [first, first + count) for the parameters prm to dev
// (devsPerPoint per point, dev[0] the first deviation of point first). Returns false when prm
// leaves the valid shapes: the fit's evaluation then writes 0 to every deviation.
using RangeEvaluate = FunctionRef<bool(const double* prm, int first, int count, double* dev)>;

// fitJacobean for a fit without an analytic jacobian whose evaluation writes devsPerPoint
// deviations per point for nPoints points: the same parameter sets, the same arithmetic and so
// the same jacobian, the same status notifications, fit->prm and fit->dev left as they were;
// but the points are read once, a block at a time, for all the parameter sets. Falls back to
// fitJacobean when the counts do not match the record or the fused pass is turned off.
int fitJacobeanFused(fitStru* fit, int nPoints, int devsPerPoint, RangeEvaluate eval);

// fitJacobeanFused followed by fitUpdatePrm, with the used rows and free columns of the jacobian
// written by the pass straight into the column-order block the least squares read, instead of
// gathered from fit->jac afterwards: the same values, so the same step to the bit, the same
// notifications and result. With keepJacobian false (for records no caller sees, which evaluate
// again after the step) fit->jac is left as it was and fit->dev holds scratch afterwards.
// Weighted records, and the cases fitJacobeanFused hands to fitJacobean, take fitJacobeanFused
// and fitUpdatePrm themselves.
int fitJacobeanUpdateFused(fitStru* fit, int nPoints, int devsPerPoint, RangeEvaluate eval,
                           bool keepJacobian);

// fitInitialize (no analytic jacobian) for a record no caller sees, without its largest
// arrays: fit->jac, fit->devTag and the termination arrays of fit->term are left null. Its steps
// go through fitJacobeanUpdateFused with keepJacobian false, which needs no fit->jac (a step
// that needs one after all, the fused pass off or weights, sets a zeroed one up), and its
// termination through fitTerminateLean; fitEvaluate, fitUpdatePrm and fitFree serve as usual.
void fitInitializeLean(int nPrm, int nDev, int maxIter, double tol, fitEvaluateFn evaluate,
                       fitStru* fit);

// fitTerminate's status for a record of fitInitializeLean, whose deviations all have the
// tolerance tol: termCritCheck's rule with the sum of |dev| of the last check kept in sum
// (0 before the first) instead of the per-deviation arrays, so the same statuses.
struct LeanTerm {
  double tol = 0.0;
  double sum = 0.0;
};
int fitTerminateLean(fitStru* fit, LeanTerm& term);

// Turns the fused pass (and the column-order writing of fitJacobeanUpdateFused) on, the
// default, or off for the calling thread (tests compare both).
void setFusedJacobian(bool on);
bool fusedJacobian();

}  // namespace qfit
