// G.722.1 categorisation: region categories and category balances from the region powers and the bit budget.
#include <algorithm>

#include "tables/g7221_tables.h"
#include "vorn/engine/g7221_decoder.h"

namespace {

namespace t = vorn::engine::tables::g7221;

// Shares a bit budget among the regions by giving each a category, where a lower category stands
// for more bits. G7221_Categorize runs the steps in order: scale the budget, search for an offset,
// derive raw categories from it, then refine them. The last step returns the lowered categories
// and a list of regions whose categories can be raised one at a time to spend fewer bits.
constexpr int kRegions = t::NUMBER_OF_REGIONS;
constexpr int kMaxCategory = t::NUM_CATEGORIES - 1;
constexpr int kBalances = t::NUM_CATEGORIZATION_CONTROL_POSSIBILITIES - 1;

// (offset - power) / 2 within 0..7.
int16_t rawCategory(int32_t offset, int16_t power) {
  // Offset 10 and power 3 give 7 / 2 = 3; a stronger region gets a lower category.
  const int32_t d = offset - power;
  if (d < 0) return 0;
  return static_cast<int16_t>(std::min(d / 2, kMaxCategory));
}

int32_t expectedBits(const int16_t categories[]) {
  int32_t bits = 0;
  for (int r = 0; r < kRegions; ++r) bits += t::expected_bits_table[categories[r]];
  return bits;
}

}  // namespace

// Halving search over -32..31 that keeps a tested offset while its expected bits are still at
// least the budget less 32. It relies on the bits not rising as the offset grows; if no test
// passes, -32 remains.
int16_t G7221_FindOffset(const int16_t powerIndex[14], int32_t availableBits) {
  int32_t offset = -32;
  for (int32_t step = 32; step > 0; step >>= 1) {
    const int32_t test = offset + step;
    int32_t bits = 0;
    for (int r = 0; r < kRegions; ++r) bits += t::expected_bits_table[rawCategory(test, powerIndex[r])];
    if (bits >= availableBits - 32) offset = test;
  }
  return static_cast<int16_t>(offset);
}

void G7221_RawCategories(int16_t categories[14], const int16_t powerIndex[14], int16_t offset) {
  for (int r = 0; r < kRegions; ++r) categories[r] = rawCategory(offset, powerIndex[r]);
}

void G7221_BalanceCategories(int16_t categories[14], int16_t balances[15], const int16_t powerIndex[14],
                             int32_t availableBits, int16_t offset) {
  int16_t more[kRegions];   // lowered categories: more bits
  int16_t fewer[kRegions];  // raised categories: fewer bits
  std::copy(categories, categories + kRegions, more);
  std::copy(categories, categories + kRegions, fewer);
  int32_t moreBits = expectedBits(categories);
  int32_t fewerBits = moreBits;
  // The list grows from the middle: lowered regions in front, raised ones at the back.
  int16_t list[2 * kBalances];
  int front = kBalances;
  int back = kBalances;
  for (int step = 0; step < kBalances; ++step) {
    int region = -1;
    // Compares the mean of both totals with the budget: at or below it a region is lowered, above
    // it one is raised.
    if (moreBits + fewerBits <= 2 * availableBits) {
      int32_t best = 99;
      for (int r = 0; r < kRegions; ++r) {
        if (more[r] <= 0) continue;
        const int32_t v = offset - 2 * more[r] - powerIndex[r];
        // The strict comparison gives ties to the lowest region; the raising scan runs downwards,
        // so there they go to the highest.
        if (v < best) {
          best = v;
          region = r;
        }
      }
      if (region >= 0) {
        moreBits += t::expected_bits_table[more[region] - 1] - t::expected_bits_table[more[region]];
        --more[region];
        list[--front] = static_cast<int16_t>(region);
        continue;
      }
    }
    int32_t best = -99;
    for (int r = kRegions - 1; r >= 0; --r) {
      if (fewer[r] >= kMaxCategory) continue;
      const int32_t v = offset - 2 * fewer[r] - powerIndex[r];
      if (v > best) {
        best = v;
        region = r;
      }
    }
    if (region < 0) {
      // Every region already at 7 (or none qualifies): record a step that changes nothing
      // lasting, so that the list still holds valid region numbers.
      region = 0;
    } else {
      fewerBits += t::expected_bits_table[fewer[region] + 1] - t::expected_bits_table[fewer[region]];
      ++fewer[region];
    }
    list[back++] = static_cast<int16_t>(region);
  }
  // Raising the listed regions by one, in order, leads from these categories back to the raw ones
  // and then on to the raised set. Each step added one entry, so exactly kBalances are copied.
  std::copy(more, more + kRegions, categories);
  std::copy(list + front, list + back, balances);
}

void G7221_Categorize(int32_t availableBits, const int16_t powerIndex[14], int16_t categories[14],
                      int16_t balances[15]) {
  // Above 320 only five eighths of the excess count: 480 becomes 320 + 800 / 8 = 420.
  if (availableBits > 320) availableBits = 320 + ((5 * availableBits - 1600) >> 3);
  const int16_t offset = G7221_FindOffset(powerIndex, availableBits);
  G7221_RawCategories(categories, powerIndex, offset);
  G7221_BalanceCategories(categories, balances, powerIndex, availableBits, offset);
}
