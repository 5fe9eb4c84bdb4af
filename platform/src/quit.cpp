#include "win/quit.h"

#include <atomic>

#include "platform_internal.h"

namespace {
thread_local bool tQuitPending = false;
thread_local int tQuitCode = 0;
// A quit posted again right after a loop took it is held at the dispatch depth of that loop.
thread_local bool tQuitHeld = false;
thread_local int tHeldDepth = 0;
thread_local bool tJustTook = false;
std::atomic<unsigned long> gQuitPosts{0};
}  // namespace

namespace win {
void PostQuitMessage(int exitCode) {
  tQuitHeld = tJustTook;
  tHeldDepth = vorn::dispatchDepth();
  tJustTook = false;
  tQuitPending = true;
  tQuitCode = exitCode;
  ++gQuitPosts;
  vorn::detail::wakeThread();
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
  return tQuitPending && (!tQuitHeld || vorn::dispatchDepth() < tHeldDepth);
}
void quitTaken() {
  tQuitPending = false;
  tQuitHeld = false;
  tJustTook = true;
}
void quitOtherTaken() { tJustTook = false; }
}  // namespace detail
}  // namespace vorn
