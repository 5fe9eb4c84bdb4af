// Observation arrays: a feature's used observations gathered from its tracker, angle and level
// groups into one frame at the current position and scale of its station, carried on into
// other frames and conditions, their time stamps, and the mean of one group.
//
// Uses of the entity model: lumpActiveSetAlias, lumpPosFromTime, obsToStation, lobsToStation,
// obsToCurrent, losToCurrent, point_PoLi, gentCoord, gentCreate / gentDestroy of blank-named
// temporaries (never stored).
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Qstore32.h"

namespace {

// Turns the used observations of a feature's groups into points. obsArray fetches the groups and
// obsArrayToStation sends each used record through convert, which picks the path for the device
// and skips what it cannot place; obsArrayCoord carries the points on into another frame and
// condition. obsTimestampArray runs the same conversion only to learn which observations survive,
// and point_Ogr averages one group with no change of station. Groups from ogrArray are held
// references that must be given back, while returned arrays are malloc blocks for the caller to
// free.
constexpr double kNoValue = DBL_MAX;
// 56 + 24 = 80, so the vector fills the end of its record; record 2 has it at 2 * 80 + 56 = 216.
constexpr uint32_t kLevelVectorAt = 56;  // the measured vector inside an 80-byte level record

template <class T>
T* blockOf(uint32_t slot) {
  return static_cast<T*>(qfeatBlock(slot));
}

// The entity model's data-structure version switched for one call.
class VersionScope {
 public:
  // The old version is read before the new one is set, and the destructor restores it on every way
  // out of the scope.
  explicit VersionScope(uint32_t v) : old_(getDataStructureVersion()) { setDataStructureVersion(v); }
  ~VersionScope() { setDataStructureVersion(old_); }

 private:
  uint32_t old_;
};

bool frameOrStation(const gentStru* g) { return g && (validFrame(g) || validStation(g)); }

// Counts non-zero flags, or 0 when the flag block is absent. Callers size their arrays by it, as
// an upper bound, since convert may still skip some.
uint32_t usedCount(const ogrStru* g) {
  const auto* used = blockOf<uint8_t>(g->used);
  uint32_t n = 0;
  for (uint32_t j = 0; used && j < g->count; ++j) n += used[j] != 0;
  return n;
}

// A blank-named entity (never pushed into a store) of one type under parent and station.
gentStru* temporary(uint8_t type, gentStru* parent, lumpStru* station, uint32_t count, int* rc) {
  XTAG t;
  gentTag(1, type, QFEAT_SET_1, nullptr, 1, &t);
  gentStru* g = nullptr;
  *rc = gentCreate(&t, 0, parent, station, count, &g);
  // On failure *rc holds gentCreate's code and the result is null; otherwise the caller must
  // gentDestroy the entity.
  return *rc ? nullptr : g;
}

// The feature's station record as seen in the active coordinate set.
lumpStru* activeStation(const gentStru* feature) {
  const auto* l = blockOf<lumpStru>(feature->station);
  return l ? lumpActiveSetAlias(l) : nullptr;
}

// One used observation j of a group converted into frame at S's current position: false when
// it is skipped.
bool convert(const ogrStru* g, uint32_t j, gentStru* feature, gentStru* frame, lumpStru* s,
             point* out) {
  gentStru* from = blockOf<gentStru>(g->station);
  const auto* times = blockOf<double>(g->times);
  const auto* records = blockOf<uint8_t>(g->observations);
  if (!from || !times || !records) return false;
  // times[j] is an offset from the group's creation time: 1000 and 2.5 give 1002.5, the moment
  // whose station position is looked up.
  const uint32_t position = lumpPosFromTime(s, g->created + times[j]);
  if (position > s->positionCount) return false;  // after a move the station does not record
  switch (g->device) {
    case 130: {
      point p;
      // Copied out first, because the conversions work in place and the group's own record must
      // stay spherical.
      std::memcpy(&p, records + 24 * size_t{j}, sizeof p);
      pointSphereToCart(&p);
      if (obsToStation(from, frame, &p)) return false;
      obsToCurrent(s, position, &p);
      *out = p;
      return true;
    }
    case 129: {
      point p;
      std::memcpy(&p, records + 24 * size_t{j}, sizeof p);
      return obsCpaToStation(feature, from, frame, s, position, &p, out) == QFEAT_OK;
    }
    case 121: {
      vector v;
      std::memcpy(&v, records + 80 * size_t{j} + kLevelVectorAt, sizeof v);
      // A level vector is only taken into the frame; unlike device 130 it gets no current-position
      // step.
      if (lobsToStation(from, frame, &v)) return false;
      *out = v;
      return true;
    }
    default: return false;  // no observation records
  }
}

// Drops the reference ogrArray took on each group, so a group held elsewhere survives, then frees
// the array itself.
void destroyAll(ogrStru** groups, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) ogrDestroy(groups[i]);
  std::free(groups);
}

}  // namespace

