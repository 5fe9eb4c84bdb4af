// Validators: 1 when accepted, 0 when rejected; null pointers are rejected.
#include <cctype>
#include <cstring>
#include <unordered_set>

#include "blocks.h"

namespace {

// Checks codes, tags and whole records in layers. Single codes are searched in fixed lists, type
// checks combine those codes by position, tag checks add the id, name and number, and record
// checks add conditions, text and linked records. Conversion checks pair a source and target type
// and, when parameter bytes are given, test those too. Nothing here changes the data it inspects.
template <size_t N>
bool in(const uint8_t (&set)[N], unsigned v) {
  for (uint8_t s : set)
    if (s == v) return true;
  return false;
}

// Codes 28 and 136 are absent on purpose of the split between features, frames and stations;
// validGentType adds them.
const uint8_t kFeatTypes[] = {8,   14,  29,  40,  63,  64,  66,  69,  85,  92,
                              94,  99,  112, 113, 114, 115, 116, 117, 118, 119,
                              120, 121, 122, 123, 124, 125, 141, 142};
const uint8_t kValuTypes[] = {2, 3, 9, 10, 11, 12, 15, 19, 20, 27, 56, 60, 65, 70, 73, 75, 80, 87};
const uint8_t kCondKinds[] = {13, 22, 59, 81, 90, 91};
const uint8_t kTolTypes[] = {6, 38, 45, 46, 55, 68, 111};
const uint8_t kOffelTypes[] = {1, 2, 3, 4, 30, 54, 75, 82, 93};
const uint8_t kOffsetSenses[] = {5, 32, 37, 78, 84, 89};
const uint8_t kMatConditions[] = {41, 47, 79};
const uint8_t kGraphicsCurves[] = {8, 29, 40, 113, 114, 115, 121, 122, 123};
const uint8_t kGraphicsSurfaces[] = {63, 64, 66, 85, 94, 112, 116, 117, 118, 119, 120, 141, 142};

// Leaves the number untested, so callers that need a nonzero one must check it themselves.
bool tagHead(const XTAG* t) { return t && t->id < 100 && validNameQfeat(t->name); }

// Allowed conversion sources per target entity type.
bool morfSource(uint8_t to, uint8_t from) {
  // Codes 8 and 94 each convert to themselves and to each other.
  static const uint8_t circleTube[] = {8, 94};
  static const uint8_t toLine[] = {8, 28, 40, 63, 66, 94, 120, 136, 141, 142};
  static const uint8_t toPlane[] = {8, 28, 40, 63, 66, 94, 136, 141, 142};
  static const uint8_t toPoint[] = {8, 28, 29, 40, 63, 64, 66, 69, 85, 94, 120, 136, 141, 142};
  static const uint8_t toVector[] = {8, 28, 29, 40, 63, 64, 66, 94, 99, 120, 136, 141, 142};
  // A target of 28 accepts 28 or 136, but a target of 136 accepts only 136, so that conversion
  // runs one way.
  static const uint8_t toFrame[] = {28, 136};
  switch (to) {
    case 8:
    case 94:
      return in(circleTube, from);
    case 40:
      return in(toLine, from);
    case 66:
      return in(toPlane, from);
    case 69:
      return in(toPoint, from);
    case 99:
      return in(toVector, from);
    case 28:
      return in(toFrame, from);
    case 14:
    case 29:
    case 63:
    case 64:
    case 85:
    case 92:
    case 120:
    case 136:
    case 141:
    case 142:
      return from == to;
    // Valid types without a case, such as 112, cannot be a target, even from themselves.
    default:
      return false;
  }
}

}  // namespace

extern "C" {

// ---- tags and type codes ----------------------------------------------------------------

int validNameQfeat(const char* name) {
  if (!name) return 0;
  size_t n = strnlen(name, 26);
  // The name must fill all 26 bytes, so short names have to be padded with spaces; no terminator
  // is needed after them.
  if (n < 26) return 0;
  static const char allowed[] = "@ ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  for (size_t i = 0; i < 26; ++i) {
    // toupper is undefined for negative values other than EOF, hence the unsigned cast. Lower-case
    // letters pass because of the conversion.
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    // strchr also finds the terminating null of its string, so a zero character has to be excluded
    // first.
    if (!c || !std::strchr(allowed, c)) return 0;
  }
  return 1;
}

