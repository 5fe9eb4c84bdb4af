// Coordinate systems and the conversion of coordinates between the internal form (metres and
// radians, Cartesian) and the user's units and coordinate system: one triplet, the data of a
// feature type, and the coordinates of an entity in a frame under a condition.
#include <cstring>

#include "Qstore32.h"

namespace {

// What each slot of a feature type's data holds.
enum Slot : uint8_t { kEnd, kPosition, kDirection, kDistance, kAngle, kOrigin };

struct Layout {
  uint8_t type;
  Slot slots[4];
};

// Frames hold their three axes (nine doubles) before the origin.
constexpr Layout kLayouts[] = {
    {8, {kPosition, kDirection, kDistance, kEnd}},
    {63, {kPosition, kDirection, kDistance, kEnd}},
    {94, {kPosition, kDirection, kDistance, kEnd}},
    {28, {kOrigin, kEnd}},
    {64, {kOrigin, kEnd}},
    {136, {kOrigin, kEnd}},
    {40, {kPosition, kDirection, kEnd}},
    {66, {kPosition, kDirection, kEnd}},
    {69, {kPosition, kEnd}},
    {85, {kPosition, kDistance, kEnd}},
    {99, {kDirection, kEnd}},
    {120, {kPosition, kDirection, kAngle, kEnd}},
    {141, {kPosition, kDirection, kDistance, kDistance}},
    {142, {kPosition, kDirection, kDistance, kDistance}},
};
constexpr Layout kCurvePiece{29, {kOrigin, kEnd}};  // a frame only to the entity conversion

const Layout* layoutOf(uint8_t type, bool entity) {
  for (const Layout& l : kLayouts)
    if (l.type == type) return &l;
  return entity && type == kCurvePiece.type ? &kCurvePiece : nullptr;
}

bool isPositionType(int type) {
  switch (type) {
    case 8: case 40: case 63: case 66: case 69: case 85: case 94: case 120: case 141: case 142:
      return true;
    default:
      return false;
  }
}

bool isFrameType(uint8_t type) { return type == 28 || type == 29 || type == 64 || type == 136; }

// Converts data by its layout; doubles are read and written bytewise, since entity data may sit
// at any address.
void convertLayout(int direction, const Layout& layout, const usystStru* u, const csystStru* c,
                   uint8_t* data) {
  uint8_t* at = data;
  for (Slot s : layout.slots) {
    double v[3];
    switch (s) {
      case kEnd:
        return;
      case kOrigin:
        at += 9 * sizeof(double);
        [[fallthrough]];
      case kPosition:
        std::memcpy(v, at, sizeof v);
        tripletForm(direction, 69, u, c, v);
        std::memcpy(at, v, sizeof v);
        at += sizeof v;
        break;
      case kDirection:
        at += sizeof v;
        break;
      case kDistance:
      case kAngle:
        std::memcpy(v, at, sizeof(double));
        realForm(direction, s == kDistance ? QSTORE_DISTANCE : QSTORE_ANGLE, u, v);
        std::memcpy(at, v, sizeof(double));
        at += sizeof(double);
        break;
    }
  }
}

uint8_t setOf(const gentStru* g) { return g->tag.type[2]; }

bool activeSet(uint8_t* code) {
  if (qfeat_activeSet < 0 || qfeat_activeSet >= qfeat_numSets) return false;
  *code = qfeat_sets[qfeat_activeSet];
  return true;
}

}  // namespace

