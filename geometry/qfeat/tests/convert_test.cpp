// Conversions between feature kinds: every allowed pair of gentMorf against the closed-form
// target, refused pairs, the edge cases of the codes, and the in-place featInvert and
// uector_Ve (surface and curve pieces turned over with the surface kept in place).
#include <map>
#include <memory>

#include "construct_fixture.h"
#include "win/handles.h"

namespace {

using namespace ctest;

// Fixture for the conversion tests, with readers that pick values out of an entity's data by byte
// offset.
class Convert : public World {
 public:
  // Runs gentMorf and keeps the new entity for tear-down.
  int morf(uint8_t to, const gentStru* src, std::vector<uint8_t> code, gentStru** out) {
    XTAG t;
    gentTag(1, to, 1, nextName().c_str(), 1, &t);
    *out = nullptr;
    // An empty code list is handed over as a null pointer, which lets a test call the conversion
    // with no code at all.
    int rc = gentMorf(&t, src, code.empty() ? nullptr : code.data(), out);
    // Only an entity that was really made is registered; a refused conversion leaves nothing to
    // release.
    if (rc == 0 && *out) gents_.push_back(*out);
    return rc;
  }
  // The offset is in bytes: 0 reads the first three doubles and 24 the next three, which is where
  // lines, planes and tubes keep their direction.
  static vector vec(const gentStru* g, uint32_t at = 0) {
    vector v;
    std::memcpy(&v, bytesOf(g) + at, sizeof v);
    return v;
  }
  static double rdAt(const gentStru* g, uint32_t at) {
    double v;
    std::memcpy(&v, bytesOf(g) + at, sizeof v);
    return v;
  }
  // Sum of the three global counters. Comparing it before and after a call shows whether something
  // was stored, whichever kind it was.
  int32_t stored() const { return qfeat_numFeatures + qfeat_numFrames + qfeat_numStations; }
};

// Thirty kinds. The totals at the end of the pair test depend on this length, so a new entry
// changes them.
const uint8_t kAllTypes[] = {8,   14,  28,  29,  40,  63,  64,  66,  69,  85,
                             92,  94,  99,  112, 113, 114, 115, 116, 117, 118,
                             119, 120, 121, 122, 123, 124, 125, 136, 141, 142};

bool isFrame(uint8_t t) { return t == QFEAT_FRAME || t == QFEAT_STATION; }

TEST_F(Convert, EveryAllowedPairGivesTheClosedFormTarget) {
  std::mt19937 rng(27);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  const Place place = randomPlace(rng);
  gentStru* f = frame(root_, place);
  int allowed = 0, refused = 0;
  for (uint8_t from : kAllTypes) {
    // Random leading doubles (a stored transform for frames); types with sub-blocks stay zero.
    std::vector<double> data(12);
    for (double& x : data) x = u(rng);
    // Random numbers would not form a rotation, so frames and stations get a proper stored
    // transform instead.
    if (isFrame(from)) {
      xfrm s = storedFrame(randomPlace(rng));
      std::memcpy(data.data(), &s, sizeof s);
    }
    const bool plain = from < 112 || from > 125 || from == QFEAT_CONE;  // no sub-blocks
    // Capped at 96 bytes, the size of the twelve doubles in data, so that larger records do not
    // read past its end.
    const size_t bytes = std::min<size_t>(96, gentleSize(from));
    gentStru* src = feature(from, f, plain ? data.data() : nullptr, plain ? bytes : 0);
    // Recognisable values in the common fields, so the checks below can tell that the conversion
    // carried them over to the new entity.
    src->reference = qfeatHandleOf(root_);
    src->bytes35[0] = 7;
    src->condition = {QFEAT_COND_SCALE, 1.5};
    for (uint8_t to : kAllTypes) {
      SCOPED_TRACE(testing::Message() << int(from) << " -> " << int(to));
      // A signed axis number: 1 to 3, made negative about half the time.
      const int8_t axis = static_cast<int8_t>(std::uniform_int_distribution<int>(1, 3)(rng)) *
                          (rng() % 2 ? 1 : -1);
      // Frames and stations take the axis byte ahead of the sign letter; the other sources take
      // the letter alone.
      const std::vector<uint8_t> code =
          isFrame(from) ? std::vector<uint8_t>{static_cast<uint8_t>(axis), 'G'}
                        : std::vector<uint8_t>{'G'};
      const int32_t before = stored();
      gentStru* out = nullptr;
      const int rc = morf(to, src, code, &out);
      // The library's own predicate decides what to expect here. The fixed totals after the loops
      // keep that from being circular if the predicate itself changes.
      if (!validGentMorf(from, to, nullptr)) {
        ++refused;
        EXPECT_EQ(rc, QFEAT_NO_CONVERSION);
        // A refusal must not leave a half-made entity in the store.
        EXPECT_EQ(stored(), before);
        continue;
      }
      ++allowed;
      ASSERT_EQ(rc, 0);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(stored(), before + 1);
      EXPECT_EQ(out->state, src->state);
      EXPECT_EQ(out->bytes35[0], 7);
      EXPECT_EQ(+out->reference, +src->reference);
      EXPECT_EQ(+out->condition.value, 1.5);
      EXPECT_EQ(out->flags, to == QFEAT_VECTOR ? 1 : 0);
      // Results taken from a frame's own origin or axes are expressed in that frame, so the source
      // becomes their parent. Other results stay beside the source, under f.
      const bool bound = isFrame(from) && (to == 40 || to == 66 || to == 99 || to == 69);
      EXPECT_EQ(qfeatBlock(out->parent), bound ? src : f);
      const double* s = data.data();
      const point p0{s[0], s[1], s[2]}, p3{s[3], s[4], s[5]};
      const vector byAxisLine[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
      // A plane is numbered by a different rule than a line: axis 1 gives normal z, 2 gives x and
      // 3 gives y. For axis -2 the line runs along (0, -1, 0) and the plane's normal is (-1, 0,
      // 0).
      const vector byAxisPlane[3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
      const double sign = axis < 0 ? -1.0 : 1.0;
      auto axisOf = [&](const vector (&t)[3]) {
        vector v = t[std::abs(axis) - 1];
        return vector{sign * v.x, sign * v.y, sign * v.z};
      };
      // A tolerance of 0 marks values that must be copied bit for bit or be exact; 1e-15 leaves
      // room for rounding.
      switch (to) {
        case QFEAT_LINE: case QFEAT_PLANE:
          if (isFrame(from)) {
            EXPECT_PT_NEAR(vec(out), (point{0, 0, 0}), 0);
            EXPECT_PT_NEAR(vec(out, 24), axisOf(to == 40 ? byAxisLine : byAxisPlane), 0);
          } else {
            EXPECT_PT_NEAR(vec(out), p0, 0);
            EXPECT_PT_NEAR(vec(out, 24), p3, 0);
          }
          break;
        case QFEAT_POINT:
          if (isFrame(from)) EXPECT_PT_NEAR(vec(out), (point{0, 0, 0}), 0);
          else if (from == 29 || from == 64) EXPECT_PT_NEAR(vec(out), (point{s[9], s[10], s[11]}), 0);
          else EXPECT_PT_NEAR(vec(out), p0, 0);
          break;
        case QFEAT_VECTOR:
          if (isFrame(from)) EXPECT_PT_NEAR(vec(out), axisOf(byAxisLine), 0);
          else if (from == QFEAT_VECTOR) EXPECT_PT_NEAR(vec(out), p0, 0);
          else if (from == 64) EXPECT_PT_NEAR(vec(out), (point{s[6], s[7], s[8]}), 1e-15);
          else if (from == 29) EXPECT_PT_NEAR(vec(out), p0, 1e-15);
          else EXPECT_PT_NEAR(vec(out), p3, 0);
          break;
        case QFEAT_CIRCLE: case QFEAT_TUBE:
          EXPECT_PT_NEAR(vec(out), p0, 0);
          EXPECT_PT_NEAR(vec(out, 24), p3, 0);
          EXPECT_EQ(rdAt(out, 48), s[6]);
          break;
        case QFEAT_FRAME:
          EXPECT_EQ(std::memcmp(bytesOf(out), s, 96), 0);
          break;
        default:  // clones of the same type
          EXPECT_EQ(std::memcmp(bytesOf(out), bytesOf(src), gentDataSize(src)), 0);
      }
    }
  }
  EXPECT_EQ(allowed, 62);  // the allowed pairs of the conversion table
  // All 900 ordered pairs are visited, which leaves 838 refusals.
  EXPECT_EQ(refused, 30 * 30 - 62);
}

TEST_F(Convert, EdgeCases) {
  // Tube to line: along the axis, reversed with '3'; the line has the default length.
  const tube tb{{1, 2, 3}, {0, 0.6, 0.8}, 0.5};
  gentStru* t = shape(QFEAT_TUBE, tb);
  gentStru* ln = nullptr;
  ASSERT_EQ(morf(QFEAT_LINE, t, {'G'}, &ln), 0);
  EXPECT_PT_NEAR(vec(ln, 24), (point{0, 0.6, 0.8}), 0);
  // The line's point may lie elsewhere along the axis, so only its distance from the axis is
  // checked. The axis has no x part, which is why off.x is used as it is.
  const point on = vec(ln);
  const vector off = sub3(on, tb.p);
  EXPECT_NEAR(norm3({off.x, off.y - 0.6 * dot3(off, tb.axis), off.z - 0.8 * dot3(off, tb.axis)}),
              0.0, 1e-12);
  double length = 0;
  getDefaultLineLength(&length);
  EXPECT_EQ(rdAt(ln, 144), length);
  ASSERT_EQ(morf(QFEAT_LINE, t, {'3'}, &ln), 0);
  EXPECT_PT_NEAR(vec(ln, 24), (point{0, -0.6, -0.8}), 0);

  // Frame to plane: the frame's YZ plane with the frame as parent.
  gentStru* f = frame(root_, identityPlace());
  // The sign of the axis and the letter '3' each flip the normal, so using both restores it: {-2,
  // '3'} gives +1 again.
  struct { int8_t axis; uint8_t sign; double nx; } planes[] = {
      {2, 'G', 1}, {-2, 'G', -1}, {2, '3', -1}, {-2, '3', 1}};
  for (const auto& c : planes) {
    gentStru* pl = nullptr;
    ASSERT_EQ(morf(QFEAT_PLANE, f, {static_cast<uint8_t>(c.axis), c.sign}, &pl), 0);
    EXPECT_PT_NEAR(vec(pl, 24), (point{c.nx, 0, 0}), 0);
    EXPECT_EQ(qfeatBlock(pl->parent), f);
  }
  // Cone: to a plane refused and nothing made, to a line allowed.
  const cone cn{{{0, 0, 0}, {0, 0, 1}}, 0.3};
  gentStru* c = shape(QFEAT_CONE, cn);
  const int32_t before = stored();
  gentStru* out = nullptr;
  EXPECT_EQ(morf(QFEAT_PLANE, c, {'G'}, &out), QFEAT_NO_CONVERSION);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(morf(QFEAT_LINE, c, {'G'}, &out), 0);

  // The point of a station is its origin, in the station.
  xfrm s = storedFrame(identityPlace());
  gentStru* st = feature(QFEAT_STATION, root_, &s, sizeof s);
  // No code is passed. The origin does not depend on an axis or a sign, so none is needed.
  ASSERT_EQ(morf(QFEAT_POINT, st, {}, &out), 0);
  EXPECT_PT_NEAR(vec(out), (point{0, 0, 0}), 0);
  EXPECT_EQ(qfeatBlock(out->parent), st);

  // uector_Ve.
  gentStru* v = vectorF({3, 0, 4});
  EXPECT_EQ(uector_Ve(v), 0);
  // The length of (3, 0, 4) is 5, which gives (0.6, 0, 0.8). The zero vector below has no
  // direction and must be reported as a failure.
  EXPECT_PT_NEAR(vec(v), (point{0.6, 0, 0.8}), 1e-15);
  gentStru* zero = vectorF({0, 0, 0});
  EXPECT_EQ(uector_Ve(zero), QFEAT_KERNEL_FAILED);

  // featInvert of a plane: normal negated, point and graphics part as they were.
  gentStru* pl = shape(QFEAT_PLANE, plane{{1, 2, 3}, {0, 0, 1}});
  // Fills the graphics part before the snapshot is taken, so the comparison behind the normal
  // covers the data a finished plane carries.
  setGraphicsData(QFEAT_PLANE, 0, nullptr, qfeatBlock(pl->data));
  std::vector<uint8_t> was(bytesOf(pl), bytesOf(pl) + gentDataSize(pl));
  EXPECT_EQ(featInvert(pl), 0);
  EXPECT_PT_NEAR(vec(pl, 24), (point{0, 0, -1}), 0);
  // Bytes 0 to 23 hold the point and 24 to 47 the normal. The two comparisons cover everything
  // except the normal.
  EXPECT_EQ(std::memcmp(was.data(), bytesOf(pl), 24), 0);
  EXPECT_EQ(std::memcmp(was.data() + 48, bytesOf(pl) + 48, was.size() - 48), 0);
}

TEST_F(Convert, CodesAndNullArguments) {
  gentStru* p = pointF({1, 2, 3});
  gentStru* out = nullptr;
  XTAG t, bad;
  gentTag(1, QFEAT_LINE, 1, "LN", 1, &t);
  gentTag(1, QFEAT_LINE, 1, "LN", 1, &bad);
  bad.id = 100;
  const uint8_t g[] = {'G'};
  EXPECT_EQ(gentMorf(&bad, p, g, &out), QFEAT_BAD_RESULT_TAG);
  EXPECT_EQ(gentMorf(&t, nullptr, g, &out), QFEAT_BAD_ENTITY);
  EXPECT_EQ(gentMorf(&t, p, g, nullptr), QFEAT_BAD_ENTITY);
  gentStru* ln = shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}});
  EXPECT_EQ(gentMorf(&t, ln, nullptr, &out), QFEAT_BAD_ARGUMENT);  // the sign is read
  EXPECT_EQ(gentMorf(&t, p, g, &out), QFEAT_NO_CONVERSION);        // a point has no axis
  const uint8_t x[] = {'X'};
  EXPECT_EQ(gentMorf(&t, ln, x, &out), QFEAT_NO_CONVERSION);
  // The line stays in this state for the rest of the test; the later checks that expect
  // QFEAT_INCOMPLETE depend on it.
  ln->state = 3;
  EXPECT_EQ(gentMorf(&t, ln, g, &out), QFEAT_INCOMPLETE);
  // Per-type conversions: the tag's type, the source, the state.
  gentTag(1, QFEAT_PLANE, 1, "PL", 1, &t);
  // The tag now names a plane and the line is incomplete as well, so this also fixes the order:
  // the tag's type is checked before the source's state.
  EXPECT_EQ(line_Fe(&t, ln, &out), QFEAT_WRONG_TYPE);
  EXPECT_EQ(plane_Fe(&t, nullptr, &out), QFEAT_BAD_ENTITY);
  EXPECT_EQ(plane_Fe(&t, ln, &out), QFEAT_INCOMPLETE);  // state before kind
  EXPECT_EQ(plane_Fe(&t, p, &out), QFEAT_NO_CONVERSION);
  EXPECT_EQ(plane_Fr(&t, p, 1, &out), QFEAT_BAD_ENTITY);
  EXPECT_EQ(featInvert(nullptr), QFEAT_BAD_ENTITY);
  EXPECT_EQ(featInvert(p), QFEAT_NO_CONVERSION);
  EXPECT_EQ(featInvert(ln), QFEAT_INCOMPLETE);
  EXPECT_EQ(uector_Ve(p), QFEAT_WRONG_TYPE);
}

