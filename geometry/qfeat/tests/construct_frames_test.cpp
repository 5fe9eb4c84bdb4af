// Frame constructions: stored inverse placements, the axis renaming, kernel codes and the
// checks made before the result changes.
#include <functional>

#include "construct_fixture.h"

namespace {

using namespace ctest;

// The placement behind a stored frame: rows = axes in the parent, then the origin.
Place placementOf(const gentStru* g) {
  xfrm s;
  // Copied out with memcpy because the record lies in a block of raw bytes reached through a
  // handle.
  std::memcpy(&s, qfeatBlock(g->data), sizeof s);
  Place p{};
  // The stored matrix has the new axes as columns, so it is transposed here: column i becomes row
  // i of the placement.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) p.r[i][j] = s.r.m[j][i];
  // The stored translation is the origin seen from the frame and negated, so turning it back into
  // the parent and negating again recovers the origin. With identity axes and stored (-1, -2, -3)
  // this gives (1, 2, 3).
  for (int i = 0; i < 3; ++i)
    p.t[i] = -(s.r.m[i][0] * s.t.x + s.r.m[i][1] * s.t.y + s.r.m[i][2] * s.t.z);
  return p;
}
vector axisOf(const Place& p, int i) { return {p.r[i][0], p.r[i][1], p.r[i][2]}; }
vector cross(vector a, vector b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
vector scaled(double s, vector v) { return {s * v.x, s * v.y, s * v.z}; }
// The length of v must not be zero, since it is divided by.
vector unitV(vector v) { return scaled(1.0 / norm3(v), v); }

class Frames : public World {
 public:
  // Builds the three inputs in the root frame and calls frame_OVV on a fresh result. The code goes
  // out through rc and the result is returned even when the call fails, so that a test can look at
  // the state it was left in.
  gentStru* ovv(point o, vector u, vector v, int8_t a, int8_t b, int32_t* rc) {
    gentStru* r = result(QFEAT_FRAME);
    *rc = frame_OVV(pointF(o), vectorF(u), vectorF(v), nullptr, a, b, r);
    return r;
  }
};

// Codes (1, 2) leave the built axes where they are, so perpendicular unit vectors along X and Y
// must give an identity rotation, and the translation is then simply the negated origin.
TEST_F(Frames, OriginAndTwoVectorsAsBuiltAndRenamed) {
  int32_t rc;
  gentStru* r = ovv({1, 2, 3}, {1, 0, 0}, {0, 1, 0}, 1, 2, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(r->state, 4);
  EXPECT_EQ(qfeatBlock(r->parent), root_);
  xfrm s;
  std::memcpy(&s, bytesOf(r), sizeof s);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(s.r.m[i][j], i == j ? 1.0 : 0.0);
  EXPECT_PT_NEAR(s.t, (point{-1, -2, -3}), 1e-15);
  // The stored transform takes parent coordinates to frame coordinates, so the frame's own origin
  // must land on zero.
  point p{1, 2, 3};
  pointResolve(1, &s, &p);
  EXPECT_PT_NEAR(p, (point{0, 0, 0}), 1e-15);

  // (3, 1): the first vector becomes Z, the second X, Y = Z x X; the stored columns are the
  // new axes.
  r = ovv({1, 2, 3}, {1, 0, 0}, {0, 1, 0}, 3, 1, &rc);
  ASSERT_EQ(rc, 0);
  std::memcpy(&s, bytesOf(r), sizeof s);
  // Listed as X, Y, Z: X is the second vector, Z the first, and Y = (1, 0, 0) x (0, 1, 0) = (0, 0,
  // 1).
  const point cols[3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
  for (int c = 0; c < 3; ++c)
    EXPECT_PT_NEAR((point{s.r.m[0][c], s.r.m[1][c], s.r.m[2][c]}), cols[c], 1e-15);
}

// Every valid code pair against the rule written out here: built axis 1 goes to |a| signed
// as a, built axis 2 to |b| signed as b, and the third axis completes a right-handed frame.
TEST_F(Frames, AllTwentyFourAxisPairsRenameAsTheRuleSays) {
  const point o{0.4, -1.2, 2.5};
  // The two vectors are not perpendicular (their dot product is -0.15), so v itself is no axis of
  // the frame. The expected axes therefore start from the frame built with (1, 2), and the loop
  // tests the renaming alone.
  const vector u{0.3, 0.9, -0.2}, v{-0.7, 0.2, 0.6};
  int32_t rc;
  const Place built = placementOf(ovv(o, u, v, 1, 2, &rc));
  ASSERT_EQ(rc, 0);
  int pairs = 0;
  for (int a = -3; a <= 3; ++a)
    for (int b = -3; b <= 3; ++b) {
      // Six nonzero values of a, each with the four values of b that name another axis, leave the
      // 24 pairs counted below.
      if (a == 0 || b == 0 || std::abs(a) == std::abs(b)) continue;
      ++pairs;
      SCOPED_TRACE(testing::Message() << a << "," << b);
      gentStru* r = ovv(o, u, v, static_cast<int8_t>(a), static_cast<int8_t>(b), &rc);
      ASSERT_EQ(rc, 0);
      const Place got = placementOf(r);
      vector want[3];
      // The indices 0, 1 and 2 add up to 3, which gives the one left over. For (3, -1): i = 2, j =
      // 0, k = 1.
      const int i = std::abs(a) - 1, j = std::abs(b) - 1, k = 3 - i - j;
      want[i] = scaled(a < 0 ? -1 : 1, axisOf(built, 0));
      want[j] = scaled(b < 0 ? -1 : 1, axisOf(built, 1));
      // Taking the other two in cyclic order makes the frame right-handed whatever the signs: for
      // k = 1 it is Y = Z x X.
      want[k] = cross(want[(k + 1) % 3], want[(k + 2) % 3]);
      for (int n = 0; n < 3; ++n) EXPECT_PT_NEAR(axisOf(got, n), want[n], 1e-12);
      // A left-handed set of unit axes would give -1 here.
      EXPECT_NEAR(dot3(cross(axisOf(got, 0), axisOf(got, 1)), axisOf(got, 2)), 1.0, 1e-12);
      // Renaming turns the axes only; the origin stays the same for every pair.
      EXPECT_PT_NEAR((point{got.t[0], got.t[1], got.t[2]}), o, 1e-12);
    }
  EXPECT_EQ(pairs, 24);
}

TEST_F(Frames, InvalidAxisPairsAreRefusedBeforeTheResultChanges) {
  // The same axis twice, also with opposite signs, a zero on either side, and numbers beyond 3.
  const int8_t bad[][2] = {{1, 1}, {2, -2}, {0, 1}, {1, 0}, {4, 1}, {-4, 2}, {3, 3}};
  for (auto& p : bad) {
    int32_t rc;
    gentStru* r = ovv({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, p[0], p[1], &rc);
    EXPECT_EQ(rc, QFEAT_BAD_ARGUMENT) << int(p[0]) << "," << int(p[1]);
    // Still 0 as result() set it, whereas a failure in the kernel leaves 3.
    EXPECT_EQ(r->state, 0);
  }
}

// A result that is not a frame is refused by all six before anything changes.
TEST_F(Frames, ResultThatIsNotAFrameGives116InAllSix) {
  gentStru* o = pointF({0, 0, 0});
  gentStru* p1 = pointF({1, 0, 0});
  gentStru* p2 = pointF({0, 1, 0});
  gentStru* v1 = vectorF({1, 0, 0});
  gentStru* v2 = vectorF({0, 1, 0});
  gentStru* pl = shape(QFEAT_PLANE, plane{{0, 0, 0}, {0, 0, 1}});
  gentStru* ln = shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}});
  // These six would make a proper frame (plane z = 0, line along X), so the refusal can only come
  // from the type of the result.
  const gentStru* six[6] = {o, p1, p2, o, p1, p2};
  for (uint8_t type : {QFEAT_POINT, QFEAT_LINE}) {
    gentStru* r = result(type);
    // The whole data is kept for comparison, with its size asked from the feature because a point
    // and a line differ in length.
    const std::vector<uint8_t> was(bytesOf(r), bytesOf(r) + gentDataSize(r));
    EXPECT_EQ(frame_OVV(o, v1, v2, nullptr, 1, 2, r), QFEAT_BAD_ENTITY);
    EXPECT_EQ(frame_OPP(o, p1, p2, nullptr, 1, 2, r), QFEAT_BAD_ENTITY);
    EXPECT_EQ(frame_OPV(o, p1, v2, nullptr, 1, 2, r), QFEAT_BAD_ENTITY);
    EXPECT_EQ(frame_OVP(o, v1, p2, nullptr, 1, 2, r), QFEAT_BAD_ENTITY);
    EXPECT_EQ(frame_PLP(pl, ln, p2, nullptr, 1, 2, r), QFEAT_BAD_ENTITY);
    EXPECT_EQ(frame_321(six, nullptr, 1, 2, r), QFEAT_BAD_ENTITY);
    EXPECT_EQ(r->state, 0);
    EXPECT_EQ(std::memcmp(was.data(), bytesOf(r), was.size()), 0);
  }
  EXPECT_EQ(frame_OVV(o, v1, v2, nullptr, 1, 2, nullptr), QFEAT_BAD_ENTITY);
}

TEST_F(Frames, KernelCodesPassThroughAndLeaveTheResultBuilding) {
  gentStru* o = pointF({1, 1, 1});
  struct Case {
    const char* name;
    std::function<int32_t(gentStru*)> call;
    int32_t code;
  };
  // The negative codes belong to each function separately: parallel directions are -1 in frame_OVV
  // but -2 in frame_OPV. The inputs are made inside the lambdas, so they are created when a case
  // runs, under the version set below.
  const Case cases[] = {
      {"OVV tiny first vector",
       [&](gentStru* r) { return frame_OVV(o, vectorF({1e-15, 0, 0}), vectorF({0, 1, 0}), nullptr, 1, 2, r); }, -1},
      {"OVV parallel", [&](gentStru* r) { return frame_OVV(o, vectorF({1, 1, 0}), vectorF({-2, -2, 0}), nullptr, 1, 2, r); }, -1},
      {"OPP second at origin", [&](gentStru* r) { return frame_OPP(o, pointF({1, 1, 1}), pointF({0, 1, 0}), nullptr, 1, 2, r); }, -1},
      {"OPP third at origin", [&](gentStru* r) { return frame_OPP(o, pointF({2, 1, 1}), pointF({1, 1, 1}), nullptr, 1, 2, r); }, -2},
      {"OPP on one line", [&](gentStru* r) { return frame_OPP(o, pointF({2, 2, 2}), pointF({3, 3, 3}), nullptr, -3, 1, r); }, -3},
      {"OPV point at origin", [&](gentStru* r) { return frame_OPV(o, pointF({1, 1, 1}), vectorF({0, 1, 0}), nullptr, 1, 2, r); }, -1},
      {"OPV parallel", [&](gentStru* r) { return frame_OPV(o, pointF({2, 1, 1}), vectorF({3, 0, 0}), nullptr, 1, 2, r); }, -2},
      {"OVP on the axis", [&](gentStru* r) { return frame_OVP(o, vectorF({1, 0, 0}), pointF({4, 1, 1}), nullptr, 1, 2, r); }, -1},
      {"PLP line along normal",
       [&](gentStru* r) {
         // The line runs along the plane's normal, so its projection shrinks to a point and gives
         // no second axis.
         return frame_PLP(shape(QFEAT_PLANE, plane{{0, 0, 0}, {0, 0, 1}}),
                          shape(QFEAT_LINE, line{{0, 0, 0}, {0, 0, 1}}), o, nullptr, 1, 2, r);
       }, -1},
      {"321 no plane",
       [&](gentStru* r) {
         // (1, 1, 1), (2, 2, 2) and (3, 3, 3) lie on one line, so they fix no normal.
         const gentStru* p[6] = {o, pointF({2, 2, 2}), pointF({3, 3, 3}), pointF({0, 0, 0}), pointF({1, 0, 0}), o};
         return frame_321(p, nullptr, 1, 2, r);
       }, -1},
      {"321 p4 = p5",
       [&](gentStru* r) {
         // The first three points are good; the fourth and fifth coincide and leave the line
         // without a direction.
         const gentStru* p[6] = {pointF({0, 0, 0}), pointF({1, 0, 0}), pointF({0, 1, 0}), o, o, o};
         return frame_321(p, nullptr, 1, 2, r);
       }, -2},
      {"321 line along normal",
       [&](gentStru* r) {
         // The plane is z = 0 and the line goes from (0, 0, 1) to (0, 0, 3), straight along its
         // normal.
         const gentStru* p[6] = {pointF({0, 0, 0}), pointF({1, 0, 0}), pointF({0, 1, 0}),
                                 pointF({0, 0, 1}), pointF({0, 0, 3}), o};
         return frame_321(p, nullptr, 1, 2, r);
       }, -3},
  };
  // A version other than the fixture's 2, so that a call which changed it and did not put it back
  // would show. TearDown returns it to 2.
  setDataStructureVersion(1);
  for (const Case& c : cases) {
    gentStru* r = result(QFEAT_FRAME);
    const std::vector<uint8_t> was(bytesOf(r), bytesOf(r) + 96);
    const uint32_t parent = r->parent;
    EXPECT_EQ(c.call(r), c.code) << c.name;
    // The result is marked as building before the kernel runs and stays so when it fails, but its
    // parent and data must be the old ones.
    EXPECT_EQ(r->state, 3) << c.name;
    EXPECT_EQ(r->parent, parent) << c.name;
    EXPECT_EQ(std::memcmp(was.data(), bytesOf(r), 96), 0) << c.name;
    EXPECT_EQ(getDataStructureVersion(), 1u) << c.name;
  }
}

TEST_F(Frames, EntryAndCommonFrameCodes) {
  gentStru* o = pointF({0, 0, 0});
  gentStru* v1 = vectorF({1, 0, 0});
  gentStru* v2 = vectorF({0, 1, 0});
  // An input not ready: 113, the result untouched.
  v2->state = 3;
  gentStru* r = result(QFEAT_FRAME);
  EXPECT_EQ(frame_OVV(o, v1, v2, nullptr, 1, 2, r), QFEAT_INCOMPLETE);
  EXPECT_EQ(r->state, 0);
  v2->state = 4;
  // The result as the lead input's own parent frame: 120 after the state became 3.
  gentStru* f = result(QFEAT_FRAME);
  // Made ready and given an identity placement by hand, so that f can serve as the parent of an
  // input while also being the result.
  f->state = 4;
  const xfrm id = storedFrame(identityPlace());
  std::memcpy(qfeatBlock(f->data), &id, sizeof id);
  gentStru* inF = pointF({0, 0, 0}, f);
  EXPECT_EQ(frame_OVV(inF, v1, v2, nullptr, 1, 2, f), QFEAT_NO_STATION);
  EXPECT_EQ(f->state, 3);
  // frame_PLP checks the plane, then the point, then the line.
  gentStru* pl = shape(QFEAT_PLANE, plane{{0, 0, 0}, {0, 0, 1}});
  gentStru* ln = shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}});
  // The line is not ready and the point is null. QFEAT_BAD_ENTITY instead of QFEAT_INCOMPLETE
  // shows that the point is checked first.
  ln->state = 2;
  EXPECT_EQ(frame_PLP(pl, ln, nullptr, nullptr, 1, 2, r), QFEAT_BAD_ENTITY);
  // A vector where a point is expected: gentCoord's 118.
  EXPECT_EQ(frame_OVV(v1, v1, v2, nullptr, 1, 2, r), QFEAT_WRONG_TYPE);
}

