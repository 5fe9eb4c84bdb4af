// The routines the G.729 decoder and encoder share: the gain routines against the cases of their
// description and a double-precision evaluation, the LSP conversion against the product of the
// LSP polynomials, the correlation terms, pitch interpolation, taming and comfort noise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <random>
#include <vector>

#include "g729/g729_math.h"
#include "tables/g729_tables.h"
#include "vorn/engine/g729.h"

namespace {

namespace t = vorn::engine::tables::g729;

TEST(G729Gain, ConcealmentAveragesMinusFourDbWithTheFloor) {
  struct Case {
    int16_t in[4];
    int16_t out[4];
  } cases[] = {
      {{-14336, -14336, -14336, -14336}, {-14336, -14336, -14336, -14336}},  // floor, not -18432
      {{0, 0, 0, 0}, {-4096, 0, 0, 0}},
      {{4096, 2048, 1024, 0}, {-2304, 4096, 2048, 1024}},
      {{-10000, -12000, -14000, -14336}, {-16680 > -14336 ? -16680 : -14336, -10000, -12000, -14000}},
  };
  for (auto& c : cases) {
    int16_t past[4];
    std::memcpy(past, c.in, sizeof(past));
    EXPECT_EQ(G729_ConcealGainMemory(past), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(past[i], c.out[i]) << i;
  }
}

// The MA prediction against double precision: gain * 2^-exponent = 10^(E / 20) with
// E = 30 dB - 10 log10(energy / 40) + sum b_i U_i.
TEST(G729Gain, PredictionMatchesDoublePrecision) {
  std::mt19937 rng(5);
  const double b[4] = {0.68, 0.58, 0.34, 0.19};
  for (int trial = 0; trial < 500; ++trial) {
    int16_t code[40] = {};
    const int pulses = 1 + int(rng() % 10);
    for (int p = 0; p < pulses; ++p) code[rng() % 40] = int16_t(int(rng() % 16384) - 8192);
    int16_t past[4];
    for (auto& u : past) u = int16_t(-14336 + int(rng() % 30000));
    int16_t gain = 0, exponent = 0;
    EXPECT_EQ(G729_PredictGain(past, code, &gain, &exponent), 0);
    double energy = 0;
    for (int16_t c : code) energy += (c / 8192.0) * (c / 8192.0);
    if (energy < 1e-3) continue;
    double e = 30.0 - 10 * std::log10(energy / 40);
    for (int i = 0; i < 4; ++i) e += b[i] * past[i] / 1024.0;
    const double expect = std::pow(10.0, e / 20);
    const double got = gain * std::pow(2.0, -exponent);
    EXPECT_NEAR(got / expect, 1.0, 0.01) << "trial " << trial;  // tables and Q8 dB rounding
    EXPECT_GE(gain, 16384);
  }
}

// The gain-predictor memory takes 20 log10 of the decoded correction factor (Q13 sum of the two
// codebook entries) in Q10 dB; the table logarithm and the truncations keep it within 3 units of
// double precision for every pair of entries, and the older values move down.
TEST(G729Gain, UpdateTakesTwentyLogOfTheCorrection) {
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 16; ++j) {
      const int32_t sum = t::gbk1[i][1] + t::gbk2[j][1];
      int16_t past[4] = {11, 22, 33, 44};
      vorn::engine::g729::gainUpdate(past, sum);
      EXPECT_NEAR(past[0], 20 * std::log10(sum / 8192.0) * 1024, 3.0) << i << "," << j;
      EXPECT_EQ(past[1], 11);
      EXPECT_EQ(past[3], 33);
    }
}

// The SID energy quantiser on the mean energy x: the description's formulas and boundaries.
TEST(G729Gain, SidEnergyIndexBoundaries) {
  namespace g = vorn::engine::g729;
  auto expected = [](int x, int* energy) {
    if (x <= -2721) return *energy = -12, 0;
    if (x >= 22112) return *energy = 66, 31;
    if (x > 4762) {
      int index = (((x - 340) * 193) >> 17) - 1;
      if (index < 6) index = 6;
      return *energy = 2 * index + 4, index;
    }
    int index = ((x + 3401) * 24) >> 15;
    if (index < 1) index = 1;
    return *energy = 4 * index - 8, index;
  };
  for (int x = -8000; x <= 30000; ++x) {
    int16_t q = 0;
    int e = 0;
    const int index = g::sidEnergyIndex(int16_t(x), &q);
    ASSERT_EQ(index, expected(x, &e)) << x;
    ASSERT_EQ(q, e) << x;
  }
  int16_t q = 0;
  EXPECT_GE(g::sidEnergyIndex(-2720, &q), 1);
  EXPECT_EQ(g::sidEnergyIndex(-2721, &q), 0);
  EXPECT_EQ(q, -12);
  EXPECT_EQ(g::sidEnergyIndex(22112, &q), 31);
}

// The saved frame energy (count 0, as the decoder keeps it) against the double-precision mean in dB; one frame and two
// equal frames give the same index, and the index never falls as the level rises.
TEST(G729Gain, SidEnergyFollowsTheMeanInDb) {
  int previous[3] = {-1, -1, -1};
  for (double level = 20; level < 8000; level *= 1.25) {
    const double sum = 2.0 * 80 * level * level;  // L_mac doubles
    const int n = int(std::floor(std::log2(double(0x7FFFFFFF) / sum)));
    const int16_t mantissa = int16_t(std::lround(sum * std::pow(2.0, n) / 65536));
    // The saved frame carries 16 minus the normalisation; the encoder's frame energies carry the
    // normalisation minus 16 (value = mantissa * 2^-exponent).
    int16_t energies[2] = {mantissa, mantissa}, saved[1] = {int16_t(16 - n)};
    int16_t exponents[2] = {int16_t(n - 16), int16_t(n - 16)};
    int16_t quantized[3] = {}, index[3] = {};
    for (int count = 0; count <= 2; ++count) {
      EXPECT_EQ(G729_QuantizeSidGain(energies, count == 0 ? saved : exponents, count, &quantized[count], &index[count]),
                0);
      EXPECT_GE(index[count], previous[count]) << "count " << count << " level " << level;
      previous[count] = index[count];
    }
    EXPECT_EQ(index[1], index[2]) << level;
    const double db = 10 * std::log10(level * level);
    if (quantized[0] > -12 && quantized[0] < 66) {
      EXPECT_NEAR(quantized[0], db, 5.0) << level;
    }
    int16_t gain = 0, exponent = 0;
    G729_SidGainDecode(index[0], &gain, &exponent);
    EXPECT_EQ(gain, t::tab_Sidgain[index[0]]);
  }
}

TEST(G729Gain, CorrelationTermsNormaliseOneForAnAllZeroVector) {
  int16_t x[40], y[40], z[40] = {};
  for (int i = 0; i < 40; ++i) x[i] = y[i] = int16_t(1000 * (i % 5) - 2000);
  int16_t c[5] = {}, e[5] = {};
  EXPECT_EQ(G729_CorrelateGainTerms(x, y, z, c, e), 0);
  EXPECT_EQ(c[2], 16384);
  EXPECT_EQ(e[2], 33);
  EXPECT_EQ(c[3], -16384);
  EXPECT_EQ(e[3], 23);
  EXPECT_EQ(c[4], 16384);
  EXPECT_EQ(e[4], 23);
  // A non-zero case against double precision: c * 2^-e = 2 sum (z/8)^2 + 1 etc.
  for (int i = 0; i < 40; ++i) z[i] = int16_t(300 * ((i * 7) % 11) - 1500);
  G729_CorrelateGainTerms(x, y, z, c, e);
  double zz = 1, xz = 1, yz = 1;
  for (int i = 0; i < 40; ++i) {
    const int zs = z[i] >> 3;
    zz += 2.0 * zs * zs;
    xz += 2.0 * x[i] * zs;
    yz += 2.0 * y[i] * zs;
  }
  EXPECT_NEAR(c[2] * std::pow(2.0, 16 - e[2] + 3), zz, zz * 1e-4);
  EXPECT_NEAR(-c[3] * std::pow(2.0, 16 - e[3] - 7), xz, std::fabs(xz) * 1e-4);
  EXPECT_NEAR(c[4] * std::pow(2.0, 16 - e[4] - 7), yz, std::fabs(yz) * 1e-4);
}

// LSPs to LP coefficients against the double-precision product of the LSP polynomials.
TEST(G729Lsp, LspToLpcMatchesThePolynomialProduct) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    // Ordered frequencies in (0, pi) with gaps, as LSPs cos(w).
    std::vector<double> w(10);
    double acc = 0;
    for (auto& v : w) v = (acc += 0.05 + (rng() % 1000) / 1000.0 * 0.4);
    for (auto& v : w) v = v / (acc + 0.1) * M_PI;
    int16_t lsp[10], a[11];
    double q[10];
    for (int i = 0; i < 10; ++i) {
      lsp[i] = int16_t(std::lround(std::cos(w[i]) * 32767));
      q[i] = lsp[i] / 32768.0;
    }
    G729_LspToLpc(lsp, a);
    // F1 = prod (1 - 2 q_{2i} z^-1 + z^-2), F2 likewise over odd i; A = ((1 + z^-1) F1 + (1 - z^-1) F2) / 2.
    std::vector<double> f1 = {1}, f2 = {1};
    auto times = [](std::vector<double> p, double c) {
      std::vector<double> r(p.size() + 2, 0);
      for (size_t k = 0; k < p.size(); ++k) {
        r[k] += p[k];
        r[k + 1] += -2 * c * p[k];
        r[k + 2] += p[k];
      }
      return r;
    };
    for (int i = 0; i < 5; ++i) {
      f1 = times(f1, q[2 * i]);
      f2 = times(f2, q[2 * i + 1]);
    }
    EXPECT_EQ(a[0], 4096);
    for (int k = 1; k <= 10; ++k) {
      const double p1 = f1[k] + f1[k - 1], p2 = f2[k] - f2[k - 1];
      const double expect = (p1 + p2) / 2 * 4096;
      EXPECT_NEAR(a[k], expect, 1.5) << "trial " << trial << " k " << k;
    }
  }
}

