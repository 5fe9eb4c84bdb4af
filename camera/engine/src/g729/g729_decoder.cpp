// The G.729 decoder (Annex A with Annex B): frame slots and their types, LSP, pitch, codebook and
// gain decoding, erasure concealment, comfort noise, the post-filter and post-processing.
#include <cstring>
#include <initializer_list>

#include "fixed/basic_op.h"
#include "fixed/oper_32b.h"
#include "g729/g729_decoder_internal.h"
#include "tables/g729_tables.h"

namespace vorn::engine::g729 {

namespace t = tables::g729;
using namespace fixed;

namespace {

// A frame is two subframes, and each subframe's filter takes M + 1 = 11 coefficients, so the
// second filter starts at az + 11.
constexpr int M = 10;
constexpr int L_FRAME = 80;
constexpr int L_SUBFR = 40;
constexpr int PIT_MIN = 20;
constexpr int PIT_MAX = 143;
constexpr int L_H = 22;

// The next frame's sequence continues from seed.
void restartSequence(G729Dec& dec, Word16 seed) {
  // Nothing is generated here. comfortNoise fills the sequence on first use, so speech frames
  // don't pay for it.
  dec.sequenceSeed = seed;
  dec.sequenceFilled = false;
  dec.sequenceCursor = 0;
}

// The generator eight steps at once: x(n + 8) = kJumpMul x(n) + kJumpAdd modulo 2^16, so that
// eight independent lanes fill the sequence.
constexpr uint16_t kJumpMul = [] {
  // 31821 to the eighth power. The mask at each step keeps the next product within 32 bits.
  uint32_t m = 1;
  for (int i = 0; i < 8; ++i) m = (m * 31821u) & 0xffff;
  return static_cast<uint16_t>(m);
}();
constexpr uint16_t kJumpAdd = [] {
  // Eight steps of the generator starting from 0 leave just its additive part.
  uint32_t c = 0;
  for (int i = 0; i < 8; ++i) c = (c * 31821u + 13849u) & 0xffff;
  return static_cast<uint16_t>(c);
}();

// Random gives the first eight values and each later one comes from the value eight places before
// it, so the array equals kRandomSequence successive Random calls. This holds only while Random
// steps x to 31821 x + 13849. sequenceSeed is not advanced; decoderFrame carries on from the last
// array element.
void fillSequence(G729Dec& dec) {
  Word16 seed = dec.sequenceSeed;
  uint16_t* out = reinterpret_cast<uint16_t*>(dec.sequence);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint16_t>(Random(&seed));
  // The uint32_t operand keeps the product unsigned; two uint16_t values would be promoted to int
  // and could overflow.
  for (int i = 8; i < kRandomSequence; ++i) out[i] = static_cast<uint16_t>(uint32_t{out[i - 8]} * kJumpMul + kJumpAdd);
  dec.sequenceFilled = true;
  dec.sequenceCursor = 0;
}

// LSF residual decoding with switched MA prediction; erased frames repeat the last LSFs.
void decodeLsp(G729Dec& dec, const int16_t prm[2], bool erased, Word16 lsp[10]) {
  Word16 lsf[M];
  if (!erased) {
    // prm[0] holds the predictor mode above a 7-bit first-stage index, and prm[1] two 5-bit
    // second-stage indices for the lower and upper five LSFs. For example prm[0] = 0x85 gives mode
    // 1, code0 5.
    const int mode = (prm[0] >> 7) & 1;
    const int code0 = prm[0] & 0x7f;
    const int code1 = (prm[1] >> 5) & 0x1f;
    const int code2 = prm[1] & 0x1f;
    Word16 buf[M];
    for (int j = 0; j < 5; ++j) buf[j] = add(t::lspcb1[code0][j], t::lspcb2[code1][j]);
    for (int j = 5; j < M; ++j) buf[j] = add(t::lspcb1[code0][j], t::lspcb2[code2][j]);
    // Each pass pushes neighbours that are too close apart by half the shortfall each. With a gap
    // of 10, the values 1000 and 1004 give tmp = 3 and become 997 and 1007.
    for (const Word16 gap : {static_cast<Word16>(t::GAP1), static_cast<Word16>(t::GAP2)}) {
      for (int j = 1; j < M; ++j) {
        const Word16 tmp = shr(add(sub(buf[j - 1], buf[j]), gap), 1);
        if (tmp > 0) {
          buf[j - 1] = sub(buf[j - 1], tmp);
          buf[j] = add(buf[j], tmp);
        }
      }
    }
    // The prediction has to be formed from earlier frames' residuals, so composing comes before
    // the update that adds this frame's.
    lspPrevCompose(buf, lsf, t::fg[mode], dec.freqPrev, t::fg_sum[mode]);
    lspPrevUpdate(buf, dec.freqPrev);
    lsfStability(lsf);
    std::memcpy(dec.prevLsf, lsf, sizeof(lsf));
    dec.prevMa = static_cast<int16_t>(mode);
  } else {
    // The repeated LSFs are turned back into the residual that the last mode would have needed for
    // them. Storing it keeps the predictor memory in step with the LSFs actually used, so the next
    // good frame predicts from plausible values.
    std::memcpy(lsf, dec.prevLsf, sizeof(lsf));
    Word16 buf[M];
    lspPrevExtract(dec.prevLsf, buf, t::fg[dec.prevMa], dec.freqPrev, t::fg_sum_inv[dec.prevMa]);
    lspPrevUpdate(buf, dec.freqPrev);
  }
  lsfToLsp(lsf, lsp);
}

// The lag is t0 + frac / 3 with frac from -1 to 1. For the second subframe *t0 must hold the first
// subframe's lag on entry, because the index is relative to it.
void decodeLag(int index, bool firstSubframe, Word16* t0, Word16* frac) {
  if (firstSubframe) {
    // Below 197 the lag has 1/3 resolution, and 10923 is 1/3 in Q15. Index 0 gives t0 = 19, frac =
    // 1 (19 1/3) and index 196 gives t0 = 85, frac = -1 (84 2/3). From 197 on lags are whole, 85
    // to 143.
    if (index < 197) {
      *t0 = add(mult(static_cast<Word16>(index + 2), 10923), 19);
      const Word16 i = add(add(*t0, *t0), *t0);
      *frac = add(sub(static_cast<Word16>(index), i), 58);
    } else {
      *t0 = sub(static_cast<Word16>(index), 112);
      *frac = 0;
    }
    return;
  }
  // The encoder builds the same ten-lag window, so both clamps must match it. A first lag of 22
  // gives 20 to 29, and 143 gives 134 to 143.
  Word16 t0Min = sub(*t0, 5);
  if (t0Min < PIT_MIN) t0Min = PIT_MIN;
  Word16 t0Max = add(t0Min, 9);
  if (t0Max > PIT_MAX) {
    t0Max = PIT_MAX;
    t0Min = sub(t0Max, 9);
  }
  // Index 0 gives t0Min - 1 with frac 1, and index 31 gives t0Min + 10 with frac -1, so the
  // fractions reach 2/3 beyond the window at both ends.
  Word16 i = sub(mult(static_cast<Word16>(index + 2), 10923), 1);
  *t0 = add(i, t0Min);
  i = add(add(i, i), i);
  *frac = sub(sub(static_cast<Word16>(index), 2), i);
}

// From the low end, the index has three 3-bit positions for tracks 0, 1 and 2, a bit choosing
// track 3 or 4, and the fourth position. An index of 0x1fff puts pulses at 35, 36, 37 and 39. The
// tracks are disjoint, so no pulse overwrites another.
void decodeAcelp(int sign, int index, Word16 code[40]) {
  Word16 pos[4];
  int i = index & 7;
  pos[0] = static_cast<Word16>(i * 5);
  index >>= 3;
  i = index & 7;
  pos[1] = static_cast<Word16>(i * 5 + 1);
  index >>= 3;
  i = index & 7;
  pos[2] = static_cast<Word16>(i * 5 + 2);
  index >>= 3;
  const int j = index & 1;
  index >>= 1;
  i = index & 7;
  pos[3] = static_cast<Word16>(i * 5 + 3 + j);
  std::memset(code, 0, sizeof(Word16) * L_SUBFR);
  for (int k = 0; k < 4; ++k) {
    // Q13, close to plus or minus one; a set sign bit means positive, lowest bit for the first
    // pulse.
    code[pos[k]] = (sign & 1) ? 8191 : -8192;
    sign >>= 1;
  }
}

void decodeGain(G729Dec& dec, int index, const Word16 code[40], bool erased) {
  if (erased) {
    // Without a usable index both gains fade, the pitch gain by 0.9 and the code gain by 0.98 per
    // subframe. The predictor memory is adjusted too, as the next good subframe predicts from it.
    dec.gainPitch = mult(dec.gainPitch, 29491);
    if (dec.gainPitch > 29491) dec.gainPitch = 29491;
    dec.gainCode = mult(dec.gainCode, 32111);
    G729_ConcealGainMemory(dec.pastQuaEn);
    return;
  }
  // The index is GA in three bits above GB in four. The maps turn transmitted values into codebook
  // rows, and the encoder searches the same maps for the reverse.
  const int index1 = t::imap1[(index >> t::NCODE2_B) & 7];
  const int index2 = t::imap2[index & 15];
  dec.gainPitch = add(t::gbk1[index1][0], t::gbk2[index2][0]);
  Word16 gcode0, expGcode0;
  G729_PredictGain(dec.pastQuaEn, code, &gcode0, &expGcode0);
  const Word32 gbk12 = L_add(L_deposit_l(t::gbk1[index1][1]), L_deposit_l(t::gbk2[index2][1]));
  const Word16 tmp = extract_l(L_shr(gbk12, 1));
  Word32 acc = L_mult(tmp, gcode0);
  // The shift comes to 4 - expGcode0, as in the encoder's gain search. Any difference would make
  // the two sides' excitations drift apart.
  acc = L_shl(acc, add(negate(expGcode0), -12 - 1 + 1 + 16));
  dec.gainCode = extract_h(acc);
  gainUpdate(dec.pastQuaEn, gbk12);
}

// Synthesis of one subframe; on overflow the excitation history is divided by 4 and the
// subframe synthesised again.
void synthesizeSubframe(G729Dec& dec, const Word16* az, Word16* exc, Word16* out) {
  // The first attempt leaves memSyn alone, so a second one can start from the same filter state.
  // exc points into oldExc, so dividing the whole buffer also scales this subframe's input.
  tOverflow = 0;
  synthesize(az, exc, out, L_SUBFR, dec.memSyn, false);
  if (tOverflow != 0) {
    for (int i = 0; i < kExcHistory + L_FRAME; ++i) dec.oldExc[i] = shr(dec.oldExc[i], 2);
    synthesize(az, exc, out, L_SUBFR, dec.memSyn, true);
  } else {
    std::memcpy(dec.memSyn, out + L_SUBFR - M, sizeof(Word16) * M);
  }
}

// The index tables pick subsets of the speech codebooks, and one 4-bit index selects separate rows
// for the two halves. freqPrev is shared with decodeLsp, so prediction runs on across speech and
// noise. lspSid stays in force until the next SID frame.
void decodeSid(G729Dec& dec, const int16_t prm[4]) {
  const int mode = prm[0] & 1;
  Word16 buf[M];
  std::memcpy(buf, t::lspcb1[t::PtrTab_1[prm[1] & 31]], sizeof(buf));
  for (int i = 0; i < 5; ++i) buf[i] = add(buf[i], t::lspcb2[t::PtrTab_2[0][prm[2] & 15]][i]);
  for (int i = 5; i < M; ++i) buf[i] = add(buf[i], t::lspcb2[t::PtrTab_2[1][prm[2] & 15]][i]);
  for (int j = 1; j < M; ++j) {
    // k is half of buf[j - 1] - buf[j] + 10, so a single pass enforces a spacing of 10.
    Word32 acc = L_mult(buf[j - 1], 16384);
    acc = L_mac(acc, buf[j], -16384);
    acc = L_mac(acc, 10, 16384);
    const Word16 k = extract_h(acc);
    if (k > 0) {
      buf[j - 1] = sub(buf[j - 1], k);
      buf[j] = add(buf[j], k);
    }
  }
  Word16 lsf[M];
  lspPrevCompose(buf, lsf, dec.noiseFg[mode], dec.freqPrev, dec.noiseFgSum[mode]);
  lspPrevUpdate(buf, dec.freqPrev);
  lsfStability(lsf);
  lsfToLsp(lsf, dec.lspSid);
}

// Type 2 brings a new gain and spectrum, while type 0 carries on with the stored ones. Fills exc
// and both subframes' filters in az; the caller does the synthesis.
void comfortNoise(G729Dec& dec, int frameType, const int16_t prm[4], Word16* exc) {
  const bool afterSpeech = dec.pastFtyp == 1;
  if (frameType == 2) {
    Word16 gain, exponent;
    G729_SidGainDecode(prm[3], &gain, &exponent);
    dec.sidGain = gain;
    decodeSid(dec, prm);
  } else if (afterSpeech) {
    // The first SID frame is missing: the gain comes from the last speech frame's energy.
    Word16 enerq, index;
    G729_QuantizeSidGain(&dec.sidSav, &dec.shSidSav, 0, &enerq, &index);
    dec.sidGain = t::tab_Sidgain[index];
  }
  // After speech there is no earlier noise level to glide from, so the gain is set directly. Later
  // frames move towards sidGain step by step, which avoids audible jumps.
  if (afterSpeech) {
    dec.curGain = dec.sidGain;
  } else {
    dec.curGain = mult_r(dec.curGain, static_cast<Word16>(t::A_GAIN0));
    dec.curGain = add(dec.curGain, mult_r(dec.sidGain, static_cast<Word16>(t::A_GAIN1)));
  }
  // The encoder passes its taming errors here; the decoder keeps none.
  Word32 unused[4] = {};
  if (!dec.sequenceFilled) fillSequence(dec);
  dec.sequenceCursor = 0;
  randomExcitation(dec.curGain, exc, RandomSource{nullptr, dec.sequence, &dec.sequenceCursor}, false, unused);
  G729_InterpolateQuantLpc(dec.lspOld, dec.lspSid, dec.az);
}

// Pitch post-filter of one subframe.
void pitchPostFilter(const Word16* signal, const Word16* scal, int t0Min, int t0Max, Word16* out) {
  // Starting from the lowest value lets a negative correlation set the lag as well; on a tie the
  // shorter lag stays.
  Word32 corMax = MIN_32;
  int t0 = t0Min;
  for (int i = t0Min; i <= t0Max; ++i) {
    const Word32 corr = macChain(0, scal, scal - i, L_SUBFR);
    if (L_sub(corr, corMax) > 0) {
      corMax = corr;
      t0 = i;
    }
  }
  // The sums start at 1, so an all-zero signal still gives non-zero energies.
  Word32 ener = macChain(1, scal - t0, scal - t0, L_SUBFR);
  Word32 ener0 = macChain(1, scal, scal, L_SUBFR);
  if (corMax < 0) corMax = 0;
  Word32 temp = corMax;
  if (ener > temp) temp = ener;
  if (ener0 > temp) temp = ener0;
  // One common shift for all three values preserves their ratios.
  const Word16 j = norm_l(temp);
  Word16 cmax = round_fx(L_shl(corMax, j));
  Word16 en = round_fx(L_shl(ener, j));
  const Word16 en0 = round_fx(L_shl(ener0, j));
  // Compares the squared correlation with half the product of the energies. Below that the signal
  // is not periodic enough, and it passes unchanged.
  temp = L_mult(cmax, cmax);
  temp = L_sub(temp, L_shr(L_mult(en, en0), 1));
  if (temp < 0) {
    std::memcpy(out, signal, sizeof(Word16) * L_SUBFR);
    return;
  }
  Word16 g0, gain;
  if (cmax > en) {
    g0 = static_cast<Word16>(t::INV_GAMMAP);
    gain = static_cast<Word16>(t::GAMMAP_2);
  } else {
    // Both terms are halved so that their sum fits in 16 bits. Terms of 1000 and 3000 give gain =
    // 8192 and g0 = 24575, so the weights add up to 32767.
    cmax = shr(mult(cmax, static_cast<Word16>(t::GAMMAP)), 1);
    en = shr(en, 1);
    const Word16 s = add(cmax, en);
    if (s > 0) {
      gain = div_s(cmax, s);
      g0 = sub(32767, gain);
    } else {
      g0 = 32767;
      gain = 0;
    }
  }
  for (int i = 0; i < L_SUBFR; ++i) out[i] = add(mult(g0, signal[i]), mult(gain, signal[i - t0]));
}

// Works backwards because each output needs the unfiltered sample before it. The last input sample
// is saved before it is overwritten, as the next subframe's first sample needs it.
void preemphasis(PostFilterState& pf, Word16* signal, Word16 g) {
  const Word16 last = signal[L_SUBFR - 1];
  for (int i = L_SUBFR - 1; i > 0; --i) signal[i] = sub(signal[i], mult(g, signal[i - 1]));
  signal[0] = sub(signal[0], mult(g, pf.memPre));
  pf.memPre = last;
}

// Energy of a subframe scaled down by 4 (a chain of L_mac).
Word32 quarterEnergy(const Word16* x) {
  Word16 scaled[L_SUBFR];
  for (int i = 0; i < L_SUBFR; ++i) scaled[i] = shr(x[i], 2);
  return macChain(0, scaled, scaled, L_SUBFR);
}

// Scales out towards the energy of in: g0 is the square root of their energy ratio times AGC_FAC1,
// and the gain approaches it sample by sample to avoid steps. A silent out is left as it is and
// clears the stored gain.
void agc(PostFilterState& pf, const Word16* in, Word16* out) {
  Word32 s = quarterEnergy(out);
  if (s == 0) {
    pf.pastGain = 0;
    return;
  }
  // One bit less than full normalisation keeps gainOut from exceeding gainIn, which div_s
  // requires.
  Word16 exp = sub(norm_l(s), 1);
  const Word16 gainOut = round_fx(L_shl(s, exp));
  s = quarterEnergy(in);
  Word16 g0;
  if (s == 0) {
    g0 = 0;
  } else {
    const Word16 n = norm_l(s);
    const Word16 gainIn = round_fx(L_shl(s, n));
    exp = sub(exp, n);
    s = L_deposit_l(div_s(gainOut, gainIn));
    s = L_shl(s, 7);
    s = L_shr(s, exp);
    s = InvSqrt(s);
    const Word16 i = round_fx(L_shl(s, 9));
    g0 = mult(i, static_cast<Word16>(t::AGC_FAC1));
  }
  Word16 gain = pf.pastGain;
  for (int i = 0; i < L_SUBFR; ++i) {
    gain = mult(gain, static_cast<Word16>(t::AGC_FAC));
    gain = add(gain, g0);
    // The gain is in Q12: 4096 leaves a sample unchanged.
    out[i] = extract_h(L_shl(L_mult(out[i], gain), 3));
  }
  pf.pastGain = gain;
}

// Annex A post-filter of the frame in pf.synthBuf + M: A(z/0.55) / A(z/0.70) with the pitch
// post-filter (speech frames only), tilt compensation and gain control.
void postFilter(PostFilterState& pf, const Word16 az[22], const Word16 lags[2], bool speech, Word16 out[80]) {
  // Each pointer skips the history in front of it: M samples for the residual filter, PIT_MAX for
  // the lag search.
  Word16* syn = pf.synthBuf + M;
  Word16* res2 = pf.res2Buf + PIT_MAX;
  Word16* scal = pf.scalRes2Buf + PIT_MAX;
  for (int s = 0; s < 2; ++s) {
    const int iSub = s * L_SUBFR;
    const Word16* a = az + s * (M + 1);
    // Searches three lags either side of the decoded one. At 143 the range 140 to 146 moves down
    // to 137 to 143, staying inside the history.
    int t0Min = lags[s] - 3;
    int t0Max = t0Min + 6;
    if (t0Max > PIT_MAX) {
      t0Max = PIT_MAX;
      t0Min = t0Max - 6;
    }
    Word16 num[M + 1], den[M + 1];
    G729_WeightLpc(a, static_cast<Word16>(t::GAMMA2_PST), num);  // numerator A(z/0.55)
    G729_WeightLpc(a, static_cast<Word16>(t::GAMMA1_PST), den);  // denominator A(z/0.70)
    residual(num, syn + iSub, res2, L_SUBFR);
    // The scaled copy is used for correlations only, to leave head-room; the filtering itself uses
    // res2.
    for (int j = 0; j < L_SUBFR; ++j) scal[j] = shr(res2[j], 2);
    Word16 pst[L_SUBFR];
    if (speech)
      pitchPostFilter(res2, scal, t0Min, t0Max, pst);
    else
      std::memcpy(pst, res2, sizeof(pst));

    // Tilt: first two correlations of the impulse response of num / den.
    Word16 h[L_H];
    // The numerator followed by zeros, run through 1 / den, is the impulse response cut to 22
    // samples. The zeros after it also serve as the empty filter state.
    std::memcpy(h, num, sizeof(num));
    std::memset(h + M + 1, 0, sizeof(Word16) * (L_H - M - 1));
    synthesize(den, h, h, L_H, h + M + 1, false);
    const Word16 r0 = extract_h(macChain(0, h, h, L_H));
    Word16 r1 = extract_h(macChain(0, h, h + 1, L_H - 1));
    if (r1 <= 0) {
      r1 = 0;
    } else {
      r1 = div_s(mult(r1, static_cast<Word16>(t::MU)), r0);
    }
    preemphasis(pf, pst, r1);
    synthesize(den, pst, out + iSub, L_SUBFR, pf.memSynPst, true);
    agc(pf, syn + iSub, out + iSub);
    // The histories move on for noise frames as well, so the first speech frame afterwards finds a
    // continuous past.
    std::memmove(pf.res2Buf, pf.res2Buf + L_SUBFR, sizeof(Word16) * PIT_MAX);
    std::memmove(pf.scalRes2Buf, pf.scalRes2Buf + L_SUBFR, sizeof(Word16) * PIT_MAX);
  }
  std::memmove(pf.synthBuf, pf.synthBuf + L_FRAME, sizeof(Word16) * M);
}

// High-pass filter at 100 Hz with the output gain of 2.
void postProcess(G729Dec& dec, const Word16* in, int16_t* out) {
  // The recursion keeps past outputs as high and low words for precision. The doubling is applied
  // to the sample written out and never fed back, since that would change the filter.
  for (int i = 0; i < L_FRAME; ++i) {
    const Word16 x2 = dec.x1;
    dec.x1 = dec.x0;
    dec.x0 = in[i];
    Word32 acc = mpy32x16(dec.y1Hi, dec.y1Lo, t::a100[1]);
    acc = L_add(acc, mpy32x16(dec.y2Hi, dec.y2Lo, t::a100[2]));
    acc = L_mac(acc, dec.x0, t::b100[0]);
    acc = L_mac(acc, dec.x1, t::b100[1]);
    acc = L_mac(acc, x2, t::b100[2]);
    acc = L_shl(acc, 2);
    out[i] = round_fx(L_shl(acc, 1));
    dec.y2Hi = dec.y1Hi;
    dec.y2Lo = dec.y1Lo;
    extract32(acc, &dec.y1Hi, &dec.y1Lo);
  }
}

}  // namespace

// az, synth, lags and the sequence values are not set, because each frame writes them before
// reading them.
void decoderReset(G729Dec& dec) {
  std::memset(dec.oldExc, 0, sizeof(dec.oldExc));
  std::memset(dec.memSyn, 0, sizeof(dec.memSyn));
  std::memcpy(dec.lspOld, t::lsp_old, sizeof(dec.lspOld));
  std::memset(dec.lspNew, 0, sizeof(dec.lspNew));
  G729_ResetLspPredictor(dec.freqPrev);
  std::memcpy(dec.prevLsf, t::freq_prev_reset, sizeof(dec.prevLsf));
  dec.prevMa = 0;
  dec.oldT0 = 60;
  dec.sharp = static_cast<int16_t>(t::SHARPMIN);
  dec.seedFer = 21845;
  // Makes a first frame without data count as following speech, so an erased one is concealed as
  // speech.
  dec.pastFtyp = 1;
  dec.gainPitch = 0;
  dec.gainCode = 0;
  std::memcpy(dec.pastQuaEn, t::past_qua_en, sizeof(dec.pastQuaEn));
  dec.sidSav = 0;
  dec.shSidSav = 1;
  dec.sidGain = t::tab_Sidgain[0];
  dec.curGain = 0;
  std::memcpy(dec.lspSid, t::lspSid, sizeof(dec.lspSid));
  G729_InitNoisePredictor(dec.noiseFg, dec.noiseFgSum, dec.noiseFgSumInv);
  restartSequence(dec, static_cast<Word16>(t::INIT_SEED));
  dec.post = PostFilterState{};
  dec.post.pastGain = static_cast<Word16>(t::past_gain);
  dec.y1Hi = dec.y1Lo = dec.y2Hi = dec.y2Lo = dec.x0 = dec.x1 = 0;
}

void decoderFrame(G729Dec& dec, int frameType, bool erased, int16_t prm[11]) {
  Word16* exc = dec.oldExc + kExcHistory;
  int ftyp = frameType;
  // An erased frame continues what came before: speech after speech, otherwise noise with the
  // stored SID values, so type 2 is never assumed without data.
  if (erased) ftyp = dec.pastFtyp == 1 ? 1 : 0;

  if (ftyp != 1) {
    comfortNoise(dec, ftyp, prm, exc);
    for (int s = 0; s < 2; ++s) {
      synthesizeSubframe(dec, dec.az + s * (M + 1), exc + s * L_SUBFR, dec.synth + s * L_SUBFR);
      dec.lags[s] = dec.oldT0;
    }
    dec.sharp = static_cast<int16_t>(t::SHARPMIN);
  } else {
    // A speech frame restarts the sequence after the standard's initial seed.
    dec.sequenceFilled = false;
    // The encoder resets its seed on speech frames too; both must, or their noise excitations
    // would differ.
    dec.sequenceSeed = static_cast<int16_t>(t::INIT_SEED);
    decodeLsp(dec, prm, erased, dec.lspNew);
    G729_InterpolateQuantLpc(dec.lspOld, dec.lspNew, dec.az);
    Word16 t0 = 0, frac = 0;
    for (int s = 0; s < 2; ++s) {
      const int16_t* p = s == 0 ? prm + 2 : prm + 7;
      const int iSub = s * L_SUBFR;
      // A parity failure casts doubt on the first lag only. The other parameters are still used,
      // and the second lag is decoded relative to the substitute.
      const bool badLag = erased || (s == 0 && prm[3] != 0);
      if (!badLag) {
        decodeLag(p[0], s == 0, &t0, &frac);
        dec.oldT0 = t0;
      } else {
        // Repeats the last lag and lengthens it by one for next time. After a lag of 60, an erased
        // frame uses 60 and 61 and leaves 62.
        t0 = dec.oldT0;
        frac = 0;
        dec.oldT0 = add(dec.oldT0, 1);
        if (dec.oldT0 > PIT_MAX) dec.oldT0 = PIT_MAX;
      }
      dec.lags[s] = t0;
      // Writes the adaptive vector into exc, where the gain loop below replaces it with the total
      // excitation.
      G729_InterpolatePitch(exc + iSub, t0, frac);

      const int o = s == 0 ? 4 : 8;  // codebook index, then its signs, then the gains
      int index = prm[o], sign = prm[o + 1];
      if (erased) {
        // Two draws in this order; swapping them would change the concealed signal.
        index = Random(&dec.seedFer) & 0x1fff;
        sign = Random(&dec.seedFer) & 0x000f;
      }
      Word16 code[L_SUBFR];
      decodeAcelp(sign, index, code);
      // sharp is in Q14 and mult expects Q15. The loop reads samples it has already changed, so
      // pulses repeat every t0 samples; lags of 40 or more add nothing. It must precede
      // decodeGain, whose prediction depends on the final code vector.
      const Word16 sharp2 = shl(dec.sharp, 1);
      for (int i = t0; i < L_SUBFR; ++i) code[i] = add(code[i], mult(code[i - t0], sharp2));
      decodeGain(dec, prm[o + 2], code, erased);
      dec.sharp = dec.gainPitch;
      if (dec.sharp > t::SHARPMAX) dec.sharp = static_cast<int16_t>(t::SHARPMAX);
      if (dec.sharp < t::SHARPMIN) dec.sharp = static_cast<int16_t>(t::SHARPMIN);
      for (int i = 0; i < L_SUBFR; ++i) {
        // Pitch gain Q14, and code Q13 with its gain in Q1, both give Q15 after L_mult, so one
        // more shift allows rounding from the high word.
        Word32 acc = L_mult(exc[iSub + i], dec.gainPitch);
        acc = L_mac(acc, code[i], dec.gainCode);
        exc[iSub + i] = round_fx(L_shl(acc, 1));
      }
      synthesizeSubframe(dec, dec.az + s * (M + 1), exc + iSub, dec.synth + iSub);
    }
  }

  if (!erased) {
    // Kept in case the next frame is noise without SID data; comfortNoise then derives its gain
    // from this energy.
    const Word32 acc = macChain(0, exc, exc, L_FRAME);  // saturates for loud frames: the top SID level
    const Word16 n = norm_l(acc);
    dec.sidSav = round_fx(L_shl(acc, n));
    dec.shSidSav = sub(16, n);
  }
  std::memmove(dec.oldExc, dec.oldExc + L_FRAME, sizeof(Word16) * kExcHistory);

  Word16 filtered[L_FRAME];
  const Word16* toProcess = dec.synth;
  if (dec.postFilter) {
    std::memcpy(dec.post.synthBuf + M, dec.synth, sizeof(dec.synth));
    postFilter(dec.post, dec.az, dec.lags, ftyp == 1, filtered);
    toProcess = filtered;
  }
  // Without an output buffer the high-pass filter still runs, so its memory stays continuous.
  Word16 scratch[L_FRAME];
  postProcess(dec, toProcess, dec.output ? dec.output : scratch);

  // The next frame's random numbers continue from the last value of this frame's sequence.
  restartSequence(dec, dec.sequenceFilled ? dec.sequence[kRandomSequence - 1] : dec.sequenceSeed);
  // Stores the type actually decoded, so a run of erasures keeps continuing as speech or as noise.
  dec.pastFtyp = static_cast<int16_t>(ftyp);
}

}  // namespace vorn::engine::g729
