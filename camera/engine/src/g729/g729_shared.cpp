// The fixed-point routines the G.729 decoder and encoder share: logarithm, power and inverse
// square root by table, LP filters, pitch interpolation, LSP conversions, gain prediction, the
// SID gain quantiser, taming and the comfort-noise excitation.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fixed/basic_op.h"
#include "fixed/oper_32b.h"
#include "g729/g729_math.h"
#include "tables/g729_tables.h"
#include "vorn/engine/g729.h"

namespace vorn::engine::g729 {

namespace t = tables::g729;
using namespace fixed;

constexpr int M = 10;
constexpr int L_SUBFR = 40;
constexpr int L_FRAME = 80;

// Normalises x so bit 30 is set; the exponent is then 30 minus the shift, and bits 25 to 30 give a
// number from 32 to 63 that picks the table interval. For x = 3 the shift is 29, the exponent 1,
// and index 48 - 32 = 16 with nothing to interpolate.
void Log2(Word32 x, Word16* exponent, Word16* fraction) {
  // A logarithm has no value here, so silence yields exponent 0 and fraction 0, and callers such
  // as G729_PredictGain go on without a test of their own.
  if (x <= 0) {
    *exponent = 0;
    *fraction = 0;
    return;
  }
  const Word16 e = norm_l(x);
  x = L_shl(x, e);
  *exponent = sub(30, e);
  x = L_shr(x, 9);
  Word16 i = extract_h(x);
  x = L_shr(x, 1);
  // The 15 bits below the index are the position inside the interval; the L_msu below moves from
  // tablog[i] towards tablog[i + 1] by that share, so the table needs an entry past the last
  // index.
  Word16 a = static_cast<Word16>(extract_l(x) & 0x7fff);
  i = sub(i, 32);
  Word32 y = L_deposit_h(t::tablog[i]);
  const Word16 d = sub(t::tablog[i], t::tablog[i + 1]);
  y = L_msu(y, d, a);
  *fraction = extract_h(y);
}

// Reverses Log2: the top 5 bits of the Q15 fraction select the interval, the low 10 bits become
// the Q15 interpolation weight. A fraction of 16384 gives index 16 and weight 0. The fraction must
// not be negative, or the index would be too.
Word32 Pow2(Word16 exponent, Word16 fraction) {
  Word32 x = L_mult(fraction, 32);
  const Word16 i = extract_h(x);
  x = L_shr(x, 1);
  const Word16 a = static_cast<Word16>(extract_l(x) & 0x7fff);
  x = L_deposit_h(t::tabpow[i]);
  const Word16 d = sub(t::tabpow[i], t::tabpow[i + 1]);
  x = L_msu(x, d, a);
  // The mantissa sits at exponent 30, so the shift is 30 - exponent, with rounding. An exponent of
  // 14 therefore shifts by 16 and the result fits a 16-bit word.
  return L_shr_r(x, sub(30, exponent));
}

Word32 InvSqrt(Word32 x) {
  if (x <= 0) return 0x3fffffff;
  Word16 e = norm_l(x);
  x = L_shl(x, e);
  e = sub(30, e);
  // Halving an exponent only works on one parity, so for an even one x is shifted down a bit first
  // and the table covers mantissas over two octaves, giving indices 0 to 47. x = 1 and x = 4 both
  // read tabsqr[0]; the final shifts are 1 and 2, so the second result is half the first, as 1 /
  // sqrt(4) requires.
  if ((e & 1) == 0) x = L_shr(x, 1);
  e = add(shr(e, 1), 1);
  x = L_shr(x, 9);
  Word16 i = extract_h(x);
  x = L_shr(x, 1);
  const Word16 a = static_cast<Word16>(extract_l(x) & 0x7fff);
  i = sub(i, 16);
  Word32 y = L_deposit_h(t::tabsqr[i]);
  const Word16 d = sub(t::tabsqr[i], t::tabsqr[i + 1]);
  y = L_msu(y, d, a);
  return L_shr(y, e);
}


// Filters x through all eleven coefficients. The caller must provide ten valid samples before
// x[0], since the filter history is read from there and not from a separate memory.
void residual(const Word16 a[11], const Word16* x, Word16* y, int length) {
  // When twice the sum of the coefficient magnitudes times the largest input stays within 32
  // bits, no partial sum can saturate: plain 32-bit sums for the whole call.
  int32_t coeffs = 0, largest = 0;
  for (int j = 0; j <= M; ++j) coeffs += std::abs(int32_t{a[j]});
  for (int i = -M; i < length; ++i) largest = std::max(largest, std::abs(int32_t{x[i]}));
  if (2 * int64_t{coeffs} * largest <= MAX_32) {
    int i = 0;
#if defined(__SSE2__)
    // Eight outputs at a time from pairs of products (every pair within the bound as well) when
    // the output does not overlap the input it reads. round_fx(shl3(2 sum)) is
    // (sum + 2^11) >> 12 saturated to 16 bits; a step saturates exactly when sum >= 2^27 - 2^11
    // or sum < -2^27.
    const uintptr_t out = reinterpret_cast<uintptr_t>(y), in = reinterpret_cast<uintptr_t>(x);
    // The input range runs from x[-10] to x[length - 1]. With overlapping buffers a block store
    // could change samples that the scalar order would still have read, so those calls take the
    // loop below.
    if (out + sizeof(Word16) * length <= in - sizeof(Word16) * M || out >= in + sizeof(Word16) * length) {
      auto load = [](const Word16* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
      auto pair = [](Word16 c0, Word16 c1) {
        return _mm_set1_epi32(static_cast<int32_t>((uint32_t{static_cast<uint16_t>(c1)} << 16) | static_cast<uint16_t>(c0)));
      };
      __m128i cc[6];
      for (int j = 0; j < 5; ++j) cc[j] = pair(a[2 * j], a[2 * j + 1]);
      cc[5] = pair(a[M], 0);
      const __m128i high = _mm_set1_epi32((1 << 27) - (1 << 11) - 1), low = _mm_set1_epi32(-(1 << 27));
      const __m128i half = _mm_set1_epi32(1 << 11);
      __m128i over = _mm_setzero_si128();
      for (; i + 8 <= length; i += 8) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        // Unpacking interleaves the two sample vectors so that one madd forms both products of a
        // pair. For j = 10 the second vector reuses u, because loading x[i - 11] would reach
        // before the ten history samples.
        for (int j = 0; j <= M; j += 2) {
          // a[j] x[i - j] + a[j + 1] x[i - j - 1]; the last pair's second factor is zero.
          const __m128i u = load(x + i - j), v = j < M ? load(x + i - j - 1) : u;
          lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(u, v), cc[j / 2]));
          hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(u, v), cc[j / 2]));
        }
        over = _mm_or_si128(over, _mm_or_si128(_mm_cmpgt_epi32(lo, high), _mm_cmplt_epi32(lo, low)));
        over = _mm_or_si128(over, _mm_or_si128(_mm_cmpgt_epi32(hi, high), _mm_cmplt_epi32(hi, low)));
        const __m128i r = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, half), 12), _mm_srai_epi32(_mm_add_epi32(hi, half), 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), r);
      }
      // Range violations are gathered over the whole call and tested once. The flag is only ever
      // raised here, so an overflow noted earlier survives.
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) fixed::tOverflow = 1;
    }