TEST(G729Lsp, InterpolationUsesTheMeanThenTheNewLspsAndKeepsThem) {
  int16_t previous[10], fresh[10], mean[10], a[22], aMean[11], aNew[11];
  for (int i = 0; i < 10; ++i) {
    previous[i] = t::lsp_old[i];
    fresh[i] = int16_t(t::lsp_old[i] - 700 + 50 * i);
    mean[i] = int16_t((previous[i] >> 1) + (fresh[i] >> 1));
  }
  G729_LspToLpc(mean, aMean);
  G729_LspToLpc(fresh, aNew);
  G729_InterpolateQuantLpc(previous, fresh, a);
  EXPECT_EQ(0, std::memcmp(a, aMean, sizeof(aMean)));
  EXPECT_EQ(0, std::memcmp(a + 11, aNew, sizeof(aNew)));
  EXPECT_EQ(0, std::memcmp(previous, fresh, sizeof(fresh)));
}

TEST(G729Lsp, WeightingRaisesTheFactorPerCoefficient) {
  const int16_t a[11] = {4096, -8000, 6000, -4000, 3000, -2000, 1500, -1000, 800, -500, 300};
  int16_t ap[11];
  G729_WeightLpc(a, 22938, ap);  // 0.7
  EXPECT_EQ(ap[0], 4096);
  for (int i = 1; i <= 10; ++i) EXPECT_NEAR(ap[i], a[i] * std::pow(22938 / 32768.0, i), 2.0) << i;
}

