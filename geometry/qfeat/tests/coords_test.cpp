// The coordinate road: frame trees, station positions, coordinate sets and datums, and the
// entity operations built on it. The oracle composes the frames' placements with its own
// matrix code.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Qfeat32.h"
#include "placement.h"
#include "station_records.h"
#include "win/handles.h"

namespace {

// Fills the value field of a condition whose kind needs no number, such as kind 13 in the tests
// below.
constexpr double kNone = DBL_MAX;
// Allows for rounding in chained placements. Where a result must come back unchanged the tests use
// a tolerance of 0 instead.
constexpr double kTol = 1e-11;

using ctest::Place;
using ctest::randomPlace;
using ctest::storedFrame;
using ctest::toLocal;
using ctest::toParent;

Place placeOf(const xfrm& x) {  // x read as a placement
  Place p;
  // The copy relies on both matrices having the same layout, three rows of three doubles.
  std::memcpy(p.r, x.r.m, sizeof p.r);
  p.t[0] = x.t.x;
  p.t[1] = x.t.y;
  p.t[2] = x.t.z;
  return p;
}

// ---- entities -------------------------------------------------------------------------------

class Coords : public ::testing::Test {
 protected:
  void SetUp() override {
    // The version is a global setting, so it is set before anything is created and again in
    // TearDown. Some tests also check that the calls under test leave it at 2.
    setDataStructureVersion(2);
    home_ = makeStation("HOME", 1);
  }
  void TearDown() override {
    // Entities go in reverse order of creation, so that children made after their parents are
    // destroyed before them. Stations come last because entities and values are created on them.
    for (auto it = gents_.rbegin(); it != gents_.rend(); ++it) gentDestroy(*it);
    for (datum* d : datums_) datumDestroy(d);
    for (valu* v : valus_) valuDestroy(v);
    for (lumpStru* l : lumps_) lumpDestroy(l);
    setDataStructureVersion(2);
  }

  lumpStru* makeStation(const char* name, uint8_t set) {
    lumpStru* l = qfeat_test::station(name, set);
    // Gives the station's initial position a scale. Without one, reading at the current condition
    // fails with QFEAT_NO_CONDITION_VALUE, as ErrorCodes shows with a station made by hand.
    lumpSetInitScale(1.0, l);
    lumps_.push_back(l);
    return l;
  }

  // Creates an entity on the given station, or on home_ if there is none, and registers it for
  // TearDown. The caller still has to fill in its data.
  gentStru* make(uint8_t type, const std::string& name, gentStru* parent, lumpStru* st = nullptr,
                 uint8_t set = 1, uint32_t count = 1) {
    XTAG t;
    gentTag(1, type, set, name.c_str(), 1, &t);
    gentStru* g = nullptr;
    EXPECT_EQ(gentCreate(&t, 0, parent, st ? st : home_, count, &g), 0);
    // Marks the entity complete by hand, because the calls under test refuse other states with
    // QFEAT_INCOMPLETE.
    g->state = 4;
    gents_.push_back(g);
    return g;
  }
  // Makes a frame whose data is the placement p in its parent, converted by storedFrame to the
  // form the library keeps.
  gentStru* frame(const std::string& name, gentStru* parent, const Place& p, lumpStru* st = nullptr,
                  uint8_t set = 1) {
    gentStru* f = make(QFEAT_FRAME, name, parent, st, set);
    xfrm s = storedFrame(p);
    std::memcpy(data(f), &s, sizeof s);
    return f;
  }
  gentStru* pointIn(const std::string& name, gentStru* parent, point q, lumpStru* st = nullptr,
                    uint8_t set = 1) {
    gentStru* g = make(QFEAT_POINT, name, parent, st, set);
    std::memcpy(data(g), &q, sizeof q);
    return g;
  }
  // The record holds a handle, not a pointer; qfeatBlock turns it into the address of the data.
  static void* data(const gentStru* g) { return qfeatBlock(g->data); }
  // A 26-character entity name, padded with spaces.
  static void paddedName(const char* text, char (&out)[26]) {
    std::memset(out, ' ', sizeof out);
    // Copies no terminating zero, and text must not be longer than 26 characters.
    std::memcpy(out, text, std::strlen(text));
  }
  // A datum of frames named text in set 1, destroyed with the fixture.
  void frameDatum(const char* text, datum** d) {
    XTAG dt;
    datumTag(1, text, 1, &dt);
    char name[26];
    paddedName(text, name);
    // A failed assertion leaves just this helper, which is why it returns void and passes the
    // datum out through d. Callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(datumCreate(&dt, QFEAT_FRAME, name, d), 0);
    datums_.push_back(*d);
  }
  // Reads the stored coordinates directly, in the point's parent frame, with no transform. It
  // shows what gentResolve, gentRotate and gentTranslate wrote.
  static point pointOf(const gentStru* g) {
    point q;
    std::memcpy(&q, data(g), sizeof q);
    return q;
  }
  // A point's coordinates in a frame through the road.
  point coord(const gentStru* g, const gentStru* f, condStru c, const datum* d = nullptr,
              int expect = 0) {
    // The call fills the entity's whole data block, not just three coordinates, so the buffer has
    // the full size.
    std::vector<uint8_t> out(gentDataSize(g));
    EXPECT_EQ(gentCoord(QFEAT_POINT, g, f, d, c, out.data()), expect);
    point q;
    std::memcpy(&q, out.data(), sizeof q);
    return q;
  }
  // Makes a complete value on home_ holding v. Tests that need an incomplete one lower its state
  // afterwards.
  valu* value(const char* name, uint8_t type, double v) {
    XTAG t;
    valuTag(1, type, 1, name, 1, &t);
    valu* out = nullptr;
    EXPECT_EQ(valuCreate(&t, 0, home_, &out), 0);
    out->value = v;
    out->state = 4;
    valus_.push_back(out);
    return out;
  }

