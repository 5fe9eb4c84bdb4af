// One-shot fits of ellipsoids, hyperboloids and paraboloids on points sampled from known
// shapes.
#include <cmath>
#include <vector>

#include "Qshape32.h"
#include "surface_oracle.h"

using namespace qtest;

namespace {

// The true frame slid along its Z axis by dz and disturbed a little: a start frame.
xfrm startFrame(const xfrm& truth, double dz) {
  xfrm s = truth;
  xfrmSlide(0, 3, dz, &s);
  xfrmSlide(0, 1, 0.002, &s);
  xfrmSlide(0, 2, -0.001, &s);
  xfrmSpin(0, 1, trig(0.01), &s);
  xfrmSpin(0, 2, trig(-0.015), &s);
  return s;
}

// Local surface samples with their local unit normals, moved off by offset plus noise.
struct Samples {
  std::vector<point> pts;
};

template <class Surface>
std::vector<point> sample(const xfrm& f, int n, double offset, double sigma, Rng& rng,
                          Surface surf) {
  std::vector<point> pts;
  for (int i = 0; i < n; ++i) {
    point p, nrm;
    surf(rng, p, nrm);
    const double d = offset + (sigma > 0.0 ? rng.gauss(sigma) : 0.0);
    pts.push_back(out(f, P(p.x + d * nrm.x, p.y + d * nrm.y, p.z + d * nrm.z)));
  }
  return pts;
}

void expectAxis(const line& got, const xfrm& truth, double tol) {
  EXPECT_TRUE(near3(got.p, truth.t, tol));
  EXPECT_TRUE(near3(got.u, rowOf(truth.r, 2), tol));
}

double rms(const std::vector<double>& r) {
  double s = 0.0;
  for (double v : r) s += v * v;
  return std::sqrt(s / static_cast<double>(r.size()));
}

const double A = 0.3, B = 0.2;  // half lengths of the test quadrics

void ellipsoidPoint(Rng& rng, point& p, point& n) {
  const double t = rng.uni(0.05, kPi - 0.05), phi = rng.uni(0.0, 2 * kPi);
  p = P(B * std::sin(t) * std::cos(phi), B * std::sin(t) * std::sin(phi), A * std::cos(t));
  n = P(p.x / (B * B), p.y / (B * B), p.z / (A * A));
  vectorNormalize(&n);
}

void hyperboloidPoint(Rng& rng, point& p, point& n) {
  const double r = rng.uni(0.0, 0.5), phi = rng.uni(0.0, 2 * kPi);
  p = P(r * std::cos(phi), r * std::sin(phi), A * std::sqrt(1 + r * r / (B * B)));
  n = P(p.x / (B * B), p.y / (B * B), -p.z / (A * A));
  vectorNormalize(&n);
}

const double F = 0.25;  // focal length of the test paraboloid

void paraboloidPoint(Rng& rng, point& p, point& n) {
  const double r = rng.uni(0.0, 0.6), phi = rng.uni(0.0, 2 * kPi);
  p = P(r * std::cos(phi), r * std::sin(phi), r * r / (4 * F));
  n = P(r / (2 * F) * std::cos(phi), r / (2 * F) * std::sin(phi), -1);
  vectorNormalize(&n);
}

quadricFitStru quadricSetup(const xfrm& start, const std::vector<point>& pts, double offset) {
  return oneShotSetup<quadricFitStru>(start, 3, pts, offset);
}

// A two-scalar quadric (full lengths 2A, 2B) fitted to exact and noisy samples off its
// surface by offset, from a start frame slid by dz and scalars 2% off; noisyTol is the
// tolerance with noise.
template <class Shape, class Surface, class Fit>
void expectTwoScalarFit(unsigned seed, double dz, double offset, double noisyTol, Surface surf,
                        Fit fit) {
  Rng rng(seed);
  const xfrm truth = rng.frame(1.0);
  for (double sigma : {0.0, 1e-5}) {
    SCOPED_TRACE(sigma);
    auto pts = sample(truth, 80, offset, sigma, rng, surf);
    quadricFitStru s = quadricSetup(startFrame(truth, dz), pts, offset);
    Shape q;
    q.a = 2 * A * 1.02;
    q.b = 2 * B * 0.98;
    std::vector<double> res(pts.size());
    const int status = fit(&s, &q, res.data());
    EXPECT_GE(status, FIT_MAX_ITER);
    EXPECT_LE(status, FIT_CONVERGED);
    const double tol = sigma > 0.0 ? noisyTol : 1e-6;
    expectAxis(q.axis, truth, tol);
    EXPECT_NEAR(q.a, 2 * A, tol);
    EXPECT_NEAR(q.b, 2 * B, tol);
    EXPECT_LT(rms(res), sigma > 0.0 ? 2 * sigma : 1e-7);
  }
}

}  // namespace

TEST(QuadricFit, EllipsoidRecoversExactAndNoisyShapes) {
  expectTwoScalarFit<ellipsoid>(21, -A, 0.01, 1e-4, ellipsoidPoint, ellipsoidFit);
}