TEST(G729Lsp, PredictorResetAndTerm) {
  int16_t freq[4][10];
  G729_ResetLspPredictor(freq);
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 10; ++i) EXPECT_EQ(freq[k][i], t::freq_prev_reset[i]);
  for (int mode = 0; mode < 2; ++mode)
    for (int i = 0; i < 10; ++i) {
      int64_t sum = 0;
      for (int k = 0; k < 4; ++k) sum += 2LL * freq[k][i] * t::fg[mode][k][i];
      EXPECT_EQ(G729_PredictLspTerm(freq, mode, i), sum);
    }
  int16_t fg[2][4][10], sum[2][10], inv[2][10];
  G729_InitNoisePredictor(fg, sum, inv);
  EXPECT_EQ(0, std::memcmp(fg, t::noise_fg, sizeof(fg)));
}

// Interpolation at integer and third-sample delays of a slow sinusoid (the filter's gain at low
// frequencies is close to 1).
TEST(G729Pitch, InterpolationFollowsAFractionalDelay) {
  for (int lag : {20, 40, 77, 143}) {
    for (int frac : {-1, 0, 1}) {
      std::vector<int16_t> buf(160 + 40, 0);
      int16_t* exc = buf.data() + 160;
      for (int n = -160; n < 0; ++n) exc[n] = int16_t(std::lround(8000 * std::sin(0.05 * n)));
      G729_InterpolatePitch(exc, lag, frac);
      for (int j = 0; j < 40 && j < lag - 10; ++j) {
        const double delay = lag + frac / 3.0;
        EXPECT_NEAR(exc[j], 8000 * std::sin(0.05 * (j - delay)), 8000 * 0.03) << lag << " " << frac << " " << j;
      }
    }
  }
}

