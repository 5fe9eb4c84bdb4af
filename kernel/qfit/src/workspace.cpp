// The per-thread cache of large work blocks.
#include "qfit/workspace.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "qfit_internal.h"

namespace qfit {
namespace {

// Each block carries its capacity and the start of its allocation in a header of one cache line
// before the caller's bytes.
constexpr std::size_t kHeader = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct Header {
  std::size_t capacity;
  void* raw;           // the start of the allocation
  std::size_t mapped;  // the length of its mapping, 0 when it came from the heap
};

Header& headerOf(void* block) {
  return *reinterpret_cast<Header*>(static_cast<char*>(block) - kHeader);
}
std::size_t capacityOf(void* block) { return headerOf(block).capacity; }

void freeBlock(void* block) {
  const Header h = headerOf(block);
#if defined(__linux__)
  if (h.mapped != 0) {
    munmap(h.raw, h.mapped);
    return;
  }
#endif
  std::free(h.raw);
}

// A fresh block, or null when memory runs out. Large ones are mapped on their own, start on a
// large-page boundary and are offered large pages, which fault in 512 times less often than
// small ones (the system may decline: nothing changes then); fresh mappings are zero already.
void* newBlock(std::size_t bytes, bool zeroed) noexcept {
  if (bytes > static_cast<std::size_t>(-1) / 2) return nullptr;
  char* start = nullptr;
  Header h{bytes, nullptr, 0};
#if defined(__linux__)
  if (bytes >= kWorkHugeBytes) {
    const std::size_t length = (bytes + kHeader + kHugePage - 1) / kHugePage * kHugePage;
    const std::size_t mapped = length + kHugePage;  // room to start on a boundary
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
    start = static_cast<char*>(raw) + ((kHugePage - at % kHugePage) % kHugePage);
#if defined(MADV_HUGEPAGE)
    madvise(start, length, MADV_HUGEPAGE);
#endif
    h.raw = raw;
    h.mapped = mapped;
  }
#endif
  if (!start) {
    void* raw = zeroed ? std::calloc(1, bytes + kHeader) : std::malloc(bytes + kHeader);
    if (!raw) return nullptr;
    start = static_cast<char*>(raw);
    h.raw = raw;
  }
  void* b = start + kHeader;
  headerOf(b) = h;
  return b;
}

struct Cache {
  std::vector<void*> blocks;  // oldest first
  std::size_t bytes = 0;
  // Bytes of the large blocks taken in this thread less those given back in it.
  std::ptrdiff_t out = 0;
  std::size_t limit() const {
    return kWorkCacheBytes + (out > 0 ? static_cast<std::size_t>(out) : 0);
  }
  ~Cache() { clear(); }
  void clear() noexcept {
    for (void* b : blocks) freeBlock(b);
    blocks.clear();
    bytes = 0;
  }
  // Frees blocks until at most limit bytes stay: the oldest first, passing over a block of more
  // than twice the bytes still to free while the younger ones hold enough (so that a fit's
  // largest array is not dropped for a few megabytes), then the oldest of the rest.
  void trim(std::size_t limit) noexcept {
    if (bytes <= limit) return;
    auto drop = [&](std::size_t k) {
      bytes -= capacityOf(blocks[k]);
      freeBlock(blocks[k]);
      blocks[k] = nullptr;
    };
    std::size_t younger = bytes;  // bytes of the blocks after k
    for (std::size_t k = 0; k < blocks.size() && bytes > limit; ++k) {
      const std::size_t cap = capacityOf(blocks[k]);
      younger -= cap;
      const std::size_t excess = bytes - limit;
      if (cap > 2 * excess && younger >= excess) continue;
      drop(k);
    }
    for (std::size_t k = 0; k < blocks.size() && bytes > limit; ++k)
      if (blocks[k]) drop(k);
    blocks.erase(std::remove(blocks.begin(), blocks.end(), nullptr), blocks.end());
  }
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

}  // namespace

namespace {

// A kept block that holds bytes, or null.
void* keptBlock(std::size_t bytes, bool zeroed) noexcept {
  if (bytes >= kWorkCacheMinBytes) {
    Cache& c = cache();
    // The smallest kept block that holds bytes without wasting more than half of it.
    std::size_t pick = c.blocks.size();
    for (std::size_t k = 0; k < c.blocks.size(); ++k) {
      const std::size_t cap = capacityOf(c.blocks[k]);
      if (cap < bytes || cap / 2 > bytes) continue;
      if (pick == c.blocks.size() || cap < capacityOf(c.blocks[pick])) pick = k;
    }
    if (pick < c.blocks.size()) {
      void* b = c.blocks[pick];
      c.blocks.erase(c.blocks.begin() + static_cast<std::ptrdiff_t>(pick));
      c.bytes -= capacityOf(b);
      if (zeroed) std::memset(b, 0, bytes);
      return b;
    }
  }
  return nullptr;
}

// Counts a large block as out of the thread.
void* handedOut(void* b) noexcept {
  if (b && capacityOf(b) >= kWorkCacheMinBytes)
    cache().out += static_cast<std::ptrdiff_t>(capacityOf(b));
  return b;
}

}  // namespace

void* takeWork(std::size_t bytes, bool zeroed) {
  if (bytes == 0) bytes = 1;
  void* b = keptBlock(bytes, zeroed);
  if (!b) b = newBlock(bytes, zeroed);
  if (!b) outOfMemory(bytes);
  return handedOut(b);
}

void* tryTakeWork(std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  void* b = keptBlock(bytes, false);
  return handedOut(b ? b : newBlock(bytes, false));
}

void giveWork(void* block) noexcept {
  if (!block) return;
  const std::size_t cap = capacityOf(block);
  if (cap < kWorkCacheMinBytes) {
    freeBlock(block);
    return;
  }
  Cache& c = cache();
  c.out -= static_cast<std::ptrdiff_t>(cap);
  if (cap > c.limit()) {
    freeBlock(block);
    return;
  }
  try {
    c.blocks.push_back(block);
  } catch (...) {
    freeBlock(block);
    return;
  }
  c.bytes += cap;
  c.trim(c.limit());
}

std::size_t keptWorkBytes() noexcept { return cache().bytes; }

}  // namespace qfit
