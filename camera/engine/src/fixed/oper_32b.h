// Double-precision (hi, lo) fixed-point operators of the ITU-T speech codecs.
//
// A 32-bit value L is split as L = hi * 2^16 + lo * 2 with hi the high word and lo in 0..32767,
// which lets 32 x 16 and 32 x 32 products be formed from 16-bit multiplies.
#pragma once
#include "fixed/basic_op.h"

namespace vorn::engine::fixed {

// Splits L into hi = L >> 16 and lo = (L - hi * 2^16) / 2.
void L_Extract(Word32 L, Word16* hi, Word16* lo);
// hi * 2^16 + lo * 2.
Word32 L_Comp(Word16 hi, Word16 lo);
// (hi1, lo1) * (hi2, lo2) in Q31 arithmetic: hi1*hi2 + (hi1*lo2 >> 15) + (lo1*hi2 >> 15), doubled.
Word32 Mpy_32(Word16 hi1, Word16 lo1, Word16 hi2, Word16 lo2);
// (hi, lo) * n: hi*n + (lo*n >> 15), doubled.
Word32 Mpy_32_16(Word16 hi, Word16 lo, Word16 n);
// num / (denom_hi, denom_lo) for 0 <= num < denom (denom normalised, positive), result Q31.
Word32 Div_32(Word32 num, Word16 denom_hi, Word16 denom_lo);

}  // namespace vorn::engine::fixed