  lumpStru* home_ = nullptr;
  // Kept in order of creation, which TearDown relies on.
  std::vector<gentStru*> gents_;
  std::vector<datum*> datums_;
  std::vector<valu*> valus_;
  std::vector<lumpStru*> lumps_;
};

// A random tree of frames with their placements.
struct Tree {
  // The three vectors run in parallel: index i gives a frame, its parent's index and its placement
  // in that parent.
  std::vector<gentStru*> frames;
  std::vector<int> parent;  // -1 for the root
  std::vector<Place> place;

  // Applies placements while climbing to the root. The root's own placement is left out, since the
  // loop ends there, so the result is in the root's coordinates.
  point toRoot(int f, point x) const {
    for (; parent[f] >= 0; f = parent[f]) x = toParent(place[f], x);
    return x;
  }
  // The inverse of toRoot. The path is collected upwards but must be applied from the top down:
  // for frame 5 under 3 under the root it holds 5, 3, and the walk undoes 3 first, then 5.
  point fromRoot(int f, point x) const {
    std::vector<int> path;
    for (; parent[f] >= 0; f = parent[f]) path.push_back(f);
    for (auto it = path.rbegin(); it != path.rend(); ++it) x = toLocal(place[*it], x);
    return x;
  }
};

// Kind 22 carries an absolute scale as its value, so this reads lengths at scale 1.
const condStru kScale1{22, 1.0};

TEST_F(Coords, RandomFrameTreesAgreeWithTheComposedPlacements) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> coord01(-3.0, 3.0);
  for (int trial = 0; trial < 4; ++trial) {
    Tree t;
    const int n = 7;
    for (int i = 0; i < n; ++i) {
      // A parent is drawn from the frames already made, so it exists when needed and no cycle can
      // arise.
      int p = i == 0 ? -1 : std::uniform_int_distribution<int>(0, i - 1)(rng);
      t.parent.push_back(p);
      t.place.push_back(randomPlace(rng));
      t.frames.push_back(frame("F" + std::to_string(trial) + "_" + std::to_string(i),
                               p < 0 ? nullptr : t.frames[p], t.place.back()));
    }
    for (int a = 0; a < n; ++a) {
      point q{coord01(rng), coord01(rng), coord01(rng)};
      gentStru* g = pointIn("P" + std::to_string(trial) + "_" + std::to_string(a), t.frames[a], q);
      for (int b = 0; b < n; ++b) {
        // Goes up from a to the root and down to b. The route through the root gives the right
        // answer even when the two frames share a nearer ancestor.
        point expected = t.fromRoot(b, t.toRoot(a, q));
        EXPECT_PT_NEAR(coord(g, t.frames[b], kScale1), expected, kTol);
        // Under a scale of 2 every length of the tree doubles.
        point scaled = coord(g, t.frames[b], {22, 2.0});
        EXPECT_PT_NEAR(scaled, (point{2 * expected.x, 2 * expected.y, 2 * expected.z}), kTol);
        // The transform between the frames does the same for any point.
        xfrm x;
        ASSERT_EQ(xfrmBetweenFrames(t.frames[a], t.frames[b], kScale1, &x), 0);
        point viaX = q;
        pointResolve(0, &x, &viaX);
        EXPECT_PT_NEAR(viaX, expected, kTol);
      }
      // A frame read into another frame is its placement there.
      for (int b = 0; b < n; ++b) {
        // The root has no parent and so no placement to carry into another frame.
        if (t.parent[a] < 0) continue;
        std::vector<uint8_t> out(gentDataSize(t.frames[a]));
        ASSERT_EQ(gentCoord(QFEAT_FRAME, t.frames[a], t.frames[b], nullptr, kScale1, out.data()), 0);
        xfrm got;
        std::memcpy(&got, out.data(), sizeof got);
        Place pl = placeOf(got);
        // The origin checks the translation; the other two points bring in the rotation.
        for (point x : {point{0, 0, 0}, point{1, 0, 0}, point{0, 2, -1}})
          EXPECT_PT_NEAR(toParent(pl, x), t.fromRoot(b, t.toRoot(a, x)), kTol);
      }
    }
  }
  // The global version must be unchanged after all these reads.
  EXPECT_EQ(getDataStructureVersion(), 2u);
}

