// The G.729 decoder's interface: open, output and input, one frame slot per call, close.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/records.h"
#include "g729/g729_decoder_internal.h"

namespace {

using vorn::engine::alignUp8;
using vorn::engine::EngineBlock;
using vorn::engine::takeEngineBlock;
namespace g = vorn::engine::g729;


// The reader's descriptor; with caller memory the reader sits after the state.
BitReaderDesc readerDesc(const G729DecDesc& desc, bool callerMemory) {
  // A null memory pointer in the copy leaves the descriptor without a place for the reader; the
  // caller's descriptor stays unchanged.
  G729DecDesc placed = desc;
  if (!callerMemory) placed.memory = nullptr;
  BitReaderDesc r{};
  G729_MakeStreamDesc(&r, &placed, static_cast<uint32_t>(alignUp8(sizeof(G729Dec))));
  return r;
}

// Payload bytes of each frame type; types above 5 carry none and decode as type 0.
uint32_t payloadBytes(uint32_t type) {
  // The erased types with a payload keep its size, so the stream position stays right although the
  // content is not used.
  switch (type) {
    case G729_FRAME_SPEECH:
    case G729_FRAME_ERASED_SPEECH:
      return g::kSpeechBytes;
    case G729_FRAME_SID:
    case G729_FRAME_ERASED_SID:
      return g::kSidBytes;
    default:
      return 0;
  }
}

// A field of the slot (at most 16 bits); bits the slot does not hold read as zero.
int16_t field(BitReader* reader, uint32_t bits) {
  // The reader delivers the bits at the top of the word: an 8-bit 1 arrives as 0x01000000. bits
  // must be at least 1, as a shift by 32 is undefined.
  uint32_t v = 0;
  if (BitReader_Read(reader, bits, &v) != 0) return 0;
  return static_cast<int16_t>(v >> (32 - bits));
}

// The parity of the six most significant bits of P1 against P0: non-zero when they differ.
int16_t parityError(int16_t p1, int16_t p0) {
  // Starting at 1 makes the parity odd, as in the encoder. The two lowest bits of p1 are left out:
  // p1 = 4 brings the sum to 2, so p0 = 0 passes and p0 = 1 gives an error.
  int sum = 1;
  int v = p1 >> 1;
  for (int i = 0; i <= 5; ++i) {
    v >>= 1;
    sum += v & 1;
  }
  return static_cast<int16_t>((sum + p0) & 1);
}

}  // namespace

