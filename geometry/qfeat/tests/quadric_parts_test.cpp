// Quadric features from an axis line and values, and the profiled paraboloid that a paraboloid
// feature holds with its own copy of the profile.
#include <functional>
#include <memory>

#include "construct_fixture.h"

namespace {

using namespace ctest;

class Quadrics : public World {
 public:
  gentStru* axis() { return shape(QFEAT_LINE, line{{1, 2, 3}, {0, 0, 1}}); }
  // The pbloid tail of a type-63 record: mark, eccentricity, count and the profile.
  static bool tailOf(const gentStru* g, double* ecc, uint16_t* count, std::vector<double>* table) {
    // A record with a tail reports it in its data size.
    if (gentDataSize(g) < 256 + 16) return false;
    const uint8_t* d = bytesOf(g);
    uint32_t mark;
    std::memcpy(&mark, d + 256, 4);
    if (mark != 0x314C4250) return false;
    std::memcpy(ecc, d + 260, 8);
    std::memcpy(count, d + 268, 2);
    table->assign(2 * *count, 0.0);
    if (*count) std::memcpy(table->data(), d + 272, 16 * *count);
    return true;
  }
};

TEST_F(Quadrics, ComponentsAreWrittenBehindTheAxis) {
  gentStru* c = result(QFEAT_CONE);
  ASSERT_EQ(cone_Components(axis(), value(2, 0.3), datum_, c), 0u);
  cone k = shapeOf<cone>(c);
  EXPECT_PT_NEAR(k.axis.p, (point{1, 2, 3}), 0);
  EXPECT_PT_NEAR(k.axis.u, (point{0, 0, 1}), 0);
  EXPECT_EQ(k.angle, 0.3);
  EXPECT_EQ(c->state, 4);
  EXPECT_EQ(qfeatBlock(c->parent), root_);

  gentStru* e = result(QFEAT_ELLIPSOID);
  ASSERT_EQ(ellipsoid_Components(axis(), value(20, 0.5), value(20, 0.25), datum_, e), 0u);
  EXPECT_EQ(shapeOf<ellipsoid>(e).a, 0.5);
  EXPECT_EQ(shapeOf<ellipsoid>(e).b, 0.25);

  gentStru* h = result(QFEAT_HYPERBOLOID);
  ASSERT_EQ(hyperboloid_Components(axis(), value(20, 0.6), value(20, 0.35), datum_, h), 0u);
  EXPECT_EQ(shapeOf<hyperboloid>(h).a, 0.6);
  EXPECT_EQ(shapeOf<hyperboloid>(h).b, 0.35);
  EXPECT_EQ(hyperboloid_Components(axis(), value(20, 0.6), value(20, 0.35), datum_,
                                   result(QFEAT_ELLIPSOID)),
            118u);

  // A zero focal length stays under version 0 and takes the default under version 2; a
  // negative one is stored as given.
  double fallback = 0;
  getDefaultParaboloidFocalLength(&fallback);
  for (uint32_t version : {0u, 2u}) {
    gentStru* p = result(QFEAT_PARABOLOID);
    setDataStructureVersion(version);
    ASSERT_EQ(paraboloid_Components(axis(), value(20, 0.0), datum_, p), 0u);
    EXPECT_EQ(getDataStructureVersion(), version);
    setDataStructureVersion(2);
    EXPECT_EQ(shapeOf<paraboloid>(p).focal, version ? fallback : 0.0);
  }
  gentStru* neg = result(QFEAT_PARABOLOID);
  ASSERT_EQ(paraboloid_Components(axis(), value(20, -0.1), datum_, neg), 0u);
  EXPECT_EQ(shapeOf<paraboloid>(neg).focal, -0.1);
}

// Value checks come first, then the axis, the datum (required), the result's type, readiness.
TEST_F(Quadrics, EntryChecksInTheirOrder) {
  gentStru* c = result(QFEAT_CONE);
  valu* angle = value(2, 0.3);
  valu* len = value(20, 0.5);
  valu* ecc = value(11, 0.5);
  gentStru* ax = axis();
  valu* notReady = value(20, 0.5);
  notReady->state = 3;
  gentStru* axNotReady = axis();
  axNotReady->state = 3;
  valu invalid{};
  struct Row {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t rc;
  };
  const std::vector<Row> rows = {
      {"cone: null angle", [&] { return cone_Components(nullptr, nullptr, nullptr, nullptr); }, 117},
      {"cone: angle of length type", [&] { return cone_Components(ax, len, datum_, c); }, 117},
      {"cone: null axis", [&] { return cone_Components(nullptr, angle, nullptr, c); }, 116},
      {"cone: null datum", [&] { return cone_Components(ax, angle, nullptr, c); }, 125},
      {"cone: null result", [&] { return cone_Components(ax, angle, datum_, nullptr); }, 116},
      {"cone: wrong result", [&] { return cone_Components(ax, angle, datum_, result(QFEAT_LINE)); }, 118},
      {"cone: axis not ready", [&] { return cone_Components(axNotReady, angle, datum_, c); }, 113},
      {"ellipsoid: null second value",
       [&] { return ellipsoid_Components(ax, len, nullptr, datum_, result(QFEAT_ELLIPSOID)); }, 117},
      {"ellipsoid: angle as a length",
       [&] { return ellipsoid_Components(ax, len, angle, datum_, result(QFEAT_ELLIPSOID)); }, 117},
      {"ellipsoid: value not ready",
       [&] { return ellipsoid_Components(ax, len, notReady, datum_, result(QFEAT_ELLIPSOID)); }, 113},
      {"paraboloid: invalid value",
       [&] { return paraboloid_Components(ax, &invalid, datum_, result(QFEAT_PARABOLOID)); }, 117},
      {"pbloid: eccentricity checked first",
       [&] { return pbloid_Components(nullptr, nullptr, len, 0, nullptr, nullptr, nullptr); }, 117},
      {"pbloid: focal distance of angle type",
       [&] { return pbloid_Components(nullptr, angle, ecc, 0, nullptr, nullptr, nullptr); }, 117},
      {"pbloid: null axis", [&] { return pbloid_Components(nullptr, len, ecc, 0, nullptr, datum_, c); }, 116},
      {"pbloid: cone result", [&] { return pbloid_Components(ax, len, ecc, 0, nullptr, datum_, c); }, 118},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), r.rc);
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(getDataStructureVersion(), 2u);
  }
}

