// Reconstruction of MPEG-4 macroblocks: intra DC and AC prediction, the scans, inverse
// quantisation (second method), the 8x8 inverse transform and half-sample motion compensation.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "mpeg4/mp4_macroblock.h"
#include "video/avx2_transpose.h"
#include "tables/mpeg4_tables.h"

namespace vorn::engine {
namespace {

namespace t = tables::mpeg4;

inline int16_t sat12(int32_t v) { return static_cast<int16_t>(v < -2048 ? -2048 : (v > 2047 ? 2047 : v)); }
inline uint8_t clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Neighbour block of block i in direction A (left), B (above-left) or C (above).
struct Ref {
  const Mp4Macroblock* mb;
  int block;
};
// Blocks 0 to 3 are the luminance quarters in reading order, 4 and 5 the chrominance blocks. Block
// 3 finds its three neighbours inside the current macroblock, block 0 in three other ones, and a
// chrominance block uses the same index elsewhere. The macroblock pointers are copied untested, so
// the caller checks them before reading through them.
void neighbours(const Mp4Macroblock* mb, int i, Ref& a, Ref& b, Ref& c) {
  switch (i) {
    case 0:
      a = {mb->left, 1};
      b = {mb->aboveLeft, 3};
      c = {mb->above, 2};
      break;
    case 1:
      a = {mb, 0};
      b = {mb->above, 2};
      c = {mb->above, 3};
      break;
    case 2:
      a = {mb->left, 3};
      b = {mb->left, 1};
      c = {mb, 0};
      break;
    case 3:
      a = {mb, 2};
      b = {mb, 0};
      c = {mb, 1};
      break;
    default:
      a = {mb->left, i};
      b = {mb->aboveLeft, i};
      c = {mb->above, i};
      break;
  }
}

// AC prediction value v of a neighbour with quantiser qn, for the current quantiser qc.
inline int32_t scaleAc(int32_t v, int32_t qn, int32_t qc) {
  // Equal quantisers skip the division. Otherwise v * qn is divided by qc and rounded to nearest,
  // halves away from zero; the negative side is mirrored because integer division truncates. For v
  // = 5, qn = 8, qc = 6: p = 40 and (40 + 3) / 6 = 7, while v = -5 gives -7. qc must not be zero.
  if (qn == qc || v == 0) return v;
  const int32_t p = v * qn;
  return p >= 0 ? (p + qc / 2) / qc : -((-p + qc / 2) / qc);
}

// These are cos(k * pi / 16) scaled by 32768 and rounded, for k = 1 to 7. The two passes shift by
// 13 and 19, 32 bits together, so a lone DC ends up multiplied by C4 * C4 / 2^32, about one
// eighth.
constexpr int32_t C1 = 32138, C2 = 30274, C3 = 27246, C4 = 23170, C5 = 18205, C6 = 12540, C7 = 6393;

template <class T>
inline void idct1d(const T* in, size_t step, T* out, size_t outStep, T round, int shift) {
  const T x0 = in[0], x1 = in[step], x2 = in[2 * step], x3 = in[3 * step];
  const T x4 = in[4 * step], x5 = in[5 * step], x6 = in[6 * step], x7 = in[7 * step];
  const T t0 = C4 * (x0 + x4), t1 = C4 * (x0 - x4);
  const T t2 = C6 * x2 - C2 * x6, t3 = C2 * x2 + C6 * x6;
  const T e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;
  const T o0 = C1 * x1 + C3 * x3 + C5 * x5 + C7 * x7;
  const T o1 = C3 * x1 - C7 * x3 - C1 * x5 - C5 * x7;
  const T o2 = C5 * x1 - C1 * x3 + C7 * x5 + C3 * x7;
  const T o3 = C7 * x1 - C5 * x3 + C3 * x5 - C1 * x7;
  out[0] = (e0 + o0 + round) >> shift;
  out[7 * outStep] = (e0 - o0 + round) >> shift;
  out[outStep] = (e1 + o1 + round) >> shift;
  out[6 * outStep] = (e1 - o1 + round) >> shift;
  out[2 * outStep] = (e2 + o2 + round) >> shift;
  out[5 * outStep] = (e2 - o2 + round) >> shift;
  out[3 * outStep] = (e3 + o3 + round) >> shift;
  out[4 * outStep] = (e3 - o3 + round) >> shift;
}

// Chroma vector (half samples) from the sum of four luminance vectors.
inline int32_t chromaOf(int32_t sum) {
  // sum counts luminance half samples over four vectors, so sum / 16 is the chroma displacement in
  // whole samples. The first term keeps the whole part times two, and the table turns the
  // remaining sixteenths into 0, 1 or 2 half samples. For sum = 20: 2 + kRound[4] = 3; for sum =
  // -3 the shift floors: -2 + kRound[13] = -1.
  static const uint8_t kRound[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
  return ((sum >> 3) & ~1) + kRound[sum & 15];
}

inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

#if defined(__x86_64__)
// Half-sample averages of W (8 or 16) bytes with SSE2 (part of every x86-64): (a + b + 1 - R) >> 1
// and (a + b + c + d + 2 - R) >> 2, exactly as the plain loops.
template <int W>
inline __m128i loadW(const uint8_t* p) {
  if constexpr (W == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  else return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
template <int W>
inline void storeW(uint8_t* p, __m128i v) {
  if constexpr (W == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
template <int R>
inline __m128i average2(__m128i a, __m128i b) {
  // This average rounds halves up. With R = 1 halves must round down, which differs only where a +
  // b is odd, and that is bit 0 of a ^ b: for 3 and 4 the result 4 loses 1, for 3 and 5 it stays
  // 4.
  const __m128i up = _mm_avg_epu8(a, b);  // (a + b + 1) >> 1
  if constexpr (R == 0) return up;
  else return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}
template <int W, int R>
void predictHalf(uint8_t* dst, const uint8_t* src, uint32_t stride, int mode) {
  // Modes 1 and 2 average two samples, the second one column or one row further on; mode 3 falls
  // through to the four-sample case. Mode 0 must not come here, as it would be filtered like mode
  // 3.
  if (mode == 1 || mode == 2) {
    const size_t next = mode == 1 ? 1 : stride;
    for (int y = 0; y < W; ++y) {
      const uint8_t* s = src + y * stride;
      storeW<W>(dst + y * stride, average2<R>(loadW<W>(s), loadW<W>(s + next)));
    }
    return;
  }
  const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(2 - R);
  auto sums = [&](const uint8_t* s, __m128i& lo, __m128i& hi) {
    const __m128i a = loadW<W>(s), b = loadW<W>(s + 1);
    lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    if constexpr (W == 16) hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
  };
  // lo0 and hi0 carry the horizontal pair sums of the upper row from one turn to the next, so the
  // W + 1 source rows are each loaded once. With W = 8 the high halves stay zero and storeW drops
  // them.
  __m128i lo0, hi0 = zero;
  sums(src, lo0, hi0);
  for (int y = 0; y < W; ++y) {
    __m128i lo1, hi1 = zero;
    sums(src + (y + 1) * stride, lo1, hi1);
    const __m128i l = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo0, lo1), bias), 2);
    const __m128i h = W == 16 ? _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi0, hi1), bias), 2) : zero;
    storeW<W>(dst + y * stride, _mm_packus_epi16(l, h));
    lo0 = lo1;
    hi0 = hi1;
  }
}
#endif

// One W x W block predicted from src at (mx, my) half samples with rounding type R.
template <int W, int R>
void predictBlock(uint8_t* dst, const uint8_t* src, uint32_t stride, int32_t mx, int32_t my) {
  // The shift floors, so my = -3 selects row -2 and a half-sample bit, that is -1.5. The product
  // is formed in ptrdiff_t because stride is unsigned and a negative row would otherwise wrap.
  src += static_cast<ptrdiff_t>(my >> 1) * static_cast<ptrdiff_t>(stride) + (mx >> 1);
  const int mode = ((my & 1) << 1) | (mx & 1);
#if defined(__x86_64__)
  if (mode != 0) {
    predictHalf<W, R>(dst, src, stride, mode);
    return;
  }
#endif
  switch (mode) {
    case 0:
      for (int y = 0; y < W; ++y) std::memcpy(dst + y * stride, src + y * stride, W);
      break;
    case 1:
      for (int y = 0; y < W; ++y) {
        const uint8_t* s = src + y * stride;
        uint8_t* d = dst + y * stride;
        for (int x = 0; x < W; ++x) d[x] = static_cast<uint8_t>((s[x] + s[x + 1] + 1 - R) >> 1);
      }
      break;
    case 2:
      for (int y = 0; y < W; ++y) {
        const uint8_t* s = src + y * stride;
        uint8_t* d = dst + y * stride;
        for (int x = 0; x < W; ++x) d[x] = static_cast<uint8_t>((s[x] + s[x + stride] + 1 - R) >> 1);
      }
      break;
    default:
      for (int y = 0; y < W; ++y) {
        const uint8_t* s = src + y * stride;
        uint8_t* d = dst + y * stride;
        for (int x = 0; x < W; ++x)
          d[x] = static_cast<uint8_t>((s[x] + s[x + 1] + s[x + stride] + s[x + stride + 1] + 2 - R) >> 2);
      }
      break;
  }
}

template <int R>
void predictChroma(Mp4Context* c, Mp4Macroblock* mb) {
  const uint32_t cs = c->stride / 2;
  // The limits are in luminance half samples; halved, they bound a chroma block in the same way at
  // half size. chromaSum has to be set before this, also for a macroblock with one vector.
  const int32_t mx = clampI(chromaOf(mb->chromaSum[0]), c->mvMinX / 2, c->mvMaxX / 2);
  const int32_t my = clampI(chromaOf(mb->chromaSum[1]), c->mvMinY / 2, c->mvMaxY / 2);
  predictBlock<8, R>(c->dst[4], c->ref[1], cs, mx, my);
  predictBlock<8, R>(c->dst[5], c->ref[2], cs, mx, my);
}

template <int R>
void predict1(Mp4Context* c, Mp4Macroblock* mb) {
  // Clamping keeps the 16 x 16 block within the padded store. pointMb makes the limits even, so a
  // vector clamped to one has no half-sample part and needs no extra column or row beyond the
  // border.
  const int32_t mx = clampI(mb->mv[0][0], c->mvMinX, c->mvMaxX);
  const int32_t my = clampI(mb->mv[0][1], c->mvMinY, c->mvMaxY);
  predictBlock<16, R>(c->dst[0], c->ref[0], c->stride, mx, my);
  predictChroma<R>(c, mb);
}

template <int R>
void predict4(Mp4Context* c, Mp4Macroblock* mb) {
  for (int k = 0; k < 4; ++k) {
    const int32_t ox = 8 * (k & 1), oy = 8 * (k >> 1);
    // The macroblock limits move by the offset of the 8 x 8 block: for k = 1, ox = 8 and the range
    // is mvMinX - 16 to mvMaxX; for k = 0 it is mvMinX to mvMaxX + 16. Those 16 half samples are
    // the 8 columns by which this block is narrower than a macroblock.
    const int32_t mx = clampI(mb->mv[k][0], c->mvMinX - 2 * ox, c->mvMaxX + 16 - 2 * ox);
    const int32_t my = clampI(mb->mv[k][1], c->mvMinY - 2 * oy, c->mvMaxY + 16 - 2 * oy);
    predictBlock<8, R>(c->dst[k], c->ref[0] + oy * static_cast<int32_t>(c->stride) + ox, c->stride, mx, my);
  }
  predictChroma<R>(c, mb);
}

}  // namespace

