// Column-pivoted Householder QR of tall matrices with few columns, one pass per reflector.
//
// Step i of the pivoted QR needs, for its pivot column x (rows below i) and every other
// remaining column a (and y): |x|^2 for the reflector and x.a for w = A^T v, since v = [1; x s]
// gives w = a_i + s (x.a). Those sums are gathered in the pass of step i - 1 that applies its
// reflector, over the rows that step leaves below the next diagonal element. The next pivot is
// known before that pass from the down-dated norms unless a norm needs recomputing; then the pass
// gathers the products of every pair and the pivot is chosen after it. Column swaps are done by
// reading the two columns crosswise in the next pass. Sums of squares that are so small that
// underflow may have cost them digits, and reflectors of such columns, are taken by separate
// scaled passes, as the reference routines scale.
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
constexpr int kBlock = 256;                    // rows per block of a pass
constexpr double kTinySq = 1e-200;  // squared norms below this are taken by a scaled pass
constexpr double kBig = 1e100;      // largest magnitude taken
constexpr int kAllPairs = -1;
constexpr int kNoSums = -2;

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

// Adds a[k].b[k] for k in [lo, hi) to four running partial sums.
inline void addProducts(const double* a, const double* b, int lo, int hi, double* lanes) {
  double s0 = lanes[0], s1 = lanes[1], s2 = lanes[2], s3 = lanes[3];
  int k = lo;
  for (; k + 4 <= hi; k += 4) {
    s0 += a[k] * b[k];
    s1 += a[k + 1] * b[k + 1];
    s2 += a[k + 2] * b[k + 2];
    s3 += a[k + 3] * b[k + 3];
  }
  for (; k < hi; ++k) s0 += a[k] * b[k];
  lanes[0] = s0;
  lanes[1] = s1;
  lanes[2] = s2;
  lanes[3] = s3;
}

inline double laneSum(const double* lanes) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

