// The system's texts for registry error codes and the bounded split of a REG_MULTI_SZ value.
#include "regvalue.h"

#include <cstring>

namespace vorn::qbridge {

namespace {
struct Message {
  uint32_t code;
  const char* text;
};
const Message kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough storage is available to process this command.\r\n"},
    {14, "Not enough storage is available to complete this operation.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {234, "More data is available.\r\n"},
    {259, "No more data is available.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1010, "The configuration registry key is invalid.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1012, "The configuration registry key could not be read.\r\n"},
    {1013, "The configuration registry key could not be written.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
};
}  // namespace

// The result points to static text, so callers must neither free nor change it.
const char* systemMessage(uint32_t code) {
  for (const Message& m : kMessages)
    if (m.code == code) return m.text;
  return nullptr;
}

std::vector<std::string> splitMultiSz(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  size_t at = 0;
  // With a size of 0 the data pointer is never touched and the list is empty.
  while (at < size) {
    // The search is limited to the bytes left, so a value without a final zero is not read past
    // its end.
    const void* zero = std::memchr(data + at, 0, size - at);
    size_t end = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
    // For the six bytes "ab", 0, "c", 0, 0 the texts found are "ab" (0 to 2) and "c" (3 to 4); at
    // 5 the zero comes at once and the loop ends.
    if (end == at) break;  // the empty text ends the list
    out.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
    // After a last text without its zero, end equals size, so at becomes size + 1 and the loop
    // stops.
    at = end + 1;
  }
  return out;
}

}  // namespace vorn::qbridge
