// Recursive critical sections, semaphores, auto-reset events and waits on the platform clock.
#include "vorn/engine/sync.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock_wait.h"
#include "base/records.h"
#include "vorn/assert.h"
#include "win/clock.h"

// Builds the engine's locks and waitable objects on the standard mutex and condition variable.
// Semaphores and events share one record: releasing or setting raises its count under the mutex
// and wakes one waiter, and a successful wait takes one off. Waits go through the clock helpers,
// so time-outs follow the platform clock. Calls return 0 on success and 4 for a null handle.
struct CritSecRec {
  std::recursive_mutex mutex;
  std::atomic<std::thread::id> owner{};
  uint32_t depth = 0;  // entries of the owner; touched only while owning
};

// A semaphore, or an auto-reset event (a semaphore of maximum 1 whose set never fails).
struct SyncObject {
  enum class Kind { Semaphore, Event };
  Kind kind = Kind::Semaphore;
  std::mutex mutex;
  std::condition_variable cv;
  // Stays within 0..maximum and is touched under mutex once the object is shared.
  int32_t count = 0;
  int32_t maximum = 1;
};

namespace {
constexpr int32_t kOk = 0;
constexpr int32_t kNull = 4;
}  // namespace

ENGINE_API int32_t CritSec_Create(CritSec* handle) {
  if (!handle) return kNull;
  *handle = vorn::engine::newRecord<CritSecRec>();
  return *handle ? kOk : 1;
}

ENGINE_API int32_t CritSec_Enter(CritSec cs) {
  if (!cs) return kNull;
  cs->mutex.lock();
  // Relaxed order is enough: the mutex orders the protected data, and owner only feeds the
  // assertion in CritSec_Leave.
  cs->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++cs->depth;
  return kOk;
}

ENGINE_API int32_t CritSec_Leave(CritSec cs) {
  if (!cs) return kNull;
  VORN_ASSERT(cs->owner.load(std::memory_order_relaxed) == std::this_thread::get_id() && cs->depth > 0);
  // After two nested enters the first leave brings depth from 2 to 1 and keeps the owner; the
  // second clears it. This must precede the unlock, after which another thread may store its own
  // id.
  if (--cs->depth == 0) cs->owner.store(std::thread::id(), std::memory_order_relaxed);
  cs->mutex.unlock();
  return kOk;
}

ENGINE_API int32_t CritSec_Delete(CritSec* handle) {
  if (!handle || !*handle) return kNull;
  VORN_ASSERT((*handle)->depth == 0);
  vorn::engine::releaseRecord(handle);
  return kOk;
}

ENGINE_API int32_t Sema_Create(SyncHandle* handle, int32_t initialCount, int32_t maximumCount) {
  if (!handle) return kNull;
  if (initialCount < 0 || initialCount > maximumCount || maximumCount < 1) return 1;
  SyncObject* s = vorn::engine::newRecord<SyncObject>();
  if (!s) return 2;
  s->count = initialCount;
  s->maximum = maximumCount;
  *handle = s;
  return kOk;
}

ENGINE_API int32_t Sema_Release(SyncHandle sema) {
  if (!sema) return kNull;
  {
    std::lock_guard<std::mutex> lock(sema->mutex);
    // A full semaphore is left unchanged and reports 2, as does an event passed here by mistake.
    if (sema->kind != SyncObject::Kind::Semaphore || sema->count >= sema->maximum) return 2;
    ++sema->count;
  }
  // Notified after the mutex is released, so the woken thread need not block on it at once.
  sema->cv.notify_one();
  return kOk;
}

ENGINE_API int32_t Event_Create(SyncHandle* handle, int32_t initialState) {
  if (!handle) return kNull;
  SyncObject* e = vorn::engine::newRecord<SyncObject>();
  if (!e) return 2;
  e->kind = SyncObject::Kind::Event;
  e->count = initialState ? 1 : 0;
  *handle = e;
  return kOk;
}

ENGINE_API int32_t Event_Set(SyncHandle event) {
  if (!event) return kNull;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    if (event->kind != SyncObject::Kind::Event) return 2;
    // Assigned rather than incremented: two sets before a wait let just one wait through.
    event->count = 1;
  }
  event->cv.notify_one();
  return kOk;
}

ENGINE_API int32_t Sync_Wait(SyncHandle handle, int32_t timeoutMs) {
  if (!handle) return kNull;
  std::unique_lock<std::mutex> lock(handle->mutex);
  // The condition is tested before the clock, so a time-out of 0 still takes a count that is
  // there.
  if (!vorn::engine::waitOnClock(handle->cv, lock, timeoutMs, [handle] { return handle->count > 0; })) return 1;
  // The mutex is still held, so no other waiter can take the same count; for an event this is the
  // automatic reset.
  --handle->count;
  return kOk;
}

namespace vorn::engine {
int32_t syncWaitUntil(SyncHandle handle, uint64_t deadlineMs) {
  if (!handle) return kNull;
  std::unique_lock<std::mutex> lock(handle->mutex);
  // A deadline already past still succeeds when the count is above 0.
  if (!waitOnClockUntil(handle->cv, lock, deadlineMs, [handle] { return handle->count > 0; })) return 1;
  --handle->count;
  return kOk;
}
}  // namespace vorn::engine

ENGINE_API int32_t Sync_CloseHandle(SyncHandle* handle) {
  if (!handle || !*handle) return kNull;
  // No thread may still be waiting on the object, as its mutex and condition variable are
  // destroyed here.
  vorn::engine::releaseRecord(handle);
  return kOk;
}
