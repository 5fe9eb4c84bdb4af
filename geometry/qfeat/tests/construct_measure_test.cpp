// Distances, angles and vectors: the sign rules, the bisector, the degenerate cases, and what
// a value result holds afterwards.
#include <functional>
#include <memory>

#include "construct_fixture.h"

namespace {

using namespace ctest;

// Checks for the measuring calls. A test hands out a value block with a known starting content,
// makes the call, and then reads the return code, the number and the state together, because a
// refusal has to leave the block alone while a success has to fill it.
class Measure : public World {
 public:
  // The number -99 and the state 0 act as a sentinel: none of the distances or angles expected
  // here is -99, so finding both unchanged after a call proves that it wrote nothing.
  valu* valueResult() {
    valu* v = value(20, -99.0);
    v->state = 0;
    return v;
  }
};

TEST_F(Measure, DistancesAndTheirSigns) {
  gentStru* a = pointF({1, 1, 1});
  gentStru* b = pointF({4, 5, 1});
  gentStru* above = pointF({1, 1, 7});
  gentStru* ln = shape(QFEAT_LINE, line{{9, 9, 9}, {1, 0, 0}});
  gentStru* pl = shape(QFEAT_PLANE, plane{{0, 0, 0}, {0, 0, 1}});
  // From a to b is (3, 4, 0), so the distance in space is 5. Along the line's x direction only the
  // 3 counts, with a minus sign when the points are swapped; where the line lies, here through (9,
  // 9, 9), has no effect. The plane drops the z part, so a and above, 6 apart along the normal,
  // give 0.
  struct Case {
    const char* name;
    const gentStru *ref, *p1, *p2;
    double want;
  } cases[] = {
      {"in space", nullptr, a, b, 5.0},
      {"along a line, ahead", ln, a, b, 3.0},
      {"along a line, behind", ln, b, a, -3.0},
      {"within a plane", pl, a, b, 5.0},
      {"two points on one normal", pl, a, above, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    valu* v = valueResult();
    ASSERT_EQ(dist_2Po(c.ref, c.p1, c.p2, datum_, v), 0u);
    EXPECT_NEAR(+v->value, c.want, 1e-12);
    EXPECT_EQ(v->state, 4);
    EXPECT_EQ(qfeatBlock(v->station), home_);
    EXPECT_EQ(v->condition.kind, QFEAT_COND_CURRENT);
  }
  // The refused calls that receive a block share this one, so the two checks at the end cover them
  // together.
  valu* v = valueResult();
  EXPECT_EQ(dist_2Po(nullptr, a, b, nullptr, v), uint32_t{QFEAT_BAD_DATUM});  // required
  EXPECT_EQ(dist_2Po(a, a, b, datum_, v), uint32_t{QFEAT_WRONG_TYPE});
  EXPECT_EQ(dist_2Po(nullptr, a, b, datum_, nullptr), uint32_t{QFEAT_BAD_ARGUMENT});
  EXPECT_EQ(dist_2Po(nullptr, nullptr, b, datum_, v), uint32_t{QFEAT_BAD_ENTITY});
  EXPECT_EQ(v->state, 0);
  EXPECT_EQ(+v->value, -99.0);
}

TEST_F(Measure, DistanceFromASurfacePieceIsSigned) {
  xfrm local{};
  local.r.m[0][0] = local.r.m[1][1] = local.r.m[2][2] = 1;
  local.t = {0, 0, 1};
  std::vector<point> pts;
  // The 25 knots span -0.4 to 0.4 in x and y, so (0.1, 0.1) lies over the piece and x = 3 well
  // outside it.
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) pts.push_back({0.2 * i, 0.2 * j, 1.0});
  auto pt = std::make_unique<patch>();
  ASSERT_EQ(patchCreate2(&local, 0.5, static_cast<int>(pts.size()), pts.data(), pt.get()), 0);
  // The piece lies in a frame moved by (0, 0, 1): the flat surface is at z = 1 in it, z = 2 in
  // the root.
  Place moved = identityPlace();
  moved.t[2] = 1.0;
  gentStru* f = frame(root_, moved);
  gentStru* piece = feature(QFEAT_SURFACE_PIECE, f, pt.get(), sizeof(patch));
  // With the surface at z = 2 in the root, 2.3 gives +0.3 and 1.5 gives -0.5: the sign tells the
  // side.
  for (auto [z, want] : {std::pair{2.3, 0.3}, std::pair{1.5, -0.5}}) {
    valu* v = valueResult();
    ASSERT_EQ(dist_PoPatch(pointF({0.1, 0.1, z}), piece, datum_, v), 0u);
    EXPECT_NEAR(+v->value, want, 1e-9);
  }
  // A search that fails is not the same as a refusal: the state becomes 3, yet the old number
  // stays in place.
  valu* v = valueResult();
  EXPECT_EQ(dist_PoPatch(pointF({3, 0, 2}), piece, datum_, v), uint32_t{QFEAT_NO_SOLUTION});
  EXPECT_EQ(v->state, 3);
  EXPECT_EQ(+v->value, -99.0);
  EXPECT_EQ(dist_PoPatch(piece, piece, datum_, v), uint32_t{QFEAT_WRONG_TYPE});
  gentStru* other = pointF({0, 0, 2});
  other->tag.type[2] = 52;  // another set, and the datum names no frame: not brought over
  EXPECT_EQ(dist_PoPatch(other, piece, datum_, v), uint32_t{QFEAT_TOO_FEW});
}

TEST_F(Measure, Angles) {
  const double c = std::cos(0.3), s = std::sin(0.3);
  gentStru* x = vectorF({1, 0, 0});
  gentStru* y = vectorF({c, s, 0});
  gentStru* up = shape(QFEAT_PLANE, plane{{0, 0, 0}, {0, 0, 1}});
  // Checks the return code and hands back the number whatever the code was, so failing cases can
  // use it too.
  auto angle = [&](const gentStru* pl, const gentStru* a, const gentStru* b, uint32_t rc = 0) {
    valu* v = valueResult();
    EXPECT_EQ(angle_2Ve(pl, a, b, datum_, v), rc);
    return v->value;
  };
  EXPECT_NEAR(angle(nullptr, x, y), 0.3, 1e-12);
  EXPECT_NEAR(angle(nullptr, y, x), 0.3, 1e-12);
  EXPECT_NEAR(angle(up, x, y), 0.3, 1e-12);
  // Only a reference plane gives the angle a sign: positive when turning from the first vector to
  // the second is counter-clockwise about the normal. Without one, both orders give +0.3.
  EXPECT_NEAR(angle(up, y, x), -0.3, 1e-12);
  // Seen along the normal, a vector's part along it does not count.
  gentStru* tilted = vectorF({std::sqrt(0.5), 0, std::sqrt(0.5)});
  // Dropping the z part of tilted leaves the x direction, hence 0.3 again. Measured in space the
  // angle would be about 0.83.
  EXPECT_NEAR(angle(up, tilted, y), 0.3, 1e-12);
  EXPECT_NEAR(angle(nullptr, x, vectorF({-1, 0, 0})), M_PI, 1e-12);
  // Along the normal: 108; exactly against it: the no-value marker and 0.
  angle(up, vectorF({0, 0, 1}), x, QFEAT_KERNEL_FAILED);
  // The code is expected to stay 0 here, so the number is what tells this case apart. It is
  // compared exactly, as a marker and not a computed result.
  EXPECT_EQ(angle(up, vectorF({0, 0, -1}), x), kNone);
  valu* v = valueResult();
  EXPECT_EQ(angle_2Ve(nullptr, x, up, datum_, v), uint32_t{QFEAT_WRONG_TYPE});
  EXPECT_EQ(angle_2Ve(x, x, y, datum_, v), uint32_t{QFEAT_WRONG_TYPE});
  EXPECT_EQ(angle_2Ve(nullptr, x, y, nullptr, v), uint32_t{QFEAT_BAD_DATUM});
  EXPECT_EQ(angle_2Ve(nullptr, x, nullptr, datum_, v), uint32_t{QFEAT_BAD_ENTITY});
  EXPECT_EQ(v->state, 0);
}

TEST_F(Measure, Vectors) {
  // Runs one construction under three data structure versions. The result block is made before the
  // switch, but the inputs are built inside the call and so under the version being tested.
  // Version 2 is set again before the state and shape are read. A construction must leave the
  // version as it found it.
  auto vec = [&](const std::function<uint32_t(gentStru*)>& call, uint32_t rc = 0) {
    for (uint32_t version : {0u, 1u, 2u}) {
      gentStru* r = result(QFEAT_VECTOR);
      setDataStructureVersion(version);
      EXPECT_EQ(call(r), rc);
      EXPECT_EQ(getDataStructureVersion(), version);
      setDataStructureVersion(2);
      EXPECT_EQ(r->state, rc == 0 ? 4 : 3);
      if (version == 2) return shapeOf<vector>(r);
    }
    return vector{};
  };
  EXPECT_PT_NEAR(vec([&](gentStru* r) { return vector_2Po(pointF({1, 1, 1}), pointF({1, 4, 5}), nullptr, r); }),
                 (point{0, 0.6, 0.8}), 1e-15);
  // These points differ by a few units in the last place, not by zero, so the failure shows a
  // tolerance at work and not a test for equality.
  vec([&](gentStru* r) { return vector_2Po(pointF({1, 1, 1}), pointF({1, 1, 1 + 1e-15}), nullptr, r); },
      QFEAT_KERNEL_FAILED);
  const double h = std::sqrt(0.5);
  // The bisector is the normalised sum of the two unit vectors. Opposite vectors sum to zero and
  // leave no direction, which is the failing case below.
  EXPECT_PT_NEAR(vec([&](gentStru* r) { return vector_2Ve(vectorF({1, 0, 0}), vectorF({0, 1, 0}), nullptr, r); }),
                 (point{h, h, 0}), 1e-15);
  vec([&](gentStru* r) { return vector_2Ve(vectorF({1, 0, 0}), vectorF({-1, 0, 0}), nullptr, r); },
      QFEAT_KERNEL_FAILED);
  EXPECT_PT_NEAR(vec([&](gentStru* r) { return uector_3Re(3, 0, 4, root_, r); }), (point{0.6, 0, 0.8}),
                 1e-15);
  vec([&](gentStru* r) { return uector_3Re(0, 0, 0, root_, r); }, QFEAT_KERNEL_FAILED);
  gentStru* wrong = result(QFEAT_POINT);
  EXPECT_EQ(uector_3Re(1, 0, 0, root_, wrong), uint32_t{QFEAT_WRONG_TYPE});
  EXPECT_EQ(vector_2Po(pointF({0, 0, 0}), pointF({1, 0, 0}), nullptr, wrong), uint32_t{QFEAT_WRONG_TYPE});
  EXPECT_EQ(wrong->state, 0);
}

}  // namespace
