// The ITU-T G.729 speech codec (Annex A, reduced complexity, with Annex B silence compression):
// the decoder, the encoder and the fixed-point routines both directions share.
//
// 8 kHz 16-bit PCM in 10 ms frames of 80 samples. A decoder frame slot starts with a
// G729FrameType byte (unless the output record's flag says there is none) followed by the
// payload of that type: 10 bytes of speech (80 bits, most significant first), 2 bytes of SID
// (15 bits and one unused) or nothing.
#pragma once
#include <cstdint>

#include "vorn/engine/bitstream_desc.h"
#include "vorn/engine/result.h"

// Version word of G729DecDesc and G729DecOutput: exactly this value.
inline constexpr uint32_t kG729DecVersion = 0x1000103;
// Version word of G729EncDesc and G729EncInput: exactly this value.
inline constexpr uint32_t kG729EncVersion = 0x1000003;

enum G729FrameType : uint8_t {
  G729_FRAME_NONE = 0,          // not transmitted: comfort noise continues
  G729_FRAME_SPEECH = 1,        // 10 payload bytes
  G729_FRAME_SID = 2,           // 2 payload bytes
  G729_FRAME_ERASED = 3,        // lost frame
  G729_FRAME_ERASED_SPEECH = 4, // lost frame, 10 payload bytes ignored
  G729_FRAME_ERASED_SID = 5,    // lost frame, 2 payload bytes ignored
};

// Flag bits of G729DecDesc.flags.
enum G729DecDescFlag : uint32_t {
  G729_DESC_LOCK = 1u << 0,   // readerLock, readerUnlock and readerUserValue are given
  G729_DESC_FETCH = 1u << 1,  // readerFetch and readerUserData are given
};

// Fields in this order; the 32-bit fields stay 32 bits, pointers have their full width.
struct G729DecDesc {
  uint32_t version;                         // kG729DecVersion
  uint32_t flags;                           // G729DecDescFlag bits
  void* memory;                             // caller block of G729Dec_QuerySize bytes, or null
  void (*readerLock)(void* userValue);
  void (*readerUnlock)(void* userValue);
  int32_t (*readerFetch)(void* userData);
  void* readerUserValue;
  void* readerUserData;
  uint32_t inputMode;                       // 0 direct, non-zero: a 512-byte ring
  int16_t* output;                          // 80 samples a frame
  uint32_t postFilter;                      // non-zero: the Annex A post-filter is applied
};

struct G729DecOutput {
  uint32_t version;   // kG729DecVersion
  uint32_t unused;
  int16_t* output;    // 80 samples
  uint32_t typeByte;  // 1: each slot starts with a G729FrameType byte; 0: 10-byte speech frames
};

struct G729Dec;

// Bytes of caller memory that G729Dec_Open needs.
ENGINE_API uint32_t G729Dec_QuerySize(const G729DecDesc* desc);
// 0, or -1 (version refused, no memory, bit reader refused) leaving *slot as it was.
ENGINE_API int32_t G729Dec_Open(G729Dec** slot, const G729DecDesc* desc);
// 0, or -1 for a refused version or a null record.
ENGINE_API int32_t G729Dec_SetOutput(G729Dec* decoder, const G729DecOutput* output);
// Attaches one frame slot (null or empty: a slot without bytes); always 0.
ENGINE_API int32_t G729Dec_SetInput(G729Dec* decoder, const uint8_t* data, uint32_t length);
// Decodes one frame into the output (80 samples) and stores the bytes the slot's frame occupies
// (type byte and payload) in *consumed (may be null). 0; -1 only for a null decoder.
ENGINE_API int32_t G729Dec_DecodeFrame(G729Dec* decoder, uint32_t* consumed);
// 0, or -1 for an empty slot.
ENGINE_API int32_t G729Dec_Close(G729Dec** slot);

// ---- Routines shared by the decoder and the encoder (16-bit fixed point) ----

// The bit reader or writer descriptor of a G.729 codec (the codec descriptors share their first
// nine fields: version, flags, memory, lock, unlock, wait, lock data, wait data, ring mode):
// version 0x3000004, 500 retries, kind 3 without a ring or kind 4 with a 512-byte ring, the lock
// callbacks and data under flag bit 0, the wait callback and data under flag bit 1, and the
// codec's caller memory plus offset (null without caller memory). Returns out.
ENGINE_API BitStreamDesc* G729_MakeStreamDesc(BitStreamDesc* out, const G729DecDesc* codec, uint32_t offset);