TEST_F(Coords, ResolveOutAndBackRoundTrips) {
  std::mt19937 rng(7);
  gentStru* root = frame("ROOT", nullptr, randomPlace(rng));
  gentStru* a = frame("A", root, randomPlace(rng));
  gentStru* b = frame("B", root, randomPlace(rng));
  gentStru* c = frame("C", b, randomPlace(rng));
  const point q{0.3, -1.2, 2.5};
  gentStru* g = pointIn("P", a, q);
  const point inC = coord(g, c, kScale1);
  // Rewrites the point in place: its parent becomes c and its data the coordinates in c. Its
  // position in space stays the same.
  ASSERT_EQ(gentResolve(c, nullptr, kScale1, g), 0);
  EXPECT_EQ(qfeatBlock(g->parent), c);
  EXPECT_PT_NEAR(pointOf(g), inC, kTol);
  ASSERT_EQ(gentResolve(a, nullptr, kScale1, g), 0);
  EXPECT_PT_NEAR(pointOf(g), q, kTol);

  // Re-parenting a frame keeps every coordinate below it where it was.
  gentStru* below = pointIn("Q", c, {1, 2, 3});
  // Read before c moves in the tree. The data of the point below is not touched, so the new
  // placement of c must make up for the change of parent.
  const point before = coord(below, a, kScale1);
  ASSERT_EQ(gentResolve(a, nullptr, kScale1, c), 0);
  EXPECT_EQ(qfeatBlock(c->parent), a);
  EXPECT_PT_NEAR(coord(below, a, kScale1), before, kTol);
  // ... but not under one of its own descendants.
  gentStru* d = frame("D", c, randomPlace(rng));
  // Frame d hangs from c, so accepting this would close a loop in the tree.
  EXPECT_EQ(gentResolve(d, nullptr, kScale1, c), QFEAT_NO_STATION);
  EXPECT_EQ(qfeatBlock(c->parent), a);
}

TEST_F(Coords, FrameResolvedUnderItselfIsRefused) {
  std::mt19937 rng(46);
  gentStru* root = frame("ROOT", nullptr, randomPlace(rng));
  gentStru* a = frame("A", root, randomPlace(rng));
  gentStru* child = frame("CHILD", a, randomPlace(rng));
  gentStru* p = pointIn("P", child, {0.4, -0.7, 1.1});
  const point before = coord(p, root, kScale1);
  // Data, record, counters and number of handles are saved first, so that the refused call can be
  // shown to change none of them.
  const std::vector<uint8_t> bytes(static_cast<uint8_t*>(data(a)),
                                   static_cast<uint8_t*>(data(a)) + gentDataSize(a));
  const gentStru record = *a;
  const int32_t frames = qfeat_numFrames, features = qfeat_numFeatures;
  const uint32_t handles = vorn::handleCount();

  EXPECT_EQ(gentResolve(a, nullptr, kScale1, a), QFEAT_NO_STATION);
  EXPECT_EQ(std::memcmp(&record, a, sizeof record), 0);
  EXPECT_EQ(std::memcmp(bytes.data(), data(a), bytes.size()), 0);
  EXPECT_EQ(qfeat_numFrames, frames);
  EXPECT_EQ(qfeat_numFeatures, features);
  // Handles taken while the call was working must have been given back.
  EXPECT_EQ(vorn::handleCount(), handles);
  // The child still reaches the root through a.
  EXPECT_PT_NEAR(coord(p, root, kScale1), before, kTol);
  xfrm x;
  // A frame that had become its own parent would no longer lead to the root.
  EXPECT_EQ(xfrmBetweenFrames(child, root, kScale1, &x), 0);
}

