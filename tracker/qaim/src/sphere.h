// Spherical conversions and angle folding, with the geometry library's conventions.
#pragma once
#include <cmath>
#include <cstdint>

namespace qaim {

// (range, azimuth, zenith) -> (x, y, z).
inline void sphereToCart(double p[3]) {
  double r = p[0], a = p[1], z = p[2];
  p[0] = r * std::cos(a) * std::sin(z);
  p[1] = r * std::sin(a) * std::sin(z);
  p[2] = r * std::cos(z);
}

// (x, y, z) -> (range, azimuth, zenith); 0, or -1 / -2 / -3 on the Z axis.
inline int cartToSphere(double p[3]) {
  double x = p[0], y = p[1], z = p[2];
  if (std::fabs(x) < 1e-14 && std::fabs(y) < 1e-14) {
    if (std::fabs(z) < 1e-14) {
      p[0] = p[1] = p[2] = 0;
      return -1;
    }
    if (z > 0) {
      p[0] = z;
      p[1] = p[2] = 0;
      return -2;
    }
    p[0] = -z;
    p[1] = 0;
    p[2] = -M_PI;
    return -3;
  }
  double r = std::sqrt(x * x + y * y + z * z);
  p[0] = r;
  p[1] = std::atan2(y, x);
  p[2] = std::acos(z / r);
  return 0;
}

// Folds a into [-pi, pi].
inline double angleNormalized(double a) {
  double k = std::trunc(a / (2 * M_PI));
  if (std::fabs(k) < 2147483647.0) a -= k * 2 * M_PI;
  if (a > M_PI)
    a -= 2 * M_PI;
  else if (a < -M_PI)
    a += 2 * M_PI;
  return a;
}

}  // namespace qaim
