// Coordinate systems: triplets, feature-type layouts and whole entities between the internal
// form and the user's units and coordinate system. Closed forms and round trips are the oracle.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "Qstore32.h"

namespace {

constexpr double kPi = std::numbers::pi;
// Radians in one degree: multiplying turns degrees into radians, dividing turns radians into
// degrees, and both uses appear below.
constexpr double kDeg = kPi / 180.0;
constexpr uint32_t kMillimeters = 17, kMeters = 13, kMicrons = 14, kFeet = 8, kDegrees = 6,
                   kRadians = 23, kGons = 26, kArcseconds = 1;

// Distance and angle codes go through the same setter, so the code itself selects which unit
// changes. The defaults come first so that whatever the two calls leave alone still has a defined
// value.
usystStru units(uint32_t distance, uint32_t angle) {
  usystStru u;
  usystSetDefault(&u);
  usystSetUnits(distance, &u);
  usystSetUnits(angle, &u);
  return u;
}
// The return code is dropped and nothing is checked here, which lets the tests build the invalid
// system 3 as well as the valid 0 to 2.
csystStru system(uint32_t s) {
  csystStru c;
  csystSet(s, QSTORE_CSYST_MARKER, &c);
  return c;
}

// Length of a triplet, used to scale the round-trip tolerance.
double norm(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

TEST(Csyst, SetAndValidate) {
  // Both fields start at a wrong value, so the default has to write each of them for the next
  // checks to hold.
  csystStru c{7, 7};
  EXPECT_EQ(csystSetDefault(&c), 0);
  EXPECT_EQ(c.system, 0u);
  EXPECT_EQ(c.marker, 106u);
  EXPECT_EQ(validCsyst(&c), 1);
  EXPECT_EQ(csystSet(2, 106, &c), 0);
  EXPECT_EQ(validCsyst(&c), 1);
  EXPECT_EQ(csystSet(3, 106, &c), 0);  // stored unchecked
  EXPECT_EQ(c.system, 3u);
  EXPECT_EQ(validCsyst(&c), 0);
  // A system in range does not make up for a wrong marker: validity needs both.
  csystSet(1, 105, &c);
  EXPECT_EQ(validCsyst(&c), 0);
  EXPECT_EQ(validCsyst(nullptr), 0);
}

TEST(Triplet, ToTheUsersFormAndBack) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coord(-20.0, 20.0);
  const uint32_t distances[] = {kMeters, kMillimeters, kFeet, kMicrons};
  const uint32_t angles[] = {kRadians, kDegrees, kGons, kArcseconds};
  for (uint32_t s = 0; s < 3; ++s) {
    // One index picks both units, so four distance and angle pairs are tried in each system, not
    // all sixteen combinations.
    for (int k = 0; k < 4; ++k) {
      const usystStru u = units(distances[k], angles[k]);
      const csystStru c = system(s);
      for (int n = 0; n < 50; ++n) {
        const double p[3] = {coord(rng), coord(rng), coord(rng)};
        double v[3] = {p[0], p[1], p[2]};
        // Direction 0 goes from the internal form to the user's, direction 1 comes back, both in
        // place on v. The original stays in p for the comparison.
        ASSERT_EQ(tripletForm(0, 69, &u, &c, v), 0);
        ASSERT_EQ(tripletForm(1, 69, &u, &c, v), 0);
        // The tolerance follows the length of the whole point, not the single coordinate. In the
        // curved systems a rounding error in range or angle spreads over all the coordinates, so
        // one that lies near zero cannot be held to its own size.
        for (int i = 0; i < 3; ++i)
          EXPECT_NEAR(v[i], p[i], 1e-12 * norm(p)) << "system " << s << " units " << k;
      }
    }
  }
}

TEST(Triplet, ClosedForms) {
  const usystStru u = units(kMillimeters, kDegrees);
  // A spherical entry in millimetres and degrees becomes a Cartesian point in metres.
  double v[3] = {2000.0, 30.0, 60.0};
  const csystStru spherical = system(QSTORE_SPHERICAL);
  // 2000 mm is a range of 2 m, the azimuth is 30 degrees and the zenith angle 60, measured from z.
  // So z is 2 cos 60 = 1, and the part in the xy plane is 2 sin 60.
  ASSERT_EQ(tripletForm(1, 69, &u, &spherical, v), 0);
  EXPECT_NEAR(v[0], 2.0 * std::sin(60 * kDeg) * std::cos(30 * kDeg), 1e-15);
  EXPECT_NEAR(v[1], 2.0 * std::sin(60 * kDeg) * std::sin(30 * kDeg), 1e-15);
  EXPECT_NEAR(v[2], 1.0, 1e-15);

  // And a Cartesian point in metres becomes range, azimuth and zenith angle.
  double w[3] = {1.0, -1.0, std::sqrt(2.0)};
  // The range is sqrt(1 + 1 + 2) = 2 m, shown as 2000 mm. The azimuth is atan2(-1, 1) = -45
  // degrees, which shows that angles come out signed and not wrapped to 0 to 360. The zenith angle
  // is acos(sqrt(2) / 2) = 45.
  tripletForm(0, 69, &u, &spherical, w);
  EXPECT_NEAR(w[0], 2000.0, 1e-12);
  EXPECT_NEAR(w[1], -45.0, 1e-12);
  EXPECT_NEAR(w[2], 45.0, 1e-12);

  // Cylindrical: radius, angle, height.
  const csystStru cylindrical = system(QSTORE_CYLINDRICAL);
  // The radius is sqrt(9 + 16) = 5 m. The negative x puts the angle in the second quadrant, about
  // 126.87 degrees, where a plain arctangent of y/x would give -53.13. The height keeps its sign.
  double z[3] = {-3.0, 4.0, -0.25};
  tripletForm(0, 66, &u, &cylindrical, z);
  EXPECT_NEAR(z[0], 5000.0, 1e-12);
  EXPECT_NEAR(z[1], std::atan2(4.0, -3.0) / kDeg, 1e-12);
  EXPECT_NEAR(z[2], -250.0, 1e-12);

  // Cartesian: each value as a distance.
  const csystStru cartesian = system(QSTORE_CARTESIAN);
  double c[3] = {1.5, -0.002, 7.0};
  tripletForm(0, 8, &u, &cartesian, c);
  EXPECT_NEAR(c[0], 1500.0, 1e-12);
  EXPECT_NEAR(c[1], -2.0, 1e-12);
  EXPECT_NEAR(c[2], 7000.0, 1e-12);
}

TEST(Triplet, DirectionsAndOtherCasesStayAsTheyAre) {
  const usystStru u = units(kMillimeters, kDegrees);
  const double p[3] = {0.6, -0.8, 0.0};
  for (uint32_t s = 0; s < 4; ++s) {
    const csystStru c = system(s);
    // Types 28 and 136 begin with frame axes and 99 with a direction, so their first triplet is no
    // position. 69 + 256 equals 69 in its low byte and would be converted if the type were cut
    // down to eight bits.
    for (int type : {96, 99, 14, 28, 136, 0, 255, 69 + 256}) {
      double v[3] = {p[0], p[1], p[2]};
      EXPECT_EQ(tripletForm(0, type, &u, &c, v), 0);
      EXPECT_EQ(tripletForm(1, type, &u, &c, v), 0);
      // A bytewise comparison, because the values must not be touched at all. A conversion there
      // and back could pass a tolerance and still change the last bits.
      EXPECT_EQ(std::memcmp(v, p, sizeof v), 0) << "type " << type << " system " << s;
    }
    // Any other direction, and system 3, change nothing.
    double v[3] = {p[0], p[1], p[2]};
    EXPECT_EQ(tripletForm(2, 69, &u, &c, v), 0);
    EXPECT_EQ(std::memcmp(v, p, sizeof v), 0);
  }
  // The loop above meets system 3 with non-position types or with direction 2. Here type and
  // direction both ask for a conversion, so the system alone stops it.
  const csystStru bad = system(3);
  double v[3] = {p[0], p[1], p[2]};
  tripletForm(0, 69, &u, &bad, v);
  EXPECT_EQ(std::memcmp(v, p, sizeof v), 0);
}

// What each double of a type's data is, written out independently of the library's table.
enum Kind { P, D, L, A, F };  // position, direction, length, angle, frame axis
// Gives one kind per double, in storage order. The list may be shorter than the buffer; doubles
// past its end are expected to stay unchanged.
struct TypeLayout {
  uint8_t type;
  std::vector<Kind> kinds;
};
const TypeLayout kTypes[] = {
    {8, {P, P, P, D, D, D, L}},
    {63, {P, P, P, D, D, D, L}},
    {94, {P, P, P, D, D, D, L}},
    {28, {F, F, F, F, F, F, F, F, F, P, P, P}},
    {64, {F, F, F, F, F, F, F, F, F, P, P, P}},
    {136, {F, F, F, F, F, F, F, F, F, P, P, P}},
    {40, {P, P, P, D, D, D}},
    {66, {P, P, P, D, D, D}},
    {69, {P, P, P}},
    {85, {P, P, P, L}},
    {99, {D, D, D}},
    {120, {P, P, P, D, D, D, A}},
    {141, {P, P, P, D, D, D, L, L}},
    {142, {P, P, P, D, D, D, L, L}},
};

// Cartesian is used because each position coordinate is then a plain distance, so every double can
// be predicted from its own kind without looking at its neighbours.
TEST(CoordForm, EveryLayoutInMillimetresAndDegrees) {
  const usystStru u = units(kMillimeters, kDegrees);
  const csystStru c = system(QSTORE_CARTESIAN);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  for (const TypeLayout& t : kTypes) {
    // Sixteen doubles are more than the longest layout, which has twelve, so a write past the end
    // of any layout shows up as a changed value.
    std::vector<double> in(16), out;
    for (double& d : in) d = value(rng);
    out = in;
    ASSERT_EQ(coordForm(0, t.type, &u, &c, out.data()), 0);
    for (size_t i = 0; i < in.size(); ++i) {
      const Kind k = i < t.kinds.size() ? t.kinds[i] : D;  // beyond the layout: untouched
      // From metres and radians to millimetres and degrees: 0.5 as a position or length becomes
      // 500, 0.5 as an angle becomes about 28.65, and directions and frame axes stay 0.5.
      const double expected = k == P || k == L ? in[i] * 1000.0 : k == A ? in[i] / kDeg : in[i];
      EXPECT_NEAR(out[i], expected, 1e-12 * std::fabs(expected)) << int(t.type) << " at " << i;
    }
    ASSERT_EQ(coordForm(1, t.type, &u, &c, out.data()), 0);
    for (size_t i = 0; i < in.size(); ++i)
      EXPECT_NEAR(out[i], in[i], 1e-14) << int(t.type) << " back at " << i;
  }
}

TEST(CoordForm, PositionsFollowTheCoordinateSystem) {
  const usystStru u = units(kMillimeters, kDegrees);
  const csystStru c = system(QSTORE_SPHERICAL);
  // A cone: apex, axis, half angle.
  double cone[7] = {0.0, 3.0, 4.0, 0.0, 0.6, 0.8, 0.25};
  // The apex (0, 3, 4) has range 5 m, azimuth atan2(3, 0) = 90 degrees and zenith angle acos(4 /
  // 5), about 36.87. The axis stays in Cartesian components even in a spherical system, hence the
  // exact comparisons on it. The half angle changes its unit alone.
  ASSERT_EQ(coordForm(0, 120, &u, &c, cone), 0);
  EXPECT_NEAR(cone[0], 5000.0, 1e-9);
  EXPECT_NEAR(cone[1], 90.0, 1e-12);
  EXPECT_NEAR(cone[2], std::acos(0.8) / kDeg, 1e-12);
  EXPECT_EQ(cone[3], 0.0);
  EXPECT_EQ(cone[4], 0.6);
  EXPECT_EQ(cone[5], 0.8);
  EXPECT_NEAR(cone[6], 0.25 / kDeg, 1e-12);
}

TEST(CoordForm, TypesWithoutALayoutStayAsTheyAre) {
  const usystStru u = units(kMillimeters, kDegrees);
  const csystStru c = system(QSTORE_CARTESIAN);
  // A type with no layout is not an error: the call returns 0 and leaves the data alone.
  for (uint8_t type : {14, 29, 92, 96, 112, 125, 0}) {
    double d[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<double> before(d, d + 12);
    EXPECT_EQ(coordForm(0, type, &u, &c, d), 0);
    EXPECT_EQ(std::vector<double>(d, d + 12), before) << int(type);
  }
}

// ---- entities ------------------------------------------------------------------------------

constexpr condStru kCurrent{QFEAT_COND_CURRENT, DBL_MAX};

// Builds small trees of entities on stations. The fixture owns everything its helpers create, so
// tests must not destroy the pointers they get back.
class Entities : public ::testing::Test {
 protected:
  // The setter returns the version it replaces. It is kept so that TearDown can put it back and
  // later tests in the same process do not inherit version 2.
  void SetUp() override { version_ = setDataStructureVersion(2); }
  void TearDown() override {
    // A parent has to exist before its child is made, so going backwards destroys children before
    // parents. Stations go last because the entities were created on them.
    for (auto it = gents_.rbegin(); it != gents_.rend(); ++it) gentDestroy(*it);
    for (lumpStru* l : lumps_) lumpDestroy(l);
    setDataStructureVersion(version_);
  }
  lumpStru* station(const char* name, uint8_t set, double scale) {
    XTAG t;
    lumpTag(1, set, name, 1, &t);
    lumpStru* l = nullptr;
    EXPECT_EQ(lumpCreate(&t, &l), 0);
    lumpSetInitScale(1.0, l);
    // The positions block holds handles rather than the positions themselves, so a second
    // qfeatBlock call is needed to reach the first position. Its scale is what sets two stations
    // apart in the rescaling test.
    auto* positions = static_cast<uint32_t*>(qfeatBlock(l->positions));
    static_cast<lumpPosition*>(qfeatBlock(positions[0]))->scale = scale;
    lumps_.push_back(l);
    return l;
  }
  gentStru* make(uint8_t type, const char* name, gentStru* parent, lumpStru* st, uint8_t set) {
    XTAG t;
    gentTag(1, type, set, name, 1, &t);
    gentStru* g = nullptr;
    EXPECT_EQ(gentCreate(&t, 0, parent, st, 1, &g), 0);
    // State 4 passes the completeness check in gentleForm, whereas state 3 is refused with
    // QFEAT_INCOMPLETE, as the Checks test shows. The caller still has to fill the data block.
    g->state = 4;
    gents_.push_back(g);
    return g;
  }
  // A frame without a parent, the top of a tree. Its data block receives a whole xfrm.
  gentStru* root(const char* name, lumpStru* st, uint8_t set) {
    gentStru* f = make(QFEAT_FRAME, name, nullptr, st, set);
    xfrm x;
    xfrmInitialize(&x);
    std::memcpy(qfeatBlock(f->data), &x, sizeof x);
    return f;
  }
  // The point goes in as stored data, in internal units and without any conversion.
  gentStru* pointIn(const char* name, gentStru* parent, point p, lumpStru* st, uint8_t set) {
    gentStru* g = make(QFEAT_POINT, name, parent, st, set);
    std::memcpy(qfeatBlock(g->data), &p, sizeof p);
    return g;
  }
  std::vector<gentStru*> gents_;
  std::vector<lumpStru*> lumps_;
  uint32_t version_ = 2;
};

TEST_F(Entities, FrameInDirectionOneIsInvertedWithItsOriginInMetres) {
  lumpStru* s = station("HOME", 1, 1.0);
  gentStru* top = root("TOP", s, 1);
  gentStru* f = make(QFEAT_FRAME, "WORK", top, s, 1);
  const usystStru u = units(kMillimeters, kDegrees);
  const csystStru c = system(QSTORE_CARTESIAN);

  const double prm[6] = {0, 0, 0, 0.3, -0.2, 1.1};
  xfrm user;
  xfrmFromParameters(prm, &user);
  // Only the origin is replaced, so the rotation built from prm stays. It carries units, while the
  // rotation does not.
  user.t = point{1200.0, -300.0, 45.0};  // millimetres
  // The conversion works in place, so user is kept to compare against.
  xfrm data = user;
  ASSERT_EQ(gentleForm(1, QFEAT_FRAME, &u, &c, f, top, nullptr, kCurrent, &data), 0);

  // The result composed with the entered transform (origin in metres) is the identity.
  xfrm metres = user;
  metres.t = point{1.2, -0.3, 0.045};
  xfrm product;
  // A true inverse gives the identity when multiplied from either side. The translation cancels
  // only if the origin was turned into metres before the inversion or scaled equally after it; an
  // origin left in millimetres would miss by a factor of 1000.
  xfrmMultiply(&data, &metres, &product);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(product.r.m[i][j], i == j ? 1.0 : 0.0, 1e-15);
  EXPECT_NEAR(product.t.x, 0.0, 1e-15);
  EXPECT_NEAR(product.t.y, 0.0, 1e-15);
  EXPECT_NEAR(product.t.z, 0.0, 1e-15);
  // The rotation is the transpose of the entered one.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(data.r.m[i][j], user.r.m[j][i], 1e-15);
}

TEST_F(Entities, DirectionZeroReadsTheEntityInTheFrame) {
  lumpStru* s = station("HOME", 1, 1.0);
  gentStru* top = root("TOP", s, 1);
  gentStru* work = make(QFEAT_FRAME, "WORK", top, s, 1);
  const double prm[6] = {0.5, -1.0, 2.0, 0.1, 0.2, -0.3};
  xfrm x;
  xfrmFromParameters(prm, &x);
  std::memcpy(qfeatBlock(work->data), &x, sizeof x);
  gentStru* p = pointIn("P", top, {1.0, 2.0, 3.0}, s, 1);

  std::vector<uint8_t> plain(gentDataSize(p)), out(gentDataSize(p));
  // gentCoord gives the point as seen from WORK in internal units. It serves as the reference, so
  // the test isolates what gentleForm adds to it, which is the change of units.
  ASSERT_EQ(gentCoord(QFEAT_POINT, p, work, nullptr, kCurrent, plain.data()), 0);
  const usystStru u = units(kMillimeters, kDegrees);
  const csystStru c = system(QSTORE_CARTESIAN);
  ASSERT_EQ(gentleForm(0, QFEAT_POINT, &u, &c, p, work, nullptr, kCurrent, out.data()), 0);
  double a[3], b[3];
  std::memcpy(a, plain.data(), sizeof a);
  std::memcpy(b, out.data(), sizeof b);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], a[i] * 1000.0, 1e-9);
  // And back in through direction 1.
  ASSERT_EQ(gentleForm(1, QFEAT_POINT, &u, &c, p, work, nullptr, kCurrent, out.data()), 0);
  std::memcpy(b, out.data(), sizeof b);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], a[i], 1e-15);
}

