// Station records: events, positions, moves, position scales, observations carried between
// positions, and relocation from targets measured before and after a move.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Qfeat32.h"
#include "station_records.h"
#include "win/clock.h"

namespace {

// DBL_MAX marks a value that has not been given: a scale, an expansion coefficient, a temperature
// or the value of a move event. It is stored and not computed, so the tests compare it exactly.
constexpr double kNone = DBL_MAX;

using namespace qfeat_test;

// Events count from 0 here, while pos and move count from 1. After the first move, ev(l, 0)
// belongs with pos(l, 2).
event* ev(const lumpStru* l, uint32_t i) { return entry<event>(l->events, i); }

// Pushes the event alone. Unlike lumpMoved it adds no position, which is how a test gets a move
// event without its position. A failed ASSERT leaves only this helper, and the calling test goes
// on.
void addEvent(lumpStru* l, uint8_t kind, double time, double value) {
  event* e = nullptr;
  ASSERT_EQ(lumpEventCreate(kind, 0, time, value, &e), 0);
  ASSERT_EQ(lumpEventPush(e, l), 0);
}

// An entry is 27 bytes: the name padded with blanks to 26, without a terminator, then the enabled
// flag. "T1" is stored as two characters and 24 blanks. The name must not be longer than 26
// characters.
void addTarget(lumpStru* l, const std::string& name, bool enabled = true) {
  uint8_t e[27];
  std::memset(e, ' ', 26);
  std::memcpy(e, name.data(), name.size());
  e[26] = enabled ? 1 : 0;
  ASSERT_EQ(objListAppend(e, &l->targets), 0);
}

// Scales the point first and transforms it afterwards, so the translation in m is not multiplied
// by s. The relocation tests make their later readings with this, so it is also the model that a
// fitted move must reproduce.
point resolve1(const xfrm& m, double s, point p) {
  point q{s * p.x, s * p.y, s * p.z};
  pointResolve(1, &m, &q);
  return q;
}

TEST(Station, CreatedWithOnePositionAndStored) {
  lumpStru* l = station("NEW");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->state, 4);
  EXPECT_EQ(l->byte38, 0);
  // The unary plus yields a copy of the field, so EXPECT_EQ binds its reference to a temporary and
  // not to the member itself.
  EXPECT_EQ(+l->expansion, kNone);
  EXPECT_EQ(+l->positionCount, 1);
  EXPECT_EQ(pos(l, 1)->scale, kNone);
  EXPECT_EQ(+l->moveCount, 0);
  EXPECT_EQ(+l->eventCount, 0u);
  EXPECT_EQ(lumpIndex(l), 0);
  // Without a move event the whole time line belongs to position 1.
  for (double t : {-1e9, 0.0, 1e9}) EXPECT_EQ(lumpPosFromTime(l, t), 1u);
  EXPECT_EQ(lumpTemperatureAtPos(l, 1), kNone);
  EXPECT_EQ(lumpRelocationInProgress(l), 0);
  EXPECT_EQ(lumpDestroy(l), 0);
  EXPECT_EQ(qfeat_numLumps, 0);
}

