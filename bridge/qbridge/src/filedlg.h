// The open-file dialog's filter text: name, zero, pattern, zero, zero, within a 1024-byte buffer.
#pragma once
#include <string>

namespace vorn::qbridge {

constexpr size_t kFilterBuffer = 1024;

// With both name and pattern: the filter bytes in out, false when they do not fit the buffer (a
// name above 1023 bytes, a pattern above 1021 minus the name's length). Otherwise out is empty
// (no filter) and the result true.
bool openFilter(const std::string* name, const std::string* pattern, std::string& out);

}  // namespace vorn::qbridge
