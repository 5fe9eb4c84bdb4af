// Bounded queues of 16-byte messages over preallocated nodes, a lock and a counting semaphore.
#include "vorn/engine/msg_queue.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/records.h"
#include "vorn/assert.h"
#include "vorn/engine/sync.h"

namespace {

// Passes fixed-size messages between threads without allocating after creation. Each node sits in
// either the free list or the queued list, and both are guarded by one lock. A put moves a node
// from free to queued and then releases the semaphore; a get waits on the semaphore first and then
// moves the node back. The semaphore therefore never counts more than the messages queued.
struct QueueNode {
  ListNode link;  // first, so that a ListNode* is the node's address
  alignas(8) uint8_t message[kMsgQueueMessageSize];
};

QueueNode* asNode(ListNode* n) { return reinterpret_cast<QueueNode*>(n); }

}  // namespace

struct MsgQueue {
  NodeList queued;   // oldest first
  NodeList free;     // nodes not holding a message
  uint32_t capacity = 0;
  CritSec lock = nullptr;
  SyncHandle sema = nullptr;  // counts the messages put
  // One array owns every node; both lists point into it, so it must keep its address until the
  // queue is freed.
  std::unique_ptr<QueueNode[]> nodes;
};

namespace {

// Frees what a queue holds; the queue must be empty.
void freeQueue(MsgQueue* q) {
  // Also serves a half-built queue: both calls return early on a handle that is still null.
  CritSec_Delete(&q->lock);
  Sync_CloseHandle(&q->sema);
  delete q;
}

int32_t create(MsgQueue** handle, uint32_t capacity) {
  if (capacity == 0) capacity = kMsgQueueDefaultCapacity;
  // The semaphore's maximum is an int32_t, so a larger capacity could not be passed on.
  if (capacity > 0x7FFFFFFFu) return 1;
  MsgQueue* q = vorn::engine::newRecord<MsgQueue>();
  if (!q) return 1;
  q->capacity = capacity;
  q->nodes.reset(new (std::nothrow) QueueNode[capacity]);
  if (!q->nodes || CritSec_Create(&q->lock) != 0 ||
      Sema_Create(&q->sema, 0, static_cast<int32_t>(capacity)) != 0) {
    freeQueue(q);
    return 1;
  }
  // All nodes start out free, which sets up queued + free == capacity.
  for (uint32_t i = 0; i < capacity; ++i) NodeList_Push(&q->free, &q->nodes[i].link);
  *handle = q;
  return 0;
}

// 0 destroyed; 1 messages still queued.
int32_t destroy(MsgQueue** handle) {
  MsgQueue* q = *handle;
  CritSec_Enter(q->lock);
  const bool busy = q->queued.count != 0;
  CritSec_Leave(q->lock);
  if (busy) return 1;
  VORN_ASSERT(q->free.count == q->capacity);
  freeQueue(q);
  *handle = nullptr;
  return 0;
}

// Under the lock: takes a free node, fills it and links it at either end. False when full.
bool link(MsgQueue* q, const void* message, bool front) {
  CritSec_Enter(q->lock);
  // The free list is the bound: with a capacity of 4 and 4 messages queued there is no node left,
  // and the put fails without waiting.
  ListNode* n = NodeList_Pop(&q->free);
  if (!n) {
    CritSec_Leave(q->lock);
    return false;
  }
  std::memcpy(asNode(n)->message, message, kMsgQueueMessageSize);
  // An empty queue takes the other branch, since NodeList_Push sets both first and last.
  if (front && q->queued.first) {
    n->next = q->queued.first;
    q->queued.first->prev = n;
    q->queued.first = n;
    ++q->queued.count;
  } else {
    NodeList_Push(&q->queued, n);
  }
  VORN_ASSERT(q->queued.count + q->free.count == q->capacity);
  CritSec_Leave(q->lock);
  // Released only after the node is linked, so a thread that gets past the wait finds a message.
  // The count cannot exceed the maximum, because each release has its own queued node.
  Sema_Release(q->sema);
  return true;
}

}  // namespace

ENGINE_API int32_t MsgQueue_Create(MsgQueue** handle, const uint32_t* capacity) {
  if (!handle) return 3;
  // A null capacity pointer becomes 0, which create turns into the default.
  return create(handle, capacity ? *capacity : 0);
}

ENGINE_API int32_t MsgQueue_CreateN(MsgQueue** handle, uint32_t capacity) {
  if (!handle) return 2;
  return create(handle, capacity);
}

ENGINE_API int32_t MsgQueue_Destroy(MsgQueue** handle) {
  if (!handle || !*handle) return 2;
  return destroy(handle);
}

ENGINE_API int32_t MsgQueue_DestroyN(MsgQueue** handle) {
  if (!handle || !*handle) return 3;
  return destroy(handle);
}

ENGINE_API int32_t MsgQueue_Put(MsgQueue* queue, const void* message) {
  if (!queue || !message) return 2;
  // Returns 1 when full and 2 for a null argument; MsgQueue_PutFront uses these two codes the
  // other way round.
  return link(queue, message, false) ? 0 : 1;
}

ENGINE_API int32_t MsgQueue_PutFront(MsgQueue* queue, const void* message) {
  if (!queue || !message) return 1;
  return link(queue, message, true) ? 0 : 2;
}

ENGINE_API int32_t MsgQueue_Get(MsgQueue* queue, void* message, int32_t timeoutMs) {
  if (!queue || !message) return 3;
  // Waits before taking the lock, since a thread waiting while it held the lock would keep every
  // producer out. A time-out of 0 only polls, and a negative one waits without limit.
  const int32_t w = Sync_Wait(queue->sema, timeoutMs);
  if (w == 1) return 1;
  if (w != 0) return 2;
  CritSec_Enter(queue->lock);
  ListNode* n = NodeList_Pop(&queue->queued);
  if (!n) {
    CritSec_Leave(queue->lock);
    return 2;
  }
  std::memcpy(message, asNode(n)->message, kMsgQueueMessageSize);
  // The node goes back only after its message is copied out; once free, the next put may overwrite
  // it.
  NodeList_Push(&queue->free, n);
  VORN_ASSERT(queue->queued.count + queue->free.count == queue->capacity);
  CritSec_Leave(queue->lock);
  return 0;
}

ENGINE_API int32_t MsgQueue_GetCount(MsgQueue* queue) {
  if (!queue) return -1;
  CritSec_Enter(queue->lock);
  // A snapshot: other threads may change the count as soon as the lock is left.
  const int32_t n = static_cast<int32_t>(queue->queued.count);
  CritSec_Leave(queue->lock);
  return n;
}

ENGINE_API int32_t MsgQueue_MoveAll(MsgQueue* source, MsgQueue* destination) {
  if (!source || !destination) return ENGINE_E_HANDLE;
  uint8_t message[kMsgQueueMessageSize];
  // Taking and putting one at a time keeps the order, and the two queue locks are never held
  // together.
  while (MsgQueue_Get(source, message, 0) == 0) {
    if (MsgQueue_Put(destination, message) != 0) {
      // The destination is full: the message goes back where it came from, nothing is lost.
      MsgQueue_PutFront(source, message);
      return -1;
    }
  }
  return 0;
}

ENGINE_API int32_t MsgQueue_Flush(MsgQueue** handle) {
  if (!handle) return ENGINE_E_ARGUMENT;
  if (!*handle) return ENGINE_E_HANDLE;
  uint8_t message[kMsgQueueMessageSize];
  do {
    while (MsgQueue_Get(*handle, message, 0) == 0) {
    }
  } while (MsgQueue_Destroy(handle) != 0);
  return 0;
}
