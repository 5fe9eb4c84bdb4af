// Coordinate values: the 31 coordinate types against direct formulas, the queries through
// frames, and value records made from entities and values.
#include <array>
#include <functional>

#include "construct_fixture.h"

namespace {

using namespace ctest;

// These tests pass one and the same condition to each coordinate query, so results differ only by
// type, entity, frame or datum.
const condStru kNow{QFEAT_COND_CURRENT, kNone};

// The coordinate types written out directly.
double direct(int t, double x, double y, double z) {
  // At the origin r is 0 and the quotients below become 0/0, so callers must pass a point away
  // from it.
  const double r = std::sqrt(x * x + y * y + z * z);
  switch (t) {
    // Types 1 to 12 are plane angles, four per coordinate plane, each group measuring from a
    // different half axis. For x = 1, y = 0 types 1, 2 and 4 give 0, -pi/2 and pi/2.
    case 1: return std::atan2(y, x);
    case 2: return std::atan2(-x, y);
    case 3: return std::atan2(-y, -x);
    case 4: return std::atan2(x, -y);
    case 5: return std::atan2(z, y);
    case 6: return std::atan2(-y, z);
    case 7: return std::atan2(-z, -y);
    case 8: return std::atan2(y, -z);
    case 9: return std::atan2(x, z);
    case 10: return std::atan2(-z, x);
    case 11: return std::atan2(-x, -z);
    case 12: return std::atan2(z, -x);
    // Types 13 to 15 are the angles to the x, y and z axes, from 0 to pi; 16 to 18 are their
    // supplements. For (1, 0, 0) type 13 gives 0 and type 16 gives pi.
    case 13: return std::acos(x / r);
    case 14: return std::acos(y / r);
    case 15: return std::acos(z / r);
    case 16: return M_PI - std::acos(x / r);
    case 17: return M_PI - std::acos(y / r);
    case 18: return M_PI - std::acos(z / r);
    // The absolute value makes the angle to a coordinate plane unsigned, from 0 to pi/2. For (0,
    // 3, -4) type 19 is asin(4/5), about 0.927, and type 22 is pi minus that, about 2.214.
    case 19: return std::asin(std::fabs(z) / r);
    case 20: return std::asin(std::fabs(x) / r);
    case 21: return std::asin(std::fabs(y) / r);
    case 22: return M_PI - std::asin(std::fabs(z) / r);
    case 23: return M_PI - std::asin(std::fabs(x) / r);
    case 24: return M_PI - std::asin(std::fabs(y) / r);
    case 25: return r;
    // Types 26 to 28 are distances from the z, x and y axes. For (3, 4, 12) type 25 is 13 and type
    // 26 is 5.
    case 26: return std::hypot(x, y);
    case 27: return std::hypot(y, z);
    case 28: return std::hypot(z, x);
    case 29: return x;
    case 30: return y;
    // Type 31 lands here, but so would a number out of range, so loops over the types must stay
    // within 1 to 31.
    default: return z;
  }
}

class CoordValues : public World {
 public:
  // Queries a point coordinate and checks the return code. The value starts at -99, so a call that
  // writes nothing cannot pass for the 0.0 that the failing cases expect.
  double po(int type, const gentStru* g, const gentStru* frame, int expect = 0) {
    double v = -99;
    EXPECT_EQ(coordPo_Ge(static_cast<uint8_t>(type), g, frame, datum_, kNow, &v), expect)
        << "type " << type;
    return v;
  }
  // The counterpart of po for the direction of an entity, with the same -99 start value.
  double ve(int type, const gentStru* g, const gentStru* frame, int expect = 0) {
    double v = -99;
    EXPECT_EQ(coordVe_Fe(static_cast<uint8_t>(type), g, frame, datum_, kNow, &v), expect)
        << "type " << type;
    return v;
  }
  // Makes a value of type target from an entity or another value. Without a frame it goes through
  // valuMorf, where an entity is read in its own parent frame. The result is null when the
  // conversion fails.
  valu* morf(uint8_t target, const void* source, std::vector<uint8_t> code, int expect = 0,
             const gentStru* frame = nullptr) {
    XTAG t;
    valuTag(1, target, 1, nextName().c_str(), 1, &t);
    valu* out = nullptr;
    const int rc = frame ? valuMorfFrame(&t, source, code.data(), frame, datum_, &out)
                         : valuMorf(&t, source, code.data(), datum_, &out);
    EXPECT_EQ(rc, expect);
    // A made value is handed to the fixture's list; a failed call leaves out null and must add
    // nothing.
    if (out) valus_.push_back(out);
    return out;
  }
};

// Every type on random points of a placed frame, queried in that frame and in the root.
TEST_F(CoordValues, AllTypesMatchDirectFormulas) {
  // A fixed seed gives the same points on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-3, 3);
  const Place pa = randomPlace(rng);
  gentStru* fa = frame(root_, pa);
  for (int trial = 0; trial < 20; ++trial) {
    const point p{u(rng), u(rng), u(rng)};
    gentStru* g = pointF(p, fa);
    const point inRoot = toParent(pa, p);
    for (int t = 1; t <= 31; ++t) {
      // Read in the parent frame, the stored components must come back as they are; the root query
      // below also applies the placement.
      EXPECT_NEAR(po(t, g, fa), direct(t, p.x, p.y, p.z), 1e-12) << t;
      EXPECT_NEAR(po(t, g, root_), direct(t, inRoot.x, inRoot.y, inRoot.z), 1e-12) << t;
    }
    // A direction: the vector's components rotated, never moved.
    gentStru* v = vectorF(p, fa);
    const vector vr = rotToParent(pa, p);
    for (int t = 1; t <= 31; ++t)
      EXPECT_NEAR(ve(t, v, root_), direct(t, vr.x, vr.y, vr.z), 1e-12) << t;
  }
}

TEST_F(CoordValues, EdgeValuesOfPointsAndDirections) {
  gentStru* g = pointF({0, 0, 3});
  // With x and y both 0 the angle in that plane has no direction: the call reports it and still
  // writes 0.
  EXPECT_EQ(po(1, g, root_, QFEAT_DEGENERATE), 0.0);
  EXPECT_EQ(po(29, g, root_), 0.0);
  EXPECT_EQ(po(25, g, root_), 3.0);
  EXPECT_EQ(po(15, g, root_), 0.0);
  EXPECT_NEAR(po(19, g, root_), M_PI / 2, 1e-15);
  EXPECT_NEAR(po(26, g, root_), 0.0, 0.0);  // never degenerate
  // Type 0 lies just below the valid range of 1 to 31.
  EXPECT_EQ(po(0, g, root_, QFEAT_BAD_ARGUMENT), 0.0);
  // Each plane pair degenerates on its own two components only.
  gentStru* onX = pointF({2, 0, 0});
  EXPECT_EQ(po(5, onX, root_, QFEAT_DEGENERATE), 0.0);
  // Here z is 0 but x is 2, so the angle exists: atan2(2, 0) is pi/2.
  EXPECT_EQ(po(9, onX, root_), M_PI / 2);
  EXPECT_EQ(po(13, pointF({0, 0, 0}), root_, QFEAT_DEGENERATE), 0.0);
  // Type 12 uses z and x, both 1e-15 in size. They count as zero, although atan2 alone would
  // return an angle, and the large y does not help.
  EXPECT_EQ(po(12, pointF({1e-15, 5, -1e-15}), root_, QFEAT_DEGENERATE), 0.0);

  gentStru* ln = shape(QFEAT_LINE, line{{1, 1, 1}, {0, 1, 0}});
  // The line's direction (0, 1, 0) is what counts, not its point (1, 1, 1): atan2(1, 0) is pi/2.
  EXPECT_NEAR(ve(1, ln, root_), M_PI / 2, 1e-15);
  EXPECT_NEAR(ve(2, ln, root_), 0.0, 1e-15);
  EXPECT_NEAR(ve(3, ln, root_), -M_PI / 2, 1e-15);
}

TEST_F(CoordValues, QueryChecksAndFrameAxes) {
  gentStru* g = pointF({1, 2, 3});
  double v;
  EXPECT_EQ(coordPo_Ge(29, nullptr, root_, datum_, kNow, &v), QFEAT_BAD_ENTITY);
  // A point is given where a frame is needed.
  EXPECT_EQ(coordPo_Ge(29, g, g, datum_, kNow, &v), QFEAT_BAD_ENTITY);
  EXPECT_EQ(coordPo_Ge(29, g, root_, nullptr, kNow, &v), QFEAT_BAD_DATUM);
  // A point has no direction to query.
  EXPECT_EQ(coordVe_Fe(29, g, root_, datum_, kNow, &v), QFEAT_NO_CONVERSION);
  // State 4 marks an entity as complete; it is lowered by hand to see the query refuse it, then
  // restored for the calls below.
  g->state = 3;
  EXPECT_EQ(coordPo_Ge(29, g, root_, datum_, kNow, &v), QFEAT_INCOMPLETE);
  g->state = 4;

  // A frame's axes in the root: its placement's rows, reversed for a negative code.
  std::mt19937 rng(3);
  const Place pa = randomPlace(rng);
  gentStru* fa = frame(root_, pa);
  for (int8_t axis : {1, 2, 3, -1, -2, -3}) {
    // The code's size picks the row and its sign the direction: -2 gives row 1 and factor -1.
    const int i = std::abs(axis) - 1, s = axis < 0 ? -1 : 1;
    for (int t = 29; t <= 31; ++t) {
      // The assertion stops the test on failure, as v would otherwise still hold the previous
      // round's number.
      ASSERT_EQ(coordVe_Fr(t, fa, axis, root_, datum_, kNow, &v), 0);
      EXPECT_NEAR(v, s * pa.r[i][t - 29], 1e-12);
    }
  }
  EXPECT_EQ(coordVe_Fr(29, g, 1, root_, datum_, kNow, &v), QFEAT_BAD_ENTITY);
  // The frame that the answer is expressed in must be complete too, not just the frame queried.
  root_->state = 3;
  EXPECT_EQ(coordVe_Fr(29, fa, 1, root_, datum_, kNow, &v), QFEAT_INCOMPLETE);
  root_->state = 4;
  EXPECT_EQ(coordVe_Fr(29, fa, 1, root_, nullptr, kNow, &v), QFEAT_BAD_DATUM);
  // The frame's origin through coordPo_Ge.
  EXPECT_NEAR(po(29, fa, root_), pa.t[0], 1e-12);
}

TEST_F(CoordValues, ValuesFromValues) {
  valu* v75 = value(75, 5.0);
  valu* v19 = value(19, 5.0);
  valu* v20 = value(20, 5.0);
  // Going from type 75 to 19 doubles the number, 5 to 10, and the way back halves it, 5 to 2.5.
  EXPECT_EQ(morf(19, v75, {'G'})->value, 10.0);
  EXPECT_EQ(morf(75, v19, {'G'})->value, 2.5);
  // Between equal types the last code byte sets the sign: '3' negates and 'G' keeps.
  EXPECT_EQ(morf(20, v20, {'3'})->value, -5.0);
  EXPECT_EQ(morf(20, v20, {'G'})->value, 5.0);
  // Type 19 to 75 is halved whatever the sign byte.
  EXPECT_EQ(morf(75, v19, {'3'})->value, 2.5);
  EXPECT_EQ(morf(2, value(2, 0.5), {'3'})->value, -0.5);
  // Types 2 and 20 do not convert into each other, and no value is made.
  EXPECT_EQ(morf(20, value(2, 0.5), {'G'}, QFEAT_NO_CONVERSION), nullptr);
  valu* notReady = value(20, 1.0);
  notReady->state = 2;
  EXPECT_EQ(morf(20, notReady, {'G'}, QFEAT_INCOMPLETE), nullptr);
}

TEST_F(CoordValues, ValuesFromEntities) {
  std::mt19937 rng(11);
  const Place pa = randomPlace(rng);
  gentStru* fa = frame(root_, pa);
  const point p{0.7, -1.3, 2.1};
  gentStru* g = pointF(p, fa);
  // In its own parent frame, negated.
  valu* v = morf(20, g, {29, '3'});
  // Stops here on null, since the next lines read through the pointer.
  ASSERT_NE(v, nullptr);
  EXPECT_NEAR(v->value, -p.x, 1e-12);
  EXPECT_EQ(qfeatBlock(v->station), home_);
  // In a given frame.
  v = morf(20, g, {30, 'G'}, 0, root_);
  EXPECT_NEAR(v->value, toParent(pa, p).y, 1e-12);
  // A line's point ('E') or direction ('c').
  const vector dir{0.6, 0.8, 0};
  gentStru* ln = shape(QFEAT_LINE, line{p, dir}, fa);
  EXPECT_NEAR(morf(20, ln, {'E', 31, 'G'})->value, p.z, 1e-12);
  // A line's code has three bytes: part, coordinate type and sign. The result is in the line's
  // parent frame, so the placement of fa plays no part.
  EXPECT_NEAR(morf(2, ln, {'c', 1, 'G'})->value, std::atan2(0.8, 0.6), 1e-12);
  // A vector source takes its direction.
  gentStru* vec = vectorF({0, 0, -2}, fa);
  // The angle to the z axis of (0, 0, -2) is acos(-2/2), which is pi.
  EXPECT_NEAR(morf(2, vec, {15, 'G'})->value, M_PI, 1e-12);
  // A frame's axis, negative codes reversed; 'E' its origin.
  EXPECT_NEAR(morf(20, fa, {uint8_t(-2), 29, 'G'}, 0, root_)->value, -pa.r[1][0], 1e-12);
  EXPECT_NEAR(morf(20, fa, {'E', 31, '3'}, 0, root_)->value, -pa.t[2], 1e-12);
  // A frame without parent has no query frame of its own; a given frame serves it.
  EXPECT_EQ(morf(20, root_, {'E', 29, 'G'}, QFEAT_BAD_ENTITY), nullptr);
  // The root's first axis read in the root itself is (1, 0, 0), so type 29 gives 1.
  EXPECT_NEAR(morf(20, root_, {1, 29, 'G'}, 0, root_)->value, 1.0, 1e-15);
  // A circle with a radius target names no part: 117 and nothing made.
  gentStru* ci = shape(QFEAT_CIRCLE, circle{{0, 0, 0}, {0, 0, 1}, 0.5});
  EXPECT_EQ(morf(19, ci, {'G', 0, 0}, QFEAT_BAD_ARGUMENT), nullptr);
  // A degenerate value passes 101 through and makes nothing.
  EXPECT_EQ(morf(2, pointF({0, 0, 1}, fa), {1, 'G'}, QFEAT_DEGENERATE), nullptr);
}

TEST_F(CoordValues, ValueConversionChecksInOrder) {
  gentStru* g = pointF({1, 2, 3});
  XTAG t;
  valuTag(1, 20, 1, "V", 1, &t);
  const uint8_t code[] = {29, 'G'};
  valu* out = nullptr;
  EXPECT_EQ(valuMorf(nullptr, g, code, datum_, &out), QFEAT_BAD_RESULT_TAG);
  // A missing source is reported with the same code as a missing result tag.
  EXPECT_EQ(valuMorf(&t, nullptr, code, datum_, &out), QFEAT_BAD_RESULT_TAG);
  EXPECT_EQ(valuMorf(&t, g, code, nullptr, &out), QFEAT_BAD_DATUM);
  EXPECT_EQ(valuMorf(&t, g, code, datum_, nullptr), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(valuMorf(&t, g, nullptr, datum_, &out), QFEAT_BAD_ARGUMENT);
  gentStru* cone = shape(QFEAT_CONE, std::array<double, 7>{0, 0, 0, 0, 0, 1, 0.3});
  EXPECT_EQ(valuMorf(&t, cone, code, datum_, &out), QFEAT_NO_CONVERSION);
  g->state = 3;
  EXPECT_EQ(valuMorf(&t, g, code, datum_, &out), QFEAT_INCOMPLETE);
  // The point is still incomplete here, yet the wrong frame and then the missing datum are
  // reported first. Completeness is looked at after both.
  EXPECT_EQ(valuMorfFrame(&t, g, code, g, datum_, &out), QFEAT_BAD_ENTITY);
  EXPECT_EQ(valuMorfFrame(&t, g, code, root_, nullptr, &out), QFEAT_BAD_DATUM);
  EXPECT_EQ(valuMorfFrame(&t, g, code, root_, datum_, &out), QFEAT_INCOMPLETE);
  g->state = 4;
  // Now the point is complete and the frame is not, which gives the same code.
  root_->state = 3;
  EXPECT_EQ(valuMorfFrame(&t, g, code, root_, datum_, &out), QFEAT_INCOMPLETE);
  root_->state = 4;
  // None of the failed calls above may have stored a value.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
