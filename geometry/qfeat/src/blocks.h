// Blocks referenced from pointer slots, and small helpers shared by the families.
#pragma once

#include <cstdint>
#include <cstring>

#include "Qfeat32.h"

namespace qfeat {

// Size of a block made by qfeatBlockAlloc, or UINT32_MAX when the address is not one.
uint32_t blockSize(const void* block);

// A new block holding a copy of size bytes from src (zero-filled past what src holds when src
// is a known smaller block); null when memory runs out.
void* blockDup(const void* src, uint32_t size);

// Frees the block behind the 32-bit slot at slotAddr (which may be unaligned inside a packed
// record) and clears the slot.
inline void freeSlot(void* slotAddr) {
  uint32_t h;
  std::memcpy(&h, slotAddr, 4);
  if (h) qfeatBlockFree(qfeatBlock(h));
  h = 0;
  std::memcpy(slotAddr, &h, 4);
}

inline uint32_t rdU32(const void* base, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, 4);
  return v;
}
inline void wrU32(void* base, uint32_t off, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(base) + off, &v, 4);
}
inline uint16_t rdU16(const void* base, uint32_t off) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, 2);
  return v;
}

inline bool blankName(const XTAG* t) { return t->name[0] == ' '; }

// The current data-structure version (0, 1 or 2).
uint32_t version();

}  // namespace qfeat