TEST_F(Quadrics, PbloidProfileChecks) {
  struct Row {
    const char* what;
    std::vector<double> table;
    uint32_t n;
    double ecc, focal;
    uint32_t rc;
  };
  const std::vector<Row> rows = {
      {"no profile", {}, 0, 0.5, 0.2, 0},
      {"eccentricity 0 accepted", {0, 0, 0.1, 0.001}, 2, 0.0, 0.2, 0},
      {"one pair", {0, 0}, 1, 0.5, 0.2, 108},
      {"first abscissa 0.1", {0.1, 0, 0.2, 0}, 2, 0.5, 0.2, 108},
      {"abscissae 0, 1, 1", {0, 0, 1, 0, 1, 0}, 3, 0.5, 0.2, 108},
      {"focal distance 0", {}, 0, 0.5, 0.0, 108},
      {"negative eccentricity", {}, 0, -0.1, 0.2, 108},
      {"a table without its pairs", {}, 4, 0.5, 0.2, 108},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    gentStru* r = result(QFEAT_PARABOLOID);
    const std::vector<uint8_t> before(bytesOf(r), bytesOf(r) + 256);
    const uint32_t rc = pbloid_Components(axis(), value(20, row.focal), value(11, row.ecc), row.n,
                                          row.table.empty() ? nullptr : row.table.data(), datum_, r);
    ASSERT_EQ(rc, row.rc);
    double ecc = -1;
    uint16_t count = 0;
    std::vector<double> table;
    if (rc) {
      EXPECT_EQ(r->state, 3);
      EXPECT_EQ(std::memcmp(before.data(), bytesOf(r), before.size()), 0);
      EXPECT_FALSE(tailOf(r, &ecc, &count, &table));
      continue;
    }
    EXPECT_EQ(r->state, 4);
    ASSERT_TRUE(tailOf(r, &ecc, &count, &table));
    EXPECT_EQ(ecc, row.ecc);
    EXPECT_EQ(count, row.n);
    EXPECT_EQ(table, row.table);
    EXPECT_EQ(shapeOf<paraboloid>(r).focal, row.focal);
  }
  // More pairs than the record's 16-bit count can hold: refused, not cut short.
  std::vector<double> big(2 * 65536);
  for (size_t i = 0; i < 65536; ++i) big[2 * i] = static_cast<double>(i);
  gentStru* r = result(QFEAT_PARABOLOID);
  EXPECT_EQ(pbloid_Components(axis(), value(20, 0.2), value(11, 1.0), 65536, big.data(), datum_, r),
            108u);
}

