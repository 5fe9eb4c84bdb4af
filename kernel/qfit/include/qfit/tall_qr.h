// Column-pivoted Householder QR of tall matrices with few columns, two passes over the
// remaining columns per reflector.
#pragma once

namespace qfit {

// The widest matrix tallPivotedQr takes.
inline constexpr int kTallQrMaxCols = 8;

// Column-pivoted Householder QR of the column-major m x n A (ld m), in the layout of the
// standard LAPACK routine: R on and above the diagonal, the reflectors' vectors below it (unit
// first element implied), tau[n] their factors, jpvt[n] the 1-based input column at each pivot
// position. The pivot at each step is the first remaining column of largest partial norm, the
// norms down-dated after each step and recomputed where cancellation is large. When y is given,
// qty[m] receives Q^T y (qty may be y). The arithmetic and its order are those of the standard
// routines over the reference BLAS (Q^T y as applying the reflectors one by one), so the results
// are theirs to the bit while no non-zero entry falls below 2^-511 in magnitude; each step
// reads the remaining columns twice (v and the products, then the update with the next norms'
// sums). Returns false, leaving every output untouched, when the system is not one it
// takes: n outside 1..kTallQrMaxCols, m < n, or a column of A or y whose sum of squares is not
// finite or above 1e200 (so every entry taken is within 1e100).
bool tallPivotedQr(double* A, int m, int n, int* jpvt, double* tau, const double* y,
                   double* qty);

// Turns the least squares' use of tallPivotedQr on (the default) or off for the calling thread;
// off, every pivoted solve factors with LAPACK (tests compare both).
void setFusedQr(bool on);
bool fusedQr();

}  // namespace qfit