int validClassType(uint8_t setCode) { return setCode == 1 || setCode == 52; }
int validFeatType(uint8_t type) { return in(kFeatTypes, type); }
int validGentType(uint8_t type) { return in(kFeatTypes, type) || type == 28 || type == 136; }
int validValuType(uint8_t type) { return in(kValuTypes, type); }

int validOffsetType(uint8_t type) {
  for (const auto& row : qfeat_offset_table)
    if (row[0] == type) return 1;
  return 0;
}

int validDatumType4(const uint8_t t[4]) {
  return t && t[0] == 16 && t[1] == 55 && t[2] == 55 && t[3] == 55;
}
int validFeatType4(const uint8_t t[4]) {
  return t && t[0] == 31 && validFeatType(t[1]) && validClassType(t[2]) && t[3] == 55;
}
int validFrameType4(const uint8_t t[4]) {
  return t && t[0] == 31 && t[1] == 28 && validClassType(t[2]) && t[3] == 55;
}
int validStationType4(const uint8_t t[4]) {
  return t && t[0] == 31 && t[1] == 136 && validClassType(t[2]) && t[3] == 55;
}
int validGentType4(const uint8_t t[4]) {
  return validFeatType4(t) || validFrameType4(t) || validStationType4(t);
}
// The set code is the second byte for lumps; the last two bytes are not examined.
int validLumpType4(const uint8_t t[4]) { return t && t[0] == 43 && validClassType(t[1]); }
int validOffsetType4(const uint8_t t[4]) { return t && t[0] == 57 && validOffsetType(t[1]); }
int validValuType4(const uint8_t t[4]) {
  return t && t[0] == 98 && validValuType(t[1]) && validClassType(t[2]) && t[3] == 55;
}

// The first byte picks the family, and the family's own check then tests the bytes after it.
int validType4Qfeat(const uint8_t t[4]) {
  if (!t) return 0;
  switch (t[0]) {
    case 16: return validDatumType4(t);
    case 31: return validGentType4(t);
    case 43: return validLumpType4(t);
    case 57: return validOffsetType4(t);
    case 98: return validValuType4(t);
    default: return 0;
  }
}

// Accepts a number of zero, unlike the feature, frame, station, datum, value and offset tag checks
// below.
int validTagQfeat(const XTAG* t) { return tagHead(t) && validType4Qfeat(t->type); }

int validFeatTag(const XTAG* t) { return tagHead(t) && validFeatType4(t->type) && t->number; }
int validFrameTag(const XTAG* t) { return tagHead(t) && validFrameType4(t->type) && t->number; }
int validStationTag(const XTAG* t) {
  return tagHead(t) && validStationType4(t->type) && t->number;
}
// The second type byte selects the check before the first is tested; the selected check still
// rejects a first byte other than 31.
int validGentTag(const XTAG* t) {
  if (!t) return 0;
  if (t->type[1] == 28) return validFrameTag(t);
  if (t->type[1] == 136) return validStationTag(t);
  return validFeatTag(t);
}
int validDatumTag(const XTAG* t) { return tagHead(t) && t->type[0] == 16 && t->number; }
int validValuTag(const XTAG* t) { return tagHead(t) && validValuType4(t->type) && t->number; }
int validOffsetTag(const XTAG* t) { return tagHead(t) && validOffsetType4(t->type) && t->number; }
// A lump tag may have the number zero.
int validLumpTag(const XTAG* t) {
  return tagHead(t) && t->type[0] == 43 && validClassType(t->type[1]);
}

// ---- codes --------------------------------------------------------------------------------

