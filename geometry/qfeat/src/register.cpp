// Features changed in place: registration onto a plane, rectification along a direction, the
// shift of a curve piece on a surface piece, and the feature a datum holds in a set.
#include <memory>

#include "construct.h"
#include "temporary.h"
#include "turn_over.h"

using namespace qfeat;

namespace {

constexpr uint8_t kAlong = 'G';
constexpr uint8_t kAgainst = '3';
constexpr uint8_t kPointKind = 'E';
constexpr uint8_t kDirectionKind = 'c';
constexpr double kProximity = 1.5;

bool hasAxis(uint8_t t) {
  return t == QFEAT_CIRCLE || t == QFEAT_LINE || t == QFEAT_PLANE || t == QFEAT_TUBE;
}

// The feature's data with room for `bytes`, or null.
void* dataWith(const gentStru* g, uint32_t bytes) {
  void* d = qfeatBlock(g->data);
  return d && room(d, bytes) ? d : nullptr;
}

// The new point of a feature registered onto a plane, in the feature's parent frame.
int registeredPoint(const gentStru* pln, const datum* d, const gentStru* g, point* out) {
  const XTAG asPoint = temporaryTag(g, QFEAT_POINT), asLine = temporaryTag(g, QFEAT_LINE);
  const uint8_t type = featType(g);
  Temporary lead, p;
  if (hasAxis(type)) {
    if (int rc = line_Fe(&asLine, g, lead.out())) return rc;
    if (int rc = point_Ge(&asPoint, g, p.out())) return rc;
    if (uint32_t rc = point_LiPl(lead.get(), pln, d, p.get())) return static_cast<int>(rc);
  } else if (type == QFEAT_POINT || type == QFEAT_SPHERE) {
    if (int rc = point_Ge(&asPoint, g, lead.out())) return rc;
    if (int rc = point_Ge(&asPoint, g, p.out())) return rc;
    if (uint32_t rc = point_PoPl(lead.get(), pln, d, p.get())) return static_cast<int>(rc);
  } else {
    return QFEAT_WRONG_TYPE;
  }
  return coordTriple(QFEAT_POINT, p.get(), parentOf(g), d, g->condition, out);
}

// Turns the feature when its direction points against dir (dir in its parent frame): 0, 118,
// 116 (no room for the direction), 108 (a curve piece that cannot be rebuilt).
int turnTowards(gentStru* g, const vector& dir) {
  auto against = [&](const double* u) {
    return dir.x * u[0] + dir.y * u[1] + dir.z * u[2] < 0.0;
  };
  auto flip = [](double* u) {
    for (int i = 0; i < 3; ++i) u[i] = -u[i];
  };
  const uint8_t type = featType(g);
  double u[3];
  if (type == QFEAT_VECTOR || hasAxis(type)) {
    const uint32_t at = type == QFEAT_VECTOR ? 0 : sizeof(point);
    void* d = dataWith(g, at + sizeof(vector));
    if (!d) return QFEAT_BAD_ENTITY;
    std::memcpy(u, static_cast<uint8_t*>(d) + at, sizeof u);
    if (against(u)) {
      flip(u);
      std::memcpy(static_cast<uint8_t*>(d) + at, u, sizeof u);
    }
    return QFEAT_OK;
  }
  if (type == QFEAT_SURFACE_PIECE || type == QFEAT_CURVE_PIECE) {
    const bool surface = type == QFEAT_SURFACE_PIECE;
    void* d = dataWith(g, surface ? sizeof(patch) : sizeof(frag));
    if (!d) return QFEAT_BAD_ENTITY;
    xfrm f;
    std::memcpy(&f, d, sizeof f);  // the piece's placement: rows are its axes
    const double* axis = f.r.m[surface ? 2 : 0];
    if (!against(axis)) return QFEAT_OK;
    if (surface) {
      vorn::qfeat::turnOverPatch(d);
      return QFEAT_OK;
    }
    return static_cast<int>(vorn::qfeat::reverseFrag(d));
  }
  return QFEAT_WRONG_TYPE;
}

// Turns g's direction towards the direction feature dir (in any frame): 125, 116, 113, the
// conversion and coordinate codes, 118 a type without direction, 108 a curve piece that cannot
// be rebuilt reversed (g unchanged). A perpendicular direction leaves g as it is.
int featRectifyToVector(const gentStru* dir, const datum* d, gentStru* g) {
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!validFeat(dir) || !validFeat(g)) return QFEAT_BAD_ENTITY;
  if (g->state < 4) return QFEAT_INCOMPLETE;
  int rc;
  {
    VersionScope hold(0);
    const XTAG asVector = temporaryTag(g, QFEAT_VECTOR);
    Temporary u, w;
    if ((rc = uector_Fe(&asVector, dir, u.out()))) return rc;
    // Made only to learn whether the feature has a direction (114 otherwise).
    if ((rc = uector_Fe(&asVector, g, w.out()))) return rc;
    vector v;
    if ((rc = coordTriple(QFEAT_VECTOR, u.get(), parentOf(g), d, g->condition, &v))) return rc;
    rc = turnTowards(g, v);
  }
  if (rc == 0) setGraphicsData(featType(g), 0, nullptr, qfeatBlock(g->data));
  return rc;
}

}  // namespace