// The feature keeps its own profile: the caller's table may change or go, clones copy it, and
// the graphics part and the coordinate road leave it alone.
TEST_F(Quadrics, PbloidOwnsACopyOfItsProfile) {
  auto table = std::make_unique<double[]>(6);
  const double values[6] = {0, 0, 0.1, 0.002, 0.3, 0.01};
  std::memcpy(table.get(), values, sizeof values);
  gentStru* r = result(QFEAT_PARABOLOID);
  ASSERT_EQ(pbloid_Components(axis(), value(20, 0.25), value(11, 0.9), 3, table.get(), datum_, r),
            0u);
  table.reset();  // the caller's table is gone

  double ecc;
  uint16_t count;
  std::vector<double> got;
  ASSERT_TRUE(tailOf(r, &ecc, &count, &got));
  EXPECT_EQ(got, std::vector<double>(values, values + 6));
  EXPECT_EQ(ecc, 0.9);
  // The graphics part (version 2) sits between the shape and the tail.
  EXPECT_FALSE(xfrmIsNull(aliasGraphicsLocalFrame(QFEAT_PARABOLOID, qfeatBlock(r->data))));
  paraboloid pb = shapeOf<paraboloid>(r);
  EXPECT_EQ(pb.focal, 0.25);
  EXPECT_PT_NEAR(pb.axis.p, (point{1, 2, 3}), 0);

  // A clone holds a copy of its own.
  XTAG t = r->tag;
  std::memcpy(t.name, "CLONE", 5);
  gentStru* c = nullptr;
  ASSERT_EQ(gentClone(&t, r, &c), 0);
  gents_.push_back(c);
  ASSERT_NE(uint32_t{c->data}, uint32_t{r->data});
  ASSERT_TRUE(tailOf(c, &ecc, &count, &got));
  EXPECT_EQ(got, std::vector<double>(values, values + 6));
  EXPECT_EQ(gentDataSize(c), 256u + 16u + 48u);

  // Read through the coordinate road: the axis and focal distance as a paraboloid.
  std::vector<uint8_t> out(gentDataSize(r));
  ASSERT_EQ(gentCoord(QFEAT_PARABOLOID, r, root_, nullptr, {13, kNone}, out.data()), 0);
  paraboloid viaRoad;
  std::memcpy(&viaRoad, out.data(), sizeof viaRoad);
  EXPECT_EQ(viaRoad.focal, 0.25);

  // Moving the feature under another frame keeps its pbloid.
  gentStru* f = frame(root_, identityPlace());
  ASSERT_EQ(gentResolve(f, datum_, r->condition, r), 0);
  ASSERT_TRUE(tailOf(r, &ecc, &count, &got));
  EXPECT_EQ(got, std::vector<double>(values, values + 6));
  EXPECT_EQ(ecc, 0.9);

  // A plain paraboloid built into the same feature is no pbloid any more.
  ASSERT_EQ(paraboloid_Components(axis(), value(20, 0.4), datum_, r), 0u);
  EXPECT_FALSE(tailOf(r, &ecc, &count, &got));
  EXPECT_EQ(shapeOf<paraboloid>(r).focal, 0.4);
}

// Under version 0 a result's data is 56 bytes; the pbloid still finds room behind it.
TEST_F(Quadrics, PbloidIntoAVersionZeroRecord) {
  setDataStructureVersion(0);
  gentStru* r = result(QFEAT_PARABOLOID);
  const double values[4] = {0, 0, 0.2, 0.001};
  ASSERT_EQ(pbloid_Components(axis(), value(20, 0.25), value(11, 1.0), 2, values, datum_, r), 0u);
  EXPECT_EQ(getDataStructureVersion(), 0u);
  double ecc;
  uint16_t count;
  std::vector<double> got;
  ASSERT_TRUE(tailOf(r, &ecc, &count, &got));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(got, std::vector<double>(values, values + 4));
  EXPECT_EQ(shapeOf<paraboloid>(r).focal, 0.25);
}

}  // namespace
