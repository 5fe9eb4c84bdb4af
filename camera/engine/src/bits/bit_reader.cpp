// The bit reader: the access functions of the four kinds and the flat interface over them.
#include "vorn/engine/bit_reader.h"

#include "base/records.h"
#include "bits/bit_reader_raw.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

using vorn::engine::EngineBlock;
using vorn::engine::takeEngineBlock;

namespace {

int32_t waitNothing(void*) { return 0; }
void lockNothing(void*) {}

struct Ops {
  int32_t (*attach)(BitReader*, const uint8_t*, uint32_t);
  int32_t (*load)(BitReader*);
  int32_t (*align)(BitReader*);
  int32_t (*skip)(BitReader*, uint32_t);
  int32_t (*skipBytes)(BitReader*, uint32_t);
  int32_t (*read)(BitReader*, uint32_t, uint32_t*);
  uint32_t (*show)(BitReader*);
  uint32_t (*showAligned)(BitReader*);
  int32_t (*copyOut)(BitReader*, uint8_t*, uint32_t);
  int32_t (*feed)(BitReader*, const uint8_t*, uint32_t);
  uint32_t (*showFilled)(BitReader*);
};

bool isRingKind(uint32_t kind) { return kind == 2 || kind == 4 || kind == 6; }

}  // namespace

struct BitReader {
  // Shared with a feeding thread: changed between lock and unlock.
  std::atomic<uint32_t> avail;     // bytes fed or attached since the last discard
  std::atomic<uint32_t> consumed;  // raw bytes before the cache (written by the reader only)
  uint32_t writePos;               // ring: where the next fed byte goes (masked at use)
  // The reader's own state.
  uint32_t base;      // buffer index of raw offset 0 (masked at use for rings)
  uint32_t next;      // raw offset of the next byte to shift into the cache
  uint32_t offset;    // bits of the cache's first byte already read (0..7)
  uint32_t cache;     // the next four unstuffed bytes, big-endian
  uint32_t stuffed;   // bit i set: a dropped 0x00 follows cache byte i (bit 3 = first byte)
  uint32_t mask;      // ring size - 1
  uint32_t ringSize;
  std::atomic<uint32_t> retries;
  uint32_t savedRetries;
  bool needsLoad;
  bool callerMemory;
  void* own;
  void* lockUser;
  void* waitUser;
  int32_t (*wait)(void*);
  void (*lock)(void*);
  void (*unlock)(void*);
  const uint8_t* data;  // the ring (after this record) or the attached memory
  Ops ops;
};

