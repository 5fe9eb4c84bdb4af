// Feature fits from observations: the observation array of a feature (obs_array.cpp) fitted by
// the shape fits of the kernel, the residual statistics, and the fitted shape written into the
// feature at its station's current position and scale.
//
// Uses of the entity model: validGentTag, validLump, gentDataSize, gentleSize,
// absScaleFromCondition, setGraphicsData, lobsToStation, qfeat_fitMaxIts.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Qstore32.h"

namespace {

// Marks a condition without a usable scale: solved() starts from it and replaces it only when
// absScaleFromCondition succeeds.
constexpr double kNoValue = DBL_MAX;
// Goes to the initialisers of the iterative fits together with qfeat_fitMaxIts; the one-shot
// quadric fits get no tolerance from here.
constexpr double kTolerance = 1e-6;

// The cast is unchecked, so T has to match the record that the slot really refers to.
template <class T>
T* blockOf(uint32_t slot) {
  return static_cast<T*>(qfeatBlock(slot));
}

lumpStru* stationRecord(const gentStru* feature) { return blockOf<lumpStru>(feature->station); }

// Whether the feature's data block holds a shape of `bytes` bytes (and the display data of a
// type): a smaller block would be written past.
bool roomFor(const gentStru* feature, size_t bytes, uint8_t display) {
  const size_t have = gentDataSize(feature);
  // A display of 0 drops the second size test, which is how fits that never refresh display data
  // pass.
  return feature->data && have >= bytes && (!display || have >= gentleSize(display));
}

// The common checks of a fit: 115 tag, 213 station record, 118 type or too small a data block.
int checks(const gentStru* feature, uint8_t type, size_t shapeBytes, uint8_t display,
           bool typeFirst = false) {
  // The order decides which code a caller sees when several things are wrong. With typeFirst a
  // wrong type is reported ahead of a bad station record; otherwise the station comes first. A
  // type of 0 skips both type tests and leaves the size of the data block as the criterion.
  if (!feature || !validGentTag(&feature->tag)) return QFEAT_BAD_RESULT_TAG;
  if (typeFirst && type && feature->tag.type[1] != type) return QFEAT_WRONG_TYPE;
  if (!validLump(stationRecord(feature))) return QSTORE_BAD_STATION_RECORD;
  if (type && feature->tag.type[1] != type) return QFEAT_WRONG_TYPE;
  if (!roomFor(feature, shapeBytes, display)) return QFEAT_WRONG_TYPE;
  return QFEAT_OK;
}

// Station position, parent frame, condition {13, absolute scale of that position}, state 4.
void solved(gentStru* feature, gentStru* frame, bool scaleValue = true) {
  // Runs last in a fit, once the shape is in the data block, because state 4 is what other
  // routines here test before they use a feature as a station.
  lumpStru* l = stationRecord(feature);
  feature->positionIndex = l ? static_cast<uint16_t>(l->positionCount) : 0;
  feature->parent = qfeatHandleOf(frame);
  condStru c{QFEAT_COND_CURRENT, kNoValue};
  if (scaleValue && l) {
    double scale = kNoValue;
    // A failed scale lookup is not an error: the condition keeps kNoValue and the feature still
    // ends in state 4.
    if (absScaleFromCondition(l, c, &scale) == QFEAT_OK) c.value = scale;
  }
  feature->condition = c;
  feature->state = 4;
}

// Owns the array that obsArray hands out and releases it with free on every return path. Copying a
// filled Points would free the same array twice, so it stays a local and is passed on by its
// members.
struct Points {
  uint32_t n = 0;
  point* p = nullptr;
  ~Points() { std::free(p); }
};

// Statistics over the fit's deviations.
enum class Stats { Distance, Signed, Circle };
// Reduces the deviations to the caller's records, and must run before the fit is released because
// it reads fit.dev. Distance and Signed fill one record, Circle fills three, so a circle caller
// has to supply an array of three. With no record, no points or no deviations nothing is written.
void writeStats(Stats kind, const fitStru& fit, uint32_t n, statStru* out) {
  if (!out || n == 0 || !fit.dev) return;
  // Number of deviation components per point: nDev = 30 over n = 10 points gives 3, and point i
  // then starts at dev[3 * i].
  const unsigned dim = static_cast<unsigned>(fit.nDev) / n;
  switch (kind) {
    case Stats::Signed: out[0] = statistics(0, n, static_cast<int>(dim ? dim : 1), fit.dev); break;
    case Stats::Distance: {
      std::vector<double> d(n);
      for (uint32_t i = 0; i < n; ++i) {
        double s = 0;
        // Squares and sums the components of one point, so (3, 4, 0) becomes the single distance
        // 5.
        for (unsigned k = 0; k < dim; ++k) s += fit.dev[dim * i + k] * fit.dev[dim * i + k];
        d[i] = std::sqrt(s);
      }
      out[0] = statistics(1, n, 1, d.data());
      break;
    }
    case Stats::Circle:
      // The circle's deviations lie in pairs. Starting at dev and at dev + 1 with a step of 2
      // gives one record for each component, and statSRSS takes both together.
      out[0] = statistics(0, n, 2, fit.dev);
      out[1] = statistics(0, n, 2, fit.dev + 1);
      out[2] = statSRSS(n, 2, fit.dev);
      break;
  }
}

// The iterative fits: init(n, maxIts, tol, points, fit, shape), improve, release.
template <class Shape, class Init, class Improve, class Release>
int iterative(gentStru* frame, gentStru* feature, statStru* stats, uint8_t type, uint8_t display,
              bool radius, bool stateFirst, Stats kind, Init init, Improve improve,
              Release release) {
  // With stateFirst the feature is marked 3 even if the checks below then refuse it; otherwise a
  // refused feature keeps its state.
  if (stateFirst && feature) feature->state = 3;
  if (int rc = checks(feature, type, sizeof(Shape), display, stateFirst)) return rc;
  feature->state = 3;
  Points a;
  if (int rc = obsArray(feature, frame, &a.n, &a.p)) return rc;
  Shape s{};
  // Line and plane are instantiated here too; the compile-time test keeps the radius copy out for
  // a shape that lacks such a member.
  if constexpr (requires { s.radius; }) {
    // The fit starts from a zeroed shape, so the radius stored in the feature has to be carried
    // over for a fit that holds it. The copy is made whether or not the radius is held; that
    // choice goes to the initialiser.
    if (radius) std::memcpy(&s.radius, static_cast<uint8_t*>(qfeatBlock(feature->data)) +
                                           offsetof(Shape, radius), sizeof s.radius);
  }
  fitStru fit{};
  int st = init(a.n, qfeat_fitMaxIts, kTolerance, a.p, &fit, &s);
  if (st < 0) return QFEAT_NO_CONVERGENCE;
  while (st == 0) st = improve(&fit, &s);
  writeStats(kind, fit, a.n, stats);
  // Comes before the convergence test so that a fit that ended without converging is released as
  // well. The statistics have been taken from it by then, and the caller gets them even for a
  // failed fit.
  release(&fit);
  if (st != 3 && st != 4) return QFEAT_NO_CONVERGENCE;
  void* data = qfeatBlock(feature->data);
  std::memcpy(data, &s, sizeof s);
  solved(feature, frame);
  if (display) setGraphicsData(display, a.n, a.p, data);
  return QFEAT_OK;
}

// The one-shot quadric fits: the caller's options record takes the points, the feature's data
// is the shape record.
template <class Shape, class Setup, class Fit>
int oneShot(gentStru* frame, Setup* options, statStru* stats, gentStru* feature, uint8_t display,
            Fit fitOnce) {
  if (!options) return QFEAT_BAD_ARGUMENT;
  if (int rc = checks(feature, 0, sizeof(Shape), display)) return rc;
  feature->state = 3;
  Points a;
  if (int rc = obsArray(feature, frame, &a.n, &a.p)) return rc;
  std::vector<double> residuals;
  try {
    // At least one element, so that data() points to real storage even when no point was gathered.
    residuals.assign(a.n ? a.n : 1, 0.0);
  } catch (const std::bad_alloc&) {
    // Turned into a return code because the callers are extern "C" entry points that report errors
    // by number.
    return QSTORE_NO_MEMORY;
  }
  options->n = a.n;
  options->points = a.p;
  auto* shape = static_cast<Shape*>(qfeatBlock(feature->data));
  const int st = fitOnce(options, shape, residuals.data());
  // Points frees the array on return, and the options record belongs to the caller and outlives
  // it.
  options->points = nullptr;  // the array goes with this call
  if (stats && a.n) stats[0] = statistics(0, a.n, 1, residuals.data());
  if (st != 3 && st != 4) return QFEAT_NO_CONVERGENCE;
  solved(feature, frame);
  if (display) setGraphicsData(display, a.n, a.p, shape);
  return QFEAT_OK;
}

}  // namespace

