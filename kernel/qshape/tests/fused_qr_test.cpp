// The shape fits with our pivoted QR against the fits with LAPACK's, on the speed benchmark's
// point sets: the same statuses, step counts and shapes, to the bit (the fits' numerical
// jacobians turn any difference in the last bits of one step into differences near 1e-11).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Qfit32.h"
#include "Qshape32.h"
#include "qfit/tall_qr.h"

namespace {

// Builds noisy points on a known sphere, tube, plane, circle and cone, fits each set with
// setFusedQr on and then off, and requires equal results. expectSameFits owns the switch and calls
// the test's closure once per setting. For all but the cone, that closure calls iterate, which
// drives the init, improve and release cycle and flattens the final shape into numbers. The points
// are generated once, before the fits, so both runs read the same data, and each run must begin
// from its own copy of the start shape.
constexpr int kPoints = 10000;  // the benchmark's smallest size
constexpr double kTwoPi = 6.283185307179586;

// Small value type that lets the surface points be written as vector formulas; P turns the result
// into the library's point.
struct V3 {
  double x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// Needs a non-zero vector, since the length is a divisor.
V3 unit(V3 a) { return (1.0 / std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z)) * a; }
point P(V3 a) { return point{a.x, a.y, a.z}; }

// Completes the unit vector u to a right-handed set m1, m2, u. The helper axis changes from x to y
// once |u.x| reaches 0.9, because the cross product shrinks towards zero as the two line up. For u
// = (0, 0, 1) it gives m1 = (0, -1, 0) and m2 = (1, 0, 0). m2 needs no scaling, being the product
// of two perpendicular unit vectors.
void crossAxes(V3 u, V3& m1, V3& m2) {
  m1 = unit(cross(std::fabs(u.x) < 0.9 ? V3{1, 0, 0} : V3{0, 1, 0}, u));
  m2 = cross(u, m1);
}

// Each fit run with either factorisation; its status, steps and shape as numbers.
struct Outcome {
  // steps stays 0 for the cone, whose fit runs in a single call and is not counted here.
  int status = 0, steps = 0;
  std::vector<double> shape;
};

template <class Run>
void expectSameFits(Run run) {
  qfit::setFusedQr(true);
  const Outcome a = run();
  qfit::setFusedQr(false);
  const Outcome b = run();
  // Puts the switch back on before the checks, so the assertion below can return early without
  // leaving it off.
  qfit::setFusedQr(true);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.steps, b.steps);
  ASSERT_EQ(a.shape.size(), b.shape.size());
  for (std::size_t k = 0; k < a.shape.size(); ++k)
    EXPECT_EQ(std::memcmp(&a.shape[k], &b.shape[k], sizeof(double)), 0)
        << "shape value " << k << ": " << a.shape[k] << " against " << b.shape[k];
}

template <class Shape, class Init, class Improve>
Outcome iterate(Init init, Improve improve, void (*release)(fitStru*), Shape s,
                std::vector<double> (*values)(const Shape&)) {
  // s is a by-value copy, so the second run does not start from the first run's answer.
  fitStru fit{};
  Outcome o;
  o.status = init(&fit, &s);
  // There is no cap here: the loop ends when improve returns something other than FIT_CONTINUE.
  while (o.status == FIT_CONTINUE) {
    o.status = improve(&fit, &s);
    ++o.steps;
  }
  // A negative status skips the release, but the shape is still read below, so failed fits are
  // compared too.
  if (o.status >= 0) release(&fit);
  o.shape = values(s);
  return o;
}

TEST(FusedQrFits, Sphere) {
  std::mt19937_64 rng(41);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<point> pts;
  const V3 centre{0.3, -1.2, 2.0};
  const double radius = 0.75;
  for (int i = 0; i < kPoints; ++i) {
    // Three independent normal draws scaled to unit length give directions spread evenly over the
    // sphere, with no crowding at the poles.
    const V3 u = unit(V3{g(rng), g(rng), g(rng)});
    pts.push_back(P(centre + (radius + 1e-5 * g(rng)) * u));
  }
  sphere start{};
  start.radius = 1.1 * radius;
  expectSameFits([&] {
    // The unary plus on the last lambda turns it into the plain function pointer that iterate
    // takes.
    return iterate<sphere>(
        [&](fitStru* f, sphere* s) { return sphereFitInitialize(0, kPoints, 50, 1e-12, pts.data(), f, s); },
        [](fitStru* f, sphere* s) { return sphereFitImprove(f, s); }, sphereFitFree, start,
        +[](const sphere& s) { return std::vector<double>{s.centre.x, s.centre.y, s.centre.z, s.radius}; });
  });
}

TEST(FusedQrFits, Tube) {
  std::mt19937_64 rng(43);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> h(-0.5, 0.5), th(0.0, kTwoPi);
  const V3 base{0.1, 0.2, 0.3}, axis = unit(V3{1.0, 1.0, -0.5});
  const double radius = 0.08;
  V3 m1, m2;
  crossAxes(axis, m1, m2);
  std::vector<point> pts;
  for (int i = 0; i < kPoints; ++i) {
    const double t = th(rng);
    // A position along the axis plus a radial offset in the plane of m1 and m2; the noise acts on
    // the radius alone.
    pts.push_back(P(base + h(rng) * axis + (radius + 1e-5 * g(rng)) * (std::cos(t) * m1 + std::sin(t) * m2)));
  }
  tube start{};
  start.radius = 0.95 * radius;
  expectSameFits([&] {
    return iterate<tube>(
        [&](fitStru* f, tube* t) { return tubeFitInitialize(0, kPoints, 50, 1e-12, pts.data(), f, t); },
        [](fitStru* f, tube* t) { return tubeFitImprove(f, t); }, tubeFitFree, start,
        +[](const tube& t) {
          return std::vector<double>{t.p.x, t.p.y, t.p.z, t.axis.x, t.axis.y, t.axis.z, t.radius};
        });
  });
}

