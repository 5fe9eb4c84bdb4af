// Helpers shared by the session's source files.
#pragma once
#include <cstdint>

#include "Qlink32.h"
#include "qlink/message_port.h"

namespace qlink {

// Enumeration lists of the command arguments (positions of their names are the values).
constexpr int kListSpeedEvent = 5;
constexpr int kListServo = 2;
constexpr int kListShutter = 12;
constexpr int kListTarget = 14;
constexpr int kListLaser = 15;
constexpr int kListCalibrate = 18;
constexpr int kListAdm = 19;
constexpr int kListLevel = 20;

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
