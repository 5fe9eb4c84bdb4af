#pragma once

namespace vorn::detail {
// Wakes the calling thread's message wait (used when a quit or a post arrives).
void wakeThread();
}  // namespace vorn::detail
