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

// y = x * h (h in Q12), 40 samples.
void convolve(const Word16* x, const Word16* h, Word16* y) {
  for (int n = 0; n < L_SUBFR; ++n) {
    int64_t s = 0;
    for (int i = 0; i <= n; ++i) s += int32_t(x[i]) * h[n - i];
    s >>= 12;
    y[n] = static_cast<Word16>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
  }
}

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
    an.r[k] = s;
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

// The decision of one frame from its level (dB) against the background level: true for voice.
bool G729Enc_VadDecide(G729NoiseState& ns, double levelDb) {
  const double noise = ns.noiseLevel / 256.0;
  const bool loud = levelDb > noise + 9.0 && levelDb > 24.0;
  if (loud) {
    ns.hangover = 4;
    return true;
  }
  if (ns.hangover > 0) {
    --ns.hangover;
    return true;
  }
  return false;
}

// Tracks the background level: the minimum of the recent levels, followed upward slowly.
void G729Enc_UpdateAcfSums(G729NoiseState& ns, double levelDb) {
  const int32_t level = static_cast<int32_t>(levelDb * 256.0);
  if (ns.frames == 0 || level < ns.noiseLevel)
    ns.noiseLevel = level;
  else if (level < ns.noiseLevel + 6 * 256)
    ns.noiseLevel += (level - ns.noiseLevel) / 16;
  else
    ns.noiseLevel += 8;
  ++ns.frames;
}

bool G729Enc_DetectVoice(G729Encoder& enc, double levelDb) {
  G729NoiseState& ns = *enc.noise;
  const bool voice = enc.counter <= 2 ? true : G729Enc_VadDecide(ns, levelDb);
  G729Enc_UpdateAcfSums(ns, levelDb);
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

// Four signed pulses on their tracks maximising (sum d)^2 / energy: positions, signs (+1/-1).
// The fourth pulse is searched only where the first three reach the threshold between the
// average and the largest sum of their correlations.
void G729Enc_SearchPulses(const double d[L_SUBFR], const double phi[L_SUBFR][L_SUBFR], int pos[4], int sign[4]) {
  double s[L_SUBFR], dd[L_SUBFR];
  for (int n = 0; n < L_SUBFR; ++n) {
    s[n] = d[n] >= 0 ? 1.0 : -1.0;
    dd[n] = std::fabs(d[n]);
  }
  static thread_local double ps[L_SUBFR][L_SUBFR];
  for (int i = 0; i < L_SUBFR; ++i)
    for (int j = 0; j < L_SUBFR; ++j) ps[i][j] = s[i] * s[j] * phi[i][j] * (i == j ? 1.0 : 2.0);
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
  double bestNum = -1, bestDen = 1;
  pos[0] = 0, pos[1] = 1, pos[2] = 2, pos[3] = 3;
  for (int i0 = 0; i0 < L_SUBFR; i0 += 5) {
    const double c0 = dd[i0], e0 = ps[i0][i0];
    for (int i1 = 1; i1 < L_SUBFR; i1 += 5) {
      const double c1 = c0 + dd[i1], e1 = e0 + ps[i1][i1] + ps[i0][i1];
      for (int i2 = 2; i2 < L_SUBFR; i2 += 5) {
        const double c2 = c1 + dd[i2];
        if (c2 < threshold) continue;
        const double e2 = e1 + ps[i2][i2] + ps[i0][i2] + ps[i1][i2];
        for (const int i3 : kTrack3) {
          const double c3 = c2 + dd[i3];
          const double e3 = e2 + ps[i3][i3] + ps[i0][i3] + ps[i1][i3] + ps[i2][i3];
          if (e3 > 0 && c3 * c3 * bestDen > bestNum * e3) {
            bestNum = c3 * c3;
            bestDen = e3;
            pos[0] = i0, pos[1] = i1, pos[2] = i2, pos[3] = i3;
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

// The mean LSFs the last SID carried.
const Word16* G729Enc_PastFilter(const G729NoiseState& ns) { return ns.lsfSid; }

// True when the frame's filter differs clearly from the one of the last SID.
bool G729Enc_CompareFilters(const G729NoiseState& ns, const Word16 lsf[M]) {
  const Word16* past = G729Enc_PastFilter(ns);
  double e = 0;
  for (int j = 0; j < M; ++j) {
    const double d = double(lsf[j]) - past[j];
    e += d * d;
  }
  return e > 10.0 * 400.0 * 400.0;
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
  // The filter of the pause: the LSFs averaged over its frames.
  for (int j = 0; j < M; ++j)
    ns.lsfMean[j] = afterSpeech ? an.lsf[j] : static_cast<Word16>((3 * int32_t(ns.lsfMean[j]) + an.lsf[j]) / 4);
  bool sid = afterSpeech;
  if (!sid) {
    ++ns.sinceSid;
    if (ns.sinceSid >= t::FR_SID_MIN &&
        (G729Enc_CompareFilters(ns, ns.lsfMean) || std::abs(energyQ - ns.sidEnergy) > 2))
      sid = true;
  }
  if (sid) {
    Word16 p[3];
    G729Enc_QuantizeSidLsf(ns, enc.freqPrev, ns.lsfMean, ns.lspSid, p);
    std::memcpy(ns.lsfSid, ns.lsfMean, sizeof(ns.lsfSid));
    ns.sidEnergy = energyQ;
    ns.sidGain = t::tab_Sidgain[index];
    ns.sinceSid = 0;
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
  // The level of the frame being coded decides voice activity.
  double frameEnergy = 0;
  for (int i = 0; i < L_FRAME; ++i) frameEnergy += double(speech[i]) * speech[i];
  const bool voice = G729Enc_DetectVoice(enc, 10.0 * std::log10(frameEnergy / L_FRAME + 1.0));

  Word16 a[2 * (M + 1)], gamma1[2], gamma2[2];
  G729Enc_Weighting(enc, an, a, gamma1, gamma2);
  std::memcpy(enc.lspOld, an.lsp, sizeof(enc.lspOld));

  const bool afterSpeech = enc.frameType == 1;
  Word16* exc = enc.oldExc + kEncExcHistory;
  Word16 aq[2 * (M + 1)];
  if (!enc.dtx || voice) {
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
