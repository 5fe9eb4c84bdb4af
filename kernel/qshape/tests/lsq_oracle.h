// Test oracle for the least-squares shape fits, independent of the library: given the
// analytic jacobian columns of a model at its true parameters,
//  - deviations projected orthogonal to every column make the true parameters the exact
//    least-squares solution (the Gauss-Newton normal equations J^T d = 0 hold);
//  - sigma^2 (J^T J)^-1 gives the standard errors of a fit to points with noise sigma.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "Qshape32.h"
#include "test_util.h"

namespace qtest {

using Column = std::vector<double>;

// Removes from e its components along the span of the columns (modified Gram-Schmidt).
inline void projectOut(std::vector<double>& e, std::vector<Column> cols) {
  for (std::size_t k = 0; k < cols.size(); ++k) {
    Column& q = cols[k];
    for (std::size_t j = 0; j < k; ++j) {
      double d = 0.0;
      for (std::size_t i = 0; i < q.size(); ++i) d += q[i] * cols[j][i];
      for (std::size_t i = 0; i < q.size(); ++i) q[i] -= d * cols[j][i];
    }
    double len = 0.0;
    for (double v : q) len += v * v;
    len = std::sqrt(len);
    for (double& v : q) v /= len;
    double d = 0.0;
    for (std::size_t i = 0; i < q.size(); ++i) d += q[i] * e[i];
    for (std::size_t i = 0; i < q.size(); ++i) e[i] -= d * q[i];
  }
}

// Standard errors sigma * sqrt(diag((J^T J)^-1)), by Gauss-Jordan elimination.
inline std::vector<double> standardErrors(const std::vector<Column>& cols, double sigma) {
  const std::size_t p = cols.size();
  std::vector<std::vector<double>> a(p, std::vector<double>(2 * p, 0.0));
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t c = 0; c < p; ++c)
      for (std::size_t i = 0; i < cols[r].size(); ++i) a[r][c] += cols[r][i] * cols[c][i];
    a[r][p + r] = 1.0;
  }
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < p; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    const double d = a[c][c];
    for (double& v : a[c]) v /= d;
    for (std::size_t r = 0; r < p; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (std::size_t k = 0; k < 2 * p; ++k) a[r][k] -= f * a[c][k];
    }
  }
  std::vector<double> se(p);
  for (std::size_t k = 0; k < p; ++k) se[k] = sigma * std::sqrt(a[k][p + k]);
  return se;
}

inline point addp(const point& a, const point& b) { return P(a.x + b.x, a.y + b.y, a.z + b.z); }
inline point subp(const point& a, const point& b) { return P(a.x - b.x, a.y - b.y, a.z - b.z); }
inline point mul(double s, const point& a) { return P(s * a.x, s * a.y, s * a.z); }
inline point neg3(const point& a) { return P(-a.x, -a.y, -a.z); }
inline double len(const point& a) { return std::sqrt(dotp(a, a)); }
inline point unit(const point& a) { return mul(1.0 / len(a), a); }

// Two unit vectors completing n (unit) to a right-handed orthonormal triple.
inline void across(const point& n, point& m1, point& m2) {
  point t = std::fabs(n.x) < 0.6 ? P(1, 0, 0) : P(0, 1, 0);
  m1 = unit(crossp(n, t));
  m2 = crossp(n, m1);
}

// A unit axis with two unit vectors across it (right-handed), and the direction at angle
// theta about the axis.
struct AxisFrame {
  point u, m1, m2;
  explicit AxisFrame(const point& axis) : u(unit(axis)) { across(u, m1, m2); }
  point dir(double theta) const {
    return addp(mul(std::cos(theta), m1), mul(std::sin(theta), m2));
  }
};

// A local point taken out of a frame into its parent.
inline point outOf(const xfrm& x, const point& local) {
  point p = local;
  pointResolve(1, &x, &p);
  return p;
}

// Columns of three deviations per point: the translations along the three axes, and the
// turn about axis k of the vectors v (deviation e_k x v_i).
inline std::vector<Column> translationColumns(std::size_t n) {
  std::vector<Column> cols;
  for (std::size_t k = 0; k < 3; ++k) {
    Column col(3 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) col[3 * i + k] = 1.0;
    cols.push_back(col);
  }
  return cols;
}
inline Column rotationColumn(int k, const std::vector<point>& v) {
  const point e = P(k == 0, k == 1, k == 2);
  Column col(3 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const point t = crossp(e, v[i]);
    col[3 * i] = t.x;
    col[3 * i + 1] = t.y;
    col[3 * i + 2] = t.z;
  }
  return col;
}
inline Column vectorColumn(const std::vector<point>& v) {
  Column col(3 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    col[3 * i] = v[i].x;
    col[3 * i + 1] = v[i].y;
    col[3 * i + 2] = v[i].z;
  }
  return col;
}

// Runs a shape fit cycle: init() gives the set-up status, improve() each step's status.
template <class Init, class Improve>
int runFit(Init&& init, Improve&& improve) {
  int status = init();
  if (status < 0) return status;
  while (status == FIT_CONTINUE) status = improve();
  return status;
}

}  // namespace qtest
