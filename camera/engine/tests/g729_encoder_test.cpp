// The G.729 encoder: its frames decoded by bcg729 (an independent decoder) and by this engine's
// decoder against the input speech, beside bcg729's own encode-and-decode; the framing with and
// without DTX, the frame counter, the input switches and caller memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "g729/g729_encoder_internal.h"
#include "tables/g729_tables.h"
#include "g729_material.h"
#include "vorn/engine/g729.h"

namespace {

using g729test::Bytes;
using g729test::Frames;
using g729test::Pcm;

struct Encoder {
  G729Encoder* enc = nullptr;
  explicit Encoder(bool dtx, void* memory = nullptr) {
    G729EncDesc d{};
    d.version = kG729EncVersion;
    d.flags = G729_ENC_DTX;
    d.memory = memory;
    d.dtx = dtx ? 1 : 0;
    EXPECT_EQ(G729Enc_Open(&enc, &d), 0);
  }
  ~Encoder() {
    if (enc) G729Enc_Close(&enc);
  }
  // One frame with the type byte, as G729Enc_GetOutputSize reports it.
  Bytes frame(const int16_t* pcm) {
    G729EncInput in{kG729EncVersion, G729_ENC_INPUT_PCM, pcm, 0};
    EXPECT_EQ(G729Enc_SetInput(enc, &in), 0);
    uint8_t out[16] = {};
    EXPECT_EQ(G729Enc_SetOutput(enc, out, sizeof(out)), 0);
    EXPECT_EQ(G729Enc_EncodeFrame(enc, nullptr), 0);
    const uint32_t n = G729Enc_GetOutputSize(enc);
    return Bytes(out, out + std::min<uint32_t>(n, 16));
  }
  Frames all(const Pcm& pcm) {
    Frames f;
    for (size_t i = 0; i + 80 <= pcm.size(); i += 80) f.push_back(frame(&pcm[i]));
    return f;
  }
};

// Our frames (type byte first) through bcg729's decoder.
Pcm bcgDecode(const Frames& frames) {
  g729test::BcgDecoder dec;
  Pcm out;
  for (const auto& f : frames) {
    const Bytes payload(f.begin() + 1, f.end());
    const Pcm p = dec.frame(payload, false);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// bcg729's frames (no type byte) through bcg729's decoder.
Pcm bcgDecodeOwn(const Frames& frames) {
  g729test::BcgDecoder dec;
  Pcm out;
  for (const auto& f : frames) {
    const Pcm p = dec.frame(f, false);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Frames with the type byte through this engine's decoder.
Pcm ownDecode(const Frames& frames, bool postFilter = true) {
  G729Dec* dec = nullptr;
  G729DecDesc d{};
  d.version = kG729DecVersion;
  d.postFilter = postFilter ? 1 : 0;
  EXPECT_EQ(G729Dec_Open(&dec, &d), 0);
  int16_t out[80];
  G729DecOutput o{kG729DecVersion, 0, out, 1};
  G729Dec_SetOutput(dec, &o);
  Pcm pcm;
  for (const auto& f : frames) {
    G729Dec_SetInput(dec, f.data(), uint32_t(f.size()));
    uint32_t used = 0;
    G729Dec_DecodeFrame(dec, &used);
    EXPECT_EQ(used, f.size());
    pcm.insert(pcm.end(), out, out + 80);
  }
  G729Dec_Close(&dec);
  return pcm;
}

// bcg729's frames with their type byte.
Frames typed(const Frames& frames) {
  Frames out;
  for (const auto& f : frames) {
    Bytes b{uint8_t(f.size() == 10 ? 1 : f.size() == 2 ? 2 : 0)};
    b.insert(b.end(), f.begin(), f.end());
    out.push_back(b);
  }
  return out;
}

// The input through the encoder's 140 Hz high-pass (which the decoded speech keeps), double
// precision: a waveform reference without the filter's phase and low-frequency loss.
Pcm highPassed(const Pcm& x) {
  const double b[3] = {1899 / 2048.0, -3798 / 2048.0, 1899 / 2048.0};
  const double a1 = 7807 / 4096.0, a2 = -3733 / 4096.0;
  Pcm y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double v = b[0] * x[n] + b[1] * x1 + b[2] * x2 + a1 * y1 + a2 * y2;
    x2 = x1, x1 = x[n], y2 = y1, y1 = v;
    y[n] = int16_t(std::max(-32768.0, std::min(32767.0, std::round(v))));
  }
  return y;
}

// The best segmental SNR over the codec delays.
double bestSnr(const Pcm& ref, const Pcm& dec) {
  double best = -100;
  for (int delay = 0; delay <= 120; ++delay) best = std::max(best, g729test::segmentalSnr(ref, dec, delay));
  return best;
}

class G729EncoderSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = g729test::tempDir();
    pcm_ = g729test::speech(dir);
    std::filesystem::remove_all(dir);
  }
  void SetUp() override { ASSERT_FALSE(pcm_.empty()) << "espeak-ng or sox failed"; }
  static Pcm pcm_;
};
Pcm G729EncoderSpeech::pcm_;

// Post-filtered decoders shape the waveform, so the post-filter-free synthesis of this engine's
// decoder is measured as well: the encoders' own quality.
TEST_F(G729EncoderSpeech, DecodedQualityNearBcg729WithAndWithoutDtx) {
  for (const bool dtx : {false, true}) {
    const Frames theirs = g729test::bcgEncode(pcm_, dtx);
    const double reference = bestSnr(pcm_, bcgDecodeOwn(theirs));
    const double referencePlain = bestSnr(pcm_, ownDecode(typed(theirs), false));
    Encoder enc(dtx);
    const Frames frames = enc.all(pcm_);
    const double byBcg = bestSnr(pcm_, bcgDecode(frames));
    const double byOwn = bestSnr(pcm_, ownDecode(frames));
    const double plain = bestSnr(pcm_, ownDecode(frames, false));
    const Pcm hp = highPassed(pcm_);
    const double referenceHp = bestSnr(hp, ownDecode(typed(theirs), false));
    const double plainHp = bestSnr(hp, ownDecode(frames, false));
    std::printf("dtx %d: against the high-passed input, without post-filter: bcg729's frames %.2f dB, ours %.2f dB\n",
                dtx, referenceHp, plainHp);
    EXPECT_GT(plainHp, referenceHp - 0.5);
    std::printf("dtx %d: bcg729 encode+decode %.2f dB, ours decoded by bcg729 %.2f dB, by this decoder %.2f dB; "
                "without post-filter: bcg729's frames %.2f dB, ours %.2f dB\n",
                dtx, reference, byBcg, byOwn, referencePlain, plain);
    RecordProperty(dtx ? "snr_dtx" : "snr", std::to_string(byBcg));
    EXPECT_GT(byBcg, reference - 0.5);
    EXPECT_GT(byOwn, reference - 0.5);
    EXPECT_GT(plain, referencePlain - 0.5);
  }
}

TEST_F(G729EncoderSpeech, DtxFramingAfterSpeech) {
  Encoder enc(true);
  const Frames frames = enc.all(pcm_);
  int sids = 0, speech = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].size() == 11 || frames[i].size() == 3 || frames[i].size() == 1);
    EXPECT_EQ(frames[i][0], frames[i].size() == 11 ? 1 : frames[i].size() == 3 ? 2 : 0);
    if (frames[i].size() == 11) ++speech;
    if (frames[i - 1].size() == 11 && frames[i].size() != 11) {
      ++sids;
      EXPECT_EQ(frames[i].size(), 3u) << "frame " << i;
      if (i + 2 < frames.size()) {
        EXPECT_EQ(frames[i + 1].size(), 1u);
        EXPECT_EQ(frames[i + 2].size(), 1u);
      }
    }
  }
  EXPECT_GE(sids, 2);  // one pause after each sentence
  EXPECT_GT(speech, 100);
  // bcg729 takes the SID frames: comfort noise of the silent pauses stays quiet.
  const Pcm decoded = bcgDecode(frames);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() != 3) continue;
    double e = 0;
    for (int k = 0; k < 80; ++k) e += double(decoded[i * 80 + k]) * decoded[i * 80 + k];
    EXPECT_LT(e / 80, 1000.0 * 1000.0);
  }
}

