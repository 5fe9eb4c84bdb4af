// Bundle adjustment of stations: synthetic jobs with known station frames, the spanning tree
// on hand-built pair qualities, the fit's tags, and the failures that change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../src/bundle/bundle.h"
#include "bundle_scene.h"
#include "fixture.h"

namespace {

using bundle_scene::Job;
using bundle_scene::Scene;
namespace core = vorn::qstore::bundle;

void expectTransform(const xfrm& got, const xfrm& want, double tol, const std::string& what) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.r.m[i][j], want.r.m[i][j], tol) << what;
  EXPECT_NEAR(got.t.x, want.t.x, tol) << what;
  EXPECT_NEAR(got.t.y, want.t.y, tol) << what;
  EXPECT_NEAR(got.t.z, want.t.z, tol) << what;
}

xfrm identity() {
  xfrm x;
  xfrmInitialize(&x);
  return x;
}

core::Observations observationsOf(const Scene& s) {
  core::Observations o(static_cast<uint32_t>(s.stations.size()),
                       static_cast<uint32_t>(s.points.size()));
  for (uint32_t i = 0; i < o.nStations; ++i)
    for (uint32_t j = 0; j < o.nPoints; ++j)
      if (s.sees[i][j]) {
        o.flag[o.at(i, j)] = 1;
        o.value[o.at(i, j)] = s.observe(i, j);
      }
  return o;
}

// ---- the steps on plain data ----------------------------------------------------------------

TEST(BundleSteps, SpanningTreeOnHandBuiltQualities) {
  struct Case {
    const char* what;
    uint32_t n;
    std::vector<double> quality;  // pair order (0,1), (0,2), .., (1,2), ..
    std::vector<int> parent;
    bool linked;
  };
  const Case cases[] = {
      {"best first", 4, {1, 5, 0, 3, 0, 4}, {0, 2, 0, 2}, true},
      {"direct links", 3, {2, 3, 9}, {0, 2, 0}, true},
      {"first of equals wins", 3, {2, 2, 2}, {0, 0, 0}, true},
      {"equal qualities later in pair order", 4, {1, 0, 0, 1, 1, 0}, {0, 0, 1, 1}, true},
      {"a chain", 4, {1, 0, 0, 1, 0, 1}, {0, 0, 1, 2}, true},
      {"one station", 1, {}, {0}, true},
      {"unlinked station", 4, {1, 5, 0, 3, 0, 0}, {0, 2, 0, -1}, false},
      {"two apart", 4, {0, 0, 0, 0, 0, 7}, {0, -1, -1, -1}, false},
  };
  for (const Case& c : cases) {
    std::vector<int> parent;
    EXPECT_EQ(core::spanningTree(c.n, c.quality, &parent), c.linked) << c.what;
    EXPECT_EQ(parent, c.parent) << c.what;
  }
  EXPECT_EQ(core::pairIndex(0, 1, 5), 0u);
  EXPECT_EQ(core::pairIndex(0, 4, 5), 3u);
  EXPECT_EQ(core::pairIndex(1, 2, 5), 4u);
  EXPECT_EQ(core::pairIndex(3, 4, 5), 9u);
}

TEST(BundleSteps, PairTransformsAndQualities) {
  Scene s = bundle_scene::make(3, 8, 21);
  // Stations 0 and 2 share exactly three points, stations 1 and 2 two.
  for (uint32_t j = 0; j < 8; ++j) {
    s.sees[0][j] = true;
    s.sees[1][j] = true;
    s.sees[2][j] = j >= 1 && j <= 3;
  }
  s.sees[1][1] = false;
  const core::Observations o = observationsOf(s);
  const std::vector<core::Pair> pairs = core::pairTransforms(o);
  ASSERT_EQ(pairs.size(), 3u);
  // (0, 2): station 2's coordinates into station 0's, from the three points; the quality is
  // twice the triangle's area.
  const xfrm x02 = pairs[core::pairIndex(0, 2, 3)].x;
  for (int j : {1, 2, 3, 5}) {
    double local[3];
    bundle_scene::toLocal(s.stations[2], s.points[j].data(), local);
    point p{local[0], local[1], local[2]};
    pointResolve(1, &x02, &p);
    double want[3];
    bundle_scene::toLocal(s.stations[0], s.points[j].data(), want);
    EXPECT_NEAR(p.x, want[0], 1e-12);
    EXPECT_NEAR(p.y, want[1], 1e-12);
    EXPECT_NEAR(p.z, want[2], 1e-12);
  }
  const auto& a = s.points[1];
  const auto& b = s.points[2];
  const auto& c = s.points[3];
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double cross[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                           u[0] * v[1] - u[1] * v[0]};
  EXPECT_NEAR(pairs[core::pairIndex(0, 2, 3)].quality,
              std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]), 1e-12);
  // (1, 2): two common points, no transform.
  EXPECT_EQ(pairs[core::pairIndex(1, 2, 3)].quality, 0.0);
  expectTransform(pairs[core::pairIndex(1, 2, 3)].x, identity(), 0.0, "(1, 2)");
  EXPECT_GT(pairs[core::pairIndex(0, 1, 3)].quality, 0.0);

  // Collinear common points give no transform either.
  Scene line = bundle_scene::make(2, 5, 4);
  for (uint32_t j = 0; j < 5; ++j) line.points[j] = {0.3 * j - 0.5, 0.2 * j + 0.1, -0.1 * j};
  const std::vector<core::Pair> flat = core::pairTransforms(observationsOf(line));
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].quality, 0.0);
}