TEST_F(Coords, AcrossSetsThroughDatumFrames) {
  std::mt19937 rng(99);
  lumpStru* s1 = makeStation("SCAN", 1);
  lumpStru* s52 = makeStation("SCAN", 52);
  // Set 52 measures at twice the scale of set 1.
  static_cast<lumpPosition*>(qfeatBlock(static_cast<uint32_t*>(qfeatBlock(s52->positions))[0]))
      ->scale = 2.0;
  const Place r1 = randomPlace(rng), d1 = randomPlace(rng), f1 = randomPlace(rng);
  const Place r52 = randomPlace(rng), d52 = randomPlace(rng), f52 = randomPlace(rng);
  gentStru* root1 = frame("ROOT1", nullptr, r1, s1, 1);
  // The two datum frames share the name DATUM in different sets. That common name lets one datum
  // link the trees, which have no frame in common.
  gentStru* dat1 = frame("DATUM", root1, d1, s1, 1);
  gentStru* feat1 = frame("WORK1", root1, f1, s1, 1);
  gentStru* root52 = frame("ROOT52", nullptr, r52, s52, 52);
  gentStru* dat52 = frame("DATUM", root52, d52, s52, 52);
  gentStru* feat52 = frame("WORK52", root52, f52, s52, 52);
  const point q{1.0, -2.0, 0.5};
  gentStru* g = pointIn("P", feat1, q, s1, 1);

  char name[26];
  paddedName("DATUM", name);
  datum* d = nullptr;
  ASSERT_NO_FATAL_FAILURE(frameDatum("DATUM", &d));
  // The datum finds the frame of the set asked for; set 7 has none, and a null datum gives null
  // too.
  EXPECT_EQ(frame_Datum(52, d), dat52);
  EXPECT_EQ(frame_Datum(1, d), dat1);
  EXPECT_EQ(frame_Datum(7, d), nullptr);
  EXPECT_EQ(frame_Datum(1, nullptr), nullptr);

  // In the datum frame of set 1, scaled by 2, read as datum coordinates of set 52. Under the
  // first position's condition every length of set 52 holds at its scale 2, so the whole set-52
  // side is the set-1 geometry doubled.
  const condStru c{59, 0};
  // Goes from the working frame up to root1 and down into the datum frame. The placements of the
  // two roots drop out, as neither path goes above its root.
  point inD1 = toLocal(d1, toParent(f1, q));
  point inD52 = {2 * inD1.x, 2 * inD1.y, 2 * inD1.z};
  // Works in undoubled lengths and doubles once at the end. Doubling the point first and then
  // using the unscaled placement d52 would mix two scales.
  point half52 = toLocal(f52, toParent(d52, inD1));
  point expected = {2 * half52.x, 2 * half52.y, 2 * half52.z};
  EXPECT_PT_NEAR(coord(g, feat52, c, d), expected, kTol);
  EXPECT_PT_NEAR(coord(g, dat52, c, d), inD52, kTol);

  // Neither the point nor the frame in the active set (1): gentCoord_2 brings a relative
  // condition to the active set's scale (1 over 2).
  gentStru* g52 = pointIn("P52", feat52, q, s52, 52);
  const point plain = coord(g52, dat52, c);
  std::vector<uint8_t> out(gentDataSize(g52));
  ASSERT_EQ(gentCoord_2(0, g52, dat52, nullptr, c, out.data()), 0);
  point active;
  std::memcpy(&active, out.data(), sizeof active);
  // The plain reading holds at set 52's scale of 2. Brought to the active set's scale of 1 it is
  // multiplied by 1/2.
  EXPECT_PT_NEAR(active, (point{plain.x / 2, plain.y / 2, plain.z / 2}), kTol);
  ASSERT_EQ(gentCoord_2(0, g52, dat52, nullptr, {22, 3.0}, out.data()), 0);
  std::memcpy(&active, out.data(), sizeof active);
  // An absolute condition needs no such change, so both calls must agree exactly.
  EXPECT_PT_NEAR(active, coord(g52, dat52, {22, 3.0}), 0.0);

  // Without a datum: 125; a datum without the set-52 frame: 110.
  coord(g, feat52, c, nullptr, QFEAT_BAD_DATUM);
  datum* half = nullptr;
  XTAG ht;
  datumTag(1, "HALF", 1, &ht);
  // This datum is allocated and filled by hand rather than looked up, so that it can lack the
  // frame of set 52. It is not registered with the fixture and is freed below.
  ASSERT_EQ(datumAlloc(&ht, &half), 0);
  half->entityType = QFEAT_FRAME;
  std::memcpy(half->entityName, name, 26);
  // Just the entry for the frame of set 1 is filled in.
  static_cast<uint32_t*>(qfeatBlock(half->entities))[1] = qfeatHandleOf(dat1);
  EXPECT_EQ(frame_Datum(52, half), nullptr);
  coord(g, feat52, c, half, QFEAT_NO_FRAME_PATH);
  datumFree(half);

  // Re-expressed in set 52, the point takes the set's station and code.
  ASSERT_EQ(gentResolve(feat52, d, c, g), 0);
  // This byte of the tag holds the set code, which must change from 1 to 52 together with station
  // and coordinates.
  EXPECT_EQ(g->tag.type[2], 52);
  EXPECT_EQ(qfeatBlock(g->station), s52);
  EXPECT_PT_NEAR(pointOf(g), expected, kTol);
}

TEST_F(Coords, ErrorCodes) {
  std::mt19937 rng(3);
  gentStru* r = frame("R", nullptr, randomPlace(rng));
  // A second root makes a separate tree, so no chain of parents connects it to the others.
  gentStru* other = frame("OTHER", nullptr, randomPlace(rng));
  gentStru* f = frame("F", r, randomPlace(rng));
  gentStru* g1 = frame("G", f, randomPlace(rng));
  gentStru* h = frame("H", f, randomPlace(rng));
  gentStru* p = pointIn("P", g1, {1, 2, 3});
  xfrm x;
  EXPECT_EQ(xfrmBetweenFrames(g1, other, kScale1, &x), QFEAT_NO_FRAME_PATH);
  coord(p, other, kScale1, nullptr, QFEAT_NO_FRAME_PATH);
  // Frame f is the parent of both g1 and h. An incomplete frame on the way spoils the transform
  // even though both ends are complete.
  f->state = 3;
  EXPECT_EQ(xfrmBetweenFrames(g1, h, kScale1, &x), QFEAT_INCOMPLETE);
  coord(p, h, kScale1, nullptr, QFEAT_INCOMPLETE);
  f->state = 4;
  p->state = 3;
  coord(p, h, kScale1, nullptr, QFEAT_INCOMPLETE);
  p->state = 4;
  std::vector<uint8_t> out(300);
  // The type given must match the entity: a point is not accepted as a line.
  EXPECT_EQ(gentCoord(QFEAT_LINE, p, h, nullptr, kScale1, out.data()), QFEAT_WRONG_TYPE);
  // The point itself is passed where the target frame belongs.
  EXPECT_EQ(gentCoord(QFEAT_POINT, p, p, nullptr, kScale1, out.data()), QFEAT_BAD_ENTITY);
  EXPECT_EQ(gentCoord(QFEAT_POINT, nullptr, h, nullptr, kScale1, out.data()), QFEAT_BAD_ENTITY);
  // gentCoord_2 ignores its type argument.
  EXPECT_EQ(gentCoord_2(QFEAT_LINE, p, h, nullptr, kScale1, out.data()), 0);
  point viaType;
  std::memcpy(&viaType, out.data(), sizeof viaType);
  // Exact agreement with the normal call shows that the wrong type made no difference.
  EXPECT_PT_NEAR(viaType, coord(p, h, kScale1), 0.0);
  // A point without a parent has no frame path.
  gentStru* loose = pointIn("LOOSE", nullptr, {0, 0, 0});
  coord(loose, h, kScale1, nullptr, QFEAT_NO_FRAME_PATH);
  // A station never scaled has no scale for its current position.
  XTAG rt;
  // Created directly rather than through makeStation, which would set the scale that has to be
  // absent here.
  lumpTag(1, 1, "RAW", 1, &rt);
  lumpStru* raw = nullptr;
  ASSERT_EQ(lumpCreate(&rt, &raw), 0);
  lumps_.push_back(raw);
  gentStru* rawFrame = frame("RAWF", r, randomPlace(rng), raw);
  gentStru* rawPoint = pointIn("RAWP", rawFrame, {1, 0, 0}, raw);
  coord(rawPoint, rawFrame, {13, kNone}, nullptr, QFEAT_NO_CONDITION_VALUE);
  // The same reading works with an absolute condition, which brings its own scale.
  coord(rawPoint, rawFrame, kScale1, nullptr, 0);
  // A point read in its own parent under its own condition comes back unchanged.
  EXPECT_PT_NEAR(coord(p, g1, kScale1), (point{1, 2, 3}), 0.0);
}

