// Closest points and normals of ellipsoids, hyperboloids and paraboloids.
#include <cfloat>
#include <cmath>
#include <vector>

#include "Qshape32.h"
#include "surface_oracle.h"

using namespace qtest;

namespace {

// A shape placed by frame f: centre / vertex at its origin, axis along its Z row.
line axisOf(const xfrm& f) { return line{f.t, rowOf(f.r, 2)}; }

// Query points around a shape: local (rho, h) pairs turned by random angles.
std::vector<point> queries(Rng& rng, const xfrm& f, double rhoMax, double hLo, double hHi, int n) {
  std::vector<point> q;
  for (int i = 0; i < n; ++i) {
    const double a = rng.uni(0.0, 2.0 * kPi), rho = rng.uni(0.01, rhoMax), h = rng.uni(hLo, hHi);
    q.push_back(out(f, P(rho * std::cos(a), rho * std::sin(a), h)));
  }
  return q;
}

void expectAgrees(const point& q, const point& foot, const OracleResult& o) {
  EXPECT_NEAR(distance(q, foot), o.dist, 1e-9) << "query " << q.x << " " << q.y << " " << q.z;
  EXPECT_TRUE(near3(foot, o.foot, 1e-6));
}

}  // namespace

TEST(QuadricClosest, EllipsoidAgreesWithBruteForce) {
  Rng rng(11);
  for (int s = 0; s < 3; ++s) {
    const xfrm f = rng.frame(1.0);
    const double A = rng.uni(0.2, 0.5), B = rng.uni(0.1, 0.3);  // prolate and oblate alike
    ellipsoid e;
    const line ax = axisOf(f);
    ellipsoidFromComponents(&ax, 2 * A, 2 * B, &e);
    auto surf = [&](double phi, double t) {
      return out(
          f, P(B * std::sin(t) * std::cos(phi), B * std::sin(t) * std::sin(phi), A * std::cos(t)));
    };
    for (const point& q : queries(rng, f, 1.0, -1.0, 1.0, 6)) {
      point lq = q;
      pointResolve(0, &f, &lq);
      const double inside = (lq.x * lq.x + lq.y * lq.y) / (B * B) + lq.z * lq.z / (A * A);
      if (inside < 1.3) continue;  // the search is defined for points off the evolute
      point foot = q;
      uector n;
      pointCpaEllipsoid(&e, &foot, &n);
      expectAgrees(q, foot, bruteClosest(surf, 0.0, kPi, q));
      // The normal is the outward gradient direction at the foot.
      point lf = foot;
      pointResolve(0, &f, &lf);
      point g = P(lf.x / (B * B), lf.y / (B * B), lf.z / (A * A));
      vectorResolve(1, &f.r, &g);
      vectorNormalize(&g);
      EXPECT_TRUE(near3(n, g, 1e-9));
    }
  }
}

TEST(QuadricClosest, HyperboloidAgreesWithBruteForce) {
  Rng rng(12);
  for (int s = 0; s < 3; ++s) {
    const xfrm f = rng.frame(1.0);
    const double A = rng.uni(0.1, 0.4), B = rng.uni(0.1, 0.4);
    hyperboloid h;
    const line ax = axisOf(f);
    hyperboloidFromComponents(&ax, 2 * A, 2 * B, &h);
    auto surf = [&](double phi, double r) {
      return out(f, P(r * std::cos(phi), r * std::sin(phi), A * std::sqrt(1 + r * r / (B * B))));
    };
    // Outside the sheet (the side away from the near focus).
    for (const point& q : queries(rng, f, 1.0, -0.5, 0.3, 6)) {
      point foot = q;
      uector n;
      pointCpaHyperboloid(&h, &foot, &n);
      expectAgrees(q, foot, bruteClosest(surf, 0.0, 3.0, q));
      const point d = P(q.x - foot.x, q.y - foot.y, q.z - foot.z);
      EXPECT_GT(dotp(d, n), 0.0);  // the normal points to the outside
    }
  }
}

TEST(QuadricClosest, ParaboloidAgreesWithBruteForce) {
  Rng rng(13);
  for (int s = 0; s < 3; ++s) {
    const xfrm f = rng.frame(1.0);
    const double fl = rng.uni(0.1, 0.5);
    paraboloid par;
    const line ax = axisOf(f);
    paraboloidFromComponents(&ax, fl, &par);
    auto surf = [&](double phi, double r) {
      return out(f, P(r * std::cos(phi), r * std::sin(phi), r * r / (4 * fl)));
    };
    for (const point& q : queries(rng, f, 1.0, -0.5, 0.2, 6)) {
      point foot = q;
      uector n;
      pointCpaParaboloid(&par, 0, nullptr, &foot, &n);
      expectAgrees(q, foot, bruteClosest(surf, 0.0, 2.0, q));
    }
  }
}

