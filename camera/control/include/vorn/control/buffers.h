// Packet blocks and their queues: the allocation lock, blocks laid out as one allocation, the
// free/full queue pairs (MsgQueue of the media engine), block queues and frame slots.
#pragma once
#include <cstdint>

#include "vorn/engine/msg_queue.h"

namespace vorn::control {

// The record that travels with one received packet.
struct MediaPacketInfo {
  uint16_t sequence;
  uint8_t kind;       // 1 audio, 2 video
  uint8_t pieceTag;   // 0 whole, 1 first, 3 middle, 2 last
};

// A packet buffer exchanged between a media channel and the session (the session owns it).
struct MediaBuffer {
  uint8_t* data;         // first payload byte (set on delivery)
  uint8_t* start;        // the buffer memory
  MediaPacketInfo* info; // the record of this buffer
  uint32_t capacity;     // bytes at start
  uint32_t length;       // payload bytes at data
};

// A block: the MediaBuffer record, then these sizes, the info area and the data area, in one
// allocation.
struct BlockSizes {
  uint32_t tailSize;
  uint32_t dataSize;
  uint32_t infoSize;
};

inline constexpr uint32_t kPacketDataSize = 1460;
inline constexpr uint32_t kPacketTailSize = 8;
inline constexpr uint32_t kFrameSlotsDataSize = 1600;

// Memory under the process-wide allocation lock.
void* Alloc_Zeroed(uint64_t size);  // cleared; null on failure
void Alloc_Free(void** pointer);    // frees a non-null pointer and clears it
template <class T>
void Alloc_Free(T** pointer) {
  void* p = *pointer;
  Alloc_Free(&p);
  *pointer = nullptr;
}

// 0; -1 allocation failed; -2 null out pointer.
int32_t Block_Create(MediaBuffer** out, uint32_t infoSize, uint32_t dataSize, uint32_t tailSize);
// 0; -1 for null.
int32_t Block_Destroy(MediaBuffer** block);
// The sizes stored in a block.
const BlockSizes* Block_Sizes(const MediaBuffer* block);

// A growable buffer.
struct GrowBuffer {
  uint8_t* memory;
  uint32_t capacity;
};
// True when the capacity is at least size, else grows (keeping the contents); false (record
// unchanged) when memory runs out.
bool Buffer_Grow(GrowBuffer* buffer, uint32_t size);

// One frame slot of a direction.
struct FrameSlot {
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t length;
  uint32_t inProgress;
};
void Slot_Swap(FrameSlot* a, FrameSlot* b);

// Block queue: a locked list of two-word entries with a counting semaphore and preallocated nodes.
struct BlockQueue;
// 0; -5 null out pointer; -1 object, -2 node list, -3 lock or semaphore, -4 node cannot be
// allocated. Capacity 0 means 20.
int32_t BlockQueue_Create(BlockQueue** out, uint32_t capacity);
// 0; -1 for null.
int32_t BlockQueue_Destroy(BlockQueue** queue);
// Appends an entry {first, second} and raises the semaphore. 0; -1 full or null.
int32_t BlockQueue_Put(BlockQueue* queue, void* first, void* second);
// The second word of the oldest (front) or newest (back) entry, null when empty. The caller
// holds the queue's lock (BlockQueue_TakeLocked takes it).
void* BlockQueue_TakeFront(BlockQueue* queue);
void* BlockQueue_TakeBack(BlockQueue* queue);
// Under the lock: front for end 1, back for any other end; null when nothing was taken.
void* BlockQueue_TakeLocked(BlockQueue* queue, int32_t end);
// 0 taken; -1 time-out; -2 wait failed; -3 null arguments; -4 nothing queued after the wait.
int32_t BlockQueue_Take(BlockQueue* queue, void** out, int32_t timeoutMs);
// Takes every entry without waiting, then destroys the queue under the allocation lock. 0; -1.
int32_t BlockQueue_Empty(BlockQueue** holder);
// Entries queued; -1 for null.
int32_t BlockQueue_Count(BlockQueue* queue);

// Queue pair of packet blocks: messages carry a MediaBuffer* in their first word.
// First set-up: creates both queues and freeSize packet blocks (stored in blocks[]) put into
// the free queue; a later set-up moves every full message back to the free queue. With
// withBlockQueue and a block-queue slot, an existing block queue is emptied into the free queue,
// else one of blockQueueSize entries is made. 0; -1 when a queue or a block cannot be made (the
// blocks made stay in the free queue).
int32_t QueuePair_Setup(MsgQueue** full, MsgQueue** free, BlockQueue** blockQueue, uint32_t fullSize,
                        uint32_t freeSize, uint32_t blockQueueSize, MediaBuffer** blocks, bool withBlockQueue);
// Takes every queued message without waiting and destroys the queue, repeating until it goes.
void Queue_Destroy(MsgQueue** queue);

// Message helpers: a MediaBuffer* in the first word of a 16-byte message.
int32_t Queue_PutBlock(MsgQueue* queue, MediaBuffer* block);
// 0 and the block; 1 time-out or empty; 2, 3 as MsgQueue_Get.
int32_t Queue_GetBlock(MsgQueue* queue, MediaBuffer** block, int32_t timeoutMs);

}  // namespace vorn::control
