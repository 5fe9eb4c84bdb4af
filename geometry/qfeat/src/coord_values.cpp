// Coordinate values: one number of an entity's point or direction in a frame (coordinate types
// 1 to 31), and value records made from entities and from other values.
#include <cmath>

#include "temporary.h"

using namespace qfeat;

namespace {

// One double from (x, y, z) by coordinate type: 0; 101 (and 0.0) for a degenerate input; 117
// (and 0.0) for type 0 or a type above 31.
uint32_t coordComponent(uint8_t type, double x, double y, double z, double* out) {
  // The limit is absolute: components or a length below 1e-14 count as zero, whatever the size of
  // the other numbers.
  constexpr double kTiny = 1e-14;
  *out = 0.0;
  auto flat = [&](double a, double b) { return std::fabs(a) < kTiny && std::fabs(b) < kTiny; };
  const vector v{x, y, z};
  const double r = lengthOfVector(&v);
  // With both components near zero atan2 would still return some angle, so the case is refused
  // here. The YZ and ZX groups make the same test inside their own cases.
  if (type >= 1 && type <= 4 && flat(x, y)) return QFEAT_DEGENERATE;
  switch (type) {
    // Types 1 to 4 measure one angle from +X, +Y, -X and -Y in turn, so each is a quarter turn
    // less than the one before, wrapped into -pi to pi. For (1, 1, 0) they give 45, -45, -135 and
    // 135 degrees, returned in radians.
    case 1: *out = std::atan2(y, x); break;
    case 2: *out = std::atan2(-x, y); break;
    case 3: *out = std::atan2(-y, -x); break;
    case 4: *out = std::atan2(x, -y); break;
    // The same four starting directions in the YZ plane, from +Y and turning towards +Z.
    case 5: case 6: case 7: case 8:
      if (flat(y, z)) return QFEAT_DEGENERATE;
      *out = type == 5 ? std::atan2(z, y) : type == 6 ? std::atan2(-y, z)
           : type == 7 ? std::atan2(-z, -y) : std::atan2(y, -z);
      break;
    // Again in the ZX plane, from +Z and turning towards +X.
    case 9: case 10: case 11: case 12:
      if (flat(z, x)) return QFEAT_DEGENERATE;
      *out = type == 9 ? std::atan2(x, z) : type == 10 ? std::atan2(-z, x)
           : type == 11 ? std::atan2(-x, -z) : std::atan2(z, -x);
      break;
    // Types 26 to 31 have no degenerate input: a zero triple gives 0.0 with QFEAT_OK, while type
    // 25, the full length, refuses it.
    case 26: *out = std::sqrt(x * x + y * y); break;
    case 27: *out = std::sqrt(y * y + z * z); break;
    case 28: *out = std::sqrt(z * z + x * x); break;
    case 29: *out = x; break;
    case 30: *out = y; break;
    case 31: *out = z; break;
    default: {
      // Tested ahead of the length, so an unknown type is a bad argument even for a zero triple.
      if (type == 0 || type > 31) return QFEAT_BAD_ARGUMENT;
      if (r < kTiny) return QFEAT_DEGENERATE;  // types 13 to 25
      const double c[3] = {x / r, y / r, z / r};
      // Out of the XY, YZ, ZX planes: the components along Z, X, Y.
      const double off[3] = {std::fabs(z) / r, std::fabs(x) / r, std::fabs(y) / r};
      // For (3, 0, 4) r is 5: type 13 gives acos(0.6), about 0.927, and type 16 its supplement,
      // about 2.214. Type 19 gives asin(0.8), also about 0.927, and type 22 about 2.214. The
      // absolute values in off drop the side of the plane, so types 19 to 21 stay within 0 to
      // pi/2.
      if (type <= 15) *out = std::acos(c[type - 13]);
      else if (type <= 18) *out = M_PI - std::acos(c[type - 16]);
      else if (type <= 21) *out = std::asin(off[type - 19]);
      else if (type <= 24) *out = M_PI - std::asin(off[type - 22]);
      else *out = r;
    }
  }
  return QFEAT_OK;
}

constexpr uint8_t kReverse = '3';
constexpr uint8_t kKeep = 'G';
constexpr uint8_t kPartPoint = 'E';
constexpr uint8_t kPartDirection = 'c';

bool frameOrStation(const gentStru* g) { return validFrame(g) || validStation(g); }

// Step 3 of every query: the temporary in frame under c, reduced to one number.
int reduce(uint8_t coordType, uint8_t type, const gentStru* temp, const gentStru* frame,
           const datum* d, condStru c, double* out) {
  point p;
  int rc;
  {
    // Version 0 is held for the coordinate road alone; the inner braces end the hold before the
    // number is worked out.
    VersionScope hold(0);
    rc = coordTriple(type, temp, frame, d, c, &p);
  }
  // A failed road leaves *out untouched, whereas coordComponent sets it to 0.0 before it can fail.
  if (rc) return rc;
  return static_cast<int>(coordComponent(coordType, p.x, p.y, p.z, out));
}

// Makes a temporary point or vector from g and reduces that, so the coordinate code needs to know
// just these two kinds. The arguments and the state of g are checked before the temporary is made.
int coordOfEntity(uint8_t coordType, uint8_t type, const gentStru* g, const gentStru* frame,
                  const datum* d, condStru c, double* out) {
  if (!validGent(g)) return QFEAT_BAD_ENTITY;
  if (!frameOrStation(frame)) return QFEAT_BAD_ENTITY;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!out) return QFEAT_BAD_ARGUMENT;
  if (!validGentMorf(featType(g), type, nullptr)) return QFEAT_NO_CONVERSION;
  if (g->state < 4) return QFEAT_INCOMPLETE;
  const XTAG t = temporaryTag(g, type);
  Temporary temp;
  // gentMorf demands a code for a vector target; a sign byte other than '3' keeps the direction as
  // it is. A point target takes no code.
  const uint8_t keep = kKeep;
  if (int rc = gentMorf(&t, g, type == QFEAT_VECTOR ? &keep : nullptr, temp.out())) return rc;
  return reduce(coordType, type, temp.get(), frame, d, c, out);
}

}  // namespace