// Points measured from a station that moved, parented in a frame of another station.
class MovedStation : public Coords {
 protected:
  void SetUp() override {
    // The base comes first: it sets the version and makes home_, which frame falls back on.
    Coords::SetUp();
    std::mt19937 rng(5);
    root_ = frame("ROOT", nullptr, randomPlace(rng));
    mover_ = makeStation("MOVER", 1);
    // Two moves at 10 and 20 give three positions. A condition of kind 91 then picks one by its
    // value: 5 the first, 15 the second, 25 the third.
    lumpMoved(10.0, mover_);
    lumpMoved(20.0, mover_);
    lumpAppendMove(mover_);
    lumpAppendMove(mover_);
    const double p1[6] = {0.4, -0.3, 1.0, 0.2, -0.1, 0.7};
    const double p2[6] = {-1.0, 2.0, 0.1, -0.5, 0.3, -1.4};
    xfrmFromParameters(p1, &move(1)->x);
    xfrmFromParameters(p2, &move(2)->x);
    // Each scale is written twice, in the move and in the position it leads to: move 1 goes with
    // position 2 and move 2 with position 3. The pairs must stay equal, or the expected
    // coordinates no longer fit.
    move(1)->scale = 1.25;
    move(2)->scale = 0.8;
    pos(2)->scale = 1.25;
    pos(3)->scale = 0.8;
  }
  // Counts from 1, while the block holds an array of handles from 0. Each handle has to be
  // resolved to reach the move.
  lumpMove* move(uint32_t i) {
    return static_cast<lumpMove*>(
        qfeatBlock(static_cast<uint32_t*>(qfeatBlock(mover_->moves))[i - 1]));
  }
  // Counts from 1 like move, so position i + 1 is the one that move i leads to.
  lumpPosition* pos(uint32_t i) {
    return static_cast<lumpPosition*>(
        qfeatBlock(static_cast<uint32_t*>(qfeatBlock(mover_->positions))[i - 1]));
  }
  // Position i's coordinates of a first-position point.
  point later(uint32_t i, point first) {
    if (i == 1) return first;
    // Each move is taken from the first position, not from the one before, so position 3 needs
    // move 2 alone.
    const lumpMove* m = move(i - 1);
    // Scaling comes before the transform. In the other order the move's translation would be
    // scaled too.
    point q{m->scale * first.x, m->scale * first.y, m->scale * first.z};
    pointResolve(1, &m->x, &q);
    return q;
  }
  // Makes a point that sits in root_ but was measured from mover_. Its coordinates hold under the
  // condition given, which the library must take into account on reading.
  gentStru* measured(const char* name, point q, condStru held) {
    gentStru* g = pointIn(name, root_, q, mover_);
    g->condition = held;
    return g;
  }
  gentStru* root_ = nullptr;
  lumpStru* mover_ = nullptr;
};

TEST_F(MovedStation, CarriedBetweenPositions) {
  const point first{1.0, 2.0, -0.5};
  // Each row gives the condition the point is held under, the position that stands for, and the
  // same pair for reading. Kind 13 is the latest position, 3, and kind 59 the first. The value
  // with kind 59 makes no difference: 0 and kNone both appear.
  const struct {
    condStru held;
    uint32_t heldPos;
    condStru read;
    uint32_t readPos;
  } cases[] = {
      {{13, kNone}, 3, {59, 0}, 1},    {{59, 0}, 1, {13, kNone}, 3},
      {{59, 0}, 1, {59, 0}, 1},        {{13, kNone}, 3, {13, kNone}, 3},
      {{59, 0}, 1, {91, 15.0}, 2},     {{91, 15.0}, 2, {91, 25.0}, 3},
      {{91, 25.0}, 3, {91, 15.0}, 2},  {{91, 15.0}, 2, {59, kNone}, 1},
      {{13, kNone}, 3, {91, 15.0}, 2}, {{91, 5.0}, 1, {13, kNone}, 3},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // The same physical point is written as seen from the held position and must be read as seen
    // from the other.
    gentStru* g = measured(("M" + std::to_string(i++)).c_str(), later(c.heldPos, first), c.held);
    EXPECT_PT_NEAR(coord(g, root_, c.read), later(c.readPos, first), kTol);
  }
}

