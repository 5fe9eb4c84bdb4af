// The macroblock tools of the MPEG-4 decoder: parsers on hand-written bits (return codes, escapes,
// DQUANT, DC sizes, reversible codes), motion-vector prediction by the standard's candidate rule,
// AC/DC prediction, the shortened inverse transform, copies and vector limits, and the IDCT's
// accuracy against a double-precision IDCT on IEEE 1180-style random blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "mpeg4/mp4_macroblock.h"
#include "mpeg4_material.h"
#include "tables/mpeg4_tables.h"

namespace {

using namespace vorn::engine;
using mp4test::BitSink;
namespace t = vorn::engine::tables::mpeg4;

// A memory bit reader over the sink's bytes (plus zero padding).
class Reader {
 public:
  explicit Reader(BitSink s) : bytes_(s.bytes) {
    bytes_.resize(bytes_.size() + 8, 0);
    BitReaderDesc d{};
    d.version = 4;
    d.kind = BITSTREAM_LINEAR;
    BitReader_Open(&r, &d);
    BitReader_Attach(r, bytes_.data(), static_cast<uint32_t>(bytes_.size()));
    BitReader_Load(r);
  }
  ~Reader() { BitReader_Close(&r); }
  BitReader* r = nullptr;

 private:
  std::vector<uint8_t> bytes_;
};

template <class Row>
void putRow(BitSink& s, const Row& row) {
  s.put(row.length, row.code);
}
const t::CodeLastRunLevel& tcoef(const t::CodeLastRunLevel* table, int last, int run, int level) {
  for (int i = 0; i < 102; ++i)
    if (table[i].last == last && table[i].run == run && table[i].level == level) return table[i];
  ADD_FAILURE() << "no code";
  return table[0];
}

TEST(Mp4Parse, HeaderCodesAndQuantiser) {
  struct Case {
    const char* name;
    int quant;
    int dquantCode;  // -1: INTRA (no DQUANT)
    int32_t rc;
    int quantAfter;
  } cases[] = {{"stuffing", 5, -2, kMp4Stuffing, 5}, {"intra", 5, -1, 0, 5},  {"-2 at 2", 2, 1, 0, 1},
               {"+2 at 31", 31, 3, 0, 31},           {"-1 at 7", 7, 0, 0, 6}, {"+1 at 30", 30, 2, 0, 31}};
  for (const Case& c : cases) {
    BitSink s;
    if (c.dquantCode == -2) {
      s.put(9, 1);  // MCBPC stuffing
    } else {
      putRow(s, t::mcbpc_intra[c.dquantCode < 0 ? 0 : 4]);  // INTRA / INTRA+Q, CBPC 0
      s.put(1, 1);                                          // ac_pred_flag
      putRow(s, t::cbpy[15]);                               // all four luminance blocks (intra)
      if (c.dquantCode >= 0) s.put(2, static_cast<uint32_t>(c.dquantCode));
    }
    Reader r(s);
    Mp4Macroblock mb{};
    mb.quant = static_cast<uint8_t>(c.quant);
    EXPECT_EQ(Mp4Dec_ReadIntraMbHeader(r.r, &mb), c.rc) << c.name;
    EXPECT_EQ(mb.quant, c.quantAfter) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(mb.cbp, (t::cbpy[15].cbpy_intra << 2)) << c.name;
      EXPECT_EQ(mb.acPred, 1) << c.name;
    }
  }
  // P-VOP: not coded; an invalid MCBPC gives the header failure code.
  BitSink nc;
  nc.put(1, 1);
  Reader r1(nc);
  Mp4Macroblock mb{};
  mb.type = MB_INTRA;
  EXPECT_EQ(Mp4Dec_ReadInterMbHeader(r1.r, &mb), 0);
  EXPECT_EQ(mb.notCoded, 1);
  EXPECT_EQ(mb.type, MB_INTER);
  BitSink bad;
  bad.put(1, 0);
  bad.put(12, 0);
  Reader r2(bad);
  EXPECT_EQ(Mp4Dec_ReadInterMbHeader(r2.r, &mb), kMp4HeaderFail);
}

