// The G.729 encoder (main body with Annex B): pre-processing, LP analysis, perceptual weighting,
// open-loop and closed-loop pitch, the algebraic codebook, gain quantisation, voice activity
// detection and comfort-noise (SID) coding.
//
// The searches evaluate their criteria in double precision on the fixed-point signals; every value
// that the decoder reproduces (quantised LSPs, excitation, gains, predictor memories) is computed
// with the decoder's own fixed-point routines so that both sides stay in step.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "fixed/basic_op.h"
#include "fixed/oper_32b.h"
#include "g729/g729_encoder_internal.h"
#include "tables/g729_tables.h"

namespace vorn::engine::g729 {

namespace t = tables::g729;
namespace mb = tables::g729::main_body;
using namespace fixed;

namespace {

constexpr int M = 10;
constexpr int L_FRAME = 80;
constexpr int L_SUBFR = 40;
constexpr int PIT_MIN = 20;
constexpr int PIT_MAX = 143;
constexpr double kPi = 3.14159265358979323846;

// ---- Filters and conversions ----

Word16 clamp16(double v) {
  const long r = std::lround(v);
  return static_cast<Word16>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

void convolve(const Word16* x, const Word16* h, Word16* y) { G729Enc_Convolve(x, h, y); }

// LSP (Q15 cosine) to LSF (Q13 radians).
void lspToLsf(const Word16 lsp[M], Word16 lsf[M]) {
  for (int i = 0; i < M; ++i) lsf[i] = clamp16(std::acos(lsp[i] / 32768.0) * 8192.0);
}

// Chebyshev form of the sum or difference polynomial at x (coefficients f[1..5]).
double chebyshev(double x, const double f[6]) {
  double b2 = 1.0, b1 = 2.0 * x + f[1];
  for (int i = 2; i < 5; ++i) {
    const double b0 = 2.0 * x * b1 - b2 + f[i];
    b2 = b1;
    b1 = b0;
  }
  return x * b1 - b2 + 0.5 * f[5];
}

}  // namespace

// ---- The named steps ----

// High-pass filter (140 Hz) with the input halved, in place over 80 samples.
void G729Enc_PreProcess(G729Encoder& enc, Word16* signal) {
  for (int i = 0; i < L_FRAME; ++i) {
    const Word16 x2 = enc.x1;
    enc.x1 = enc.x0;
    enc.x0 = signal[i];
    Word32 acc = Mpy_32_16(enc.y1Hi, enc.y1Lo, t::a140[1]);
    acc = L_add(acc, Mpy_32_16(enc.y2Hi, enc.y2Lo, t::a140[2]));
    acc = L_mac(acc, enc.x0, t::b140[0]);
    acc = L_mac(acc, enc.x1, t::b140[1]);
    acc = L_mac(acc, x2, t::b140[2]);
    acc = L_shl(acc, 3);
    signal[i] = round_fx(acc);
    enc.y2Hi = enc.y1Hi;
    enc.y2Lo = enc.y1Lo;
    L_Extract(acc, &enc.y1Hi, &enc.y1Lo);
  }
}

// Levinson-Durbin recursion on r[0..10]: a (a[0] = 1), the first two reflection coefficients and
// the prediction error; false when the filter would be unstable.
bool G729Enc_Levinson(const double r[M + 1], double a[M + 1], double rc[2], double* error) {
  double err = r[0];
  a[0] = 1.0;
  for (int i = 1; i <= M; ++i) a[i] = 0.0;
  if (err <= 0) return false;
  for (int i = 1; i <= M; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    const double k = -acc / err;
    if (std::fabs(k) > 32750.0 / 32768.0) return false;
    double tmp[M + 1];
    std::memcpy(tmp, a, sizeof(tmp));
    for (int j = 1; j < i; ++j) a[j] = tmp[j] + k * tmp[i - j];
    a[i] = k;
    if (i <= 2) rc[i - 1] = k;
    err *= 1.0 - k * k;
  }
  *error = err;
  return true;
}

// LP coefficients to LSPs: sign changes of the sum and difference polynomials on the 60-point
// grid, refined by bisection; false (LSPs unchanged) when fewer than ten roots are found.
bool G729Enc_LpcToLsp(const double a[M + 1], Word16 lsp[M]) {
  double f1[6], f2[6];
  f1[0] = f2[0] = 1.0;
  for (int i = 0; i < 5; ++i) {
    f1[i + 1] = a[i + 1] + a[M - i] - f1[i];
    f2[i + 1] = a[i + 1] - a[M - i] + f2[i];
  }
  Word16 found[M];
  int n = 0;
  const double* coef = f1;
  double xlow = mb::grid[0] / 32768.0;
  double ylow = chebyshev(xlow, coef);
  for (int j = 1; j <= mb::GRID_POINTS && n < M; ++j) {
    const double xhigh = xlow, yhigh = ylow;
    xlow = mb::grid[j] / 32768.0;
    ylow = chebyshev(xlow, coef);
    if (ylow * yhigh > 0) continue;
    double lo = xlow, hi = xhigh, ylo = ylow;
    for (int k = 0; k < 12; ++k) {
      const double mid = 0.5 * (lo + hi), ymid = chebyshev(mid, coef);
      if (ymid * ylo <= 0) {
        hi = mid;
      } else {
        lo = mid;
        ylo = ymid;
      }
    }
    const double x = 0.5 * (lo + hi);
    found[n++] = clamp16(x * 32768.0);
    coef = (n & 1) ? f2 : f1;
    xlow = x;
    ylow = chebyshev(xlow, coef);
  }
  if (n < M) return false;
  std::memcpy(lsp, found, sizeof(found));
  return true;
}

// The analysis of one frame: windowed autocorrelations (12 lags), lag window, LP coefficients,
// LSPs, the frame's energy (dB of the window) and the prediction error.
struct Analysis {
  double acf[13];  // sums of the windowed signal, whole numbers
  double r[13];
  double a[M + 1];
  double rc[2];
  double error;
  Word16 aq12[M + 1];  // Q12
  Word16 lsp[M];
  Word16 lsf[M];
  double energyDb;
};

void G729Enc_AnalyseLp(G729Encoder& enc, Analysis& an) {
  double y[kEncSpeech];
  for (int i = 0; i < kEncSpeech; ++i) y[i] = mult_r(enc.oldSpeech[i], t::hamwindow[i]);
  for (int k = 0; k <= 12; ++k) {
    double s = 0;
    for (int i = k; i < kEncSpeech; ++i) s += y[i] * y[i - k];
    an.r[k] = an.acf[k] = s;
  }
  an.energyDb = 10.0 * std::log10(an.r[0] / kEncSpeech + 1.0);
  an.r[0] = an.r[0] * 1.0001 + 1.0;
  for (int k = 1; k <= 12; ++k) {
    const double w = (double(t::lag_h[k - 1]) * 65536.0 + double(t::lag_l[k - 1]) * 2.0) / 2147483648.0;
    an.r[k] *= w / 0.9999;
  }
  if (!G729Enc_Levinson(an.r, an.a, an.rc, &an.error)) {
    for (int i = 0; i <= M; ++i) an.a[i] = enc.oldA[i] / 4096.0;
    an.rc[0] = enc.oldRc[0] / 32768.0;
    an.rc[1] = enc.oldRc[1] / 32768.0;
    an.error = an.r[0];
  } else {
    for (int i = 0; i <= M; ++i) enc.oldA[i] = clamp16(an.a[i] * 4096.0);
    enc.oldRc[0] = clamp16(an.rc[0] * 32768.0);
    enc.oldRc[1] = clamp16(an.rc[1] * 32768.0);
  }
  for (int i = 0; i <= M; ++i) an.aq12[i] = clamp16(an.a[i] * 4096.0);
  if (!G729Enc_LpcToLsp(an.a, an.lsp)) std::memcpy(an.lsp, enc.lspOld, sizeof(an.lsp));
  lspToLsf(an.lsp, an.lsf);
}

// ---- Annex B voice activity ----

namespace {

constexpr int NP = 12;  // order of the detector's autocorrelations
constexpr Word16 kNoise = 0, kVoice = 1;
constexpr Word16 kHoldFrames = 10;  // speech frames sent after the detector's last voice frame

// What the detector takes from the analysis of one frame.
struct VadInput {
  Word16 rh[NP + 1], rl[NP + 1];  // lag-windowed autocorrelations, normalised, high and low words
  Word16 rawAcf[M + 1];           // high words of the autocorrelations before the lag window
  Word16 expR0;                   // the window's sum of y^2 = (rh[0]:rl[0] as 32 bits) * 2^(expR0 - 2)
  Word16 lsf[M];                  // Q15, normalised frequency (0 to 0.5)
  Word16 rc;                      // second reflection coefficient, Q15
  const Word16* window;           // the 240 samples of the analysis window
};

// Autocorrelations of the windowed signal x, 12 lags, scaled against overflow and normalised;
// exact gives the sums of the unscaled windowed signal (whole numbers), used when r(0) fits.
void vadAutocorr(const Word16* x, const double exact[NP + 1], Word16 rh[NP + 1], Word16 rl[NP + 1], Word16* expR0) {
  int32_t r[NP + 1];
  Word16 e = 1;
  if (1.0 + 2.0 * exact[0] <= double(MAX_32)) {
    for (int k = 0; k <= NP; ++k) r[k] = static_cast<int32_t>(exact[k]);
  } else {
    // Windowed samples divided by 4 until 2 r(0) + 1 fits in 32 bits.
    Word16 y[kEncSpeech];
    for (int i = 0; i < kEncSpeech; ++i) y[i] = mult_r(x[i], t::hamwindow[i]);
    for (;;) {
      for (int i = 0; i < kEncSpeech; ++i) y[i] = shr(y[i], 2);
      e = add(e, 4);
      int64_t s = 0;
      for (int i = 0; i < kEncSpeech; ++i) s += int32_t{y[i]} * y[i];
      if (1 + 2 * s <= MAX_32) break;
    }
    // |sum y[j] y[j + k]| <= sum y^2 < 2^30: plain 32-bit sums.
    for (int k = 0; k <= NP; ++k) {
      int32_t s = 0;
      for (int j = 0; j < kEncSpeech - k; ++j) s += int32_t{y[j]} * y[j + k];
      r[k] = s;
    }
  }
  const Word32 sum = 1 + 2 * r[0];
  const Word16 norm = norm_l(sum);
  L_Extract(L_shl(sum, norm), &rh[0], &rl[0]);
  *expR0 = sub(e, norm);
  for (int k = 1; k <= NP; ++k) L_Extract(L_shl(2 * r[k], norm), &rh[k], &rl[k]);
}

// 10 log10 of a normalised energy over the window, in Q11 of log10 (dB / 10).
Word16 vadLogEnergy(Word32 acc, Word16 expR0) {
  Word16 exponent, fraction;
  Log2(acc, &exponent, &fraction);
  Word32 a = Mpy_32_16(exponent, fraction, 9864);  // log10(2), Q15
  a = L_mac(a, 9864, sub(expR0, 2));
  a = L_shl(a, 11);
  return sub(extract_h(a), 4875);  // log10(240)
}

// The initial decision: the multi-boundary rule in the space of the differences of low-band
// energy (dSLE, Q11), full-band energy (dSE, Q11), spectral distortion (SD, Q15) and
// zero-crossing rate (dSZC, Q15). Each boundary is a line; voice beyond any of them.
Word16 vadMakeDecision(Word16 dSLE, Word16 dSE, Word16 SD, Word16 dSZC) {
  Word32 acc;
  // SD against dSZC.
  acc = L_shr(L_mac(L_mult(dSZC, -14680), 8192, -28521), 8);
  if (L_add(acc, L_deposit_h(SD)) > 0) return kVoice;
  acc = L_shr(L_mac(L_mult(dSZC, 19065), 8192, -19446), 7);
  if (L_add(acc, L_deposit_h(SD)) > 0) return kVoice;
  // dSE against dSZC.
  acc = L_shr(L_mac(L_mult(dSZC, 20480), 8192, 16384), 2);
  if (L_add(acc, L_deposit_h(dSE)) < 0) return kVoice;
  acc = L_shr(L_mac(L_mult(dSZC, -16384), 8192, 19660), 2);
  if (L_add(acc, L_deposit_h(dSE)) < 0) return kVoice;
  if (L_mac(L_mult(dSE, 32767), 1024, 30802) < 0) return kVoice;
  // dSE against SD.
  if (L_mac(L_mac(L_mult(SD, -28160), 64, 19988), dSE, 512) < 0) return kVoice;
  if (L_mac(L_mult(SD, 32767), 32, -30199) > 0) return kVoice;
  // dSE against dSZC, second set.
  acc = L_shr(L_mac(L_mult(dSZC, -20480), 8192, 22938), 2);
  if (L_add(acc, L_deposit_h(dSE)) < 0) return kVoice;
  acc = L_shr(L_mac(L_mult(dSZC, 23831), 4096, 31576), 2);
  if (L_add(acc, L_deposit_h(dSE)) < 0) return kVoice;
  if (L_mac(L_mult(dSE, 32767), 2048, 17367) < 0) return kVoice;
  // dSLE against SD.
  if (L_mac(L_mac(L_mult(SD, -22400), 32, 25395), dSLE, 256) < 0) return kVoice;
  // dSLE against dSE.
  acc = L_mac(L_mult(dSE, -30427), 256, -29959);
  if (L_add(acc, L_deposit_h(dSLE)) > 0) return kVoice;
  acc = L_shl(L_mac(L_mult(dSE, 24576), 1024, 29491), 1);
  if (L_add(acc, L_deposit_h(dSLE)) < 0) return kVoice;
  acc = L_mac(L_mult(dSE, -23406), 512, 28087);
  if (L_add(acc, L_deposit_h(dSLE)) < 0) return kVoice;
  return kNoise;
}

// Background update coefficients (energy, zero-crossing rate, LSFs; each with its complement),
// faster at the start of a stretch of updates.
struct UpdateCoefficients {
  Word16 e, ce, zc, czc, sd, csd;
};
constexpr UpdateCoefficients kUpdateSteps[] = {
    {24576, 8192, 26214, 6554, 19661, 13017},  // fewer than INIT_COUNT updates
    {31130, 1638, 30147, 2621, 21299, 11469},  // + 10
    {31785, 983, 30802, 1966, 22938, 9830},    // + 20
    {32440, 328, 31457, 1311, 24576, 8192},    // + 30
    {32604, 164, 32440, 328, 24576, 8192},     // + 40
    {32604, 164, 32702, 66, 24576, 8192},      // later
};

Word16 smooth(Word16 mean, Word16 value, Word16 coef, Word16 complement) {
  return extract_h(L_mac(L_mult(coef, mean), complement, value));
}

}  // namespace

// The decision of one frame (1 voice, 0 noise) from its parameters, the frame count and the
// decisions of the two previous frames; updates the detector's statistics.
Word16 G729Enc_VadDecide(G729NoiseState& ns, const VadInput& in, Word16 frame, Word16 previous,
                         Word16 prePrevious) {
  // Full-band and low-band energy.
  const Word16 energy = vadLogEnergy(L_Comp(in.rh[0], in.rl[0]), in.expR0);
  Word32 acc = 0;
  for (int i = 1; i <= NP; ++i) acc = L_mac(acc, in.rh[i], t::lbf_corr[i]);
  acc = L_shl(acc, 1);
  acc = L_mac(acc, in.rh[0], t::lbf_corr[0]);
  const Word16 energyLow = vadLogEnergy(acc, in.expR0);
  // Spectral distortion against the background LSFs.
  acc = 0;
  for (int i = 0; i < M; ++i) {
    const Word16 d = sub(in.lsf[i], ns.meanLsf[i]);
    acc = L_mac(acc, d, d);
  }
  const Word16 sd = extract_h(acc);
  // Zero crossings of the frame being coded.
  Word16 zc = 0;
  for (int i = t::ZC_START + 1; i <= t::ZC_END; ++i)
    if (mult(in.window[i - 1], in.window[i]) < 0) zc = add(zc, 410);

  // Minima of the energy: per 8 frames, the smallest of the last 16 minima.
  if (frame < 129) {
    if (energy < ns.minEnergy) {
      ns.minEnergy = energy;
      ns.prevMin = energy;
    }
    if ((frame & 7) == 0) {
      ns.minBuffer[(frame >> 3) - 1] = ns.minEnergy;
      ns.minEnergy = MAX_16;
    }
  }
  if ((frame & 7) == 0) {
    ns.prevMin = ns.minBuffer[0];
    for (int i = 1; i < 16; ++i) ns.prevMin = std::min(ns.prevMin, ns.minBuffer[i]);
  }
  if (frame >= 129) {
    if ((frame & 7) == 1) {
      ns.minEnergy = ns.prevMin;
      ns.nextMin = MAX_16;
    }
    ns.minEnergy = std::min(ns.minEnergy, energy);
    ns.nextMin = std::min(ns.nextMin, energy);
    if ((frame & 7) == 0) {
      std::memmove(ns.minBuffer, ns.minBuffer + 1, sizeof(Word16) * 15);
      ns.minBuffer[15] = ns.nextMin;
      ns.prevMin = ns.minBuffer[0];
      for (int i = 1; i < 16; ++i) ns.prevMin = std::min(ns.prevMin, ns.minBuffer[i]);
    }
  }

  Word16 marker = kVoice;
  // Initialisation: the averages of the frames above 15 dB.
  if (frame <= t::INIT_FRAME) {
    if (energy < 3072) {
      marker = kNoise;
      ++ns.lessCount;
    } else {
      ns.meanE = extract_h(L_mac(L_deposit_h(ns.meanE), energy, 1024));
      ns.meanSZC = extract_h(L_mac(L_deposit_h(ns.meanSZC), zc, 1024));
      for (int i = 0; i < M; ++i) ns.meanLsf[i] = extract_h(L_mac(L_deposit_h(ns.meanLsf[i]), in.lsf[i], 1024));
    }
  }
  if (frame >= t::INIT_FRAME) {
    if (frame == t::INIT_FRAME) {
      const Word16 factor = t::factor_fx[ns.lessCount], shift = t::shift_fx[ns.lessCount];
      ns.meanE = extract_h(L_shl(L_mult(ns.meanE, factor), shift));
      ns.meanSZC = extract_h(L_shl(L_mult(ns.meanSZC, factor), shift));
      for (int i = 0; i < M; ++i) ns.meanLsf[i] = extract_h(L_shl(L_mult(ns.meanLsf[i], factor), shift));
      ns.meanSE = sub(ns.meanE, 2048);   // 10 dB below
      ns.meanSLE = sub(ns.meanE, 2458);  // 12 dB below
    }
    const Word16 dSE = sub(ns.meanSE, energy);
    const Word16 dSLE = sub(ns.meanSLE, energyLow);
    const Word16 dSZC = sub(ns.meanSZC, zc);
    marker = energy < 3072 ? kNoise : vadMakeDecision(dSLE, dSE, sd, dSZC);

    // Smoothing 1: voice continues while the energy stays 2 dB above the background's.
    bool vFlag = false;
    if (previous == kVoice && marker == kNoise && add(dSE, 410) < 0 && energy > 3072) {
      marker = kVoice;
      vFlag = true;
    }
    // Smoothing 2: after two voiced frames, up to five more while the energy stays within 3 dB
    // of the previous frame's; then one frame without this rule.
    if (ns.extFlag == 1) {
      if (prePrevious == kVoice && previous == kVoice && marker == kNoise &&
          abs_s(sub(ns.prevEnergy, energy)) <= 614) {
        ++ns.countExt;
        marker = kVoice;
        vFlag = true;
        if (ns.countExt > 4) {
          ns.countExt = 0;
          ns.extFlag = 0;
        }
      }
    } else {
      ns.extFlag = 1;
    }
    // Smoothing 3: after more than 10 noise frames, a voice frame no more than 3 dB above the
    // previous frame is noise.
    if (marker == kNoise) ns.countSil = add(ns.countSil, 1);
    if (marker == kVoice && ns.countSil > 10 && sub(energy, ns.prevEnergy) <= 614) {
      marker = kNoise;
      ns.countSil = 0;
    }
    if (marker == kVoice) ns.countSil = 0;
    // Smoothing 4: near the background energy with little spectral tilt, noise.
    const bool nearBackground = sub(sub(energy, 614), ns.meanSE) < 0;
    if (nearBackground && frame > 128 && !vFlag && in.rc < 19661) marker = kNoise;

    // Background update on frames near its energy with a flat spectrum.
    if (nearBackground && in.rc < 24576 && sd < 83) {
      ns.countUpdate = add(ns.countUpdate, 1);
      const int step = ns.countUpdate < t::INIT_COUNT ? 0 : std::min(5, (ns.countUpdate - t::INIT_COUNT) / 10 + 1);
      const UpdateCoefficients& c = kUpdateSteps[step];
      ns.meanSE = smooth(ns.meanSE, energy, c.e, c.ce);
      ns.meanSLE = smooth(ns.meanSLE, energyLow, c.e, c.ce);
      ns.meanSZC = smooth(ns.meanSZC, zc, c.zc, c.czc);
      for (int i = 0; i < M; ++i) ns.meanLsf[i] = smooth(ns.meanLsf[i], in.lsf[i], c.sd, c.csd);
    }
    // The background energy follows the minimum back down, or up when far above it.
    if (frame > 128 && ((ns.meanSE < ns.minEnergy && sd < 83) || sub(ns.meanSE, ns.minEnergy) > 2048)) {
      ns.meanSE = ns.minEnergy;
      ns.countUpdate = 0;
    }
  }
  ns.prevEnergy = energy;
  return marker;
}

namespace {

// sum = sum of count scaled autocorrelations (acf[i] * 2^-sh[i]), normalised: sum * 2^-shSum.
void sumAutocorr(const Word16* acf, const Word16* sh, Word16 sum[M + 1], Word16* shSum, int count) {
  Word16 sh0 = sh[0];
  for (int i = 1; i < count; ++i) sh0 = std::min(sh0, sh[i]);
  sh0 = add(sh0, 14);  // head-room for the sum
  Word32 tab[M + 1] = {};
  for (int i = 0; i < count; ++i) {
    const Word16 s = sub(sh0, sh[i]);
    for (int j = 0; j <= M; ++j) tab[j] = L_add(tab[j], L_shl(L_deposit_l(acf[i * (M + 1) + j]), s));
  }
  const Word16 n = norm_l(tab[0]);
  for (int j = 0; j <= M; ++j) sum[j] = extract_h(L_shl(tab[j], n));
  *shSum = add(sh0, sub(n, 16));
}

// The sum of the last two frames' autocorrelations becomes the newest of the three kept sums.
void pushAcfSum(G729NoiseState& ns) {
  std::memmove(ns.sumAcf[1], ns.sumAcf[0], sizeof(ns.sumAcf[0]) * (t::NB_SUMACF - 1));
  std::memmove(ns.shSumAcf + 1, ns.shSumAcf, sizeof(ns.shSumAcf[0]) * (t::NB_SUMACF - 1));
  sumAutocorr(&ns.acf[0][0], ns.shAcf, ns.sumAcf[0], &ns.shSumAcf[0], t::NB_CURACF);
}

}  // namespace

// Keeps this frame's autocorrelations (before the lag window); every second frame their pair
// sum joins the kept sums, at once when sumNow is set, else after the comfort-noise coder has
// used the older sums (G729Enc_CodeNoise).
void G729Enc_UpdateAcfSums(G729NoiseState& ns, const Word16 acf[M + 1], Word16 expR0, bool sumNow) {
  std::memmove(ns.acf[1], ns.acf[0], sizeof(ns.acf[0]));
  ns.shAcf[1] = ns.shAcf[0];
  std::memcpy(ns.acf[0], acf, sizeof(ns.acf[0]));
  ns.shAcf[0] = negate(add(16, expR0));
  if (++ns.acfFrames == t::NB_CURACF) {
    ns.acfFrames = 0;
    if (sumNow) pushAcfSum(ns);
  }
}

// The detector on the frame analysed last: true for voice. *send tells whether the frame goes
// out as speech: after the start-up period speech continues for kHoldFrames frames after the
// detector's last voice frame (the detector's own smoothing sees its own decisions).
bool G729Enc_DetectVoice(G729Encoder& enc, const Analysis& an, bool* send) {
  G729NoiseState& ns = *enc.noise;
  VadInput in;
  in.window = enc.oldSpeech;
  vadAutocorr(enc.oldSpeech, an.acf, in.rh, in.rl, &in.expR0);
  std::memcpy(in.rawAcf, in.rh, sizeof(in.rawAcf));
  for (int k = 1; k <= NP; ++k) {
    const Word32 w = Mpy_32(in.rh[k], in.rl[k], t::lag_h[k - 1], t::lag_l[k - 1]);
    L_Extract(w, &in.rh[k], &in.rl[k]);
  }
  for (int i = 0; i < M; ++i) in.lsf[i] = clamp16(std::acos(an.lsp[i] / 32768.0) / (2.0 * kPi) * 32768.0);
  in.rc = clamp16(an.rc[1] * 32768.0);
  const bool voice = G729Enc_VadDecide(ns, in, enc.counter, enc.vadPrevious, enc.vadPrePrevious) == kVoice;
  if (voice)
    ns.hold = static_cast<int8_t>(enc.counter > t::INIT_FRAME ? kHoldFrames : 0);
  else if (ns.hold > 0)
    --ns.hold;
  *send = voice || ns.hold > 0;
  G729Enc_UpdateAcfSums(ns, in.rawAcf, in.expR0, *send || !enc.dtx);
  return voice;
}

// ---- Perceptual weighting ----

namespace {

double logAreaRatio(double k) {
  if (k > 0.999) k = 0.999;
  if (k < -0.999) k = -0.999;
  return std::log((1.0 + k) / (1.0 - k));
}

}  // namespace

// The unquantised LP coefficients of both subframes: the mean of the previous and new LSPs, then
// the new ones.
void G729Enc_InterpolateLpc(const Word16 lspOld[M], const Word16 lspNew[M], Word16 a[2 * (M + 1)], Word16 lspMid[M]) {
  for (int i = 0; i < M; ++i) lspMid[i] = add(shr(lspOld[i], 1), shr(lspNew[i], 1));
  G729_LspToLpc(lspMid, a);
  G729_LspToLpc(lspNew, a + M + 1);
}

// Weighting factors of both subframes and the weighted speech of the frame.
void G729Enc_Weighting(G729Encoder& enc, const Analysis& an, Word16 a[2 * (M + 1)], Word16 gamma1[2],
                       Word16 gamma2[2]) {
  Word16 lspMid[M];
  G729Enc_InterpolateLpc(enc.lspOld, an.lsp, a, lspMid);
  Word16 lsfMid[M];
  lspToLsf(lspMid, lsfMid);
  const double larNew[2] = {logAreaRatio(an.rc[0]), logAreaRatio(an.rc[1])};
  double lar[2][2] = {{0.5 * (enc.lastLar[0] + larNew[0]), 0.5 * (enc.lastLar[1] + larNew[1])}, {larNew[0], larNew[1]}};
  enc.lastLar[0] = larNew[0];
  enc.lastLar[1] = larNew[1];
  for (int s = 0; s < 2; ++s) {
    if (enc.gammaMode == 0) {
      if (lar[s][0] > mb::THRESH_L2 / 2048.0 && lar[s][1] < mb::THRESH_H2 / 2048.0) enc.gammaMode = 1;
    } else if (lar[s][0] < mb::THRESH_L1 / 2048.0 && lar[s][1] > mb::THRESH_H1 / 2048.0) {
      enc.gammaMode = 0;
    }
    if (enc.gammaMode == 0) {
      const Word16* lsf = s == 0 ? lsfMid : an.lsf;
      int dmin = 32767;
      for (int i = 0; i < M - 1; ++i) dmin = std::min(dmin, lsf[i + 1] - lsf[i]);
      // gamma2 = 1 - 6 pi d, d the smallest distance in normalised frequency (radians / 2 pi).
      double g2 = 1.0 - 6.0 * kPi * (dmin / 8192.0) / (2.0 * kPi);
      g2 = std::fmin(mb::GAMMA2_0_H / 32768.0, std::fmax(mb::GAMMA2_0_L / 32768.0, g2));
      gamma1[s] = static_cast<Word16>(mb::GAMMA1_0);
      gamma2[s] = clamp16(g2 * 32768.0);
    } else {
      gamma1[s] = static_cast<Word16>(mb::GAMMA1_1);
      gamma2[s] = static_cast<Word16>(mb::GAMMA2_1);
    }
  }
  const Word16* speech = enc.oldSpeech + kEncSpeech - L_FRAME - 40;
  Word16* wsp = enc.oldWsp + PIT_MAX;
  for (int s = 0; s < 2; ++s) {
    Word16 ap1[M + 1], ap2[M + 1];
    G729_WeightLpc(a + s * (M + 1), gamma1[s], ap1);
    G729_WeightLpc(a + s * (M + 1), gamma2[s], ap2);
    residual(ap1, speech + s * L_SUBFR, wsp + s * L_SUBFR, L_SUBFR);
    synthesize(ap2, wsp + s * L_SUBFR, wsp + s * L_SUBFR, L_SUBFR, enc.memW, true);
  }
}

// ---- Pitch ----

// Largest normalised correlation of the weighted speech over lags lo..hi: the lag and its value.
int G729Enc_MaxCorrelation(const Word16* wsp, int lo, int hi, double* value) {
  int64_t best = INT64_MIN;
  int lag = lo;
  for (int k = lo; k <= hi; ++k) {
    int64_t c = 0;
    for (int n = 0; n < L_FRAME; ++n) c += int32_t(wsp[n]) * wsp[n - k];
    if (c > best) {
      best = c;
      lag = k;
    }
  }
  int64_t e = 1;
  for (int n = 0; n < L_FRAME; ++n) e += int32_t(wsp[n - lag]) * wsp[n - lag];
  *value = double(best) / std::sqrt(double(e));
  return lag;
}

// Open-loop pitch: the best lag of each of three ranges, favouring the shorter ones.
int G729Enc_OpenLoopPitch(const Word16* wsp) {
  double v1, v2, v3;
  const int t1 = G729Enc_MaxCorrelation(wsp, 80, PIT_MAX, &v1);
  const int t2 = G729Enc_MaxCorrelation(wsp, 40, 79, &v2);
  const int t3 = G729Enc_MaxCorrelation(wsp, 20, 39, &v3);
  const double k = mb::THRESHPIT / 32768.0;
  int lag = t1;
  double v = v1;
  if (v2 >= k * v) {
    lag = t2;
    v = v2;
  }
  if (v3 >= k * v) lag = t3;
  return lag;
}

namespace {

// Normalised correlation of the target with the filtered adaptive vector of lag + frac / 3.
double pitchCriterion(const Word16* excHistory, int offset, int lag, int frac, const Word16 x[L_SUBFR],
                      const Word16 h[L_SUBFR]) {
  Word16 buf[kEncExcHistory + L_FRAME];
  std::memcpy(buf, excHistory, sizeof(Word16) * (kEncExcHistory + offset + L_SUBFR));
  Word16* v = buf + kEncExcHistory + offset;
  G729_InterpolatePitch(v, lag, frac);
  Word16 y[L_SUBFR];
  convolve(v, h, y);
  double c = 0, e = 1.0;
  for (int i = 0; i < L_SUBFR; ++i) {
    c += double(x[i]) * y[i];
    e += double(y[i]) * y[i];
  }
  return c / std::sqrt(e);
}

}  // namespace

// Closed-loop pitch search with 1/3 resolution over t0Min..t0Max: the lag, its fraction and the
// lag index.
int G729Enc_SearchPitch(const Word16* excHistory, int offset, const Word16 x[L_SUBFR], const Word16 h[L_SUBFR],
                        int t0Min, int t0Max, bool firstSubframe, int* frac) {
  // Integer lags: the past excitation (the LP residual standing in for the subframe itself)
  // filtered once, then updated lag by lag.
  const Word16* exc = excHistory + kEncExcHistory + offset;
  double y[L_SUBFR];
  for (int n = 0; n < L_SUBFR; ++n) {
    double sum = 0;
    for (int i = 0; i <= n; ++i) sum += double(exc[i - t0Min]) * h[n - i];
    y[n] = sum / 4096.0;
  }
  int lag = t0Min;
  double best = -1e300;
  for (int k = t0Min; k <= t0Max; ++k) {
    double c = 0, e = 1.0;
    for (int i = 0; i < L_SUBFR; ++i) {
      c += x[i] * y[i];
      e += y[i] * y[i];
    }
    c /= std::sqrt(e);
    if (c > best) {
      best = c;
      lag = k;
    }
    if (k == t0Max) break;
    const double v = exc[-k - 1];
    for (int n = L_SUBFR - 1; n > 0; --n) y[n] = y[n - 1] + v * h[n] / 4096.0;
    y[0] = v * h[0] / 4096.0;
  }
  best = pitchCriterion(excHistory, offset, lag, 0, x, h);
  *frac = 0;
  if (!firstSubframe || lag < 85) {
    for (int f : {-1, 1}) {
      const double c = pitchCriterion(excHistory, offset, lag, f, x, h);
      if (c > best) {
        best = c;
        *frac = f;
      }
    }
  }
  if (firstSubframe) return lag < 85 ? 3 * lag - 58 + *frac : lag + 112;
  return (lag - t0Min) * 3 + 2 + *frac;
}

// Adaptive codebook gain <x, y> / <y, y> in Q14, between 0 and 1.2.
Word16 G729Enc_PitchGain(const Word16 x[L_SUBFR], const Word16 y[L_SUBFR]) {
  double c = 0, e = 0;
  for (int i = 0; i < L_SUBFR; ++i) {
    c += double(x[i]) * y[i];
    e += double(y[i]) * y[i];
  }
  if (e <= 0 || c <= 0) return 0;
  return clamp16(std::fmin(1.2, c / e) * 16384.0);
}

// True when the excitation errors the lag spans risk error propagation.
bool G729Enc_TestTaming(const Word32 errors[4], int lag, int frac) {
  const int t1 = frac > 0 ? lag + 1 : lag;
  int i = t1 - (L_SUBFR + 10);
  if (i < 0) i = 0;
  const int zone1 = t::tab_zone[i];
  const int zone2 = t::tab_zone[t1 + 10 - 2];
  Word32 maxLoc = -1;
  for (int z = zone2; z >= zone1; --z)
    if (errors[z] > maxLoc) maxLoc = errors[z];
  return maxLoc > t::L_THRESH_ERR;
}

// ---- Algebraic codebook ----

// Correlations of the (sharpened) impulse response: phi[i][j] = sum h[n - i] h[n - j].
void G729Enc_CorrelateImpulse(const double h[L_SUBFR], double phi[L_SUBFR][L_SUBFR]) {
  // phi[j - k][j] = sum over m <= 39 - j of h[m] h[m + k]: partial sums from j = 39 down.
  for (int k = 0; k < L_SUBFR; ++k) {
    double sum = 0;
    for (int j = L_SUBFR - 1, m = 0; j >= k; --j, ++m) {
      sum += h[m] * h[m + k];
      phi[j - k][j] = phi[j][j - k] = sum;
    }
  }
}

// The target backward-filtered: d[n] = sum x[i] h[i - n].
void G729Enc_CorrelateTarget(const Word16 x[L_SUBFR], const double h[L_SUBFR], double d[L_SUBFR]) {
  for (int n = 0; n < L_SUBFR; ++n) {
    double s = 0;
    for (int i = n; i < L_SUBFR; ++i) s += x[i] * h[i - n];
    d[n] = s;
  }
}

void G729Enc_ConvolvePlain(const Word16 x[L_SUBFR], const Word16 h[L_SUBFR], Word16 y[L_SUBFR]) {
  for (int n = 0; n < L_SUBFR; ++n) {
    int64_t s = 0;
    for (int i = 0; i <= n; ++i) s += int32_t(x[i]) * h[n - i];
    s >>= 12;
    y[n] = static_cast<Word16>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
  }
}

void G729Enc_Convolve(const Word16 x[L_SUBFR], const Word16 h[L_SUBFR], Word16 y[L_SUBFR]) {
#if defined(__SSE2__)
  // Every partial sum is within max |x| times sum |h|: below 2^31 the sums are exact in 32-bit
  // lanes (pairs of products through madd included), in any order.
  int32_t largest = 0, weight = 0;
  for (int i = 0; i < L_SUBFR; ++i) {
    largest = std::max(largest, std::abs(int32_t{x[i]}));
    weight += std::abs(int32_t{h[i]});
  }
  if (int64_t{largest} * weight <= MAX_32) {
    // h with eight zeros before it: hp[k] = h[k - 8].
    alignas(16) Word16 hp[8 + L_SUBFR] = {};
    std::memcpy(hp + 8, h, sizeof(Word16) * L_SUBFR);
    auto load = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(hp + 8 + k)); };
    for (int n0 = 0; n0 < L_SUBFR; n0 += 8) {
      __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
      // y[n] += x[i] h[n - i] + x[i + 1] h[n - i - 1] for n = n0 .. n0 + 7, h zero below 0.
      for (int i = 0; i < n0 + 8; i += 2) {
        const __m128i h1 = load(n0 - i), h2 = load(n0 - i - 1);
        const __m128i xx = _mm_set1_epi32(static_cast<int32_t>((uint32_t{static_cast<uint16_t>(x[i + 1])} << 16) |
                                                               static_cast<uint16_t>(x[i])));
        lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(h1, h2), xx));
        hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(h1, h2), xx));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y + n0), _mm_packs_epi32(_mm_srai_epi32(lo, 12), _mm_srai_epi32(hi, 12)));
    }
    return;
  }