TEST(BundleSteps, StartTransformsChainThroughTheTree) {
  const Scene s = bundle_scene::make(4, 10, 8);
  const std::vector<core::Pair> pairs = core::pairTransforms(observationsOf(s));
  // A tree with steps both up and down the station order: 0 <- 3 <- 1 <- 2.
  const std::vector<int> parent = {0, 3, 1, 0};
  const std::vector<xfrm> X = core::startTransforms(4, pairs, parent);
  expectTransform(X[0], identity(), 0.0, "station 0");
  for (size_t i = 1; i < 4; ++i) {
    // X_i takes station i's coordinates into station 0's: the inverse of the expected result.
    xfrm want = s.expected(i);
    xfrmInvert(&want);
    expectTransform(X[i], want, 1e-11, "station " + std::to_string(i));
  }
}

TEST(BundleSteps, Tags) {
  const core::Tags small(2, 3);
  EXPECT_EQ(small.slot, 11u);
  ASSERT_EQ(small.prm.size(), 6u * 2 + 3 * 3);
  ASSERT_EQ(small.dev.size(), 3u * 2 * 3);
  EXPECT_STREQ(small.prm[0], "Sta 1 dx");
  EXPECT_STREQ(small.prm[11], "Sta 2 dw");
  EXPECT_STREQ(small.prm[12], "Pt 1   x");
  EXPECT_STREQ(small.prm[20], "Pt 3   z");
  EXPECT_STREQ(small.dev[0], "S1 P1 R");
  EXPECT_STREQ(small.dev[4], "S1 P2 A");
  EXPECT_STREQ(small.dev[17], "S2 P3 E");

  // Numbers of four digits and more get wider slots, never cut or overrun tags.
  const core::Tags stations(1000, 3);
  EXPECT_GT(stations.slot, 11u);
  EXPECT_STREQ(stations.prm[6 * 999 + 5], "Sta 1000 dw");
  EXPECT_STREQ(stations.dev.back(), "S1000 P3 E");
  const core::Tags points(2, 10000);
  EXPECT_GT(points.slot, 11u);
  EXPECT_STREQ(points.prm[6 * 2 + 3 * 9999 + 2], "Pt 10000  z");
  EXPECT_STREQ(points.dev.back(), "S2 P10000 E");
  for (const core::Tags* t : {&stations, &points}) {
    size_t longest = 0;
    for (const char* d : t->dev) longest = std::max(longest, std::strlen(d));
    EXPECT_LT(longest, t->slot);
  }

  // Ten characters still fit the 11-byte slots.
  const core::Tags edge(1, 9999);
  EXPECT_EQ(edge.slot, 11u);
  EXPECT_STREQ(edge.dev.back(), "S1 P9999 E");
  EXPECT_STREQ(edge.prm.back(), "Pt 9999  z");
}

