// Surface patches: interpolation, normals, closest points, containment and the record rules.
#include <cmath>
#include <cstring>
#include <vector>

#include "Qshape32.h"
#include "surface_oracle.h"

using namespace qtest;

namespace {

// Smooth test surface over the local X-Y plane of frame f.
double height(double x, double y) { return 0.1 * x * x - 0.05 * x * y + 0.02 * y + 0.03 * y * y; }

struct Fixture {
  xfrm f;
  std::vector<point> pts;
  patch pt;
};

Fixture makePatch(unsigned seed, int grid = 5) {
  Rng rng(seed);
  Fixture fx;
  fx.f = rng.frame(1.0);
  for (int i = 0; i < grid; ++i) {
    for (int j = 0; j < grid; ++j) {
      const double x = -0.8 + 1.6 * i / (grid - 1) + rng.uni(-0.02, 0.02);
      const double y = -0.8 + 1.6 * j / (grid - 1) + rng.uni(-0.02, 0.02);
      fx.pts.push_back(out(fx.f, P(x, y, height(x, y))));
    }
  }
  point c = fx.f.t;
  uector ax = rowOf(fx.f.r, 2);
  EXPECT_EQ(patchCreate(static_cast<int>(fx.pts.size()), &c, &ax, fx.pts.data(), &fx.pt), 0);
  return fx;
}

// Analytic local gradient of the spline from the record's coefficients.
point analyticNormal(const patch& pt, double u, double v) {
  const int n = pt.count;
  double zu = pt.coef[n + 1], zv = pt.coef[n + 2];
  for (int i = 0; i < n; ++i) {
    const point k = pt.knot[i];
    const double dx = u - k.x, dy = v - k.y, r2 = dx * dx + dy * dy;
    if (r2 <= 1e-14) continue;
    const double g = pt.coef[i] * (std::log(r2) + 1.0);  // d(r^2 ln r)/dx = dx (2 ln r + 1)
    zu += g * dx;
    zv += g * dy;
  }
  point nrm = P(-zu, -zv, 1.0);
  vectorNormalize(&nrm);
  const xfrm f = pt.frame;
  vectorResolve(1, &f.r, &nrm);
  return nrm;
}

}  // namespace

TEST(Patch, InterpolatesItsKnotsAndMovesItsOriginOntoTheSurface) {
  Fixture fx = makePatch(31);
  EXPECT_EQ(patchIsNull(&fx.pt), 0);
  const int count = fx.pt.count;
  EXPECT_EQ(count, 25);
  for (int i = 0; i < fx.pt.count; ++i) {
    point k;
    patchKnot(i, &fx.pt, &k);
    EXPECT_TRUE(near3(k, fx.pts[static_cast<std::size_t>(i)], 1e-12));
    const point local = fx.pt.knot[i];
    const double prm[2] = {local.x, local.y};
    point s;
    patchSolve(&fx.pt, prm, &s);
    EXPECT_TRUE(near3(s, fx.pts[static_cast<std::size_t>(i)], 1e-9));
  }
  const double origin[2] = {0.0, 0.0};
  point s;
  patchSolve(&fx.pt, origin, &s);
  const xfrm f = fx.pt.frame;
  EXPECT_TRUE(near3(s, f.t, 1e-9));
  // Three points: a plane through them.
  patch three;
  point c = P(0, 0, 0);
  uector ax = P(0, 0, 2);
  const point tri[] = {P(1, 0, 0.1), P(0, 1, 0.2), P(-1, -1, 0.3)};
  ASSERT_EQ(patchCreate(3, &c, &ax, tri, &three), 0);
  EXPECT_TRUE(near3(ax, P(0, 0, 1), 0.0));  // the caller's axis is normalised
  for (int i = 0; i < 3; ++i) {
    point k = three.knot[i];
    const double prm[2] = {k.x, k.y};
    patchSolve(&three, prm, &k);
    EXPECT_TRUE(near3(k, tri[i], 1e-9));
  }
}

TEST(Patch, NormalAgreesWithTheAnalyticGradient) {
  Fixture fx = makePatch(32);
  Rng rng(33);
  for (int i = 0; i < 20; ++i) {
    const double prm[2] = {rng.uni(-0.7, 0.7), rng.uni(-0.7, 0.7)};
    uector n;
    patchNormalFromPrm(&fx.pt, prm, &n);
    EXPECT_TRUE(near3(n, analyticNormal(fx.pt, prm[0], prm[1]), 1e-7));
  }
}