extern "C" {

int featRegister(const gentStru* pln, const datum* d, gentStru* g) {
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!validFeat(pln) || !validFeat(g)) return QFEAT_BAD_ENTITY;
  if (g->state < 4) return QFEAT_INCOMPLETE;
  if (featType(pln) != QFEAT_PLANE) return QFEAT_WRONG_TYPE;
  void* data = dataWith(g, sizeof(point));
  if (!data) return QFEAT_BAD_ENTITY;
  point p;
  int rc;
  {
    VersionScope hold(0);
    rc = registeredPoint(pln, d, g, &p);
  }
  if (rc) return rc;
  std::memcpy(data, &p, sizeof p);
  setGraphicsData(featType(g), 0, nullptr, data);
  return QFEAT_OK;
}

int featRectify(const gentStru* ref, uint8_t kind, uint8_t mode, const datum* d, gentStru* g) {
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!ref) return QFEAT_BAD_ENTITY;
  const uint8_t refType = featType(ref);
  if (refType == QFEAT_FRAME || refType == QFEAT_STATION) {
    if (!(refType == QFEAT_FRAME ? validFrame(ref) : validStation(ref))) return QFEAT_BAD_ENTITY;
    if (kind != kPointKind) return QFEAT_WRONG_TYPE;
    if (!validFeat(g)) return QFEAT_BAD_ENTITY;
  } else {
    if (!validFeat(ref) || !validFeat(g)) return QFEAT_BAD_ENTITY;
    if (kind != kDirectionKind && kind != kPointKind) return QFEAT_WRONG_TYPE;
  }
  if (g->state < 4) return QFEAT_INCOMPLETE;
  if (mode != kAlong && mode != kAgainst) return QFEAT_BAD_MODE;

  const XTAG asVector = temporaryTag(g, QFEAT_VECTOR);
  Temporary v;
  if (kind == kDirectionKind) {
    if (mode == kAlong) return featRectifyToVector(ref, d, g);
    // Against: a reversed copy of the direction; the reference stays as it is.
    if (int rc = uector_Fe(&asVector, ref, v.out())) return rc;
  } else {
    const XTAG asPoint = temporaryTag(g, QFEAT_POINT);
    Temporary p1, p2;
    if (int rc = point_Ge(&asPoint, ref, p1.out())) return rc;
    if (int rc = point_Ge(&asPoint, g, p2.out())) return rc;
    if (int rc = gentCreate(&asVector, 0, parentOf(ref), stationOf(ref), 1, v.out())) return rc;
    if (uint32_t rc = vector_2Po(p2.get(), p1.get(), d, v.get())) return static_cast<int>(rc);
  }
  if (mode == kAgainst) {
    void* vd = dataWith(v.get(), sizeof(vector));
    if (!vd) return QFEAT_BAD_ENTITY;
    scalePoint(ptAt(vd, 0), -1.0);
  }
  return featRectifyToVector(v.get(), d, g);
}

int fragShift(const gentStru* surface, uint8_t mode, const valu* value, const datum* d,
              gentStru* piece) {
  if (uint32_t rc = checkDatum(d)) return static_cast<int>(rc);
  if (!validFeat(piece)) return QFEAT_BAD_ENTITY;
  if (featType(piece) != QFEAT_CURVE_PIECE) return QFEAT_WRONG_TYPE;
  if (!dataWith(piece, sizeof(frag))) return QFEAT_BAD_ENTITY;
  if (!validFeat(surface)) return QFEAT_BAD_ENTITY;
  if (!validValu(value)) return QFEAT_BAD_ARGUMENT;
  if (surface->state < 4 || value->state < 4) return QFEAT_INCOMPLETE;
  if (mode > 2) return QFEAT_KERNEL_FAILED;

  Construction k(piece);  // state 3, version held; no binding follows
  if (uint32_t rc = k.commonFrame(setOf(piece), piece, d)) return static_cast<int>(rc);
  auto pt = std::make_unique<patch>();
  if (uint32_t rc = k.copy(QFEAT_SURFACE_PIECE, surface, pt.get())) return static_cast<int>(rc);
  double distance = 0.0;
  if (int rc = valuAtCondition(value, k.condition(), &distance)) return rc;
  if (fragOffset(distance, mode, pt.get(), kProximity, static_cast<frag*>(k.data())) < 0)
    return QFEAT_OUTSIDE_PIECE;
  k.restoreVersion();
  setGraphicsData(QFEAT_CURVE_PIECE, 0, nullptr, k.data());
  piece->state = kReady;
  return QFEAT_OK;
}

gentStru* feat_Datum(uint8_t setCode, const datum* d) {
  if (!validDatum(d) || isFrameType(d->entityType)) return nullptr;
  const void* list = qfeatBlock(d->entities);
  if (!list) return nullptr;
  uint32_t n = qfeat_numSets < 0 ? 0 : static_cast<uint32_t>(qfeat_numSets);
  if (uint32_t have = blockSize(list); have != UINT32_MAX && n > have / 4) n = have / 4;
  for (uint32_t i = 0; i < n; ++i) {
    gentStru* g = at<gentStru>(rdU32(list, 4 * i));
    if (g && setOf(g) == setCode) return g;
  }
  return nullptr;
}

}  // extern "C"
