// Tags, type codes and coordinate sets.
#include <cstring>

#include "blocks.h"

extern "C" {

// Builds tags in storage supplied by the caller. The builders for each kind pack a four-byte type
// code with tagTypeQfeat and hand it to tagBuildQfeat, which fills in the id, type, name and
// number. They return out itself, or null when out is null, and they validate none of the codes.
uint8_t qfeat_sets[2] = {QFEAT_SET_52, QFEAT_SET_1};
int32_t qfeat_numSets = 2;
int32_t qfeat_activeSet = 1;

XTAG* tagBuildQfeat(uint16_t id, const uint8_t type[4], const char* name, uint16_t number,
                    XTAG* out) {
  if (!out) return nullptr;
  out->id = id;
  if (type)
    std::memcpy(out->type, type, 4);
  else
    std::memset(out->type, 0, 4);
  // A longer name is cut at the field size, a shorter one is padded with spaces, and a null one
  // becomes all blanks; no terminating null is written.
  size_t n = name ? strnlen(name, sizeof out->name) : 0;
  std::memcpy(out->name, name ? name : "", n);
  std::memset(out->name + n, ' ', sizeof out->name - n);
  out->number = number;
  return out;
}

void tagTypeQfeat(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t out[4]) {
  if (!out) return;
  out[0] = b0;
  out[1] = b1;
  out[2] = b2;
  out[3] = QFEAT_TYPE_FILL;
}

XTAG* gentTag(uint16_t id, uint8_t featureType, uint8_t setCode, const char* name,
              uint16_t number, XTAG* out) {
  uint8_t t[4];
  tagTypeQfeat(QFEAT_KIND_GENT, featureType, setCode, t);
  return tagBuildQfeat(id, t, name, number, out);
}

XTAG* datumTag(uint16_t id, const char* name, uint16_t number, XTAG* out) {
  uint8_t t[4];
  tagTypeQfeat(QFEAT_KIND_DATUM, QFEAT_TYPE_FILL, QFEAT_TYPE_FILL, t);
  return tagBuildQfeat(id, t, name, number, out);
}

XTAG* valuTag(uint16_t id, uint8_t valueType, uint8_t setCode, const char* name,
              uint16_t number, XTAG* out) {
  uint8_t t[4];
  tagTypeQfeat(QFEAT_KIND_VALU, valueType, setCode, t);
  return tagBuildQfeat(id, t, name, number, out);
}

// The set code sits in the second type byte here, not the third as in gentTag and valuTag.
XTAG* lumpTag(uint16_t id, uint8_t setCode, const char* name, uint16_t number, XTAG* out) {
  uint8_t t[4];
  tagTypeQfeat(QFEAT_KIND_LUMP, setCode, QFEAT_TYPE_FILL, t);
  return tagBuildQfeat(id, t, name, number, out);
}

}  // extern "C"
