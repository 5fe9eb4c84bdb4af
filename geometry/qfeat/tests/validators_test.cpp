// Tags, type codes and the validators over their full tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "Qfeat32.h"

namespace {

// Checks the tag builders and validators against rules written out here as sets, boolean
// expressions and case lists, so a changed rule shows as a disagreement. Byte codes are swept over
// their 256 values by expectByteSet, and the same sets then give expected answers for four-byte
// type codes. Tag and record tests build a valid object, change a field and see whether the answer
// changes. The Records fixture supplies an entity linked to a station record by handle. The
// conversion tests compare source and target pairs with a table, then try the parameter bytes.
std::set<int> range(int lo, int hi) {
  std::set<int> s;
  for (int i = lo; i <= hi; ++i) s.insert(i);
  return s;
}

// Every byte value against its accepted set.
template <class F>
void expectByteSet(F f, const std::set<int>& accepted, const char* what) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int v = 0; v < 256; ++v)
    EXPECT_EQ(f(uint8_t(v)), accepted.count(v) ? 1 : 0) << what << " " << v;
}

// Leaves out 28 and 136, the frame and station types, which have validators of their own;
// entityTypes adds them to a copy.
const std::set<int> kFeat = {8,   14,  29,  40,  63,  64,  66,  69,  85,  92,
                             94,  99,  112, 113, 114, 115, 116, 117, 118, 119,
                             120, 121, 122, 123, 124, 125, 141, 142};
std::set<int> entityTypes() {
  auto s = kFeat;
  s.insert(28);
  s.insert(136);
  return s;
}
const std::set<int> kValu = {2, 3, 9, 10, 11, 12, 15, 19, 20, 27, 56, 60, 65, 70, 73, 75, 80, 87};
// Set codes sit in the third type byte of entities and values, but in the second byte of lumps.
const std::set<int> kSets = {1, 52};

TEST(Tags, BuildPadsAndKeepsCase) {
  XTAG t;
  std::string n25(25, 'A');
  EXPECT_EQ(validNameQfeat(n25.c_str()), 0);  // a terminator within 26 bytes
  // The same 25 letters pass once they are in a tag, because the builder turns index 25 into a
  // blank and no zero byte is left in the field.
  gentTag(7, 69, 1, n25.c_str(), 3, &t);
  EXPECT_EQ(t.name[25], ' ');
  EXPECT_EQ(validTagQfeat(&t), 1);
  gentTag(7, 69, 1, "lower_case", 3, &t);
  EXPECT_EQ(std::string(t.name, 10), "lower_case");
  EXPECT_EQ(validTagQfeat(&t), 1);  // tested in upper case
  gentTag(7, 69, 1, "has-hyphen", 3, &t);
  EXPECT_EQ(validTagQfeat(&t), 0);
  gentTag(7, 69, 1, "A NAME LONGER THAN TWENTY-SIX", 3, &t);  // cut at 26
  // The 29-character text loses its last three. The length is given explicitly because a full name
  // field has no terminator.
  EXPECT_EQ(std::string(t.name, 26), "A NAME LONGER THAN TWENTY-");
  // 99 is the highest id accepted and 100 is refused; the store's key writes the id with %02u,
  // which has room for two digits.
  gentTag(99, 69, 1, "OK", 3, &t);
  EXPECT_EQ(validTagQfeat(&t), 1);
  t.id = 100;
  EXPECT_EQ(validTagQfeat(&t), 0);
  EXPECT_EQ(t.type[0], 31);
  EXPECT_EQ(t.type[3], 55);

  datumTag(1, "D", 2, &t);
  // The expected bytes are in hex: 0x10 is kind 16 and 0x37 is 55, the filler for type bytes a
  // kind does not use.
  EXPECT_EQ(std::memcmp(t.type, "\x10\x37\x37\x37", 4), 0);
  valuTag(1, 11, 52, "V", 2, &t);
  EXPECT_EQ(std::memcmp(t.type, "\x62\x0b\x34\x37", 4), 0);
  lumpTag(1, 52, "S", 2, &t);
  EXPECT_EQ(std::memcmp(t.type, "\x2b\x34\x37\x37", 4), 0);
  uint8_t ty[4];
  tagTypeQfeat(1, 2, 3, ty);
  EXPECT_EQ(std::memcmp(ty, "\x01\x02\x03\x37", 4), 0);
  // A null output is answered with null, while a null text on the next line still builds a tag,
  // with a name of 26 blanks.
  EXPECT_EQ(tagBuildQfeat(1, ty, "X", 1, nullptr), nullptr);
  tagBuildQfeat(1, ty, nullptr, 1, &t);
  EXPECT_EQ(std::string(t.name, 26), std::string(26, ' '));
}

