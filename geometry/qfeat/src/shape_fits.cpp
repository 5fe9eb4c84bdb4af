// Least-squares fits of lines, planes, circles, spheres and tubes to point features, with the
// statistics of their residuals.
#include <climits>
#include <cmath>
#include <vector>

#include "construct.h"

using namespace qfeat;

namespace {

constexpr double kFitTolerance = 1e-6;
// More points than a fit's arrays can count (the kernel counts deviations in an int).
constexpr uint32_t kMaxFitPoints = INT_MAX / 4;

// The kernel's routines for one shape. init(n, points, fit, shape) sets the fit up from the
// working shape (its radius is the start or held radius); stats(dev, n, out) writes the
// statistics of the final deviations.
template <class Shape>
struct FitCourse {
  uint8_t type;
  int radiusAt;  // offset of the radius in the shape's record, -1 for none
  bool graphicsPoints;
  int (*improve)(fitStru*, Shape*);
  void (*release)(fitStru*);
};

// Entry checks of every fit but circle_Po: result, datum, result type, readiness.
uint32_t fitEntryChecks(uint32_t n, const gentStru* const* points, const datum* d,
                        gentStru* result, uint8_t type, size_t bytes) {
  if (uint32_t rc = checkFeat(result)) return rc;
  if (uint32_t rc = checkDatum(d)) return rc;
  if (uint32_t rc = checkType(result, type, bytes)) return rc;
  if (n && !points) return QFEAT_BAD_ENTITY;
  for (uint32_t i = 0; i < n; ++i)
    if (uint32_t rc = checkReady(points[i])) return rc;
  return QFEAT_OK;
}

// The fit procedure after the entry checks.
template <class Shape, class Init, class Stats>
uint32_t runFit(const FitCourse<Shape>& course, uint32_t n, const gentStru* const* points,
                const datum* d, gentStru* result, Init init, Stats stats) {
  Construction k(result);
  // Without points there is no lead input; the set-up refuses so few points.
  if (n == 0) return QFEAT_NO_CONVERGENCE;
  if (n > kMaxFitPoints) return QFEAT_NO_MEMORY;
  std::vector<point> buf;
  try {
    buf.resize(n);
  } catch (...) {
    return QFEAT_NO_MEMORY;
  }
  if (uint32_t rc = k.commonFrame(points[0], d)) return rc;
  for (uint32_t i = 0; i < n; ++i)
    if (uint32_t rc = k.copy(QFEAT_POINT, points[i], &buf[i])) return rc;

  Shape work{};
  if (course.radiusAt >= 0)
    std::memcpy(reinterpret_cast<uint8_t*>(&work) + course.radiusAt,
                static_cast<const uint8_t*>(k.data()) + course.radiusAt, sizeof(double));
  fitStru fit{};
  int status = init(static_cast<int>(n), buf.data(), &fit, &work);
  if (status < 0) return QFEAT_NO_CONVERGENCE;  // no statistics
  while (status == 0) status = course.improve(&fit, &work);
  uint32_t rc = stats(fit.dev, n);
  course.release(&fit);
  if (rc) return rc;
  if (status != 3 && status != 4) return QFEAT_NO_CONVERGENCE;

  k.write(&work, sizeof work);
  return course.graphicsPoints ? k.complete(n, buf.data()) : k.complete();
}

// One record of the n signed deviations (stride 1).
auto signedStats(statStru* out) {
  return [out](const double* dev, uint32_t n) -> uint32_t {
    if (out) *out = statistics(0, n, 1, dev);
    return QFEAT_OK;
  };
}

}  // namespace

