// Project-wide table of 32-bit handles. A pointer slot inside a packed record, or an object
// address that a library hands out as an int, holds one of these handles instead.
#pragma once
#include <cstdint>

namespace vorn {

// Kind tags keep a handle of one sort from being looked up as another. The table knows only the
// generic kinds below. A library that hands out handles of its own sort uses the constant
// userHandleKind(n) with an n of its own, and adds it to this list so that no two libraries
// share a kind (kinds live only in the running process, never in files). In use:
//   0 Any, 1 Generic, 3 Window   this header (2, 4 and 5 were Qlink32's, Qfeat32's and
//                                Qshape32's kinds before they moved)
//   User + 1    Qfeat32: entity data blocks         geometry/qfeat/src/blocks.cpp
//   User + 2    Qshape32: profile arrays of pbloid  QSHAPE_PROFILE_HANDLE_KIND in Qshape32.h
//   User + 13   Qlink32: owners of hidden windows   tracker/qlink/src/handle_kinds.h
//   User + 44   Qlink32: command engines            tracker/qlink/src/handle_kinds.h
//   User + 45   Qlink32: sessions                   tracker/qlink/src/handle_kinds.h
//   User + 46   vornplatform: open registry keys    platform/src/registry.cpp
//   User + 47   vornplatform: events                platform/src/sync.cpp
enum class HandleKind : uint32_t {
  Any = 0,
  Generic = 1,
  Window = 3,
  User = 100,  // first tag free for other libraries
};

// The kind User + n of a library (n from the list above).
constexpr HandleKind userHandleKind(uint32_t n) {
  return static_cast<HandleKind>(static_cast<uint32_t>(HandleKind::User) + n);
}

// Registers obj (non-null) and returns a handle, or 0 when the table is full. A handle is never
// below 0x100000, and a released handle is not handed out again until every other value up to
// 2^32 has been (a counter over the 32 bits, passing over live values), so a stale handle stays
// an error for about 4.29e9 registrations. Thread-safe.
uint32_t handleRegister(void* obj, HandleKind kind = HandleKind::Generic);
// The object behind h, or nullptr when h is 0, unknown, released, or of another kind
// (HandleKind::Any matches every kind).
void* handleLookup(uint32_t h, HandleKind kind = HandleKind::Any);
template <class T>
T* handleGet(uint32_t h, HandleKind kind = HandleKind::Any) {
  return static_cast<T*>(handleLookup(h, kind));
}
// Releases h; false when it was not registered (or was released before).
bool handleRelease(uint32_t h);
// Number of live handles (tests use it to find leaks).
uint32_t handleCount();

}  // namespace vorn