TEST(Names, CharacterSet) {
  // Starts at 1 because a zero at index 5 would be an early terminator, which
  // BuildPadsAndKeepsCase covers. One doubtful character among valid letters makes it alone decide
  // the answer.
  for (int c = 1; c < 256; ++c) {
    char name[27];
    std::memset(name, 'A', 26);
    name[26] = 0;
    name[5] = char(c);
    bool ok = std::string("@ ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_abcdefghijklmnopqrstuvwxyz")
                  .find(char(c)) != std::string::npos;
    EXPECT_EQ(validNameQfeat(name), ok ? 1 : 0) << c;
  }
  EXPECT_EQ(validNameQfeat(nullptr), 0);
}

TEST(Codes, ByteSets) {
  expectByteSet(validClassType, kSets, "set");
  expectByteSet(validFeatType, kFeat, "feature");
  expectByteSet(validGentType, entityTypes(), "entity");
  expectByteSet(validValuType, kValu, "value");
  // Written out because it is not kFeat with additions: 29, 124 and 125 are absent, while 28, 83
  // and the value types 2, 3, 19, 20, 70, 73 and 75 are accepted.
  expectByteSet(validOffsetType,
                {8, 14, 28, 40, 63, 64, 66, 69, 83, 85, 92, 94, 99, 2, 3, 19, 20, 73, 75, 70,
                 112, 119, 116, 118, 117, 120, 121, 122, 123, 113, 114, 115, 141, 142},
                "offset");
  expectByteSet(validOffelType, {1, 2, 3, 4, 30, 54, 75, 82, 93}, "offel");
  expectByteSet(validOffsetSense, {5, 32, 37, 78, 84, 89}, "sense");
  expectByteSet(validMatCondition, {41, 47, 79}, "material");
  expectByteSet(validLumpEventType, {49, 90}, "event");
  expectByteSet(validSign, {71, 51}, "sign");
  // Both ends are included, so 31 passes and 32 is the first code refused.
  expectByteSet(validCoordType, range(0, 31), "coord");
  expectByteSet(validGraphicsCurve, {8, 29, 40, 113, 114, 115, 121, 122, 123}, "curve");
  expectByteSet(validGraphicsSurface, {63, 64, 66, 85, 94, 112, 116, 117, 118, 119, 120, 141, 142},
                "surface");
  // The axis is signed: bytes 253, 254 and 255 become -3, -2 and -1, so 1 to 3 pass with either
  // sign and 0 does not.
  expectByteSet([](uint8_t v) { return validAxis(int8_t(v)); }, {1, 2, 3, 253, 254, 255}, "axis");
  expectByteSet([](uint8_t v) { return validCondition(condStru{v, 0.0}); },
                {13, 22, 59, 81, 90, 91}, "condition");
  for (int p = -10; p <= 10; ++p) EXPECT_EQ(validProj(p), std::abs(p) <= 6 ? 1 : 0) << p;
  // 262 is 256 + 6 and 0x10006 is 65536 + 6. Both have the accepted code 6 as low byte, so a
  // validator that narrowed its argument to a byte would wrongly pass them.
  for (uint32_t t : {0u, 6u, 38u, 45u, 46u, 55u, 68u, 111u, 262u, 0x10006u})
    EXPECT_EQ(validTolType(t), (t == 6 || t == 38 || t == 45 || t == 46 || t == 55 ||
                                t == 68 || t == 111)
                                   ? 1
                                   : 0)
        << t;
  for (int f = 0; f < 256; ++f) {
    // One zero among the five answers makes the AND zero, so each validator must accept each flag
    // byte.
    EXPECT_EQ(validGentFlags(uint8_t(f)) & validFeatFlags(uint8_t(f)) & validFrameFlags(uint8_t(f)) &
                  validStationFlags(uint8_t(f)) & validValuFlags(uint8_t(f)),
              1);
  }
  uint8_t st = 0;
  EXPECT_EQ(validGentState(&st) & validFeatState(&st) & validFrameState(&st) &
                validStationState(&st),
            1);
  // The OR is the mirror of the AND above: a single non-zero answer to a null pointer fails the
  // test.
  EXPECT_EQ(validGentState(nullptr) | validFeatState(nullptr) | validFrameState(nullptr) |
                validStationState(nullptr),
            0);
}