void Mp4Dec_CopyBlocks(const int16_t* in, int16_t* out) { std::memcpy(out, in, 64 * sizeof(int16_t)); }

// Coefficients placed by the zigzag scan moved to the places of the alternate scans.
void Mp4Dec_RescanAltHorizontal(const int16_t* in, int16_t* out) {
  // Coefficient k is looked up where the zigzag put it and written where the other scan wants it.
  // in and out have to be different arrays, because the writes land on positions still to be read.
  for (int k = 0; k < 64; ++k) out[t::alternate_horizontal_scan[k]] = in[t::zigzag_scan[k]];
}
void Mp4Dec_RescanAltVertical(const int16_t* in, int16_t* out) {
  for (int k = 0; k < 64; ++k) out[t::alternate_vertical_scan[k]] = in[t::zigzag_scan[k]];
}

void Mp4Dec_PredictIntraDcAc(Mp4Context* c, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  // defaultMb stands in for a neighbour that cannot be used: Mpeg4Dec_InitSequence gives it DC
  // values of 1024 and zero AC values.
  const Mp4Macroblock* def = &c->defaultMb;
  // A neighbour counts if it is this macroblock or an intra one from the same packet. The packet
  // test also rejects the border entries, whose number is -1.
  auto usable = [&](const Mp4Macroblock* n) {
    return n == mb || (n && n->packet == mb->packet && n->type >= MB_INTRA);
  };
  // The order of the blocks matters: blocks 1 to 3 predict from pred entries that earlier turns of
  // this loop stored.
  for (int i = 0; i < 6; ++i) {
    Ref a, b, cc;
    neighbours(mb, i, a, b, cc);
    if (!usable(a.mb)) a = {def, 0};
    if (!usable(b.mb)) b = {def, 0};
    if (!usable(cc.mb)) cc = {def, 0};
    const int32_t fa = a.mb->pred[a.block][0], fb = b.mb->pred[b.block][0], fc = cc.mb->pred[cc.block][0];
    // With fa = 1000, fb = 1000 and fc = 1200 the first difference, 0, is below the second, 200,
    // so the block above predicts and fp becomes 1200. A tie goes to the left.
    const bool fromAbove = std::abs(fa - fb) < std::abs(fb - fc);
    const int32_t scaler = i < 4 ? mb->dcScalerY : mb->dcScalerC;
    const int32_t fp = fromAbove ? fc : fa;
    int16_t* block = blocks[i];
    if (mb->acPred) {
      int16_t tmp[64];
      // The coefficients still lie in zigzag places, since the scan depends on the direction,
      // which is known only now. They are moved before any prediction is added.
      if (fromAbove)
        Mp4Dec_RescanAltHorizontal(block, tmp);
      else
        Mp4Dec_RescanAltVertical(block, tmp);
      Mp4Dec_CopyBlocks(tmp, block);
      const Ref& n = fromAbove ? cc : a;
      const int32_t qn = n.mb == def ? 0 : n.mb->quant;
      if (qn != 0) {
        // pred holds the neighbour's first row in 0..7 and its first column from 8 on. The AC
        // values there are still quantised levels, so they are rescaled from its quantiser to this
        // one.
        const int16_t* p = n.mb->pred[n.block];
        if (fromAbove) {
          for (int j = 1; j < 8; ++j) block[j] = sat12(block[j] + scaleAc(p[j], qn, mb->quant));
        } else {
          for (int j = 1; j < 8; ++j) block[8 * j] = sat12(block[8 * j] + scaleAc(p[8 + j], qn, mb->quant));
        }
      }
    }
    // fp is a reconstructed value, so it is divided by the scaler with rounding, the coded
    // difference is added and the sum is scaled back. With fp = 1024, scaler = 8 and block[0] = 3:
    // 1028 / 8 = 128 and 131 * 8 = 1048. The scaler must be set and non-zero.
    const int32_t dc = sat12((block[0] + (fp + scaler / 2) / scaler) * scaler);
    int16_t* store = mb->pred[i];
    // Stored even when acPred is off, because later blocks may predict from this one. The DC is
    // kept reconstructed and the AC quantised, so this stage has to run before
    // Mp4Dec_DequantIntraMb.
    store[0] = store[8] = static_cast<int16_t>(dc);
    for (int j = 1; j < 8; ++j) {
      store[j] = block[j];
      store[8 + j] = block[8 * j];
    }
    block[0] = static_cast<int16_t>(dc);
  }
}

