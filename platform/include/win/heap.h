// Global-heap requests that have no meaning here.
#pragma once
#include <cstddef>

#include "win/types.h"

namespace win {

// Compacts nothing; returns a large free-block size. Callers ignore the result.
size_t GlobalCompact(DWORD minFree);

}  // namespace win
