// Qcyclic: the cyclic-error solver of the distance-meter compensation.
//
// Reads "collect1.adm", "collect2.adm" and "collect3.adm" from the data folder (vorn::dataDir()),
// fits the six-parameter cyclic-error model of the fine distance meter and the linear model of the
// coarse one, rewrites "collect1.adm" and "collect2.adm" with the residual tables and writes the
// 15 values of "results.adm" (layouts in vorn/admfiles/files.h), results last.
//
// The program takes no arguments and never reads standard input. A start of the fine fit whose
// normal equations are singular is abandoned with one line on standard error. Bad or missing
// input, or a fit with no usable start, gives one line on standard error, exit code 1 and no
// "results.adm" (a stale one is removed), so that its caller cannot read stale results.
#pragma once
#include <span>

namespace vorn::qcyclic {

// Fine cycle length in vacuum (µm): the speed of light divided by 600.
inline constexpr double kVacuumCycle = 499654.0966666667;

// Group refractive index of moist air with 450 ppm carbon dioxide: vacuum wavelength in µm,
// temperature in °C, pressure in mmHg, humidity as a fraction (0..1).
double GroupIndex(double wavelength, double temperature, double pressure, double humidity);

// A negative amplitude is made positive with π added to its phase; then a phase <= 0 gains
// a + 1 turns and a positive one loses a turns, a = |trunc(phase / 2π)|: phases end in (0, 2π).
void NormalisePhase(double* amplitude, double* phase);

// sqrt(Σ (b² - a²) / (N - 1)) with a = 0.8 D (2.0 below 2.5 m) and b = 1.1 D (20.0 below
// 20/1.1 m), from the interferometer distances D (m); 0 for fewer than two distances.
double Allowance(std::span<const double> distances);

// The whole program: 0 when every file was written, 1 otherwise.
int qcyclicMain();

}  // namespace vorn::qcyclic
