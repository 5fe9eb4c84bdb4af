// Curve constructions: polylines through points, the plane section of a polyline, and plane
// sections of a surface traced by a zig-zag path (one surface piece per window of crossings).
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "construct.h"

using namespace qfeat;

namespace {

constexpr double kTiny = 1e-14;
constexpr uint32_t kCurveTail = 72;   // bytes behind a curve's points from version 1 on
constexpr uint32_t kPathRecord = 32;  // a valued-curve element: point and value
constexpr uint32_t kWindow = 7;       // crossings around one section point

vector diff(point a, point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(vector a, vector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vector cross(vector a, vector b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dist(point a, point b) { return distBetweenPoints(&a, &b); }

// The curve result checks: a valid feature (116) of type 14 (118).
uint32_t checkCurveResult(const gentStru* result) {
  if (!validFeat(result)) return QFEAT_BAD_ENTITY;
  return featType(result) == QFEAT_CURVE ? QFEAT_OK : QFEAT_WRONG_TYPE;
}

// Replaces the curve's data by k points; under version 1 or 2 the 72 bytes behind the old
// points follow the new ones. 0, or 6 with the old record kept.
uint32_t replaceCurve(gentStru* g, const point* pts, uint32_t k, uint32_t version) {
  const uint32_t tail = version ? kCurveTail : 0;
  const uint64_t bytes = uint64_t{sizeof(point)} * k + tail;
  if (bytes > UINT32_MAX) return QFEAT_NO_MEMORY;
  auto* block = static_cast<uint8_t*>(qfeatBlockAlloc(static_cast<uint32_t>(bytes)));
  if (!block) return QFEAT_NO_MEMORY;
  if (k) std::memcpy(block, pts, sizeof(point) * k);
  void* old = qfeatBlock(g->data);
  if (tail && old) {
    const uint64_t at = uint64_t{sizeof(point)} * g->count;
    const uint32_t have = blockSize(old);
    if (have == UINT32_MAX || have >= at + tail)
      std::memcpy(block + sizeof(point) * k, static_cast<uint8_t*>(old) + at, tail);
  }
  qfeatBlockFree(old);  // a curve holds no sub-blocks; the carried bytes move as they are
  g->data = qfeatHandleOf(block);
  g->count = k;
  return QFEAT_OK;
}

// Parent frame, station and condition of the common frame; the position index stays.
void bindKeepingIndex(gentStru* g, const Construction& k) {
  g->parent = qfeatHandleOf(k.frame());
  g->station = qfeatHandleOf(k.station());
  g->condition = k.condition();
}

// The crossing of the line from a towards b with the plane: false when the segment has no
// direction or its line does not meet the plane.
bool lineMeets(point a, point b, const plane& s, point* x, vector* u = nullptr) {
  vector d = diff(b, a);
  if (vectorNormalize(&d) < kTiny) return false;
  line ln;
  lineFromComponents(&a, &d, &ln);
  if (u) *u = d;
  return pointCpaLineAndPlane(&ln, &s, x) == 0;
}

// Whether the step a -> b with its line meeting the plane at x crosses the plane.
bool crosses(point a, point b, point x, bool* atEnd) {
  vector va = diff(a, x), vb = diff(b, x);
  *atEnd = false;
  if (vectorNormalize(&va) < kTiny) return true;
  if (vectorNormalize(&vb) < kTiny) {
    *atEnd = true;
    return true;
  }
  return dot(va, vb) < 0.0;
}

// Chain of section points: the one farthest from their mean first, then each next the nearest
// to the one before; the last point found keeps its place.
void chain(std::vector<point>& p) {
  const size_t k = p.size();
  if (k <= 2) return;
  point c{0, 0, 0};
  for (const point& q : p) c = {c.x + q.x, c.y + q.y, c.z + q.z};
  c = {c.x / k, c.y / k, c.z / k};
  size_t far = 0;
  double best = 0.0;
  for (size_t i = 0; i < k; ++i)
    if (double d = dist(p[i], c); d > best) best = d, far = i;
  std::swap(p[0], p[far]);
  for (size_t a = 1; a + 1 < k; ++a)
    for (size_t b = a + 1; b + 1 < k; ++b)
      if (dist(p[b], p[a - 1]) < dist(p[a], p[a - 1])) std::swap(p[a], p[b]);
}

// A point's foot on the piece, searched from its own local x and y (unchanged when there is
// none).
point onPiece(const patch& pt, point p) {
  point local = p;
  pointResolve(0, &pt.frame, &local);
  double prm[2] = {local.x, local.y}, d = 0.0;
  pointCpaPatch(&pt, prm, &d, &p);
  return p;
}

uint32_t pieceCode(int rc) {
  if (rc == 0) return QFEAT_OK;
  return rc == -4 ? QFEAT_NO_MEMORY : QFEAT_TOO_FEW;
}

// One section point of curve_TrPlOff from the window of crossings c[0..7].
uint32_t windowPoint(const std::vector<point>& P, const uint32_t* c, const plane& s,
                     const vector& d0, vector* side, bool first, double move, point* out) {
  std::vector<point> samples;
  samples.reserve(std::min<uint32_t>(c[7] - c[0], 100));
  for (int k = 0; k < 6; ++k) {
    const uint32_t step = (c[k + 1] - c[k]) / 14 + 1;
    for (uint32_t i = c[k]; i < c[k + 1]; i += step) samples.push_back(P[i]);
  }
  const uint32_t mid = c[4];
  // Height axis: the path's direction at the middle crossing (turned to d0's side) across the
  // direction of the scan from the first crossing to the last, on the first window's side.
  vector along = diff(P[mid], P[mid + 1]), span = diff(P[c[7]], P[c[0]]);
  vectorNormalize(&along);
  vectorNormalize(&span);
  if (dot(along, d0) < 0.0) along = {-along.x, -along.y, -along.z};
  vector axis = cross(along, span);
  if (vectorNormalize(&axis) < kTiny) return QFEAT_TOO_FEW;
  if (first) *side = axis;
  else if (dot(axis, *side) < 0.0) axis = {-axis.x, -axis.y, -axis.z};

  auto pt = std::make_unique<patch>();
  const point origin = P[mid];
  if (uint32_t rc = pieceCode(patchCreate(static_cast<int>(samples.size()), &origin, &axis,
                                          samples.data(), pt.get())))
    return rc;
  if (uint32_t rc = pieceCode(patchOffset(move, pt.get()))) return rc;

  // Walk the path projected onto the moved piece from the fourth crossing until the crossing
  // at or after the middle one; steps with both ends far out on the piece are passed over.
  const point q = onPiece(*pt, pt->frame.t);
  const double far = 0.75 * pt->radius;
  point cur = onPiece(*pt, P[c[3]]), x = P[mid];
  int counter = 0;
  for (uint32_t i = c[3] + 1; i < c[5] && counter < 2; ++i) {
    const point next = onPiece(*pt, P[i]);
    if (dist(cur, q) > far && dist(next, q) > far) continue;
    const point prev = cur;
    cur = next;
    point meet;
    if (!lineMeets(prev, cur, s, &meet)) continue;
    x = meet;
    bool atEnd;
    if (crosses(prev, cur, x, &atEnd)) counter = i < mid ? counter + 1 : 2;
  }
  *out = x;
  return QFEAT_OK;
}

}  // namespace

extern "C" {

uint32_t curve_Po(uint32_t n, const gentStru* const* points, const datum* d, gentStru* result) {
  if (!result) return QFEAT_BAD_ENTITY;
  result->state = kBuilding;  // before any check
  if (uint32_t rc = checkDatum(d)) return rc;
  if (uint32_t rc = checkCurveResult(result)) return rc;
  if (n == 0 || !points) return QFEAT_INCOMPLETE;
  for (uint32_t i = 0; i < n; ++i) {
    if (!validFeat(points[i])) return QFEAT_BAD_ENTITY;
    if (uint32_t rc = checkReady(points[i])) return rc;
  }
  const uint32_t version = getDataStructureVersion();
  Construction k(result);
  std::vector<point> p;
  try {
    p.resize(n);
  } catch (...) {
    return QFEAT_NO_MEMORY;
  }
  if (uint32_t rc = k.commonFrame(points[0], d)) return rc;
  for (uint32_t i = 0; i < n; ++i)
    if (uint32_t rc = k.copy(QFEAT_POINT, points[i], &p[i])) return rc;
  if (uint32_t rc = replaceCurve(result, p.data(), n, version)) return rc;
  return k.completeWithoutGraphics();
}

uint32_t curve_PlCu(const gentStru* pln, const gentStru* curve, const datum* d,
                    gentStru* result) {
  if (!validGent(pln) || !validGent(curve)) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = checkDatum(d, true)) return rc;
  if (uint32_t rc = checkReady(pln)) return rc;
  if (uint32_t rc = checkReady(curve)) return rc;
  if (uint32_t rc = checkCurveResult(result)) return rc;
  const uint32_t version = getDataStructureVersion();
  const uint8_t state = result->state;
  Construction k(result);
  result->state = state;  // not marked building
  if (uint32_t rc = k.commonFrame(setOf(curve), curve, d)) return rc;
  plane s;
  if (uint32_t rc = k.copy(QFEAT_PLANE, pln, &s)) return rc;
  const uint32_t count = curve->count;
  std::vector<point> P, found;
  try {
    P.resize(std::max<uint32_t>(count, 1));  // a curve of no points is still copied (checked)
    found.reserve(count);
  } catch (...) {
    return QFEAT_NO_MEMORY;
  }
  if (uint32_t rc = k.copyBytes(QFEAT_CURVE, curve, P.data(), sizeof(point) * count)) return rc;

  for (uint32_t i = 0; i + 1 < count; ++i) {
    point x;
    vector u;
    if (!lineMeets(P[i], P[i + 1], s, &x, &u)) continue;
    const double t1 = dot(diff(P[i], x), u), t2 = dot(diff(P[i + 1], x), u);
    const bool atEnd = std::fabs(t2) < kTiny;
    // A crossing at the segment's end is taken once, here, and the next segment skipped.
    if (std::fabs(t1) < kTiny || (t1 * t2 < 0.0 && !atEnd)) found.push_back(x);
    if (atEnd) {
      found.push_back(x);
      ++i;
    }
  }
  chain(found);
  const uint32_t n = static_cast<uint32_t>(found.size());
  if (uint32_t rc = replaceCurve(result, found.data(), n, version)) return rc;
  k.restoreVersion();
  setGraphicsData(QFEAT_CURVE, 0, nullptr, k.data());
  bindKeepingIndex(result, k);
  result->state = n ? kReady : kBuilding;
  return n ? QFEAT_OK : QFEAT_NO_CONVERGENCE;
}

uint32_t curve_TrPlOff(const gentStru* path, const gentStru* pln, double offset, const datum* d,
                       gentStru* result) {
  if (!validGent(path) || !validGent(pln)) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = checkDatum(d, true)) return rc;
  if (uint32_t rc = checkReady(path)) return rc;
  if (uint32_t rc = checkReady(pln)) return rc;
  if (path->state != kReady || pln->state != kReady) return QFEAT_INCOMPLETE;
  if (uint32_t rc = checkCurveResult(result)) return rc;
  const uint32_t count = path->count;
  if (count < 2) return QFEAT_INCOMPLETE;  // no first segment
  const uint32_t version = getDataStructureVersion();
  const uint8_t state = result->state;
  Construction k(result);
  result->state = state;  // untouched until success
  if (uint32_t rc = k.commonFrame(path, d)) return rc;
  plane s;
  if (uint32_t rc = k.copy(QFEAT_PLANE, pln, &s)) return rc;
  std::vector<uint8_t> records;
  std::vector<point> P;
  std::vector<uint32_t> cross;
  try {
    records.resize(size_t{kPathRecord} * count);
    P.resize(count);
    cross.reserve(count);
  } catch (...) {
    return QFEAT_NO_MEMORY;
  }
  if (uint32_t rc = k.copyBytes(QFEAT_VALUED_CURVE, path, records.data(), records.size()))
    return rc;
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(&P[i], records.data() + size_t{kPathRecord} * i, sizeof(point));
  vector d0 = diff(P[1], P[0]);
  vectorNormalize(&d0);

  for (uint32_t i = 1; i < count; ++i) {
    point x;
    if (!lineMeets(P[i - 1], P[i], s, &x)) continue;
    bool atEnd;
    if (!crosses(P[i - 1], P[i], x, &atEnd)) continue;
    cross.push_back(i);
    if (atEnd) ++i;
  }
  if (cross.size() < kWindow) return QFEAT_TOO_FEW;
  const uint32_t windows = static_cast<uint32_t>(cross.size()) - kWindow;
  std::vector<point> out;
  try {
    out.resize(windows);
  } catch (...) {
    return QFEAT_NO_MEMORY;
  }
  vector side{0, 0, 0};
  for (uint32_t j = 0; j < windows; ++j) {
    double scale = 1.0;
    if (int rc = absScaleFromCondition(stationOf(path), path->condition, &scale))
      return static_cast<uint32_t>(rc);
    if (uint32_t rc = windowPoint(P, &cross[j], s, d0, &side, j == 0, -offset * scale, &out[j]))
      return rc;
  }
  if (uint32_t rc = replaceCurve(result, out.data(), windows, version)) return rc;
  k.restoreVersion();
  setGraphicsData(QFEAT_CURVE, 0, nullptr, k.data());
  bindKeepingIndex(result, k);
  result->state = kReady;
  return QFEAT_OK;
}

}  // extern "C"