// lumpMoved records the event and appends a position, but no move: moveCount stays 0 until
// lumpAppendMove or a successful lumpRelocate.
TEST(Station, MovedAddsAnEventAndAPosition) {
  lumpStru* l = station("MOVED");
  ASSERT_EQ(lumpMoved(100.0, l), 0);
  EXPECT_EQ(+l->positionCount, 2);
  EXPECT_EQ(+l->moveCount, 0);
  EXPECT_EQ(lumpRelocationInProgress(l), 0);
  ASSERT_EQ(+l->eventCount, 1u);
  EXPECT_EQ(ev(l, 0)->kind, QFEAT_EVENT_MOVE);
  EXPECT_EQ(ev(l, 0)->flag, 1);
  EXPECT_EQ(+ev(l, 0)->time, 100.0);
  EXPECT_EQ(+ev(l, 0)->value, kNone);
  EXPECT_EQ(pos(l, 2)->scale, kNone);
  // A move takes effect just after its time. A reading at exactly 100.0 still belongs to position
  // 1, and one at 100.001 to position 2.
  EXPECT_EQ(lumpPosFromTime(l, 100.0), 1u);
  EXPECT_EQ(lumpPosFromTime(l, 100.001), 2u);
  // A move event without its position: a relocation is in progress.
  addEvent(l, QFEAT_EVENT_MOVE, 200.0, kNone);
  EXPECT_EQ(lumpRelocationInProgress(l), 1);
  // The number comes from the events and not from the position list: two move events before 300
  // give 3, although only two positions exist. Such a result must not be used as an index before
  // the relocation is done.
  EXPECT_EQ(lumpPosFromTime(l, 300.0), 3u);
  lumpDestroy(l);
}

TEST(Station, TemperaturesAndInitialScales) {
  lumpStru* l = station("TEMP");
  addEvent(l, QFEAT_EVENT_TEMPERATURE, 1.0, 20.0);
  ASSERT_EQ(lumpMoved(10.0, l), 0);
  addEvent(l, QFEAT_EVENT_TEMPERATURE, 11.0, 25.0);
  ASSERT_EQ(lumpMoved(20.0, l), 0);  // position 3 has no temperature of its own
  // The two appended moves give lumpSetInitScale somewhere to write the scales of positions 2 and
  // 3, as checked below.
  ASSERT_EQ(lumpAppendMove(l), 0);
  ASSERT_EQ(lumpAppendMove(l), 0);
  EXPECT_EQ(lumpTemperatureAtPos(l, 1), 20.0);
  EXPECT_EQ(lumpTemperatureAtPos(l, 2), 25.0);
  EXPECT_EQ(lumpTemperatureAtPos(l, 3), kNone);
  // Position 4 does not exist. It gives the same answer as a position without a temperature.
  EXPECT_EQ(lumpTemperatureAtPos(l, 4), kNone);
  double t = 0;
  lumpTemperatureAtPos_ref(l, 2, &t);
  EXPECT_EQ(t, 25.0);

  // Without a coefficient: position 1 has a temperature but no scale, the rest copy it.
  lumpSetInitScale(1.0, l);
  EXPECT_EQ(pos(l, 1)->scale, kNone);
  EXPECT_EQ(pos(l, 3)->scale, kNone);

  ASSERT_EQ(lumpSetTCE(1.2e-5, l), 0);
  EXPECT_EQ(+l->expansion, 1.2e-5);
  lumpSetInitScale(1.0, l);
  EXPECT_EQ(pos(l, 1)->scale, 1.0);
  // The scale follows the temperature difference from position 1: (25 - 20) * 1.2e-5 + 1 =
  // 1.00006. The exact comparison depends on the order of the operations, so keep the expression
  // in this form; the next line checks the decimal value with a tolerance.
  EXPECT_EQ(pos(l, 2)->scale, 5.0 * 1.2e-5 + 1.0);
  EXPECT_NEAR(pos(l, 2)->scale, 1.00006, 1e-15);
  // Move i leads to position i + 1, so move 1 carries the scale of position 2.
  EXPECT_EQ(move(l, 1)->scale, pos(l, 2)->scale);
  EXPECT_EQ(pos(l, 3)->scale, pos(l, 2)->scale);  // copied from position 2
  EXPECT_EQ(move(l, 2)->scale, pos(l, 2)->scale);
  lumpDestroy(l);

  // Without temperatures the given scale holds for every position.
  lumpStru* m = station("TEMP2");
  ASSERT_EQ(lumpMoved(5.0, m), 0);
  lumpSetInitScale(2.0, m);
  EXPECT_EQ(pos(m, 1)->scale, 2.0);
  EXPECT_EQ(pos(m, 2)->scale, 2.0);
  lumpDestroy(m);
}