#endif
    // Takes the samples left over when length is not a multiple of 8, or all of them if the vector
    // loop was skipped. A 40-sample subframe leaves none.
    for (; i < length; ++i) {
      int32_t sum = 0;
      for (int j = 0; j <= M; ++j) sum += int32_t{a[j]} * x[i - j];
      // Coefficients are Q12: with a[0] = 4096 and x = 100 the doubled product is 819200, times 8
      // is 6553600, and its rounded high word is 100 again.
      y[i] = round_fx(shl3(sum * 2));
    }
    return;
  }
  // Reached when the bound for the whole call fails. Each sample is then judged by its own terms,
  // so a loud passage pays for the term-by-term chain only where saturation is possible.
  for (int i = 0; i < length; ++i) {
    int64_t sum = int64_t(x[i]) * a[0] * 2;
    int64_t magnitude = sum < 0 ? -sum : sum;
    for (int j = 1; j <= M; ++j) {
      const int64_t term = int64_t(a[j]) * x[i - j] * 2;
      sum += term;
      magnitude += term < 0 ? -term : term;
    }
    Word32 s;
    if (magnitude <= MAX_32) {
      s = Word32(sum);
    } else {
      s = clamp32(product(x[i], a[0]));
      for (int j = 1; j <= M; ++j) s = clamp32(s + product(a[j], x[i - j]));
    }
    y[i] = round_fx(shl3(s));
  }
}

// Runs the recursive filter in a local buffer with the ten past outputs placed in front, so x and
// y may be the same array. The buffer holds 160 new samples, which is the longest length a caller
// may pass.
void synthesize(const Word16 a[11], const Word16* x, Word16* y, int length, Word16 mem[10], bool update) {
  Word16 buf[M + 2 * L_FRAME];
  std::memcpy(buf, mem, sizeof(Word16) * M);
  Word16* yy = buf + M;
  // Sum of the feedback coefficients' magnitudes, and the largest output magnitude so far (the
  // memory included): with them a bound on the terms' magnitudes per sample.
  int32_t coeffs = 0, largest = 0;
  for (int j = 1; j <= M; ++j) coeffs += std::abs(int32_t{a[j]});
  for (int j = 0; j < M; ++j) largest = std::max(largest, std::abs(int32_t{buf[j]}));
  const int32_t a0 = std::abs(int32_t{a[0]});
  for (int i = 0; i < length; ++i) {
    // The largest value covers the memory and every output so far and never shrinks, so it may
    // overestimate after a peak has left the ten-sample window. That costs speed, not accuracy:
    // the sample just goes to the exact check below.
    if (2 * (int64_t{a0} * std::abs(int32_t{x[i]}) + int64_t{coeffs} * largest) <= MAX_32) {
      int32_t sum = int32_t{x[i]} * a[0];
      for (int j = 1; j <= M; ++j) sum -= int32_t{a[j]} * yy[i - j];
      yy[i] = round_fx(shl3(sum * 2));
      largest = std::max(largest, std::abs(int32_t{yy[i]}));
      continue;
    }
    // When the magnitudes of the terms sum within 32 bits no partial sum can saturate, so the
    // plain sum is the saturating chain's result; otherwise the chain runs term by term.
    int64_t sum = int64_t(x[i]) * a[0] * 2;
    int64_t magnitude = sum < 0 ? -sum : sum;
    for (int j = 1; j <= M; ++j) {
      const int64_t term = int64_t(a[j]) * yy[i - j] * 2;
      sum -= term;
      magnitude += term < 0 ? -term : term;
    }
    Word32 s;
    if (magnitude <= MAX_32) {
      s = Word32(sum);
    } else {
      s = clamp32(product(x[i], a[0]));
      for (int j = 1; j <= M; ++j) s = clamp32(s - product(a[j], yy[i - j]));
    }
    yy[i] = round_fx(shl3(s));
    largest = std::max(largest, std::abs(int32_t{yy[i]}));
  }
  std::memcpy(y, yy, sizeof(Word16) * static_cast<size_t>(length));
  // Taken from the joined buffer, so a length under 10 also works: with 4 new samples the memory
  // becomes the 6 latest old ones followed by those 4.
  if (update) std::memcpy(mem, yy + length - M, sizeof(Word16) * M);
}