TEST(G729Encoder, DtxOffGivesSpeechFramesWhateverTheInput) {
  Encoder enc(false);
  std::mt19937 rng(43);
  std::uniform_int_distribution<int> full(-32768, 32767);
  int16_t pcm[80];
  for (int f = 0; f < 60; ++f) {
    for (auto& v : pcm) v = f < 20 ? 0 : f < 40 ? int16_t(full(rng)) : int16_t(f % 2 ? 32767 : -32768);
    const Bytes b = enc.frame(pcm);
    ASSERT_EQ(b.size(), 11u);
    EXPECT_EQ(b[0], 1);
  }
}

TEST(G729Encoder, FrameCounterContinuesAt256) {
  Encoder enc(false);
  int16_t pcm[80] = {};
  enc.frame(pcm);
  EXPECT_EQ(enc.enc->counter, 1);
  enc.enc->counter = 32766;
  enc.frame(pcm);
  EXPECT_EQ(enc.enc->counter, 32767);
  enc.frame(pcm);
  EXPECT_EQ(enc.enc->counter, 256);
}

TEST(G729Encoder, SetInputDtxFlagOnlyChangesDtx) {
  Encoder enc(false);
  int16_t pcm[80] = {};
  G729EncInput in{kG729EncVersion, G729_ENC_INPUT_PCM, pcm, 0};
  ASSERT_EQ(G729Enc_SetInput(enc.enc, &in), 0);
  G729EncInput dtxOnly{kG729EncVersion, G729_ENC_DTX, nullptr, 1};
  EXPECT_EQ(G729Enc_SetInput(enc.enc, &dtxOnly), 0);
  EXPECT_EQ(enc.enc->dtx, 1);
  EXPECT_EQ(enc.enc->pcm, pcm);
  G729EncInput missing{kG729EncVersion, G729_ENC_INPUT_PCM, nullptr, 0};
  EXPECT_EQ(G729Enc_SetInput(enc.enc, &missing), -1);
  G729EncInput badVersion{kG729EncVersion + 1, G729_ENC_DTX, nullptr, 0};
  EXPECT_EQ(G729Enc_SetInput(enc.enc, &badVersion), -1);
  EXPECT_EQ(enc.enc->dtx, 1);
  // Silence after the switch: the first non-speech frames are a SID then untransmitted frames.
  std::vector<size_t> sizes;
  for (int f = 0; f < 8; ++f) sizes.push_back(enc.frame(pcm).size());
  // As with bcg729's encoder: a silent first frame is already a SID, then nothing is sent.
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_EQ(sizes[1], 1u);
  EXPECT_EQ(sizes[2], 1u);
}

