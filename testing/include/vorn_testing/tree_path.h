// Paths into the build and source trees for test programs, found at run time from the folder of
// the running program (the tree's bin/), so that no absolute path is compiled into a test.
#pragma once

namespace vorn::testing {

// The absolute path of fromBin, a path relative to the running program's folder (bin/ of its
// tree). The text lives as long as the process.
const char* treePath(const char* fromBin);

}  // namespace vorn::testing