namespace {

// A working copy of the reading position; committed only when an operation succeeds.
struct Window {
  uint32_t cache;
  uint32_t next;
  uint32_t consumed;
  uint32_t stuffed;
};

Window windowOf(const BitReader* r) {
  return {r->cache, r->next, r->consumed.load(std::memory_order_relaxed), r->stuffed};
}

void commit(BitReader* r, const Window& w) {
  r->cache = w.cache;
  r->next = w.next;
  r->stuffed = w.stuffed;
  r->consumed.store(w.consumed, std::memory_order_release);
}

uint32_t availLocked(BitReader* r) {
  r->lock(r->lockUser);
  const uint32_t a = r->avail.load(std::memory_order_acquire);
  r->unlock(r->lockUser);
  return a;
}

// Waiting for data, counted per operation.
struct Budget {
  uint32_t used = 0;
};

// Rings: waits until `need` raw bytes are fed. Memory: true when they are there, else one call
// of the wait callback and false.
template <bool Ring>
bool ensure(BitReader* r, Budget& b, uint32_t need) {
  if (!Ring) {
    if (r->avail.load(std::memory_order_relaxed) >= need) return true;
    if (b.used == 0) {
      ++b.used;
      r->wait(r->waitUser);
    }
    return false;
  }
  while (availLocked(r) < need) {
    if (b.used >= r->retries.load(std::memory_order_relaxed)) return false;
    ++b.used;
    if (r->wait(r->waitUser) != 0) return false;
  }
  return true;
}

template <bool Ring>
uint8_t byteAt(const BitReader* r, uint32_t rawOffset) {
  if (Ring) return r->data[(r->base + rawOffset) & r->mask];
  // Memory kinds read zeros past the attached bytes without touching them.
  if (rawOffset >= r->avail.load(std::memory_order_relaxed)) return 0;
  return r->data[r->base + rawOffset];
}

// Appends the next byte to the bottom of the cache (unstuffing when Stuffed).
template <bool Stuffed, bool Ring>
bool shiftIn(BitReader* r, Budget& b, Window& w) {
  if (Ring && !ensure<Ring>(r, b, w.next + 1)) return false;
  const uint8_t v = byteAt<Ring>(r, w.next++);
  uint32_t dropped = 0;
  if (Stuffed && v == 0xFF) {
    // A ring waits for the byte after 0xFF; memory past the end has none.
    if (Ring && !ensure<Ring>(r, b, w.next + 1)) return false;
    if ((Ring || w.next < r->avail.load(std::memory_order_relaxed)) && byteAt<Ring>(r, w.next) == 0) {
      ++w.next;
      dropped = 1;
    }
  }
  w.cache = (w.cache << 8) | v;
  w.stuffed = ((w.stuffed << 1) & 0xFu) | dropped;
  return true;
}

// Drops the cache's first byte and shifts in the next one.
template <bool Stuffed, bool Ring>
bool shiftByte(BitReader* r, Budget& b, Window& w) {
  const uint32_t consumed = w.consumed + 1 + ((w.stuffed >> 3) & 1u);
  if (!Ring && !ensure<Ring>(r, b, consumed)) return false;
  w.consumed = consumed;
  return shiftIn<Stuffed, Ring>(r, b, w);
}

// Fills the cache with the four bytes from raw offset `at`.
template <bool Stuffed, bool Ring>
bool fill(BitReader* r, Budget& b, uint32_t at, Window& w) {
  if (!Ring && !ensure<Ring>(r, b, at)) return false;
  w = {0, at, at, 0};
  for (int i = 0; i < 4; ++i) {
    if (!shiftIn<Stuffed, Ring>(r, b, w)) return false;
  }
  return true;
}

template <bool Stuffed, bool Ring>
struct Access {
  static int32_t attach(BitReader* r, const uint8_t* data, uint32_t length) {
    if (Ring) return -1;
    r->data = data;
    r->avail.store(length, std::memory_order_relaxed);
    r->consumed.store(0, std::memory_order_relaxed);
    r->base = r->next = r->offset = r->cache = r->stuffed = 0;
    r->needsLoad = true;
    return 0;
  }

  static int32_t load(BitReader* r) {
    if (!r->needsLoad) return 0;
    Budget b;
    Window w;
    if (!fill<Stuffed, Ring>(r, b, r->consumed.load(std::memory_order_relaxed), w)) return -1;
    commit(r, w);
    r->needsLoad = false;
    return 0;
  }