namespace {
// Second inverse quantisation method over n coefficients (branch-free, so the loop vectorises).
inline void dequant(int16_t* b, int begin, int n, int32_t q) {
  // Magnitudes become 2 * q * |l| + add, and zero stays zero. For q = 4, add is 3 and l = -3 gives
  // -27; for q = 5, add is 5 and l = 3 gives 35.
  const int32_t add = (q & 1) ? q : q - 1;
#if defined(__x86_64__)
  // Eight at a time in 16 bits: levels beyond +-(2048 / 2q + 1) saturate either way, so they are
  // limited to it first and every product fits.
  if (q >= 1 && q <= 31 && n % 8 == 0 && begin <= 1) {
    // The vector loop also runs over coefficient 0, so the DC is saved here and put back when
    // begin is 1.
    const int16_t dc = b[0];
    // For q = 31 the limit is 33 + 1 = 34, and 34 * 62 = 2108 is past the clamp but well within 16
    // bits.
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(2048 / (2 * q) + 1));
    const __m128i negLimit = _mm_sub_epi16(_mm_setzero_si128(), limit), twoQ = _mm_set1_epi16(static_cast<int16_t>(2 * q));
    const __m128i addV = _mm_set1_epi16(static_cast<int16_t>(add)), zero = _mm_setzero_si128();
    const __m128i hi = _mm_set1_epi16(2047), lo = _mm_set1_epi16(-2048);
    for (int k = 0; k < n; k += 8) {
      __m128i* p = reinterpret_cast<__m128i*>(b + k);
      const __m128i l = _mm_max_epi16(_mm_min_epi16(_mm_loadu_si128(p), limit), negLimit);
      const __m128i neg = _mm_cmpgt_epi16(zero, l);
      // The xor and subtraction negate add where the level is negative, and the andnot clears it
      // where the level is zero.
      const __m128i s = _mm_andnot_si128(_mm_cmpeq_epi16(l, zero), _mm_sub_epi16(_mm_xor_si128(addV, neg), neg));
      const __m128i v = _mm_add_epi16(_mm_mullo_epi16(l, twoQ), s);
      _mm_storeu_si128(p, _mm_max_epi16(_mm_min_epi16(v, hi), lo));
    }
    if (begin == 1) b[0] = dc;
    return;
  }
#endif
  for (int k = begin; k < n; ++k) {
    const int32_t l = b[k];
    const int32_t sign = (l > 0) - (l < 0);
    const int32_t v = 2 * q * l + sign * add;
    b[k] = static_cast<int16_t>(v < -2048 ? -2048 : (v > 2047 ? 2047 : v));
  }
}
}  // namespace

