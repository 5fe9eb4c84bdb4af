// Record layouts and the data sizes of every feature type under every data-structure version.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>

#include "Qfeat32.h"

namespace {

// Byte offsets of every field, checked against the record definitions.
static_assert(sizeof(XTAG) == 34);
// The fields lie back to back without padding: the name takes the 26 bytes from 6 up to 32, and
// the number the last two, which gives 34.
static_assert(offsetof(XTAG, id) == 0 && offsetof(XTAG, type) == 2 && offsetof(XTAG, name) == 6 &&
              offsetof(XTAG, number) == 32);
// A one-byte kind directly followed by its value at offset 1 shows that the record is packed. With
// natural alignment an eight-byte value could not start there.
static_assert(sizeof(condStru) == 9 && offsetof(condStru, kind) == 0 &&
              offsetof(condStru, value) == 1);
// The last field, text, starts at 83 and takes 4 bytes, so the record ends at 87 with no tail
// padding.
static_assert(sizeof(gentStru) == 87);
static_assert(offsetof(gentStru, tag) == 0 && offsetof(gentStru, state) == 34 &&
              offsetof(gentStru, bytes35) == 35 && offsetof(gentStru, word37) == 37 &&
              offsetof(gentStru, flags) == 41 && offsetof(gentStru, extra) == 42 &&
              offsetof(gentStru, word46) == 46 && offsetof(gentStru, extraLength) == 48 &&
              offsetof(gentStru, reference) == 50 && offsetof(gentStru, parent) == 54 &&
              offsetof(gentStru, condition) == 58 && offsetof(gentStru, station) == 67 &&
              offsetof(gentStru, positionIndex) == 71 && offsetof(gentStru, count) == 73 &&
              offsetof(gentStru, data) == 77 && offsetof(gentStru, textLength) == 81 &&
              offsetof(gentStru, text) == 83);
// These fields hold four-byte handles, which the tests resolve through qfeatBlock. Storing native
// pointers here would change the layout on a 64-bit build.
static_assert(sizeof(gentStru::extra) == 4 && sizeof(gentStru::reference) == 4 &&
              sizeof(gentStru::parent) == 4 && sizeof(gentStru::station) == 4 &&
              sizeof(gentStru::data) == 4 && sizeof(gentStru::text) == 4);
static_assert(sizeof(datum) == 65 && offsetof(datum, entityType) == 34 &&
              offsetof(datum, entityName) == 35 && offsetof(datum, entities) == 61);
// Up to extraLength at 48 the offsets equal those of gentStru. Here the condition follows at 50
// instead of 58, because the reference and parent handles are absent, so code that shares the
// common head must not read past it.
static_assert(sizeof(valu) == 79);
static_assert(offsetof(valu, state) == 34 && offsetof(valu, bytes35) == 35 &&
              offsetof(valu, word37) == 37 && offsetof(valu, flags) == 41 &&
              offsetof(valu, extra) == 42 && offsetof(valu, word46) == 46 &&
              offsetof(valu, extraLength) == 48 && offsetof(valu, condition) == 50 &&
              offsetof(valu, station) == 59 && offsetof(valu, positionIndex) == 63 &&
              offsetof(valu, value) == 65 && offsetof(valu, textLength) == 73 &&
              offsetof(valu, text) == 75);
static_assert(sizeof(objList) == 6 && offsetof(objList, count) == 0 &&
              offsetof(objList, entries) == 2);
static_assert(sizeof(lumpStru) == 74 && offsetof(lumpStru, byte38) == 38 &&
              offsetof(lumpStru, state) == 39 && offsetof(lumpStru, expansion) == 40 &&
              offsetof(lumpStru, eventCount) == 48 && offsetof(lumpStru, events) == 52 &&
              offsetof(lumpStru, positionCount) == 56 && offsetof(lumpStru, positions) == 58 &&
              offsetof(lumpStru, moveCount) == 62 && offsetof(lumpStru, moves) == 64 &&
              offsetof(lumpStru, targets) == 68);
static_assert(sizeof(offsetStru) == 49 && offsetof(offsetStru, elements) == 39 &&
              offsetof(offsetStru, textLength) == 43 && offsetof(offsetStru, text) == 45);
// The size test below writes p and q at 44 and 48 from the start of this block and takes 60, the
// end of qList, as the extent its fields need.
static_assert(sizeof(gsurfaceBlock) == 96 && offsetof(gsurfaceBlock, p) == 44 &&
              offsetof(gsurfaceBlock, q) == 48 && offsetof(gsurfaceBlock, pList) == 52 &&
              offsetof(gsurfaceBlock, qList) == 56);

// One row per feature type; size is indexed directly by the data-structure version, 0 to 2.
struct VersionSizes {
  uint8_t type;
  uint32_t size[3];
};

// Fixed sizes per version, transcribed for the test.
const VersionSizes kTable[] = {
    {8, {56, 232, 232}},         {14, {24, 24, 24}},    {28, {96, 100, 100}},
    {29, {10706, 10770, 10770}}, {40, {48, 216, 216}},  {63, {56, 254, 256}},
    {64, {3994, 4078, 4094}},    {66, {48, 240, 256}},  {69, {24, 140, 140}},
    {85, {32, 112, 128}},        {92, {32, 32, 32}},    {94, {56, 240, 256}},
    {99, {24, 24, 24}},          {112, {96, 284, 300}}, {113, {64, 224, 224}},
    {114, {32, 192, 192}},       {115, {8, 168, 168}},  {116, {28, 204, 220}},
    {117, {24, 200, 216}},       {118, {16, 192, 208}}, {119, {36, 212, 228}},
    {120, {56, 200, 272}},       {121, {32, 192, 192}}, {122, {24, 184, 184}},
    {123, {32, 192, 192}},       {124, {32, 32, 32}},   {125, {60, 176, 176}},
    {136, {96, 420, 420}},       {141, {64, 264, 264}}, {142, {64, 264, 264}},
};

// The version is process-wide state, not part of a record, so each case sets it first and puts 2
// back afterwards. Tests outside this fixture count on that 2.
class Versions : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { setDataStructureVersion(GetParam()); }
  void TearDown() override { setDataStructureVersion(2); }
};

