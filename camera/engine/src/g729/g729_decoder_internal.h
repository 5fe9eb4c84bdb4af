// The G.729 decoder's state (Annex A with Annex B), shared by the decoder and its tests.
#pragma once
#include <cstdint>

#include "g729/g729_math.h"
#include "vorn/engine/bit_reader.h"
#include "vorn/engine/g729.h"

namespace vorn::engine::g729 {

inline constexpr int kExcHistory = 143 + 11;  // PIT_MAX + L_INTERPOL
inline constexpr int kSpeechBytes = 10;
inline constexpr int kSidBytes = 2;

struct PostFilterState {
  Word16 synthBuf[10 + 80];    // 10 past synthesis samples, then the frame
  Word16 res2Buf[143 + 40];    // residual history for the pitch post-filter
  Word16 scalRes2Buf[143 + 40];
  Word16 memSynPst[10];
  Word16 memPre;
  Word16 pastGain;
};

}  // namespace vorn::engine::g729

struct G729Dec {
  BitReader* reader;
  void* ownBlock;
  int16_t* output;
  uint32_t typeByte;
  bool postFilter;

  // Excitation history and synthesis.
  int16_t oldExc[80 + vorn::engine::g729::kExcHistory];
  int16_t memSyn[10];
  int16_t lspOld[10];
  int16_t lspNew[10];
  int16_t az[22];
  int16_t synth[80];
  int16_t lags[2];

  // LSF decoding: the four past residual vectors, the last LSF vector and its predictor mode.
  int16_t freqPrev[4][10];
  int16_t prevLsf[10];
  int16_t prevMa;

  // Speech decoding memories.
  int16_t oldT0;
  int16_t sharp;
  int16_t seedFer;
  int16_t pastFtyp;
  int16_t gainPitch;
  int16_t gainCode;
  int16_t pastQuaEn[4];

  // Annex B.
  int16_t sidSav;
  int16_t shSidSav;
  int16_t sidGain;
  int16_t curGain;
  int16_t lspSid[10];
  int16_t noiseFg[2][4][10];
  int16_t noiseFgSum[2][10];
  int16_t noiseFgSumInv[2][10];
  // The comfort-noise random sequence: 966 values continuing from sequenceSeed, generated when a
  // frame first draws from it (a speech frame never does).
  int16_t sequence[vorn::engine::g729::kRandomSequence];
  int16_t sequenceSeed;
  bool sequenceFilled;
  int sequenceCursor;

  vorn::engine::g729::PostFilterState post;

  // Post-processing high-pass filter.
  int16_t y1Hi, y1Lo, y2Hi, y2Lo, x0, x1;
};

namespace vorn::engine::g729 {

// Sets every initial value of the decoder (the reader, output and flags are left alone).
void decoderReset(G729Dec& dec);
// Decodes one frame of the given type from its parameters: speech prm[0..10] (prm[3] is the
// parity-check result: non-zero when P1's parity failed), SID prm[0..3]. Writes dec.output.
void decoderFrame(G729Dec& dec, int frameType, bool erased, int16_t prm[11]);

}  // namespace vorn::engine::g729