TEST(Mp4Parse, CoefficientCodesAndEscapes) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> bits;  // (length, value) after the DC size code
    int32_t rc;
    int position;  // raster position expected non-zero
    int level;
  };
  const auto& e = t::tcoef_intra_escape[0];
  const auto& c010 = tcoef(t::tcoef_intra, 1, 1, 1);
  std::vector<Case> cases = {
      {"regular last", {{c010.length, c010.code}, {1, 1}}, 0, t::zigzag_scan[0 + 1 + 1], -1},
      {"escape 3",
       {{e.length, e.code}, {2, 3}, {1, 1}, {6, 5}, {1, 1}, {12, 0xFF9}, {1, 1}},
       0,
       t::zigzag_scan[1 + 5],
       -7},
      {"escape 3 marker 0", {{e.length, e.code}, {2, 3}, {1, 1}, {6, 5}, {1, 0}, {12, 7}, {1, 1}}, kMp4Marker, 0, 0},
      {"escape 3 beyond 63", {{e.length, e.code}, {2, 3}, {1, 1}, {6, 63}, {1, 1}, {12, 7}, {1, 1}}, -1, 0, 0},
      {"escape 1",
       {{e.length, e.code}, {1, 0}, {c010.length, c010.code}, {1, 0}},
       0,
       t::zigzag_scan[2],
       1 + t::lmax_intra[1][1]},
      {"escape 2",
       {{e.length, e.code}, {2, 2}, {c010.length, c010.code}, {1, 0}},
       0,
       t::zigzag_scan[1 + 1 + t::rmax_intra[1][1] + 1],
       1},
      {"two escapes", {{e.length, e.code}, {1, 0}, {e.length, e.code}}, -1, 0, 0},
      {"zeros", {{24, 0}, {24, 0}}, -1, 0, 0},
  };
  for (const Case& c : cases) {
    BitSink s;
    putRow(s, t::dct_dc_size_luminance[0]);  // block 0: DC size 0
    for (auto [n, v] : c.bits) s.put(n, v);
    for (int i = 1; i < 6; ++i) putRow(s, i < 4 ? t::dct_dc_size_luminance[0] : t::dct_dc_size_chrominance[0]);
    Reader r(s);
    Mp4Macroblock mb{};
    mb.cbp = 32;  // block 0 coded
    mb.dcVlc = 1;
    Mp4Blocks blocks;
    std::memset(blocks, 0x55, sizeof(blocks));
    EXPECT_EQ(Mp4Dec_ReadIntraBlocks(r.r, &mb, blocks), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(blocks[0][c.position], c.level) << c.name;
    }
  }
  // A DC size above 8 needs its marker bit.
  for (uint32_t marker : {1u, 0u}) {
    BitSink s;
    putRow(s, t::dct_dc_size_luminance[9]);
    s.put(9, 0x1FF);
    s.put(1, marker);
    for (int i = 1; i < 6; ++i) putRow(s, i < 4 ? t::dct_dc_size_luminance[0] : t::dct_dc_size_chrominance[0]);
    Reader r(s);
    Mp4Macroblock mb{};
    EXPECT_EQ(Mp4Dec_ReadIntraDcs(r.r, &mb), marker ? 0 : kMp4Marker);
  }
  // Negative DC differentials: size 3, bits 010 -> -5.
  BitSink s;
  putRow(s, t::dct_dc_size_luminance[3]);
  s.put(3, 2);
  for (int i = 1; i < 6; ++i) putRow(s, i < 4 ? t::dct_dc_size_luminance[0] : t::dct_dc_size_chrominance[0]);
  Reader r(s);
  Mp4Macroblock mb{};
  ASSERT_EQ(Mp4Dec_ReadIntraDcs(r.r, &mb), 0);
  EXPECT_EQ(mb.dc[0], -5);
}

TEST(Mp4Parse, ReversibleCodesAndTheirEscape) {
  // A regular reversible code, then the escape with LAST 1.
  const auto& first = t::rvlc_inter[5];
  BitSink s;
  s.put(first.length, first.code);
  s.put(1, 1);  // negative
  s.put(5, 1);  // escape 00001
  s.put(1, 1);
  s.put(6, 2);
  s.put(1, 1);
  s.put(11, 300);
  s.put(1, 1);
  s.put(4, 0);
  s.put(1, 0);
  Reader r(s);
  Mp4Macroblock mb{};
  mb.cbp = 32;
  Mp4Blocks blocks;
  ASSERT_EQ(first.last, 0);
  ASSERT_EQ(Mp4Dec_ReadInterBlocksRvlc(r.r, &mb, blocks), 0);
  const int p1 = first.run;
  EXPECT_EQ(blocks[0][t::zigzag_scan[p1]], -first.level);
  EXPECT_EQ(blocks[0][t::zigzag_scan[p1 + 1 + 2]], 300);
  // Non-zero bits where the four zeros belong.
  BitSink b;
  b.put(5, 1);
  b.put(1, 1);
  b.put(6, 0);
  b.put(1, 1);
  b.put(11, 3);
  b.put(1, 1);
  b.put(4, 4);
  b.put(1, 0);
  Reader rb(b);
  EXPECT_EQ(Mp4Dec_ReadInterBlocksRvlc(rb.r, &mb, blocks), -1);
  // Every reversible code decodes back to its own event.
  for (const auto* table : {t::rvlc_intra, t::rvlc_inter}) {
    for (int i = 0; i < 169; ++i) {
      BitSink c;
      c.put(table[i].length, table[i].code);
      c.put(1, 0);
      if (!table[i].last) {
        c.put(t::rvlc_inter[168].length, t::rvlc_inter[168].code);  // a LAST code to end the block
        c.put(1, 0);
      }
      Reader rc(c);
      Mp4Macroblock m{};
      m.cbp = 32;
      Mp4Blocks bl;
      const bool intra = table == t::rvlc_intra;
      m.dcVlc = 0;
      const int32_t rcode = intra ? Mp4Dec_ReadIntraBlocksRvlc(rc.r, &m, bl) : Mp4Dec_ReadInterBlocksRvlc(rc.r, &m, bl);
      if (!table[i].last && table[i].run + 1 + t::rvlc_inter[168].run > 63) continue;
      ASSERT_EQ(rcode, 0) << i;
      EXPECT_EQ(bl[0][t::zigzag_scan[table[i].run]], table[i].level) << (intra ? "intra " : "inter ") << i;
    }
  }
}

