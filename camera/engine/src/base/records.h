// Engine records: zero-filled allocation and release through the caller's handle variable.
#pragma once
#include <cstdint>
#include <new>
#include <type_traits>

#include "vorn/engine/result.h"

namespace vorn::engine {

// A new record with every field zero (value-initialised), or null when memory runs out.
template <class T>
T* newRecord() {
  return new (std::nothrow) T{};
}

// Frees *handle and sets it to null; ENGINE_E_HANDLE (changing nothing) for a null pointer or a
// null handle.
template <class T>
int32_t releaseRecord(T** handle) {
  if (!handle || !*handle) return ENGINE_E_HANDLE;
  delete *handle;
  *handle = nullptr;
  return ENGINE_OK;
}

}  // namespace vorn::engine
