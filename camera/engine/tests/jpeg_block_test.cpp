// Block decoding, dequantisation, the inverse DCT and the Huffman lookups of the JPEG decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "jpeg/jpeg_block.h"
#include "tables/jpeg_tables.h"

namespace {

using namespace vorn::engine;
namespace T = vorn::engine::tables::jpeg;

// Writes bit fields MSB first with the 0x00 stuffing after 0xFF; pads with one-bits.
struct BitPacker {
  // Finished bytes go here; acc collects the bits of the next one and n counts them, staying at 0
  // to 7 between calls because put() flushes at eight.
  std::vector<uint8_t> bytes;
  uint32_t acc = 0, n = 0;
  // Takes the low `bits` bits of value, highest first, and ignores those above. With bits = 0 it
  // writes nothing, which is what category 0 and the end-of-block symbol need for their empty
  // extra field.
  void put(uint32_t value, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
      acc = (acc << 1) | ((value >> i) & 1);
      if (++n == 8) flush();
    }
  }
  // Must run only on a full byte, since it stores acc as it stands. The zero after 0xFF matches
  // the stuffed bitstream kind that Fixture opens its reader with.
  void flush() {
    bytes.push_back(uint8_t(acc));
    if (acc == 0xFF) bytes.push_back(0);
    acc = n = 0;
  }
  // put() resets n through flush() at the eighth bit, so the loop ends at the byte boundary and
  // adds nothing when already there. The eight zero bytes give the reader data beyond the last
  // code.
  std::vector<uint8_t> done() {
    while (n) put(1, 1);
    for (int i = 0; i < 8; ++i) bytes.push_back(0);
    return bytes;
  }
};

// A symbol absent from the table throws, so a mistake in a test's input cannot end up as a wrong
// code in the stream.
const T::CodeSymbol& codeOf(const T::CodeSymbol* table, size_t count, int symbol) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].symbol == symbol) return table[i];
  throw std::runtime_error("no such symbol");
}

// Standard luminance tables and a reader over a packed block stream.
struct Fixture {
  // component() hands out pointers to the lookups inside these tables, so a component must not
  // outlive its Fixture.
  HuffTable dc{}, ac{};
  BitReader* reader = nullptr;
  std::vector<uint8_t> data;
  BitPacker bits;
  Fixture() {
    EXPECT_EQ(Jpeg_BuildHuffman(dc, HUFF_DC, T::bits_dc_luminance, T::huffval_dc_luminance), 0);
    EXPECT_EQ(Jpeg_BuildHuffman(ac, HUFF_AC, T::bits_ac_luminance, T::huffval_ac_luminance), 0);
    BitReaderDesc d{};
    d.version = 4;
    d.kind = BITSTREAM_LINEAR_STUFFED;
    EXPECT_EQ(BitReader_Open(&reader, &d), 0);
  }
  ~Fixture() { BitReader_Close(&reader); }
  // Writes the category's Huffman code, then that many extra bits. Extra bits with a leading 1 are
  // the value itself; with a leading 0 the value is extra - (2^category - 1). Category 2 with 0b01
  // thus means 1 - 3 = -2.
  void dcValue(int category, uint32_t extra) {
    const auto& c = codeOf(T::codes_dc_luminance, 12, category);
    bits.put(c.code, c.length);
    bits.put(extra, uint32_t(category));
  }
  // The symbol holds the zero run in its high four bits and the size in its low four: run 1, size
  // 10 gives 0x1A. Run 0, size 0 is end of block, and run 15, size 0 stands for sixteen zeros.
  void acValue(int run, int size, uint32_t extra) {
    const auto& c = codeOf(T::codes_ac_luminance, 162, (run << 4) | size);
    bits.put(c.code, c.length);
    bits.put(extra, uint32_t(size));
  }
  void eob() { acValue(0, 0, 0); }
  // The running DC predictor lives in the returned struct, not in the Fixture, so consecutive
  // blocks must be decoded with the same struct.
  JpegScanComponent component(int16_t predictor = 0) { return {predictor, &dc.lookup, &ac.lookup}; }
  // Call it once, after the last value is packed: done() closes the stream, and later puts would
  // not reach data. The ASSERTs leave only this function, so the calling test runs on after a
  // failure here.
  void start() {
    data = bits.done();
    ASSERT_EQ(BitReader_Attach(reader, data.data(), uint32_t(data.size())), 0);
    ASSERT_EQ(BitReader_Load(reader), 0);
  }
};

