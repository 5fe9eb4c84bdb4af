// Cone closest points and the one-shot cone fit.
#include <gtest/gtest.h>

#include <vector>

#include "Qshape32.h"
#include "lsq_oracle.h"

using namespace qtest;

namespace {

// A cone with its cross axes; a surface point is given by its slant distance L from the apex
// and its angle about the axis.
struct TrueCone : AxisFrame {
  point a;
  double alpha;
  TrueCone(const point& apex, const point& axis, double angle)
      : AxisFrame(axis), a(apex), alpha(angle) {}
  point normal(double theta) const {
    return subp(mul(std::cos(alpha), dir(theta)), mul(std::sin(alpha), u));
  }
  point at(double slant, double theta, double out = 0.0) const {
    const point ray = addp(mul(std::cos(alpha), u), mul(std::sin(alpha), dir(theta)));
    return addp(addp(a, mul(slant, ray)), mul(out, normal(theta)));
  }
  // Columns of the signed distance (apex x, y, z; tilt towards m1, m2 about the apex; angle).
  std::vector<Column> columns(const std::vector<double>& L, const std::vector<double>& th) const {
    std::vector<Column> cols(6, Column(L.size()));
    for (std::size_t i = 0; i < L.size(); ++i) {
      const point n = normal(th[i]), e = dir(th[i]);
      cols[0][i] = -n.x;
      cols[1][i] = -n.y;
      cols[2][i] = -n.z;
      cols[3][i] = -dotp(e, m1) * L[i];
      cols[4][i] = -dotp(e, m2) * L[i];
      cols[5][i] = -L[i];
    }
    return cols;
  }
  void compare(const cone& c, double out[6]) const {
    const point da = subp(c.axis.p, a);
    out[0] = da.x;
    out[1] = da.y;
    out[2] = da.z;
    out[3] = dotp(c.axis.u, m1);
    out[4] = dotp(c.axis.u, m2);
    out[5] = c.angle - alpha;
  }
};

// A start record with the cone's axis along the start frame's X axis (axisSel 1), the apex
// and axis moved a little off the truth.
coneFitStru startNear(const TrueCone& tc, const std::vector<point>& pts, double offset) {
  const point apex = addp(tc.a, mul(2e-3, tc.m1));
  point axis = unit(addp(tc.u, mul(3e-3, tc.m2)));
  int ref = 3;
  xfrm start{};
  xfrmFromOriginUector(&ref, &apex, &axis, &start);
  return oneShotSetup<coneFitStru>(start, 1, pts, offset);
}

}  // namespace

TEST(ConeClosestPoint, ClosedFormCases) {
  cone c{};
  coneInitialize(kPi / 4, &c);
  const double h = std::sqrt(0.5);
  struct Case {
    point p, q, n;
  } cases[] = {
      {P(1, 0, 1), P(1, 0, 1), P(h, 0, -h)},
      {P(2, 0, 0), P(1, 0, 1), P(h, 0, -h)},
      {P(1, 0, -2), P(0, 0, 0), unit(P(1, 0, -2))},
      {P(0, 0, -1), P(0, 0, 0), P(0, 0, -1)},
      {P(0, 0, 5), P(0, 0, 0), P(0, 0, -1)},
  };
  for (const Case& k : cases) {
    point p = k.p, n{};
    pointCpaCone(&c, &p, &n);
    EXPECT_TRUE(near3(p, k.q, 1e-15)) << k.p.x << " " << k.p.z;
    EXPECT_TRUE(near3(n, k.n, 1e-15)) << k.p.x << " " << k.p.z;
  }
}

// Random points against a dense sampling of the surface.
TEST(ConeClosestPoint, NoSampledSurfacePointIsCloser) {
  const TrueCone tc(P(0.2, 0.1, -0.3), P(1, 2, 2), 0.6);
  cone c{};
  const line axis{tc.a, tc.u};
  coneFromComponents(&axis, tc.alpha, &c);
  Rng rng(9);
  for (int k = 0; k < 12; ++k) {
    const point p0 = addp(tc.a, rng.pt(1.5));
    point q = p0, n{};
    pointCpaCone(&c, &q, &n);
    const double d = len(subp(p0, q));
    double best = 1e300;
    for (int i = 0; i <= 400; ++i)
      for (int j = 0; j < 360; ++j)
        best = std::fmin(best, len(subp(p0, tc.at(i * 0.01, j * kPi / 180))));
    EXPECT_LE(d, best + 1e-12) << k;
    EXPECT_NEAR(len(n), 1.0, 1e-12);
  }
}