int validOffelType(uint8_t type) { return in(kOffelTypes, type); }
int validOffsetSense(uint8_t sense) { return in(kOffsetSenses, sense); }
int validTolType(uint32_t type) { return type < 256 && in(kTolTypes, type); }
int validCondition(condStru c) { return in(kCondKinds, c.kind); }
int validMatCondition(uint8_t c) { return in(kMatConditions, c); }
int validLumpEventType(uint8_t kind) { return kind == 49 || kind == 90; }
// Signs are the codes 71 and 51, not +1 and -1.
int validSign(uint8_t sign) { return sign == 71 || sign == 51; }
int validAxis(int8_t axis) { return axis != 0 && axis >= -3 && axis <= 3; }
int validProj(int proj) { return proj >= -6 && proj <= 6; }
int validCoordType(uint8_t type) { return type <= 31; }
int validGraphicsCurve(uint8_t type) { return in(kGraphicsCurves, type); }
int validGraphicsSurface(uint8_t type) { return in(kGraphicsSurfaces, type); }

// Reads a 16-bit length at byte 0 and a 32-bit handle at byte 2, which must agree: a zero length
// needs a zero handle, and any other length needs a handle that resolves to a block. The block's
// size is not compared with the length.
int validXstr(const void* block) {
  if (!block) return 0;
  uint16_t length = qfeat::rdU16(block, 0);
  uint32_t h = qfeat::rdU32(block, 2);
  if (length == 0) return h == 0;
  return h != 0 && qfeatBlock(h) != nullptr;
}

// ---- states and flags ---------------------------------------------------------------------

int validGentState(const uint8_t* state) { return state != nullptr; }
int validFeatState(const uint8_t* state) { return state != nullptr; }
int validFrameState(const uint8_t* state) { return state != nullptr; }
int validStationState(const uint8_t* state) { return state != nullptr; }
// Any flag byte passes, so the flag checks never cause a record to be rejected.
int validGentFlags(uint8_t) { return 1; }
int validFeatFlags(uint8_t) { return 1; }
int validFrameFlags(uint8_t) { return 1; }
int validStationFlags(uint8_t) { return 1; }
int validValuFlags(uint8_t) { return 1; }

// ---- records ------------------------------------------------------------------------------

int validLump(const lumpStru* l) { return l && validLumpTag(&l->tag); }

// Needs a non-null g, so callers test it first. The station handle must resolve to a valid lump;
// if it resolves to null, validLump rejects the record.
static int gentBody(const gentStru* g) {
  return validGentState(&g->state) && validGentFlags(g->flags) &&
         validLump(qfeat::at<lumpStru>(g->station)) && validCondition(g->condition) &&
         validXstr(&g->textLength);
}

int validFeat(const gentStru* g) { return g && validFeatTag(&g->tag) && gentBody(g); }
int validFrame(const gentStru* g) { return g && validFrameTag(&g->tag) && gentBody(g); }
int validStation(const gentStru* g) { return g && validStationTag(&g->tag) && gentBody(g); }
int validGent(const gentStru* g) { return validFrame(g) || validStation(g) || validFeat(g); }

int validValu(const valu* v) {
  return v && validValuTag(&v->tag) && validValuFlags(v->flags) &&
         validCondition(v->condition) && validXstr(&v->textLength);
}

// Tests the entity type and name the datum refers to, not the datum's own tag or whether such an
// entity is stored.
int validDatum(const datum* d) {
  if (!d || !validGentType(d->entityType)) return 0;
  char name[27];
  std::memcpy(name, d->entityName, 26);
  name[26] = 0;
  return validNameQfeat(name);
}

// The kind is the first byte of the event; nothing after it is read.
int validLumpEvent(const void* event) {
  return event && validLumpEventType(*static_cast<const uint8_t*>(event));
}

int validOffset(const offsetStru* o) {
  return o && validOffsetTag(&o->tag) && validXstr(&o->textLength);
}

// Only frames and stations are checked for cycles; for other types any parent passes. If B already
// has A as its parent, making B the parent of A is refused, because the walk from B reaches A. A
// null parent passes.
int validParent(const gentStru* g, const gentStru* parent) {
  if (!g) return 0;
  uint8_t type = g->tag.type[1];
  if (type != QFEAT_FRAME && type != QFEAT_STATION) return 1;
  // Walk up the chain; a chain that loops without meeting g is refused as well.
  std::unordered_set<const gentStru*> seen;
  for (const gentStru* p = parent; p; p = qfeat::at<gentStru>(p->parent)) {
    if (p == g) return 0;
    // insert reports false for a record already visited, which ends a loop that would otherwise
    // run forever.
    if (!seen.insert(p).second) return 0;
  }
  return 1;
}