TEST(JpegDecodeBlock, DcOnlyBlocksAndThePredictor) {
  Fixture f;
  f.dcValue(3, 0b101);  // +5
  f.eob();
  f.dcValue(0, 0);      // category 0 adds nothing
  f.eob();
  f.dcValue(2, 0b01);   // -2
  f.eob();
  f.start();
  JpegScanComponent c = f.component(10);
  int16_t block[64];
  for (int16_t expected : {15, 15, 13}) {
    // The 99s make sure that the decoder itself clears the coefficients that the stream does not
    // code.
    std::fill(block, block + 64, int16_t(99));
    ASSERT_EQ(Jpeg_DecodeBlock(f.reader, c, block), 0);
    EXPECT_EQ(block[0], expected);
    EXPECT_EQ(c.dcPredictor, expected);
    for (int i = 1; i < 64; ++i) ASSERT_EQ(block[i], 0);
  }
}

TEST(JpegDecodeBlock, AcValuesRunsAndZigZagPlacement) {
  Fixture f;
  f.dcValue(0, 0);
  f.acValue(0, 3, 0b010);   // k = 1: -5
  f.acValue(2, 1, 1);       // k = 4: +1
  f.acValue(15, 0, 0);      // ZRL: k = 5..20 zero
  // The positions follow from the runs: after k = 4 the next index is 5, sixteen zeros move it to
  // 21, and the run of 1 skips 21 to land on 22.
  f.acValue(1, 10, 0x3FF);  // k = 22: +1023
  f.eob();
  f.start();
  JpegScanComponent c = f.component();
  int16_t block[64];
  ASSERT_EQ(Jpeg_DecodeBlock(f.reader, c, block), 0);
  std::vector<int16_t> expected(64, 0);
  expected[T::zigzag[1]] = -5;
  expected[T::zigzag[4]] = 1;
  expected[T::zigzag[22]] = 1023;
  EXPECT_EQ(std::vector<int16_t>(block, block + 64), expected);
}

TEST(JpegDecodeBlock, SixtyThreeCoefficientsEndWithoutEob) {
  Fixture f;
  f.dcValue(1, 1);
  // Odd k gets extra bit 1 and so +1, even k gets 0 and so -1. These fill k = 1 to 63, so no
  // end-of-block code is written; a decoder that looked for one would eat into the next block's DC
  // code.
  for (int k = 1; k < 64; ++k) f.acValue(0, 1, k & 1);
  f.dcValue(1, 0);  // the next block follows at once
  f.eob();
  f.start();
  JpegScanComponent c = f.component();
  int16_t block[64];
  ASSERT_EQ(Jpeg_DecodeBlock(f.reader, c, block), 0);
  for (int k = 1; k < 64; ++k) ASSERT_EQ(block[T::zigzag[k]], (k & 1) ? 1 : -1);
  ASSERT_EQ(Jpeg_DecodeBlock(f.reader, c, block), 0);
  EXPECT_EQ(block[0], 0);  // 1 + (-1)
}