// Every four-byte type code over kinds and the bytes that matter.
TEST(TypeCodes, PerKindChecks) {
  uint8_t t[4];
  // Five kinds have validators; 0 and 44 have none, and 44 lies next to the lump kind 43 to catch
  // a loose comparison.
  for (int kind : {16, 31, 43, 57, 98, 0, 44}) {
    for (int b1 = 0; b1 < 256; ++b1) {
      // 1 and 52 are the set codes, 55 is what a datum needs in this place, and 0 suits neither.
      for (int b2 : {0, 1, 52, 55}) {
        for (int b3 : {55, 54}) {
          t[0] = uint8_t(kind), t[1] = uint8_t(b1), t[2] = uint8_t(b2), t[3] = uint8_t(b3);
          bool datum = kind == 16 && b1 == 55 && b2 == 55 && b3 == 55;
          bool feat = kind == 31 && kFeat.count(b1) && kSets.count(b2) && b3 == 55;
          bool frame = kind == 31 && b1 == 28 && kSets.count(b2) && b3 == 55;
          bool station = kind == 31 && b1 == 136 && kSets.count(b2) && b3 == 55;
          // The last two bytes do not count for a lump, so a code such as {43, 1, 0, 54} is valid.
          bool lump = kind == 43 && kSets.count(b1);
          // The expectation calls validOffsetType itself, so this only proves that the two agree;
          // the ByteSets test pins the accepted types.
          bool offset = kind == 57 && validOffsetType(uint8_t(b1));
          bool value = kind == 98 && kValu.count(b1) && kSets.count(b2) && b3 == 55;
          EXPECT_EQ(validDatumType4(t), datum);
          EXPECT_EQ(validFeatType4(t), feat);
          EXPECT_EQ(validFrameType4(t), frame);
          EXPECT_EQ(validStationType4(t), station);
          EXPECT_EQ(validGentType4(t), feat || frame || station);
          EXPECT_EQ(validLumpType4(t), lump);
          EXPECT_EQ(validOffsetType4(t), offset);
          EXPECT_EQ(validValuType4(t), value);
          EXPECT_EQ(validType4Qfeat(t), datum || feat || frame || station || lump || offset || value);
        }
      }
    }
  }
  const uint8_t d54[4] = {16, 55, 55, 54}, l[4] = {43, 52, 0, 0};
  EXPECT_EQ(validDatumType4(d54), 0);
  EXPECT_EQ(validLumpType4(l), 1);
  EXPECT_EQ(validType4Qfeat(nullptr), 0);
  EXPECT_EQ(validLumpType4(nullptr), 0);
  EXPECT_EQ(validOffsetType4(nullptr), 0);
}

