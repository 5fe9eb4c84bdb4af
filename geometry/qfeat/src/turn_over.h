// Turning a feature's direction over in place: the step shared by featInvert and the
// rectification of features.
#pragma once

#include <cstdint>

namespace vorn::qfeat {

// Turns a surface piece (a patch at the start of data) over: X kept, Y and Z of its local frame
// reversed, its grid and spline mapped so that the surface stays where it was.
void turnOverPatch(void* data);
// Reverses the run of a curve piece (a frag at the start of data) by rebuilding it from its
// points taken last to first: 0, or 108 when the rebuild fails (the piece is then unchanged).
uint32_t reverseFrag(void* data);

}  // namespace vorn::qfeat
