// Our QR least-squares layer over LAPACK, in place of the three imported QR routines.
#pragma once

namespace qfit::qr {

// Householder QR without pivoting of the column-major m x n X (m >= n, ld = m).
// Factors in X and qraux[n]. Returns 0, or a LAPACK error.
int decompose(double* X, int m, int n, double* qraux);

// Least-squares solve with the factors of decompose for the right-hand side y[m]:
// coef[n] = the coefficients, rsd[m] = y - X x (rsd may alias y). Returns 0, or the
// 1-based index of the first zero diagonal element of R (coef and rsd not written).
int solve(const double* X, int m, int n, const double* qraux, const double* y, double* coef,
          double* rsd);

// Rank-revealing least squares with column pivoting of the column-major m x n X (any m, n;
// X destroyed). Rank k = the count of leading pivoted diagonal elements with
// |R(j,j)| > tol * |R(1,1)|. coef[n] = the solution in input column order (zero for the
// columns beyond the rank), rsd[m] = y - X x, jpvt[n] = the 1-based input column at each
// pivot position. Returns k (0 when a LAPACK call fails). rsd may be null: no residuals.
// Tall systems of at most kTallQrMaxCols columns are factored by tallPivotedQr unless
// setFusedQr(false) is in force.
int solvePivoted(double* X, int m, int n, const double* y, double tol, double* coef, double* rsd,
                 int* jpvt);
// The same without residuals, y[m] overwritten (Q^T y is formed in it): no work block for it.
int solvePivotedInPlace(double* X, int m, int n, double* y, double tol, double* coef, int* jpvt);

}  // namespace qfit::qr