void lsfToLsp(const Word16 lsf[10], Word16 lsp[10]) {
  for (int i = 0; i < M; ++i) {
    // The high byte of the scaled frequency is the table index and the low byte the offset within
    // the step. An LSF of 12868, a quarter turn in Q13, scales to 8192, so index 32 and offset 0.
    const Word16 freq = mult(lsf[i], 20861);  // 1 / (2 pi), Q17
    Word16 ind = shr(freq, 8);
    const Word16 offset = static_cast<Word16>(freq & 0x00ff);
    if (ind > 63) ind = 63;
    if (ind < 0) ind = 0;  // not reached by stable LSFs (at least 40)
    const Word32 tmp = L_mult(t::slope_cos[ind], offset);
    lsp[i] = add(t::table2[ind], extract_l(L_shr(tmp, 13)));
  }
}

void lsfStability(Word16 lsf[10]) {
  // One pass of neighbour swaps: a value that is too small moves down by at most one place, while
  // a large one can travel to the end.
  for (int j = 0; j < M - 1; ++j) {
    if (L_sub(lsf[j + 1], lsf[j]) < 0) {
      const Word16 tmp = lsf[j + 1];
      lsf[j + 1] = lsf[j];
      lsf[j] = tmp;
    }
  }
  if (lsf[0] < t::L_LIMIT) {
    lsf[0] = static_cast<Word16>(t::L_LIMIT);
    std::fputs("lsp_stability warning Low \n", stderr);
  }
  // Runs upwards so that each gap is measured from a neighbour already raised; one correction can
  // push the following values up in turn. The floor on lsf[0] must come before it and the ceiling
  // on lsf[9] after it.
  for (int j = 0; j < M - 1; ++j) {
    if (L_sub(L_sub(lsf[j + 1], lsf[j]), t::GAP3) < 0) lsf[j + 1] = add(lsf[j], static_cast<Word16>(t::GAP3));
  }
  if (lsf[M - 1] > t::M_LIMIT) {
    lsf[M - 1] = static_cast<Word16>(t::M_LIMIT);
    std::fputs("lsp_stability warning High \n", stderr);
  }
}

void lspPrevCompose(const Word16 res[10], Word16 lsf[10], const Word16 fg[4][10], const Word16 freqPrev[4][10],
                    const Word16 fgSum[10]) {
  for (int j = 0; j < M; ++j) {
    Word32 acc = L_mult(res[j], fgSum[j]);
    // Row 0 of freqPrev is the newest residual. The doubling in L_mac and the high-word extraction
    // cancel the Q15 weights, so the result keeps the scale of the residuals and is truncated, not
    // rounded.
    for (int k = 0; k < 4; ++k) acc = L_mac(acc, freqPrev[k][j], fg[k][j]);
    lsf[j] = extract_h(acc);
  }
}

// Undoes lspPrevCompose: the share predicted from past residuals is subtracted first, and what
// remains is divided by the current residual's weight through its stored reciprocal.
void lspPrevExtract(const Word16 lsf[10], Word16 res[10], const Word16 fg[4][10], const Word16 freqPrev[4][10],
                    const Word16 fgSumInv[10]) {
  for (int j = 0; j < M; ++j) {
    Word32 acc = L_deposit_h(lsf[j]);
    for (int k = 0; k < 4; ++k) acc = L_msu(acc, freqPrev[k][j], fg[k][j]);
    const Word16 tmp = extract_h(acc);
    // The reciprocal is in Q12: doubling, the shift by 3 and the high word together divide by
    // 4096, so a factor of 4096 returns tmp unchanged.
    res[j] = extract_h(L_shl(L_mult(tmp, fgSumInv[j]), 3));
  }
}

void lspPrevUpdate(const Word16 res[10], Word16 freqPrev[4][10]) {
  // Rows move from the oldest end so none is overwritten before it is copied. Call this after the
  // current vector has been composed or extracted, as both of those expect only earlier residuals
  // in the history.
  for (int k = 3; k > 0; --k) std::memcpy(freqPrev[k], freqPrev[k - 1], sizeof(Word16) * M);
  std::memcpy(freqPrev[0], res, sizeof(Word16) * M);
}

// Stores the correction as Q10 decibels in past[0], the newest slot, after shifting the older
// entries.
void gainUpdate(Word16 past[4], Word32 gainCorrection) {
  for (int i = 3; i > 0; --i) past[i] = past[i - 1];
  Word16 e, f;
  Log2(gainCorrection, &e, &f);
  // Subtracting 13 removes the Q13 scale of the input. With a zero fraction, a correction of 16384
  // (2.0) gives log2 = 1, which is 8192 after the shift and 6165 after the factor, or 6.02 dB in
  // Q10. The shift saturates once the logarithm reaches 4.
  const Word32 acc = L_Comp(sub(e, 13), f);
  past[0] = mult(extract_h(L_shl(acc, 13)), 24660);
}

Word16 sidEnergyIndex(Word16 eTmp, Word16* enerq) {
  if (sub(eTmp, -2721) <= 0) {
    *enerq = -12;
    return 0;
  }
  if (sub(eTmp, 22111) > 0) {
    *enerq = 66;
    return 31;
  }
  Word16 index;
  // Lower range in 4 dB steps. An input of 0 becomes 3401, 3401 * 24 >> 15 is 2, and the energy is
  // 2 * 4 - 8 = 0 dB. The minimum of 1 keeps index 0 for the branch at the bottom.
  if (sub(eTmp, 4762) <= 0) {
    eTmp = add(eTmp, 3401);
    index = mult(eTmp, 24);
    if (index < 1) index = 1;
    *enerq = sub(shl(index, 2), 8);
    return index;
  }
  // Upper range in 2 dB steps. For 10240, about 30 dB, 9900 * 193 >> 15 is 58, a quarter of that
  // is 14, less one is 13, and the energy is 30 dB. The minimum of 6 stops inputs just above the
  // boundary from falling back to index 5 of the coarser range.
  eTmp = sub(eTmp, 340);
  index = sub(shr(mult(eTmp, 193), 2), 1);
  if (index < 6) index = 6;
  *enerq = add(shl(index, 1), 4);
  return index;
}

