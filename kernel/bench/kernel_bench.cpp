// Speed of the kernel's least squares and shape fits against LAPACK and Eigen references.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <cctype>
#include <string>
#include <vector>

#include "Qfit32.h"
#include "Qshape32.h"

extern "C" {
// These are Fortran entry points: each argument is passed by pointer, matrices are column-major,
// and the column numbers in jpvt count from 1.
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau,
             double* work, const int* lwork, int* info);
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb);
}

namespace {

// The tolerance is absolute, not relative, which suits these cases because their coordinates,
// radii and solutions are of moderate size.
constexpr double kAgree = 1e-9;
bool gAllAgree = true;

// gAllAgree can only go from true to false, so one disagreement is remembered to the end and turns
// main's exit code into 2.
void report(const char* name, double diff) {
  const bool ok = diff <= kAgree;
  gAllAgree = gAllAgree && ok;
  std::printf("%-28s answers agree within %.1e: %s (largest difference %.2e)\n", name, kAgree,
              ok ? "yes" : "NO", diff);
}

// ---------------------------------------------------------------------------------------------
// Least squares: solveSystemLSD against dgeqp3 + dormqr + dtrsm on a column-major copy.

struct LsData {
  int m, n;
  std::vector<double> a, b;  // row-major A, right-hand side
};

// The seed depends on the size alone (500 x 67 gives 500 * 131 + 67 = 65567), so the agreement
// check and both benchmarks of a size work on identical numbers.
LsData lsData(int m, int n) {
  std::mt19937_64 rng(static_cast<unsigned>(m * 131 + n));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  LsData d{m, n, std::vector<double>(static_cast<std::size_t>(m) * n), std::vector<double>(m)};
  for (double& v : d.a) v = u(rng);
  for (double& v : d.b) v = u(rng);
  return d;
}

// The reference with caller-owned workspace: x[n] and r[m] as solveSystemLSD gives them.
struct LapackLs {
  // The reference needs m >= n: solve applies n reflectors to a vector of length m and walks the
  // diagonal of R up to column n.
  int m, n, lwork = 0;
  std::vector<double> col, tau, work, qty, t;
  std::vector<int> jpvt;
  LapackLs(int m_, int n_) : m(m_), n(n_), col(static_cast<std::size_t>(m) * n), tau(n), qty(m), t(m), jpvt(n) {
    int info = 0, q = -1;
    double w1 = 0.0, w2 = 0.0;
    // A work length of -1 is LAPACK's size query: the best length comes back in w1 and nothing is
    // factored, so the uninformative contents of col do not matter here.
    dgeqp3_(&m, &n, col.data(), &m, jpvt.data(), tau.data(), &w1, &q, &info);
    const int one = 1;
    dormqr_("L", "T", &m, &one, &n, col.data(), &m, tau.data(), qty.data(), &m, &w2, &q, &info);
    // One buffer serves both routines, hence the larger of the two answers. The extra 1 covers a
    // size that is cut down when the double becomes an int.
    lwork = static_cast<int>(std::max(w1, w2)) + 1;
    work.resize(static_cast<std::size_t>(lwork));
  }
  // Factors A P = Q R, finds the rank k from the diagonal of R, solves the leading k x k triangle
  // for x and rebuilds the residual from the rest of Q'b. Only the members are overwritten, so a
  // and b can be passed again unchanged.
  int solve(const double* a, const double* b, double* x, double* r) {
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) col[static_cast<std::size_t>(j) * m + i] = a[static_cast<std::size_t>(i) * n + j];
    // dgeqp3 reads jpvt as well as writing it: a non-zero entry pins that column to the front.
    // Without this reset the permutation of the previous call would disturb the pivoting.
    std::fill(jpvt.begin(), jpvt.end(), 0);
    int info = 0;
    dgeqp3_(&m, &n, col.data(), &m, jpvt.data(), tau.data(), work.data(), &lwork, &info);
    // This is the rank rule documented for solveSystemLSD, so both sides can be expected to drop
    // the same columns. With n = 67 a diagonal entry must exceed 6.7e-4 of the first one. The
    // strict comparison below gives rank 0 for a zero matrix.
    const double tol = n * 1.0e-5 * std::fabs(col[0]);
    int k = 0;
    while (k < n && std::fabs(col[static_cast<std::size_t>(k) * m + k]) > tol) ++k;
    std::copy(b, b + m, qty.begin());
    const int one = 1;
    // Turns qty from b into Q'b. Its first k entries feed the triangular solve, and the others are
    // the part of b that the chosen columns cannot reach.
    dormqr_("L", "T", &m, &one, &n, col.data(), &m, tau.data(), qty.data(), &m, work.data(), &lwork, &info);
    const double alpha = 1.0;
    std::copy(qty.begin(), qty.begin() + k, t.begin());
    dtrsm_("L", "U", "N", "N", &k, &one, &alpha, col.data(), &m, t.data(), &m);
    std::fill(x, x + n, 0.0);
    // Position j of the solution belongs to input column jpvt[j], counted from 1: if jpvt[0] is 5,
    // t[0] goes to x[4]. Columns beyond the rank keep the 0 filled in above.
    for (int j = 0; j < k; ++j) x[jpvt[j] - 1] = t[static_cast<std::size_t>(j)];
    std::copy(qty.begin(), qty.end(), r);
    // R x reproduces the first k entries of Q'b, so the residual there is zero. Multiplying what
    // remains by Q gives b - A x without another product with A, which is destroyed by now.
    std::fill(r, r + k, 0.0);
    dormqr_("L", "N", &m, &one, &n, col.data(), &m, tau.data(), r, &m, work.data(), &lwork, &info);
    return k;
  }
};

