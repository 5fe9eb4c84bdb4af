// Repeated points by hashing into cells far larger than the repeat tolerance.
#include "repeats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geom_internal.h"
#include "qfit/workspace.h"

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

// floor(x) for |x| < 2^62, without a library call.
double floorOf(double x) {
  const double t = static_cast<double>(static_cast<std::int64_t>(x));
  return t - (t > x ? 1.0 : 0.0);  // without a branch on the sign
}

// The cell of p for cells of size 1 / inv (a power of two: p * inv is exact).
CellKey cellOf(const point& p, double inv) {
  return CellKey{{static_cast<std::int64_t>(floorOf(p.x * inv)),
                  static_cast<std::int64_t>(floorOf(p.y * inv)),
                  static_cast<std::int64_t>(floorOf(p.z * inv))}};
}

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

// The cell of every finite point is hashed, and the points are sorted by the hash (radix, in
// index order within a hash), so that each cell's points lie together and are visited in a
// pass over memory rather than by random probes. A point repeats when a later point of its
// cell, or of a neighbouring cell its position can reach, lies within kTiny. A pair within kTiny
// lies within kTiny (1 + 4 eps) on each coordinate; with cells of at least 1024 kTiny and cell
// coordinates below 2^40, the two cell coordinates differ by less than 2^-10 (1 + 4 eps) < 2^-9,
// so only neighbours within 1/512 of a cell face are searched
// (rarely any); the cell size is a power of two, so cell coordinates are exact. Within a cell
// the later points are kept as their distinct coordinate triples.
// The final test is the same distance comparison as the pairwise rule. Non-finite points follow
// that rule's arithmetic: a NaN difference gives distance 0, so a point with a NaN coordinate
// repeats, and is repeated by, every other point; two infinite points repeat when they share a
// coordinate with the same infinity; an infinite point and a finite one never do.
int countRepeats(int n, const point* pts) {
  if (n < 2) return 0;
  double big = 0.0;
  for (int i = 0; i < n; ++i)
    if (finite(pts[i]))
      big = std::max({big, std::fabs(pts[i].x), std::fabs(pts[i].y), std::fabs(pts[i].z)});
  // Cells of a power of two no smaller than either bound, so that scaling is exact.
  int e = 0;
  std::frexp(std::max(1024.0 * kTiny, std::ldexp(big, -40)), &e);
  const double inv = std::ldexp(1.0, -e);  // 1 / cell size
  constexpr double kReach = 1.0 / 512.0;

  int lastNan = -1;
  for (int i = n - 1; i >= 0 && lastNan < 0; --i)
    if (hasNan(pts[i])) lastNan = i;

  // Non-finite points, and every point before the last NaN, by the rule's arithmetic.
  int count = 0;
  unsigned laterInfinities = 0;
  for (int i = n - 1; i >= 0; --i) {
    const point& p = pts[i];
    if (i < lastNan || (i == lastNan && i < n - 1)) {
      ++count;
    } else if (i != lastNan && !finite(p)) {
      const unsigned bits = infinities(p);
      if ((bits & laterInfinities) != 0) ++count;
      laterInfinities |= bits;
    }
  }

  // The finite points after the last NaN, as (hash of the cell, index), sorted by hash with the
  // indices rising within a hash.
  struct Item {
    std::uint32_t hash;
    std::int32_t idx;
    bool nearFace() const { return (static_cast<std::uint32_t>(idx) >> 31) != 0; }
    int index() const { return static_cast<int>(static_cast<std::uint32_t>(idx) & 0x7FFFFFFFu); }
  };

  const std::size_t cap = static_cast<std::size_t>(n);
  Item* items = qfit::takeWorkArray<Item>(cap, false);
  Item* spare = qfit::takeWorkArray<Item>(cap, false);
  std::size_t m = 0;
  auto hashOf = [](const CellKey& key) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(CellHash{}(key)) >> 32);
  };
  for (int i = lastNan + 1; i < n; ++i) {
    const point& p = pts[i];
    if (!finite(p)) continue;
    // cellOf, and whether p lies within kReach of a face of its cell (then neighbours are
    // searched).
    const double q[3] = {p.x * inv, p.y * inv, p.z * inv};
    CellKey key;
    bool near = false;
    for (int c = 0; c < 3; ++c) {
      // floorOf, keeping the integer.
      std::int64_t k = static_cast<std::int64_t>(q[c]);
      k -= static_cast<double>(k) > q[c] ? 1 : 0;
      key.k[c] = k;
      const double frac = q[c] - static_cast<double>(k);
      near = near || frac < kReach || frac > 1.0 - kReach;
    }
    items[m++] = Item{hashOf(key), static_cast<std::int32_t>(static_cast<std::uint32_t>(i) |
                                                             (near ? 0x80000000u : 0u))};
  }
  // Radix sort on three 11-bit digits, the three counts taken in one pass.
  constexpr int kDigit = 11;
  constexpr std::uint32_t kMask = (1u << kDigit) - 1;
  std::vector<std::uint32_t> counts(3 * (kMask + 2), 0);
  for (std::size_t k = 0; k < m; ++k)
    for (int d = 0; d < 3; ++d) ++counts[d * (kMask + 2) + ((items[k].hash >> (d * kDigit)) & kMask) + 1];
  for (int d = 0; d < 3; ++d) {
    std::uint32_t* start = counts.data() + d * (kMask + 2);
    for (std::uint32_t v = 0; v <= kMask; ++v) start[v + 1] += start[v];
    for (std::size_t k = 0; k < m; ++k) spare[start[(items[k].hash >> (d * kDigit)) & kMask]++] = items[k];
    std::swap(items, spare);
  }

  // The later points of a cell within kTiny of p: the run of the cell's hash, from the end back.
  auto laterNear = [&](const point& p, int i, const CellKey& key) {
    const std::uint32_t hash = hashOf(key);
    const Item* lo = std::lower_bound(items, items + m, hash,
                                      [](const Item& a, std::uint32_t v) { return a.hash < v; });
    for (const Item* it = lo; it != items + m && it->hash == hash; ++it) {
      if (it->index() <= i) continue;
      const point& r = pts[it->index()];
      if (distance(p, r) < kTiny && cellOf(r, inv) == key) return true;
    }
    return false;
  };

  // Each run of one hash, its points from the last back; the run's distinct coordinate triples
  // of later points so far (a run is one cell but for rare hash collisions, which the cell test
  // of the distance check sorts out).
  std::vector<point> later;
  for (std::size_t a = 0; a < m;) {
    std::size_t b = a + 1;
    while (b < m && items[b].hash == items[a].hash) ++b;
    if (b == a + 1 && !items[a].nearFace()) {  // alone in its cell, far from the faces
      a = b;
      continue;
    }
    later.clear();
    for (std::size_t k = b; k-- > a;) {
      const int i = items[k].index();
      const point& p = pts[i];
      const double q[3] = {p.x * inv, p.y * inv, p.z * inv};
      CellKey own;
      int lo[3], hi[3];
      bool nearFace = false;
      for (int c = 0; c < 3; ++c) {
        const double f = floorOf(q[c]);
        own.k[c] = static_cast<std::int64_t>(f);
        const double frac = q[c] - f;
        lo[c] = frac < kReach ? -1 : 0;
        hi[c] = frac > 1.0 - kReach ? 1 : 0;
        nearFace = nearFace || lo[c] != 0 || hi[c] != 0;
      }
      bool repeated = false, equal = false;
      for (const point& r : later) {
        if (distance(p, r) < kTiny && cellOf(r, inv) == own) {
          repeated = true;
          equal = equal || (r.x == p.x && r.y == p.y && r.z == p.z);
          if (equal) break;
        }
      }
      for (int dx = lo[0]; dx <= hi[0] && !repeated && nearFace; ++dx)
        for (int dy = lo[1]; dy <= hi[1] && !repeated; ++dy)
          for (int dz = lo[2]; dz <= hi[2] && !repeated; ++dz) {
            if (dx == 0 && dy == 0 && dz == 0) continue;
            repeated = laterNear(p, i, CellKey{{own.k[0] + dx, own.k[1] + dy, own.k[2] + dz}});
          }
      if (repeated) ++count;
      if (!equal) later.push_back(p);
    }
    a = b;
  }
  qfit::giveWork(items);
  qfit::giveWork(spare);
  return count;
}

}  // namespace qshape