namespace {

Word16 quantEnergy(Word32 x, Word16 sh, Word16* enerq) {
  Word16 e, f;
  Log2(x, &e, &f);
  // Taking off sh undoes the scaling the energy was given, then integer and fraction parts are
  // joined in Q10; rounding f * 1024 turns the Q15 fraction into that scale.
  Word16 eTmp = shl(sub(e, sh), 10);
  eTmp = add(eTmp, mult_r(f, 1024));
  return sidEnergyIndex(eTmp, enerq);
}

// Square root of a 32-bit value by 14 bisection steps.
Word16 sqrtBits(Word32 num) {
  Word16 rez = 0;
  Word16 bit = 0x4000;
  for (int i = 0; i < 14; ++i) {
    const Word16 c = add(rez, bit);
    // L_mult doubles the square, so the result is the root of num / 2: 200 gives 10, as 2 * 10 *
    // 10 = 200. The bits tried run from 16384 down to 2, so the result is even, and a negative num
    // gives 0.
    if (L_sub(num, L_mult(c, c)) >= 0) rez = c;
    bit = shr(bit, 1);
  }
  return rez;
}

}  // namespace

}  // namespace vorn::engine::g729

using namespace vorn::engine::fixed;
namespace g = vorn::engine::g729;
namespace t = vorn::engine::tables::g729;

namespace {

#if defined(__SSE2__)

// The interpolation's plain sums for eight outputs at a time: the same 32-bit sums (wrapping
// alike) from pairs of products, round_fx saturating and flagging as it does. Each block reads
// only samples before it when the lag exceeds 17.
void interpolateLanes(int16_t* exc, const int16_t* x0, int frac) {
  const int16_t* c1 = &t::inter_3l[frac];
  const int16_t* c2 = &t::inter_3l[t::UP_SAMP - frac];
  __m128i cc[t::L_INTER10];
  for (int i = 0, k = 0; i < t::L_INTER10; ++i, k += t::UP_SAMP)
    cc[i] = _mm_set1_epi32(static_cast<int32_t>((uint32_t{static_cast<uint16_t>(c2[k])} << 16) | static_cast<uint16_t>(c1[k])));
  auto load = [](const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  // Above this limit, adding the rounding constant would wrap to a negative value. Such lanes are
  // masked and replaced by the 16-bit maximum after the shift, which is what round_fx returns.
  const __m128i limit = _mm_set1_epi32(MAX_32 - 0x8000), half = _mm_set1_epi32(0x8000), top = _mm_set1_epi32(MAX_16);
  __m128i over = _mm_setzero_si128();
  // Blocks must run in order, each stored before the next one loads: at short lags a later block
  // reads outputs of an earlier one.
  for (int j0 = 0; j0 < 40; j0 += 8) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (int i = 0; i < t::L_INTER10; ++i) {
      const __m128i a = load(x0 + j0 - i), b = load(x0 + j0 + 1 + i);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), cc[i]));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), cc[i]));
    }
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    const __m128i oLo = _mm_cmpgt_epi32(lo, limit), oHi = _mm_cmpgt_epi32(hi, limit);
    over = _mm_or_si128(over, _mm_or_si128(oLo, oHi));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, half), 16);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, half), 16);
    lo = _mm_or_si128(_mm_andnot_si128(oLo, lo), _mm_and_si128(oLo, top));
    hi = _mm_or_si128(_mm_andnot_si128(oHi, hi), _mm_and_si128(oHi, top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(exc + j0), _mm_packs_epi32(lo, hi));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) tOverflow = 1;
}

#endif


