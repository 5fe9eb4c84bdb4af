// Pbloid fit: recovery of known pbloids in both deviation kinds and both start modes, the
// control bytes, weights and the set-up's refusals.
#include <cmath>
#include <vector>

#include "Qshape32.h"
#include "surface_oracle.h"

using namespace qtest;

namespace {

// Points of the near branch of a pbloid placed by f (vertex at its origin, axis its Z axis);
// the first three share one radius and run counterclockwise about the axis, so that the circle
// through them has the axis as its normal.
std::vector<point> samplePbloid(const xfrm& f, double q, double e, int n, double sigma, Rng& rng) {
  std::vector<point> pts;
  for (int i = 0; i < n; ++i) {
    const double r = i < 3 ? 0.2 : rng.uni(0.02, 0.3);
    const double phi = i < 3 ? 2.0 * kPi * i / 3.0 : rng.uni(0.0, 2.0 * kPi);
    const double z = conicZ(q, e, r) + (sigma > 0 ? rng.gauss(sigma) : 0.0);
    pts.push_back(out(f, P(r * std::cos(phi), r * std::sin(phi), z)));
  }
  return pts;
}

struct Result {
  int setup = 0;
  int status = 0;
  pbloid shape{};
  std::vector<double> dev;
};

Result runFit(const pbloidFitControl& ctl, int axisCode, const xfrm* work, const double* start,
              const std::vector<point>& pts, pbloid shape, int weightCount = 0,
              const double* table = nullptr) {
  Result r;
  fitStru fit;
  r.setup =
      pbloidFitInitialize(&ctl, axisCode, work, start, 0.0, 50, 1e-6, static_cast<int>(pts.size()),
                          pts.data(), weightCount, table, nullptr, &fit, &shape);
  if (r.setup < 0) return r;
  r.status = r.setup;
  while (r.status == FIT_CONTINUE) r.status = pbloidFitImprove(&fit, &shape);
  r.dev.assign(fit.dev, fit.dev + fit.nDev);
  pbloidFitFree(&fit);
  r.shape = shape;
  return r;
}

pbloidFitControl control(uint8_t startMode, uint8_t kind) {
  pbloidFitControl c{};
  c.startMode = startMode;
  c.eccentricity = 1;
  c.focal = 1;
  for (auto& b : c.fit) b = 1;
  c.deviationKind = kind;
  return c;
}

pbloid startShape(double q, double e) {
  pbloid pb{};
  pb.axis = line{P(0, 0, 0), P(0, 0, 1)};
  pb.focal = q;
  pb.eccentricity = e;
  return pb;
}

}  // namespace

TEST(PbloidFit, RecoversEccentricityAndFocalInBothDeviationKinds) {
  Rng rng(61);
  for (double e : {0.6, 1.3}) {
    for (uint8_t kind : {0, 1}) {
      const xfrm truth = rng.frame(1.0);
      const double q = 0.25;
      const auto pts = samplePbloid(truth, q, e, 40, 0.0, rng);
      const Result r =
          runFit(control(1, kind), 3, nullptr, nullptr, pts, startShape(q * 1.05, e + 0.05));
      ASSERT_EQ(r.setup, 0);
      EXPECT_GE(r.status, FIT_MAX_ITER);
      EXPECT_LE(r.status, FIT_CONVERGED);
      // Deviations within 1e-6 leave the eccentricity the least determined parameter.
      EXPECT_NEAR(r.shape.eccentricity, e, 1e-4) << e << " kind " << int(kind);
      EXPECT_NEAR(r.shape.focal, q, 1e-5);
      EXPECT_TRUE(near3(r.shape.axis.p, truth.t, 1e-5));
      EXPECT_TRUE(near3(r.shape.axis.u, rowOf(truth.r, 2), 1e-5));
      for (double d : r.dev) EXPECT_LT(std::fabs(d), 1e-5);
    }
  }
}

