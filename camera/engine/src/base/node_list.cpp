// The doubly linked node list behind the message queues' free nodes.
#include "vorn/engine/msg_queue.h"

// Appends at the tail and takes from the head, so nodes leave in the order they came. Nothing here
// locks or allocates; callers guard the list themselves.
ENGINE_API int32_t NodeList_Push(NodeList* list, ListNode* node) {
  if (!list || !node) return -1;
  node->next = nullptr;
  node->prev = list->last;
  if (list->last) {
    list->last->next = node;
  } else {
    list->first = node;
  }
  list->last = node;
  ++list->count;
  return 0;
}

ENGINE_API ListNode* NodeList_Pop(NodeList* list) {
  if (!list) return nullptr;
  ListNode* node = list->first;
  if (!node) {
    *list = NodeList{};
    return nullptr;
  }
  list->first = node->next;
  if (list->first) {
    list->first->prev = nullptr;
  } else {
    list->last = nullptr;
  }
  --list->count;
  // MsgQueue's front insertion relies on this null prev when the node becomes the new head.
  node->prev = node->next = nullptr;
  return node;
}
