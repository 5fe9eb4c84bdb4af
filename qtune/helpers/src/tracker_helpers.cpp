// Qtune's tracker helpers: look-ups, kinematic tables, slot accessors and the pumping wait.
#include "vorn/qtune/tracker_helpers.h"

#include <cmath>
#include <cstring>

#include "Qconf32.h"
#include "win/message.h"

namespace vorn::qtune {

// Translates between aim indices and controller parameter numbers, reads and writes the values of
// parameter lists, and copies slot 0's aim and level blocks. Both table look-ups scan the same
// rows in opposite directions and leave the output alone on a miss. List walks rely on an entry
// with id 0 to stop them. The slot accessors share the configuration library's reference pointers,
// while the wait loop alternates between the message queue and the session's status.
const std::array<AimIdent, 40> kAimIdentTable = {{
    {0, 292},  {1, 293},  {2, 294},  {3, 295},  {4, 296},  {5, 297},  {6, 298},  {7, 299},
    {8, 300},  {9, 301},  {10, 369}, {11, 111}, {12, 69},  {13, 325}, {14, 326}, {16, 112},
    {18, 302}, {19, 303}, {20, 304}, {21, 305}, {22, 306}, {23, 307}, {24, 310}, {25, 311},
    {26, 312}, {27, 313}, {28, 314}, {29, 315}, {30, 316}, {31, 317}, {32, 318}, {33, 319},
    {36, 320}, {37, 321}, {38, 322}, {39, 323}, {40, 324}, {41, 308}, {42, 309}, {53, 327},
}};

// Holds the table's numbers without 111, 69 and 112; 308, 309 and 327 come before 310 here, though
// the table has them last.
const std::array<PARMIDENT, kKinematicCount + 1> kKinematicList = {
    292, 293, 294, 295, 296, 297, 298, 299, 300, 301, 369, 325, 326, 302, 303, 304, 305, 306, 307,
    308, 309, 327, 310, 311, 312, 313, 314, 315, 316, 317, 318, 319, 320, 321, 322, 323, 324, 0};

bool AimIndexToParmIdent(int index, PARMIDENT* out) {
  for (const AimIdent& r : kAimIdentTable) {
    if (r.aim == index) {
      if (out) *out = r.id;
      return true;
    }
  }
  return false;
}

bool ParmIdentToAimIndex(PARMIDENT id, int* out) {
  for (const AimIdent& r : kAimIdentTable) {
    if (r.id == id) {
      if (out) *out = r.aim;
      return true;
    }
  }
  return false;
}

bool FindParmValue(double* out, const PARM_VALUE* list, PARMIDENT id) {
  if (!list) return false;
  for (const PARM_VALUE* p = list; p->id != 0; ++p) {
    // The entry's type is not checked, so the caller must ask for an id that holds a double.
    if (p->id == id) {
      if (out) *out = ParmDouble(*p);
      return true;
    }
  }
  return false;
}

int CountParmList(const PARM_VALUE* list) {
  int n = 0;
  if (list)
    while (list[n].id != 0) ++n;
  return n;
}

double ParmDouble(const PARM_VALUE& p) {
  double v;
  std::memcpy(&v, p.value, sizeof v);
  return v;
}

void SetParmDouble(PARM_VALUE& p, double v) {
  // Clearing the whole field first leaves no bytes of an earlier value behind the new one.
  std::memset(p.value, 0, sizeof p.value);
  std::memcpy(p.value, &v, sizeof v);
}

int32_t ParmInt(const PARM_VALUE& p) {
  int32_t v;
  std::memcpy(&v, p.value, sizeof v);
  return v;
}

void SetParmInt(PARM_VALUE& p, int32_t v) {
  std::memset(p.value, 0, sizeof p.value);
  std::memcpy(p.value, &v, sizeof v);
}

PARM_VALUE MakeParm(PARMIDENT id, uint32_t type) {
  PARM_VALUE p{};
  p.id = id;
  p.type = type;
  return p;
}

// The slot blocks are unaligned inside the packed records: copy bytes.
bool GetReferenceAimPrms(double out[kAimCount]) {
  // Both the array and its slot 0 entry are tested before the copy, so out stays unchanged on
  // failure.
  if (!aimPrmReference || !aimPrmReference[0]) return false;
  std::memcpy(out, aimPrmReference[0], kAimCount * sizeof(double));
  return true;
}

bool SetReferenceAimPrms(const double in[kAimCount]) {
  if (!aimPrmReference || !aimPrmReference[0]) return false;
  std::memcpy(aimPrmReference[0], in, kAimCount * sizeof(double));
  return true;
}

bool GetLevelPrms(double out[kLevelCount]) {
  if (!levelPrmReference || !levelPrmReference[0]) return false;
  std::memcpy(out, levelPrmReference[0], kLevelCount * sizeof(double));
  return true;
}

bool SetLevelPrms(const double in[kLevelCount]) {
  if (!levelPrmReference || !levelPrmReference[0]) return false;
  std::memcpy(levelPrmReference[0], in, kLevelCount * sizeof(double));
  return true;
}

// The status is read only once the queue is empty. Dispatched handlers run inside this call, so
// callers must expect their state to change during the wait.
int WaitForTracker(int session, unsigned* status) {
  win::MSG msg;
  for (;;) {
    if (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
      if (msg.message == win::WM_QUIT) {
        // PeekMessage has already removed the quit, so it is posted again for the outer message
        // loop to end too.
        win::PostQuitMessage(static_cast<int>(msg.wParam));
        return 1;
      }
      win::TranslateMessage(&msg);
      win::DispatchMessage(&msg);
      continue;
    }
    unsigned word = 0;
    const int busy = qlinkGetStatus(session, &word);
    if (status) *status = word;
    if (!busy) return qlinkGetLastError(session);
    win::WaitMessage();
  }
}

double FoldAngle(double a) {
  // fmod keeps the sign of a: 7.0 gives about 0.717 and stays, while 4.0 exceeds pi and becomes
  // about -2.283.
  const double r = std::fmod(a, 2.0 * M_PI);
  return r > M_PI ? r - 2.0 * M_PI : r;
}

}  // namespace vorn::qtune