TEST_F(MovedStation, AbsoluteConditionsCannotCrossPositions) {
  const point q{1, 1, 1};
  gentStru* g = measured("ABS", q, kScale1);
  // Held under an absolute scale, the point names no position of the moved station. Reading it
  // fails even under the very same condition.
  coord(g, root_, kScale1, nullptr, QFEAT_MOVED_CONDITION);
  coord(g, root_, {13, kNone}, nullptr, QFEAT_MOVED_CONDITION);
  gentStru* rel = measured("REL", q, {13, kNone});
  // The reverse case: the point names a position but the condition read does not. Kind 91 in the
  // next call does, and succeeds.
  coord(rel, root_, {22, 2.0}, nullptr, QFEAT_MOVED_CONDITION);
  coord(rel, root_, {91, 15.0}, nullptr, 0);

  // The retry: the target frame belongs to the measuring station itself.
  gentStru* own = frame("OWN", root_, Place{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}}, mover_);
  own->condition = {13, kNone};
  point got = coord(rel, own, {22, 2.0});
  // The latest position has scale 0.8, so the factor is 2.0 / 0.8 = 2.5 and (1, 1, 1) reads as
  // (2.5, 2.5, 2.5).
  const double factor = 2.0 / 0.8;  // the scale of c over the current position's
  EXPECT_PT_NEAR(got, (point{factor * q.x, factor * q.y, factor * q.z}), kTol);
}

TEST_F(Coords, InputParametersOfAConstruction) {
  std::mt19937 rng(11);
  // Both stations are called INP, which lets the input in set 1 be matched with a station in set
  // 52.
  lumpStru* s1 = makeStation("INP", 1);
  lumpStru* s52 = makeStation("INP", 52);
  gentStru* r1 = frame("R1", nullptr, randomPlace(rng), s1, 1);
  gentStru* dat1 = frame("DAT", r1, randomPlace(rng), s1, 1);
  gentStru* r52 = frame("R52", nullptr, randomPlace(rng), s52, 52);
  gentStru* dat52 = frame("DAT", r52, randomPlace(rng), s52, 52);
  (void)dat1;
  datum* d = nullptr;
  ASSERT_NO_FATAL_FAILURE(frameDatum("DAT", &d));
  gentStru* in = pointIn("IN", r1, {0, 0, 0}, s1, 1);
  gentStru* f = nullptr;
  lumpStru* l = nullptr;
  condStru c{0, 0};
  // When the construction is in the input's own set, the result is the input's parent frame, its
  // station and the current condition, with no use of the datum frames.
  ASSERT_EQ(coordInputParam(1, in, d, &f, &l, &c), 0);
  EXPECT_EQ(f, r1);
  EXPECT_EQ(l, s1);
  EXPECT_EQ(c.kind, 13);
  // The unary plus passes a copy of the number instead of a reference to the field.
  EXPECT_EQ(+c.value, kNone);
  // For another set the datum supplies the frame and the shared name supplies the station.
  ASSERT_EQ(coordInputParam(52, in, d, &f, &l, &c), 0);
  EXPECT_EQ(f, dat52);
  EXPECT_EQ(l, s52);
  EXPECT_EQ(coordInputParam(52, in, nullptr, &f, &l, &c), QFEAT_NO_FRAME_PATH);
  // SOLO exists in set 1 alone, so there is no station to switch to in set 52.
  gentStru* lonely = pointIn("LONELY", r1, {0, 0, 0}, makeStation("SOLO", 1), 1);
  EXPECT_EQ(coordInputParam(52, lonely, d, &f, &l, &c), QFEAT_NO_STATION);
  // With no parent there is no frame to return, even within the same set.
  gentStru* orphan = pointIn("ORPHAN", nullptr, {0, 0, 0});
  EXPECT_EQ(coordInputParam(1, orphan, d, &f, &l, &c), QFEAT_BAD_ENTITY);
}

// ---- moving entities --------------------------------------------------------------------------