// Stations with the same name in sets 1 and 52 count as one station: setting the coefficient on
// one also sets it on the other, and sameLump ignores the set.
TEST(Station, CoefficientReachesTheOtherSet) {
  lumpStru* a = station("TWIN", 1);
  lumpStru* b = station("TWIN", 52);
  lumpStru* other = station("OTHER", 1);
  ASSERT_EQ(lumpSetTCE(3e-5, a), 0);
  EXPECT_EQ(+a->expansion, 3e-5);
  EXPECT_EQ(+b->expansion, 3e-5);
  EXPECT_EQ(+other->expansion, kNone);
  EXPECT_EQ(sameLump(a, b), 1);
  EXPECT_EQ(sameLump(a, other), 0);
  EXPECT_EQ(sameLump(a, a), 1);
  EXPECT_EQ(sameLump(a, nullptr), 0);
  // Ranks within a set, and the active-set alias (set 1 is active).
  EXPECT_EQ(lumpID(a), 1);
  // Although created third, this station ranks second, because b, created between the two, belongs
  // to set 52.
  EXPECT_EQ(lumpID(other), 2);
  EXPECT_EQ(lumpID(b), 1);
  EXPECT_EQ(lumpActiveSetAlias(b), a);
  EXPECT_EQ(lumpActiveSetAlias(other), other);
  lumpDestroy(a);
  // With a gone, b has no counterpart in the active set. The remaining station of set 1 has
  // another name and is not taken instead.
  EXPECT_EQ(lumpActiveSetAlias(b), nullptr);
  EXPECT_EQ(lumpID(b), 1);
  lumpDestroy(b);
  lumpDestroy(other);
}

TEST(Station, EventTimeComesFromThePlatformClock) {
  // The clock counts milliseconds and event times are in seconds: 1767225600123 becomes
  // 1767225600.123, and advancing by 1500 adds 1.5.
  vorn::clock::VirtualClock clock(1767225600123LL);
  EXPECT_DOUBLE_EQ(lumpEventTime(), 1767225600.123);
  vorn::clock::advance(1500);
  double t = 0;
  lumpEventTime_ref(&t);
  EXPECT_DOUBLE_EQ(t, 1767225601.623);
}

TEST(Station, EventAndListEditing) {
  lumpStru* l = station("EDIT");
  event* a = nullptr;
  event* b = nullptr;
  ASSERT_EQ(lumpEventCreate(QFEAT_EVENT_TEMPERATURE, 0, 1.0, 21.0, &a), 0);
  ASSERT_EQ(lumpEventCreate(QFEAT_EVENT_TEMPERATURE, 0, 2.0, 22.0, &b), 0);
  ASSERT_EQ(lumpEventPush(a, l), 0);
  event* loose = nullptr;
  ASSERT_EQ(lumpEventCreate(QFEAT_EVENT_MOVE, 0, 3.0, kNone, &loose), 0);
  // Popping an event that is not in the list also returns 0, so only the unchanged count shows
  // that nothing happened. The event still belongs to the caller, who frees it.
  EXPECT_EQ(lumpEventPop(loose, l), 0);  // not in the list
  EXPECT_EQ(+l->eventCount, 1u);
  lumpEventFree(loose);
  ASSERT_EQ(lumpEventPush(b, l), 0);
  EXPECT_EQ(lumpEventPop(a, l), 0);
  ASSERT_EQ(+l->eventCount, 1u);
  // The remaining event moves down to entry 0 and is still the same record.
  EXPECT_EQ(ev(l, 0), b);

  ASSERT_EQ(lumpAppendPos(2.0, l), 0);
  ASSERT_EQ(lumpAppendPos(3.0, l), 0);
  // Positions count from 1 and there are three, so 0, 4 and -1 are out of range. They are ignored
  // without an error code.
  for (int bad : {0, 4, -1}) EXPECT_EQ(lumpDeletePos(bad, l), 0);
  EXPECT_EQ(+l->positionCount, 3);
  EXPECT_EQ(lumpDeletePos(2, l), 0);
  ASSERT_EQ(+l->positionCount, 2);
  // The appended scales 2.0 and 3.0 tell the positions apart: after position 2 is deleted, the
  // former position 3 takes its number.
  EXPECT_EQ(pos(l, 2)->scale, 3.0);
  ASSERT_EQ(lumpAppendMove(l), 0);
  ASSERT_EQ(lumpAppendMove(l), 0);
  move(l, 2)->scale = 7.0;
  EXPECT_EQ(lumpDeleteMove(3, l), 0);
  // Deleting move 1 shifts move 2 down, and its scale of 7.0 identifies it.
  EXPECT_EQ(lumpDeleteMove(1, l), 0);
  ASSERT_EQ(+l->moveCount, 1);
  EXPECT_EQ(move(l, 1)->scale, 7.0);
  lumpDestroy(l);
}

