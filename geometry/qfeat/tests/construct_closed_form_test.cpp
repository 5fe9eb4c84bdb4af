// Line, plane and circle constructions against closed-form geometry, their entry checks and
// what a construction leaves behind when it succeeds or fails.
#include <functional>

#include "construct_fixture.h"

namespace {

using namespace ctest;

// Runs the line, plane and circle constructions on small inputs whose results can be worked out by
// hand, then checks the stored doubles, the return code and the result's state. A refused call
// leaves the result at state 0, one that fails after it has started leaves 3, and a completed one
// leaves 4. The data-structure version is shared global state: a construction must return with the
// caller's version in force, and tests that change it set it back to 2 for those that follow.
class Construct : public World {};

// Each component of the unit vector halfway between two perpendicular axes.
const double kH = std::sqrt(0.5);
// The cosine of 30 degrees, the angle between the axis direction and a tangent from (2, 0, 0) to
// the unit tube.
const double kS3 = std::sqrt(3.0) / 2.0;

struct Case {
  const char* name;
  uint8_t type;  // of the result
  // Takes the fixture as an argument, so input features are made when the case runs and not when
  // the table is built.
  std::function<uint32_t(Construct&, gentStru* result)> run;
  uint32_t rc;
  // Stays empty for cases that must fail, since it is read only after a return code of 0.
  std::vector<double> expected;  // the leading doubles of the result's data
};

line L(point p, vector u) { return {p, u}; }
plane P(point p, vector n) { return {p, n}; }

// The helpers return lambdas that run after this function has ended, so shapes, points and
// selectors are captured by value; a reference would point to a dead local.
std::vector<Case> cases() {
  const tube unitTube{{0, 0, 0}, {0, 0, 1}, 1.0};
  // From (2, 0, 0) the tangents touch the unit tube at (0.5, ±kS3, 0), which gives the directions
  // (-kS3, ±0.5, 0); selector 1 is the positive one. On the surface the two tangents differ only
  // in sign, and from inside or on the axis there is none.
  auto poTu = [unitTube](uint32_t sel, point p) {
    return [=](Construct& w, gentStru* r) {
      return line_PoTu(sel, w.pointF(p), w.shape(QFEAT_TUBE, unitTube), nullptr, r);
    };
  };
  // The result is the midpoint and the unit direction from the first point to the second, so
  // swapping the inputs only reverses the direction.
  auto twoPo = [](point a, point b) {
    return [=](Construct& w, gentStru* r) { return line_2Po(w.pointF(a), w.pointF(b), nullptr, r); };
  };
  // For z = 0 and x = 0 the direction is the cross product of the normals, (0, 0, 1) x (1, 0, 0) =
  // (0, 1, 0). The point is the first plane's point (5, 5, 0) dropped onto that line, (0, 5, 0).
  auto twoPl = [](plane a, plane b) {
    return [=](Construct& w, gentStru* r) {
      return line_2Pl(w.shape(QFEAT_PLANE, a), w.shape(QFEAT_PLANE, b), nullptr, r);
    };
  };
  // Equal directions give the line midway between the two points: (0, 0, 0) and (0, 2, 4) lead to
  // (0, 1, 2). Opposite directions have no bisector and fail.
  auto twoLi = [](line a, line b) {
    return [=](Construct& w, gentStru* r) {
      return line_2Li(w.shape(QFEAT_LINE, a), w.shape(QFEAT_LINE, b), nullptr, r);
    };
  };
  // The vector is stored at unit length, (0, 0, 2) as (0, 0, 1), so a zero vector has to fail.
  auto poVe = [](point p, vector v) {
    return [=](Construct& w, gentStru* r) { return line_PoVe(w.pointF(p), w.vectorF(v), nullptr, r); };
  };
  // The point is the mean of the three inputs, and their order fixes the side of the normal:
  // swapping the last two turns (0, 0, 1) into (0, 0, -1).
  auto threePo = [](point a, point b, point c) {
    return [=](Construct& w, gentStru* r) {
      return plane_3Po(w.pointF(a), w.pointF(b), w.pointF(c), nullptr, r);
    };
  };
  // The point lies halfway between the two plane points and the normal halfway between the two
  // normals, so opposite normals leave no direction to store.
  auto bisect = [](plane a, plane b) {
    return [=](Construct& w, gentStru* r) {
      return plane_2Pl(w.shape(QFEAT_PLANE, a), w.shape(QFEAT_PLANE, b), nullptr, r);
    };
  };
  // Unlike line_PoVe, the vector is kept as given: length 2 stays 2, and a zero vector succeeds
  // under version 0.
  auto plPoVe = [](point p, vector v) {
    return [=](Construct& w, gentStru* r) { return plane_PoVe(w.pointF(p), w.vectorF(v), nullptr, r); };
  };
  // A circle in the first quadrant touching both axes has its centre at (r, r). Passing through
  // (1, 2) requires (1 - r)^2 + (2 - r)^2 = r^2, so r^2 - 6r + 5 = 0 and r is 1 or 5. Selector 0
  // takes the near circle and 1 the far one.
  auto tangent = [](int32_t sel, line a, line b, point p) {
    return [=](Construct& w, gentStru* r) {
      return circle_2LiPo(sel, w.shape(QFEAT_LINE, a), w.shape(QFEAT_LINE, b), w.pointF(p), nullptr,
                          r);
    };
  };
  const uint32_t kFail = QFEAT_KERNEL_FAILED;
  return {
      {"line_2Po", 40, twoPo({0, 0, 0}, {2, 0, 0}), 0, {1, 0, 0, 1, 0, 0}},
      {"line_2Po swapped", 40, twoPo({2, 0, 0}, {0, 0, 0}), 0, {1, 0, 0, -1, 0, 0}},
      {"line_2Po equal points", 40, twoPo({1, 1, 1}, {1, 1, 1}), kFail, {}},
      {"line_2Pl", 40, twoPl(P({5, 5, 0}, {0, 0, 1}), P({0, 7, 3}, {1, 0, 0})), 0,
       {0, 5, 0, 0, 1, 0}},
      {"line_2Pl parallel", 40, twoPl(P({0, 0, 0}, {0, 0, 1}), P({0, 0, 2}, {0, 0, -1})), kFail, {}},
      {"line_2Li bisector", 40, twoLi(L({0, 0, 0}, {1, 0, 0}), L({0, 0, 0}, {0, 1, 0})), 0,
       {0, 0, 0, kH, kH, 0}},
      {"line_2Li equal directions", 40, twoLi(L({0, 0, 0}, {1, 0, 0}), L({0, 2, 4}, {1, 0, 0})), 0,
       {0, 1, 2, 1, 0, 0}},
      {"line_2Li opposite", 40, twoLi(L({0, 0, 0}, {1, 0, 0}), L({0, 1, 0}, {-1, 0, 0})), kFail, {}},
      {"line_PoVe", 40, poVe({1, 2, 3}, {0, 0, 2}), 0, {1, 2, 3, 0, 0, 1}},
      {"line_PoVe zero vector", 40, poVe({1, 2, 3}, {0, 0, 0}), kFail, {}},
      {"line_PoTu 1", 40, poTu(1, {2, 0, 0}), 0, {2, 0, 0, -kS3, 0.5, 0}},
      {"line_PoTu 2", 40, poTu(2, {2, 0, 0}), 0, {2, 0, 0, -kS3, -0.5, 0}},
      {"line_PoTu on the surface 1", 40, poTu(1, {1, 0, 0}), 0, {1, 0, 0, 0, 1, 0}},
      {"line_PoTu on the surface 2", 40, poTu(2, {1, 0, 0}), 0, {1, 0, 0, 0, -1, 0}},
      {"line_PoTu inside", 40, poTu(1, {0.5, 0, 0}), kFail, {}},
      {"line_PoTu on the axis", 40, poTu(1, {0, 0, 5}), kFail, {}},
      {"plane_3Po", 66, threePo({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), 0,
       {1.0 / 3, 1.0 / 3, 0, 0, 0, 1}},
      {"plane_3Po swapped", 66, threePo({0, 0, 0}, {0, 1, 0}, {1, 0, 0}), 0,
       {1.0 / 3, 1.0 / 3, 0, 0, 0, -1}},
      {"plane_3Po collinear", 66, threePo({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), kFail, {}},
      {"plane_3Po equal points", 66, threePo({0, 0, 0}, {0, 0, 0}, {0, 1, 0}), kFail, {}},
      {"plane_2Pl bisector", 66, bisect(P({0, 0, 0}, {0, 0, 1}), P({2, 0, 0}, {1, 0, 0})), 0,
       {1, 0, 0, kH, 0, kH}},
      {"plane_2Pl mid-plane", 66, bisect(P({0, 0, 0}, {0, 0, 1}), P({0, 0, 2}, {0, 0, 1})), 0,
       {0, 0, 1, 0, 0, 1}},
      {"plane_2Pl opposite", 66, bisect(P({0, 0, 0}, {0, 0, 1}), P({0, 0, 2}, {0, 0, -1})), kFail, {}},
      {"plane_PoVe", 66, plPoVe({1, 2, 3}, {0, 0, 1}), 0, {1, 2, 3, 0, 0, 1}},
      {"plane_PoVe length 2 kept", 66, plPoVe({1, 2, 3}, {0, 2, 0}), 0, {1, 2, 3, 0, 2, 0}},
      {"plane_PoVe zero vector", 66, plPoVe({1, 2, 3}, {0, 0, 0}), 0, {1, 2, 3, 0, 0, 0}},
      {"circle_2LiPo near", 8, tangent(0, L({0, 0, 0}, {1, 0, 0}), L({0, 0, 0}, {0, 1, 0}), {1, 2, 0}),
       0, {1, 1, 0, 0, 0, 1, 1}},
      {"circle_2LiPo far", 8, tangent(1, L({0, 0, 0}, {1, 0, 0}), L({0, 0, 0}, {0, 1, 0}), {1, 2, 0}),
       0, {5, 5, 0, 0, 0, 1, 5}},
      {"circle_2LiPo parallel", 8,
       tangent(0, L({0, 0, 0}, {1, 0, 0}), L({0, 3, 0}, {1, 0, 0}), {1, 2, 0}), kFail, {}},
      {"circle_2LiPo point at the crossing", 8,
       tangent(0, L({0, 0, 0}, {1, 0, 0}), L({0, 0, 0}, {0, 1, 0}), {0, 0, 0}), kFail, {}},
      {"circle_2LiPo selector 2", 8,
       tangent(2, L({0, 0, 0}, {1, 0, 0}), L({0, 0, 0}, {0, 1, 0}), {1, 2, 0}),
       QFEAT_BAD_ARGUMENT, {}},
  };
}

TEST_F(Construct, ClosedFormExamples) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    gentStru* r = result(c.type);
    setDataStructureVersion(0);  // the bare shapes, without the graphics step's adjustments
    // The 56 bytes are seven doubles, the longest expected list here: a circle's centre, normal
    // and radius.
    const std::vector<uint8_t> before(bytesOf(r), bytesOf(r) + 56);
    const uint32_t rc = c.run(*this, r);
    EXPECT_EQ(getDataStructureVersion(), 0u);
    // Put back before the first ASSERT, so a failing case cannot leave version 0 behind for later
    // tests.
    setDataStructureVersion(2);
    ASSERT_EQ(rc, c.rc);
    if (rc == QFEAT_BAD_ARGUMENT) {
      EXPECT_EQ(r->state, 0);  // refused before anything changed
      continue;
    }
    // A kernel failure comes after the result was opened for building, so the state has moved to
    // 3, but its data must still match the snapshot.
    if (rc) {
      EXPECT_EQ(r->state, 3);
      EXPECT_EQ(std::memcmp(before.data(), bytesOf(r), before.size()), 0);
      continue;
    }
    EXPECT_EQ(r->state, 4);
    EXPECT_EQ(qfeatBlock(r->parent), root_);
    EXPECT_EQ(qfeatBlock(r->station), home_);
    // The unary plus, like the double{} below, makes a temporary, so the assertion binds to a copy
    // and not to the record's field.
    EXPECT_EQ(+r->positionIndex, +home_->positionCount);
    EXPECT_EQ(r->condition.kind, QFEAT_COND_CURRENT);
    EXPECT_EQ(double{r->condition.value}, kNone);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      double got;
      std::memcpy(&got, bytesOf(r) + 8 * i, 8);
      EXPECT_NEAR(got, c.expected[i], 1e-12) << "double " << i;
    }
  }
}