// Solves one system both ways and reports the largest gap over x and the residuals. The project's
// solver overwrites its matrix and right-hand side, so it gets copies and the reference still sees
// the original data.
void checkLs(int m, int n) {
  const LsData d = lsData(m, n);
  // b holds the right-hand side of length m on entry and the solution of length n on return, so it
  // needs room for the longer of the two.
  std::vector<double> a = d.a, b(std::max(m, n)), r(m), x(n), rr(m);
  std::copy(d.b.begin(), d.b.end(), b.begin());
  std::vector<int> pivot(n);
  const int k = solveSystemLSD(m, n, a.data(), b.data(), r.data(), pivot.data());
  LapackLs ref(m, n);
  const int kr = ref.solve(d.a.data(), d.b.data(), x.data(), rr.data());
  // Different ranks mean different solutions, so they count as a difference of 1.0, far above the
  // tolerance, whatever the values turn out to be.
  double diff = k == kr ? 0.0 : 1.0;
  for (int j = 0; j < n; ++j) diff = std::max(diff, std::fabs(b[j] - x[j]));
  for (int i = 0; i < m; ++i) diff = std::max(diff, std::fabs(r[i] - rr[i]));
  const std::string name = "solveSystemLSD " + std::to_string(m) + "x" + std::to_string(n);
  report(name.c_str(), diff);
}

void BM_Lsd_project(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const LsData d = lsData(m, n);
  std::vector<double> a, b(std::max(m, n)), r(m);
  std::vector<int> pivot(n);
  for (auto _ : state) {
    // The solver destroys A and b, so both are restored inside the timed loop. The reference also
    // copies A and b on each call, so both sides carry this cost.
    a = d.a;
    std::copy(d.b.begin(), d.b.end(), b.begin());
    benchmark::DoNotOptimize(solveSystemLSD(m, n, a.data(), b.data(), r.data(), pivot.data()));
  }
}
void BM_Lsd_reference(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const LsData d = lsData(m, n);
  LapackLs ref(m, n);
  std::vector<double> x(n), r(m);
  for (auto _ : state) benchmark::DoNotOptimize(ref.solve(d.a.data(), d.b.data(), x.data(), r.data()));
}
BENCHMARK(BM_Lsd_project)->Args({500, 67})->Args({2000, 67})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lsd_reference)->Args({500, 67})->Args({2000, 67})->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Shape fits of 10^5 and 10^6 points against Levenberg-Marquardt on Eigen with an analytic
// jacobian.

constexpr int kTenThousand = 10000;
// These sizes also appear in the benchmark names, in main's labels and in the scaling table, so a
// new size must be added in all of those places.
constexpr int kPoints = 100000;
constexpr int kMillion = 1000000;
using Vec3 = Eigen::Vector3d;

Vec3 V(const point& p) { return Vec3(p.x, p.y, p.z); }
point P(const Vec3& v) { return point{v.x(), v.y(), v.z()}; }

// The reference's arrays, kept between calls as the project keeps its work arrays, so that
// neither side pays for fresh pages in the timed loop.
template <int P>
struct LmWork {
  // r belongs to the accepted parameters and rt to the trial step, so a rejected trial leaves the
  // residuals that match J untouched.
  Eigen::VectorXd r, rt;
  Eigen::Matrix<double, Eigen::Dynamic, P> J;
  void size(Eigen::Index m) {
    // Testing r alone is enough because the three arrays are resized together. The contents are
    // not cleared, so a residual function must write each entry it is responsible for.
    if (r.size() == m) return;
    r.resize(m);
    rt.resize(m);
    J.resize(m, P);
  }
};