TEST(Patch, ClosestPointsAgreeWithBruteForce) {
  Fixture fx = makePatch(34);
  const xfrm f = fx.pt.frame;
  auto surf = [&](double u, double v) {
    point s;
    const double prm[2] = {u, v};
    patchSolve(&fx.pt, prm, &s);
    return s;
  };
  // Along the normal of a surface point: that point, its parameters, +-0.001.
  const double at[2] = {0.3, -0.2};
  const point base = surf(at[0], at[1]);
  uector n;
  patchNormalFromPrm(&fx.pt, at, &n);
  for (double side : {1.0, -1.0}) {
    point q =
        P(base.x + side * 0.001 * n.x, base.y + side * 0.001 * n.y, base.z + side * 0.001 * n.z);
    double prm[2] = {0.0, 0.0}, dist = 0.0;
    EXPECT_GE(pointCpaPatch(&fx.pt, prm, &dist, &q), 0);
    EXPECT_TRUE(near3(q, base, 2e-5));
    EXPECT_NEAR(prm[0], at[0], 2e-5);
    EXPECT_NEAR(prm[1], at[1], 2e-5);
    EXPECT_NEAR(dist, side * 0.001, 1e-8);
  }
  // Points further off: both searches against a dense grid refined locally.
  Rng rng(35);
  for (int i = 0; i < 4; ++i) {
    const point q = out(f, P(rng.uni(-0.5, 0.5), rng.uni(-0.5, 0.5), rng.uni(-0.1, 0.1)));
    double best = 1e30, bu = 0, bv = 0;
    for (int a = 0; a <= 80; ++a) {
      for (int b = 0; b <= 80; ++b) {
        const double u = -0.9 + 1.8 * a / 80, v = -0.9 + 1.8 * b / 80;
        const double d = distance(surf(u, v), q);
        if (d < best) {
          best = d;
          bu = u;
          bv = v;
        }
      }
    }
    double w = 0.0225;
    for (int r = 0; r < 40; ++r, w *= 0.6) {
      bu = golden([&](double u) { return distance(surf(u, bv), q); }, bu - w, bu + w);
      bv = golden([&](double v) { return distance(surf(bu, v), q); }, bv - w, bv + w);
    }
    best = distance(surf(bu, bv), q);
    for (auto fn : {pointCpaPatch, ptCpaPatch}) {
      point p = q;
      double prm[2] = {0.0, 0.0}, dist = 0.0;
      EXPECT_GE(fn(&fx.pt, prm, &dist, &p), 0);
      EXPECT_NEAR(std::fabs(dist), best, 1e-8);
      EXPECT_TRUE(near3(p, surf(bu, bv), 2e-4));
    }
  }
}

TEST(Patch, ExtremesIntersectionsAndOffset) {
  // A bowl z = 0.3 (x^2 + y^2) around the frame's Z axis.
  xfrm f;
  xfrmInitialize(&f);
  f.t = P(0.1, 0.2, 0.3);
  std::vector<point> pts;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      const double x = -0.6 + 0.3 * i + 0.01 * j, y = -0.6 + 0.3 * j;
      pts.push_back(out(f, P(x, y, 0.3 * (x * x + y * y))));
    }
  patch pt;
  point c = f.t;
  uector ax = P(0, 0, 1);
  ASSERT_EQ(patchCreate(25, &c, &ax, pts.data(), &pt), 0);
  // The lowest point along +Z is the bottom of the bowl.
  const uector up = P(0, 0, 5);
  double prm[2] = {0.0, 0.0};
  EXPECT_GE(patchPrmFromUector(&pt, &up, prm), 0);
  point bottom;
  patchSolve(&pt, prm, &bottom);
  EXPECT_NEAR(bottom.z, f.t.z, 2e-3);
  const plane pl{P(9, 9, 9), P(0, 0, 1)};
  point viaPlane;
  EXPECT_GE(planeCpaPatch(&pt, &pl, &viaPlane), 0);
  EXPECT_TRUE(near3(viaPlane, bottom, 1e-4));
  // A vertical line through a surface point meets it.
  const double at[2] = {0.2, -0.1};
  point s;
  patchSolve(&pt, at, &s);
  const line ln{P(s.x, s.y, 5.0), P(0, 0, 1)};
  double lprm[3] = {0.0, 0.0, 0.0}, dist = 1.0;
  EXPECT_GE(lineCpaPatch(&pt, &ln, lprm, &dist), 0);
  EXPECT_LT(dist, 1e-5);
  // Offset by 0.01 along the normals: the old knots lie 0.01 below the new surface.
  patch moved = pt;
  EXPECT_EQ(patchOffset(0.01, &moved), 0);
  for (int i = 0; i < 25; i += 6) {
    point k;
    patchKnot(i, &pt, &k);
    double p2[2] = {0.0, 0.0}, d = 0.0;
    if (pointCpaPatch(&moved, p2, &d, &k) >= 0) {
      EXPECT_NEAR(d, -0.01, 2e-4);
    }
  }
  // pointOffsetPatch moves a surface point along its normal.
  point q = s;
  pointOffsetPatch(0.05, &pt, &q);
  EXPECT_NEAR(distance(q, s), 0.05, 1e-9);
}

