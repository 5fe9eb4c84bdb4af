// Test-only G.722.1 frame writer: random valid parameters packed into the frame syntax with the
// tables' code words, the rest of the frame filled with one-bits.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tables/g7221_tables.h"
#include "vorn/engine/g7221_decoder.h"

namespace g7221test {

namespace t = vorn::engine::tables::g7221;

// MSB-first bit packer.
class BitPacker {
 public:
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(static_cast<uint8_t>((value >> i) & 1u));
  }
  int size() const { return static_cast<int>(bits_.size()); }
  std::vector<uint8_t> bytes(int totalBits) const {
    std::vector<uint8_t> out(static_cast<size_t>(totalBits / 8), 0xFF);  // unused bits are ones
    for (int i = 0; i < std::min(size(), totalBits); ++i) {
      if (!bits_[i]) out[i / 8] = static_cast<uint8_t>(out[i / 8] & ~(0x80 >> (i % 8)));
    }
    return out;
  }

 private:
  std::vector<uint8_t> bits_;
};

struct CodeTable {
  const int16_t* lengths;
  const int16_t* codes16;
  const int32_t* codes32;
  int count;
  uint32_t code(int i) const { return codes16 ? static_cast<uint16_t>(codes16[i]) : static_cast<uint32_t>(codes32[i]); }
};

inline CodeTable vectorCodes(int category) {
  switch (category) {
    case 0: return {t::mlt_sqvh_bitcount_category_0, t::mlt_sqvh_code_category_0, nullptr, 196};
    case 1: return {t::mlt_sqvh_bitcount_category_1, t::mlt_sqvh_code_category_1, nullptr, 100};
    case 2: return {t::mlt_sqvh_bitcount_category_2, t::mlt_sqvh_code_category_2, nullptr, 49};
    case 3: return {t::mlt_sqvh_bitcount_category_3, nullptr, t::mlt_sqvh_code_category_3, 625};
    case 4: return {t::mlt_sqvh_bitcount_category_4, t::mlt_sqvh_code_category_4, nullptr, 256};
    case 5: return {t::mlt_sqvh_bitcount_category_5, t::mlt_sqvh_code_category_5, nullptr, 243};
    default: return {t::mlt_sqvh_bitcount_category_6, t::mlt_sqvh_code_category_6, nullptr, 32};
  }
}

inline const int16_t (*vectorTree(int category))[2] {
  switch (category) {
    case 0: return t::mlt_decoder_tree_category_0;
    case 1: return t::mlt_decoder_tree_category_1;
    case 2: return t::mlt_decoder_tree_category_2;
    case 3: return t::mlt_decoder_tree_category_3;
    case 4: return t::mlt_decoder_tree_category_4;
    case 5: return t::mlt_decoder_tree_category_5;
    default: return t::mlt_decoder_tree_category_6;
  }
}

// The code tables also list indices that share a code word with another one (an encoder never
// sends them); only indices whose code word leads back to them through the tree are written.
inline bool sendable(int category, int index) {
  const CodeTable table = vectorCodes(category);
  const int16_t(*tree)[2] = vectorTree(category);
  int node = 0;
  for (int b = table.lengths[index] - 1; b >= 0; --b) {
    const int next = tree[node][(table.code(index) >> b) & 1u];
    if (next <= 0) return b == 0 && -next == index;
    node = next;
  }
  return false;
}

// Bins of a vector index, first coefficient most significant.
inline std::vector<int> binsOf(int category, int index) {
  const int dim = t::vector_dimension[category];
  const int base = t::max_bin[category] + 1;
  std::vector<int> k(dim);
  for (int j = dim - 1; j >= 0; --j) {
    k[j] = index % base;
    index /= base;
  }
  return k;
}

inline int costOf(int category, int index) {
  int signs = 0;
  for (int k : binsOf(category, index)) signs += k != 0 ? 1 : 0;
  return vectorCodes(category).lengths[index] + signs;
}

struct Frame {
  std::vector<uint8_t> bytes;      // MSB-first stream (as ffmpeg reads it)
  int16_t power[14];
  int control;
  int16_t category[14];            // after the control's balance steps
  std::vector<int> indices[14];    // vector indices per region (empty for category 7)
  std::vector<uint32_t> signs[14]; // sign bits per vector (1 positive)
  bool ranOut;                     // the budget ran out inside a region
  int usedBits;
};