// Levenberg-Marquardt on the normal equations: resid(params, r, J) fills the m residuals and
// the jacobian; step(params, delta) applies a step. Stops when the step is below 1e-13 relative.
template <int P, class Params, class Resid, class Step>
void levenbergMarquardt(Params& prm, Resid&& resid, Step&& step, Eigen::Index m) {
  // There is one workspace per instantiation and thread, and it stays allocated after the call.
  // The call must therefore not be re-entered from its own resid or step.
  thread_local LmWork<P> work;
  work.size(m);
  Eigen::VectorXd& r = work.r;
  Eigen::VectorXd& rt = work.rt;
  Eigen::Matrix<double, Eigen::Dynamic, P>& J = work.J;
  resid(prm, r, &J);
  double cost = r.squaredNorm(), lambda = 1e-3;
  for (int it = 0; it < 100; ++it) {
    // Only the P x P product and a vector of length P enter the solve, so the linear algebra after
    // these products does not grow with the number of points.
    const Eigen::Matrix<double, P, P> A = J.transpose() * J;
    const Eigen::Matrix<double, P, 1> g = J.transpose() * r;
    Eigen::Matrix<double, P, P> Al = A;
    // Damping scales each diagonal entry by 1 + lambda, so parameters of different units are
    // damped in proportion. A small lambda gives nearly a Gauss-Newton step, a large one a short
    // step downhill.
    Al.diagonal() += lambda * A.diagonal();
    const Eigen::Matrix<double, P, 1> delta = -Al.ldlt().solve(g);
    Params trial = prm;
    step(trial, delta);
    // The null jacobian asks for residuals only, which keeps the cost of a rejected trial down.
    resid(trial, rt, nullptr);
    const double c = rt.squaredNorm();
    // Equal cost is accepted too. Near the minimum rounding can make the two sums identical, and
    // the stop test below is reached only through an accepted step.
    if (c <= cost) {
      prm = trial;
      cost = c;
      lambda = std::max(lambda * 0.1, 1e-12);
      // r and J must both describe the new parameters before the next pass forms the normal
      // equations from them.
      resid(prm, r, &J);
      if (delta.norm() < 1e-13 * (1.0 + prm.scale())) break;
    } else {
      lambda *= 10.0;
      // Starting from 1e-3, about sixteen rejections in a row pass this limit. The search then
      // ends with the last accepted parameters still in prm.
      if (lambda > 1e12) break;
    }
  }
}

// Completes a unit u to a right-handed orthonormal set m1, m2, u. The result depends on u alone,
// which matters because the residual functions and the steps call it separately and must agree on
// what a tilt along m1 means.
void crossAxes(const Vec3& u, Vec3& m1, Vec3& m2) {
  // The helper axis must not be nearly parallel to u, or the cross product would vanish. At |u.x|
  // = 0.9 the X axis still gives a length of about 0.44, and beyond that the Y axis gives at least
  // 0.9.
  m1 = (std::fabs(u.x()) < 0.9 ? Vec3::UnitX() : Vec3::UnitY()).cross(u).normalized();
  m2 = u.cross(m1);
}

// A unit direction u tilted along its cross directions by d1, d2.
Vec3 tilted(const Vec3& u, double d1, double d2) {
  Vec3 m1, m2;
  crossAxes(u, m1, m2);
  // For small d1 and d2 the normalization changes the result only in second order, so the
  // derivative at zero tilt is simply m1 or m2. The jacobians below rely on this.
  return (u + d1 * m1 + d2 * m2).normalized();
}

// One generated point set per case and size, made on first use.
template <class Case>
const Case& caseOf(int n) {
  // Each Case type has its own map. Inserting into a std::map leaves existing elements in place,
  // so references handed out earlier stay valid when another size is added. Access is not
  // synchronized between threads.
  static std::map<int, Case> cases;
  auto it = cases.find(n);
  if (it == cases.end()) it = cases.emplace(n, Case(n)).first;
  return it->second;
}

using Mat3X = Eigen::Map<const Eigen::Matrix<double, 3, Eigen::Dynamic>>;
// Views the points as a 3 x n matrix without copying, which works because point is three packed
// doubles. The vector must not be empty and must outlive the view, unresized.
Mat3X columns(const std::vector<point>& pts) {
  return Mat3X(&pts[0].x, 3, static_cast<Eigen::Index>(pts.size()));
}

// -- Sphere -----------------------------------------------------------------------------------

struct SphereParams {
  Vec3 c;
  double r;
  // Typical size of the parameters, against which levenbergMarquardt measures its step when
  // deciding to stop.
  double scale() const { return c.norm() + r; }
};

struct SphereCase {
  std::vector<point> pts;
  Vec3 centre{0.3, -1.2, 2.0};
  double radius = 0.75;
  explicit SphereCase(int n) {
    std::mt19937_64 rng(41);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int i = 0; i < n; ++i) {
      // Three independent normal values have no preferred direction, so after normalization the
      // points spread evenly over the sphere.
      Vec3 u(g(rng), g(rng), g(rng));
      u.normalize();
      pts.push_back(P(centre + (radius + 1e-5 * g(rng)) * u));
    }
  }
};

// Runs the project's fit until the status is something other than FIT_CONTINUE. The status itself
// is not returned, so a poor fit shows up only through the comparison with the reference.
sphere projectSphere(const SphereCase& s) {
  fitStru fit{};
  sphere sp{};
  sp.radius = 1.1 * s.radius;  // 10% off
  int st = sphereFitInitialize(0, static_cast<int>(s.pts.size()), 50, 1e-12, s.pts.data(), &fit, &sp);
  while (st == FIT_CONTINUE) st = sphereFitImprove(&fit, &sp);
  // A negative status is an error code rather than a fit outcome, and the release is skipped for
  // it.
  if (st >= 0) sphereFitFree(&fit);
  return sp;
}