void Mp4Dec_DequantIntraMb(Mp4Macroblock* mb, Mp4Blocks& blocks) {
  // Starts after the DC, which the prediction stage has already scaled. rows[i] limits the work to
  // the leading rows in use, but AC prediction can put values into any row, so then eight are
  // processed.
  for (int i = 0; i < 6; ++i) dequant(blocks[i], 1, 8 * (mb->acPred ? 8 : mb->rows[i]), mb->quant);
}

// Inter blocks: only the positions their parser wrote (at most one coefficient each).
void Mp4Dec_DequantInterMb(Mp4Macroblock* mb, Mp4Blocks& blocks) {
  const int32_t q = mb->quant, add = (q & 1) ? q : q - 1;
  for (int i = 0; i < 6; ++i) {
    if (!(mb->cbp & (32u >> i))) continue;
    int16_t* b = blocks[i];
    for (uint32_t k = 0; k < mb->coded[i]; ++k) {
      const uint32_t at = mb->positions[i][k];
      const int32_t l = b[at];
      const int32_t v = 2 * q * l + ((l > 0) - (l < 0)) * add;
      b[at] = static_cast<int16_t>(std::min(std::max(v, -2048), 2047));
    }
  }
}

namespace {

// The transform in plain code: rows (32-bit), then columns in 32-bit arithmetic that wraps
// (defined) where saturated garbage would overflow; decodable streams stay far inside the range.
void idctScalar(const int16_t* block, uint32_t rows, int32_t* out) {
  int32_t tmp[64];
  for (uint32_t y = 0; y < rows; ++y) {
    const int16_t* b = block + 8 * y;
    int32_t* o = tmp + 8 * y;
    // With only b[0] set, idct1d would give this same value for each output, so the row is filled
    // directly.
    if ((b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7]) == 0) {
      const int32_t v = (C4 * b[0] + 4096) >> 13;
      for (int x = 0; x < 8; ++x) o[x] = v;
      continue;
    }
    int32_t in[8];
    for (int x = 0; x < 8; ++x) in[x] = b[x];
    idct1d<int32_t>(in, 1, o, 1, 4096, 13);
  }
  // Rows from `rows` on are taken as zero without being read, so the caller must count every row
  // that holds a coefficient.
  for (uint32_t y = rows; y < 8; ++y) std::memset(tmp + 8 * y, 0, 8 * sizeof(int32_t));
  for (int x = 0; x < 8; ++x) {
    uint32_t in[8], col[8];
    for (int y = 0; y < 8; ++y) in[y] = static_cast<uint32_t>(tmp[8 * y + x]);
    const uint32_t c1 = C1, c2 = C2, c3 = C3, c4 = C4, c5 = C5, c6 = C6, c7 = C7;
    const uint32_t t0 = c4 * (in[0] + in[4]), t1 = c4 * (in[0] - in[4]);
    const uint32_t t2 = c6 * in[2] - c2 * in[6], t3 = c2 * in[2] + c6 * in[6];
    const uint32_t e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;
    const uint32_t o0 = c1 * in[1] + c3 * in[3] + c5 * in[5] + c7 * in[7];
    const uint32_t o1 = c3 * in[1] - c7 * in[3] - c1 * in[5] - c5 * in[7];
    const uint32_t o2 = c5 * in[1] - c1 * in[3] + c7 * in[5] + c3 * in[7];
    const uint32_t o3 = c7 * in[1] - c5 * in[3] + c3 * in[5] - c1 * in[7];
    const uint32_t round = 1u << 18;
    col[0] = e0 + o0 + round;
    col[7] = e0 - o0 + round;
    col[1] = e1 + o1 + round;
    col[6] = e1 - o1 + round;
    col[2] = e2 + o2 + round;
    col[5] = e2 - o2 + round;
    col[3] = e3 + o3 + round;
    col[4] = e3 - o3 + round;
    for (int y = 0; y < 8; ++y) out[8 * y + x] = static_cast<int32_t>(col[y]) >> 19;
  }
}

