// G.722.1 fixed-point type-IV DCT of 320 points: split butterflies, 10-point cores, rotation butterflies.
//
// The split stages turn the transform into 32 transforms of 10 points (each set's sums go to its
// low half in order, its differences to its high half in reverse order); the rotation stages merge
// two transforms of M points into one of 2M: for position m of the halves A (low) and B (high),
// with c = cos(pi (m + 1/2) / 4M) and s = -sin(...) from the stage's table,
//   even m: y[m] = c A - s B,  y[2M-1-m] = s A + c B
//   odd m:  y[m] = c A + s B,  y[2M-1-m] = s A - c B.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fixed/basic_op.h"
#include "tables/g7221_tables.h"
#include "vorn/assert.h"
#include "vorn/engine/g7221_decoder.h"

namespace {

namespace t = vorn::engine::tables::g7221;
using namespace vorn::engine::fixed;

constexpr int kLength = t::DCT_LENGTH;
constexpr int kCore = t::CORE_SIZE;
constexpr int kStages = t::DCT_LENGTH_LOG - 1;  // split stages, and as many rotation stages

const int16_t (*const kRotation[kStages])[2] = {t::s_cos_msin_2, t::s_cos_msin_4, t::s_cos_msin_8,
                                                t::s_cos_msin_16, t::s_cos_msin_32};

constexpr int kCoreExact = 5573;

// roundRotation(L_msu or L_mac of two L_mult products) from the exact sum p of the plain
// products: round_fx(L_shl(2 p, 1)) saturates exactly where 4 p + 2^15 leaves 32 bits, and the
// overflow flag is raised as the saturating operators raise it. No table value is -32768, so
// L_mult never saturates here.
inline Word16 rotation(int64_t p) {
  const int64_t r = 4 * p + 0x8000;
  if (r > MAX_32 || 4 * p < MIN_32) [[unlikely]] {
    tOverflow = 1;
    return static_cast<Word16>(r > MAX_32 ? 32767 : -32768);
  }
  return static_cast<Word16>(r >> 16);
}

#if defined(__SSE2__)
// One core with plain sums, outputs in lanes: for each input pair (2p, 2p + 1), madd against
// (dct_core_s[i][2p], dct_core_s[i][2p + 1]) for outputs i = 0..3, 4..7 and 8, 9 (exact 32-bit
// products and pair sums).
struct CorePairs {
  __m128i v[5][3];
};
const CorePairs& corePairs() {
  static const CorePairs pairs = [] {
    CorePairs c;
    for (int p = 0; p < 5; ++p)
      for (int g = 0; g < 3; ++g) {
        alignas(16) int16_t lanes[8] = {};
        for (int k = 0; k < 4 && 4 * g + k < kCore; ++k) {
          lanes[2 * k] = t::dct_core_s[4 * g + k][2 * p];
          lanes[2 * k + 1] = t::dct_core_s[4 * g + k][2 * p + 1];
        }
        c.v[p][g] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
      }
    return c;
  }();
  return pairs;
}

inline void coreSse2(const int16_t* x, int16_t* y) {
  const CorePairs& c = corePairs();
  __m128i acc[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (int p = 0; p < 5; ++p) {
    const __m128i xx = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(x[2 * p + 1])) << 16) |
                                                           static_cast<uint16_t>(x[2 * p])));
    for (int g = 0; g < 3; ++g) acc[g] = _mm_add_epi32(acc[g], _mm_madd_epi16(xx, c.v[p][g]));
  }
  const __m128i half = _mm_set1_epi32(0x8000);
  __m128i r[3];
  for (int g = 0; g < 3; ++g) r[g] = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(acc[g], 1), half), 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packs_epi32(r[0], r[1]));
  const int32_t tail = _mm_cvtsi128_si32(_mm_packs_epi32(r[2], r[2]));
  std::memcpy(y + 8, &tail, 4);
}

// Lanes that saturated in adds/subs: where the saturated and wrapped results differ.
inline __m128i saturatedLanes(__m128i saturated, __m128i wrapped) { return _mm_xor_si128(saturated, wrapped); }

// Eight lanes in reverse order.
inline __m128i reversed(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// Even and odd values of sixteen at p.
inline void deinterleave(const int16_t* p, __m128i& even, __m128i& odd) {
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v0, 16), 16), _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16));
  odd = _mm_packs_epi32(_mm_srai_epi32(v0, 16), _mm_srai_epi32(v1, 16));
}