SphereParams referenceSphere(const SphereCase& s) {
  const Mat3X X = columns(s.pts);
  // The start is deliberately off the answer: the centre by (0.075, -0.0375, 0.0375) and the
  // radius at 0.825 instead of 0.75, so that the iteration has work to do.
  SphereParams prm{s.centre + Vec3(0.1, -0.05, 0.05) * s.radius, 1.1 * s.radius};
  auto resid = [&](const SphereParams& q, Eigen::VectorXd& r, Eigen::Matrix<double, Eigen::Dynamic, 4>* J) {
    for (Eigen::Index i = 0; i < X.cols(); ++i) {
      const Vec3 w = X.col(i) - q.c;
      const double d = w.norm();
      r[i] = d - q.r;
      if (J) {
        // Moving the centre towards a point shortens the distance at the same rate, hence minus
        // the unit vector from centre to point. The division needs a centre that does not coincide
        // with a data point.
        J->row(i).head<3>() = -w / d;
        (*J)(i, 3) = -1.0;
      }
    }
  };
  auto step = [](SphereParams& q, const Eigen::Matrix<double, 4, 1>& d) {
    q.c += d.head<3>();
    q.r += d[3];
  };
  levenbergMarquardt<4>(prm, resid, step, X.cols());
  return prm;
}

double sphereDifference(int n) {
  const SphereCase& s = caseOf<SphereCase>(n);
  const sphere a = projectSphere(s);
  const SphereParams b = referenceSphere(s);
  return std::max((V(a.centre) - b.c).cwiseAbs().maxCoeff(), std::fabs(a.radius - b.r));
}

// -- Cylinder: an axis point p, a unit direction u and a radius; steps slide p and tilt u along
// the two cross directions m1, m2.

struct TubeParams {
  Vec3 p, u;
  double r;
  // The added 1 stands for the unit axis direction, whose tilts are part of the step being
  // measured.
  double scale() const { return p.norm() + r + 1.0; }
};

struct TubeCase {
  std::vector<point> pts;
  // Member initializers run before the constructor body, so base, axis and radius are ready when
  // the points are generated.
  Vec3 base{0.1, 0.2, 0.3}, axis = Vec3(1.0, 1.0, -0.5).normalized();
  double radius = 0.08;
  explicit TubeCase(int n) {
    std::mt19937_64 rng(43);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> h(-0.5, 0.5), th(0.0, 6.283185307179586);
    Vec3 m1, m2;
    crossAxes(axis, m1, m2);
    for (int i = 0; i < n; ++i) {
      const double t = th(rng);
      pts.push_back(P(base + h(rng) * axis + (radius + 1e-5 * g(rng)) * (std::cos(t) * m1 + std::sin(t) * m2)));
    }
  }
};

tube projectTube(const TubeCase& c) {
  fitStru fit{};
  tube t{};
  t.radius = 0.95 * c.radius;
  int st = tubeFitInitialize(0, static_cast<int>(c.pts.size()), 50, 1e-12, c.pts.data(), &fit, &t);
  while (st == FIT_CONTINUE) st = tubeFitImprove(&fit, &t);
  if (st >= 0) tubeFitFree(&fit);
  return t;
}

TubeParams referenceTube(const TubeCase& c) {
  const Mat3X X = columns(c.pts);
  // Position, direction and radius all start slightly wrong. The direction is normalized because
  // crossAxes and the split of w along the axis both assume unit length.
  TubeParams prm{c.base + Vec3(0.01, -0.01, 0.005), (c.axis + Vec3(0.02, -0.03, 0.01)).normalized(), 0.95 * c.radius};
  // There are five columns, not six or seven: sliding p along the axis or changing the length of u
  // leaves the surface as it is, and such columns would make the normal equations singular.
  auto resid = [&](const TubeParams& q, Eigen::VectorXd& r, Eigen::Matrix<double, Eigen::Dynamic, 5>* J) {
    Vec3 m1, m2;
    crossAxes(q.u, m1, m2);
    for (Eigen::Index i = 0; i < X.cols(); ++i) {
      const Vec3 w = X.col(i) - q.p;
      const double s = w.dot(q.u);
      const Vec3 perp = w - s * q.u;
      const double rho = perp.norm();
      r[i] = rho - q.r;
      if (J) {
        const Vec3 nrm = perp / rho;
        // Tilting u by a small amount along m1 shifts the axis by s times that amount at height s.
        // The tilt columns are therefore the slide columns multiplied by s.
        const double n1 = nrm.dot(m1), n2 = nrm.dot(m2);
        (*J)(i, 0) = -n1;
        (*J)(i, 1) = -n2;
        (*J)(i, 2) = -s * n1;
        (*J)(i, 3) = -s * n2;
        (*J)(i, 4) = -1.0;
      }
    }
  };
  auto step = [](TubeParams& q, const Eigen::Matrix<double, 5, 1>& d) {
    Vec3 m1, m2;
    crossAxes(q.u, m1, m2);
    // p moves along the cross directions of the old u, the ones the jacobian was built with, so
    // this must come before u is replaced.
    q.p += d[0] * m1 + d[1] * m2;
    q.u = tilted(q.u, d[2], d[3]);
    q.r += d[4];
  };
  levenbergMarquardt<5>(prm, resid, step, X.cols());
  return prm;
}