TEST_P(Versions, FixedSizeOfEveryType) {
  uint32_t v = GetParam();
  for (const auto& row : kTable) EXPECT_EQ(gentleSize(row.type), row.size[v]) << int(row.type);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  // Types missing from the table must report size 0.
  for (int t = 0; t < 256; ++t) {
    bool listed = false;
    for (const auto& row : kTable) listed = listed || row.type == t;
    if (!listed) {
      EXPECT_EQ(gentleSize(uint8_t(t)), 0u) << t;
    }
  }
}

// A fresh record of every fixed type gets data of exactly its fixed size.
TEST_P(Versions, AllocatedDataSize) {
  uint32_t v = GetParam();
  for (const auto& row : kTable) {
    XTAG tag;
    gentTag(1, row.type, 1, "F", 1, &tag);
    gentStru* g = nullptr;
    ASSERT_EQ(gentAlloc(&tag, 1, &g), 0);
    // Zero counts still size the one-entry arrays of the formulas: a + b + 1 and the like.
    uint32_t zeroCounts = row.type == 112 ? 32 : row.type == 113 ? 16 : row.type == 114 ? 8
                        : row.type == 119 ? 16 : 0;
    // Types 14 and 92 carry 72 more bytes from version 1 on: one entry of type 14 is 24 bytes
    // under version 0 and 24 + 72 = 96 later. Type 112 under version 2 gives 300 + 8 * (1 + 1 + 1
    // + 1) = 332.
    uint32_t expect = row.size[v] + ((row.type == 14 || row.type == 92) && v ? 72 : 0) +
                      zeroCounts;
    EXPECT_EQ(gentDataSize(g), expect) << int(row.type);
    EXPECT_NE(qfeatBlock(+g->data), nullptr);
    gentFree(g);
  }
}