#endif
  G729Enc_ConvolvePlain(x, h, y);
}

namespace {

// The fourth pulse's sixteen candidates: c3[k] = c2 + dd3[k], e3[k] = e2 + diag3[k] + r0[k] +
// r1[k] + r2[k] in this order; true when some candidate would replace the best so far
// (e3 > 0 and c3^2 bestDen > bestNum e3).
inline bool fourthCandidatesPlain(double c2, double e2, const double* dd3, const double* diag3, const double* r0,
                                  const double* r1, const double* r2, double bestNum, double bestDen, double* c3,
                                  double* e3) {
  bool any = false;
  for (int k = 0; k < 16; ++k) {
    c3[k] = c2 + dd3[k];
    e3[k] = e2 + diag3[k] + r0[k] + r1[k] + r2[k];
  }
  for (int k = 0; k < 16; ++k) any |= e3[k] > 0 && c3[k] * c3[k] * bestDen > bestNum * e3[k];
  return any;
}

#if defined(__x86_64__)
// The same in four lanes of four (the same operations in the same order, no fused products).
__attribute__((target("avx2"))) bool fourthCandidatesAvx2(double c2, double e2, const double* dd3,
                                                          const double* diag3, const double* r0, const double* r1,
                                                          const double* r2, double bestNum, double bestDen, double* c3,
                                                          double* e3) {
  const __m256d vc2 = _mm256_set1_pd(c2), ve2 = _mm256_set1_pd(e2), num = _mm256_set1_pd(bestNum),
                den = _mm256_set1_pd(bestDen), zero = _mm256_setzero_pd();
  __m256d any = zero;
  for (int k = 0; k < 16; k += 4) {
    const __m256d c = _mm256_add_pd(vc2, _mm256_loadu_pd(dd3 + k));
    __m256d e = _mm256_add_pd(ve2, _mm256_loadu_pd(diag3 + k));
    e = _mm256_add_pd(e, _mm256_loadu_pd(r0 + k));
    e = _mm256_add_pd(e, _mm256_loadu_pd(r1 + k));
    e = _mm256_add_pd(e, _mm256_loadu_pd(r2 + k));
    _mm256_storeu_pd(c3 + k, c);
    _mm256_storeu_pd(e3 + k, e);
    const __m256d better = _mm256_cmp_pd(_mm256_mul_pd(_mm256_mul_pd(c, c), den), _mm256_mul_pd(num, e), _CMP_GT_OQ);
    any = _mm256_or_pd(any, _mm256_and_pd(_mm256_cmp_pd(e, zero, _CMP_GT_OQ), better));
  }
  return _mm256_movemask_pd(any) != 0;
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

// Four signed pulses on their tracks maximising (sum d)^2 / energy: positions, signs (+1/-1).
// The fourth pulse is searched only where the first three reach the threshold between the
// average and the largest sum of their correlations.
void G729Enc_SearchPulses(const double d[L_SUBFR], const double phi[L_SUBFR][L_SUBFR], int pos[4], int sign[4]) {
  double s[L_SUBFR], dd[L_SUBFR];
  for (int n = 0; n < L_SUBFR; ++n) {
    s[n] = d[n] >= 0 ? 1.0 : -1.0;
    dd[n] = std::fabs(d[n]);
  }
  // Signed correlations (doubled off the diagonal); the search reads only the rows of the first
  // three tracks and the diagonal.
  static thread_local double ps[L_SUBFR][L_SUBFR];
  for (int i = 0; i < L_SUBFR; ++i) {
    if (i % 5 >= 3) {
      ps[i][i] = s[i] * s[i] * phi[i][i] * 1.0;
      continue;
    }
    for (int j = 0; j < L_SUBFR; ++j) ps[i][j] = s[i] * s[j] * phi[i][j] * (i == j ? 1.0 : 2.0);
  }
  static constexpr int kTrack3[16] = {3, 4, 8, 9, 13, 14, 18, 19, 23, 24, 28, 29, 33, 34, 38, 39};
  double maxSum = 0, meanSum = 0;
  for (int t = 0; t < 3; ++t) {
    double mx = 0, mean = 0;
    for (int i = t; i < L_SUBFR; i += 5) {
      mx = std::max(mx, dd[i]);
      mean += dd[i] / 8.0;
    }
    maxSum += mx;
    meanSum += mean;
  }
  const double threshold = meanSum + mb::THRESHFCB / 32768.0 * (maxSum - meanSum);
  // The fourth track's values side by side: its candidates' sums are formed in lanes, each with
  // the same operations in the same order, then compared in track order.
  double diag3[16], dd3[16];
  static thread_local double row3[L_SUBFR][16];
  for (int k = 0; k < 16; ++k) {
    diag3[k] = ps[kTrack3[k]][kTrack3[k]];
    dd3[k] = dd[kTrack3[k]];
  }
  for (int i = 0; i < L_SUBFR; ++i)
    if (i % 5 < 3)
      for (int k = 0; k < 16; ++k) row3[i][k] = ps[i][kTrack3[k]];
  double bestNum = -1, bestDen = 1;
#if defined(__x86_64__)
  const bool avx2 = haveAvx2();
#endif
  pos[0] = 0, pos[1] = 1, pos[2] = 2, pos[3] = 3;
  for (int i0 = 0; i0 < L_SUBFR; i0 += 5) {
    const double c0 = dd[i0], e0 = ps[i0][i0];
    for (int i1 = 1; i1 < L_SUBFR; i1 += 5) {
      const double c1 = c0 + dd[i1], e1 = e0 + ps[i1][i1] + ps[i0][i1];
      for (int i2 = 2; i2 < L_SUBFR; i2 += 5) {
        const double c2 = c1 + dd[i2];
        if (c2 < threshold) continue;
        const double e2 = e1 + ps[i2][i2] + ps[i0][i2] + ps[i1][i2];
        const double *r0 = row3[i0], *r1 = row3[i1], *r2 = row3[i2];
        double c3[16], e3[16];
        // Taken in track order only when some candidate beats the best so far: the first
        // replacement must beat it, so without one the loop below would change nothing.
#if defined(__x86_64__)
        const bool any = avx2 ? fourthCandidatesAvx2(c2, e2, dd3, diag3, r0, r1, r2, bestNum, bestDen, c3, e3)
                              : fourthCandidatesPlain(c2, e2, dd3, diag3, r0, r1, r2, bestNum, bestDen, c3, e3);
#else
        const bool any = fourthCandidatesPlain(c2, e2, dd3, diag3, r0, r1, r2, bestNum, bestDen, c3, e3);
#endif
        if (!any) continue;
        for (int k = 0; k < 16; ++k) {
          if (e3[k] > 0 && c3[k] * c3[k] * bestDen > bestNum * e3[k]) {
            bestNum = c3[k] * c3[k];
            bestDen = e3[k];
            pos[0] = i0, pos[1] = i1, pos[2] = i2, pos[3] = kTrack3[k];
          }
        }
      }
    }
  }
  for (int k = 0; k < 4; ++k) sign[k] = s[pos[k]] > 0 ? 1 : -1;
}

// The fixed codebook: the pulses for the target x with the pitch sharpening of lag t0; writes the
// sharpened code vector and returns the index (13 bits), *signs the sign bits (4).
int G729Enc_FixedCodebook(const Word16 x[L_SUBFR], const Word16 h[L_SUBFR], int t0, Word16 sharp, Word16 code[L_SUBFR],
                          int* signs) {
  double hs[L_SUBFR];
  for (int i = 0; i < L_SUBFR; ++i) hs[i] = h[i] / 4096.0;
  const double sh = sharp / 16384.0;
  for (int i = t0; i < L_SUBFR; ++i) hs[i] += sh * hs[i - t0];
  static thread_local double phi[L_SUBFR][L_SUBFR];
  double d[L_SUBFR];
  G729Enc_CorrelateImpulse(hs, phi);
  G729Enc_CorrelateTarget(x, hs, d);
  int pos[4], sign[4];
  G729Enc_SearchPulses(d, phi, pos, sign);
  std::memset(code, 0, sizeof(Word16) * L_SUBFR);
  int s = 0;
  for (int k = 0; k < 4; ++k) {
    code[pos[k]] = sign[k] > 0 ? 8191 : -8192;
    if (sign[k] > 0) s |= 1 << k;
  }
  const Word16 sharp2 = shl(sharp, 1);
  for (int i = t0; i < L_SUBFR; ++i) code[i] = add(code[i], mult(code[i - t0], sharp2));
  *signs = s;
  const int j = pos[3] % 5 == 4 ? 1 : 0;
  return (pos[0] / 5) | (pos[1] / 5) << 3 | (pos[2] / 5) << 6 | (j | (pos[3] / 5) << 1) << 9;
}

// ---- Gains ----

// Joint search of the two gain codebooks: the transmitted index (GA << 4 | GB), the pitch gain
// (Q14) and the code gain (Q1), with the predictor memory updated as the decoder does.
int G729Enc_QuantizeGains(Word16 pastQuaEn[4], const Word16 x[L_SUBFR], const Word16 y1[L_SUBFR],
                          const Word16 y2[L_SUBFR], const Word16 code[L_SUBFR], bool tame, Word16* gainPitch,
                          Word16* gainCode) {
  Word16 gcode0, expGcode0;
  G729_PredictGain(pastQuaEn, code, &gcode0, &expGcode0);
  double xx = 0, xy = 0, xz = 0, yy = 0, zz = 0, yz = 0;
  for (int i = 0; i < L_SUBFR; ++i) {
    xy += double(x[i]) * y1[i];
    xz += double(x[i]) * y2[i];
    yy += double(y1[i]) * y1[i];
    zz += double(y2[i]) * y2[i];
    yz += double(y1[i]) * y2[i];
    xx += double(x[i]) * x[i];
  }
  double best = 1e300;
  int b1 = 0, b2 = 0;
  Word16 bestGp = 0, bestGc = 0;
  for (int i1 = 0; i1 < 8; ++i1)
    for (int i2 = 0; i2 < 16; ++i2) {
      const Word16 gp = add(t::gbk1[i1][0], t::gbk2[i2][0]);
      if (tame && gp > t::GPCLIP) continue;
      const Word32 gbk12 = L_add(L_deposit_l(t::gbk1[i1][1]), L_deposit_l(t::gbk2[i2][1]));
      const Word16 tmp = extract_l(L_shr(gbk12, 1));
      Word32 acc = L_mult(tmp, gcode0);
      acc = L_shl(acc, add(negate(expGcode0), 4));
      const Word16 gc = extract_h(acc);
      const double a = gp / 16384.0, b = gc / 16384.0;
      const double e = xx - 2 * a * xy - 2 * b * xz + a * a * yy + b * b * zz + 2 * a * b * yz;
      if (e < best) {
        best = e;
        b1 = i1;
        b2 = i2;
        bestGp = gp;
        bestGc = gc;
      }
    }
  *gainPitch = bestGp;
  *gainCode = bestGc;
  gainUpdate(pastQuaEn, L_add(L_deposit_l(t::gbk1[b1][1]), L_deposit_l(t::gbk2[b2][1])));
  int ga = 0, gb = 0;
  for (int i = 0; i < 8; ++i)
    if (t::imap1[i] == b1) ga = i;
  for (int i = 0; i < 16; ++i)
    if (t::imap2[i] == b2) gb = i;
  return ga << 4 | gb;
}

// ---- LSP quantisation ----

namespace {

// The LSF weights: larger where neighbours are close, 1.2 on the sixth and seventh.
void lsfWeights(const Word16 lsf[M], double w[M]) {
  for (int i = 0; i < M; ++i) {
    const double lo = i == 0 ? 0.04 * kPi : lsf[i - 1] / 8192.0;
    const double hi = i == M - 1 ? 0.92 * kPi : lsf[i + 1] / 8192.0;
    const double d = hi - lo - 1.0;
    w[i] = d > 0 ? 1.0 : 10.0 * d * d + 1.0;
  }
  w[4] *= 1.2;
  w[5] *= 1.2;
}

// The speech-frame residual vector of the indices, rearranged as the decoder does.
void speechVector(int l1, int l2, int l3, Word16 buf[M]) {
  for (int j = 0; j < 5; ++j) buf[j] = add(t::lspcb1[l1][j], t::lspcb2[l2][j]);
  for (int j = 5; j < M; ++j) buf[j] = add(t::lspcb1[l1][j], t::lspcb2[l3][j]);
  for (const Word16 gap : {static_cast<Word16>(t::GAP1), static_cast<Word16>(t::GAP2)}) {
    for (int j = 1; j < M; ++j) {
      const Word16 tmp = shr(add(sub(buf[j - 1], buf[j]), gap), 1);
      if (tmp > 0) {
        buf[j - 1] = sub(buf[j - 1], tmp);
        buf[j] = add(buf[j], tmp);
      }
    }
  }
}

// The SID residual vector of the indices, rearranged as the decoder does.
void sidVector(int l1, int l2, Word16 buf[M]) {
  std::memcpy(buf, t::lspcb1[t::PtrTab_1[l1]], sizeof(Word16) * M);
  for (int i = 0; i < 5; ++i) buf[i] = add(buf[i], t::lspcb2[t::PtrTab_2[0][l2]][i]);
  for (int i = 5; i < M; ++i) buf[i] = add(buf[i], t::lspcb2[t::PtrTab_2[1][l2]][i]);
  for (int j = 1; j < M; ++j) {
    Word32 acc = L_mult(buf[j - 1], 16384);
    acc = L_mac(acc, buf[j], -16384);
    acc = L_mac(acc, 10, 16384);
    const Word16 k = extract_h(acc);
    if (k > 0) {
      buf[j - 1] = sub(buf[j - 1], k);
      buf[j] = add(buf[j], k);
    }
  }
}

// The prediction target of a mode: (lsf - MA prediction) / (1 - sum of the predictor).
void predictionTarget(const Word16 lsf[M], const Word16 fg[4][10], const Word16 fgSum[10], const Word16 freqPrev[4][10],
                      double target[M]) {
  for (int j = 0; j < M; ++j) {
    double p = 0;
    for (int k = 0; k < 4; ++k) p += double(fg[k][j]) * freqPrev[k][j] / 32768.0;
    target[j] = (lsf[j] - p) / (fgSum[j] / 32768.0);
  }
}

double weightedError(const Word16 a[M], const Word16 b[M], const double w[M]) {
  double e = 0;
  for (int j = 0; j < M; ++j) {
    const double d = double(a[j]) - b[j];
    e += w[j] * d * d;
  }
  return e;
}

}  // namespace

// Quantises the LSPs: the switched-predictor two-stage search; writes the quantised LSPs, the
// parameters L0-L1 (prm[0]) and L2-L3 (prm[1]) and updates the predictor memory.
void G729Enc_QuantizeLsp(Word16 freqPrev[4][10], const Word16 lsp[M], Word16 lspQ[M], Word16 prm[2]) {
  Word16 lsf[M];
  lspToLsf(lsp, lsf);
  double w[M];
  lsfWeights(lsf, w);
  double bestErr = 1e300;
  int best[4] = {0, 0, 0, 0};
  for (int mode = 0; mode < 2; ++mode) {
    double target[M];
    predictionTarget(lsf, t::fg[mode], t::fg_sum[mode], freqPrev, target);
    int l1 = 0;
    double e1 = 1e300;
    for (int c = 0; c < 128; ++c) {
      double e = 0;
      for (int j = 0; j < M; ++j) {
        const double d = target[j] - t::lspcb1[c][j];
        e += d * d;
      }
      if (e < e1) {
        e1 = e;
        l1 = c;
      }
    }
    int l2 = 0, l3 = 0;
    double e2 = 1e300, e3 = 1e300;
    for (int c = 0; c < 32; ++c) {
      double lo = 0, hi = 0;
      for (int j = 0; j < 5; ++j) {
        const double d = target[j] - t::lspcb1[l1][j] - t::lspcb2[c][j];
        lo += w[j] * d * d;
      }
      for (int j = 5; j < M; ++j) {
        const double d = target[j] - t::lspcb1[l1][j] - t::lspcb2[c][j];
        hi += w[j] * d * d;
      }
      if (lo < e2) {
        e2 = lo;
        l2 = c;
      }
      if (hi < e3) {
        e3 = hi;
        l3 = c;
      }
    }
    Word16 buf[M], q[M];
    speechVector(l1, l2, l3, buf);
    lspPrevCompose(buf, q, t::fg[mode], freqPrev, t::fg_sum[mode]);
    const double e = weightedError(q, lsf, w);
    if (e < bestErr) {
      bestErr = e;
      best[0] = mode, best[1] = l1, best[2] = l2, best[3] = l3;
    }
  }
  Word16 buf[M], q[M];
  speechVector(best[1], best[2], best[3], buf);
  lspPrevCompose(buf, q, t::fg[best[0]], freqPrev, t::fg_sum[best[0]]);
  lspPrevUpdate(buf, freqPrev);
  lsfStability(q);
  lsfToLsp(q, lspQ);
  prm[0] = static_cast<Word16>(best[0] << 7 | best[1]);
  prm[1] = static_cast<Word16>(best[2] << 5 | best[3]);
}

// Quantises the SID LSFs with the noise predictors: writes the quantised LSPs and the mode, first
// and second stage indices; updates the predictor memory.
void G729Enc_QuantizeSidLsf(G729NoiseState& ns, Word16 freqPrev[4][10], const Word16 lsf[M], Word16 lspQ[M],
                            Word16 prm[3]) {
  double w[M];
  lsfWeights(lsf, w);
  double bestErr = 1e300;
  int best[3] = {0, 0, 0};
  for (int mode = 0; mode < 2; ++mode) {
    double target[M];
    predictionTarget(lsf, ns.noiseFg[mode], ns.noiseFgSum[mode], freqPrev, target);
    int l1 = 0;
    double e1 = 1e300;
    for (int c = 0; c < 32; ++c) {
      double e = 0;
      for (int j = 0; j < M; ++j) {
        const double d = target[j] - t::lspcb1[t::PtrTab_1[c]][j];
        e += w[j] * d * d;
      }
      if (e < e1) {
        e1 = e;
        l1 = c;
      }
    }
    int l2 = 0;
    double e2 = 1e300;
    for (int c = 0; c < 16; ++c) {
      double e = 0;
      for (int j = 0; j < M; ++j) {
        const int row = t::PtrTab_2[j < 5 ? 0 : 1][c];
        const double d = target[j] - t::lspcb1[t::PtrTab_1[l1]][j] - t::lspcb2[row][j];
        e += w[j] * d * d;
      }
      if (e < e2) {
        e2 = e;
        l2 = c;
      }
    }
    Word16 buf[M], q[M];
    sidVector(l1, l2, buf);
    lspPrevCompose(buf, q, ns.noiseFg[mode], freqPrev, ns.noiseFgSum[mode]);
    const double e = weightedError(q, lsf, w);
    if (e < bestErr) {
      bestErr = e;
      best[0] = mode, best[1] = l1, best[2] = l2;
    }
  }
  Word16 buf[M], q[M];
  sidVector(best[1], best[2], buf);
  lspPrevCompose(buf, q, ns.noiseFg[best[0]], freqPrev, ns.noiseFgSum[best[0]]);
  lspPrevUpdate(buf, freqPrev);
  lsfStability(q);
  lsfToLsp(q, lspQ);
  prm[0] = static_cast<Word16>(best[0]);
  prm[1] = static_cast<Word16>(best[1]);
  prm[2] = static_cast<Word16>(best[2]);
}

// ---- Comfort noise ----

namespace {

// Autocorrelations scaled by 2^-sh as doubles (a common scale drops out of every use).
void acfToDouble(const Word16 acf[M + 1], double r[M + 1]) {
  for (int j = 0; j <= M; ++j) r[j] = acf[j];
}

// LP coefficients of an autocorrelation; a flat filter when there is none.
double filterOf(const double r[M + 1], double a[M + 1]) {
  double rc[2], error = 0;
  if (r[0] <= 0 || !G729Enc_Levinson(r, a, rc, &error)) {
    a[0] = 1.0;
    for (int i = 1; i <= M; ++i) a[i] = 0.0;
    return r[0] > 0 ? r[0] : 0.0;
  }
  return error;
}

}  // namespace

// The past average filter: the LP coefficients of the three kept autocorrelation sums.
void G729Enc_PastFilter(const G729NoiseState& ns, double a[M + 1]) {
  Word16 sum[M + 1], sh;
  sumAutocorr(&ns.sumAcf[0][0], ns.shSumAcf, sum, &sh, t::NB_SUMACF);
  double r[M + 1];
  acfToDouble(sum, r);
  filterOf(r, a);
}

// True when filter a, applied to the signal of autocorrelation r whose own best filter leaves
// the residual energy error, leaves more than (1 + threshold) times that energy.
bool G729Enc_CompareFilters(const double a[M + 1], const double r[M + 1], double error, Word16 threshold) {
  double ra[M + 1];
  for (int i = 0; i <= M; ++i) {
    ra[i] = 0;
    for (int j = 0; j + i <= M; ++j) ra[i] += a[j] * a[j + i];
  }
  double e = ra[0] * r[0];
  for (int i = 1; i <= M; ++i) e += 2.0 * ra[i] * r[i];
  return e > error * (1.0 + threshold / 32768.0);
}

namespace {

// The residual energy as the SID gain quantiser takes it, 2 sum e^2 = value * 2^exponent: the
// mean of this frame's and the previous frame's.
void residualEnergy(G729NoiseState& ns, const Word16 a[M + 1], const Word16* speech, Word16* value, Word16* exponent) {
  Word16 res[L_FRAME];
  residual(a, speech, res, L_FRAME);
  int64_t s = 0;
  for (int i = 0; i < L_FRAME; ++i) s += int64_t(res[i]) * res[i];
  s *= 2;
  const Word32 current = s > MAX_32 ? MAX_32 : Word32(s);
  const Word32 acc = ns.previousEnergy >= 0 ? Word32((int64_t(current) + ns.previousEnergy) / 2) : current;
  ns.previousEnergy = current;
  if (acc == 0) {
    *value = 0;
    *exponent = 0;
    return;
  }
  const Word16 n = norm_l(acc);
  *value = round_fx(L_shl(acc, n));
  *exponent = sub(16, n);
}

}  // namespace

// Codes a non-speech frame: the frame type (2 SID or 0), the SID parameters and the comfort-noise
// excitation of the frame (the SID LSPs stay in the noise state).
void G729Enc_CodeNoise(G729Encoder& enc, const Analysis& an, const Word16* speech, bool afterSpeech, Word16* exc) {
  G729NoiseState& ns = *enc.noise;
  Word16 value, exponent, energyQ, index;
  residualEnergy(ns, an.aq12, speech, &value, &exponent);
  G729_QuantizeSidGain(&value, &exponent, 0, &energyQ, &index);
  // The current filter: from the autocorrelations of this frame and the previous one.
  Word16 cur[M + 1], shCur;
  sumAutocorr(&ns.acf[0][0], ns.shAcf, cur, &shCur, t::NB_CURACF);
  double r[M + 1], aCur[M + 1];
  acfToDouble(cur, r);
  const double error = filterOf(r, aCur);
  bool sid = afterSpeech;
  if (!sid) {
    // A change of the spectrum against the last SID's filter, or of the energy by more than
    // two steps, asks for a SID once FR_SID_MIN frames have passed.
    double aSid[M + 1] = {1.0};
    for (int i = 1; i <= M; ++i) aSid[i] = ns.sidFilter[i - 1] / 4096.0;
    if (G729Enc_CompareFilters(aSid, r, error, static_cast<Word16>(t::FRAC_THRESH1))) ns.filterChanged = 1;
    if (std::abs(energyQ - ns.sidEnergy) > 2) ns.filterChanged = 1;
    ns.sinceSid = add(ns.sinceSid, 1);
    if (ns.sinceSid >= t::FR_SID_MIN) {
      sid = ns.filterChanged != 0;
      ns.sinceSid = static_cast<int16_t>(t::FR_SID_MIN);
    }
  }
  if (sid) {
    ns.sinceSid = 0;
    ns.filterChanged = 0;
    // The past average filter when the current one is close to it, else the current one.
    double aPast[M + 1];
    G729Enc_PastFilter(ns, aPast);
    const double* chosen = G729Enc_CompareFilters(aPast, r, error, static_cast<Word16>(t::FRAC_THRESH2)) ? aCur : aPast;
    for (int i = 1; i <= M; ++i) ns.sidFilter[i - 1] = clamp16(chosen[i] * 4096.0);
    Word16 lsp[M], lsf[M];
    if (!G729Enc_LpcToLsp(chosen, lsp)) std::memcpy(lsp, an.lsp, sizeof(lsp));
    lspToLsf(lsp, lsf);
    Word16 p[3];
    G729Enc_QuantizeSidLsf(ns, enc.freqPrev, lsf, ns.lspSid, p);
    ns.sidEnergy = energyQ;
    ns.sidGain = t::tab_Sidgain[index];
    enc.prm[0] = p[0];
    enc.prm[1] = p[1];
    enc.prm[2] = p[2];
    enc.prm[3] = index;
    enc.frameType = 2;
  } else {
    enc.frameType = 0;
  }
  if (afterSpeech) {
    ns.curGain = ns.sidGain;
  } else {
    ns.curGain = mult_r(ns.curGain, static_cast<Word16>(t::A_GAIN0));
    ns.curGain = add(ns.curGain, mult_r(ns.sidGain, static_cast<Word16>(t::A_GAIN1)));
  }
  G729_RandomExcitation(ns.curGain, exc, &enc.seed, 1, enc.tamingErrors);
  // The pair sum deferred by G729Enc_UpdateAcfSums.
  if (ns.acfFrames == 0) pushAcfSum(ns);
}

// ---- The frame ----

void encoderReset(G729Encoder& enc) {
  std::memset(enc.oldSpeech, 0, sizeof(enc.oldSpeech));
  std::memset(enc.oldWsp, 0, sizeof(enc.oldWsp));
  std::memset(enc.oldExc, 0, sizeof(enc.oldExc));
  enc.y1Hi = enc.y1Lo = enc.y2Hi = enc.y2Lo = enc.x0 = enc.x1 = 0;
  enc.counter = 0;
  std::memcpy(enc.lspOld, t::lsp_old, sizeof(enc.lspOld));
  std::memcpy(enc.lspOldQ, t::lsp_old, sizeof(enc.lspOldQ));
  G729_ResetLspPredictor(enc.freqPrev);
  std::memcpy(enc.pastQuaEn, t::past_qua_en, sizeof(enc.pastQuaEn));
  for (auto& e : enc.tamingErrors) e = 0x00004000;
  std::memcpy(enc.oldA, t::old_A, sizeof(enc.oldA));
  enc.oldRc[0] = enc.oldRc[1] = 0;
  enc.sharp = static_cast<int16_t>(t::SHARPMIN);
  std::memset(enc.memSyn, 0, sizeof(enc.memSyn));
  std::memset(enc.memW0, 0, sizeof(enc.memW0));
  std::memset(enc.memW, 0, sizeof(enc.memW));
  std::memset(enc.memErr, 0, sizeof(enc.memErr));
  enc.lastLar[0] = enc.lastLar[1] = 0;
  enc.gammaMode = 0;
  enc.vadPrevious = enc.vadPrePrevious = 1;
  enc.seed = static_cast<int16_t>(t::INIT_SEED);
  enc.frameType = 1;
  std::memset(enc.prm, 0, sizeof(enc.prm));
}

void encoderFrame(G729Encoder& enc, const int16_t* pcm) {
  enc.counter = enc.counter == 32767 ? int16_t(256) : int16_t(enc.counter + 1);

  Word16* newSpeech = enc.oldSpeech + kEncSpeech - L_FRAME;
  if (pcm)
    std::memcpy(newSpeech, pcm, sizeof(Word16) * L_FRAME);
  else
    std::memset(newSpeech, 0, sizeof(Word16) * L_FRAME);
  G729Enc_PreProcess(enc, newSpeech);
  const Word16* speech = enc.oldSpeech + kEncSpeech - L_FRAME - 40;

  Analysis an;
  G729Enc_AnalyseLp(enc, an);
  bool speechFrame = true;
  const bool voice = G729Enc_DetectVoice(enc, an, &speechFrame);

  Word16 a[2 * (M + 1)], gamma1[2], gamma2[2];
  G729Enc_Weighting(enc, an, a, gamma1, gamma2);
  std::memcpy(enc.lspOld, an.lsp, sizeof(enc.lspOld));

  const bool afterSpeech = enc.frameType == 1;
  Word16* exc = enc.oldExc + kEncExcHistory;
  Word16 aq[2 * (M + 1)];
  if (!enc.dtx || speechFrame) {
    enc.frameType = 1;
    enc.seed = static_cast<int16_t>(t::INIT_SEED);
    enc.noise->previousEnergy = -1;
    Word16 lspQ[M];
    G729Enc_QuantizeLsp(enc.freqPrev, an.lsp, lspQ, enc.prm);
    G729_InterpolateQuantLpc(enc.lspOldQ, lspQ, aq);

    const int tOp = G729Enc_OpenLoopPitch(enc.oldWsp + PIT_MAX);
    int t0Min = std::max(tOp - 3, PIT_MIN);
    int t0Max = t0Min + 6;
    if (t0Max > PIT_MAX) {
      t0Max = PIT_MAX;
      t0Min = t0Max - 6;
    }
    int prmIndex = 2;
    for (int s = 0; s < 2; ++s) {
      const int off = s * L_SUBFR;
      const Word16* aqs = aq + s * (M + 1);
      Word16 ap1[M + 1], ap2[M + 1];
      G729_WeightLpc(a + s * (M + 1), gamma1[s], ap1);
      G729_WeightLpc(a + s * (M + 1), gamma2[s], ap2);

      // Impulse response of the weighted synthesis filter and the target.
      Word16 h[L_SUBFR] = {};
      std::memcpy(h, ap1, sizeof(ap1));
      Word16 zero[M] = {};
      synthesize(aqs, h, h, L_SUBFR, zero, false);
      std::memset(zero, 0, sizeof(zero));
      synthesize(ap2, h, h, L_SUBFR, zero, false);

      Word16 errBuf[M + L_SUBFR];
      std::memcpy(errBuf, enc.memErr, sizeof(enc.memErr));
      Word16* error = errBuf + M;
      residual(aqs, speech + off, exc + off, L_SUBFR);
      Word16 memErr[M];
      std::memcpy(memErr, enc.memErr, sizeof(memErr));
      synthesize(aqs, exc + off, error, L_SUBFR, memErr, false);
      Word16 xn[L_SUBFR];
      residual(ap1, error, xn, L_SUBFR);
      Word16 memW0[M];
      std::memcpy(memW0, enc.memW0, sizeof(memW0));
      synthesize(ap2, xn, xn, L_SUBFR, memW0, false);

      // Adaptive codebook.
      int frac = 0;
      int t0;
      const int index = G729Enc_SearchPitch(enc.oldExc, off, xn, h, t0Min, t0Max, s == 0, &frac);
      t0 = s == 0 ? (index < 197 ? (index + 58 - frac) / 3 : index - 112) : t0Min + (index - 2 - frac) / 3;
      G729_InterpolatePitch(exc + off, t0, frac);
      enc.prm[prmIndex++] = static_cast<Word16>(index);
      if (s == 0) {
        int sum = 1, v = index >> 1;
        for (int i = 0; i <= 5; ++i) {
          v >>= 1;
          sum += v & 1;
        }
        enc.prm[prmIndex++] = static_cast<Word16>(sum & 1);
        // The second subframe searches around the first one's lag.
        t0Min = std::max(t0 - 5, PIT_MIN);
        t0Max = t0Min + 9;
        if (t0Max > PIT_MAX) {
          t0Max = PIT_MAX;
          t0Min = t0Max - 9;
        }
      }
      Word16 y1[L_SUBFR];
      convolve(exc + off, h, y1);
      const bool tame = G729Enc_TestTaming(enc.tamingErrors, t0, frac);
      Word16 gp = G729Enc_PitchGain(xn, y1);
      if (tame && gp > t::GPCLIP) gp = static_cast<Word16>(t::GPCLIP);
      Word16 xn2[L_SUBFR];
      for (int i = 0; i < L_SUBFR; ++i) xn2[i] = clamp16(xn[i] - double(y1[i]) * gp / 16384.0);

      // Fixed codebook.
      Word16 code[L_SUBFR];
      int signs = 0;
      const int cIndex = G729Enc_FixedCodebook(xn2, h, t0, enc.sharp, code, &signs);
      enc.prm[prmIndex++] = static_cast<Word16>(cIndex);
      enc.prm[prmIndex++] = static_cast<Word16>(signs);
      Word16 y2[L_SUBFR];
      convolve(code, h, y2);

      // Gains.
      Word16 gainPitch, gainCode;
      enc.prm[prmIndex++] = static_cast<Word16>(
          G729Enc_QuantizeGains(enc.pastQuaEn, xn, y1, y2, code, tame, &gainPitch, &gainCode));
      enc.sharp = gainPitch;
      if (enc.sharp > t::SHARPMAX) enc.sharp = static_cast<int16_t>(t::SHARPMAX);
      if (enc.sharp < t::SHARPMIN) enc.sharp = static_cast<int16_t>(t::SHARPMIN);
      for (int i = 0; i < L_SUBFR; ++i) {
        Word32 acc = L_mult(exc[off + i], gainPitch);
        acc = L_mac(acc, code[i], gainCode);
        exc[off + i] = round_fx(L_shl(acc, 1));
      }
      G729_UpdateTamingError(gainPitch, t0, enc.tamingErrors);

      // Memories: synthesis, error and weighted error.
      Word16 synth[L_SUBFR];
      synthesize(aqs, exc + off, synth, L_SUBFR, enc.memSyn, true);
      for (int i = L_SUBFR - M, j = 0; i < L_SUBFR; ++i, ++j) {
        enc.memErr[j] = sub(speech[off + i], synth[i]);
        const Word16 tmp = extract_h(L_shl(L_mult(y1[i], gainPitch), 1));
        const Word16 k = extract_h(L_shl(L_mult(y2[i], gainCode), 2));
        enc.memW0[j] = sub(xn[i], add(tmp, k));
      }
    }
  } else {
    G729Enc_CodeNoise(enc, an, speech, afterSpeech, exc);
    G729_InterpolateQuantLpc(enc.lspOldQ, enc.noise->lspSid, aq);
    enc.sharp = static_cast<int16_t>(t::SHARPMIN);
    for (int s = 0; s < 2; ++s) {
      const int off = s * L_SUBFR;
      const Word16* aqs = aq + s * (M + 1);
      Word16 ap1[M + 1], ap2[M + 1];
      G729_WeightLpc(a + s * (M + 1), gamma1[s], ap1);
      G729_WeightLpc(a + s * (M + 1), gamma2[s], ap2);
      Word16 synth[L_SUBFR];
      synthesize(aqs, exc + off, synth, L_SUBFR, enc.memSyn, true);
      Word16 errBuf[M + L_SUBFR];
      std::memcpy(errBuf, enc.memErr, sizeof(enc.memErr));
      for (int i = 0; i < L_SUBFR; ++i) errBuf[M + i] = sub(speech[off + i], synth[i]);
      std::memcpy(enc.memErr, errBuf + L_SUBFR, sizeof(enc.memErr));
      Word16 w[L_SUBFR];
      residual(ap1, errBuf + M, w, L_SUBFR);
      synthesize(ap2, w, w, L_SUBFR, enc.memW0, true);
    }
  }
  enc.vadPrePrevious = enc.vadPrevious;
  enc.vadPrevious = voice ? 1 : 0;

  std::memmove(enc.oldSpeech, enc.oldSpeech + L_FRAME, sizeof(Word16) * (kEncSpeech - L_FRAME));
  std::memmove(enc.oldWsp, enc.oldWsp + L_FRAME, sizeof(Word16) * PIT_MAX);
  std::memmove(enc.oldExc, enc.oldExc + L_FRAME, sizeof(Word16) * kEncExcHistory);
}

}  // namespace vorn::engine::g729
