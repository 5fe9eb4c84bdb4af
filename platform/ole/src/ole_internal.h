// Text conversions and a registry read shared by the OLE helpers.
#pragma once
#include <string>
#include <string_view>

#include "win/ole.h"

namespace vorn::ole {

std::string toUtf8(const win::OLECHAR* s);
std::u16string toUtf16(std::string_view s);
// The default value of key (under HKEY_CLASSES_ROOT) as text; false when missing or not a string.
bool readClassesDefault(const std::string& key, std::string* value);
// A CoTaskMem copy of s (null when out of memory).
win::LPOLESTR taskCopy(const win::OLECHAR* s);

}  // namespace vorn::ole