TEST(FusedQrFits, Plane) {
  std::mt19937_64 rng(47);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> h(-0.5, 0.5);
  const V3 base{0.4, -0.3, 1.1}, normal = unit(V3{0.2, -0.6, 1.0});
  V3 m1, m2;
  crossAxes(normal, m1, m2);
  std::vector<point> pts;
  // Two separate draws of h spread the points over a unit square centred on base, and the noise
  // moves them along the normal.
  for (int i = 0; i < kPoints; ++i) pts.push_back(P(base + h(rng) * m1 + h(rng) * m2 + 1e-5 * g(rng) * normal));
  expectSameFits([&] {
    return iterate<plane>(
        [&](fitStru* f, plane* p) { return planeFitInitialize(kPoints, 50, 1e-12, pts.data(), f, p); },
        [](fitStru* f, plane* p) { return planeFitImprove(f, p); }, planeFitFree, plane{},
        +[](const plane& p) {
          return std::vector<double>{p.p.x, p.p.y, p.p.z, p.normal.x, p.normal.y, p.normal.z};
        });
  });
}

TEST(FusedQrFits, Circle) {
  std::mt19937_64 rng(53);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> th(0.0, kTwoPi);
  const V3 centre{-0.2, 0.5, 0.7}, normal = unit(V3{0.3, 0.4, 1.0});
  const double radius = 0.3;
  V3 m1, m2;
  crossAxes(normal, m1, m2);
  std::vector<point> pts;
  for (int i = 0; i < kPoints; ++i) {
    const double t = th(rng);
    // The noise has two independent parts, one changing the radius within the circle's plane and
    // one lifting the point off that plane.
    pts.push_back(P(centre + (radius + 1e-5 * g(rng)) * (std::cos(t) * m1 + std::sin(t) * m2) +
                    1e-5 * g(rng) * normal));
  }
  circle start{};
  start.radius = 1.05 * radius;
  expectSameFits([&] {
    return iterate<circle>(
        [&](fitStru* f, circle* c) { return circleFitInitialize(0, kPoints, 50, 1e-12, pts.data(), f, c); },
        [](fitStru* f, circle* c) { return circleFitImprove(f, c); }, circleFitFree, start,
        +[](const circle& c) {
          return std::vector<double>{c.centre.x, c.centre.y, c.centre.z, c.normal.x,
                                     c.normal.y, c.normal.z, c.radius};
        });
  });
}

TEST(FusedQrFits, Cone) {
  std::mt19937_64 rng(59);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> h(0.2, 1.0), th(0.0, kTwoPi);
  const V3 apex{0.2, -0.1, 0.4}, axis = unit(V3{-0.2, 0.3, 1.0});
  const double angle = 0.5;
  V3 m1, m2;
  crossAxes(axis, m1, m2);
  std::vector<point> pts;
  for (int i = 0; i < kPoints; ++i) {
    const double s = h(rng), t = th(rng);
    const V3 out = std::cos(t) * m1 + std::sin(t) * m2;
    // Outward normal of the cone's surface. The surface line runs along cos(angle) * axis +
    // sin(angle) * out, and its dot product with nrm is cos * sin - sin * cos = 0, so noise along
    // nrm is pure distance from the surface.
    const V3 nrm = std::cos(angle) * out + (-std::sin(angle)) * axis;
    pts.push_back(P(apex + s * axis + (s * std::tan(angle)) * out + (1e-5 * g(rng)) * nrm));
  }
  // The start frame: origin near the apex, Z near the axis.
  const V3 u = unit(axis + 0.02 * m1 + (-0.01) * m2);
  V3 f1, f2;
  crossAxes(u, f1, f2);
  coneFitStru setup{};
  // The frame's axes go into the rows of the matrix, with the near-axis direction u last, as Z.
  const V3 rows[3] = {f1, f2, u};
  for (int r = 0; r < 3; ++r) {
    setup.frame.r.m[r][0] = rows[r].x;
    setup.frame.r.m[r][1] = rows[r].y;
    setup.frame.r.m[r][2] = rows[r].z;
  }
  // The origin is moved 0.015 from the apex, so the fit has a position to correct as well as a
  // tilt.
  setup.frame.t = P(apex + V3{0.01, -0.01, 0.005});
  setup.axisSel = 3;
  setup.n = static_cast<uint32_t>(pts.size());
  setup.points = pts.data();
  // Both runs write into this buffer, so each must copy what it needs into its Outcome before the
  // next one starts.
  std::vector<double> residuals(pts.size());
  expectSameFits([&] {
    cone c{};
    c.angle = 0.95 * angle;
    Outcome o;
    o.status = coneFit(&setup, &c, residuals.data());
    o.shape = {c.axis.p.x, c.axis.p.y, c.axis.p.z, c.axis.u.x, c.axis.u.y, c.axis.u.z, c.angle};
    // The first 100 residuals join the seven cone values, so the bitwise check covers 107 numbers
    // and kPoints must not drop below 100.
    o.shape.insert(o.shape.end(), residuals.begin(), residuals.begin() + 100);
    return o;
  });
}

}  // namespace
