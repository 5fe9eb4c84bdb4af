// A profiled paraboloid kept in the data of a paraboloid feature (type 63): the record's first
// 56 bytes hold its axis and focal distance where a paraboloid keeps its axis and focal length
// (so that the coordinate road, scaling and graphics treat it as one), and from byte 256, behind
// the type's largest fixed size, the block holds the tail {uint32 mark "PBL1", eccentricity
// (double), profile count (uint16), uint16 0, count pairs of doubles}. The profile is the
// feature's own: copied and freed with its data block.
#pragma once

#include <cstdint>

namespace qfeat {

constexpr uint32_t kPbloidTailAt = 256;    // behind the largest fixed size of type 63
constexpr uint32_t kPbloidTailHead = 16;   // mark, eccentricity, count, reserved
constexpr uint32_t kPbloidMark = 0x314C4250;  // "PBL1"

struct PbloidTail {
  double eccentricity;
  uint16_t count;
  const double* profile;  // count pairs inside the data block, or null
};

// The bytes a type-63 data block needs for the whole of its pbloid (0 when it holds none).
uint32_t pbloidDataBytes(const void* data);
// Reads the tail of a type-63 data block; false when it holds no pbloid.
bool pbloidTailOf(const void* data, PbloidTail* out);
// Writes the tail into a block of at least pbloidBytes(count) bytes.
void pbloidWriteTail(void* data, double eccentricity, uint16_t count, const double* profile);
// The size of a block that holds a pbloid with count profile pairs.
constexpr uint32_t pbloidBytes(uint32_t count) { return kPbloidTailAt + kPbloidTailHead + 16 * count; }
// Forgets a pbloid held in a type-63 block (the record is a plain paraboloid again).
void pbloidClearTail(void* data);
// Copies the tail of src into dst when dst is a block of the entity model with room for it.
void pbloidCopyTail(const void* src, void* dst);

}  // namespace qfeat