TEST(QuadricFit, HyperboloidRecoversExactAndNoisyShapes) {
  expectTwoScalarFit<hyperboloid>(22, A, 0.0, 2e-4, hyperboloidPoint, hyperboloidFit);
}

TEST(QuadricFit, ParaboloidRecoversExactNoisyAndWeightedShapes) {
  Rng rng(23);
  const xfrm truth = rng.frame(1.0);
  for (int variant = 0; variant < 3; ++variant) {
    const double sigma = variant == 1 ? 1e-5 : 0.0, offset = variant == 0 ? 0.005 : 0.0;
    auto pts = sample(truth, 60, offset, sigma, rng, paraboloidPoint);
    // Variant 2: outliers beyond radius 0.6 that a weight table switches off.
    const double weights[] = {0.0, 1.0, 0.61, 1.0, 0.62, -1.0};
    if (variant == 2) {
      for (int i = 0; i < 5; ++i) {
        const double phi = 1.3 * i;
        pts.push_back(out(truth, P(0.9 * std::cos(phi), 0.9 * std::sin(phi), 0.7)));
      }
    }
    paraboloidFitStru s = oneShotSetup<paraboloidFitStru>(startFrame(truth, 0.0), 3, pts, offset);
    if (variant == 2) {
      s.weightCount = 3;
      s.weights = weights;
      s.weightAxis = line{truth.t, rowOf(truth.r, 2)};
    }
    paraboloid par;
    par.focal = F * 1.03;
    std::vector<double> res(pts.size());
    const int status = paraboloidFit(&s, &par, res.data());
    EXPECT_GE(status, FIT_MAX_ITER);
    EXPECT_LE(status, FIT_CONVERGED);
    // With outliers the sum of all deviations decides when the fit stalls, which ends the
    // weighted fit at about 1e-5.
    const double tol = variant == 0 ? 1e-6 : 1e-4;
    expectAxis(par.axis, truth, tol);
    EXPECT_NEAR(par.focal, F, tol);
    std::vector<double> inliers(res.begin(), res.begin() + 60);
    EXPECT_LT(rms(inliers), variant == 0 ? 5e-7 : 2e-5) << variant << " status " << status;
    if (variant == 2) {
      // Without the weights the outliers pull the fit far away.
      s.weightCount = 0;
      paraboloid un;
      un.focal = F * 1.03;
      paraboloidFit(&s, &un, res.data());
      EXPECT_GT(std::fabs(un.focal - F), 1e-3);
    }
  }
}

TEST(QuadricFit, StartsThatEndAtOnce) {
  Rng rng(24);
  const xfrm truth = rng.frame(1.0);
  auto pts = sample(truth, 30, 0.0, 0.0, rng, ellipsoidPoint);
  quadricFitStru s = quadricSetup(startFrame(truth, -A), pts, 0.0);
  std::vector<double> res(pts.size(), 99.0);

  // Every parameter held: the set-up's 4, the start shape placed on the frame.
  s.fixA = s.fixB = s.fixDirection = s.fixX = s.fixY = s.fixZ = 1;
  ellipsoid e;
  e.a = 2 * A;
  e.b = 2 * B;
  EXPECT_EQ(ellipsoidFit(&s, &e, res.data()), FIT_CONVERGED);
  point pole = e.axis.p;
  pointTranslate(-A, &e.axis.u, &pole);
  EXPECT_TRUE(near3(pole, s.frame.t, 1e-12));
  EXPECT_NE(res[0], 99.0);

  // a < b: an invalid start shape, deviations 0, the set-up's 4.
  s.fixA = s.fixB = s.fixDirection = s.fixX = s.fixY = s.fixZ = 0;
  e.a = 0.2;
  e.b = 0.4;
  EXPECT_EQ(ellipsoidFit(&s, &e, res.data()), FIT_CONVERGED);
  EXPECT_EQ(+e.a, 0.2);

  // A focal length of 0: the paraboloid's set-up also returns 4 at once.
  paraboloidFitStru ps{};
  ps.frame = truth;
  ps.axisSel = 3;
  ps.n = s.n;
  ps.points = pts.data();
  paraboloid par;
  par.focal = 0.0;
  EXPECT_EQ(paraboloidFit(&ps, &par, res.data()), FIT_CONVERGED);

  // axisSel 1 puts the start axis on the frame's X axis, with the shape on its positive side.
  xfrm id;
  xfrmInitialize(&id);
  quadricFitStru hs = quadricSetup(id, pts, 0.0);
  hs.axisSel = 1;
  hs.fixA = hs.fixB = hs.fixDirection = hs.fixX = hs.fixY = hs.fixZ = 1;
  hyperboloid h;
  h.a = 0.4;
  h.b = 0.3;
  EXPECT_EQ(hyperboloidFit(&hs, &h, res.data()), FIT_CONVERGED);
  EXPECT_TRUE(near3(h.axis.u, P(1, 0, 0), 1e-15));
  EXPECT_TRUE(near3(h.axis.p, P(-0.2, 0, 0), 1e-15));
}
