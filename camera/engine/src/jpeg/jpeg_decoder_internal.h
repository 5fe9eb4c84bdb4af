// Views into the JPEG decoder for the engine's own tests: its component planes and its blocks.
#pragma once
#include <cstdint>

#include "vorn/engine/jpeg_decoder.h"

namespace vorn::engine {

// Called with every block that decodes, before dequantisation: component index in the frame,
// block column and row in that component, the 64 quantised coefficients in natural order.
// Blocks outside the component (the padding of interleaved MCUs) are not reported.
using JpegBlockObserver = void (*)(void* user, uint32_t component, uint32_t blockX, uint32_t blockY,
                                   const int16_t* coefficients);
void jpegSetBlockObserver(JpegDecoder* decoder, JpegBlockObserver observer, void* user);

struct JpegPlaneView {
  const uint8_t* data;  // stride = width
  uint32_t width;
  uint32_t height;
};
// The planes of the frame last parsed; returns the component count.
uint32_t jpegPlanes(const JpegDecoder* decoder, JpegPlaneView planes[3]);

}  // namespace vorn::engine
