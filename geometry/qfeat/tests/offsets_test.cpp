// Offsets: the table, the records and their store, defining elements, and offsets applied to a
// feature's data and to observation points.
#include <functional>
#include <memory>

#include "construct_fixture.h"
#include "win/handles.h"

namespace {

using namespace ctest;

const condStru kScale1{QFEAT_COND_SCALE, 1.0};

class Offsets : public World {
 public:
  void TearDown() override {
    for (offsetStru* o : offsets_) offsetDestroy(o);
    World::TearDown();
  }
  offsetStru* make(uint8_t type, const char* name = nullptr) {
    XTAG t;
    offsetTag(1, type, name ? name : nextName().c_str(), 1, &t);
    offsetStru* o = nullptr;
    EXPECT_EQ(offsetCreate(&t, &o), 0);
    offsets_.push_back(o);
    return o;
  }
  static offsetElement* el(offsetStru* o, int i) {
    return static_cast<offsetElement*>(qfeatBlock(o->elements)) + i;
  }
  // An offset of the feature's type whose element of `kind` holds its own amount.
  offsetStru* withAmount(uint8_t type, uint8_t kind, double amount) {
    offsetStru* o = make(type);
    EXPECT_EQ(offsetSimple(kind, value(20, 0.0), o), 0);
    const uint8_t* row = qfeat_offset_table[offsetTblIndex(type)];
    for (int i = 0; i < row[1]; ++i)
      if (row[2 + i] == kind) {
        el(o, i)->value = 0;
        el(o, i)->amount = amount;
      }
    return o;
  }
  static double rd(const gentStru* g, uint32_t at) {
    double v;
    std::memcpy(&v, bytesOf(g) + at, sizeof v);
    return v;
  }
  std::vector<offsetStru*> offsets_;
};

TEST_F(Offsets, Table) {
  EXPECT_EQ(offsetTblElements(), 35);
  EXPECT_EQ(offsetTblIndex(118), 23);
  EXPECT_EQ(offsetTblIndex(0), 35);
  EXPECT_EQ(offsetTblIndex(200), 35);
  for (int i = 0; i < 35; ++i) {
    if (i == 25) continue;  // the second row of key 118 is never found
    EXPECT_EQ(offsetTblIndex(qfeat_offset_table[i][0]), i);
  }
  XTAG t;
  offsetTag(3, 94, "TUBE OFF", 7, &t);
  EXPECT_EQ(t.type[0], 57);
  EXPECT_EQ(t.type[1], 94);
  EXPECT_EQ(t.type[2], 55);
  EXPECT_EQ(t.type[3], 55);
  EXPECT_EQ(t.number, 7);
  EXPECT_TRUE(validOffsetTag(&t));
}

TEST_F(Offsets, DefiningElements) {
  offsetStru* tube = make(94);
  offsetElement* e0 = el(tube, 0);
  EXPECT_EQ(e0->defined, 0);
  valu* v = value(20, 0.001);
  EXPECT_EQ(offsetSimple(0, v, tube), 0);  // element 0 is of kind 0
  EXPECT_EQ(e0->defined, 1);
  EXPECT_EQ(qfeatBlock(e0->value), v);
  EXPECT_EQ(offsetSimple(QFEAT_OFFSET_RADIAL, v, tube), 0);
  EXPECT_EQ(el(tube, 1)->defined, 1);
  EXPECT_EQ(offsetSimple(QFEAT_OFFSET_AXIAL, v, tube), QFEAT_BAD_OFFSET);
  gentStru* f = pointF({0, 0, 0});
  EXPECT_EQ(offsetGeneral(0, v, f, tube), QFEAT_BAD_OFFSET);  // no row lists kind 30
  offsetStru* curve = make(14);
  EXPECT_EQ(offsetTransverse(v, f, curve), 0);
  EXPECT_EQ(qfeatBlock(el(curve, 0)->feature), f);
  EXPECT_EQ(offsetTransverse(nullptr, f, curve), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(offsetTransverse(v, nullptr, curve), QFEAT_BAD_ENTITY);
  EXPECT_EQ(offsetSimple(QFEAT_OFFSET_RADIAL, v, nullptr), QFEAT_BAD_OFFSET);
}

TEST_F(Offsets, StoreAndClone) {
  XTAG blank;
  offsetTag(1, 8, " BLANK", 1, &blank);
  offsetStru* o = nullptr;
  ASSERT_EQ(offsetAlloc(&blank, &o), 0);
  const int32_t count = qfeat_numOffsets;
  EXPECT_EQ(offsetPush(&o), 0);
  EXPECT_EQ(qfeat_numOffsets, count);
  offsetFree(o);

  offsetStru* twice = make(8, "TWICE");
  offsetStru* again = twice;
  ASSERT_EQ(offsetPush(&again), 0);
  EXPECT_EQ(offsetDestroy(twice), 0);
  EXPECT_EQ(offsetAlias(&twice->tag), twice);
  EXPECT_EQ(qfeat_offsetLock[offsetIndex(twice)], 1);

  // A clone keeps the elements and has its own text.
  el(twice, 0)->defined = 1;
  el(twice, 1)->amount = 0.5;
  char* text = static_cast<char*>(qfeatBlockAlloc(4));
  std::memcpy(text, "NOTE", 4);
  twice->text = qfeatHandleOf(text);
  twice->textLength = 4;
  XTAG t;
  offsetTag(1, 8, "CLONE", 1, &t);
  offsetStru* c = nullptr;
  ASSERT_EQ(offsetClone(&t, twice, &c), 0);
  offsets_.push_back(c);
  EXPECT_EQ(el(c, 0)->defined, 1);
  EXPECT_EQ(+el(c, 1)->amount, 0.5);
  EXPECT_NE(+c->text, +twice->text);
  EXPECT_EQ(std::memcmp(qfeatBlock(c->text), "NOTE", 4), 0);

  // Under a tag of another offset type: refused, nothing made.
  const uint32_t handles = vorn::handleCount();
  const int32_t stored = qfeat_numOffsets;
  offsetTag(1, 94, "OTHER", 1, &t);
  offsetStru* none = reinterpret_cast<offsetStru*>(1);
  EXPECT_EQ(offsetClone(&t, twice, &none), QFEAT_BAD_OFFSET);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(qfeat_numOffsets, stored);
  EXPECT_EQ(vorn::handleCount(), handles);
  EXPECT_EQ(offsetAlloc(nullptr, &none), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(offsetClone(&t, nullptr, &none), QFEAT_BAD_ARGUMENT);
}

TEST_F(Offsets, AppliedToFeatures) {
  // Circle radial: 0.010 less 0.002; less 0.012 gives -0.002, 111 and no graphics refresh.
  const circle ci{{1, 2, 3}, {0, 0, 1}, 0.010};
  gentStru* c = shape(QFEAT_CIRCLE, ci);
  ASSERT_EQ(gentOffset(withAmount(8, QFEAT_OFFSET_RADIAL, 0.002), datum_, c), 0);
  EXPECT_NEAR(rd(c, 48), 0.008, 1e-15);
  EXPECT_NE(rd(c, 56 + 72), 0.0);  // graphics frame: origin at the centre
  gentStru* c2 = shape(QFEAT_CIRCLE, ci);
  EXPECT_EQ(gentOffset(withAmount(8, QFEAT_OFFSET_RADIAL, 0.012), datum_, c2),
            QFEAT_OFFSET_FAILED);
  EXPECT_NEAR(rd(c2, 48), -0.002, 1e-15);
  EXPECT_EQ(rd(c2, 56 + 72), 0.0);
  // A radial element through its value record.
  gentStru* s = shape(QFEAT_SPHERE, sphere{{0, 0, 0}, 0.5});
  offsetStru* so = make(85);
  ASSERT_EQ(offsetSimple(QFEAT_OFFSET_RADIAL, value(20, 0.1), so), 0);
  ASSERT_EQ(gentOffset(so, datum_, s), 0);
  EXPECT_NEAR(rd(s, 24), 0.4, 1e-15);
  // Axial on a line, normal on a plane: minus the amount along the direction.
  gentStru* l = shape(QFEAT_LINE, line{{1, 1, 1}, {0, 1, 0}});
  ASSERT_EQ(gentOffset(withAmount(40, QFEAT_OFFSET_AXIAL, 0.25), datum_, l), 0);
  EXPECT_PT_NEAR(shapeOf<point>(l), (point{1, 0.75, 1}), 1e-15);
  gentStru* p = shape(QFEAT_PLANE, plane{{1, 1, 1}, {0, 0, 1}});
  ASSERT_EQ(gentOffset(withAmount(66, QFEAT_OFFSET_NORMAL, 0.25), datum_, p), 0);
  EXPECT_PT_NEAR(shapeOf<point>(p), (point{1, 1, 0.75}), 1e-15);
  // A sphere offset on a tube, a missing datum, a missing feature.
  gentStru* t = shape(QFEAT_TUBE, tube{{0, 0, 0}, {0, 0, 1}, 0.5});
  std::vector<uint8_t> was(bytesOf(t), bytesOf(t) + gentDataSize(t));
  EXPECT_EQ(gentOffset(so, datum_, t), QFEAT_BAD_OFFSET);
  EXPECT_EQ(std::memcmp(was.data(), bytesOf(t), was.size()), 0);
  EXPECT_EQ(gentOffset(so, nullptr, s), QFEAT_BAD_DATUM);
  EXPECT_EQ(gentOffset(so, datum_, nullptr), QFEAT_BAD_ENTITY);
  EXPECT_EQ(gentOffset(nullptr, datum_, s), QFEAT_BAD_OFFSET);
  EXPECT_EQ(getDataStructureVersion(), 2u);
}

TEST_F(Offsets, AppliedToObservations) {
  // Sphere: a point at 1.0 from the centre comes to 0.9746 on its ray; the centre gives 108.
  const point centre{1, -2, 0.5};
  gentStru* s = shape(QFEAT_SPHERE, sphere{centre, 0.9});
  offsetStru* so = withAmount(85, QFEAT_OFFSET_RADIAL, 0.0254);
  const vector dir{0.48, 0.6, 0.64};
  point p{centre.x + dir.x, centre.y + dir.y, centre.z + dir.z};
  const std::vector<uint8_t> was(bytesOf(s), bytesOf(s) + gentDataSize(s));
  ASSERT_EQ(obsOffset(so, s, root_, kScale1, datum_, nullptr, &p), 0);
  EXPECT_EQ(std::memcmp(was.data(), bytesOf(s), was.size()), 0);  // only the point moves
  EXPECT_PT_NEAR(p, (point{centre.x + 0.9746 * dir.x, centre.y + 0.9746 * dir.y,
                           centre.z + 0.9746 * dir.z}),
                 1e-15);
  point at = centre;
  EXPECT_EQ(obsOffset(so, s, root_, kScale1, datum_, nullptr, &at), QFEAT_KERNEL_FAILED);
  EXPECT_PT_NEAR(at, centre, 0);
  // Tube radial: across the axis, whatever the height.
  gentStru* t = shape(QFEAT_TUBE, tube{{0, 0, 0}, {0, 0, 1}, 0.5});
  point q{0.6, 0.8, 3};
  ASSERT_EQ(obsOffset(withAmount(94, QFEAT_OFFSET_RADIAL, 0.1), t, root_, kScale1, datum_,
                      nullptr, &q), 0);
  EXPECT_PT_NEAR(q, (point{0.54, 0.72, 3}), 1e-15);

  // Normal offsets change the point's signed distance from the surface (outward normal) by
  // minus the amount on a cone and by plus the amount on the other quadrics.
  const line ax{{0.2, 0.1, -0.3}, {0, 0.6, 0.8}};
  struct Q {
    const char* name;
    uint8_t type;
    std::vector<double> extra;
    double sense;
    point p;
    std::function<void(const double*, point*, vector*)> foot;
  };
  const std::vector<Q> quads = {
      {"cone", QFEAT_CONE, {0.4}, -1, {0.9, 1.0, 1.1},
       [](const double* s, point* x, vector* n) { pointCpaCone(reinterpret_cast<const cone*>(s), x, n); }},
      {"ellipsoid", QFEAT_ELLIPSOID, {1.2, 0.8}, 1, {0.5, 0.3, 0.2},
       [](const double* s, point* x, vector* n) { pointCpaEllipsoid(reinterpret_cast<const ellipsoid*>(s), x, n); }},
      {"hyperboloid", QFEAT_HYPERBOLOID, {0.6, 0.4}, 1, {0.6, 0.9, 0.7},
       [](const double* s, point* x, vector* n) { pointCpaHyperboloid(reinterpret_cast<const hyperboloid*>(s), x, n); }},
      {"paraboloid", QFEAT_PARABOLOID, {0.25}, 1, {0.7, 0.8, 0.9},
       [](const double* s, point* x, vector* n) { pointCpaParaboloid(reinterpret_cast<const paraboloid*>(s), 0, nullptr, x, n); }},
  };
  for (const Q& qd : quads) {
    SCOPED_TRACE(qd.name);
    std::vector<double> shapeD{ax.p.x, ax.p.y, ax.p.z, ax.u.x, ax.u.y, ax.u.z};
    shapeD.insert(shapeD.end(), qd.extra.begin(), qd.extra.end());
    gentStru* g = feature(qd.type, root_, shapeD.data(), 8 * shapeD.size());
    auto signedDistance = [&](point x) {
      point f = x;
      vector n;
      qd.foot(shapeD.data(), &f, &n);
      return dot3(sub3(x, f), n);
    };
    point obs = qd.p;
    const double before = signedDistance(obs);
    ASSERT_EQ(obsOffset(withAmount(qd.type, QFEAT_OFFSET_NORMAL, 0.01), g, root_, kScale1,
                        datum_, nullptr, &obs), 0);
    EXPECT_NEAR(signedDistance(obs) - before, qd.sense * 0.01, 1e-9);
  }
  // Nothing applies across kinds: an axial offset on a sphere-typed feature leaves the point.
  point keep{1, 2, 3};
  EXPECT_EQ(obsOffset(withAmount(8, QFEAT_OFFSET_AXIAL, 0.1), s, root_, kScale1, datum_, nullptr,
                      &keep), 0);
  EXPECT_PT_NEAR(keep, (point{1, 2, 3}), 0);
  EXPECT_EQ(obsOffset(so, s, root_, kScale1, datum_, nullptr, nullptr), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(obsOffset(so, s, root_, kScale1, nullptr, nullptr, &keep), QFEAT_BAD_DATUM);
  EXPECT_EQ(getDataStructureVersion(), 2u);
}

}  // namespace
