// Object lists: a count of 27-byte entries.
#include "blocks.h"

using namespace qfeat;

extern "C" {

// Builds, grows and releases lists whose entries sit in one block reached by handle; allocation
// overwrites the old handle without releasing its block, and a failed one leaves the list empty.
int objListAlloc(uint32_t n, objList* l) {
  if (!l || n > UINT16_MAX) return QFEAT_BAD_ARGUMENT;
  l->count = 0;
  l->entries = 0;
  if (n == 0) return QFEAT_OK;
  void* p = qfeatBlockAlloc(n * QFEAT_OBJLIST_ENTRY);
  if (!p) return QFEAT_NO_MEMORY;
  l->entries = qfeatHandleOf(p);
  l->count = static_cast<uint16_t>(n);
  return QFEAT_OK;
}

// The third entry lands at byte 54; handle and count change only after the resize succeeds.
int objListAppend(const uint8_t entry[27], objList* l) {
  if (!entry || !l || l->count == UINT16_MAX) return QFEAT_BAD_ARGUMENT;
  uint32_t n = l->count + 1u;
  void* old = qfeatBlock(l->entries);
  void* p = qfeatBlockResize(old, n * QFEAT_OBJLIST_ENTRY);
  if (!p) return QFEAT_NO_MEMORY;
  std::memcpy(static_cast<uint8_t*>(p) + (n - 1) * QFEAT_OBJLIST_ENTRY, entry,
              QFEAT_OBJLIST_ENTRY);
  l->entries = qfeatHandleOf(p);
  l->count = static_cast<uint16_t>(n);
  return QFEAT_OK;
}

void objListFree(objList* l) {
  if (!l) return;
  freeSlot(&l->entries);
  l->count = 0;
}

}  // extern "C"
