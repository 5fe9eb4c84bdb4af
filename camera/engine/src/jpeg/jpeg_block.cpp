// Huffman lookups, block decoding, dequantisation and the inverse DCT of the JPEG decoder.
#include "jpeg/jpeg_block.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bits/bit_reader_raw.h"
#include "video/avx2_transpose.h"
#include "tables/jpeg_tables.h"

namespace vorn::engine {
namespace {

namespace T = tables::jpeg;

// Cosines round(cos(k*pi/16) * 2^15), k = 1..7.
constexpr int64_t C1 = 32138, C2 = 30274, C3 = 27246, C4 = 23170, C5 = 18205, C6 = 12540, C7 = 6393;

// One 8-point inverse DCT (unnormalised, cosines scaled by 2^15) of in[0], in[step], ...
template <class In>
inline void idct8(const In* in, size_t step, int64_t out[8]) {
  const int64_t i0 = in[0], i1 = in[step], i2 = in[2 * step], i3 = in[3 * step];
  const int64_t i4 = in[4 * step], i5 = in[5 * step], i6 = in[6 * step], i7 = in[7 * step];
  const int64_t e0 = C4 * (i0 + i4), e1 = C4 * (i0 - i4);
  const int64_t e2 = C2 * i2 + C6 * i6, e3 = C6 * i2 - C2 * i6;
  const int64_t a0 = e0 + e2, a3 = e0 - e2, a1 = e1 + e3, a2 = e1 - e3;
  const int64_t o0 = C1 * i1 + C3 * i3 + C5 * i5 + C7 * i7;
  const int64_t o1 = C3 * i1 - C7 * i3 - C1 * i5 - C5 * i7;
  const int64_t o2 = C5 * i1 - C1 * i3 + C7 * i5 + C3 * i7;
  const int64_t o3 = C7 * i1 - C5 * i3 + C3 * i5 - C1 * i7;
  out[0] = a0 + o0;
  out[7] = a0 - o0;
  out[1] = a1 + o1;
  out[6] = a1 - o1;
  out[2] = a2 + o2;
  out[5] = a2 - o2;
  out[3] = a3 + o3;
  out[4] = a3 - o3;
}

inline uint8_t saturate(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline uint32_t leadingOnes16(uint32_t bits16) { return static_cast<uint32_t>(__builtin_clz(~(bits16 << 16))); }

// Resolves the next code: its symbol and length, or false for no valid code.
inline bool lookup(const HuffLookup& h, uint32_t bits16, uint32_t maxCount, uint32_t& symbol, uint32_t& length) {
  const uint32_t c = leadingOnes16(bits16) + 1;
  if (c > maxCount) return false;
  const uint32_t e = h.first[c];
  const uint32_t n = e >> 16;
  const uint32_t index = (e & 0xFFFFu) + ((bits16 >> (16 - n)) & ((1u << (n - c)) - 1));
  const uint32_t s = h.second[index];
  length = s & 0xFFFFu;
  symbol = s >> 16;
  return length != 0;
}

// T.81 F.2.2.1: additional bits with a leading 0 stand for a negative value.
inline int32_t extend(uint32_t bits, uint32_t size) {
  return bits < (1u << (size - 1)) ? static_cast<int32_t>(bits) - static_cast<int32_t>(1u << size) + 1
                                   : static_cast<int32_t>(bits);
}

// Consumes a code of `length` bits and reads `size` additional bits after it (bits16 is the
// look at the code's start).
inline bool takeValue(BitReader* r, uint32_t bits16, uint32_t length, uint32_t size, int32_t& value) {
  if (size == 0) {
    value = 0;
    return BitReader_Skip(r, length) == 0;
  }
  uint32_t bits;
  if (length + size <= 16) {
    bits = (bits16 >> (16 - length - size)) & ((1u << size) - 1);
    if (BitReader_Skip(r, length + size) != 0) return false;
  } else {
    if (BitReader_Skip(r, length) != 0) return false;
    bits = BitReader_Show(r) >> (16 - size);
    if (BitReader_Skip(r, size) != 0) return false;
  }
  value = extend(bits, size);
  return true;
}

#if defined(__x86_64__)
// The transform with eight 32-bit lanes (AVX2) and 16-bit products summed in pairs, for blocks
// whose coefficients all lie within +-kAvxLimit: every first-pass sum then fits in 32 bits. The
// second pass splits each work value w into 256 * (w >> 8) + (w & 255), both within 16 bits, and
// transforms both parts; (256 * A + B + 2^19) >> 20 equals (A + ((B + 2^19) >> 8)) >> 12.
// Exactly the plain results.
constexpr int kAvxLimit = 12000;

// 32-bit lanes holding (a, b) 16-bit pairs; each madd gives ca * a + cb * b exactly.
__attribute__((target("avx2"))) inline __m256i pairConst(int32_t ca, int32_t cb) {
  return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(cb) << 16) | (static_cast<uint32_t>(ca) & 0xFFFFu)));
}