  static int32_t skip(BitReader* r, uint32_t n) {
    if (!Ring && !r->needsLoad) {
      // Memory kinds, up to four bytes and at least four raw bytes left: the same state as the
      // byte steps below, taken at once (stuffing kinds only when no 0xFF comes in).
      const uint32_t total = r->offset + n;
      const uint32_t bytes = total >> 3;
      if (bytes == 0) {
        r->offset = total;
        return 0;
      }
      const uint32_t next = r->next;
      const uint32_t avail = r->avail.load(std::memory_order_relaxed);
      if (bytes <= 4 && next <= avail && avail - next >= 4) {
        uint32_t word;
        std::memcpy(&word, r->data + r->base + next, 4);
        word = __builtin_bswap32(word);
        const uint32_t incoming = bytes == 4 ? word : word >> (32 - 8 * bytes);
        bool clean = true;
        if (Stuffed) {
          // Any 0xFF among the incoming bytes? (x: the incoming bytes inverted, the others 0xFF)
          const uint32_t others = bytes == 4 ? 0u : 0xFFFFFFFFu >> (8 * bytes);
          const uint32_t x = ~(word & ~others);
          clean = ((x - 0x01010101u) & ~x & 0x80808080u) == 0;
        }
        if (clean) {
          // Raw bytes passed: the bytes shifted out and the stuffing bytes dropped after them.
          const uint32_t dropped = r->stuffed >> (4 - bytes);  // one bit per byte shifted out
          const uint32_t stuffing = static_cast<uint32_t>((0x4332322132212110ull >> (4 * dropped)) & 0xFu);
          const uint32_t consumed = r->consumed.load(std::memory_order_relaxed) + bytes + stuffing;
          r->cache = static_cast<uint32_t>((uint64_t{r->cache} << (8 * bytes)) | incoming);
          r->stuffed = (r->stuffed << bytes) & 0xFu;
          r->next = next + bytes;
          r->consumed.store(consumed, std::memory_order_release);
          r->offset = total & 7;
          return 0;
        }
      }
    }
    if (load(r) != 0) return -1;
    const uint64_t total = static_cast<uint64_t>(r->offset) + n;
    Budget b;
    Window w = windowOf(r);
    for (uint64_t i = 0; i < total / 8; ++i) {
      if (!shiftByte<Stuffed, Ring>(r, b, w)) return -1;
    }
    commit(r, w);
    r->offset = static_cast<uint32_t>(total % 8);
    return 0;
  }

  static int32_t align(BitReader* r) {
    if (load(r) != 0) return -1;
    return r->offset == 0 ? 0 : skip(r, 8 - r->offset);
  }

  static int32_t skipBytes(BitReader* r, uint32_t n) {
    if (r->offset != 0) return -1;
    Budget b;
    Window w;
    if (!fill<Stuffed, Ring>(r, b, r->consumed.load(std::memory_order_relaxed) + n, w)) return -1;
    commit(r, w);
    r->needsLoad = false;
    return 0;
  }

  static int32_t read(BitReader* r, uint32_t n, uint32_t* out) {
    if (Stuffed || !out) return -1;
    if (load(r) != 0) return -1;
    const uint32_t value = r->cache << r->offset;
    if (skip(r, n) != 0) return -1;
    *out = value;
    return 0;
  }

  static uint32_t show(BitReader* r) {
    const uint32_t bits = r->cache << r->offset;
    return Stuffed ? bits >> 16 : bits;
  }

  static uint32_t showAligned(BitReader* r) {
    if (Stuffed) return r->cache >> 16;
    return (r->offset == 0 && r->cache <= 0x7EFFFFFFu) ? r->cache : r->cache << 8;
  }

  static int32_t copyOut(BitReader* r, uint8_t* destination, uint32_t length) {
    if (r->offset != 0 || (!destination && length)) return -1;
    const uint32_t from = r->consumed.load(std::memory_order_relaxed);
    Budget b;
    if (!ensure<Ring>(r, b, from + length)) return -1;
    Window w;
    if (!fill<Stuffed, Ring>(r, b, from + length, w)) return -1;
    for (uint32_t i = 0; i < length; ++i) destination[i] = byteAt<Ring>(r, from + i);
    commit(r, w);
    r->needsLoad = false;
    return 0;
  }

  static int32_t feed(BitReader* r, const uint8_t* bytes, uint32_t length) {
    if (!Ring || (!bytes && length)) return -1;
    r->lock(r->lockUser);
    const uint32_t unread = r->avail.load(std::memory_order_relaxed) - r->consumed.load(std::memory_order_acquire);
    const bool fits = length <= r->ringSize - unread;
    r->unlock(r->lockUser);
    if (!fits) return -1;
    uint8_t* ring = const_cast<uint8_t*>(r->data);
    const uint32_t at = r->writePos & r->mask;
    const uint32_t first = length < r->ringSize - at ? length : r->ringSize - at;
    std::memcpy(ring + at, bytes, first);
    std::memcpy(ring, bytes + first, length - first);
    r->lock(r->lockUser);
    r->writePos += length;
    r->avail.fetch_add(length, std::memory_order_release);
    r->unlock(r->lockUser);
    return 0;
  }

