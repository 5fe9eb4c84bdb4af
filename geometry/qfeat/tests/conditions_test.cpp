// Scales from conditions, relative scales, per-type scaling of feature data and values under
// conditions.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Qfeat32.h"
#include "station_records.h"

namespace {

// Checks how a condition (a kind and a value) becomes a scale, and how that scale reaches stored
// data. The tests go from absolute scales of one station, to factors between two conditions or two
// coordinate sets, to the doubles inside each feature type's record, and last to single values.
// DBL_MAX stands for a missing scale or condition value. The data-structure version is global
// state that selects record sizes, so tests that change it have to put it back to 2.
constexpr double kNone = DBL_MAX;

using namespace qfeat_test;

// A station moved twice (at t = 10 and 20) with position scales 1.0, 1.5, 3.0 and move scales
// 1.5, 3.0.
lumpStru* movedTwice(const char* name) {
  lumpStru* l = station(name);
  pos(l, 1)->scale = 1.0;
  // The two calls have to come first: they add positions 2 and 3, which the lines below then give
  // scales.
  EXPECT_EQ(lumpMoved(10.0, l), 0);
  EXPECT_EQ(lumpMoved(20.0, l), 0);
  pos(l, 2)->scale = 1.5;
  pos(l, 3)->scale = 3.0;
  EXPECT_EQ(lumpAppendMove(l), 0);
  EXPECT_EQ(lumpAppendMove(l), 0);
  // Move scales count from the first position, not from the previous one: 1.5 leads to position 2
  // and 3.0 to position 3. The step from position 2 to 3 is therefore 3.0 / 1.5 = 2.0.
  move(l, 1)->scale = 1.5;
  move(l, 2)->scale = 3.0;
  return l;
}

// Kind 90 derives its scale from the station's expansion coefficient, with 20.0 as the value where
// the scale is exactly 1. Kinds 22 and 81 carry the scale itself. Kinds 59 and 13 read it from the
// station's first and current position.
TEST(AbsScale, ValuesAsGiven) {
  lumpStru* l = station("ABS");
  double s = -1;
  EXPECT_EQ(absScaleFromCondition(l, {90, 20.0}, &s), QFEAT_NO_CONDITION_VALUE);  // no coefficient
  l->expansion = 1.2e-5;
  EXPECT_EQ(absScaleFromCondition(l, {90, 20.0}, &s), 0);
  EXPECT_EQ(s, 1.0);
  EXPECT_EQ(absScaleFromCondition(l, {90, 30.0}, &s), 0);
  // Compared for exact equality, so the expected expression has to keep the order of operations of
  // the tested code; the next line checks the plain number.
  EXPECT_EQ(s, (30.0 - 20.0) * 1.2e-5 + 1.0);
  EXPECT_NEAR(s, 1.00012, 1e-15);
  EXPECT_EQ(absScaleFromCondition(l, {90, kNone}, &s), QFEAT_NO_CONDITION_VALUE);
  EXPECT_EQ(absScaleFromCondition(l, {22, 2.5}, &s), 0);
  EXPECT_EQ(s, 2.5);
  EXPECT_EQ(absScaleFromCondition(l, {81, 0.5}, &s), 0);
  EXPECT_EQ(s, 0.5);
  EXPECT_EQ(absScaleFromCondition(l, {22, kNone}, &s), QFEAT_NO_CONDITION_VALUE);
  s = 7.0;
  EXPECT_EQ(absScaleFromCondition(l, {0, 3.0}, &s), 0);  // unknown kind: untouched
  EXPECT_EQ(s, 7.0);
  // A station never scaled: the first and current positions have no scale.
  EXPECT_EQ(absScaleFromCondition(l, {59, 0}, &s), QFEAT_NO_CONDITION_VALUE);
  // A missing position scale overwrites the output with kNone, while the unknown kind above left
  // the 7.0 in place.
  EXPECT_EQ(s, kNone);
  EXPECT_EQ(absScaleFromCondition(l, {13, kNone}, &s), QFEAT_NO_CONDITION_VALUE);
  // Two position kinds are compared without their absolute scales. This station has not moved, so
  // first and current are the same position and the factor is 1.0 although neither has a scale.
  EXPECT_EQ(diffScaleFromCondition(l, {59, 0}, {13, kNone}, &s), 0);
  EXPECT_EQ(s, 1.0);
  // The factor is target over source: 4.0 / 2.0 = 2.0.
  EXPECT_EQ(diffScaleFromCondition(l, {22, 2.0}, {22, 4.0}, &s), 0);
  EXPECT_EQ(s, 2.0);
  lumpDestroy(l);
}

// Kind 91 picks the position that was in force at a time. With moves at 10 and 20, time 5 gives
// position 1, 15 gives position 2 and 25 gives position 3. Time 10.0 itself still belongs to
// position 1, so a move takes effect only after its own time.
TEST(AbsScale, PositionsByKindAndTime) {
  lumpStru* l = movedTwice("POS");
  double s = 0;
  const struct {
    condStru c;
    double scale;
  } cases[] = {{{59, kNone}, 1.0}, {{13, kNone}, 3.0}, {{91, 5.0}, 1.0},
               {{91, 10.0}, 1.0},  {{91, 15.0}, 1.5}, {{91, 25.0}, 3.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(absScaleFromCondition(l, c.c, &s), 0);
    EXPECT_EQ(s, c.scale) << int(c.c.kind) << " " << c.c.value;
  }
  // Time 15 falls on position 2, whose scale is now missing; the scales of its neighbours are not
  // used in its place.
  pos(l, 2)->scale = kNone;
  EXPECT_EQ(absScaleFromCondition(l, {91, 15.0}, &s), QFEAT_NO_CONDITION_VALUE);
  lumpDestroy(l);
}

// Between two position kinds the factor comes from the move scales: first to current is 3.0, the
// way back is 1 / 3.0, and time 15 to current is 3.0 / 1.5 = 2.0.
TEST(DiffScale, RelativeFactorsComeFromTheMoves) {
  lumpStru* l = movedTwice("DIFF");
  double s = 0;
  const struct {
    condStru from, to;
    double scale;
  } cases[] = {
      {{59, 0}, {13, kNone}, 3.0},    {{13, kNone}, {59, 0}, 1.0 / 3.0},
      {{91, 15.0}, {13, kNone}, 2.0}, {{91, 5.0}, {91, 15.0}, 1.5},
      {{13, kNone}, {13, kNone}, 1.0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(diffScaleFromCondition(l, cases[i].from, cases[i].to, &s), 0);
    EXPECT_DOUBLE_EQ(s, cases[i].scale) << i;
  }
  // Mixed: absolute scales of both.
  l->expansion = 1e-4;
  // Kind 90 at 30.0 gives (30 - 20) * 1e-4 + 1 = 1.001, which is then divided by the source scale
  // 2.0.
  EXPECT_EQ(diffScaleFromCondition(l, {22, 2.0}, {90, 30.0}, &s), 0);
  EXPECT_DOUBLE_EQ(s, 1.001 / 2.0);
  // The current position has the absolute scale 3.0, so the factor is 6.0 / 3.0 = 2.0.
  EXPECT_EQ(diffScaleFromCondition(l, {13, kNone}, {22, 6.0}, &s), 0);
  EXPECT_DOUBLE_EQ(s, 2.0);
  EXPECT_EQ(diffScaleFromCondition(l, {22, kNone}, {22, 6.0}, &s), QFEAT_NO_CONDITION_VALUE);
  lumpDestroy(l);
}

// The factor is the second station's scale over the first's under one condition, here 3.0 / 2.0 =
// 1.5. A condition that carries its own scale gives both stations the same number, so the factor
// is 1.
TEST(DiffScale, BetweenSets) {
  lumpStru* a = station("SETS", 1);
  lumpStru* b = station("SETS", 52);
  pos(a, 1)->scale = 2.0;
  pos(b, 1)->scale = 3.0;
  double s = 0;
  EXPECT_EQ(diffScaleBetweenSets(a, b, {59, 0}, &s), 0);
  EXPECT_DOUBLE_EQ(s, 1.5);
  EXPECT_EQ(diffScaleBetweenSets(a, b, {22, 4.0}, &s), 0);
  EXPECT_EQ(s, 1.0);
  pos(a, 1)->scale = kNone;
  EXPECT_EQ(diffScaleBetweenSets(a, b, {59, 0}, &s), QFEAT_NO_CONDITION_VALUE);
  lumpDestroy(a);
  lumpDestroy(b);
}

// ---- applyScaleToCoord ------------------------------------------------------------------

struct ScaleCase {
  uint8_t type;
  uint32_t version;
  // Enters the record size only for types 14 and 92, which are arrays of elements; the other types
  // use 1.
  uint32_t count;
  uint32_t word;      // curve-block word offset to set (0 = none)
  uint32_t wordValue;
  // The fill pattern is non-zero everywhere, so slots and counts that must read as empty have to
  // be listed here.
  std::vector<uint32_t> zero;    // 32-bit slots/counts cleared to 0
  std::vector<uint32_t> scaled;  // byte offsets of the doubles that are scaled
};

// Skips the nine doubles at the start of a frame and names the three after them: frameT(56) gives
// 128, 136 and 144.
std::vector<uint32_t> frameT(uint32_t off) { return {off + 72, off + 80, off + 88}; }
// The first list is taken by value, so appending leaves shared lists such as P0 unchanged.
std::vector<uint32_t> cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ApplyScale : public ::testing::TestWithParam<ScaleCase> {
 protected:
  // The version is process-wide and a failed ASSERT leaves the test early, so the reset belongs
  // here; otherwise later tests would run with this case's version.
  void TearDown() override { setDataStructureVersion(2); }
};

// Every byte is checked: the listed doubles are doubled, everything else stays. The buffer is
// exactly the record's size and not a block of the entity model, so a read past its end shows
// under the address sanitizer.
TEST_P(ApplyScale, ScalesExactlyTheListedDoubles) {
  const ScaleCase& c = GetParam();
  setDataStructureVersion(c.version);
  // Types 14 and 92 need room for count elements, plus 72 bytes once per record unless the version
  // is 0.
  uint32_t size = gentleSize(c.type) * (c.type == 14 || c.type == 92 ? c.count : 1) +
                  ((c.type == 14 || c.type == 92) && c.version ? 72 : 0);
  std::vector<uint8_t> data(size);
  // The repeating bytes 0x3F, 0x40, 0x41 make every double finite, positive and of moderate size.
  // Doubling is then exact and alters the bytes, so a skipped or an extra scaling shows in the
  // comparison.
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(0x3F + (i % 3));
  auto put32 = [&](uint32_t off, uint32_t v) { std::memcpy(&data[off], &v, 4); };
  for (uint32_t off : c.zero) put32(off, 0);
  if (c.word) put32(c.word, c.wordValue);
  // Copied after the slots and the word are set, so those edits belong to the baseline and do not
  // count as changes.
  std::vector<uint8_t> expected = data;
  for (uint32_t off : c.scaled) {
    double v;
    // Some offsets, such as 4 and 12 for type 116, are not multiples of 8, hence the copy in and
    // out instead of a double pointer.
    std::memcpy(&v, &expected[off], 8);
    v *= 2.0;
    std::memcpy(&expected[off], &v, 8);
  }
  applyScaleToCoord(c.type, 2.0, c.count, data.data());
  for (uint32_t i = 0; i < size; ++i)
    ASSERT_EQ(data[i], expected[i]) << "type " << int(c.type) << " v" << c.version << " byte " << i;
}

// Used as a building block: cat(cat(P0, {48}), frameT(56)) for type 8 lists the bytes 0, 8, 16,
// 48, 128, 136 and 144.
const std::vector<uint32_t> P0{0, 8, 16};

// An empty last list means that no byte may change. Types 8, 40, 121, 122 and 123 appear in pairs
// under version 2: with 0 in the curve-block word their own doubles are scaled, with a non-zero
// word they are left alone.
INSTANTIATE_TEST_SUITE_P(
    Types, ApplyScale,
    ::testing::Values(
        // Version 2.
        ScaleCase{8, 2, 1, 200, 0, {}, cat(cat(P0, {48}), frameT(56))},
        ScaleCase{8, 2, 1, 200, 1, {}, {}},
        ScaleCase{14, 2, 3, 0, 0, {}, {0, 8, 16, 24, 32, 40, 48, 56, 64}},
        ScaleCase{28, 2, 1, 0, 0, {}, {72, 80, 88}},
        ScaleCase{136, 2, 1, 0, 0, {}, {72, 80, 88}},
        ScaleCase{29, 2, 1, 0, 0, {}, {72, 80, 88}},
        ScaleCase{64, 2, 1, 0, 0, {}, {72, 80, 88}},
        ScaleCase{40, 2, 1, 184, 0, {}, cat(cat(P0, {144}), frameT(48))},
        ScaleCase{40, 2, 1, 184, 7, {}, {}},
        ScaleCase{63, 2, 1, 0, 0, {}, cat(cat(P0, {48, 152}), frameT(56))},
        ScaleCase{66, 2, 1, 0, 0, {}, cat(cat(P0, {144, 152}), frameT(48))},
        ScaleCase{69, 2, 1, 0, 0, {}, cat(P0, frameT(28))},
        ScaleCase{85, 2, 1, 0, 0, {}, cat(P0, {24})},
        ScaleCase{92, 2, 2, 0, 0, {}, {0, 8, 16, 32, 40, 48}},
        ScaleCase{94, 2, 1, 0, 0, {}, cat(cat(P0, {48, 152}), frameT(56))},
        ScaleCase{99, 2, 1, 0, 0, {}, {}},
        ScaleCase{115, 2, 1, 0, 0, {0, 4}, frameT(8)},
        ScaleCase{116, 2, 1, 0, 0, {124 + 52, 124 + 56}, cat({4, 12, 20}, frameT(28))},
        ScaleCase{117, 2, 1, 0, 0, {120 + 52, 120 + 56}, frameT(24)},
        ScaleCase{118, 2, 1, 0, 0, {112 + 52, 112 + 56}, frameT(16)},
        ScaleCase{120, 2, 1, 0, 0, {}, cat(cat(P0, {152, 160, 168}), frameT(56))},
        ScaleCase{121, 2, 1, 160, 0, {}, cat({0, 8}, frameT(32))},
        ScaleCase{121, 2, 1, 160, 1, {}, {}},
        ScaleCase{122, 2, 1, 152, 0, {}, cat({0}, frameT(24))},
        ScaleCase{122, 2, 1, 152, 1, {}, {}},
        ScaleCase{123, 2, 1, 160, 0, {}, cat({0, 8}, frameT(32))},
        ScaleCase{123, 2, 1, 160, 1, {}, {}},
        ScaleCase{113, 2, 1, 192, 1, {}, {}},
        ScaleCase{114, 2, 1, 160, 1, {}, {}},
        ScaleCase{124, 2, 1, 0, 0, {0, 4}, {}},
        ScaleCase{141, 2, 1, 0, 0, {}, cat(cat(P0, {48, 56, 160}), frameT(64))},
        ScaleCase{142, 2, 1, 0, 0, {}, cat(cat(P0, {48, 56, 160}), frameT(64))},
        // Version 0: the records end before any curve-block word and have no graphics part.
        ScaleCase{8, 0, 1, 0, 0, {}, cat(P0, {48})},
        ScaleCase{40, 0, 1, 0, 0, {}, P0},
        ScaleCase{63, 0, 1, 0, 0, {}, cat(P0, {48})},
        ScaleCase{66, 0, 1, 0, 0, {}, P0},
        ScaleCase{69, 0, 1, 0, 0, {}, P0},
        ScaleCase{94, 0, 1, 0, 0, {}, cat(P0, {48})},
        ScaleCase{120, 0, 1, 0, 0, {}, P0},
        ScaleCase{141, 0, 1, 0, 0, {}, cat(P0, {48, 56})},
        ScaleCase{14, 0, 2, 0, 0, {}, {0, 8, 16, 24, 32, 40}},
        ScaleCase{116, 0, 1, 0, 0, {}, {4, 12, 20}},
        ScaleCase{121, 0, 1, 0, 0, {}, {0, 8}},
        ScaleCase{122, 0, 1, 0, 0, {}, {0}},
        ScaleCase{123, 0, 1, 0, 0, {}, {0, 8}},
        ScaleCase{113, 0, 1, 0, 0, {44, 48, 52}, {}},
        ScaleCase{114, 0, 1, 0, 0, {20, 24, 28}, {}},
        ScaleCase{125, 0, 1, 0, 0, {4, 8, 12, 28}, {}},
        ScaleCase{28, 0, 1, 0, 0, {}, {72, 80, 88}}));

// Sub-blocks: a record whose slots hold real blocks of doubles.
class SubBlocks : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so blocks made by the helpers below are released on each
  // way out of a test.
  ~SubBlocks() override {
    for (void* b : blocks_) qfeatBlockFree(b);
  }
  // A block of n doubles 1, 2, 3, ...; its handle.
  uint32_t doubles(uint32_t n) {
    auto* p = static_cast<double*>(alloc(8 * n));
    for (uint32_t i = 0; i < n; ++i) p[i] = i + 1.0;
    return qfeatHandleOf(p);
  }
  // Makes a block of handles. Nesting the calls builds the levels of indirection that spline and
  // surface records use.
  uint32_t slots(std::vector<uint32_t> handles) {
    auto* p = static_cast<uint32_t*>(alloc(4 * static_cast<uint32_t>(handles.size())));
    std::memcpy(p, handles.data(), 4 * handles.size());
    return qfeatHandleOf(p);
  }
  void* alloc(uint32_t size) {
    blocks_.push_back(qfeatBlockAlloc(size));
    return blocks_.back();
  }
  static double at(uint32_t h, uint32_t i) { return static_cast<double*>(qfeatBlock(h))[i]; }
  static uint32_t slot(uint32_t h, uint32_t i) { return static_cast<uint32_t*>(qfeatBlock(h))[i]; }
  std::vector<void*> blocks_;
};

void put(std::vector<uint8_t>& d, uint32_t off, uint32_t v) { std::memcpy(&d[off], &v, 4); }

// With 3 at offset 20, only the arrays at offsets 44, 48 and 52 double their elements; those at 40
// and 56 keep theirs. Both versions must agree on this.
TEST_F(SubBlocks, NurbsCurveScalesItsThreeCoordinateArrays) {
  for (uint32_t v : {0u, 2u}) {
    setDataStructureVersion(v);
    // The vector starts zeroed, so slots the test does not fill read as empty.
    std::vector<uint8_t> d(gentleSize(113));
    put(d, 20, 3);
    uint32_t arr[5] = {doubles(4), doubles(3), doubles(3), doubles(3), doubles(3)};
    const uint32_t offs[5] = {40, 44, 48, 52, 56};
    for (int i = 0; i < 5; ++i) put(d, offs[i], arr[i]);
    applyScaleToCoord(113, 2.0, 1, d.data());
    for (int i = 0; i < 5; ++i)
      for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(at(arr[i], k), (k + 1.0) * (i >= 1 && i <= 3 ? 2.0 : 1.0)) << v << " " << i;
    EXPECT_EQ(at(arr[0], 3), 4.0);
  }
  setDataStructureVersion(2);
}

TEST_F(SubBlocks, SplineCurveSplineSurfaceDeviationsAndNurbsSurface) {
  std::vector<uint8_t> sc(gentleSize(114));
  // Two segments: each of the three axis slots leads to two handles, and each of those to four
  // doubles. The knots at offset 16 must stay as they are.
  put(sc, 12, 2);
  uint32_t knots = doubles(3);
  put(sc, 16, knots);
  uint32_t seg[3];
  for (int a = 0; a < 3; ++a) {
    seg[a] = slots({doubles(4), doubles(4)});
    put(sc, 20 + 4 * a, seg[a]);
  }
  applyScaleToCoord(114, 2.0, 1, sc.data());
  EXPECT_EQ(at(knots, 2), 3.0);
  for (int a = 0; a < 3; ++a)
    for (uint32_t s = 0; s < 2; ++s)
      for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(at(slot(seg[a], s), k), 2.0 * (k + 1));

  std::vector<uint8_t> ss(gentleSize(119));
  // The counts are 2 and 1, with one more level than the spline curve: axis slot, then row, then a
  // block of 16 doubles. Checking the last double, 16 * 2 = 32, shows that the whole block was
  // covered.
  put(ss, 8, 2);
  put(ss, 12, 1);
  uint32_t coeff[3];
  for (int a = 0; a < 3; ++a) {
    coeff[a] = slots({slots({doubles(16)}), slots({doubles(16)})});
    put(ss, 24 + 4 * a, coeff[a]);
  }
  applyScaleToCoord(119, 2.0, 1, ss.data());
  for (int a = 0; a < 3; ++a)
    for (uint32_t m = 0; m < 2; ++m)
      EXPECT_EQ(at(slot(slot(coeff[a], m), 0), 15), 32.0);

  std::vector<uint8_t> dg(gentleSize(125));
  // The count is 2 while each column holds three doubles, so the third element shows whether
  // scaling stops at the count.
  put(dg, 0, 2);
  uint32_t cols[8];
  for (int a = 0; a < 7; ++a) {
    cols[a] = doubles(3);
    put(dg, 4 + 4 * a, cols[a]);
  }
  applyScaleToCoord(125, 2.0, 1, dg.data());
  const std::set<int> scaledCols{0, 1, 2, 6};  // offsets 4, 8, 12, 28
  for (int a = 0; a < 7; ++a) {
    double f = scaledCols.count(a) ? 2.0 : 1.0;
    EXPECT_EQ(at(cols[a], 0), 1.0 * f) << a;
    EXPECT_EQ(at(cols[a], 1), 2.0 * f) << a;
    EXPECT_EQ(at(cols[a], 2), 3.0) << a;  // only elements below the count
  }

  std::vector<uint8_t> ns(gentleSize(112));
  // Two rows of three doubles in each of four grids. The first three grids are doubled, so the
  // last element goes from 3 to 6; the fourth grid keeps its 3.
  put(ns, 16, 2);  // b
  put(ns, 48, 3);  // d
  uint32_t grid[4];
  for (int g = 0; g < 4; ++g) {
    grid[g] = slots({doubles(3), doubles(3)});
    put(ns, 72 + 4 * g, grid[g]);
  }
  applyScaleToCoord(112, 2.0, 1, ns.data());
  for (int g = 0; g < 4; ++g)
    for (uint32_t r = 0; r < 2; ++r)
      EXPECT_EQ(at(slot(grid[g], r), 2), g < 3 ? 6.0 : 3.0) << g;
}

// ---- values ------------------------------------------------------------------------------

valu* value(const char* name, uint8_t type, uint8_t set, lumpStru* l, condStru c, double v) {
  XTAG t;
  valuTag(1, type, set, name, 1, &t);
  valu* out = nullptr;
  EXPECT_EQ(valuCreate(&t, 0, l, &out), 0);
  // Has to follow valuCreate, which leaves the default condition {22, 1.0} in the record.
  out->condition = c;
  out->value = v;
  out->state = 4;
  return out;
}

// Type 3 is multiplied by the factor between its own condition and the target: 10.0 * 4.0 / 2.0 =
// 20.0. Types 2 and 11 come back unchanged under each target tried here.
TEST(Values, ScaledUnlessAngle) {
  lumpStru* l = movedTwice("VAL");
  double out = 0;
  valu* dist = value("D", 3, 1, l, {22, 2.0}, 10.0);
  EXPECT_EQ(valuAtCondition(dist, {22, 4.0}, &out), 0);
  EXPECT_EQ(out, 20.0);
  valu* ang = value("A", 2, 1, l, {22, 2.0}, 0.5);
  valu* t11 = value("T", 11, 1, l, {59, 0}, 0.25);
  for (condStru c : {condStru{22, 4.0}, condStru{13, kNone}, condStru{91, 15.0}}) {
    EXPECT_EQ(valuAtCondition(ang, c, &out), 0);
    EXPECT_EQ(out, 0.5);
  }
  EXPECT_EQ(valuAtCondition(t11, {13, kNone}, &out), 0);
  EXPECT_EQ(out, 0.25);
  // From the first to the current position the station's factor is 3.0, so 2.0 becomes 6.0.
  valu* rel = value("R", 3, 1, l, {59, 0}, 2.0);
  EXPECT_EQ(valuAtCondition(rel, {13, kNone}, &out), 0);
  EXPECT_EQ(out, 6.0);
  // A value whose own condition has no scale cannot be converted, even though the target condition
  // is complete.
  valu* none = value("N", 3, 1, l, {22, kNone}, 2.0);
  EXPECT_EQ(valuAtCondition(none, {22, 1.0}, &out), QFEAT_NO_CONDITION_VALUE);
  for (valu* v : {dist, ang, t11, rel, none}) valuDestroy(v);
  lumpDestroy(l);
}

TEST(Values, AcrossSetsForAFeature) {
  lumpStru* l1 = station("VS", 1);
  lumpStru* l52 = station("VS", 52);
  pos(l1, 1)->scale = 2.0;
  pos(l52, 1)->scale = 5.0;
  XTAG ft;
  gentTag(1, QFEAT_POINT, 1, "F", 1, &ft);
  gentStru* f = nullptr;
  ASSERT_EQ(gentCreate(&ft, 0, nullptr, l1, 1, &f), 0);
  valu* v = value("V", 3, 52, l52, {22, 1.0}, 10.0);
  double out = 0;
  // Relative target condition: to the first position's scale of the value's station (5),
  // then divided by scale(52) / scale(1) under it.
  EXPECT_EQ(valuAtFeatCondition(f, v, {59, 0}, &out), 0);
  // In numbers: 10 * 5 = 50 for the change of condition, then 50 / 2.5 = 20 for the step from set
  // 52 to the feature's set 1.
  EXPECT_DOUBLE_EQ(out, 10.0 * 5.0 / (5.0 / 2.0));
  // Absolute target: only the condition change.
  EXPECT_EQ(valuAtFeatCondition(f, v, {22, 3.0}, &out), 0);
  EXPECT_EQ(out, 30.0);
  // Same set: no set change.
  valu* w = value("W", 3, 1, l1, {22, 1.0}, 10.0);
  EXPECT_EQ(valuAtFeatCondition(f, w, {59, 0}, &out), 0);
  // The first position of the set 1 station has scale 2.0 and the value was stored at 1.0, so only
  // the factor 2.0 applies.
  EXPECT_EQ(out, 10.0 * 2.0);
  valuDestroy(v);
  valuDestroy(w);
  gentDestroy(f);
  lumpDestroy(l1);
  lumpDestroy(l52);
}

}  // namespace