TEST(BundleSteps, NoisyObservationsAreMatchedAtTheNoiseLevel) {
  const double sr = core::kSigma[0], sa = core::kSigma[1];
  for (unsigned seed : {3u, 17u}) {
    // A point seen by one station only stays where that station's start transform puts it,
    // so it holds a further station near its start (a three-point transform, noisy): such
    // points are left to station 0 here, which is fixed anyway.
    Scene s = bundle_scene::make(4, 16, seed);
    for (uint32_t j = 0; j < 16; ++j) {
      int seen = 0;
      for (uint32_t i = 0; i < 4; ++i) seen += s.sees[i][j];
      if (seen == 1) s.sees[0][j] = true;
    }
    core::Observations o = observationsOf(s);
    std::mt19937 rng(seed);
    std::normal_distribution<double> range(0.0, sr), angle(0.0, sa);
    for (size_t k = 0; k < o.flag.size(); ++k) {
      o.value[k].x += range(rng);
      o.value[k].y += angle(rng);
      o.value[k].z += angle(rng);
    }
    std::vector<xfrm> X;
    std::vector<point> pts;
    int its = 0;
    ASSERT_EQ(core::adjust(o, 20, &X, &pts, &its), 0);
    EXPECT_GT(its, 0);

    // The observations recomputed from the result, over the points seen twice or more.
    double sum[3] = {0, 0, 0}, worst[3] = {0, 0, 0};
    int n = 0;
    for (uint32_t j = 0; j < o.nPoints; ++j) {
      int seen = 0;
      for (uint32_t i = 0; i < o.nStations; ++i) seen += o.flag[o.at(i, j)];
      if (seen < 2) continue;
      for (uint32_t i = 0; i < o.nStations; ++i) {
        if (!o.flag[o.at(i, j)]) continue;
        xfrm inv = X[i];
        xfrmInvert(&inv);
        point p = pts[j];
        pointResolve(1, &inv, &p);
        const double local[3] = {p.x, p.y, p.z};
        const point m = bundle_scene::spherical(local);
        const point& v = o.value[o.at(i, j)];
        const double r[3] = {(v.x - m.x) / sr, (v.y - m.y) / sa, (v.z - m.z) / sa};
        for (int c = 0; c < 3; ++c) {
          sum[c] += r[c] * r[c];
          worst[c] = std::max(worst[c], std::fabs(r[c]));
        }
        ++n;
      }
    }
    ASSERT_GT(n, 20);
    for (int c = 0; c < 3; ++c) {
      EXPECT_LT(std::sqrt(sum[c] / n), 1.5) << "component " << c;  // in standard deviations
      EXPECT_LT(worst[c], 5.0) << "component " << c;
    }
    // And the stations lie near their known frames.
    for (size_t i = 1; i < s.stations.size(); ++i) {
      xfrm want = s.expected(i);
      xfrmInvert(&want);
      expectTransform(X[i], want, 2e-4, "noisy station " + std::to_string(i));
    }
  }
}

// ---- bundle_Obs over observation groups -------------------------------------------------------

class Bundle : public qstest::Db {
 protected:
  void SetUp() override {
    Db::SetUp();
    maxIts_ = qfeat_fitMaxIts;
  }
  void TearDown() override {
    qfeat_fitMaxIts = maxIts_;
    Db::TearDown();
  }
  int32_t maxIts_ = 20;
};

TEST_F(Bundle, NoiseFreeStationsAreRecovered) {
  struct Case {
    uint32_t stations, points;
    unsigned seed;
  };
  for (const Case& c : {Case{3, 8, 1}, Case{4, 12, 2}, Case{5, 20, 3}, Case{3, 20, 9}}) {
    const Scene s = bundle_scene::make(c.stations, c.points, c.seed);
    Job job;
    ASSERT_EQ(job.make(s, "J" + std::to_string(c.seed)), 0);
    ASSERT_EQ(bundle_Obs(c.points, job.points.data(), c.stations, job.stations.data()), 0);
    expectTransform(job.transform(0), identity(), 1e-12, "station 0");
    for (uint32_t i = 1; i < c.stations; ++i)
      expectTransform(job.transform(i), s.expected(i), 1e-8,
                      std::to_string(c.stations) + " stations, station " + std::to_string(i));
    EXPECT_EQ(qstore_numOgrs, 0);  // every fetched group released
  }
}

TEST_F(Bundle, TwoStationsWithThreeCommonPoints) {
  Scene s = bundle_scene::make(2, 3, 12);
  Job job;
  ASSERT_EQ(job.make(s), 0);
  ASSERT_EQ(bundle_Obs(3, job.points.data(), 2, job.stations.data()), 0);
  expectTransform(job.transform(0), identity(), 1e-12, "station 0");
  expectTransform(job.transform(1), s.expected(1), 1e-9, "station 1");
}

TEST_F(Bundle, GroupsOfAStationAreAveragedAndOnlyUsedTrackerObservationsCount) {
  const Scene s = bundle_scene::make(3, 10, 6);
  Job job;
  ASSERT_EQ(job.make(s), 0);
  // Two more groups of station 1 on a point it sees already: together with the first they
  // average to the true observation; an unused observation and an angle group are ignored.
  const point v = s.observe(1, 0);
  const point d{2e-3, -1e-3, 5e-4};
  const point garbage{9.0, 1.0, 1.0};
  ASSERT_TRUE(s.sees[1][0]);
  ASSERT_EQ(bundle_scene::addGroup(job.points[0], job.stations[1], 130,
                                   {{v.x + d.x, v.y + d.y, v.z + d.z}, garbage}, {1, 0}),
            0);
  ASSERT_EQ(bundle_scene::addGroup(job.points[0], job.stations[1], 130,
                                   {{v.x - d.x, v.y - d.y, v.z - d.z}}, {1}),
            0);
  ASSERT_EQ(bundle_scene::addGroup(job.points[1], job.stations[0], 129, {garbage, garbage},
                                   {1, 1}),
            0);
  ASSERT_EQ(bundle_Obs(10, job.points.data(), 3, job.stations.data()), 0);
  for (uint32_t i = 1; i < 3; ++i)
    expectTransform(job.transform(i), s.expected(i), 1e-8, "station " + std::to_string(i));
}

