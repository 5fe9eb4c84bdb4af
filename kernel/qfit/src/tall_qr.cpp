// Column-pivoted Householder QR of tall matrices with few columns, in two passes per reflector.
//
// The arithmetic and its order are those of the reference routines (pivoted QR, reflector
// generation and application, Q^T y one reflector at a time, two-norms as plain sums of squares
// in row order), so the factors are the same to the bit; what differs is how often the columns
// are read. Step i makes one pass that scales the pivot column into v and forms every w = a.v
// (y included, the pivot's swap partner moved as it is read), and one pass that applies the
// reflector to every remaining column and y while summing the squares the next step needs: the
// next reflector's norm and the norms to recompute. The sums run one per column side by side
// rather than one column after another, each pass's loop compiled for its count of columns. A
// sum of squares so small that underflow may have cost it digits is taken again by a scaled
// pass; non-zero entries below 2^-511 are also where the reference norm leaves the plain sum,
// so only there can a last bit differ.
#include "qfit/tall_qr.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace qfit {

namespace {

thread_local bool tFusedQr = true;

using Index = std::ptrdiff_t;

constexpr int kMaxSlots = kTallQrMaxCols + 1;  // the columns and y
constexpr double kBig = 1e100;                 // largest magnitude taken

// sqrt(x^2 + y^2) without overflow.
double pythag(double x, double y) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  const double w = std::max(ax, ay), z = std::min(ax, ay);
  if (z == 0.0) return w;
  const double q = z / w;
  return w * std::sqrt(1.0 + q * q);
}

// Two-norm of x[0, n) scaled as it goes: no underflow or overflow in the squares.
double scaledNorm(const double* x, Index n) {
  double scale = 0.0, ssq = 1.0;
  for (Index r = 0; r < n; ++r) {
    if (x[r] == 0.0) continue;
    const double a = std::fabs(x[r]);
    if (scale < a) {
      const double q = scale / a;
      ssq = 1.0 + ssq * q * q;
      scale = a;
    } else {
      const double q = a / scale;
      ssq += q * q;
    }
  }
  return scale * std::sqrt(ssq);
}

// Rows [lo, hi): v(r) = scal x(r) (or x(r)) into v; acc[q] += a[q](r) v(r) in row order; the
// column `moved` (when given) receives a[mq](r). K columns, their sums kept in registers.
template <int K>
void dotKernel(const double* x, double* v, double scal, bool scaleV, const double* const* a,
               double* acc, double* moved, int mq, Index lo, Index hi) {
  double s[K > 0 ? K : 1];
  const double* c[K > 0 ? K : 1];
#pragma GCC unroll 9
  for (int q = 0; q < K; ++q) {
    s[q] = acc[q];
    c[q] = a[q];
  }
  const double* cm = moved ? a[mq] : nullptr;
  for (Index r = lo; r < hi; ++r) {
    const double vr = scaleV ? scal * x[r] : x[r];
#pragma GCC unroll 9
    for (int q = 0; q < K; ++q) s[q] += c[q][r] * vr;
    if (moved) moved[r] = cm[r];
    v[r] = vr;
  }
#pragma GCC unroll 9
  for (int q = 0; q < K; ++q) acc[q] = s[q];
}

// Rows [lo, hi) of K columns: out[q](r) = a[q](r) + v(r) u[q]; sb[q] sums the squares from row
// lo + 1 and, with SumsA, sa[q] from row lo, in row order; with LastIsY the last column (y) gets
// no sums.
template <int K, bool SumsA, bool LastIsY>
void updateKernel(const double* v, const double* const* a, double* const* out, const double* u,
                  double* sa, double* sb, Index lo, Index hi) {
  constexpr int N = K > 0 ? K : 1;
  constexpr int S = LastIsY && K > 0 ? K - 1 : K;  // columns with sums
  double s1[N], s2[N], uq[N];
  const double* c[N];
  double* o[N];
#pragma GCC unroll 9
  for (int q = 0; q < K; ++q) {
    c[q] = a[q];
    o[q] = out[q];
    uq[q] = u[q];
    s1[q] = 0.0;
    s2[q] = 0.0;
  }
  auto row = [&](Index r, bool first) {
    const double vr = v[r];
#pragma GCC unroll 9
    for (int q = 0; q < K; ++q) {
      const double y = c[q][r] + vr * uq[q];
      o[q][r] = y;
      if (q < S) {
        const double sq = y * y;
        if (SumsA) s1[q] += sq;
        if (!first) s2[q] += sq;
      }
    }
  };
  if (lo < hi) row(lo, true);
  for (Index r = lo + 1; r < hi; ++r) row(r, false);
#pragma GCC unroll 9
  for (int q = 0; q < K; ++q) {
    sa[q] = s1[q];
    sb[q] = s2[q];
  }
}