double tubeDifference(int n) {
  const TubeCase& c = caseOf<TubeCase>(n);
  const tube a = projectTube(c);
  const TubeParams b = referenceTube(c);
  Vec3 ua = V(a.axis);
  // A cylinder axis has no preferred sense, so u and -u describe the same tube. Without the flip,
  // opposite signs would show as a difference of up to 2.
  if (ua.dot(b.u) < 0.0) ua = -ua;
  // Both axes at their points nearest the true base point.
  const Vec3 pa = V(a.p) + (c.base - V(a.p)).dot(ua) * ua;
  const Vec3 pb = b.p + (c.base - b.p).dot(b.u) * b.u;
  return std::max({(ua - b.u).cwiseAbs().maxCoeff(), (pa - pb).cwiseAbs().maxCoeff(),
                   std::fabs(a.radius - b.r)});
}

// -- Plane: a point p and a unit normal u; steps slide p along u and tilt u.

struct PlaneParams {
  Vec3 p, u;
  double scale() const { return p.norm() + 1.0; }
};

// The points fill a unit square around base, with the 1e-5 noise along the normal only.
struct PlaneCase {
  std::vector<point> pts;
  Vec3 base{0.4, -0.3, 1.1}, normal = Vec3(0.2, -0.6, 1.0).normalized();
  explicit PlaneCase(int n) {
    std::mt19937_64 rng(47);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> h(-0.5, 0.5);
    Vec3 m1, m2;
    crossAxes(normal, m1, m2);
    for (int i = 0; i < n; ++i) pts.push_back(P(base + h(rng) * m1 + h(rng) * m2 + 1e-5 * g(rng) * normal));
  }
};

plane projectPlane(const PlaneCase& c) {
  fitStru fit{};
  plane pl{};
  int st = planeFitInitialize(static_cast<int>(c.pts.size()), 50, 1e-12, c.pts.data(), &fit, &pl);
  while (st == FIT_CONTINUE) st = planeFitImprove(&fit, &pl);
  if (st >= 0) planeFitFree(&fit);
  return pl;
}

PlaneParams referencePlane(const PlaneCase& c) {
  const Mat3X X = columns(c.pts);
  PlaneParams prm{c.base + Vec3(0.01, -0.01, 0.005), (c.normal + Vec3(0.03, 0.02, -0.01)).normalized()};
  // Three columns suffice: moving p within the plane changes no residual. Tilting u along m1
  // changes w.u by w.m1, which is the second column.
  auto resid = [&](const PlaneParams& q, Eigen::VectorXd& r, Eigen::Matrix<double, Eigen::Dynamic, 3>* J) {
    Vec3 m1, m2;
    crossAxes(q.u, m1, m2);
    for (Eigen::Index i = 0; i < X.cols(); ++i) {
      const Vec3 w = X.col(i) - q.p;
      r[i] = w.dot(q.u);
      if (J) {
        (*J)(i, 0) = -1.0;
        (*J)(i, 1) = w.dot(m1);
        (*J)(i, 2) = w.dot(m2);
      }
    }
  };
  auto step = [](PlaneParams& q, const Eigen::Matrix<double, 3, 1>& d) {
    // The slide uses the normal the jacobian was taken at, so it has to precede the tilt.
    q.p += d[0] * q.u;
    q.u = tilted(q.u, d[1], d[2]);
  };
  levenbergMarquardt<3>(prm, resid, step, X.cols());
  return prm;
}

double planeDifference(int n) {
  const PlaneCase& c = caseOf<PlaneCase>(n);
  const plane a = projectPlane(c);
  const PlaneParams b = referencePlane(c);
  Vec3 ua = V(a.normal);
  // Flipping the normal also flips the sign of the plane's offset from the origin, so the flipped
  // vector has to be used in both terms of the result.
  if (ua.dot(b.u) < 0.0) ua = -ua;
  // Same normal, and the same offset of the plane from the origin.
  return std::max((ua - b.u).cwiseAbs().maxCoeff(), std::fabs(V(a.p).dot(ua) - b.p.dot(b.u)));
}

// -- Circle in space: centre c, unit normal u, radius; per point the in-plane radial deviation
// and the distance from the plane (the project's two deviations per point).

struct CircleParams {
  Vec3 c, u;
  double r;
  double scale() const { return c.norm() + r + 1.0; }
};

