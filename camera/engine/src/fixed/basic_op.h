// Saturating 16/32-bit fixed-point operators of the ITU-T speech codecs' bit-exact descriptions.
//
// Word16 and Word32 are two's-complement integers. Every operator saturates its result to its
// width and then sets tOverflow (per thread, never cleared by the operators: the caller clears it
// before the code it watches). Shift counts beyond the word width saturate as the descriptions
// define; a negative count shifts the other way.
#pragma once
#include <cstdint>

namespace vorn::engine::fixed {

using Word16 = int16_t;
using Word32 = int32_t;

inline constexpr Word16 MAX_16 = 0x7FFF;
inline constexpr Word16 MIN_16 = -0x8000;
inline constexpr Word32 MAX_32 = 0x7FFFFFFF;
inline constexpr Word32 MIN_32 = -0x7FFFFFFF - 1;

// Set when an operator saturated; per thread.
inline thread_local int tOverflow = 0;

inline Word16 saturate(Word32 v) {
  if (v > MAX_16) {
    tOverflow = 1;
    return MAX_16;
  }
  if (v < MIN_16) {
    tOverflow = 1;
    return MIN_16;
  }
  return static_cast<Word16>(v);
}

inline Word32 saturate32(int64_t v) {
  if (v > MAX_32) {
    tOverflow = 1;
    return MAX_32;
  }
  if (v < MIN_32) {
    tOverflow = 1;
    return MIN_32;
  }
  return static_cast<Word32>(v);
}

inline Word16 add(Word16 a, Word16 b) { return saturate(static_cast<Word32>(a) + b); }
inline Word16 sub(Word16 a, Word16 b) { return saturate(static_cast<Word32>(a) - b); }
inline Word16 abs_s(Word16 a) { return a == MIN_16 ? MAX_16 : static_cast<Word16>(a < 0 ? -a : a); }
inline Word16 negate(Word16 a) { return a == MIN_16 ? MAX_16 : static_cast<Word16>(-a); }
inline Word16 extract_h(Word32 a) { return static_cast<Word16>(a >> 16); }
inline Word16 extract_l(Word32 a) { return static_cast<Word16>(a & 0xFFFF); }
inline Word32 L_deposit_h(Word16 a) { return static_cast<Word32>(static_cast<uint32_t>(static_cast<int32_t>(a)) << 16); }
inline Word32 L_deposit_l(Word16 a) { return a; }

inline Word16 shr(Word16 a, Word16 n);
// a << n with saturation; n < 0 shifts right by -n (at most 16).
inline Word16 shl(Word16 a, Word16 n) {
  if (n < 0) return shr(a, static_cast<Word16>(n < -16 ? 16 : -n));
  const Word32 r = static_cast<Word32>(static_cast<uint32_t>(static_cast<int32_t>(a)) << (n > 16 ? 16 : n));
  if ((n > 15 && a != 0) || r != static_cast<Word16>(r)) {
    tOverflow = 1;
    return a > 0 ? MAX_16 : MIN_16;
  }
  return static_cast<Word16>(r);
}
// Arithmetic a >> n; n >= 15 gives 0 or -1; n < 0 shifts left by -n (at most 16).
inline Word16 shr(Word16 a, Word16 n) {
  if (n < 0) return shl(a, static_cast<Word16>(n < -16 ? 16 : -n));
  if (n >= 15) return a < 0 ? -1 : 0;
  return static_cast<Word16>(a >> n);
}
// shr with rounding: adds bit n-1 of a.
inline Word16 shr_r(Word16 a, Word16 n) {
  if (n > 15) return 0;
  Word16 r = shr(a, n);
  if (n > 0 && (a & (1 << (n - 1))) != 0) ++r;
  return r;
}

// (a * b) >> 15, saturated (only -1 * -1 saturates).
inline Word16 mult(Word16 a, Word16 b) { return saturate((static_cast<Word32>(a) * b) >> 15); }
// (a * b + 2^14) >> 15, saturated.
inline Word16 mult_r(Word16 a, Word16 b) { return saturate((static_cast<Word32>(a) * b + 0x4000) >> 15); }
// 2 * a * b; -1 * -1 saturates to MAX_32.
inline Word32 L_mult(Word16 a, Word16 b) {
  const Word32 p = static_cast<Word32>(a) * b;
  if (p == 0x40000000) {
    tOverflow = 1;
    return MAX_32;
  }
  return p * 2;
}

inline Word32 L_add(Word32 a, Word32 b) { return saturate32(static_cast<int64_t>(a) + b); }
inline Word32 L_sub(Word32 a, Word32 b) { return saturate32(static_cast<int64_t>(a) - b); }
inline Word32 L_negate(Word32 a) { return a == MIN_32 ? MAX_32 : -a; }
inline Word32 L_abs(Word32 a) { return a == MIN_32 ? MAX_32 : (a < 0 ? -a : a); }
inline Word32 L_mac(Word32 acc, Word16 a, Word16 b) { return L_add(acc, L_mult(a, b)); }
inline Word32 L_msu(Word32 acc, Word16 a, Word16 b) { return L_sub(acc, L_mult(a, b)); }

// High word of a + 2^15 (saturated): rounding to 16 bits.
inline Word16 round_fx(Word32 a) { return extract_h(L_add(a, 0x8000)); }
inline Word16 mac_r(Word32 acc, Word16 a, Word16 b) { return round_fx(L_mac(acc, a, b)); }
inline Word16 msu_r(Word32 acc, Word16 a, Word16 b) { return round_fx(L_msu(acc, a, b)); }

inline Word32 L_shr(Word32 a, Word16 n);
// a << n with saturation; n < 0 shifts right by -n (at most 32).
inline Word32 L_shl(Word32 a, Word16 n) {
  if (n <= 0) return L_shr(a, static_cast<Word16>(n < -32 ? 32 : -n));
  for (; n > 0; --n) {
    if (a > 0x3FFFFFFF) {
      tOverflow = 1;
      return MAX_32;
    }
    if (a < -0x40000000) {
      tOverflow = 1;
      return MIN_32;
    }
    a *= 2;
  }
  return a;
}
// Arithmetic a >> n; n >= 31 gives 0 or -1; n < 0 shifts left by -n (at most 32).
inline Word32 L_shr(Word32 a, Word16 n) {
  if (n < 0) return L_shl(a, static_cast<Word16>(n < -32 ? 32 : -n));
  if (n >= 31) return a < 0 ? -1 : 0;
  return a >> n;
}
// L_shr with rounding: adds bit n-1 of a.
inline Word32 L_shr_r(Word32 a, Word16 n) {
  if (n > 31) return 0;
  Word32 r = L_shr(a, n);
  if (n > 0 && (a & (static_cast<Word32>(1) << (n - 1))) != 0) ++r;
  return r;
}

// Left shifts that normalise a (bring its top bit next to the sign); 0 for 0, 15 for -1.
inline Word16 norm_s(Word16 a) {
  if (a == 0) return 0;
  if (a == -1) return 15;
  Word32 v = a < 0 ? ~a : a;
  Word16 n = 0;
  for (; v < 0x4000; v <<= 1) ++n;
  return n;
}
// The same for 32 bits; 0 for 0, 31 for -1.
inline Word16 norm_l(Word32 a) {
  if (a == 0) return 0;
  if (a == -1) return 31;
  uint32_t v = static_cast<uint32_t>(a < 0 ? ~a : a);
  Word16 n = 0;
  for (; v < 0x40000000u; v <<= 1) ++n;
  return n;
}

// num / den in Q15 for 0 <= num <= den, den > 0: the quotient's 15 fraction bits, truncated;
// MAX_16 when num == den. Outside that domain (a caller's error the descriptions leave
// undefined): 0 for num <= 0 or den <= 0, MAX_16 for num > den.
inline Word16 div_s(Word16 num, Word16 den) {
  if (num <= 0 || den <= 0) return 0;
  if (num >= den) return MAX_16;
  Word32 n = num;
  const Word32 d = den;
  Word16 q = 0;
  for (int i = 0; i < 15; ++i) {
    q = static_cast<Word16>(q << 1);
    n <<= 1;
    if (n >= d) {
      n -= d;
      ++q;
    }
  }
  return q;
}

}  // namespace vorn::engine::fixed
