// Speed of the kernel's least squares and shape fits against LAPACK and Eigen references.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Qfit32.h"
#include "Qshape32.h"

extern "C" {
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

constexpr double kAgree = 1e-9;
bool gAllAgree = true;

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
  int m, n, lwork = 0;
  std::vector<double> col, tau, work, qty, t;
  std::vector<int> jpvt;
  LapackLs(int m_, int n_) : m(m_), n(n_), col(static_cast<std::size_t>(m) * n), tau(n), qty(m), t(m), jpvt(n) {
    int info = 0, q = -1;
    double w1 = 0.0, w2 = 0.0;
    dgeqp3_(&m, &n, col.data(), &m, jpvt.data(), tau.data(), &w1, &q, &info);
    const int one = 1;
    dormqr_("L", "T", &m, &one, &n, col.data(), &m, tau.data(), qty.data(), &m, &w2, &q, &info);
    lwork = static_cast<int>(std::max(w1, w2)) + 1;
    work.resize(static_cast<std::size_t>(lwork));
  }
  int solve(const double* a, const double* b, double* x, double* r) {
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) col[static_cast<std::size_t>(j) * m + i] = a[static_cast<std::size_t>(i) * n + j];
    std::fill(jpvt.begin(), jpvt.end(), 0);
    int info = 0;
    dgeqp3_(&m, &n, col.data(), &m, jpvt.data(), tau.data(), work.data(), &lwork, &info);
    const double tol = n * 1.0e-5 * std::fabs(col[0]);
    int k = 0;
    while (k < n && std::fabs(col[static_cast<std::size_t>(k) * m + k]) > tol) ++k;
    std::copy(b, b + m, qty.begin());
    const int one = 1;
    dormqr_("L", "T", &m, &one, &n, col.data(), &m, tau.data(), qty.data(), &m, work.data(), &lwork, &info);
    const double alpha = 1.0;
    std::copy(qty.begin(), qty.begin() + k, t.begin());
    dtrsm_("L", "U", "N", "N", &k, &one, &alpha, col.data(), &m, t.data(), &m);
    std::fill(x, x + n, 0.0);
    for (int j = 0; j < k; ++j) x[jpvt[j] - 1] = t[static_cast<std::size_t>(j)];
    std::copy(qty.begin(), qty.end(), r);
    std::fill(r, r + k, 0.0);
    dormqr_("L", "N", &m, &one, &n, col.data(), &m, tau.data(), r, &m, work.data(), &lwork, &info);
    return k;
  }
};

void checkLs(int m, int n) {
  const LsData d = lsData(m, n);
  std::vector<double> a = d.a, b(std::max(m, n)), r(m), x(n), rr(m);
  std::copy(d.b.begin(), d.b.end(), b.begin());
  std::vector<int> pivot(n);
  const int k = solveSystemLSD(m, n, a.data(), b.data(), r.data(), pivot.data());
  LapackLs ref(m, n);
  const int kr = ref.solve(d.a.data(), d.b.data(), x.data(), rr.data());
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
// Shape fits of 10^5 points against Levenberg-Marquardt on Eigen with an analytic jacobian.

constexpr int kPoints = 100000;
using Vec3 = Eigen::Vector3d;

Vec3 V(const point& p) { return Vec3(p.x, p.y, p.z); }

// Levenberg-Marquardt on the normal equations: resid(params, r, J) fills the residuals and the
// jacobian; step(params, delta) applies a step. Stops when the step is below 1e-13 relative.
template <int P, class Params, class Resid, class Step>
void levenbergMarquardt(Params& prm, Resid&& resid, Step&& step, int n) {
  Eigen::VectorXd r(n), rt(n);
  Eigen::Matrix<double, Eigen::Dynamic, P> J(n, P), Jt(n, P);
  resid(prm, r, &J);
  double cost = r.squaredNorm(), lambda = 1e-3;
  for (int it = 0; it < 100; ++it) {
    const Eigen::Matrix<double, P, P> A = J.transpose() * J;
    const Eigen::Matrix<double, P, 1> g = J.transpose() * r;
    Eigen::Matrix<double, P, P> Al = A;
    Al.diagonal() += lambda * A.diagonal();
    const Eigen::Matrix<double, P, 1> delta = -Al.ldlt().solve(g);
    Params trial = prm;
    step(trial, delta);
    resid(trial, rt, nullptr);
    const double c = rt.squaredNorm();
    if (c <= cost) {
      prm = trial;
      cost = c;
      lambda = std::max(lambda * 0.1, 1e-12);
      resid(prm, r, &J);
      if (delta.norm() < 1e-13 * (1.0 + prm.scale())) break;
    } else {
      lambda *= 10.0;
      if (lambda > 1e12) break;
    }
  }
}

struct SphereParams {
  Vec3 c;
  double r;
  double scale() const { return c.norm() + r; }
};

struct SphereCase {
  std::vector<point> pts;
  point centre{0.3, -1.2, 2.0};
  double radius = 0.75;
  SphereCase() {
    std::mt19937_64 rng(41);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int i = 0; i < kPoints; ++i) {
      Vec3 u(g(rng), g(rng), g(rng));
      u.normalize();
      const Vec3 p = V(centre) + (radius + 1e-5 * g(rng)) * u;
      pts.push_back(point{p.x(), p.y(), p.z()});
    }
  }
};