TEST(QuadricClosest, ParaboloidProfileMeetsTheNominalNormalLine) {
  // The profiled point lies on the nominal normal line through the nominal foot, on the
  // corrected surface; found here by brute force over the corrected meridian.
  Rng rng(14);
  const xfrm f = rng.frame(1.0);
  const double fl = 0.3;
  const double profile[] = {0.0, 0.001, 0.2, -0.002, 0.5, 0.003, 1.0, 0.0};
  auto corr = [&](double r) {
    int i = 1;
    while (i < 4 && !(profile[2 * i] > r)) ++i;
    if (i > 3) i = 3;
    const double x0 = profile[2 * i - 2], y0 = profile[2 * i - 1], x1 = profile[2 * i],
                 y1 = profile[2 * i + 1];
    return y1 + (y1 - y0) * (r - x1) / (x1 - x0);
  };
  paraboloid par;
  const line ax = axisOf(f);
  paraboloidFromComponents(&ax, fl, &par);
  for (const point& q : queries(rng, f, 1.2, -0.4, 0.2, 8)) {
    point nominal = q, profiled = q;
    uector n0, n1;
    pointCpaParaboloid(&par, 0, nullptr, &nominal, &n0);
    pointCpaParaboloid(&par, 4, profile, &profiled, &n1);
    EXPECT_TRUE(near3(n0, n1, 1e-15));  // the normal stays the nominal one
    // Brute force: the corrected meridian point in the query's meridian plane nearest the
    // nominal normal line.
    point lq = q;
    pointResolve(0, &f, &lq);
    const double phi = std::atan2(lq.y, lq.x);
    auto corrected = [&](double r) {
      return out(f, P(r * std::cos(phi), r * std::sin(phi), r * r / (4 * fl) + corr(r)));
    };
    auto offLine = [&](double r) {
      point s = corrected(r);
      point d = P(s.x - nominal.x, s.y - nominal.y, s.z - nominal.z);
      point c = crossp(d, n0);
      return std::sqrt(dotp(c, c));
    };
    double best = 1e30, br = 0.0;
    for (int j = 0; j <= 4000; ++j) {
      const double r = 1.5 * j / 4000.0;
      if (offLine(r) < best) {
        best = offLine(r);
        br = r;
      }
    }
    br = golden(offLine, std::fmax(0.0, br - 1e-3), br + 1e-3);
    EXPECT_TRUE(near3(profiled, corrected(br), 1e-8));
  }
}

TEST(QuadricClosest, EdgeCasesFromTheDefinitions) {
  ellipsoid e;
  ellipsoidInitialize(2.0, 1.0, &e);
  struct Case {
    point q, foot, normal;
  } cases[] = {
      {P(2, 0, 0), P(0.5, 0, 0), P(1, 0, 0)},
      {P(0, 0, 3), P(0, 0, 1), P(0, 0, 1)},
      {P(0, 0, 0), P(0, 0, 1), P(0, 0, 1)},
      {P(0, 0, -1e-9), P(0, 0, -1), P(0, 0, -1)},
      {P(1e-15, 0, -0.2), P(0, 0, -1), P(0, 0, -1)},
      {P(0.1, 0, 0), P(0.5, 0, 0), P(1, 0, 0)},  // on the equatorial plane, inside
  };
  for (const Case& c : cases) {
    point p = c.q;
    uector n;
    pointCpaEllipsoid(&e, &p, &n);
    EXPECT_TRUE(near3(p, c.foot, 1e-12));
    EXPECT_TRUE(near3(n, c.normal, 1e-12));
  }
  // a = b: a sphere of diameter a.
  ellipsoidInitialize(2.0, 2.0, &e);
  point p = P(1, 2, 2);
  uector n;
  pointCpaEllipsoid(&e, &p, &n);
  EXPECT_TRUE(near3(p, P(1.0 / 3, 2.0 / 3, 2.0 / 3), 1e-9));

  hyperboloid h;
  hyperboloidInitialize(1.0, 1.0, &h);
  for (point q : {P(0, 0, -2), P(0, 0, 3)}) {
    pointCpaHyperboloid(&h, &q, &n);
    EXPECT_TRUE(near3(q, P(0, 0, 0.5), 1e-15));
    EXPECT_TRUE(near3(n, P(0, 0, -1), 1e-15));
  }

  paraboloid par;
  paraboloidInitialize(0.25, &par);
  p = P(1, 0, 1);
  pointCpaParaboloid(&par, 0, nullptr, &p, &n);
  EXPECT_TRUE(near3(p, P(1, 0, 1), 1e-12));
  EXPECT_TRUE(near3(n, P(2 / std::sqrt(5.0), 0, -1 / std::sqrt(5.0)), 1e-12));
  p = P(0, 0, 5);
  pointCpaParaboloid(&par, 0, nullptr, &p, &n);
  EXPECT_TRUE(near3(p, P(0, 0, 0), 0.0));
  EXPECT_TRUE(near3(n, P(0, 0, -1), 0.0));
  const double profile[] = {0.0, 0.01, 1.0, 0.02};
  p = P(0, 0, 5);
  pointCpaParaboloid(&par, 2, profile, &p, &n);
  EXPECT_TRUE(near3(p, P(0, 0, 0.01), 1e-15));
  // One pair, or a null profile, is no profile; zero corrections give the nominal point.
  const double zeros[] = {0.0, 0.0, 1.0, 0.0};
  point a = P(0.7, 0.2, -0.3), b = a, c = a, d = a;
  pointCpaParaboloid(&par, 0, nullptr, &a, &n);
  pointCpaParaboloid(&par, 1, profile, &b, &n);
  pointCpaParaboloid(&par, 2, nullptr, &c, &n);
  pointCpaParaboloid(&par, 2, zeros, &d, &n);
  EXPECT_TRUE(near3(a, b, 0.0));
  EXPECT_TRUE(near3(a, c, 0.0));
  EXPECT_TRUE(near3(a, d, 1e-12));
}