// The radial noise and the noise along the normal are drawn separately, so both kinds of deviation
// are non-zero.
struct CircleCase {
  std::vector<point> pts;
  Vec3 centre{-0.2, 0.5, 0.7}, normal = Vec3(0.3, 0.4, 1.0).normalized();
  double radius = 0.3;
  explicit CircleCase(int n) {
    std::mt19937_64 rng(53);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> th(0.0, 6.283185307179586);
    Vec3 m1, m2;
    crossAxes(normal, m1, m2);
    for (int i = 0; i < n; ++i) {
      const double t = th(rng);
      pts.push_back(P(centre + (radius + 1e-5 * g(rng)) * (std::cos(t) * m1 + std::sin(t) * m2) +
                      1e-5 * g(rng) * normal));
    }
  }
};

circle projectCircle(const CircleCase& c) {
  fitStru fit{};
  circle ci{};
  ci.radius = 1.05 * c.radius;
  int st = circleFitInitialize(0, static_cast<int>(c.pts.size()), 50, 1e-12, c.pts.data(), &fit, &ci);
  while (st == FIT_CONTINUE) st = circleFitImprove(&fit, &ci);
  if (st >= 0) circleFitFree(&fit);
  return ci;
}

CircleParams referenceCircle(const CircleCase& c) {
  const Mat3X X = columns(c.pts);
  CircleParams prm{c.centre + Vec3(0.01, -0.01, 0.005), tilted(c.normal, 0.02, -0.01), 1.05 * c.radius};
  // Point i fills rows 2i and 2i + 1, so the fit minimizes the sum of both squared deviations,
  // which together make the squared distance from the circle.
  auto resid = [&](const CircleParams& q, Eigen::VectorXd& r, Eigen::Matrix<double, Eigen::Dynamic, 6>* J) {
    Vec3 m1, m2;
    crossAxes(q.u, m1, m2);
    for (Eigen::Index i = 0; i < X.cols(); ++i) {
      const Vec3 w = X.col(i) - q.c;
      const double s = w.dot(q.u);
      const Vec3 perp = w - s * q.u;
      const double rho = perp.norm();
      r[2 * i] = rho - q.r;
      r[2 * i + 1] = s;
      if (J) {
        const Vec3 nrm = perp / rho;
        J->row(2 * i).head<3>() = -nrm;
        (*J)(2 * i, 3) = -s * nrm.dot(m1);
        (*J)(2 * i, 4) = -s * nrm.dot(m2);
        (*J)(2 * i, 5) = -1.0;
        // The distance from the plane does not depend on the radius, yet its zero is stored
        // explicitly because J is never cleared.
        J->row(2 * i + 1).head<3>() = -q.u;
        (*J)(2 * i + 1, 3) = w.dot(m1);
        (*J)(2 * i + 1, 4) = w.dot(m2);
        (*J)(2 * i + 1, 5) = 0.0;
      }
    }
  };
  auto step = [](CircleParams& q, const Eigen::Matrix<double, 6, 1>& d) {
    q.c += d.head<3>();
    q.u = tilted(q.u, d[3], d[4]);
    q.r += d[5];
  };
  // The residual count is twice the number of points. It sizes the work arrays, so passing
  // X.cols() would make the second half of the rows land outside them.
  levenbergMarquardt<6>(prm, resid, step, 2 * X.cols());
  return prm;
}

double circleDifference(int n) {
  const CircleCase& c = caseOf<CircleCase>(n);
  const circle a = projectCircle(c);
  const CircleParams b = referenceCircle(c);
  Vec3 ua = V(a.normal);
  if (ua.dot(b.u) < 0.0) ua = -ua;
  return std::max({(V(a.centre) - b.c).cwiseAbs().maxCoeff(), (ua - b.u).cwiseAbs().maxCoeff(),
                   std::fabs(a.radius - b.r)});
}

// -- Cone: apex a, unit axis u (opening along u), half-angle; the residual is the signed
// distance from the side surface (the length of the project's three deviations per point).

struct ConeParams {
  Vec3 a, u;
  double angle;
  // The angle is left out of the sum; the added 1 covers it along with the unit axis.
  double scale() const { return a.norm() + 1.0; }
};

struct ConeCase {
  std::vector<point> pts;
  Vec3 apex{0.2, -0.1, 0.4}, axis = Vec3(-0.2, 0.3, 1.0).normalized();
  double angle = 0.5;
  explicit ConeCase(int n) {
    std::mt19937_64 rng(59);
    std::normal_distribution<double> g(0.0, 1.0);
    // Heights start at 0.2 to keep the points away from the apex, where the radial direction used
    // by the jacobian is undefined.
    std::uniform_real_distribution<double> h(0.2, 1.0), th(0.0, 6.283185307179586);
    Vec3 m1, m2;
    crossAxes(axis, m1, m2);
    for (int i = 0; i < n; ++i) {
      const double s = h(rng), t = th(rng);
      const Vec3 out = std::cos(t) * m1 + std::sin(t) * m2;
      const Vec3 nrm = std::cos(angle) * out - std::sin(angle) * axis;  // outward surface normal
      pts.push_back(P(apex + s * axis + s * std::tan(angle) * out + 1e-5 * g(rng) * nrm));
    }
  }
};

