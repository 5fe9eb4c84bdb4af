// Checks on the generated codec tables: Huffman codes rebuilt from their lists, prefix-free
// code tables, escape limits recomputed from the coefficient tables, and the derived predictor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixed/basic_op.h"
#include "tables/g7221_tables.h"
#include "tables/g729_tables.h"
#include "tables/jpeg_tables.h"
#include "tables/mpeg4_tables.h"

namespace {

namespace jpeg = vorn::engine::tables::jpeg;
namespace mpeg4 = vorn::engine::tables::mpeg4;
namespace g7221 = vorn::engine::tables::g7221;
namespace g729 = vorn::engine::tables::g729;

// Verifies constant codec tables against one another and against the rules they follow from. Code
// tables with different row types are flattened into lists of Code and searched for words that are
// prefixes of others. JPEG codes are rebuilt from their length counts, G.722.1 trees are walked
// with each code word, and the MPEG-4 limits and the G.729 noise predictor are recomputed from
// their source tables. Nothing is shared between tests, and the helpers check sizes and ranges
// before they use a value as an index or shift.
struct Code {
  uint32_t code;
  uint32_t length;
};

// Works for any row type with code and length members. The array reference lets the compiler
// supply the size, and repeated calls gather several tables in one list.
template <class Row, size_t N>
void append(std::vector<Code>& out, const Row (&rows)[N]) {
  for (const Row& r : rows) out.push_back({r.code, r.length});
}

// The first pair of which one code is a prefix of (or equal to) the other, or "" when none.
// With sharedWords, entries with the very same code word count as one word.
std::string prefixClash(const std::vector<Code>& codes, bool sharedWords = false) {
  for (size_t a = 0; a < codes.size(); ++a) {
    for (size_t b = 0; b < codes.size(); ++b) {
      // Pairs are visited in both orders, so skipping those where a is longer loses nothing and
      // keeps the shift below from going negative.
      if (a == b || codes[a].length > codes[b].length) continue;
      if (sharedWords && codes[a].length == codes[b].length && codes[a].code == codes[b].code) continue;
      // Cuts b down to the length of a. With a = 10 and b = 1011, dropping two bits of b leaves
      // 10, a clash. For equal lengths this is a plain comparison.
      if ((codes[b].code >> (codes[b].length - codes[a].length)) == codes[a].code) {
        return "entries " + std::to_string(a) + " and " + std::to_string(b);
      }
    }
  }
  return "";
}

template <size_t NV, size_t NC>
void checkAnnexC(const char* name, const uint8_t (&bits)[16], const uint8_t (&huffval)[NV],
                 const jpeg::CodeSymbol (&codes)[NC]) {
  // One index k runs through both arrays below, so they must have the same number of entries.
  static_assert(NV == NC);
  // Generate_size_table, then Generate_code_table: consecutive codes per length, doubled
  // (shifted left) when the length grows.
  std::vector<uint32_t> sizes;
  // bits[len - 1] is the number of codes of length len, so each length is appended that many times
  // and sizes comes out in ascending order.
  for (uint32_t len = 1; len <= 16; ++len) sizes.insert(sizes.end(), bits[len - 1], len);
  // Stops the helper here if the counts do not add up, since the loop below indexes codes and
  // huffval by position in sizes.
  ASSERT_EQ(sizes.size(), NV) << name;
  uint32_t code = 0;
  uint32_t size = sizes[0];
  // k advances only in the inner loop. The outer loop goes through the lengths one by one,
  // including lengths that have no codes.
  for (size_t k = 0; k < sizes.size();) {
    while (k < sizes.size() && sizes[k] == size) {
      EXPECT_EQ(codes[k].code, code) << name << " entry " << k;
      EXPECT_EQ(codes[k].length, size) << name << " entry " << k;
      EXPECT_EQ(codes[k].symbol, huffval[k]) << name << " entry " << k;
      ++code;
      ++k;
    }
    // After the words 00 and 01 of length 2 the counter is 10, so the first word of length 3 is
    // 100. This keeps the longer words from starting with a shorter one.
    code <<= 1;
    ++size;
  }
}

TEST(Tables, JpegCodesFollowFromBitsAndHuffval) {
  checkAnnexC("dc luminance", jpeg::bits_dc_luminance, jpeg::huffval_dc_luminance, jpeg::codes_dc_luminance);
  checkAnnexC("dc chrominance", jpeg::bits_dc_chrominance, jpeg::huffval_dc_chrominance, jpeg::codes_dc_chrominance);
  checkAnnexC("ac luminance", jpeg::bits_ac_luminance, jpeg::huffval_ac_luminance, jpeg::codes_ac_luminance);
  checkAnnexC("ac chrominance", jpeg::bits_ac_chrominance, jpeg::huffval_ac_chrominance, jpeg::codes_ac_chrominance);
}

TEST(Tables, EveryCodeTableIsPrefixFree) {
  struct Named {
    std::string name;
    std::vector<Code> codes;
    bool sharedWords = false;
  };
  std::vector<Named> tables;
  // The parts are taken by reference so that they remain arrays and append can deduce their sizes.
  auto add = [&](std::string name, auto&... parts) {
    Named t{std::move(name), {}};
    (append(t.codes, parts), ...);
    tables.push_back(std::move(t));
  };
  add("jpeg dc luminance", jpeg::codes_dc_luminance);
  add("jpeg dc chrominance", jpeg::codes_dc_chrominance);
  add("jpeg ac luminance", jpeg::codes_ac_luminance);
  add("jpeg ac chrominance", jpeg::codes_ac_chrominance);
  add("dct_dc_size_luminance", mpeg4::dct_dc_size_luminance);
  add("dct_dc_size_chrominance", mpeg4::dct_dc_size_chrominance);
  add("mcbpc_intra", mpeg4::mcbpc_intra);
  add("mcbpc_inter", mpeg4::mcbpc_inter);
  add("cbpy", mpeg4::cbpy);
  add("mvd", mpeg4::mvd);
  // The escape word goes into the same list because a decoder meets it in the same place as the
  // coefficient words, so it must not clash with them either.
  add("tcoef_inter", mpeg4::tcoef_inter, mpeg4::tcoef_inter_escape);
  add("tcoef_intra", mpeg4::tcoef_intra, mpeg4::tcoef_intra_escape);
  add("rvlc_intra", mpeg4::rvlc_intra, mpeg4::rvlc_escape);
  add("rvlc_inter", mpeg4::rvlc_inter, mpeg4::rvlc_escape);
  // G.722.1 keeps code words and their lengths in parallel arrays.
  for (int region = 1; region < 14; ++region) {
    Named t{"differential region power " + std::to_string(region), {}};
    for (int d = 0; d < 24; ++d) {
      const int len = g7221::differential_region_power_bits[region][d];
      // A length of 99 marks an entry without a usable code. Keeping it would fail the limit of 32
      // bits below.
      if (len != 99) t.codes.push_back({static_cast<uint32_t>(g7221::differential_region_power_codes[region][d]),
                                        static_cast<uint32_t>(len)});
    }
    tables.push_back(std::move(t));
  }
  // The vector code tables give some rare vector indices the code word of another index (the
  // decoder tree yields that other index); the distinct words are prefix-free.
  auto addSqvh = [&](int category, const auto& bits, const auto& codes) {
    // The third member turns sharedWords on for these tables only, so identical words pass while
    // real prefixes are still reported.
    Named t{"mlt_sqvh category " + std::to_string(category), {}, true};
    for (size_t i = 0; i < std::size(bits); ++i) {
      t.codes.push_back({static_cast<uint32_t>(codes[i]), static_cast<uint32_t>(bits[i])});
    }
    tables.push_back(std::move(t));
  };
  addSqvh(0, g7221::mlt_sqvh_bitcount_category_0, g7221::mlt_sqvh_code_category_0);
  addSqvh(1, g7221::mlt_sqvh_bitcount_category_1, g7221::mlt_sqvh_code_category_1);
  addSqvh(2, g7221::mlt_sqvh_bitcount_category_2, g7221::mlt_sqvh_code_category_2);
  addSqvh(3, g7221::mlt_sqvh_bitcount_category_3, g7221::mlt_sqvh_code_category_3);
  addSqvh(4, g7221::mlt_sqvh_bitcount_category_4, g7221::mlt_sqvh_code_category_4);
  addSqvh(5, g7221::mlt_sqvh_bitcount_category_5, g7221::mlt_sqvh_code_category_5);
  addSqvh(6, g7221::mlt_sqvh_bitcount_category_6, g7221::mlt_sqvh_code_category_6);
  for (const Named& t : tables) {
    ASSERT_FALSE(t.codes.empty()) << t.name;
    for (const Code& c : t.codes) {
      // These limits are checked before prefixClash runs, because its shifts are defined only
      // while lengths stay between 1 and 32.
      ASSERT_GE(c.length, 1u) << t.name;
      ASSERT_LE(c.length, 32u) << t.name;
      // Shifting a 32-bit value by 32 is undefined, hence the separate case. A code 5 with length
      // 2 leaves 5 >> 2 = 1 and fails.
      ASSERT_EQ(c.length < 32 ? c.code >> c.length : 0u, 0u) << t.name << ": code wider than its length";
    }
    EXPECT_EQ(prefixClash(t.codes, t.sharedWords), "") << t.name;
  }
}

// Walks a G.722.1 decoding tree ([node][bit]: > 0 next node, <= 0 a leaf holding -index) with
// every code word: it must end in a leaf exactly at the word's last bit, on an index whose own
// code word is the same.
template <size_t NT, size_t NC, class CodeWord>
void checkTree(int category, const int16_t (&tree)[NT][2], const int16_t (&bits)[NC], const CodeWord (&codes)[NC]) {
  int shared = 0;
  for (size_t i = 0; i < NC; ++i) {
    int node = 0;
    // Starts positive, which no leaf can be, so a word that runs out on an inner node is caught
    // after the loop.
    int leaf = 1;
    // Takes the bits from the most significant one down, in the order the tree branches on them.
    for (int k = bits[i] - 1; k >= 0; --k) {
      ASSERT_LT(static_cast<size_t>(node), NT) << "category " << category;
      const int next = tree[node][(codes[i] >> k) & 1];
      // Zero counts as the leaf for index 0. That is unambiguous because node 0 is the root and no
      // branch leads back to it.
      if (next <= 0) {
        ASSERT_EQ(k, 0) << "category " << category << " index " << i << ": leaf before the last bit";
        leaf = next;
        break;
      }
      node = next;
    }
    ASSERT_LE(leaf, 0) << "category " << category << " index " << i << ": no leaf";
    // Leaves hold the negated index: -5 means index 5. It may differ from i when two indices share
    // a word, so the words and lengths are compared instead.
    const size_t j = static_cast<size_t>(-leaf);
    ASSERT_LT(j, NC) << "category " << category;
    EXPECT_EQ(codes[j], codes[i]) << "category " << category << " index " << i;
    EXPECT_EQ(bits[j], bits[i]) << "category " << category << " index " << i;
    shared += j != i;
  }
  // Shared words are meant to be rare. A quarter or more of the indices landing elsewhere would
  // point to a wrong table.
  EXPECT_LT(shared, static_cast<int>(NC) / 4) << "category " << category;
}

TEST(Tables, VectorDecodingTreesMatchTheCodeWords) {
  checkTree(0, g7221::mlt_decoder_tree_category_0, g7221::mlt_sqvh_bitcount_category_0, g7221::mlt_sqvh_code_category_0);
  checkTree(1, g7221::mlt_decoder_tree_category_1, g7221::mlt_sqvh_bitcount_category_1, g7221::mlt_sqvh_code_category_1);
  checkTree(2, g7221::mlt_decoder_tree_category_2, g7221::mlt_sqvh_bitcount_category_2, g7221::mlt_sqvh_code_category_2);
  checkTree(3, g7221::mlt_decoder_tree_category_3, g7221::mlt_sqvh_bitcount_category_3, g7221::mlt_sqvh_code_category_3);
  checkTree(4, g7221::mlt_decoder_tree_category_4, g7221::mlt_sqvh_bitcount_category_4, g7221::mlt_sqvh_code_category_4);
  checkTree(5, g7221::mlt_decoder_tree_category_5, g7221::mlt_sqvh_bitcount_category_5, g7221::mlt_sqvh_code_category_5);
  checkTree(6, g7221::mlt_decoder_tree_category_6, g7221::mlt_sqvh_bitcount_category_6, g7221::mlt_sqvh_code_category_6);
}

template <size_t N>
void checkEscapeLimits(const char* name, const mpeg4::CodeLastRunLevel (&table)[N], const uint8_t (&lmax)[2][64],
                       const uint8_t (&rmax)[2][64]) {
  // Cells that no table entry reaches stay 0, so the limit tables must hold 0 there as well.
  int wantL[2][64] = {}, wantR[2][64] = {};
  for (const auto& e : table) {
    // last, run and level are used as indices just below, so a value out of range has to end the
    // check first.
    ASSERT_TRUE(e.last == 0 || e.last == 1) << name;
    ASSERT_LT(e.run, 64) << name;
    ASSERT_LT(e.level, 64) << name;
    // For each last and run the largest level wins, and the next line does the same for runs by
    // level. Levels 1 to 3 at run 1 give a limit of 3.
    wantL[e.last][e.run] = std::max(wantL[e.last][e.run], static_cast<int>(e.level));
    wantR[e.last][e.level] = std::max(wantR[e.last][e.level], static_cast<int>(e.run));
  }
  for (int last = 0; last < 2; ++last) {
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(lmax[last][i], wantL[last][i]) << name << " LMAX last " << last << " run " << i;
      EXPECT_EQ(rmax[last][i], wantR[last][i]) << name << " RMAX last " << last << " level " << i;
    }
  }
}

