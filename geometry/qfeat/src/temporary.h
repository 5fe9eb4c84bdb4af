// Temporary entities of operations that change features in place: blank-named (so never
// stored) and destroyed when they go out of scope.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "geom.h"

namespace qfeat {

// g's tag with the feature type replaced and the name blanked.
inline XTAG temporaryTag(const gentStru* g, uint8_t type) {
  XTAG t = g->tag;
  t.type[1] = type;
  std::memset(t.name, ' ', sizeof t.name);
  return t;
}

// Owns one temporary entity; gentDestroy frees it on every path.
class Temporary {
 public:
  Temporary() = default;
  ~Temporary() {
    if (g_) gentDestroy(g_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  gentStru** out() { return &g_; }
  gentStru* get() const { return g_; }

 private:
  gentStru* g_ = nullptr;
};

// The first point (or vector) of g's data as `type` in frame under c: gentCoord's code, or 6.
inline int coordTriple(uint8_t type, const gentStru* g, const gentStru* frame, const datum* d,
                       condStru c, point* out) {
  std::vector<uint8_t> buf;
  try {
    buf.assign(std::max<size_t>(gentDataSize(g), sizeof(point)), 0);
  } catch (...) {
    return QFEAT_NO_MEMORY;
  }
  if (int rc = gentCoord(type, g, frame, d, c, buf.data())) return rc;
  std::memcpy(out, buf.data(), sizeof *out);
  return QFEAT_OK;
}

}  // namespace qfeat
