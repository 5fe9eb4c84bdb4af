// Internals shared by the sources of Qaim32.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "Qaim32.h"
#include "Qshape32.h"

namespace qaim {

constexpr int kModel6300 = 6300;
constexpr int kModel7300 = 7300;

// What an evaluation of the forward solution leaves for the inverse solutions.
struct ModelState {
  line elevationAxis;  // head origin along the head's Y axis, base coordinates
  line returnBeam;     // beam after the reflection at the target, base coordinates
};

// The forward solution for an explicit model code; false (nothing written) for an unknown code.
bool openLoop(int model, qamTargetStru& target, double* prm, const double angles[2], double out[2],
              ModelState& state);
// Per-thread state of the last exported evaluation.
ModelState& lastState();

// Distance from where the return beam left the target to its point nearest the elevation axis.
double returnDistance(const ModelState& state);

// Loads / stores the three doubles of a packed target record.
inline point targetPoint(const qamTargetStru& t) {
  point p;
  std::memcpy(&p, reinterpret_cast<const char*>(&t) + offsetof(qamTargetStru, target), sizeof p);
  return p;
}
inline void setTargetPoint(qamTargetStru& t, const point& p) {
  std::memcpy(reinterpret_cast<char*>(&t) + offsetof(qamTargetStru, target), &p, sizeof p);
}

// The temporary folder, ending in '/'.
std::string tempFolder();
// Opens a fixed name in the temporary folder for writing ("w" or "a") without following a
// link; null on failure.
FILE* openTempFile(const char* name, const char* mode);

// Writes the calibration input archive to f and closes it; the result of closing it.
int writeCalIn(FILE* f, int model, const double* prm, calBacksightStru* b, calTestPathStru* t,
               calOffAxisStru* o);

}  // namespace qaim
