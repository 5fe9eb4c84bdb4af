// Text of the COM layer: its UTF-16 strings (OLECHAR) to and from UTF-8 (paths, registry keys, logs).
#pragma once
#include <string>

namespace vorn::com {

// A cut UTF-8 sequence at the end stands for its own bytes.
std::u16string toU16(const std::string& s);
// Stops at the NUL; null gives "". A lone surrogate is written as its own three bytes.
std::string toU8(const char16_t* s);

}  // namespace vorn::com
