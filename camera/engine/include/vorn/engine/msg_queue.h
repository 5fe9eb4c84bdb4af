// Bounded first-in first-out queues of 16-byte messages, and the node list that holds their nodes.
//
// A queue allocates all its nodes when it is created; putting and taking move nodes between the
// queue and its free list, so nothing is allocated afterwards. Every operation that touches the
// links or the count holds the queue's own critical section; a counting semaphore (initially 0,
// maximum = capacity) counts the messages put, so that MsgQueue_Get can block until a producer
// puts. Each operation has its own return numbers, listed beside it (they differ on purpose:
// callers test them as given).
#pragma once
#include <cstdint>

#include "vorn/engine/result.h"

// A node starts with its two links; the list keeps its first and last node and their count.
struct ListNode {
  ListNode* prev;
  ListNode* next;
};
struct NodeList {
  ListNode* first;
  ListNode* last;
  uint32_t count;
};

// Links the node at the tail and raises the count; 0 (-1 for null arguments).
ENGINE_API int32_t NodeList_Push(NodeList* list, ListNode* node);
// Unlinks and returns the head node, lowering the count; null (list reset to empty) when empty.
ENGINE_API ListNode* NodeList_Pop(NodeList* list);

inline constexpr uint32_t kMsgQueueMessageSize = 16;
inline constexpr uint32_t kMsgQueueDefaultCapacity = 10;

struct MsgQueue;

// Capacity 0 (or a null capacity pointer) means 10. 0; 1 creation failed; 3 null handle pointer.
ENGINE_API int32_t MsgQueue_Create(MsgQueue** handle, const uint32_t* capacity);
// The same with the capacity by value. 0; 1 creation failed; 2 null handle pointer.
ENGINE_API int32_t MsgQueue_CreateN(MsgQueue** handle, uint32_t capacity);
// 0 freed and variable set to null; 1 refused because messages are queued; 2 null.
ENGINE_API int32_t MsgQueue_Destroy(MsgQueue** handle);
// 0; 1 refused because messages are queued; 2 other failure; 3 null.
ENGINE_API int32_t MsgQueue_DestroyN(MsgQueue** handle);
// Copies 16 bytes to the tail and raises the semaphore. 0; 1 queue full (nothing changed); 2 null.
ENGINE_API int32_t MsgQueue_Put(MsgQueue* queue, const void* message);
// Copies 16 bytes before the oldest message and raises the semaphore. 0; 2 queue full; 1 null.
ENGINE_API int32_t MsgQueue_PutFront(MsgQueue* queue, const void* message);
// Waits up to the time-out (negative: no limit, 0: no wait) and copies the oldest message's
// 16 bytes out. 0 taken; 1 time-out; 2 other failure; 3 null.
ENGINE_API int32_t MsgQueue_Get(MsgQueue* queue, void* message, int32_t timeoutMs);
// Queued messages, read under the lock; -1 for null.
ENGINE_API int32_t MsgQueue_GetCount(MsgQueue* queue);
// Takes every message of the source without waiting and appends it to the destination.
// 0; ENGINE_E_HANDLE when either is null; -1 when the destination fills up (the message that
// did not fit and the rest stay in the source, in order).
ENGINE_API int32_t MsgQueue_MoveAll(MsgQueue* source, MsgQueue* destination);
// Takes every message without waiting, then destroys the queue (retrying until it succeeds).
// 0; ENGINE_E_ARGUMENT null pointer; ENGINE_E_HANDLE null handle.
ENGINE_API int32_t MsgQueue_Flush(MsgQueue** handle);
