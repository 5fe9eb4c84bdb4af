// The bit reader's kinds, sources, stuffing, waiting and feeding.
#include <gtest/gtest.h>

#include <vector>

#include "vorn/engine/bit_reader.h"

namespace {

// Pins the bit reader to exact cache words, byte counts and return codes, for memory and ring
// sources, with and without stuffing. A test describes a reader here, with every member it does
// not set left zero or null, opens it, and then attaches a byte array or feeds a ring. The cache
// has to be loaded before Show is used, though Read loads it by itself. Show looks without moving,
// Skip moves, and a Skip that fails leaves the position as it was.
BitReaderDesc desc(uint32_t kind, uint32_t ringSize = 0, uint32_t retries = 0) {
  BitReaderDesc d{};
  d.version = kBitStreamVersion;
  d.kind = kind;
  d.ringSize = ringSize;
  d.retries = retries;
  return d;
}

// Closes the reader at the end of the scope. When opening fails the pointer stays null and the
// destructor has nothing to close.
struct Reader {
  BitReader* r = nullptr;
  explicit Reader(const BitReaderDesc& d) { EXPECT_EQ(BitReader_Open(&r, &d), 0); }
  ~Reader() {
    if (r) BitReader_Close(&r);
  }
};

TEST(BitReader, StuffedMemoryDropsTheZeroAfterFF) {
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0xFF, 0x00, 0x9A, 0xBC, 0xDE, 0xF0};
  Reader rd(desc(BITSTREAM_LINEAR_STUFFED));
  ASSERT_EQ(BitReader_Attach(rd.r, data, sizeof data), 0);
  ASSERT_EQ(BitReader_Load(rd.r), 0);
  // The stuffing kinds show 16 bits in the low half of the word, where the plain kinds show 32.
  EXPECT_EQ(BitReader_Show(rd.r), 0x1234u);
  ASSERT_EQ(BitReader_Skip(rd.r, 16), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0x5678u);
  ASSERT_EQ(BitReader_Skip(rd.r, 16), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0xFF9Au);
  // Two skips of 16 bits have used four source bytes; the stuffed pair that follows is shown but
  // not yet counted.
  EXPECT_EQ(BitReader_GetConsumed(rd.r), 4u);
  ASSERT_EQ(BitReader_Skip(rd.r, 8), 0);
  EXPECT_EQ(BitReader_GetConsumed(rd.r), 6u);  // the 0xFF and its stuffing byte
  EXPECT_EQ(BitReader_ShowAligned(rd.r), 0x9ABCu);
  uint32_t v = 0;
  EXPECT_EQ(BitReader_Read(rd.r, 8, &v), -1);  // no Read for the stuffing kinds
  // The next byte is 0x9A, but this stuffing kind is expected to give all ones instead of the rest
  // of the byte followed by ones.
  EXPECT_EQ(BitReader_ShowFilled(rd.r), 0xFFFFFFFFu);
}

TEST(BitReader, StuffingInTheFirstFourBytesIsDroppedToo) {
  // The second pair lies across the fourth byte: its 0xFF is at index 3 and its zero at index 4.
  // What remains is FF 12 FF 34 56.
  const uint8_t data[] = {0xFF, 0x00, 0x12, 0xFF, 0x00, 0x34, 0x56};
  Reader rd(desc(BITSTREAM_LINEAR_STUFFED));
  BitReader_Attach(rd.r, data, sizeof data);
  ASSERT_EQ(BitReader_Load(rd.r), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0xFF12u);
  ASSERT_EQ(BitReader_Skip(rd.r, 16), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0xFF34u);
}