#if defined(__x86_64__)
// The same arithmetic with eight 32-bit lanes: the row pass with one lane per row (on the
// transposed block), a transpose, the column pass with one lane per column. Exactly the plain
// code's results (32-bit products; the row pass cannot overflow, the column pass wraps alike).
__attribute__((target("avx2"), always_inline)) inline void butterfly8(__m256i* v, __m256i round, int shift) {
  const __m256i c1 = _mm256_set1_epi32(C1), c2 = _mm256_set1_epi32(C2), c3 = _mm256_set1_epi32(C3);
  const __m256i c4 = _mm256_set1_epi32(C4), c5 = _mm256_set1_epi32(C5), c6 = _mm256_set1_epi32(C6);
  const __m256i c7 = _mm256_set1_epi32(C7);
// The macros are undefined after use; `add` would otherwise replace the parameter of that name in
// idctPutAvx2.
#define mul _mm256_mullo_epi32
#define add _mm256_add_epi32
#define sub _mm256_sub_epi32
  const __m256i t0 = mul(c4, add(v[0], v[4])), t1 = mul(c4, sub(v[0], v[4]));
  const __m256i t2 = sub(mul(c6, v[2]), mul(c2, v[6])), t3 = add(mul(c2, v[2]), mul(c6, v[6]));
  const __m256i e0 = add(t0, t3), e3 = sub(t0, t3), e1 = add(t1, t2), e2 = sub(t1, t2);
  const __m256i o0 = add(add(mul(c1, v[1]), mul(c3, v[3])), add(mul(c5, v[5]), mul(c7, v[7])));
  const __m256i o1 = sub(sub(mul(c3, v[1]), mul(c7, v[3])), add(mul(c1, v[5]), mul(c5, v[7])));
  const __m256i o2 = add(sub(mul(c5, v[1]), mul(c1, v[3])), add(mul(c7, v[5]), mul(c3, v[7])));
  const __m256i o3 = sub(add(sub(mul(c7, v[1]), mul(c5, v[3])), mul(c3, v[5])), mul(c1, v[7]));
  const __m256i e[4] = {e0, e1, e2, e3}, o[4] = {o0, o1, o2, o3};
  for (int k = 0; k < 4; ++k) {
    __m256i a = add(add(e[k], o[k]), round), b = add(sub(e[k], o[k]), round);
    a = _mm256_srai_epi32(a, shift);
    b = _mm256_srai_epi32(b, shift);
    v[k] = a;
    v[7 - k] = b;
  }
#undef mul
#undef add
#undef sub
}