TEST(JpegDecodeBlock, InvalidInputFails) {
  {
    SCOPED_TRACE("run past coefficient 63");
    Fixture f;
    f.dcValue(0, 0);
    for (int i = 0; i < 4; ++i) f.acValue(15, 1, 1);  // k = 16, 32, 48, then 64
    f.start();
    JpegScanComponent c = f.component();
    int16_t block[64];
    EXPECT_EQ(Jpeg_DecodeBlock(f.reader, c, block), -1);
  }
  {
    SCOPED_TRACE("DC code of eleven leading one-bits");
    Fixture f;
    // Written as raw bits because dcValue() can only produce codes that the table contains.
    f.bits.put(0xFFE0, 16);
    f.start();
    JpegScanComponent c = f.component();
    int16_t block[64];
    EXPECT_EQ(Jpeg_DecodeBlock(f.reader, c, block), -1);
  }
  {
    SCOPED_TRACE("AC code of sixteen one-bits");
    Fixture f;
    f.dcValue(0, 0);
    f.bits.put(0xFFFF, 16);
    f.start();
    JpegScanComponent c = f.component();
    int16_t block[64];
    EXPECT_EQ(Jpeg_DecodeBlock(f.reader, c, block), -1);
  }
  {
    SCOPED_TRACE("input runs out");
    Fixture f;
    // Attached directly instead of through start(), so none of the padding bytes from done()
    // follow.
    std::vector<uint8_t> data = {0x00};  // category 0 then nothing
    ASSERT_EQ(BitReader_Attach(f.reader, data.data(), 1), 0);
    ASSERT_EQ(BitReader_Load(f.reader), 0);
    JpegScanComponent c = f.component();
    int16_t block[64];
    int32_t rc = 0;
    // Which call notices the end of the data is left open; the test asks only that one of the
    // first four fails.
    for (int i = 0; i < 4 && rc == 0; ++i) rc = Jpeg_DecodeBlock(f.reader, c, block);
    EXPECT_EQ(rc, -1);
  }
}

TEST(JpegHuffman, LookupResolvesEveryCodeOfTheStandardTables) {
  struct Table {
    HuffClass cls;
    const uint8_t* counts;
    const uint8_t* symbols;
    const T::CodeSymbol* codes;
    size_t n;
  };
  const Table tables[] = {{HUFF_DC, T::bits_dc_luminance, T::huffval_dc_luminance, T::codes_dc_luminance, 12},
                          {HUFF_DC, T::bits_dc_chrominance, T::huffval_dc_chrominance, T::codes_dc_chrominance, 12},
                          {HUFF_AC, T::bits_ac_luminance, T::huffval_ac_luminance, T::codes_ac_luminance, 162},
                          {HUFF_AC, T::bits_ac_chrominance, T::huffval_ac_chrominance, T::codes_ac_chrominance, 162}};
  std::mt19937 rng(3);
  for (const auto& t : tables) {
    // One table object is refilled for all four, so entries left over from the previous build
    // would show up as wrong lengths or symbols here.
    static HuffTable h;
    ASSERT_EQ(Jpeg_BuildHuffman(h, t.cls, t.counts, t.symbols), 0);
    for (size_t i = 0; i < t.n; ++i) {
      // The code followed by random bits: the lookup gives its symbol and length.
      const uint32_t bits16 = ((t.codes[i].code << (16 - t.codes[i].length)) | (rng() & ((1u << (16 - t.codes[i].length)) - 1))) & 0xFFFF;
      // Counts the leading one-bits of the 16-bit window. The shift leaves the low half zero, so
      // its complement is never 0 and the builtin stays defined even for 0xFFFF.
      const uint32_t ones = uint32_t(__builtin_clz(~(bits16 << 16)));
      // The first level is indexed by that count plus one. Its entry holds in the high half the
      // number n of window bits to use, in the low half the start of a sub-table. c covers the
      // ones and the zero ending them, already known at this point: a window starting 1010 has
      // ones = 1 and c = 2.
      const uint32_t e = h.lookup.first[ones + 1], n = e >> 16, c = ones + 1;
      // The n - c bits after that prefix select the entry within the sub-table; it holds the
      // symbol in its high half and the code length in its low half.
      const uint32_t s = h.lookup.second[(e & 0xFFFF) + ((bits16 >> (16 - n)) & ((1u << (n - c)) - 1))];
      ASSERT_EQ(s & 0xFFFF, t.codes[i].length);
      ASSERT_EQ(int(s >> 16), t.codes[i].symbol);
    }
    EXPECT_EQ(h.firstCode[2], 0);
  }
}

