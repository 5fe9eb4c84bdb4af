// TCU parameter groups with their unit converters.
#include "vorn/qtune/parm_groups.h"

#include <array>
#include <new>

#include "vorn/qtune/tracker_helpers.h"

namespace vorn::qtune {

namespace {

// Reads and writes fixed groups of tracker parameters and converts them between the tracker's
// units and those of the program. A group number picks an entry of kGroups, which holds the
// parameter ids and optional converters. A read sends the ids, waits for the tracker and then
// converts; a write converts, sends, waits and converts back. The position functions wrap both and
// reorder the three values. Converters address values by their place in the list, so the order of
// ids and the converters must change together.
constexpr double kArcSecondRad = 4.84813681109536e-6;
// The inverse of kArcSecondRad, 180 * 3600 / pi, so converting there and back returns the value
// apart from rounding.
constexpr double kRadArcSeconds = 206264.80624709636;
constexpr double kMmHgPerBar = 750.06;

using Converter = void (*)(PARM_VALUE* list);

// entry is the place in the group's list, not a parameter id.
void scale(PARM_VALUE* list, int entry, double factor) {
  SetParmDouble(list[entry], ParmDouble(list[entry]) * factor);
}

// Places 0, 3 and 4 are ids 40, 6 and 41; the other two pass unchanged. A value of 750.06 at place
// 3 becomes 1. Each factor has its inverse in weatherToTcu.
void weatherFromTcu(PARM_VALUE* l) { scale(l, 0, 100.0), scale(l, 3, 1.0 / kMmHgPerBar), scale(l, 4, 1e-6); }
void weatherToTcu(PARM_VALUE* l) { scale(l, 0, 0.01), scale(l, 3, kMmHgPerBar), scale(l, 4, 1e6); }
// The same factors as for the weather group, but one place earlier for the last two, as this group
// has one entry fewer.
void sourcesFromTcu(PARM_VALUE* l) { scale(l, 0, 100.0), scale(l, 2, 1.0 / kMmHgPerBar), scale(l, 3, 1e-6); }
void sourcesToTcu(PARM_VALUE* l) { scale(l, 0, 0.01), scale(l, 2, kMmHgPerBar), scale(l, 3, 1e6); }

// Arc seconds and µm to radians and metres, then the raw home observation corrected in place.
void homeFromTcu(PARM_VALUE* l) {
  // 3600 arc seconds become about 0.01745 rad, and 2500000 µm become 2.5 m.
  double az = ParmDouble(l[0]) * kArcSecondRad, el = ParmDouble(l[1]) * kArcSecondRad;
  double dist = ParmDouble(l[2]) / 1e6;
  makePrecise(0, &az, &el, &dist, 0, 1);
  SetParmDouble(l[0], az);
  SetParmDouble(l[1], el);
  SetParmDouble(l[2], dist);
}

void homeToTcu(PARM_VALUE* l) { scale(l, 0, kRadArcSeconds), scale(l, 1, kRadArcSeconds), scale(l, 2, 1e6); }

struct Group {
  // The loops over the ids stop only at the 0, so a group may hold nine ids at most.
  std::array<PARMIDENT, 10> ids;  // ended by 0
  Converter afterRead;
  Converter beforeWrite;
};

// The place in this table is the group number. Groups 2 to 4 are valid but empty, so their size is
// 0.
const std::array<Group, kParmGroupCount> kGroups = {{
    {{7, 8, 9, 10, 0}, nullptr, nullptr},
    {{85, 86, 0}, nullptr, nullptr},
    {{0}, nullptr, nullptr},
    {{0}, nullptr, nullptr},
    {{0}, nullptr, nullptr},
    {{40, 65, 87, 6, 41, 0}, weatherFromTcu, weatherToTcu},
    {{54, 67, 52, 64, 0}, sourcesFromTcu, sourcesToTcu},
    {{53, 66, 51, 63, 0}, nullptr, nullptr},
    {{39, 38, 0}, nullptr, nullptr},
    {{68, 0}, nullptr, nullptr},
    {{88, 89, 90, 0}, homeFromTcu, homeToTcu},
    {{122, 123, 124, 0}, homeFromTcu, homeToTcu},
    {{110, 0}, nullptr, nullptr},
}};

bool validGroup(int group) { return group >= 0 && group < kParmGroupCount; }

// The closing 0 is copied too, so the list needs one entry more than the group has ids.
void copyIds(int group, PARM_VALUE* list) {
  const Group& g = kGroups[static_cast<size_t>(group)];
  for (size_t i = 0;; ++i) {
    list[i].id = g.ids[i];
    if (g.ids[i] == 0) break;
  }
}

}  // namespace

int ParmGroupSize(int group) {
  if (!validGroup(group)) return 0;
  int n = 0;
  while (kGroups[static_cast<size_t>(group)].ids[static_cast<size_t>(n)] != 0) ++n;
  return n;
}

int ParmGroupIds(int group, std::vector<PARMIDENT>& out) {
  out.clear();
  const int n = ParmGroupSize(group);
  try {
    for (int i = 0; i < n; ++i) out.push_back(kGroups[static_cast<size_t>(group)].ids[static_cast<size_t>(i)]);
  } catch (const std::bad_alloc&) {
    out.clear();
    return 0;
  }
  return n;
}

// The caller provides room for the ids and the closing 0; the ids are filled in here. The result
// is 1 for a bad argument, otherwise the first non-zero code from the call or the wait, in which
// case nothing is converted.
int ReadParmGroupList(int session, int group, PARM_VALUE* list) {
  if (!validGroup(group) || !list) return 1;
  copyIds(group, list);
  if (const int r = qlinkReadParmsData(session, list); r != 0) return r;
  if (const int r = WaitForTracker(session); r != 0) return r;
  if (Converter c = kGroups[static_cast<size_t>(group)].afterRead) c(list);
  return 0;
}

// The list is converted in place. Success brings it back to program units, while an error return
// leaves it in tracker units.
int WriteParmGroupList(int session, int group, PARM_VALUE* list) {
  if (!validGroup(group) || !list) return 1;
  copyIds(group, list);
  const Group& g = kGroups[static_cast<size_t>(group)];
  if (g.beforeWrite) g.beforeWrite(list);
  if (const int r = qlinkWriteParmsData(session, list); r != 0) return r;
  if (const int r = WaitForTracker(session); r != 0) return r;
  if (g.afterRead) g.afterRead(list);
  return 0;
}

// The list order differs from that of position: for the home groups, azimuth, elevation and
// distance become distance, azimuth, elevation. On an error, position is left untouched.
int ReadParmGroup(int session, int group, double position[3]) {
  if (!validGroup(group)) return 1;
  std::vector<PARM_VALUE> list;
  try {
    list.assign(static_cast<size_t>(ParmGroupSize(group)) + 1, MakeParm(0));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  // The size counts the closing 0, so group 1 with its two ids has size 3 and is refused.
  if (list.size() < 4) return 1;  // a position needs three entries
  if (const int r = ReadParmGroupList(session, group, list.data()); r != 0) return r;
  position[0] = ParmDouble(list[2]);
  position[1] = ParmDouble(list[0]);
  position[2] = ParmDouble(list[1]);
  return 0;
}

int WriteParmGroup(int session, int group, const double position[3]) {
  if (!validGroup(group)) return 1;
  std::vector<PARM_VALUE> list;
  try {
    list.assign(static_cast<size_t>(ParmGroupSize(group)) + 1, MakeParm(0));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  if (list.size() < 4) return 1;
  SetParmDouble(list[2], position[0]);
  SetParmDouble(list[0], position[1]);
  SetParmDouble(list[1], position[2]);
  return WriteParmGroupList(session, group, list.data());
}

}  // namespace vorn::qtune