template <int K = 0>
void dotDispatch(int k, const double* x, double* v, double scal, bool scaleV,
                 const double* const* a, double* acc, double* moved, int mq, Index lo, Index hi) {
  if constexpr (K < kMaxSlots) {
    if (k != K)
      return dotDispatch<K + 1>(k, x, v, scal, scaleV, a, acc, moved, mq, lo, hi);
  }
  dotKernel<K>(x, v, scal, scaleV, a, acc, moved, mq, lo, hi);
}

template <int K = 0>
void updateDispatch(int k, bool sumsA, bool lastIsY, const double* v, const double* const* a,
                    double* const* out, const double* u, double* sa, double* sb, Index lo,
                    Index hi) {
  if constexpr (K < kMaxSlots) {
    if (k != K) return updateDispatch<K + 1>(k, sumsA, lastIsY, v, a, out, u, sa, sb, lo, hi);
  }
  if (sumsA) {
    if (lastIsY) updateKernel<K, true, true>(v, a, out, u, sa, sb, lo, hi);
    else updateKernel<K, true, false>(v, a, out, u, sa, sb, lo, hi);
  } else {
    if (lastIsY) updateKernel<K, false, true>(v, a, out, u, sa, sb, lo, hi);
    else updateKernel<K, false, false>(v, a, out, u, sa, sb, lo, hi);
  }
}

// Rows [0, hi) of K columns as they are: sa[q] sums the squares from row 0, sb[q] from row 1, in
// row order.
template <int K>
void startKernel(const double* const* a, double* sa, double* sb, Index hi) {
  constexpr int N = K > 0 ? K : 1;
  double s1[N], s2[N];
  const double* c[N];
#pragma GCC unroll 9
  for (int q = 0; q < K; ++q) {
    c[q] = a[q];
    s1[q] = 0.0;
    s2[q] = 0.0;
  }
  auto row = [&](Index r, bool first) {
#pragma GCC unroll 9
    for (int q = 0; q < K; ++q) {
      const double sq = c[q][r] * c[q][r];
      s1[q] += sq;
      if (!first) s2[q] += sq;
    }
  };
  if (hi > 0) row(0, true);
  for (Index r = 1; r < hi; ++r) row(r, false);
#pragma GCC unroll 9
  for (int q = 0; q < K; ++q) {
    sa[q] = s1[q];
    sb[q] = s2[q];
  }
}

template <int K = 0>
void startDispatch(int k, const double* const* a, double* sa, double* sb, Index hi) {
  if constexpr (K < kMaxSlots) {
    if (k != K) return startDispatch<K + 1>(k, a, sa, sb, hi);
  }
  startKernel<K>(a, sa, sb, hi);
}

class TallQr {
 public:
  TallQr(double* A, Index m, int n, const double* y, double* qty)
      : m_(m), n_(n), nc_(n + (y ? 1 : 0)) {
    for (int s = 0; s < n; ++s) {
      col_[s] = A + static_cast<Index>(s) * m;
      src_[s] = col_[s];
    }
    if (y) {
      col_[n] = qty;
      src_[n] = y;
    }
  }

  // The column norms' sums; false when an entry is outside what is taken.
  bool start() {
    double sa[kMaxSlots], sb[kMaxSlots];
    startDispatch(nc_, src_, sa, sb, m_);
    // A sum of squares up to 1e200 bounds every entry by 1e100 (NaN fails too).
    for (int s = 0; s < nc_; ++s)
      if (!(sa[s] <= kBig * kBig)) return false;
    for (int s = 0; s < n_; ++s) {
      ssA_[s] = sa[s];
      ssB_[s] = sb[s];
    }
    if (nc_ > n_) col_[n_][0] = src_[n_][0];
    return true;
  }