extern "C" {

// Takes the mean first, then the distance of each point from it. The spread is mean distance,
// smallest, largest, and the root of the squared sum over n - 1. Points at x = 0, 2, 4 have mean 2
// and distances 2, 0, 2, giving 4/3, 0, 2 and sqrt(8 / 2) = 2. Without points everything is zero.
void point_Array(uint32_t n, const point* pts, point* mean, double spread[4]) {
  point m{0, 0, 0};
  if (n && pts) {
    for (uint32_t i = 0; i < n; ++i) {
      m.x += pts[i].x;
      m.y += pts[i].y;
      m.z += pts[i].z;
    }
    m = {m.x / n, m.y / n, m.z / n};
  }
  if (mean) *mean = m;
  if (!spread) return;
  double sum = 0, sum2 = 0, lo = 0, hi = 0;
  for (uint32_t i = 0; pts && i < n; ++i) {
    const double d = std::sqrt((pts[i].x - m.x) * (pts[i].x - m.x) +
                               (pts[i].y - m.y) * (pts[i].y - m.y) +
                               (pts[i].z - m.z) * (pts[i].z - m.z));
    sum += d;
    sum2 += d * d;
    // The first distance seeds both limits; starting from the initial 0 would pin the minimum
    // there.
    lo = i ? std::fmin(lo, d) : d;
    hi = i ? std::fmax(hi, d) : d;
  }
  spread[0] = n ? sum / n : 0;
  spread[1] = lo;
  spread[2] = hi;
  // A single point has no n - 1 to divide by and reports 0.
  spread[3] = n > 1 ? std::sqrt(sum2 / (n - 1)) : 0;
}

int point_Obs(gentStru* frame, statStru* stats, gentStru* feature) {
  if (int rc = checks(feature, 0, sizeof(point), 0)) return rc;
  feature->state = 3;
  Points a;
  // A failure of obsArray is folded into the same code as an empty result, where the other fits
  // pass its own code on.
  if (obsArray(feature, frame, &a.n, &a.p) || a.n == 0) return QSTORE_NO_OBSERVATIONS;
  point m;
  double spread[4];
  point_Array(a.n, a.p, &m, spread);
  // The four figures are copied raw over the start of the caller's record.
  if (stats) std::memcpy(stats, spread, sizeof spread);
  std::memcpy(qfeatBlock(feature->data), &m, sizeof m);
  solved(feature, frame);
  return QFEAT_OK;
}

int line_Obs(gentStru* frame, statStru* stats, gentStru* feature) {
  // Type 0 means the feature's type is not compared; it only needs a block with room for a line
  // and its display data.
  return iterative<line>(
      frame, feature, stats, 0, QFEAT_LINE, false, false, Stats::Distance,
      [](uint32_t n, int its, double tol, const point* p, fitStru* f, line* s) {
        return lineFitInitialize(static_cast<int>(n), its, tol, p, f, s);
      },
      lineFitImprove, lineFitFree);
}

int plane_Obs(gentStru* frame, statStru* stats, gentStru* feature) {
  return iterative<plane>(
      frame, feature, stats, 0, QFEAT_PLANE, false, false, Stats::Signed,
      [](uint32_t n, int its, double tol, const point* p, fitStru* f, plane* s) {
        return planeFitInitialize(static_cast<int>(n), its, tol, p, f, s);
      },
      planeFitImprove, planeFitFree);
}

int circle_Obs(gentStru* frame, uint32_t holdRadius, statStru* stats, gentStru* feature) {
  // The only fit here that asks for the type test ahead of the station test and for state 3 before
  // any check.
  return iterative<circle>(
      frame, feature, stats, QFEAT_CIRCLE, QFEAT_CIRCLE, true, true, Stats::Circle,
      [holdRadius](uint32_t n, int its, double tol, const point* p, fitStru* f, circle* s) {
        return circleFitInitialize(holdRadius != 0, static_cast<int>(n), its, tol, p, f, s);
      },
      circleFitImprove, circleFitFree);
}

int sphere_Obs(gentStru* frame, uint32_t holdRadius, statStru* stats, gentStru* feature) {
  // Display 0: no display data is demanded of the block and none is refreshed after the fit.
  return iterative<sphere>(
      frame, feature, stats, QFEAT_SPHERE, 0, true, false, Stats::Signed,
      [holdRadius](uint32_t n, int its, double tol, const point* p, fitStru* f, sphere* s) {
        return sphereFitInitialize(holdRadius != 0, static_cast<int>(n), its, tol, p, f, s);
      },
      sphereFitImprove, sphereFitFree);
}

int tube_Obs(gentStru* frame, uint32_t holdRadius, statStru* stats, gentStru* feature) {
  return iterative<tube>(
      frame, feature, stats, QFEAT_TUBE, QFEAT_TUBE, true, false, Stats::Signed,
      [holdRadius](uint32_t n, int its, double tol, const point* p, fitStru* f, tube* s) {
        return tubeFitInitialize(holdRadius != 0, static_cast<int>(n), its, tol, p, f, s);
      },
      tubeFitImprove, tubeFitFree);
}

int pbloid_Obs(gentStru* frame, const pbloidFitControl* control, int axisCode,
               const xfrm* workFrame, const double start[5], double offset, int weightCount,
               const double* weightTable, const pbloid* reference, statStru* stats,
               gentStru* feature) {
  // Repeats the sequence of iterative() by hand because the initialiser takes many more arguments,
  // and works directly in the feature's block instead of in a local shape.
  if (int rc = checks(feature, 0, sizeof(pbloid), 0)) return rc;
  feature->state = 3;
  Points a;
  if (int rc = obsArray(feature, frame, &a.n, &a.p)) return rc;
  auto* shape = static_cast<pbloid*>(qfeatBlock(feature->data));
  fitStru fit{};
  int st = pbloidFitInitialize(control, axisCode, workFrame, start, offset, qfeat_fitMaxIts,
                               kTolerance, static_cast<int>(a.n), a.p, weightCount, weightTable,
                               reference, &fit, shape);
  if (st < 0) return QFEAT_NO_CONVERGENCE;
  while (st == 0) st = pbloidFitImprove(&fit, shape);
  writeStats(Stats::Signed, fit, a.n, stats);
  pbloidFitFree(&fit);
  if (st != 3 && st != 4) return QFEAT_NO_CONVERGENCE;
  solved(feature, frame);
  // No display refresh: the paraboloid's display data begins at byte 56, inside the 70-byte
  // record just fitted (its eccentricity and profile).
  return QFEAT_OK;
}

int cone_Obs(gentStru* frame, coneFitStru* options, statStru* stats, gentStru* feature) {
  return oneShot<cone>(frame, options, stats, feature, QFEAT_CONE, coneFit);
}
int paraboloid_Obs(gentStru* frame, paraboloidFitStru* options, statStru* stats,
                   gentStru* feature) {
  return oneShot<paraboloid>(frame, options, stats, feature, QFEAT_PARABOLOID, paraboloidFit);
}
int ellipsoid_Obs(gentStru* frame, quadricFitStru* options, statStru* stats, gentStru* feature) {
  return oneShot<ellipsoid>(frame, options, stats, feature, QFEAT_ELLIPSOID, ellipsoidFit);
}
int hyperboloid_Obs(gentStru* frame, quadricFitStru* options, statStru* stats,
                    gentStru* feature) {
  return oneShot<hyperboloid>(frame, options, stats, feature, QFEAT_HYPERBOLOID, hyperboloidFit);
}

int curve_Obs(gentStru* frame, gentStru* feature) {
  if (!feature || !validGentTag(&feature->tag)) return QFEAT_BAD_RESULT_TAG;
  // No size test as in checks(): the data block is replaced by a new one, so the size of the old
  // one does not limit the result.
  if (feature->tag.type[1] != QFEAT_CURVE) return QFEAT_WRONG_TYPE;
  if (!validLump(stationRecord(feature))) return QSTORE_BAD_STATION_RECORD;
  feature->state = 3;
  Points a;
  if (int rc = obsArray(feature, frame, &a.n, &a.p)) return rc;
  if (a.n == 0) return QSTORE_READ_FAILED;  // 3: the gathering kept no point
  // A non-zero structure version keeps 72 further bytes behind the points.
  const uint32_t trailer = getDataStructureVersion() ? 72 : 0;
  const uint64_t bytes = uint64_t{a.n} * sizeof(point) + trailer;
  // Computed in 64 bits and refused here, since the allocator takes a 32-bit size and a cut-off
  // value would give a block too short for the copy below.
  if (bytes > UINT32_MAX) return QSTORE_NO_MEMORY;
  auto* block = static_cast<uint8_t*>(qfeatBlockAlloc(static_cast<uint32_t>(bytes)));
  if (!block) return QSTORE_NO_MEMORY;
  std::memcpy(block, a.p, sizeof(point) * size_t{a.n});
  auto* old = blockOf<uint8_t>(feature->data);
  // The old trailer sits behind the old number of points, so this has to read feature->count
  // before it is overwritten, and has to run before the old block is freed.
  if (trailer && old) std::memcpy(block + sizeof(point) * size_t{a.n},
                                  old + sizeof(point) * size_t{feature->count}, trailer);
  qfeatBlockFree(old);
  feature->data = qfeatHandleOf(block);
  feature->count = a.n;
  solved(feature, frame);
  return QFEAT_OK;
}

int plane_Lobs(gentStru* frame, gentStru* feature) {
  if (!feature || !roomFor(feature, sizeof(plane), QFEAT_PLANE)) return QFEAT_WRONG_TYPE;
  feature->state = 3;
  uint32_t n = 0;
  ogrStru** groups = nullptr;
  if (int rc = ogrArray(feature, 121, &n, &groups)) return rc;
  // From here errors are carried in rc rather than returned, so that control reaches the loop that
  // destroys the groups.
  int rc = QFEAT_OK;
  uint64_t used = 0;
  for (uint32_t i = 0; i < n && !rc; ++i) {
    const gentStru* from = blockOf<gentStru>(groups[i]->station);
    // Every group's station must be solved, even if none of its readings is in use.
    if (!from || from->state != 4) rc = QFEAT_NO_FRAME_PATH;
    const auto* flags = blockOf<uint8_t>(groups[i]->used);
    for (uint32_t j = 0; flags && j < groups[i]->count; ++j) used += flags[j] != 0;
  }
  if (!rc && used == 0) rc = QSTORE_NO_OBSERVATIONS;
  vector sum{0, 0, 0};
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n && !rc; ++i) {
    const ogrStru* g = groups[i];
    const auto* flags = blockOf<uint8_t>(g->used);
    const auto* records = blockOf<uint8_t>(g->observations);
    for (uint32_t j = 0; flags && records && j < g->count; ++j) {
      if (!flags[j]) continue;
      vector v;
      std::memcpy(&v, records + 80 * size_t{j} + 56, sizeof v);
      // A reading that cannot be brought into the frame is left out without failing the fit; kept
      // counts those that remain.
      if (lobsToStation(blockOf<gentStru>(g->station), frame, &v)) continue;
      sum = {sum.x + v.x, sum.y + v.y, sum.z + v.z};
      ++kept;
    }
  }
  for (uint32_t i = 0; i < n; ++i) ogrDestroy(groups[i]);
  std::free(groups);
  if (rc) return rc;
  const double len = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
  // Every reading skipped (or readings that cancel): no normal to take.
  if (kept == 0 || !(len > 0)) return QSTORE_NO_OBSERVATIONS;
  // The summed readings give a direction only, so the plane is put through the origin. A sum of
  // (0, 3, 4) has length 5 and yields the normal (0, 0.6, 0.8).
  const plane pl{{0, 0, 0}, {sum.x / len, sum.y / len, sum.z / len}};
  void* data = qfeatBlock(feature->data);
  std::memcpy(data, &pl, sizeof pl);
  // No scale is looked up, so the condition's value stays kNoValue.
  solved(feature, frame, false);
  setGraphicsData(QFEAT_PLANE, 0, nullptr, data);
  return QFEAT_OK;
}

int frag_Obs(void*, void*) { return 0; }

}  // extern "C"