// A surface piece over a tilted, curved height field; the tilt in local y is what a plain
// negation of every spline coefficient would get wrong.
TEST_F(Convert, SurfacePieceTurnedOverKeepsItsSurface) {
  std::mt19937 rng(64);
  const Place pl = randomPlace(rng);
  xfrm frame;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) frame.r.m[i][j] = pl.r[i][j];
  frame.t = {pl.t[0], pl.t[1], pl.t[2]};
  std::vector<point> pts;
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) {
      const double x = 0.2 * i, y = 0.2 * j;
      // The height is written in the local coordinates of pl and then carried to the parent, so
      // the fit works on a tilted frame. The mixed term x * y makes the surface asymmetric in y.
      pts.push_back(toParent(pl, {x, y, 0.3 * y + 0.1 * x + 0.2 * x * x - 0.1 * x * y}));
    }
  auto pt = std::make_unique<patch>();
  ASSERT_EQ(patchCreate2(&frame, 0.5, static_cast<int>(pts.size()), pts.data(), pt.get()), 0);
  gentStru* g = feature(QFEAT_SURFACE_PIECE, root_, pt.get(), sizeof(patch));
  ASSERT_EQ(featInvert(g), 0);
  const patch* turned = reinterpret_cast<const patch*>(bytesOf(g));
  for (double u : {-0.3, 0.0, 0.25})
    for (double v : {-0.2, 0.1, 0.3}) {
      // Turning the piece over mirrors its second parameter: the point once at (0.25, 0.3) is now
      // at (0.25, -0.3). Reversing one parameter flips the normal without moving the surface,
      // hence the product of -1 below.
      const double a[2] = {u, v}, b[2] = {u, -v};
      point before, after;
      patchSolve(pt.get(), a, &before);
      patchSolve(turned, b, &after);
      EXPECT_PT_NEAR(after, before, 1e-12);
      uector n0, n1;
      patchNormalFromPrm(pt.get(), a, &n0);
      patchNormalFromPrm(turned, b, &n1);
      EXPECT_NEAR(dot3(n0, n1), -1.0, 1e-12);
    }
}