// Fills a data record's counts and checks the whole size against the formulas.
TEST_P(Versions, VariableSizesWithRandomCounts) {
  uint32_t v = GetParam();
  // A fixed seed per version makes a failing round repeatable. The range includes 0, so empty
  // arrays are covered too.
  std::mt19937 rng(1234 + v);
  std::uniform_int_distribution<uint32_t> pick(0, 40);
  // The fallback is 0u because both returns must deduce the same type.
  auto fixed = [&](uint8_t t) {
    for (const auto& row : kTable)
      if (row.type == t) return row.size[v];
    return 0u;
  };
  for (int round = 0; round < 20; ++round) {
    for (uint8_t type : {14, 92, 112, 113, 114, 115, 116, 117, 118, 119, 124, 125}) {
      XTAG tag;
      gentTag(1, type, 1, "V", 1, &tag);
      // Only types 14 and 92 scale with the count given at allocation; the others read their
      // counts from the data block, where put stores them.
      uint32_t count = (type == 14 || type == 92) ? pick(rng) : 1;
      gentStru* g = nullptr;
      ASSERT_EQ(gentAlloc(&tag, count, &g), 0);
      auto* d = static_cast<uint8_t*>(qfeatBlock(g->data));
      auto put = [&](uint32_t off, uint32_t val) {
        // The bound keeps a count from being written past the fixed part of the version's record,
        // and memcpy avoids assuming alignment.
        if (off + 4 <= fixed(type)) std::memcpy(d + off, &val, 4);
      };
      // All six numbers are drawn for each type, used or not, so the random sequence does not
      // depend on the type.
      uint64_t a = pick(rng), b = pick(rng), c = pick(rng), e = pick(rng), p = pick(rng),
               q = pick(rng);
      uint64_t expect = fixed(type);
      // The general-surface block exists only where the version's record holds its fields.
      auto gs = [&](uint32_t off) -> uint64_t {
        // The check uses 60, not the full 96 bytes, because version 1 records stop short of the
        // whole block: type 116 would need 124 + 96 = 220 but has 204, while 124 + 60 = 184 fits.
        // Under version 0 the block is absent and adds 0.
        if (off + 60 > fixed(type)) return 0;
        put(off + 44, uint32_t(p));
        put(off + 48, uint32_t(q));
        return 4 * (p + q);
      };
      switch (type) {
        case 14: expect = 24ull * count + (v ? 72 : 0); break;
        case 92: expect = 32ull * count + (v ? 72 : 0); break;
        case 112:
          put(12, a), put(16, b), put(44, c), put(48, e);
          // With a, b, c and e all 1 this adds 8 * (3 + 3 + 4 + 2 + 2) = 112 bytes before the
          // surface block's share.
          expect += 8 * ((a + b + 1) + (c + e + 1) + 4 * b * e + (a + 1) + (c + 1)) + gs(192);
          break;
        case 113:
          put(16, a), put(20, b);
          expect += 8 * ((a + b + 1) + 4 * b + (a + 1));
          break;
        case 114:
          put(12, a);
          expect += 8 * (13 * a + 1);
          break;
        case 115:
          put(0, a);
          expect += 4 * a;
          break;
        case 116: expect += gs(124); break;
        case 117: expect += gs(120); break;
        case 118: expect += gs(112); break;
        case 119:
          put(8, a), put(12, b);
          // For a = 2 and b = 3 this adds 8 * (7 + 288) = 2360 bytes.
          expect += 8 * (a + b + 2 + 48 * a * b) + gs(132);
          break;
        case 124:
          put(0, a);
          // Each entry takes 34 bytes, the size asserted above for an XTAG.
          expect += 34 * a;
          break;
        case 125:
          put(0, a);
          expect += 60 * a;
          break;
      }
      EXPECT_EQ(gentDataSize(g), expect) << int(type) << " version " << v;
      gentFree(g);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllVersions, Versions, ::testing::Values(0u, 1u, 2u));

TEST(DataSize, ExamplesAndVersionClamp) {
  XTAG tag;
  gentStru* g = nullptr;
  ASSERT_EQ(gentAlloc(gentTag(1, 14, 1, "C", 1, &tag), 10, &g), 0);
  // The size is worked out from the current version at each call, not kept from allocation: the
  // same ten entries give 240, then 240 + 72 = 312.
  setDataStructureVersion(0);
  EXPECT_EQ(gentDataSize(g), 240u);
  setDataStructureVersion(1);
  EXPECT_EQ(gentDataSize(g), 312u);
  // A version above 2 is clamped, and the value in force is returned. This also leaves version 2
  // set for the sizes expected below.
  EXPECT_EQ(setDataStructureVersion(7), 2u);
  EXPECT_EQ(getDataStructureVersion(), 2u);
  EXPECT_EQ(gentDataSize(g), 312u);
  gentFree(g);

  ASSERT_EQ(gentAlloc(gentTag(1, 113, 1, "N", 1, &tag), 1, &g), 0);
  auto* d = static_cast<uint8_t*>(qfeatBlock(g->data));
  uint32_t a = 3, b = 5;
  std::memcpy(d + 16, &a, 4);
  std::memcpy(d + 20, &b, 4);
  // The variable part is 8 * ((3 + 5 + 1) + 4 * 5 + (3 + 1)) = 264.
  EXPECT_EQ(gentDataSize(g), 224u + 264u);
  gentFree(g);
}

TEST(DataSize, ElementsAndNullData) {
  const std::pair<uint8_t, uint32_t> elements[] = {{8, 7},   {14, 3},  {40, 6},  {63, 7},  {66, 6},
                                                   {69, 3},  {85, 4},  {94, 7},  {120, 7}, {121, 4},
                                                   {122, 3}, {123, 4}, {141, 8}, {142, 8}};
  for (int t = 0; t < 256; ++t) {
    uint32_t expect = 0;
    for (auto [type, n] : elements)
      if (type == t) expect = n;
    EXPECT_EQ(gentElements(uint8_t(t)), expect) << t;
  }
  // Without data the variable parts count 0.
  gentStru g{};
  gentTag(1, 112, 1, "N", 1, &g.tag);
  // This is the bare version 2 size; even the 32 bytes that a fresh record has for zero counts are
  // left out. The expectation holds only while version 2 is current.
  EXPECT_EQ(gentDataSize(&g), 300u);
  EXPECT_EQ(gentDataSize(nullptr), 0u);
  EXPECT_EQ(NurbsSurfaceSize(nullptr), 0u);
}

}  // namespace
