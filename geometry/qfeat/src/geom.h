// Byte access to the doubles, points and transforms inside packed feature data, and small
// helpers shared by the graphics, conditions, stations and coordinates families.
#pragma once

#include <cfloat>
#include <cstring>

#include "blocks.h"

namespace qfeat {

constexpr double kNone = DBL_MAX;  // "no value"

inline double rdD(const void* base, uint32_t off) {
  double v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, 8);
  return v;
}
inline void wrD(void* base, uint32_t off, double v) {
  std::memcpy(static_cast<uint8_t*>(base) + off, &v, 8);
}
inline void mulD(void* base, uint32_t off, double s) { wrD(base, off, rdD(base, off) * s); }

// point and xfrm are byte-packed (alignment 1), so they may be addressed at any offset.
inline point* ptAt(void* base, uint32_t off) {
  return reinterpret_cast<point*>(static_cast<uint8_t*>(base) + off);
}
inline xfrm* xfAt(void* base, uint32_t off) {
  return reinterpret_cast<xfrm*>(static_cast<uint8_t*>(base) + off);
}
inline void scalePoint(point* p, double s) {
  p->x *= s;
  p->y *= s;
  p->z *= s;
}

// Whether `bytes` bytes are there at data: a block of the entity model must be that large; a
// buffer of the caller's is trusted.
inline bool room(const void* data, uint64_t bytes) {
  uint32_t have = blockSize(data);
  return have == UINT32_MAX || have >= bytes;
}

// Restores the data-structure version on every exit.
class VersionScope {
 public:
  explicit VersionScope(uint32_t v) : saved_(getDataStructureVersion()) {
    setDataStructureVersion(v);
  }
  ~VersionScope() { setDataStructureVersion(saved_); }
  uint32_t saved() const { return saved_; }
  VersionScope(const VersionScope&) = delete;
  VersionScope& operator=(const VersionScope&) = delete;

 private:
  uint32_t saved_;
};

// The active set code; false when qfeat_activeSet names no entry of the set table (2 entries).
inline bool activeSetCode(uint8_t& code) {
  const int32_t n = qfeat_numSets < 2 ? qfeat_numSets : 2;
  if (qfeat_activeSet < 0 || qfeat_activeSet >= n) return false;
  code = qfeat_sets[qfeat_activeSet];
  return true;
}

inline uint8_t featType(const gentStru* g) { return g->tag.type[1]; }
inline uint8_t setOf(const gentStru* g) { return g->tag.type[2]; }
inline bool isFrameType(uint8_t t) { return t == QFEAT_FRAME || t == QFEAT_STATION; }
inline lumpStru* stationOf(const gentStru* g) { return at<lumpStru>(g->station); }
inline gentStru* parentOf(const gentStru* g) { return at<gentStru>(g->parent); }

// Stations: the entry i (0-based) of a station's lists, null when absent.
event* lumpEventAt(const lumpStru* l, uint32_t i);
lumpPosition* lumpPosAt(const lumpStru* l, uint32_t i);
lumpMove* lumpMoveAt(const lumpStru* l, uint32_t i);
// The counts, bounded by what the list blocks hold.
uint32_t lumpEvents(const lumpStru* l);
uint32_t lumpPositions(const lumpStru* l);
uint32_t lumpMoves(const lumpStru* l);
// The move whose position a relative condition names (13 the last move, 91 the move that led
// to the position current at its time, 59 and others none).
const lumpMove* lumpMoveFor(const lumpStru* l, condStru c);

}  // namespace qfeat
