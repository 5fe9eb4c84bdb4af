// Tolerance values, trajectories and relocation observations read from tracker groups.
//
// Uses of the entity model: validFeat, validValu, validDatum, validGentTag, validLump,
// obsToStation, obsToCurrent, lumpPosFromTime, obsOffset, absScaleFromCondition.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Qstore32.h"

namespace {

constexpr double kNoValue = DBL_MAX;

template <class T>
T* blockOf(uint32_t slot) {
  return static_cast<T*>(qfeatBlock(slot));
}

// Owns the groups and the array holding them, so the functions below can return at any point after
// ogrArray. Each group is destroyed before the array itself is freed.
struct Groups {
  uint32_t n = 0;
  ogrStru** g = nullptr;
  ~Groups() {
    for (uint32_t i = 0; i < n; ++i) ogrDestroy(g[i]);
    std::free(g);
  }
};

// Counts flags, not converted points, so it is an upper bound on what trackerPoints delivers. A
// group without a flag block counts as unused.
uint64_t usedOf(const Groups& gs) {
  uint64_t used = 0;
  for (uint32_t i = 0; i < gs.n; ++i) {
    const auto* flags = blockOf<uint8_t>(gs.g[i]->used);
    for (uint32_t j = 0; flags && j < gs.g[i]->count; ++j) used += flags[j] != 0;
  }
  return used;
}

// True for an empty set as well, so callers also need usedOf to find out that there is nothing to
// read.
bool stationsSolved(const Groups& gs) {
  for (uint32_t i = 0; i < gs.n; ++i) {
    const gentStru* s = blockOf<gentStru>(gs.g[i]->station);
    if (!s || s->state != 4) return false;
  }
  return true;
}

// Every used tracker observation of the groups in `frame`, brought from the position current
// at each group's creation time to the current position and scale of `l`.
template <class Each>
int trackerPoints(const Groups& gs, gentStru* frame, const lumpStru* l, Each each) {
  for (uint32_t i = 0; i < gs.n; ++i) {
    const ogrStru* g = gs.g[i];
    const auto* flags = blockOf<uint8_t>(g->used);
    const auto* records = blockOf<point>(g->observations);
    const gentStru* from = blockOf<gentStru>(g->station);
    const uint32_t position = lumpPosFromTime(l, g->created);
    for (uint32_t j = 0; flags && records && j < g->count; ++j) {
      if (!flags[j]) continue;
      point p = records[j];
      pointSphereToCart(&p);
      if (obsToStation(from, frame, &p)) continue;
      obsToCurrent(l, position, &p);
      // A non-zero result from the callback ends the walk and becomes the result, while a reading
      // that cannot be converted is merely skipped.
      if (int rc = each(p)) return rc;
    }
  }
  return QFEAT_OK;
}

// The deviation of p from the reference's shape; false for a type without a rule.
bool deviation(const gentStru* reference, const point& p, double* d) {
  const void* data = qfeatBlock(reference->data);
  if (!data) return false;
  // Distance from the line through o along u by Pythagoras; u must have unit length. The fmax
  // keeps rounding from handing sqrt a negative value for a point on the axis.
  auto axisDistance = [&](point o, vector u) {
    const point w{p.x - o.x, p.y - o.y, p.z - o.z};
    const double along = w.x * u.x + w.y * u.y + w.z * u.z;
    return std::sqrt(std::fmax(0.0, w.x * w.x + w.y * w.y + w.z * w.z - along * along));
  };
  switch (reference->tag.type[1]) {
    case QFEAT_PLANE: {
      plane pl;
      std::memcpy(&pl, data, sizeof pl);
      *d = (p.x - pl.p.x) * pl.normal.x + (p.y - pl.p.y) * pl.normal.y + (p.z - pl.p.z) * pl.normal.z;
      return true;
    }
    case QFEAT_SPHERE: {
      sphere s;
      std::memcpy(&s, data, sizeof s);
      *d = std::sqrt((p.x - s.centre.x) * (p.x - s.centre.x) + (p.y - s.centre.y) * (p.y - s.centre.y) +
                     (p.z - s.centre.z) * (p.z - s.centre.z)) -
           s.radius;
      return true;
    }
    case QFEAT_CIRCLE: {
      circle c;
      std::memcpy(&c, data, sizeof c);
      *d = axisDistance(c.centre, c.normal) - c.radius;
      return true;
    }
    case QFEAT_TUBE: {
      tube t;
      std::memcpy(&t, data, sizeof t);
      *d = axisDistance(t.p, t.axis) - t.radius;
      return true;
    }
    default: return false;
  }
}

}  // namespace

