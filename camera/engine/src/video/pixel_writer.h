// Output writers of the video decoders: YUV planes into the caller's area in one VideoPixelFormat.
#pragma once
#include <cstdint>

#include "video/video_decoder.h"

namespace vorn::engine {

// A decoded picture: a luma plane and two chroma planes subsampled by 2^hShift across and 2^vShift
// down (shift 0 or 1); cb and cr null for a grey picture (chroma 128).
struct YuvPicture {
  const uint8_t* y;
  uint32_t yStride;
  const uint8_t* cb;
  const uint8_t* cr;
  uint32_t cStride;
  uint32_t width;
  uint32_t height;
  uint32_t hShift;
  uint32_t vShift;
  bool studioRange = false;  // Y 16..235, Cb/Cr 16..240 (MPEG-4) instead of full range (JPEG)
};

// Writes the picture in output.format, clipped to the output stride and rows. Formats 0, 3 and
// above 8, and a null plane the format needs, write nothing.
void videoWriteOutput(const VideoOutput& output, const YuvPicture& picture);

// Full-range YCbCr to RGB: the packed form (13-bit factors, used for groups of four pixels) and
// the scalar form (16-bit factors, used for the remainder of a line).
struct Rgb {
  uint8_t r, g, b;
};
Rgb yccToRgb13(int y, int cb, int cr);
Rgb yccToRgb16(int y, int cb, int cr);
// Studio-range YCbCr to RGB with the 13-bit factors 9535, 13074, 6660, 3203, 16531.
Rgb yccStudioToRgb(int y, int cb, int cr);

}  // namespace vorn::engine
