// Bounded byte writer and reader over one record, and the slot rules every record kind shares.
#pragma once

#include <cstdint>
#include <cstring>

#include "Qstore32.h"

namespace vorn::qstore {

// What a present slot is written as: non-zero, and never a live handle (handles start at
// 0x100000), so a head read in mode 119 cannot reach a live block through it.
constexpr uint32_t kStoredSlot = 1;
inline uint32_t storedSlot(uint32_t live) { return live ? kStoredSlot : 0; }

inline uint32_t rd32(const void* p, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + off, 4);
  return v;
}
inline uint16_t rd16(const void* p, uint32_t off) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + off, 2);
  return v;
}
inline void wr32(void* p, uint32_t off, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(p) + off, &v, 4);
}

// Writes into a record buffer whose length the size functions computed; the packers never
// write past it (a short write is a fault of the size function: VORN_ASSERT in the callers).
struct Writer {
  uint8_t* pos;
  uint8_t* end;
  bool ok = true;
  void bytes(const void* src, uint64_t n) {
    if (!ok || n > static_cast<uint64_t>(end - pos)) {
      ok = false;
      return;
    }
    if (n) {
      if (src)
        std::memcpy(pos, src, n);
      else
        std::memset(pos, 0, n);
    }
    pos += n;
  }
  void zeros(uint64_t n) { bytes(nullptr, n); }
  // The block behind a live slot, n bytes (zeros when the slot resolves to nothing).
  void block(uint32_t slot, uint64_t n) { bytes(n ? qfeatBlock(slot) : nullptr, n); }
  void tagOf(uint32_t slot) { bytes(qfeatBlock(slot), sizeof(XTAG)); }
};

// Reads from a fetched record; every extent is checked against the record's length.
struct Reader {
  const uint8_t* pos;
  const uint8_t* end;
  bool ok = true;
  bool has(uint64_t n) const { return ok && n <= static_cast<uint64_t>(end - pos); }
  const uint8_t* take(uint64_t n) {
    if (!has(n)) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = pos;
    pos += n;
    return p;
  }
  bool copy(void* dst, uint64_t n) {
    const uint8_t* p = take(n);
    if (p && n) std::memcpy(dst, p, n);
    return p != nullptr;
  }
};

// Status of an unpacker: 0, the record ran short (3), or memory ran out (6).
enum class Got { Ok, Short, NoMemory };
inline int codeOf(Got g) {
  return g == Got::Ok ? QSTORE_OK : g == Got::Short ? QSTORE_READ_FAILED : QSTORE_NO_MEMORY;
}

// A fresh block of n bytes filled from the reader; its handle goes into the 4-byte slot at
// `slot` (0 for n = 0), which may lie unaligned inside a packed record.
Got readBlock(Reader& r, uint64_t n, void* slot);

}  // namespace vorn::qstore