// One frame of totalBits bits. With allowRunOut the last coded region may be cut by the budget
// (the rest of the frame then being ones); otherwise every coded vector fits.
// Region powers: a random walk within [powerLow, powerHigh], or the given ones.
inline Frame writeFrame(std::mt19937& rng, int totalBits, bool allowRunOut, int powerLow = 0, int powerHigh = 18,
                        const int16_t* givenPower = nullptr) {
  Frame f{};
  BitPacker p;
  std::uniform_int_distribution<int> start(powerLow, powerHigh);
  f.power[0] = givenPower ? givenPower[0] : static_cast<int16_t>(start(rng));
  p.put(static_cast<uint32_t>(f.power[0] + t::ESF_ADJUSTMENT_TO_RMS_INDEX), 5);
  std::uniform_int_distribution<int> step(-4, 4);
  for (int r = 1; r < 14; ++r) {
    const int v = givenPower ? givenPower[r] : std::clamp(f.power[r - 1] + step(rng), powerLow, powerHigh);
    f.power[r] = static_cast<int16_t>(v);
    const int d = v - f.power[r - 1] - t::DRP_DIFF_MIN;
    p.put(static_cast<uint32_t>(t::differential_region_power_codes[r][d]), t::differential_region_power_bits[r][d]);
  }
  f.control = static_cast<int>(rng() % 16);
  p.put(static_cast<uint32_t>(f.control), 4);
  int16_t balance[15];
  G7221_Categorize(totalBits - p.size(), f.power, f.category, balance);
  for (int i = 0; i < f.control; ++i) ++f.category[balance[i]];

  // Cheapest vector of each category, and the cheapest way to finish from each region on.
  int cheapest[7];
  for (int c = 0; c < 7; ++c) {
    cheapest[c] = 1 << 20;
    for (int i = 0; i < vectorCodes(c).count; ++i)
      if (sendable(c, i)) cheapest[c] = std::min(cheapest[c], costOf(c, i));
  }
  int rest[15] = {};
  for (int r = 13; r >= 0; --r)
    rest[r] = rest[r + 1] + (f.category[r] < 7 ? cheapest[f.category[r]] * t::number_of_vectors[f.category[r]] : 0);

  for (int r = 0; r < 14 && !f.ranOut; ++r) {
    const int c = f.category[r];
    if (c >= 7) continue;
    const CodeTable table = vectorCodes(c);
    for (int v = 0; v < t::number_of_vectors[c]; ++v) {
      const int left = totalBits - p.size();
      const int after = rest[r + 1] + cheapest[c] * (t::number_of_vectors[c] - v - 1);
      // Mostly small bins, as speech gives.
      int index = static_cast<int>(rng() % table.count);
      if (rng() % 3 != 0) {
        std::vector<int> k = binsOf(c, index);
        for (int& b : k) b = b > 1 ? static_cast<int>(rng() % 2) : b;
        index = 0;
        for (int b : k) index = index * (t::max_bin[c] + 1) + b;
      }
      if (!sendable(c, index) || ((!allowRunOut || rng() % 4 != 0) && costOf(c, index) > left - after)) {
        // Fall back to the cheapest vector.
        for (int i = 0; i < table.count; ++i)
          if (sendable(c, i) && costOf(c, i) == cheapest[c]) index = i;
      }
      if (costOf(c, index) > left) {
        f.ranOut = true;
        break;
      }
      p.put(table.code(index), table.lengths[index]);
      const std::vector<int> k = binsOf(c, index);
      uint32_t s = 0;
      int n = 0;
      for (int b : k) {
        if (b == 0) continue;
        s = (s << 1) | (rng() & 1u);
        ++n;
      }
      p.put(s, n);
      f.indices[r].push_back(index);
      f.signs[r].push_back(s);
    }
  }
  f.usedBits = p.size();
  f.bytes = p.bytes(totalBits);
  return f;
}

// The cameras' order: 16-bit little-endian words.
inline std::vector<uint8_t> swapPairs(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> s(b.size());
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    s[i] = b[i + 1];
    s[i + 1] = b[i];
  }
  return s;
}

}  // namespace g7221test
