// Conversions between feature kinds: new entities made from an entity of another kind
// (gentMorf and its per-type conversions), and the in-place featInvert and uector_Ve.
#include <memory>
#include <vector>

#include "geom.h"
#include "turn_over.h"

using namespace qfeat;

namespace {

constexpr uint8_t kReverse = 51;  // '3': the direction reversed

bool isType(uint8_t t, std::initializer_list<uint8_t> set) {
  for (uint8_t s : set)
    if (s == t) return true;
  return false;
}

// The source's data block when it holds at least `bytes` bytes, else null.
const uint8_t* sourceData(const gentStru* g, uint32_t bytes) {
  const void* d = qfeatBlock(g->data);
  return d && room(d, bytes) ? static_cast<const uint8_t*>(d) : nullptr;
}

// The checks every per-type conversion makes, in the common order: the tag (115), its type
// against the target (118), the source (116, with `valid` as the predicate; a missing out too),
// the conversion (114) and the source's state (113). plane_Fe tests the state before the kind.
uint32_t conversionChecks(const XTAG* tag, uint8_t target, const gentStru* source,
                          int (*valid)(const gentStru*), gentStru** out,
                          bool stateFirst = false) {
  if (!validGentTag(tag)) return QFEAT_BAD_RESULT_TAG;
  if (tag->type[1] != target) return QFEAT_WRONG_TYPE;
  if (!out || !valid(source)) return QFEAT_BAD_ENTITY;
  if (stateFirst && source->state < 4) return QFEAT_INCOMPLETE;
  if (!validGentMorf(featType(source), target, nullptr)) return QFEAT_NO_CONVERSION;
  if (source->state < 4) return QFEAT_INCOMPLETE;
  return QFEAT_OK;
}

// Creates the new entity and copies the fields every conversion takes from its source: the
// state byte and the two bytes after it, the reference, the condition and the position index.
uint32_t createFrom(const XTAG* tag, const gentStru* source, uint8_t flags, gentStru* parent,
                    gentStru** out) {
  int rc = gentCreate(tag, flags, parent, stationOf(source), 1, out);
  if (rc) return static_cast<uint32_t>(rc);
  gentStru* g = *out;
  g->state = source->state;
  std::memcpy(g->bytes35, source->bytes35, sizeof g->bytes35);
  g->reference = source->reference;
  g->condition = source->condition;
  g->positionIndex = source->positionIndex;
  return QFEAT_OK;
}

void* dataOf(gentStru* g) { return qfeatBlock(g->data); }

// Writes bytes at the start of the new entity's data (bounded by its block).
void put(gentStru* g, const void* bytes, uint32_t n) {
  void* d = dataOf(g);
  if (!d) return;
  uint32_t have = blockSize(d);
  if (have != UINT32_MAX && have < n) n = have;
  std::memcpy(d, bytes, n);
}

// The whole data record of a source of the same type.
void putWhole(gentStru* g, const gentStru* source) {
  void* dst = dataOf(g);
  const void* src = qfeatBlock(source->data);
  if (dst && src) gentDataCopy(featType(g), 1, 1, src, &dst);
}

// The direction an axis code names, in the frame's own coordinates ((0, 0, 0) for another code).
vector axisDirection(int8_t axis, const vector (&byAxis)[3]) {
  int a = axis < 0 ? -axis : axis;
  if (a < 1 || a > 3) return {0, 0, 0};
  vector v = byAxis[a - 1];
  if (axis < 0) v = {-v.x, -v.y, -v.z};
  return v;
}

// line_Fr, plane_Fr and uector_Fr: a shape from an axis of a frame or station, bound to it.
uint32_t fromFrameAxis(const XTAG* tag, const gentStru* frame, int8_t axis, uint8_t target,
                       gentStru** out) {
  if (!validGentTag(tag)) return QFEAT_BAD_RESULT_TAG;
  if (tag->type[1] != target) return QFEAT_WRONG_TYPE;
  if (!out || (!validFrame(frame) && !validStation(frame))) return QFEAT_BAD_ENTITY;
  if (frame->state < 4) return QFEAT_INCOMPLETE;
  static const vector kLine[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  static const vector kPlane[3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};  // XY, YZ, ZX planes
  const vector v = axisDirection(axis, target == QFEAT_PLANE ? kPlane : kLine);
  const uint8_t flags = target == QFEAT_VECTOR ? 1 : 0;
  if (uint32_t rc = createFrom(tag, frame, flags, const_cast<gentStru*>(frame), out)) return rc;
  if (target == QFEAT_VECTOR) {
    put(*out, &v, sizeof v);
    return QFEAT_OK;
  }
  const line shape{{0, 0, 0}, v};  // a plane has the same layout: point, normal
  put(*out, &shape, sizeof shape);
  setGraphicsData(target, 0, nullptr, dataOf(*out));
  return QFEAT_OK;
}

// Whether gentMorf reads a code for this pair, and the index of its sign byte.
bool readsCode(uint8_t from, uint8_t to, int* signAt) {
  if (isFrameType(from)) {
    *signAt = 1;
    return isType(to, {QFEAT_LINE, QFEAT_PLANE, QFEAT_VECTOR});
  }
  *signAt = 0;
  return isType(to, {QFEAT_CIRCLE, QFEAT_LINE, QFEAT_PLANE, QFEAT_TUBE, QFEAT_VECTOR,
                     QFEAT_SPHERE});
}

}  // namespace

namespace vorn::qfeat {

void turnOverPatch(void* data) {
  auto* pt = static_cast<patch*>(data);
  xfrm f = pt->frame;
  xfrmSwapAxes(1, -2, &f);
  pt->frame = f;
  const int n = pt->count > 81 ? 81 : pt->count;
  for (int i = 0; i < n; ++i) {
    pt->knot[i].y = -pt->knot[i].y;
    pt->knot[i].z = -pt->knot[i].z;
  }
  // Height z = a0 + a1 u + a2 v + sum w_i phi(|(u, v) - k_i|). In the turned frame (u, -v, -z)
  // the weights, a0 and a1 change sign; a2 keeps it, since v changed sign too.
  for (int i = 0; i < n + 2; ++i) pt->coef[i] = -pt->coef[i];
}

uint32_t reverseFrag(void* data) {
  auto* piece = static_cast<frag*>(data);
  const int n = piece->count;
  if (n < 2 || n > 265) return QFEAT_KERNEL_FAILED;
  std::vector<point> pts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    point k{piece->knotX[n - 1 - i], piece->knotY[n - 1 - i], piece->knotZ[n - 1 - i]};
    xfrm f = piece->frame;
    pointResolve(1, &f, &k);
    pts[static_cast<size_t>(i)] = k;
  }
  auto rebuilt = std::make_unique<frag>();
  *rebuilt = *piece;
  if (fragCreate(n, pts.data(), rebuilt.get()) != 0) return QFEAT_KERNEL_FAILED;
  *piece = *rebuilt;
  return QFEAT_OK;
}

}  // namespace vorn::qfeat

