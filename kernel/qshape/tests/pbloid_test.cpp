// Pbloids: construction, profile offset, relations, closest points, normals and the work-frame
// alignment table.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "../src/pbloid_internal.h"
#include "Qshape32.h"
#include "surface_oracle.h"

using namespace qtest;

namespace {

// Near branch of the conic: axial position at radius r, by the closed form.
double profileAt(const std::vector<double>& prof, double r) {
  if (prof.empty()) return 0.0;
  const int n = static_cast<int>(prof.size() / 2);
  int k = 1;
  while (k < n - 1 && prof[2 * k] < r) ++k;
  const double x0 = prof[2 * k - 2], y0 = prof[2 * k - 1], x1 = prof[2 * k], y1 = prof[2 * k + 1];
  return y0 + (y1 - y0) * (r - x0) / (x1 - x0);
}

pbloid make(const xfrm& f, double q, double e, std::vector<double>* prof) {
  pbloid pb;
  const line ax{f.t, rowOf(f.r, 2)};
  const int count = prof ? static_cast<int>(prof->size() / 2) : 0;
  EXPECT_EQ(pbloidFromComponents(&ax, q, e, count, prof ? prof->data() : nullptr, &pb), 0);
  return pb;
}

}  // namespace

TEST(Pbloid, FromComponentsValidatesAndKeepsTheProfileByHandle) {
  line ax{P(0, 0, 0), P(0, 0, 1)};
  pbloid pb;
  EXPECT_EQ(pbloidFromComponents(&ax, 0.5, 1.0, 0, nullptr, &pb), 0);
  const int none = pb.profileCount;
  EXPECT_EQ(none, 0);
  double one[] = {0.0, 0.1};
  double dup[] = {0.0, 0.0, 0.01, 0.1, 0.01, 0.2};
  double off[] = {0.001, 0.0, 0.1, 0.1};
  pbloid kept = pb;
  EXPECT_EQ(pbloidFromComponents(&ax, 0.5, 1.0, 1, one, &pb), -1);
  EXPECT_EQ(pbloidFromComponents(&ax, 0.5, 1.0, 3, dup, &pb), -1);
  EXPECT_EQ(pbloidFromComponents(&ax, 0.5, 1.0, 2, off, &pb), -1);
  EXPECT_EQ(pbloidFromComponents(&ax, 0.5, -0.1, 0, nullptr, &pb), -2);
  EXPECT_EQ(pbloidFromComponents(&ax, 0.0, 1.0, 0, nullptr, &pb), -3);
  EXPECT_EQ(std::memcmp(&kept, &pb, sizeof pb), 0);
  EXPECT_EQ(pbloidFromComponents(&ax, 0.5, 0.0, 0, nullptr, &pb), 0);  // a sphere of radius q

  double prof[] = {0.0, 0.001, 0.01, 0.002, 0.05, -0.002};
  EXPECT_EQ(pbloidFromComponents(&ax, 0.5, 1.0, 3, prof, &pb), 0);
  const uint32_t handle = pb.profile, again2 = 0;
  EXPECT_NE(handle, again2);
  EXPECT_EQ(qshape::pbloidProfile(pb), prof);
  pbloid again;
  EXPECT_EQ(pbloidFromComponents(&ax, 0.7, 1.2, 3, prof, &again), 0);
  const uint32_t h2 = again.profile;
  EXPECT_EQ(h2, handle);  // one handle per array

  EXPECT_DOUBLE_EQ(pbloidShapeOffset(&pb, 0.0), 0.001);
  EXPECT_DOUBLE_EQ(pbloidShapeOffset(&pb, -0.02), pbloidShapeOffset(&pb, 0.02));
  EXPECT_NEAR(pbloidShapeOffset(&pb, 0.03), 0.0, 1e-15);
  EXPECT_NEAR(pbloidShapeOffset(&pb, 0.09), -0.006, 1e-15);  // the last segment continued
  double v = 1.0;
  pbloidShapeOffset_ref(&kept, 0.3, &v);
  EXPECT_EQ(v, 0.0);
}

