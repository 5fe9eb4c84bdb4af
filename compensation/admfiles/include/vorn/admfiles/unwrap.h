// Unwrapping of the fine distance meter's phase with the help of the interferometer distance.
#pragma once

namespace vorn::admfiles {

// The unwrapped phase (rad) at interferometer distance d1 (m), where the meter reads p1 in
// [0, 2π), from the reference phase p0 at distance d0. The nominal cycle is 0.5 m: the cycles
// the displacement spans (truncated toward zero) are added to p0 to predict the phase at d1;
// the result is p1 plus the whole cycles that bring it within half a cycle of the prediction
// (the correction truncates toward zero as well).
double AdmUnwrapPhase(double d0, double p0, double d1, double p1);

}  // namespace vorn::admfiles
