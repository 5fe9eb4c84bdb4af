#include "platform_internal.h"

namespace vorn::detail {
// Placeholder until the message queue exists: nothing waits yet.
void wakeThread() {}
}  // namespace vorn::detail