TEST_F(Coords, RotateAboutALine) {
  std::mt19937 rng(21);
  gentStru* root = frame("ROOT", nullptr, randomPlace(rng));
  gentStru* axis = make(QFEAT_LINE, "AXIS", root);
  // The axis runs through (1, 0, 0) parallel to z, off the origin, so that leaving out its point
  // would show in the results.
  const line l{{1, 0, 0}, {0, 0, 1}};
  std::memcpy(data(axis), &l, sizeof l);
  valu* quarter = value("ANGLE", 2, M_PI / 2);
  gentStru* p = pointIn("P", root, {2, 0, 5});
  ASSERT_EQ(gentRotate(axis, quarter, nullptr, p), 0);
  // Relative to the axis the point is at (1, 0); a quarter turn takes it to (0, 1), which gives
  // (1, 1, 5). The height along the axis stays.
  EXPECT_PT_NEAR(pointOf(p), (point{1, 1, 5}), kTol);

  // A frame turns with its origin and axes.
  const Place pl{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {2, 0, 0}};
  gentStru* f = frame("F", root, pl);
  gentStru* child = pointIn("C", f, {1, 0, 0});
  ASSERT_EQ(gentRotate(axis, quarter, nullptr, f), 0);
  // The child's stored data is not changed. It moves with f, from (3, 0, 0) in the root to (1, 2,
  // 0).
  EXPECT_PT_NEAR(coord(child, root, kScale1), (point{1, 2, 0}), kTol);

  // A curve piece holds a placement: it turns the same way.
  gentStru* piece = make(QFEAT_CURVE_PIECE, "PIECE", root);
  xfrm pp;
  xfrmInitialize(&pp);
  pp.t = {2, 0, 0};
  std::memcpy(data(piece), &pp, sizeof pp);
  ASSERT_EQ(gentRotate(axis, quarter, nullptr, piece), 0);
  xfrm got;
  std::memcpy(&got, data(piece), sizeof got);
  EXPECT_PT_NEAR(got.t, (point{1, 1, 0}), kTol);
  // The first matrix row is the x axis of the piece, turned from (1, 0, 0) to (0, 1, 0).
  EXPECT_PT_NEAR((point{got.r.m[0][0], got.r.m[0][1], got.r.m[0][2]}), (point{0, 1, 0}), kTol);

  // A line's graphics frame turns with it.
  gentStru* ln = make(QFEAT_LINE, "LN", root);
  const line l2{{2, 0, 0}, {1, 0, 0}};
  std::memcpy(data(ln), &l2, sizeof l2);
  // Must run after the line is copied in and before the turn, so there is a graphics frame to be
  // turned.
  setGraphicsData(QFEAT_LINE, 0, nullptr, data(ln));
  ASSERT_EQ(gentRotate(axis, quarter, nullptr, ln), 0);
  xfrm* gf = aliasGraphicsLocalFrame(QFEAT_LINE, data(ln));
  ASSERT_NE(gf, nullptr);
  EXPECT_PT_NEAR(gf->t, (point{1, 1, 0}), kTol);
  EXPECT_PT_NEAR((point{gf->r.m[0][0], gf->r.m[0][1], gf->r.m[0][2]}), (point{0, 1, 0}), kTol);

  // Type 3 is a length here; the angle above has type 2.
  valu* notAngle = value("LEN", 3, 1.0);
  EXPECT_EQ(gentRotate(axis, notAngle, nullptr, p), QFEAT_BAD_ARGUMENT);
  // The axis has to be a line, and p is a point.
  EXPECT_EQ(gentRotate(p, quarter, nullptr, p), QFEAT_WRONG_TYPE);
  axis->state = 3;
  EXPECT_EQ(gentRotate(axis, quarter, nullptr, p), QFEAT_INCOMPLETE);
  EXPECT_EQ(getDataStructureVersion(), 2u);
}

TEST_F(Coords, TranslateAlongAVector) {
  std::mt19937 rng(22);
  gentStru* root = frame("ROOT", nullptr, randomPlace(rng));
  gentStru* dir = make(QFEAT_VECTOR, "DIR", root);
  const vector v{0, 1, 0};
  std::memcpy(data(dir), &v, sizeof v);
  valu* dist = value("DIST", 3, 2.5);
  gentStru* p = pointIn("P", root, {1, 1, 1});
  ASSERT_EQ(gentTranslate(dir, dist, nullptr, p), 0);
  // Moves 2.5 along y, from 1 to 3.5, and leaves x and z alone.
  EXPECT_PT_NEAR(pointOf(p), (point{1, 3.5, 1}), kTol);
  EXPECT_EQ(p->state, 4);

  const Place pl = randomPlace(rng);
  gentStru* f = frame("F", root, pl);
  gentStru* child = pointIn("C", f, {0, 0, 0});
  ASSERT_EQ(gentTranslate(dir, dist, nullptr, f), 0);
  // The child lies at the origin of f, so its root coordinates show where that origin has gone.
  point o = coord(child, root, kScale1);
  EXPECT_PT_NEAR(o, (point{pl.t[0], pl.t[1] + 2.5, pl.t[2]}), kTol);

  gentStru* vec = make(QFEAT_VECTOR, "VEC", root);
  std::memcpy(data(vec), &v, sizeof v);
  // A direction has no position to move, so the call is refused and the check below finds the data
  // as it was.
  EXPECT_EQ(gentTranslate(dir, dist, nullptr, vec), QFEAT_WRONG_TYPE);
  point unchanged;
  std::memcpy(&unchanged, data(vec), sizeof unchanged);
  EXPECT_PT_NEAR(unchanged, v, 0.0);
  dist->state = 0;
  EXPECT_EQ(gentTranslate(dir, dist, nullptr, p), QFEAT_INCOMPLETE);
  // The distance is made complete again, so the next call can fail on the direction alone.
  dist->state = 4;
  // A direction that is not a vector fails the road and marks the entity.
  EXPECT_EQ(gentTranslate(p, dist, nullptr, f), QFEAT_WRONG_TYPE);
  EXPECT_EQ(f->state, 3);
}