TEST(Tags, PerKindTagChecks) {
  XTAG t;
  gentTag(5, 69, 1, "P", 1, &t);
  EXPECT_EQ(validFeatTag(&t), 1);
  EXPECT_EQ(validGentTag(&t), 1);
  EXPECT_EQ(validFrameTag(&t), 0);
  // Entity, datum and value tags need a non-zero number.
  t.number = 0;
  EXPECT_EQ(validFeatTag(&t), 0);
  EXPECT_EQ(validTagQfeat(&t), 1);  // the number is not examined there
  gentTag(5, 28, 52, "F", 1, &t);
  EXPECT_EQ(validFrameTag(&t) & validGentTag(&t), 1);
  EXPECT_EQ(validFeatTag(&t), 0);
  gentTag(5, 136, 1, "S", 1, &t);
  EXPECT_EQ(validStationTag(&t) & validGentTag(&t), 1);
  // 2 is not a set code, so the tag fails although its kind, type and number are still good.
  t.type[2] = 2;
  EXPECT_EQ(validGentTag(&t), 0);
  datumTag(5, "D", 1, &t);
  t.type[1] = 0;  // only the kind is examined
  EXPECT_EQ(validDatumTag(&t), 1);
  t.number = 0;
  EXPECT_EQ(validDatumTag(&t), 0);
  valuTag(5, 2, 1, "V", 1, &t);
  EXPECT_EQ(validValuTag(&t), 1);
  t.type[1] = 4;
  EXPECT_EQ(validValuTag(&t), 0);
  lumpTag(5, 1, "L", 0, &t);
  EXPECT_EQ(validLumpTag(&t), 1);  // number not examined
  t.type[1] = 3;
  EXPECT_EQ(validLumpTag(&t), 0);
  // The type is written by hand and passed to the general builder: kind 57, offset type 94, then
  // filler. Type 95, tried below, is not accepted.
  uint8_t ot[4] = {57, 94, 55, 55};
  tagBuildQfeat(5, ot, "O", 1, &t);
  EXPECT_EQ(validOffsetTag(&t), 1);
  t.type[1] = 95;
  EXPECT_EQ(validOffsetTag(&t), 0);
  // The braced list deduces one function pointer type, so a validator whose signature differs from
  // the others would not compile here.
  for (auto f : {validTagQfeat, validFeatTag, validFrameTag, validStationTag, validGentTag,
                 validDatumTag, validValuTag, validOffsetTag, validLumpTag})
    EXPECT_EQ(f(nullptr), 0);
}

// Records with their stations, conditions and counted blocks.
class Records : public ::testing::Test {
 protected:
  // Makes the smallest pair that validFeat accepts. The entity refers to its station through a
  // 32-bit handle and not a pointer, so the station comes from qfeatBlockAlloc and is linked with
  // qfeatHandleOf.
  void SetUp() override {
    station = static_cast<lumpStru*>(qfeatBlockAlloc(sizeof(lumpStru)));
    lumpTag(1, 1, "ST", 1, &station->tag);
    XTAG t;
    gentTag(1, 69, 1, "P", 1, &t);
    // A fatal assertion, so that SetUp stops before feat is dereferenced if the allocation fails.
    ASSERT_EQ(gentAlloc(&t, 1, &feat), 0);
    feat->station = qfeatHandleOf(station);
  }
  // The entity goes before the station block its slot refers to. SetUp allocated that block
  // separately, so it is released here by hand.
  void TearDown() override {
    gentFree(feat);
    qfeatBlockFree(station);
  }
  lumpStru* station = nullptr;
  gentStru* feat = nullptr;
};

TEST_F(Records, EntityChecks) {
  EXPECT_EQ(validFeat(feat), 1);
  EXPECT_EQ(validGent(feat), 1);
  EXPECT_EQ(validFrame(feat), 0);
  feat->station = 0;
  EXPECT_EQ(validFeat(feat), 0);  // a feature needs its station
  feat->station = qfeatHandleOf(station);
  // 0 is not a condition kind; 91, set below, is one, so the later checks fail for their own
  // reason only.
  feat->condition.kind = 0;
  EXPECT_EQ(validFeat(feat), 0);
  feat->condition.kind = 91;
  feat->textLength = 4;
  EXPECT_EQ(validFeat(feat), 0);  // length without a block
  feat->text = qfeatHandleOf(qfeatBlockAlloc(4));
  EXPECT_EQ(validFeat(feat), 1);
  feat->textLength = 0;
  EXPECT_EQ(validFeat(feat), 0);  // a block without a length
  feat->textLength = 4;
  // The feature itself is unchanged here. It fails because the check follows the handle and finds
  // a station record whose kind is 44 instead of 43.
  station->tag.type[0] = 44;
  EXPECT_EQ(validFeat(feat), 0);
  EXPECT_EQ(validLump(station), 0);
  EXPECT_EQ(validLump(nullptr), 0);
  for (auto f : {validFeat, validFrame, validStation, validGent}) EXPECT_EQ(f(nullptr), 0);

  // The record is retagged in place as a frame and then a station. The station's kind must be put
  // back to 43 first, or both would fail through the link.
  gentTag(1, 28, 1, "F", 1, &feat->tag);
  station->tag.type[0] = 43;
  EXPECT_EQ(validFrame(feat) & validGent(feat), 1);
  gentTag(1, 136, 52, "S", 1, &feat->tag);
  EXPECT_EQ(validStation(feat) & validGent(feat), 1);
}

