// Annex F deblocking: mode decision, default mode and DC-offset mode over ten samples per edge.
#include "post/deblock.h"

#include <algorithm>
#include <cstdlib>

namespace vorn::engine {
namespace {

inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// [2 -5 5 -2] over four samples, divided by 8 with the magnitude rounded.
inline int filter4(int a, int b, int c, int d) {
  const int x = 2 * a - 5 * b + 5 * c - 2 * d;
  const int m = (std::abs(x) + 4) / 8;
  return x < 0 ? -m : m;
}

// Filters the ten samples at p[0], p[step], ..., p[9 * step]; the edge lies between 4 and 5.
void filterEdge(uint8_t* p, size_t step, int qp) {
  int v[10];
  for (int i = 0; i < 10; ++i) v[i] = p[i * step];
  int eq = 0;
  for (int i = 0; i < 9; ++i) eq += std::abs(v[i] - v[i + 1]) <= 2;

  if (eq < 6) {  // default mode
    const int a30 = filter4(v[3], v[4], v[5], v[6]);
    if (std::abs(a30) >= qp) return;
    const int a31 = filter4(v[1], v[2], v[3], v[4]);
    const int a32 = filter4(v[5], v[6], v[7], v[8]);
    const int m = std::min({std::abs(a30), std::abs(a31), std::abs(a32)});
    const int a30p = a30 < 0 ? -m : m;
    int d = 5 * (a30p - a30) / 8;
    const int half = (v[4] - v[5]) / 2;
    d = half >= 0 ? std::clamp(d, 0, half) : std::clamp(d, half, 0);
    p[4 * step] = static_cast<uint8_t>(clamp255(v[4] - d));
    p[5 * step] = static_cast<uint8_t>(clamp255(v[5] + d));
    return;
  }

  // DC-offset mode.
  const auto [lo, hi] = std::minmax_element(v + 1, v + 9);
  if (*hi - *lo >= 2 * qp) return;
  const int p0 = std::abs(v[1] - v[0]) < qp ? v[0] : v[1];
  const int p9 = std::abs(v[8] - v[9]) < qp ? v[9] : v[8];
  // Padded sequence: index m + 3 holds p_m for m = -3..12.
  int s[16];
  for (int m = -3; m <= 12; ++m) s[m + 3] = m < 1 ? p0 : (m > 8 ? p9 : v[m]);
  static constexpr int kTaps[9] = {1, 1, 2, 2, 4, 2, 2, 1, 1};
  for (int n = 1; n <= 8; ++n) {
    int sum = 8;
    for (int k = -4; k <= 4; ++k) sum += kTaps[k + 4] * s[n + k + 3];
    p[n * step] = static_cast<uint8_t>(sum >> 4);
  }
}

}  // namespace

void Deblock_Plane(uint8_t* plane, uint32_t width, uint32_t height, int32_t qp) {
  if (!plane || qp <= 0) return;
  const size_t stride = width;
  if (height >= 16) {
    for (uint32_t edge = 8; edge + 8 <= height; edge += 8) {
      uint8_t* top = plane + (edge - 5) * stride;
      for (uint32_t x = 0; x < width; ++x) filterEdge(top + x, stride, qp);
    }
  }
  if (width >= 16) {
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = plane + y * stride;
      for (uint32_t edge = 8; edge + 8 <= width; edge += 8) filterEdge(row + edge - 5, 1, qp);
    }
  }
}

}  // namespace vorn::engine