// Writes 40 samples at exc from the signal lag samples earlier, using two interleaved coefficient
// phases, one reaching back and one forward. Up to lag + 10 samples before exc must be valid.
void interpolatePitch(int16_t* exc, int32_t lag, int32_t fraction) {
  const int16_t* x0 = exc - lag;
  Word16 frac = negate(static_cast<Word16>(fraction));
  // A negative phase is replaced by one full sample back plus the remaining thirds: fraction 1
  // gives -1, which becomes phase 2 with x0 one sample earlier.
  if (frac < 0) {
    frac = add(frac, static_cast<Word16>(t::UP_SAMP));
    --x0;
  }
  // When twice the largest past sample times the sum of the phase's coefficient magnitudes fits
  // in 32 bits, no partial sum can saturate: plain 32-bit sums.
  // Below a lag of 50 the window takes in samples written by this call, at most three
  // generations of gain 2.06 each: the bound allows for a factor of 9 and keeps half the range.
  static const std::array<int32_t, 3> kPhaseMagnitude = [] {
    std::array<int32_t, 3> m{};
    for (int f = 0; f < 3; ++f)
      for (int k = 0; k < 30; k += 3) m[f] += std::abs(t::inter_3l[f + k]) + std::abs(t::inter_3l[3 - f + k]);
    return m;
  }();
  {
    int32_t largest = 0;
    for (int i = -9; i < 40 + 10; ++i) largest = std::max(largest, std::abs(int32_t(x0[i])));
    // From a lag of 50 on, the last sample the window touches is exc[-1], so nothing written here
    // is read back and the plain bound is enough.
    const int64_t growth = lag < 50 ? 9 : 1;
    if (int64_t(largest) * growth * kPhaseMagnitude[frac] * 2 <= MAX_32 / 2) {
#if defined(__SSE2__)
      if (lag > 17) return interpolateLanes(exc, x0, frac);
#endif
      const int16_t* c1 = &t::inter_3l[frac];
      const int16_t* c2 = &t::inter_3l[t::UP_SAMP - frac];
      // Serves lags of 17 and below, where a block of eight would need samples it has not yet
      // produced; here each output is stored before the next one is computed.
      for (int j = 0; j < 40; ++j) {
        const int16_t* x1 = x0 + j;
        const int16_t* x2 = x1 + 1;
        int32_t sum = 0;
        for (int i = 0, k = 0; i < t::L_INTER10; ++i, k += t::UP_SAMP) sum += 2 * (x1[-i] * c1[k] + x2[i] * c2[k]);
        exc[j] = round_fx(sum);
      }
      return;
    }
  }
  for (int j = 0; j < 40; ++j) {
    const int16_t* x1 = x0++;
    const int16_t* x2 = x0;
    const int16_t* c1 = &t::inter_3l[frac];
    const int16_t* c2 = &t::inter_3l[t::UP_SAMP - frac];
    int64_t sum = 0, magnitude = 0;
    for (int i = 0, k = 0; i < t::L_INTER10; ++i, k += t::UP_SAMP) {
      const int64_t t1 = int64_t(x1[-i]) * c1[k] * 2, t2 = int64_t(x2[i]) * c2[k] * 2;
      sum += t1 + t2;
      magnitude += (t1 < 0 ? -t1 : t1) + (t2 < 0 ? -t2 : t2);
    }
    Word32 s = Word32(sum);
    if (magnitude > MAX_32) {  // a partial sum may saturate: the chain term by term
      s = 0;
      // Saturation depends on the order of additions, so the backward and forward products
      // alternate tap by tap, exactly as the chain defines them.
      for (int i = 0, k = 0; i < t::L_INTER10; ++i, k += t::UP_SAMP) {
        s = g::clamp32(s + g::product(x1[-i], c1[k]));
        s = g::clamp32(s + g::product(x2[i], c2[k]));
      }
    }
    exc[j] = round_fx(s);
  }
}

}  // namespace