TEST_F(Entities, AnotherCoordinateSetIsRescaledByTheStationScale) {
  // Set 52 measured at twice the scale of the active set 1.
  ASSERT_EQ(qfeat_sets[qfeat_activeSet], 1);
  // Both stations are called SCAN and differ in set and scale. That shared name pairs set 52 with
  // the active set; the LONE case at the end has no such partner.
  lumpStru* s1 = station("SCAN", 1, 1.0);
  lumpStru* s52 = station("SCAN", 52, 2.0);
  root("R1", s1, 1);
  gentStru* r52 = root("R52", s52, 52);
  const point q{0.5, -1.5, 2.0};
  gentStru* g = pointIn("P52", r52, q, s52, 52);
  const usystStru u = units(kMillimeters, kDegrees);

  // Out to the user: held at scale 2, shown at the active set's scale 1.
  auto read = [&](condStru c) {
    std::vector<uint8_t> d(gentDataSize(g));
    EXPECT_EQ(gentCoord(QFEAT_POINT, g, r52, nullptr, c, d.data()), 0);
    point p;
    std::memcpy(&p, d.data(), sizeof p);
    return p;
  };
  const point plain = read(kCurrent);
  const csystStru cart = system(QSTORE_CARTESIAN);
  std::vector<uint8_t> out(gentDataSize(g));
  ASSERT_EQ(gentleForm(0, QFEAT_POINT, &u, &cart, g, r52, nullptr, kCurrent, out.data()), 0);
  double v[3];
  std::memcpy(v, out.data(), sizeof v);
  // The factor 500 is 1000 mm per metre times the scale ratio 1 / 2, so a plain 0.5 is shown as
  // 250.
  EXPECT_NEAR(v[0], plain.x * 500.0, 1e-12);
  EXPECT_NEAR(v[1], plain.y * 500.0, 1e-12);
  EXPECT_NEAR(v[2], plain.z * 500.0, 1e-12);

  // An absolute condition takes no scale between the sets.
  const condStru absolute{QFEAT_COND_SCALE, 1.0};
  // Compared with a reading under the same condition, the factor is the full 1000, with no halving
  // for the sets.
  ASSERT_EQ(gentleForm(0, QFEAT_POINT, &u, &cart, g, r52, nullptr, absolute, out.data()), 0);
  std::memcpy(v, out.data(), sizeof v);
  EXPECT_NEAR(v[0], read(absolute).x * 1000.0, 1e-12);

  // In from the user: entered at the active set's scale, held at set 52's.
  const double entered[3] = {plain.x * 500.0, plain.y * 500.0, plain.z * 500.0};
  std::memcpy(out.data(), entered, sizeof entered);
  ASSERT_EQ(gentleForm(1, QFEAT_POINT, &u, &cart, g, r52, nullptr, kCurrent, out.data()), 0);
  std::memcpy(v, out.data(), sizeof v);
  EXPECT_NEAR(v[0], plain.x, 1e-15);
  EXPECT_NEAR(v[1], plain.y, 1e-15);
  EXPECT_NEAR(v[2], plain.z, 1e-15);

  // A spherical entry: the range is rescaled, the angles are not.
  const csystStru sph = system(QSTORE_SPHERICAL);
  const double r = std::sqrt(plain.x * plain.x + plain.y * plain.y + plain.z * plain.z);
  // Just the range carries the factor 500. A scale applied to all three values would double the
  // angles and move the point off its ray.
  const double spherical[3] = {500.0 * r, std::atan2(plain.y, plain.x) / kDeg,
                               std::acos(plain.z / r) / kDeg};
  std::memcpy(out.data(), spherical, sizeof spherical);
  ASSERT_EQ(gentleForm(1, QFEAT_POINT, &u, &sph, g, r52, nullptr, kCurrent, out.data()), 0);
  std::memcpy(v, out.data(), sizeof v);
  EXPECT_NEAR(v[0], plain.x, 1e-14);
  EXPECT_NEAR(v[1], plain.y, 1e-14);
  EXPECT_NEAR(v[2], plain.z, 1e-14);

  // Without a station in the active set there is no scale: its code, the data still converted.
  lumpStru* lone = station("LONE", 52, 3.0);
  // The frame r52 sits on SCAN, which does have a partner in set 1. The missing scale therefore
  // comes from the point's own station.
  gentStru* h = pointIn("H52", r52, q, lone, 52);
  std::memcpy(out.data(), entered, sizeof entered);
  EXPECT_EQ(gentleForm(1, QFEAT_POINT, &u, &cart, h, r52, nullptr, kCurrent, out.data()),
            QFEAT_NO_CONDITION_VALUE);
  std::memcpy(v, out.data(), sizeof v);
  // Units are converted but no ratio is applied: plain.x * 500 mm becomes plain.x * 0.5 m, half of
  // what the paired station gave above.
  EXPECT_NEAR(v[0], plain.x * 0.5, 1e-15);
}