TEST(BitReader, PlainMemoryReadsLeftAligned) {
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  Reader rd(desc(BITSTREAM_LINEAR));
  BitReader_Attach(rd.r, data, sizeof data);
  uint32_t v = 0;
  // Read returns the whole cache as it was before the move, so the 4 bits asked for are the top
  // ones: 0x12345678 >> 28 is 1.
  ASSERT_EQ(BitReader_Read(rd.r, 4, &v), 0);  // loads first
  EXPECT_EQ(v, 0x12345678u);
  // After 4 bits the show is the cache shifted by 4: only 28 bits are valid.
  EXPECT_EQ(BitReader_Show(rd.r), 0x23456780u);
  // The unread half of 0x12 is 0010, and everything after that byte's end is set to ones.
  EXPECT_EQ(BitReader_ShowFilled(rd.r), 0x2FFFFFFFu);
  ASSERT_EQ(BitReader_Skip(rd.r, 4), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0x3456789Au);
  EXPECT_EQ(BitReader_Show32(rd.r), BitReader_Show(rd.r));
  // Bytes past the end read as zero; the cache may not start past the end.
  ASSERT_EQ(BitReader_Skip(rd.r, 24), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0x9A000000u);
  ASSERT_EQ(BitReader_Skip(rd.r, 8), 0);
  EXPECT_EQ(BitReader_GetConsumed(rd.r), 5u);
  // At 40 bits the cache starts exactly at the end. One more bit still lies in byte 5, which
  // equals the size, and is allowed; another 8 would start in byte 6 and are refused.
  EXPECT_EQ(BitReader_Skip(rd.r, 1), 0);
  EXPECT_EQ(BitReader_Skip(rd.r, 8), -1);
  EXPECT_EQ(BitReader_GetConsumed(rd.r), 5u);  // unchanged by the failure
}

TEST(BitReader, ShowAlignedAndFilled) {
  const uint8_t start[] = {0x00, 0x00, 0x01, 0xB6, 0x55};
  Reader rd(desc(BITSTREAM_LINEAR));
  BitReader_Attach(rd.r, start, sizeof start);
  BitReader_Load(rd.r);
  // An aligned word up to 0x7EFFFFFF, such as this start code, comes back unchanged.
  EXPECT_EQ(BitReader_ShowAligned(rd.r), 0x000001B6u);
  const uint8_t high[] = {0x7F, 0x12, 0x34, 0x56};
  // Attaching again replaces the source and starts over at its first byte.
  BitReader_Attach(rd.r, high, sizeof high);
  BitReader_Load(rd.r);
  EXPECT_EQ(BitReader_ShowAligned(rd.r), 0x12345600u);  // above 0x7EFFFFFF: shifted by 8
  EXPECT_EQ(BitReader_ShowFilled(rd.r), 0x7FFFFFFFu);   // 0111 1111 then ones
  BitReader_Skip(rd.r, 1);
  // The same word for another reason: one bit into 0x7F, the next byte boundary is at 0x12.
  EXPECT_EQ(BitReader_ShowAligned(rd.r), 0x12345600u);  // not aligned
  EXPECT_EQ(BitReader_ShowFilled(rd.r), 0xFFFFFFFFu);
}

TEST(BitReader, SkipBytesCopyOutAndDiscard) {
  std::vector<uint8_t> data(40);
  // Each byte holds its own index, so a shown word tells the position directly.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Reader rd(desc(BITSTREAM_LINEAR));
  BitReader_Attach(rd.r, data.data(), static_cast<uint32_t>(data.size()));
  BitReader_Load(rd.r);
  ASSERT_EQ(BitReader_SkipBytes(rd.r, 6), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0x06070809u);
  uint8_t out[5] = {};
  // Copying also moves the position: bytes 6 to 10 are taken and the cache then starts at 11.
  ASSERT_EQ(BitReader_CopyOut(rd.r, out, 5), 0);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[4], 10);
  EXPECT_EQ(BitReader_Show(rd.r), 0x0B0C0D0Eu);
  // Three bits off the boundary, both byte-wise calls must refuse, even for a single byte.
  BitReader_Skip(rd.r, 3);
  EXPECT_EQ(BitReader_CopyOut(rd.r, out, 1), -1);  // not aligned
  EXPECT_EQ(BitReader_SkipBytes(rd.r, 1), -1);
  BitReader_Align(rd.r);
  // The position was 11 bytes and 3 bits; aligning gives up the other 5 bits of that byte.
  EXPECT_EQ(BitReader_GetConsumed(rd.r), 12u);
  ASSERT_EQ(BitReader_Discard(rd.r), 0);
  EXPECT_EQ(BitReader_GetConsumed(rd.r), 0u);
  EXPECT_EQ(BitReader_Show(rd.r), 0x0C0D0E0Fu);  // the position survives the discard
  // 28 of the 40 bytes are unread, so 29 is one too many.
  EXPECT_EQ(BitReader_CopyOut(rd.r, out, 29), -1);  // past the end
  EXPECT_EQ(BitReader_CopyOut(rd.r, out, 0), 0);
}

