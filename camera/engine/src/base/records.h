// Engine records: zero-filled allocation and release through the caller's handle variable.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "vorn/engine/result.h"

namespace vorn::engine {

// Rounds n up to a multiple of 8, the alignment of every engine record.
constexpr uint64_t alignUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// An engine's memory block: the caller's memory zero-filled over `size` (never freed by the
// engine), or one zero-filled allocation of its own (`own`, freed by the engine at close).
// `base` is the block aligned up to 8 bytes, so `size` counts 7 bytes for that; null when no
// memory could be had.
struct EngineBlock {
  uint8_t* base;
  void* own;
};
inline EngineBlock takeEngineBlock(void* caller, uint32_t size) {
  void* memory = caller;
  void* own = nullptr;
  if (memory) {
    std::memset(memory, 0, size);
  } else {
    memory = own = std::calloc(1, size);
    if (!memory) return {nullptr, nullptr};
  }
  return {reinterpret_cast<uint8_t*>(alignUp8(reinterpret_cast<uintptr_t>(memory))), own};
}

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