double dotProduct(const double* a, const double* b, Index n) {
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  for (Index lo = 0; lo < n; lo += kBlock) {
    const int cnt = static_cast<int>(std::min<Index>(kBlock, n - lo));
    addProducts(a + lo, b + lo, 0, cnt, lanes);
  }
  return laneSum(lanes);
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

  // Sums of the rows below the first; false when an entry is outside what is taken.
  bool start(const double* y) {
    for (int s = 0; s < n_; ++s)
      if (!(std::fabs(col_[s][0]) <= kBig)) return false;
    if (y && !(std::fabs(y[0]) <= kBig)) return false;
    if (!pass(-1, 0, 1, 0.0, false, false, nullptr, 1, kAllPairs)) return false;
    if (y) col_[n_][0] = y[0];
    return true;
  }

  void factor(int* jpvt, double* tau) {
    const double tol3z = std::sqrt(std::numeric_limits<double>::epsilon() * 0.5);
    for (int s = 0; s < n_; ++s) {
      jpvt[s] = s + 1;
      const double sq = col_[s][0] * col_[s][0] + ss_[s];
      vn1_[s] = vn2_[s] = sq < kTinySq ? scaledNorm(col_[s], m_) : std::sqrt(sq);
    }
    int q = argmax(0);
    for (int i = 0; i < n_; ++i) {
      const int p = q;
      if (p != i) swapSlots(i, p, jpvt);
      if (i == m_ - 1) {  // no rows below: the identity
        tau[i] = 0.0;
        break;
      }
      double* ci = col_[i];
      const double alpha = ci[i];
      const Index below = m_ - i - 1;
      double beta = alpha, t = 0.0, scal = 1.0;
      double w[kMaxSlots] = {};
      const bool scaled = ss_[i] < kTinySq;
      if (!scaled) {
        const double xnorm = std::sqrt(ss_[i]);
        beta = -std::copysign(pythag(alpha, xnorm), alpha);
        t = (beta - alpha) / beta;
        scal = 1.0 / (alpha - beta);
        for (int s = i + 1; s < nc_; ++s) w[s] = col_[s][i] + scal * dp_[i][s];
      } else {
        settleSources(i + 1);
        t = smallReflector(ci + i + 1, below, alpha, beta);
        if (t != 0.0)
          for (int s = i + 1; s < nc_; ++s)
            w[s] = col_[s][i] + dotProduct(ci + i + 1, col_[s] + i + 1, below);
      }
      tau[i] = t;
      double upd[kMaxSlots] = {};
      if (t != 0.0) {
        for (int s = i + 1; s < nc_; ++s) {
          upd[s] = -t * w[s];
          col_[s][i] += upd[s];
        }
      }
      ci[i] = beta;

      // Partial norms down-dated by the new row i, or marked for recomputing.
      bool recompute[kMaxSlots] = {};
      bool anyRecompute = false;
      for (int j = i + 1; j < n_; ++j) {
        if (vn1_[j] == 0.0) continue;
        double temp = std::fabs(col_[j][i]) / vn1_[j];
        temp = std::max(1.0 - temp * temp, 0.0);
        const double ratio = vn1_[j] / vn2_[j];
        if (temp * ratio * ratio <= tol3z) {
          recompute[j] = true;
          anyRecompute = true;
        } else {
          vn1_[j] *= std::sqrt(temp);
        }
      }
      const bool more = i + 1 < n_;
      q = more && !anyRecompute ? argmax(i + 1) : -1;
      const int mode = !more ? kNoSums : q >= 0 ? q : kAllPairs;
      pass(i, i + 1, i + 1, scal, !scaled, t != 0.0, upd, i + 2, mode);
      if (!more) break;
      for (int j = i + 1; j < n_; ++j) {
        if (!recompute[j]) continue;
        const double a = col_[j][i + 1];
        const double sq = a * a + ss_[j];
        vn1_[j] = vn2_[j] = sq < kTinySq ? scaledNorm(col_[j] + i + 1, below) : std::sqrt(sq);
      }
      if (q < 0) q = argmax(i + 1);
    }
  }

 private:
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
    std::swap(ss_[i], ss_[p]);
    for (int s = 0; s < nc_; ++s) std::swap(dp_[i][s], dp_[p][s]);
    for (int s = 0; s < nc_; ++s) std::swap(dp_[s][i], dp_[s][p]);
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

  // The reflector of [alpha; x] for a column whose sums may have underflowed, scaled as the
  // reference routine scales; x[n] becomes v's tail in place. Returns tau, sets beta.
  static double smallReflector(double* x, Index n, double alpha, double& beta) {
    double xnorm = scaledNorm(x, n);
    beta = alpha;
    if (xnorm == 0.0) return 0.0;
    beta = -std::copysign(pythag(alpha, xnorm), alpha);
    const double safmin =
        std::numeric_limits<double>::min() / (std::numeric_limits<double>::epsilon() * 0.5);
    int knt = 0;
    if (std::fabs(beta) < safmin) {
      const double rsafmn = 1.0 / safmin;
      do {
        ++knt;
        for (Index r = 0; r < n; ++r) x[r] *= rsafmn;
        beta *= rsafmn;
        alpha *= rsafmn;
      } while (std::fabs(beta) < safmin && knt < 20);
      xnorm = scaledNorm(x, n);
      beta = -std::copysign(pythag(alpha, xnorm), alpha);
    }
    const double t = (beta - alpha) / beta;
    const double scal = 1.0 / (alpha - beta);
    for (Index r = 0; r < n; ++r) x[r] *= scal;
    for (int k = 0; k < knt; ++k) beta *= safmin;
    return t;
  }

  // One pass over rows [lo, m) of the slots first..nc-1. Slot vSlot (when >= 0) is the
  // reflector column: v = its rows times scal when scaleV, else as they are. With apply, every
  // later slot gets a + v upd[slot]. The new rows are written to the slots' own columns
  // (write is off only for the first, read-only pass). The sums over rows [statLo, m) of the new
  // rows are gathered by mode: a pivot slot (its products with every slot, every slot's
  // squares), kAllPairs or kNoSums. Returns false when a row read is out of range (read-only
  // pass only).
  bool pass(int vSlot, int first, Index lo, double scal, bool scaleV, bool apply,
            const double* upd, Index statLo, int mode) {
    const bool readOnly = vSlot < 0;
    double lanesSq[kMaxSlots][4] = {};
    double lanesDp[kMaxSlots][kMaxSlots][4] = {};
    double vb[kBlock];
    double ab[kMaxSlots][kBlock];
    bool ok = true;
    for (Index r0 = lo; r0 < m_; r0 += kBlock) {
      const int cnt = static_cast<int>(std::min<Index>(kBlock, m_ - r0));
      if (vSlot >= 0) {
        const double* sv = src_[vSlot] + r0;
        if (scaleV) {
          for (int k = 0; k < cnt; ++k) vb[k] = sv[k] * scal;
        } else {
          for (int k = 0; k < cnt; ++k) vb[k] = sv[k];
        }
      }
      for (int s = first; s < nc_; ++s) {
        const double* sp = src_[s] + r0;
        double* a = ab[s];
        if (apply) {
          const double u = upd[s];
          for (int k = 0; k < cnt; ++k) a[k] = sp[k] + vb[k] * u;
        } else {
          for (int k = 0; k < cnt; ++k) a[k] = sp[k];
        }
        if (readOnly) {
          bool fine = true;
          for (int k = 0; k < cnt; ++k) fine &= std::fabs(a[k]) <= kBig;
          ok = ok && fine;
        } else if (apply || sp != col_[s] + r0) {
          double* d = col_[s] + r0;
          for (int k = 0; k < cnt; ++k) d[k] = a[k];
        }
      }
      // v last: with a swap its column is another slot's source.
      if (vSlot >= 0 && (scaleV || src_[vSlot] != col_[vSlot]))
        std::copy(vb, vb + cnt, col_[vSlot] + r0);
      if (mode == kNoSums) continue;
      const int k0 = static_cast<int>(std::clamp<Index>(statLo - r0, 0, cnt));
      if (k0 == cnt) continue;
      for (int s = first; s < nc_; ++s) addProducts(ab[s], ab[s], k0, cnt, lanesSq[s]);
      if (mode >= 0) {
        for (int s = first; s < nc_; ++s)
          if (s != mode) addProducts(ab[mode], ab[s], k0, cnt, lanesDp[mode][s]);
      } else {
        for (int s = first; s < nc_; ++s)
          for (int u = s + 1; u < nc_; ++u) addProducts(ab[s], ab[u], k0, cnt, lanesDp[s][u]);
      }
    }
    if (!readOnly) {
      for (int s = first; s < nc_; ++s) src_[s] = col_[s];
      src_[vSlot] = col_[vSlot];
    }
    if (mode == kNoSums) return ok;
    for (int s = first; s < nc_; ++s) ss_[s] = laneSum(lanesSq[s]);
    if (mode >= 0) {
      for (int s = first; s < nc_; ++s)
        if (s != mode) dp_[mode][s] = dp_[s][mode] = laneSum(lanesDp[mode][s]);
    } else {
      for (int s = first; s < nc_; ++s)
        for (int u = s + 1; u < nc_; ++u) dp_[s][u] = dp_[u][s] = laneSum(lanesDp[s][u]);
    }
    return ok;
  }

  Index m_;
  int n_, nc_;
  double* col_[kMaxSlots] = {};
  const double* src_[kMaxSlots] = {};
  double ss_[kMaxSlots] = {};
  double dp_[kMaxSlots][kMaxSlots] = {};
  double vn1_[kMaxSlots] = {};
  double vn2_[kMaxSlots] = {};
};

}  // namespace

bool tallPivotedQr(double* A, int m, int n, int* jpvt, double* tau, const double* y,
                   double* qty) {
  if (n < 1 || n > kTallQrMaxCols || m < n || !A || !jpvt || !tau || (y && !qty)) return false;
  TallQr qr(A, m, n, y, qty);
  if (!qr.start(y)) return false;
  qr.factor(jpvt, tau);
  return true;
}

void setFusedQr(bool on) { tFusedQr = on; }
bool fusedQr() { return tFusedQr; }

}  // namespace qfit