// A station moved once at t = 10 by (m1, s1), then at t = 20 by (m2, s2).
struct TwoMoves {
  TwoMoves() {
    l = station("TWO");
    lumpMoved(10.0, l);
    lumpMoved(20.0, l);
    lumpAppendMove(l);
    lumpAppendMove(l);
    const double p1[6] = {0.5, -1.0, 0.25, 0.1, -0.2, 0.3};
    const double p2[6] = {-2.0, 0.5, 1.0, -0.3, 0.05, 1.2};
    // The moves are filled in by hand, so no fit is involved. Each one leads from position 1: move
    // 2 goes straight from position 1 to position 3 and does not continue from move 1.
    xfrmFromParameters(p1, &move(l, 1)->x);
    xfrmFromParameters(p2, &move(l, 2)->x);
    move(l, 1)->scale = 1.001;
    move(l, 2)->scale = 0.999;
  }
  ~TwoMoves() { lumpDestroy(l); }
  lumpStru* l;
};

TEST(Station, ObservationsToTheCurrentPosition) {
  TwoMoves s;
  const lumpMove& m1 = *move(s.l, 1);
  const lumpMove& m2 = *move(s.l, 2);
  const point first{1.0, 2.0, 3.0};
  const point inPos2 = resolve1(m1.x, m1.scale, first);
  const point inPos3 = resolve1(m2.x, m2.scale, first);
  point p = inPos2;
  // A point seen in position 2 has to go back through the inverse of move 1 and then forward
  // through move 2. From position 1, below, move 2 alone is enough.
  obsToCurrent(s.l, 2, &p);
  EXPECT_NEAR(p.x, inPos3.x, 1e-12);
  EXPECT_NEAR(p.y, inPos3.y, 1e-12);
  EXPECT_NEAR(p.z, inPos3.z, 1e-12);
  p = first;
  obsToCurrent(s.l, 1, &p);
  EXPECT_NEAR(p.x, inPos3.x, 1e-12);
  EXPECT_NEAR(p.z, inPos3.z, 1e-12);
  // The current position and positions beyond the moves leave the point alone.
  for (uint32_t i : {0u, 3u, 9u}) {
    p = inPos3;
    obsToCurrent(s.l, i, &p);
    EXPECT_EQ(p.x, inPos3.x);
    EXPECT_EQ(p.y, inPos3.y);
  }
  // Directions: rotation only, no scale.
  vector v{0.0, 0.6, 0.8};
  vector expected = v;
  vectorResolve(1, &m2.x.r, &expected);
  // The direction has length 1. Applying the scale of 0.999 as well would change it by about
  // 0.001, far more than the tolerance of 1e-12.
  losToCurrent(s.l, 1, &v);
  EXPECT_NEAR(v.x, expected.x, 1e-12);
  EXPECT_NEAR(v.y, expected.y, 1e-12);
  EXPECT_NEAR(v.z, expected.z, 1e-12);
  EXPECT_EQ(getDataStructureVersion(), 2u);
}

// ---- relocation --------------------------------------------------------------------------

