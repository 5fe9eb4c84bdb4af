// Packet blocks, queue pairs, block queues and frame slots under the process-wide allocation lock.
#include "vorn/control/buffers.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vorn/engine/sync.h"

namespace vorn::control {

namespace {

// Allocates zeroed memory under one process-wide lock and builds packet blocks and queues on it. A
// block is one allocation holding header, sizes, packet info and data. Blocks circulate as bare
// pointers between a free and a full MsgQueue, which QueuePair_Setup creates or refills.
// BlockQueue holds pointer pairs in preallocated nodes, guarded by its own lock, with a semaphore
// for waiting takers. The queues do not own what their entries point to.
std::mutex& allocLock() {
  static std::mutex m;  // made at its first use
  return m;
}

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
constexpr uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
constexpr uint64_t kSizesOffset = align8(sizeof(MediaBuffer));
// A block is laid out as MediaBuffer, BlockSizes, packet info, data, tail. Block_Create and
// Block_Sizes both depend on these offsets.
constexpr uint64_t kInfoOffset = kSizesOffset + align8(sizeof(BlockSizes));

struct BlockNode {
  ListNode link;  // first: a ListNode* is the node's address
  void* first;
  void* second;
};

}  // namespace

// Each node is in either queued or free. count and both lists change under lock.
struct BlockQueue {
  NodeList queued;
  uint32_t count;
  CritSec lock;
  SyncHandle sema;
  uint32_t capacity;
  NodeList free;
  BlockNode* nodes;
};

void* Alloc_Zeroed(uint64_t size) {
  std::lock_guard<std::mutex> g(allocLock());
  // Size 0 becomes 1 byte, so a null result can only mean failure.
  return std::calloc(1, size ? size : 1);
}

// Clears the caller's pointer, so a second call on the same variable does nothing.
void Alloc_Free(void** pointer) {
  if (!pointer || !*pointer) return;
  {
    std::lock_guard<std::mutex> g(allocLock());
    std::free(*pointer);
  }
  *pointer = nullptr;
}

int32_t Block_Create(MediaBuffer** out, uint32_t infoSize, uint32_t dataSize, uint32_t tailSize) {
  if (!out) return -2;
  const uint64_t dataOffset = kInfoOffset + align8(infoSize);
  // The sum is made in 64 bits, so large 32-bit sizes cannot wrap to a small allocation.
  auto* base = static_cast<uint8_t*>(Alloc_Zeroed(dataOffset + uint64_t{dataSize} + tailSize));
  if (!base) return -1;
  auto* b = reinterpret_cast<MediaBuffer*>(base);
  auto* sizes = reinterpret_cast<BlockSizes*>(base + kSizesOffset);
  sizes->tailSize = tailSize;
  sizes->dataSize = dataSize;
  sizes->infoSize = infoSize;
  b->start = b->data = base + dataOffset;
  b->info = reinterpret_cast<MediaPacketInfo*>(base + kInfoOffset);
  b->capacity = dataSize + tailSize;
  b->length = 0;
  *out = b;
  return 0;
}

int32_t Block_Destroy(MediaBuffer** block) {
  if (!block || !*block) return -1;
  Alloc_Free(block);
  return 0;
}

const BlockSizes* Block_Sizes(const MediaBuffer* block) {
  return block ? reinterpret_cast<const BlockSizes*>(reinterpret_cast<const uint8_t*>(block) + kSizesOffset)
               : nullptr;
}

// Never shrinks. If the allocation fails, the old memory and capacity are left as they were.
bool Buffer_Grow(GrowBuffer* buffer, uint32_t size) {
  if (!buffer) return false;
  if (buffer->capacity >= size) return true;
  auto* grown = static_cast<uint8_t*>(Alloc_Zeroed(size));
  if (!grown) return false;
  // Copies the whole old capacity before it is freed; the rest of the new memory is zero.
  if (buffer->memory && buffer->capacity) std::memcpy(grown, buffer->memory, buffer->capacity);
  Alloc_Free(&buffer->memory);
  buffer->memory = grown;
  buffer->capacity = size;
  return true;
}

void Slot_Swap(FrameSlot* a, FrameSlot* b) {
  if (!a || !b) return;
  FrameSlot t = *a;
  *a = *b;
  *b = t;
}

// Makes all nodes up front, so Put needs no allocation. Capacity 0 means 20.
int32_t BlockQueue_Create(BlockQueue** out, uint32_t capacity) {
  if (!out) return -5;
  if (capacity == 0) capacity = 20;
  auto* q = static_cast<BlockQueue*>(Alloc_Zeroed(sizeof(BlockQueue)));
  if (!q) return -1;
  q->capacity = capacity;
  q->nodes = static_cast<BlockNode*>(Alloc_Zeroed(uint64_t{capacity} * sizeof(BlockNode)));
  if (!q->nodes) {
    Alloc_Free(&q);
    return -4;
  }
  if (CritSec_Create(&q->lock) != 0 || Sema_Create(&q->sema, 0, static_cast<int32_t>(capacity)) != 0) {
    // The queue was zeroed, so lock is null unless CritSec_Create set it.
    if (q->lock) CritSec_Delete(&q->lock);
    Alloc_Free(&q->nodes);
    Alloc_Free(&q);
    return -3;
  }
  for (uint32_t i = 0; i < capacity; ++i) NodeList_Push(&q->free, &q->nodes[i].link);
  *out = q;
  return 0;
}

int32_t BlockQueue_Destroy(BlockQueue** queue) {
  if (!queue || !*queue) return -1;
  BlockQueue* q = *queue;
  CritSec_Delete(&q->lock);
  Sync_CloseHandle(&q->sema);
  Alloc_Free(&q->nodes);
  Alloc_Free(queue);
  return 0;
}

// Returns -1 when no free node is left; the caller then still owns both pointers.
int32_t BlockQueue_Put(BlockQueue* queue, void* first, void* second) {
  if (!queue) return -1;
  CritSec_Enter(queue->lock);
  auto* n = reinterpret_cast<BlockNode*>(NodeList_Pop(&queue->free));
  if (n) {
    n->first = first;
    n->second = second;
    NodeList_Push(&queue->queued, &n->link);
    ++queue->count;
  }
  CritSec_Leave(queue->lock);
  if (!n) return -1;
  // Released after the lock is left, so a woken taker does not run straight into it.
  Sema_Release(queue->sema);
  return 0;
}

// The caller holds the lock and lowers count itself. Only the second pointer is returned.
void* BlockQueue_TakeFront(BlockQueue* queue) {
  if (!queue) return nullptr;
  auto* n = reinterpret_cast<BlockNode*>(NodeList_Pop(&queue->queued));
  if (!n) return nullptr;
  void* v = n->second;
  NodeList_Push(&queue->free, &n->link);
  return v;
}

// Same contract as BlockQueue_TakeFront, but unlinks the newest node by hand.
void* BlockQueue_TakeBack(BlockQueue* queue) {
  if (!queue || !queue->queued.last) return nullptr;
  NodeList& l = queue->queued;
  auto* n = reinterpret_cast<BlockNode*>(l.last);
  if (l.count <= 1) {
    l.first = l.last = nullptr;
    l.count = 0;
  } else {
    l.last = n->link.prev;
    l.last->next = nullptr;
    --l.count;
  }
  void* v = n->second;
  NodeList_Push(&queue->free, &n->link);
  return v;
}

// Takes without waiting, from the front for end 1 and otherwise from the back. It does not use up
// a semaphore count.
void* BlockQueue_TakeLocked(BlockQueue* queue, int32_t end) {
  if (!queue) return nullptr;
  void* v = nullptr;
  CritSec_Enter(queue->lock);
  if (queue->count > 0) {
    v = end == 1 ? BlockQueue_TakeFront(queue) : BlockQueue_TakeBack(queue);
    --queue->count;
  }
  CritSec_Leave(queue->lock);
  return v;
}

int32_t BlockQueue_Take(BlockQueue* queue, void** out, int32_t timeoutMs) {
  if (!queue || !out) return -3;
  const int32_t w = Sync_Wait(queue->sema, timeoutMs);
  if (w == 1) return -1;
  if (w != 0) return -2;
  CritSec_Enter(queue->lock);
  int32_t rc = -4;
  // Can be empty even after a successful wait, because BlockQueue_TakeLocked removes entries
  // without touching the semaphore. The result is then -4.
  if (queue->count > 0) {
    *out = BlockQueue_TakeFront(queue);
    --queue->count;
    rc = 0;
  }
  CritSec_Leave(queue->lock);
  return rc;
}

// Drops the queued pointers without freeing what they point to.
int32_t BlockQueue_Empty(BlockQueue** holder) {
  if (!holder || !*holder) return -1;
  while (BlockQueue_Count(*holder) > 0) BlockQueue_TakeLocked(*holder, 1);
  return BlockQueue_Destroy(holder);  // frees under the allocation lock
}

int32_t BlockQueue_Count(BlockQueue* queue) {
  if (!queue) return -1;
  CritSec_Enter(queue->lock);
  const auto n = static_cast<int32_t>(queue->count);
  CritSec_Leave(queue->lock);
  return n;
}

// The message carries the pointer, not the packet, so the block must stay alive until it is taken
// out.
int32_t Queue_PutBlock(MsgQueue* queue, MediaBuffer* block) {
  uint8_t msg[kMsgQueueMessageSize] = {};
  std::memcpy(msg, &block, sizeof block);
  return MsgQueue_Put(queue, msg);
}

int32_t Queue_GetBlock(MsgQueue* queue, MediaBuffer** block, int32_t timeoutMs) {
  if (!block) return 3;
  uint8_t msg[kMsgQueueMessageSize];
  const int32_t rc = MsgQueue_Get(queue, msg, timeoutMs);
  if (rc == 0) std::memcpy(block, msg, sizeof *block);
  return rc;
}

int32_t QueuePair_Setup(MsgQueue** full, MsgQueue** free, BlockQueue** blockQueue, uint32_t fullSize,
                        uint32_t freeSize, uint32_t blockQueueSize, MediaBuffer** blocks, bool withBlockQueue) {
  if (!full || !free) return -1;
  // An existing full queue marks a reconnect: the sizes and blocks arguments are then not used. On
  // the first call, blocks must have room for freeSize pointers.
  if (*full) {
    // Blocks in flight when the connection closed come back to the free queue.
    uint8_t msg[kMsgQueueMessageSize];
    while (MsgQueue_Get(*full, msg, 0) == 0) MsgQueue_Put(*free, msg);
  } else {
    if (MsgQueue_Create(full, &fullSize) != 0) return -1;
    if (MsgQueue_Create(free, &freeSize) != 0) return -1;
    for (uint32_t i = 0; i < freeSize; ++i) {
      if (Block_Create(&blocks[i], sizeof(MediaPacketInfo), kPacketDataSize, kPacketTailSize) != 0) return -1;
      Queue_PutBlock(*free, blocks[i]);
    }
  }
  if (withBlockQueue && blockQueue) {
    if (*blockQueue) {
      // Packets left in the block queue go back to the free queue too, or it would run short after
      // reconnects.
      while (BlockQueue_Count(*blockQueue) > 0) {
        void* b = BlockQueue_TakeLocked(*blockQueue, 1);
        if (b) Queue_PutBlock(*free, static_cast<MediaBuffer*>(b));
      }
    } else if (BlockQueue_Create(blockQueue, blockQueueSize) != 0) {
      return -1;
    }
  }
  return 0;
}

// Discards the messages, not the blocks, which must still be reachable through another pointer
// such as the blocks array.
void Queue_Destroy(MsgQueue** queue) {
  if (!queue || !*queue) return;
  uint8_t msg[kMsgQueueMessageSize];
  for (;;) {
    while (MsgQueue_Get(*queue, msg, 0) == 0) {
    }
    const int32_t rc = MsgQueue_Destroy(queue);
    if (rc == 0 || rc == 2) return;
  }
}

}  // namespace vorn::control