// Places one part in caller memory: with caller memory *out = base + *offset and *offset grows by
// size(sizeArg); without, *out = null. 0.
struct G729Placement {
  uint8_t* base;
  uint32_t callerMemory;
  void** out;
  uint32_t* offset;
  uint32_t (*size)(const void* sizeArg);
  const void* sizeArg;
};
ENGINE_API int32_t G729_PlaceInMemory(const G729Placement* placement);

// Predicted fixed-codebook gain of a 40-sample code vector from the four past quantised
// energies (Q10 dB, newest first): gain (mantissa) and exponent, gain * 2^-exponent. 0.
ENGINE_API int32_t G729_PredictGain(const int16_t pastEnergies[4], const int16_t code[40], int16_t* gain,
                                    int16_t* exponent);
// Lost-frame update of the past energies: their mean minus 4 dB, not below -14 dB. 0.
ENGINE_API int32_t G729_ConcealGainMemory(int16_t pastEnergies[4]);
// SID energy quantiser: count 0 uses energies[0] alone (the saved frame), 1 or 2 average. 0.
ENGINE_API int32_t G729_QuantizeSidGain(const int16_t* energies, const int16_t* exponents, int32_t count,
                                        int16_t* quantized, int16_t* index);
// Comfort-noise gain of a 5-bit SID energy index (indices outside 0..31 are clamped); the gain
// is gain * 2^-exponent. 0.
ENGINE_API int32_t G729_SidGainDecode(int32_t index, int16_t* gain, int16_t* exponent);
// Gain quantiser correlations: fills coefficients and exponents 2 to 4 (z.z, -x.z, y.z). 0.
ENGINE_API int32_t G729_CorrelateGainTerms(const int16_t x[40], const int16_t y[40], const int16_t z[40],
                                           int16_t coefficients[5], int16_t exponents[5]);

// Order-10 LP residual of 40 samples; x has its 10 past samples before it.
ENGINE_API void G729_Residual(const int16_t a[11], const int16_t* x, int16_t* y);
// Order-10 synthesis filter over length samples (at most 80); memory holds the 10 past outputs,
// replaced by the last 10 outputs when update is 1.
ENGINE_API void G729_Synthesize(const int16_t a[11], const int16_t* x, int16_t* y, int32_t length, int16_t memory[10],
                                int32_t update);
// 40 samples of the past excitation at lag + fraction/3 (fraction -1, 0, 1), written at exc.
ENGINE_API void G729_InterpolatePitch(int16_t* exc, int32_t lag, int32_t fraction);
// Taming: the excitation-error accumulators after a subframe of this pitch gain and lag.
ENGINE_API void G729_UpdateTamingError(int16_t gainPitch, int32_t lag, int32_t errors[4]);
// Comfort-noise excitation of one frame (80 samples at exc, past excitation before it) for the
// gain, advancing *seed; a non-zero encoder flag also updates the taming accumulators.
ENGINE_API void G729_RandomExcitation(int16_t gain, int16_t* exc, int16_t* seed, int32_t encoder,
                                      int32_t errors[4]);
// LSPs (Q15) to LP coefficients (Q12, the first 4096).
ENGINE_API void G729_LspToLpc(const int16_t lsp[10], int16_t a[11]);
// ap[i] = a[i] * gamma^i, rounded.
ENGINE_API void G729_WeightLpc(const int16_t a[11], int16_t gamma, int16_t ap[11]);
// LP coefficients of both subframes: the mean of the previous and new LSPs, then the new ones;
// the new LSPs then replace the previous.
ENGINE_API void G729_InterpolateQuantLpc(int16_t lspPrevious[10], const int16_t lspNew[10], int16_t a[22]);
// The noise LSF quantiser's MA predictors: mode 0 the first speech predictor, mode 1 0.6 of the
// first plus 0.4 of the second; the sums 1 - sum and their inverses.
ENGINE_API void G729_InitNoisePredictor(int16_t fg[2][4][10], int16_t fgSum[2][10], int16_t fgSumInv[2][10]);
// Sets the four past LSF residual vectors to the reset values.
ENGINE_API void G729_ResetLspPredictor(int16_t freqPrev[4][10]);
// MA prediction term of LSF coefficient i: the four past vectors weighted by the mode's row.
ENGINE_API int32_t G729_PredictLspTerm(const int16_t freqPrev[4][10], int32_t mode, int32_t i);

// ---- Encoder ----