TEST(Patch, CoverageContainmentAndProximity) {
  Fixture fx = makePatch(36);
  const double cov = patchCoverage(1.0, &fx.pt);
  EXPECT_GT(cov, 0.0);
  EXPECT_LE(cov, 2.0);
  EXPECT_EQ(patchCoverage(1e-6, &fx.pt), 2.0);
  double r = 0.0;
  patchCoverage_ref(1.0, &fx.pt, &r);
  EXPECT_EQ(r, cov);
  // Knots all in one quadrant: coverage 0.
  patch quad;
  point c = P(0, 0, 0);
  uector ax = P(0, 0, 1);
  const point q1[] = {P(0.1, 0.2, 0), P(0.3, 0.1, 0.01), P(0.2, 0.4, 0.02), P(0.5, 0.5, 0)};
  ASSERT_EQ(patchCreate(4, &c, &ax, q1, &quad), 0);
  EXPECT_EQ(patchCoverage(1.0, &quad), 0.0);

  const xfrm f = fx.pt.frame;
  EXPECT_EQ(pointInPatch(&fx.pt, &f.t), 1);
  EXPECT_EQ(pointInPatch(&fx.pt, &fx.pts[12]), 1);
  // The triangles are taken in three dimensions; on a flat patch the test is the plain one.
  patch flat;
  const point sq[] = {P(1, 0, 0), P(0, 1, 0), P(-1, 0, 0), P(0, -1, 0)};
  ASSERT_EQ(patchCreate(4, &c, &ax, sq, &flat), 0);
  for (const point& q : {P(0.2, 0.2, 0), P(-0.4, 0.1, 0)}) EXPECT_EQ(pointInPatch(&flat, &q), 1);
  for (const point& q : {P(5, 5, 0), P(0.6, 0.6, 0), P(0, -1.2, 0)}) {
    EXPECT_EQ(pointInPatch(&flat, &q), 0);
  }

  const double R = fx.pt.radius;
  double d = 0.0;
  const point edge = out(f, P(0.5 * R, 0.0, 0.3));
  EXPECT_EQ(pointProxPatch(0.5, &fx.pt, &edge, &d), 0);  // exactly tol x R: not near
  EXPECT_NEAR(d, 0.5 * R, 1e-12);
  EXPECT_EQ(pointProxPatch(0.51, &fx.pt, &edge, &d), 1);
}