TEST(JpegHuffman, TablesThatOverFillTheCodeSpaceAreRefused) {
  static HuffTable h;
  const uint8_t symbols[256] = {};
  struct Case {
    const char* name;
    HuffClass cls;
    std::vector<uint8_t> counts;
    int32_t result;
  };
  // Counts are listed from length 1 upwards. One code of length 1 and two of length 2 would be 0,
  // 10 and 11, and a code of all ones is not allowed. Seventeen 6-bit and 163 9-bit codes would
  // fit their 64 and 512 places, so those two are refused for their number of symbols.
  const Case cases[] = {
      {"three codes of length 1", HUFF_AC, {3}, -1},
      {"two codes of length 1 (all ones reserved)", HUFF_AC, {2}, -1},
      {"one of length 1, two of length 2", HUFF_AC, {1, 2}, -1},
      {"no codes", HUFF_AC, {}, 0},
      {"seventeen DC symbols", HUFF_DC, {0, 0, 0, 0, 0, 17}, -1},
      {"163 AC symbols", HUFF_AC, {0, 0, 0, 0, 0, 0, 0, 0, 163}, -1},
      {"one code of length 16", HUFF_DC, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
      // Codes 0...01...10 of every length, then 0111...1 and 1000...0: two deep sub-tables
      // need more than 32768 lookup entries.
      {"lookup beyond its size", HUFF_AC, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3}, -1},
      {"one code of length 1", HUFF_DC, {1}, 0},
  };
  for (const auto& c : cases) {
    uint8_t counts[16] = {};
    std::copy(c.counts.begin(), c.counts.end(), counts);
    EXPECT_EQ(Jpeg_BuildHuffman(h, c.cls, counts, symbols), c.result) << c.name;
    // h carries over from case to case, so a refusal must also clear the flag: "no codes" leaves
    // it set just before the seventeen DC symbols are refused.
    EXPECT_EQ(h.defined, c.result == 0) << c.name;
  }
}

TEST(JpegDequantize, ProductsKeepTheirLow16Bits) {
  int16_t block[64];
  uint8_t quant[64];
  for (int i = 0; i < 64; ++i) {
    block[i] = int16_t(i * 37 - 1000);
    quant[i] = uint8_t(i * 4 + 1);
  }
  block[5] = 1000;
  quant[5] = 100;  // 100000 -> -31072
  int16_t expected[64];
  // Worked out before the call because Jpeg_Dequantize overwrites block. The product is formed in
  // 32 bits and cut to 16: 100000 - 2 * 65536 = -31072.
  for (int i = 0; i < 64; ++i) expected[i] = int16_t(uint16_t(int32_t(block[i]) * quant[i]));
  Jpeg_Dequantize(block, quant);
  EXPECT_EQ(block[5], -31072);
  EXPECT_TRUE(std::equal(block, block + 64, expected));
}

// The exact 2-D inverse DCT of T.81 A.3.3, rounded and clamped.
uint8_t referenceIdct(const int16_t* f, int x, int y) {
  double sum = 0;
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
      sum += cu * cv * f[v * 8 + u] * std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
    }
  // No 128 is added here: a lone DC contributes an eighth of its value, so the tests put the level
  // shift into the coefficient, 1024 giving 128.
  return uint8_t(std::clamp(std::lround(sum / 4), 0L, 255L));
}

TEST(JpegIdct, WithinOneOfTheExactTransformAndClippedToItsColumns) {
  std::mt19937 rng(11);
  int32_t work[64];
  int worst = 0;
  for (int trial = 0; trial < 300; ++trial) {
    int16_t block[64] = {};
    const int spread = trial % 3 == 0 ? 300 : 40;
    std::uniform_int_distribution<int> coef(-spread, spread);
    block[0] = int16_t(1024 + coef(rng) * 3);
    for (int i = 1; i < 64; ++i)
      if (rng() % 4 == 0) block[i] = int16_t(coef(rng));
    const uint32_t columns = 1 + trial % 8;
    uint8_t out[10 * 8];
    std::fill(out, out + sizeof out, 0xEE);
    Jpeg_IdctBlock(block, work, out, 10, columns);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) {
        if (uint32_t(x) >= columns) {
          ASSERT_EQ(out[y * 10 + x], 0xEE);
          continue;
        }
        // The reference reads block after the transform has run, so this also relies on
        // Jpeg_IdctBlock leaving its input unchanged.
        worst = std::max(worst, std::abs(out[y * 10 + x] - referenceIdct(block, x, y)));
      }
  }
  EXPECT_LE(worst, 1);
}