struct Reading {
  std::string name;
  double time;
  point cart;  // in the position's own coordinates
};

// Collects readings given in Cartesian coordinates and hands them to lumpRelocate in spherical
// form. The three vectors run in parallel, entry i of each describing one reading, so they must
// grow together.
struct Observations {
  void add(const std::string& name, double time, point cart) {
    // Padded with blanks just as addTarget does it, so that names of targets and readings match
    // byte for byte.
    char n[26];
    std::memset(n, ' ', 26);
    std::memcpy(n, name.data(), name.size());
    names.emplace_back();
    std::memcpy(names.back().data(), n, 26);
    times.push_back(time);
    point s = cart;
    pointCartToSphere(&s);
    obs.push_back(s);
  }
  int relocate(lumpStru* l) {
    // lumpRelocate takes the names as consecutive rows of 26 characters, so they are joined into
    // one block that lives until the call returns.
    std::vector<char> flat(26 * names.size());
    for (size_t i = 0; i < names.size(); ++i) std::memcpy(&flat[26 * i], names[i].data(), 26);
    return lumpRelocate(static_cast<uint32_t>(names.size()),
                        reinterpret_cast<const char(*)[26]>(flat.data()), times.data(),
                        obs.data(), l);
  }
  std::vector<std::array<char, 26>> names;
  std::vector<double> times;
  std::vector<point> obs;
};

// TwoMovesChainThroughTheFirstPosition uses the first three points for one move and the last three
// for the other. Neither triple may lie on one line, or the fit would have no unique solution.
const point kTargets[] = {{3.0, 1.0, 0.5},  {-2.0, 4.0, 1.0}, {1.0, -3.0, -0.5},
                          {5.0, 5.0, 2.0},  {-4.0, -1.0, 3.0}, {0.5, 2.5, -2.0}};

// Compares rotation matrices and not angles, since different angles can describe the same
// rotation.
void expectMove(const lumpMove& got, const xfrm& m, double s, double tol = 1e-9) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.x.r.m[i][j], m.r.m[i][j], tol) << i << j;
  EXPECT_NEAR(got.x.t.x, m.t.x, tol);
  EXPECT_NEAR(got.x.t.y, m.t.y, tol);
  EXPECT_NEAR(got.x.t.z, m.t.z, tol);
  EXPECT_NEAR(got.scale, s, tol);
}

TEST(Relocate, RecoversAKnownMoveAndScale) {
  lumpStru* l = station("RELOC");
  for (int i = 0; i < 5; ++i) addTarget(l, "T" + std::to_string(i));
  ASSERT_EQ(lumpMoved(100.0, l), 0);
  const double prm[6] = {0.8, -0.4, 0.2, 0.15, -0.35, 0.6};
  xfrm m;
  xfrmFromParameters(prm, &m);
  const double s = 1.0003;
  Observations o;
  for (int i = 0; i < 5; ++i) {
    const std::string n = "T" + std::to_string(i);
    o.add(n, 50.0 + i, kTargets[i]);
    o.add(n, 60.0 + i, kTargets[i]);  // means of repeated readings
    o.add(n, 150.0 + i, resolve1(m, s, kTargets[i]));
  }
  // Five targets give 15 coordinate equations for seven unknowns: three of rotation, three of
  // translation and the scale. The scale is fitted because the station has no temperatures.
  ASSERT_EQ(o.relocate(l), 0);
  EXPECT_EQ(l->state, 4);
  ASSERT_EQ(+l->positionCount, 2);
  ASSERT_EQ(+l->moveCount, 1);
  expectMove(*move(l, 1), m, s);
  EXPECT_EQ(pos(l, 1)->scale, 1.0);  // lumpSetInitScale(1.0) without temperatures
  EXPECT_NEAR(pos(l, 2)->scale, s, 1e-9);
  lumpDestroy(l);
}

