// Repeated points by hashing into cells far larger than the repeat tolerance.
#include "repeats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geom_internal.h"

namespace qshape {

namespace {

struct CellKey {
  std::int64_t k[3];
  bool operator==(const CellKey& o) const { return k[0] == o.k[0] && k[1] == o.k[1] && k[2] == o.k[2]; }
};

struct CellHash {
  std::size_t operator()(const CellKey& c) const {
    std::uint64_t h = static_cast<std::uint64_t>(c.k[0]) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(c.k[1]) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(c.k[2]) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// A distinct coordinate triple stored in a cell (as the index of its first point), and the next
// one of the same cell.
struct Entry {
  int idx;
  int next;
};

CellKey cellOf(const point& p, double h) {
  return CellKey{{static_cast<std::int64_t>(std::floor(p.x / h)),
                  static_cast<std::int64_t>(std::floor(p.y / h)),
                  static_cast<std::int64_t>(std::floor(p.z / h))}};
}

// Open-addressed map from cell to the cell's first entry: a power-of-two table of at least twice
// the cell count (linear probing) holding the head entry; a slot's cell is that of its head's
// point.
class CellTable {
 public:
  CellTable(std::size_t n, const point* pts, const std::vector<Entry>& entries, double h)
      : pts_(pts), entries_(entries), h_(h) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, -1);
    mask_ = cap - 1;
  }
  // The head entry of the cell, or null when the cell holds none.
  int* find(const CellKey& key) {
    for (std::size_t i = CellHash{}(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] < 0) return nullptr;
      if (keyOf(slots_[i]) == key) return &slots_[i];
    }
  }
  // The head entry of the cell, -1 when the cell is new.
  int& emplace(const CellKey& key) {
    std::size_t i = CellHash{}(key) & mask_;
    for (; slots_[i] >= 0; i = (i + 1) & mask_)
      if (keyOf(slots_[i]) == key) break;
    return slots_[i];
  }

 private:
  CellKey keyOf(int entry) const {
    return cellOf(pts_[entries_[static_cast<std::size_t>(entry)].idx], h_);
  }
  const point* pts_;
  const std::vector<Entry>& entries_;
  double h_;
  std::vector<int> slots_;
  std::size_t mask_ = 0;
};

bool finite(const point& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }
bool hasNan(const point& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// Bit of each infinite coordinate: 2 c for +inf, 2 c + 1 for -inf.
unsigned infinities(const point& p) {
  const double v[3] = {p.x, p.y, p.z};
  unsigned bits = 0;
  for (int c = 0; c < 3; ++c)
    if (std::isinf(v[c])) bits |= 1u << (2 * c + (v[c] < 0.0 ? 1 : 0));
  return bits;
}

}  // namespace

// Points are visited from the last one back, each tested against the distinct coordinates of
// the later points in its cell and in the neighbouring cells its position can reach. A pair
// within kTiny lies within kTiny (1 + 4 eps) on each coordinate; with cells of at least 16 kTiny
// and cell coordinates below 2^46 (rounding under 2^-7), the two cell coordinates differ by less
// than 0.08, so only neighbours within 1/8 of a cell face are searched. The final test is the
// same distance comparison as the pairwise rule. Non-finite points follow that rule's arithmetic:
// a NaN difference gives distance 0, so a point with a NaN coordinate repeats, and is repeated
// by, every other point; two infinite points repeat when they share a coordinate with the same
// infinity; an infinite point and a finite one never do.
int countRepeats(int n, const point* pts) {
  if (n < 2) return 0;
  double big = 0.0;
  for (int i = 0; i < n; ++i)
    if (finite(pts[i]))
      big = std::max({big, std::fabs(pts[i].x), std::fabs(pts[i].y), std::fabs(pts[i].z)});
  const double h = std::max(16.0 * kTiny, std::ldexp(big, -46));
  constexpr double kReach = 0.125;

  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  CellTable head(static_cast<std::size_t>(n), pts, entries, h);

  int lastNan = -1;
  for (int i = n - 1; i >= 0 && lastNan < 0; --i)
    if (hasNan(pts[i])) lastNan = i;

  int count = 0;
  unsigned laterInfinities = 0;
  for (int i = n - 1; i >= 0; --i) {
    const point& p = pts[i];
    if (i < lastNan || (i == lastNan && i < n - 1)) {
      ++count;
      continue;
    }
    if (i == lastNan) continue;
    if (!finite(p)) {
      const unsigned bits = infinities(p);
      if ((bits & laterInfinities) != 0) ++count;
      laterInfinities |= bits;
      continue;
    }
    const double q[3] = {p.x / h, p.y / h, p.z / h};
    CellKey own;
    int lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
      const double f = std::floor(q[c]);
      own.k[c] = static_cast<std::int64_t>(f);
      const double frac = q[c] - f;
      lo[c] = frac < kReach ? -1 : 0;
      hi[c] = frac > 1.0 - kReach ? 1 : 0;
    }

    bool repeated = false, stored = false;
    for (int dx = lo[0]; dx <= hi[0] && !repeated; ++dx)
      for (int dy = lo[1]; dy <= hi[1] && !repeated; ++dy)
        for (int dz = lo[2]; dz <= hi[2] && !repeated; ++dz) {
          const CellKey key{{own.k[0] + dx, own.k[1] + dy, own.k[2] + dz}};
          const int* first = head.find(key);
          if (!first) continue;
          for (int e = *first; e >= 0; e = entries[static_cast<std::size_t>(e)].next) {
            const point& r = pts[entries[static_cast<std::size_t>(e)].idx];
            if (distance(p, r) < kTiny) {
              repeated = true;
              stored = r.x == p.x && r.y == p.y && r.z == p.z;
              break;
            }
          }
        }
    if (repeated) ++count;
    if (stored) continue;  // the same coordinates are already in the cell

    int& first = head.emplace(own);
    // An equal point in the own cell is always found above unless another entry matched first.
    bool equal = false;
    for (int e = first; e >= 0 && !equal; e = entries[static_cast<std::size_t>(e)].next) {
      const point& r = pts[entries[static_cast<std::size_t>(e)].idx];
      equal = r.x == p.x && r.y == p.y && r.z == p.z;
    }
    if (equal) continue;
    entries.push_back(Entry{i, first});
    first = static_cast<int>(entries.size()) - 1;
  }
  return count;
}

}  // namespace qshape