// The origin of frame_PLP: in the plane, on the line projected into it, at the foot of the
// point's projection.
TEST_F(Frames, PlaneLinePointOriginInClosedForm) {
  const vector n = unitV({0.2, -0.3, 0.9});
  const point q{0.5, 0.1, -0.4};
  const vector dir = unitV({1.0, 0.4, 0.3});
  const point l0{1.5, -2.0, 0.7}, p{-0.8, 1.9, 2.2};
  gentStru* r = result(QFEAT_FRAME);
  ASSERT_EQ(frame_PLP(shape(QFEAT_PLANE, plane{q, n}), shape(QFEAT_LINE, line{l0, dir}),
                      pointF(p), nullptr, 1, 2, r),
            0);
  // Drops x into the plane by removing its signed height along n, which needs n to have unit
  // length.
  auto proj = [&](point x) {
    const double h = dot3(sub3(x, q), n);
    return point{x.x - h * n.x, x.y - h * n.y, x.z - h * n.z};
  };
  const point a = proj(l0);
  // The line's direction in the plane, from the projections of two of its points. Projecting
  // shortens the step, hence the scaling back to unit length.
  const vector y = unitV(sub3(proj({l0.x + dir.x, l0.y + dir.y, l0.z + dir.z}), a));
  const point pp = proj(p);
  // Signed distance along y from a to the projected point; going that far from a gives the foot,
  // which is the origin.
  const double s = dot3(sub3(pp, a), y);
  const point want{a.x + s * y.x, a.y + s * y.y, a.z + s * y.z};
  const Place got = placementOf(r);
  EXPECT_PT_NEAR((point{got.t[0], got.t[1], got.t[2]}), want, 1e-12);
  // With codes (1, 2) the plane's normal is X and the projected line is Y.
  EXPECT_PT_NEAR(axisOf(got, 0), n, 1e-12);
  EXPECT_PT_NEAR(axisOf(got, 1), y, 1e-12);
}