TEST(G729Encoder, OpenRefusalsNoiseStateAndSmallOutput) {
  G729Encoder* enc = nullptr;
  G729EncDesc d{};
  d.version = 0x1000103;
  EXPECT_EQ(G729Enc_Open(&enc, &d), -1);
  EXPECT_EQ(G729Enc_Close(&enc), -1);
  EXPECT_EQ(G729Enc_NoiseStateSize(), 456u);
  alignas(8) uint8_t block[456];
  G729NoiseState* ns = nullptr;
  ASSERT_EQ(G729Enc_OpenNoiseState(&ns, block), 0);
  EXPECT_EQ(static_cast<void*>(ns), static_cast<void*>(block));
  EXPECT_EQ(G729Enc_CloseNoiseState(&ns), 0);
  EXPECT_EQ(ns, nullptr);
  EXPECT_EQ(G729Enc_CloseNoiseState(&ns), -1);
  // A 4-byte buffer keeps what fits.
  Encoder e(false);
  int16_t pcm[80] = {};
  G729EncInput in{kG729EncVersion, G729_ENC_INPUT_PCM, pcm, 0};
  G729Enc_SetInput(e.enc, &in);
  uint8_t out[4];
  G729Enc_SetOutput(e.enc, out, sizeof(out));
  EXPECT_EQ(G729Enc_EncodeFrame(e.enc, nullptr), 0);
  EXPECT_LE(G729Enc_GetOutputSize(e.enc), 4u);
  EXPECT_EQ(out[0], 1);
}