TEST_F(Bundle, NoisyGroupsGiveTheAdjustmentOfTheirMeans) {
  // Three noisy observations per group; the stations come out as the adjustment of the
  // per-(station, point) means, near their known frames.
  Scene s = bundle_scene::make(4, 14, 31);
  for (uint32_t j = 0; j < 14; ++j) {  // see NoisyObservationsAreMatchedAtTheNoiseLevel
    int seen = 0;
    for (uint32_t i = 0; i < 4; ++i) seen += s.sees[i][j];
    if (seen == 1) s.sees[0][j] = true;
  }
  Job job;
  Scene none = s;
  for (auto& row : none.sees) row.assign(row.size(), false);
  ASSERT_EQ(job.make(none), 0);  // the entities only
  std::mt19937 rng(31);
  std::normal_distribution<double> range(0.0, core::kSigma[0]), angle(0.0, core::kSigma[1]);
  core::Observations means(4, 14);
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t j = 0; j < 14; ++j) {
      if (!s.sees[i][j]) continue;
      const point v = s.observe(i, j);
      std::vector<point> obs;
      point sum{0, 0, 0};
      for (int k = 0; k < 3; ++k) {
        obs.push_back({v.x + range(rng), v.y + angle(rng), v.z + angle(rng)});
        sum = {sum.x + obs.back().x, sum.y + obs.back().y, sum.z + obs.back().z};
      }
      ASSERT_EQ(bundle_scene::addGroup(job.points[j], job.stations[i], 130, obs, {1, 1, 1}), 0);
      means.flag[means.at(i, j)] = 1;
      means.value[means.at(i, j)] = {sum.x / 3, sum.y / 3, sum.z / 3};
    }
  }
  ASSERT_EQ(bundle_Obs(14, job.points.data(), 4, job.stations.data()), 0);
  std::vector<xfrm> X;
  ASSERT_EQ(core::adjust(means, qfeat_fitMaxIts, &X), 0);
  for (uint32_t i = 0; i < 4; ++i) {
    xfrm want = X[i];
    xfrmInvert(&want);
    expectTransform(job.transform(i), want, 1e-12, "station " + std::to_string(i));
    expectTransform(job.transform(i), s.expected(i), 2e-4, "near station " + std::to_string(i));
  }
}

TEST_F(Bundle, APointWithoutGroupsChangesNothing) {
  const Scene s = bundle_scene::make(3, 8, 2);
  Job job;
  ASSERT_EQ(job.make(s), 0);
  XTAG t;
  gentTag(1, QFEAT_POINT, 1, "LONELY", 1, &t);
  gentStru* lonely = nullptr;
  ASSERT_EQ(gentCreate(&t, 0, nullptr, nullptr, 1, &lonely), 0);
  std::vector<gentStru*> points = job.points;
  points.insert(points.begin() + 3, lonely);
  EXPECT_EQ(bundle_Obs(9, points.data(), 3, job.stations.data()), QSTORE_NOT_FOUND);
  for (uint32_t i = 0; i < 3; ++i) {
    const xfrm x = job.transform(i);
    const auto* d = reinterpret_cast<const double*>(&x);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(d[k], 7.0);
  }
  EXPECT_EQ(qstore_numOgrs, 0);
  gentDestroy(lonely);
}

TEST_F(Bundle, AnUnlinkedStationChangesNothing) {
  // Station 3 shares only two points with the others: no chain reaches it.
  Scene s = bundle_scene::make(4, 10, 5);
  for (uint32_t j = 0; j < 10; ++j) s.sees[3][j] = j == 0 || j == 5;
  Job job;
  ASSERT_EQ(job.make(s), 0);
  qfeat_fitMaxIts = 3;
  EXPECT_EQ(bundle_Obs(10, job.points.data(), 4, job.stations.data()), QSTORE_NO_FIT);
  for (uint32_t i = 0; i < 4; ++i) {
    const xfrm x = job.transform(i);
    const auto* d = reinterpret_cast<const double*>(&x);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(d[k], 7.0);
  }
  // A station that sees nothing at all is no more linked.
  for (uint32_t j = 0; j < 10; ++j) s.sees[3][j] = false;
  std::vector<xfrm> X;
  EXPECT_EQ(core::adjust(observationsOf(s), 20, &X), QSTORE_NO_FIT);
  EXPECT_EQ(qstore_numOgrs, 0);
}

}  // namespace
