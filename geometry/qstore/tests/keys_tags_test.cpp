// Record keys and the tag builders and predicates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixture.h"

using qstest::tag;

namespace {

// Checks how a tag becomes a 37-byte key and is read back, how the tag builder fills the name
// field, and which tags, codes and records the predicates accept. A key is two id digits, four
// type bytes, 26 name bytes and five number digits, and an id or number of zero becomes NUL bytes
// instead of digits. The tests work on values in memory, open no database and share no state, so
// they can run in any order.
TEST(Keys, BytesOfTheKeyForm) {
  struct Case {
    uint16_t id, number;
    const char* head;  // bytes 0-1
    const char* tail;  // bytes 32-36
  } cases[] = {
      {7, 42, "07", "00042"},
      {0, 0, "\0\0", "\0\0\0\0\0"},
      {99, 65535, "99", "65535"},
      {1, 10, "01", "00010"},
  };
  for (const Case& c : cases) {
    XTAG t = tag(31, 69, 1, 55, "P1", c.number, c.id);
    char k[37];
    dbKeyFromTag(&t, k);
    // The explicit lengths matter: for id 0 and number 0 the expected bytes are NULs, and a string
    // built without a length would be empty.
    EXPECT_EQ(std::string(k, 2), std::string(c.head, 2)) << c.id;
    EXPECT_EQ(std::string(k + 32, 5), std::string(c.tail, 5)) << c.number;
    EXPECT_EQ(0, std::memcmp(k + 2, t.type, 4));
    EXPECT_EQ(0, std::memcmp(k + 6, "P1                        ", 26));
    XTAG back;
    dbTagFromKey(k, &back);
    // Comparing the whole struct shows that the key loses nothing, also for the zero fields and
    // the largest number, 65535.
    EXPECT_EQ(0, std::memcmp(&back, &t, sizeof t)) << c.id << " " << c.number;
  }
}

// The sizes include the 34-byte tag. A stored record has the 37-byte key in its place, so 87 for
// kind 31 means 90 bytes of head on disk, and 40 for kind 113 puts the payload at byte 43. Kinds
// 114 and 127 have nothing beyond the tag, and a kind without a size gives 0.
TEST(Keys, HeadSizes) {
  const std::pair<uint8_t, uint32_t> sizes[] = {{16, 65}, {31, 87}, {43, 74}, {57, 49},
                                                {98, 79}, {113, 40}, {114, 34}, {122, 194},
                                                {125, 84}, {127, 34}, {132, 130}, {128, 0},
                                                {0, 0}, {200, 0}};
  for (auto [kind, h] : sizes) EXPECT_EQ(dbHeadSize(kind), h) << int(kind);
}

// A plain name is filled up with spaces and so stands for itself. A '*' ends the name and fills
// the rest with NUL bytes, the wildcard form, so the C of "AB*C" is dropped. A name of 30
// characters is cut to 26.
TEST(Tags, NameFieldForms) {
  const uint8_t type[4] = {31, 0, 0, 0};
  XTAG t;
  tagBuildQstore(1, type, "ab", 0, &t);
  EXPECT_EQ(std::string(t.name, 26), "ab" + std::string(24, ' '));  // case kept
  tagBuildQstore(1, type, "AB*C", 0, &t);
  EXPECT_EQ(std::string(t.name, 26), "AB" + std::string(24, '\0'));
  tagBuildQstore(1, type, "*", 0, &t);
  EXPECT_EQ(std::string(t.name, 26), std::string(26, '\0'));
  tagBuildQstore(1, type, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 0, &t);
  EXPECT_EQ(std::string(t.name, 26), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  uint8_t ty[4];
  tagTypeQstore(122, 130, 55, 55, ty);
  EXPECT_EQ(ty[0], 122);
  EXPECT_EQ(ty[1], 130);
}

// The first result allows wildcards, the second also demands a complete tag. In these rows a
// wildcard may only be followed by wildcards: a name with number 0 passes, but an empty name with
// number 5 does not, nor does a zero fourth byte before a name.
TEST(Tags, ValidTagTable) {
  struct Case {
    XTAG t;
    int valid, noWilds;
    const char* what;
  } cases[] = {
      {tag(31, 0, 0, 0, "*", 0, 0), 0, 0, "id 0 with kind 31"},
      {tag(0, 0, 0, 0, "*", 0, 0), 1, 0, "all wildcards"},
      {tag(31, 0, 0, 0, "*", 0), 1, 0, "every entity of id 1"},
      {tag(31, 69, 1, 55, "P1", 0), 1, 0, "a name and number 0"},
      {tag(31, 69, 1, 55, "*", 5), 0, 0, "empty name with a number"},
      {tag(31, 69, 1, 0, "P1", 1), 0, 0, "fourth byte 0 with a name"},
      {tag(31, 69, 1, 55, "P1", 1), 1, 1, "complete"},
      {tag(31, 69, 1, 55, "P-1", 1), 0, 0, "a '-' in the name"},
      {tag(31, 69, 1, 55, "P1", 1, 100), 0, 0, "id 100"},
      {tag(31, 69, 9, 55, "P1", 1), 0, 0, "bad set code"},
      {tag(31, 28, 52, 55, "F1", 1), 1, 1, "frame of set 52"},
      {tag(43, 1, 55, 55, "S1", 1), 1, 1, "station record of set 1"},
      {tag(43, 9, 55, 55, "S1", 1), 0, 0, "station record of a bad set"},
      {tag(113, 55, 55, 55, "ID", 1), 1, 1, "named id"},
      {tag(113, 69, 55, 55, "ID", 1), 0, 0, "byte block with a sub-type"},
      {tag(132, 200, 200, 55, "BR", 1), 1, 1, "results answer at once"},
      {tag(122, 130, 55, 55, "M", 1), 1, 1, "tracker method"},
      {tag(122, 131, 55, 55, "M", 1), 0, 0, "method of no device"},
      {tag(7, 9, 55, 55, "X", 1), 0, 0, "sub-type on a non-object kind"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validTagQstore(&c.t), c.valid) << c.what;
    EXPECT_EQ(validTagNoWildsQstore(&c.t), c.noWilds) << c.what;
  }
  EXPECT_EQ(validTagQstore(nullptr), 0);
}

TEST(Tags, CodePredicates) {
  // Going through all 256 byte values also proves that every code outside the lists is refused.
  // The character constants are plain codes: '7' is 55, the byte that fills unused type positions
  // in these tests.
  for (int k = 0; k < 256; ++k) {
    bool obj = k == 16 || k == 31 || k == 43 || k == 57 || k == 98 || k == 113 || k == 122 ||
               k == 125 || k == 128 || k == 132;
    EXPECT_EQ(validObjectType(k), obj ? 1 : 0) << k;
    EXPECT_EQ(validScope(k), (k == 112 || k == 119 || k == 128) ? 1 : 0) << k;
    EXPECT_EQ(validDeviceType(k), (k == 121 || k == 129 || k == 130) ? 1 : 0) << k;
    EXPECT_EQ(validElementType(k), (k == '7' || k == 'U' || k == 's' || k == '{') ? 1 : 0) << k;
    EXPECT_EQ(validCorrection(k), (k == '~' || k == 131) ? 1 : 0) << k;
  }
  EXPECT_EQ(validTrigger(0), 0);
  EXPECT_EQ(validTrigger(7), 1);
  EXPECT_EQ(validNameQstore("AB 12@_cd"), 1);
  EXPECT_EQ(validNameQstore("AB-1"), 0);
  EXPECT_EQ(validNameQstore(nullptr), 0);
  EXPECT_EQ(validOgrType(0), 1);
  EXPECT_EQ(validOgrType(QFEAT_POINT), 1);
}

TEST(Tags, RecordPredicates) {
  bytesStru b{};
  b.tag = tag(113, 55, 55, 55, "B", 1);
  EXPECT_EQ(validBytes(&b), 1);
  // The block was zeroed by its initializer, so the length now claims four bytes that no payload
  // block backs.
  b.length = 4;
  EXPECT_EQ(validBytes(&b), 0);  // a length without its block
  EXPECT_EQ(validBytes(nullptr), 0);

  methodStru m{};
  m.tag = tag(122, 130, 55, 55, "M", 1);
  EXPECT_EQ(validMethod(&m), 1);
  m.extraLength = 3;
  EXPECT_EQ(validMethod(&m), 0);

  ogrStru g{};
  g.tag = tag(125, QFEAT_POINT, 1, 55, "P1", 1);
  EXPECT_EQ(validOgr(&g), 1);
  // Number 0 is a wildcard, which a search may hold but a record may not.
  g.tag.number = 0;
  EXPECT_EQ(validOgr(&g), 0);
  XTAG c = tag(16, 55, 55, 55, "C", 1);
  EXPECT_EQ(validConfig(&c), 1);
  c.type[3] = 0;
  EXPECT_EQ(validReport(&c), 0);
}

}  // namespace
