// Blocks referenced from the 32-bit pointer slots of packed records.
#include "blocks.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "win/handles.h"

namespace qfeat {
namespace {

// One record per known address, shared by allocated blocks and outside addresses. For outside ones
// size stays 0 and means nothing, so check owned before using it.
struct Info {
  uint32_t handle;
  uint32_t size;
  bool owned;  // allocated here (else an outside address that only got a handle)
};

struct Registry {
  std::mutex lock;
  std::unordered_map<const void*, Info> blocks;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static destructor that may free blocks
  return *r;
}

constexpr vorn::HandleKind kKind = vorn::userHandleKind(1);  // listed in win/handles.h

}  // namespace

// Takes the non-recursive registry lock itself, so callers must not hold it.
uint32_t blockSize(const void* block) {
  if (!block) return UINT32_MAX;
  Registry& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.blocks.find(block);
  if (it == r.blocks.end() || !it->second.owned) return UINT32_MAX;
  return it->second.size;
}

void* blockDup(const void* src, uint32_t size) {
  void* p = qfeatBlockAlloc(size);
  if (!p || !src) return p;
  uint32_t have = blockSize(src);
  // An unregistered src yields UINT32_MAX, so the full size bytes are read and the caller must
  // guarantee them. A registered 8-byte src with size 20 copies 8, leaving 12 zeros from calloc.
  std::memcpy(p, src, have < size ? have : size);
  return p;
}

}  // namespace qfeat

using qfeat::Info;

extern "C" {

void* qfeatBlockAlloc(uint32_t size) {
  // A zero size still gets one byte, so null only ever means failure; the recorded size stays 0.
  void* p = std::calloc(size ? size : 1, 1);
  if (!p) return nullptr;
  uint32_t h = vorn::handleRegister(p, qfeat::kKind);
  if (!h) {
    std::free(p);
    return nullptr;
  }
  auto& r = qfeat::registry();
  std::lock_guard g(r.lock);
  try {
    r.blocks[p] = Info{h, size, true};
  } catch (...) {
    vorn::handleRelease(h);
    std::free(p);
    return nullptr;
  }
  return p;
}

void qfeatBlockFree(void* block) {
  if (!block) return;
  bool owned = false;
  {
    auto& r = qfeat::registry();
    std::lock_guard g(r.lock);
    auto it = r.blocks.find(block);
    if (it == r.blocks.end()) return;
    vorn::handleRelease(it->second.handle);
    owned = it->second.owned;
    // Erase before freeing: once freed, the address may be handed to another thread, whose new
    // entry must not be removed here.
    r.blocks.erase(it);
  }
  if (owned) std::free(block);
}

void* qfeatBlockResize(void* block, uint32_t size) {
  if (!block) return qfeatBlockAlloc(size);
  uint32_t old = qfeat::blockSize(block);
  if (old == UINT32_MAX) return nullptr;  // not a block of ours
  // The old block survives a failed allocation. On success its handle is released, so slots
  // holding it need the new block's handle.
  void* p = qfeatBlockAlloc(size);
  if (!p) return nullptr;
  std::memcpy(p, block, old < size ? old : size);
  qfeatBlockFree(block);
  return p;
}

uint32_t qfeatHandleOf(const void* p) {
  if (!p) return 0;
  auto& r = qfeat::registry();
  std::lock_guard g(r.lock);
  auto it = r.blocks.find(p);
  if (it != r.blocks.end()) return it->second.handle;
  // Registering under the lock keeps two threads from giving one address two handles.
  uint32_t h = vorn::handleRegister(const_cast<void*>(p), qfeat::kKind);
  if (!h) return 0;
  try {
    r.blocks[p] = Info{h, 0, false};
  } catch (...) {
    vorn::handleRelease(h);
    return 0;
  }
  return h;
}

void* qfeatBlock(uint32_t handle) {
  if (!handle) return nullptr;
  return vorn::handleLookup(handle, qfeat::kKind);
}

}  // extern "C"
