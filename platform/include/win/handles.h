// Project-wide table of 32-bit handles. A pointer slot inside a packed record, or an object
// address that a library hands out as an int, holds one of these handles instead.
#pragma once
#include <cstdint>

namespace vorn {

// Kind tags keep a handle of one sort from being looked up as another.
enum class HandleKind : uint32_t {
  Any = 0,
  Generic = 1,
  QlinkSession = 2,
  Window = 3,
  EntityData = 4,
  Profile = 5,
  User = 100,  // first tag free for other libraries
};

// Registers obj (non-null) and returns a non-zero handle, or 0 when the table is full.
uint32_t handleRegister(void* obj, HandleKind kind = HandleKind::Generic);
// The object behind h, or nullptr when h is 0, unknown, released, or of another kind
// (HandleKind::Any matches every kind).
void* handleLookup(uint32_t h, HandleKind kind = HandleKind::Any);
template <class T>
T* handleGet(uint32_t h, HandleKind kind = HandleKind::Any) {
  return static_cast<T*>(handleLookup(h, kind));
}
// Releases h; false when it was not registered. A released handle is not reused soon.
bool handleRelease(uint32_t h);
// Number of live handles (tests use it to find leaks).
uint32_t handleCount();

}  // namespace vorn