TEST(Patch, RecordRules) {
  patch pt;
  std::memset(&pt, 0x5a, sizeof pt);
  point c = P(0, 0, 0);
  uector ax = P(0, 0, 1);
  const point two[] = {P(1, 0, 0), P(0, 1, 0)};
  EXPECT_EQ(patchCreate(2, &c, &ax, two, &pt), -1);
  EXPECT_EQ(patchIsNull(&pt), 1);
  std::vector<point> many(82, P(1, 0, 0));
  EXPECT_EQ(patchCreate(82, &c, &ax, many.data(), &pt), -2);
  uector zero = P(0, 0, 0);
  const point three[] = {P(1, 0, 0), P(0, 1, 0), P(1, 1, 0)};
  EXPECT_EQ(patchCreate(3, &c, &zero, three, &pt), -4);
  const point onAxis[] = {P(0, 0, 1), P(0, 0, 2), P(0, 0, 3)};
  EXPECT_EQ(patchCreate(3, &c, &ax, onAxis, &pt), -3);
  const int setCount = pt.count;
  EXPECT_EQ(setCount, 3);
  // Two knots with the same footprint: a singular system, still built.
  const point twin[] = {P(1, 0, 0), P(1, 0, 0.5), P(0, 1, 0), P(-1, -1, 0)};
  EXPECT_EQ(patchCreate(4, &c, &ax, twin, &pt), 0);

  xfrm f;
  xfrmInitialize(&f);
  std::vector<point> grid;
  for (int i = 0; i < 16; ++i) grid.push_back(P(i % 4 - 1.5, i / 4 - 1.5, 0.01 * i));
  patch p2;
  std::memset(&p2, 0, sizeof p2);
  EXPECT_EQ(patchCreate2(&f, 2.0, 15, grid.data(), &p2), -1);
  EXPECT_EQ(patchCreate2(&f, 2.0, 82, many.data(), &p2), -2);
  EXPECT_EQ(patchCreate2(&f, 0.0, 16, grid.data(), &p2), -3);
  EXPECT_EQ(patchIsNull(&p2), 1);
  EXPECT_EQ(patchCreate2(&f, 2.0, 16, grid.data(), &p2), 0);
  const double r2 = p2.radius;
  EXPECT_EQ(r2, 2.0);

  patch empty, target;
  std::memset(&empty, 0, sizeof empty);
  std::memset(&target, 0x11, sizeof target);
  const patch before = target;
  EXPECT_EQ(patchClone(&empty, &target), -10);
  EXPECT_EQ(std::memcmp(&before, &target, sizeof target), 0);
  EXPECT_EQ(patchClone(nullptr, &target), -9);
  EXPECT_EQ(patchClone(&p2, nullptr), -9);
  EXPECT_EQ(patchClone(&p2, &target), 0);
  EXPECT_EQ(std::memcmp(&p2, &target, sizeof target), 0);

  // Scaling multiplies origin, knots and radius; the rotation stays.
  patch scaled = p2;
  patchScale(2.0, &scaled);
  const double r4 = scaled.radius;
  EXPECT_EQ(r4, 4.0);
  EXPECT_TRUE(near3(scaled.knot[3], P(2 * p2.knot[3].x, 2 * p2.knot[3].y, 2 * p2.knot[3].z), 0.0));
  EXPECT_TRUE(nearRmat(scaled.frame.r, p2.frame.r, 0.0));
}

TEST(Patch, BoundedSearchesEndOnAdversarialInput) {
  Fixture fx = makePatch(37, 3);
  // Huge footprint: the halving tolerance lies below the spacing of the parameters.
  patch huge = fx.pt;
  huge.radius = 1e20;
  point q = fx.pts[4];
  double prm[2] = {0.0, 0.0}, d = 0.0;
  // The halving still ends (before its pass limit) on the knot.
  int st = ptCpaPatch(&huge, prm, &d, &q);
  EXPECT_GT(st, 0);
  EXPECT_LT(st, 400);
  EXPECT_TRUE(near3(q, fx.pts[4], 1e-9));
  EXPECT_LT(std::fabs(d), 1e-9);
  // No foot point for a point that is not a number or lies far outside: -1, outputs untouched.
  struct Far {
    const char* what;
    point q;
    bool halving;  // ptCpaPatch, else pointCpaPatch
  };
  const Far far[] = {{"not a number, halving", P(NAN, 0.0, 0.0), true},
                     {"not a number, minimizer", P(NAN, 0.0, 0.0), false},
                     {"far outside, halving", P(1e200, -1e200, 0.0), true},
                     {"far outside, minimizer", P(1e200, -1e200, 0.0), false}};
  for (const Far& f : far) {
    SCOPED_TRACE(f.what);
    q = f.q;
    prm[0] = 0.25;
    prm[1] = -0.5;
    d = 42.0;
    st = f.halving ? ptCpaPatch(&fx.pt, prm, &d, &q) : pointCpaPatch(&fx.pt, prm, &d, &q);
    EXPECT_EQ(st, -1);
    EXPECT_EQ(std::memcmp(&q, &f.q, sizeof q), 0);
    EXPECT_EQ(prm[0], 0.25);
    EXPECT_EQ(prm[1], -0.5);
    EXPECT_EQ(d, 42.0);
  }
}