// One 8-point transform of eight lanes at once from the pairs (0, 4), (2, 6), (1, 3), (5, 7).
__attribute__((target("avx2"))) inline void idct8Pairs(__m256i p04, __m256i p26, __m256i p13, __m256i p57, __m256i* v) {
#define madd _mm256_madd_epi16
#define add _mm256_add_epi32
#define sub _mm256_sub_epi32
  const __m256i e0 = madd(p04, pairConst(C4, C4)), e1 = madd(p04, pairConst(C4, -C4));
  const __m256i e2 = madd(p26, pairConst(C2, C6)), e3 = madd(p26, pairConst(C6, -C2));
  const __m256i a0 = add(e0, e2), a3 = sub(e0, e2), a1 = add(e1, e3), a2 = sub(e1, e3);
  const __m256i o0 = add(madd(p13, pairConst(C1, C3)), madd(p57, pairConst(C5, C7)));
  const __m256i o1 = add(madd(p13, pairConst(C3, -C7)), madd(p57, pairConst(-C1, -C5)));
  const __m256i o2 = add(madd(p13, pairConst(C5, -C1)), madd(p57, pairConst(C7, C3)));
  const __m256i o3 = add(madd(p13, pairConst(C7, -C5)), madd(p57, pairConst(C3, -C1)));
  v[0] = add(a0, o0);
  v[7] = sub(a0, o0);
  v[1] = add(a1, o1);
  v[6] = sub(a1, o1);
  v[2] = add(a2, o2);
  v[5] = sub(a2, o2);
  v[3] = add(a3, o3);
  v[4] = sub(a3, o3);
#undef madd
#undef add
#undef sub
}

// Pairs of two rows of 16-bit values: lane u holds (a[u], b[u]).
__attribute__((target("avx2"))) inline __m256i pairRows(__m128i a, __m128i b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)), _mm_unpackhi_epi16(a, b), 1);
}

// Pairs of two vectors of 32-bit values within 16 bits: lane y holds (a[y], b[y]).
__attribute__((target("avx2"))) inline __m256i pairLanes(__m256i a, __m256i b) {
  return _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA);
}

// Output rows v[y], saturated to bytes, the first `columns` of each stored.
__attribute__((target("avx2"))) inline void storeRows(const __m256i* v, uint8_t* dst, uint32_t stride, uint32_t columns) {
  __m128i p8[8];
#pragma GCC unroll 8
  for (int y = 0; y < 8; ++y) {
    const __m128i p16 = _mm_packs_epi32(_mm256_castsi256_si128(v[y]), _mm256_extracti128_si256(v[y], 1));
    p8[y] = _mm_packus_epi16(p16, p16);
  }
  if (columns == 8) {
#pragma GCC unroll 8
    for (int y = 0; y < 8; ++y) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + size_t{static_cast<uint32_t>(y)} * stride), p8[y]);
    return;
  }
  for (int y = 0; y < 8; ++y) {
    uint8_t row[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), p8[y]);
    std::memcpy(dst + size_t{static_cast<uint32_t>(y)} * stride, row, columns);
  }
}

