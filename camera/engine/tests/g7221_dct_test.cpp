// The fixed-point 320-point type-IV DCT against a double-precision DCT-IV of the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fixed/basic_op.h"
#include "tables/g7221_tables.h"
#include "vorn/engine/g7221_decoder.h"

namespace {

constexpr int N = 320;

std::vector<double> exactDct4(const std::vector<int16_t>& x) {
  std::vector<double> y(N);
  for (int k = 0; k < N; ++k) {
    double s = 0;
    for (int n = 0; n < N; ++n) s += x[n] * std::cos(M_PI / N * (n + 0.5) * (k + 0.5));
    y[k] = s;
  }
  return y;
}

struct Fit {
  double gain;
  double maxError;  // output LSB
  double rmsError;
};

Fit fitAndCompare(const std::vector<int16_t>& x, std::vector<int16_t>& out) {
  std::vector<int16_t> work = x;
  out.assign(N, 0);
  G7221_InverseDct(work.data(), out.data());
  const std::vector<double> ref = exactDct4(x);
  double num = 0, den = 0;
  for (int k = 0; k < N; ++k) {
    num += out[k] * ref[k];
    den += ref[k] * ref[k];
  }
  Fit f{num / den, 0, 0};
  for (int k = 0; k < N; ++k) {
    const double e = std::fabs(out[k] - f.gain * ref[k]);
    f.maxError = std::max(f.maxError, e);
    f.rmsError += e * e;
  }
  f.rmsError = std::sqrt(f.rmsError / N);
  return f;
}

struct Case {
  std::string name;
  std::vector<int16_t> input;
  bool fullScaleImpulse = false;  // 32767 plus its dither bit saturates in the first stage
};

std::vector<Case> cases() {
  std::vector<Case> c;
  std::mt19937 rng(7221);
  // Amplitudes up to what the transform takes without saturating inside (the decoder's scale
  // shift keeps its coefficients in this range): random values grow by about 0.81 sqrt(N/6) in
  // rms, a sine's energy gathers in a few outputs near 0.81 * 150 * N / 2.
  for (int amplitude : {40, 300, 1000}) {
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<int16_t> v(N);
    for (auto& s : v) s = static_cast<int16_t>(d(rng));
    c.push_back({"random" + std::to_string(amplitude), v});
  }
  for (double freq : {0.013, 0.21, 0.77}) {
    std::vector<int16_t> v(N);
    for (int n = 0; n < N; ++n) v[n] = static_cast<int16_t>(std::lround(150 * std::sin(2 * M_PI * freq * n + 0.3)));
    c.push_back({"sine" + std::to_string(freq), v});
  }
  for (int at : {0, 1, 159, 160, 318, 319}) {
    for (int16_t a : {int16_t(32767), int16_t(-32768), int16_t(101)}) {
      std::vector<int16_t> v(N, 0);
      v[at] = a;
      c.push_back({"impulse" + std::to_string(at) + "_" + std::to_string(a), v, a == 32767});
    }
  }
  return c;
}

// The transform's gain against the unnormalised DCT-IV: 1/2 (first split stage) x 0.9 (core)
// x (18427/16384)^5 (five rotation stages).
const double kGain = 0.5 * 0.9 * std::pow(18427.0 / 16384.0, 5);

TEST(G7221Dct, MatchesDoublePrecisionDct4) {
  // Bound: the first split stage rounds every value to 16 bits after halving (error up to 1/2,
  // rms 0.29 with the dither); those errors pass through the rest of the transform, an
  // unnormalised DCT-IV whose rms gain on uncorrelated errors is 2 kGain sqrt(N / 2) ~ 20. That
  // gives about 6 output LSB rms, and peaks near 4 rms when all 320 inputs carry information
  // (an impulse excites few of those errors: about 1.4 rms). The later stages' roundings add
  // little. A wrong table entry, sign, stage order or rounding puts errors of hundreds of LSB
  // into the output, and a lost halving or rotation scale moves the gain.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    vorn::engine::fixed::tOverflow = 0;
    std::vector<int16_t> out;
    const Fit f = fitAndCompare(c.input, out);
    if (!c.fullScaleImpulse) {
      EXPECT_EQ(vorn::engine::fixed::tOverflow, 0);
    }
    // The dither bits add a fixed pattern of a few LSB, which moves the fitted gain of small
    // inputs by up to 2 %.
    EXPECT_NEAR(f.gain, kGain, 0.02 * kGain);
    EXPECT_LE(f.rmsError, 7.0);
    EXPECT_LE(f.maxError, 26.0);
  }
}

