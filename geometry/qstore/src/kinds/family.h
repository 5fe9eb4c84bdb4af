// The recipe of the record-kind operations, written once. Each kind names its head size, its
// store operations and its record length; insert, read (retrieve, next, previous), update and
// delete are then the same for all:
//  - insert: recordInsert with the record length;
//  - read: a fresh head (make), the record-level fetch (which releases it on failure), then
//    in mode 112 the push into the kind's store (the held object of an equal tag comes back
//    with one more reference; a failed push destroys the object read);
//  - update: removal of the stored record and the new one in one transaction;
//  - delete: one reference less; the record goes when the store no longer holds the tag.
#pragma once

#include <cstring>

#include "Qstore32.h"
#include "engine/engine.h"

namespace vorn::qstore {

template <class T>
struct Family {
  uint8_t kind;
  int (*push)(T**);        // null: not pushed
  int (*destroy)(T*);
  T* (*alias)(const XTAG*);
  uint32_t (*length)(const T*);
};

template <class T>
T* makeHead() {
  return static_cast<T*>(qfeatBlockAlloc(sizeof(T)));
}

template <class T>
int familyInsert(const Family<T>& f, T* obj) {
  if (!obj) return QFEAT_BAD_ARGUMENT;
  return recordInsert(f.length(obj), obj, nullptr);
}

// fetch(obj) is one of recordRetrieve, recordNext or recordPrev bound to its arguments.
template <class T, class Make, class Fetch>
int familyRead(const Family<T>& f, int mode, bool push, T** out, Make make, Fetch fetch) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  T* obj = make();
  if (!obj) return QSTORE_NO_MEMORY;
  if (int rc = fetch(obj)) return rc;  // the fetch released obj
  if (mode == QSTORE_MODE_WHOLE && push && f.push) {
    T* held = obj;
    if (int rc = f.push(&held)) {
      f.destroy(obj);
      return rc;
    }
    obj = held;
  }
  *out = obj;
  return QSTORE_OK;
}

template <class T>
int familyRetrieve(const Family<T>& f, int mode, const XTAG* tag, uint32_t location, T** out,
                   bool push = true) {
  return familyRead(f, mode, push, out, makeHead<T>,
                    [&](T* o) { return recordRetrieve(mode, tag, location, o); });
}

template <class T>
int familyStep(const Family<T>& f, bool forward, int mode, uint8_t kind, T** out, bool push = true) {
  return familyRead(f, mode, push, out, makeHead<T>, [&](T* o) {
    return forward ? recordNext(mode, kind, o) : recordPrev(mode, kind, o);
  });
}

// Removes the stored record of the object's tag and stores the object again, as one
// transaction: a failure leaves the stored record as it was.
template <class T>
int familyUpdate(const Family<T>& f, T* obj) {
  if (!obj) return QFEAT_BAD_ARGUMENT;
  Transaction t;
  if (!t.begun()) return QSTORE_INDEX_FAILED;
  int rc = recordDelete(reinterpret_cast<const XTAG*>(obj), 0);
  faultPoint("update");
  if (!rc) rc = recordInsert(f.length(obj), obj, nullptr);
  return t.finish(rc);
}

template <class T>
int familyDelete(const Family<T>& f, T* obj) {
  if (!obj) return QFEAT_BAD_ARGUMENT;
  XTAG tag;
  std::memcpy(&tag, obj, sizeof tag);
  if (int rc = f.destroy(obj)) return rc;
  if (f.alias(&tag)) return QSTORE_OK;  // still referenced: the record stays
  return recordDelete(&tag, 0);
}

}  // namespace vorn::qstore