// False (nothing written) when a coefficient lies outside the limit.
__attribute__((target("avx2"))) bool idctAvx2(const int16_t* block, uint8_t* dst, uint32_t stride, uint32_t columns) {
  __m128i rows16[8];
  __m128i peak = _mm_setzero_si128();
#pragma GCC unroll 8
  for (int y = 0; y < 8; ++y) {
    rows16[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * y));
    peak = _mm_max_epu16(peak, _mm_abs_epi16(rows16[y]));
  }
  const __m128i over = _mm_cmpgt_epi16(_mm_min_epu16(peak, _mm_set1_epi16(kAvxLimit + 1)), _mm_set1_epi16(kAvxLimit));
  if (_mm_movemask_epi8(over)) return false;
  __m256i v[8];
  idct8Pairs(pairRows(rows16[0], rows16[4]), pairRows(rows16[2], rows16[6]), pairRows(rows16[1], rows16[3]),
             pairRows(rows16[5], rows16[7]), v);  // down the columns: v[y] is work row y before rounding
  const __m256i r12 = _mm256_set1_epi32(2048);
#pragma GCC unroll 8
  for (int y = 0; y < 8; ++y) v[y] = _mm256_srai_epi32(_mm256_add_epi32(v[y], r12), 12);
  Avx2Transpose8x8(v);  // v[u]: work column u
  // Work values within +-kAvxLimit: each second-pass sum is then below 173136 * kAvxLimit + 2^19
  // < 2^31 in magnitude, so one transform in 32 bits gives the exact sums.
  __m256i wpeak = _mm256_abs_epi32(v[0]);
#pragma GCC unroll 8
  for (int u = 1; u < 8; ++u) wpeak = _mm256_max_epu32(wpeak, _mm256_abs_epi32(v[u]));
  if (!_mm256_movemask_epi8(_mm256_cmpgt_epi32(wpeak, _mm256_set1_epi32(kAvxLimit)))) {
    __m256i a[8];
    idct8Pairs(pairLanes(v[0], v[4]), pairLanes(v[2], v[6]), pairLanes(v[1], v[3]), pairLanes(v[5], v[7]), a);
    const __m256i r19 = _mm256_set1_epi32(1 << 19);
#pragma GCC unroll 8
    for (int x = 0; x < 8; ++x) v[x] = _mm256_srai_epi32(_mm256_add_epi32(a[x], r19), 20);
    Avx2Transpose8x8(v);
    storeRows(v, dst, stride, columns);
    return true;
  }
  __m256i hi[8], lo[8];
  const __m256i m255 = _mm256_set1_epi32(255);
#pragma GCC unroll 8
  for (int u = 0; u < 8; ++u) {
    hi[u] = _mm256_srai_epi32(v[u], 8);
    lo[u] = _mm256_and_si256(v[u], m255);
  }
  // Along the rows: [x] holds output column x of every row.
  __m256i a[8], b[8];
  idct8Pairs(pairLanes(hi[0], hi[4]), pairLanes(hi[2], hi[6]), pairLanes(hi[1], hi[3]), pairLanes(hi[5], hi[7]), a);
  idct8Pairs(pairLanes(lo[0], lo[4]), pairLanes(lo[2], lo[6]), pairLanes(lo[1], lo[3]), pairLanes(lo[5], lo[7]), b);
  const __m256i r19 = _mm256_set1_epi32(1 << 19);
#pragma GCC unroll 8
  for (int x = 0; x < 8; ++x)
    v[x] = _mm256_srai_epi32(_mm256_add_epi32(a[x], _mm256_srai_epi32(_mm256_add_epi32(b[x], r19), 8)), 12);
  Avx2Transpose8x8(v);  // v[y]: output row y
  storeRows(v, dst, stride, columns);
  return true;
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

inline void clearBlock(int16_t* block) {
#if defined(__SSE2__)
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(block) + i, _mm_setzero_si128());
#else
  std::memset(block, 0, 64 * sizeof(int16_t));
#endif
}

// True when every coefficient but the DC is zero.
inline bool onlyDc(const int16_t* block) {
#if defined(__SSE2__)
  const __m128i* b = reinterpret_cast<const __m128i*>(block);
  __m128i any = _mm_and_si128(_mm_loadu_si128(b), _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
#pragma GCC unroll 8
  for (int i = 1; i < 8; ++i) any = _mm_or_si128(any, _mm_loadu_si128(b + i));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) == 0xFFFF;
#else
  for (int i = 1; i < 64; ++i)
    if (block[i]) return false;
  return true;
#endif
}

}  // namespace