TEST_F(Records, ValueDatumOffsetEvent) {
  valu v{};
  valuTag(1, 20, 1, "V", 1, &v.tag);
  // 22 is an accepted condition kind and 23 is not, so the change below isolates the condition.
  v.condition = {22, 1.0};
  EXPECT_EQ(validValu(&v), 1);  // the station is not examined
  v.condition.kind = 23;
  EXPECT_EQ(validValu(&v), 0);
  EXPECT_EQ(validValu(nullptr), 0);

  datum d{};
  datumTag(1, "BAD NAME-", 0, &d.tag);  // its own tag is not examined
  d.entityType = 28;
  std::memset(d.entityName, ' ', 26);
  EXPECT_EQ(validDatum(&d), 1);
  d.entityType = 27;
  EXPECT_EQ(validDatum(&d), 0);
  d.entityType = 136;
  d.entityName[3] = '-';
  EXPECT_EQ(validDatum(&d), 0);
  EXPECT_EQ(validDatum(nullptr), 0);

  offsetStru o{};
  uint8_t ot[4] = {57, 8, 55, 55};
  tagBuildQfeat(1, ot, "O", 1, &o.tag);
  EXPECT_EQ(validOffset(&o), 1);
  // A text length without a block is refused, as it is for entities.
  o.textLength = 2;
  EXPECT_EQ(validOffset(&o), 0);
  EXPECT_EQ(validOffset(nullptr), 0);

  // The first byte decides: 49 and 90 are event types, 50 is not, and the other 17 bytes stay
  // zero.
  uint8_t ev[18] = {49};
  EXPECT_EQ(validLumpEvent(ev), 1);
  ev[0] = 90;
  EXPECT_EQ(validLumpEvent(ev), 1);
  ev[0] = 50;
  EXPECT_EQ(validLumpEvent(ev), 0);
  EXPECT_EQ(validLumpEvent(nullptr), 0);

  // A 16-bit length at byte 0 and a block handle at byte 2. Empty is valid; a length of 1 needs a
  // handle that resolves, so the stale one counts as no block.
  uint8_t xs[6] = {};
  EXPECT_EQ(validXstr(xs), 1);
  xs[0] = 1;
  EXPECT_EQ(validXstr(xs), 0);
  uint32_t stale = 0x00F00001;  // not a live handle
  std::memcpy(xs + 2, &stale, 4);
  EXPECT_EQ(validXstr(xs), 0);
  EXPECT_EQ(validXstr(nullptr), 0);
}

TEST_F(Records, ParentChains) {
  XTAG t;
  gentStru *a = nullptr, *b = nullptr, *c = nullptr;
  gentAlloc(gentTag(1, 28, 1, "A", 1, &t), 1, &a);
  gentAlloc(gentTag(1, 28, 1, "B", 1, &t), 1, &b);
  gentAlloc(gentTag(1, 136, 1, "C", 1, &t), 1, &c);
  b->parent = qfeatHandleOf(a);  // a <- b
  c->parent = qfeatHandleOf(b);  // b <- c
  // The proposed parent's ancestors matter: from c the chain runs through b to a, which would
  // close a loop.
  EXPECT_EQ(validParent(a, c), 0);  // a's proposed parent is its own grandchild
  EXPECT_EQ(validParent(a, b), 0);
  EXPECT_EQ(validParent(c, a), 1);
  EXPECT_EQ(validParent(c, nullptr), 1);
  EXPECT_EQ(validParent(feat, feat), 1);  // features always
  // A search upwards from a now circles between a and b without meeting c or an end, so the
  // validator must notice the loop, stop and refuse.
  a->parent = qfeatHandleOf(b);  // a loop a <-> b that does not hold c
  EXPECT_EQ(validParent(c, a), 0);
  EXPECT_EQ(validParent(nullptr, a), 0);
  gentFree(a);
  gentFree(b);
  gentFree(c);
}