// With the caller's version 2 the graphics step runs after the version is given back.
TEST_F(Construct, GraphicsStepUnderTheCallersVersion) {
  gentStru* r = result(QFEAT_PLANE);
  ASSERT_EQ(plane_3Po(pointF({0, 0, 0}), pointF({2, 0, 0}), pointF({0, 4, 0}), nullptr, r), 0u);
  EXPECT_EQ(getDataStructureVersion(), 2u);
  plane pl = shapeOf<plane>(r);
  // The point moves to the centre of the rectangle that holds the three points.
  EXPECT_PT_NEAR(pl.p, (point{1, 2, 0}), 1e-12);
  // Only the axis of the normal is checked; its sign is left open.
  EXPECT_NEAR(std::fabs(dot3(pl.normal, {0, 0, 1})), 1.0, 1e-12);
  EXPECT_FALSE(xfrmIsNull(aliasGraphicsLocalFrame(QFEAT_PLANE, qfeatBlock(r->data))));

  // A null normal is replaced by (0, 0, 1) under version 2, kept under version 0.
  gentStru* z = result(QFEAT_PLANE);
  ASSERT_EQ(plane_PoVe(pointF({1, 2, 3}), vectorF({0, 0, 0}), nullptr, z), 0u);
  EXPECT_PT_NEAR(shapeOf<plane>(z).normal, (point{0, 0, 1}), 0);

  // The same rule for a circle: the zero normal becomes (0, 0, 1) under version 2, and the version
  // 0 call at the end keeps it zero.
  gentStru* c = result(QFEAT_CIRCLE);
  valu* radius = value(20, 0.25);
  ASSERT_EQ(circle_PoVeRad(pointF({1, 1, 1}), vectorF({0, 0, 0}), radius, nullptr, c), 0u);
  circle ci = shapeOf<circle>(c);
  EXPECT_PT_NEAR(ci.normal, (point{0, 0, 1}), 0);
  EXPECT_EQ(ci.radius, 0.25);
  setDataStructureVersion(0);
  gentStru* c0 = result(QFEAT_CIRCLE);
  ASSERT_EQ(circle_PoVeRad(pointF({1, 1, 1}), vectorF({0, 0, 0}), radius, nullptr, c0), 0u);
  EXPECT_PT_NEAR(shapeOf<circle>(c0).normal, (point{0, 0, 0}), 0);
  EXPECT_EQ(getDataStructureVersion(), 0u);
}

