// The millisecond tick of the platform clock and media-time arithmetic.
#include "vorn/engine/sync.h"
#include "win/clock.h"

// Does its tick arithmetic in unsigned 32 bits, so that differences stay right across the
// counter's wrap.
ENGINE_API void Tick_Get(uint32_t* tick) {
  if (tick) *tick = win::GetTickCount();
}

ENGINE_API uint32_t Tick_Diff(const uint32_t* earlier, const uint32_t* later) {
  if (!earlier || !later) return 0;
  const uint32_t d = *later - *earlier;
  // From 0xFFFFFFFB to 5 gives 10; a result in the upper half means later precedes earlier and
  // becomes 0.
  return d > 0x7FFFFFFFu ? 0 : d;
}

ENGINE_API void Tick_Add(uint32_t* tick, int32_t n) {
  if (tick) *tick += static_cast<uint32_t>(n);
}

ENGINE_API int32_t Time_DiffMs(uint32_t s1, uint32_t ms1, uint32_t s2, uint32_t ms2, int32_t adjust) {
  // From 10 s 900 ms to 12 s 100 ms: 2000 + 100 - 900 = 1200, less adjust.
  const uint32_t d = (s2 - s1) * 1000u + ms2 - ms1 - static_cast<uint32_t>(adjust);
  return static_cast<int32_t>(d);
}

ENGINE_API void Time_FromMs(MediaTime* out, uint32_t ms, uint32_t baseSeconds) {
  if (!out) return;
  out->seconds = baseSeconds + ms / 1000u;
  out->milliseconds = ms % 1000u;
}
