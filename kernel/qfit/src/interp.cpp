// Angle records, cubic splines, lookup maps and FFT smoothing.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "Qfit32.h"
#include "qfit_internal.h"

using namespace qfit;

namespace {

// Complex FFT of nn points in data[1..2nn] (Danielson-Lanczos with bit reversal).
void four1(double* data, unsigned long nn, int isign) {
  // nn must be a power of two, because both the bit reversal and the doubling passes halve or
  // double index ranges exactly. Nothing is scaled here, so a forward and an inverse call together
  // multiply the data by nn.
  const unsigned long n = nn << 1;
  unsigned long j = 1;
  for (unsigned long i = 1; i < n; i += 2) {
    // Swapping only when j is ahead of i exchanges each pair once; a second swap would undo it.
    // With nn = 4 only points 2 and 3 trade places.
    if (j > i) {
      std::swap(data[j], data[i]);
      std::swap(data[j + 1], data[i + 1]);
    }
    unsigned long m = n >> 1;
    // Adds one to j with the carry running from the top bit downwards, which keeps j the
    // bit-reversed partner of i.
    while (m >= 2 && j > m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }
  unsigned long mmax = 2;
  while (n > mmax) {
    const unsigned long istep = mmax << 1;
    const double theta = 6.28318530717959 / (isign * static_cast<double>(mmax));
    // wpr is cos(theta) - 1 written through the half-angle sine, which avoids the cancellation a
    // direct subtraction suffers at small angles.
    double wtemp = std::sin(0.5 * theta);
    const double wpr = -2.0 * wtemp * wtemp;
    const double wpi = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    for (unsigned long m = 1; m < mmax; m += 2) {
      for (unsigned long i = m; i <= n; i += istep) {
        const unsigned long k = i + mmax;
        const double tempr = wr * data[k] - wi * data[k + 1];
        const double tempi = wr * data[k + 1] + wi * data[k];
        data[k] = data[i] - tempr;
        data[k + 1] = data[i + 1] - tempi;
        data[i] += tempr;
        data[i + 1] += tempi;
      }
      // wtemp keeps the old wr, which the wi update on the next line still needs.
      wr = (wtemp = wr) * wpr - wi * wpi + wr;
      wi = wi * wpr + wtemp * wpi + wi;
    }
    mmax = istep;
  }
}

// Real FFT of 2n values in data[1..2n] packed as n complex points; the first and the
// Nyquist term land in data[1] and data[2]. isign -1 inverts (times n).
void realft(double* data, unsigned long n, int isign) {
  const double c1 = 0.5;
  double c2;
  double theta = 3.141592653589793 / static_cast<double>(n);
  // Forward transforms first and separates the packed spectrum afterwards; the inverse recombines
  // first and calls four1 last.
  if (isign == 1) {
    c2 = -0.5;
    four1(data, n, 1);
  } else {
    c2 = 0.5;
    theta = -theta;
  }
  double wtemp = std::sin(0.5 * theta);
  const double wpr = -2.0 * wtemp * wtemp;
  const double wpi = std::sin(theta);
  double wr = 1.0 + wpr, wi = wpi;
  // Pairs point i with its mirror n + 2 - i. With n = 8, i = 2 gives slots 3, 4 and 15, 16. The
  // middle point would map to itself, so the loop ends at n / 2.
  const unsigned long n2p3 = 2 * n + 3;
  for (unsigned long i = 2; i <= n / 2; ++i) {
    const unsigned long i1 = i + i - 1, i2 = 1 + i1, i3 = n2p3 - i2, i4 = 1 + i3;
    const double h1r = c1 * (data[i1] + data[i3]);
    const double h1i = c1 * (data[i2] - data[i4]);
    const double h2r = -c2 * (data[i2] + data[i4]);
    const double h2i = c2 * (data[i1] - data[i3]);
    data[i1] = h1r + wr * h2r - wi * h2i;
    data[i2] = h1i + wr * h2i + wi * h2r;
    data[i3] = h1r - wr * h2r + wi * h2i;
    data[i4] = -h1i + wr * h2i + wi * h2r;
    wr = (wtemp = wr) * wpr - wi * wpi + wr;
    wi = wi * wpr + wtemp * wpi + wi;
  }
  const double h1r = data[1];
  // The first and Nyquist terms are both real, so they share one complex slot as a sum and a
  // difference; the inverse halves them to recover the packed pair.
  if (isign == 1) {
    data[1] = h1r + data[2];
    data[2] = h1r - data[2];
  } else {
    data[1] = c1 * (h1r + data[2]);
    data[2] = c1 * (h1r - data[2]);
    four1(data, n, -1);
  }
}

// Cell index clamped to 0..nodes-2 and the (unclamped) fraction within it.
void cell(double x, double origin, double step, int nodes, long* i, double* f) {
  // Needs at least two nodes. Clamping to nodes - 2 keeps i + 1 a valid node, while the free
  // fraction extrapolates the edge cell: with 5 nodes and t = 6.5, i is 3 and f is 3.5.
  const double t = (x - origin) / step;
  double fl = std::floor(t);
  const double hiCell = static_cast<double>(nodes - 2);
  // A NaN must not reach the cast to long; it still shows in the result through f.
  if (!(fl >= 0.0)) fl = 0.0;  // also NaN
  if (fl > hiCell) fl = hiCell;
  *i = static_cast<long>(fl);
  *f = t - fl;
}

}  // namespace

extern "C" {

struct trig trig(double angle) {
  struct trig t;
  t.angle = angle;
  t.cos = std::cos(angle);
  t.sin = std::sin(angle);
  return t;
}

// Second order in the cosine, first order in the sine: 0.1 gives 0.995 and 0.1.
struct trig trigSmallAngle(double angle) {
  struct trig t;
  t.angle = angle;
  t.cos = 1.0 - angle * angle / 2.0;
  t.sin = angle;
  return t;
}

// Fills y2[1..n] with second derivatives for splint by solving a tridiagonal system. All arrays
// are 1-based and x must be strictly increasing, since its differences are divisors.
void spline(const double* x, const double* y, int n, double yp1, double ypn, double* y2) {
  if (n < 2) {
    if (n == 1) y2[1] = 0.0;
    return;
  }
  Vec1 u(1, n - 1);
  // An end slope above 0.99e30 asks for a natural end with zero second derivative; otherwise the
  // given slope is imposed.
  if (yp1 > 0.99e30) {
    y2[1] = u[1] = 0.0;
  } else {
    y2[1] = -0.5;
    u[1] = (3.0 / (x[2] - x[1])) * ((y[2] - y[1]) / (x[2] - x[1]) - yp1);
  }
  // During this forward sweep y2 holds the elimination factors and u the reduced right-hand side.
  for (int i = 2; i <= n - 1; ++i) {
    const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
    const double p = sig * y2[i - 1] + 2.0;
    y2[i] = (sig - 1.0) / p;
    u[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    u[i] = (6.0 * u[i] / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
  }
  double qn, un;
  if (ypn > 0.99e30) {
    qn = un = 0.0;
  } else {
    qn = 0.5;
    un = (3.0 / (x[n] - x[n - 1])) * (ypn - (y[n] - y[n - 1]) / (x[n] - x[n - 1]));
  }
  y2[n] = (un - qn * u[n - 1]) / (qn * y2[n - 1] + 1.0);
  // Must run downwards: each step uses the finished y2[k + 1] and replaces the factor in y2[k].
  for (int k = n - 1; k >= 1; --k) y2[k] = y2[k] * y2[k + 1] + u[k];
}

void splint(const double* xa, const double* ya, const double* y2a, int n, double x, double* y) {
  if (n < 1) return;
  int klo = 1, khi = n;
  // Bisection ends on neighbouring knots. An x outside the table ends in the first or last
  // interval, whose cubic is then extrapolated.
  while (khi - klo > 1) {
    const int k = (khi + klo) >> 1;
    if (xa[k] > x)
      khi = k;
    else
      klo = k;
  }
  const double h = xa[khi] - xa[klo];
  if (h == 0.0) fatalNumericError("bad abscissae in spline interpolation");
  // a and b sum to 1, and the cubic terms vanish at both knots, so the curve passes through the
  // tabulated values.
  const double a = (xa[khi] - x) / h;
  const double b = (x - xa[klo]) / h;
  *y = a * ya[klo] + b * ya[khi] +
       ((a * a * a - a) * y2a[klo] + (b * b * b - b) * y2a[khi]) * (h * h) / 6.0;
}

int mapSize(const mapStru* m) {
  int size = m->nVal;
  for (int d = 0; d < m->nDim; ++d) size *= m->nNode[d];
  return size;
}

double mapEval(const mapStru* m, double x) {
  const int nodes = m->nNode[0];
  // A single node acts as a constant map, and an empty one evaluates to zero.
  if (nodes < 2) return nodes == 1 ? m->value[0] : 0.0;
  long i;
  double f;
  cell(x, m->origin[0], m->step[0], nodes, &i, &f);
  const double v0 = m->value[i], v1 = m->value[i + 1];
  return v0 + (v1 - v0) * f;
}

const mapStru* mapEval_ref(const mapStru* m, double x, double* out) {
  *out = mapEval(m, x);
  return m;
}

// Vector values: three floats (x, y, z) per node.
point* mapEval1(const mapStru* m, const point* p, point* out) {
  // Each axis needs two nodes to form a cell; otherwise out is returned unwritten.
  if (m->nDim < 3 || m->nNode[0] < 2 || m->nNode[1] < 2 || m->nNode[2] < 2) return out;
  const double c[3] = {p->x, p->y, p->z};
  long idx[3];
  double f[3];
  for (int d = 0; d < 3; ++d) cell(c[d], m->origin[d], m->step[d], m->nNode[d], &idx[d], &f[d]);
  const long n0 = m->nNode[0], n1 = m->nNode[1];
  double acc[3] = {0.0, 0.0, 0.0};
  for (int dk = 0; dk <= 1; ++dk)
    for (int dj = 0; dj <= 1; ++dj)
      for (int di = 0; di <= 1; ++di) {
        const double w = (di ? f[0] : 1.0 - f[0]) * (dj ? f[1] : 1.0 - f[1]) * (dk ? f[2] : 1.0 - f[2]);
        // The first axis varies fastest. With n0 = 4 and n1 = 3, node (1, 2, 1) is 1 + 4 * (2 + 3)
        // = 21, so its floats start at 63.
        const long node = (idx[0] + di) + n0 * ((idx[1] + dj) + n1 * (idx[2] + dk));
        const float* v = m->value + 3 * node;
        for (int k = 0; k < 3; ++k) acc[k] += w * v[k];
      }
  out->x = acc[0];
  out->y = acc[1];
  out->z = acc[2];
  return out;
}

// Releases the arrays but not the struct itself. Nulling the pointers makes a repeated call a
// no-op, as free ignores null.
void mapFree(mapStru* m) {
  std::free(m->nNode);
  std::free(m->origin);
  std::free(m->extra1);
  std::free(m->extra2);
  std::free(m->step);
  std::free(m->value);
  m->nNode = nullptr;
  m->origin = nullptr;
  m->extra1 = nullptr;
  m->extra2 = nullptr;
  m->step = nullptr;
  m->value = nullptr;
}

void smooth(unsigned n, double* y, double pts) {
  // The work buffer is sized from the input; absurd cut-offs are refused.
  constexpr double kMaxWork = static_cast<double>(1u << 26);
  if (n < 3 || !std::isfinite(pts) || n + 2.0 * std::fabs(pts) + 2.0 > kMaxWork) return;
  // Padding of about 2 * pts keeps the periodic transform from mixing the two ends: n = 100 and
  // pts = 5 need 110, so m becomes 128.
  const long nmin = std::max(static_cast<long>(n), static_cast<long>(n) + static_cast<long>(2.0 * pts + 0.5));
  unsigned long m = 2;
  while (static_cast<long>(m) < nmin) m <<= 1;
  const double cnst = (pts / static_cast<double>(m)) * (pts / static_cast<double>(m));

  Vec1 w(1, static_cast<long>(m));
  for (unsigned j = 1; j <= n; ++j) w[j] = y[j - 1];
  for (unsigned long j = n + 1; j <= m; ++j) w[static_cast<long>(j)] = 0.0;

  // Subtracting the line through the end points makes the data start and end at zero, so they meet
  // the padding without a jump.
  const double y1 = w[1], yn = w[n];
  const double rn1 = 1.0 / (n - 1.0);
  for (unsigned j = 1; j <= n; ++j) w[j] -= rn1 * (y1 * (n - j) + yn * (j - 1.0));

  const unsigned long mo2 = m >> 1;
  realft(w.get(), mo2, 1);
  // The division by mo2 cancels the gain of the realft round trip; the mean is otherwise
  // unfiltered.
  w[1] /= static_cast<double>(mo2);
  double fac = 1.0;
  for (unsigned long j = 1; j < mo2; ++j) {
    const long k = static_cast<long>(2 * j + 1);
    // The parabolic window only falls with j, so once it reaches zero the rest is cleared
    // directly. With m = 128 and pts = 5 that happens at j = 26.
    if (fac != 0.0) {
      const double jj = static_cast<double>(j);
      fac = std::max(0.0, (1.0 - cnst * jj * jj) / static_cast<double>(mo2));
      w[k] *= fac;
      w[k + 1] *= fac;
    } else {
      w[k] = w[k + 1] = 0.0;
    }
  }
  // realft leaves the Nyquist term in w[2]; there j is m / 2, so cnst * j * j becomes 0.25 * pts *
  // pts.
  w[2] *= std::max(0.0, (1.0 - 0.25 * pts * pts) / static_cast<double>(mo2));
  realft(w.get(), mo2, -1);
  for (unsigned j = 1; j <= n; ++j) y[j - 1] = w[j] + rn1 * (y1 * (n - j) + yn * (j - 1.0));
}

}  // extern "C"
