// The virtual-table call engine: stdcall argument layout of VARIANTs, the call and its stack check.
#pragma once
#include "win/oleauto.h"

namespace vorn::qbridge {

// The mark of a record-by-value holder in wReserved1.
inline constexpr win::WORD kRecordMark = 0x1234;
// Returned when an argument was refused and the method was not called.
inline constexpr win::HRESULT kArgumentRefused = static_cast<win::HRESULT>(0x80020008);  // DISP_E_BADVARTYPE
// Returned after a failed stack check.
inline constexpr win::HRESULT kStackCorrupted = static_cast<win::HRESULT>(0x8000FFFF);   // E_UNEXPECTED
// The largest argument block reserved on the stack.
inline constexpr int kMaxBlock = 64 * 1024;

struct Refusal {
  const char* where = nullptr;  // "getStackSize" or "pushStackArgs", null when nothing was refused
  win::VARTYPE vt = 0;
};

// 4 bytes for this plus each argument's stack bytes; -1 with the refusal filled when one is refused.
int getStackSize(win::VARIANT* const* args, int n, Refusal* refusal);
// Writes this and then each argument at increasing addresses; false with the refusal filled.
bool pushStackArgs(void* block, void* self, win::VARIANT* const* args, int n, Refusal* refusal);
// The two passes and the call of the slot at byteOffset. *stackBad tells a failed stack check
// (the caller shows the box); no heap allocation.
win::HRESULT vtblCall(win::IUnknown* object, int byteOffset, win::VARIANT* const* args, int n, Refusal* refusal,
                      bool* stackBad);

}  // namespace vorn::qbridge