TEST(Relocate, ManyTargetsGatherWithoutATargetByObservationScan) {
  // 18000 observations of 6000 targets: scanning every observation for every target would
  // compare names 2 10^8 times; the gathering sorts them once.
  lumpStru* l = station("RELOC");
  constexpr int kCount = 6000;
  for (int i = 0; i < kCount; ++i) addTarget(l, "T" + std::to_string(i));
  ASSERT_EQ(lumpMoved(100.0, l), 0);
  const double prm[6] = {0.8, -0.4, 0.2, 0.15, -0.35, 0.6};
  xfrm m;
  xfrmFromParameters(prm, &m);
  Observations o;
  for (int i = 0; i < kCount; ++i) {
    // Spreads the points in all three directions, with z running from -1.0 to 1.5, so the fit is
    // well determined.
    const point p{std::cos(i * 0.37) * (3.0 + i % 7), std::sin(i * 0.37) * (2.0 + i % 5),
                  (i % 11) * 0.25 - 1.0};
    const std::string n = "T" + std::to_string(i);
    o.add(n, 50.0, p);
    o.add(n, 60.0, p);
    o.add(n, 150.0, resolve1(m, 1.0, p));
  }
  ASSERT_EQ(o.relocate(l), 0);
  ASSERT_EQ(+l->moveCount, 1);
  expectMove(*move(l, 1), m, 1.0, 1e-8);
  lumpDestroy(l);
}

TEST(Relocate, TemperaturesHoldTheScale) {
  lumpStru* l = station("RELOCT");
  for (int i = 0; i < 4; ++i) addTarget(l, "T" + std::to_string(i));
  l->expansion = 1.2e-5;
  addEvent(l, QFEAT_EVENT_TEMPERATURE, 1.0, 20.0);
  ASSERT_EQ(lumpMoved(100.0, l), 0);
  addEvent(l, QFEAT_EVENT_TEMPERATURE, 101.0, 25.0);
  const double s = 1.00006;
  const double prm[6] = {-1.0, 2.0, 0.5, 0.0, 0.0, 2.5};
  xfrm m;
  xfrmFromParameters(prm, &m);
  Observations o;
  for (int i = 0; i < 4; ++i) {
    const std::string n = "T" + std::to_string(i);
    o.add(n, 50.0, kTargets[i]);
    o.add(n, 150.0, resolve1(m, 5.0 * 1.2e-5 + 1.0, kTargets[i]));
  }
  ASSERT_EQ(o.relocate(l), 0);
  expectMove(*move(l, 1), m, s);
  // Exact equality shows that the scale was computed from the temperatures and kept fixed; a
  // fitted scale would only come close. The later readings are made with the same expression, so
  // they agree with it.
  EXPECT_EQ(move(l, 1)->scale, 5.0 * 1.2e-5 + 1.0);
  EXPECT_EQ(pos(l, 2)->scale, 5.0 * 1.2e-5 + 1.0);
  EXPECT_EQ(pos(l, 1)->scale, 1.0);
  lumpDestroy(l);
}

