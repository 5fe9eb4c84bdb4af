// The bit writer's kinds, stuffing, alignment, room checks and ring accounting.
#include <gtest/gtest.h>

#include <vector>

#include "vorn/engine/bit_writer.h"

namespace {

// Drives the bit writer through its C interface and compares stored bytes, byte counts and return
// codes with values worked out by hand. The helper zeroes the descriptor and sets a version word
// that Open accepts, so a test names only the kind, ring size and retries it needs. Linear tests
// write into the fixture's array and read back as many bytes as the writer counts. Ring tests
// fetch bytes with Take, which also makes room for later puts.
BitWriterDesc desc(uint32_t kind, uint32_t ringSize = 0, uint32_t retries = 0) {
  BitWriterDesc d{};
  d.version = kBitStreamVersion;
  d.kind = kind;
  d.ringSize = ringSize;
  d.retries = retries;
  return d;
}

// Capacity may be smaller than the array, so the 0xEE fill shows any write past it. The
// constructor uses EXPECT because ASSERT returns from the function, which a constructor does not
// allow.
struct Linear {
  BitWriter* w = nullptr;
  uint8_t buffer[16];
  explicit Linear(uint32_t kind, uint32_t capacity = 16) {
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    BitWriterDesc d = desc(kind);
    EXPECT_EQ(BitWriter_Open(&w, &d), 0);
    EXPECT_EQ(BitWriter_SetBuffer(w, buffer, capacity), 0);
  }
  ~Linear() { BitWriter_Close(&w); }
  std::vector<uint8_t> bytes() const { return {buffer, buffer + BitWriter_GetCount(w)}; }
};

using Bytes = std::vector<uint8_t>;

TEST(BitWriter, BitsAndAlignment) {
  {
    Linear l(BITSTREAM_LINEAR);
    ASSERT_EQ(BitWriter_PutBits(l.w, 3, 0b101), 0);
    EXPECT_EQ(BitWriter_PutBytes(l.w, 1, 0x55), -1);  // not aligned: nothing written
    EXPECT_EQ(BitWriter_PutArray(l.w, l.buffer, 1), -1);
    // Three pending bits are not counted; only completed bytes are.
    EXPECT_EQ(BitWriter_GetCount(l.w), 0u);
    ASSERT_EQ(BitWriter_AlignZero(l.w), 0);
    // 101 padded with five zeros is 1010 0000, or 0xA0.
    EXPECT_EQ(l.bytes(), Bytes({0xA0}));
    EXPECT_EQ(BitWriter_AlignZero(l.w), 0);  // aligned: no effect
    ASSERT_EQ(BitWriter_PutBytes(l.w, 3, 0x123456), 0);
    ASSERT_EQ(BitWriter_PutBits(l.w, 24, 0xABCDEF), 0);
    ASSERT_EQ(BitWriter_PutBits(l.w, 4, 0x9), 0);
    // The pending 9 and the top nibble 8 complete 0x98; the other 16 bits follow as 0x76 0x54.
    ASSERT_EQ(BitWriter_PutBits(l.w, 20, 0x87654), 0);
    EXPECT_EQ(l.bytes(), Bytes({0xA0, 0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF, 0x98, 0x76, 0x54}));
    EXPECT_EQ(BitWriter_PutBits(l.w, 25, 0), -1);
    EXPECT_EQ(BitWriter_PutBits(l.w, 3, 0x8), -1);  // bits above the low n
  }
  {
    // Align with ones: an aligned writer stores 0x7F; after 7 bits only the completed byte.
    Linear l(BITSTREAM_LINEAR);
    ASSERT_EQ(BitWriter_AlignOnes(l.w), 0);
    ASSERT_EQ(BitWriter_PutBits(l.w, 7, 0x7F), 0);
    ASSERT_EQ(BitWriter_AlignOnes(l.w), 0);
    ASSERT_EQ(BitWriter_PutBits(l.w, 3, 0b101), 0);
    ASSERT_EQ(BitWriter_AlignOnes(l.w), 0);
    // The padding is a zero bit followed by ones: 0 1111111 is 0x7F, 1111111 0 is 0xFE, and 101 0
    // 1111 is 0xAF.
    EXPECT_EQ(l.bytes(), Bytes({0x7F, 0xFE, 0xAF}));
  }
  {
    Linear l(BITSTREAM_LINEAR_STUFFED);
    EXPECT_EQ(BitWriter_AlignOnes(l.w), -1);
    EXPECT_EQ(BitWriter_Take(l.w, l.buffer, 0), -1);
  }
}

TEST(BitWriter, StuffingOnlyInPutBits) {
  Linear l(BITSTREAM_LINEAR_STUFFED);
  ASSERT_EQ(BitWriter_PutBits(l.w, 8, 0xFF), 0);
  EXPECT_EQ(BitWriter_GetCount(l.w), 2u);
  EXPECT_EQ(l.bytes(), Bytes({0xFF, 0x00}));
  ASSERT_EQ(BitWriter_PutBits(l.w, 4, 0xF), 0);
  ASSERT_EQ(BitWriter_PutBits(l.w, 16, 0xFF12), 0);  // FF F1 2.: one stuffed byte
  // Pads the pending 2 to 0x20; without this the byte puts below would be refused as unaligned.
  ASSERT_EQ(BitWriter_AlignZero(l.w), 0);
  const uint8_t ff[] = {0xFF, 0xFF};
  ASSERT_EQ(BitWriter_PutBytes(l.w, 1, 0xFF), 0);
  ASSERT_EQ(BitWriter_PutArray(l.w, ff, 2), 0);
  EXPECT_EQ(l.bytes(), Bytes({0xFF, 0x00, 0xFF, 0x00, 0xF1, 0x20, 0xFF, 0xFF, 0xFF}));
}

TEST(BitWriter, LinearRoom) {
  Linear l(BITSTREAM_LINEAR_STUFFED, 3);
  // The stuffed put reserves two bytes per byte: 2 bytes need 4.
  EXPECT_EQ(BitWriter_PutBits(l.w, 16, 0x1234), -1);
  // Neither 0x12 nor 0x34 needs stuffing and three bytes would hold both, yet the put is refused
  // whole because room is checked for the worst case.
  EXPECT_EQ(BitWriter_GetCount(l.w), 0u);
  Linear m(BITSTREAM_LINEAR, 3);
  ASSERT_EQ(BitWriter_PutBytes(m.w, 3, 0x010203), 0);
  EXPECT_EQ(BitWriter_PutBits(m.w, 8, 1), -1);
  EXPECT_EQ(m.buffer[3], 0xEE);  // nothing past the capacity
  // No buffer given: no room at all.
  BitWriter* w = nullptr;
  BitWriterDesc d = desc(BITSTREAM_LINEAR, 64);
  ASSERT_EQ(BitWriter_Open(&w, &d), 0);
  EXPECT_EQ(BitWriter_PutBytes(w, 1, 0), -1);
  BitWriter_Close(&w);
}

int gWaits = 0;
// Takes nothing from the ring, so a put that waits for room finds the ring just as full
// afterwards.
int32_t countWait(void*) {
  ++gWaits;
  return 0;
}

TEST(BitWriter, RingWaitsOnceWithOneRetry) {
  BitWriterDesc d = desc(BITSTREAM_RING, 4, 1);
  d.wait = countWait;
  BitWriter* w = nullptr;
  ASSERT_EQ(BitWriter_Open(&w, &d), 0);
  EXPECT_EQ(BitWriter_SetBuffer(w, nullptr, 0), -1);
  ASSERT_EQ(BitWriter_PutBytes(w, 4, 0x01020304), 0);
  // Reset here so that only the refused put below is counted.
  gWaits = 0;
  EXPECT_EQ(BitWriter_PutBytes(w, 1, 5), -1);
  EXPECT_EQ(gWaits, 1);
  uint8_t out[4] = {};
  EXPECT_EQ(BitWriter_Take(w, out, 5), -1);  // more than the ring holds
  ASSERT_EQ(BitWriter_Take(w, out, 2), 0);
  EXPECT_EQ(out[1], 2);
  // The two bytes go into the cells just freed at the start of the ring, so the next Take reads
  // cells 2, 3, 0, 1.
  ASSERT_EQ(BitWriter_PutBytes(w, 2, 0x0506), 0);  // wraps
  ASSERT_EQ(BitWriter_Take(w, out, 4), 0);
  EXPECT_EQ(Bytes(out, out + 4), Bytes({3, 4, 5, 6}));
  EXPECT_EQ(BitWriter_Take(w, out, 1), -1);  // nothing held: stale bytes are not handed out
  BitWriter_Close(&w);
  // Retries 0: a ring put always fails.
  d = desc(BITSTREAM_RING, 4, 0);
  ASSERT_EQ(BitWriter_Open(&w, &d), 0);
  EXPECT_EQ(BitWriter_PutBytes(w, 1, 0), -1);
  BitWriter_Close(&w);
}

TEST(BitWriter, RebaseAndTakeOnAOneMegabyteRing) {
  BitWriterDesc d = desc(BITSTREAM_RING, 1 << 20, 1);
  BitWriter* w = nullptr;
  ASSERT_EQ(BitWriter_Open(&w, &d), 0);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(BitWriter_PutBits(w, 8, i), 0);
  EXPECT_EQ(BitWriter_GetCount(w), 100u);
  ASSERT_EQ(BitWriter_Rebase(w), 0);
  EXPECT_EQ(BitWriter_GetCount(w), 0u);
  // The free space stays what it was: 1 MiB - 100 bytes.
  std::vector<uint8_t> block(1 << 20, 0x5A);
  ASSERT_EQ(BitWriter_PutArray(w, block.data(), (1 << 20) - 100), 0);
  EXPECT_EQ(BitWriter_PutBytes(w, 1, 0), -1);
  // Taking the first 100 bytes raises the limit by 100.
  std::vector<uint8_t> taken(100);
  // Rebase restarted the count but kept the held bytes and their order, so the hundred written
  // before it still come out first.
  ASSERT_EQ(BitWriter_Take(w, taken.data(), 100), 0);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(taken[i], i);
  ASSERT_EQ(BitWriter_PutArray(w, block.data(), 100), 0);
  EXPECT_EQ(BitWriter_PutBytes(w, 1, 0), -1);
  BitWriter_Close(&w);
}

TEST(BitWriter, OpenAndQuery) {
  BitWriterDesc ring = desc(BITSTREAM_RING_STUFFED, 256);
  BitWriterDesc linear = desc(BITSTREAM_LINEAR_STUFFED, 256);
  // Ring storage is part of the queried size, while a linear writer's size ignores ringSize.
  EXPECT_EQ(BitWriter_QuerySize(&ring), BitWriter_QuerySize(&linear) + 256u);
  BitWriter* w = nullptr;
  // The top byte and the second-lowest byte may hold anything; the refused words below differ in
  // the third byte or in the low byte.
  for (uint32_t word : {0x3000004u, 0x0000FF04u, 0xFF000004u}) {
    BitWriterDesc d = desc(BITSTREAM_LINEAR);
    d.version = word;
    ASSERT_EQ(BitWriter_Open(&w, &d), 0) << std::hex << word;
    BitWriter_Close(&w);
  }
  for (uint32_t word : {0x3010004u, 0x3000005u}) {
    BitWriterDesc d = desc(BITSTREAM_LINEAR);
    d.version = word;
    EXPECT_EQ(BitWriter_Open(&w, &d), -1) << std::hex << word;
  }
  BitWriterDesc bad = desc(BITSTREAM_RING, 48);
  EXPECT_EQ(BitWriter_Open(&w, &bad), -1);
  bad = desc(BITSTREAM_RING_UNUSED, 64);
  EXPECT_EQ(BitWriter_Open(&w, &bad), -1);
  EXPECT_EQ(w, nullptr);
  // Caller memory is cleared and used, never freed.
  BitWriterDesc d = desc(BITSTREAM_RING, 8, 1);
  // The 0xCC fill would expose any state that Open relied on without clearing.
  std::vector<uint8_t> memory(BitWriter_QuerySize(&d), 0xCC);
  d.memory = memory.data();
  ASSERT_EQ(BitWriter_Open(&w, &d), 0);
  ASSERT_EQ(BitWriter_PutBytes(w, 2, 0xBEEF), 0);
  uint8_t out[2];
  ASSERT_EQ(BitWriter_Take(w, out, 2), 0);
  EXPECT_EQ(out[0], 0xBE);
  // Close only nulls the handle here; the vector still owns the block, and freeing it in Close
  // would release it twice.
  EXPECT_EQ(BitWriter_Close(&w), 0);
  EXPECT_EQ(w, nullptr);
}

}  // namespace
