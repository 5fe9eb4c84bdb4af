// The clock behind GetTickCount, Sleep, time, local time and timer expiry. It is the real clock
// unless a test installs the virtual one.
//
// Virtual clock: time stands still until a thread would block in GetMessage or WaitMessage with
// nothing to deliver; then the clock jumps to that thread's next timer expiry, so timers of
// seconds or minutes fire without real waiting. A thread that has sockets selected with
// WSAAsyncSelect first waits for real for a short grace period (a peer on another thread may
// answer), and on while another thread of the process is ready to run (up to a second: on a
// loaded host the peer may not have had the processor yet), and blocks for real when it has no
// timer. Sleep advances the virtual clock without
// waiting. A loop that spins on PeekMessage without ever blocking counts as blocked after a
// run of empty peeks, so it also reaches its timers.
#pragma once
#include <cstdint>
#include <ctime>

#include "win/types.h"

namespace win {

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

DWORD GetTickCount();      // milliseconds since an arbitrary start, wrapping at 2^32
uint64_t GetTickCount64();
void Sleep(DWORD ms);
// Seconds since 1970 (the C run time's time()).
std::time_t time(std::time_t* out = nullptr);
// Broken-down local time of t, in a buffer of the calling thread (the run time's localtime()).
std::tm* localtime(const std::time_t* t);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);

}  // namespace win

namespace vorn::clock {

// Installs the virtual clock, starting at the given wall-clock time (ms since 1970); the tick
// count starts at 1000. Process-wide.
void useVirtual(int64_t epochMs = 1767225600000LL /* 2026-01-01 00:00:00 UTC */);
// Back to the real clock.
void useReal();
bool isVirtual();
// Moves the virtual clock forward (no effect on the real clock).
void advance(uint64_t ms);
// Real wait before the virtual clock jumps while the thread has selected sockets (default 50).
void setGraceMs(int ms);
int graceMs();
// Milliseconds on the tick scale (GetTickCount64) and since 1970.
uint64_t nowMs();
int64_t epochMs();

// Installs the virtual clock for a scope.
class VirtualClock {
 public:
  explicit VirtualClock(int64_t epochMs = 1767225600000LL) { useVirtual(epochMs); }
  ~VirtualClock() { useReal(); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
};

}  // namespace vorn::clock