// Eight pairs of a split stage: sums to low, differences to high - 8 .. high - 1 reversed.
// Stage 0 adds the dither (saturated) and halves: floor((x + y) / 2) and floor((x - y) / 2)
// from the halves and low bits, exact in 16 bits.
template <bool First>
inline void split8(const int16_t* src, const int16_t* dither, int16_t* low, int16_t* high, __m128i& over) {
  __m128i a, b;
  deinterleave(src, a, b);
  __m128i sum, diff;
  if (First) {
    __m128i de, dodd;
    deinterleave(dither, de, dodd);
    const __m128i x = _mm_adds_epi16(a, de), z = _mm_adds_epi16(a, dodd);
    over = _mm_or_si128(over, _mm_or_si128(saturatedLanes(x, _mm_add_epi16(a, de)), saturatedLanes(z, _mm_add_epi16(a, dodd))));
    const __m128i one = _mm_set1_epi16(1), bh = _mm_srai_epi16(b, 1);
    sum = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(x, 1), bh), _mm_and_si128(_mm_and_si128(x, b), one));
    diff = _mm_sub_epi16(_mm_sub_epi16(_mm_srai_epi16(z, 1), bh), _mm_and_si128(_mm_andnot_si128(z, b), one));
  } else {
    sum = _mm_adds_epi16(a, b);
    diff = _mm_subs_epi16(a, b);
    over = _mm_or_si128(over, _mm_or_si128(saturatedLanes(sum, _mm_add_epi16(a, b)), saturatedLanes(diff, _mm_sub_epi16(a, b))));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(low), sum);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(high - 8), reversed(diff));
}

// The rotation stages' factors as madd pairs per position m: forward (y[m]) and backward
// (y[2M-1-m]) products of (a, b).
struct RotationPairs {
  int16_t forward[kStages][320];
  int16_t backward[kStages][320];
  bool usable;  // no table value is -32768, so negating one is exact
};
const RotationPairs& rotationPairs() {
  static const RotationPairs pairs = [] {
    RotationPairs r{};
    r.usable = true;
    for (int stage = 0; stage < kStages; ++stage) {
      const int half = kCore << stage;
      for (int m = 0; m < half; ++m) {
        const int16_t c = kRotation[stage][m][0], sn = kRotation[stage][m][1];
        if (c == MIN_16 || sn == MIN_16) r.usable = false;
        const bool even = m % 2 == 0;
        r.forward[stage][2 * m] = c;
        r.forward[stage][2 * m + 1] = static_cast<int16_t>(even ? -sn : sn);
        r.backward[stage][2 * m] = sn;
        r.backward[stage][2 * m + 1] = static_cast<int16_t>(even ? c : -c);
      }
    }
    return r;
  }();
  return pairs;
}

// rotation() on four exact sums p in 32 bits: (p + 2^13) >> 14 packed with saturation; the flag
// lanes where 4 p + 2^15 leaves 32 bits (p >= 2^29 - 2^13 or p < -2^29).
inline __m128i rotated(__m128i p0, __m128i p1, __m128i& over) {
  const __m128i high = _mm_set1_epi32((1 << 29) - (1 << 13) - 1), low = _mm_set1_epi32(-(1 << 29));
  over = _mm_or_si128(over, _mm_or_si128(_mm_cmpgt_epi32(p0, high), _mm_cmplt_epi32(p0, low)));
  over = _mm_or_si128(over, _mm_or_si128(_mm_cmpgt_epi32(p1, high), _mm_cmplt_epi32(p1, low)));
  const __m128i r = _mm_set1_epi32(1 << 13);
  return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(p0, r), 14), _mm_srai_epi32(_mm_add_epi32(p1, r), 14));
}

inline void flagIfAny(__m128i over) {
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) tOverflow = 1;
}
#endif

}  // namespace

