// The G.722.1 decoder's state and its frame routine, for the decoder and the engine's tests.
#pragma once
#include <cstdint>

#include "vorn/engine/bit_reader.h"
#include "vorn/engine/g7221_decoder.h"

struct G7221Dec {
  BitReader* reader;
  void* ownBlock;               // null when the block is the caller's
  bool direct;                  // direct input (kind 3), else ring (kind 4)
  int32_t bitsPerFrame;         // 480 or 640
  int32_t wordsPerFrame;        // 30 or 40
  int32_t availableBits;        // left in the current frame
  int16_t seed[4];              // noise-fill generator
  int16_t coefficients[320];    // current frame's MLT coefficients
  int16_t saved[280];           // last good frame's coefficients (cleared by an erased frame)
  int16_t savedShift;
  int16_t history[2][160];      // overlap history; history[historyHalf] is the older half
  int32_t historyHalf;
  int16_t* output;
  bool erased;
  uint32_t inputLength;         // bytes in input
  uint8_t input[4000];          // private, byte-swapped copy of the attached frames
};

namespace vorn::engine {

// Bytes of the private input copy: one call may attach at most this many bytes (50 frames at
// 32000 bit/s).
inline constexpr uint32_t kG7221MaxInput = sizeof(G7221Dec::input);

// Decodes one frame of bitsPerFrame bits (a multiple of 16) from the bit reader into the output
// pointer: steps 1 to 7 of G7221Dec_DecodeFrame. The exported call passes the rate's 480 or 640;
// the tests also pass 320 (16000 bit/s frames).
int32_t g7221DecodeFrame(G7221Dec& dec, int32_t bitsPerFrame, G7221DecResult* result);

// Decoding trees ([node][bit]: > 0 the next node, <= 0 a leaf holding -value) with a table of
// the walk's first eight steps for each value of the next eight bits.
struct G7221TreeStep {
  int16_t value;  // the leaf, or the node reached after eight bits
  uint8_t used;   // bits walked; 0: walk bit by bit
  bool leaf;
};
struct G7221Tree {
  const int16_t (*tree)[2];
  int nodes;
  G7221TreeStep step[256];
};
struct G7221Trees {
  G7221Tree category[7];  // the vector codes of categories 0..6
  G7221Tree power[14];    // the differential region power codes, regions 1..13 at [1..13]
};
const G7221Trees& g7221Trees();

// One code read from the top of `word` (at least 25 valid bits) with `available` bits left in
// the frame. With `budgeted`, running out of bits before the leaf gives ranOut (nothing used); a
// walk longer than 24 bits or off the tree gives failed.
struct G7221TreeWalk {
  int32_t leaf;
  int32_t used;
  bool ranOut;
  bool failed;
};
// Bit by bit from the root.
G7221TreeWalk g7221WalkTreePlain(const int16_t (*tree)[2], int nodes, uint32_t word, int32_t available, bool budgeted);
// The same through the tree's table of first steps.
G7221TreeWalk g7221WalkTree(const G7221Tree& tree, uint32_t word, int32_t available, bool budgeted);

// The synthesis steps after the inverse DCT, each with its plain form of the saturating
// operators beside (same results, same overflow flag). Scale: u(n) plus the bias, shifted right
// by `shift` (left when negative). Overlap: the 320 output samples (low two bits cleared) from u
// and the previous frame's u(0..159).
void g7221Scale(int16_t u[320], int16_t shift);
void g7221ScalePlain(int16_t u[320], int16_t shift);
void g7221Overlap(const int16_t u[320], const int16_t old[160], int16_t output[320]);
void g7221OverlapPlain(const int16_t u[320], const int16_t old[160], int16_t output[320]);

// The decoder's bit reader, for a producer that feeds its ring.
inline BitReader* g7221Reader(G7221Dec* dec) { return dec ? dec->reader : nullptr; }

}  // namespace vorn::engine

// Sets a freshly opened state: everything zero except the reader and the two flags, bits and
// words per frame from the rate, the noise seeds 1, the output pointer.
extern "C" void G7221Dec_InitState(G7221Dec* dec, uint32_t bitRate, int16_t* output);