TEST(Pbloid, RelationsAgreeWithClosedForms) {
  xfrm f;
  xfrmInitialize(&f);
  pbloid par = make(f, 0.5, 1.0, nullptr);
  double z = 0.0, r = 0.0;
  EXPECT_EQ(qshape::pbloidAxialAt(par, 1.0, &z), 0);
  EXPECT_DOUBLE_EQ(z, 0.5);
  EXPECT_EQ(qshape::pbloidRadiusAt(par, 0.5, &r), 0);
  EXPECT_DOUBLE_EQ(r, 1.0);
  EXPECT_EQ(qshape::pbloidRadiusAt(par, -0.1, &r), -1);
  EXPECT_EQ(r, 0.0);
  // Sphere of radius q (e = 0): r^2 = 2qZ - Z^2.
  pbloid sph = make(f, 0.3, 0.0, nullptr);
  EXPECT_EQ(qshape::pbloidAxialAt(sph, 0.3, &z), 0);
  EXPECT_NEAR(z, 0.3, 1e-15);
  EXPECT_EQ(qshape::pbloidAxialAt(sph, 0.31, &z), -1);
  EXPECT_EQ(z, DBL_MAX);
  EXPECT_EQ(qshape::pbloidRadiusAt(sph, 0.61, &r), -1);
  // Ellipse and hyperbola against the closed form; slope against a difference quotient.
  for (double e : {0.5, 1.5}) {
    pbloid pb = make(f, 0.2, e, nullptr);
    for (double rr : {0.01, 0.1, 0.2}) {
      EXPECT_EQ(qshape::pbloidAxialAt(pb, rr, &z), 0);
      EXPECT_NEAR(z, conicZ(0.2, e, rr), 1e-15);
      EXPECT_EQ(qshape::pbloidRadiusAt(pb, z, &r), 0);
      EXPECT_NEAR(r, rr, 1e-12);
      double r1, r2;
      qshape::pbloidRadiusAt(pb, z + 1e-7, &r1);
      qshape::pbloidRadiusAt(pb, z - 1e-7, &r2);
      EXPECT_NEAR(qshape::pbloidSlopeAt(pb, z), (r1 - r2) / 2e-7, 1e-5);
    }
  }
  EXPECT_EQ(qshape::pbloidSlopeAt(par, 0.0), DBL_MAX);
  EXPECT_EQ(qshape::pbloidSlopeAt(sph, 0.7), -DBL_MAX);
  EXPECT_EQ(qshape::pbloidWeightAt(0, nullptr, 0.3), 1.0);
  const double w[] = {0.0, 1.0, 0.1, 0.0};
  EXPECT_DOUBLE_EQ(qshape::pbloidWeightAt(2, w, 0.05), 0.5);
}

TEST(Pbloid, ClosestPointsAgreeWithBruteForce) {
  Rng rng(51);
  std::vector<double> prof = {0.0, 0.0005, 0.05, -0.001, 0.15, 0.002, 0.4, 0.0};
  for (double e : {0.6, 1.0, 1.4}) {
    for (bool withProfile : {false, true}) {
      const xfrm f = rng.frame(1.0);
      const double q = 0.2;
      pbloid pb = make(f, q, e, withProfile ? &prof : nullptr);
      const double rMax = e < 1.0 ? std::sqrt((1 + e) * q * q / (1 - e)) : 0.5;
      auto surf = [&](double phi, double r) {
        const double Z = conicZ(q, e, r) + (withProfile ? profileAt(prof, r) : 0.0);
        return out(f, P(r * std::cos(phi), r * std::sin(phi), Z));
      };
      for (int i = 0; i < 4; ++i) {
        const double phi = rng.uni(0, 2 * kPi), rr = rng.uni(0.02, 0.8 * rMax);
        const double Z = conicZ(q, e, rr);
        // Off the surface along the radial direction and the axis, inside and outside.
        const point query =
            out(f, P((rr + rng.uni(-0.01, 0.03)) * std::cos(phi),
                     (rr + rng.uni(-0.01, 0.03)) * std::sin(phi), Z + rng.uni(-0.03, 0.01)));
        point p = query;
        double prm[2] = {0.0, 0.0}, dist = 0.0;
        const int status = pointCpaPbloid(&pb, 1e-6, 0, prm, &dist, &p);
        ASSERT_GE(status, 0);
        const OracleResult o = bruteClosest(surf, 0.0, rMax, query);
        EXPECT_NEAR(std::fabs(dist), o.dist, 1e-9) << e << " " << withProfile;
        EXPECT_NEAR(distance(query, p), o.dist, 1e-9);
        EXPECT_TRUE(near3(p, o.foot, 1e-6));
        // The sign: positive when the point lies farther along the axis than its foot.
        const point u = rowOf(f.r, 2);
        const double along = dotp(P(query.x - p.x, query.y - p.y, query.z - p.z), u);
        if (std::fabs(along) > 1e-9) {
          EXPECT_EQ(dist > 0, along > 0);
        }
        point lq = query;
        pointResolve(0, &f, &lq);
        if (!withProfile && lq.z > 0.0) {
          // The axial mode finds the same foot on the bare conic.
          point pa = query;
          double pr[2] = {0.0, 0.0}, da = 0.0;
          ASSERT_GE(pointCpaPbloid(&pb, 1e-6, 1, pr, &da, &pa), 0);
          EXPECT_NEAR(std::fabs(da), o.dist, 1e-9);
        }
      }
    }
  }
}

