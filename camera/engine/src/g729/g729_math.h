// Fixed-point helpers of the G.729 routines: base-2 logarithm and power, inverse square root,
// the standard random generator, and the LSF steps shared by the decoder and the encoder.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "fixed/basic_op.h"

namespace vorn::engine::g729 {

using fixed::Word16;
using fixed::Word32;

// The saturating operators of the filters, in the form the compiler keeps in registers; each
// equals its basic operator (L_mult, L_mac, L_msu, L_shl by 3), overflow flag included.
inline int64_t product(Word16 a, Word16 b) {
  const int32_t p = int32_t(a) * b;
  if (p == 0x40000000) {  // -1 * -1
    fixed::tOverflow = 1;
    return fixed::MAX_32;
  }
  return int64_t(p) * 2;
}
inline Word32 clamp32(int64_t v) {
  if (v > fixed::MAX_32) {
    fixed::tOverflow = 1;
    return fixed::MAX_32;
  }
  if (v < fixed::MIN_32) {
    fixed::tOverflow = 1;
    return fixed::MIN_32;
  }
  return Word32(v);
}
inline Word32 shl3(Word32 s) {
  if (s > 0x0FFFFFFF) {
    fixed::tOverflow = 1;
    return fixed::MAX_32;
  }
  if (s < -0x10000000) {
    fixed::tOverflow = 1;
    return fixed::MIN_32;
  }
  return s * 8;
}


// sum(a[i] * b[i]) * 2 over n terms, added to start, as a chain of saturating L_mac: the plain sum
// when the magnitudes stay within 32 bits (no partial sum can saturate), else term by term.
inline Word32 macChain(Word32 start, const Word16* a, const Word16* b, int n) {
  // First the bound from the largest magnitudes: 2 n max|a| max|b| within 32 bits allows plain
  // 32-bit sums.
  int32_t largestA = 0, largestB = 0;
  for (int i = 0; i < n; ++i) {
    largestA = std::max(largestA, std::abs(int32_t{a[i]}));
    largestB = std::max(largestB, std::abs(int32_t{b[i]}));
  }
  const int64_t from = start < 0 ? -int64_t(start) : start;
  if (from + 2 * int64_t{n} * largestA * largestB <= fixed::MAX_32) {
    int32_t plain = 0;
    for (int i = 0; i < n; ++i) plain += int32_t{a[i]} * b[i];
    return Word32(start + int64_t{plain} * 2);
  }
  int64_t sum = start, magnitude = start < 0 ? -int64_t(start) : start;
  for (int i = 0; i < n; ++i) {
    const int64_t term = int64_t(a[i]) * b[i] * 2;
    sum += term;
    magnitude += term < 0 ? -term : term;
  }
  if (magnitude <= fixed::MAX_32) return Word32(sum);
  Word32 s = start;
  for (int i = 0; i < n; ++i) s = clamp32(s + product(a[i], b[i]));
  return s;
}

// Inline forms of the double-precision operators (the same operations as fixed/oper_32b).
inline void extract32(Word32 v, Word16* hi, Word16* lo) {
  *hi = fixed::extract_h(v);
  *lo = fixed::extract_l(fixed::L_msu(fixed::L_shr(v, 1), *hi, 16384));
}
inline Word32 mpy32x16(Word16 hi, Word16 lo, Word16 n) {
  return fixed::L_mac(fixed::L_mult(hi, n), fixed::mult(lo, n), 1);
}

void Log2(Word32 x, Word16* exponent, Word16* fraction);
Word32 Pow2(Word16 exponent, Word16 fraction);
Word32 InvSqrt(Word32 x);
// The standard generator: seed * 31821 + 13849 in 16 bits (its saturating form never saturates).
inline Word16 Random(Word16* seed) {
  *seed = static_cast<Word16>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(*seed)) * 31821u + 13849u));
  return *seed;
}

// Residual and synthesis over any length (the public routines fix 40 samples or check it).
void residual(const Word16 a[11], const Word16* x, Word16* y, int length);
void synthesize(const Word16 a[11], const Word16* x, Word16* y, int length, Word16 mem[10], bool update);

// LSF (Q13 radians) to LSP (Q15) through the cosine table.
void lsfToLsp(const Word16 lsf[10], Word16 lsp[10]);
// Ordering, the 0.005 floor, the minimum gap and the ceiling of a quantised LSF vector.
void lsfStability(Word16 lsf[10]);
// lsf = residual * (1 - sum) + sum of past residuals times the predictor rows.
void lspPrevCompose(const Word16 residual[10], Word16 lsf[10], const Word16 fg[4][10], const Word16 freqPrev[4][10],
                    const Word16 fgSum[10]);
void lspPrevExtract(const Word16 lsf[10], Word16 residual[10], const Word16 fg[4][10], const Word16 freqPrev[4][10],
                    const Word16 fgSumInv[10]);
void lspPrevUpdate(const Word16 residual[10], Word16 freqPrev[4][10]);
// Where the comfort-noise excitation takes its random numbers: the standard generator on *seed,
// or the decoder's precomputed sequence from *cursor on.
inline constexpr int kRandomSequence = 966;  // two subframes of 3 + 40 x 12 values
struct RandomSource {
  Word16* seed;
  const Word16* sequence;
  int* cursor;
  Word16 next();
};
void randomExcitation(Word16 gain, Word16* exc, RandomSource source, bool encoder, Word32 errors[4]);

// SID energy quantiser on the mean energy x (Q10 dB of the log2 domain): index and quantised
// energy (dB).
Word16 sidEnergyIndex(Word16 x, Word16* quantized);

// The predicted-gain update from the quantised gain correction (Q13).
void gainUpdate(Word16 pastEnergies[4], Word32 gainCorrection);

}  // namespace vorn::engine::g729
