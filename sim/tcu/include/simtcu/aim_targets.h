// Aim targets of the simulated head, for the routine aim compensation.
//
// - Nests (with InstrumentOptions::mirrorNests): besides the home nest (nest 0), two mirror
//   nests facing the base origin at kMirrorNests (the controller's ZM and BM nests). Their raw front and back observations with
//   the true parameters, on the upstream quadcell, are published as 163..165 / 169..171 (ZM),
//   166..168 / 172..174 (BM) and, for the home nest, 88..90 / 122..124 (angles in arc-seconds,
//   distances in micrometres). A "target" command makes nests the beam is moved onto of its
//   kind, so the mirror nests are found as mirrors with the target type MIRROR.
// - Aperture targets: a mirror (AMM) or retroreflector (AMR) mounted on the laser aperture
//   (Instrument::mountAperture). While one is mounted the beam is always returned (status 0x02
//   and 0x10), records measure the head's own angles with status 0, and the quadcells read the
//   axis-mounted target (Qaim32's mode 1) at the head's angles.
// - The simulated operator (Instrument::setOperator, simtcu-server --operator): whenever the
//   motors are off and the shutter closed, and then the motors go on or the shutter opens, the
//   operator takes the aperture target off, or, when none is mounted, mounts the one of the
//   last "target" command (MIRROR: the AMM, else the AMR).
// - A mirror's signals are 1.25 times a retroreflector's (u and v are unchanged).
// - A beam on no target reads 0 on every quadcell signal; its records have status 1.
#pragma once

#include <array>

#include "simtcu/instrument.h"

namespace vorn::simtcu {

struct NestSite {
  double distance, azimuth, elevation;  // metres, radians (elevation from the zenith)
  int kind;                             // 0 retroreflector, 2 mirror
};

constexpr NestSite kMirrorNests[2] = {{0.1095, 3.141592653589793, 1.5707963267948966, 2},
                                      {0.1144, 3.141592653589793, 2.3552248628301258, 2}};

// Controller parameters of the nest positions: {front azimuth, elevation, distance, back
// azimuth, elevation, distance} of ZM, BM and home.
constexpr uint32_t kNestParams[3][6] = {
    {163, 164, 165, 169, 170, 171}, {166, 167, 168, 172, 173, 174}, {88, 89, 90, 122, 123, 124}};

// Aim parameters the routine aim compensation frees (the last four, of the axis-mounted target,
// are fitted but not kept), and errors of about 1e-5 on all of them drawn from the seed (a head
// of known aim errors: true = nominal + errors).
extern const std::array<int, 20> kRoutineAimFree;
constexpr int kRoutineAimKept = 16;
std::array<double, kAimCount> routineAimErrors(unsigned seed);

}  // namespace vorn::simtcu