TEST(ConeFit, HeldEverythingAndAxisSelection) {
  const TrueCone tc(P(0, 0, 0), P(0, 0, 1), 0.5);
  std::vector<point> pts;
  for (int i = 0; i < 8; ++i) pts.push_back(tc.at(0.5 + 0.05 * i, i * 0.8, 0.01));
  coneFitStru s{};
  xfrmInitialize(&s.frame);
  s.frame.t = P(0.1, 0.2, 0.3);
  s.fixAngle = s.fixDirection = s.fixX = s.fixY = s.fixZ = 1;
  s.n = static_cast<uint32_t>(pts.size());
  s.points = pts.data();
  struct Case {
    int sel;
    point axis;
  } cases[] = {{3, P(0, 0, 1)},  {0, P(0, 0, 1)},  {7, P(0, 0, 1)},  {-3, P(0, 0, -1)},
               {1, P(1, 0, 0)},  {2, P(0, 1, 0)},  {-1, P(-1, 0, 0)}, {-2, P(0, -1, 0)}};
  for (const Case& k : cases) {
    s.axisSel = k.sel;
    cone c{P(5, 5, 5), P(1, 0, 0), 0.4};
    std::vector<double> res(pts.size());
    EXPECT_EQ(coneFit(&s, &c, res.data()), FIT_CONVERGED) << k.sel;
    EXPECT_TRUE(near3(c.axis.p, s.frame.t, 0.0));
    EXPECT_TRUE(near3(c.axis.u, k.axis, 1e-15)) << k.sel;
    EXPECT_EQ(+c.angle, 0.4);
    for (std::size_t i = 0; i < pts.size(); ++i) {
      point q = pts[i], n{};
      pointCpaCone(&c, &q, &n);
      EXPECT_NEAR(res[i], dotp(subp(pts[i], q), n), 1e-15);
    }
  }

  // A start angle outside (0, pi/2): every deviation reads 0, the set-up reports 4.
  s.fixAngle = s.fixDirection = s.fixX = s.fixY = s.fixZ = 0;
  s.axisSel = 3;
  for (double bad : {0.0, -0.2, 2.0}) {
    cone c{P(5, 5, 5), P(1, 0, 0), bad};
    std::vector<double> res(pts.size());
    EXPECT_EQ(coneFit(&s, &c, res.data()), FIT_CONVERGED);
    EXPECT_TRUE(near3(c.axis.p, s.frame.t, 0.0));
    EXPECT_EQ(+c.angle, bad);
  }
}

// The fit's residual pass takes points in groups of up to eight where the machine allows: every
// count from 1 to 37 (each remainder of 8), with points on the axis and behind the apex among
// them, gives each residual of the closest-point function.
TEST(ConeFit, ResidualsOfEveryGroupSizeEqualTheClosestPointDistances) {
  const TrueCone tc(P(0.3, -0.2, 0.1), unit(P(0.2, 0.1, 1)), 0.45);
  std::vector<point> all;
  for (int i = 0; i < 37; ++i) {
    if (i % 9 == 4) all.push_back(addp(tc.a, mul(0.2 * (i + 1) / 37.0, tc.u)));       // on the axis
    else if (i % 7 == 3) all.push_back(addp(tc.a, mul(-0.3, tc.u)));                   // behind the apex
    else all.push_back(tc.at(0.2 + 0.03 * i, i * 0.7, 0.01 * ((i % 5) - 2)));
  }
  for (uint32_t n = 1; n <= all.size(); ++n) {
    std::vector<point> pts(all.begin(), all.begin() + n);
    coneFitStru s{};
    int ref = 3;
    xfrmFromOriginUector(&ref, &tc.a, &tc.u, &s.frame);
    s.axisSel = 3;
    s.fixAngle = s.fixDirection = s.fixX = s.fixY = s.fixZ = 1;
    s.n = n;
    s.points = pts.data();
    cone c{P(5, 5, 5), P(1, 0, 0), tc.alpha};
    std::vector<double> res(n);
    ASSERT_EQ(coneFit(&s, &c, res.data()), FIT_CONVERGED) << n;
    for (uint32_t i = 0; i < n; ++i) {
      point q = pts[i], nrm{};
      pointCpaCone(&c, &q, &nrm);
      EXPECT_NEAR(res[i], dotp(subp(pts[i], q), nrm), 1e-15) << n << " " << i;
    }
  }
}