sphere projectSphere(const SphereCase& s) {
  fitStru fit{};
  sphere sp{};
  sp.radius = 1.1 * s.radius;  // 10% off
  int st = sphereFitInitialize(0, kPoints, 50, 1e-12, s.pts.data(), &fit, &sp);
  while (st == FIT_CONTINUE) st = sphereFitImprove(&fit, &sp);
  if (st >= 0) sphereFitFree(&fit);
  return sp;
}

SphereParams referenceSphere(const SphereCase& s) {
  const Eigen::Map<const Eigen::Matrix<double, 3, Eigen::Dynamic>> X(&s.pts[0].x, 3, kPoints);
  SphereParams prm{V(s.centre) + Vec3(0.1, -0.05, 0.05) * s.radius, 1.1 * s.radius};
  auto resid = [&](const SphereParams& q, Eigen::VectorXd& r, Eigen::Matrix<double, Eigen::Dynamic, 4>* J) {
    for (int i = 0; i < kPoints; ++i) {
      const Vec3 w = X.col(i) - q.c;
      const double d = w.norm();
      r[i] = d - q.r;
      if (J) {
        J->row(i).head<3>() = -w / d;
        (*J)(i, 3) = -1.0;
      }
    }
  };
  auto step = [](SphereParams& q, const Eigen::Matrix<double, 4, 1>& d) {
    q.c += d.head<3>();
    q.r += d[3];
  };
  levenbergMarquardt<4>(prm, resid, step, kPoints);
  return prm;
}

const SphereCase& sphereCase() {
  static const SphereCase s;
  return s;
}

void checkSphere() {
  const SphereCase& s = sphereCase();
  const sphere a = projectSphere(s);
  const SphereParams b = referenceSphere(s);
  const double diff = std::max((V(a.centre) - b.c).cwiseAbs().maxCoeff(), std::fabs(a.radius - b.r));
  report("sphere fit 10^5 points", diff);
}

void BM_SphereFit_project(benchmark::State& state) {
  const SphereCase& s = sphereCase();
  for (auto _ : state) benchmark::DoNotOptimize(projectSphere(s));
}
void BM_SphereFit_reference(benchmark::State& state) {
  const SphereCase& s = sphereCase();
  for (auto _ : state) benchmark::DoNotOptimize(referenceSphere(s));
}
BENCHMARK(BM_SphereFit_project)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SphereFit_reference)->Unit(benchmark::kMillisecond);

// The cylinder: an axis point p, a unit direction u and a radius; steps slide p and tilt u
// along the two cross directions m1, m2.
struct TubeParams {
  Vec3 p, u;
  double r;
  double scale() const { return p.norm() + r + 1.0; }
};