TEST_F(G729EncoderSpeech, CallerMemoryEncodesLikeOwnMemory) {
  G729EncDesc d{};
  d.version = kG729EncVersion;
  d.flags = G729_ENC_DTX;
  d.dtx = 1;
  std::vector<uint8_t> memory(vorn::engine::g729::encoderMemorySize(&d), 0xA5);
  Encoder own(true), caller(true, memory.data());
  const Pcm part(pcm_.begin(), pcm_.begin() + std::min<size_t>(pcm_.size(), 80 * 200));
  EXPECT_EQ(own.all(part), caller.all(part));
}

}  // namespace

namespace {

// A steady background in the pauses: the detector still finds them, the SID frames carry its
// level, and the quality stays near bcg729's with VAD.
TEST(G729EncoderNoise, BackgroundPausesGiveSidFramesAndQuality) {
  const std::string dir = g729test::tempDir();
  const Pcm pcm = g729test::speech(dir, 3, 50, 150);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(pcm.empty());
  Encoder enc(true);
  const Frames frames = enc.all(pcm);
  int counts[3] = {};
  for (const auto& f : frames) ++counts[f[0]];
  int theirs[3] = {};
  for (const auto& f : g729test::bcgEncode(pcm, true)) ++theirs[f.size() == 10 ? 1 : f.size() == 2 ? 2 : 0];
  std::printf("speech %d, SID %d, untransmitted %d of %zu (bcg729: %d, %d, %d)\n", counts[1], counts[2], counts[0],
              frames.size(), theirs[1], theirs[2], theirs[0]);
  EXPECT_GE(counts[2], 2);
  EXPECT_GT(counts[0], counts[2]);
  const double reference = bestSnr(pcm, bcgDecodeOwn(g729test::bcgEncode(pcm, true)));
  const double ours = bestSnr(pcm, bcgDecode(frames));
  std::printf("noisy pauses: bcg729 %.2f dB, ours decoded by bcg729 %.2f dB\n", reference, ours);
  EXPECT_GT(ours, reference - 0.5);
  // The comfort noise of the pauses keeps about the background's level (150 uniform: rms 87).
  const Pcm decoded = bcgDecode(frames);
  double e = 0;
  int n = 0;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i][0] == 0)
      for (int k = 0; k < 80; ++k, ++n) e += double(decoded[i * 80 + k]) * decoded[i * 80 + k];
  const double rms = std::sqrt(e / std::max(n, 1));
  std::printf("comfort noise rms %.1f\n", rms);
  EXPECT_GT(rms, 87 / 4.0);
  EXPECT_LT(rms, 87 * 4.0);
}

}  // namespace

namespace {

// Random input (full scale, silence, square waves), the DTX switch and the output size changing
// at random: every frame is 11, 3 or 1 bytes (or what a short buffer holds) and decodes.
TEST(G729Encoder, RandomInputSwitchesAndBuffers) {
  Encoder enc(true);
  G729Dec* dec = nullptr;
  G729DecDesc d{};
  d.version = kG729DecVersion;
  ASSERT_EQ(G729Dec_Open(&dec, &d), 0);
  int16_t out[80];
  G729DecOutput o{kG729DecVersion, 0, out, 1};
  G729Dec_SetOutput(dec, &o);
  std::mt19937 rng(4729);
  int16_t pcm[80];
  for (int f = 0; f < 400; ++f) {
    const int kind = int(rng() % 4);
    const int amplitude = int(rng() % 32768);
    for (int i = 0; i < 80; ++i)
      pcm[i] = kind == 0 ? 0
               : kind == 1 ? int16_t(int(rng() % 65536) - 32768)
               : kind == 2 ? int16_t((i / 5) % 2 ? amplitude : -amplitude)
                           : int16_t(amplitude * std::sin(i * 0.3 * (1 + f % 7)));
    G729EncInput in{kG729EncVersion, G729_ENC_INPUT_PCM | (rng() % 8 == 0 ? G729_ENC_DTX : 0u), pcm, uint32_t(rng() % 2)};
    ASSERT_EQ(G729Enc_SetInput(enc.enc, &in), 0);
    uint8_t bytes[16] = {};
    const uint32_t capacity = rng() % 10 == 0 ? uint32_t(rng() % 11) : 16;
    G729Enc_SetOutput(enc.enc, bytes, capacity);
    ASSERT_EQ(G729Enc_EncodeFrame(enc.enc, nullptr), 0);
    const uint32_t n = G729Enc_GetOutputSize(enc.enc);
    ASSERT_LE(n, capacity);
    if (capacity == 16) {
      ASSERT_TRUE(n == 11 || n == 3 || n == 1) << n;
      G729Dec_SetInput(dec, bytes, n);
      uint32_t used = 0;
      G729Dec_DecodeFrame(dec, &used);
      EXPECT_EQ(used, n);
    }
  }
  G729Dec_Close(&dec);
}

}  // namespace