extern "C" {

ENGINE_API BitStreamDesc* G729_MakeStreamDesc(BitStreamDesc* out, const G729DecDesc* codec, uint32_t offset) {
  constexpr uint32_t kRetries = 500;
  constexpr uint32_t kRingSize = 512;
  *out = BitStreamDesc{};
  out->version = kBitStreamVersion;
  out->retries = kRetries;
  // Input mode 0 reads a linear buffer; other modes use the ring.
  const bool ring = codec->inputMode != 0;
  out->kind = ring ? BITSTREAM_RING : BITSTREAM_LINEAR;
  out->ringSize = ring ? kRingSize : 0;
  // Callbacks are copied only under their flag, so without it they stay null whatever the codec
  // descriptor holds.
  if (codec->flags & G729_DESC_LOCK) {
    out->lock = codec->readerLock;
    out->unlock = codec->readerUnlock;
    out->lockUserData = codec->readerUserValue;
  }
  if (codec->flags & G729_DESC_FETCH) {
    out->wait = codec->readerFetch;
    out->waitUserData = codec->readerUserData;
  }
  out->memory = codec->memory ? static_cast<uint8_t*>(codec->memory) + offset : nullptr;
  return out;
}

// With caller memory, takes the next piece at *offset and advances it by the piece's size, so the
// order of calls fixes the layout. Otherwise the result is null and the offset stays.
ENGINE_API int32_t G729_PlaceInMemory(const G729Placement* p) {
  if (p->callerMemory) {
    *p->out = p->base + *p->offset;
    *p->offset += p->size(p->sizeArg);
  } else {
    *p->out = nullptr;
  }
  return 0;
}

ENGINE_API uint32_t G729Dec_QuerySize(const G729DecDesc* desc) {
  if (!desc) return 0;
  const BitReaderDesc r = readerDesc(*desc, false);
  // The 7 extra bytes leave room to align any caller address to 8.
  return static_cast<uint32_t>(7 + alignUp8(sizeof(G729Dec)) + BitReader_QuerySize(&r));
}

ENGINE_API int32_t G729Dec_Open(G729Dec** slot, const G729DecDesc* desc) {
  if (!slot || !desc || desc->version != kG729DecVersion) return -1;
  const EngineBlock block = takeEngineBlock(desc->memory, G729Dec_QuerySize(desc));
  if (!block.base) return -1;
  auto* dec = reinterpret_cast<G729Dec*>(block.base);
  G729DecDesc placed = *desc;
  placed.memory = block.base;  // the aligned block: the reader goes after the state
  // A null block.own means the caller supplied the memory, and only then is the reader placed
  // behind the state.
  const BitReaderDesc r = readerDesc(placed, block.own == nullptr);
  BitReader* reader = nullptr;
  if (BitReader_Open(&reader, &r) != 0) {
    // free accepts null, so this also covers caller memory; *slot is left untouched on failure.
    std::free(block.own);
    return -1;
  }
  dec->reader = reader;
  dec->ownBlock = block.own;
  dec->output = desc->output;
  // Slots start with a type byte until G729Dec_SetOutput says otherwise.
  dec->typeByte = 1;
  dec->postFilter = desc->postFilter != 0;
  g::decoderReset(*dec);
  *slot = dec;
  return 0;
}

ENGINE_API int32_t G729Dec_SetOutput(G729Dec* dec, const G729DecOutput* out) {
  if (!dec || !out || out->version != kG729DecVersion) return -1;
  // A null output is allowed: frames are then decoded without being written.
  dec->output = out->output;
  dec->typeByte = out->typeByte;
  return 0;
}

ENGINE_API int32_t G729Dec_SetInput(G729Dec* dec, const uint8_t* data, uint32_t length) {
  // No bytes: an empty slot (never the previous caller's bytes, which may be gone).
  static const uint8_t kNothing[1] = {0};
  if (dec) BitReader_Attach(dec->reader, data && length ? data : kNothing, data ? length : 0);
  return 0;
}

ENGINE_API int32_t G729Dec_DecodeFrame(G729Dec* dec, uint32_t* consumed) {
  if (!dec) return -1;
  BitReader* reader = dec->reader;
  BitReader_Load(reader);
  // Without a type byte every slot is taken as speech.
  uint32_t type = G729_FRAME_SPEECH;
  if (dec->typeByte) type = static_cast<uint8_t>(field(reader, 8));
  const uint32_t payload = payloadBytes(type);

  int16_t prm[11] = {};
  if (payload == g::kSpeechBytes) {
    // The widths add up to 80 bits, the 10 payload bytes, in transmission order.
    static constexpr uint32_t kBits[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
    for (int i = 0; i < 11; ++i) prm[i] = field(reader, kBits[i]);
    // Replaces the received parity bit with the check result that decoderFrame expects.
    prm[3] = parityError(prm[2], prm[3]);
  } else if (payload == g::kSidBytes) {
    static constexpr uint32_t kBits[4] = {1, 5, 4, 5};
    for (int i = 0; i < 4; ++i) prm[i] = field(reader, kBits[i]);
    // Skips the sixteenth bit, which completes the two SID bytes.
    field(reader, 1);
  }
  const bool erased = type == G729_FRAME_ERASED || type == G729_FRAME_ERASED_SPEECH || type == G729_FRAME_ERASED_SID;
  // Stays 0 for erased slots; decoderFrame then picks the type from the previous frame.
  int frameType = 0;
  if (type == G729_FRAME_SPEECH) frameType = 1;
  if (type == G729_FRAME_SID) frameType = 2;
  g::decoderFrame(*dec, frameType, erased, prm);

  // Derived from the type alone, so a slot cut short still reports its full size.
  if (consumed) *consumed = (dec->typeByte ? 1u : 0u) + payload;
  BitReader_Discard(reader);
  return 0;
}

ENGINE_API int32_t G729Dec_Close(G729Dec** slot) {
  if (!slot || !*slot) return -1;
  G729Dec* dec = *slot;
  // Fetching stops before the reader closes, and the state's block goes last because it holds the
  // reader pointer.
  BitReader_StopFetching(dec->reader);
  BitReader_Close(&dec->reader);
  std::free(dec->ownBlock);
  *slot = nullptr;
  return 0;
}

}  // extern "C"