TEST(JpegIdct, SaturatesAndStoresAllRowsOfThreeColumns) {
  int16_t block[64] = {};
  int32_t work[64];
  uint8_t out[8 * 8];
  // (1024 + 1600) / 8 = 328, above 255; the second block's -1600 / 8 = -200 lies below 0.
  block[0] = 1024 + 8 * 200;  // far above 255
  Jpeg_IdctBlock(block, work, out, 8, 8);
  EXPECT_EQ(out[0], 255);
  block[0] = -8 * 200;
  Jpeg_IdctBlock(block, work, out, 8, 8);
  EXPECT_EQ(out[63], 0);
  block[0] = 1024;
  std::fill(out, out + 64, 0xEE);
  Jpeg_IdctBlock(block, work, out, 8, 3);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out[y * 8 + x], x < 3 ? 128 : 0xEE);
}

// The transform's integer steps in 64-bit arithmetic, one output sample at a time: the result
// every code path of Jpeg_IdctBlock must give bit for bit.
uint8_t integerIdct(const int16_t block[64], int x, int y) {
  // Straight from the butterfly: even part with C4, C2, C6; odd part with C1, C3, C5, C7.
  auto idct8 = [](const int64_t in[8], int64_t out[8]) {
    // Cosines of k * pi / 16 scaled by 32768, C4 being 23170.
    const int64_t C1 = 32138, C2 = 30274, C3 = 27246, C4 = 23170, C5 = 18205, C6 = 12540, C7 = 6393;
    const int64_t e0 = C4 * (in[0] + in[4]), e1 = C4 * (in[0] - in[4]);
    const int64_t e2 = C2 * in[2] + C6 * in[6], e3 = C6 * in[2] - C2 * in[6];
    const int64_t a0 = e0 + e2, a3 = e0 - e2, a1 = e1 + e3, a2 = e1 - e3;
    const int64_t o0 = C1 * in[1] + C3 * in[3] + C5 * in[5] + C7 * in[7];
    const int64_t o1 = C3 * in[1] - C7 * in[3] - C1 * in[5] - C5 * in[7];
    const int64_t o2 = C5 * in[1] - C1 * in[3] + C7 * in[5] + C3 * in[7];
    const int64_t o3 = C7 * in[1] - C5 * in[3] + C3 * in[5] - C1 * in[7];
    out[0] = a0 + o0, out[7] = a0 - o0, out[1] = a1 + o1, out[6] = a1 - o1;
    out[2] = a2 + o2, out[5] = a2 - o2, out[3] = a3 + o3, out[4] = a3 - o3;
  };
  int64_t row[8], in[8], out[8];
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) in[v] = block[v * 8 + u];
    idct8(in, out);
    // The first pass runs down each column and keeps just output row y, rounded by half of 4096.
    // Even full-range coefficients stay below 1.4 million here, so the cast loses nothing, but the
    // second pass then needs more than 32 bits.
    row[u] = static_cast<int32_t>((out[y] + 2048) >> 12);
  }
  idct8(row, out);
  return static_cast<uint8_t>(std::clamp<int64_t>((out[x] + (1 << 19)) >> 20, 0, 255));
}

