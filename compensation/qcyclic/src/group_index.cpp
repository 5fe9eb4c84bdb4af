// Group refractive index of air by Ciddor's equations.
#include <cmath>

#include "vorn/qcyclic/qcyclic.h"

namespace vorn::qcyclic {

double GroupIndex(double wavelength, double temperature, double pressure, double humidity) {
  constexpr double kMolarAir = 0.0289641;  // dry air with 450 ppm CO2 (kg/mol)
  constexpr double kMolarWater = 0.018015;
  constexpr double kGas = 8.31451;
  constexpr double kPascalPerMmHg = 133.322368421;
  // Densities of standard dry air (15 °C, 101325 Pa) and standard water vapour (20 °C, 1333 Pa).
  constexpr double kStandardAir = 1.225458202703362;
  constexpr double kStandardWater = 0.00985938109088215;

  const double t = temperature;
  const double T = t + 273.15;
  const double p = pressure * kPascalPerMmHg;
  const double psv = std::exp(1.2378847e-5 * T * T - 0.019121316 * T + 33.93711047 - 6343.1645 / T);
  const double f = 1.00062 + 3.14e-8 * p + 5.6e-7 * t * t;
  const double xw = humidity * f * psv / p;

  // Compressibility with the published constants.
  const double pt = p / T;
  const double Z = 1 -
                   pt * (1.58123e-6 - 2.9331e-8 * t + 1.1043e-10 * t * t + (5.707e-6 - 2.051e-8 * t) * xw +
                         (1.9898e-4 - 2.376e-6 * t) * xw * xw) +
                   pt * pt * (1.83e-11 - 0.765e-8 * xw * xw);
  const double rhoAir = p * (1 - xw) * kMolarAir / (Z * kGas * T);
  const double rhoWater = p * xw * kMolarWater / (Z * kGas * T);

  const double s2 = 1 / (wavelength * wavelength);
  const double airGroup = 1e-8 * (5792105 * (238.0185 + s2) / ((238.0185 - s2) * (238.0185 - s2)) +
                                  167917 * (57.362 + s2) / ((57.362 - s2) * (57.362 - s2)));
  const double waterGroup =
      1.022e-8 * (295.235 + 3 * 2.6422 * s2 - 5 * 0.032380 * s2 * s2 + 7 * 0.004028 * s2 * s2 * s2);
  return 1 + rhoAir / kStandardAir * airGroup + rhoWater / kStandardWater * waterGroup;
}

}  // namespace vorn::qcyclic