TEST_F(Records, ReferenceFrameRecords) {
  datum d{};
  d.entityType = 28;
  std::memset(d.entityName, 'A', 26);
  uint8_t drf[32] = {};
  // The datum lives on the stack but still gets a handle, since the frame record refers to it by
  // handle at byte 10. The count is at byte 0 and the material conditions start at byte 14.
  uint32_t h = qfeatHandleOf(&d);
  std::memcpy(drf + 10, &h, 4);
  drf[14] = 41, drf[15] = 47, drf[16] = 79;
  for (uint16_t n = 0; n <= 4; ++n) {
    std::memcpy(drf, &n, 2);
    EXPECT_EQ(validDRF(drf), n >= 1 && n <= 3 ? 1 : 0) << n;
  }
  uint16_t two = 2;
  std::memcpy(drf, &two, 2);
  // With a count of 2 the second condition is examined, and 0 is not a material condition.
  drf[15] = 0;
  EXPECT_EQ(validDRF(drf), 0);
  drf[15] = 47;
  d.entityType = 0;
  EXPECT_EQ(validDRF(drf), 0);
  EXPECT_EQ(validDRF(nullptr), 0);
  qfeatBlockFree(&d);  // releases the handle only

  uint8_t tol[64] = {};
  tol[43] = 45;
  EXPECT_EQ(validTol(tol), 1);
  // The type code at byte 43 is wider than a byte: setting the next byte turns 45 into 256 + 45 =
  // 301, which is not a tolerance type.
  tol[44] = 1;
  EXPECT_EQ(validTol(tol), 0);
  EXPECT_EQ(validTol(nullptr), 0);
}

// The conversion table, transcribed by words from the description of the conversions.
std::map<int, std::set<int>> conversionTable() {
  enum { circle = 8, curve = 14, frame = 28, curvePiece = 29, line = 40, paraboloid = 63,
         surfacePiece = 64, plane = 66, point = 69, sphere = 85, valuedCurve = 92, tube = 94,
         vector = 99, cone = 120, station = 136, ellipsoid = 141, hyperboloid = 142 };
  // Each key is a target type and its set holds the sources that may become it, so m[circle] says
  // that a circle comes from a circle or a tube.
  std::map<int, std::set<int>> m;
  m[circle] = {circle, tube};
  m[tube] = {circle, tube};
  m[line] = {circle, frame, line, paraboloid, plane, tube, cone, station, ellipsoid, hyperboloid};
  // The sources of a line without the cone.
  m[plane] = {circle, frame, line, paraboloid, plane, tube, station, ellipsoid, hyperboloid};
  m[point] = {circle, frame, curvePiece, line, paraboloid, surfacePiece, plane, point,
              sphere, tube, cone, station, ellipsoid, hyperboloid};
  m[vector] = {circle, frame, curvePiece, line, paraboloid, surfacePiece, plane, tube,
               vector, cone, station, ellipsoid, hyperboloid};
  // Not symmetrical: a station converts to a frame, but the loop below lets a station come only
  // from a station.
  m[frame] = {frame, station};
  m[sphere] = {sphere};
  for (int same : {curve, curvePiece, paraboloid, surfacePiece, valuedCurve, cone, station,
                   ellipsoid, hyperboloid})
    m[same] = {same};
  return m;
}

TEST(Conversions, GentMorfFullTable) {
  auto table = conversionTable();
  for (int from = 0; from < 256; ++from)
    for (int to = 0; to < 256; ++to) {
      // Testing for the key first keeps operator[] from adding an empty row for a target without
      // sources.
      bool allowed = table.count(to) && table[to].count(from);
      ASSERT_EQ(validGentMorf(uint8_t(from), uint8_t(to), nullptr), allowed ? 1 : 0)
          << from << " -> " << to;
    }
}

