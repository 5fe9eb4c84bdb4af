// Curve constructions: polylines through points, plane sections of a polyline with their
// chain, and plane sections of surfaces traced by a zig-zag path, against closed forms.
#include <functional>

#include "construct_fixture.h"

namespace {

using namespace ctest;

std::vector<point> pointsOf(const gentStru* g) {
  std::vector<point> p(g->count);
  if (g->count) std::memcpy(p.data(), qfeatBlock(g->data), sizeof(point) * g->count);
  return p;
}

class Curves : public World {
 public:
  // A ready feature of an element-wise type holding n records of `record` bytes.
  gentStru* elements(uint8_t type, const void* bytes, uint32_t n, size_t record,
                     gentStru* parent = nullptr) {
    XTAG t;
    gentTag(1, type, 1, nextName().c_str(), 1, &t);
    gentStru* g = nullptr;
    EXPECT_EQ(gentCreate(&t, 0, parent ? parent : root_, home_, n, &g), 0);
    if (n) std::memcpy(qfeatBlock(g->data), bytes, record * n);
    g->state = 4;
    gents_.push_back(g);
    return g;
  }
  gentStru* curveF(const std::vector<point>& p, gentStru* parent = nullptr) {
    return elements(QFEAT_CURVE, p.data(), static_cast<uint32_t>(p.size()), sizeof(point),
                    parent);
  }
  gentStru* pathF(const std::vector<point>& p, gentStru* parent = nullptr) {
    std::vector<uint8_t> rec(32 * p.size(), 0);
    for (size_t i = 0; i < p.size(); ++i) std::memcpy(rec.data() + 32 * i, &p[i], sizeof(point));
    return elements(QFEAT_VALUED_CURVE, rec.data(), static_cast<uint32_t>(p.size()), 32, parent);
  }
  // A curve result whose 72 bytes behind its one point are marked.
  gentStru* curveResult() {
    gentStru* r = result(QFEAT_CURVE);
    uint8_t* tail = static_cast<uint8_t*>(qfeatBlock(r->data)) + sizeof(point) * r->count;
    for (int i = 0; i < 72; ++i) tail[i] = static_cast<uint8_t>(i + 1);
    return r;
  }
  static void expectTail(const gentStru* r) {
    const uint8_t* tail = static_cast<const uint8_t*>(qfeatBlock(r->data)) + sizeof(point) * r->count;
    for (int i = 0; i < 72; ++i) ASSERT_EQ(tail[i], i + 1) << i;
  }
  gentStru* cut() { return shape(QFEAT_PLANE, plane{{0, 0, 0}, {1, 0, 0}}); }
};

TEST_F(Curves, PolylineThroughPoints) {
  std::mt19937 rng(1);
  const Place pa = randomPlace(rng);
  gentStru* fa = frame(root_, pa);
  const point p[3] = {{1, 2, 3}, {-1, 0.5, 2}, {0.3, 0.3, -4}};
  gentStru* a = pointF(p[0], fa);
  gentStru* b = pointF(p[1]);
  gentStru* c = pointF(p[2], fa);
  const gentStru* in[3] = {a, b, c};
  gentStru* r = curveResult();
  ASSERT_EQ(curve_Po(3, in, nullptr, r), 0u);
  EXPECT_EQ(r->state, 4);
  EXPECT_EQ(qfeatBlock(r->parent), fa);
  ASSERT_EQ(r->count, 3u);
  const std::vector<point> got = pointsOf(r);
  EXPECT_PT_NEAR(got[0], p[0], 1e-12);
  EXPECT_PT_NEAR(got[1], toLocal(pa, p[1]), 1e-12);
  EXPECT_PT_NEAR(got[2], p[2], 1e-12);
  expectTail(r);
  // Under version 0 no trailer follows.
  gentStru* r0 = curveResult();
  setDataStructureVersion(0);
  ASSERT_EQ(curve_Po(2, in, nullptr, r0), 0u);
  EXPECT_EQ(getDataStructureVersion(), 0u);
  setDataStructureVersion(2);
  EXPECT_EQ(r0->count, 2u);
}

TEST_F(Curves, PolylineChecks) {
  gentStru* a = pointF({0, 0, 0});
  gentStru* b = pointF({1, 0, 0});
  const gentStru* in[2] = {a, b};
  gentStru* r = curveResult();
  // Marked building before the checks.
  EXPECT_EQ(curve_Po(2, in, reinterpret_cast<const datum*>(a), r), QFEAT_BAD_DATUM);
  EXPECT_EQ(r->state, 3);
  EXPECT_EQ(curve_Po(2, in, nullptr, result(QFEAT_LINE)), QFEAT_WRONG_TYPE);
  EXPECT_EQ(curve_Po(0, in, nullptr, r), QFEAT_INCOMPLETE);
  EXPECT_EQ(curve_Po(2, in, nullptr, nullptr), QFEAT_BAD_ENTITY);
  // A point not ready: under version 1 the old record stays.
  setDataStructureVersion(1);
  gentStru* r1 = curveResult();
  const uint32_t data = r1->data;
  b->state = 3;
  EXPECT_EQ(curve_Po(2, in, nullptr, r1), QFEAT_INCOMPLETE);
  EXPECT_EQ(r1->data, data);
  EXPECT_EQ(r1->count, 1u);
  setDataStructureVersion(2);
}

TEST_F(Curves, PlaneSectionOfAPolyline) {
  gentStru* z0 = shape(QFEAT_PLANE, plane{{0, 0, 0}, {0, 0, 1}});
  struct Case {
    const char* name;
    std::vector<point> curve;
    std::vector<point> want;
  };
  const Case cases[] = {
      {"two crossings", {{0, 0, -1}, {0, 0, 1}, {1, 0, 1}, {1, 0, -1}}, {{0, 0, 0}, {1, 0, 0}}},
      // The second point in the plane: one crossing; the second segment is not examined.
      {"vertex in the plane", {{0, 0, -1}, {0, 0, 0}, {1, 0, 1}}, {{0, 0, 0}}},
      // Found at x = 0, 3, 1, 2: the farthest from the mean first (the first of equals), then
      // nearest neighbours; the last found keeps its place.
      {"chain",
       {{0, 0, -1}, {0, 0, 1}, {3, 0, 1}, {3, 0, -1}, {1, 0, -1}, {1, 0, 1}, {2, 0, 1}, {2, 0, -1}},
       {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {2, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gentStru* r = curveResult();
    ASSERT_EQ(curve_PlCu(z0, curveF(c.curve), datum_, r), 0u);
    EXPECT_EQ(r->state, 4);
    const std::vector<point> got = pointsOf(r);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_PT_NEAR(got[i], c.want[i], 1e-15);
    expectTail(r);
  }
  // No crossing: 102, no points, state 3; a single point has no segment.
  for (const auto& pts : {std::vector<point>{{0, 0, 1}, {1, 0, 2}, {2, 0, 1}},
                          std::vector<point>{{0, 0, -1}}}) {
    gentStru* r = curveResult();
    EXPECT_EQ(curve_PlCu(z0, curveF(pts), datum_, r), QFEAT_NO_CONVERGENCE);
    EXPECT_EQ(r->count, 0u);
    EXPECT_EQ(r->state, 3);
  }
  // The datum is required; the result must be a curve feature.
  gentStru* crv = curveF({{0, 0, -1}, {0, 0, 1}});
  gentStru* r = curveResult();
  EXPECT_EQ(curve_PlCu(z0, crv, nullptr, r), QFEAT_BAD_DATUM);
  EXPECT_EQ(curve_PlCu(z0, crv, datum_, nullptr), QFEAT_BAD_ENTITY);
  gentStru* pt = result(QFEAT_POINT);
  EXPECT_EQ(curve_PlCu(z0, crv, datum_, pt), QFEAT_WRONG_TYPE);
  EXPECT_EQ(pt->state, 0);
  crv->state = 2;
  EXPECT_EQ(curve_PlCu(z0, crv, datum_, r), QFEAT_INCOMPLETE);
  EXPECT_EQ(r->state, 0);
}

// A zig-zag path of `strokes` strokes along x across the plane x = 0 over z = f(x, y),
// advancing in +y and starting towards +x (the pieces' height axis is then +z); each stroke
// crosses the plane once.
std::vector<point> zigzag(int strokes, const std::function<double(double, double)>& f) {
  constexpr int kN = 50;
  constexpr double kA = 0.02, kStep = 2 * kA / kN, kY0 = -0.01, kDy = 0.003;
  std::vector<point> p;
  for (int k = 0; k < strokes; ++k)
    for (int i = 0; i < kN; ++i) {
      const double x = (k % 2 ? -1 : 1) * (-kA + (i + 0.5) * kStep), y = kY0 + k * kDy;
      p.push_back({x, y, f(x, y)});
    }
  return p;
}

TEST_F(Curves, TracedSurfaceSectionsOfAPlaneAndASphere) {
  const vector n = [] {
    vector v{-0.1, -0.05, 1};
    const double l = norm3(v);
    return vector{v.x / l, v.y / l, v.z / l};
  }();
  auto tilted = [](double x, double y) { return 0.1 * x + 0.05 * y + 0.3; };
  constexpr double kR = 0.5;
  const point centre{0, 0, -kR};
  auto ball = [&](double x, double y) { return centre.z + std::sqrt(kR * kR - x * x - y * y); };
  for (double d : {0.0, 0.002, -0.001}) {
    SCOPED_TRACE(d);
    gentStru* r = curveResult();
    ASSERT_EQ(curve_TrPlOff(pathF(zigzag(12, tilted)), cut(), d, datum_, r), 0u);
    EXPECT_EQ(r->state, 4);
    const std::vector<point> got = pointsOf(r);
    ASSERT_EQ(got.size(), 5u);
    for (const point& p : got) {
      EXPECT_NEAR(p.x, 0.0, 1e-12);
      EXPECT_NEAR(dot3(sub3(p, {0, 0, 0.3}), n), -d, 1e-6);  // moved by d against the +z normal
    }
    expectTail(r);
    r = curveResult();
    ASSERT_EQ(curve_TrPlOff(pathF(zigzag(10, ball)), cut(), d, datum_, r), 0u);
    ASSERT_EQ(r->count, 3u);
    for (const point& p : pointsOf(r)) {
      EXPECT_NEAR(p.x, 0.0, 1e-12);
      EXPECT_NEAR(norm3(sub3(p, centre)), kR - d, 1e-6);
    }
  }
}

TEST_F(Curves, TracedSurfaceCounts) {
  auto flat = [](double, double) { return 0.0; };
  gentStru* r = curveResult();
  EXPECT_EQ(curve_TrPlOff(pathF(zigzag(6, flat)), cut(), 0.0, datum_, r), QFEAT_TOO_FEW);
  EXPECT_EQ(r->state, 0);
  EXPECT_EQ(r->count, 1u);
  ASSERT_EQ(curve_TrPlOff(pathF(zigzag(7, flat)), cut(), 0.0, datum_, r), 0u);
  EXPECT_EQ(r->count, 0u);
  EXPECT_EQ(r->state, 4);
  expectTail(r);
  gentStru* path = pathF(zigzag(8, flat));
  path->state = 5;
  EXPECT_EQ(curve_TrPlOff(path, cut(), 0.0, datum_, r), QFEAT_INCOMPLETE);
  path->state = 4;
  EXPECT_EQ(curve_TrPlOff(path, cut(), 0.0, nullptr, r), QFEAT_BAD_DATUM);
  EXPECT_EQ(curve_TrPlOff(path, cut(), 0.0, datum_, result(QFEAT_PLANE)), QFEAT_WRONG_TYPE);
  const point one[1] = {{0, 0, 0}};
  EXPECT_EQ(curve_TrPlOff(pathF({one, one + 1}), cut(), 0.0, datum_, r), QFEAT_INCOMPLETE);
  EXPECT_EQ(getDataStructureVersion(), 2u);
}

// Every curve construction is covariant: with its inputs in randomly placed frames the result
// is the one built in the root frame, expressed in the lead input's frame.
TEST_F(Curves, RigidChangesOfTheInputFrames) {
  auto ball = [](double x, double y) { return -0.5 + std::sqrt(0.25 - x * x - y * y); };
  const std::vector<point> path = zigzag(10, ball);
  // No two section points equally far from their mean, so that no tie decides the chain.
  const std::vector<point> poly = {{0, 0, -1}, {0, 0, 1}, {3.5, 0, 1}, {3.5, 0, -1}, {1, 0, -1},
                                   {1, 0, 1}, {2, 0, 1}, {2, 0, -1}};
  const plane cutAt{{0.003, 0.1, 0.05}, {1, 0, 0}};
  const plane tilted{{0.5, 0.2, 0.1}, {0.1, 0.2, 0.97467943448089633}};
  auto moved = [](const std::vector<point>& p, const Place& at) {
    std::vector<point> q;
    for (const point& x : p) q.push_back(toLocal(at, x));
    return q;
  };
  auto planeIn = [](const plane& s, const Place& at) {
    return plane{toLocal(at, s.p), rotToLocal(at, s.normal)};
  };
  struct Run {
    const char* name;
    std::function<uint32_t(Curves&, const Place&, gentStru*, const Place&, gentStru*, gentStru*)> call;
  };
  const Run runs[] = {
      {"curve_Po",
       [&](Curves& w, const Place& pa, gentStru* fa, const Place& pb, gentStru* fb, gentStru* r) {
         std::vector<const gentStru*> in;
         for (size_t i = 0; i < 4; ++i)
           in.push_back(i % 2 ? w.pointF(toLocal(pb, poly[i]), fb) : w.pointF(toLocal(pa, poly[i]), fa));
         return curve_Po(4, in.data(), nullptr, r);
       }},
      {"curve_PlCu",
       [&](Curves& w, const Place& pa, gentStru* fa, const Place& pb, gentStru* fb, gentStru* r) {
         return curve_PlCu(w.shape(QFEAT_PLANE, planeIn(tilted, pb), fb), w.curveF(moved(poly, pa), fa),
                           w.datum_, r);
       }},
      {"curve_TrPlOff",
       [&](Curves& w, const Place& pa, gentStru* fa, const Place& pb, gentStru* fb, gentStru* r) {
         return curve_TrPlOff(w.pathF(moved(path, pa), fa), w.shape(QFEAT_PLANE, planeIn(cutAt, pb), fb),
                              0.001, w.datum_, r);
       }},
  };
  std::mt19937 rng(77);
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    gentStru* r0 = curveResult();
    ASSERT_EQ(run.call(*this, identityPlace(), root_, identityPlace(), root_, r0), 0u);
    const std::vector<point> world = pointsOf(r0);
    ASSERT_FALSE(world.empty());
    for (int trial = 0; trial < 3; ++trial) {
      const Place pa = randomPlace(rng), pb = randomPlace(rng);
      gentStru* fa = frame(root_, pa);
      gentStru* fb = frame(root_, pb);
      gentStru* r = curveResult();
      setDataStructureVersion(trial % 2 ? 0 : 2);
      ASSERT_EQ(run.call(*this, pa, fa, pb, fb, r), 0u);
      setDataStructureVersion(2);
      EXPECT_EQ(r->state, 4);
      EXPECT_EQ(qfeatBlock(r->parent), fa);
      const std::vector<point> got = pointsOf(r);
      ASSERT_EQ(got.size(), world.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_PT_NEAR(got[i], toLocal(pa, world[i]), 1e-7);
    }
  }
}

}  // namespace