TEST(G729Taming, ErrorAccumulatorsTakeTheWorstSpannedZone) {
  int32_t err[4] = {1000000, 2000000, 3000000, 4000000};
  G729_UpdateTamingError(16384, 100, err);  // gain 1.0 (Q14); lag 100 spans zones 1 and 2
  EXPECT_NEAR(err[0], 16384 + 3000000, 2);
  EXPECT_EQ(err[1], 1000000);
  EXPECT_EQ(err[3], 3000000);
  int32_t e2[4] = {1000000, 0, 0, 0};
  G729_UpdateTamingError(16384, 30, e2);  // short lag: the first accumulator, twice
  EXPECT_NEAR(e2[0], 16384 + (16384 + 1000000), 2);
  int32_t e3[4] = {1000000, 0, 0, 0};
  G729_UpdateTamingError(8192, 30, e3);  // gain 0.5
  EXPECT_NEAR(e3[0], 16384 + 1000000 / 2, 2);  // the larger of one and two steps
}

// Comfort noise: deterministic from the seed; zero gain gives silence and leaves the seed; the
// encoder flag updates the taming accumulators.
TEST(G729ComfortNoise, RandomExcitationFromTheSeed) {
  std::vector<int16_t> a(154 + 80, 0), b(154 + 80, 0);
  int16_t s1 = 11111, s2 = 11111;
  int32_t e1[4] = {}, e2[4] = {};
  G729_RandomExcitation(500, a.data() + 154, &s1, 0, e1);
  G729_RandomExcitation(500, b.data() + 154, &s2, 1, e2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, 11111);
  EXPECT_NE(e2[0], 0);
  EXPECT_EQ(e1[0], 0);
  double energy = 0;
  for (int i = 154; i < 234; ++i) energy += double(a[i]) * a[i];
  EXPECT_GT(energy, 0);
  int16_t s3 = 11111;
  std::vector<int16_t> c(154 + 80, 7);
  G729_RandomExcitation(0, c.data() + 154, &s3, 0, e1);
  EXPECT_EQ(s3, 11111);
  for (int i = 154; i < 234; ++i) EXPECT_EQ(c[i], 0);
}

}  // namespace

namespace {

using namespace vorn::engine::fixed;

// The filters' fast sums against the plain saturating chains of the basic operators, on random
// data with large values (saturation and the overflow flag included).
TEST(G729Filters, FastSumsEqualTheSaturatingChains) {
  std::mt19937 rng(17);
  auto value = [&](int range) { return int16_t(rng() % 7 == 0 ? (rng() & 1 ? 32767 : -32768) : int(rng() % (2 * range + 1)) - range); };
  for (int trial = 0; trial < 2000; ++trial) {
    const int range = trial % 3 == 0 ? 32767 : trial % 3 == 1 ? 4000 : 300;
    int16_t a[11];
    a[0] = 4096;
    for (int i = 1; i <= 10; ++i) a[i] = value(range);
    std::vector<int16_t> x(10 + 40);
    for (auto& v : x) v = value(range);
    // Residual.
    int16_t y[40], ref[40];
    tOverflow = 0;
    G729_Residual(a, x.data() + 10, y);
    const int flagFast = tOverflow;
    tOverflow = 0;
    for (int i = 0; i < 40; ++i) {
      Word32 s = L_mult(x[10 + i], a[0]);
      for (int j = 1; j <= 10; ++j) s = L_mac(s, a[j], x[10 + i - j]);
      ref[i] = round_fx(L_shl(s, 3));
    }
    ASSERT_EQ(0, std::memcmp(y, ref, sizeof(y))) << "residual, trial " << trial;
    ASSERT_EQ(flagFast, tOverflow) << trial;
    // Synthesis with memory update.
    int16_t mem1[10], mem2[10], buf[50];
    for (int i = 0; i < 10; ++i) mem1[i] = mem2[i] = value(range);
    tOverflow = 0;
    G729_Synthesize(a, x.data() + 10, y, 40, mem1, 1);
    const int synthFlag = tOverflow;
    tOverflow = 0;
    std::memcpy(buf, mem2, sizeof(mem2));
    for (int i = 0; i < 40; ++i) {
      Word32 s = L_mult(x[10 + i], a[0]);
      for (int j = 1; j <= 10; ++j) s = L_msu(s, a[j], buf[10 + i - j]);
      buf[10 + i] = round_fx(L_shl(s, 3));
    }
    ASSERT_EQ(0, std::memcmp(y, buf + 10, sizeof(y))) << "synthesis, trial " << trial;
    ASSERT_EQ(0, std::memcmp(mem1, buf + 40, sizeof(mem1))) << trial;
    ASSERT_EQ(synthFlag, tOverflow) << trial;
    // Pitch interpolation.
    std::vector<int16_t> e1(160 + 40), e2;
    for (auto& v : e1) v = value(range);
    e2 = e1;
    const int lag = 20 + int(rng() % 124), frac = int(rng() % 3) - 1;
    tOverflow = 0;
    G729_InterpolatePitch(e1.data() + 160, lag, frac);
    const int interpolationFlag = tOverflow;
    tOverflow = 0;
    {
      int16_t* exc = e2.data() + 160;
      const int16_t* x0 = exc - lag;
      int f = -frac;
      if (f < 0) {
        f += 3;
        --x0;
      }
      for (int j = 0; j < 40; ++j) {
        const int16_t* x1 = x0++;
        const int16_t* x2 = x0;
        Word32 s = 0;
        for (int i = 0, k = 0; i < 10; ++i, k += 3) {
          s = L_mac(s, x1[-i], t::inter_3l[f + k]);
          s = L_mac(s, x2[i], t::inter_3l[3 - f + k]);
        }
        exc[j] = round_fx(s);
      }
    }
    ASSERT_EQ(e1, e2) << "interpolation, trial " << trial;
    ASSERT_EQ(interpolationFlag, tOverflow) << "interpolation, trial " << trial;
  }
}

}  // namespace