TEST(QuadricClosest, AdversarialQueriesEndEverySearch) {
  // Queries very close to the axis with a far foot, huge and non-finite coordinates, and
  // degenerate records: every search ends with a finite answer where one exists.
  hyperboloid h;
  hyperboloidInitialize(1.0, 1.0, &h);
  paraboloid par;
  paraboloidInitialize(0.25, &par);
  ellipsoid e;
  ellipsoidInitialize(2.0, 1.0, &e);
  const double profile[] = {0.0, 0.0, 0.1, 0.001};
  const point qs[] = {P(1e-12, 0, 50),  P(1e-13, 1e-13, 1e6), P(1e8, -1e8, 3e8),
                      P(5, 0, -1e-300), P(NAN, 0, 1),         P(INFINITY, 0, 0)};
  for (const point& q0 : qs) {
    uector n;
    point q = q0;
    pointCpaHyperboloid(&h, &q, &n);
    q = q0;
    pointCpaParaboloid(&par, 2, profile, &q, &n);
    q = q0;
    pointCpaEllipsoid(&e, &q, &n);
    if (std::isfinite(q0.x)) {
      EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
    }
  }
  // A far foot from a query next to the axis is still found (the march from a step of the
  // query's tiny distance from the axis grows).
  const point q0 = P(1e-6, 0, 1000);
  point q = q0;
  uector n;
  pointCpaHyperboloid(&h, &q, &n);
  auto surf = [&](double phi, double r) {
    return P(r * std::cos(phi), r * std::sin(phi), 0.5 * std::sqrt(1 + 4 * r * r));
  };
  EXPECT_NEAR(distance(q0, q), bruteClosest(surf, 0.0, 1000.0, q0).dist, 1e-9);
  q = q0;
  pointCpaParaboloid(&par, 0, nullptr, &q, &n);
  auto psurf = [&](double phi, double r) { return P(r * std::cos(phi), r * std::sin(phi), r * r); };
  EXPECT_NEAR(distance(q0, q), bruteClosest(psurf, 0.0, 100.0, q0).dist, 1e-9);
  // Degenerate records.
  for (double a : {0.0, 1.0}) {
    for (double b : {0.0, 1.0}) {
      ellipsoid de;
      ellipsoidInitialize(a, b, &de);
      hyperboloid dh;
      hyperboloidInitialize(a, b, &dh);
      point p1 = P(0.3, 0.2, 0.7), p2 = p1;
      uector n1, n2;
      pointCpaEllipsoid(&de, &p1, &n1);
      pointCpaHyperboloid(&dh, &p2, &n2);
      EXPECT_TRUE(std::isfinite(p1.x + p1.y + p1.z + p2.x + p2.y + p2.z));
      EXPECT_TRUE(std::isfinite(n1.x + n1.y + n1.z + n2.x + n2.y + n2.z)) << a << " " << b;
    }
  }
  paraboloid flat;
  paraboloidInitialize(0.0, &flat);
  q = P(0.3, 0.1, 0.2);
  pointCpaParaboloid(&flat, 0, nullptr, &q, &n);
  EXPECT_TRUE(near3(q, P(0, 0, 0), 0.0));
}