inline bool RawBits::code(const HuffLookup& h, uint32_t maxCount, uint32_t& symbol, uint32_t& length) const {
  const uint32_t f = h.fast[word_ >> 55];
  if (f) {
    symbol = f >> 8;
    length = f & 0xFFu;
    return true;
  }
  return lookup(h, show16(), maxCount, symbol, length);
}

namespace {

// Coefficient v at natural position z: as decoded, or with Dequant times quant[z] in 16 bits
// (the value Jpeg_Dequantize gives).
template <bool Dequant>
inline int16_t scaled(int32_t v, uint32_t z, const uint8_t* quant) {
  const int16_t c = static_cast<int16_t>(v);
  if (!Dequant) return c;
  return static_cast<int16_t>(c * quant[z]);
}

// The block from the raw bits (block cleared before); false (the bits and the block then spoilt,
// the predictor untouched) when the slow path must decide. `ac` tells whether an AC coefficient
// was stored.
template <bool Dequant>
bool decodeBlockBits(RawBits& b, JpegScanComponent& comp, int16_t block[64], const uint8_t* quant, bool& ac) {
  if (!b.need(32)) return false;
  uint32_t symbol, length;
  if (!b.code(*comp.dc, 11, symbol, length) || symbol > 11) return false;
  int32_t dcValue = 0;
  if (symbol) dcValue = extend(b.peek(length, symbol), symbol);
  b.take(length + symbol);
  const HuffLookup& table = *comp.ac;
  uint32_t stored = 0;
  for (uint32_t k = 1; k < 64;) {
    if (!b.need(32)) return false;
    const int32_t f = table.fastValue[b.top10()];
    if (f) {
      k += (static_cast<uint32_t>(f) >> 8) & 15u;
      if (k > 63) return false;
      const uint32_t z = T::zigzag[k];
      block[z] = scaled<Dequant>(f >> 16, z, quant);
      ++stored;
      b.take(static_cast<uint32_t>(f) & 0xFFu);
      ++k;
      continue;
    }
    if (!b.code(table, 16, symbol, length)) return false;
    if (symbol == 0) {  // end of block
      b.take(length);
      break;
    }
    k += symbol >> 4;
    if (k > 63) return false;
    const uint32_t size = symbol & 15;
    if (size) {
      const uint32_t z = T::zigzag[k];
      block[z] = scaled<Dequant>(extend(b.peek(length, size), size), z, quant);
      ++stored;
    }
    b.take(length + size);
    ++k;
  }
  const int16_t dc = static_cast<int16_t>(comp.dcPredictor + dcValue);
  comp.dcPredictor = dc;
  block[0] = scaled<Dequant>(dc, 0, quant);
  ac = stored != 0;
  return true;
}

// The block from raw bits; false (reader untouched) when the slow path must decide.
bool decodeBlockRaw(BitReader* r, const RawBitView& view, JpegScanComponent& comp, int16_t block[64]) {
  RawBits b(view);
  bool ac;
  if (!b.ok() || !decodeBlockBits<false>(b, comp, block, nullptr, ac)) return false;
  b.seek(r);
  return true;
}

}  // namespace

