// Qtune's small tracker helpers, shared with Qsight: parameter-list look-ups, the table that
// links aim indices with controller parameter numbers, the kinematic list, model slot 0's
// reference aim and level parameters, and the message-pumping wait on a session.
//
// Everything runs on the user-interface thread. The slot accessors need the configuration
// library's slots (between qlinkvbInit and qlinkvbTerm); without them they copy nothing.
#pragma once
#include <array>
#include <cstdint>

#include "Qlink32.h"

namespace vorn::qtune {

constexpr int kAimCount = 67;    // aim parameters in the aim model's order
constexpr int kLevelCount = 4;   // level scale, scale coefficient, scale temperature coefficient, resolution
constexpr int kKinematicCount = 37;

// PARM_VALUE value types.
enum ParmType : uint32_t { kParmDouble = 2, kParmInt = 5 };

// One row of the aim-index table.
struct AimIdent {
  int aim;
  PARMIDENT id;
};
extern const std::array<AimIdent, 40> kAimIdentTable;
// The 37 kinematic parameter numbers moved between the controller and the slot, ended by 0.
extern const std::array<PARMIDENT, kKinematicCount + 1> kKinematicList;

// Table look-ups; the first matching row wins. True when found.
bool AimIndexToParmIdent(int index, PARMIDENT* out);
bool ParmIdentToAimIndex(PARMIDENT id, int* out);
// The double of the first entry with `id` before the list's end; false at the ending 0.
bool FindParmValue(double* out, const PARM_VALUE* list, PARMIDENT id);
// Entries before the ending 0.
int CountParmList(const PARM_VALUE* list);

// Value access of one entry (the 12-byte value field: a double for type 2, an int for type 5).
double ParmDouble(const PARM_VALUE& p);
void SetParmDouble(PARM_VALUE& p, double v);
int32_t ParmInt(const PARM_VALUE& p);
void SetParmInt(PARM_VALUE& p, int32_t v);
// An entry {id, type, 0}.
PARM_VALUE MakeParm(PARMIDENT id, uint32_t type = kParmDouble);

// Model slot 0's reference aim parameters (67 doubles) and level parameters (4 doubles).
// False (nothing copied) when the slots do not exist.
bool GetReferenceAimPrms(double out[kAimCount]);
bool SetReferenceAimPrms(const double in[kAimCount]);
bool GetLevelPrms(double out[kLevelCount]);
bool SetLevelPrms(const double in[kLevelCount]);

// Pumps the thread's messages (dispatching them; blocking for the next one while the session is
// busy) until the session is idle, then returns qlinkGetLastError. `status`, when given,
// receives the last status word read. A quit met on the way is posted again with its code and
// the result is 1.
int WaitForTracker(int session, unsigned* status = nullptr);

// An angle folded into (-pi, pi]: the remainder of a by 2 pi (sign of a), less 2 pi above pi.
double FoldAngle(double a);

}  // namespace vorn::qtune