  static uint32_t showFilled(BitReader* r) {
    if (Stuffed) return 0xFFFFFFFFu;
    return (0x7FFFFFFFu >> (7 - r->offset)) | (r->cache << r->offset);
  }

  static constexpr Ops ops{attach, load, align, skip, skipBytes, read, show, showAligned, copyOut, feed, showFilled};
};

const Ops* opsOfKind(uint32_t kind) {
  switch (kind) {
    case 1: return &Access<true, false>::ops;
    case 2: return &Access<true, true>::ops;
    case 3: return &Access<false, false>::ops;
    case 4: return &Access<false, true>::ops;
    default: return nullptr;
  }
}

static_assert(alignof(BitReader) <= 8, "engine blocks are 8-byte aligned");

}  // namespace

namespace vorn::engine {

bool bitReaderRawView(BitReader* r, RawBitView& view) {
  if (r->ops.skip != Access<true, false>::ops.skip || r->needsLoad) return false;
  view = {r->data + r->base, r->avail.load(std::memory_order_relaxed), r->consumed.load(std::memory_order_relaxed),
          r->offset};
  return true;
}

void bitReaderRawSeek(BitReader* r, uint32_t position, uint32_t offset) {
  Budget b;
  Window w;
  if (!fill<true, false>(r, b, position, w)) return;
  commit(r, w);
  r->offset = offset;
  r->needsLoad = false;
}

bool bitReaderPlainView(BitReader* r, RawBitView& view) {
  if (r->ops.skip != Access<false, false>::ops.skip || r->needsLoad) return false;
  view = {r->data + r->base, r->avail.load(std::memory_order_relaxed), r->consumed.load(std::memory_order_relaxed),
          r->offset};
  return true;
}

void bitReaderPlainSeek(BitReader* r, uint32_t position, uint32_t offset) {
  Budget b;
  Window w;
  if (!fill<false, false>(r, b, position, w)) return;
  commit(r, w);
  r->offset = offset;
  r->needsLoad = false;
}

}  // namespace vorn::engine

ENGINE_API uint32_t BitReader_QuerySize(const BitReaderDesc* desc) {
  if (!desc) return 0;
  return static_cast<uint32_t>(sizeof(BitReader) + 7) + (isRingKind(desc->kind) ? desc->ringSize : 0);
}

ENGINE_API int32_t BitReader_Open(BitReader** handle, const BitReaderDesc* desc) {
  if (!handle || !desc) return -1;
  if ((desc->version & 0x00FF00FFu) != 4) return -1;
  if ((desc->ringSize & (desc->ringSize - 1)) != 0) return -1;
  const Ops* ops = opsOfKind(desc->kind);
  if (!ops) return -1;
  const uint32_t size = BitReader_QuerySize(desc);
  const EngineBlock block = takeEngineBlock(desc->memory, size);
  if (!block.base) return -1;
  void* own = block.own;
  uint8_t* at = block.base;
  BitReader* r = new (at) BitReader{};
  r->own = own;
  r->callerMemory = own == nullptr;
  r->ringSize = isRingKind(desc->kind) ? desc->ringSize : 0;
  r->mask = r->ringSize - 1;
  r->savedRetries = desc->retries;
  r->retries.store(desc->retries, std::memory_order_relaxed);
  r->lockUser = desc->lockUserData;
  r->waitUser = desc->waitUserData;
  r->wait = desc->wait ? desc->wait : waitNothing;
  r->lock = desc->lock ? desc->lock : lockNothing;
  r->unlock = desc->unlock ? desc->unlock : lockNothing;
  r->data = r->ringSize ? at + sizeof(BitReader) : nullptr;
  r->ops = *ops;
  BitReader_Reset(r);
  *handle = r;
  return 0;
}

ENGINE_API int32_t BitReader_Close(BitReader** handle) {
  if (!handle || !*handle) return ENGINE_E_HANDLE;
  void* own = (*handle)->own;
  (*handle)->~BitReader();
  std::free(own);
  *handle = nullptr;
  return 0;
}

