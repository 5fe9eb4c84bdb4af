// The deblocking filter on hand-computed edges of both modes and its no-change cases.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "post/deblock.h"

namespace {

using vorn::engine::Deblock_Plane;

// A 16 x 16 plane whose rows all hold `row` (16 samples): only the vertical edge at column 8
// can change anything.
std::vector<uint8_t> rowsOf(const std::vector<int>& row) {
  std::vector<uint8_t> p;
  for (int y = 0; y < 16; ++y)
    for (int v : row) p.push_back(uint8_t(v));
  return p;
}

std::vector<uint8_t> transpose(const std::vector<uint8_t>& p) {
  std::vector<uint8_t> t(256);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) t[x * 16 + y] = p[y * 16 + x];
  return t;
}

struct EdgeCase {
  const char* name;
  std::vector<int> before, after;  // 16 samples; the edge lies between samples 7 and 8
  int qp;
};

const EdgeCase kEdges[] = {
    // Steps of 5: no flat pairs, default mode. a30 = (40 + 4) / 8 = 5 < 10; a31 = a32 = -1;
    // d = 5 * (1 - 5) / 8 = -2 within [-10, 0]: 20 -> 22, 40 -> 38.
    {"default mode", {0, 0, 0, 0, 5, 10, 15, 20, 40, 45, 50, 55, 60, 60, 60, 60},
     {0, 0, 0, 0, 5, 10, 15, 22, 38, 45, 50, 55, 60, 60, 60, 60}, 10},
    // Same samples, QP 5: |a30| = 5 is not below QP, nothing changes.
    {"default mode, a30 not below QP", {0, 0, 0, 0, 5, 10, 15, 20, 40, 45, 50, 55, 60, 60, 60, 60},
     {0, 0, 0, 0, 5, 10, 15, 20, 40, 45, 50, 55, 60, 60, 60, 60}, 5},
    // One step of 4 among flat samples: DC-offset mode, 9-tap smoothing of s1..s8 over
    // p0 = 10, p9 = 14: 10 11 11 12 13 13 14 14.
    {"DC-offset mode", {10, 10, 10, 10, 10, 10, 10, 10, 14, 14, 14, 14, 14, 14, 14, 14},
     {10, 10, 10, 10, 10, 11, 11, 12, 13, 13, 14, 14, 14, 14, 14, 14}, 10},
    // Range 4 is not below 2 x QP = 4: unchanged.
    {"DC-offset mode, range too wide", {10, 10, 10, 10, 10, 10, 10, 10, 14, 14, 14, 14, 14, 14, 14, 14},
     {10, 10, 10, 10, 10, 10, 10, 10, 14, 14, 14, 14, 14, 14, 14, 14}, 2},
    // s0 and s9 far off: p0 = s1 = 10, p9 = s8 = 14 give the same smoothing.
    {"DC-offset mode, outer samples replaced", {0, 0, 0, 90, 10, 10, 10, 10, 14, 14, 14, 14, 30, 0, 0, 0},
     {0, 0, 0, 90, 10, 11, 11, 12, 13, 13, 14, 14, 30, 0, 0, 0}, 10},
};

TEST(Deblock, HandComputedEdgesInBothDirections) {
  for (const auto& c : kEdges) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> vertical = rowsOf(c.before);
    Deblock_Plane(vertical.data(), 16, 16, c.qp);
    EXPECT_EQ(vertical, rowsOf(c.after));
    std::vector<uint8_t> horizontal = transpose(rowsOf(c.before));
    Deblock_Plane(horizontal.data(), 16, 16, c.qp);
    EXPECT_EQ(horizontal, transpose(rowsOf(c.after)));
  }
}

TEST(Deblock, FlatPlanesStrengthZeroAndSmallPlanesAreUnchanged) {
  std::mt19937 rng(5);
  std::vector<uint8_t> noise(40 * 32);
  for (auto& b : noise) b = uint8_t(rng());
  std::vector<uint8_t> p = noise;
  Deblock_Plane(p.data(), 40, 32, 0);
  EXPECT_EQ(p, noise);

  std::vector<uint8_t> flat(40 * 32, 77), f = flat;
  Deblock_Plane(f.data(), 40, 32, 31);
  EXPECT_EQ(f, flat);

  // Steps between block rows: filtered with 16 lines, not with 15 (nor in a 15-column plane).
  auto steps = [](uint32_t w, uint32_t h) {
    std::vector<uint8_t> s(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) s[y * w + x] = y < 8 ? 10 : 14;
    return s;
  };
  auto s16 = steps(16, 16), s15 = steps(16, 15), t15 = steps(15, 16);
  const auto r15 = s15, rt15 = t15, r16 = s16;
  Deblock_Plane(s16.data(), 16, 16, 10);
  Deblock_Plane(s15.data(), 16, 15, 10);
  EXPECT_NE(s16, r16);
  EXPECT_EQ(s15, r15);
  // 15 columns: no vertical edges, the horizontal edge still filtered.
  Deblock_Plane(t15.data(), 15, 16, 10);
  EXPECT_NE(t15, rt15);
  EXPECT_EQ(t15[7 * 15], 12);  // s4 of the DC-offset smoothing above
}

}  // namespace
