// G.722.1 categorisation: the offset search against an exhaustive one, the budget adjustment,
// tie-breaking of the balance steps and the order of the 16 categorisations.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "vorn/engine/g7221_decoder.h"

namespace {

constexpr int kExpectedBits[8] = {52, 47, 43, 37, 29, 22, 16, 0};
using Powers = std::array<int16_t, 14>;
using Cats = std::array<int16_t, 14>;

int rawCat(int offset, int power) {
  const int d = offset - power;
  return d < 0 ? 0 : (d / 2 > 7 ? 7 : d / 2);
}
int bitsOf(const Cats& c) {
  int b = 0;
  for (int16_t v : c) b += kExpectedBits[v];
  return b;
}
int bitsAt(const Powers& p, int offset) {
  int b = 0;
  for (int16_t v : p) b += kExpectedBits[rawCat(offset, v)];
  return b;
}

Powers randomPowers(std::mt19937& rng) {
  Powers p;
  std::uniform_int_distribution<int> d(-8, 31);
  for (auto& v : p) v = static_cast<int16_t>(d(rng));
  return p;
}

TEST(G7221Categorize, OffsetIsTheLargestThatMeetsTheBudget) {
  // Expected bits fall as the offset rises, so the rule picks the largest offset in -32..31
  // whose expected bits reach available - 32 (or -32 when none does).
  std::mt19937 rng(5);
  for (int n = 0; n < 2000; ++n) {
    const Powers p = randomPowers(rng);
    const int bits = 100 + static_cast<int>(rng() % 700);
    int best = -32;
    for (int o = -31; o <= 31; ++o)
      if (bitsAt(p, o) >= bits - 32) best = o;
    ASSERT_EQ(G7221_FindOffset(p.data(), bits), best) << "bits " << bits;
  }
}

TEST(G7221Categorize, BudgetAbove320CountsFiveEighthsOfTheExcess) {
  std::mt19937 rng(9);
  for (int n = 0; n < 200; ++n) {
    const Powers p = randomPowers(rng);
    for (auto [given, used] : {std::pair{400, 370}, std::pair{320, 320}, std::pair{200, 200}, std::pair{480, 420},
                               std::pair{640, 520}}) {
      Cats c1, c2;
      int16_t b1[15], b2[15];
      G7221_Categorize(given, p.data(), c1.data(), b1);
      const int16_t offset = G7221_FindOffset(p.data(), used);
      G7221_RawCategories(c2.data(), p.data(), offset);
      G7221_BalanceCategories(c2.data(), b2, p.data(), used, offset);
      ASSERT_EQ(c1, c2) << given;
      for (int i = 0; i < 15; ++i) ASSERT_EQ(b1[i], b2[i]) << given;
    }
  }
}

TEST(G7221Categorize, TiesPickLowestWhenLoweringAndHighestWhenRaising) {
  // All regions equal: every candidate value ties.
  Powers p;
  p.fill(10);
  const int16_t offset = 20;  // raw category 5 everywhere, 14 * 22 = 308 expected bits
  {
    Cats c;
    int16_t b[15];
    G7221_RawCategories(c.data(), p.data(), offset);
    // Plenty of bits: the first step lowers a category, the lowest region first.
    G7221_BalanceCategories(c.data(), b, p.data(), 600, offset);
    // Lowered in the order 0, 1, ..., 13, then 0 again (its value has risen meanwhile); each
    // lowered region goes in front of the list.
    EXPECT_EQ(b[14], 0);
    EXPECT_EQ(b[13], 1);
    EXPECT_EQ(b[1], 13);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(c[0], 3);
    EXPECT_EQ(c[1], 4);
  }
  {
    Cats c;
    int16_t b[15];
    G7221_RawCategories(c.data(), p.data(), offset);
    // Too few bits: the first step raises a category, the highest region first.
    G7221_BalanceCategories(c.data(), b, p.data(), 100, offset);
    EXPECT_EQ(b[0], 13);
    EXPECT_EQ(b[1], 12);
    for (int16_t v : c) EXPECT_EQ(v, 5);  // nothing lowered
  }
}

TEST(G7221Categorize, EachBalanceStepMovesOneRegionByOneAndBitsNeverRise) {
  std::mt19937 rng(11);
  for (int n = 0; n < 2000; ++n) {
    const Powers p = randomPowers(rng);
    const int bits = 200 + static_cast<int>(rng() % 500);
    Cats cats;
    int16_t bal[15];
    G7221_Categorize(bits, p.data(), cats.data(), bal);
    Cats cur = cats;
    int prevBits = bitsOf(cur);
    for (int i = 0; i < 15; ++i) {
      ASSERT_GE(bal[i], 0);
      ASSERT_LT(bal[i], 14);
      Cats next = cur;
      ASSERT_LT(next[bal[i]], 7);
      ++next[bal[i]];
      int changed = 0;
      for (int r = 0; r < 14; ++r) changed += next[r] != cur[r] ? 1 : 0;
      ASSERT_EQ(changed, 1);
      const int nb = bitsOf(next);
      ASSERT_LE(nb, prevBits);
      prevBits = nb;
      cur = next;
    }
    // Categorisation 0 lies on or above the raw categories' bits; halfway the list is back at them.
    const int16_t offset = G7221_FindOffset(p.data(), bits > 320 ? 320 + ((5 * bits - 1600) >> 3) : bits);
    Cats raw;
    G7221_RawCategories(raw.data(), p.data(), offset);
    EXPECT_GE(bitsOf(cats), bitsOf(raw));
  }
}

}  // namespace
