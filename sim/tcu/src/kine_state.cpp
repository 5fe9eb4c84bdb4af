// Readouts and start-up calibration of the simulated head that the kinematic-model tool uses.
#include "kine_state.h"

#include <strings.h>

namespace vorn::simtcu {

namespace {
constexpr double kArcSecond = 4.84813681109536e-6;
}  // namespace

std::optional<double> pointingReadout(const Pointing& p, uint32_t id) {
  switch (id) {
    case 1:
    case 3:
      return p.azimuth / kArcSecond;
    case 2:
    case 4:
      return p.elevation / kArcSecond;
    case 5:
      return p.distance * 1e6;
    default:
      return std::nullopt;
  }
}

bool isStartupCalibration(const std::string& arg) { return ::strcasecmp(arg.c_str(), "STARTUP") == 0; }

}  // namespace vorn::simtcu
