// The G.729 encoder's state and its noise state (voice activity and comfort-noise coding),
// shared by the encoder and its tests.
#pragma once
#include <cstdint>

#include "g729/g729_math.h"
#include "vorn/engine/bit_writer.h"
#include "vorn/engine/g729.h"

namespace vorn::engine::g729 {

inline constexpr int kEncSpeech = 240;             // the analysis window
inline constexpr int kEncExcHistory = 143 + 11;    // PIT_MAX + L_INTERPOL
inline constexpr uint32_t kNoiseStateSize = 456;

}  // namespace vorn::engine::g729

// Annex B statistics: the voice activity detector and the comfort-noise coder.
struct G729NoiseState {
  bool callerMemory;
  int32_t previousEnergy;  // the last non-speech frame's residual energy, -1 after speech
  // Voice activity: the background averages of the full-band and low-band energy (Q11, log10),
  // of the zero-crossing rate (Q15) and of the LSFs (Q15, normalised frequency); the frame
  // minima of the full-band energy (per 8 frames over the last 128); the counters and flags of
  // the initialisation, the background update and the smoothing.
  int16_t meanLsf[10];
  int16_t minBuffer[16];
  int16_t prevMin, nextMin, minEnergy;
  int16_t meanE, meanSE, meanSLE, meanSZC;
  int16_t prevEnergy;
  int16_t countSil, countUpdate, countExt, lessCount;
  // Comfort noise: the autocorrelations of the last two frames (before the lag window) and the
  // last three sums of such pairs, each scaled by 2^-sh.
  int16_t acf[2][11];
  int16_t shAcf[2];
  int16_t sumAcf[3][11];
  int16_t shSumAcf[3];
  // Comfort noise: the noise LSF quantiser's predictors, the quantised SID LSPs, the last SID
  // energy (dB) and gain, the current gain, frames since the last SID.
  int16_t noiseFg[2][4][10];
  int16_t noiseFgSum[2][10];
  int16_t lspSid[10];
  int16_t sidEnergy;
  int16_t sidGain;
  int16_t curGain;
  int16_t sinceSid;
  int16_t sidFilter[10];  // a1..a10 (Q12) of the filter the last SID was made from
  // Small flags and counters: the detector's second smoothing stage is armed; speech frames
  // still to send after the last voice frame; frames into the current autocorrelation pair; the
  // filter or energy changed since the last SID.
  int8_t extFlag;
  int8_t hold;
  int8_t acfFrames;
  int8_t filterChanged;
};
static_assert(sizeof(G729NoiseState) <= vorn::engine::g729::kNoiseStateSize, "the noise state fits its size");

struct G729Encoder {
  bool callerMemory;
  void* ownBlock;
  BitWriter* writer;
  const int16_t* pcm;
  int16_t counter;
  int32_t dtx;

  int16_t oldSpeech[vorn::engine::g729::kEncSpeech];
  int16_t oldWsp[80 + 143];
  int16_t oldExc[80 + vorn::engine::g729::kEncExcHistory];
  // Pre-processing filter memories.
  int16_t y1Hi, y1Lo, y2Hi, y2Lo, x0, x1;

  int16_t lspOld[10];
  int16_t lspOldQ[10];
  int16_t freqPrev[4][10];
  int16_t pastQuaEn[4];
  int32_t tamingErrors[4];
  int16_t oldA[11];
  int16_t oldRc[2];
  int16_t sharp;
  int16_t memSyn[10];
  int16_t memW0[10];
  int16_t memW[10];
  int16_t memErr[10];
  double lastLar[2];
  int16_t gammaMode;

  int16_t vadPrevious;
  int16_t vadPrePrevious;
  int16_t seed;
  int16_t frameType;
  int16_t prm[11];

  G729NoiseState* noise;
};

namespace vorn::engine::g729 {

// Initial values of every field but the writer, memory and noise state pointers.
void encoderReset(G729Encoder& enc);
// Encodes the 80 samples at pcm: sets enc.frameType (1, 2 or 0) and enc.prm (speech: 11
// parameters with the parity bit; SID: 4).
void encoderFrame(G729Encoder& enc, const int16_t* pcm);
// Steps of the frame, for the tests.
bool G729Enc_Levinson(const double r[11], double a[11], double rc[2], double* error);
bool G729Enc_LpcToLsp(const double a[11], int16_t lsp[10]);
bool G729Enc_TestTaming(const int32_t errors[4], int lag, int frac);
void G729Enc_SearchPulses(const double d[40], const double phi[40][40], int pos[4], int sign[4]);
void G729Enc_QuantizeLsp(int16_t freqPrev[4][10], const int16_t lsp[10], int16_t lspQ[10], int16_t prm[2]);
// y = x * h (h in Q12) over 40 samples, saturated to 16 bits; the plain form beside the lanes.
void G729Enc_Convolve(const int16_t x[40], const int16_t h[40], int16_t y[40]);
void G729Enc_ConvolvePlain(const int16_t x[40], const int16_t h[40], int16_t y[40]);
// Bytes of caller memory G729Enc_Open takes: the state, the bit writer and the noise state.
uint32_t encoderMemorySize(const G729EncDesc* desc);

}  // namespace vorn::engine::g729