  void factor(int* jpvt, double* tau) {
    const double tol3z = std::sqrt(std::numeric_limits<double>::epsilon() * 0.5);
    for (int s = 0; s < n_; ++s) {
      jpvt[s] = s + 1;
      vn1_[s] = vn2_[s] = norm(ssA_[s], col_[s], m_);
    }
    for (int i = 0; i < n_; ++i) {
      const int p = argmax(i);
      if (p != i) swapSlots(i, p, jpvt);
      if (i == m_ - 1) {  // no rows below: the identity
        tau[i] = 0.0;
        settleSources(i + 1);
        break;
      }
      double* ci = col_[i];
      const Index lo = i + 1, below = m_ - lo;
      double alpha = ci[i], beta = alpha, t = 0.0;
      const double xnorm = norm(ssB_[i], src_[i] + lo, below);
      double w[kMaxSlots] = {};
      if (xnorm != 0.0) {
        beta = -std::copysign(pythag(alpha, xnorm), alpha);
        if (std::fabs(beta) >= kSafeMin) {
          t = (beta - alpha) / beta;
          dotPass(i, lo, 1.0 / (alpha - beta), true, w);
        } else {
          settleSources(lo);
          t = smallReflector(ci + lo, below, alpha, beta);
          dotPass(i, lo, 1.0, false, w);
        }
      }
      tau[i] = t;
      ci[i] = beta;
      double upd[kMaxSlots] = {};
      bool apply[kMaxSlots] = {};
      if (t != 0.0) {
        for (int s = i + 1; s < nc_; ++s) {
          if (w[s] == 0.0) continue;
          apply[s] = true;
          upd[s] = -t * w[s];
          col_[s][i] = col_[s][i] + upd[s];
        }
      }
      // Partial norms down-dated by the new row i, or marked for recomputing.
      bool recompute[kMaxSlots] = {};
      for (int j = i + 1; j < n_; ++j) {
        if (vn1_[j] == 0.0) continue;
        double temp = std::fabs(col_[j][i]) / vn1_[j];
        temp = std::max(1.0 - temp * temp, 0.0);
        const double ratio = vn1_[j] / vn2_[j];
        if (temp * (ratio * ratio) <= tol3z) recompute[j] = true;
        else vn1_[j] *= std::sqrt(temp);
      }
      updatePass(i, lo, apply, upd, recompute);
      for (int j = i + 1; j < n_; ++j)
        if (recompute[j])
          vn1_[j] = vn2_[j] = norm(ssA_[j], col_[j] + lo, below);
    }
  }

 private:
  static constexpr double kSafeMin =
      std::numeric_limits<double>::min() / (std::numeric_limits<double>::epsilon() * 0.5);

  // The two-norm of x[n] from its plain sum of squares, or by a scaled pass when the sum is so
  // small that squares lost to underflow could matter (at most n 2^-1022 against eps the sum).
  static double norm(double sumSq, const double* x, Index n) {
    if (sumSq >= static_cast<double>(n) * 0x1p-969) return std::sqrt(sumSq);
    return scaledNorm(x, n);
  }

  // The first remaining column of largest partial norm.
  int argmax(int from) const {
    int best = from;
    for (int j = from + 1; j < n_; ++j)
      if (std::fabs(vn1_[j]) > std::fabs(vn1_[best])) best = j;
    return best;
  }

  // Moves the column at p to position i: the rows up to i now, the rows below by the next pass.
  void swapSlots(int i, int p, int* jpvt) {
    for (Index r = 0; r <= i; ++r) std::swap(col_[i][r], col_[p][r]);
    std::swap(src_[i], src_[p]);
    std::swap(jpvt[i], jpvt[p]);
    vn1_[p] = vn1_[i];
    vn2_[p] = vn2_[i];
    std::swap(ssB_[i], ssB_[p]);
  }

  // Brings every slot's rows [from, m) into its own column.
  void settleSources(Index from) {
    for (int s = 0; s < nc_; ++s) {
      if (src_[s] == col_[s]) continue;
      bool swapped = false;
      for (int u = s + 1; u < nc_ && !swapped; ++u) {
        if (src_[u] == col_[s] && src_[s] == col_[u]) {  // a pair read crosswise
          for (Index r = from; r < m_; ++r) std::swap(col_[s][r], col_[u][r]);
          src_[u] = col_[u];
          swapped = true;
        }
      }
      if (!swapped) std::copy(src_[s] + from, src_[s] + m_, col_[s] + from);  // y
      src_[s] = col_[s];
    }
  }

  // The reflector of [alpha; x] when beta would fall below the safe minimum: x rescaled in
  // place until it does not, then x[n] becomes v's tail. Returns tau, sets beta.
  static double smallReflector(double* x, Index n, double alpha, double& beta) {
    int knt = 0;
    const double rsafmn = 1.0 / kSafeMin;
    do {
      ++knt;
      for (Index r = 0; r < n; ++r) x[r] = rsafmn * x[r];
      beta *= rsafmn;
      alpha *= rsafmn;
    } while (std::fabs(beta) < kSafeMin && knt < 20);
    const double xnorm = scaledNorm(x, n);
    beta = -std::copysign(pythag(alpha, xnorm), alpha);
    const double t = (beta - alpha) / beta;
    const double scal = 1.0 / (alpha - beta);
    for (Index r = 0; r < n; ++r) x[r] = scal * x[r];
    for (int k = 0; k < knt; ++k) beta *= kSafeMin;
    return t;
  }