TEST(Tables, EscapeLimitsFollowFromTheCoefficientTables) {
  checkEscapeLimits("intra", mpeg4::tcoef_intra, mpeg4::lmax_intra, mpeg4::rmax_intra);
  checkEscapeLimits("inter", mpeg4::tcoef_inter, mpeg4::lmax_inter, mpeg4::rmax_inter);
}

TEST(Tables, NoisePredictorFollowsFromTheSpeechPredictors) {
  using namespace vorn::engine::fixed;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(g729::noise_fg[0][k][i], g729::fg[0][k][i]) << k << " " << i;
      // 0.6 * fg[0] + 0.4 * fg[1] in 16-bit arithmetic.
      const Word32 acc = L_mac(L_mult(g729::fg[0][k][i], 19660), g729::fg[1][k][i], 13107);
      EXPECT_EQ(g729::noise_fg[1][k][i], extract_h(acc)) << k << " " << i;
    }
  }
}

TEST(Tables, ShapesAndSpotValues) {
  // A few values read off the standards' texts, to catch a table shifted in generation.
  EXPECT_EQ(jpeg::quant_luminance[0][0], 16);
  EXPECT_EQ(jpeg::quant_chrominance[7][7], 99);
  // The third position in scan order is 8, the first column of the second row. A transposed table
  // would have 1 here.
  EXPECT_EQ(jpeg::zigzag[2], 8);
  // Holds for all 64 positions only if zigzag has no repeated entry, so this also shows that it is
  // a permutation.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(jpeg::zigzag_inverse[jpeg::zigzag[i]], i);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(mpeg4::zigzag_scan[i], jpeg::zigzag[i]);
  EXPECT_EQ(mpeg4::picture_start_code_length, 22u);
  EXPECT_EQ(mpeg4::source_format[2][0], 176);
  EXPECT_EQ(g729::L_FRAME, 80);
  // Two constants share this name in different namespaces with different values, 60 and 50, so
  // mixing them up would show here.
  EXPECT_EQ(g729::main_body::GRID_POINTS, 60);
  EXPECT_EQ(g729::GRID_POINTS, 50);
  EXPECT_EQ(g729::freq_prev_reset[9], 23396);
  EXPECT_EQ(g7221::DCT_LENGTH, 320);
}

}  // namespace
