// The per-thread quit flag: PostQuitMessage, the held quit of re-posting waits, and the loop hooks.
#include "win/quit.h"

#include <atomic>

#include "core_internal.h"
#include "vorn/assert.h"

namespace {
thread_local bool tQuitPending = false;
thread_local int tQuitCode = 0;
// A quit posted again right after a loop took it is held at the dispatch depth of that loop.
thread_local bool tQuitHeld = false;
thread_local int tHeldDepth = 0;
thread_local bool tJustTook = false;
std::atomic<unsigned long> gQuitPosts{0};
std::atomic<const vorn::core::LoopHooks*> gLoop{nullptr};

int loopDepth() {
  const vorn::core::LoopHooks* h = gLoop.load(std::memory_order_acquire);
  int depth = h ? h->dispatchDepth() : 0;
  VORN_ASSERT(depth >= 0);
  return depth;
}
}  // namespace

namespace win {
void PostQuitMessage(int exitCode) {
  tQuitHeld = tJustTook;
  tHeldDepth = loopDepth();
  tJustTook = false;
  tQuitPending = true;
  tQuitCode = exitCode;
  ++gQuitPosts;
  if (const vorn::core::LoopHooks* h = gLoop.load(std::memory_order_acquire)) h->wakeThread();
}
}  // namespace win

namespace vorn {
bool quitPending(int* exitCode) {
  if (tQuitPending && exitCode) *exitCode = tQuitCode;
  return tQuitPending;
}
void quitClear() {
  tQuitPending = false;
  tQuitHeld = false;
}
unsigned long quitPostCount() { return gQuitPosts.load(); }

namespace detail {
bool quitVisibleToPeek() {
  return tQuitPending && (!tQuitHeld || loopDepth() < tHeldDepth);
}
void quitTaken() {
  tQuitPending = false;
  tQuitHeld = false;
  tJustTook = true;
}
void quitOtherTaken() { tJustTook = false; }
}  // namespace detail

namespace core {
void setLoopHooks(const LoopHooks* hooks) {
  VORN_ASSERT(hooks && hooks->dispatchDepth && hooks->wakeThread);
  gLoop.store(hooks, std::memory_order_release);
}
}  // namespace core
}  // namespace vorn