extern "C" {

int circle_Fe(const XTAG* tag, const gentStru* source, gentStru** out) {
  if (int rc = conversionChecks(tag, QFEAT_CIRCLE, source, validFeat, out)) return rc;
  const bool whole = featType(source) == QFEAT_CIRCLE;
  const uint8_t* s = sourceData(source, sizeof(circle));
  if (!s) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = createFrom(tag, source, 0, parentOf(source), out)) return rc;
  if (whole) putWhole(*out, source); else put(*out, s, sizeof(circle));
  setGraphicsData(QFEAT_CIRCLE, 0, nullptr, dataOf(*out));
  return QFEAT_OK;
}

int tube_Fe(const XTAG* tag, const gentStru* source, gentStru** out) {
  if (int rc = conversionChecks(tag, QFEAT_TUBE, source, validFeat, out)) return rc;
  const bool whole = featType(source) == QFEAT_TUBE;
  const uint8_t* s = sourceData(source, sizeof(tube));
  if (!s) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = createFrom(tag, source, 0, parentOf(source), out)) return rc;
  if (whole) putWhole(*out, source); else put(*out, s, sizeof(tube));
  setGraphicsData(QFEAT_TUBE, 0, nullptr, dataOf(*out));
  return QFEAT_OK;
}

int line_Fe(const XTAG* tag, const gentStru* source, gentStru** out) {
  if (int rc = conversionChecks(tag, QFEAT_LINE, source, validFeat, out)) return rc;
  const uint8_t* s = sourceData(source, sizeof(line));
  if (!s) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = createFrom(tag, source, 0, parentOf(source), out)) return rc;
  put(*out, s, sizeof(line));  // also from a line: the graphics part is made anew
  setGraphicsData(QFEAT_LINE, 0, nullptr, dataOf(*out));
  return QFEAT_OK;
}