extern "C" {

// For a frame or station g the point is its own origin, (0, 0, 0) bound to g itself, so the result
// tells where g lies in the given frame.
int coordPo_Ge(uint8_t coordType, const gentStru* g, const gentStru* frame, const datum* d,
               condStru c, double* out) {
  return coordOfEntity(coordType, QFEAT_POINT, g, frame, d, c, out);
}

int coordVe_Fe(uint8_t coordType, const gentStru* g, const gentStru* frame, const datum* d,
               condStru c, double* out) {
  return coordOfEntity(coordType, QFEAT_VECTOR, g, frame, d, c, out);
}

// The sign of the axis code already turns the direction, so uector_Fr is called directly and no
// code byte is needed. Codes run from 1 to 3 or -1 to -3; another code gives the vector (0, 0, 0)
// rather than an error of its own.
int coordVe_Fr(uint8_t coordType, const gentStru* source, int8_t axis, const gentStru* frame,
               const datum* d, condStru c, double* out) {
  if (!frameOrStation(source)) return QFEAT_BAD_ENTITY;
  if (!frameOrStation(frame)) return QFEAT_BAD_ENTITY;
  if (frame->state < 4) return QFEAT_INCOMPLETE;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!out) return QFEAT_BAD_ARGUMENT;
  if (!validGentMorf(featType(source), QFEAT_VECTOR, nullptr)) return QFEAT_NO_CONVERSION;
  if (source->state < 4) return QFEAT_INCOMPLETE;
  const XTAG t = temporaryTag(source, QFEAT_VECTOR);
  Temporary temp;
  if (int rc = uector_Fr(&t, source, axis, temp.out())) return rc;
  return reduce(coordType, QFEAT_VECTOR, temp.get(), frame, d, c, out);
}

}  // extern "C"

