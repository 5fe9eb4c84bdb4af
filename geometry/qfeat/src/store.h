// The store rules shared by every kind of named record: a growable array of record pointers,
// its count and one-byte reference counts, exported as plain data.
#pragma once

#include <cstdlib>
#include <cstring>

#include "blocks.h"

namespace qfeat {

template <class T>
struct Store {
  T**& items;
  int32_t& count;
  uint8_t*& locks;
};

// Resizes a plain array to n entries; false when it cannot grow (the array is then unchanged).
template <class E>
bool resizeArray(E*& array, int32_t n) {
  if (n <= 0) {
    std::free(array);
    array = nullptr;
    return true;
  }
  void* p = std::realloc(array, sizeof(E) * static_cast<size_t>(n));
  if (!p) return false;
  array = static_cast<E*>(p);
  return true;
}

inline const XTAG* tagOf(const void* record) { return static_cast<const XTAG*>(record); }

template <class T>
T* storeAlias(Store<T> s, const XTAG* tag) {
  if (!tag || blankName(tag)) return nullptr;
  for (int32_t i = 0; i < s.count; ++i)
    if (std::memcmp(s.items[i], tag, sizeof(XTAG)) == 0) return s.items[i];
  return nullptr;
}

template <class T>
int storeIndex(Store<T> s, const T* obj) {
  for (int32_t i = 0; i < s.count; ++i)
    if (s.items[i] == obj) return i;
  return s.count;
}

template <class T, class Free>
int storePush(Store<T> s, T** obj, Free freeRecord) {
  if (!obj || !*obj) return QFEAT_BAD_ARGUMENT;
  const XTAG* tag = tagOf(*obj);
  if (blankName(tag)) return QFEAT_OK;
  T* held = storeAlias(s, tag);
  if (!held) {
    if (!resizeArray(s.items, s.count + 1)) return QFEAT_NO_MEMORY;
    if (!resizeArray(s.locks, s.count + 1)) return QFEAT_NO_MEMORY;
    s.items[s.count] = *obj;
    s.locks[s.count] = 1;
    ++s.count;
    return QFEAT_OK;
  }
  int i = storeIndex(s, held);
  // A one-byte count cannot take a 256th reference: refuse rather than wrap.
  if (s.locks[i] == UINT8_MAX) return QFEAT_NO_MEMORY;
  if (*obj != held) freeRecord(*obj);
  *obj = held;
  ++s.locks[i];
  return QFEAT_OK;
}

template <class T>
int storePop(Store<T> s, T* obj) {
  if (!obj) return QFEAT_OK;
  T* held = storeAlias(s, tagOf(obj));
  if (!held || held != obj) return QFEAT_OK;
  int i = storeIndex(s, obj);
  if (--s.locks[i] > 0) return QFEAT_REFERENCED;
  int32_t tail = s.count - i - 1;
  std::memmove(s.items + i, s.items + i + 1, sizeof(T*) * tail);
  std::memmove(s.locks + i, s.locks + i + 1, tail);
  --s.count;
  resizeArray(s.items, s.count);  // shrinking keeps the old array when realloc fails
  resizeArray(s.locks, s.count);
  return QFEAT_OK;
}

template <class T, class Free>
int storeDestroy(Store<T> s, T* obj, Free freeRecord) {
  if (!obj) return QFEAT_OK;
  int rc = storePop(s, obj);
  if (rc == QFEAT_OK) freeRecord(obj);
  return rc == QFEAT_REFERENCED ? QFEAT_OK : rc;
}

// The stores by kind.
Store<gentStru> featureStore();
Store<gentStru> frameStore();
Store<gentStru> stationStore();
Store<gentStru> gentStoreFor(uint8_t featureType);
Store<datum> datumStore();
Store<valu> valuStore();
Store<lumpStru> lumpStore();
Store<offsetStru> offsetStore();

}  // namespace qfeat