TEST_F(Construct, LineAndPlaneFromACircleInItsOwnFrame) {
  std::mt19937 rng(5);
  gentStru* f = frame(root_, randomPlace(rng));
  lumpStru* other = station("OTHER", 1);
  // Gives the station a second position, so the positionIndex of 2 expected below can be told from
  // a default of 1.
  lumpAppendPos(1.0, other);
  const circle ci{{1, 2, 3}, {0, 1, 0}, 0.5};
  gentStru* c = feature(QFEAT_CIRCLE, f, &ci, sizeof ci, 1, other);
  // Differs from the current-position condition that the other constructions store, which shows
  // that the result takes over the circle's own condition.
  c->condition = {59, 0.0};
  for (uint8_t type : {QFEAT_LINE, QFEAT_PLANE}) {
    SCOPED_TRACE(int(type));
    gentStru* r = result(type);
    // Version 1 is neither the usual 2 nor the 0 used elsewhere in these tests, so the check after
    // the call shows that the caller's number itself came back.
    setDataStructureVersion(1);
    ASSERT_EQ(type == QFEAT_LINE ? line_Ci(c, r) : plane_Ci(c, r), 0u);
    EXPECT_EQ(getDataStructureVersion(), 1u);
    setDataStructureVersion(2);
    // The plane is read as a line as well; both shapes begin with a point followed by a vector.
    line ln = shapeOf<line>(r);
    // Zero tolerance: the result lives in the circle's own parent frame, so centre and normal
    // arrive without any transformation.
    EXPECT_PT_NEAR(ln.p, ci.centre, 0);
    EXPECT_PT_NEAR(ln.u, ci.normal, 0);
    EXPECT_EQ(r->state, 4);
    EXPECT_EQ(qfeatBlock(r->parent), f);
    EXPECT_EQ(qfeatBlock(r->station), other);
    EXPECT_EQ(+r->positionIndex, 2);
    EXPECT_EQ(r->condition.kind, 59);
  }
  // Entry checks: circle, result, readiness.
  gentStru* r = result(QFEAT_LINE);
  // 116 stands for a null argument, 118 for a feature of the wrong type and 113 for an input that
  // is not ready.
  EXPECT_EQ(line_Ci(nullptr, r), 116u);
  EXPECT_EQ(line_Ci(pointF({0, 0, 0}), r), 118u);
  EXPECT_EQ(line_Ci(c, nullptr), 116u);
  EXPECT_EQ(line_Ci(c, result(QFEAT_PLANE)), 118u);
  EXPECT_EQ(plane_Ci(c, result(QFEAT_LINE)), 118u);
  // Comes last because the earlier checks need a circle that is ready.
  c->state = 3;
  EXPECT_EQ(line_Ci(c, r), 113u);
  EXPECT_EQ(plane_Ci(c, result(QFEAT_PLANE)), 113u);
  EXPECT_EQ(r->state, 0);
}