  // Rows [lo, m): v = scal x (or x as it is) written to column i, and w[s] = a_s(i) + the sum of
  // a_s(r) v(r), in row order, for every later slot; a pair read crosswise is written straight.
  void dotPass(int i, Index lo, double scal, bool scaleV, double* w) {
    int k = 0;
    const double* a[kMaxSlots];
    double acc[kMaxSlots];
    double* moved = nullptr;
    int mq = 0;
    for (int s = i + 1; s < nc_; ++s, ++k) {
      a[k] = src_[s];
      acc[k] = 0.0 + col_[s][i];
      if (src_[s] != col_[s] && s < n_) {
        moved = col_[s];
        mq = k;
      }
    }
    dotDispatch(k, src_[i], col_[i], scal, scaleV, a, acc, moved, mq, lo, m_);
    for (int s = i + 1, q = 0; s < nc_; ++s, ++q) {
      w[s] = acc[q];
      if (s < n_) src_[s] = col_[s];
    }
    src_[i] = col_[i];
  }

  // Rows [lo, m) of every later slot: a + v upd where apply, written to the slot's column; the
  // sums of squares from row lo + 1 (the next reflector's) and, for the slots to recompute, from
  // row lo, in row order.
  void updatePass(int i, Index lo, const bool* apply, const double* upd, const bool* recompute) {
    if (src_[i] != col_[i]) settleSources(lo);  // no reflector pass ran
    const double* v = col_[i];
    bool all = true;
    for (int s = i + 1; s < nc_; ++s) all = all && apply[s];
    if (all) {
      int k = 0;
      const double* a[kMaxSlots];
      double* out[kMaxSlots];
      double u[kMaxSlots], sa[kMaxSlots], sb[kMaxSlots];
      for (int s = i + 1; s < nc_; ++s, ++k) {
        a[k] = src_[s];
        out[k] = col_[s];
        u[k] = upd[s];
      }
      bool anyRecompute = false;
      for (int s = i + 1; s < n_; ++s) anyRecompute = anyRecompute || recompute[s];
      updateDispatch(k, anyRecompute, nc_ > n_, v, a, out, u, sa, sb, lo, m_);
      for (int s = i + 1, q = 0; s < nc_; ++s, ++q) {
        src_[s] = col_[s];
        if (s >= n_) continue;
        ssA_[s] = sa[q];
        ssB_[s] = sb[q];
      }
      return;
    }
    int k = 0;
    int slots[kMaxSlots];
    for (int s = i + 1; s < nc_; ++s) slots[k++] = s;
    const double* a[kMaxSlots];
    double* out[kMaxSlots];
    double u[kMaxSlots];
    for (int q = 0; q < k; ++q) {
      const int s = slots[q];
      a[q] = src_[s];
      out[q] = col_[s];
      u[q] = apply[s] ? upd[s] : 0.0;
    }
    double sa[kMaxSlots] = {}, sb[kMaxSlots] = {};
    auto row = [&](Index r, bool first) {
      const double vr = v[r];
      for (int q = 0; q < k; ++q) {
        const int s = slots[q];
        double x = a[q][r];
        if (apply[s]) x = x + vr * u[q];
        out[q][r] = x;
        const double sq = x * x;
        if (s < n_) {
          if (!first) sb[q] += sq;
          if (recompute[s]) sa[q] += sq;
        }
      }
    };
    if (lo < m_) row(lo, true);
    for (Index r = lo + 1; r < m_; ++r) row(r, false);
    for (int q = 0; q < k; ++q) {
      const int s = slots[q];
      src_[s] = col_[s];
      if (s >= n_) continue;
      ssB_[s] = sb[q];
      ssA_[s] = sa[q];
    }
  }

  Index m_;
  int n_, nc_;
  double* col_[kMaxSlots] = {};
  const double* src_[kMaxSlots] = {};
  double ssA_[kMaxSlots] = {};
  double ssB_[kMaxSlots] = {};
  double vn1_[kMaxSlots] = {};
  double vn2_[kMaxSlots] = {};
};

}  // namespace

bool tallPivotedQr(double* A, int m, int n, int* jpvt, double* tau, const double* y,
                   double* qty) {
  if (n < 1 || n > kTallQrMaxCols || m < n || !A || !jpvt || !tau || (y && !qty)) return false;
  TallQr qr(A, m, n, y, qty);
  if (!qr.start()) return false;
  qr.factor(jpvt, tau);
  return true;
}

void setFusedQr(bool on) { tFusedQr = on; }
bool fusedQr() { return tFusedQr; }

}  // namespace qfit
