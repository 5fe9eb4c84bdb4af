// The record framework: one entry per record kind (head size, record length, packer, bounded
// unpacker, release), which the dispatchers and the engine look up by kind code.
//
// The recipe every kind follows:
//  - length(obj): the kind's size function + 3 + 34 per present reference + its additions;
//  - pack(obj, w): packHead, then the variable part in the kind's order, then zeros up to the
//    length (reserved bytes);
//  - unpack(rec, len, obj): unpackHead, then every reference and block rebuilt from the bytes
//    that follow (each extent checked against len: short gives 3), fresh handles in every
//    slot; on any failure the object is released with everything allocated for it.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "Qstore32.h"
#include "records/io.h"

namespace vorn::qstore {

struct KindOps {
  uint32_t (*length)(const void* obj) = nullptr;
  void (*pack)(const void* obj, Writer& w) = nullptr;
  int (*unpack)(const uint8_t* rec, uint32_t len, void* obj) = nullptr;
  void (*release)(void* obj) = nullptr;  // the kind's free operation
};

// Installs the operations of a kind (methods and groups are plugged in by their own files).
void registerKind(uint8_t kind, const KindOps& ops);
// The operations of a kind, or null; 24, 28 and 136 answer as 31.
const KindOps* kindOps(uint8_t kind);

// Record length of an object by its tag's kind (0 for a kind without a record form).
uint32_t recordLength(const void* obj);
// Writes key and head (packHead) into the writer.
void packHeadTo(const void* obj, Writer& w);
// Copies the head out of a record of length len: false when the record is not of that kind or
// is shorter than its head + 3.
bool unpackHeadFrom(const uint8_t* rec, uint32_t len, uint8_t kind, void* obj);
// A copy of an object's head with every listed slot turned into its stored form.
// (Member pointers into packed records are followed as unaligned bytes, never loaded.)
template <class T>
T storedHead(const T& obj, std::initializer_list<uint32_t T::*> slots) {
  T h;
  std::memcpy(&h, &obj, sizeof h);
  for (auto s : slots) {
    const auto off = static_cast<uint32_t>(reinterpret_cast<const char*>(&(obj.*s)) -
                                           reinterpret_cast<const char*>(&obj));
    wr32(&h, off, storedSlot(rd32(&obj, off)));
  }
  return h;
}
// Writes the whole record of obj into a buffer of exactly len bytes: false when the packer's
// pieces do not fit (the size function and the packer disagree).
bool packRecord(uint8_t kind, const void* obj, uint8_t* rec, uint32_t len);

// Frees a plain block made by the entity model's block functions.
inline void releasePlain(void* obj) { qfeatBlockFree(obj); }

// The per-kind tables (each file registers its own kinds through these).
void registerRecordKinds();

}  // namespace vorn::qstore
