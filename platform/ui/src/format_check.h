// Placeholders of printf formats: what arguments a format consumes, so that a translated
// string can be checked against the one the program formats with.
#pragma once
#include <string>
#include <vector>

namespace vorn::rc {

// The argument classes a format consumes, in order ("int", "long", "double", "str", ...).
// Returns false for a format that no caller could use safely: %n, positional arguments,
// an unknown conversion or a lone '%' at the end.
bool formatArgs(const std::string& format, std::vector<std::string>& args, std::string* why = nullptr);

// True when both formats are usable and consume the same argument classes in the same order.
bool formatsMatch(const std::string& text, const std::string& expected, std::string* why = nullptr);

}  // namespace vorn::rc
