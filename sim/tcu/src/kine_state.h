// Readouts and start-up calibration of the simulated head that the kinematic-model tool uses.
#pragma once

#include <cstdint>
#include <optional>

#include "simtcu/instrument.h"

namespace vorn::simtcu {

// Display readouts from the head's pointing: 1, 2 the encoder angles (arc-seconds), 3, 4 the
// target's raw azimuth and elevation (arc-seconds), 5 its distance (micrometres). Nothing for
// other numbers.
std::optional<double> pointingReadout(const Pointing& p, uint32_t id);

// True for a "calibrate" line the head serves itself ("calibrate STARTUP", any case).
bool isStartupCalibration(const std::string& arg);

}  // namespace vorn::simtcu