namespace {

namespace g = vorn::engine::g729;

// LP coefficients from known LSPs (the shared conversion) come back to the same LSPs; the
// Levinson recursion of an AR(2) process's autocorrelation gives its coefficients.
TEST(G729EncoderSteps, LpcToLspInvertsTheSharedConversionAndLevinsonFindsKnownFilters) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    double w[10];
    for (int i = 0; i < 10; ++i) w[i] = 0.05 + (3.0 / 10.0) * (i + std::uniform_real_distribution<double>(0.1, 0.9)(rng));
    int16_t lsp[10];
    for (int i = 0; i < 10; ++i) lsp[i] = int16_t(std::lround(std::cos(w[i]) * 32767));
    int16_t a[11];
    G729_LspToLpc(lsp, a);
    double ad[11];
    for (int i = 0; i <= 10; ++i) ad[i] = a[i] / 4096.0;
    int16_t back[10];
    ASSERT_TRUE(g::G729Enc_LpcToLsp(ad, back));
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(back[i], lsp[i], 40) << trial << " " << i;
  }
  // x[n] = 1.2 x[n-1] - 0.5 x[n-2] + e: r[k] = 1.2 r[k-1] - 0.5 r[k-2].
  double r[11];
  r[0] = 1.0;
  r[1] = 1.2 / 1.5;
  for (int k = 2; k <= 10; ++k) r[k] = 1.2 * r[k - 1] - 0.5 * r[k - 2];
  double a[11], rc[2], err;
  ASSERT_TRUE(g::G729Enc_Levinson(r, a, rc, &err));
  EXPECT_NEAR(a[1], -1.2, 1e-9);
  EXPECT_NEAR(a[2], 0.5, 1e-9);
  for (int i = 3; i <= 10; ++i) EXPECT_NEAR(a[i], 0.0, 1e-9);
  EXPECT_NEAR(rc[0], -0.8, 1e-9);
  // An autocorrelation of a pure tone makes the recursion unstable.
  for (int k = 0; k <= 10; ++k) r[k] = std::cos(0.3 * k);
  EXPECT_FALSE(g::G729Enc_Levinson(r, a, rc, &err));
}

// The pulse search finds the best of all 8192 combinations when one combination stands out, and
// the taming test follows the error zones the lag spans.
TEST(G729EncoderSteps, PulseSearchAndTamingTest) {
  static double phi[40][40];
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) phi[i][j] = i == j ? 1.0 : 0.0;
  double d[40] = {};
  const int want[4] = {15, 21, 37, 29};
  const int signs[4] = {1, -1, -1, 1};
  for (int k = 0; k < 4; ++k) d[want[k]] = 100.0 * signs[k];
  d[0] = 3;
  d[4] = -2;
  int pos[4], sign[4];
  g::G729Enc_SearchPulses(d, phi, pos, sign);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(pos[k], want[k]);
    EXPECT_EQ(sign[k], signs[k]);
  }
  int32_t errors[4] = {16384, 16384, 16384, 16384};
  EXPECT_FALSE(g::G729Enc_TestTaming(errors, 60, 0));
  errors[3] = 983040001;  // zone 3: past samples 120 to 152
  EXPECT_FALSE(g::G729Enc_TestTaming(errors, 60, 0));
  EXPECT_TRUE(g::G729Enc_TestTaming(errors, 140, 0));
  errors[3] = 16384;
  errors[0] = 983040001;
  EXPECT_TRUE(g::G729Enc_TestTaming(errors, 20, -1));
}

