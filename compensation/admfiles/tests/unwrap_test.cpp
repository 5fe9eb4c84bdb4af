// Unwrapping of the fine distance meter's phase.
#include "vorn/admfiles/unwrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using vorn::admfiles::AdmUnwrapPhase;

// Checks the unwrapped phase against a whole number of turns added to the measured phase p1. Each
// case gives two distances, two phases and the turns expected, and a last loop wants p0 back
// exactly when nothing has moved.
TEST(AdmUnwrapPhase, EdgeCases) {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  struct Case {
    const char* what;
    double d0, p0, d1, p1;
    double cycles;  // the result is p1 + cycles x 2π
  };
  // For 0.3 m back, -0.6 cycle truncates to 0 and the predicted phase is 1 - 0.6 x 2π, about
  // -2.77. Less 3.4 and divided by π that is about -1.96, truncated to -1.
  const Case cases[] = {
      {"same distance and phase", 5.0, 0.0, 5.0, 0.0, 0},
      {"same distance and phase", 5.0, 2.5, 5.0, 2.5, 0},
      {"same distance and phase", 5.0, 6.2, 5.0, 6.2, 0},
      {"0.5 m with equal phases", 5.0, 1.0, 5.5, 1.0, 1},
      {"0.5 m back with equal phases", 5.5, 1.0, 5.0, 1.0, -1},
      {"prediction a little above the measured phase", 5.0, 3.0, 5.0, 0.2, 0},
      {"prediction more than pi above the measured phase", 5.0, 3.5, 5.0, 0.2, 1},
      {"prediction more than pi below the measured phase", 5.0, 0.2, 5.0, 3.5, -1},
      {"prediction past 2 pi", 5.0, 6.0, 5.1, 1.0, 1},
      {"0.3 m back: 0.6 cycle truncates to none", 5.0, 1.0, 4.7, 3.4, -1},
      {"0.75 m back: 1.5 cycles truncate to one", 5.0, 1.0, 4.25, 4.0, -2},
      {"seven cycles and a bit", 5.0, 0.5, 8.6, 1.8, 7},
  };
  for (const Case& c : cases) {
    double expect = c.p1 + c.cycles * kTwoPi;
    EXPECT_NEAR(AdmUnwrapPhase(c.d0, c.p0, c.d1, c.p1), expect, 1e-12) << c.what;
  }
  // Equal distances and phases give p0 itself.
  for (double p0 : {0.0, 1.0, 3.141592653589793, 6.283185307179585})
    EXPECT_EQ(AdmUnwrapPhase(7.25, p0, 7.25, p0), p0) << p0;
}
