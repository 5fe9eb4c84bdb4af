// The bundle adjustment of stations on plain data: per (station, point) mean tracker
// observations in, one transform per station out (station coordinates into those of station
// 0). bundle_Obs gathers the observations from the points' groups and writes the result into
// the station entities; the steps are public here so that tests can reach each of them.
#pragma once

#include <cstdint>
#include <vector>

#include "Qstore32.h"

namespace vorn::qstore::bundle {

// Fixed standard deviations of one observation: range (m), azimuth and zenith angle (rad).
inline constexpr double kSigma[3] = {2.5e-06, 4.8e-06, 4.8e-06};

// The mean observations, indexed station by station and within a station point by point
// (i * nPoints + j); value is (range, azimuth, zenith angle).
struct Observations {
  uint32_t nStations = 0;
  uint32_t nPoints = 0;
  std::vector<uint8_t> flag;  // 1 when the station saw the point
  std::vector<point> value;

  Observations(uint32_t stations, uint32_t points)
      : nStations(stations), nPoints(points), flag(size_t{stations} * points, 0),
        value(size_t{stations} * points, point{0, 0, 0}) {}
  size_t at(uint32_t station, uint32_t pt) const { return size_t{station} * nPoints + pt; }
};

// One station pair (a < b), in the order a = 0..n-2, b = a+1..n-1: the transform that takes
// station b's coordinates into station a's, from their first three common points, and its
// quality (twice the area of the widest triangle of those points in a); identity and 0 with
// fewer than three common points or a degenerate triangle.
struct Pair {
  xfrm x;
  double quality;
};
std::vector<Pair> pairTransforms(const Observations& obs);
inline size_t pairIndex(uint32_t a, uint32_t b, uint32_t n) {
  return b + size_t{n} * a - size_t{a + 1} * (a + 2) / 2;
}

// The spanning tree rooted at station 0, best quality first: parent[s] per station (station 0
// its own parent). False when some station cannot be linked (no pair of quality above 0 leads
// to it); parent then holds -1 for the unlinked ones.
bool spanningTree(uint32_t n, const std::vector<double>& quality, std::vector<int>* parent);

// Start transforms along the tree: X[s] takes station s's coordinates into station 0's.
std::vector<xfrm> startTransforms(uint32_t n, const std::vector<Pair>& pairs,
                                  const std::vector<int>& parent);

// The fit's parameter and deviation tags ("Sta 1 dx", "Pt 1   x", "S1 P1 R", ...), each in
// a slot of `slot` bytes: 11 (10 characters and the terminator) while the station and point
// numbers fit, wider when they do not.
struct Tags {
  size_t slot = 11;
  std::vector<char> text;
  std::vector<const char*> prm, dev;
  Tags(uint32_t nStations, uint32_t nPoints);
};

// The whole adjustment: 0 with X filled, QSTORE_NO_FIT when a station cannot be linked or the
// fit cannot be set up. maxIts is the fit's iteration limit. points (may be null) receives the
// adjusted points in station 0's coordinates, iterations (may be null) the completed steps.
int adjust(const Observations& obs, int maxIts, std::vector<xfrm>* X,
           std::vector<point>* points = nullptr, int* iterations = nullptr);

}  // namespace vorn::qstore::bundle
