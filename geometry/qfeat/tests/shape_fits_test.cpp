// Least-squares fits of point features: exact points recover the shape with statistics of
// about 0; noisy points laid out symmetrically about a known shape (so that the shape is the
// exact least-squares answer) recover it and give the statistics of the known residuals.
#include <functional>

#include "construct_fixture.h"

namespace {

using namespace ctest;

class Fits : public World {
 public:
  void TearDown() override {
    qfeat_fitMaxIts = 20;
    World::TearDown();
  }
  std::vector<const gentStru*> points(const std::vector<point>& pts) {
    std::vector<const gentStru*> out;
    for (const point& p : pts) out.push_back(pointF(p));
    return out;
  }
};

vector unit(vector v) {
  double n = norm3(v);
  return {v.x / n, v.y / n, v.z / n};
}
vector cross(vector a, vector b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
point along(point p, vector u, double t) { return {p.x + t * u.x, p.y + t * u.y, p.z + t * u.z}; }

// A right-handed basis with w as its third axis.
struct Basis {
  vector u, v, w;
};
Basis basisOf(vector w) {
  w = unit(w);
  vector u = unit(cross(w, std::fabs(w.x) < 0.9 ? vector{1, 0, 0} : vector{0, 1, 0}));
  return {u, cross(w, u), w};
}
point at(point o, const Basis& b, double x, double y, double z) {
  return along(along(along(o, b.u, x), b.v, y), b.w, z);
}

// Sample standard deviation of values.
double sd(const std::vector<double>& x) {
  double s = 0, q = 0;
  for (double v : x) s += v, q += v * v;
  double n = x.size();
  return std::sqrt(std::fabs((n * q - s * s) / (n * (n - 1))));
}

void expectStat(const statStru& s, double mean, double min, double max, double dev, double tol) {
  EXPECT_NEAR(s.mean, mean, tol);
  EXPECT_NEAR(s.min, min, tol);
  EXPECT_NEAR(s.max, max, tol);
  EXPECT_NEAR(s.sdev, dev, tol);
}

const point kC{1, -2, 0.5};
const Basis kB = basisOf({0.2, -0.3, 1.0});

// Circle: 8 points, radial offsets +e/-e and offsets along the normal +f/-f alternating.
std::vector<point> circlePoints(double r, double e, double f) {
  std::vector<point> p;
  for (int k = 0; k < 8; ++k) {
    double s = k % 2 ? -1 : 1, t = k * M_PI / 4;
    p.push_back(at(kC, kB, (r + s * e) * std::cos(t), (r + s * e) * std::sin(t), s * f));
  }
  return p;
}

TEST_F(Fits, CircleOnExactAndNoisyPoints) {
  for (double e : {0.0, 1e-3}) {
    SCOPED_TRACE(e);
    const double f = 0.5 * e;
    gentStru* r = result(QFEAT_CIRCLE);
    const auto pts = points(circlePoints(0.7, e, f));
    statStru st[3];
    ASSERT_EQ(circle_Po(pts.size(), pts.data(), 0, nullptr, st, r), 0u);
    const circle c = shapeOf<circle>(r);
    EXPECT_NEAR(c.radius, 0.7, 1e-6);
    EXPECT_PT_NEAR(c.centre, kC, 1e-6);
    EXPECT_NEAR(std::fabs(dot3(c.normal, kB.w)), 1.0, 1e-9);
    const double sd8 = sd({1, -1, 1, -1, 1, -1, 1, -1});
    expectStat(st[0], 0, -e, e, e * sd8, 1e-7);
    expectStat(st[1], 0, -f, f, f * sd8, 1e-7);
    const double rss = std::hypot(e, f);
    expectStat(st[2], rss, rss, rss, 0, 1e-7);
    EXPECT_GE(st[2].mean, std::fabs(st[0].mean));
    EXPECT_GE(st[2].mean, std::fabs(st[1].mean));
    EXPECT_EQ(r->state, 4);
  }
}

TEST_F(Fits, CircleFixedRadiusKeepsTheResultsRadius) {
  const auto pts = points(circlePoints(0.52, 0, 0));
  gentStru* fixed = result(QFEAT_CIRCLE);
  gentStru* free = result(QFEAT_CIRCLE);
  for (gentStru* g : {fixed, free}) {
    circle start{{0, 0, 0}, {0, 0, 1}, 0.5};
    std::memcpy(qfeatBlock(g->data), &start, sizeof start);
  }
  statStru st[3];
  ASSERT_EQ(circle_Po(pts.size(), pts.data(), 1, nullptr, st, fixed), 0u);
  EXPECT_EQ(shapeOf<circle>(fixed).radius, 0.5);
  EXPECT_NEAR(st[0].mean, 0.02, 1e-6);  // every point 0.02 outside
  ASSERT_EQ(circle_Po(pts.size(), pts.data(), 0, nullptr, nullptr, free), 0u);
  EXPECT_NEAR(shapeOf<circle>(free).radius, 0.52, 1e-9);
}

TEST_F(Fits, SphereOnExactAndNoisyPoints) {
  for (double e : {0.0, 1e-3}) {
    SCOPED_TRACE(e);
    // The six axis points: +e on x, -e on y, none on z; four more without offset.
    const double r0 = 2.0;
    std::vector<point> p = {at(kC, kB, r0 + e, 0, 0), at(kC, kB, -(r0 + e), 0, 0),
                            at(kC, kB, 0, r0 - e, 0), at(kC, kB, 0, -(r0 - e), 0),
                            at(kC, kB, 0, 0, r0),     at(kC, kB, 0, 0, -r0)};
    const double q = r0 / std::sqrt(3.0);
    for (double s : {1.0, -1.0}) {
      p.push_back(at(kC, kB, s * q, s * q, s * q));
      p.push_back(at(kC, kB, s * q, -s * q, s * q));
    }
    gentStru* r = result(QFEAT_SPHERE);
    sphere start{{0, 0, 0}, 2.0};
    std::memcpy(qfeatBlock(r->data), &start, sizeof start);
    const auto pts = points(p);
    statStru st;
    ASSERT_EQ(sphere_Po(pts.size(), pts.data(), 0, nullptr, &st, r), 0u);
    const sphere s = shapeOf<sphere>(r);
    EXPECT_NEAR(s.radius, r0, 1e-6);
    EXPECT_PT_NEAR(s.centre, kC, 1e-6);
    expectStat(st, 0, -e, e, e * sd({1, 1, -1, -1, 0, 0, 0, 0, 0, 0}), 1e-7);
  }
}

TEST_F(Fits, LineOnExactAndNoisyPoints) {
  for (double e : {0.0, 1e-3}) {
    SCOPED_TRACE(e);
    // At each station along the line one point e to one side and, in the second run, one e to
    // the other side (the first two points give the kernel its start direction).
    std::vector<point> p;
    for (double s : {1.0, -1.0})
      for (int t = -2; t <= 2; ++t)
        p.push_back(along(along(kC, kB.w, 0.4 * t), t % 2 ? kB.u : kB.v, s * e));
    gentStru* r = result(QFEAT_LINE);
    const auto pts = points(p);
    statStru st;
    ASSERT_EQ(line_Po(pts.size(), pts.data(), nullptr, &st, r), 0u);
    const line ln = shapeOf<line>(r);
    EXPECT_NEAR(std::fabs(dot3(ln.u, kB.w)), 1.0, 1e-9);
    vector d = sub3(kC, ln.p);
    double a = dot3(d, ln.u);
    EXPECT_NEAR(norm3({d.x - a * ln.u.x, d.y - a * ln.u.y, d.z - a * ln.u.z}), 0, 1e-7);
    // Distances from the line: all e, never negative.
    expectStat(st, e, e, e, 0, 1e-7);
    EXPECT_GE(st.min, 0.0);
  }
}

TEST_F(Fits, PlaneOnExactAndNoisyPoints) {
  for (double e : {0.0, 1e-3}) {
    SCOPED_TRACE(e);
    std::vector<point> p;
    std::vector<double> devs;
    for (double x : {-1.5, -0.5, 0.5, 1.5})
      for (double y : {-1.0, -0.3, 0.3, 1.0}) {
        double s = (x > 0) == (y > 0) ? 1 : -1;
        p.push_back(at(kC, kB, x, y, s * e));
        devs.push_back(s);
      }
    gentStru* r = result(QFEAT_PLANE);
    const auto pts = points(p);
    statStru st;
    setDataStructureVersion(0);  // the fitted point as it is, without the graphics step
    ASSERT_EQ(plane_Po(pts.size(), pts.data(), nullptr, &st, r), 0u);
    setDataStructureVersion(2);
    const plane pl = shapeOf<plane>(r);
    EXPECT_NEAR(std::fabs(dot3(pl.normal, kB.w)), 1.0, 1e-9);
    EXPECT_NEAR(dot3(sub3(pl.p, kC), kB.w), 0, 1e-7);
    expectStat(st, 0, -e, e, e * sd(devs), 1e-7);
  }
}

TEST_F(Fits, TubeOnExactAndNoisyPoints) {
  for (double e : {0.0, 1e-3}) {
    SCOPED_TRACE(e);
    // Six directions around the axis, each at two heights (the first pair gives the kernel its
    // start axis), radial offsets +e/-e alternating by direction.
    std::vector<point> p;
    for (int k = 0; k < 6; ++k) {
      double s = k % 2 ? -1 : 1, t = k * M_PI / 3, rr = 0.45 + s * e;
      for (double h : {-0.8, 0.8}) p.push_back(at(kC, kB, rr * std::cos(t), rr * std::sin(t), h));
    }
    gentStru* r = result(QFEAT_TUBE);
    const auto pts = points(p);
    statStru st;
    ASSERT_EQ(tube_Po(pts.size(), pts.data(), 0, nullptr, &st, r), 0u);
    const tube t = shapeOf<tube>(r);
    EXPECT_NEAR(t.radius, 0.45, 1e-6);
    EXPECT_NEAR(std::fabs(dot3(t.axis, kB.w)), 1.0, 1e-9);
    // Version 2: the axis point moves to the lowest projection of the points.
    EXPECT_NEAR(std::fabs(dot3(sub3(t.p, kC), kB.w)), 0.8, 1e-6);
    expectStat(st, 0, -e, e, e * sd({1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1}), 1e-7);
  }
}

// An iteration limit reached: 102, the statistics written, the result left building with its
// old data.
TEST_F(Fits, IterationLimitGives102WithStatistics) {
  qfeat_fitMaxIts = 1;
  const auto pts = points(circlePoints(0.7, 1e-3, 1e-3));
  gentStru* r = result(QFEAT_CIRCLE);
  const circle old{{9, 9, 9}, {0, 0, 1}, 0.2};
  std::memcpy(qfeatBlock(r->data), &old, sizeof old);
  statStru st[3];
  std::memset(st, 0, sizeof st);
  EXPECT_EQ(circle_Po(pts.size(), pts.data(), 0, nullptr, st, r), 102u);
  EXPECT_EQ(r->state, 3);
  EXPECT_PT_NEAR(shapeOf<circle>(r).centre, old.centre, 0);
  EXPECT_EQ(shapeOf<circle>(r).radius, 0.2);
  EXPECT_GT(st[2].mean, 0.0);
  EXPECT_GT(st[0].max, st[0].min);
  EXPECT_EQ(getDataStructureVersion(), 2u);

  // The same for a sphere from a far start.
  std::vector<point> sp;
  for (int k = 0; k < 8; ++k)
    sp.push_back(at(kC, kB, 2 * std::cos(k * 0.8), 2 * std::sin(k * 0.8), k % 3 - 1.0));
  const auto spts = points(sp);
  gentStru* s = result(QFEAT_SPHERE);
  statStru one{};
  EXPECT_EQ(sphere_Po(spts.size(), spts.data(), 0, nullptr, &one, s), 102u);
  EXPECT_GT(one.max - one.min, 0.0);
  EXPECT_EQ(s->state, 3);
}

// Too few points: the set-up refuses them with 102 and no statistics are written.
TEST_F(Fits, TooFewPointsAndNoPoints) {
  const std::vector<point> base = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  struct Row {
    const char* name;
    uint8_t type;
    size_t fewest;
    std::function<uint32_t(uint32_t, const gentStru* const*, statStru*, gentStru*)> fit;
  };
  const std::vector<Row> rows = {
      {"line_Po", QFEAT_LINE, 2,
       [](uint32_t n, const gentStru* const* p, statStru* s, gentStru* r) { return line_Po(n, p, nullptr, s, r); }},
      {"plane_Po", QFEAT_PLANE, 3,
       [](uint32_t n, const gentStru* const* p, statStru* s, gentStru* r) { return plane_Po(n, p, nullptr, s, r); }},
      {"circle_Po", QFEAT_CIRCLE, 3,
       [](uint32_t n, const gentStru* const* p, statStru* s, gentStru* r) { return circle_Po(n, p, 0, nullptr, s, r); }},
      {"sphere_Po", QFEAT_SPHERE, 4,
       [](uint32_t n, const gentStru* const* p, statStru* s, gentStru* r) { return sphere_Po(n, p, 0, nullptr, s, r); }},
      {"tube_Po", QFEAT_TUBE, 5,
       [](uint32_t n, const gentStru* const* p, statStru* s, gentStru* r) { return tube_Po(n, p, 0, nullptr, s, r); }},
  };
  const auto pts = points(base);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t n : {size_t{0}, row.fewest - 1}) {
      statStru st[3];
      std::memset(st, 0x5a, sizeof st);
      gentStru* r = result(row.type);
      EXPECT_EQ(row.fit(n, n ? pts.data() : nullptr, st, r), 102u);
      EXPECT_EQ(r->state, 3);
      unsigned char untouched[sizeof st];
      std::memset(untouched, 0x5a, sizeof untouched);
      EXPECT_EQ(std::memcmp(st, untouched, sizeof st), 0);
      EXPECT_EQ(getDataStructureVersion(), 2u);
    }
  }
}