__attribute__((target("avx2"), always_inline)) inline void idctRowsAvx2(const int16_t* block, uint32_t rows,
                                                                        __m256i* v) {
  // Missing rows become zero vectors. The butterfly works across the registers and not within
  // them, so transposing before each pass lets the same code serve rows and columns.
  for (uint32_t y = 0; y < 8; ++y)
    v[y] = y < rows ? _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * y)))
                    : _mm256_setzero_si256();
  Avx2Transpose8x8(v);  // v[u]: coefficient u of every row
  butterfly8(v, _mm256_set1_epi32(4096), 13);  // v[k]: output k of every row
  Avx2Transpose8x8(v);  // v[y]: row y
  butterfly8(v, _mm256_set1_epi32(1 << 18), 19);
}

__attribute__((target("avx2"))) void idctAvx2(const int16_t* block, uint32_t rows, int32_t* out) {
  __m256i v[8];
  idctRowsAvx2(block, rows, v);
  for (int y = 0; y < 8; ++y) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * y), v[y]);
}

// The transform straight into the picture, two rows at a time: saturated to 16 bits, the
// prediction added with 16-bit saturation when `add`, clamped to 0..255 (Mp4Dec_Idct's steps).
__attribute__((target("avx2"))) void idctPutAvx2(const int16_t* block, uint32_t rows, uint8_t* dst, uint32_t stride,
                                                 bool add) {
  __m256i v[8];
  idctRowsAvx2(block, rows, v);
  // The pack to 16 bits works within 128-bit lanes and leaves the quadwords as low y, low y + 1,
  // high y, high y + 1; 0xD8 swaps the middle two to restore row order.
  for (int y = 0; y < 8; y += 2) {
    uint8_t* d0 = dst + static_cast<size_t>(y) * stride;
    uint8_t* d1 = d0 + stride;
    // rows y and y + 1 as sixteen 16-bit values in order
    __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[y], v[y + 1]), 0xD8);
    if (add) {
      const __m128i p = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d0)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d1)));
      w = _mm256_adds_epi16(w, _mm256_cvtepu8_epi16(p));
    }
    const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d0), b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), _mm_unpackhi_epi64(b, b));
  }
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