int gFetches = 0;
// Returns 0 without feeding anything, so the ring is no fuller after the wait and the load must
// still fail. The count shows how often the reader waited.
int32_t countFetch(void*) {
  ++gFetches;
  return 0;
}

TEST(BitReader, RingWaitsThroughTheFetchCallback) {
  // One retry means one fetch for each call that runs short.
  BitReaderDesc d = desc(BITSTREAM_RING, 64, 1);
  d.wait = countFetch;
  Reader rd(d);
  gFetches = 0;
  EXPECT_EQ(BitReader_Load(rd.r), -1);
  EXPECT_EQ(gFetches, 1);
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(BitReader_Feed(rd.r, bytes, 3), 0);
  gFetches = 0;
  EXPECT_EQ(BitReader_Prime(rd.r), -1);  // three of four bytes
  EXPECT_EQ(gFetches, 1);
  // Feeds the first byte again as the missing fourth, which is why the word ends in 01.
  ASSERT_EQ(BitReader_Feed(rd.r, bytes, 1), 0);
  EXPECT_EQ(BitReader_Load(rd.r), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0x01020301u);
  // A skip needs the byte after the cache; with fetching stopped nothing is waited for.
  gFetches = 0;
  BitReader_StopFetching(rd.r);
  // Only four bytes were fed and all are in the cache, so the skip fails at once, without a fetch.
  EXPECT_EQ(BitReader_Skip(rd.r, 8), -1);
  EXPECT_EQ(gFetches, 0);
  BitReader_ResumeFetching(rd.r);
  EXPECT_EQ(BitReader_Skip(rd.r, 8), -1);
  EXPECT_EQ(gFetches, 1);
  EXPECT_EQ(BitReader_Show(rd.r), 0x01020301u);  // failures change nothing
  // Attach belongs to the memory kinds; a ring takes its bytes through Feed only.
  EXPECT_EQ(BitReader_Attach(rd.r, bytes, 3), -1);
}

TEST(BitReader, FeedBeyondTheFreeSpaceIsRefused) {
  Reader rd(desc(BITSTREAM_RING, 16, 1));
  std::vector<uint8_t> bytes(17);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(BitReader_Feed(rd.r, bytes.data(), 17), -1);
  ASSERT_EQ(BitReader_Feed(rd.r, bytes.data(), 10), 0);
  // A feed is taken whole or not at all: 10 held and 7 more would make 17 in a ring of 16.
  EXPECT_EQ(BitReader_Feed(rd.r, bytes.data(), 7), -1);  // 6 free
  ASSERT_EQ(BitReader_Load(rd.r), 0);
  ASSERT_EQ(BitReader_Skip(rd.r, 32), 0);  // 4 consumed: 10 free
  // The write position goes from 10 past 16, so the last of the seven bytes lands at the start of
  // the ring.
  ASSERT_EQ(BitReader_Feed(rd.r, bytes.data() + 10, 7), 0);  // wraps
  EXPECT_EQ(BitReader_Show(rd.r), 0xA4A5A6A7u);
  ASSERT_EQ(BitReader_Skip(rd.r, 32), 0);
  ASSERT_EQ(BitReader_Skip(rd.r, 16), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0xAAABACADu);  // the bytes fed across the end of the ring
  EXPECT_EQ(BitReader_Feed(rd.r, bytes.data(), 7), 0);  // 14 unread
  // With 14 unread only 2 are free. The next feed fills the ring to its last byte, so no slot is
  // kept empty.
  EXPECT_EQ(BitReader_Feed(rd.r, bytes.data(), 3), -1);
  EXPECT_EQ(BitReader_Feed(rd.r, bytes.data(), 2), 0);
  Reader mem(desc(BITSTREAM_LINEAR));
  EXPECT_EQ(BitReader_Feed(mem.r, bytes.data(), 1), -1);
}