TEST_F(Fits, EntryChecks) {
  const auto pts = points(circlePoints(0.7, 0, 0));
  gentStru* r = result(QFEAT_CIRCLE);
  datum bad{};
  statStru st[3];
  // circle_Po: result, result type, datum (116), readiness.
  EXPECT_EQ(circle_Po(8, pts.data(), 0, &bad, st, nullptr), 116u);
  EXPECT_EQ(circle_Po(8, pts.data(), 0, &bad, st, result(QFEAT_LINE)), 118u);
  EXPECT_EQ(circle_Po(8, pts.data(), 0, &bad, st, r), 116u);
  EXPECT_EQ(circle_Po(8, nullptr, 0, nullptr, st, r), 116u);
  std::vector<const gentStru*> withNull = pts;
  withNull[3] = nullptr;
  EXPECT_EQ(circle_Po(8, withNull.data(), 0, nullptr, st, r), 116u);
  const_cast<gentStru*>(pts[5])->state = 3;
  EXPECT_EQ(circle_Po(8, pts.data(), 0, nullptr, st, r), 113u);
  EXPECT_EQ(r->state, 0);
  const_cast<gentStru*>(pts[5])->state = 4;
  // The others: result, datum (125), result type, readiness.
  EXPECT_EQ(sphere_Po(8, pts.data(), 0, &bad, st, result(QFEAT_LINE)), 125u);
  EXPECT_EQ(tube_Po(8, pts.data(), 0, nullptr, st, result(QFEAT_LINE)), 118u);
  EXPECT_EQ(line_Po(8, pts.data(), nullptr, st, nullptr), 116u);
  // A point feature of another type among the points: refused by its copy.
  std::vector<const gentStru*> mixed = pts;
  mixed[2] = vectorF({0, 0, 1});
  EXPECT_EQ(plane_Po(8, mixed.data(), nullptr, st, result(QFEAT_PLANE)), 118u);
}

}  // namespace
