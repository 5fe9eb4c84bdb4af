// The bit writer: the access functions of the four kinds and the flat interface over them.
#include "vorn/engine/bit_writer.h"

#include "base/records.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

using vorn::engine::EngineBlock;
using vorn::engine::takeEngineBlock;

namespace {

// Packs bit fields, highest bit first, into a linear buffer or into a ring that a consumer empties
// through BitWriter_Take. BitWriter_Open picks a function table by kind; the flat calls check
// their arguments, keep up to seven pending bits in partial and pass whole bytes to that table.
// Free space is the difference of two counters, limit and written, which BitWriter_Rebase lowers
// together under the lock. A linear writer needs BitWriter_SetBuffer before it can store, and
// PutBytes and PutArray need a byte boundary.
int32_t waitNothing(void*) { return 0; }
void lockNothing(void*) {}

struct Ops {
  int32_t (*setBuffer)(BitWriter*, uint8_t*, uint32_t);
  int32_t (*putPartial)(BitWriter*);
  int32_t (*putBytes)(BitWriter*, uint32_t, uint32_t);
  int32_t (*putBits)(BitWriter*, uint32_t, uint32_t);  // called with the total bit count 8..31
  int32_t (*putArray)(BitWriter*, const uint8_t*, uint32_t);
  int32_t (*take)(BitWriter*, uint8_t*, uint32_t);
  int32_t (*alignOnes)(BitWriter*);
};

bool isRingKind(uint32_t kind) { return kind == 2 || kind == 4 || kind == 6; }

}  // namespace

struct BitWriter {
  // Linear: the buffer's capacity. Ring: ring size + bytes taken - what rebase subtracted.
  // Free space is always limit - written. The consumer raises limit, the producer the count.
  std::atomic<uint32_t> limit;
  std::atomic<uint32_t> written;  // bytes since the last SetBuffer or Rebase
  uint32_t writeIdx;
  uint32_t readIdx;
  uint32_t bitPos;   // bits used in the partial byte (0..7)
  uint32_t partial;  // pending bits, from bit 7 down
  uint32_t mask;
  uint32_t ringSize;
  uint32_t retries;
  bool callerMemory;
  void* own;
  void* lockUser;
  void* waitUser;
  int32_t (*wait)(void*);
  void (*lock)(void*);
  void (*unlock)(void*);
  uint8_t* buffer;
  Ops ops;
};

