// Statistics of strided values and of residual vectors.
#include <cmath>
#include <cstddef>

#include "Qfit32.h"

namespace {

double at(int useAbs, const double* x, int s, unsigned i) {
  // The index is made signed before multiplying; with unsigned arithmetic a negative stride would
  // wrap instead of walking backwards from x.
  const double v = x[static_cast<std::ptrdiff_t>(i) * s];
  return useAbs ? std::fabs(v) : v;
}

// The value v for which before(v, m) holds against no other; 0.0 for an empty set.
template <class Before>
double extreme(int useAbs, unsigned n, int s, const double* x, Before before) {
  if (n == 0) return 0.0;
  // Starting from the first element rather than 0 keeps the result a member of the set, for
  // example when all values are negative and the maximum is wanted.
  double m = at(useAbs, x, s, 0);
  for (unsigned i = 1; i < n; ++i) {
    const double v = at(useAbs, x, s, i);
    if (before(v, m)) m = v;
  }
  return m;
}

}  // namespace

extern "C" {

double statMean(int useAbs, unsigned n, int s, const double* x) {
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (unsigned i = 0; i < n; ++i) sum += at(useAbs, x, s, i);
  return sum / n;
}

void statMean_ref(int useAbs, unsigned n, int s, const double* x, double* out) {
  *out = statMean(useAbs, n, s, x);
}

// An empty set has minimum and maximum 0.0.
double statMin(int useAbs, unsigned n, int s, const double* x) {
  return extreme(useAbs, n, s, x, [](double v, double m) { return v < m; });
}

void statMin_ref(int useAbs, unsigned n, int s, const double* x, double* out) {
  *out = statMin(useAbs, n, s, x);
}

double statMax(int useAbs, unsigned n, int s, const double* x) {
  return extreme(useAbs, n, s, x, [](double v, double m) { return v > m; });
}

void statMax_ref(int useAbs, unsigned n, int s, const double* x, double* out) {
  *out = statMax(useAbs, n, s, x);
}

statStru statMinMax(int useAbs, unsigned n, int s, const double* x) {
  // Only the extremes are filled in; mean and sdev stay 0 until statistics sets them.
  return statStru{0.0, statMin(useAbs, n, s, x), statMax(useAbs, n, s, x), 0.0};
}

statStru statistics(int useAbs, unsigned n, int s, const double* x) {
  statStru st = statMinMax(useAbs, n, s, x);
  // An empty set returns here with all zeros, before the division by n.
  if (n == 0) return st;
  double s1 = 0.0, s2 = 0.0;
  for (unsigned i = 0; i < n; ++i) {
    const double v = at(useAbs, x, s, i);
    s1 += v;
    s2 += v * v;
  }
  st.mean = s1 / n;
  if (n >= 2) {
    const double dn = n;
    // Sample deviation with divisor n - 1: for 1, 2, 3 the sums are 6 and 14, giving (42 - 36) / 6
    // = 1. Rounding can push the numerator of nearly equal values slightly below zero, hence fabs
    // before the root. A single value keeps sdev 0.
    st.sdev = std::sqrt(std::fabs((dn * s2 - s1 * s1) / (dn * (dn - 1.0))));
  }
  return st;
}

double statMeanRunning(int useAbs, double v, unsigned* count, double* mean) {
  const unsigned k = *count;
  *count = k + 1;
  // A count of 0 starts a new series, so whatever *mean held before is ignored.
  if (k == 0) *mean = 0.0;
  if (useAbs) v = std::fabs(v);
  // The weight uses the count before this value: with two values of mean 2 and a new 5, w = 1/3
  // and the mean becomes 3.
  const double w = 1.0 / (static_cast<double>(k) + 1.0);
  *mean = (1.0 - w) * *mean + w * v;
  return *mean;
}

double* statMeanRunning_ref(int useAbs, double v, unsigned* count, double* mean) {
  statMeanRunning(useAbs, v, count, mean);
  return mean;
}

// x holds n rows of dim components one after another, and the statistics are taken over the
// Euclidean lengths of the rows: (3, 4) and (0, 0) give lengths 5 and 0, mean 2.5.
statStru statSRSS(unsigned n, unsigned dim, const double* x) {
  statStru st{0.0, 0.0, 0.0, 0.0};
  if (n == 0) return st;
  double s1 = 0.0, s2 = 0.0;
  for (unsigned i = 0; i < n; ++i) {
    double sq = 0.0;
    for (unsigned k = 0; k < dim; ++k) {
      const double c = x[static_cast<std::size_t>(i) * dim + k];
      sq += c * c;
    }
    const double m = std::sqrt(sq);
    // The first row sets both extremes; otherwise the initial 0 would remain the minimum.
    if (i == 0 || m < st.min) st.min = m;
    if (i == 0 || m > st.max) st.max = m;
    s1 += m;
    s2 += m * m;
  }
  const double dn = n;
  st.mean = s1 / dn;
  if (n >= 2) st.sdev = std::sqrt(std::fabs((dn * s2 - s1 * s1) / (dn * (dn - 1.0))));
  return st;
}

statStru statBestfit(unsigned n, unsigned dim, const double* flags, const double* x) {
  statStru st{0.0, 0.0, 0.0, 0.0};
  if (n == 0) return st;
  double sumM = 0.0, sumSq = 0.0;
  unsigned long counted = 0;
  for (unsigned i = 0; i < n; ++i) {
    double sq = 0.0;
    for (unsigned k = 0; k < dim; ++k) {
      const std::size_t idx = static_cast<std::size_t>(i) * dim + k;
      // flags runs parallel to x, one entry per component; a null pointer counts every component.
      // A row with nothing selected still enters min, max and mean with length 0.
      if (flags && !(flags[idx] > 0.0)) continue;
      sq += x[idx] * x[idx];
      ++counted;
    }
    const double m = std::sqrt(sq);
    if (i == 0 || m < st.min) st.min = m;
    if (i == 0 || m > st.max) st.max = m;
    sumM += m;
    sumSq += sq;
  }
  st.mean = sumM / n;
  // Unlike statSRSS, this spread is taken about zero and divided by the selected components less
  // one, not by rows: (3, 4) and (0, 0) without flags give sqrt(25 / 3), about 2.89.
  if (counted >= 2) st.sdev = std::sqrt(sumSq / static_cast<double>(counted - 1));
  return st;
}

}  // extern "C"
