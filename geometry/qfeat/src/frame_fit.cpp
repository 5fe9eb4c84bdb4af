// Frames fitted to point pairs: the datum's set-1 frame placed by a least-squares fit of
// measured set-1 points onto their set-52 partners, with the scale fitted or held.
#include <algorithm>
#include <cstring>
#include <vector>

#include "temporary.h"

using namespace qfeat;

namespace {

constexpr uint8_t kBuilding = 3;
constexpr uint8_t kReady = 4;
constexpr uint32_t kMirrorY = 37;
constexpr double kTolerance = 1e-6;
constexpr unsigned kScaleFitted = 2;
constexpr unsigned kScaleHeld = 4;
constexpr unsigned kAllRotations = 4;

bool pairType(const gentStru* g) {
  const uint8_t t = featType(g);
  return t == QFEAT_POINT || t == QFEAT_CIRCLE || t == QFEAT_SPHERE;
}

bool temperatureCompensated(const lumpStru* l) {
  if (l->expansion == kNone) return false;
  for (uint32_t i = 0; i < lumpEvents(l); ++i)
    if (const event* e = lumpEventAt(l, i); e && e->kind == QFEAT_EVENT_TEMPERATURE) return true;
  return false;
}

// The scale of a station's last position, or null when it has none.
lumpPosition* lastPosition(const lumpStru* l) {
  const uint32_t n = lumpPositions(l);
  return n ? lumpPosAt(l, n - 1) : nullptr;
}
bool hasScale(const lumpStru* l) {
  const lumpPosition* p = lastPosition(l);
  // A zero scale relates nothing and would turn every position scale infinite.
  return p && p->scale != kNone && p->scale != 0.0;
}

void scalePositions(lumpStru* l, double factor) {
  for (uint32_t i = 0; i < lumpPositions(l); ++i)
    if (lumpPosition* p = lumpPosAt(l, i); p && p->scale != kNone) p->scale *= factor;
}

// Statistics of the residual components whose weight is above 0, then of the residual lengths.
void writeStatistics(uint32_t n, const double* dev, const double* weights, statStru* stats) {
  if (!stats) return;
  std::vector<double> use;
  use.reserve(n);
  for (int k = 0; k < 3; ++k) {
    use.clear();
    for (uint32_t i = 0; i < n; ++i)
      if (!weights || weights[3 * i + k] > 0.0) use.push_back(dev[3 * i + k]);
    stats[k] = statistics(0, static_cast<unsigned>(use.size()), 1, use.data());
  }
  stats[3] = statBestfit(n, 3, weights, dev);
}

// The fitting run (steps from the version hold on): 0, 6, 102, 103 or gentCoord's codes.
int fitFrame(uint32_t n, const gentStru* const* set1, const gentStru* const* set52,
             const gentStru* pln, uint32_t code, const double* weights, const uint32_t* indices,
             const datum* d, gentStru* f1, const gentStru* f52, lumpStru* l1, unsigned scaleMode,
             double scale, statStru* stats) {
  VersionScope hold(0);
  std::vector<point> measured, reference;
  try {
    measured.resize(n);
    reference.resize(n);
  } catch (...) {
    return QFEAT_NO_MEMORY;
  }
  const gentStru* parent = parentOf(f1);
  const condStru absolute{QFEAT_COND_SCALE, 1.0}, current{QFEAT_COND_CURRENT, kNone};
  for (uint32_t i = 0; i < n; ++i) {
    if (!pairType(set52[i]) || !pairType(set1[i])) return QFEAT_FRAME_FIT;
    // Each feature as its own type; its point or centre leads its data.
    if (int rc = coordTriple(featType(set52[i]), set52[i], f52, d, absolute, &reference[i]))
      return rc;
    if (int rc = coordTriple(featType(set1[i]), set1[i], parent, d, current, &measured[i]))
      return rc;
  }
  int idx[3];
  const int* idxp = nullptr;
  if (indices) {
    for (int k = 0; k < 3; ++k) idx[k] = static_cast<int>(indices[k]);
    idxp = idx;
  }
  xfrm m{};
  unsigned axisMode = kAllRotations;
  if (pln) {
    std::vector<uint8_t> buf;
    try {
      buf.assign(std::max<size_t>(gentDataSize(pln), sizeof(plane)), 0);
    } catch (...) {
      return QFEAT_NO_MEMORY;
    }
    if (int rc = gentCoord(QFEAT_PLANE, pln, parent, d, current, buf.data())) return rc;
    plane s;
    std::memcpy(&s, buf.data(), sizeof s);
    int axis = 0;
    if (pointFitFixedAxis(n, measured.data(), reference.data(), idxp, &s.normal, &axis))
      return QFEAT_NO_CONVERGENCE;
    m.r.m[axis][0] = s.normal.x;
    m.r.m[axis][1] = s.normal.y;
    m.r.m[axis][2] = s.normal.z;
    axisMode = static_cast<unsigned>(axis);
  }
  if ((code & 0xFFFF) == kMirrorY)
    for (point& p : reference) p.y *= -1.0;

  fitStru fit{};
  int status = pointFitInitialize(scaleMode, axisMode, n, qfeat_fitMaxIts, kTolerance,
                                  measured.data(), reference.data(), weights, idxp, &fit, &m,
                                  &scale);
  if (status < 0) return QFEAT_NO_CONVERGENCE;
  while (status == FIT_CONTINUE) status = pointFitImprove(&fit, &m, &scale);
  writeStatistics(n, fit.dev, weights, stats);
  pointFitFree(&fit);
  if (status != FIT_STALLED && status != FIT_CONVERGED) return QFEAT_NO_CONVERGENCE;

  xfrmInvert(&m);
  xfrmCopy(&m, static_cast<xfrm*>(qfeatBlock(f1->data)));
  f1->condition = current;
  f1->positionIndex = l1->positionCount;
  if (scaleMode == kScaleFitted) scalePositions(l1, scale / lastPosition(l1)->scale);
  f1->state = kReady;
  return QFEAT_OK;
}

// Both exports; fitScale < 0 for frame_nPo (the scale is fitted unless the station is
// temperature-compensated).
int framePairs(uint32_t n, const gentStru* const* set1, const gentStru* const* set52,
               const gentStru* pln, int fitScale, uint32_t code, const double* weights,
               const uint32_t* indices, const datum* d, statStru* stats) {
  gentStru* f1 = frame_Datum(1, d);
  gentStru* f52 = frame_Datum(52, d);
  if (!f1 || !f52) return QFEAT_NO_FRAME_PATH;
  const void* f1Data = qfeatBlock(f1->data);
  if (!f1Data || !room(f1Data, sizeof(xfrm))) return QFEAT_BAD_ENTITY;
  // An empty pair list has no first feature to take the parent frame from.
  if (n == 0 || !set1 || !set52) return QFEAT_FRAME_FIT;
  if (!validFeat(set1[0])) return QFEAT_BAD_ENTITY;
  if (!parentOf(set1[0])) return QFEAT_FRAME_FIT;
  f1->parent = set1[0]->parent;
  for (uint32_t i = 0; i < n; ++i) {
    if (!set1[i] || !set52[i]) return QFEAT_BAD_ENTITY;
    if (set1[i]->state < kReady || set52[i]->state < kReady) return QFEAT_INCOMPLETE;
  }
  f1->state = kBuilding;
  lumpStru* l1 = stationOf(f1);
  lumpStru* l52 = stationOf(f52);
  if (!validLump(l52) || !validLump(l1)) return QFEAT_BAD_LUMP;
  if (std::memcmp(l1->tag.name, l52->tag.name, sizeof l1->tag.name) != 0) return QFEAT_FRAME_FIT;
  for (uint32_t i = 0; i < n; ++i)
    if (stationOf(set1[i]) != l1) return QFEAT_NO_STATION;
  for (uint32_t i = 0; i < n; ++i)
    if (stationOf(set52[i]) != l52) return QFEAT_NO_STATION;
  if (!hasScale(l52) || !hasScale(l1)) return QFEAT_NO_CONDITION_VALUE;

  unsigned mode = kScaleFitted;
  double scale = 1.0;
  if (temperatureCompensated(l1)) {
    mode = kScaleHeld;
    scale = lastPosition(l1)->scale;
  } else if (fitScale == 0) {
    // The station's scales become relative to its last position, before anything is read.
    mode = kScaleHeld;
    scalePositions(l1, 1.0 / lastPosition(l1)->scale);
  }
  return fitFrame(n, set1, set52, pln, code, weights, indices, d, f1, f52, l1, mode, scale,
                  stats);
}

}  // namespace

extern "C" {

int frame_nPo(uint32_t n, const gentStru* const* set1, const gentStru* const* set52,
              const gentStru* pln, uint32_t code, const double* weights,
              const uint32_t* indices, const datum* d, statStru* stats) {
  return framePairs(n, set1, set52, pln, -1, code, weights, indices, d, stats);
}

int frame_nPts(uint32_t n, const gentStru* const* set1, const gentStru* const* set52,
               const gentStru* pln, int32_t fitScale, uint32_t code, const double* weights,
               const uint32_t* indices, const datum* d, statStru* stats) {
  return framePairs(n, set1, set52, pln, fitScale != 0 ? 1 : 0, code, weights, indices, d,
                    stats);
}

}  // extern "C"
