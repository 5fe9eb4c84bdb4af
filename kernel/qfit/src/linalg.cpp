// Least squares, LU, row-major matrices and double arrays.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "Qfit32.h"
#include "lapack_qr.h"
#include "qfit/workspace.h"
#include "qfit_internal.h"

namespace qfit {

// Crout's method on 1-based a, in place: U on and above the diagonal, the multipliers of a
// unit-diagonal L below it. indx records the row swaps for lubksb and d their parity. For rows (1,
// 2), (3, 4) the second row becomes the pivot, giving U = 3, 4, 2/3, multiplier 1/3 and d = -1.
void ludcmp(double** a, int n, int* indx, double* d) {
  constexpr double kTiny = 1.0e-20;
  Vec1 vv(1, n);
  *d = 1.0;
  for (int i = 1; i <= n; ++i) {
    double big = 0.0;
    // Each row's largest element sets its scale, so pivots are compared relative to their own row
    // and a row multiplied by a large constant gains no advantage.
    for (int j = 1; j <= n; ++j) big = std::max(big, std::fabs(a[i][j]));
    if (big == 0.0) {
      fatalNumericError("singular matrix in LU decomposition");
      vv[i] = std::numeric_limits<double>::infinity();
    } else {
      vv[i] = 1.0 / big;
    }
  }
  for (int j = 1; j <= n; ++j) {
    // Entries above the diagonal need only the finished columns to the left and the entries
    // already computed higher in this column.
    for (int i = 1; i < j; ++i) {
      double sum = a[i][j];
      for (int k = 1; k < i; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    double big = 0.0;
    int imax = j;
    for (int i = j; i <= n; ++i) {
      double sum = a[i][j];
      for (int k = 1; k < j; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const double dum = vv[i] * std::fabs(sum);
      if (dum >= big) {  // ties go to the later row
        big = dum;
        imax = i;
      }
    }
    if (j != imax) {
      // Whole rows are exchanged, multipliers included, so lubksb can replay the swaps on the
      // right-hand side in the same order.
      for (int k = 1; k <= n; ++k) std::swap(a[imax][k], a[j][k]);
      *d = -*d;
      // Row imax now holds the old row j and takes its scale. vv[j] is not read again, so it needs
      // no update.
      vv[imax] = vv[j];
    }
    indx[j] = imax;
    // An exactly zero pivot is replaced so that the divisions can proceed; a singular matrix then
    // yields huge values instead of an error here.
    if (a[j][j] == 0.0) a[j][j] = kTiny;
    if (j != n) {
      const double dum = 1.0 / a[j][j];
      for (int i = j + 1; i <= n; ++i) a[i][j] *= dum;
    }
  }
}

// Solves with the factors and indx from ludcmp, overwriting b[1..n] with the solution. a and indx
// are only read, so one factorisation serves many right-hand sides.
void lubksb(double** a, int n, const int* indx, double* b) {
  // ii stays 0 until the first nonzero element of b is met, which skips useless products for the
  // unit vectors of matInvertLU.
  int ii = 0;
  for (int i = 1; i <= n; ++i) {
    const int ip = indx[i];
    double sum = b[ip];
    // Undoes the pivoting as the sweep goes: the element displaced from position i moves to ip,
    // where a later step picks it up.
    b[ip] = b[i];
    if (ii) {
      for (int j = ii; j <= i - 1; ++j) sum -= a[i][j] * b[j];
    } else if (sum != 0.0) {
      ii = i;
    }
    b[i] = sum;
  }
  // Back substitution divides by the diagonal of U; the forward sweep needed no division because L
  // has ones there.
  for (int i = n; i >= 1; --i) {
    double sum = b[i];
    for (int j = i + 1; j <= n; ++j) sum -= a[i][j] * b[j];
    b[i] = sum / a[i][i];
  }
}

}  // namespace qfit

using namespace qfit;

namespace {

// The solvers take int dimensions, so larger unsigned values are turned away before the casts.
bool fitsInt(unsigned v) { return v <= static_cast<unsigned>(INT_MAX); }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// Least squares

int solveSystemLS(unsigned m, unsigned n, double* A, double* b, double* r) {
  // -2 reports unusable dimensions with nothing touched; -1 reports a failed factorisation or
  // solve, by which time A is already overwritten.
  if (m < n) return -2;
  if (!fitsInt(m)) return -2;
  const int mi = static_cast<int>(m), ni = static_cast<int>(n);
  // A comes in row-major but the QR layer reads column-major. It is not turned back, so the caller
  // finds the factors in A.
  matTranspose1(m, n, A);  // column order
  std::vector<double> qraux(n);
  if (qr::decompose(A, mi, ni, qraux.data()) != 0) return -1;
  std::vector<double> coef(n);
  if (qr::solve(A, mi, ni, qraux.data(), b, coef.data(), r) != 0) return -1;
  std::copy(coef.begin(), coef.end(), b);
  // b has m elements but only n coefficients; the tail is cleared.
  std::fill(b + n, b + m, 0.0);
  return 0;
}

// Returns the numerical rank found by column pivoting, so rank-deficient systems and m < n are
// accepted. A return of 0 also covers dimensions beyond int.
int solveSystemLSD(unsigned m, unsigned n, double* A, double* b, double* r, int* pivot) {
  if (!fitsInt(m) || !fitsInt(n)) return 0;
  const int mi = static_cast<int>(m), ni = static_cast<int>(n);
  // Factored in column order in a block from the thread's work cache (no fresh pages per
  // solve), eight rows at a time; A receives the factored matrix afterwards as before.
  const std::size_t total = static_cast<std::size_t>(m) * n;
  double* col = takeWorkArray<double>(std::max<std::size_t>(total, 1), false);
  unsigned i0 = 0;
  // With m = 19, two blocks cover rows 0 to 15 and the loop after this one copies the last three.
  for (; i0 + 8 <= m; i0 += 8)
    for (unsigned j = 0; j < n; ++j) {
      double* dst = col + static_cast<std::size_t>(j) * m + i0;
      const double* src = A + static_cast<std::size_t>(i0) * n + j;
      for (unsigned i = 0; i < 8; ++i) dst[i] = src[static_cast<std::size_t>(i) * n];
    }
  for (; i0 < m; ++i0)
    for (unsigned j = 0; j < n; ++j)
      col[static_cast<std::size_t>(j) * m + i0] = A[static_cast<std::size_t>(i0) * n + j];
  std::vector<double> coef(n);
  std::vector<int> jpvt(n);
  // The rank tolerance grows with the column count: for n = 4, pivots at or below 4e-5 of the
  // first one are treated as dependent.
  const int k = qr::solvePivoted(col, mi, ni, b, n * 1.0e-5, coef.data(), r, jpvt.data());
  std::copy(col, col + total, A);
  giveWork(col);
  // n values are written, so b needs room for n even when m is smaller.
  std::copy(coef.begin(), coef.end(), b);
  // LAPACK numbers columns from 1, callers from 0.
  for (unsigned j = 0; j < n; ++j) pivot[j] = jpvt[j] - 1;
  return k;
}

// ---------------------------------------------------------------------------------------
// LU

double* solveSystemLU(unsigned n, double* A, double* b) {
  if (n == 0 || !fitsInt(n)) return b;
  const int ni = static_cast<int>(n);
  RowView1 a(A, ni);
  IVec1 indx(1, ni);
  double d = 0.0;
  ludcmp(a.get(), ni, indx.get(), &d);
  // lubksb reads b[1..n], hence the shifted pointer; the solution lands in b itself.
  lubksb(a.get(), ni, indx.get(), b - 1);
  return b;
}

double* matInvertLU(unsigned n, double* A) {
  if (n == 0 || !fitsInt(n)) return A;
  const int ni = static_cast<int>(n);
  RowView1 a(A, ni);
  IVec1 indx(1, ni);
  double d = 0.0;
  ludcmp(a.get(), ni, indx.get(), &d);
  // The inverse is gathered apart from the factors, which are needed until the last column is
  // solved.
  double** y = realMat(n, ni);
  if (!y) outOfMemory(static_cast<std::size_t>(n) * n * sizeof(double));
  Vec1 col(1, ni);
  for (int j = 1; j <= ni; ++j) {
    // lubksb leaves the solution in col, so the unit vector must be rebuilt on every pass.
    for (int i = 1; i <= ni; ++i) col[i] = 0.0;
    col[j] = 1.0;
    lubksb(a.get(), ni, indx.get(), col.get());
    for (int i = 1; i <= ni; ++i) y[i - 1][j - 1] = col[i];
  }
  // Copying from y[0] in one run relies on realMat placing its rows back to back.
  std::copy(y[0], y[0] + static_cast<std::size_t>(n) * n, A);
  freeRealMat(y);
  return A;
}

// ---------------------------------------------------------------------------------------
// Matrices

double* matMult(unsigned m, unsigned n, unsigned p, const double* A, const double* B, double* D) {
  // Into a temporary first, so that D may be A or B.
  std::vector<double> out(static_cast<std::size_t>(m) * p);
  // Each element is a row of the m x n A, stride 1, against a column of the n x p B, stride p.
  for (unsigned i = 0; i < m; ++i)
    for (unsigned j = 0; j < p; ++j)
      out[static_cast<std::size_t>(i) * p + j] =
          sdaDot(n, 1, A + static_cast<std::size_t>(i) * n, static_cast<int>(p), B + j);
  std::copy(out.begin(), out.end(), D);
  return D;
}

double* matTranspose(unsigned n, double* A) {
  // Starting j past the diagonal swaps each pair once; a full range would restore the original.
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = i + 1; j < n; ++j)
      std::swap(A[static_cast<std::size_t>(i) * n + j], A[static_cast<std::size_t>(j) * n + i]);
  return A;
}

double* matTranspose1(unsigned m, unsigned n, double* A) {
  const std::size_t total = static_cast<std::size_t>(m) * n;
  // A rectangular transpose moves elements to unrelated slots, so it reads from a copy. As 2 x 3,
  // 1 2 3 4 5 6 becomes 1 4 2 5 3 6.
  std::vector<double> copy(A, A + total);
  for (unsigned i = 0; i < m; ++i)
    for (unsigned j = 0; j < n; ++j)
      A[static_cast<std::size_t>(j) * m + i] = copy[static_cast<std::size_t>(i) * n + j];
  return A;
}

double* matZero(unsigned m, unsigned n, double* A) {
  std::fill(A, A + static_cast<std::size_t>(m) * n, 0.0);
  return A;
}

double* matCopy(unsigned m, unsigned n, const double* A, double* B) {
  std::copy(A, A + static_cast<std::size_t>(m) * n, B);
  return B;
}

double* matIdentity(unsigned m, unsigned n, double* A) {
  matZero(m, n, A);
  // A rectangular A gets ones only along its shorter dimension.
  const unsigned k = std::min(m, n);
  for (unsigned i = 0; i < k; ++i) A[static_cast<std::size_t>(i) * n + i] = 1.0;
  return A;
}

// ---------------------------------------------------------------------------------------
// Double arrays

double* sdaSet(unsigned n, double v, double* a) {
  std::fill(a, a + n, v);
  return a;
}

double* sdaCopy(unsigned n, const double* src, double* dst) {
  std::copy(src, src + n, dst);
  return dst;
}

double* sdaScale(unsigned n, double s, double* a) {
  for (unsigned i = 0; i < n; ++i) a[i] *= s;
  return a;
}

// The last argument is the one modified, here and in sdaMinusEquals.
double* sdaPlusEquals(unsigned n, const double* b, double* a) {
  for (unsigned i = 0; i < n; ++i) a[i] += b[i];
  return a;
}

double* sdaMinusEquals(unsigned n, const double* b, double* a) {
  for (unsigned i = 0; i < n; ++i) a[i] -= b[i];
  return a;
}

double* sdaAdd(unsigned n, const double* a, const double* b, double* c) {
  for (unsigned i = 0; i < n; ++i) c[i] = a[i] + b[i];
  return c;
}

double* sdaSubtract(unsigned n, const double* a, const double* b, double* c) {
  for (unsigned i = 0; i < n; ++i) c[i] = a[i] - b[i];
  return c;
}

// Strides count elements and may be negative; the signed casts keep i * sa from wrapping as
// unsigned. An empty range gives 0.
double sdaDot(unsigned n, int sa, const double* a, int sb, const double* b) {
  double sum = 0.0;
  for (unsigned i = 0; i < n; ++i)
    sum += a[static_cast<std::ptrdiff_t>(i) * sa] * b[static_cast<std::ptrdiff_t>(i) * sb];
  return sum;
}

void sdaDot_ref(unsigned n, int sa, const double* a, int sb, const double* b, double* out) {
  *out = sdaDot(n, sa, a, sb, b);
}

double sdaNorm(unsigned n, int s, const double* a) { return std::sqrt(sdaDot(n, s, a, s, a)); }

void sdaNorm_ref(unsigned n, int s, const double* a, double* out) { *out = sdaNorm(n, s, a); }

int sdaNormalize(unsigned n, int s, double* a) {
  const double norm = sdaNorm(n, s, a);
  // Written as a negation so that a NaN norm is refused too; a is then left unchanged.
  if (!(norm >= 1.0e-14)) return -1;
  for (unsigned i = 0; i < n; ++i) a[static_cast<std::ptrdiff_t>(i) * s] /= norm;
  return 0;
}

// Packs the elements whose flag is exactly 1: flags 1 0 1 with 7 8 9 give 7 9. The count is not
// returned. k never passes i, so dst may be src.
double* sdaCompress(unsigned n, const int* flags, const double* src, double* dst) {
  unsigned k = 0;
  for (unsigned i = 0; i < n; ++i)
    if (flags[i] == 1) dst[k++] = src[i];
  return dst;
}

// The inverse of sdaCompress; unflagged slots of dst keep their values. src must be a separate
// array, since writes at i would overrun elements not yet read at k.
double* sdaExpand(unsigned n, const int* flags, const double* src, double* dst) {
  unsigned k = 0;
  for (unsigned i = 0; i < n; ++i)
    if (flags[i] == 1) dst[i] = src[k++];
  return dst;
}

}  // extern "C"
