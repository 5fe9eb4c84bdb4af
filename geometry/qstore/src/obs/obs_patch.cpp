// A surface patch from a feature's tracker observations: a 9 × 9 grid of half-width w laid over
// the observed points, the observation nearest each node picked, and the patch built through
// the picked points (patchCreate).
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Qstore32.h"

namespace {

// Being odd, it puts a node exactly at the origin: j = i = 4, index 40.
constexpr uint32_t kSide = 9;
constexpr uint32_t kNodes = kSide * kSide;
// Tested on the used flags, then on the points that survived conversion, and again before nodes
// are selected.
constexpr uint32_t kMinPoints = 16;
constexpr double kMinWidth = 1e-6;

template <class T>
T* blockOf(uint32_t slot) {
  return static_cast<T*>(qfeatBlock(slot));
}

vector sub(point a, point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(vector a, vector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vector cross(vector a, vector b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double len(vector a) { return std::sqrt(dot(a, a)); }
vector scaled(vector a, double s) { return {a.x * s, a.y * s, a.z * s}; }

// For each node the point nearest to it across the surface (within half a step), packed in node
// order.
int selectNodes(const point* grid, uint32_t n, const point* pts, std::vector<point>* out) {
  if (n < kMinPoints) return QSTORE_TOO_FEW_OBSERVATIONS;
  const double d0 = len(sub(grid[1], grid[0]));
  // Index 1 is the neighbour along the grid's y axis and index 80 the opposite corner, so a and b
  // enclose 45 degrees and their cross product has length 0.707.
  vector a = sub(grid[1], grid[0]), b = sub(grid[kNodes - 1], grid[0]);
  a = scaled(a, 1 / len(a));
  b = scaled(b, 1 / len(b));
  const vector m = cross(a, b);  // not normalised: half the normal component stays
  double best[kNodes];
  int32_t chosen[kNodes];
  for (uint32_t k = 0; k < kNodes; ++k) {
    // The starting value doubles as the limit, and the strict comparison below keeps the earlier
    // point on a tie.
    best[k] = d0 / 2;
    chosen[k] = -1;
  }
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t k = 0; k < kNodes; ++k) {
      const vector e = sub(pts[i], grid[k]);
      const double em = dot(e, m);
      // With step 1 the limit is 0.5. A point 0.8 above a node along the normal counts as 0.4 and
      // is taken; one 1.2 above counts as 0.6 and is not.
      const double d = len({e.x - em * m.x, e.y - em * m.y, e.z - em * m.z});
      if (d < best[k]) {
        best[k] = d;
        chosen[k] = static_cast<int32_t>(i);
      }
    }
  try {
    for (uint32_t k = 0; k < kNodes; ++k)
      if (chosen[k] >= 0) out->push_back(pts[chosen[k]]);
  } catch (const std::bad_alloc&) {
    out->clear();
    return QSTORE_NO_MEMORY;
  }
  return QFEAT_OK;
}

}  // namespace

extern "C" {

// Builds the grid in three stages: a direction u from the first point to the first one distinct
// from it, a plane through the three points chosen by pointExtremes, and a frame at c made from
// both. The order of the observations therefore influences the grid's rotation and the side its
// normal points to. On success the caller owns the grid and releases it with free.
int patchGrid(double w, uint32_t count, point* points, point* origin, vector* normal,
              point** grid) {
  // Cleared ahead of every check, so after a failure the caller holds no stale pointer.
  if (grid) *grid = nullptr;
  if (count < kMinPoints) return QSTORE_TOO_FEW_OBSERVATIONS;
  // Written as a negated comparison so that a NaN width is refused too.
  if (!(w > kMinWidth)) return QSTORE_GRID_TOO_SMALL;
  if (!points || !origin || !normal || !grid) return QFEAT_BAD_ARGUMENT;
  const point p0 = points[0];
  vector u{0, 0, 0};
  bool found = false;
  for (uint32_t i = 1; i < count && !found; ++i) {
    const vector d = sub(points[i], p0);
    if (len(d) > 1e-14) {
      u = scaled(d, 1 / len(d));
      found = true;
    }
  }
  if (!found) return QSTORE_DEGENERATE_POINTS;
  point c;
  int idx[3];
  if (pointExtremes(count, points, &c, idx)) return QSTORE_DEGENERATE_POINTS;
  plane pl;
  if (planeFromPoints(&points[idx[0]], &points[idx[1]], &points[idx[2]], &pl))
    return QSTORE_DEGENERATE_POINTS;
  vector n = pl.normal;
  vector v = sub(c, p0);
  if (len(v) > 0) v = scaled(v, 1 / len(v));
  // Turns the normal to the side given by u × v, v running from the first point to c. If the two
  // are parallel the product is zero and the normal stays as computed.
  if (dot(cross(u, v), n) < 0) n = scaled(n, -1);
  // The grid frame: origin c, z along n, x along u made perpendicular to n, y = z × x.
  vector x = sub(u, scaled(n, dot(u, n)));
  *origin = c;
  *normal = n;
  if (!(len(x) > 1e-14)) return QSTORE_DEGENERATE_POINTS;  // u parallel to n
  x = scaled(x, 1 / len(x));
  const vector y = cross(n, x);
  auto* g = static_cast<point*>(std::malloc(sizeof(point) * kNodes));
  if (!g) return QSTORE_NO_MEMORY;
  // Eight intervals span the full width 2w: w = 4 gives step 1 and coordinates from -4 to 4.
  const double step = 2 * w / (kSide - 1);
  for (uint32_t j = 0; j < kSide; ++j)
    for (uint32_t i = 0; i < kSide; ++i) {
      const double gx = j * step - w, gy = i * step - w;
      // j runs along x and i along y, so neighbouring indices differ in y; selectNodes relies on
      // this layout.
      g[kSide * j + i] = {c.x + gx * x.x + gy * y.x, c.y + gx * x.y + gy * y.y,
                          c.z + gx * x.z + gy * y.z};
    }
  *grid = g;
  return QFEAT_OK;
}

int patch_Obs(gentStru* frame, double w, gentStru* feature) {
  if (!feature) return QFEAT_BAD_RESULT_TAG;
  // Set ahead of the tag test, so a feature refused below is already marked as not solved.
  feature->state = 3;
  if (!validGentTag(&feature->tag)) return QFEAT_BAD_RESULT_TAG;
  lumpStru* l = blockOf<lumpStru>(feature->station);
  if (!validLump(l)) return QSTORE_BAD_STATION_RECORD;
  // A data block without room for a patch would be written past.
  auto* data = static_cast<patch*>(qfeatBlock(feature->data));
  if (!data || gentDataSize(feature) < sizeof(patch)) return QFEAT_WRONG_TYPE;
  // Empties the former patch before the work starts; a failure after this point leaves a patch
  // with count 0.
  data->count = 0;
  if (!(w > kMinWidth)) return QSTORE_GRID_TOO_SMALL;
  uint32_t ng = 0;
  ogrStru** groups = nullptr;
  if (int rc = ogrArray(feature, 130, &ng, &groups)) return rc;
  std::vector<point> pts;
  int rc = QFEAT_OK;
  uint64_t used = 0;
  for (uint32_t i = 0; i < ng && !rc; ++i) {
    const gentStru* s = blockOf<gentStru>(groups[i]->station);
    // A group from an unsolved station stops the whole patch; the error stays in rc until the
    // groups have been destroyed.
    if (!s || s->state != 4) rc = QFEAT_INCOMPLETE;
    const auto* flags = blockOf<uint8_t>(groups[i]->used);
    for (uint32_t j = 0; flags && j < groups[i]->count; ++j) used += flags[j] != 0;
  }
  if (!rc && used < kMinPoints) rc = QSTORE_TOO_FEW_OBSERVATIONS;
  for (uint32_t i = 0; i < ng && !rc; ++i) {
    const ogrStru* g = groups[i];
    const auto* flags = blockOf<uint8_t>(g->used);
    const auto* records = blockOf<point>(g->observations);
    const gentStru* from = blockOf<gentStru>(g->station);
    // Looked up once for each group, as all its readings share the creation time.
    const uint32_t position = lumpPosFromTime(l, g->created);
    for (uint32_t j = 0; flags && records && j < g->count; ++j) {
      if (!flags[j]) continue;
      point p = records[j];
      // The order matters: the reading becomes cartesian, then moves from its station into the
      // frame, and only then from the position at observation time to the current one.
      pointSphereToCart(&p);
      if (obsToStation(from, frame, &p)) continue;
      obsToCurrent(l, position, &p);
      pts.push_back(p);
    }
  }
  for (uint32_t i = 0; i < ng; ++i) ogrDestroy(groups[i]);
  std::free(groups);
  if (rc) return rc;
  point origin;
  vector normal;
  point* grid = nullptr;
  // Counts the points again, because those that failed the conversion were skipped after the first
  // count.
  if ((rc = patchGrid(w, static_cast<uint32_t>(pts.size()), pts.data(), &origin, &normal, &grid)))
    return rc;
  std::vector<point> selected;
  rc = selectNodes(grid, static_cast<uint32_t>(pts.size()), pts.data(), &selected);
  std::free(grid);
  if (rc) return rc;
  // The patch is built in a local record, so a failure of patchCreate leaves the feature's block
  // at count 0 and not half written.
  patch made{};
  uector axis = normal;
  if (patchCreate(static_cast<int>(selected.size()), &origin, &axis, selected.data(), &made))
    return QSTORE_PATCH_FAILED;
  // The radius is the requested half-width, not a measure of the points found.
  made.radius = w;
  std::memcpy(data, &made, sizeof made);
  feature->parent = qfeatHandleOf(frame);
  feature->positionIndex = static_cast<uint16_t>(l->positionCount);
  condStru c{QFEAT_COND_CURRENT, DBL_MAX};
  double scale = DBL_MAX;
  // Without a scale the condition keeps DBL_MAX, and the feature is still marked solved.
  if (absScaleFromCondition(l, c, &scale) == QFEAT_OK) c.value = scale;
  feature->condition = c;
  feature->state = 4;
  return QFEAT_OK;
}

}  // extern "C"
