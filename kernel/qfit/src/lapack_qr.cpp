// Our QR least-squares layer over LAPACK: plain and column-pivoted solves.
#include "lapack_qr.h"
#include "qfit/tall_qr.h"
#include "qfit/workspace.h"

#include "vorn/assert.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

extern "C" {
// LAPACK (Fortran calling convention: every argument by reference, hidden string lengths last).
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau,
             double* work, const int* lwork, int* info);
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info, std::size_t sideLen, std::size_t transLen);
void dtrtrs_(const char* uplo, const char* trans, const char* diag, const int* n, const int* nrhs,
             const double* a, const int* lda, double* b, const int* ldb, int* info,
             std::size_t uploLen, std::size_t transLen, std::size_t diagLen);
}

namespace qfit::qr {
namespace {

int workSize(double query) { return std::max(1, static_cast<int>(query)); }

// c[m] := Q c (trans 'N') or Q^T c (trans 'T'), Q from k reflectors in X.
int applyQ(char trans, const double* X, int m, int k, const double* tau, double* c) {
  if (m == 0 || k == 0) return 0;
  const char side = 'L';
  const int one = 1;
  const int ld = std::max(1, m);
  int info = 0;
  int lwork = -1;
  double query = 0.0;
  dormqr_(&side, &trans, &m, &one, &k, X, &ld, tau, c, &ld, &query, &lwork, &info, 1, 1);
  if (info != 0) return info;
  lwork = workSize(query);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dormqr_(&side, &trans, &m, &one, &k, X, &ld, tau, c, &ld, work.data(), &lwork, &info, 1, 1);
  return info;
}

// Solves the leading upper-triangular k x k block of X (ld m) for z[k] in place.
int solveUpper(const double* X, int m, int k, double* z) {
  if (k == 0) return 0;
  const char uplo = 'U', trans = 'N', diag = 'N';
  const int one = 1;
  const int ld = std::max(1, m);
  const int ldb = std::max(1, k);
  int info = 0;
  dtrtrs_(&uplo, &trans, &diag, &k, &one, X, &ld, z, &ldb, &info, 1, 1, 1);
  return info;
}

// rsd = Q [0 (k); qty[k..m)]: the part of y that the first k columns of R do not explain.
int residuals(const double* X, int m, int kq, const double* tau, const double* qty, int k,
              double* rsd) {
  std::vector<double> t(qty, qty + m);
  std::fill(t.begin(), t.begin() + k, 0.0);
  const int info = applyQ('N', X, m, kq, tau, t.data());
  if (info == 0) std::copy(t.begin(), t.end(), rsd);
  return info;
}

}  // namespace

int decompose(double* X, int m, int n, double* qraux) {
  VORN_ASSERT(m >= n && n >= 0);
  if (m == 0 || n == 0) return 0;
  const int ld = std::max(1, m);
  int info = 0;
  int lwork = -1;
  double query = 0.0;
  dgeqrf_(&m, &n, X, &ld, qraux, &query, &lwork, &info);
  if (info != 0) return info;
  lwork = workSize(query);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgeqrf_(&m, &n, X, &ld, qraux, work.data(), &lwork, &info);
  return info;
}

int solve(const double* X, int m, int n, const double* qraux, const double* y, double* coef,
          double* rsd) {
  VORN_ASSERT(m >= n && n >= 0);
  for (int j = 0; j < n; ++j)
    if (X[static_cast<std::size_t>(j) * m + j] == 0.0) return j + 1;
  std::vector<double> qty(y, y + m);
  if (applyQ('T', X, m, n, qraux, qty.data()) != 0) return n > 0 ? 1 : 0;
  std::vector<double> z(qty.begin(), qty.begin() + n);
  if (solveUpper(X, m, n, z.data()) != 0) return 1;
  if (residuals(X, m, n, qraux, qty.data(), n, rsd) != 0) return 1;
  std::copy(z.begin(), z.end(), coef);
  return 0;
}

namespace {

// solvePivoted with Q^T y formed in inPlace (y itself) when given, else in a work block.
int pivotedSolve(double* X, int m, int n, const double* y, double* inPlace, double tol,
                 double* coef, double* rsd, int* jpvt) {
  const int kq = std::min(m, n);
  std::fill(jpvt, jpvt + n, 0);
  std::fill(coef, coef + n, 0.0);
  if (n == 0 || m == 0) {
    for (int j = 0; j < n; ++j) jpvt[j] = j + 1;
    if (rsd) std::copy(y, y + m, rsd);
    return 0;
  }
  const int ld = std::max(1, m);
  std::vector<double> tau(static_cast<std::size_t>(kq));
  // Q^T y in a block from the thread's work cache: no fresh pages per solve for long systems.
  const std::size_t mm = static_cast<std::size_t>(m);
  double* qty = inPlace ? inPlace : takeWorkArray<double>(mm, false);
  auto release = [&] {
    if (!inPlace) giveWork(qty);
  };
  // Tall systems of few columns: our one-pass factorisation, which also forms Q^T y.
  const bool fused = fusedQr() && tallPivotedQr(X, m, n, jpvt, tau.data(), y, qty);
  if (!fused) {
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    dgeqp3_(&m, &n, X, &ld, jpvt, tau.data(), &query, &lwork, &info);
    if (info == 0) {
      lwork = workSize(query);
      std::vector<double> work(static_cast<std::size_t>(lwork));
      dgeqp3_(&m, &n, X, &ld, jpvt, tau.data(), work.data(), &lwork, &info);
    }
    if (info != 0) {
      release();
      for (int j = 0; j < n; ++j) jpvt[j] = j + 1;
      if (rsd) std::copy(y, y + m, rsd);
      return 0;
    }
    if (qty != y) std::copy(y, y + m, qty);
    if (applyQ('T', X, m, kq, tau.data(), qty) != 0) {
      release();
      if (rsd) std::copy(y, y + m, rsd);
      return 0;
    }
  }
  // Numerical rank relative to the first pivot.
  const double r11 = std::fabs(X[0]);
  int k = 0;
  while (k < kq && std::fabs(X[static_cast<std::size_t>(k) * m + k]) > tol * r11) ++k;

  std::vector<double> z(qty, qty + k);
  if (solveUpper(X, m, k, z.data()) != 0) k = 0;
  for (int j = 0; j < k; ++j) coef[jpvt[j] - 1] = z[static_cast<std::size_t>(j)];
  if (rsd && residuals(X, m, kq, tau.data(), qty, k, rsd) != 0)
    std::copy(y, y + m, rsd);
  release();
  return k;
}

}  // namespace

int solvePivoted(double* X, int m, int n, const double* y, double tol, double* coef, double* rsd,
                 int* jpvt) {
  return pivotedSolve(X, m, n, y, nullptr, tol, coef, rsd, jpvt);
}

int solvePivotedInPlace(double* X, int m, int n, double* y, double tol, double* coef, int* jpvt) {
  return pivotedSolve(X, m, n, y, y, tol, coef, nullptr, jpvt);
}

}  // namespace qfit::qr
