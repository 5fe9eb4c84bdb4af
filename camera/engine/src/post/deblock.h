// The deblocking post-filter of ISO/IEC 14496-2 Annex F on one 8-bit plane.
#pragma once
#include <cstdint>

namespace vorn::engine {

// Smooths the 8x8 block edges of a plane (stride = width) in place with strength qp: first the
// horizontal edges between block rows (planes at least 16 lines high), then the vertical edges
// between block columns (planes at least 16 columns wide). Per edge position the ten samples
// across it choose the default mode or, when at least six of their nine steps are at most 2,
// the DC-offset mode. qp 0 changes nothing.
void Deblock_Plane(uint8_t* plane, uint32_t width, uint32_t height, int32_t qp);

}  // namespace vorn::engine
