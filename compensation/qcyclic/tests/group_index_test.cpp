// The group index against an implementation of Ciddor's equations written here.
#include <gtest/gtest.h>

#include <cmath>

#include "vorn/qcyclic/qcyclic.h"

namespace {

// Ciddor (1996): phase refractivity of moist air with CO2 content xc (ppm) at wavenumber sigma
// (1/µm), with its derivative by sigma. The group index is then n + sigma dn/dsigma.
struct Ciddor {
  // One ppm more moves the index by about 1e-10, well over the test's tolerance of 1e-12, so this
  // has to match what the library assumes.
  double xc = 450;

  // Takes pascals and kelvin, though the polynomials run in °C; xw is the molar fraction of water
  // vapour, 0 for dry air and 1 for pure vapour.
  static double compressibility(double p, double T, double xw) {
    const double t = T - 273.15;
    const double a0 = 1.58123e-6, a1 = -2.9331e-8, a2 = 1.1043e-10;
    const double b0 = 5.707e-6, b1 = -2.051e-8;
    const double c0 = 1.9898e-4, c1 = -2.376e-6;
    const double d = 1.83e-11, e = -0.765e-8;
    return 1 - p / T * (a0 + a1 * t + a2 * t * t + (b0 + b1 * t) * xw + (c0 + c1 * t) * xw * xw) +
           (p / T) * (p / T) * (d + e * xw * xw);
  }
  // In kg/mol: 0.0289641 at 450 ppm.
  double molarAir() const { return 1e-3 * (28.9635 + 12.011e-6 * (xc - 400)); }
  static constexpr double kMolarWater = 0.018015;
  static constexpr double kR = 8.314510;

  // Standard air and water vapour refractivity with their sigma-derivatives.
  void standardAir(double s, double* n, double* dn) const {
    // The formula has poles at s² = k0 and s² = k2; the shortest wavelength tested, 0.633 µm,
    // gives s² = 2.5, far below both.
    const double k0 = 238.0185, k1 = 5792105, k2 = 57.362, k3 = 167917;
    const double s2 = s * s, scale = 1e-8 * (1 + 0.534e-6 * (xc - 450));
    *n = scale * (k1 / (k0 - s2) + k3 / (k2 - s2));
    *dn = scale * (2 * s * k1 / ((k0 - s2) * (k0 - s2)) + 2 * s * k3 / ((k2 - s2) * (k2 - s2)));
  }
  static void standardWater(double s, double* n, double* dn) {
    const double w0 = 295.235, w1 = 2.6422, w2 = -0.032380, w3 = 0.004028, cf = 1.022;
    *n = 1e-8 * cf * (w0 + w1 * s * s + w2 * std::pow(s, 4) + w3 * std::pow(s, 6));
    *dn = 1e-8 * cf * (2 * w1 * s + 4 * w2 * std::pow(s, 3) + 6 * w3 * std::pow(s, 5));
  }

  // Scales the two standard refractivities by the actual density of each component over its
  // reference density. Wavelength is in µm, and h is a fraction, not a percentage.
  double groupIndex(double lambda, double tC, double pmmHg, double h) const {
    const double T = tC + 273.15, p = pmmHg * 101325.0 / 760.0;
    // Saturation vapour pressure in pascals, about 2339 at 20 °C; with h = 0.5 and 760 mmHg, xw
    // comes to about 0.0116.
    const double svp = std::exp(1.2378847e-5 * T * T - 1.9121316e-2 * T + 33.93711047 - 6.3431645e3 / T);
    const double f = 1.00062 + 3.14e-8 * p + 5.6e-7 * tC * tC;
    const double xw = h * f * svp / p;
    // The reference states belong to the standard formulas: dry air at 15 °C and 101325 Pa, pure
    // vapour at 20 °C and 1333 Pa.
    const double rhoAxs = 101325 * molarAir() / (compressibility(101325, 288.15, 0) * kR * 288.15);
    const double rhoWs = 1333 * kMolarWater / (compressibility(1333, 293.15, 1) * kR * 293.15);
    const double Z = compressibility(p, T, xw);
    const double rhoA = p * molarAir() * (1 - xw) / (Z * kR * T);
    const double rhoW = p * kMolarWater * xw / (Z * kR * T);
    const double s = 1 / lambda;
    double na, dna, nw, dnw;
    standardAir(s, &na, &dna);
    standardWater(s, &nw, &dnw);
    const double phase = 1 + rhoA / rhoAxs * na + rhoW / rhoWs * nw;
    // The density ratios do not depend on s, so they pass unchanged into the derivative.
    return phase + s * (rhoA / rhoAxs * dna + rhoW / rhoWs * dnw);
  }
};

}  // namespace

TEST(GroupIndex, AgreesWithCiddorOverTheWeatherRange) {
  Ciddor oracle;
  int checked = 0;
  for (double wavelength : {1.55, 0.633}) {
    for (double t = 0; t <= 40; t += 5) {
      for (double p = 600; p <= 800; p += 25) {
        // The steps of 5, 25 and 0.125 are exact in binary, so each loop reaches its end value and
        // runs nine times.
        for (double h = 0; h <= 1.0; h += 0.125) {
          const double want = oracle.groupIndex(wavelength, t, p, h);
          EXPECT_NEAR(vorn::qcyclic::GroupIndex(wavelength, t, p, h), want, 1e-12)
              << wavelength << " " << t << " " << p << " " << h;
          ++checked;
        }
      }
    }
  }
  // Guards against a loop that silently skips cases: 1458 are expected.
  EXPECT_EQ(checked, 2 * 9 * 9 * 9);
  // Plausibility of the oracle itself: about 2.7e-4 in the laboratory at 1.55 µm.
  EXPECT_NEAR(oracle.groupIndex(1.55, 20, 760, 0.5) - 1, 2.69e-4, 0.02e-4);
}