TEST(JpegIdct, EqualsItsIntegerStepsUpToAndPastTheLargestCoefficients) {
  std::mt19937 rng(23);
  int32_t work[64];
  for (int trial = 0; trial < 2000; ++trial) {
    int16_t block[64] = {};
    const int spread = trial % 4 == 0 ? 12000 : (trial % 4 == 1 ? 12001 : (trial % 4 == 2 ? 32767 : 2047));
    std::uniform_int_distribution<int> coef(-spread, spread);
    for (int i = 0; i < 64; ++i)
      if (trial % 8 < 2 || rng() % 3 == 0) block[i] = int16_t(coef(rng));
    // Every fiftieth trial sets all 64 coefficients to plus or minus the spread. These trials are
    // even, so the spread is 12000 or 32767.
    if (trial % 50 == 0)
      for (int i = 0; i < 64; ++i) block[i] = int16_t((rng() & 1) ? spread : -spread);
    uint8_t out[8 * 8];
    Jpeg_IdctBlock(block, work, out, 8, 8);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(out[y * 8 + x], integerIdct(block, x, y)) << trial << " " << x << "," << y;
  }
}

}  // namespace

namespace {

// The shortcuts (lone DC, one second pass when the work values are small) against the plain
// transform on random sparse blocks, DC values spanning the work-value limit on both sides.
TEST(JpegIdct, FastPathsEqualThePlainTransformOnSparseBlocks) {
  std::mt19937 rng(71);
  int32_t work[64];
  for (int trial = 0; trial < 20000; ++trial) {
    int16_t block[64] = {};
    std::uniform_int_distribution<int> dc(-4200, 4200);
    block[0] = int16_t(dc(rng));
    const int count = trial % 5 == 0 ? 0 : int(rng() % 12);
    const int spread = trial % 3 == 0 ? 2000 : 60;
    // Even trials keep to the first 15 zigzag positions after the DC, odd ones use all 63. A
    // position drawn twice keeps its last value.
    std::uniform_int_distribution<int> coef(-spread, spread), where(1, trial % 2 ? 63 : 15);
    for (int i = 0; i < count; ++i) block[T::zigzag[where(rng)]] = int16_t(coef(rng));
    const uint32_t columns = 1 + uint32_t(trial) % 8;
    uint8_t fast[10 * 8], plain[10 * 8];
    std::fill(fast, fast + sizeof fast, 0xEE);
    std::fill(plain, plain + sizeof plain, 0xEE);
    Jpeg_IdctBlock(block, work, fast, 10, columns);
    Jpeg_IdctBlockPlain(block, work, plain, 10, columns);
    // Comparing the whole buffers, both prefilled with 0xEE, also shows that neither call writes
    // beyond its columns.
    ASSERT_TRUE(std::equal(fast, fast + sizeof fast, plain)) << trial;
    // Without the lone-DC test (a fifth of the blocks have only their DC): the same samples.
    std::fill(fast, fast + sizeof fast, 0xEE);
    Jpeg_IdctBlockAc(block, work, fast, 10, columns);
    ASSERT_TRUE(std::equal(fast, fast + sizeof fast, plain)) << trial;
  }
}

// Blocks with coefficients only in the first row or only in the first column (each output row
// alike, or each one value), up to the full 16-bit range: as the plain transform.
TEST(JpegIdct, FirstRowAndFirstColumnBlocksEqualThePlainTransform) {
  std::mt19937 rng(7201);
  int32_t work[64];
  for (int trial = 0; trial < 20000; ++trial) {
    int16_t block[64] = {};
    const int spread = trial % 4 == 0 ? 32767 : (trial % 4 == 1 ? 3000 : 200);
    std::uniform_int_distribution<int> coef(-spread, spread);
    // Even trials fill the first row with a spread of 32767 or 200, odd ones the first column with
    // 3000 or 200.
    const bool row = trial % 2 == 0;
    const int count = 1 + int(rng() % 7);
    block[0] = int16_t(coef(rng));
    for (int i = 0; i < count; ++i) block[(1 + rng() % 7) * (row ? 1 : 8)] = int16_t(coef(rng));
    // Halving trial first lets both kinds of block meet all eight widths; trial % 8 alone would
    // tie the width's parity to the kind.
    const uint32_t columns = 1 + uint32_t(trial / 2) % 8;
    uint8_t fast[10 * 8], plain[10 * 8];
    std::fill(fast, fast + sizeof fast, 0xEE);
    std::fill(plain, plain + sizeof plain, 0xEE);
    Jpeg_IdctBlock(block, work, fast, 10, columns);
    Jpeg_IdctBlockPlain(block, work, plain, 10, columns);
    ASSERT_TRUE(std::equal(fast, fast + sizeof fast, plain)) << trial;
  }
}

}  // namespace