void crossAxes(const Vec3& u, Vec3& m1, Vec3& m2) {
  m1 = (std::fabs(u.x()) < 0.9 ? Vec3::UnitX() : Vec3::UnitY()).cross(u).normalized();
  m2 = u.cross(m1);
}

struct TubeCase {
  std::vector<point> pts;
  Vec3 base{0.1, 0.2, 0.3}, axis = Vec3(1.0, 1.0, -0.5).normalized();
  double radius = 0.08;
  TubeCase() {
    std::mt19937_64 rng(43);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> h(-0.5, 0.5), th(0.0, 6.283185307179586);
    Vec3 m1, m2;
    crossAxes(axis, m1, m2);
    for (int i = 0; i < kPoints; ++i) {
      const double t = th(rng);
      const Vec3 q = base + h(rng) * axis + (radius + 1e-5 * g(rng)) * (std::cos(t) * m1 + std::sin(t) * m2);
      pts.push_back(point{q.x(), q.y(), q.z()});
    }
  }
};

tube projectTube(const TubeCase& c) {
  fitStru fit{};
  tube t{};
  t.radius = 0.95 * c.radius;
  int st = tubeFitInitialize(0, kPoints, 50, 1e-12, c.pts.data(), &fit, &t);
  while (st == FIT_CONTINUE) st = tubeFitImprove(&fit, &t);
  if (st >= 0) tubeFitFree(&fit);
  return t;
}

