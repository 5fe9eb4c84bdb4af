// Internal steps of the MPEG-4 decoder, for the decoder itself and the engine's tests.
#pragma once
#include <cstdint>

#include "vorn/engine/mpeg4_decoder.h"

namespace vorn::engine {

// Derived sizes, macroblock table links, cleared stores and time stamps; -1 above the maxima.
int32_t Mpeg4Dec_InitSequence(Mpeg4Decoder* decoder);
// Replicates the current picture's edges into the borders of its store.
void Mpeg4Dec_PadPicture(Mpeg4Decoder* decoder);
// The current store becomes the reference (and the output), the reference the next current.
void Mpeg4Dec_SwapPictures(Mpeg4Decoder* decoder);
// The picture last decoded (plane 0 luma, 1 Cb, 2 Cr) and its stride.
const uint8_t* mpeg4ReferencePlane(const Mpeg4Decoder* decoder, int plane, uint32_t* stride);

}  // namespace vorn::engine
