#include "win/quit.h"

#include <atomic>

#include "platform_internal.h"

namespace {
thread_local bool tQuitPending = false;
thread_local int tQuitCode = 0;
std::atomic<unsigned long> gQuitPosts{0};
}  // namespace

namespace win {
void PostQuitMessage(int exitCode) {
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
void quitClear() { tQuitPending = false; }
unsigned long quitPostCount() { return gQuitPosts.load(); }
}  // namespace vorn