// The second window's earlier readings were taken in position 2: they are brought back to
// position 1 through the move fitted for the first window.
TEST(Relocate, TwoMovesChainThroughTheFirstPosition) {
  lumpStru* l = station("RELOC2");
  for (int i = 0; i < 6; ++i) addTarget(l, "T" + std::to_string(i));
  ASSERT_EQ(lumpMoved(100.0, l), 0);
  ASSERT_EQ(lumpMoved(200.0, l), 0);
  const double p1[6] = {0.3, 0.2, -0.1, 0.05, 0.1, -0.4};
  const double p2[6] = {-1.5, 0.7, 0.3, -0.2, 0.3, 1.1};
  xfrm m1, m2;
  xfrmFromParameters(p1, &m1);
  xfrmFromParameters(p2, &m2);
  const double s1 = 1.0002, s2 = 0.9997;
  Observations o;
  for (int i = 0; i < 3; ++i) {  // T0..T2: position 1, then position 2
    const std::string n = "T" + std::to_string(i);
    o.add(n, 50.0, kTargets[i]);
    o.add(n, 150.0, resolve1(m1, s1, kTargets[i]));
  }
  for (int i = 3; i < 6; ++i) {  // T3..T5: position 2, then position 3
    const std::string n = "T" + std::to_string(i);
    o.add(n, 150.0, resolve1(m1, s1, kTargets[i]));
    o.add(n, 250.0, resolve1(m2, s2, kTargets[i]));
  }
  // A target measured in position 1 and position 3 only.
  o.add("T0", 260.0, resolve1(m2, s2, kTargets[0]));
  ASSERT_EQ(o.relocate(l), 0);
  ASSERT_EQ(+l->moveCount, 2);
  expectMove(*move(l, 1), m1, s1);
  // The expected result is m2 itself, the move from position 1 to position 3, although most of its
  // earlier readings were taken in position 2.
  expectMove(*move(l, 2), m2, s2);
  EXPECT_NEAR(pos(l, 3)->scale, s2, 1e-9);
  lumpDestroy(l);
}

TEST(Relocate, TooFewCommonTargetsChangeNothing) {
  lumpStru* l = station("FEW");
  addTarget(l, "A");
  addTarget(l, "B");
  addTarget(l, "C", false);  // disabled
  addTarget(l, "D");         // measured before only
  ASSERT_EQ(lumpMoved(100.0, l), 0);
  ASSERT_EQ(lumpAppendMove(l), 0);
  // The value 5.0 marks the existing records, so that a write by the failing call would show.
  move(l, 1)->scale = 5.0;
  pos(l, 2)->scale = 5.0;
  // Comparing the handles also reveals a list that was replaced by one with equal contents.
  const uint32_t positions = l->positions, moves = l->moves;
  Observations o;
  for (const char* n : {"A", "B", "C"}) {
    o.add(n, 50.0, kTargets[0]);
    o.add(n, 150.0, kTargets[1]);
  }
  o.add("D", 50.0, kTargets[2]);
  o.add("E", 150.0, kTargets[2]);  // not a target
  // Only A and B are enabled targets measured on both sides of the move. Two are too few, while
  // three suffice in the test before.
  EXPECT_EQ(o.relocate(l), QFEAT_TOO_FEW);
  EXPECT_EQ(+l->positions, positions);
  EXPECT_EQ(+l->moves, moves);
  EXPECT_EQ(+l->positionCount, 2);
  EXPECT_EQ(+l->moveCount, 1);
  EXPECT_EQ(move(l, 1)->scale, 5.0);
  EXPECT_EQ(pos(l, 2)->scale, 5.0);
  // A successful relocation leaves 1.0 here, so kNone shows that the initial scales were not left
  // behind either.
  EXPECT_EQ(pos(l, 1)->scale, kNone);
  lumpDestroy(l);
}

TEST(Relocate, DegenerateTargetsGiveTheFitCode) {
  lumpStru* l = station("LINE");
  for (int i = 0; i < 3; ++i) addTarget(l, "T" + std::to_string(i));
  ASSERT_EQ(lumpMoved(100.0, l), 0);
  Observations o;
  for (int i = 0; i < 3; ++i) {  // three targets on one line
    const std::string n = "T" + std::to_string(i);
    // The points are (1, 2, 3) + i * (1, 1, 1), and the later ones are shifted by 0.5 in x. Three
    // targets pass the count check, but the rotation about their line stays open, so the error
    // comes from the fit.
    o.add(n, 50.0, {1.0 + i, 2.0 + i, 3.0 + i});
    o.add(n, 150.0, {1.5 + i, 2.0 + i, 3.0 + i});
  }
  EXPECT_EQ(o.relocate(l), QFEAT_NO_CONVERGENCE);
  EXPECT_EQ(+l->moveCount, 0);
  EXPECT_EQ(+l->positionCount, 2);
  lumpDestroy(l);
}

}  // namespace
