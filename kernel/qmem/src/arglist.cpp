// Argument lists: bytes pushed (inserted at the position), poked and read back in order.
#include "Qmem32.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kMaxListBytes = 0xFFFF;  // positions and sizes are 16-bit

// Grows the buffer to newSize bytes; false (list unchanged) when it cannot.
bool grow(argListStru* list, unsigned newSize) {
  if (newSize > kMaxListBytes) return false;
  if (newSize == 0) return true;
  void* p = std::realloc(list->data, newSize);
  if (!p) return false;
  list->data = static_cast<char*>(p);
  return true;
}

}  // namespace

extern "C" {

argListStru* argListInit(argListStru* list) {
  list->data = nullptr;
  list->pos = 0;
  list->size = 0;
  return list;
}

argListStru* argListFree(argListStru* list) {
  std::free(list->data);
  return argListInit(list);
}

argListStru* argListReset(argListStru* list) {
  list->pos = 0;
  return list;
}

void argListPushPtr(argListStru* list, unsigned n, const void* src) {
  if (n == 0) return;
  const unsigned oldSize = list->size;
  const unsigned pos = list->pos;
  if (n > kMaxListBytes || !grow(list, oldSize + n)) return;
  std::memmove(list->data + pos + n, list->data + pos, oldSize - pos);
  std::memcpy(list->data + pos, src, n);
  list->size = static_cast<uint16_t>(oldSize + n);
  list->pos = static_cast<uint16_t>(pos + n);
}

void argListPokePtr(argListStru* list, unsigned n, const void* src) {
  if (n == 0) return;
  const unsigned pos = list->pos;
  unsigned size = list->size;
  if (n > kMaxListBytes || pos + n > kMaxListBytes) return;
  if (size < pos + n) {
    // Grows by n, which always covers pos + n since pos <= size.
    if (!grow(list, size + n)) return;
    size += n;
  }
  std::memcpy(list->data + pos, src, n);
  list->size = static_cast<uint16_t>(size);
  list->pos = static_cast<uint16_t>(pos + n);
}

int argListRead(argListStru* list, unsigned n, void* dst) {
  if (static_cast<unsigned long>(list->pos) + n > list->size) return -1;
  if (n == 0) return 0;
  std::memcpy(dst, list->data + list->pos, n);
  list->pos = static_cast<uint16_t>(list->pos + n);
  return 0;
}

}  // extern "C"