void G7221_InverseDct(int16_t coefficients[320], int16_t samples[320]) {
  VORN_ASSERT(samples + kLength <= coefficients || coefficients + kLength <= samples);
  int16_t work[kLength];
  int16_t* in = coefficients;
  int16_t* out = work;

  // Split stages; the first halves its sums after adding the dither bit of each position.
  for (int stage = 0; stage < kStages; ++stage) {
    const int span = kLength >> stage;
    const int16_t* src = in;
    int ditherAt = 0;
    for (int16_t* set = out; set < out + kLength; set += span) {
      int16_t* low = set;
      int16_t* high = set + span;
#if defined(__SSE2__)
      __m128i over = _mm_setzero_si128();
      for (; high - low >= 16; src += 16, low += 8, high -= 8) {
        if (stage == 0) {
          split8<true>(src, t::dither + ditherAt, low, high, over);
          ditherAt += 16;
        } else {
          split8<false>(src, nullptr, low, high, over);
        }
      }
      flagIfAny(over);
#endif
      while (low < high) {
        const Word16 a = *src++;
        const Word16 b = *src++;
        if (stage == 0) {
          *low++ = static_cast<Word16>(L_shr(L_add(add(a, t::dither[ditherAt]), b), 1));
          *--high = static_cast<Word16>(L_shr(L_sub(add(a, t::dither[ditherAt + 1]), b), 1));
          ditherAt += 2;
        } else {
          *low++ = add(a, b);
          *--high = sub(a, b);
        }
      }
    }
    std::swap(in, out);
  }

  // 10-point cores. When every input of a core lies within +-kCoreExact, no sum of the
  // saturating form can leave 32 bits (2 * kCoreExact * 192660 + 2^15 < 2^31, 192660 being
  // the largest row sum of |dct_core_s|): the sums are then taken plainly, with the same results.
  for (int base = 0; base < kLength; base += kCore) {
    int peak = 0;
    for (int j = 0; j < kCore; ++j) peak = std::max(peak, std::abs(static_cast<int>(in[base + j])));
    if (peak <= kCoreExact) {
#if defined(__SSE2__)
      coreSse2(in + base, out + base);
      continue;
#endif
      for (int i = 0; i < kCore; ++i) {
        int32_t acc = 0;
        for (int j = 0; j < kCore; ++j) acc += int32_t{in[base + j]} * t::dct_core_s[i][j];
        out[base + i] = static_cast<int16_t>((2 * acc + 0x8000) >> 16);
      }
      continue;
    }
    for (int i = 0; i < kCore; ++i) {
      Word32 acc = 0;
      for (int j = 0; j < kCore; ++j) acc = L_mac(acc, in[base + j], t::dct_core_s[i][j]);
      out[base + i] = round_fx(acc);
    }
  }
  std::swap(in, out);

  // Rotation stages; the last one writes the samples.
  for (int stage = 0; stage < kStages; ++stage) {
    const int span = kCore << (stage + 1);
    const int half = span / 2;
    const int16_t(*table)[2] = kRotation[stage];
    if (stage == kStages - 1) out = samples;
    for (int base = 0; base < kLength; base += span) {
      const int16_t* a = in + base;
      const int16_t* b = in + base + half;
      int16_t* y = out + base;
      int m = 0;
#if defined(__SSE2__)
      const RotationPairs& pairs = rotationPairs();
      if (pairs.usable) {
        __m128i over = _mm_setzero_si128();
        const int16_t* f = pairs.forward[stage];
        const int16_t* g = pairs.backward[stage];
        auto load = [](const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        for (; m + 8 <= half; m += 8) {
          const __m128i av = load(a + m), bv = load(b + m);
          const __m128i lo = _mm_unpacklo_epi16(av, bv), hi = _mm_unpackhi_epi16(av, bv);
          const __m128i forward = rotated(_mm_madd_epi16(lo, load(f + 2 * m)), _mm_madd_epi16(hi, load(f + 2 * m + 8)), over);
          const __m128i backward =
              rotated(_mm_madd_epi16(lo, load(g + 2 * m)), _mm_madd_epi16(hi, load(g + 2 * m + 8)), over);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(y + m), forward);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(y + span - 8 - m), reversed(backward));
        }
        flagIfAny(over);
      }
#endif
      for (; m < half; m += 2) {
        const Word16 c0 = table[m][0], s0 = table[m][1];
        const Word16 c1 = table[m + 1][0], s1 = table[m + 1][1];
        y[m] = rotation(int32_t{c0} * a[m] - int32_t{s0} * b[m]);
        y[span - 1 - m] = rotation(int32_t{s0} * a[m] + int32_t{c0} * b[m]);
        y[m + 1] = rotation(int32_t{c1} * a[m + 1] + int32_t{s1} * b[m + 1]);
        y[span - 2 - m] = rotation(int32_t{s1} * a[m + 1] - int32_t{c1} * b[m + 1]);
      }
    }
    std::swap(in, out);
  }
}