TubeParams referenceTube(const TubeCase& c) {
  const Eigen::Map<const Eigen::Matrix<double, 3, Eigen::Dynamic>> X(&c.pts[0].x, 3, kPoints);
  Vec3 tilt(0.02, -0.03, 0.01);
  TubeParams prm{c.base + Vec3(0.01, -0.01, 0.005), (c.axis + tilt).normalized(), 0.95 * c.radius};
  auto resid = [&](const TubeParams& q, Eigen::VectorXd& r, Eigen::Matrix<double, Eigen::Dynamic, 5>* J) {
    Vec3 m1, m2;
    crossAxes(q.u, m1, m2);
    for (int i = 0; i < kPoints; ++i) {
      const Vec3 w = X.col(i) - q.p;
      const double s = w.dot(q.u);
      const Vec3 perp = w - s * q.u;
      const double rho = perp.norm();
      r[i] = rho - q.r;
      if (J) {
        const Vec3 nrm = perp / rho;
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
    q.p += d[0] * m1 + d[1] * m2;
    q.u = (q.u + d[2] * m1 + d[3] * m2).normalized();
    q.r += d[4];
  };
  levenbergMarquardt<5>(prm, resid, step, kPoints);
  return prm;
}

const TubeCase& tubeCase() {
  static const TubeCase c;
  return c;
}

void checkTube() {
  const TubeCase& c = tubeCase();
  const tube a = projectTube(c);
  const TubeParams b = referenceTube(c);
  Vec3 ua = V(a.axis);
  if (ua.dot(b.u) < 0.0) ua = -ua;
  // Both axes at their points nearest the true base point.
  const Vec3 pa = V(a.p) + (c.base - V(a.p)).dot(ua) * ua;
  const Vec3 pb = b.p + (c.base - b.p).dot(b.u) * b.u;
  const double diff = std::max({(ua - b.u).cwiseAbs().maxCoeff(), (pa - pb).cwiseAbs().maxCoeff(),
                                std::fabs(a.radius - b.r)});
  report("tube fit 10^5 points", diff);
}

void BM_TubeFit_project(benchmark::State& state) {
  const TubeCase& c = tubeCase();
  for (auto _ : state) benchmark::DoNotOptimize(projectTube(c));
}
void BM_TubeFit_reference(benchmark::State& state) {
  const TubeCase& c = tubeCase();
  for (auto _ : state) benchmark::DoNotOptimize(referenceTube(c));
}
BENCHMARK(BM_TubeFit_project)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TubeFit_reference)->Unit(benchmark::kMillisecond);

// The plane: a point p and a unit normal u; steps slide p along u and tilt u along the two
// cross directions m1, m2.
struct PlaneParams {
  Vec3 p, u;
  double scale() const { return p.norm() + 1.0; }
};

struct PlaneCase {
  std::vector<point> pts;
  Vec3 base{0.4, -0.3, 1.1}, normal = Vec3(0.2, -0.6, 1.0).normalized();
  PlaneCase() {
    std::mt19937_64 rng(47);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> h(-0.5, 0.5);
    Vec3 m1, m2;
    crossAxes(normal, m1, m2);
    for (int i = 0; i < kPoints; ++i) {
      const Vec3 q = base + h(rng) * m1 + h(rng) * m2 + 1e-5 * g(rng) * normal;
      pts.push_back(point{q.x(), q.y(), q.z()});
    }
  }
};

plane projectPlane(const PlaneCase& c) {
  fitStru fit{};
  plane pl{};
  int st = planeFitInitialize(kPoints, 50, 1e-12, c.pts.data(), &fit, &pl);
  while (st == FIT_CONTINUE) st = planeFitImprove(&fit, &pl);
  if (st >= 0) planeFitFree(&fit);
  return pl;
}

PlaneParams referencePlane(const PlaneCase& c) {
  const Eigen::Map<const Eigen::Matrix<double, 3, Eigen::Dynamic>> X(&c.pts[0].x, 3, kPoints);
  PlaneParams prm{c.base + Vec3(0.01, -0.01, 0.005), (c.normal + Vec3(0.03, 0.02, -0.01)).normalized()};
  auto resid = [&](const PlaneParams& q, Eigen::VectorXd& r, Eigen::Matrix<double, Eigen::Dynamic, 3>* J) {
    Vec3 m1, m2;
    crossAxes(q.u, m1, m2);
    for (int i = 0; i < kPoints; ++i) {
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
    Vec3 m1, m2;
    crossAxes(q.u, m1, m2);
    q.p += d[0] * q.u;
    q.u = (q.u + d[1] * m1 + d[2] * m2).normalized();
  };
  levenbergMarquardt<3>(prm, resid, step, kPoints);
  return prm;
}

const PlaneCase& planeCase() {
  static const PlaneCase c;
  return c;
}

void checkPlane() {
  const PlaneCase& c = planeCase();
  const plane a = projectPlane(c);
  const PlaneParams b = referencePlane(c);
  Vec3 ua = V(a.normal);
  if (ua.dot(b.u) < 0.0) ua = -ua;
  // Same normal, and the same offset of the plane from the origin.
  const double diff = std::max((ua - b.u).cwiseAbs().maxCoeff(), std::fabs(V(a.p).dot(ua) - b.p.dot(b.u)));
  report("plane fit 10^5 points", diff);
}

void BM_PlaneFit_project(benchmark::State& state) {
  const PlaneCase& c = planeCase();
  for (auto _ : state) benchmark::DoNotOptimize(projectPlane(c));
}
void BM_PlaneFit_reference(benchmark::State& state) {
  const PlaneCase& c = planeCase();
  for (auto _ : state) benchmark::DoNotOptimize(referencePlane(c));
}
BENCHMARK(BM_PlaneFit_project)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaneFit_reference)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The console report, then project / reference per case (medians when repeated).

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = r.run_name.function_name;
      const bool project = name.size() > 8 && name.compare(name.size() - 8, 8, "_project") == 0;
      const std::string base = name.substr(0, name.rfind('_')) + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      const double t = r.GetAdjustedRealTime();
      auto& slot = project ? project_[base] : reference_[base];
      if (median || slot.second == 0) slot = {t, median ? 2 : 1};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-32s %14s\n", "case", "project/ref");
    for (const auto& [name, p] : project_) {
      const auto it = reference_.find(name);
      if (it == reference_.end() || it->second.first <= 0.0) continue;
      std::printf("%-32s %13.2fx\n", name.c_str(), p.first / it->second.first);
    }
  }

 private:
  std::map<std::string, std::pair<double, int>> project_, reference_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  checkLs(500, 67);
  checkLs(2000, 67);
  checkSphere();
  checkTube();
  checkPlane();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return gAllAgree ? 0 : 2;
}