TEST_F(Frames, SixPointsMatchPlaneLinePoint) {
  const point p[6] = {{0, 0, 0.1}, {1, 0.1, 0.12}, {0.2, 1, 0.05}, {0.3, 0.2, 2}, {1.2, 0.5, 2.2},
                      {0.4, 0.7, -1}};
  const gentStru* g[6];
  for (int i = 0; i < 6; ++i) g[i] = pointF(p[i]);
  gentStru* r = result(QFEAT_FRAME);
  // Codes (3, -1) put the normal on Z and the line's direction on -X, so the comparison covers a
  // signed renaming too.
  ASSERT_EQ(frame_321(g, nullptr, 3, -1, r), 0);
  // The mean of the first three points lies in their plane and serves as the plane's point.
  const point c{(p[0].x + p[1].x + p[2].x) / 3, (p[0].y + p[1].y + p[2].y) / 3,
                (p[0].z + p[1].z + p[2].z) / 3};
  // The order of the points fixes the sign of the normal; swapping two of them would flip it and
  // the axes would no longer agree.
  const vector n = unitV(cross(sub3(p[1], p[0]), sub3(p[2], p[0])));
  gentStru* r2 = result(QFEAT_FRAME);
  ASSERT_EQ(frame_PLP(shape(QFEAT_PLANE, plane{c, n}),
                      shape(QFEAT_LINE, line{p[3], unitV(sub3(p[4], p[3]))}), pointF(p[5]),
                      nullptr, 3, -1, r2),
            0);
  const Place a = placementOf(r), b = placementOf(r2);
  for (int i = 0; i < 3; ++i) EXPECT_PT_NEAR(axisOf(a, i), axisOf(b, i), 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.t[i], b.t[i], 1e-12);
}

}  // namespace