// The start frame: origin at the apex, Z along the axis.
xfrm coneStartFrame(const Vec3& apex, const Vec3& axis) {
  Vec3 m1, m2;
  crossAxes(axis, m1, m2);
  xfrm f{};
  for (int j = 0; j < 3; ++j) {
    // The rows of the matrix are the frame's axes. Since m1 x m2 equals the axis, the frame is a
    // proper rotation and not a mirror image.
    f.r.m[0][j] = m1[j];
    f.r.m[1][j] = m2[j];
    f.r.m[2][j] = axis[j];
  }
  f.t = P(apex);
  return f;
}

// The status travels with the cone so that coneDifference can tell a failed fit from a result
// worth comparing.
struct ConeResult {
  cone c;
  int status;
};

ConeResult projectCone(const ConeCase& k) {
  // Kept between calls, so after the first call at a size the timed loop allocates nothing for it.
  // One entry per point is provided.
  thread_local std::vector<double> residuals;
  residuals.resize(k.pts.size());
  coneFitStru setup{};
  // The same shifted apex, tilted axis and angle of 0.475 instead of 0.5 are used in
  // referenceCone, so both sides begin from the same estimate.
  setup.frame = coneStartFrame(k.apex + Vec3(0.01, -0.01, 0.005), tilted(k.axis, 0.02, -0.01));
  setup.axisSel = 3;
  setup.n = static_cast<uint32_t>(k.pts.size());
  setup.points = k.pts.data();
  ConeResult r{};
  r.c.angle = 0.95 * k.angle;
  r.status = coneFit(&setup, &r.c, residuals.data());
  return r;
}

ConeParams referenceCone(const ConeCase& k) {
  const Mat3X X = columns(k.pts);
  ConeParams prm{k.apex + Vec3(0.01, -0.01, 0.005), tilted(k.axis, 0.02, -0.01), 0.95 * k.angle};
  auto resid = [&](const ConeParams& q, Eigen::VectorXd& r, Eigen::Matrix<double, Eigen::Dynamic, 6>* J) {
    Vec3 m1, m2;
    crossAxes(q.u, m1, m2);
    const double ca = std::cos(q.angle), sa = std::sin(q.angle);
    for (Eigen::Index i = 0; i < X.cols(); ++i) {
      const Vec3 w = X.col(i) - q.a;
      const double s = w.dot(q.u);
      const Vec3 perp = w - s * q.u;
      const double rho = perp.norm();
      // On the surface rho = s tan(angle), and the two terms cancel. A point 0.01 too far out at
      // the same height gives 0.01 cos(angle), about 0.0088 at 0.5, which is the perpendicular
      // distance.
      r[i] = rho * ca - s * sa;
      if (J) {
        const Vec3 nrm = perp / rho;
        // Both rho and s change with the apex, by -nrm and -u, and the weights ca and -sa of the
        // residual carry over. The tilt columns combine the two changes in the same way.
        J->row(i).head<3>() = -ca * nrm + sa * q.u;
        (*J)(i, 3) = -ca * s * nrm.dot(m1) - sa * w.dot(m1);
        (*J)(i, 4) = -ca * s * nrm.dot(m2) - sa * w.dot(m2);
        (*J)(i, 5) = -rho * sa - s * ca;
      }
    }
  };
  auto step = [](ConeParams& q, const Eigen::Matrix<double, 6, 1>& d) {
    q.a += d.head<3>();
    q.u = tilted(q.u, d[3], d[4]);
    q.angle += d[5];
  };
  levenbergMarquardt<6>(prm, resid, step, X.cols());
  return prm;
}

double coneDifference(int n) {
  const ConeCase& k = caseOf<ConeCase>(n);
  const ConeResult a = projectCone(k);
  const ConeParams b = referenceCone(k);
  if (a.status < 0) return 1.0;
  // The axis is not flipped here as for the other shapes: a cone opens towards one side, so a
  // reversed axis is a real disagreement.
  return std::max({(V(a.c.axis.p) - b.a).cwiseAbs().maxCoeff(), (V(a.c.axis.u) - b.u).cwiseAbs().maxCoeff(),
                   std::fabs(a.c.angle - b.angle)});
}

// -- The benchmarks: one project and one reference per shape, at 10^4, 10^5 and 10^6 points.

template <class Case, class Fn>
void runFit(benchmark::State& state, Fn&& fn) {
  // The points are fetched before the timed loop, so generating them is not measured even when
  // this is the first use of the size.
  const Case& c = caseOf<Case>(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fn(c));
}

