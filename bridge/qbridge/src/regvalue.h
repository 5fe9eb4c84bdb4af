// Registry helpers of the bridge: the system's texts for error codes and the split of a REG_MULTI_SZ.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::qbridge {

// The system's message text for an error code (as the system formats it, line end included);
// null when the system has none.
const char* systemMessage(uint32_t code);

// The texts of a REG_MULTI_SZ value: each zero-terminated text up to the empty one or the end of
// the data, whichever comes first (a last text without its zero ends at the data's end).
std::vector<std::string> splitMultiSz(const uint8_t* data, size_t size);

}  // namespace vorn::qbridge