namespace {

// The number of an entity source by the layouts of validValuMorf, in `frame` under the
// source's own condition; *sign is the index of the sign byte.
int entityNumber(const gentStru* g, const uint8_t* code, const gentStru* frame, const datum* d,
                 double* x, int* sign) {
  const condStru c = g->condition;
  switch (featType(g)) {
    // Kinds with one part have the layout: coordinate type, sign.
    case QFEAT_POINT:
    case QFEAT_SPHERE:
      *sign = 1;
      return coordPo_Ge(code[0], g, frame, d, c, x);
    case QFEAT_VECTOR:
      *sign = 1;
      return coordVe_Fe(code[0], g, frame, d, c, x);
    // Kinds with both a point and a direction need the part named first: part, coordinate type,
    // sign.
    case QFEAT_LINE:
    case QFEAT_PLANE:
    case QFEAT_CIRCLE:
    case QFEAT_TUBE:
      *sign = 2;
      if (code[0] == kPartPoint) return coordPo_Ge(code[1], g, frame, d, c, x);
      if (code[0] == kPartDirection) return coordVe_Fe(code[1], g, frame, d, c, x);
      return QFEAT_BAD_ARGUMENT;  // a radius pair (targets 19, 75) names no part
    case QFEAT_FRAME:
    case QFEAT_STATION:
      *sign = 2;
      // The first byte is 'E' for the origin, otherwise an axis code. 'E' is 69, so it cannot be
      // mistaken for an axis from -3 to 3.
      if (code[0] == kPartPoint) return coordPo_Ge(code[1], g, frame, d, c, x);
      return coordVe_Fr(code[1], g, static_cast<int8_t>(code[0]), frame, d, c, x);
    default:
      return QFEAT_NO_CONVERSION;
  }
}

// Reads the source as a bare tag, which works because values and entities both begin with one. The
// source must not be null.
bool isValueSource(const void* source) {
  return static_cast<const XTAG*>(source)->type[0] == QFEAT_KIND_VALU;
}

// A value record from a value source: a clone, doubled (75 -> 19), halved (19 -> 75) or
// negated by the code's first byte.
int fromValue(const XTAG* tag, const valu* src, const uint8_t* code, valu** out) {
  if (int rc = valuClone(tag, src, out)) return rc;
  const uint8_t from = src->tag.type[1], to = tag->type[1];
  // The two scalings come before the sign test, so a '3' does not negate in these pairs. A 75
  // value of 2.5 becomes a 19 value of 5.0.
  if (to == 19 && from == 75) (*out)->value *= 2.0;
  else if (to == 75 && from == 19) (*out)->value *= 0.5;
  else if (code[0] == kReverse) (*out)->value = -(*out)->value;
  return QFEAT_OK;
}

int fromEntity(const XTAG* tag, const gentStru* g, const uint8_t* code, const gentStru* frame,
               const datum* d, valu** out) {
  double x = 0.0;
  int sign = 0;
  // The number is worked out first, so a failure here creates no record.
  if (int rc = entityNumber(g, code, frame, d, &x, &sign)) return rc;
  if (int rc = valuCreate(tag, 0, stationOf(g), out)) return rc;
  (*out)->value = code[sign] == kReverse ? -x : x;
  return QFEAT_OK;
}

// The checks shared by both forms up to the conversion check (115, 116, 117, 114).
int sourceChecks(const XTAG* tag, const void* source) {
  if (!validValuTag(tag) || !source) return QFEAT_BAD_RESULT_TAG;
  // A value source passes unchecked at this point; conversionCheck validates it later, which
  // settles which error is reported first.
  if (!isValueSource(source) && !validGent(static_cast<const gentStru*>(source)))
    return QFEAT_BAD_ENTITY;
  return QFEAT_OK;
}

int conversionCheck(const XTAG* tag, const void* source, const uint8_t* code) {
  if (isValueSource(source) && !validValu(static_cast<const valu*>(source)))
    return QFEAT_BAD_ARGUMENT;
  if (!code) return QFEAT_BAD_ARGUMENT;  // the code must be given
  const uint8_t from = static_cast<const XTAG*>(source)->type[1];
  if (!validValuMorf(from, tag->type[1], code)) return QFEAT_NO_CONVERSION;
  return QFEAT_OK;
}

uint8_t stateOf(const void* source) {
  return isValueSource(source) ? static_cast<const valu*>(source)->state
                               : static_cast<const gentStru*>(source)->state;
}

}  // namespace

extern "C" {

// Measures an entity in its own parent frame. The datum must be valid even for a value source,
// which makes no use of it.
int valuMorf(const XTAG* tag, const void* source, const uint8_t* code, const datum* d,
             valu** out) {
  if (int rc = sourceChecks(tag, source)) return rc;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!out) return QFEAT_BAD_ARGUMENT;
  if (int rc = conversionCheck(tag, source, code)) return rc;
  if (stateOf(source) < 4) return QFEAT_INCOMPLETE;
  if (isValueSource(source)) return fromValue(tag, static_cast<const valu*>(source), code, out);
  const gentStru* g = static_cast<const gentStru*>(source);
  return fromEntity(tag, g, code, parentOf(g), d, out);
}

int valuMorfFrame(const XTAG* tag, const void* source, const uint8_t* code,
                  const gentStru* frame, const datum* d, valu** out) {
  if (int rc = sourceChecks(tag, source)) return rc;
  if (!out) return QFEAT_BAD_ARGUMENT;
  if (int rc = conversionCheck(tag, source, code)) return rc;
  // Checked for value sources too, although fromValue takes no frame. Here the conversion is
  // tested before the datum, the reverse of valuMorf, so input with several errors can return
  // different codes from the two.
  if (!frameOrStation(frame)) return QFEAT_BAD_ENTITY;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (stateOf(source) < 4 || frame->state < 4) return QFEAT_INCOMPLETE;
  if (isValueSource(source)) return fromValue(tag, static_cast<const valu*>(source), code, out);
  return fromEntity(tag, static_cast<const gentStru*>(source), code, frame, d, out);
}

}  // extern "C"
