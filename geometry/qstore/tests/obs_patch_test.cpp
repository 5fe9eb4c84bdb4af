// Surface patches from observations on the scene: a 9 × 9 lattice selects every point and the
// patch goes through them; the refusals of the width, the count, coincident points and a set
// that selects too few.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "obs_scene.h"

namespace {

using namespace obstest;

class Patches : public Scene {
 protected:
  gentStru* patchFeature(const std::vector<point>& truth) {
    gentStru* f = makeGent(featTag(QFEAT_SURFACE_PIECE, "PATCH"), 1, world_, lump_);
    f->state = 4;
    if (!truth.empty()) {
      EXPECT_EQ(ogrInsert(group(130, tracker(truth), {}, f)), 0);
    }
    return f;
  }
  const patch& patchOf(const gentStru* f) { return *static_cast<const patch*>(qfeatBlock(f->data)); }
};

// A 9 × 9 lattice on a tilted plane, spacing w / 4, row by row.
std::vector<point> lattice(double w, point o, vector a, vector b) {
  std::vector<point> out;
  const double step = w / 4;
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 9; ++i) {
      const double s = j * step - w, t = i * step - w;
      out.push_back({o.x + s * a.x + t * b.x, o.y + s * a.y + t * b.y, o.z + s * a.z + t * b.z});
    }
  return out;
}

TEST_F(Patches, LatticeSelectsEveryPointAndThePatchGoesThroughThem) {
  const double w = 0.4;
  const std::vector<point> pts = lattice(w, {3, 2, 1}, {1, 0, 0}, {0, 0.6, 0.8});
  gentStru* f = patchFeature(pts);
  ASSERT_GE(gentDataSize(f), sizeof(patch));
  ASSERT_EQ(patch_Obs(world_, w, f), 0);
  const patch& p = patchOf(f);
  ASSERT_EQ(+p.count, 81);
  EXPECT_EQ(+p.radius, w);
  for (int k = 0; k < 81; ++k) {
    point q;
    patchKnot(k, &p, &q);
    double best = 1e9;
    for (point t : pts) best = std::fmin(best, std::hypot(q.x - t.x, q.y - t.y, q.z - t.z));
    EXPECT_LT(best, 1e-9) << k;
  }
  EXPECT_EQ(f->state, 4);
  EXPECT_EQ(+f->parent, qfeatHandleOf(world_));
  // The grid alone: the centroid as origin, the plane's normal, nodes spaced w / 4.
  std::vector<point> copy = pts;
  point origin;
  vector normal;
  point* grid = nullptr;
  ASSERT_EQ(patchGrid(w, 81, copy.data(), &origin, &normal, &grid), 0);
  expectNear(origin, {3, 2, 1}, "origin");
  EXPECT_NEAR(std::fabs(normal.y * -0.8 + normal.z * 0.6), 1.0, 1e-12);
  EXPECT_NEAR(std::hypot(grid[1].x - grid[0].x, grid[1].y - grid[0].y, grid[1].z - grid[0].z), w / 4, 1e-12);
  free(grid);
}

TEST_F(Patches, Refusals) {
  const double w = 0.4;
  std::vector<point> pts = lattice(w, {3, 2, 1}, {1, 0, 0}, {0, 0.6, 0.8});
  gentStru* f = patchFeature(pts);
  EXPECT_EQ(patch_Obs(world_, 1e-6, f), QSTORE_GRID_TOO_SMALL);
  EXPECT_EQ(f->state, 3);
  EXPECT_NE(patch_Obs(world_, 2e-6, f), QSTORE_GRID_TOO_SMALL);
  point origin;
  vector normal;
  point* grid = nullptr;
  EXPECT_EQ(patchGrid(w, 15, pts.data(), &origin, &normal, &grid), QSTORE_TOO_FEW_OBSERVATIONS);
  std::vector<point> same(16, point{1, 2, 3});
  EXPECT_EQ(patchGrid(w, 16, same.data(), &origin, &normal, &grid), QSTORE_DEGENERATE_POINTS);
  EXPECT_EQ(grid, nullptr);
  // 15 observations: 207, the patch emptied and state 3.
  std::vector<point> fifteen(pts.begin(), pts.begin() + 15);
  gentStru* g = makeGent(featTag(QFEAT_SURFACE_PIECE, "FIFTEEN"), 1, world_, lump_);
  static_cast<patch*>(qfeatBlock(g->data))->count = 5;
  ASSERT_EQ(ogrInsert(group(130, tracker(fifteen), {}, g)), 0);
  EXPECT_EQ(patch_Obs(world_, w, g), QSTORE_TOO_FEW_OBSERVATIONS);
  EXPECT_EQ(patchOf(g).count, 0);
  EXPECT_EQ(g->state, 3);
  // Sixteen coincident observations: 209.
  gentStru* h = makeGent(featTag(QFEAT_SURFACE_PIECE, "SAME"), 1, world_, lump_);
  ASSERT_EQ(ogrInsert(group(130, tracker(same), {}, h)), 0);
  EXPECT_EQ(patch_Obs(world_, w, h), QSTORE_DEGENERATE_POINTS);
  // Sixteen points around one node select fewer than three: 208.
  std::vector<point> cluster;
  for (int k = 0; k < 16; ++k)
    cluster.push_back({3 + 0.002 * std::cos(k), 2 + 0.002 * std::sin(k), 1 + 0.0001 * k});
  gentStru* c = makeGent(featTag(QFEAT_SURFACE_PIECE, "CORNER"), 1, world_, lump_);
  ASSERT_EQ(ogrInsert(group(130, tracker(cluster), {}, c)), 0);
  EXPECT_EQ(patch_Obs(world_, w, c), QSTORE_PATCH_FAILED);
  EXPECT_EQ(c->state, 3);
}

}  // namespace