extern "C" {

// Measures the tracker points of the feature against the shape of the reference and reduces the
// smallest and largest deviation to one value. The work is done in the frame of the station that
// ogrStation supplies, at the current position of the value's own station. The value is in state 3
// from the first checks on and reaches 4 only at the end.
int profileValu(uint8_t kind, gentStru* feature, gentStru* reference, datum* d,
                offsetStru* offset, valu* value) {
  if (kind != 6 && kind != 42 && kind != 97) return 21;
  if (!validFeat(feature) || !validFeat(reference)) return QFEAT_BAD_ENTITY;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!validValu(value)) return QFEAT_BAD_ARGUMENT;
  value->state = 3;
  // A reference without a deviation rule is refused before anything is read.
  double probe;
  if (!deviation(reference, point{0, 0, 0}, &probe)) return QFEAT_WRONG_TYPE;
  Groups gs;
  if (int rc = ogrArray(feature, 130, &gs.n, &gs.g)) return rc;
  gentStru* evaluation = nullptr;
  if (int rc = ogrStation(gs.n, gs.g, &evaluation)) return rc;
  if (!stationsSolved(gs)) return QFEAT_NO_FRAME_PATH;
  if (usedOf(gs) == 0 || !evaluation) return QSTORE_NO_OBSERVATIONS;
  const lumpStru* l = blockOf<lumpStru>(value->station);
  std::vector<double> devs;
  int rc = trackerPoints(gs, evaluation, l, [&](point p) {
    // The offset is applied before the deviation is taken, and a failure here abandons the whole
    // evaluation.
    if (offset) {
      if (int orc = obsOffset(offset, feature, evaluation, {QFEAT_COND_CURRENT, kNoValue}, d,
                              nullptr, &p))
        return orc;
    }
    double dv = 0;
    // The result can be ignored, since the probe above has shown that this reference has data and
    // a rule.
    deviation(reference, p, &dv);
    devs.push_back(dv);
    return 0;
  });
  if (rc) return rc;
  double lo = 0, hi = 0;
  for (size_t i = 0; i < devs.size(); ++i) {
    // The first deviation seeds both limits, so lo may be positive or hi negative when all points
    // lie on one side.
    lo = i ? std::fmin(lo, devs[i]) : devs[i];
    hi = i ? std::fmax(hi, devs[i]) : devs[i];
  }
  switch (kind) {
    // With lo = -0.3 and hi = 0.2, kind 6 gives twice the larger magnitude, 0.6; kind 97 gives the
    // extreme with its sign, -0.3; kind 42 gives the same with the sign reversed, 0.3.
    case 6: value->value = 2 * std::fmax(std::fabs(lo), std::fabs(hi)); break;
    case 97: value->value = hi > -lo ? hi : lo; break;
    default: value->value = hi > -lo ? -hi : -lo; break;
  }
  value->state = 4;
  return QFEAT_OK;
}

int parallelismValu(void*, void*, void*) { return 0; }
int perpityValu(void*, void*, void*) { return 0; }

// Stores every usable tracker point, in group and reading order, as the feature's new data block.
// The old block is released only after the new one is filled, so an earlier failure leaves the
// former trajectory in place, though with state 3.
int traj_Obs(gentStru* frame, gentStru* feature) {
  if (!feature || !validGentTag(&feature->tag)) return QFEAT_BAD_ENTITY;
  lumpStru* l = blockOf<lumpStru>(feature->station);
  if (!validLump(l)) return QSTORE_BAD_STATION_RECORD;
  feature->state = 3;
  Groups gs;
  if (int rc = ogrArray(feature, 130, &gs.n, &gs.g)) return rc;
  if (!stationsSolved(gs)) return QFEAT_NO_FRAME_PATH;
  const uint64_t used = usedOf(gs);
  if (used == 0) return QSTORE_NO_OBSERVATIONS;
  if (used * sizeof(point) > UINT32_MAX) return QSTORE_NO_MEMORY;
  // Sized by the used flags, which is enough because the walk delivers each flagged reading at
  // most once.
  auto* pts = static_cast<point*>(qfeatBlockAlloc(static_cast<uint32_t>(used * sizeof(point))));
  if (!pts) return QSTORE_NO_MEMORY;
  uint32_t n = 0;
  // The callback always returns 0, so the walk cannot stop early and its result carries no news.
  trackerPoints(gs, frame, l, [&](point p) {
    pts[n++] = p;
    return 0;
  });
  qfeatBlockFree(qfeatBlock(feature->data));
  feature->data = qfeatHandleOf(pts);
  // The number really stored, which is lower than the count allocated for if readings were
  // skipped.
  feature->count = n;
  feature->positionIndex = static_cast<uint16_t>(l->positionCount);
  feature->parent = qfeatHandleOf(frame);
  condStru c{QFEAT_COND_CURRENT, kNoValue};
  double scale = kNoValue;
  if (absScaleFromCondition(l, c, &scale) == QFEAT_OK) c.value = scale;
  feature->condition = c;
  feature->state = 4;
  return QFEAT_OK;
}