TEST(BitReader, OpenQueryAndCallerMemory) {
  BitReaderDesc ring = desc(BITSTREAM_RING, 0x100000);
  BitReaderDesc linear = desc(BITSTREAM_LINEAR, 0x100000);
  // Only ring kinds add the ring size; the linear kind ignores the member.
  EXPECT_EQ(BitReader_QuerySize(&ring), BitReader_QuerySize(&linear) + 0x100000u);
  BitReaderDesc six = desc(BITSTREAM_RING_UNUSED, 64);
  // This kind is sized like a ring, but opening it is refused.
  EXPECT_EQ(BitReader_QuerySize(&six), BitReader_QuerySize(&linear) + 64u);
  BitReader* r = nullptr;
  EXPECT_EQ(BitReader_Open(&r, &six), -1);
  BitReaderDesc bad = desc(BITSTREAM_RING, 3);
  EXPECT_EQ(BitReader_Open(&r, &bad), -1);
  bad = desc(BITSTREAM_LINEAR);
  bad.version = 5;
  EXPECT_EQ(BitReader_Open(&r, &bad), -1);
  bad = desc(0);
  EXPECT_EQ(BitReader_Open(&r, &bad), -1);
  // None of the refused opens may have written to the pointer.
  EXPECT_EQ(r, nullptr);
  // In caller memory (deliberately misaligned by one byte): cleared, used, never freed.
  BitReaderDesc d = desc(BITSTREAM_RING_STUFFED, 32, 1);
  // The 0xCC fill stands for dirty memory, which the open has to clear itself. The spare byte in
  // front must still hold it at the end, as proof that nothing was written before the given start.
  std::vector<uint8_t> memory(BitReader_QuerySize(&d) + 1, 0xCC);
  d.memory = memory.data() + 1;
  ASSERT_EQ(BitReader_Open(&r, &d), 0);
  const uint8_t bytes[] = {0xFF, 0x00, 0x01, 0x02, 0x03, 0x04};
  ASSERT_EQ(BitReader_Feed(r, bytes, sizeof bytes), 0);
  ASSERT_EQ(BitReader_Load(r), 0);
  EXPECT_EQ(BitReader_Show(r), 0xFF01u);
  EXPECT_EQ(BitReader_Close(&r), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(memory[0], 0xCC);
}

TEST(BitReader, ResetForgetsEverything) {
  Reader rd(desc(BITSTREAM_RING, 16, 1));
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  BitReader_Feed(rd.r, bytes, 6);
  BitReader_Load(rd.r);
  // Stops in the middle of a byte, so the reset has to clear the bit offset as well; a leftover
  // offset would shift the last word below.
  BitReader_Skip(rd.r, 12);
  ASSERT_EQ(BitReader_Reset(rd.r), 0);
  EXPECT_EQ(BitReader_GetConsumed(rd.r), 0u);
  EXPECT_EQ(BitReader_Load(rd.r), -1);  // nothing fed
  // Feeds 3, 4, 5 and 6; the word must start with the first new byte, with nothing left of the old
  // six.
  BitReader_Feed(rd.r, bytes + 2, 4);
  ASSERT_EQ(BitReader_Load(rd.r), 0);
  EXPECT_EQ(BitReader_Show(rd.r), 0x03040506u);
}

}  // namespace