namespace {
// Whether the first `rows` rows hold nothing besides the DC.
bool dcOnly(const int16_t* block, uint32_t rows) {
#if defined(__x86_64__)
  // With no rows the block counts as DC only, and the callers still use block[0]. An intra block
  // without AC thus comes out flat at its predicted DC.
  if (rows == 0) return true;
  __m128i any = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)),
                              _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  for (uint32_t y = 1; y < rows; ++y)
    any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * y)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) == 0xFFFF;
#else
  bool only = true;
  for (uint32_t k = 1; k < 8 * rows && only; ++k) only = block[k] == 0;
  return only;
#endif
}
}  // namespace

void Mp4Dec_IdctRaw(const int16_t* block, uint32_t rows, int32_t* out) {
  if (rows > 8) rows = 8;
  // Only a DC: every output is the same.
  if (dcOnly(block, rows)) {
    // The DC goes through the rounding of both passes, so the result matches the full transform.
    // For 1024: r = 2896 and v = 128.
    const int32_t r = (C4 * block[0] + 4096) >> 13;
    const int32_t v = static_cast<int32_t>((int64_t{C4} * r + (int64_t{1} << 18)) >> 19);
    for (int k = 0; k < 64; ++k) out[k] = v;
    return;
  }
#if defined(__x86_64__)
  if (haveAvx2()) return idctAvx2(block, rows, out);
#endif
  idctScalar(block, rows, out);
}

void Mp4Dec_IdctRawPlain(const int16_t* block, uint32_t rows, int32_t* out) {
  idctScalar(block, rows > 8 ? 8 : rows, out);
}