extern "C" {

int obsArrayToStation(ogrStru** groups, uint32_t groupCount, gentStru* feature, gentStru* frame,
                      uint32_t* count, point** points) {
  if (count) *count = 0;
  if (points) *points = nullptr;
  if (!count || !points || !validGent(feature) || !frameOrStation(frame)) return QFEAT_BAD_ENTITY;
  if (frame->state != 4) return QFEAT_INCOMPLETE;
  if (groupCount == 0) return QFEAT_OK;
  if (!groups) return QFEAT_BAD_ARGUMENT;
  uint64_t used = 0;
  for (uint32_t i = 0; i < groupCount; ++i)
    if (groups[i]) used += usedCount(groups[i]);
  // No used flag at all is an error, whereas used observations that are all skipped give QFEAT_OK
  // with count 0 and null points.
  if (used == 0) return QSTORE_NO_OBSERVATIONS;
  lumpStru* s = activeStation(feature);
  if (!s) return QSTORE_BAD_STATION_RECORD;
  // With 24-byte points the limit is 178956970 entries; the 64-bit sum keeps the total from
  // wrapping before this test.
  if (used > UINT32_MAX / sizeof(point)) return QSTORE_NO_MEMORY;
  auto* out = static_cast<point*>(std::malloc(sizeof(point) * used));
  if (!out) return QSTORE_NO_MEMORY;
  uint32_t n = 0;
  for (uint32_t i = 0; i < groupCount; ++i) {
    const ogrStru* g = groups[i];
    const auto* flags = g ? blockOf<uint8_t>(g->used) : nullptr;
    // A skipped observation leaves n alone, so the next converted one takes its slot and the
    // output has no gaps.
    for (uint32_t j = 0; flags && j < g->count; ++j)
      if (flags[j] && convert(g, j, feature, frame, s, &out[n])) ++n;
  }
  if (n == 0) {
    std::free(out);
    return QFEAT_OK;
  }
  *count = n;
  *points = out;
  return QFEAT_OK;
}

int obsArray(gentStru* feature, gentStru* frame, uint32_t* count, point** points) {
  if (count) *count = 0;
  if (points) *points = nullptr;
  if (!count || !points || !validGent(feature) || !frameOrStation(frame)) return QFEAT_BAD_ENTITY;
  uint32_t n = 0;
  ogrStru** groups = nullptr;
  if (int rc = ogrArray(feature, 0, &n, &groups)) return rc;
  int rc = obsArrayToStation(groups, n, feature, frame, count, points);
  destroyAll(groups, n);
  return rc;
}

// Brings the sight direction and its origin to the station's current position, lets point_PoLi
// derive a point from the feature and that line, and reads the point in frame. The caller's
// observation is overwritten with its Cartesian form.
int obsCpaToStation(gentStru* feature, gentStru* observingStation, gentStru* frame,
                    lumpStru* station, uint32_t position, point* observation, point* result) {
  if (!observation || !result || !observingStation || !frame) return QFEAT_BAD_ENTITY;
  pointSphereToCart(observation);
  vector v = *observation;
  if (int rc = lobsToStation(observingStation, frame, &v)) return rc;
  // The current-position step is applied in frame, so the direction goes there and back; the line
  // built below belongs to the observing station.
  losToCurrent(station, position, &v);
  if (int rc = lobsToStation(frame, observingStation, &v)) return rc;
  int rc = 0;
  gentStru* pnt = temporary(QFEAT_POINT, frame, station, 1, &rc);
  if (!pnt) return rc;
  gentStru* ln = temporary(QFEAT_LINE, observingStation, station, 1, &rc);
  if (!ln) {
    gentDestroy(pnt);
    return rc;
  }
  // The line starts at the observing station's origin, which must make the same round trip as the
  // direction.
  point o{0, 0, 0};
  rc = obsToStation(observingStation, frame, &o);
  if (!rc) {
    obsToCurrent(station, position, &o);
    rc = obsToStation(frame, observingStation, &o);
  }
  if (!rc) {
    line l{o, v};
    std::memcpy(qfeatBlock(ln->data), &l, sizeof l);
    // The line is filled by hand, so its condition and state are set before point_PoLi uses it.
    ln->condition = {QFEAT_COND_CURRENT, kNoValue};
    ln->state = 4;
    rc = static_cast<int>(point_PoLi(feature, ln, nullptr, pnt));
  }
  if (!rc) {
    VersionScope v0(0);
    rc = gentCoord(QFEAT_POINT, pnt, frame, nullptr, ln->condition, result);
  }
  gentDestroy(ln);
  gentDestroy(pnt);
  return rc;
}

// Works in place: the points are copied into a temporary curve under sourceFrame, and gentCoord
// writes its result back over the same array.
int obsArrayFrameCondCoord(gentStru* sourceFrame, gentStru* feature, gentStru* frame, datum* d,
                           condStru condition, uint32_t count, point* points) {
  if (!validGent(feature) || !validGent(frame)) return QFEAT_BAD_ENTITY;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!validCondition(condition)) return QFEAT_MOVED_CONDITION;
  if (count == 0) return QFEAT_OK;
  if (!points) return QFEAT_BAD_ARGUMENT;
  int rc = 0;
  gentStru* curve = temporary(QFEAT_CURVE, sourceFrame, activeStation(feature), count, &rc);
  if (!curve) return rc;
  curve->condition = {QFEAT_COND_CURRENT, kNoValue};
  curve->state = 4;
  std::memcpy(qfeatBlock(curve->data), points, sizeof(point) * size_t{count});
  {
    VersionScope v0(0);
    rc = gentCoord(QFEAT_CURVE, curve, frame, d, condition, points);
  }
  gentDestroy(curve);
  return rc;
}

