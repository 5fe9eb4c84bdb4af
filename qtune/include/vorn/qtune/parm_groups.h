// TCU parameter groups: 13 named groups of controller parameters read or written in one call,
// each with converters between the controller's units and Qtune's (metres, radians).
//
// Groups: 0 quadcell AU..DU; 1 MOTSTATE, CTRLMODE; 2..4 empty; 5 weather (HUMIDITY, AMBIENT,
// ISOTEMP, PRESSURE, WAVELEN: percent, bar, metres after reading); 6 the weather sources' values
// (the same conversions); 7 their sources; 8 laser STATE, PWM; 9 TARGET; 10 home position
// (AZHOME, ELHOME arc seconds and INTHOME µm on the controller; radians and metres, corrected
// through model slot 0, after reading); 11 backsight home position (as 10); 12 QUADUSE.
// A position record is {distance, azimuth, elevation}: list entries 2, 0 and 1.
// Results: 0, 1 for a group outside 0..12 or a failed allocation, else the transfer's failure as
// the controller library reports it (no converter then runs).
#pragma once
#include <vector>

#include "Qlink32.h"

namespace vorn::qtune {

constexpr int kParmGroupCount = 13;
enum ParmGroup : int { kGroupHome = 10, kGroupHomeBacksight = 11 };

int ParmGroupSize(int group);
// The group's identifiers (without the ending 0) into out; their count, 0 for a bad group.
int ParmGroupIds(int group, std::vector<PARMIDENT>& out);
// `list` has room for ParmGroupSize + 1 entries; the group's ids are copied into it.
int ReadParmGroupList(int session, int group, PARM_VALUE* list);
int WriteParmGroupList(int session, int group, PARM_VALUE* list);
// A group read or written as a position record {distance, azimuth, elevation} (groups 10, 11).
int ReadParmGroup(int session, int group, double position[3]);
int WriteParmGroup(int session, int group, const double position[3]);

}  // namespace vorn::qtune