// The entry checks' order: result, datum, result type, readiness; nothing changes on refusal.
TEST_F(Construct, EntryChecksInTheirOrder) {
  gentStru* a = pointF({0, 0, 0});
  gentStru* b = pointF({1, 0, 0});
  datum bad{};
  struct Row {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t rc;
  };
  gentStru* line1 = result(QFEAT_LINE);
  gentStru* plane1 = result(QFEAT_PLANE);
  gentStru* notReady = pointF({0, 1, 0});
  notReady->state = 3;
  // Several rows combine two faults, so the code returned shows which check runs first. A null
  // result together with an invalid datum gives 116 and not 125; the same datum with a result of
  // the wrong type gives 125 and not 118.
  const std::vector<Row> rows = {
      {"null result", [&] { return line_2Po(a, b, &bad, nullptr); }, 116},
      {"invalid datum before the result type", [&] { return line_2Po(a, b, &bad, plane1); }, 125},
      {"wrong result type", [&] { return line_2Po(a, b, nullptr, plane1); }, 118},
      {"null input", [&] { return line_2Po(a, nullptr, nullptr, line1); }, 116},
      {"input not ready", [&] { return line_2Po(a, notReady, nullptr, line1); }, 113},
      {"input of another type", [&] { return line_2Po(a, line1, nullptr, line1); }, 113},
      {"plane_3Po not ready", [&] { return plane_3Po(a, b, notReady, nullptr, plane1); }, 113},
      {"plane_2Pl wrong type", [&] { return plane_2Pl(a, b, nullptr, line1); }, 118},
      {"circle_PoVeRad result type before the value",
       [&] { return circle_PoVeRad(a, b, nullptr, nullptr, line1); }, 118},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), r.rc);
    // Both results are shared by all rows, so each refusal has to leave them at state 0 for the
    // next row to be meaningful.
    EXPECT_EQ(line1->state, 0);
    EXPECT_EQ(plane1->state, 0);
    EXPECT_EQ(getDataStructureVersion(), 2u);
  }
  // An input of the wrong type passes the entry checks and is refused by its copy: 118, and
  // the result is left building.
  gentStru* r = result(QFEAT_LINE);
  EXPECT_EQ(line_2Pl(a, b, nullptr, r), 118u);
  EXPECT_EQ(r->state, 3);
  // A result whose feature is ready is refused as an input later when left at 3.
  gentStru* r2 = result(QFEAT_LINE);
  EXPECT_EQ(line_2Li(r, shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}}), nullptr, r2), 113u);
  EXPECT_EQ(r2->state, 0);
}