TEST_F(Coords, NormaliseSlideAndSet) {
  gentStru* root = frame("ROOT", nullptr, Place{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}});
  gentStru* ln = make(QFEAT_LINE, "LN", root);
  const line l{{1, 2, 3}, {0, 3, 4}};
  std::memcpy(data(ln), &l, sizeof l);
  ASSERT_EQ(gentNormalize(ln), 0);
  line got;
  std::memcpy(&got, data(ln), sizeof got);
  // The direction (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8), while the line's point is
  // kept.
  EXPECT_PT_NEAR(got.u, (point{0, 0.6, 0.8}), 1e-15);
  EXPECT_PT_NEAR(got.p, l.p, 0.0);
  ln->state = 3;
  EXPECT_EQ(gentNormalize(ln), QFEAT_INCOMPLETE);
  EXPECT_EQ(gentNormalize(nullptr), QFEAT_BAD_ENTITY);

  // Sliding moves the origin by minus the distance along the parent's axis.
  const Place pl{{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, {1, 1, 1}};
  gentStru* f = frame("F", root, pl);
  gentStru* child = pointIn("C", f, {0, 0, 0});
  valu* dist = value("DIST", 3, 2.0);
  ASSERT_EQ(frameSlide(dist, 0, f), 0);
  EXPECT_PT_NEAR(coord(child, root, kScale1), (point{-1, 1, 1}), kTol);
  // Axes are numbered 0 to 2, so 3 is the first invalid one.
  EXPECT_EQ(frameSlide(dist, 3, f), QFEAT_BAD_ARGUMENT);

  xfrm x;
  xfrmInitialize(&x);
  x.t = {5, 6, 7};
  // Starting from state 0 shows that frame_Xfrm itself completes the frame.
  f->state = 0;
  ASSERT_EQ(frame_Xfrm(&x, f), 0);
  EXPECT_EQ(f->state, 4);
  // The transform is stored byte for byte, with no conversion or rounding.
  EXPECT_EQ(std::memcmp(data(f), &x, sizeof x), 0);
}

TEST_F(Coords, ObservationsBetweenStationFrames) {
  std::mt19937 rng(8);
  gentStru* root = frame("ROOT", nullptr, randomPlace(rng));
  const Place pa = randomPlace(rng), pb = randomPlace(rng);
  gentStru* a = frame("A", root, pa);
  gentStru* b = frame("B", root, pb);
  point p{1, 2, 3};
  ASSERT_EQ(obsToStation(a, b, &p), 0);
  // Carries the observation out of a into the root, then into b.
  EXPECT_PT_NEAR(p, toLocal(pb, toParent(pa, {1, 2, 3})), kTol);
  point same{1, 2, 3};
  EXPECT_EQ(obsToStation(a, a, &same), 0);
  // With the same frame on both sides the point must not pick up rounding.
  EXPECT_PT_NEAR(same, (point{1, 2, 3}), 0.0);
  vector v{0, 0, 2};
  ASSERT_EQ(lobsToStation(a, b, &v), 0);
  point o = toLocal(pb, toParent(pa, {0, 0, 0}));
  // The expected result comes from a direction of length 1, although v went in with length 2, so
  // the result is a unit vector. Subtracting the moved origin leaves the rotation alone.
  point e = toLocal(pb, toParent(pa, {0, 0, 1}));
  EXPECT_PT_NEAR(v, (point{e.x - o.x, e.y - o.y, e.z - o.z}), kTol);
  gentStru* other = frame("OTHER", nullptr, randomPlace(rng));
  point kept{4, 5, 6};
  EXPECT_EQ(obsToStation(a, other, &kept), QFEAT_NO_FRAME_PATH);
  // On failure the caller's point keeps its value.
  EXPECT_PT_NEAR(kept, (point{4, 5, 6}), 0.0);
}

// The graphics frame travels with the data through the road.
TEST_F(Coords, GraphicsFrameFollowsTheData) {
  std::mt19937 rng(31);
  gentStru* root = frame("ROOT", nullptr, randomPlace(rng));
  const Place pa = randomPlace(rng);
  gentStru* a = frame("A", root, pa);
  gentStru* ln = make(QFEAT_LINE, "LN", a);
  const line l{{1, 0, 0}, {0, 1, 0}};
  std::memcpy(data(ln), &l, sizeof l);
  // The ends lie at y = -1 and y = 3 on the line, so the drawn length is 4.
  const point pts[] = {{1, -1, 0}, {1, 3, 0}};
  setGraphicsData(QFEAT_LINE, 2, pts, data(ln));
  std::vector<uint8_t> out(gentDataSize(ln));
  ASSERT_EQ(gentCoord(QFEAT_LINE, ln, root, nullptr, {22, 2.0}, out.data()), 0);
  xfrm* gf = aliasGraphicsLocalFrame(QFEAT_LINE, out.data());
  ASSERT_NE(gf, nullptr);
  // The graphics frame starts at the first of the two points, not at the line's own point (1, 0,
  // 0).
  point start = toParent(pa, {1, -1, 0});
  EXPECT_PT_NEAR(gf->t, (point{2 * start.x, 2 * start.y, 2 * start.z}), kTol);
  double len;
  std::memcpy(&len, out.data() + 144, 8);
  // The length follows the scale of 2, from 4 to 8. It is read straight from byte 144 of the
  // line's data.
  EXPECT_NEAR(len, 8.0, kTol);
  line moved;
  std::memcpy(&moved, out.data(), sizeof moved);
  // The difference of two carried points cancels the translation and leaves the rotated direction.
  // It is not doubled, since a scale must not change a unit direction.
  point dirRoot = toParent(pa, {1, 1, 0});
  point oRoot = toParent(pa, {1, 0, 0});
  EXPECT_PT_NEAR(moved.u, (point{dirRoot.x - oRoot.x, dirRoot.y - oRoot.y, dirRoot.z - oRoot.z}),
                 kTol);
}

}  // namespace