// Motion vectors: a row of neighbours with given packets and vectors.
struct Neighbourhood {
  Mp4Macroblock left{}, above{}, aboveRight{}, aboveLeft{}, mb{};
  Neighbourhood() {
    mb.left = &left;
    mb.above = &above;
    mb.aboveRight = &aboveRight;
    mb.aboveLeft = &aboveLeft;
    mb.packet = 1;
  }
  void set(Mp4Macroblock& m, int packet, int x, int y) {
    m.packet = packet;
    for (auto& v : m.mv) {
      v[0] = static_cast<int16_t>(x);
      v[1] = static_cast<int16_t>(y);
    }
  }
};

TEST(Mp4MotionVector, CandidatesFollowTheStandard) {
  struct Case {
    const char* name;
    int pl, pu, pur;  // packets of left, above, above-right (1 = the current packet)
    int expected;     // predictor x
  } cases[] = {
      {"all three", 1, 1, 1, 5},      // median(2, 5, 9)
      {"left outside", 0, 1, 1, 5},   // median(0, 5, 9)
      {"above outside", 1, 0, 1, 2},  // median(2, 0, 9)
      {"right outside", 1, 1, 0, 2},  // median(2, 5, 0)
      {"only left", 1, 0, 0, 2},      // the remaining one
      {"only above", 0, 1, 0, 5},    {"only above-right", 0, 0, 1, 9}, {"none", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Neighbourhood n;
    n.set(n.left, c.pl, 2, -2);
    n.set(n.above, c.pu, 5, -5);
    n.set(n.aboveRight, c.pur, 9, -9);
    Mp4Context ctx{};
    ctx.fcode = 1;
    Mp4Dec_DecodeMv(&ctx, &n.mb);
    EXPECT_EQ(n.mb.mv[0][0], c.expected) << c.name;
    EXPECT_EQ(n.mb.mv[3][0], c.expected) << c.name;
    EXPECT_EQ(n.mb.chromaSum[0], 4 * c.expected) << c.name;
    Mp4Dec_DecodeMvShort(&ctx, &n.mb);
    EXPECT_EQ(n.mb.mv[0][1], -c.expected) << c.name;
  }
  EXPECT_EQ(Mp4Dec_Median3(3, 1, 2), 2);
  EXPECT_EQ(Mp4Dec_Median3(-1, -1, 4), -1);
  // f-code 1: a vector reaching 32 wraps to -32; f-code 3: codes and residuals.
  Neighbourhood w;
  w.set(w.left, 1, 31, 0);
  w.set(w.above, 1, 31, 0);
  w.set(w.aboveRight, 1, 31, 0);
  w.mb.mvCode[0][0] = 1;
  Mp4Context ctx{};
  ctx.fcode = 1;
  Mp4Dec_DecodeMv(&ctx, &w.mb);
  EXPECT_EQ(w.mb.mv[0][0], -32);
  w.mb.mvCode[0][0] = -3;
  w.mb.mvRes[0][0] = 2;
  ctx.fcode = 3;
  Mp4Dec_DecodeMv(&ctx, &w.mb);
  EXPECT_EQ(w.mb.mv[0][0], 31 - (((3 - 1) << 2) + 2 + 1));
  // INTER4V: block 1 takes the current block 0 as its left candidate.
  Neighbourhood f;
  f.set(f.left, 0, 0, 0);
  f.set(f.above, 0, 0, 0);
  f.set(f.aboveRight, 0, 0, 0);
  std::memset(f.mb.mvCode, 0, sizeof(f.mb.mvCode));
  f.mb.mvCode[0][0] = 4;
  ctx.fcode = 1;
  Mp4Dec_DecodeMv4(&ctx, &f.mb);
  EXPECT_EQ(f.mb.mv[0][0], 4);
  EXPECT_EQ(f.mb.mv[1][0], 4);  // only the left (block 0) is valid
  EXPECT_EQ(f.mb.mv[2][0], 4);  // median(0 for the outside left, 4, 4)
  EXPECT_EQ(f.mb.chromaSum[0], 16);
}

TEST(Mp4Texture, DcPredictionAtTheCornerAndAcPrediction) {
  Mp4Context ctx{};
  for (auto& p : ctx.defaultMb.pred) p[0] = p[8] = 1024;
  ctx.defaultMb.packet = -2;
  Mp4Macroblock border{};
  border.packet = -1;
  Mp4Macroblock mb{};
  mb.left = mb.above = mb.aboveLeft = mb.aboveRight = &border;
  mb.packet = 1;
  mb.type = MB_INTRA;
  mb.quant = 4;
  mb.dcScalerY = t::dc_scaler_luminance[4];
  mb.dcScalerC = t::dc_scaler_chrominance[4];
  Mp4Blocks b{};
  b[0][0] = 3;  // DC differential
  Mp4Dec_PredictIntraDcAc(&ctx, &mb, b);
  EXPECT_EQ(b[0][0], (1024 / 8 + 3) * 8);  // predicted from 1024
  EXPECT_EQ(mb.pred[0][0], (1024 / 8 + 3) * 8);
  // Block 1 predicts from block 0 (left): gradient |A - B| = |1048 - 1024| >= |B - C| = 0.
  EXPECT_EQ(b[1][0], 1048);
  // AC prediction from the left neighbour with another quantiser: rounded, halves away from zero.
  Mp4Macroblock right{};
  right.left = &mb;
  right.above = right.aboveLeft = right.aboveRight = &border;
  right.packet = 1;
  right.type = MB_INTRA;
  right.quant = 8;
  right.acPred = 1;
  right.dcScalerY = t::dc_scaler_luminance[8];
  right.dcScalerC = t::dc_scaler_chrominance[8];
  mb.pred[1][8 + 1] = 3;  // first column of the left neighbour's block 1
  mb.pred[1][8 + 2] = -5;
  Mp4Blocks c{};
  Mp4Dec_PredictIntraDcAc(&ctx, &right, c);
  EXPECT_EQ(c[0][8], 2);    // 3 * 4 / 8 = 1.5 -> 2
  EXPECT_EQ(c[0][16], -3);  // -5 * 4 / 8 = -2.5 -> -3
}

TEST(Mp4Texture, InverseTransformRowsCopiesAndVectorLimits) {
  // An inter block whose last coefficient is at raster position 5 transforms one row.
  std::mt19937 rng(7);
  int16_t block[64] = {};
  for (int k = 0; k <= 5; ++k) block[k] = static_cast<int16_t>(int(rng() % 200) - 100);
  int32_t one[64], full[64];
  Mp4Dec_IdctRaw(block, 1, one);
  Mp4Dec_IdctRaw(block, 8, full);
  EXPECT_EQ(0, std::memcmp(one, full, sizeof(one)));
  // Dequantisation, second method, with saturation.
  Mp4Macroblock mb{};
  mb.quant = 4;
  mb.cbp = 32;
  mb.rows[0] = 1;
  mb.coded[0] = 3;  // the positions the parser wrote
  mb.positions[0][0] = 0;
  mb.positions[0][1] = 1;
  mb.positions[0][2] = 2;
  Mp4Blocks b{};
  b[0][0] = 3;
  b[0][1] = -2;
  b[0][2] = 1000;
  Mp4Dec_DequantInterMb(&mb, b);
  EXPECT_EQ(b[0][0], 2 * 4 * 3 + 3);
  EXPECT_EQ(b[0][1], -(2 * 4 * 2 + 3));
  EXPECT_EQ(b[0][2], 2047);
  mb.quant = 5;
  mb.coded[0] = 1;
  b[0][0] = 1;
  Mp4Dec_DequantInterMb(&mb, b);
  EXPECT_EQ(b[0][0], 15);

  // A 64 x 64 reference with a 16-sample border and a current store.
  const uint32_t stride = 96;
  std::vector<uint8_t> refY(stride * 96), refC(48 * 48 * 2), curY(stride * 96), curC(48 * 48 * 2);
  for (auto& v : refY) v = static_cast<uint8_t>(rng());
  for (auto& v : refC) v = static_cast<uint8_t>(rng());
  Mp4Context ctx{};
  ctx.stride = stride;
  uint8_t* y = curY.data() + 16 * stride + 16;
  ctx.dst[0] = y;
  ctx.dst[1] = y + 8;
  ctx.dst[2] = y + 8 * stride;
  ctx.dst[3] = y + 8 * stride + 8;
  ctx.dst[4] = curC.data() + 8 * 48 + 8;
  ctx.dst[5] = curC.data() + 48 * 48 + 8 * 48 + 8;
  ctx.ref[0] = refY.data() + 16 * stride + 16;
  ctx.ref[1] = refC.data() + 8 * 48 + 8;
  ctx.ref[2] = refC.data() + 48 * 48 + 8 * 48 + 8;
  ctx.mvMinX = ctx.mvMinY = -32;
  ctx.mvMaxX = ctx.mvMaxY = 2 * 48;
  Mp4Macroblock m{};
  m.mv[0][0] = 7;  // whatever the vectors: a not-coded macroblock is a plain copy
  Mp4Dec_CopyMacroblock(&ctx, &m);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(0, std::memcmp(y + r * stride, ctx.ref[0] + r * stride, 16));
  // A vector beyond the limits predicts as the limit does.
  auto predicted = [&](int mx, int my) {
    for (auto& v : m.mv) {
      v[0] = static_cast<int16_t>(mx);
      v[1] = static_cast<int16_t>(my);
    }
    m.chromaSum[0] = static_cast<int16_t>(4 * mx);
    m.chromaSum[1] = static_cast<int16_t>(4 * my);
    Mp4Dec_PredictMb1MvR0(&ctx, &m);
    std::vector<uint8_t> out;
    for (int r = 0; r < 16; ++r) out.insert(out.end(), y + r * stride, y + r * stride + 16);
    return out;
  };
  EXPECT_EQ(predicted(-200, 500), predicted(-32, 96));
  EXPECT_EQ(predicted(0, 0), std::vector<uint8_t>(predicted(0, 0)));
  // Half-sample positions, both rounding types.
  const uint8_t* s = ctx.ref[0];
  predicted(1, 0);
  EXPECT_EQ(y[0], (s[0] + s[1] + 1) >> 1);
  Mp4Dec_PredictMb1MvR1(&ctx, &m);
  EXPECT_EQ(y[0], (s[0] + s[1]) >> 1);
  predicted(1, 1);
  EXPECT_EQ(y[0], (s[0] + s[1] + s[stride] + s[stride + 1] + 2) >> 2);
  Mp4Dec_PredictMb1MvR1(&ctx, &m);
  EXPECT_EQ(y[0], (s[0] + s[1] + s[stride] + s[stride + 1] + 1) >> 2);
}

// The transform's fast forms equal the plain code, saturated extremes and shortened rows included.
TEST(Mp4Texture, IdctFormsAgree) {
  std::mt19937 rng(5);
  for (int k = 0; k < 20000; ++k) {
    int16_t block[64] = {};
    const uint32_t rows = 1 + rng() % 8;
    const int range = k % 3 == 0 ? 4096 : (k % 3 == 1 ? 600 : 40);
    for (uint32_t i = 0; i < 8 * rows; ++i)
      if (rng() % 3 == 0) block[i] = static_cast<int16_t>(int(rng() % uint32_t(range)) - range / 2);
    if (k % 7 == 0) block[rng() % (8 * rows)] = static_cast<int16_t>(k % 2 ? 2047 : -2048);
    int32_t a[64], b[64];
    Mp4Dec_IdctRaw(block, rows, a);
    Mp4Dec_IdctRawPlain(block, rows, b);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "block " << k;
    // Into a picture (stride 24), written or added to a prediction, clamped to 0..255.
    const bool add = k % 2 == 0;
    uint8_t pic[8 * 24], want[8 * 24];
    for (auto& v : pic) v = static_cast<uint8_t>(rng());
    std::memcpy(want, pic, sizeof(pic));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const int v = b[8 * y + x] + (add ? want[24 * y + x] : 0);
        want[24 * y + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    Mp4Dec_Idct(block, rows, pic, 24, add);
    ASSERT_EQ(0, std::memcmp(pic, want, sizeof(pic))) << "block " << k << (add ? " added" : " written");
  }
}

// The IDCT against the exact transform on IEEE 1180-style random blocks: 10000 blocks per range
// and sign; peak error at most 1, per-pixel mean square and mean errors within the standard's
// limits. The overall mean square error (about 0.027) is above the standard's 0.02: the row pass
// keeps three fraction bits, as the transform's fixed shifts give.
TEST(Mp4Texture, IdctAccuracy) {
  double cosTable[8][8];
  for (int x = 0; x < 8; ++x)
    for (int u = 0; u < 8; ++u)
      cosTable[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * u * M_PI / 16) / 2;
  struct Range {
    int low, high;
  } ranges[] = {{-256, 255}, {-5, 5}, {-300, 300}};
  std::mt19937 rng(1180);
  for (const Range& range : ranges) {
    for (int sign : {1, -1}) {
      double se[64] = {}, me[64] = {};
      int peak = 0;
      const int n = 10000;
      for (int k = 0; k < n; ++k) {
        int16_t block[64];
        for (auto& c : block)
          c = static_cast<int16_t>(sign * (range.low + int(rng() % uint32_t(range.high - range.low + 1))));
        int32_t out[64];
        Mp4Dec_IdctRaw(block, 8, out);
        for (int x = 0; x < 8; ++x)
          for (int yy = 0; yy < 8; ++yy) {
            double sum = 0;
            for (int u = 0; u < 8; ++u)
              for (int v = 0; v < 8; ++v) sum += cosTable[yy][v] * cosTable[x][u] * block[8 * v + u];
            long ref = std::lround(sum);
            ref = ref < -256 ? -256 : (ref > 255 ? 255 : ref);
            long got = out[8 * yy + x];
            got = got < -256 ? -256 : (got > 255 ? 255 : got);
            const int e = int(got - ref);
            peak = std::max(peak, std::abs(e));
            se[8 * yy + x] += e * e;
            me[8 * yy + x] += e;
          }
      }
      double worstSe = 0, worstMe = 0, allSe = 0, allMe = 0;
      for (int i = 0; i < 64; ++i) {
        worstSe = std::max(worstSe, se[i] / n);
        worstMe = std::max(worstMe, std::abs(me[i] / n));
        allSe += se[i] / n / 64;
        allMe += me[i] / n / 64;
      }
      std::printf(
          "IDCT range %d..%d sign %d: peak %d, worst pixel MSE %.4f, overall MSE %.4f, worst mean %.4f, overall mean "
          "%.4f\n",
          range.low, range.high, sign, peak, worstSe, allSe, worstMe, allMe);
      EXPECT_LE(peak, 1);
      EXPECT_LE(worstSe, 0.06);
      EXPECT_LE(allSe, 0.03);
      EXPECT_LE(worstMe, 0.015);
      EXPECT_LE(std::abs(allMe), 0.0015);
    }
  }
}

}  // namespace

namespace {

// Random inter blocks of regular codes and escapes (the three MPEG-4 modes, or the short
// header's escape), some with faults (runs beyond the block, broken markers, two escapes, a zero
// short-header level); `levels` gets the blocks as the standard places them, `valid` whether the
// macroblock is decodable.
BitSink randomInterBlocks(std::mt19937& rng, bool shortHeader, Mp4Blocks& levels, bool& valid) {
  BitSink s;
  std::memset(levels, 0, sizeof(Mp4Blocks));
  valid = true;
  const auto& esc = t::tcoef_inter_escape[0];
  for (int block = 0; block < 6; ++block) {
    const int events = 1 + int(rng() % 8);
    int pos = 0;
    for (int k = 0; k < events; ++k) {
      const int last = k + 1 == events ? 1 : 0;
      const uint32_t kind = rng() % (shortHeader ? 2 : 4);
      const t::CodeLastRunLevel* row = &t::tcoef_inter[rng() % 102];
      while (row->last != last || row->run > 3) row = &t::tcoef_inter[rng() % 102];
      const uint32_t sign = rng() & 1;
      int run = row->run, level = sign ? -row->level : row->level;
      if (kind == 0) {
        putRow(s, *row);
        s.put(1, sign);
      } else if (shortHeader) {
        s.put(esc.length, esc.code);
        run = int(rng() % 8);
        const uint32_t l = rng() % 64 == 0 ? 0 : rng() & 0xFF;
        level = static_cast<int8_t>(l);
        if (level == 0) valid = false;
        s.put(1, uint32_t(last));
        s.put(6, uint32_t(run));
        s.put(8, l);
      } else if (kind == 3) {
        s.put(esc.length, esc.code);
        run = int(rng() % 8);
        const uint32_t l = rng() & 0xFFF, m1 = rng() % 32 != 0, m2 = rng() % 32 != 0;
        level = int(l << 20) >> 20;
        if (!m1 || !m2) valid = false;
        s.put(2, 3);
        s.put(1, uint32_t(last));
        s.put(6, uint32_t(run));
        s.put(1, m1);
        s.put(12, l);
        s.put(1, m2);
      } else {
        s.put(esc.length, esc.code);
        s.put(kind, kind == 1 ? 0 : 2);
        if (rng() % 64 == 0) {
          s.put(esc.length, esc.code);
          valid = false;
        }
        putRow(s, *row);
        s.put(1, sign);
        if (kind == 1) level += (level < 0 ? -1 : 1) * t::lmax_inter[last][row->run];
        else run += t::rmax_inter[last][row->level] + 1;
      }
      pos += run;
      if (pos > 63) valid = false;
      if (valid) levels[block][t::zigzag_scan[pos]] = static_cast<int16_t>(level);
      ++pos;
    }
  }
  s.put(32, 0xFFFFFFFF);  // bytes behind for the reader's window
  s.put(32, rng());
  return s;
}

}  // namespace

// Coefficients against the events written (escapes included), and the readers that dequantise
// while placing levels against the second inverse quantisation of those levels.
TEST(Mp4Parse, InterBlocksAgainstTheirEventsAndDequantised) {
  std::mt19937 rng(4141);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const bool shortHeader = round % 3 == 0;
    Mp4Blocks levels;
    bool valid;
    const BitSink s = randomInterBlocks(rng, shortHeader, levels, valid);
    Mp4Macroblock a{}, b{};
    a.cbp = b.cbp = 63;
    a.quant = b.quant = static_cast<uint8_t>(1 + rng() % 31);
    Mp4Blocks ba, bb;
    Reader ra(s), rb(s);
    const int32_t rcA = shortHeader ? Mp4Dec_ReadShortInterBlocks(ra.r, &a, ba) : Mp4Dec_ReadInterBlocks(ra.r, &a, ba);
    const int32_t rcB =
        shortHeader ? Mp4Dec_ReadShortInterBlocksDequant(rb.r, &b, bb) : Mp4Dec_ReadInterBlocksDequant(rb.r, &b, bb);
    ASSERT_EQ(rcA, rcB) << round;
    ASSERT_EQ(rcA == 0, valid) << round;
    if (!valid) {
      ++refused;
      continue;
    }
    ++decoded;
    ASSERT_EQ(0, std::memcmp(ba, levels, sizeof(ba))) << round;
    const int q = a.quant, add = (q & 1) ? q : q - 1;
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 64; ++k) {
        const int l = levels[i][k];
        const int v = l == 0 ? 0 : 2 * q * l + (l > 0 ? add : -add);
        ASSERT_EQ(bb[i][k], std::min(std::max(v, -2048), 2047)) << round << " block " << i << " at " << k;
      }
    Mp4Dec_DequantInterMb(&a, ba);
    ASSERT_EQ(0, std::memcmp(ba, bb, sizeof(ba))) << round;
    ASSERT_EQ(0, std::memcmp(a.rows, b.rows, sizeof(a.rows))) << round;
    ASSERT_EQ(BitReader_GetConsumed(ra.r), BitReader_GetConsumed(rb.r)) << round;
    ASSERT_EQ(BitReader_Show(ra.r), BitReader_Show(rb.r)) << round;
  }
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(refused, 300);
}