TEST_F(Construct, CirclePoVeRadChecksTheStoredRadius) {
  gentStru* p = pointF({1, 2, 3});
  gentStru* v = vectorF({0, 0, 1});
  // Zero and negative radii are refused with 117 before the result is touched.
  for (double bad : {0.0, -1.0}) {
    gentStru* r = result(QFEAT_CIRCLE);
    EXPECT_EQ(circle_PoVeRad(p, v, value(20, bad), nullptr, r), 117u);
    EXPECT_EQ(r->state, 0);
  }
  gentStru* r = result(QFEAT_CIRCLE);
  datum bad{};
  EXPECT_EQ(circle_PoVeRad(p, v, nullptr, &bad, r), 117u);  // the value before the datum
  // With a usable radius the same datum is now reached and reported as 125.
  EXPECT_EQ(circle_PoVeRad(p, v, value(20, 1.0), &bad, r), 125u);
  valu* notReady = value(20, 1.0);
  notReady->state = 3;
  EXPECT_EQ(circle_PoVeRad(p, v, notReady, nullptr, r), 113u);
  EXPECT_EQ(r->state, 0);
  // The same result feature still works after three refusals, which shows that none of them
  // altered it.
  ASSERT_EQ(circle_PoVeRad(p, v, value(20, 0.75), datum_, r), 0u);
  const circle c = shapeOf<circle>(r);
  EXPECT_PT_NEAR(c.centre, (point{1, 2, 3}), 0);
  EXPECT_PT_NEAR(c.normal, (point{0, 0, 1}), 0);
  EXPECT_EQ(c.radius, 0.75);
}

