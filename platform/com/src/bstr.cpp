// BSTR: a 32-bit byte count, the text, two NUL bytes; the string points past the count.
#include <cstdlib>
#include <cstring>

#include "com_internal.h"

namespace win {

BSTR SysAllocStringByteLen(const char* bytes, UINT length) {
  if (length > 0x7FFFFFF0u) return nullptr;
  // Count, text, a NUL character (and one byte more for an odd length).
  auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + length + sizeof(OLECHAR) + 1));
  if (!block) return nullptr;
  uint32_t count = length;
  std::memcpy(block, &count, sizeof count);
  char* text = block + sizeof(uint32_t);
  if (bytes) std::memcpy(text, bytes, length);
  else std::memset(text, 0, length);
  std::memset(text + length, 0, sizeof(OLECHAR) + 1);
  return reinterpret_cast<BSTR>(text);
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > 0x3FFFFFF0u) return nullptr;
  return SysAllocStringByteLen(reinterpret_cast<const char*>(text), length * sizeof(OLECHAR));
}

BSTR SysAllocString(LPCOLESTR text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(vorn::com::u16len(text)));
}

int SysReAllocString(BSTR* target, LPCOLESTR text) {
  if (!target) return FALSE;
  BSTR b = SysAllocString(text);
  if (text && !b) return FALSE;
  SysFreeString(*target);
  *target = b;
  return TRUE;
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<char*>(text) - sizeof(uint32_t), sizeof count);
  return count;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

}  // namespace win