namespace {

// Captures what a call writes to one file descriptor.
template <class F>
std::string captureFd(int fd, F&& call) {
  std::fflush(nullptr);
  char path[] = "/tmp/g729_capture_XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(fd);
  ::dup2(file, fd);
  call();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string text(4096, '\0');
  const ssize_t n = ::pread(file, text.data(), text.size(), 0);
  text.resize(n > 0 ? size_t(n) : 0);
  ::close(file);
  ::unlink(path);
  return text;
}

// The LSF stability rules: ordering, the floor and ceiling with their warnings (on standard
// error, in their wording), the minimum gap.
TEST(G729Lsp, StabilityWarningsGoToStandardError) {
  namespace g = vorn::engine::g729;
  int16_t lsf[10] = {10, 500, 400, 2000, 2100, 8000, 12000, 16000, 20000, 30000};
  std::string err;
  const std::string out = captureFd(1, [&] { err = captureFd(2, [&] { g::lsfStability(lsf); }); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "lsp_stability warning Low \nlsp_stability warning High \n");
  EXPECT_EQ(lsf[0], 40);
  EXPECT_EQ(lsf[9], 25681);
  for (int i = 0; i < 9; ++i) EXPECT_GE(lsf[i + 1] - lsf[i], i == 8 ? 0 : 321) << i;
  EXPECT_EQ(lsf[1], 400 > 40 + 321 ? 400 : 40 + 321);  // swapped with 500, then spaced
}

}  // namespace

namespace {

void lockA(void*) {}
void unlockA(void*) {}
int32_t waitA(void*) { return 1; }
uint32_t size24(const void*) { return 24; }

TEST(G729Stream, DescriptorFollowsTheCodecDescriptor) {
  uint8_t memory[64];
  int user1 = 0, user2 = 0;
  G729DecDesc codec{};
  codec.version = kG729DecVersion;
  codec.readerLock = lockA;
  codec.readerUnlock = unlockA;
  codec.readerFetch = waitA;
  codec.readerUserValue = &user1;
  codec.readerUserData = &user2;
  BitStreamDesc d{};
  EXPECT_EQ(G729_MakeStreamDesc(&d, &codec, 16), &d);
  EXPECT_EQ(d.version, 0x3000004u);
  EXPECT_EQ(d.retries, 500u);
  EXPECT_EQ(d.kind, uint32_t(BITSTREAM_LINEAR));
  EXPECT_EQ(d.ringSize, 0u);
  EXPECT_EQ(d.lock, nullptr);  // flags clear: no callbacks
  EXPECT_EQ(d.wait, nullptr);
  EXPECT_EQ(d.memory, nullptr);
  codec.flags = G729_DESC_LOCK | G729_DESC_FETCH;
  codec.inputMode = 1;
  codec.memory = memory;
  G729_MakeStreamDesc(&d, &codec, 16);
  EXPECT_EQ(d.kind, uint32_t(BITSTREAM_RING));
  EXPECT_EQ(d.ringSize, 512u);
  EXPECT_EQ(d.lock, &lockA);
  EXPECT_EQ(d.unlock, &unlockA);
  EXPECT_EQ(d.lockUserData, &user1);
  EXPECT_EQ(d.wait, &waitA);
  EXPECT_EQ(d.waitUserData, &user2);
  EXPECT_EQ(d.memory, memory + 16);
}

TEST(G729Stream, PlacementAdvancesOnlyInCallerMemory) {
  uint8_t base[64];
  void* out = reinterpret_cast<void*>(1);
  uint32_t offset = 8;
  G729Placement p{base, 1, &out, &offset, size24, nullptr};
  EXPECT_EQ(G729_PlaceInMemory(&p), 0);
  EXPECT_EQ(out, base + 8);
  EXPECT_EQ(offset, 32u);
  p.callerMemory = 0;
  EXPECT_EQ(G729_PlaceInMemory(&p), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(offset, 32u);
}

// The interpolation at the magnitudes where it takes its plain sums (and around the bound that
// selects them), against the saturating chain: values and the overflow flag.
TEST(G729Shared, PitchInterpolationEqualsTheSaturatingChainBelowAndAboveItsBound) {
  using namespace vorn::engine::fixed;
  namespace t = vorn::engine::tables::g729;
  std::mt19937 rng(4729);
  for (int range : {50, 400, 1000, 2500, 6000, 12000, 32767}) {
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<int16_t> e1(160 + 40), e2;
      for (auto& v : e1) v = int16_t(int(rng() % (2 * range + 1)) - range);
      e2 = e1;
      const int lag = 20 + int(rng() % 124), frac = int(rng() % 3) - 1;
      tOverflow = 0;
      G729_InterpolatePitch(e1.data() + 160, lag, frac);
      const int flag = tOverflow;
      tOverflow = 0;
      int16_t* exc = e2.data() + 160;
      const int16_t* x0 = exc - lag;
      int f = -frac;
      if (f < 0) {
        f += 3;
        --x0;
      }
      for (int j = 0; j < 40; ++j) {
        const int16_t* x1 = x0++;
        const int16_t* x2 = x0;
        Word32 s = 0;
        for (int i = 0, k = 0; i < 10; ++i, k += 3) {
          s = L_mac(s, x1[-i], t::inter_3l[f + k]);
          s = L_mac(s, x2[i], t::inter_3l[3 - f + k]);
        }
        exc[j] = round_fx(s);
      }
      ASSERT_EQ(e1, e2) << range << " " << trial << " lag " << lag;
      ASSERT_EQ(flag, tOverflow) << range << " " << trial;
    }
  }
}

// The residual filter at the magnitudes where it takes its plain sums (and around the bound that
// selects them), against the saturating chain: values and the overflow flag.
TEST(G729Shared, ResidualEqualsTheSaturatingChainBelowAndAboveItsBound) {
  using namespace vorn::engine::fixed;
  std::mt19937 rng(5729);
  for (int aRange : {100, 2000, 8000, 32767})
    for (int xRange : {10, 300, 3000, 20000, 32767})
      for (int trial = 0; trial < 100; ++trial) {
        int16_t a[11];
        for (auto& v : a) v = int16_t(int(rng() % (2 * aRange + 1)) - aRange);
        if (trial % 2) a[0] = 4096;
        std::vector<int16_t> x(10 + 40);
        for (auto& v : x) v = int16_t(int(rng() % (2 * xRange + 1)) - xRange);
        int16_t y[40], ref[40];
        tOverflow = 0;
        G729_Residual(a, x.data() + 10, y);
        const int flag = tOverflow;
        tOverflow = 0;
        for (int i = 0; i < 40; ++i) {
          Word32 s = L_mult(x[10 + i], a[0]);
          for (int j = 1; j <= 10; ++j) s = L_mac(s, a[j], x[10 + i - j]);
          ref[i] = round_fx(L_shl(s, 3));
        }
        ASSERT_EQ(0, std::memcmp(y, ref, sizeof(y))) << aRange << " " << xRange << " " << trial;
        ASSERT_EQ(flag, tOverflow) << aRange << " " << xRange << " " << trial;
      }
}

}  // namespace