// Selectors other than 1 and 2 differ between constructions: here 3 returns success with state 4
// and leaves the data alone, while circle_2LiPo refuses selector 2 as a bad argument.
TEST_F(Construct, LinePoTuOtherSelectorCompletesWithoutWriting) {
  gentStru* r = result(QFEAT_LINE);
  const line marker{{9, 9, 9}, {0, 0, 1}};
  // A recognisable line is stored first, so data that was not written can be told from a computed
  // result.
  std::memcpy(qfeatBlock(r->data), &marker, sizeof marker);
  ASSERT_EQ(line_PoTu(3, pointF({2, 0, 0}), shape(QFEAT_TUBE, tube{{0, 0, 0}, {0, 0, 1}, 1.0}),
                      nullptr, r),
            0u);
  EXPECT_EQ(r->state, 4);
  EXPECT_PT_NEAR(shapeOf<line>(r).p, marker.p, 0);
}

// Inputs in frames of their own are brought into the lead input's parent frame.
TEST_F(Construct, InputsFromOtherFramesMeetInTheLeadsFrame) {
  std::mt19937 rng(7);
  const Place pa = randomPlace(rng), pb = randomPlace(rng);
  gentStru* fa = frame(root_, pa);
  gentStru* fb = frame(root_, pb);
  // World points (0,0,0) and (2,0,0), stored in frames A and B.
  gentStru* a = pointF(toLocal(pa, {0, 0, 0}), fa);
  gentStru* b = pointF(toLocal(pb, {2, 0, 0}), fb);
  gentStru* r = result(QFEAT_LINE);
  ASSERT_EQ(line_2Po(a, b, nullptr, r), 0u);
  // The first input leads: its parent frame becomes the parent of the result.
  EXPECT_EQ(qfeatBlock(r->parent), fa);
  line ln = shapeOf<line>(r);
  // The midpoint of the two world points is (1, 0, 0), expressed in frame A. The direction is only
  // rotated into the frame, without its offset.
  EXPECT_PT_NEAR(ln.p, toLocal(pa, {1, 0, 0}), 1e-12);
  EXPECT_PT_NEAR(ln.u, rotToLocal(pa, {1, 0, 0}), 1e-12);
}