TEST(PbloidFit, NoisyDataAndTheGivenWorkFrame) {
  Rng rng(62);
  const xfrm truth = rng.frame(1.0);
  const double q = 0.3, e = 1.0, sigma = 1e-5;
  const auto pts = samplePbloid(truth, q, e, 60, sigma, rng);
  // Start mode 0: the work frame near the truth, the vertex at its origin, the axis its Z axis.
  xfrm work = truth;
  xfrmSlide(0, 1, 0.003, &work);
  xfrmSpin(0, 2, trig(0.01), &work);
  const double start[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  const Result r = runFit(control(0, 0), 3, &work, start, pts, startShape(0.28, 1.02));
  ASSERT_EQ(r.setup, 0);
  EXPECT_NEAR(r.shape.eccentricity, e, 5e-3);
  EXPECT_NEAR(r.shape.focal, q, 1e-3);
  EXPECT_TRUE(near3(r.shape.axis.p, truth.t, 5e-4));
  double ss = 0.0;
  for (double d : r.dev) ss += d * d;
  EXPECT_LT(std::sqrt(ss / r.dev.size()), 2 * sigma);
}

TEST(PbloidFit, ControlBytesAndWeights) {
  Rng rng(63);
  const xfrm truth = rng.frame(1.0);
  const auto pts = samplePbloid(truth, 0.25, 0.8, 12, 0.0, rng);
  fitStru fit;
  // Starts from control bytes 1 and 2 set to 2.
  pbloidFitControl ctl = control(1, 0);
  ctl.eccentricity = 2;
  ctl.focal = 2;
  pbloid shape = startShape(0.1, 0.3);
  ASSERT_GE(pbloidFitInitialize(&ctl, 3, nullptr, nullptr, 0.0, 0, 1e-6, 12, pts.data(), 0, nullptr,
                                nullptr, &fit, &shape),
            0);
  double far = 0.0;
  for (const point& p : pts) {
    const point d = P(p.x - pts[0].x, p.y - pts[0].y, p.z - pts[0].z);
    far = std::fmax(far, std::sqrt(dotp(d, d)));
  }
  EXPECT_EQ(+shape.eccentricity, 1.0);
  EXPECT_DOUBLE_EQ(+shape.focal, far / 10.0);
  EXPECT_EQ(fit.nFree, 7);
  EXPECT_STREQ(fit.prmTag[5], "Eccentricity");
  EXPECT_STREQ(fit.devTag[0], "Pt 1 dN");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(fit.weight[i], 1.0);  // empty table
  pbloidFitFree(&fit);

  // Eccentricity held: exactly the record's value through every step; axial tags.
  ctl = control(1, 1);
  ctl.eccentricity = 0;
  const Result held = runFit(ctl, 3, nullptr, nullptr, pts, startShape(0.26, 0.75));
  ASSERT_EQ(held.setup, 0);
  EXPECT_EQ(+held.shape.eccentricity, 0.75);

  // Weights by radius from the reference axis: {0, 1}, {0.1, 0} gives 0.5 at radius 0.05.
  const double table[] = {0.0, 1.0, 0.1, 0.0};
  std::vector<point> wp = pts;
  wp[4] = out(truth, P(0.05, 0.0, conicZ(0.25, 0.8, 0.05)));
  pbloid ref = startShape(0.25, 0.8);
  ref.axis = line{truth.t, rowOf(truth.r, 2)};
  shape = startShape(0.25, 0.8);
  ctl = control(1, 0);
  ASSERT_GE(pbloidFitInitialize(&ctl, 3, nullptr, nullptr, 0.0, 5, 1e-6, 12, wp.data(), 2, table,
                                &ref, &fit, &shape),
            0);
  EXPECT_NEAR(fit.weight[4], 0.5, 1e-12);
  pbloidFitFree(&fit);

  // Start mode 0 with axisCode -1: the start array is the caller's and stays as it was.
  const double start[5] = {0.01, 0.02, 0.03, 0.1, 0.2};
  xfrm work;
  xfrmInitialize(&work);
  ctl = control(0, 0);
  shape = startShape(0.25, 0.8);
  ASSERT_GE(pbloidFitInitialize(&ctl, -1, &work, start, 0.0, 0, 1e-6, 12, pts.data(), 0, nullptr,
                                nullptr, &fit, &shape),
            0);
  EXPECT_EQ(start[3], 0.1);
  EXPECT_EQ(start[4], 0.2);
  EXPECT_TRUE(near3(shape.axis.p, P(0.01, 0.02, 0.03), 0.0));
  pbloidFitFree(&fit);
  // axisCode 3 and a zero start: the vertex at the frame's origin, the axis along its Z axis.
  const double zero[5] = {0, 0, 0, 0, 0};
  ASSERT_GE(pbloidFitInitialize(&ctl, 3, &truth, zero, 0.0, 0, 1e-6, 12, pts.data(), 0, nullptr,
                                nullptr, &fit, &shape),
            0);
  EXPECT_TRUE(near3(shape.axis.p, truth.t, 1e-15));
  EXPECT_TRUE(near3(shape.axis.u, rowOf(truth.r, 2), 1e-15));
  pbloidFitFree(&fit);
}

TEST(PbloidFit, SetUpRefusals) {
  Rng rng(64);
  const xfrm truth = rng.frame(1.0);
  auto pts = samplePbloid(truth, 0.25, 1.0, 8, 0.0, rng);
  fitStru fit;
  pbloid shape = startShape(0.25, 1.0);
  pbloidFitControl ctl = control(1, 0);
  auto init = [&](int n, const xfrm* work, int wc, const double* table, fitStru* f) {
    return pbloidFitInitialize(&ctl, 3, work, nullptr, 0.0, 10, 1e-6, n, pts.data(), wc, table,
                               nullptr, f, &shape);
  };
  EXPECT_EQ(init(5, nullptr, 0, nullptr, &fit), -1);
  EXPECT_EQ(init(8, &truth, 0, nullptr, &fit), -3);  // start mode 1 with a work frame
  const double badFirst[] = {0.01, 1.0, 0.1, 0.0};
  const double tooClose[] = {0.0, 1.0, 0.0000005, 0.0};
  EXPECT_EQ(init(8, nullptr, 2, badFirst, &fit), -4);
  EXPECT_EQ(init(8, nullptr, 2, tooClose, &fit), -4);
  EXPECT_EQ(init(8, nullptr, 0, nullptr, nullptr), -5);
  // Collinear first points: no start circle.
  std::vector<point> line3 = pts;
  line3[1] = P((pts[0].x + pts[2].x) / 2, (pts[0].y + pts[2].y) / 2, (pts[0].z + pts[2].z) / 2);
  EXPECT_EQ(pbloidFitInitialize(&ctl, 3, nullptr, nullptr, 0.0, 10, 1e-6, 8, line3.data(), 0,
                                nullptr, nullptr, &fit, &shape),
            -2);
  ctl.startMode = 0;
  EXPECT_EQ(init(8, nullptr, 0, nullptr, &fit), -3);  // start mode 0 without a work frame
  // Slope-chosen parametrisation with a profile: -7 before anything is reserved.
  double prof[] = {0.0, 0.0, 0.1, 0.001};
  const line ax{P(0, 0, 0), P(0, 0, 1)};
  ASSERT_EQ(pbloidFromComponents(&ax, 0.25, 1.0, 2, prof, &shape), 0);
  ctl.parametrisation = 1;
  EXPECT_EQ(init(8, &truth, 0, nullptr, &fit), -7);
  const double table[] = {0.0, 1.0, 0.1, 0.0};
  shape = startShape(0.25, 1.0);
  EXPECT_EQ(init(8, &truth, 2, table, &fit), -7);
  // The slope-chosen parametrisation itself fits.
  const double zero[5] = {0, 0, 0, 0, 0};
  shape = startShape(0.26, 1.0);
  const auto more = samplePbloid(truth, 0.25, 1.0, 30, 0.0, rng);
  const Result r = runFit(ctl, 3, &truth, zero, more, shape);
  ASSERT_EQ(r.setup, 0);
  EXPECT_NEAR(r.shape.focal, 0.25, 1e-5);
}