extern "C" {

// Predicts the fixed-codebook gain: the energy of the code in the log domain and a constant, plus
// the weighted past[] corrections that gainUpdate keeps, converted back to a linear mantissa and
// exponent.
ENGINE_API int32_t G729_PredictGain(const int16_t past[4], const int16_t code[40], int16_t* gain, int16_t* exponent) {
  Word32 tmp = 0;
  for (int i = 0; i < 40; ++i) tmp = L_mac(tmp, code[i], code[i]);
  Word16 e, f;
  g::Log2(tmp, &e, &f);
  tmp = Mpy_32_16(e, f, -24660);
  tmp = L_mac(tmp, 32588, 32);
  tmp = L_shl(tmp, 10);
  for (int i = 0; i < 4; ++i) tmp = L_mac(tmp, t::pred[i], past[i]);
  Word16 g0 = extract_h(tmp);
  // g0 is in Q8 decibels, and 5439 converts it to a base-2 logarithm in Q16. For g0 = 6144 (24 dB)
  // the value is 261072, whose integer part is 3, so the exponent returned is 11 and the gain is
  // the mantissa divided by 2^11.
  tmp = L_shr(L_mult(g0, 5439), 8);
  L_Extract(tmp, &e, &f);
  *gain = extract_l(g::Pow2(14, f));
  *exponent = sub(14, e);
  return 0;
}

ENGINE_API int32_t G729_ConcealGainMemory(int16_t past[4]) {
  Word32 tmp = 0;
  for (int i = 0; i < 4; ++i) tmp = L_add(tmp, L_deposit_l(past[i]));
  // For a lost frame the history gets its own average less 4 dB (4096 in Q10), but not below -14
  // dB. Four zeros push -4096; four values of -12000 would give -16096 and are held at -14336.
  Word16 av = sub(extract_l(L_shr(tmp, 2)), 4096);
  if (av < -14336) av = -14336;
  for (int i = 3; i > 0; --i) past[i] = past[i - 1];
  past[0] = av;
  return 0;
}

// Brings one or two block energies to a common scale and quantises their scaled sum. Even with a
// count of zero or less, energies[0] and exponents[0] are read, so both arrays need an element.
ENGINE_API int32_t G729_QuantizeSidGain(const int16_t* energies, const int16_t* exponents, int32_t count,
                                        int16_t* quantized, int16_t* index) {
  Word32 x;
  Word16 sh1, hi, lo;
  if (count <= 0) {
    const Word32 acc = L_shl(L_deposit_l(energies[0]), exponents[0]);
    L_Extract(acc, &hi, &lo);
    x = Mpy_32_16(hi, lo, t::fact[0]);
    sh1 = 0;
  } else {
    if (count > 2) count = 2;
    sh1 = exponents[0];
    for (int i = 1; i < count; ++i)
      if (exponents[i] < sh1) sh1 = exponents[i];
    // The smallest exponent sets the common scale, and marg leaves headroom for the sum. With
    // exponents 5 and 7, the second energy is shifted left by 2 bits less than the first.
    sh1 = add(sh1, static_cast<Word16>(16 - t::marg[count]));
    x = 0;
    for (int i = 0; i < count; ++i) x = L_add(x, L_shl(L_deposit_l(energies[i]), sub(sh1, exponents[i])));
    L_Extract(x, &hi, &lo);
    x = Mpy_32_16(hi, lo, t::fact[count]);
  }
  *index = g::quantEnergy(x, sh1, quantized);
  return 0;
}

ENGINE_API int32_t G729_SidGainDecode(int32_t index, int16_t* gain, int16_t* exponent) {
  // Limits the index to the 32 levels sidEnergyIndex can produce, so an index out of range cannot
  // read outside the table.
  if (index < 0) index = 0;
  if (index > 31) index = 31;
  *gain = t::tab_Sidgain[index];
  *exponent = 2;
  return 0;
}

// Fills entries 2 to 4 only: the energy of z, minus twice its correlation with x, and twice its
// correlation with y. Entries 0 and 1 are left as the caller set them.
ENGINE_API int32_t G729_CorrelateGainTerms(const int16_t x[40], const int16_t y[40], const int16_t z[40],
                                           int16_t coeff[5], int16_t exps[5]) {
  Word16 zs[40];
  // Shifting z down by 3 makes room for 40 accumulated products. The exponent offsets match z in
  // Q12: the factor of two in the cross terms is carried by the exponent (e - 7 instead of e - 6)
  // and not by the mantissa.
  for (int i = 0; i < 40; ++i) zs[i] = shr(z[i], 3);
  // Starting from 1 keeps the energy non-zero for a silent z, so normalisation still gives a full
  // mantissa: e = 30 and coeff[2] = 16384.
  Word32 s = 1;
  for (int i = 0; i < 40; ++i) s = L_mac(s, zs[i], zs[i]);
  Word16 e = norm_l(s);
  coeff[2] = round_fx(L_shl(s, e));
  exps[2] = add(e, 3);
  s = 1;
  for (int i = 0; i < 40; ++i) s = L_mac(s, x[i], zs[i]);
  e = norm_l(s);
  coeff[3] = negate(round_fx(L_shl(s, e)));
  exps[3] = sub(e, 7);
  s = 1;
  for (int i = 0; i < 40; ++i) s = L_mac(s, y[i], zs[i]);
  e = norm_l(s);
  coeff[4] = round_fx(L_shl(s, e));
  exps[4] = sub(e, 7);
  return 0;
}

ENGINE_API void G729_Residual(const int16_t a[11], const int16_t* x, int16_t* y) { g::residual(a, x, y, 40); }

ENGINE_API void G729_Synthesize(const int16_t a[11], const int16_t* x, int16_t* y, int32_t length, int16_t memory[10],
                                int32_t update) {
  // The limits match the local buffer of synthesize, which does no check itself. Only an update
  // value of exactly 1 writes the memory back.
  if (length < 0) length = 0;
  if (length > 2 * 80) length = 2 * 80;
  g::synthesize(a, x, y, static_cast<int>(length), memory, update == 1);
}

ENGINE_API void G729_InterpolatePitch(int16_t* exc, int32_t lag, int32_t fraction) {
  interpolatePitch(exc, lag, fraction);
}

// Tracks the worst-case growth of an excitation error through the pitch loop, with 0x4000 as one
// unit. The newest entry is err[0].
ENGINE_API void G729_UpdateTamingError(int16_t gainPitch, int32_t lag, int32_t err[4]) {
  Word32 worst = -1;
  Word16 hi, lo;
  auto step = [&](Word32 v) {
    L_Extract(v, &hi, &lo);
    // One unit plus the gain times the old error: an error of 16384 with a Q14 gain of 8192 gives
    // 16384 + 8192 = 24576.
    Word32 tmp = L_add(0x00004000, L_shl(Mpy_32_16(hi, lo, gainPitch), 1));
    if (L_sub(tmp, worst) > 0) worst = tmp;
    return tmp;
  };
  const int n = lag - 40;
  if (n < 0) {
    // A lag shorter than the subframe feeds the loop with its own output, so the gain is applied
    // twice in a row and the larger result counts.
    step(step(err[0]));
  } else {
    const int zone1 = t::tab_zone[n];
    const int zone2 = t::tab_zone[lag - 1];
    for (int i = zone1; i <= zone2; ++i) step(err[i]);
  }
  for (int i = 3; i >= 1; --i) err[i] = err[i - 1];
  err[0] = worst;
}

}  // extern "C"

