// The ITU-T G.722.1 decoder (7 kHz, 24 and 32 kbit/s, 16-bit fixed point) and its inner steps.
//
// Frames: 20 ms, 320 samples at 16 kHz out of 60 (24000 bit/s) or 80 (32000 bit/s) bytes. The
// cameras send the payload as 16-bit little-endian words whose bits are read most significant
// first; the decoder swaps each byte pair into a private copy (the caller's bytes are never
// written) and reads that copy.
//
// Per frame: G7221Dec_SetInput (data, output, rate, erasure flag, each when its flag bit is set),
// then G7221Dec_DecodeFrame. Every decoded frame consumes exactly 60 or 80 bytes and writes 320
// samples whose two low bits are clear. An erased frame repeats the last good frame's spectrum
// once; a second erased frame in a row is silent.
//
// Memory: with a caller block (of G7221Dec_QuerySize bytes) the decoder zero-fills it, places its
// state and bit reader in it and never frees it; otherwise it allocates one block, freed at Close.
// A decoder has no lock: one thread at a time uses one decoder. In ring mode a producer feeds the
// decoder's bit reader from another thread, under the descriptor's lock callbacks; fed bytes are
// read as they come (most significant bit first, no word swap), and a frame decodes once the
// four bytes after it are fed too (the reader's look-ahead).
//
// The synthesis scales by about 1.79 against a floating-point decoder that uses the plain
// type-IV DCT and sine window (its window's peak 18095/32768, its transform's gain 0.81 and the
// 4 of its rounding).
#pragma once
#include <cstdint>

#include "vorn/engine/result.h"

// G7221DecDesc and G7221DecInput: major 3, revision 0, any minor.
inline constexpr VersionRule kVersionG7221Decoder{3, 0, 0, 255};

enum G7221InputMode : uint32_t {
  G7221_INPUT_DIRECT = 0,  // frames given by G7221Dec_SetInput (bit reader kind 3)
  G7221_INPUT_RING = 1,    // frames fed into the bit reader's ring (kind 4)
};

// Fields in this order; the 32-bit fields stay 32 bits, pointers have their full width.
struct G7221DecDesc {
  uint32_t version;
  uint32_t unused1;
  void* memory;                             // caller block, or null
  void (*readerLock)(void* userValue);      // bit reader lock callback, or null
  void (*readerUnlock)(void* userValue);    // or null
  void* readerUserValue;                    // argument of lock and unlock
  int32_t (*readerFetch)(void* userData);   // bit reader wait callback, or null
  void* readerUserData;                     // argument of the wait callback
  uint32_t inputMode;                       // G7221InputMode
  uint32_t ringSize;                        // ring mode: a power of two
  uint32_t unused2;
  int16_t* output;                          // 320 samples a frame
  uint32_t bitRate;                         // 24000 or 32000
};

// Flag bits of G7221DecInput.flags: which of its parts the call sets.
enum G7221InputFlag : uint32_t {
  G7221_SET_DATA = 1u << 2,
  G7221_SET_OUTPUT = 1u << 3,
  G7221_SET_RATE = 1u << 4,
  G7221_SET_ERASED = 1u << 5,
};

struct G7221DecInput {
  uint32_t version;
  uint32_t flags;         // G7221InputFlag bits
  const uint8_t* data;    // one frame, an even number of bytes
  uint32_t length;
  int16_t* output;        // non-null, 4-byte aligned
  uint32_t bitRate;       // 24000 or 32000
  uint32_t frameErased;   // non-zero: the frame is lost (stays in force until cleared)
};

// What a decode call reports.
struct G7221DecResult {
  uint32_t samples;   // 320
  uint32_t consumed;  // bytes of input consumed by the frame
};

struct G7221Dec;

// Bytes of caller memory that G7221Dec_Open needs for this descriptor.
ENGINE_API uint32_t G7221Dec_QuerySize(const G7221DecDesc* desc);
// 0, or -1 (version, rate or input mode refused, no memory, bit reader refused) leaving *slot as
// it was. A bit reader that cannot be opened also writes "Initialize GB Engine object fail!!"
// to standard error.
ENGINE_API int32_t G7221Dec_Open(G7221Dec** slot, const G7221DecDesc* desc);
// 0, or -1 changing nothing for a refused version, data in ring mode, a null or odd-length frame,
// a null or misaligned output pointer, or a rate other than 24000 and 32000.
ENGINE_API int32_t G7221Dec_SetInput(G7221Dec* decoder, const G7221DecInput* input);
// Decodes one frame into the output. 0; 5 when the input ran short inside the frame (the output
// is still written from what was decoded); -1 when no input can be loaded (nothing written).
// result may be null.
ENGINE_API int32_t G7221Dec_DecodeFrame(G7221Dec* decoder, G7221DecResult* result);
// Stops and closes the bit reader, frees own memory, clears the slot; -1 for an empty slot.
ENGINE_API int32_t G7221Dec_Close(G7221Dec** slot);

// ---- Inner steps (14 regions of 20 coefficients, 8 categories, 16 categorisations) ----

// Categories and balances of a frame: categorisation 0 and the 15 regions whose categories
// rise, one step each, for categorisations 1 to 15. More than 320 available bits count as
// 320 + 5/8 of the excess.
ENGINE_API void G7221_Categorize(int32_t availableBits, const int16_t powerIndex[14], int16_t categories[14],
                                 int16_t balances[15]);
// The largest offset (-32..31, found by halving steps) whose raw categories expect at least
// availableBits - 32 bits.
ENGINE_API int16_t G7221_FindOffset(const int16_t powerIndex[14], int32_t availableBits);
// Category of each region for an offset: (offset - power) / 2 within 0..7.
ENGINE_API void G7221_RawCategories(int16_t categories[14], const int16_t powerIndex[14], int16_t offset);
// Turns the raw categories into categorisation 0 and records the 15 balance steps.
ENGINE_API void G7221_BalanceCategories(int16_t categories[14], int16_t balances[15], const int16_t powerIndex[14],
                                        int32_t availableBits, int16_t offset);
// The fixed-point type-IV DCT of 320 points. coefficients is used as work space; samples must
// not overlap it. No allocation.
ENGINE_API void G7221_InverseDct(int16_t coefficients[320], int16_t samples[320]);
