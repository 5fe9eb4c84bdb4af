// Roots of a quadratic and of scalar functions, the uniform generator and the scrambler.
#include <cfloat>
#include <cmath>

#include "Qfit32.h"
#include "qfit_internal.h"

using namespace qfit;

namespace {

// Three linear congruential generators with a 97-entry shuffle table.
class Uniform {
 public:
  // A negative seed (re)initialises the generator and is set to 1.
  double next(long* seed) {
    if (*seed < 0 || !initialised_) {
      initialised_ = true;
      // Subtracting a negative seed keeps the sum positive, so the remainder is a valid state:
      // -12321 gives 54773 + 12321 = 67094.
      ix1_ = (kC1 - *seed) % kM1;
      ix1_ = (kA1 * ix1_ + kC1) % kM1;
      ix2_ = ix1_ % kM2;
      ix1_ = (kA1 * ix1_ + kC1) % kM1;
      ix3_ = ix1_ % kM3;
      for (int j = 1; j <= 97; ++j) {
        ix1_ = (kA1 * ix1_ + kC1) % kM1;
        ix2_ = (kA2 * ix2_ + kC2) % kM2;
        r_[j] = value();
      }
      *seed = 1;
    }
    ix1_ = (kA1 * ix1_ + kC1) % kM1;
    ix2_ = (kA2 * ix2_ + kC2) % kM2;
    ix3_ = (kA3 * ix3_ + kC3) % kM3;
    // ix3_ lies in 0..242999, so the index runs from 1 to 1 + 97 * 242999 / 243000 = 97; r_[0]
    // stays unused.
    long j = 1 + (97 * ix3_) / kM3;
    if (j > 97 || j < 1) {
      fatalNumericError("random generator index out of range");
      j = j < 1 ? 1 : 97;
    }
    const double temp = r_[j];
    // The drawn slot is refilled from the freshly advanced ix1_ and ix2_, so the value returned
    // comes from an earlier step and the order of output is shuffled.
    r_[j] = value();
    return temp;
  }

  // Polar Box-Muller over the uniform generator.
  double gaussian(long* seed) {
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    double p, q, r;
    do {
      p = 2.0 * next(seed) - 1.0;
      q = 2.0 * next(seed) - 1.0;
      r = p * p + q * q;
    } while (r >= 1.0 || r == 0.0);
    const double fac = std::sqrt(-2.0 * std::log(r) / r);
    spare_ = p * fac;
    haveSpare_ = true;
    return q * fac;
  }

 private:
  // The largest product, 7141 * 259199 plus the increment, is about 1.85e9, so the steps also fit
  // a 32-bit long.
  static constexpr long kM1 = 259200, kA1 = 7141, kC1 = 54773;
  static constexpr long kM2 = 134456, kA2 = 8121, kC2 = 28411;
  static constexpr long kM3 = 243000, kA3 = 4561, kC3 = 51349;

  // ix1_ gives the coarse part and ix2_ fills in the digits below 1 / kM1; the result lies in [0,
  // 1).
  double value() const {
    return (static_cast<double>(ix1_) + static_cast<double>(ix2_) / kM2) / kM1;
  }

  long ix1_ = 0, ix2_ = 0, ix3_ = 0;
  double r_[98] = {};
  bool initialised_ = false;
  double spare_ = 0.0;
  bool haveSpare_ = false;
};

// The scrambler's fixed seed; data scrambled with another constant does not decode.
constexpr long kScrambleSeed = -12321;

void scramble(int len, char* buf, int sign) {
  Uniform gen;  // restarted at every call, so every call draws the same sequence
  long seed = kScrambleSeed;
  for (int i = 0; i < len; ++i) {
    // The shift is 0..253 and depends only on the position i, because the first draw sets seed to
    // 1 and later draws continue the sequence.
    const int delta = static_cast<int>(254.0 * gen.next(&seed));
    const unsigned char b = static_cast<unsigned char>(buf[i]);
    // The sum wraps modulo 256, so the opposite sign undoes it: 250 with delta 10 becomes 4, and 4
    // - 10 wraps back to 250.
    buf[i] = static_cast<char>(static_cast<unsigned char>(b + sign * delta));
  }
}

}  // namespace

extern "C" {

int rootQuadratic(double a, double b, double c, double roots[2]) {
  roots[0] = roots[1] = DBL_MAX;
  if (a != 0.0) {
    const double d = b * b - 4.0 * a * c;
    if (d < 0.0) return -3;
    // Both terms in the bracket have the same sign, so no digits cancel; the second root then
    // follows from the product c / a. For 1, -3, 2: d = 1, q = 2, roots 2 and 1.
    const double q = b > 0.0 ? -0.5 * (b + std::sqrt(d)) : -0.5 * (b - std::sqrt(d));
    roots[0] = q / a;
    roots[1] = c / q;
    return 0;
  }
  if (b == 0.0) return -1;
  roots[0] = roots[1] = -c / b;
  return -2;
}

int rootBisection(unsigned maxIter, rootFn f, double x1, double x2, double tol, double* root) {
  double f1, f2;
  int rc = f(x1, &f1);
  if (rc) return rc;
  rc = f(x2, &f2);
  if (rc) return rc;
  if (f1 * f2 > 0.0) return -1;
  double base, dx;
  // base is the end where f is not positive and dx the signed way to the other end, so the loop
  // works for either order of x1 and x2.
  if (f1 < 0.0) {
    base = x1;
    dx = x2 - x1;
  } else {
    base = x2;
    dx = x1 - x2;
  }
  for (unsigned j = 1; j <= maxIter; ++j) {
    dx *= 0.5;
    const double mid = base + dx;
    double fm;
    rc = f(mid, &fm);
    if (rc) return rc;
    if (fm <= 0.0) base = mid;
    // After j halvings |dx| is |x2 - x1| / 2^j; a unit interval with tol 0.1 stops at j = 4
    // (0.0625) unless a zero is hit earlier.
    if (std::fabs(dx) < tol || fm == 0.0) {
      *root = mid;
      return static_cast<int>(j);
    }
  }
  *root = 0.0;
  return -2;
}

int rootBracket(unsigned maxIter, rootFn f, double* x1, double* x2) {
  // Equal ends would never move apart, since each step is a multiple of their distance.
  if (*x1 == *x2) return -1;
  double f1, f2;
  int rc = f(*x1, &f1);
  if (rc) return rc;
  rc = f(*x2, &f2);
  if (rc) return rc;
  for (unsigned j = 1; j <= maxIter; ++j) {
    if (f1 * f2 < 0.0) return static_cast<int>(j);
    // The ends move outward in turn, each step widening the interval 2.6 times: (1, 2) becomes
    // (-0.6, 2), then (-0.6, 6.16).
    if (j % 2 == 1) {
      *x1 += 1.6 * (*x1 - *x2);
      rc = f(*x1, &f1);
    } else {
      *x2 += 1.6 * (*x2 - *x1);
      rc = f(*x2, &f2);
    }
    if (rc) return rc;
  }
  return -2;
}

// Since every call restarts the sequence, a buffer encoded in one call must be decoded from its
// same first byte, not from a later offset.
void encode(int len, char* buf) { scramble(len, buf, +1); }
void decode(int len, char* buf) { scramble(len, buf, -1); }

}  // extern "C"
