// Helpers shared by the session's source files.
#pragma once
#include <cstdint>
#include <cstring>

#include "Qlink32.h"
#include "qlinkproto/values.h"
#include "net/message_port.h"

namespace qlink {

// Observation kinds of the model conversions (tkr_convert_obs), and the one of each record kind.
enum ConversionKind : unsigned { kConvertRaw = 3, kConvertCorrected = 5 };
constexpr ConversionKind conversionKindOf(int observationKind) {
  return observationKind == QLINK_OBS_RAW ? kConvertRaw : kConvertCorrected;
}
static_assert(conversionKindOf(QLINK_OBS_RAW) == kConvertRaw &&
              conversionKindOf(QLINK_OBS_CORRECTED) == kConvertCorrected);

constexpr double kPi = 3.14159265358979323846;

// The process-wide model slots: -1 free, 1 held by a session.
constexpr int kSlots = 6;
extern int gSlots[kSlots];

// The double at p (records and readouts are byte-packed).
inline double doubleAt(const uint8_t* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  return d;
}

// Takes one message of the thread's queue (a quit is posted again): 1 when one was taken.
int pumpOne();
// The value of a parameter as a number, by its type; the first 32-bit word.
double parmNumber(const PARM_VALUE& p);
int32_t parmWord(const PARM_VALUE& p);
// True for the ring of a live session.
bool ringAlive(const MessageRing* ring);

// Keeps the operation callback quiet for a scope (the session's own operations).
class Quiet {
 public:
  explicit Quiet(bool& flag) : flag_(flag), keep_(flag) { flag_ = true; }
  ~Quiet() { flag_ = keep_; }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  bool& flag_;
  bool keep_;
};

}  // namespace qlink