namespace vorn::engine::g729 {

Word16 RandomSource::next() {
  // A precomputed sequence takes precedence and leaves seed untouched; the cursor keeps counting
  // and wraps only in the index.
  if (sequence) return sequence[(*cursor)++ % kRandomSequence];
  return Random(seed);
}

// Builds 80 samples of comfort noise in two subframes, each mixing a pitch part, a Gaussian part
// and four pulses whose gain is solved to meet the target energy. exc needs 113 earlier samples,
// for the longest lag of 103 with the filter reach. The draws must keep their number and order, or
// generator and precomputed sequence part ways.
void randomExcitation(Word16 curGain, Word16* exc, RandomSource src, bool encoder, Word32 err[4]) {
  // Silence takes no random numbers. The encoder still advances its taming history for both
  // subframes, and with zero gain each new entry is one unit.
  if (curGain == 0) {
    std::memset(exc, 0, sizeof(int16_t) * 80);
    if (encoder)
      for (int s = 0; s < 2; ++s) G729_UpdateTamingError(0, 41, err);
    return;
  }
  for (int iSub = 0; iSub < 80; iSub += 40) {
    int16_t* cur = exc + iSub;
    Word16 pos[4], sign[4];
    // The first draw is cut into fields from the low end: 2 bits of fraction, 6 bits of lag (40 to
    // 103), then position and sign of two pulses. A value of 45 gives fraction 0 and lag 51.
    Word16 r = src.next();
    Word16 frac = sub(static_cast<Word16>(r & 3), 1);
    if (frac == 2) frac = 0;
    r = shr(r, 2);
    const Word16 t0 = add(static_cast<Word16>(r & 0x3f), 40);
    r = shr(r, 6);
    Word16 v = static_cast<Word16>(r & 7);
    // Positions are five times a 3-bit number plus a track offset: 0, 1, 2, and 3 or 4 for the
    // last pulse. The tracks are disjoint, so pulses never share a sample and the highest position
    // is 39.
    pos[0] = add(shl(v, 2), v);
    r = shr(r, 3);
    sign[0] = static_cast<Word16>(r & 1);
    r = shr(r, 1);
    v = static_cast<Word16>(r & 7);
    pos[1] = add(add(shl(v, 2), v), 1);
    r = shr(r, 3);
    sign[1] = static_cast<Word16>(r & 1);
    r = src.next();
    v = static_cast<Word16>(r & 7);
    pos[2] = add(add(shl(v, 2), v), 2);
    r = shr(r, 3);
    sign[2] = static_cast<Word16>(r & 1);
    r = shr(r, 1);
    v = static_cast<Word16>(r & 0xf);
    pos[3] = add(static_cast<Word16>(v & 1), 3);
    v = static_cast<Word16>(shr(v, 1) & 7);
    pos[3] = add(pos[3], add(shl(v, 2), v));
    r = shr(r, 4);
    sign[3] = static_cast<Word16>(r & 1);
    Word16 gp = static_cast<Word16>(src.next() & 0x1fff);
    const Word16 gp2 = shl(gp, 1);

    Word16 excg[40], excs[40];
    Word32 acc = 0;
    for (int i = 0; i < 40; ++i) {
      Word32 sum = 0;
      // Adding twelve uniform values approximates a Gaussian one. The energy gathered alongside
      // lets the InvSqrt step scale the whole block to curGain.
      for (int n = 0; n < 12; ++n) sum = L_add(sum, L_deposit_l(src.next()));
      const Word16 gv = extract_l(L_shr(sum, 7));
      acc = L_mac(acc, gv, gv);
      excg[i] = gv;
    }
    acc = InvSqrt(L_shr(acc, 1));
    Word16 hi, lo;
    L_Extract(acc, &hi, &lo);
    Word16 tmp1 = add(curGain, mult_r(curGain, static_cast<Word16>(t::FRAC1)));
    acc = Mpy_32_16(hi, lo, tmp1);
    Word16 sh = norm_l(acc);
    tmp1 = extract_h(L_shl(acc, sh));
    sh = sub(sh, 14);
    for (int i = 0; i < 40; ++i) excg[i] = shr_r(mult_r(excg[i], tmp1), sh);

    G729_InterpolatePitch(cur, t0, frac);

    Word16 max = 0;
    for (int i = 0; i < 40; ++i) {
      const Word16 s = add(mult_r(cur[i], gp2), excg[i]);
      cur[i] = s;
      const Word16 a = abs_s(s);
      if (a > max) max = a;
    }
    if (max == 0) {
      sh = 0;
    } else {
      // Leaves three spare bits: a peak of 20000 is shifted by 3 to 2500. Magnitudes then stay
      // within 4096, and the doubled energy of 40 samples, at most 1342177280, fits 32 bits.
      sh = sub(3, norm_s(max));
      if (sh <= 0) sh = 0;
    }
    for (int i = 0; i < 40; ++i) excs[i] = shr(cur[i], sh);

    Word32 ener = 0;
    for (int i = 0; i < 40; ++i) ener = L_mac(ener, excs[i], excs[i]);
    Word16 inter = 0;
    for (int i = 0; i < 4; ++i) inter = sign[i] == 0 ? sub(inter, excs[pos[i]]) : add(inter, excs[pos[i]]);

    // The pulse gain g solves 4 g^2 + 2 g * inter + energy = target, where the target k is about
    // 2.5 * curGain^2. acc becomes twice the reduced discriminant, which suits sqrtBits because it
    // returns the root of half its argument.
    acc = L_shr(L_mult(curGain, 40), 6);
    tmp1 = extract_l(acc);
    const Word32 k = L_mult(curGain, tmp1);
    acc = L_shr(k, add(1, shl(sh, 1)));
    acc = L_sub(acc, ener);
    inter = shr(inter, 1);
    acc = L_mac(acc, inter, inter);
    sh = add(sh, 1);

    // No real gain exists when the mix already holds too much energy. The pitch part is then
    // dropped, the Gaussian part stands alone, and K0 times the target replaces the measured
    // difference; gp = 0 also reaches the taming update.
    if (acc < 0) {
      std::memcpy(cur, excg, sizeof(excg));
      Word16 a = static_cast<Word16>(abs_s(excg[pos[0]]) | abs_s(excg[pos[1]]));
      const Word16 b = static_cast<Word16>(abs_s(excg[pos[2]]) | abs_s(excg[pos[3]]));
      a = static_cast<Word16>(a | b);
      sh = (a & 0x4000) == 0 ? 1 : 2;
      inter = 0;
      for (int i = 0; i < 4; ++i) {
        const Word16 s = shr(excg[pos[i]], sh);
        inter = sign[i] == 0 ? sub(inter, s) : add(inter, s);
      }
      L_Extract(k, &hi, &lo);
      acc = Mpy_32_16(hi, lo, static_cast<Word16>(t::K0));
      acc = L_shr(acc, sub(shl(sh, 1), 1));
      acc = L_mac(acc, inter, inter);
      gp = 0;
    }

    const Word16 root = sqrtBits(acc);
    Word16 x1 = sub(root, inter);
    const Word16 x2 = negate(add(inter, root));
    // Both roots meet the target energy; the one of smaller magnitude adds the weaker pulses. The
    // shift below then halves it and undoes the scaling by sh.
    if (abs_s(x2) < abs_s(x1)) x1 = x2;
    Word16 gain = shr_r(x1, sub(2, sh));
    if (gain >= 0) {
      if (gain > t::G_MAX) gain = static_cast<Word16>(t::G_MAX);
    } else if (add(gain, static_cast<Word16>(t::G_MAX)) < 0) {
      gain = negate(static_cast<Word16>(t::G_MAX));
    }
    for (int i = 0; i < 4; ++i) cur[pos[i]] = sign[i] != 0 ? add(cur[pos[i]], gain) : sub(cur[pos[i]], gain);

    if (encoder) G729_UpdateTamingError(gp, t0, err);
  }
}

}  // namespace vorn::engine::g729