TEST(Conversions, GentMorfParameters) {
  // An axis byte followed by a sign character, 'G' or '3'. 0xFD is -3 as a signed byte, so neg is
  // a valid pair, while axis 4 is out of range.
  const uint8_t g1[2] = {1, 'G'}, g4[2] = {4, 'G'}, zero[2] = {0, 0}, neg[2] = {0xFD, '3'};
  EXPECT_EQ(validGentMorf(28, 40, g1), 1);
  EXPECT_EQ(validGentMorf(28, 40, g4), 0);
  EXPECT_EQ(validGentMorf(136, 99, neg), 1);
  EXPECT_EQ(validGentMorf(28, 69, zero), 1);  // no parameter checks for points
  EXPECT_EQ(validGentMorf(28, 28, zero), 1);
  for (int p0 = 0; p0 < 256; ++p0) {
    const uint8_t p[2] = {uint8_t(p0), 0};
    EXPECT_EQ(validGentMorf(66, 8, p), 0);  // no circle from a plane
    // Here the first byte is the sign itself; there is no axis before it.
    EXPECT_EQ(validGentMorf(40, 66, p), (p0 == 'G' || p0 == '3') ? 1 : 0);  // a sign
    EXPECT_EQ(validGentMorf(40, 69, p), 1);
    EXPECT_EQ(validGentMorf(120, 120, p), 1);
  }
}

TEST(Conversions, ValuMorf) {
  const uint8_t G = 'G', T = '3';
  struct Case {
    int from, to;
    std::initializer_list<uint8_t> p;
    int ok;
  };
  // Traced cases: from 8 to 2, {69, 31, G} passes, but 32 in the second place or 0 as the sign
  // fails. From 28 to 3, 0xFF is axis -1 and passes.
  const Case cases[] = {
      {8, 2, {}, 1},          {8, 75, {0, 0, 0}, 1},   {94, 19, {0, 0, 0}, 1},
      {8, 2, {69, 31, G}, 1}, {8, 2, {99, 0, T}, 1},   {8, 2, {98, 0, T}, 0},
      {8, 2, {69, 32, G}, 0}, {8, 2, {69, 0, 0}, 0},   {28, 3, {69, 1, G}, 1},
      {28, 3, {0xFF, 1, G}, 1}, {136, 3, {3, 1, G}, 1}, {136, 3, {4, 1, G}, 0},
      {28, 3, {99, 1, G}, 0}, {40, 9, {99, 5, T}, 1},  {66, 9, {28, 5, T}, 0},
      {69, 10, {5, G}, 1},    {99, 10, {40, G}, 0},    {69, 10, {5, 0}, 0},
      {85, 19, {200}, 1},     {85, 12, {31}, 1},       {85, 12, {32}, 0},
      {14, 2, {0, 0, 0}, 0},  {142, 2, {0, 0, 0}, 0},  {14, 2, {}, 1},
      {2, 2, {G}, 1},         {2, 3, {G}, 0},          {2, 2, {0}, 0},
      {19, 3, {T}, 1},        {20, 2, {T}, 0},         {75, 75, {0}, 0},
      {3, 2, {0}, 1},         {87, 80, {}, 1},         {69, 4, {}, 0},
      {5, 2, {}, 0},          {8, 28, {}, 0},
  };
  for (const Case& c : cases) {
    uint8_t p[3] = {};
    int i = 0;
    for (uint8_t b : c.p) p[i++] = b;
    // An empty list is passed as null, which differs from zero bytes: 14 to 2 is accepted with
    // null and refused with {0, 0, 0}.
    EXPECT_EQ(validValuMorf(uint8_t(c.from), uint8_t(c.to), c.p.size() ? p : nullptr), c.ok)
        << c.from << " -> " << c.to;
  }
}

TEST(Conversions, Ytag) {
  // A 34-byte tag followed by three parameter bytes, which start at index 34.
  uint8_t y[37] = {};
  auto* t = reinterpret_cast<XTAG*>(y);
  gentTag(1, 28, 1, "F", 1, t);
  y[34] = 2, y[35] = 'G';
  EXPECT_EQ(validYtag(y, 40), 1);
  y[34] = 9;
  EXPECT_EQ(validYtag(y, 40), 0);
  valuTag(1, 2, 1, "V", 1, t);
  // For a value the first parameter is the sign, and the target must suit as in ValuMorf: 2 to 2
  // passes and 2 to 3 does not.
  y[34] = 'G';
  EXPECT_EQ(validYtag(y, 2), 1);
  EXPECT_EQ(validYtag(y, 3), 0);
  datumTag(1, "D", 1, t);
  EXPECT_EQ(validYtag(y, 3), 1);  // other kinds pass
  t->id = 100;
  EXPECT_EQ(validYtag(y, 3), 0);
  EXPECT_EQ(validYtag(nullptr, 3), 0);
}

}  // namespace
