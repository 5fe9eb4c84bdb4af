// The thread's last-error value, and the global-heap requests that have no meaning here.
#include "win/error.h"

#include "win/heap.h"

namespace {
thread_local win::DWORD tLastError = 0;
}

namespace win {
DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }
size_t GlobalCompact(DWORD) { return 0x7FFFFFFF; }
}  // namespace win