int32_t Jpeg_BuildHuffman(HuffTable& t, HuffClass cls, const uint8_t counts[16], const uint8_t* symbols) {
  t.defined = false;
  uint32_t total = 0;
  for (int i = 0; i < 16; ++i) total += counts[i];
  if (total > (cls == HUFF_DC ? 16u : 162u)) return -1;

  // Canonical codes (T.81 C.2): consecutive within a length, doubled from one length to the next.
  uint16_t codes[256];
  uint8_t lengths[256];
  uint32_t code = 0, k = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    t.firstCode[len] = t.lastCode[len] = 0;
    if (counts[len - 1]) t.firstCode[len] = static_cast<uint16_t>(code);
    for (uint32_t i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
      codes[k] = static_cast<uint16_t>(code);
      lengths[k] = static_cast<uint8_t>(len);
    }
    if (counts[len - 1]) t.lastCode[len] = static_cast<uint16_t>(code - 1);
    // Over-filled, or the last code word all one-bits (reserved).
    if (code >= (1u << len)) return -1;
    code <<= 1;
  }

  // Sub-table per leading-ones count c: indexed by the bits after the first c, up to the
  // longest code of that count.
  uint32_t longest[18] = {};
  for (uint32_t i = 0; i < total; ++i) {
    const uint32_t c = leadingOnes16(static_cast<uint32_t>(codes[i]) << (16 - lengths[i])) + 1;
    if (lengths[i] > longest[c]) longest[c] = lengths[i];
  }
  HuffLookup& h = t.lookup;
  uint32_t next = 1;  // entry 0: no code
  h.first[0] = h.first[17] = 0;
  for (uint32_t c = 1; c <= 16; ++c) {
    if (!longest[c]) {
      h.first[c] = (c << 16);
      continue;
    }
    const uint32_t size = 1u << (longest[c] - c);
    if (next + size > HuffLookup::kMaxEntries + 1) return -1;
    h.first[c] = (longest[c] << 16) | next;
    next += size;
  }
  std::memset(h.second, 0, sizeof(uint32_t) * next);
  for (uint32_t i = 0; i < total; ++i) {
    const uint32_t len = lengths[i];
    const uint32_t c = leadingOnes16(static_cast<uint32_t>(codes[i]) << (16 - len)) + 1;
    const uint32_t n = longest[c];
    const uint32_t tail = codes[i] & ((1u << (len - c)) - 1);
    const uint32_t from = (h.first[c] & 0xFFFFu) + (tail << (n - len));
    for (uint32_t j = 0; j < (1u << (n - len)); ++j) h.second[from + j] = (uint32_t{symbols[i]} << 16) | len;
  }
  for (uint32_t p = 0; p < 512; ++p) {
    uint32_t symbol, length;
    h.fast[p] = lookup(h, p << 7, 16, symbol, length) && length <= 9 ? static_cast<uint16_t>(symbol << 8 | length) : 0;
  }
  for (uint32_t p = 0; p < 1024; ++p) {
    uint32_t symbol, length;
    h.fastValue[p] = 0;
    if (!lookup(h, p << 6, 16, symbol, length)) continue;
    const uint32_t size = symbol & 15;
    if (size == 0 || length + size > 10) continue;
    const int32_t value = extend((p >> (10 - length - size)) & ((1u << size) - 1), size);
    h.fastValue[p] = static_cast<int32_t>((static_cast<uint32_t>(value) << 16) | ((symbol >> 4) << 8) | (length + size));
  }
  std::memcpy(t.counts, counts, 16);
  std::memcpy(t.symbols, symbols, total);
  t.defined = true;
  return 0;
}

int32_t Jpeg_DecodeBlock(BitReader* r, JpegScanComponent& comp, int16_t block[64]) {
  clearBlock(block);
  RawBitView view;
  if (r && bitReaderRawView(r, view)) {
    if (decodeBlockRaw(r, view, comp, block)) return 0;
    clearBlock(block);
  }
  uint32_t bits = BitReader_Show(r);
  uint32_t symbol, length;
  if (!lookup(*comp.dc, bits, 11, symbol, length) || symbol > 11) return -1;
  int32_t value;
  if (!takeValue(r, bits, length, symbol, value)) return -1;
  const int16_t dc = static_cast<int16_t>(comp.dcPredictor + value);
  comp.dcPredictor = dc;
  block[0] = dc;

  for (uint32_t k = 1; k < 64;) {
    bits = BitReader_Show(r);
    if (!lookup(*comp.ac, bits, 16, symbol, length)) return -1;
    if (symbol == 0) return BitReader_Skip(r, length) == 0 ? 0 : -1;  // end of block
    k += symbol >> 4;
    if (k > 63) return -1;
    if (!takeValue(r, bits, length, symbol & 15, value)) return -1;
    if (value) block[T::zigzag[k]] = static_cast<int16_t>(value);
    ++k;
  }
  return 0;
}