// Flag bits of G729EncDesc.flags and G729EncInput.flags.
enum G729EncFlag : uint32_t {
  G729_ENC_LOCK = 1u << 0,       // G729EncDesc: writerLock, writerUnlock and writerLockUserData are given
  G729_ENC_WAIT = 1u << 1,       // G729EncDesc: writerWait and writerWaitUserData are given
  G729_ENC_INPUT_PCM = 1u << 2,  // G729EncInput: pcm is given
  G729_ENC_DTX = 1u << 3,        // take the DTX switch from the record
};

// Fields in this order; the 32-bit fields stay 32 bits, pointers have their full width.
struct G729EncDesc {
  uint32_t version;  // kG729EncVersion
  uint32_t flags;    // G729EncFlag bits
  void* memory;      // caller block (state, bit writer, noise state), or null
  void (*writerLock)(void* userValue);
  void (*writerUnlock)(void* userValue);
  int32_t (*writerWait)(void* userData);
  void* writerLockUserData;
  void* writerWaitUserData;
  uint32_t ringMode;  // non-zero: the output goes to a 512-byte ring
  uint32_t dtx;       // 1: discontinuous transmission (taken under G729_ENC_DTX)
};

struct G729EncInput {
  uint32_t version;    // kG729EncVersion
  uint32_t flags;      // G729_ENC_INPUT_PCM, G729_ENC_DTX
  const int16_t* pcm;  // 80 samples
  uint32_t dtx;
};

struct G729Encoder;
struct G729NoiseState;

// 0, or -1 (version refused, no memory, bit writer refused; *slot is then null).
ENGINE_API int32_t G729Enc_Open(G729Encoder** slot, const G729EncDesc* desc);
// 0, or -1 for a refused version or a missing PCM pointer under G729_ENC_INPUT_PCM.
ENGINE_API int32_t G729Enc_SetInput(G729Encoder* encoder, const G729EncInput* input);
// The linear buffer of the next frames (BitWriter_SetBuffer); 0.
ENGINE_API int32_t G729Enc_SetOutput(G729Encoder* encoder, uint8_t* buffer, uint32_t size);
// Encodes the 80 input samples and appends the frame (11, 3 or 1 bytes, starting with its
// G729FrameType byte); the second argument is ignored. 0.
ENGINE_API int32_t G729Enc_EncodeFrame(G729Encoder* encoder, void* unused);
// Bytes written since the last G729Enc_SetOutput.
ENGINE_API uint32_t G729Enc_GetOutputSize(G729Encoder* encoder);
// 0, or -1 for an empty slot.
ENGINE_API int32_t G729Enc_Close(G729Encoder** slot);
// The Annex B noise state: 456 bytes, in the given memory or allocated.
ENGINE_API uint32_t G729Enc_NoiseStateSize(void);
ENGINE_API int32_t G729Enc_OpenNoiseState(G729NoiseState** state, void* memory);
ENGINE_API int32_t G729Enc_CloseNoiseState(G729NoiseState** state);

// The constant tables: LSP to LSF slope, cosine, inverse square root, logarithm, cosine slope,
// the two LSP codebook stages, the MA predictor sums and inverses (speech, noise), the SID
// codebook pointers (two stages), the SID gains, the taming zones, the two gain codebooks, the
// power of two and the MA predictors.
ENGINE_API const int16_t* G729Tab_LspLsfSlope(void);
ENGINE_API const int16_t* G729Tab_Cosine(void);
ENGINE_API const int16_t* G729Tab_InvSqrt(void);
ENGINE_API const int16_t* G729Tab_Log2(void);
ENGINE_API const int16_t* G729Tab_CosineSlope(void);
ENGINE_API const int16_t* G729Tab_LspStage1(void);
ENGINE_API const int16_t* G729Tab_LspStage2(void);
ENGINE_API const int16_t* G729Tab_PredictorSum(void);
ENGINE_API const int16_t* G729Tab_PredictorSumInv(void);
ENGINE_API const int16_t* G729Tab_NoisePredictorSum(void);
ENGINE_API const int16_t* G729Tab_NoisePredictorSumInv(void);
ENGINE_API const int16_t* G729Tab_SidStage1(void);
ENGINE_API const int16_t* G729Tab_SidStage2(void);
ENGINE_API const int16_t* G729Tab_SidGain(void);
ENGINE_API const int16_t* G729Tab_TamingZone(void);
ENGINE_API const int16_t* G729Tab_GainStage1(void);
ENGINE_API const int16_t* G729Tab_GainStage2(void);
ENGINE_API const int16_t* G729Tab_Power2(void);
ENGINE_API const int16_t* G729Tab_Predictor(void);
