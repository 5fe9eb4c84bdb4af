// The TAC run's nominal positions: per kind (Hor, HorFar, Low, High) a list of positions, the
// mirror count and the positions the progress bar counts, from the built-in tables of an upright
// or side-mounted tracker or from the user's cal.ini sections TAC_PART_n / SIDE_TAC_PART_n.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "win/message.h"

namespace vorn::qtune {

// Kinds in the order of their TAC stages 1..4.
enum TacKind : int { kKindHor = 0, kKindHorFar = 1, kKindLow = 2, kKindHigh = 3, kKindCount = 4 };
constexpr int kMaxKindPositions = 20;

// {distance m, azimuth degrees, zenith degrees (90 level, above 90 below the horizon)}.
using TacNominal = std::array<double, 3>;

struct TacPositions {
  std::array<std::vector<TacNominal>, kKindCount> list;
  int mirrorCount = 0;
  int total = 0;        // positions the progress bar counts
  int measFarPoint = 0;  // the far positions are measured (never on an upright tracker)

  int count(int kind) const { return static_cast<int>(list[static_cast<size_t>(kind)].size()); }
  int progressRange() const { return total + 1 + mirrorCount; }
  // Measurements a run makes at most: every position and the two mirror stages.
  int measurementCount() const;
};

// Sets up the positions of a TAC part (0 both, 1, 2) from cal.ini [Pointing] DefaultTAC and
// MeasFarPoint and the run flags VerticalMount and UserPositions. 0, or 1 when it failed (the
// message has been shown in a box owned by `owner`; `out` is then unchanged).
int SetUpPositions(int part, TacPositions& out, win::HWND owner);

}  // namespace vorn::qtune