TEST_F(Entities, Checks) {
  lumpStru* s = station("HOME", 1, 1.0);
  gentStru* top = root("TOP", s, 1);
  gentStru* p = pointIn("P", top, {1, 2, 3}, s, 1);
  const usystStru u = units(kMillimeters, kDegrees);
  const csystStru c = system(QSTORE_CARTESIAN);
  // The fill pattern makes any write visible. The same buffer goes through all the calls, so one
  // comparison covers every call before it.
  std::vector<uint8_t> out(gentDataSize(p), 0xAB);
  const std::vector<uint8_t> before = out;
  EXPECT_EQ(gentleForm(0, QFEAT_POINT, &u, &c, nullptr, top, nullptr, kCurrent, out.data()),
            QFEAT_BAD_ENTITY);
  EXPECT_EQ(gentleForm(0, QFEAT_POINT, &u, &c, p, p, nullptr, kCurrent, out.data()),
            QFEAT_BAD_ENTITY);  // a point is neither frame nor station
  EXPECT_EQ(gentleForm(0, QFEAT_POINT, &u, &c, p, nullptr, nullptr, kCurrent, out.data()),
            QFEAT_BAD_ENTITY);
  // Direction 1 takes its data from the caller, yet the entity must still be complete.
  p->state = 3;
  EXPECT_EQ(gentleForm(1, QFEAT_POINT, &u, &c, p, top, nullptr, kCurrent, out.data()),
            QFEAT_INCOMPLETE);
  p->state = 4;
  // The entity is complete again, so this code comes from the frame it is read in. The state is
  // put back afterwards, since the calls below have to get past this check.
  top->state = 3;
  EXPECT_EQ(gentleForm(0, QFEAT_POINT, &u, &c, p, top, nullptr, kCurrent, out.data()),
            QFEAT_INCOMPLETE);
  top->state = 4;
  // An unknown direction with valid entities returns 0 and writes nothing, as in tripletForm.
  EXPECT_EQ(gentleForm(2, QFEAT_POINT, &u, &c, p, top, nullptr, kCurrent, out.data()), 0);
  EXPECT_EQ(out, before);
  // The type passed in must match the entity's own, and here a point is asked for as a line. The
  // buffer stays unchanged on this failure too.
  EXPECT_EQ(gentleForm(0, QFEAT_LINE, &u, &c, p, top, nullptr, kCurrent, out.data()),
            QFEAT_WRONG_TYPE);  // gentCoord's code
  EXPECT_EQ(out, before);
}

}  // namespace
