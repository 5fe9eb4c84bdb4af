// The database's tag builders and its predicates on tags, codes and records.
#include <cctype>
#include <cstring>

#include "Qstore32.h"

extern "C" {

// The name field has a fixed width and no terminator, so a longer name is cut to fit. "AB" becomes
// AB and blanks, while "AB*" becomes AB and zero bytes. A null name gives all blanks, which the
// predicates below don't take for an empty name; "*" gives all zeros, which they do.
XTAG* tagBuildQstore(uint16_t id, const uint8_t type[4], const char* name, uint16_t number,
                     XTAG* out) {
  if (!out) return nullptr;
  out->id = id;
  if (type)
    std::memcpy(out->type, type, 4);
  else
    std::memset(out->type, 0, 4);
  size_t n = 0;
  bool wild = false;
  if (name)
    for (; n < sizeof out->name && name[n]; ++n)
      if (name[n] == '*') {
        // Whatever follows the star is dropped.
        wild = true;
        break;
      }
  std::memset(out->name, wild ? 0 : ' ', sizeof out->name);
  if (n) std::memcpy(out->name, name, n);
  out->number = number;
  return out;
}

void tagTypeQstore(uint8_t kind, uint8_t sub, uint8_t set, uint8_t fourth, uint8_t out[4]) {
  if (!out) return;
  out[0] = kind;
  out[1] = sub;
  out[2] = set;
  out[3] = fourth;
}

int validObjectType(int kind) {
  switch (kind) {
    case 16: case 31: case 43: case 57: case 98: case 113: case 122: case 125: case 128: case 132:
      return 1;
    default:
      return 0;
  }
}

int validScope(int mode) {
  return mode == QSTORE_MODE_WHOLE || mode == QSTORE_MODE_HEAD || mode == QSTORE_MODE_TAG;
}
int validDeviceType(int code) { return code == 121 || code == 129 || code == 130; }
int validElementType(int code) { return code == 55 || code == 85 || code == 115 || code == 123; }
int validCorrection(int code) { return code == 126 || code == 131; }
int validTrigger(uint32_t value) { return value != 0; }
int validOgrType(int code) { return code == 0 || validFeatType(static_cast<uint8_t>(code)); }

// An empty string passes. Blanks must pass because the builder pads with them; a star fails, since
// the builder turns it into zero bytes.
int validNameQstore(const char* name) {
  if (!name) return 0;
  for (size_t i = 0; i < 26 && name[i]; ++i) {
    // std::isalnum and std::isspace are undefined for negative values, which a plain char above
    // 127 can have.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && !std::isspace(c) && c != '@' && c != '_') return 0;
  }
  return 1;
}

// Zero acts as a wildcard: {0, 0, 0, 0} passes, but a nonzero sub-type needs a known kind. The
// fourth byte isn't examined here.
int validType4Qstore(const uint8_t type[4]) {
  if (!type) return 0;
  const uint8_t k = type[0], s = type[1];
  uint8_t c = type[2];
  if (s != 0 && !validObjectType(k)) return 0;
  const bool neutral = s == 0 || s == QFEAT_TYPE_FILL;
  switch (k) {
    case 31:
      if (!neutral && s != QFEAT_FRAME && s != QFEAT_STATION && !validFeatType(s)) return 0;
      break;
    case 43:
      if (!neutral && !validClassType(s)) return 0;
      c = s;  // the set code of a station movement record is its sub-type
      break;
    case 122:
      if (!neutral && !validDeviceType(s)) return 0;
      break;
    case 57:
      if (!neutral && !validOffsetType(s)) return 0;
      break;
    case 125:
      if (!neutral && !validOgrType(s)) return 0;
      break;
    case 98:
      if (!neutral && !validValuType(s)) return 0;
      break;
    case 16:
    case 113:
      if (!neutral) return 0;
      break;
    case 132:
      // Skips the set code check too, so this kind accepts every sub-type and set.
      return 1;
    default:
      break;
  }
  return c == 0 || c == QFEAT_TYPE_FILL || validClassType(c);
}

static bool emptyName(const XTAG* t) { return t->name[0] == 0; }

int validTagQstore(const XTAG* tag) {
  if (!tag || tag->id >= 100) return 0;
  // An open id is accepted only with an open kind.
  if (tag->id == 0 && tag->type[0] != 0) return 0;
  if (!validType4Qstore(tag->type)) return 0;
  char name[27];
  std::memcpy(name, tag->name, 26);
  // A name that fills all 26 bytes brings no terminator of its own.
  name[26] = 0;
  if (!validNameQstore(name)) return 0;
  // Wildcards run from right to left: a name needs a nonzero fourth byte, and a number needs a
  // name.
  if (tag->type[3] == 0 && !emptyName(tag)) return 0;
  if (emptyName(tag) && tag->number != 0) return 0;
  return 1;
}

int validTagNoWildsQstore(const XTAG* tag) {
  if (!validTagQstore(tag)) return 0;
  // The name needs no test of its own, because a nonzero number has already ruled out an empty
  // one.
  if (tag->id == 0 || tag->number == 0) return 0;
  for (uint8_t b : tag->type)
    if (b == 0) return 0;
  return 1;
}

int validBytes(const bytesStru* b) {
  // Null data is accepted only for a block of length zero.
  return b && validTagQstore(&b->tag) && (b->length == 0 || b->data != 0);
}
int validConfig(const XTAG* tag) { return validTagNoWildsQstore(tag); }
int validReport(const XTAG* tag) { return validTagNoWildsQstore(tag); }

int validMethod(const methodStru* m) {
  return m && validTagNoWildsQstore(&m->tag) && validXstr(&m->extraLength);
}

// Applies its own rules instead of validTagQstore: id 0 and an empty name pass, but the number
// must be set.
int validOgrTag(const XTAG* tag) {
  if (!tag || tag->id > 99 || tag->type[0] != QSTORE_KIND_OGR) return 0;
  if (!validOgrType(tag->type[1]) || !validClassType(tag->type[2])) return 0;
  char name[27];
  std::memcpy(name, tag->name, 26);
  name[26] = 0;
  return validNameQstore(name) && tag->number != 0;
}

int validOgr(const ogrStru* g) { return g && validOgrTag(&g->tag); }

}  // extern "C"