int32_t JpegBlockReader::decode(JpegScanComponent& comp, int16_t block[64], const uint8_t* quant, bool* ac) {
  if (!live_) {
    RawBitView view;
    live_ = bitReaderRawView(reader_, view);
    if (live_) {
      bits_ = RawBits(view);
      live_ = bits_.ok();
    }
  }
  if (live_) {
    clearBlock(block);
    const RawBits start = bits_;
    bool stored = true;
    if (quant ? decodeBlockBits<true>(bits_, comp, block, quant, stored)
              : decodeBlockBits<false>(bits_, comp, block, nullptr, stored)) {
      if (ac) *ac = stored;
      return 0;
    }
    start.seek(reader_);  // the slow path decides from the block's start
    live_ = false;
  }
  if (ac) *ac = true;
  const int32_t rc = Jpeg_DecodeBlock(reader_, comp, block);
  if (rc == 0 && quant) Jpeg_Dequantize(block, quant);
  return rc;
}

void JpegBlockReader::sync() {
  if (live_) bits_.seek(reader_);
  live_ = false;
}

void Jpeg_Dequantize(int16_t block[64], const uint8_t quant[64]) {
#if defined(__SSE2__)
  // The low 16 bits of each product, as below.
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + i));
    __m128i* b = reinterpret_cast<__m128i*>(block + i);
    _mm_storeu_si128(b, _mm_mullo_epi16(_mm_loadu_si128(b), _mm_unpacklo_epi8(q, zero)));
    _mm_storeu_si128(b + 1, _mm_mullo_epi16(_mm_loadu_si128(b + 1), _mm_unpackhi_epi8(q, zero)));
  }
#else
  for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(block[i] * quant[i]);
#endif
}

void Jpeg_IdctBlock(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns) {
  if (onlyDc(block)) return Jpeg_DcBlock(block[0], dst, stride, columns);
  Jpeg_IdctBlockAc(block, work, dst, stride, columns);
}

void Jpeg_IdctBlockAc(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns) {
#if defined(__x86_64__)
  if (haveAvx2() && idctAvx2(block, dst, stride, columns)) return;
#endif
  Jpeg_IdctBlockPlain(block, work, dst, stride, columns);
}

void Jpeg_DcBlock(int16_t dc, uint8_t* dst, uint32_t stride, uint32_t columns) {
  {
    // Both passes of the plain transform on a lone DC: one value everywhere.
    const int64_t v = (C4 * dc + 2048) >> 12;
    const uint8_t s = saturate((C4 * v + (1 << 19)) >> 20);
    if (columns == 8) {
      const uint64_t row = 0x0101010101010101u * s;
      for (uint32_t y = 0; y < 8; ++y) std::memcpy(dst + size_t{y} * stride, &row, 8);
    } else {
      for (uint32_t y = 0; y < 8; ++y) std::memset(dst + size_t{y} * stride, s, columns);
    }
  }
}

void Jpeg_IdctBlockPlain(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns) {
  int64_t out[8];
  // First pass down each column: (x + 2^11) >> 12.
  for (int u = 0; u < 8; ++u) {
    const int16_t* col = block + u;
    if (!(col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56])) {
      const int32_t v = static_cast<int32_t>((C4 * col[0] + 2048) >> 12);
      for (int y = 0; y < 8; ++y) work[y * 8 + u] = v;
      continue;
    }
    idct8(col, 8, out);
    for (int y = 0; y < 8; ++y) work[y * 8 + u] = static_cast<int32_t>((out[y] + 2048) >> 12);
  }
  // Second pass along each row: (x + 2^19) >> 20, saturated.
  for (int y = 0; y < 8; ++y) {
    const int32_t* row = work + y * 8;
    uint8_t* d = dst + size_t{static_cast<uint32_t>(y)} * stride;
    if (!(row[1] | row[2] | row[3] | row[4] | row[5] | row[6] | row[7])) {
      const uint8_t v = saturate((C4 * row[0] + (1 << 19)) >> 20);
      for (uint32_t x = 0; x < columns; ++x) d[x] = v;
      continue;
    }
    idct8(row, 1, out);
    for (uint32_t x = 0; x < columns; ++x) d[x] = saturate((out[x] + (1 << 19)) >> 20);
  }
}

}  // namespace vorn::engine
