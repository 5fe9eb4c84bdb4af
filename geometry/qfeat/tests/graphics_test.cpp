// Graphics local frames and sizes from points and from the default sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Qfeat32.h"
#include "placement.h"

namespace {

// Absolute tolerance for computed results. Values that should come through unchanged, such as a
// default or a size already set, are compared exactly instead.
constexpr double kEps = 1e-12;

// A data record of a feature type, sized for the current version and zero-filled.
struct Rec {
  // The size is taken from the version in force at this moment and bytes() asks for it again, so
  // the version must not change during the life of a Rec.
  explicit Rec(uint8_t type) : type(type), p(qfeatBlockAlloc(gentleSize(type))) {}
  ~Rec() { qfeatBlockFree(p); }
  // A copy would hold the same block, and the second destructor would free it again.
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;
  // The accessors go through memcpy because offsets need not be multiples of 8: a point's frame
  // starts at 28, so its translation lies at 28 + 72 = 100.
  double d(uint32_t off) const {
    double v;
    std::memcpy(&v, static_cast<uint8_t*>(p) + off, 8);
    return v;
  }
  void setD(uint32_t off, double v) { std::memcpy(static_cast<uint8_t*>(p) + off, &v, 8); }
  point pt(uint32_t off) const {
    point q;
    std::memcpy(&q, static_cast<uint8_t*>(p) + off, 24);
    return q;
  }
  void setPt(uint32_t off, point q) { std::memcpy(static_cast<uint8_t*>(p) + off, &q, 24); }
  // An xfrm is 96 bytes: nine doubles of rotation, then the translation at byte 72.
  xfrm fr(uint32_t off) const {
    xfrm x;
    std::memcpy(&x, static_cast<uint8_t*>(p) + off, 96);
    return x;
  }
  std::vector<uint8_t> bytes() const {
    auto* b = static_cast<uint8_t*>(p);
    return std::vector<uint8_t>(b, b + gentleSize(type));
  }
  uint8_t type;
  void* p;
};

// Row i of the rotation is the local axis i written in the coordinates of the parent, so row 0 is
// X and row 2 is Z.
point row(const xfrm& x, int i) { return {x.r.m[i][0], x.r.m[i][1], x.r.m[i][2]}; }
double dot(point a, point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Gives a + s * b; with s = -1 it is the difference a - b.
point add(point a, point b, double s = 1.0) { return {a.x + s * b.x, a.y + s * b.y, a.z + s * b.z}; }
point cross(point a, point b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Needs a vector that is not null, as a zero length would divide by zero.
point unit(point a) {
  double n = std::sqrt(dot(a, a));
  return {a.x / n, a.y / n, a.z / n};
}

#define EXPECT_PT(a, b) EXPECT_PT_NEAR(a, b, kEps)

// The frame is orthonormal and right-handed.
void expectRightHanded(const xfrm& x) {
  // Unit rows, X perpendicular to Y and X cross Y equal to Z are enough: the cross product makes Z
  // perpendicular to both, and a left-handed frame would give -Z and fail.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(dot(row(x, i), row(x, i)), 1.0, kEps);
  EXPECT_NEAR(dot(row(x, 0), row(x, 1)), 0.0, kEps);
  EXPECT_PT(cross(row(x, 0), row(x, 1)), row(x, 2));
}

// The version is global state. It is put back after each test because some tests switch to 0 or 1,
// and the record sizes and offsets used here depend on it.
class Graphics : public ::testing::Test {
 protected:
  void SetUp() override { setDataStructureVersion(2); }
  void TearDown() override { setDataStructureVersion(2); }
};

TEST_F(Graphics, DefaultSettersKeepValuesThatAreNotPositive) {
  struct Pair {
    void (*get)(double*);
    void (*set)(double);
    double initial;
  };
  // The initial values hold only if no earlier test leaves a default changed, so a test that sets
  // one must restore it itself; the fixture resets the version alone.
  const Pair pairs[] = {
      {getDefaultConeAngle, setDefaultConeAngle, 0.7853981633974483},
      {getDefaultConeBaseRadius, setDefaultConeBaseRadius, 0.2},
      {getDefaultEllipsoidHeight, setDefaultEllipsoidHeight, 0.2},
      {getDefaultEllipsoidMajorLength, setDefaultEllipsoidMajorLength, 0.2},
      {getDefaultEllipsoidMinorLength, setDefaultEllipsoidMinorLength, 0.2},
      {getDefaultHyperboloidHeight, setDefaultHyperboloidHeight, 0.2},
      {getDefaultHyperboloidTransverseLength, setDefaultHyperboloidTransverseLength, 0.2},
      {getDefaultHyperboloidConjugateLength, setDefaultHyperboloidConjugateLength, 0.2},
      {getDefaultLineLength, setDefaultLineLength, 0.2},
      {getDefaultParaboloidHeight, setDefaultParaboloidHeight, 0.2},
      {getDefaultParaboloidFocalLength, setDefaultParaboloidFocalLength, 0.2},
      {getDefaultPlaneLength, setDefaultPlaneLength, 0.2},
      {getDefaultPlaneWidth, setDefaultPlaneWidth, 0.2},
      {getDefaultTubeLength, setDefaultTubeLength, 0.2},
  };
  for (const Pair& p : pairs) {
    // Starts at a value no default has, so a getter that writes nothing is noticed.
    double v = -1;
    p.get(&v);
    EXPECT_EQ(v, p.initial);
    // NaN needs its own case: it compares false with every number, so a setter that rejects only v
    // <= 0 would store it.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
      p.set(bad);
      p.get(&v);
      EXPECT_EQ(v, p.initial);
    }
    p.set(0.75);
    p.get(&v);
    EXPECT_EQ(v, 0.75);
    p.set(p.initial);
  }
  // The top radius is checked apart from the table because its initial value is 0, a cone that
  // ends in a point. Storing 0 and ignoring it read the same here; -2 must leave 0 in place.
  double top = -1;
  getDefaultConeTopRadius(&top);
  EXPECT_EQ(top, 0.0);
  setDefaultConeTopRadius(0.0);
  setDefaultConeTopRadius(-2.0);
  getDefaultConeTopRadius(&top);
  EXPECT_EQ(top, 0.0);
}

TEST_F(Graphics, LineWithoutPointsTakesTheDefaultLength) {
  // Differs from the initial 0.2, which shows that the setter's value reaches the record.
  setDefaultLineLength(0.5);
  Rec line(QFEAT_LINE);
  line.setPt(0, {1, 2, 3});
  // The length is 5, so the frame's X axis becomes (0, 0.6, 0.8) while the stored direction stays
  // (0, 3, 4).
  line.setPt(24, {0, 3, 4});  // not a unit vector: the frame uses a normalised copy
  setGraphicsData(QFEAT_LINE, 0, nullptr, line.p);
  EXPECT_EQ(line.d(144), 0.5);
  xfrm f = line.fr(48);
  expectRightHanded(f);
  EXPECT_PT(row(f, 0), (point{0, 0.6, 0.8}));
  EXPECT_PT(f.t, (point{1, 2, 3}));
  EXPECT_PT(line.pt(24), (point{0, 3, 4}));
  // A length already set stays.
  line.setD(144, 1.25);
  setGraphicsData(QFEAT_LINE, 0, nullptr, line.p);
  EXPECT_EQ(line.d(144), 1.25);
  // TearDown does not restore defaults, and the table of initial values expects 0.2.
  setDefaultLineLength(0.2);
}

TEST_F(Graphics, NullAxesBecomeZ) {
  // The records start zero-filled, so each axis is null; all of these types keep it at offset 24.
  for (uint8_t type : {QFEAT_LINE, QFEAT_CIRCLE, QFEAT_CONE, QFEAT_TUBE, QFEAT_PLANE,
                       QFEAT_PARABOLOID, QFEAT_ELLIPSOID, QFEAT_HYPERBOLOID}) {
    Rec r(type);
    setGraphicsData(type, 0, nullptr, r.p);
    SCOPED_TRACE(int(type));
    EXPECT_PT(r.pt(24), (point{0, 0, 1}));
  }
}

TEST_F(Graphics, LineExtentFromPointProjections) {
  Rec line(QFEAT_LINE);
  const point p0{1, 2, 3};
  const point u = unit({1, 1, 0});
  const point across{0, 0, 1};
  line.setPt(0, p0);
  line.setPt(24, u);
  std::vector<point> pts;
  // Each point is also moved by t across the line, which must not count because only the
  // projection on u matters. The projections run from -1 to 3, giving a length of 4 and a frame
  // origin at p0 - u.
  for (double t : {-1.0, 3.0, 2.0}) pts.push_back(add(add(p0, u, t), across, t));
  setGraphicsData(QFEAT_LINE, 3, pts.data(), line.p);
  xfrm f = line.fr(48);
  EXPECT_PT(f.t, add(p0, u, -1.0));
  EXPECT_PT(row(f, 0), u);
  EXPECT_NEAR(line.d(144), 4.0, kEps);
  EXPECT_PT(line.pt(0), p0);  // the line's own point stays
}

TEST_F(Graphics, ConeWithoutPointsTakesDefaults) {
  Rec cone(QFEAT_CONE);
  cone.setPt(0, {1, 1, 1});
  cone.setPt(24, {0, 0, 1});
  cone.setD(48, M_PI / 4);
  setGraphicsData(QFEAT_CONE, 0, nullptr, cone.p);
  EXPECT_EQ(cone.d(160), 0.2);   // base radius
  EXPECT_EQ(cone.d(152), 0.0);   // top radius
  EXPECT_NEAR(cone.d(168), 0.2, kEps);  // (0.2 - 0) / tan(pi/4)
  xfrm f = cone.fr(56);
  expectRightHanded(f);
  EXPECT_PT(row(f, 2), (point{0, 0, -1}));  // Z is the reversed axis
  // The frame's origin is the cone's own point, with or without measured points.
  EXPECT_PT(f.t, (point{1, 1, 1}));
  // A zero angle takes the default angle.
  Rec flat(QFEAT_CONE);
  flat.setPt(24, {1, 0, 0});
  setGraphicsData(QFEAT_CONE, 0, nullptr, flat.p);
  EXPECT_EQ(flat.d(48), 0.7853981633974483);
}

TEST_F(Graphics, ConeExtentFromPoints) {
  Rec cone(QFEAT_CONE);
  const point apex{0, 1, 0};
  const point u{1, 0, 0};
  const double angle = 0.3;
  cone.setPt(0, apex);
  cone.setPt(24, u);
  cone.setD(48, angle);
  std::vector<point> pts;
  // A point at distance t along the axis lies t * tan(angle) away from it, which puts it on the
  // cone. The distances 1.5 to 4.0 give a height of 2.5, and the two ends give the top and base
  // radii.
  for (double t : {1.5, 4.0, 2.5}) pts.push_back(add(apex, {t, t * std::tan(angle), 0}));
  setGraphicsData(QFEAT_CONE, 3, pts.data(), cone.p);
  EXPECT_NEAR(cone.d(168), 2.5, kEps);
  EXPECT_NEAR(cone.d(152), std::tan(angle) * 1.5, kEps);
  EXPECT_NEAR(cone.d(160), std::tan(angle) * 4.0, kEps);
  EXPECT_PT(row(cone.fr(56), 2), (point{-1, 0, 0}));
  EXPECT_PT(cone.fr(56).t, apex);
}

TEST_F(Graphics, TubeExtentMovesItsAxisPoint) {
  Rec tube(QFEAT_TUBE);
  const point p0{0, 0, 1};
  const point u = unit({0, 1, 1});
  tube.setPt(0, p0);
  tube.setPt(24, u);
  tube.setD(48, 0.5);
  std::vector<point> pts;
  const point radial{1, 0, 0};
  // The smallest projection, 2.0, is not the first one, so the result depends on a search over all
  // points. The length is 5.0 - 2.0 = 3.0, and unlike a line's point, the tube's axis point moves
  // to the low end.
  for (double t : {3.0, 2.0, 5.0, 4.0}) pts.push_back(add(add(p0, u, t), radial, 0.5));
  setGraphicsData(QFEAT_TUBE, 4, pts.data(), tube.p);
  EXPECT_PT(tube.pt(0), add(p0, u, 2.0));
  EXPECT_NEAR(tube.d(152), 3.0, kEps);
  xfrm f = tube.fr(56);
  expectRightHanded(f);
  EXPECT_PT(row(f, 2), u);
  EXPECT_PT(f.t, add(p0, u, 2.0));
  EXPECT_EQ(tube.d(48), 0.5);
}

TEST_F(Graphics, TubeWithoutPointsTakesTheDefaultLength) {
  Rec tube(QFEAT_TUBE);
  // Not of unit length: the frame's Z axis must come out normalised.
  tube.setPt(24, {0, 2, 0});
  setGraphicsData(QFEAT_TUBE, 0, nullptr, tube.p);
  EXPECT_EQ(tube.d(152), 0.2);
  EXPECT_PT(row(tube.fr(56), 2), (point{0, 1, 0}));
}

TEST_F(Graphics, PlaneExtentIsTheRectangleOfTheProjections) {
  Rec plane(QFEAT_PLANE);
  // Lies in the plane but far from the points, so the final check shows that it is replaced by the
  // centre of the rectangle.
  plane.setPt(0, {10, 10, 0});
  plane.setPt(24, {0, 0, 1});
  // With the heights dropped, x runs from 0 to 4 and y from -1 to 1: the corner is (0, -1, 0), the
  // sides are 4 and 2, and the centre is (2, 0, 0).
  const point pts[] = {{0, -1, 0.3}, {4, 1, -0.2}, {2, 0, 0}, {1, 0.5, 0}};
  setGraphicsData(QFEAT_PLANE, 4, pts, plane.p);
  xfrm f = plane.fr(48);
  expectRightHanded(f);
  EXPECT_PT(row(f, 0), (point{1, 0, 0}));
  EXPECT_PT(row(f, 1), (point{0, 1, 0}));
  EXPECT_PT(row(f, 2), (point{0, 0, 1}));
  EXPECT_PT(f.t, (point{0, -1, 0}));
  EXPECT_NEAR(plane.d(144), 4.0, kEps);
  EXPECT_NEAR(plane.d(152), 2.0, kEps);
  EXPECT_PT(plane.pt(0), (point{2, 0, 0}));
}

TEST_F(Graphics, PlaneExtentUnderAnyNormal) {
  Rec plane(QFEAT_PLANE);
  // For a tilted normal the test does not prescribe the directions of X and Y in the plane; it
  // checks what must hold for whichever axes were chosen.
  const point n = unit({1, -2, 0.5});
  plane.setPt(0, {0.1, 0.2, 0.3});
  plane.setPt(24, n);
  std::vector<point> pts;
  for (int i = 0; i < 7; ++i) pts.push_back({std::sin(i * 1.3), std::cos(i * 0.7) * 2, 0.1 * i});
  setGraphicsData(QFEAT_PLANE, 7, pts.data(), plane.p);
  xfrm f = plane.fr(48);
  expectRightHanded(f);
  EXPECT_PT(row(f, 2), n);
  const double len = plane.d(144), wid = plane.d(152);
  double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
  // Measures each point from the frame's corner along X and Y. The lowest values must be 0 and the
  // highest the length and width, so the rectangle holds all points with no slack.
  for (const point& p : pts)
    for (int a = 0; a < 2; ++a) {
      double v = dot(add(p, f.t, -1.0), row(f, a));
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
    }
  EXPECT_NEAR(lo[0], 0.0, kEps);
  EXPECT_NEAR(lo[1], 0.0, kEps);
  EXPECT_NEAR(hi[0], len, kEps);
  EXPECT_NEAR(hi[1], wid, kEps);
  EXPECT_PT(plane.pt(0), add(add(f.t, row(f, 0), len / 2), row(f, 1), wid / 2));
}

TEST_F(Graphics, PlaneWithoutPointsIsCentredOnItsPoint) {
  Rec plane(QFEAT_PLANE);
  plane.setPt(0, {1, 2, 3});
  plane.setPt(24, {0, 0, 1});
  // Only the width is set: the length takes the default 0.2 and the width stays 0.6. The corner
  // therefore lies 0.1 and 0.3 back from the plane's point, which does not move.
  plane.setD(152, 0.6);
  setGraphicsData(QFEAT_PLANE, 0, nullptr, plane.p);
  EXPECT_EQ(plane.d(144), 0.2);
  EXPECT_EQ(plane.d(152), 0.6);
  xfrm f = plane.fr(48);
  EXPECT_PT(add(add(f.t, row(f, 0), 0.1), row(f, 1), 0.3), (point{1, 2, 3}));
  EXPECT_PT(plane.pt(0), (point{1, 2, 3}));
}

TEST_F(Graphics, QuadricHeights) {
  const point axisPt{1, 0, 0};
  const point u{0, 1, 0};
  std::vector<point> pts;
  // The shift of 3 along z is perpendicular to the axis and must not affect the heights. The
  // projections run from -0.5 to 2.0, a span of 2.5.
  for (double t : {-0.5, 2.0, 1.0}) pts.push_back(add(add(axisPt, u, t), {0, 0, 3}));
  for (uint8_t type : {QFEAT_ELLIPSOID, QFEAT_HYPERBOLOID}) {
    Rec q(type);
    q.setPt(0, axisPt);
    q.setPt(24, u);
    q.setD(48, 3.0);
    setGraphicsData(type, 3, pts.data(), q.p);
    EXPECT_NEAR(q.d(160), 2.5, kEps);
    EXPECT_PT(row(q.fr(64), 0), u);
    EXPECT_EQ(q.d(48), 3.0);
    EXPECT_EQ(q.d(56), 0.0);  // lengths are not defaulted when points are given
    Rec z(type);
    z.setPt(24, u);
    // One length is set and the other left at zero, so without points only the one at 48 takes its
    // default.
    z.setD(56, 0.7);
    setGraphicsData(type, 0, nullptr, z.p);
    EXPECT_EQ(z.d(160), 0.2);
    EXPECT_EQ(z.d(48), 0.2);
    EXPECT_EQ(z.d(56), 0.7);
  }
  Rec par(QFEAT_PARABOLOID);
  par.setPt(0, axisPt);
  par.setPt(24, u);
  setGraphicsData(QFEAT_PARABOLOID, 3, pts.data(), par.p);
  EXPECT_NEAR(par.d(152), 2.0, kEps);  // the largest projection, not the span
  EXPECT_PT(par.fr(56).t, axisPt);
  Rec par0(QFEAT_PARABOLOID);
  par0.setPt(24, u);
  setGraphicsData(QFEAT_PARABOLOID, 0, nullptr, par0.p);
  EXPECT_EQ(par0.d(152), 0.2);
  EXPECT_EQ(par0.d(48), 0.2);
}

TEST_F(Graphics, TypesWithoutSizesAreLeftAloneOrGetAnIdentityFrame) {
  for (uint8_t type : {QFEAT_SPHERE, QFEAT_VECTOR, QFEAT_FRAME, QFEAT_CURVE_PIECE,
                       QFEAT_STATION}) {
    Rec r(type);
    // A varied pattern makes a stray write visible, which a zero-filled record could hide.
    for (uint32_t i = 0; i < gentleSize(type); ++i) static_cast<uint8_t*>(r.p)[i] = uint8_t(i * 7);
    std::vector<uint8_t> before = r.bytes();
    setGraphicsData(type, 0, nullptr, r.p);
    EXPECT_EQ(r.bytes(), before) << int(type);
  }
  Rec pt(QFEAT_POINT);
  setGraphicsData(QFEAT_POINT, 0, nullptr, pt.p);
  xfrm id;
  xfrmInitialize(&id);
  // A null frame becomes the identity even when no points are given; the frame of a point record
  // starts at byte 28.
  EXPECT_EQ(std::memcmp(&id, static_cast<uint8_t*>(pt.p) + 28, 96), 0);
  // A frame that holds values stays.
  Rec kept(QFEAT_POINT);
  // Sets only the first translation value. The rotation is still all zeros, yet one value other
  // than zero is enough for the frame to count as set.
  kept.setD(28 + 72, 5.0);
  std::vector<uint8_t> before = kept.bytes();
  setGraphicsData(QFEAT_POINT, 0, nullptr, kept.p);
  EXPECT_EQ(kept.bytes(), before);
}

TEST_F(Graphics, FrameOffsetsByType) {
  struct Row {
    uint8_t type;
    uint32_t off;  // 0 = none
  };
  // The same offsets must hold under versions 1 and 2. The types with 0 must return null.
  const Row rows[] = {{8, 56},   {40, 48},  {63, 56},  {66, 48},  {94, 56},  {120, 56},
                      {141, 64}, {142, 64}, {69, 28},  {112, 96}, {113, 64}, {114, 32},
                      {115, 8},  {116, 28}, {117, 24}, {118, 16}, {119, 36}, {121, 32},
                      {122, 24}, {123, 32}, {125, 64}, {14, 0},   {28, 0},   {29, 0},
                      {64, 0},   {85, 0},   {92, 0},   {99, 0},   {124, 0},  {136, 0}};
  for (uint32_t v : {1u, 2u}) {
    setDataStructureVersion(v);
    for (const Row& r : rows) {
      // Zero-filled, so the curve word that would hide the frame is zero as well.
      Rec rec(r.type);
      xfrm* f = aliasGraphicsLocalFrame(r.type, rec.p);
      if (r.off)
        EXPECT_EQ(reinterpret_cast<uint8_t*>(f) - static_cast<uint8_t*>(rec.p), r.off)
            << int(r.type);
      else
        EXPECT_EQ(f, nullptr) << int(r.type);
    }
  }
}

TEST_F(Graphics, CurveBlockWordHidesTheFrame) {
  const struct {
    uint8_t type;
    uint32_t word;
  } curves[] = {{8, 200}, {40, 184}, {113, 192}, {114, 160}, {121, 160}, {122, 152}, {123, 160}};
  // Any frame would be found if the word were zero; setting it to 1 must turn the result into
  // null. The word lies beyond the 96 bytes of the frame, for type 113 at 192 with the frame at
  // 64.
  for (const auto& c : curves) {
    Rec r(c.type);
    uint32_t one = 1;
    std::memcpy(static_cast<uint8_t*>(r.p) + c.word, &one, 4);
    EXPECT_EQ(aliasGraphicsLocalFrame(c.type, r.p), nullptr) << int(c.type);
  }
  // The circle's frame is still written.
  Rec circle(QFEAT_CIRCLE);
  circle.setPt(0, {1, 2, 3});
  circle.setPt(24, {1, 0, 0});
  uint32_t one = 1;
  std::memcpy(static_cast<uint8_t*>(circle.p) + 200, &one, 4);
  setGraphicsData(QFEAT_CIRCLE, 0, nullptr, circle.p);
  // Read by its offset, since aliasGraphicsLocalFrame returns null while the word is set.
  xfrm f = circle.fr(56);
  expectRightHanded(f);
  EXPECT_PT(row(f, 2), (point{1, 0, 0}));
  EXPECT_PT(f.t, (point{1, 2, 3}));
}

TEST_F(Graphics, VersionZeroChangesNothing) {
  setDataStructureVersion(0);
  const uint8_t types[] = {8,  14, 28,  29,  40,  63,  64,  66,  69,  85,  92,  94,  99,  112, 113,
                           114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 136, 141, 142};
  for (uint8_t type : types) {
    // Plain zeroed bytes instead of a Rec, whose size would follow version 0. Null axes and frames
    // are what later versions fill in, so any such write would show.
    std::vector<uint8_t> buf(400, 0);
    std::vector<uint8_t> before = buf;
    point pts[2] = {{1, 2, 3}, {4, 5, 6}};
    // Covers both paths, sizes from points and sizes from defaults.
    setGraphicsData(type, 2, pts, buf.data());
    setGraphicsData(type, 0, nullptr, buf.data());
    EXPECT_EQ(buf, before) << int(type);
    EXPECT_EQ(aliasGraphicsLocalFrame(type, buf.data()), nullptr) << int(type);
  }
}

TEST_F(Graphics, SmallPredicates) {
  xfrm x{};
  EXPECT_EQ(xfrmIsNull(&x), 1);
  // Negative zero equals zero as a number but not in its bytes, so the test for null must compare
  // values.
  x.t.z = -0.0;
  EXPECT_EQ(xfrmIsNull(&x), 1);
  // The square of 1e-300 underflows to zero, so a test based on a squared length would wrongly
  // report null.
  x.r.m[2][1] = 1e-300;
  EXPECT_EQ(xfrmIsNull(&x), 0);
  vector v{0, 0, 0};
  EXPECT_EQ(vectorIsNull(&v), 1);
  v.y = 1e-300;
  EXPECT_EQ(vectorIsNull(&v), 0);
  // Must overwrite all three components, including the tiny y left from the check before.
  uectorSetZ(&v);
  EXPECT_EQ(v.x, 0.0);
  EXPECT_EQ(v.y, 0.0);
  EXPECT_EQ(v.z, 1.0);
}

}  // namespace