// Collects one averaged observation from each group of each target of the station into three
// parallel arrays. They grow by realloc, so on entry the caller's pointers must be null or come
// from malloc; afterwards the caller owns them. Names are 26 bytes each without a terminator, so
// entry k starts at 26 * k. An error frees all three and sets the count to 0.
int lumpRelocationObs(lumpStru* station, uint32_t* count, char** names, double** times,
                      point** observations) {
  if (count) *count = 0;
  if (!station || !count || !names || !times || !observations) return QFEAT_BAD_ARGUMENT;
  auto fail = [&](int rc) {
    std::free(*names);
    std::free(*times);
    std::free(*observations);
    *names = nullptr;
    *times = nullptr;
    *observations = nullptr;
    *count = 0;
    return rc;
  };
  const auto* entries = blockOf<uint8_t>(station->targets.entries);
  for (uint32_t k = 0; entries && k < station->targets.count; ++k) {
    // Entries are 27 bytes apart, of which 26 are the name; the extra byte here terminates the
    // string for ogrTag.
    char name[27];
    std::memcpy(name, entries + 27 * size_t{k}, 26);
    name[26] = 0;
    XTAG t;
    ogrTag(station->tag.id, QFEAT_POINT, QFEAT_SET_1, name, 0, &t);
    std::memcpy(t.name, entries + 27 * size_t{k}, 26);  // the field as it stands
    ogrStru* g = nullptr;
    int rc = ogrRetrieve(QSTORE_MODE_WHOLE, &t, 0, &g);
    while (!rc) {
      const auto* flags = blockOf<uint8_t>(g->used);
      const auto* records = blockOf<point>(g->observations);
      const auto* offsets = blockOf<double>(g->times);
      point sum{0, 0, 0};
      double latest = -DBL_MAX;
      uint32_t used = 0;
      for (uint32_t j = 0; flags && records && offsets && j < g->count; ++j) {
        if (!flags[j]) continue;
        // The components are added as recorded, with no conversion to cartesian, so the mean is in
        // the same form as the readings.
        sum = {sum.x + records[j].x, sum.y + records[j].y, sum.z + records[j].z};
        latest = std::fmax(latest, offsets[j]);
        ++used;
      }
      // A group without used readings adds no entry, which also avoids dividing by zero.
      if (used) {
        const uint32_t n = *count + 1;
        // Each pointer is stored as soon as its realloc succeeds, because the old block is gone by
        // then and fail() must free the new one. A failed realloc leaves its old block valid, and
        // the later ones are not tried.
        void* pn = std::realloc(*names, 26 * size_t{n});
        if (pn) *names = static_cast<char*>(pn);
        void* pt = pn ? std::realloc(*times, sizeof(double) * n) : nullptr;
        if (pt) *times = static_cast<double*>(pt);
        void* po = pt ? std::realloc(*observations, sizeof(point) * n) : nullptr;
        if (!po) {
          ogrDestroy(g);
          return fail(QSTORE_NO_MEMORY);
        }
        *observations = static_cast<point*>(po);
        // Written at the old count, which goes up only when all three arrays have the entry. The
        // time is the creation time plus the latest used offset: created 1000 with offsets 2, 5, 3
        // gives 1005.
        std::memcpy(*names + 26 * size_t{*count}, g->tag.name, 26);
        (*times)[*count] = g->created + latest;
        (*observations)[*count] = {sum.x / used, sum.y / used, sum.z / used};
        *count = n;
      }
      // Must come before ogrNext, which puts the next group into the same pointer.
      ogrDestroy(g);
      rc = ogrNext(QSTORE_MODE_WHOLE, &g);
    }
    // Not found is the normal end of a target's groups, also when it has none; any other code
    // discards what was collected so far.
    if (rc != QSTORE_NOT_FOUND) return fail(rc);
  }
  return QFEAT_OK;
}

}  // extern "C"