extern "C" {

ENGINE_API void G729_RandomExcitation(int16_t gain, int16_t* exc, int16_t* seed, int32_t encoder, int32_t err[4]) {
  g::randomExcitation(gain, exc, g::RandomSource{seed, nullptr, nullptr}, encoder != 0, err);
}

ENGINE_API void G729_LspToLpc(const int16_t lsp[10], int16_t a[11]) {
  Word32 f1[6], f2[6];
  // Multiplies out five second-order factors, taking every other LSP, with 1.0 held as 2^24. The
  // starting index decides whether the even or the odd LSPs are used.
  auto poly = [](const int16_t* l, Word32* f) {
    f[0] = L_mult(4096, 2048);
    f[1] = L_msu(0, l[0], 512);
    for (int i = 2; i <= 5; ++i) {
      const Word16 c = l[2 * (i - 1)];
      f[i] = f[i - 2];
      // Runs downwards because f[j] needs f[j - 1] and f[j - 2] from before this factor. f[1] has
      // no second predecessor and is updated after the loop.
      for (int j = i; j > 1; --j) {
        Word16 hi, lo;
        g::extract32(f[j - 1], &hi, &lo);
        const Word32 t0 = L_shl(g::mpy32x16(hi, lo, c), 1);
        f[j] = L_add(f[j], f[j - 2]);
        f[j] = L_sub(f[j], t0);
      }
      f[1] = L_msu(f[1], c, 512);
    }
  };
  poly(&lsp[0], f1);
  poly(&lsp[1], f2);
  // Applies the remaining factors, a sum of neighbours for f1 and a difference for f2, again from
  // the top so each step reads an unchanged neighbour.
  for (int i = 5; i > 0; --i) {
    f1[i] = L_add(f1[i], f1[i - 1]);
    f2[i] = L_sub(f2[i], f2[i - 1]);
  }
  a[0] = 4096;
  for (int i = 1, j = 10; i <= 5; ++i, --j) {
    // The shift of 13 is 12 bits from Q24 to Q12 plus one to halve the sum. f1 is symmetric and f2
    // antisymmetric, so the same five pairs also give coefficients 10 down to 6.
    a[i] = extract_l(L_shr_r(L_add(f1[i], f2[i]), 13));
    a[j] = extract_l(L_shr_r(L_sub(f1[i], f2[i]), 13));
  }
}

ENGINE_API void G729_WeightLpc(const int16_t a[11], int16_t gamma, int16_t ap[11]) {
  ap[0] = a[0];
  Word16 fac = gamma;
  // Scales coefficient i by gamma to the power i, rounding the running power at each step: with
  // gamma 16384, a[1] is halved and a[2] quartered. ap may be the same array as a.
  for (int i = 1; i < 10; ++i) {
    ap[i] = round_fx(L_mult(a[i], fac));
    fac = round_fx(L_mult(fac, gamma));
  }
  ap[10] = round_fx(L_mult(a[10], fac));
}

ENGINE_API void G729_InterpolateQuantLpc(int16_t lspPrevious[10], const int16_t lspNew[10], int16_t a[22]) {
  int16_t lsp[10];
  // Each value is halved before adding so the sum cannot overflow. The first subframe uses this
  // midpoint, the second the new LSPs, and lspPrevious may be replaced only after both are done.
  for (int i = 0; i < 10; ++i) lsp[i] = add(shr(lspNew[i], 1), shr(lspPrevious[i], 1));
  G729_LspToLpc(lsp, a);
  G729_LspToLpc(lspNew, a + 11);
  std::memcpy(lspPrevious, lspNew, sizeof(int16_t) * 10);
}

ENGINE_API void G729_InitNoisePredictor(int16_t fg[2][4][10], int16_t fgSum[2][10], int16_t fgSumInv[2][10]) {
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 10; ++i) {
      fg[0][k][i] = t::fg[0][k][i];
      // The second noise predictor is a blend of the two speech predictors, about 0.6 of the first
      // and 0.4 of the second in Q15; the first is copied unchanged.
      fg[1][k][i] = extract_h(L_mac(L_mult(t::fg[0][k][i], 19660), t::fg[1][k][i], 13107));
    }
  std::memcpy(fgSum, t::noise_fg_sum, sizeof(t::noise_fg_sum));
  std::memcpy(fgSumInv, t::noise_fg_sum_inv, sizeof(t::noise_fg_sum_inv));
}

ENGINE_API void G729_ResetLspPredictor(int16_t freqPrev[4][10]) {
  for (int k = 0; k < 4; ++k) std::memcpy(freqPrev[k], t::freq_prev_reset, sizeof(int16_t) * 10);
}

// Gives the part of lspPrevCompose that comes from past residuals, for one component i from 0 to
// 9, as the full 32-bit accumulator. Only the lowest bit of mode selects the predictor.
ENGINE_API int32_t G729_PredictLspTerm(const int16_t freqPrev[4][10], int32_t mode, int32_t i) {
  Word32 acc = 0;
  for (int k = 0; k < 4; ++k) acc = L_mac(acc, freqPrev[k][i], t::fg[mode & 1][k][i]);
  return acc;
}

}  // extern "C"