int validDRF(const void* drf) {
  if (!drf) return 0;
  const uint8_t* b = static_cast<const uint8_t*>(drf);
  uint16_t n = qfeat::rdU16(b, 0);
  // The limit also bounds the condition bytes read below: with n = 3 they are bytes 14 to 16.
  if (n < 1 || n > 3) return 0;
  const datum* d = qfeat::at<datum>(qfeat::rdU32(b, 10));
  for (uint16_t i = 0; i < n; ++i)
    if (!validMatCondition(b[14 + i]) || !validDatum(d)) return 0;
  return 1;
}

// ---- conversions --------------------------------------------------------------------------

int validGentMorf(uint8_t from, uint8_t to, const uint8_t* p) {
  if (!validGentType(from) || !validGentType(to)) return 0;
  if (p) {
    static const uint8_t noSign[] = {14, 29, 63, 64, 69, 92, 120, 141, 142};
    // A feature source needs a sign in the first byte unless the target is listed in noSign.
    if (validFeatType(from) && !in(noSign, to) && !validSign(p[0])) return 0;
    // A frame or station turned into a feature needs an axis and then a sign: from 28 to 40, {3,
    // 71} passes and {0, 71} fails. A target of 69 needs neither.
    if ((from == 28 || from == 136) && to != 28 && to != 136 && to != 69 &&
        (!validAxis(static_cast<int8_t>(p[0])) || !validSign(p[1])))
      return 0;
  }
  return morfSource(to, from);
}

int validValuMorf(uint8_t from, uint8_t to, const uint8_t* p) {
  // The entity and value lists share no code, so one byte is enough to tell which family the
  // source belongs to.
  bool fromGent = validGentType(from);
  if ((!fromGent && !validValuType(from)) || !validValuType(to)) return 0;
  // Without parameters any entity source passes, even one such as 63 that the switch below
  // rejects.
  if (!p) return 1;
  if (fromGent) {
    switch (from) {
      case 8:
      case 94:
        // Targets 75 and 19 use no parameters from these sources, so p is not examined.
        if (to == 75 || to == 19) return 1;
        return (p[0] == 69 || p[0] == 99) && validCoordType(p[1]) && validSign(p[2]);
      case 28:
      case 136:
        // The first byte is either 69 or a signed axis from 1 to 3, followed by a coordinate type
        // and a sign.
        return (p[0] == 69 || validAxis(static_cast<int8_t>(p[0]))) && validCoordType(p[1]) &&
               validSign(p[2]);
      case 40:
      case 66:
        return (p[0] == 69 || p[0] == 99) && validCoordType(p[1]) && validSign(p[2]);
      case 69:
      case 99:
        // There is no leading selector for these sources, so the coordinate type is already in the
        // first byte.
        return validCoordType(p[0]) && validSign(p[1]);
      case 85:
        if (to == 75 || to == 19) return 1;
        return validCoordType(p[0]);
      default:
        return 0;
    }
  }
  // Type 2 converts only to itself, while 19, 20 and 75 convert to any value type except 2; all
  // four need a sign. Other value sources ignore the parameters.
  if (from == 2) return validSign(p[0]) && to == 2;
  if (from == 19 || from == 20 || from == 75) return validSign(p[0]) && to != 2;
  return 1;
}

// The parameter bytes directly follow the tag, so p is never null here and the conversion checks
// always test it. The caller must supply memory beyond the tag for them. Datum, lump and offset
// tags pass whatever the target is.
int validYtag(const void* ytag, uint8_t to) {
  if (!ytag) return 0;
  const XTAG* t = static_cast<const XTAG*>(ytag);
  if (!validTagQfeat(t)) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(ytag) + sizeof(XTAG);
  if (t->type[0] == QFEAT_KIND_GENT) return validGentMorf(t->type[1], to, p);
  if (t->type[0] == QFEAT_KIND_VALU) return validValuMorf(t->type[1], to, p);
  return 1;
}

// The type is a 16-bit field at byte 43, so at least 45 bytes must be readable.
int validTol(const void* tol) {
  if (!tol) return 0;
  return validTolType(qfeat::rdU16(tol, 43));
}

}  // extern "C"
