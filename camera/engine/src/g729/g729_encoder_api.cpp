// The G.729 encoder's interface: open, input, output, one frame per call, close; the noise state;
// the table accessors.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/records.h"
#include "g729/g729_encoder_internal.h"
#include "tables/g729_tables.h"

namespace {

using vorn::engine::alignUp8;
using vorn::engine::EngineBlock;
using vorn::engine::takeEngineBlock;
namespace g = vorn::engine::g729;
namespace t = vorn::engine::tables::g729;

// The codec descriptor fields the stream descriptor takes, in the decoder's record.
G729DecDesc streamFields(const G729EncDesc& desc, void* memory) {
  // Zero-initialising the record means a field not assigned below reads as zero or null.
  G729DecDesc d{};
  d.version = desc.version;
  // Only the lock and fetch bits pass through; every other encoder flag is dropped here.
  d.flags = desc.flags & (G729_DESC_LOCK | G729_DESC_FETCH);
  d.memory = memory;
  // The record is the decoder's, so the writer's callbacks travel in the fields named for a
  // reader.
  d.readerLock = desc.writerLock;
  d.readerUnlock = desc.writerUnlock;
  d.readerFetch = desc.writerWait;
  d.readerUserValue = desc.writerLockUserData;
  d.readerUserData = desc.writerWaitUserData;
  d.inputMode = desc.ringMode;
  return d;
}

// Builds the descriptor as G729Enc_Open does, but with no memory and a zero offset, just to query
// the size. Rounding up to 8 keeps whatever is placed after the writer aligned.
uint32_t writerSize(const G729EncDesc& desc) {
  const G729DecDesc fields = streamFields(desc, nullptr);
  BitWriterDesc w{};
  G729_MakeStreamDesc(&w, &fields, 0);
  return static_cast<uint32_t>(alignUp8(BitWriter_QuerySize(&w)));
}

// Adapter with the signature the placement record expects; the size is constant, so the argument
// is ignored.
uint32_t noiseSize(const void*) { return G729Enc_NoiseStateSize(); }

// The bytes of each frame type.
void pack(G729Encoder& enc) {
  BitWriter* w = enc.writer;
  // The type goes first in a byte of its own, and for any type other than 1 or 2 it is the whole
  // output.
  BitWriter_PutBits(w, 8, static_cast<uint32_t>(enc.frameType));
  if (enc.frameType == 1) {
    // The widths add up to 80 bits, so a speech frame takes 88 bits, or 11 bytes, with its type.
    // The mask matters because a negative int16_t sign-extends when cast: -1 in a 4-bit field is
    // written as 15.
    static constexpr uint32_t kBits[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
    for (int i = 0; i < 11; ++i)
      BitWriter_PutBits(w, kBits[i], static_cast<uint32_t>(enc.prm[i]) & ((1u << kBits[i]) - 1));
  } else if (enc.frameType == 2) {
    static constexpr uint32_t kBits[4] = {1, 5, 4, 5};
    for (int i = 0; i < 4; ++i)
      BitWriter_PutBits(w, kBits[i], static_cast<uint32_t>(enc.prm[i]) & ((1u << kBits[i]) - 1));
    // The four SID fields make 15 bits; this zero bit fills the second byte, giving 3 bytes with
    // the type.
    BitWriter_PutBits(w, 1, 0);
  }
}

}  // namespace

namespace vorn::engine::g729 {

uint32_t encoderMemorySize(const G729EncDesc* desc) {
  // The 7 extra bytes leave room to move an unaligned start up to a multiple of 8. The terms
  // follow the layout G729Enc_Open uses, so the two must change together.
  return static_cast<uint32_t>(7 + alignUp8(sizeof(G729Encoder)) + writerSize(*desc) + G729Enc_NoiseStateSize());
}

}  // namespace vorn::engine::g729

extern "C" {

ENGINE_API uint32_t G729Enc_NoiseStateSize(void) { return g::kNoiseStateSize; }

ENGINE_API int32_t G729Enc_OpenNoiseState(G729NoiseState** state, void* memory) {
  if (!state) return -1;
  void* block = memory ? memory : std::calloc(1, G729Enc_NoiseStateSize());
  if (!block) {
    *state = nullptr;
    return -1;
  }
  // Caller memory may hold anything, so all 456 bytes are cleared; the caller must supply at least
  // that many.
  std::memset(block, 0, G729Enc_NoiseStateSize());
  auto* ns = new (block) G729NoiseState{};
  // Remembered so that closing frees only a block allocated here.
  ns->callerMemory = memory != nullptr;
  int16_t fgSumInv[2][10];  // not used by the encoder
  G729_InitNoisePredictor(ns->noiseFg, ns->noiseFgSum, fgSumInv);
  std::memcpy(ns->lspSid, t::lspSid, sizeof(ns->lspSid));
  ns->sidGain = t::tab_Sidgain[0];
  ns->previousEnergy = -1;
  // Starting at the largest 16-bit value lets any lower energy replace it as the minimum.
  ns->minEnergy = vorn::engine::fixed::MAX_16;
  ns->extFlag = 1;
  for (auto& sh : ns->shAcf) sh = 40;
  for (auto& sh : ns->shSumAcf) sh = 40;
  *state = ns;
  return 0;
}

ENGINE_API int32_t G729Enc_CloseNoiseState(G729NoiseState** state) {
  if (!state || !*state) return -1;
  if (!(*state)->callerMemory) std::free(*state);
  *state = nullptr;
  return 0;
}

// A bad argument or version returns -1 and leaves *slot untouched; later failures set it to null.
// *slot receives the encoder only once the writer and noise state are both open.
ENGINE_API int32_t G729Enc_Open(G729Encoder** slot, const G729EncDesc* desc) {
  if (!slot || !desc || desc->version != kG729EncVersion) return -1;
  // With caller memory one block holds the encoder, writer and noise state; otherwise this block
  // covers only the encoder structure.
  const uint32_t size = desc->memory ? g::encoderMemorySize(desc)
                                     : static_cast<uint32_t>(7 + alignUp8(sizeof(G729Encoder)));
  const EngineBlock block = takeEngineBlock(desc->memory, size);
  if (!block.base) {
    *slot = nullptr;
    return -1;
  }
  auto* enc = reinterpret_cast<G729Encoder*>(block.base);
  const bool callerMemory = desc->memory != nullptr;
  enc->callerMemory = callerMemory;
  enc->ownBlock = block.own;

  const uint32_t stateBytes = static_cast<uint32_t>(alignUp8(sizeof(G729Encoder)));
  const G729DecDesc fields = streamFields(*desc, callerMemory ? block.base : nullptr);
  BitWriterDesc w{};
  G729_MakeStreamDesc(&w, &fields, stateBytes);
  BitWriter* writer = nullptr;
  if (BitWriter_Open(&writer, &w) != 0) {
    std::free(block.own);
    *slot = nullptr;
    return -1;
  }
  enc->writer = writer;
  enc->dtx = (desc->flags & G729_ENC_DTX) ? static_cast<int32_t>(desc->dtx) : 0;
  g::encoderReset(*enc);

  void* noiseMemory = nullptr;
  // The noise state follows the encoder structure and the writer, each rounded up to 8 bytes.
  uint32_t offset = stateBytes + writerSize(*desc);
  const G729Placement placement{block.base, callerMemory ? 1u : 0u, &noiseMemory, &offset, noiseSize, nullptr};
  G729_PlaceInMemory(&placement);
  if (G729Enc_OpenNoiseState(&enc->noise, noiseMemory) != 0) {
    // The writer pointer lives inside the block, so the writer must be closed before the block is
    // freed.
    BitWriter_Close(&enc->writer);
    std::free(block.own);
    *slot = nullptr;
    return -1;
  }
  *slot = enc;
  return 0;
}

// The flags choose which settings change, and the others keep their values. The PCM pointer is
// stored without copying the samples, so the buffer must stay valid until the frame is encoded. A
// null PCM pointer is rejected before anything changes.
ENGINE_API int32_t G729Enc_SetInput(G729Encoder* enc, const G729EncInput* input) {
  if (!enc || !input || input->version != kG729EncVersion) return -1;
  if (input->flags & G729_ENC_INPUT_PCM) {
    if (!input->pcm) return -1;
    enc->pcm = input->pcm;
  }
  if (input->flags & G729_ENC_DTX) enc->dtx = static_cast<int32_t>(input->dtx);
  return 0;
}

ENGINE_API int32_t G729Enc_SetOutput(G729Encoder* enc, uint8_t* buffer, uint32_t size) {
  if (!enc) return -1;
  BitWriter_SetBuffer(enc->writer, buffer, size);
  return 0;
}

// Set the input and output first: this encodes the 80 samples at the stored pointer, then packs
// the resulting frame type and parameters into the writer.
ENGINE_API int32_t G729Enc_EncodeFrame(G729Encoder* enc, void* /*unused*/) {
  if (!enc) return -1;
  g::encoderFrame(*enc, enc->pcm);
  pack(*enc);
  return 0;
}

ENGINE_API uint32_t G729Enc_GetOutputSize(G729Encoder* enc) { return enc ? BitWriter_GetCount(enc->writer) : 0; }

// The noise state and writer are reached through the encoder, so its own block is freed last.
// Clearing *slot makes a second close through the same slot return -1.
ENGINE_API int32_t G729Enc_Close(G729Encoder** slot) {
  if (!slot || !*slot) return -1;
  G729Encoder* enc = *slot;
  G729Enc_CloseNoiseState(&enc->noise);
  BitWriter_Close(&enc->writer);
  std::free(enc->ownBlock);
  *slot = nullptr;
  return 0;
}

// Table accessors.
ENGINE_API const int16_t* G729Tab_LspLsfSlope(void) { return t::slope; }
ENGINE_API const int16_t* G729Tab_Cosine(void) { return t::table; }
ENGINE_API const int16_t* G729Tab_InvSqrt(void) { return t::tabsqr; }
ENGINE_API const int16_t* G729Tab_Log2(void) { return t::tablog; }
ENGINE_API const int16_t* G729Tab_CosineSlope(void) { return t::slope_cos; }
// Tables of several dimensions are returned as a flat pointer to their first element, row after
// row, so a caller finds an entry at row * columns + column and must know the dimensions.
ENGINE_API const int16_t* G729Tab_LspStage1(void) { return &t::lspcb1[0][0]; }
ENGINE_API const int16_t* G729Tab_LspStage2(void) { return &t::lspcb2[0][0]; }
ENGINE_API const int16_t* G729Tab_PredictorSum(void) { return &t::fg_sum[0][0]; }
ENGINE_API const int16_t* G729Tab_PredictorSumInv(void) { return &t::fg_sum_inv[0][0]; }
ENGINE_API const int16_t* G729Tab_NoisePredictorSum(void) { return &t::noise_fg_sum[0][0]; }
ENGINE_API const int16_t* G729Tab_NoisePredictorSumInv(void) { return &t::noise_fg_sum_inv[0][0]; }
ENGINE_API const int16_t* G729Tab_SidStage1(void) { return t::PtrTab_1; }
ENGINE_API const int16_t* G729Tab_SidStage2(void) { return &t::PtrTab_2[0][0]; }
ENGINE_API const int16_t* G729Tab_SidGain(void) { return t::tab_Sidgain; }
ENGINE_API const int16_t* G729Tab_TamingZone(void) { return t::tab_zone; }
ENGINE_API const int16_t* G729Tab_GainStage1(void) { return &t::gbk1[0][0]; }
ENGINE_API const int16_t* G729Tab_GainStage2(void) { return &t::gbk2[0][0]; }
ENGINE_API const int16_t* G729Tab_Power2(void) { return t::tabpow; }
ENGINE_API const int16_t* G729Tab_Predictor(void) { return &t::fg[0][0][0]; }

}  // extern "C"