// A result in another coordinate set needs a datum with a frame in that set.
TEST_F(Construct, ResultInAnotherSetWithoutADatumFrame) {
  gentStru* r = result(QFEAT_LINE, root_, 52);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(line_2Po(pointF({0, 0, 0}), pointF({1, 0, 0}), nullptr, r), 110u);
  // The missing frame is noticed only after building has begun, hence state 3, yet the caller's
  // version is still given back.
  EXPECT_EQ(r->state, 3);
  EXPECT_EQ(getDataStructureVersion(), 2u);
  // Passing a datum is not enough: the fixture's datum ends in the same 110.
  EXPECT_EQ(line_2Po(pointF({0, 0, 0}), pointF({1, 0, 0}), datum_, r), 110u);
}

// A result across sets: through the datum frames of both sets and the set's own station.
TEST_F(Construct, ResultInAnotherSetThroughTheDatum) {
  std::mt19937 rng(9);
  lumpStru* home52 = station("HOME", 52);
  const Place d1 = randomPlace(rng), d52 = randomPlace(rng);
  // Carries the same name as the frame made in set 52 below. The datum stores only this name, and
  // frame_Datum finds the frame of that name in the requested set.
  gentStru* dat1 = frame(root_, d1, 1, nullptr, "DAT");
  gentStru* root52 = frame(nullptr, identityPlace(), 52, home52);
  gentStru* dat52 = frame(root52, d52, 52, home52, "DAT");
  XTAG dt;
  datumTag(1, "CROSS", 1, &dt);
  datum* d = nullptr;
  ASSERT_EQ(datumCreate(&dt, QFEAT_FRAME, dat1->tag.name, &d), 0);
  ASSERT_EQ(frame_Datum(52, d), dat52);
  gentStru* r = result(QFEAT_LINE, root52, 52);
  const uint32_t rc = line_2Po(pointF({0, 0, 0}), pointF({2, 0, 0}), d, r);
  // Destroyed before the return code is asserted, so a failure does not leave the datum behind.
  datumDestroy(d);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(qfeatBlock(r->parent), dat52);
  EXPECT_EQ(qfeatBlock(r->station), home52);
  // Datum coordinates of set 1 read as datum coordinates of set 52.
  line ln = shapeOf<line>(r);
  // Only the set 1 placement enters the expected numbers: the midpoint (1, 0, 0) is expressed in
  // the set 1 datum frame, and those coordinates are stored unchanged under the set 52 frame. The
  // placement d52 therefore does not appear.
  EXPECT_PT_NEAR(ln.p, toLocal(d1, {1, 0, 0}), 1e-12);
  EXPECT_PT_NEAR(ln.u, rotToLocal(d1, {1, 0, 0}), 1e-12);
}

}  // namespace
