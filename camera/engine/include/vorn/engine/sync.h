// Locks, semaphores, events, waits, the millisecond tick and media time of the camera media engine.
//
// These wrappers return small status numbers of their own, not the engine codes of result.h.
// Critical sections are recursive: the owning thread may enter again and leaves as often as it
// entered. Semaphores and events are waited on through Sync_Wait; an event resets itself when a
// wait takes it. Ticks and time-outs come from the platform clock (win/clock.h): on the virtual
// clock a wait with a time-out sleeps until another thread moves the clock past its deadline and
// never moves the clock itself.
#pragma once
#include <cstdint>

#include "vorn/engine/result.h"

struct CritSecRec;
using CritSec = CritSecRec*;
struct SyncObject;
using SyncHandle = SyncObject*;  // a semaphore or an event

// 0; 1 out of memory; 4 null pointer.
ENGINE_API int32_t CritSec_Create(CritSec* handle);
// 0; 4 null handle.
ENGINE_API int32_t CritSec_Enter(CritSec cs);
ENGINE_API int32_t CritSec_Leave(CritSec cs);
// 0 (deleted, variable set to null); 4 null pointer or null handle.
ENGINE_API int32_t CritSec_Delete(CritSec* handle);

// 0; 1 initial count negative or above the maximum (or maximum below 1); 2 creation failed;
// 4 null pointer.
ENGINE_API int32_t Sema_Create(SyncHandle* handle, int32_t initialCount, int32_t maximumCount);
// 0 count raised by one; 2 release failed (the count is at its maximum, or not a semaphore);
// 4 null handle.
ENGINE_API int32_t Sema_Release(SyncHandle sema);
// Auto-reset event (the engines' stop events), signalled when initialState is non-zero.
// 0; 2 creation failed; 4 null pointer.
ENGINE_API int32_t Event_Create(SyncHandle* handle, int32_t initialState);
// Signals the event: one wait takes it and resets it. 0; 2 not an event; 4 null handle.
ENGINE_API int32_t Event_Set(SyncHandle event);
// Waits for the semaphore or event; a negative time-out waits without limit, 0 only tests.
// 0 signalled (one count or the event taken); 1 time-out; 4 null handle.
ENGINE_API int32_t Sync_Wait(SyncHandle handle, int32_t timeoutMs);
// 0 (closed, variable set to null); 4 null pointer or null handle.
ENGINE_API int32_t Sync_CloseHandle(SyncHandle* handle);

// Tick: a 32-bit millisecond count of the platform clock, wrapping after about 49.7 days.
ENGINE_API void Tick_Get(uint32_t* tick);
// *later - *earlier modulo 2^32, so a wrap between the two is spanned; a difference above
// 2^31 - 1 (the later tick is really earlier) gives 0, as do null pointers.
ENGINE_API uint32_t Tick_Diff(const uint32_t* earlier, const uint32_t* later);
// Adds n (signed) to the tick variable, modulo 2^32.
ENGINE_API void Tick_Add(uint32_t* tick, int32_t n);

// Media time: seconds and milliseconds (0..999).
struct MediaTime {
  uint32_t seconds;
  uint32_t milliseconds;
};
// (s2 - s1) * 1000 + ms2 - ms1 - adjust in signed 32-bit arithmetic (wrapping).
ENGINE_API int32_t Time_DiffMs(uint32_t s1, uint32_t ms1, uint32_t s2, uint32_t ms2, int32_t adjust);
// out = (base + ms / 1000, ms % 1000).
ENGINE_API void Time_FromMs(MediaTime* out, uint32_t ms, uint32_t baseSeconds);
