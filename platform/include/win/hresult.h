// HRESULT, the status word of the COM-shaped interfaces, with the generic codes and its macros.
#pragma once
#include <cstdint>

#include "win/types.h"

namespace win {

using HRESULT = int32_t;
using SCODE = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// A Win32 error number as an HRESULT of facility 7.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
  return e == 0 || static_cast<int32_t>(e) < 0 ? static_cast<HRESULT>(e)
                                                : static_cast<HRESULT>((e & 0xFFFF) | 0x80070000u);
}

}  // namespace win
