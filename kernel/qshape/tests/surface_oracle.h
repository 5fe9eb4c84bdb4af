// Brute-force closest point on a parametrised surface of revolution: a dense grid over
// (turn, meridian parameter), then a local refinement by alternating golden-section searches.
#pragma once

#include <cmath>
#include <functional>
#include <limits>

#include "test_util.h"

namespace qtest {

struct OracleResult {
  point foot;
  double dist;
};

// Golden-section minimum of f on [a, b].
inline double golden(const std::function<double(double)>& f, double a, double b) {
  const double g = 0.3819660112501051;
  double x1 = a + g * (b - a), x2 = b - g * (b - a);
  double f1 = f(x1), f2 = f(x2);
  for (int i = 0; i < 200 && b - a > 1e-15 * (1.0 + std::fabs(a) + std::fabs(b)); ++i) {
    if (f1 < f2) {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = a + g * (b - a);
      f1 = f(x1);
    } else {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = b - g * (b - a);
      f2 = f(x2);
    }
  }
  return (a + b) / 2.0;
}

// surf(phi, t) gives the surface point; t runs over [t0, t1].
inline OracleResult bruteClosest(const std::function<point(double, double)>& surf, double t0,
                                 double t1, const point& q, int nPhi = 180, int nT = 400) {
  auto dist = [&](double phi, double t) {
    point s = surf(phi, t);
    return std::sqrt((s.x - q.x) * (s.x - q.x) + (s.y - q.y) * (s.y - q.y) +
                     (s.z - q.z) * (s.z - q.z));
  };
  double best = std::numeric_limits<double>::infinity(), bp = 0.0, bt = t0;
  const double dPhi = 2.0 * kPi / nPhi, dT = (t1 - t0) / nT;
  for (int i = 0; i < nPhi; ++i) {
    for (int j = 0; j <= nT; ++j) {
      double d = dist(i * dPhi, t0 + j * dT);
      if (d < best) {
        best = d;
        bp = i * dPhi;
        bt = t0 + j * dT;
      }
    }
  }
  double wp = dPhi, wt = dT;
  for (int round = 0; round < 40; ++round) {
    bp = golden([&](double p) { return dist(p, bt); }, bp - wp, bp + wp);
    bt = golden([&](double t) { return dist(bp, t); }, std::fmax(t0, bt - wt),
                std::fmin(t1, bt + wt));
    wp *= 0.6;
    wt *= 0.6;
  }
  return OracleResult{surf(bp, bt), dist(bp, bt)};
}

inline double distance(const point& a, const point& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}

// A point of the frame given in local coordinates, in parent coordinates.
inline point out(const xfrm& f, point p) {
  pointResolve(1, &f, &p);
  return p;
}

// Near branch of the conic of revolution r^2 = 2q(1 + e)Z + (e^2 - 1)Z^2: Z at radius r.
inline double conicZ(double q, double e, double r) {
  if (e == 1.0) return r * r / (4 * q);
  const double B = 2 * q * (e + 1);
  return 2 * r * r / (B + std::sqrt(B * B + 4 * (e * e - 1) * r * r));
}

}  // namespace qtest