TEST_F(Convert, CurvePieceReversedRunsTheOtherWay) {
  std::vector<point> pts;
  for (int i = 0; i < 7; ++i) pts.push_back({0.1 * i, 0.05 * i * i, 0.02 * i});
  auto fr = std::make_unique<frag>();
  ASSERT_EQ(fragCreate(static_cast<int>(pts.size()), pts.data(), fr.get()), 0);
  gentStru* g = feature(QFEAT_CURVE_PIECE, root_, fr.get(), sizeof(frag));
  ASSERT_EQ(featInvert(g), 0);
  const frag* rev = reinterpret_cast<const frag*>(bytesOf(g));
  // The reversed piece must start at the old last point, (0.6, 1.8, 0.12), and knot i must fall on
  // the original point 6 - i.
  EXPECT_PT_NEAR(rev->frame.t, pts.back(), 1e-12);
  point a;
  for (int i = 0; i < 7; ++i) {
    fragKnot(i, rev, &a);
    EXPECT_PT_NEAR(a, pts[6 - i], 1e-12);
  }
  fragSolve(rev, 0.0, &a);
  EXPECT_PT_NEAR(a, pts.back(), 1e-12);
  // A piece that cannot be rebuilt (one point) gives 108 and stays as it was.
  auto one = std::make_unique<frag>();
  *one = *fr;
  // Only the count is changed; the remaining data is that of the valid piece, so the failure comes
  // from having too few points.
  one->count = 1;
  gentStru* h = feature(QFEAT_CURVE_PIECE, root_, one.get(), sizeof(frag));
  std::vector<uint8_t> was(bytesOf(h), bytesOf(h) + sizeof(frag));
  EXPECT_EQ(featInvert(h), QFEAT_KERNEL_FAILED);
  // The whole record is compared, because the inversion works in place and a failure halfway must
  // not leave it partly rewritten.
  EXPECT_EQ(std::memcmp(was.data(), bytesOf(h), was.size()), 0);
}

}  // namespace