int obsArrayCoord(gentStru* gatheringFrame, gentStru* feature, gentStru* frame, datum* d,
                  condStru condition, uint32_t* count, point** points) {
  if (count) *count = 0;
  if (points) *points = nullptr;
  if (!validGent(gatheringFrame) || !validGent(feature) || !validGent(frame))
    return QFEAT_BAD_ENTITY;
  if (!validDatum(d)) return QFEAT_BAD_DATUM;
  if (!validCondition(condition)) return QFEAT_MOVED_CONDITION;
  if (int rc = obsArray(feature, gatheringFrame, count, points)) return rc;
  // An empty gathering arrives as count 0 and returns QFEAT_OK before any curve is made.
  return obsArrayFrameCondCoord(gatheringFrame, feature, frame, d, condition, *count, *points);
}

int obsTimestampArray(gentStru* feature, gentStru** station, uint32_t* count, double** times,
                      XTAG** stationTags) {
  if (times) *times = nullptr;
  if (stationTags) *stationTags = nullptr;
  if (count) *count = 0;
  if (!validGent(feature) || !station || !count || !times || !stationTags) return QFEAT_BAD_ENTITY;
  gentStru* given = *station;
  if (given && !frameOrStation(given)) return QFEAT_BAD_ENTITY;
  uint32_t n = 0;
  ogrStru** groups = nullptr;
  if (int rc = ogrArray(feature, 0, &n, &groups)) return rc;
  // Every exit after ogrArray goes through here to release the groups. On an error the arrays are
  // freed too, which also works before they are allocated because both pointers start null.
  auto done = [&](int rc) {
    destroyAll(groups, n);
    if (rc) {
      std::free(*times);
      std::free(*stationTags);
      *times = nullptr;
      *stationTags = nullptr;
      *count = 0;
      if (!given) *station = nullptr;
    }
    return rc;
  };
  gentStru* s = given;
  std::vector<const ogrStru*> taking;
  if (!given) {
    // Chooses the lowest-numbered station among groups with a used observation; with none, s stays
    // null and ends in QSTORE_NO_OBSERVATIONS.
    if (int rc = ogrStation(n, groups, &s)) return done(rc);
    *station = s;
    for (uint32_t i = 0; i < n; ++i) {
      const gentStru* from = blockOf<gentStru>(groups[i]->station);
      if (!from || from->state != 4) return done(QFEAT_INCOMPLETE);
      taking.push_back(groups[i]);
    }
  } else {
    if (given->state != 4) return done(QFEAT_INCOMPLETE);
    for (uint32_t i = 0; i < n; ++i)
      if (blockOf<gentStru>(groups[i]->station) == given) taking.push_back(groups[i]);
  }
  uint64_t used = 0;
  for (const ogrStru* g : taking) used += usedCount(g);
  if (used == 0 || !s) return done(QSTORE_NO_OBSERVATIONS);
  lumpStru* l = activeStation(feature);
  if (!l) return done(QSTORE_BAD_STATION_RECORD);
  *times = static_cast<double*>(std::malloc(sizeof(double) * used));
  *stationTags = static_cast<XTAG*>(std::malloc(sizeof(XTAG) * used));
  if (!*times || !*stationTags) return done(QSTORE_NO_MEMORY);
  uint32_t k = 0;
  for (const ogrStru* g : taking) {
    const auto* flags = blockOf<uint8_t>(g->used);
    const auto* offsets = blockOf<double>(g->times);
    const gentStru* from = blockOf<gentStru>(g->station);
    for (uint32_t j = 0; flags && offsets && from && j < g->count; ++j) {
      point ignored;
      // The converted point is thrown away; only success matters. With no station given, entry i
      // therefore belongs to point i that obsArray returns for the chosen station as frame.
      if (!flags[j] || !convert(g, j, feature, s, l, &ignored)) continue;
      (*times)[k] = g->created + offsets[j];
      (*stationTags)[k] = from->tag;
      ++k;
    }
  }
  *count = k;
  return done(QFEAT_OK);
}

// Averages Cartesian points, since raw angles such as 359 and 1 degrees would average to 180. The
// mean stays in the observing station's own frame, and devices other than 129 and 130 give (0, 0,
// 0).
void point_Ogr(const ogrStru* g, point* mean) {
  if (!mean) return;
  *mean = {0, 0, 0};
  if (!g || (g->device != 129 && g->device != 130)) return;
  const auto* flags = blockOf<uint8_t>(g->used);
  const auto* records = blockOf<point>(g->observations);
  uint32_t n = 0;
  for (uint32_t j = 0; flags && records && j < g->count; ++j) {
    if (!flags[j]) continue;
    point p = records[j];
    pointSphereToCart(&p);
    mean->x += p.x;
    mean->y += p.y;
    mean->z += p.z;
    ++n;
  }
  if (n == 0) return;  // no used observation: the mean stays (0, 0, 0)
  mean->x /= n;
  mean->y /= n;
  mean->z /= n;
}

}  // extern "C"