int plane_Fe(const XTAG* tag, const gentStru* source, gentStru** out) {
  if (int rc = conversionChecks(tag, QFEAT_PLANE, source, validFeat, out, true)) return rc;
  const bool whole = featType(source) == QFEAT_PLANE;
  const uint8_t* s = sourceData(source, sizeof(plane));
  if (!s) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = createFrom(tag, source, 0, parentOf(source), out)) return rc;
  if (whole) putWhole(*out, source); else put(*out, s, sizeof(plane));
  setGraphicsData(QFEAT_PLANE, 0, nullptr, dataOf(*out));
  return QFEAT_OK;
}

int sphere_Fe(const XTAG* tag, const gentStru* source, gentStru** out) {
  if (int rc = conversionChecks(tag, QFEAT_SPHERE, source, validGent, out)) return rc;
  if (!sourceData(source, sizeof(sphere))) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = createFrom(tag, source, 0, parentOf(source), out)) return rc;
  putWhole(*out, source);
  return QFEAT_OK;
}

int point_Ge(const XTAG* tag, const gentStru* source, gentStru** out) {
  if (int rc = conversionChecks(tag, QFEAT_POINT, source, validGent, out)) return rc;
  const uint8_t type = featType(source);
  point p{0, 0, 0};
  gentStru* parent = parentOf(source);
  if (isFrameType(type)) {
    parent = const_cast<gentStru*>(source);  // the frame's own origin
  } else {
    const bool piece = type == QFEAT_CURVE_PIECE || type == QFEAT_SURFACE_PIECE;
    const uint32_t at = piece ? offsetof(xfrm, t) : 0;  // a piece: the origin of its frame
    const uint8_t* s = sourceData(source, at + sizeof(point));
    if (!s) return QFEAT_BAD_ENTITY;
    std::memcpy(&p, s + at, sizeof p);
  }
  if (uint32_t rc = createFrom(tag, source, 0, parent, out)) return rc;
  put(*out, &p, sizeof p);
  return QFEAT_OK;
}

int uector_Fe(const XTAG* tag, const gentStru* source, gentStru** out) {
  if (int rc = conversionChecks(tag, QFEAT_VECTOR, source, validFeat, out)) return rc;
  const uint8_t type = featType(source);
  vector v;
  if (type == QFEAT_VECTOR || type == QFEAT_CURVE_PIECE || type == QFEAT_SURFACE_PIECE) {
    const uint8_t* s = sourceData(source, type == QFEAT_VECTOR ? sizeof v : sizeof(xfrm));
    if (!s) return QFEAT_BAD_ENTITY;
    if (type == QFEAT_VECTOR) {
      std::memcpy(&v, s, sizeof v);
    } else {
      // The piece's own X (curve) or Z (surface) axis turned into its parent frame.
      xfrm f;
      std::memcpy(&f, s, sizeof f);
      v = type == QFEAT_SURFACE_PIECE ? vector{0, 0, 1} : vector{1, 0, 0};
      vectorResolve(1, &f.r, &v);
    }
  } else {
    const uint8_t* s = sourceData(source, 48);
    if (!s) return QFEAT_BAD_ENTITY;
    std::memcpy(&v, s + 24, sizeof v);
  }
  if (uint32_t rc = createFrom(tag, source, 1, parentOf(source), out)) return rc;
  put(*out, &v, sizeof v);
  return QFEAT_OK;
}

int Frame_St(const XTAG* tag, const gentStru* source, gentStru** out) {
  if (int rc = conversionChecks(tag, QFEAT_FRAME, source, validGent, out)) return rc;
  const uint8_t* s = sourceData(source, sizeof(xfrm));
  if (!s) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = createFrom(tag, source, 0, parentOf(source), out)) return rc;
  put(*out, s, sizeof(xfrm));
  return QFEAT_OK;
}

int line_Fr(const XTAG* tag, const gentStru* frame, int8_t axis, gentStru** out) {
  return fromFrameAxis(tag, frame, axis, QFEAT_LINE, out);
}

int plane_Fr(const XTAG* tag, const gentStru* frame, int8_t axis, gentStru** out) {
  return fromFrameAxis(tag, frame, axis, QFEAT_PLANE, out);
}