extern "C" {

uint32_t line_Po(uint32_t n, const gentStru* const* points, const datum* d, statStru* stats,
                 gentStru* result) {
  if (uint32_t rc = fitEntryChecks(n, points, d, result, QFEAT_LINE, sizeof(line))) return rc;
  static const FitCourse<line> course{QFEAT_LINE, -1, true, lineFitImprove, lineFitFree};
  auto init = [](int m, const point* p, fitStru* f, line* s) {
    return lineFitInitialize(m, qfeat_fitMaxIts, kFitTolerance, p, f, s);
  };
  // The distance of each point from the line, from its two deviations across it.
  auto distances = [stats](const double* dev, uint32_t m) -> uint32_t {
    std::vector<double> dist;
    try {
      dist.resize(m);
    } catch (...) {
      return QFEAT_NO_MEMORY;
    }
    for (uint32_t i = 0; i < m; ++i) dist[i] = std::hypot(dev[2 * i], dev[2 * i + 1]);
    if (stats) *stats = statistics(1, m, 1, dist.data());
    return QFEAT_OK;
  };
  return runFit(course, n, points, d, result, init, distances);
}

uint32_t plane_Po(uint32_t n, const gentStru* const* points, const datum* d, statStru* stats,
                  gentStru* result) {
  if (uint32_t rc = fitEntryChecks(n, points, d, result, QFEAT_PLANE, sizeof(plane))) return rc;
  static const FitCourse<plane> course{QFEAT_PLANE, -1, true, planeFitImprove, planeFitFree};
  auto init = [](int m, const point* p, fitStru* f, plane* s) {
    return planeFitInitialize(m, qfeat_fitMaxIts, kFitTolerance, p, f, s);
  };
  return runFit(course, n, points, d, result, init, signedStats(stats));
}

uint32_t circle_Po(uint32_t n, const gentStru* const* points, int32_t fixRadius, const datum* d,
                   statStru* stats, gentStru* result) {
  if (uint32_t rc = checkFeat(result)) return rc;
  if (uint32_t rc = checkType(result, QFEAT_CIRCLE, sizeof(circle))) return rc;
  if (d && !validDatum(d)) return QFEAT_BAD_ENTITY;
  if (n && !points) return QFEAT_BAD_ENTITY;
  for (uint32_t i = 0; i < n; ++i)
    if (uint32_t rc = checkReady(points[i])) return rc;
  static const FitCourse<circle> course{QFEAT_CIRCLE, offsetof(circle, radius), true,
                                        circleFitImprove, circleFitFree};
  auto init = [fixRadius](int m, const point* p, fitStru* f, circle* s) {
    return circleFitInitialize(fixRadius, m, qfeat_fitMaxIts, kFitTolerance, p, f, s);
  };
  // Radial deviations, deviations along the normal, and the root-sum-square of each pair.
  auto three = [stats](const double* dev, uint32_t m) -> uint32_t {
    if (stats) {
      stats[0] = statistics(0, m, 2, dev);
      stats[1] = statistics(0, m, 2, dev + 1);
      stats[2] = statSRSS(m, 2, dev);
    }
    return QFEAT_OK;
  };
  return runFit(course, n, points, d, result, init, three);
}

uint32_t sphere_Po(uint32_t n, const gentStru* const* points, int32_t fixRadius, const datum* d,
                   statStru* stats, gentStru* result) {
  if (uint32_t rc = fitEntryChecks(n, points, d, result, QFEAT_SPHERE, sizeof(sphere)))
    return rc;
  static const FitCourse<sphere> course{QFEAT_SPHERE, offsetof(sphere, radius), false,
                                        sphereFitImprove, sphereFitFree};
  auto init = [fixRadius](int m, const point* p, fitStru* f, sphere* s) {
    return sphereFitInitialize(fixRadius, m, qfeat_fitMaxIts, kFitTolerance, p, f, s);
  };
  return runFit(course, n, points, d, result, init, signedStats(stats));
}

uint32_t tube_Po(uint32_t n, const gentStru* const* points, int32_t fixRadius, const datum* d,
                 statStru* stats, gentStru* result) {
  if (uint32_t rc = fitEntryChecks(n, points, d, result, QFEAT_TUBE, sizeof(tube))) return rc;
  static const FitCourse<tube> course{QFEAT_TUBE, offsetof(tube, radius), true, tubeFitImprove,
                                      tubeFitFree};
  auto init = [fixRadius](int m, const point* p, fitStru* f, tube* s) {
    return tubeFitInitialize(fixRadius, m, qfeat_fitMaxIts, kFitTolerance, p, f, s);
  };
  return runFit(course, n, points, d, result, init, signedStats(stats));
}

}  // extern "C"
