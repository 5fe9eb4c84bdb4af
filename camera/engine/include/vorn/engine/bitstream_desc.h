// The descriptor shared by the bit reader and the bit writer.
#pragma once
#include <cstdint>

// Source or sink kinds. The stuffing kinds apply the byte stuffing of ITU-T T.81 (an 0x00 after
// every 0xFF of entropy-coded data).
enum BitStreamKind : uint32_t {
  BITSTREAM_LINEAR_STUFFED = 1,  // caller memory, stuffing
  BITSTREAM_RING_STUFFED = 2,    // internal ring, stuffing
  BITSTREAM_LINEAR = 3,          // caller memory
  BITSTREAM_RING = 4,            // internal ring
  BITSTREAM_RING_UNUSED = 6,     // counted as a ring by the size queries, refused by open
};

// Callers pass version 0x3000004 (low byte 4, third byte 0; the other bytes are not tested).
inline constexpr uint32_t kBitStreamVersion = 0x3000004;

// Fields in this order; the 32-bit fields stay 32 bits, pointers have their full width.
struct BitStreamDesc {
  uint32_t version;
  uint32_t ringSize;        // ring kinds: a power of two
  uint32_t retries;         // how often a ring operation checks for data or room before failing
  void* lockUserData;       // argument of lock and unlock
  void* waitUserData;       // argument of wait
  uint32_t kind;            // BitStreamKind
  int32_t (*wait)(void* waitUserData);   // no data or room yet: 0 goes on waiting, else gives up
  void (*lock)(void* lockUserData);      // around the counts shared with another thread
  void (*unlock)(void* lockUserData);
  void* memory;             // caller memory of the queried size, or null for own memory
};
using BitReaderDesc = BitStreamDesc;
using BitWriterDesc = BitStreamDesc;