int uector_Fr(const XTAG* tag, const gentStru* frame, int8_t axis, gentStru** out) {
  return fromFrameAxis(tag, frame, axis, QFEAT_VECTOR, out);
}

int featInvert(gentStru* g) {
  if (!validFeat(g)) return QFEAT_BAD_ENTITY;
  const uint8_t type = featType(g);
  if (!validGentMorf(type, QFEAT_VECTOR, nullptr)) return QFEAT_NO_CONVERSION;
  if (g->state < 4) return QFEAT_INCOMPLETE;
  void* d = dataOf(g);
  switch (type) {
    case QFEAT_VECTOR:
      if (!d || !room(d, sizeof(vector))) return QFEAT_BAD_ENTITY;
      scalePoint(ptAt(d, 0), -1.0);
      return QFEAT_OK;
    case QFEAT_SURFACE_PIECE:
      if (!d || !room(d, sizeof(patch))) return QFEAT_BAD_ENTITY;
      vorn::qfeat::turnOverPatch(d);
      return QFEAT_OK;
    case QFEAT_CURVE_PIECE:
      if (!d || !room(d, sizeof(frag))) return QFEAT_BAD_ENTITY;
      return vorn::qfeat::reverseFrag(d);
    default:
      if (!d || !room(d, 48)) return QFEAT_BAD_ENTITY;
      scalePoint(ptAt(d, 24), -1.0);  // axis, normal or direction; the graphics part stays
      return QFEAT_OK;
  }
}

int uector_Ve(gentStru* g) {
  if (!validFeat(g)) return QFEAT_BAD_ENTITY;
  if (featType(g) != QFEAT_VECTOR) return QFEAT_WRONG_TYPE;
  if (g->state < 4) return QFEAT_INCOMPLETE;
  void* d = dataOf(g);
  if (!d || !room(d, sizeof(vector))) return QFEAT_BAD_ENTITY;
  return vectorNormalize(ptAt(d, 0)) == 0.0 ? QFEAT_KERNEL_FAILED : QFEAT_OK;
}

int gentMorf(const XTAG* tag, const gentStru* source, const uint8_t* code,
                  gentStru** out) {
  if (!validGentTag(tag)) return QFEAT_BAD_RESULT_TAG;
  if (!out || !validGent(source)) return QFEAT_BAD_ENTITY;
  const uint8_t from = featType(source), to = tag->type[1];
  int signAt = 0;
  const bool needsCode = readsCode(from, to, &signAt);
  if (needsCode && !code) return QFEAT_BAD_ARGUMENT;
  if (!validGentMorf(from, to, needsCode ? code : nullptr)) return QFEAT_NO_CONVERSION;
  if (source->state < 4) return QFEAT_INCOMPLETE;

  const bool fromFrame = isFrameType(from);
  uint32_t rc;
  switch (to) {
    case QFEAT_CIRCLE: rc = circle_Fe(tag, source, out); break;
    case QFEAT_TUBE: rc = tube_Fe(tag, source, out); break;
    case QFEAT_LINE:
      rc = fromFrame ? line_Fr(tag, source, static_cast<int8_t>(code[0]), out)
                     : line_Fe(tag, source, out);
      break;
    case QFEAT_PLANE:
      rc = fromFrame ? plane_Fr(tag, source, static_cast<int8_t>(code[0]), out)
                     : plane_Fe(tag, source, out);
      break;
    case QFEAT_POINT: rc = point_Ge(tag, source, out); break;
    case QFEAT_VECTOR:
      rc = fromFrame ? uector_Fr(tag, source, static_cast<int8_t>(code[0]), out)
                     : uector_Fe(tag, source, out);
      break;
    case QFEAT_FRAME:
      rc = from == QFEAT_STATION ? Frame_St(tag, source, out)
                                 : static_cast<uint32_t>(gentClone(tag, source, out));
      break;
    case QFEAT_SPHERE: rc = sphere_Fe(tag, source, out); break;
    default: rc = static_cast<uint32_t>(gentClone(tag, source, out)); break;
  }
  if (rc) return rc;
  if (isType(to, {QFEAT_CIRCLE, QFEAT_LINE, QFEAT_PLANE, QFEAT_TUBE, QFEAT_VECTOR}) &&
      code[signAt] == kReverse)
    rc = featInvert(*out);
  if (rc == QFEAT_OK && to == QFEAT_VECTOR) (*out)->flags = 1;
  return rc;
}

}  // extern "C"