// Shape is pasted into the names, so Sphere needs SphereCase, projectSphere and referenceSphere.
// RatioReporter pairs results by the _project and _reference endings, and wanted rebuilds the BM_
// name, so a change of pattern must be made there too.
#define VORN_FIT_BENCH(Shape)                                                                    \
  void BM_##Shape##Fit_project(benchmark::State& s) { runFit<Shape##Case>(s, project##Shape); } \
  void BM_##Shape##Fit_reference(benchmark::State& s) {                                         \
    runFit<Shape##Case>(s, reference##Shape);                                                   \
  }                                                                                              \
  BENCHMARK(BM_##Shape##Fit_project)->Arg(kTenThousand)->Arg(kPoints)->Arg(kMillion)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_##Shape##Fit_reference)->Arg(kTenThousand)->Arg(kPoints)->Arg(kMillion)->Unit(benchmark::kMillisecond);

VORN_FIT_BENCH(Sphere)
VORN_FIT_BENCH(Tube)
VORN_FIT_BENCH(Plane)
VORN_FIT_BENCH(Circle)
VORN_FIT_BENCH(Cone)

// ---------------------------------------------------------------------------------------------
// The console report, then project / reference per case (medians when repeated).

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // Of the aggregates only the median is used; means and deviations would otherwise be stored
      // as if they were times.
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = r.run_name.function_name;
      const bool project = name.size() > 8 && name.compare(name.size() - 8, 8, "_project") == 0;
      // Drops the ending so that both sides share a key: BM_SphereFit_project with argument 10000
      // becomes BM_SphereFit/10000.
      const std::string base = name.substr(0, name.rfind('_')) + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      const double t = r.GetAdjustedCPUTime();  // CPU time: steadier under load
      auto& slot = project ? project_[base] : reference_[base];
      // The second member ranks what is stored: 0 nothing yet, 1 a single run, 2 a median. The
      // first single run fills an empty slot, later ones are ignored, and a median replaces
      // either.
      if (median || slot.second == 0) slot = {t, median ? 2 : 1};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-32s %14s\n", "case", "project/ref");
    for (const auto& [name, p] : project_) {
      const auto it = reference_.find(name);
      // A filter can leave a case without its reference, and a zero time cannot be divided by, so
      // such cases get no line.
      if (it == reference_.end() || it->second.first <= 0.0) continue;
      std::printf("%-32s %13.2fx\n", name.c_str(), p.first / it->second.first);
    }
    // The project's time per point at 10^6 (and 10^5) over its time per point at 10^4.
    bool header = false;
    for (const auto& [name, p] : project_) {
      const std::string suffix = "/" + std::to_string(kTenThousand);
      // The slash in the suffix matters: BM_SphereFit/100000 ends in 100000 and not in /10000, so
      // only the smallest size starts a row.
      if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      const std::string stem = name.substr(0, name.size() - suffix.size());
      for (int n : {kPoints, kMillion}) {
        const auto big = project_.find(stem + "/" + std::to_string(n));
        if (big == project_.end() || p.first <= 0.0) continue;
        if (!header) std::printf("\n%-32s %14s\n", "case", "per point vs 10^4");
        header = true;
        // A value of 1 means time grows in proportion to the points. If 10^4 points take 1 ms and
        // 10^5 take 12 ms, the result is 12 * 10000 / 100000 = 1.2.
        std::printf("%-32s %13.2fx\n", big->first.c_str(), big->second.first / p.first * kTenThousand / n);
      }
    }
  }

 private:
  std::map<std::string, std::pair<double, int>> project_, reference_;
};

}  // namespace

// Whether the benchmark filter selects the project's case `name` (checks are made only for the
// cases that run: the 10^6-point ones take a while).
bool selected(const std::string& name) {
  std::string filter = benchmark::GetBenchmarkFilter();
  if (filter.empty() || filter == "all") return true;
  // A leading minus inverts the filter. With -Cone the search finds a match in a cone case, and
  // true != true leaves that case out.
  const bool negative = filter[0] == '-';
  if (negative) filter.erase(0, 1);
  return std::regex_search(name, std::regex(filter)) != negative;
}

bool wanted(const char* shape, int n) {
  std::string name = std::string("BM_") + shape + "Fit_project/" + std::to_string(n);
  // Position 3 is the first letter after BM_, so sphere becomes BM_SphereFit_project/10000, the
  // name the macro registered.
  name[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[3])));
  return selected(name);
}

int main(int argc, char** argv) {
  // This must come first because it parses the flags, including the filter that selected reads.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int m : {500, 2000})
    if (selected("BM_Lsd_project/" + std::to_string(m) + "/67")) checkLs(m, 67);
  // The names serve both as printed labels and, through wanted, as benchmark names, so they must
  // match the macro's shapes apart from the capital.
  const std::pair<const char*, double (*)(int)> fits[] = {
      {"sphere", sphereDifference}, {"tube", tubeDifference}, {"plane", planeDifference},
      {"circle", circleDifference}, {"cone", coneDifference}};
  for (const auto& [name, difference] : fits)
    for (int n : {kTenThousand, kPoints, kMillion}) {
      if (!wanted(name, n)) continue;
      const std::string label = std::string(name) + " fit " +
                                (n == kTenThousand ? "10^4" : n == kPoints ? "10^5" : "10^6") + " points";
      // The check also fills the case cache, so the benchmarks that follow reuse the same points.
      report(label.c_str(), difference(n));
    }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A disagreement does not stop the timings; it is signalled only here, with 2, while 1 is kept
  // for bad arguments.
  return gAllAgree ? 0 : 2;
}
