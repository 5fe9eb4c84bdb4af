// Double-precision (hi, lo) fixed-point operators built from the 16-bit ones.
#include "fixed/oper_32b.h"

namespace vorn::engine::fixed {

void L_Extract(Word32 L, Word16* hi, Word16* lo) {
  *hi = extract_h(L);
  *lo = extract_l(L_msu(L_shr(L, 1), *hi, 16384));
}

Word32 L_Comp(Word16 hi, Word16 lo) { return L_mac(L_deposit_h(hi), lo, 1); }

Word32 Mpy_32(Word16 hi1, Word16 lo1, Word16 hi2, Word16 lo2) {
  Word32 r = L_mult(hi1, hi2);
  r = L_mac(r, mult(hi1, lo2), 1);
  return L_mac(r, mult(lo1, hi2), 1);
}

Word32 Mpy_32_16(Word16 hi, Word16 lo, Word16 n) {
  return L_mac(L_mult(hi, n), mult(lo, n), 1);
}

Word32 Div_32(Word32 num, Word16 denom_hi, Word16 denom_lo) {
  // First approximation 1 / denom_hi, then one Newton step: 1/d ~ a * (2 - d * a).
  const Word16 approx = div_s(0x3FFF, denom_hi);
  Word16 hi, lo, nHi, nLo;
  Word32 t = Mpy_32_16(denom_hi, denom_lo, approx);
  t = L_sub(MAX_32, t);
  L_Extract(t, &hi, &lo);
  t = Mpy_32_16(hi, lo, approx);
  L_Extract(t, &hi, &lo);
  L_Extract(num, &nHi, &nLo);
  t = Mpy_32(nHi, nLo, hi, lo);
  return L_shl(t, 2);
}

}  // namespace vorn::engine::fixed
