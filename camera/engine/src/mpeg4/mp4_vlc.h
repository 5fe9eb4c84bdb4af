// Two-lookup decoding of prefix codes: the count of leading zero bits selects a group, the bits
// after the first one bit index the group's entries.
#pragma once
#include <cstdint>
#include <vector>

namespace vorn::engine {

struct VlcEntry {
  uint16_t index;  // row of the source table
  uint8_t length;  // code length; 0: no code
};

class Vlc {
 public:
  // rows: code words (first bit sent = highest of `length` bits); all-zero words are left out
  // (callers test those patterns themselves).
  template <class Row>
  Vlc(const Row* rows, uint32_t count, uint32_t maxZeros) : maxZeros_(maxZeros) {
    std::vector<uint32_t> codes(count), lengths(count);
    for (uint32_t i = 0; i < count; ++i) {
      codes[i] = rows[i].code;
      lengths[i] = rows[i].length;
    }
    build(codes.data(), lengths.data(), count);
  }

  // The entry of the code at the top of `bits`; length 0 when none.
  VlcEntry decode(uint32_t bits) const {
    if (bits == 0) return {0, 0};
    const uint32_t z = static_cast<uint32_t>(__builtin_clz(bits));
    if (z > maxZeros_) return {0, 0};
    const Group g = groups_[z];
    const uint32_t rest = bits << z << 1;
    const uint32_t index = g.bits ? rest >> (32 - g.bits) : 0;
    return entries_[g.offset + index];
  }

 private:
  struct Group {
    uint32_t offset = 0;
    uint32_t bits = 0;
  };
  void build(const uint32_t* codes, const uint32_t* lengths, uint32_t count);

  uint32_t maxZeros_;
  Group groups_[33];
  std::vector<VlcEntry> entries_;
};

}  // namespace vorn::engine
