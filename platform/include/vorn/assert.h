// VORN_ASSERT: an invariant the code relies on, checked in debug and sanitizer builds.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vorn {
[[noreturn]] inline void assertFailed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, cond);
  std::abort();
}
}  // namespace vorn

// Active when NDEBUG is not set (Debug builds) or VORN_ENABLE_ASSERT is (the sanitizer build);
// release builds do not evaluate the condition.
#if !defined(NDEBUG) || defined(VORN_ENABLE_ASSERT)
#define VORN_ASSERT(cond) ((cond) ? (void)0 : ::vorn::assertFailed(#cond, __FILE__, __LINE__))
#else
#define VORN_ASSERT(cond) ((void)sizeof(cond))
#endif
