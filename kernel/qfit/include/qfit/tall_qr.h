// Column-pivoted Householder QR of tall matrices with few columns, one pass over the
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
// qty[m] receives Q^T y (qty may be y). Each step reads and writes the remaining columns once:
// the reflector is applied, the next norms and the next reflector's products are gathered in
// the same pass. Returns false, leaving every output untouched, when the system is not one it
// takes: n outside 1..kTallQrMaxCols, m < n, or an entry of A or y that is not finite or of
// magnitude above 1e100.
bool tallPivotedQr(double* A, int m, int n, int* jpvt, double* tau, const double* y,
                   double* qty);

// Turns the least squares' use of tallPivotedQr on (the default) or off for the calling thread;
// off, every pivoted solve factors with LAPACK (tests compare both).
void setFusedQr(bool on);
bool fusedQr();

}  // namespace qfit