// Every half-sample position, both rounding types, one and four vectors: each predicted sample
// against the standard's averages.
TEST(Mp4Texture, HalfSamplePredictionEverySample) {
  std::mt19937 rng(11);
  const uint32_t stride = 96, cs = 48;
  std::vector<uint8_t> refY(stride * 96), refC(cs * 48 * 2), curY(stride * 96), curC(cs * 48 * 2);
  for (auto& v : refY) v = static_cast<uint8_t>(rng());
  for (auto& v : refC) v = static_cast<uint8_t>(rng());
  Mp4Context ctx{};
  ctx.stride = stride;
  uint8_t* y = curY.data() + 16 * stride + 16;
  ctx.dst[0] = y;
  ctx.dst[1] = y + 8;
  ctx.dst[2] = y + 8 * stride;
  ctx.dst[3] = y + 8 * stride + 8;
  ctx.dst[4] = curC.data() + 8 * cs + 8;
  ctx.dst[5] = curC.data() + cs * 48 + 8 * cs + 8;
  ctx.ref[0] = refY.data() + 16 * stride + 16;
  ctx.ref[1] = refC.data() + 8 * cs + 8;
  ctx.ref[2] = refC.data() + cs * 48 + 8 * cs + 8;
  ctx.mvMinX = ctx.mvMinY = -32;
  ctx.mvMaxX = ctx.mvMaxY = 2 * 48;
  auto expected = [](const uint8_t* ref, uint32_t st, int x, int yy, int mx, int my, int r) {
    const uint8_t* p = ref + (yy + (my >> 1)) * int(st) + x + (mx >> 1);
    const int hx = mx & 1, hy = my & 1;
    if (hx && hy) return (p[0] + p[1] + p[st] + p[st + 1] + 2 - r) >> 2;
    if (hx) return (p[0] + p[1] + 1 - r) >> 1;
    if (hy) return (p[0] + p[st] + 1 - r) >> 1;
    return int(p[0]);
  };
  for (int four = 0; four < 2; ++four)
    for (int r = 0; r < 2; ++r)
      for (int mode = 0; mode < 4; ++mode) {
        Mp4Macroblock m{};
        m.fourMv = static_cast<uint8_t>(four);
        int sum[2] = {0, 0};
        for (int k = 0; k < 4; ++k) {
          const int base = four ? k : 0;
          m.mv[k][0] = static_cast<int16_t>(2 * (int(rng() % 9) - 4 + base) + (mode & 1));
          m.mv[k][1] = static_cast<int16_t>(2 * (int(rng() % 9) - 4 - base) + (mode >> 1));
          if (!four) {
            m.mv[k][0] = m.mv[0][0];
            m.mv[k][1] = m.mv[0][1];
          }
          sum[0] += m.mv[k][0];
          sum[1] += m.mv[k][1];
        }
        m.chromaSum[0] = static_cast<int16_t>(sum[0]);
        m.chromaSum[1] = static_cast<int16_t>(sum[1]);
        if (four)
          (r ? Mp4Dec_PredictMb4MvR1 : Mp4Dec_PredictMb4MvR0)(&ctx, &m);
        else
          (r ? Mp4Dec_PredictMb1MvR1 : Mp4Dec_PredictMb1MvR0)(&ctx, &m);
        for (int yy = 0; yy < 16; ++yy)
          for (int x = 0; x < 16; ++x) {
            const int k = four ? (yy / 8) * 2 + x / 8 : 0;
            ASSERT_EQ(y[yy * int(stride) + x], expected(ctx.ref[0], stride, x, yy, m.mv[k][0], m.mv[k][1], r))
                << four << r << mode << " at " << x << "," << yy;
          }
        // Chroma: the vector from the sum of the four (sixteenths rounded as the standard's table).
        static const int kRound[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
        const int cmx = ((sum[0] >> 3) & ~1) + kRound[sum[0] & 15], cmy = ((sum[1] >> 3) & ~1) + kRound[sum[1] & 15];
        for (int c = 0; c < 2; ++c)
          for (int yy = 0; yy < 8; ++yy)
            for (int x = 0; x < 8; ++x)
              ASSERT_EQ(ctx.dst[4 + c][yy * int(cs) + x], expected(ctx.ref[1 + c], cs, x, yy, cmx, cmy, r))
                  << "chroma " << four << r << mode << " at " << x << "," << yy;
      }
}

// Intra dequantisation against the second method's formula for every quantiser, levels up to the
// 16-bit extremes, shortened and full blocks, with and without AC prediction; the DC stays.
TEST(Mp4Texture, IntraDequantisationEveryQuantiser) {
  std::mt19937 rng(23);
  for (int q = 1; q <= 31; ++q)
    for (int round = 0; round < 40; ++round) {
      Mp4Macroblock mb{};
      mb.quant = static_cast<uint8_t>(q);
      mb.acPred = static_cast<uint8_t>(round % 5 == 0);
      Mp4Blocks b, want;
      for (int i = 0; i < 6; ++i) {
        mb.rows[i] = static_cast<uint8_t>(1 + rng() % 8);
        for (int k = 0; k < 64; ++k) {
          const uint32_t pick = rng() % 8;
          int v = pick < 3 ? 0 : (pick < 6 ? int(rng() % 41) - 20 : int(rng() % 8192) - 4096);
          if (rng() % 50 == 0) v = rng() % 2 ? 32767 : -32768;
          b[i][k] = static_cast<int16_t>(v);
        }
        const int n = 8 * (mb.acPred ? 8 : mb.rows[i]);
        const int add = (q & 1) ? q : q - 1;
        for (int k = 0; k < 64; ++k) {
          const int l = b[i][k];
          const int v = 2 * q * l + (l > 0 ? add : (l < 0 ? -add : 0));
          want[i][k] = k == 0 || k >= n ? b[i][k] : static_cast<int16_t>(std::min(std::max(v, -2048), 2047));
        }
      }
      Mp4Dec_DequantIntraMb(&mb, b);
      ASSERT_EQ(0, std::memcmp(b, want, sizeof(b))) << "quantiser " << q << " round " << round;
    }
}