namespace {

// A random stream of blocks (some with 0xFF bytes to stuff, some with bad codes at the end)
// decoded block by block by Jpeg_DecodeBlock + Jpeg_Dequantize and by the bulk reader with the
// quantisers: the same blocks, predictors, results, AC flags and final reader position.
TEST(JpegBlockReader, EqualsBlockByBlockDecodingAndDequantisationOnRandomStreams) {
  std::mt19937 rng(7272);
  for (int trial = 0; trial < 60; ++trial) {
    Fixture plain, bulk;
    const int blocks = 40;
    const std::mt19937 stream{uint32_t(trial)};
    // The generator is passed by value, so both fixtures start from the same state and pack
    // identical streams.
    auto emit = [&](Fixture& f, std::mt19937 g) {
      for (int b = 0; b < blocks; ++b) {
        const int cat = int(g() % 12);
        f.dcValue(cat, cat ? uint32_t(g()) & ((1u << cat) - 1) : 0);
        int k = 1;
        const int coded = b % 4 == 0 ? 0 : int(g() % 20);
        for (int i = 0; i < coded && k < 63; ++i) {
          const int run = int(g() % (trial % 2 ? 3 : 15)), size = 1 + int(g() % 10);
          if (k + run > 63) break;
          f.acValue(run, size, uint32_t(g()) & ((1u << size) - 1));
          k += run + 1;
        }
        // k is the next free position. It reaches 64 when a coefficient landed on 63, and such a
        // block has no end-of-block code.
        if (k <= 63) f.eob();
      }
      if (trial % 3 == 0) f.bits.put(0xFFFF, 16);  // no valid code after the last block
    };
    emit(plain, stream);
    emit(bulk, stream);
    plain.start();
    bulk.start();
    uint8_t quant[64];
    for (auto& q : quant) q = uint8_t(1 + rng() % 255);
    JpegScanComponent pc = plain.component(int16_t(trial)), bc = bulk.component(int16_t(trial));
    JpegBlockReader reader(bulk.reader);
    // One call more than there are blocks: it meets the invalid code in every third trial and the
    // padding in the others, and both decoders must return the same result.
    for (int b = 0; b < blocks + 1; ++b) {
      int16_t expected[64], got[64];
      const int32_t rcPlain = Jpeg_DecodeBlock(plain.reader, pc, expected);
      if (rcPlain == 0) Jpeg_Dequantize(expected, quant);
      // Starts as true, so a false seen below was set by the reader. The check is one-sided: false
      // requires 63 zero coefficients, while true is accepted without a look at them.
      bool ac = true;
      const int32_t rcBulk = reader.decode(bc, got, quant, &ac);
      ASSERT_EQ(rcPlain, rcBulk) << trial << " " << b;
      if (rcPlain != 0) break;
      ASSERT_TRUE(std::equal(expected, expected + 64, got)) << trial << " " << b;
      ASSERT_EQ(pc.dcPredictor, bc.dcPredictor);
      if (!ac) {
        ASSERT_TRUE(std::all_of(got + 1, got + 64, [](int16_t v) { return v == 0; }));
      }
    }
    // Must come before the comparisons below, which ask bulk.reader itself for its position and
    // next bits, also after a failed block.
    reader.sync();
    EXPECT_EQ(BitReader_GetConsumed(plain.reader), BitReader_GetConsumed(bulk.reader)) << trial;
    EXPECT_EQ(BitReader_Show(plain.reader), BitReader_Show(bulk.reader)) << trial;
  }
}

}  // namespace