// Points sampled from a cone and moved out by the offset, with noise; full and 60-degree
// sectors. Within five standard errors, residuals about zero.
TEST(ConeFit, NoisyPointsRecoverTheCone) {
  const double sigma = 1e-5, offset = 0.003;
  Rng rng(41);
  for (int trial = 0; trial < 4; ++trial) {
    const TrueCone tc(rng.pt(0.5), rng.dir(), rng.uni(0.3, 1.0));
    const double span = trial % 2 == 0 ? 2 * kPi : kPi / 3;
    const double t0 = rng.uni(-kPi, kPi);
    std::vector<double> L, th;
    std::vector<point> pts;
    for (int i = 0; i < 80; ++i) {
      L.push_back(rng.uni(0.2, 1.0));
      th.push_back(t0 + rng.uni(0.0, span));
      pts.push_back(addp(tc.at(L.back(), th.back(), offset),
                         P(rng.gauss(sigma), rng.gauss(sigma), rng.gauss(sigma))));
    }
    const auto se = standardErrors(tc.columns(L, th), sigma);
    coneFitStru s = startNear(tc, pts, offset);
    cone c{};
    c.angle = tc.alpha - 0.01;
    std::vector<double> res(pts.size());
    const int status = coneFit(&s, &c, res.data());
    EXPECT_TRUE(status == FIT_STALLED || status == FIT_MAX_ITER || status == FIT_CONVERGED) << status;
    double cmp[6];
    tc.compare(c, cmp);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(cmp[j], 0.0, 5 * se[j]) << trial << " " << j;
    for (double r : res) EXPECT_NEAR(r, 0.0, 6 * sigma);
  }
}

// Normal distances orthogonal to the jacobian: the true cone is the exact least-squares
// solution and the residuals are the constructed distances.
TEST(ConeFit, KnownLeastSquaresSolution) {
  Rng rng(12);
  const double offset = -0.002;
  for (double span : {2 * kPi, kPi / 3}) {
    const TrueCone tc(P(0.1, 0.3, -0.2), P(0.5, -0.3, 1), 0.7);
    std::vector<double> L, th;
    for (int i = 0; i < 40; ++i) {
      L.push_back(rng.uni(0.3, 1.0));
      th.push_back(1.0 + rng.uni(0.0, span));
    }
    // Small distances: the fixed differentiation step (5e-7) of the one-shot fit biases its
    // fixed point by about step * distance / conditioning, 2e-9 at 2e-5 on a 60-degree sector.
    std::vector<double> d(L.size());
    for (double& v : d) v = rng.gauss(4e-6);
    projectOut(d, tc.columns(L, th));
    std::vector<point> pts;
    for (std::size_t i = 0; i < L.size(); ++i) pts.push_back(tc.at(L[i], th[i], offset + d[i]));
    coneFitStru s = startNear(tc, pts, offset);
    cone c{};
    c.angle = tc.alpha + 0.005;
    std::vector<double> res(pts.size());
    const int status = coneFit(&s, &c, res.data());
    EXPECT_TRUE(status == FIT_STALLED || status == FIT_MAX_ITER) << status;
    double cmp[6];
    tc.compare(c, cmp);
    for (double v : cmp) EXPECT_NEAR(v, 0.0, 1e-9) << span;
    for (std::size_t i = 0; i < L.size(); ++i) EXPECT_NEAR(res[i], d[i], 1e-9);
  }
}