ENGINE_API int32_t BitReader_Reset(BitReader* r) {
  if (!r) return -1;
  r->avail.store(0, std::memory_order_relaxed);
  r->consumed.store(0, std::memory_order_relaxed);
  r->writePos = r->base = r->next = r->offset = r->cache = r->stuffed = 0;
  r->retries.store(r->savedRetries, std::memory_order_relaxed);
  r->needsLoad = true;
  return 0;
}

ENGINE_API int32_t BitReader_Discard(BitReader* r) {
  if (!r) return -1;
  const uint32_t consumed = r->consumed.load(std::memory_order_relaxed);
  // avail and consumed change together under the lock: a feeder between the two would see
  // too little unread data and write over bytes not yet read.
  r->lock(r->lockUser);
  const uint32_t before = r->avail.fetch_sub(consumed, std::memory_order_acq_rel);
  r->consumed.store(0, std::memory_order_release);
  r->unlock(r->lockUser);
  r->base += consumed;
  if (before == consumed) {
    r->next = r->offset = r->cache = r->stuffed = 0;
    r->needsLoad = true;
  } else {
    r->next -= consumed;
  }
  return 0;
}

ENGINE_API uint32_t BitReader_GetConsumed(BitReader* r) { return r ? r->consumed.load(std::memory_order_relaxed) : 0; }

ENGINE_API int32_t BitReader_StopFetching(BitReader* r) {
  if (!r) return -1;
  r->retries.store(0, std::memory_order_relaxed);
  return 0;
}

ENGINE_API int32_t BitReader_ResumeFetching(BitReader* r) {
  if (!r) return -1;
  r->retries.store(r->savedRetries, std::memory_order_relaxed);
  return 0;
}

ENGINE_API int32_t BitReader_Attach(BitReader* r, const uint8_t* data, uint32_t length) {
  return r ? r->ops.attach(r, data, length) : -1;
}
ENGINE_API int32_t BitReader_Load(BitReader* r) { return r ? r->ops.load(r) : -1; }
ENGINE_API int32_t BitReader_Align(BitReader* r) { return r ? r->ops.align(r) : -1; }
ENGINE_API int32_t BitReader_Skip(BitReader* r, uint32_t n) { return r ? r->ops.skip(r, n) : -1; }
ENGINE_API int32_t BitReader_SkipBytes(BitReader* r, uint32_t n) { return r ? r->ops.skipBytes(r, n) : -1; }
ENGINE_API int32_t BitReader_Read(BitReader* r, uint32_t n, uint32_t* out) { return r ? r->ops.read(r, n, out) : -1; }
ENGINE_API uint32_t BitReader_Show(BitReader* r) { return r ? r->ops.show(r) : 0; }
ENGINE_API uint32_t BitReader_ShowAligned(BitReader* r) { return r ? r->ops.showAligned(r) : 0; }
ENGINE_API int32_t BitReader_CopyOut(BitReader* r, uint8_t* destination, uint32_t length) {
  return r ? r->ops.copyOut(r, destination, length) : -1;
}
ENGINE_API int32_t BitReader_Feed(BitReader* r, const uint8_t* bytes, uint32_t length) {
  return r ? r->ops.feed(r, bytes, length) : -1;
}
ENGINE_API uint32_t BitReader_ShowFilled(BitReader* r) { return r ? r->ops.showFilled(r) : 0; }

ENGINE_API int32_t BitReader_Prime(BitReader* r) { return BitReader_Load(r); }
ENGINE_API int32_t BitReader_AlignByte(BitReader* r) { return BitReader_Align(r); }
ENGINE_API int32_t BitReader_SkipBits(BitReader* r, uint32_t n) { return BitReader_Skip(r, n); }
ENGINE_API int32_t BitReader_ReadBits(BitReader* r, uint32_t n, uint32_t* out) { return BitReader_Read(r, n, out); }
ENGINE_API uint32_t BitReader_Show32(BitReader* r) { return BitReader_Show(r); }
ENGINE_API int32_t BitReader_Rebase(BitReader* r) { return BitReader_Discard(r); }
