// Features changed in place: registration onto planes, rectification along directions (surface
// pieces turned over, curve pieces reversed), curve-piece shifts and the feature of a datum.
#include <functional>
#include <memory>

#include "construct_fixture.h"

namespace {

using namespace ctest;

// The length is not checked, so v must not be zero: {0, 0, 0} would divide by 0 and give NaN in
// all components. The callers here pass fixed non-zero vectors.
vector unitV(vector v) {
  const double l = norm3(v);
  return {v.x / l, v.y / l, v.z / l};
}
// A copy of the feature's data block, taken before a call that must change nothing and compared
// afterwards. The state lives in gentStru and not in this block, so tests that care about it check
// it separately.
std::vector<uint8_t> bytes(const gentStru* g) {
  const uint8_t* b = static_cast<const uint8_t*>(qfeatBlock(g->data));
  return {b, b + gentDataSize(g)};
}

class InPlace : public World {
 public:
  // A surface piece: the bowl z = x^2 + y^2 over a footprint of radius 0.5 (or flat).
  gentStru* surface(bool flat = false, gentStru* parent = nullptr) {
    xfrm f{};
    f.r.m[0][0] = f.r.m[1][1] = f.r.m[2][2] = 1;
    std::vector<point> pts;
    // A 5 by 5 grid in steps of 0.15, from -0.3 to 0.3 each way. The factor 0.0225 is 0.15
    // squared: the corner i = j = 2 gets 0.0225 * 8 = 0.18 = 0.3^2 + 0.3^2. That corner is about
    // 0.42 from the centre, inside the footprint radius of 0.5.
    for (int i = -2; i <= 2; ++i)
      for (int j = -2; j <= 2; ++j)
        pts.push_back({0.15 * i, 0.15 * j, flat ? 0.0 : 0.0225 * (i * i + j * j)});
    auto pt = std::make_unique<patch>();
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
    // helper that returns a pointer.
    EXPECT_EQ(patchCreate2(&f, 0.5, static_cast<int>(pts.size()), pts.data(), pt.get()), 0);
    return feature(QFEAT_SURFACE_PIECE, parent ? parent : root_, pt.get(), sizeof(patch));
  }
  gentStru* curvePiece(const std::vector<point>& pts) {
    auto fr = std::make_unique<frag>();
    EXPECT_EQ(fragCreate(static_cast<int>(pts.size()), pts.data(), fr.get()), 0);
    return feature(QFEAT_CURVE_PIECE, root_, fr.get(), sizeof(frag));
  }
  template <class Shape>
  Shape now(const gentStru* g) {
    return shapeOf<Shape>(g);
  }
};

TEST_F(InPlace, RegisterOntoPlanes) {
  const vector n = unitV({0.2, -0.1, 1.0});
  const point q{0.3, 0.4, 0.5};
  gentStru* pl = shape(QFEAT_PLANE, plane{q, n});
  // h is the signed distance from the plane, which holds only because n has unit length. For {1,
  // 2, 3} it is 2.48 / sqrt(1.05), about 2.42, and stepping back by h along n lands on the plane.
  auto foot = [&](point p) {
    const double h = dot3(sub3(p, q), n);
    return point{p.x - h * n.x, p.y - h * n.y, p.z - h * n.z};
  };
  // A sphere keeps its radius; its centre goes to the foot on the plane.
  gentStru* sp = shape(QFEAT_SPHERE, sphere{{1, 2, 3}, 0.7});
  ASSERT_EQ(featRegister(pl, datum_, sp), 0);
  const sphere s = now<sphere>(sp);
  EXPECT_PT_NEAR(s.centre, foot({1, 2, 3}), 1e-12);
  EXPECT_EQ(s.radius, 0.7);
  EXPECT_EQ(sp->state, 4);
  // A plane's point goes along its own normal onto the other plane; the normal stays.
  const vector m = unitV({1, 1, 1});
  gentStru* other = shape(QFEAT_PLANE, plane{{2, -1, 0}, m});
  ASSERT_EQ(featRegister(pl, datum_, other), 0);
  const plane o = now<plane>(other);
  EXPECT_NEAR(dot3(sub3(o.p, q), n), 0.0, 1e-12);
  const vector moved = sub3(o.p, {2, -1, 0});
  // The cross product of the displacement and m; a length of 0 means that the point moved along m
  // only.
  EXPECT_NEAR(norm3({moved.y * m.z - moved.z * m.y, moved.z * m.x - moved.x * m.z,
                     moved.x * m.y - moved.y * m.x}),
              0.0, 1e-12);
  EXPECT_PT_NEAR(o.normal, m, 0.0);
  // A line parallel to the plane: 108, unchanged.
  const vector along = unitV({1, 0, -0.2});
  gentStru* ln = shape(QFEAT_LINE, line{{0, 0, 3}, along});
  const std::vector<uint8_t> was = bytes(ln);
  EXPECT_EQ(featRegister(pl, datum_, ln), QFEAT_KERNEL_FAILED);
  EXPECT_EQ(bytes(ln), was);
  // Codes.
  EXPECT_EQ(featRegister(pl, nullptr, sp), QFEAT_BAD_DATUM);
  EXPECT_EQ(featRegister(sp, datum_, sp), QFEAT_WRONG_TYPE);
  EXPECT_EQ(featRegister(pl, datum_, vectorF({1, 0, 0})), QFEAT_WRONG_TYPE);
  // Kept last, because nothing sets the sphere back to state 4.
  sp->state = 3;
  EXPECT_EQ(featRegister(pl, datum_, sp), QFEAT_INCOMPLETE);
}

// The feature in frame A and the plane in frame B: the result is the root result in A.
TEST_F(InPlace, RegisterAndRectifyUnderRigidChanges) {
  const plane pl0{{0.3, 0.4, 0.5}, unitV({0.2, -0.1, 1.0})};
  const line ln0{{1, 2, 3}, unitV({0.1, 0.3, 1})};
  // Writes the same world plane and line in the coordinates of frames B and A, runs both calls and
  // maps the line back to the root. Points go through toLocal and toParent; directions take the
  // rotation alone, as an origin offset must not reach them.
  auto registered = [&](gentStru* fa, const Place& pa, gentStru* fb, const Place& pb) {
    gentStru* pl = shape(QFEAT_PLANE, plane{toLocal(pb, pl0.p), rotToLocal(pb, pl0.normal)}, fb);
    gentStru* ln = shape(QFEAT_LINE, line{toLocal(pa, ln0.p), rotToLocal(pa, ln0.u)}, fa);
    EXPECT_EQ(featRegister(pl, datum_, ln), 0);
    // Then turned towards the plane's point.
    EXPECT_EQ(featRectify(pointF(toLocal(pb, {0, 0, -5}), fb), 'E', 'G', datum_, ln), 0);
    const line l = now<line>(ln);
    return line{toParent(pa, l.p), rotToParent(pa, l.u)};
  };
  const line world = registered(root_, identityPlace(), root_, identityPlace());
  // The line starts with a positive u.z, so a negative one proves that the rectification took
  // effect and that the trials below compare a turned line.
  EXPECT_LT(world.u.z, 0.0);  // turned towards z = -5
  std::mt19937 rng(8);
  for (int trial = 0; trial < 3; ++trial) {
    const Place pa = randomPlace(rng), pb = randomPlace(rng);
    const line got = registered(frame(root_, pa), pa, frame(root_, pb), pb);
    EXPECT_PT_NEAR(got.p, world.p, 1e-9);
    EXPECT_PT_NEAR(got.u, world.u, 1e-12);
  }
}

TEST_F(InPlace, RectifyLinesAndVectors) {
  Place at = identityPlace();
  at.t[0] = 5;
  gentStru* f = frame(root_, at);
  // Seen from the line's point (0, 0, 0) the frame's origin lies at +x.
  gentStru* ln = shape(QFEAT_LINE, line{{0, 0, 0}, {-1, 0, 0}});
  // '3' asks for a direction away from the target and 'G' for one towards it. The target is at (5,
  // 0, 0), so u = (-1, 0, 0) already points away: '3' leaves it and 'G' turns it.
  ASSERT_EQ(featRectify(f, 'E', '3', datum_, ln), 0);
  EXPECT_PT_NEAR(now<line>(ln).u, (point{-1, 0, 0}), 0.0);
  ASSERT_EQ(featRectify(f, 'E', 'G', datum_, ln), 0);
  EXPECT_PT_NEAR(now<line>(ln).u, (point{1, 0, 0}), 0.0);
  // Against a vector: the feature turns, the vector stays.
  gentStru* v = vectorF({0.2, 0.1, 0.9});
  const std::vector<uint8_t> vWas = bytes(v);
  gentStru* pl = shape(QFEAT_PLANE, plane{{0, 0, 0}, {0, 0, 1}});
  // The dot product of v and the normal is 0.9, so '3' has to turn the plane over; the 'G' call
  // below turns it back.
  ASSERT_EQ(featRectify(v, 'c', '3', datum_, pl), 0);
  EXPECT_PT_NEAR(now<plane>(pl).normal, (point{0, 0, -1}), 0.0);
  EXPECT_EQ(bytes(v), vWas);
  ASSERT_EQ(featRectify(v, 'c', 'G', datum_, pl), 0);
  EXPECT_PT_NEAR(now<plane>(pl).normal, (point{0, 0, 1}), 0.0);
  // Perpendicular: no change.
  gentStru* w = vectorF({0, 1, 0});
  const std::vector<uint8_t> plWas = bytes(pl);
  ASSERT_EQ(featRectify(w, 'c', '3', datum_, pl), 0);
  EXPECT_EQ(bytes(pl), plWas);
  // A vector feature turned.
  gentStru* target = vectorF({0, 0.5, -2});
  // The dot product with v is 0.05 - 1.8 = -1.75, so 'G' negates the vector; its length is kept,
  // not normalised.
  ASSERT_EQ(featRectify(v, 'c', 'G', datum_, target), 0);
  EXPECT_PT_NEAR(now<point>(target), (point{0, -0.5, 2}), 0.0);
  // Codes, nothing changed.
  EXPECT_EQ(featRectify(v, 'c', 'X', datum_, pl), QFEAT_BAD_MODE);
  EXPECT_EQ(featRectify(f, 'c', 'G', datum_, pl), QFEAT_WRONG_TYPE);
  EXPECT_EQ(featRectify(v, 'q', 'G', datum_, pl), QFEAT_WRONG_TYPE);
  EXPECT_EQ(featRectify(v, 'c', 'G', nullptr, pl), QFEAT_BAD_DATUM);
  EXPECT_EQ(featRectify(nullptr, 'c', 'G', datum_, pl), QFEAT_BAD_ENTITY);
  EXPECT_EQ(featRectify(v, 'c', 'G', datum_, pointF({1, 1, 1})), QFEAT_NO_CONVERSION);
  EXPECT_EQ(featRectify(pointF({1, 1, 1}), 'c', 'G', datum_, pl), QFEAT_NO_CONVERSION);
  EXPECT_EQ(bytes(pl), plWas);
  pl->state = 2;
  // Both the state and the mode are bad here; getting QFEAT_INCOMPLETE pins that readiness is
  // checked before the mode.
  EXPECT_EQ(featRectify(v, 'c', 'X', datum_, pl), QFEAT_INCOMPLETE);
}

// A surface piece turned over keeps its surface, with the normal reversed.
TEST_F(InPlace, SurfacePieceTurnedOver) {
  gentStru* s = surface();
  const patch before = now<patch>(s);
  ASSERT_EQ(featRectify(vectorF({0.1, 0, -1}), 'c', 'G', datum_, s), 0);
  const patch after = now<patch>(s);
  // Row 2 of the frame is its third axis, so this reads the z component of the piece's normal
  // axis.
  EXPECT_LT(after.frame.r.m[2][2], 0.0);
  for (double u = -0.3; u <= 0.3; u += 0.15)
    for (double v = -0.3; v <= 0.3; v += 0.15) {
      // Turning over keeps the frame's first axis and reverses the second along with the third,
      // which keeps it right-handed. The point once at (0.15, 0.3) is therefore found at (0.15,
      // -0.3).
      const double a[2] = {u, v}, b[2] = {u, -v};
      point p, q;
      patchSolve(&before, a, &p);
      patchSolve(&after, b, &q);
      EXPECT_PT_NEAR(q, p, 1e-12);
      uector n, m;
      patchNormalFromPrm(&before, a, &n);
      patchNormalFromPrm(&after, b, &m);
      EXPECT_PT_NEAR(m, (point{-n.x, -n.y, -n.z}), 1e-9);
    }
  // Along its own normal: nothing changes.
  const std::vector<uint8_t> was = bytes(s);
  // The piece already faces down after the first call, so a second request for that side must not
  // rebuild it.
  ASSERT_EQ(featRectify(vectorF({0, 0, -1}), 'c', 'G', datum_, s), 0);
  EXPECT_EQ(bytes(s), was);
}

TEST_F(InPlace, CurvePieceReversedOrRefused) {
  std::vector<point> pts;
  for (int i = 0; i <= 6; ++i) pts.push_back({0.1 * i, 0.05 * std::sin(i), 0.01 * i});
  gentStru* c = curvePiece(pts);
  // The knots run from x = 0 to x = 0.6, against the requested direction, so the piece has to be
  // reversed: knot 0 becomes the old knot 6.
  ASSERT_EQ(featRectify(vectorF({-1, 0, 0}), 'c', 'G', datum_, c), 0);
  const frag r = now<frag>(c);
  ASSERT_EQ(r.count, pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    point k;
    fragKnot(static_cast<int>(i), &r, &k);
    EXPECT_PT_NEAR(k, pts[pts.size() - 1 - i], 1e-12);
  }
  // A record that cannot be rebuilt reversed: 108 and unchanged.
  frag* bad = static_cast<frag*>(qfeatBlock(c->data));
  bad->count = 1;
  const std::vector<uint8_t> was = bytes(c);
  EXPECT_EQ(featRectify(vectorF({1, 0, 0}), 'c', 'G', datum_, c), QFEAT_KERNEL_FAILED);
  EXPECT_EQ(bytes(c), was);
}

TEST_F(InPlace, CurvePieceShiftedAlongAFlatSurface) {
  gentStru* s = surface(true);
  std::vector<point> pts;
  for (int i = 0; i <= 8; ++i) pts.push_back({-0.3 + 0.075 * i, 0.1 * std::sin(2.0 * i), 0.0});
  gentStru* c = curvePiece(pts);
  valu* d = value(20, 0.01);
  // A null datum is accepted here, unlike in featRegister and featRectify. On the flat piece the
  // shift is purely along z, so x and y must survive.
  ASSERT_EQ(fragShift(s, 0, d, nullptr, c), 0);
  EXPECT_EQ(c->state, 4);
  const frag r = now<frag>(c);
  ASSERT_EQ(r.count, pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    point k;
    fragKnot(static_cast<int>(i), &r, &k);
    EXPECT_PT_NEAR(k, (point{pts[i].x, pts[i].y, 0.01}), 1e-9);
  }
  // Mode 3: 108 before the state changes; other codes.
  const std::vector<uint8_t> was = bytes(c);
  EXPECT_EQ(fragShift(s, 3, d, nullptr, c), QFEAT_KERNEL_FAILED);
  EXPECT_EQ(c->state, 4);
  EXPECT_EQ(fragShift(s, 0, nullptr, nullptr, c), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(fragShift(s, 0, d, nullptr, s), QFEAT_WRONG_TYPE);
  // A non-null pointer to something that is no datum must still be refused.
  EXPECT_EQ(fragShift(s, 0, d, reinterpret_cast<const datum*>(c), c), QFEAT_BAD_DATUM);
  d->state = 3;
  EXPECT_EQ(fragShift(s, 0, d, nullptr, c), QFEAT_INCOMPLETE);
  EXPECT_EQ(bytes(c), was);
}

// A placement record (rows: axes, then origin) at the start of a piece, moved into a frame.
template <class Piece>
void placeInto(Piece* piece, const Place& at) {
  // A reference, so the piece is edited where it lies. Only the frame is rewritten: the axes are
  // rotated, while the origin also takes the offset. The piece must still be in root coordinates
  // when this is called.
  xfrm& f = piece->frame;
  for (int i = 0; i < 3; ++i) {
    const vector r = rotToLocal(at, {f.r.m[i][0], f.r.m[i][1], f.r.m[i][2]});
    f.r.m[i][0] = r.x, f.r.m[i][1] = r.y, f.r.m[i][2] = r.z;
  }
  f.t = toLocal(at, f.t);
}

TEST_F(InPlace, CurvePieceShiftUnderRigidChanges) {
  std::vector<point> pts;
  for (int i = 0; i <= 8; ++i) {
    const double x = -0.3 + 0.075 * i, y = 0.1 * std::sin(2.0 * i);
    pts.push_back({x, y, x * x + y * y});
  }
  // Both pieces are built in root coordinates and then re-expressed in their frames, so their
  // world position is the same for any pa and pb. The knots are returned in the root.
  auto shifted = [&](gentStru* fa, const Place& pa, gentStru* fb, const Place& pb, int mode) {
    gentStru* s = surface(false, fb);
    placeInto(static_cast<patch*>(qfeatBlock(s->data)), pb);
    gentStru* c = curvePiece(pts);
    c->parent = qfeatHandleOf(fa);
    placeInto(static_cast<frag*>(qfeatBlock(c->data)), pa);
    EXPECT_EQ(fragShift(s, static_cast<uint8_t>(mode), value(20, 0.02), nullptr, c), 0);
    const frag r = now<frag>(c);
    std::vector<point> out;
    for (int i = 0; i < r.count; ++i) {
      point k;
      fragKnot(i, &r, &k);
      out.push_back(toParent(pa, k));
    }
    return out;
  };
  std::mt19937 rng(4);
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    // The run with identity placements is the reference; the test compares the two runs and does
    // not check absolute shifted positions.
    const std::vector<point> world = shifted(root_, identityPlace(), root_, identityPlace(), mode);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(world.size(), pts.size());
    const Place pa = randomPlace(rng), pb = randomPlace(rng);
    const std::vector<point> got = shifted(frame(root_, pa), pa, frame(root_, pb), pb, mode);
    ASSERT_EQ(got.size(), world.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_PT_NEAR(got[i], world[i], 1e-7);
  }
}

TEST_F(InPlace, FeatureOfADatum) {
  char name[26];
  // The name is a field of 26 characters padded with blanks, with no terminating zero.
  std::memset(name, ' ', 26);
  std::memcpy(name, "PD", 2);
  gentStru* p1 = feature(QFEAT_POINT, root_, nullptr, 0, 1, nullptr, "PD");
  lumpStru* far52 = station("HOME", 52);
  gentStru* p52 = feature(QFEAT_POINT, nullptr, nullptr, 0, 52, far52, "PD");
  XTAG t;
  datumTag(1, "FD", 1, &t);
  datum* fd = nullptr;
  ASSERT_EQ(datumCreate(&t, QFEAT_POINT, name, &fd), 0);
  EXPECT_EQ(feat_Datum(1, fd), p1);
  EXPECT_EQ(feat_Datum(52, fd), p52);
  // No PD feature was made with number 7, so the lookup gives null.
  EXPECT_EQ(feat_Datum(7, fd), nullptr);
  EXPECT_EQ(feat_Datum(1, nullptr), nullptr);
  datumDestroy(fd);
  // A frame datum: null for every set.
  gentStru* f1 = frame(root_, identityPlace(), 1, nullptr, "FR");
  frame(nullptr, identityPlace(), 52, far52, "FR");
  // Replaces just the two letters; the blanks behind them are still in place.
  std::memcpy(name, "FR", 2);
  datumTag(1, "FRD", 1, &t);
  ASSERT_EQ(datumCreate(&t, QFEAT_FRAME, name, &fd), 0);
  ASSERT_NE(f1, nullptr);
  EXPECT_EQ(feat_Datum(1, fd), nullptr);
  EXPECT_EQ(feat_Datum(52, fd), nullptr);
  datumDestroy(fd);
}

}  // namespace