namespace {

// Checks for k free bytes without reserving them. A linear writer tests once. A ring tests up to
// retries times and calls wait after each miss, so retries must be at least 1, and a nonzero
// result from wait gives up at once.
template <bool Ring>
bool room(BitWriter* w, uint32_t k) {
  auto fits = [w, k] {
    return w->limit.load(std::memory_order_acquire) - w->written.load(std::memory_order_relaxed) >= k;
  };
  if (!Ring) return fits();
  for (uint32_t i = 0; i < w->retries; ++i) {
    if (fits()) return true;
    if (w->wait(w->waitUser) != 0) return false;
  }
  return false;
}

template <bool Ring>
void store(BitWriter* w, uint32_t index, uint8_t b) {
  // A ring index runs on freely and is reduced only here; the ring size is a power of two, so the
  // mask still fits when the index wraps at 2^32.
  w->buffer[Ring ? (index & w->mask) : index] = b;
}

// Call this after the bytes are in the buffer: the release store pairs with the acquire load in
// take, so a consumer that sees the new count also sees the bytes.
void addWritten(BitWriter* w, uint32_t n) {
  w->written.store(w->written.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

template <bool Stuffed, bool Ring>
struct Access {
  static int32_t setBuffer(BitWriter* w, uint8_t* buffer, uint32_t capacity) {
    if (Ring) return -1;
    w->buffer = buffer;
    // A null buffer gets a limit of 0, whatever the capacity, so later puts of one byte or more
    // find no room.
    w->limit.store(buffer ? capacity : 0, std::memory_order_relaxed);
    w->written.store(0, std::memory_order_relaxed);
    w->writeIdx = w->readIdx = w->bitPos = w->partial = 0;
    return 0;
  }

  // Stores the pending bits as one byte, the unused low bits as they stand in partial. From
  // BitWriter_AlignZero at most seven bits are used, so bit 0 is 0, the byte cannot be 0xFF and no
  // stuffing is needed.
  static int32_t putPartial(BitWriter* w) {
    if (!room<Ring>(w, 1)) return -1;
    store<Ring>(w, w->writeIdx++, static_cast<uint8_t>(w->partial));
    addWritten(w, 1);
    w->bitPos = w->partial = 0;
    return 0;
  }

  // Highest byte first: n = 2 with 0x1234 stores 0x12, then 0x34. No 0x00 follows a 0xFF here or
  // in putArray, even in the stuffed kinds.
  static int32_t putBytes(BitWriter* w, uint32_t n, uint32_t value) {
    if (!room<Ring>(w, n)) return -1;
    for (uint32_t i = n; i-- > 0;) store<Ring>(w, w->writeIdx++, static_cast<uint8_t>(value >> (8 * i)));
    addWritten(w, n);
    return 0;
  }

  static int32_t putBits(BitWriter* w, uint32_t total, uint32_t value) {
    const uint32_t bytes = total / 8;
    const uint32_t q = total % 8;
    // The whole bytes end up above bit 7 and the new partial byte below. With 3 bits pending
    // (0xA0) and 7 bits of value 0x55, total is 10, bytes 1 and q 2: word is 0xA000 | 0x1540 =
    // 0xB540, so 0xB5 is stored and 0x40 stays pending.
    const uint32_t word = (w->partial << (8 * bytes)) | (value << (8 - q));
    w->partial = word & 0xFFu;
    // Stuffing asks for the worst case, every byte being 0xFF. This also covers the provisional
    // zero after the last byte, which would otherwise land outside the free space.
    if (!room<Ring>(w, Stuffed ? 2 * bytes : bytes)) return -1;
    uint32_t stored = 0;
    for (uint32_t i = bytes; i > 0; --i) {
      const uint8_t b = static_cast<uint8_t>(word >> (8 * i));
      store<Ring>(w, w->writeIdx, b);
      if (Stuffed) {
        // A provisional 0x00 after every byte; only the one after 0xFF is kept.
        store<Ring>(w, w->writeIdx + 1, 0);
        const uint32_t step = b == 0xFF ? 2 : 1;
        w->writeIdx += step;
        stored += step;
      } else {
        ++w->writeIdx;
        ++stored;
      }
    }
    addWritten(w, stored);
    return 0;
  }

  static int32_t putArray(BitWriter* w, const uint8_t* bytes, uint32_t length) {
    if (!room<Ring>(w, length)) return -1;
    for (uint32_t i = 0; i < length; ++i) store<Ring>(w, w->writeIdx + i, bytes[i]);
    w->writeIdx += length;
    addWritten(w, length);
    return 0;
  }

  // Copies out exactly length bytes or none. With a ring of 16, limit 16 and written 5, 11 bytes
  // are free and 5 held; taking them raises limit to 21, which makes 16 free again.
  static int32_t take(BitWriter* w, uint8_t* destination, uint32_t length) {
    if (!Ring || (!destination && length)) return -1;
    w->lock(w->lockUser);
    const uint32_t free = w->limit.load(std::memory_order_relaxed) - w->written.load(std::memory_order_acquire);
    const uint32_t held = w->ringSize - free;
    w->unlock(w->lockUser);
    if (length > held) return -1;
    // The copy runs outside the lock because the producer cannot reuse these bytes until limit is
    // raised below, which therefore has to come last.
    for (uint32_t i = 0; i < length; ++i) destination[i] = w->buffer[(w->readIdx + i) & w->mask];
    w->lock(w->lockUser);
    w->readIdx = (w->readIdx + length) & w->mask;
    w->unlock(w->lockUser);
    w->lock(w->lockUser);
    w->limit.fetch_add(length, std::memory_order_release);
    w->unlock(w->lockUser);
    return 0;
  }

  // Appends a 0 bit and fills the byte with ones: pending 101 (0xA0) becomes 10101111 (0xAF). On a
  // byte boundary it adds a whole 0x7F; with seven bits pending the 0 completes the byte and no
  // ones follow.
  static int32_t alignOnes(BitWriter* w) {
    if (Stuffed) return -1;
    // One 0 bit; as the eighth bit it completes the byte.
    if (w->bitPos < 7) {
      ++w->bitPos;
    } else {
      w->bitPos = 0;
      if (putBits(w, 8, 0) != 0) return -1;
    }
    if (w->bitPos == 0) return 0;
    w->partial |= 0x7Fu >> (w->bitPos - 1);
    return putPartial(w);
  }

  static constexpr Ops ops{setBuffer, putPartial, putBytes, putBits, putArray, take, alignOnes};
};

// Kinds 1 and 2 stuff, 2 and 4 are rings. Any other kind gives null, on which BitWriter_Open
// fails.
const Ops* opsOfKind(uint32_t kind) {
  switch (kind) {
    case 1: return &Access<true, false>::ops;
    case 2: return &Access<true, true>::ops;
    case 3: return &Access<false, false>::ops;
    case 4: return &Access<false, true>::ops;
    default: return nullptr;
  }
}

static_assert(alignof(BitWriter) <= 8, "engine blocks are 8-byte aligned");

}  // namespace

ENGINE_API uint32_t BitWriter_QuerySize(const BitWriterDesc* desc) {
  if (!desc) return 0;
  // The ring lies directly behind the struct in the same block; 7 bytes are the most that moving
  // the start to an 8-byte boundary can cost.
  return static_cast<uint32_t>(sizeof(BitWriter) + 7) + (isRingKind(desc->kind) ? desc->ringSize : 0);
}

ENGINE_API int32_t BitWriter_Open(BitWriter** handle, const BitWriterDesc* desc) {
  if (!handle || !desc) return -1;
  // Only the lowest byte (4) and the third byte (0) are compared, so 0x01000204 passes as well.
  if ((desc->version & 0x00FF00FFu) != 4) return -1;
  if ((desc->ringSize & (desc->ringSize - 1)) != 0) return -1;
  const Ops* ops = opsOfKind(desc->kind);
  if (!ops) return -1;
  const uint32_t size = BitWriter_QuerySize(desc);
  const EngineBlock block = takeEngineBlock(desc->memory, size);
  if (!block.base) return -1;
  void* own = block.own;
  uint8_t* at = block.base;
  BitWriter* w = new (at) BitWriter{};
  const bool ring = isRingKind(desc->kind);
  w->own = own;
  w->callerMemory = own == nullptr;
  w->ringSize = ring ? desc->ringSize : 0;
  // A linear writer has no room until SetBuffer gives it a buffer.
  w->limit.store(w->ringSize, std::memory_order_relaxed);
  w->mask = w->ringSize - 1;
  w->retries = desc->retries;
  w->lockUser = desc->lockUserData;
  w->waitUser = desc->waitUserData;
  w->wait = desc->wait ? desc->wait : waitNothing;
  w->lock = desc->lock ? desc->lock : lockNothing;
  w->unlock = desc->unlock ? desc->unlock : lockNothing;
  w->buffer = ring ? at + sizeof(BitWriter) : nullptr;
  w->ops = *ops;
  *handle = w;
  return 0;
}

ENGINE_API int32_t BitWriter_Close(BitWriter** handle) {
  if (!handle || !*handle) return ENGINE_E_HANDLE;
  // Read before the destructor ends the object that holds it. It is null when the caller supplied
  // the memory, and free then does nothing.
  void* own = (*handle)->own;
  (*handle)->~BitWriter();
  std::free(own);
  *handle = nullptr;
  return 0;
}

ENGINE_API int32_t BitWriter_SetBuffer(BitWriter* w, uint8_t* buffer, uint32_t capacity) {
  return w ? w->ops.setBuffer(w, buffer, capacity) : -1;
}

ENGINE_API int32_t BitWriter_PutBits(BitWriter* w, uint32_t n, uint32_t value) {
  // The limit of 24 keeps the shift defined and the total at 31 bits or less, so the word built in
  // putBits fits in 32 bits.
  if (!w || n > 24 || (value >> n) != 0) return -1;
  const uint32_t total = w->bitPos + n;
  if (total < 8) {
    w->partial |= value << (8 - total);
    w->bitPos = total;
    return 0;
  }
  w->bitPos = total % 8;
  return w->ops.putBits(w, total, value);
}

ENGINE_API int32_t BitWriter_AlignZero(BitWriter* w) {
  if (!w) return -1;
  return w->bitPos == 0 ? 0 : w->ops.putPartial(w);
}

ENGINE_API int32_t BitWriter_PutBytes(BitWriter* w, uint32_t n, uint32_t value) {
  if (!w || w->bitPos != 0 || n < 1 || n > 4) return -1;
  return w->ops.putBytes(w, n, value);
}

ENGINE_API int32_t BitWriter_PutArray(BitWriter* w, const uint8_t* bytes, uint32_t length) {
  if (!w || w->bitPos != 0 || (!bytes && length)) return -1;
  return w->ops.putArray(w, bytes, length);
}

ENGINE_API int32_t BitWriter_AlignOnes(BitWriter* w) { return w ? w->ops.alignOnes(w) : -1; }

ENGINE_API int32_t BitWriter_Take(BitWriter* w, uint8_t* destination, uint32_t length) {
  return w ? w->ops.take(w, destination, length) : -1;
}

ENGINE_API uint32_t BitWriter_GetCount(BitWriter* w) { return w ? w->written.load(std::memory_order_relaxed) : 0; }

// Restarts the count at 0 without changing the free space: limit 21 and written 12 become 9 and 0.
// The lock keeps take from seeing one counter moved and the other not; the write position and
// pending bits stay.
ENGINE_API int32_t BitWriter_Rebase(BitWriter* w) {
  if (!w) return -1;
  w->lock(w->lockUser);
  w->limit.fetch_sub(w->written.load(std::memory_order_relaxed), std::memory_order_relaxed);
  w->written.store(0, std::memory_order_relaxed);
  w->unlock(w->lockUser);
  return 0;
}