extern "C" {

int csystSetDefault(csystStru* c) {
  c->system = QSTORE_CARTESIAN;
  c->marker = QSTORE_CSYST_MARKER;
  return 0;
}

int csystSet(uint32_t system, uint32_t marker, csystStru* c) {
  c->system = system;
  c->marker = marker;
  return 0;
}

int validCsyst(const csystStru* c) {
  return c && c->system < 3 && c->marker == QSTORE_CSYST_MARKER ? 1 : 0;
}

int tripletForm(int direction, int type, const usystStru* u, const csystStru* c, double* xyz) {
  if (!isPositionType(type) || (direction != 0 && direction != 1)) return 0;
  point p{xyz[0], xyz[1], xyz[2]};
  const uint32_t* quantities = nullptr;
  static constexpr uint32_t kCartesian[3] = {QSTORE_DISTANCE, QSTORE_DISTANCE, QSTORE_DISTANCE};
  static constexpr uint32_t kCylindrical[3] = {QSTORE_DISTANCE, QSTORE_ANGLE, QSTORE_DISTANCE};
  static constexpr uint32_t kSpherical[3] = {QSTORE_DISTANCE, QSTORE_ANGLE, QSTORE_ANGLE};
  switch (c->system) {
    case QSTORE_CARTESIAN: quantities = kCartesian; break;
    case QSTORE_CYLINDRICAL: quantities = kCylindrical; break;
    case QSTORE_SPHERICAL: quantities = kSpherical; break;
    default: return 0;
  }
  if (direction == 0) {
    if (c->system == QSTORE_CYLINDRICAL) pointCartToPolar(&p);
    if (c->system == QSTORE_SPHERICAL) pointCartToSphere(&p);
  }
  realForm(direction, quantities[0], u, &p.x);
  realForm(direction, quantities[1], u, &p.y);
  realForm(direction, quantities[2], u, &p.z);
  if (direction == 1) {
    if (c->system == QSTORE_CYLINDRICAL) pointPolarToCart(&p);
    if (c->system == QSTORE_SPHERICAL) pointSphereToCart(&p);
  }
  xyz[0] = p.x;
  xyz[1] = p.y;
  xyz[2] = p.z;
  return 0;
}

int coordForm(int direction, uint8_t type, const usystStru* u, const csystStru* c, void* data) {
  if (const Layout* l = layoutOf(type, false))
    convertLayout(direction, *l, u, c, static_cast<uint8_t*>(data));
  return 0;
}

int gentleForm(int direction, uint8_t type, const usystStru* u, const csystStru* c,
               const gentStru* g, const gentStru* frame, const datum* d, condStru cond,
               void* data) {
  if (!validGent(g) || !(validFrame(frame) || validStation(frame))) return QFEAT_BAD_ENTITY;
  if (g->state < 4 || frame->state < 4) return QFEAT_INCOMPLETE;
  if (direction != 0 && direction != 1) return 0;
  if (!data) return QFEAT_BAD_ARGUMENT;

  const Layout* layout = layoutOf(type, true);
  auto* bytes = static_cast<uint8_t*>(data);
  const lumpStru* station = qfeat::at<lumpStru>(g->station);
  uint8_t active = 0;
  const bool haveActive = activeSet(&active);
  int rc = 0;

  if (direction == 1) {
    // Into the internal form first, so that the scale between the sets meets metres and never
    // the angles of a cylindrical or spherical entry (in Cartesian form both orders agree).
    if (layout) convertLayout(1, *layout, u, c, bytes);
    if (isFrameType(type)) {
      xfrm x;
      std::memcpy(&x, bytes, sizeof x);
      xfrmInvert(&x);
      std::memcpy(bytes, &x, sizeof x);
    }
    if (haveActive && setOf(g) != active && !condIsAbsolute(cond)) {
      double scale = 1.0;
      rc = diffScaleBetweenSets(lumpActiveSetAlias(station), station, cond, &scale);
      if (rc == 0) applyScaleToCoord(g->tag.type[1], scale, g->count, data);
    }
    return rc;
  }

  if ((rc = gentCoord(type, g, frame, d, cond, data))) return rc;
  if (haveActive && setOf(g) != active && setOf(frame) != active && !condIsAbsolute(cond)) {
    double scale = 1.0;
    rc = diffScaleBetweenSets(station, lumpActiveSetAlias(station), cond, &scale);
    if (rc == 0) applyScaleToCoord(g->tag.type[1], scale, g->count, data);
  }
  if (layout) convertLayout(0, *layout, u, c, bytes);
  return rc;
}

}  // extern "C"
