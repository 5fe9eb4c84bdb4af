// The tail of a profiled paraboloid inside type-63 data.
#include "pbloid_data.h"

#include "geom.h"

namespace qfeat {

namespace {

// Offsets from the start of the tail. The eccentricity lies at 4, unaligned for a double, so it is
// read and written through rdD and wrD.
constexpr uint32_t kMarkAt = 0, kEccAt = 4, kCountAt = 12;

// The block's size when it is a block of the entity model large enough for a tail head.
uint32_t tailBlockSize(const void* data) {
  if (!data) return 0;
  uint32_t have = blockSize(data);
  if (have == UINT32_MAX || have < kPbloidTailAt + kPbloidTailHead) return 0;
  return have;
}

}  // namespace

uint32_t pbloidDataBytes(const void* data) {
  uint32_t have = tailBlockSize(data);
  if (!have) return 0;
  const uint8_t* tail = static_cast<const uint8_t*>(data) + kPbloidTailAt;
  if (rdU32(tail, kMarkAt) != kPbloidMark) return 0;
  // Summed in 64 bits and compared with the real block size, so a count that overruns the block
  // makes the whole tail count as absent. Three pairs need 256 + 16 + 48 = 320 bytes.
  uint64_t need = kPbloidTailAt + kPbloidTailHead + 16ull * rdU16(tail, kCountAt);
  return need <= have ? static_cast<uint32_t>(need) : 0;
}

bool pbloidTailOf(const void* data, PbloidTail* out) {
  if (!pbloidDataBytes(data)) return false;
  const uint8_t* tail = static_cast<const uint8_t*>(data) + kPbloidTailAt;
  out->eccentricity = rdD(tail, kEccAt);
  out->count = rdU16(tail, kCountAt);
  // Points into the data block itself, so it is valid only as long as that block.
  out->profile =
      out->count ? reinterpret_cast<const double*>(tail + kPbloidTailHead) : nullptr;
  return true;
}

void pbloidWriteTail(void* data, double eccentricity, uint16_t count, const double* profile) {
  uint8_t* tail = static_cast<uint8_t*>(data) + kPbloidTailAt;
  wrU32(tail, kMarkAt, kPbloidMark);
  wrD(tail, kEccAt, eccentricity);
  std::memcpy(tail + kCountAt, &count, sizeof count);
  std::memset(tail + kCountAt + 2, 0, 2);
  if (count) std::memcpy(tail + kPbloidTailHead, profile, 16 * static_cast<size_t>(count));
}

void pbloidClearTail(void* data) {
  // Zeroing the mark is enough, since pbloidDataBytes tests it before anything else; the block
  // keeps its size.
  if (pbloidDataBytes(data)) wrU32(static_cast<uint8_t*>(data) + kPbloidTailAt, kMarkAt, 0);
}

void pbloidCopyTail(const void* src, void* dst) {
  uint32_t need = pbloidDataBytes(src);
  if (!need || !dst) return;
  uint32_t room = blockSize(dst);
  // A destination too small keeps its own tail unchanged.
  if (room == UINT32_MAX || room < need) return;
  std::memcpy(static_cast<uint8_t*>(dst) + kPbloidTailAt,
              static_cast<const uint8_t*>(src) + kPbloidTailAt, need - kPbloidTailAt);
}

}  // namespace qfeat
