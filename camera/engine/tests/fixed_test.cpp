// The fixed-point operators against 64-bit reference arithmetic around saturation and
// normalisation edges, and the overflow flag.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fixed/basic_op.h"
#include "fixed/oper_32b.h"

namespace {

using namespace vorn::engine::fixed;

// Checks the fixed-point operators by recomputing their results in wider arithmetic, then flooring
// and clamping as the operator must. The helpers are that reference: floorDiv needs a positive
// divisor and rounds toward minus infinity like an arithmetic right shift, so -3 / 2 gives -2
// where C++ division gives -1. The sat helpers tell whether clamping changed a value, which must
// match tOverflow. The flag is cleared just before an operator whose flag is checked, so nothing
// earlier can affect the comparison.
int64_t floorDiv(int64_t a, int64_t d) { return a >= 0 ? a / d : -((-a + d - 1) / d); }
int64_t clamp16(int64_t v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }
int64_t clamp32(int64_t v) { return v > MAX_32 ? MAX_32 : (v < MIN_32 ? MIN_32 : v); }
bool sat16(int64_t v) { return v != clamp16(v); }
bool sat32(int64_t v) { return v != clamp32(v); }

// Edge values sit around zero, the 16-bit limits and plus or minus 16384, where the normalising
// shift changes. The fixed seed repeats the same random values on each run, so a failure can be
// reproduced.
std::vector<int16_t> words16() {
  std::vector<int16_t> v = {-32768, -32767, -32766, -16385, -16384, -16383, -256, -2, -1, 0, 1, 2,
                            255, 256, 16383, 16384, 16385, 32766, 32767};
  std::mt19937 rng(16);
  for (int i = 0; i < 40; ++i) v.push_back(static_cast<int16_t>(rng()));
  return v;
}

std::vector<int32_t> words32() {
  std::vector<int32_t> v = {MIN_32, MIN_32 + 1, -0x40000001, -0x40000000, -0x3FFFFFFF, -65536, -32768, -2, -1,
                            0, 1, 2, 0x7FFF, 0x8000, 0x3FFFFFFF, 0x40000000, 0x40000001, MAX_32 - 1, MAX_32};
  std::mt19937 rng(32);
  for (int i = 0; i < 40; ++i) v.push_back(static_cast<int32_t>(rng()));
  // Full-range draws are seldom small, so these are shifted right by 0 to 30 bits to cover many
  // magnitudes.
  for (int i = 0; i < 10; ++i) v.push_back(static_cast<int32_t>(rng()) >> (rng() % 31));
  return v;
}

TEST(Fixed, SixteenBitArithmetic) {
  for (int16_t a : words16()) {
    EXPECT_EQ(negate(a), clamp16(-int64_t{a}));
    EXPECT_EQ(abs_s(a), clamp16(std::abs(int64_t{a})));
    EXPECT_EQ(L_deposit_h(a), int64_t{a} * 65536);
    for (int16_t b : words16()) {
      const int64_t p = int64_t{a} * b;
      tOverflow = 0;
      EXPECT_EQ(add(a, b), clamp16(int64_t{a} + b)) << a << " " << b;
      EXPECT_EQ(tOverflow, sat16(int64_t{a} + b)) << a << " " << b;
      EXPECT_EQ(sub(a, b), clamp16(int64_t{a} - b)) << a << " " << b;
      // Only -32768 times itself needs the clamp: 2^30 / 2^15 is 32768, which becomes 32767.
      EXPECT_EQ(mult(a, b), clamp16(floorDiv(p, 1 << 15))) << a << " " << b;
      // Half a unit is added before flooring: a product of 16384 gives 0 from mult but 1 here.
      EXPECT_EQ(mult_r(a, b), clamp16(floorDiv(p + (1 << 14), 1 << 15))) << a << " " << b;
      tOverflow = 0;
      EXPECT_EQ(L_mult(a, b), clamp32(2 * p)) << a << " " << b;
      EXPECT_EQ(tOverflow, sat32(2 * p)) << a << " " << b;
      // A quotient below 1.0 fits in 15 fraction bits; equal operands would give 32768 and are
      // checked after the loop.
      if (b > 0 && a > 0 && a < b) {
        EXPECT_EQ(div_s(a, b), (int64_t{a} << 15) / b) << a << " " << b;
      }
    }
    EXPECT_EQ(div_s(a, a), a > 0 ? MAX_16 : 0);
  }
}

TEST(Fixed, ThirtyTwoBitArithmetic) {
  for (int32_t a : words32()) {
    EXPECT_EQ(L_negate(a), clamp32(-int64_t{a}));
    EXPECT_EQ(L_abs(a), clamp32(std::llabs(int64_t{a})));
    EXPECT_EQ(extract_h(a), floorDiv(a, 65536));
    EXPECT_EQ(extract_l(a), static_cast<int16_t>(a & 0xFFFF));
    // The addition saturates before the high half is taken, so MAX_32 rounds to 32767 and does not
    // wrap.
    EXPECT_EQ(round_fx(a), floorDiv(clamp32(int64_t{a} + 0x8000), 65536)) << a;
    for (int32_t b : words32()) {
      tOverflow = 0;
      EXPECT_EQ(L_add(a, b), clamp32(int64_t{a} + b)) << a << " " << b;
      EXPECT_EQ(tOverflow, sat32(int64_t{a} + b)) << a << " " << b;
      EXPECT_EQ(L_sub(a, b), clamp32(int64_t{a} - b)) << a << " " << b;
    }
    for (int16_t x : words16()) {
      for (int16_t y : {int16_t{-32768}, int16_t{-1}, int16_t{1}, int16_t{12345}, int16_t{32767}}) {
        // Product and sum saturate separately. With a = -1 and x = y = -32768 the product clamps
        // to 2147483647 and the sum is 2147483646; a single clamp at the end would give
        // 2147483647.
        const int64_t mac = clamp32(int64_t{a} + clamp32(2 * int64_t{x} * y));
        EXPECT_EQ(L_mac(a, x, y), mac) << a << " " << x << " " << y;
        EXPECT_EQ(L_msu(a, x, y), clamp32(int64_t{a} - clamp32(2 * int64_t{x} * y))) << a << " " << x << " " << y;
        EXPECT_EQ(mac_r(a, x, y), floorDiv(clamp32(mac + 0x8000), 65536)) << a << " " << x << " " << y;
      }
    }
  }
}

TEST(Fixed, Shifts) {
  for (int16_t a : words16()) {
    for (int n = -20; n <= 20; ++n) {
      const auto s = static_cast<int16_t>(n);
      const int64_t left = n >= 0 ? (n > 20 ? 0 : int64_t{a} * (int64_t{1} << n)) : floorDiv(a, int64_t{1} << std::min(-n, 16));
      tOverflow = 0;
      EXPECT_EQ(shl(a, s), clamp16(left)) << a << " << " << n;
      EXPECT_EQ(tOverflow, sat16(left)) << a << " << " << n;
      // A negative count shifts left. Capping it at 16 loses nothing, as any nonzero value has
      // left the 16-bit range by then.
      const int64_t right = n >= 0 ? floorDiv(a, int64_t{1} << std::min(n, 15)) : clamp16(int64_t{a} * (int64_t{1} << std::min(-n, 16)));
      EXPECT_EQ(shr(a, s), right) << a << " >> " << n;
      if (n >= 0) {
        // Ties go toward plus infinity: with n = 1, 3 becomes 2 and -3 becomes -1.
        const int64_t rounded = n == 0 ? a : (n > 15 ? 0 : floorDiv(a + (int64_t{1} << (n - 1)), int64_t{1} << n));
        EXPECT_EQ(shr_r(a, s), rounded) << a << " >>r " << n;
      }
    }
  }
  for (int32_t a : words32()) {
    for (int n = -34; n <= 34; ++n) {
      const auto s = static_cast<int16_t>(n);
      // By a shift of 32 every nonzero value has overflowed, so larger counts give the same
      // clamped result.
      const int m = std::min(std::abs(n), 32);
      const long double scaled = static_cast<long double>(a) * std::pow(2.0L, m);
      const int64_t left = n >= 0 ? (scaled > MAX_32 ? MAX_32 : scaled < MIN_32 ? MIN_32 : static_cast<int64_t>(scaled))
                                  : floorDiv(a, int64_t{1} << std::min(m, 31));
      tOverflow = 0;
      EXPECT_EQ(L_shl(a, s), left) << a << " << " << n;
      EXPECT_EQ(tOverflow, n > 0 && left != static_cast<int64_t>(scaled)) << a << " << " << n;
      if (n >= 0) {
        EXPECT_EQ(L_shr(a, s), floorDiv(a, int64_t{1} << std::min(n, 31))) << a << " >> " << n;
        const int64_t rounded = n == 0 ? a : (n > 31 ? 0 : floorDiv(int64_t{a} + (int64_t{1} << (n - 1)), int64_t{1} << n));
        EXPECT_EQ(L_shr_r(a, s), rounded) << a << " >>r " << n;
      }
    }
  }
}

TEST(Fixed, Normalisation) {
  for (int16_t a : words16()) {
    int want = 0;
    // Zero could be doubled forever, so its count is fixed at 0. The search gives 14 for 1,
    // reaching 16384, but 15 for -1, reaching -32768.
    if (a != 0) {
      while (want < 15 && int64_t{a} * (int64_t{1} << (want + 1)) >= -32768 && int64_t{a} * (int64_t{1} << (want + 1)) <= 32767) ++want;
    }
    EXPECT_EQ(norm_s(a), want) << a;
  }
  for (int32_t a : words32()) {
    int want = 0;
    if (a != 0) {
      while (want < 31 && int64_t{a} * (int64_t{1} << (want + 1)) >= MIN_32 && int64_t{a} * (int64_t{1} << (want + 1)) <= MAX_32) ++want;
    }
    EXPECT_EQ(norm_l(a), want) << a;
    if (a != 0) {
      // A normalised value has its top bit next to the sign.
      const int32_t n = L_shl(a, norm_l(a));
      // The negative bound is strict because -0x40000000 can still be doubled to MIN_32.
      EXPECT_TRUE(n >= 0x40000000 || n < -0x40000000) << a;
    }
  }
}

TEST(Fixed, DoublePrecision) {
  for (int32_t a : words32()) {
    Word16 hi, lo;
    L_Extract(a, &hi, &lo);
    EXPECT_EQ(hi, floorDiv(a, 65536)) << a;
    EXPECT_GE(lo, 0);
    // The low half keeps 15 bits, so the lowest bit is lost: -1 splits into -1 and 32767 and is
    // rebuilt as -2.
    EXPECT_EQ(L_Comp(hi, lo), a & ~1) << a;
    for (int16_t n : words16()) {
      const int64_t want = clamp32(clamp32(2 * int64_t{hi} * n) + 2 * clamp16(floorDiv(int64_t{lo} * n, 1 << 15)));
      EXPECT_EQ(Mpy_32_16(hi, lo, n), want) << a << " " << n;
    }
    for (int32_t b : words32()) {
      if (a == MIN_32 && b == MIN_32) continue;  // 1.0 does not exist in Q31
      Word16 bh, bl;
      L_Extract(b, &bh, &bl);
      const long double exact = static_cast<long double>(a & ~1) * (b & ~1) / std::pow(2.0L, 31);
      const int64_t formula = clamp32(clamp32(clamp32(2 * int64_t{hi} * bh) + 2 * floorDiv(int64_t{hi} * bl, 1 << 15)) +
                                      2 * floorDiv(int64_t{lo} * bh, 1 << 15));
      EXPECT_EQ(Mpy_32(hi, lo, bh, bl), formula) << a << " " << b;
      // lo x lo is left out and two products are truncated: a few units of Q31.
      EXPECT_NEAR(static_cast<long double>(Mpy_32(hi, lo, bh, bl)), exact, 8.0L) << a << " " << b;
    }
  }
  // Division of a smaller positive value by a normalised denominator, in Q31.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The denominator lies in 0x40000000 to 0x7FFFFFFF and the numerator below it, so the quotient
    // stays under 1.0.
    const int32_t den = 0x40000000 + static_cast<int32_t>(rng() % 0x40000000u);
    const int32_t num = static_cast<int32_t>(rng() % static_cast<uint32_t>(den));
    Word16 dh, dl;
    L_Extract(den, &dh, &dl);
    // Divides by the rebuilt denominator, so the bit lost in the split does not count as a
    // division error.
    const long double exact = static_cast<long double>(num) / L_Comp(dh, dl) * std::pow(2.0L, 31);
    EXPECT_NEAR(static_cast<long double>(Div_32(num, dh, dl)), exact, exact * 1e-6L + 64) << num << " / " << den;
  }
}

}  // namespace
