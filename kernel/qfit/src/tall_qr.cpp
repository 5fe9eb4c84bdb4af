// Column-pivoted Householder QR of tall matrices with few columns, in two passes per reflector.
//
// The arithmetic and its order are those of the reference routines (pivoted QR, reflector
// generation and application, Q^T y one reflector at a time, two-norms as plain sums of squares
// in row order), so the factors are the same to the bit; what differs is how often the columns
// are read. Step i makes one pass that scales the pivot column into v and forms every w = a.v
// (y included, the pivot's swap partner moved as it is read), and one pass that applies the
// reflector to every remaining column and y while summing the squares the next step needs: the
// next reflector's norm and the norms to recompute. The sums run one per column side by side
// rather than one column after another. Entries below 2^-511, where a two-norm no longer is a
// plain sum of squares, send that column's norms to a scaled pass (then close, not bitwise).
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
    bool ok = true;
    for (int s = 0; s < nc_; ++s) {
      const double* c = src_[s];
      bool fine = true;
      for (Index r = 0; r < m_; ++r) fine &= std::fabs(c[r]) <= kBig;
      ok = ok && fine;
    }
    if (!ok) return false;
    for (int s = 0; s < n_; ++s) {
      const double* c = col_[s];
      // From row 0 (the starting norms) and from row 1 (the first reflector's).
      ssA_[s] = c[0] * c[0];
      double b = 0.0;
      for (Index r = 1; r < m_; ++r) {
        const double sq = c[r] * c[r];
        ssA_[s] += sq;
        b += sq;
      }
      ssB_[s] = b;
      tiny_[s] = hasTiny(c, 0, m_);
    }
    if (nc_ > n_) col_[n_][0] = src_[n_][0];
    return true;
  }

  void factor(int* jpvt, double* tau) {
    const double tol3z = std::sqrt(std::numeric_limits<double>::epsilon() * 0.5);
    for (int s = 0; s < n_; ++s) {
      jpvt[s] = s + 1;
      vn1_[s] = vn2_[s] = tiny_[s] ? scaledNorm(col_[s], m_) : std::sqrt(ssA_[s]);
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
      const double xnorm = tiny_[i] ? scaledNorm(src_[i] + lo, below) : std::sqrt(ssB_[i]);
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
          vn1_[j] = vn2_[j] = tiny_[j] ? scaledNorm(col_[j] + lo, below) : std::sqrt(ssA_[j]);
    }
  }

 private:
  static constexpr double kSafeMin =
      std::numeric_limits<double>::min() / (std::numeric_limits<double>::epsilon() * 0.5);
  // Below this a magnitude's square leaves the range where a plain sum of squares is the norm.
  static constexpr double kSmall = 1.4916681462400413e-154;  // 2^-511

  static bool hasTiny(const double* c, Index lo, Index hi) {
    bool tiny = false;
    for (Index r = lo; r < hi; ++r) tiny |= c[r] != 0.0 && std::fabs(c[r]) < kSmall;
    return tiny;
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
    std::swap(tiny_[i], tiny_[p]);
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
    const double* x = src_[i];
    double* v = col_[i];
    int slots[kMaxSlots];
    int k = 0;
    for (int s = i + 1; s < nc_; ++s) slots[k++] = s;
    const double* a[kMaxSlots];
    double* moved[kMaxSlots];
    double acc[kMaxSlots];
    for (int q = 0; q < k; ++q) {
      const int s = slots[q];
      a[q] = src_[s];
      moved[q] = src_[s] != col_[s] && s < n_ ? col_[s] : nullptr;
      acc[q] = 0.0 + col_[s][i];
    }
    for (Index r = lo; r < m_; ++r) {
      const double vr = scaleV ? scal * x[r] : x[r];
      double ar[kMaxSlots];
      for (int q = 0; q < k; ++q) ar[q] = a[q][r];
      for (int q = 0; q < k; ++q) acc[q] += ar[q] * vr;
      v[r] = vr;
      for (int q = 0; q < k; ++q)
        if (moved[q]) moved[q][r] = ar[q];
    }
    for (int q = 0; q < k; ++q) {
      w[slots[q]] = acc[q];
      if (moved[q]) src_[slots[q]] = col_[slots[q]];
    }
    src_[i] = col_[i];
  }

  // Rows [lo, m) of every later slot: a + v upd where apply, written to the slot's column; the
  // sums of squares from row lo + 1 (the next reflector's) and, for the slots to recompute, from
  // row lo, in row order.
  void updatePass(int i, Index lo, const bool* apply, const double* upd, const bool* recompute) {
    if (src_[i] != col_[i]) settleSources(lo);  // no reflector pass ran
    const double* v = col_[i];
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
      tiny_[s] = hasTiny(col_[s], lo, m_);
    }
  }

  Index m_;
  int n_, nc_;
  double* col_[kMaxSlots] = {};
  const double* src_[kMaxSlots] = {};
  double ssA_[kMaxSlots] = {};
  double ssB_[kMaxSlots] = {};
  bool tiny_[kMaxSlots] = {};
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