void Mp4Dec_Idct(const int16_t* block, uint32_t rows, uint8_t* dst, uint32_t stride, bool add) {
#if defined(__x86_64__)
  if (rows > 8) rows = 8;
  if (dcOnly(block, rows)) {
    // Every output the same (Mp4Dec_IdctRaw's value), saturated to 16 bits as below.
    const int32_t r = (C4 * block[0] + 4096) >> 13;
    const int64_t v = (int64_t{C4} * r + (int64_t{1} << 18)) >> 19;
    const __m128i all = _mm_set1_epi16(static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)));
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y) {
      uint8_t* d = dst + static_cast<size_t>(y) * stride;
      // Adding with 16-bit saturation and then packing to unsigned bytes gives the clamp to
      // 0..255. Without add the old picture content is not read.
      const __m128i p =
          add ? _mm_adds_epi16(all, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero)) : all;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(p, p));
    }
    return;
  }
  if (haveAvx2()) return idctPutAvx2(block, rows, dst, stride, add);
#endif
  int32_t out[64];
  Mp4Dec_IdctRaw(block, rows, out);
#if defined(__x86_64__)
  // Saturation to 16 bits first changes nothing after the clamp to 0..255.
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    uint8_t* d = dst + static_cast<size_t>(y) * stride;
    __m128i v = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out + 8 * y)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + 8 * y + 4)));
    if (add) v = _mm_adds_epi16(v, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
  }
#else
  for (int y = 0; y < 8; ++y) {
    uint8_t* d = dst + static_cast<size_t>(y) * stride;
    const int32_t* o = out + 8 * y;
    if (add) {
      for (int x = 0; x < 8; ++x) d[x] = clamp255(o[x] + d[x]);
    } else {
      for (int x = 0; x < 8; ++x) d[x] = clamp255(o[x]);
    }
  }
#endif
}

void Mp4Dec_IdctIntraMb(Mp4Context* c, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  // AC prediction from the left fills the first column: all rows then.
  for (int i = 0; i < 6; ++i)
    Mp4Dec_Idct(blocks[i], mb->acPred ? 8 : mb->rows[i], c->dst[i], i < 4 ? c->stride : c->stride / 2, false);
}

void Mp4Dec_IdctAddInterMb(Mp4Context* c, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  for (int i = 0; i < 6; ++i) {
    // A block with no rows has to be skipped here, because Mp4Dec_Idct would treat it as DC only
    // and add block[0].
    if (!(mb->cbp & (32u >> i)) || mb->rows[i] == 0) continue;
    Mp4Dec_Idct(blocks[i], mb->rows[i], c->dst[i], i < 4 ? c->stride : c->stride / 2, true);
  }
}

void Mp4Dec_CopyMacroblock(Mp4Context* c, Mp4Macroblock*) {
  // This is prediction with zero motion: ref already points at the same position, so whole
  // 16-sample rows go through dst[0] and the chroma blocks through dst[4] and dst[5].
  const uint32_t s = c->stride, cs = s / 2;
  for (int y = 0; y < 16; ++y) std::memcpy(c->dst[0] + y * s, c->ref[0] + y * s, 16);
  for (int y = 0; y < 8; ++y) {
    std::memcpy(c->dst[4] + y * cs, c->ref[1] + y * cs, 8);
    std::memcpy(c->dst[5] + y * cs, c->ref[2] + y * cs, 8);
  }
}

// The rounding type is a template argument, so the sample loops contain no test for it;
// predictInter picks the variant from the context's rounding flag.
void Mp4Dec_PredictMb1MvR0(Mp4Context* c, Mp4Macroblock* mb) { predict1<0>(c, mb); }
void Mp4Dec_PredictMb1MvR1(Mp4Context* c, Mp4Macroblock* mb) { predict1<1>(c, mb); }
void Mp4Dec_PredictMb4MvR0(Mp4Context* c, Mp4Macroblock* mb) { predict4<0>(c, mb); }
void Mp4Dec_PredictMb4MvR1(Mp4Context* c, Mp4Macroblock* mb) { predict4<1>(c, mb); }
void Mp4Dec_PredictChromaR0(Mp4Context* c, Mp4Macroblock* mb) { predictChroma<0>(c, mb); }
void Mp4Dec_PredictChromaR1(Mp4Context* c, Mp4Macroblock* mb) { predictChroma<1>(c, mb); }

}  // namespace vorn::engine