TEST(G7221Dct, LeavesZeroNearZeroAndSaturatesFullScale) {
  std::vector<int16_t> zero(N, 0), out(N, 1);
  std::vector<int16_t> work = zero;
  G7221_InverseDct(work.data(), out.data());
  for (int16_t s : out) EXPECT_LE(std::abs(s), 2);  // only the dither bits of the first stage
  // Full-scale random input overflows the later stages: the output saturates, never wraps,
  // and still follows the exact transform's sign where that is large.
  std::mt19937 rng(1);
  std::vector<int16_t> x(N);
  for (auto& s : x) s = static_cast<int16_t>(rng());
  work = x;
  G7221_InverseDct(work.data(), out.data());
  const std::vector<double> ref = exactDct4(x);
  int agree = 0, strong = 0;
  for (int k = 0; k < N; ++k) {
    if (std::fabs(ref[k] * kGain) > 40000) {
      ++strong;
      agree += (out[k] > 0) == (ref[k] > 0) ? 1 : 0;
    }
  }
  EXPECT_GT(strong, 100);
  EXPECT_GT(agree, strong * 3 / 4);
  int rails = 0;
  for (int16_t s : out) rails += (s == 32767 || s == -32768) ? 1 : 0;
  EXPECT_GT(rails, 0);
}

}  // namespace

namespace {

// The transform with the saturating operators at every step (cores and rotations as the
// standard writes them): the reference the plain sums of G7221_InverseDct must equal bit for bit.
namespace t = vorn::engine::tables::g7221;
using namespace vorn::engine::fixed;
const int16_t (*const kRotation[5])[2] = {t::s_cos_msin_2, t::s_cos_msin_4, t::s_cos_msin_8, t::s_cos_msin_16,
                                          t::s_cos_msin_32};
inline Word16 roundRotation(Word32 acc) { return round_fx(L_shl(acc, 1)); }
constexpr int kLength = 320, kCore = 10, kStages = 5;

void saturatingDct(int16_t coefficients[320], int16_t samples[320]) {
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

  // 10-point cores.
  for (int base = 0; base < kLength; base += kCore) {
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
      for (int m = 0; m < half; m += 2) {
        const Word16 c0 = table[m][0], s0 = table[m][1];
        const Word16 c1 = table[m + 1][0], s1 = table[m + 1][1];
        y[m] = roundRotation(L_msu(L_mult(c0, a[m]), s0, b[m]));
        y[span - 1 - m] = roundRotation(L_mac(L_mult(s0, a[m]), c0, b[m]));
        y[m + 1] = roundRotation(L_mac(L_mult(c1, a[m + 1]), s1, b[m + 1]));
        y[span - 2 - m] = roundRotation(L_msu(L_mult(s1, a[m + 1]), c1, b[m + 1]));
      }
    }
    std::swap(in, out);
  }
}

TEST(G7221Dct, EqualsTheSaturatingFormOnRandomInputsUpToFullScale) {
  std::mt19937 rng(7221);
  for (int trial = 0; trial < 3000; ++trial) {
    const int spread = trial % 4 == 0 ? 32767 : (trial % 4 == 1 ? 6000 : (trial % 4 == 2 ? 800 : 20000));
    std::uniform_int_distribution<int> value(-spread - (spread == 32767), spread);
    int16_t in[320], a[320], b[320], out[320], ref[320];
    for (auto& v : in) v = int16_t(trial % 7 == 0 && rng() % 2 ? (rng() % 2 ? 32767 : -32768) : value(rng));
    std::copy(in, in + 320, a);
    std::copy(in, in + 320, b);
    tOverflow = 0;
    G7221_InverseDct(a, out);
    const int flag = tOverflow;
    tOverflow = 0;
    saturatingDct(b, ref);
    ASSERT_TRUE(std::equal(out, out + 320, ref)) << trial;
    ASSERT_EQ(flag, tOverflow) << trial;
  }
}

}  // namespace