TEST(Pbloid, ClosestPointEdgeCases) {
  xfrm f;
  xfrmInitialize(&f);
  pbloid par = make(f, 0.5, 1.0, nullptr);
  // On the axis behind the vertex: the vertex, a negative distance, prm untouched.
  point p = P(0, 0, -0.3);
  double prm[2] = {0.7, 0.1}, dist = 0.0;
  EXPECT_EQ(pointCpaPbloid(&par, 1e-6, 0, prm, &dist, &p), 0);
  EXPECT_TRUE(near3(p, P(0, 0, 0), 0.0));
  EXPECT_DOUBLE_EQ(dist, -0.3);
  EXPECT_EQ(prm[0], 0.7);
  // An ellipsoid and a point on the axis beyond its centre: the far vertex.
  pbloid ell = make(f, 0.2, 0.5, nullptr);  // H = 0.8
  p = P(0, 0, 0.7);
  EXPECT_EQ(pointCpaPbloid(&ell, 1e-6, 0, prm, &dist, &p), 0);
  EXPECT_TRUE(near3(p, P(0, 0, 0.8), 1e-15));
  EXPECT_NEAR(dist, -0.1, 1e-15);
  // A given start parameter is used and both entries are written back.
  p = P(0.4, 0.0, 0.1);
  prm[0] = 0.3;
  prm[1] = 0.05;
  EXPECT_GE(pointCpaPbloid(&par, 1e-6, 0, prm, &dist, &p), 0);
  EXPECT_NEAR(prm[0], p.x, 1e-12);
  // The axial mode of an open conic starts with a finite step.
  pbloid hyp = make(f, 0.2, 1.5, nullptr);
  p = P(0.3, 0.0, 0.1);
  prm[0] = prm[1] = 0.0;
  EXPECT_GE(pointCpaPbloid(&hyp, 1e-6, 1, prm, &dist, &p), 0);
  EXPECT_TRUE(std::isfinite(prm[1]));
  EXPECT_GT(prm[1], 0.0);
  // No valid start: a point behind the vertex searched over the axial position.
  p = P(0.3, 0.0, -0.1);
  prm[0] = prm[1] = 0.0;
  EXPECT_EQ(pointCpaPbloid(&hyp, 1e-6, 1, prm, &dist, &p), -2);
  // Adversarial targets end the bounded search.
  for (point q : {P(1e12, 0, 1), P(NAN, 0, 1), P(1e-300, 0, 1e300)}) {
    prm[0] = prm[1] = 0.0;
    pointCpaPbloid(&ell, 0.0, 0, prm, &dist, &q);
  }
}

TEST(Pbloid, NormalAgreesWithTheGradient) {
  Rng rng(52);
  for (double e : {0.5, 1.0, 1.5}) {
    const xfrm f = rng.frame(1.0);
    pbloid pb = make(f, 0.25, e, nullptr);
    const point u = rowOf(f.r, 2);
    for (double r : {0.05, 0.15}) {
      const double Z = conicZ(0.25, e, r);
      const point s = out(f, P(r, 0.0, Z));
      uector n;
      EXPECT_EQ(pbloidNormal(&pb, &s, &n), 0);
      // -grad of r^2 - 2q(1+e)Z - (e^2-1)Z^2, local (x, z), towards the opening.
      point g = P(-2 * r, 0.0, 2 * 0.25 * (1 + e) + 2 * (e * e - 1) * Z);
      vectorNormalize(&g);
      vectorResolve(1, &f.r, &g);
      EXPECT_TRUE(near3(n, g, 1e-6));
    }
    // At the vertex: u in front, -u behind.
    const point front = out(f, P(0, 0, 0.1)), behind = out(f, P(0, 0, -0.1));
    uector n;
    EXPECT_EQ(pbloidNormal(&pb, &front, &n), 0);
    EXPECT_TRUE(near3(n, u, 1e-15));
    EXPECT_EQ(pbloidNormal(&pb, &behind, &n), 0);
    EXPECT_TRUE(near3(n, P(-u.x, -u.y, -u.z), 1e-15));
  }
}

TEST(Pbloid, WorkFrameAlignTable) {
  const int table[][3] = {{1, 3, 1}, {2, 2, 3}, {3, 1, 2}, {-1, -3, -1}, {-2, 2, -3}, {-3, -1, 2}};
  for (const auto& row : table) {
    int a = 0, b = 0;
    pbloidWorkFrameAlign(row[0], &a, &b);
    EXPECT_EQ(a, row[1]);
    EXPECT_EQ(b, row[2]);
  }
  int a = 7, b = 8;
  pbloidWorkFrameAlign(4, &a, &b);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 8);
  // Each pair turns the named axis onto Z.
  for (int code : {1, 2, 3, -1, -2, -3}) {
    xfrm f;
    xfrmInitialize(&f);
    pbloidWorkFrameAlign(code, &a, &b);
    xfrmSwapAxes(a, b, &f);
    point expect = P(0, 0, 0);
    (std::abs(code) == 1   ? expect.x
     : std::abs(code) == 2 ? expect.y
                           : expect.z) = code > 0 ? 1 : -1;
    EXPECT_TRUE(near3(rowOf(f.r, 2), expect, 0.0)) << code;
  }
}
