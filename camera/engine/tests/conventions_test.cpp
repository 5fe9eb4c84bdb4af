// Version words, zero-filled records and release through the caller's handle variable.
#include <gtest/gtest.h>

#include "base/records.h"
#include "vorn/engine/bit_reader.h"
#include "vorn/engine/bit_writer.h"
#include "vorn/engine/result.h"

namespace {

// Checks each module's version rule against a table of words, then confirms that the bit reader
// and writer accept exactly the words the shared check accepts. The last test follows a record's
// life: it starts zero-filled, and release takes the address of the handle variable so that it can
// null it. A second release through the same variable is then refused with an error code instead
// of freeing twice.
struct Case {
  const char* what;
  VersionRule rule;
  uint32_t word;
  bool accepted;
};

TEST(VersionWord, EachModulesRule) {
  const Case cases[] = {
      {"audio out, the word the player passes", kVersionAudioOut, 0x00000001, true},
      {"audio out, caller tag ignored", kVersionAudioOut, 0x7A000001, true},
      {"audio out, minor 1 refused", kVersionAudioOut, 0x00000101, false},
      {"audio out, revision 1 refused", kVersionAudioOut, 0x00010001, false},
      {"audio out, major 2 refused", kVersionAudioOut, 0x00000002, false},
      {"audio in", kVersionAudioIn, 0x00000001, true},
      {"audio in, minor 1 refused", kVersionAudioIn, 0x00000101, false},
      {"player, the control's word", kVersionPlayer, 0x04000104, true},
      {"player, minor 0", kVersionPlayer, 0x00000004, true},
      {"player, other tag", kVersionPlayer, 0xFF000104, true},
      {"player, minor 2 refused", kVersionPlayer, 0x04000204, false},
      {"player, revision 1 refused", kVersionPlayer, 0x04010104, false},
      {"bit stream, plain 4", kVersionBitStream, 4, true},
      {"bit stream, any minor", kVersionBitStream, 0x0000FF04, true},
      {"bit stream, usual word", kVersionBitStream, kBitStreamVersion, true},
      {"bit stream, 5 refused", kVersionBitStream, 5, false},
      {"bit stream, third byte refused", kVersionBitStream, 0x00010004, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionWord_Check(c.word, c.rule), c.accepted ? ENGINE_OK : ENGINE_E_VERSION) << c.what;
  }
}

TEST(VersionWord, BitStreamOpenAppliesTheRule) {
  for (uint32_t word : {0x00000004u, 0x0300FF04u, 0xFF000004u, 0x00000005u, 0x00010004u, 0x00000104u}) {
    // The expected result comes from the shared check and not from literals, so a change to the
    // rule carries over to both Open calls.
    const bool accepted = VersionWord_Check(word, kVersionBitStream) == ENGINE_OK;
    BitStreamDesc d{};
    d.version = word;
    d.kind = BITSTREAM_LINEAR;
    BitReader* r = nullptr;
    BitWriter* w = nullptr;
    EXPECT_EQ(BitReader_Open(&r, &d), accepted ? 0 : -1) << std::hex << word;
    EXPECT_EQ(BitWriter_Open(&w, &d), accepted ? 0 : -1) << std::hex << word;
    EXPECT_EQ(r != nullptr, accepted);
    // Closes only what was opened, since Close on a null handle returns an error.
    if (r) BitReader_Close(&r);
    if (w) BitWriter_Close(&w);
  }
}

// Mixes an integer, a pointer, an odd-sized array and a double so that zero filling is checked
// across different member types.
struct Sample {
  int32_t a;
  void* p;
  uint8_t bytes[13];
  double d;
};

TEST(Records, ZeroFilledAndReleasedThroughTheHandleVariable) {
  Sample* s = vorn::engine::newRecord<Sample>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->a, 0);
  EXPECT_EQ(s->p, nullptr);
  for (uint8_t b : s->bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(s->d, 0.0);
  EXPECT_EQ(vorn::engine::releaseRecord(&s), ENGINE_OK);
  EXPECT_EQ(s, nullptr);
  // A null handle variable, or none at all, is refused and nothing changes.
  EXPECT_EQ(vorn::engine::releaseRecord(&s), ENGINE_E_HANDLE);
  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(vorn::engine::releaseRecord<Sample>(nullptr), ENGINE_E_HANDLE);
  BitReader* r = nullptr;
  EXPECT_EQ(BitReader_Close(&r), ENGINE_E_HANDLE);
  BitWriter* w = nullptr;
  EXPECT_EQ(BitWriter_Close(&w), ENGINE_E_HANDLE);
}

}  // namespace