// The LSP quantiser's parameters decode (with the decoder's rules) to LSPs near the input.
TEST(G729EncoderSteps, QuantizedLspsStayNearTheInput) {
  int16_t freqPrev[4][10];
  G729_ResetLspPredictor(freqPrev);
  const int16_t lsp[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
  for (int frame = 0; frame < 5; ++frame) {
    int16_t q[10], prm[2];
    g::G729Enc_QuantizeLsp(freqPrev, lsp, q, prm);
    double sum = 0;
    for (int i = 0; i < 10; ++i) {
      const double d = std::acos(q[i] / 32768.0) - std::acos(lsp[i] / 32768.0);
      EXPECT_LT(std::fabs(d), 0.1) << "frame " << frame << " lsf " << i;
      sum += d * d;
    }
    EXPECT_LT(std::sqrt(sum / 10), 0.05) << "frame " << frame;
    EXPECT_EQ(prm[0] >> 8, 0);
    EXPECT_EQ(prm[1] >> 10, 0);
  }
}

}  // namespace

namespace {

// The pulse search as a plain four-deep loop over the tracks, the reference the lane-wise
// search must equal (same positions and signs) on random correlations.
constexpr int L_SUBFR = 40;
void searchPulsesReference(const double d[L_SUBFR], const double phi[L_SUBFR][L_SUBFR], int pos[4], int sign[4]) {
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
  const double threshold = meanSum + vorn::engine::tables::g729::main_body::THRESHFCB / 32768.0 * (maxSum - meanSum);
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

TEST(G729EncoderSearch, PulseSearchEqualsThePlainLoopOnRandomCorrelations) {
  std::mt19937 rng(729);
  std::normal_distribution<double> g(0, 1);
  static double phi[L_SUBFR][L_SUBFR];
  for (int trial = 0; trial < 400; ++trial) {
    double d[L_SUBFR];
    const double scale = trial % 3 == 0 ? 1e-3 : (trial % 3 == 1 ? 1.0 : 1e4);
    for (auto& v : d) v = g(rng) * scale;
    for (int i = 0; i < L_SUBFR; ++i)
      for (int j = 0; j <= i; ++j) phi[i][j] = phi[j][i] = (i == j ? 4.0 + std::fabs(g(rng)) : g(rng)) * scale;
    if (trial % 10 == 0) d[7] = d[12] = d[21] = d[38] = 0;  // ties and zero correlations
    int pos[4], sign[4], refPos[4], refSign[4];
    vorn::engine::g729::G729Enc_SearchPulses(d, phi, pos, sign);
    searchPulsesReference(d, phi, refPos, refSign);
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(pos[k], refPos[k]) << trial;
      ASSERT_EQ(sign[k], refSign[k]) << trial;
    }
  }
}

TEST(G729EncoderSearch, ConvolutionEqualsThePlainSumsOnRandomSignals) {
  std::mt19937 rng(7290);
  for (int trial = 0; trial < 3000; ++trial) {
    const int xBits = 1 + trial % 16, hBits = 1 + (trial / 16) % 16;  // magnitudes up to 2^bits
    auto value = [&](int bits) {
      if (trial % 11 == 0 && rng() % 3 == 0) return int16_t(rng() % 2 ? 32767 : -32768);
      return int16_t(int32_t(rng() % (2u << (bits - 1))) - (1 << (bits - 1)));
    };
    int16_t x[40], h[40], y[40], ref[40];
    for (auto& v : x) v = value(xBits);
    for (auto& v : h) v = value(hBits);
    vorn::engine::g729::G729Enc_Convolve(x, h, y);
    vorn::engine::g729::G729Enc_ConvolvePlain(x, h, ref);
    ASSERT_TRUE(std::equal(y, y + 40, ref)) << trial;
  }
}

}  // namespace
