// Building the two-lookup tables.
#include "mpeg4/mp4_vlc.h"

namespace vorn::engine {

// Rows are grouped by leading zeros. The first pass finds the longest rest behind the first one
// bit in each group, and the second fills the entries. All-zero codes and groups past maxZeros_
// are skipped.
void Vlc::build(const uint32_t* codes, const uint32_t* lengths, uint32_t count) {
  auto zerosOf = [&](uint32_t i) { return lengths[i] - (32 - static_cast<uint32_t>(__builtin_clz(codes[i]))); };
  for (uint32_t i = 0; i < count; ++i) {
    if (codes[i] == 0) continue;
    const uint32_t z = zerosOf(i);
    if (z > 32 || z > maxZeros_) continue;
    const uint32_t rest = lengths[i] - z - 1;
    if (rest > groups_[z].bits) groups_[z].bits = rest;
  }
  uint32_t offset = 0;
  for (auto& g : groups_) {
    g.offset = offset;
    offset += 1u << g.bits;
  }
  entries_.assign(offset, VlcEntry{0, 0});
  for (uint32_t i = 0; i < count; ++i) {
    if (codes[i] == 0) continue;
    const uint32_t z = zerosOf(i);
    if (z > 32 || z > maxZeros_) continue;
    const Group g = groups_[z];
    const uint32_t rest = lengths[i] - z - 1;
    // A shorter code fills every slot that shares its prefix: 00101 has z = 2 and suffix 01, so
    // with g.bits = 3 it takes slots 2 and 3.
    const uint32_t suffix = codes[i] & ((1u << rest) - 1);
    const uint32_t spread = g.bits - rest;
    for (uint32_t k = 0; k < (1u << spread); ++k)
      entries_[g.offset + ((suffix << spread) | k)] = {static_cast<uint16_t>(i), static_cast<uint8_t>(lengths[i])};
  }
}

}  // namespace vorn::engine
